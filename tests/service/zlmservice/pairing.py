"""Answers of the pairing requests: "verify_activation_code", "provision", "test_otp" and
"finalize_onboarding".

A pairing starts from an activation code that the host's backend handed out (registered with
`state.add_activation`, see server_payload.py). "verify_activation_code" opens a pairing
session; "provision" registers the device (its key, counter, device id and a fresh psid) and
delivers the psid: as "enc_sid" in the answer for a pushless pairing, otherwise as an onboard
push recorded for the host (GET /control/pushes). "test_otp" proves that the device derives the
passcodes from that psid, and "finalize_onboarding" marks the device paired. A device that is
already paired re-pairs with a signed "verify_activation_code" and goes straight to
"finalize_onboarding".

Each session is a record in the table "pairings" (key: the session id) that moves through the
steps "verified", "provisioned", "tested", "finalized"; a request out of that order, or one that
does not fit its session, is refused and changes nothing. The device record's "extra" carries
what the pairing settled: "registrationId", "pairType", "paired", "pairingSession".
"""

import json
import re
import secrets

from . import passcodes
from .handlers import handles

PAIRINGS = "pairings"

# Statuses of refused pairing requests. The library maps both to its general code -10010.
UNKNOWN_CODE = -3  # the activation code was never handed out (or the service was reset)
REFUSED = -36  # a request that does not fit its pairing session; "reason" says why

DEVICE_TYPE = "iPhone"
COUNTER_TEXT = re.compile(r"[0-9a-f]{16}\Z")
REGISTRATION_ID = re.compile(r"[0-9a-f]+\Z")

BODY_KEYS = {
    "verify_activation_code": ("activation_code", "email", "is_primary", "finger_print", "id",
                               "random", "device_type"),
    "provision": ("id", "enc_count_reg_id", "device_type", "session_id", "public_key",
                  "finger_print"),
    "test_otp": ("id", "otp", "session_id", "finger_print"),
    "finalize_onboarding": ("id", "session_id", "finger_print"),
}


class Refusal(Exception):
    def __init__(self, status, reason):
        super().__init__(reason)
        self.status = status
        self.reason = reason


def _refused(refusal):
    return {"response_status": refusal.status, "reason": refusal.reason}


def _check_body(ctx):
    """Every key of the request type present as a text: a truncated body is refused."""
    missing = [k for k in BODY_KEYS[ctx.request_type] if not isinstance(ctx.request.get(k), str)]
    if missing:
        raise Refusal(REFUSED, "the body lacks %s" % ", ".join(missing))
    if "device_type" in BODY_KEYS[ctx.request_type] and \
            ctx.request["device_type"] != DEVICE_TYPE:
        raise Refusal(REFUSED, "device_type is not %r" % DEVICE_TYPE)


def _check_signed(ctx):
    """A signed step: the device's signature and its security header's passcode verified."""
    if not ctx.signed:
        raise Refusal(REFUSED, "%s must be signed" % ctx.request_type)
    if ctx.signature_verified is not True:
        raise Refusal(REFUSED, "signature: %s" % ctx.exchange.get("signatureReason"))
    if ctx.exchange.get("otpVerified") is not True:
        raise Refusal(REFUSED, "security header passcode: %s" % ctx.exchange.get("otpReason"))


def _advance(ctx, expected_steps, change=None):
    """Moves the request's session on, all under the state lock; gives the new record.

    The request must name a session in one of `expected_steps` with the request's
    fingerprint and device id; `change(record)` makes the step's own changes and may raise a
    Refusal, which leaves the session as it was.
    """
    session_id = ctx.request.get("session_id")

    def step(record):
        if record is None:
            raise Refusal(REFUSED, "no such pairing session")
        if record["step"] not in expected_steps:
            raise Refusal(REFUSED, "the pairing is at step %r" % record["step"])
        if record["fingerprint"] != ctx.request.get("finger_print"):
            raise Refusal(REFUSED, "finger_print is not the pairing's")
        if record["deviceId"] != ctx.request.get("id"):
            raise Refusal(REFUSED, "id is not the pairing's device id")
        if change is not None:
            change(record)
        return record

    return ctx.state.change_record(PAIRINGS, session_id, step)


