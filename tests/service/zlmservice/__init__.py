"""The local stand-in for the cloud authentication service.

Modules, one concern each:
    certificates  test CAs, leaf certificates and the pinned key texts
    tokens        compact JWS, public-key texts and the protocol's raw RSA
    jwe           decryption of the posture token (compact JWE)
    passcodes     the seed rule and HOTP checking
    state         devices, recorded exchanges, scripted answers, pushes
    handlers      the handler registry and the request context
    requests      answers of the request types outside pairing
    pairing       answers of the pairing requests, server payloads
    log_upload    the log upload's checks and answer
    service_http  the HTTPS listeners: envelopes, verification, answers and faults
    control       the plain-HTTP control channel used by the tests
"""
