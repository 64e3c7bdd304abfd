"""The local stand-in for the cloud authentication service.

Modules, one concern each:
    certificates  test CAs, leaf certificates and the pinned key texts
    tokens        compact JWS, public-key texts and the protocol's raw RSA
    passcodes     the seed rule and HOTP checking
    state         devices, recorded exchanges, scripted answers, pushes
    handlers      one function per request type
    service_http  the HTTPS listeners: envelopes, verification, answers and faults
    control       the plain-HTTP control channel used by the tests
"""