@handles("verify_activation_code")
def verify_activation_code(ctx):
    try:
        _check_body(ctx)
        code = ctx.request["activation_code"]
        activation = ctx.state.activation(code)
        if activation is None:
            raise Refusal(UNKNOWN_CODE, "unknown activation code")
        fingerprint = ctx.request["finger_print"]
        if not fingerprint or not ctx.request["random"]:
            raise Refusal(REFUSED, "finger_print and random must not be empty")
        if ctx.request["is_primary"] not in ("true", "false"):
            raise Refusal(REFUSED, "is_primary is neither \"true\" nor \"false\"")
        repair = ctx.signed
        if repair:
            # Only a device the service knows signs: it pairs again under its own id.
            _check_signed(ctx)
            device = ctx.device
            if device is None or not device.device_id:
                raise Refusal(REFUSED, "a signed verify needs a known device")
            device_id = device.device_id
        else:
            device_id = "dev-" + secrets.token_hex(8)
    except Refusal as refusal:
        return _refused(refusal)

    session_id = "pair-" + secrets.token_hex(12)
    record = {"sessionId": session_id, "activationCode": code, "fingerprint": fingerprint,
              "deviceId": device_id, "pairType": activation["pairType"],
              "isPrimary": ctx.request["is_primary"] == "true", "repair": repair,
              "step": "verified", "pushless": None, "registrationId": None, "counter": None,
              "layout": None}
    ctx.state.change_record(PAIRINGS, session_id, lambda _old: record)
    return {"response_status": 0, "session_id": session_id, "id": device_id,
            "public_key": ctx.state.service_key_text, "pair_type": activation["pairType"],
            "onboarding_form_type": "standard", "onboarding_form_type_params": "{}"}


def _read_counter_and_registration(ctx, pushless):
    """The counter (a number) and registration id (None when pushless) of "enc_count_reg_id"."""
    try:
        plain = ctx.decrypt_from_device(ctx.request["enc_count_reg_id"])
    except ValueError as e:
        raise Refusal(REFUSED, "enc_count_reg_id: %s" % e) from e
    text = plain.text
    if not COUNTER_TEXT.match(text[:16]):
        raise Refusal(REFUSED, "enc_count_reg_id does not start with 16 lower-case hex digits")
    counter = int(text[:16], 16)
    if counter > passcodes.COUNTER_LIMIT:
        raise Refusal(REFUSED, "the counter is above 2^56 - 1")
    rest = text[16:]
    if pushless:
        if rest:
            raise Refusal(REFUSED, "a pushless enc_count_reg_id holds only the counter")
        return counter, None, plain.layout
    if not REGISTRATION_ID.match(rest):
        raise Refusal(REFUSED, "the counter is not followed by a lower-case hex registration id")
    return counter, rest, plain.layout


@handles("provision")
def provision(ctx):
    if ctx.signed:
        return _refused(Refusal(REFUSED, "provision is sent unsigned"))
    pushless = ctx.request.get("pushless") == "true"
    psid = secrets.token_hex(16)
    try:
        _check_body(ctx)
        counter, registration_id, layout = _read_counter_and_registration(ctx, pushless)

        def change(record):
            if record["repair"]:
                raise Refusal(REFUSED, "a paired device does not provision")
            if record["pairType"] == "pushless" and not pushless:
                raise Refusal(REFUSED, "the pairing is pushless")
            # Raises ValueError for a public key that does not load.
            ctx.state.set_device({"fingerprint": record["fingerprint"],
                                  "publicKey": ctx.request["public_key"], "psid": psid,
                                  "counter": counter, "deviceId": record["deviceId"]})
            record.update(step="provisioned", pushless=pushless, counter=counter,
                          registrationId=registration_id, layout=layout)

        try:
            record = _advance(ctx, ("verified",), change)
        except ValueError as e:
            raise Refusal(REFUSED, "public_key: %s" % e) from e
    except Refusal as refusal:
        return _refused(refusal)

    ctx.state.update_device_extra(record["fingerprint"], {
        "registrationId": registration_id, "pairType": "pushless" if pushless else "push",
        "paired": False, "pairingSession": record["sessionId"]})
    if pushless:
        return {"response_status": 0, "enc_sid": ctx.encrypt_for_device(psid)}
    payload = {"msg_type": "onboard", "session_id": record["sessionId"], "sid": psid}
    ctx.push({"aps": {}, "zelmorsdk": json.dumps(payload)}, to=registration_id)
    return {"response_status": 0}


@handles("test_otp")
def test_otp(ctx):
    try:
        _check_body(ctx)
        _check_signed(ctx)

        def change(record):
            # The passcode of the counter the device registered (the one before this request's
            # security header), without its first two digits; it does not move the counter.
            check = ctx.check_passcode(ctx.request["otp"], include_start=True, length=6,
                                       advance=False)
            if check.verified is not True or check.counter != ctx.counter_before:
                raise Refusal(REFUSED, "otp is not the passcode of the current counter")
            record["step"] = "tested"

        _advance(ctx, ("provisioned",), change)
    except Refusal as refusal:
        return _refused(refusal)
    return {"response_status": 0}


@handles("finalize_onboarding")
def finalize_onboarding(ctx):
    try:
        _check_body(ctx)
        _check_signed(ctx)

        def change(record):
            if record["step"] == "verified" and not record["repair"]:
                raise Refusal(REFUSED, "the device has not passed test_otp")
            record["step"] = "finalized"

        record = _advance(ctx, ("verified", "tested"), change)
    except Refusal as refusal:
        return _refused(refusal)
    ctx.state.update_device_extra(record["fingerprint"], {
        "paired": True, "pairingSession": record["sessionId"],
        "activationCode": record["activationCode"], "isPrimary": record["isPrimary"]})
    return {"response_status": 0}
