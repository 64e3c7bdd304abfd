"""The answers of the service, one function per request type.

A handler receives a `RequestContext` and returns the answer claims (a dict). The
envelope, the signature and the security header's passcode have been checked before the
handler runs; scripted faults are applied after it, by the HTTP layer. Handlers change the
shared state only through `ctx.state`, whose methods take its lock.

To give a request type its real answer, register a function:

    @handles("provision")
    def provision(ctx):
        ...
        return {"response_status": 0, ...}
"""

REQUEST_HANDLERS = {}


def handles(request_type):
    def register(function):
        REQUEST_HANDLERS[request_type] = function
        return function
    return register


class RequestContext:
    """What a handler may read about one request, and the helpers it may use."""

    def __init__(self, state, exchange, request, request_type, fingerprint, counter_before):
        self.state = state
        self.exchange = exchange  # the recorded exchange (read it; the HTTP layer writes it)
        self.request = request if isinstance(request, dict) else {}
        self.request_type = request_type
        self.fingerprint = fingerprint
        # The device's passcode counter before this request's security header was checked:
        # the pairing's passcode test compares against it.
        self.counter_before = counter_before

    @property
    def device(self):
        return self.state.device(self.fingerprint)

    @property
    def signed(self):
        return self.exchange["envelope"] == "signed"

    @property
    def signature_verified(self):
        return self.exchange["signatureVerified"]

    def check_passcode(self, otp, include_start=False, length=None, advance=True):
        return self.state.check_passcode(self.fingerprint, otp, start=self.counter_before,
                                         include_start=include_start, length=length,
                                         advance=advance)

    def encrypt_for_device(self, text):
        return self.state.encrypt_for_device(self.fingerprint, text)

    def decrypt_from_device(self, text_b64):
        return self.state.decrypt_from_device(text_b64)

    def push(self, payload, to=None):
        return self.state.add_push(payload, source=self.request_type or "service", to=to)


def default_handler(ctx):
    return {"response_status": 0, "request_type": ctx.request_type or ""}


def handler_for(request_type):
    return REQUEST_HANDLERS.get(request_type, default_handler)

