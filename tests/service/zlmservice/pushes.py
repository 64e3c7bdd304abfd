"""The pushes the service sends to a device, as its push channel would deliver them.

POST /control/sendPush composes one push (README.md, "Pushes") and records it for the host
(GET /control/pushes), addressed to the device's registration id: the one its latest
"update_registration_id" gave, else the one its push-mode pairing provisioned. An "auth" push
also creates or changes its session, so that "get_session_info" answers it and
"validate_user_input" records the answer given from the banner.

The restriction flag "at" of an "auth" push is scrambled for the one device that may read it:
the flag's bytes combined by exclusive or with HMAC-SHA1 under the key word "zqv" of the
device fingerprint (the keystream starting over every 20 bytes), then Base64.
"""

import base64
import hashlib
import hmac
import json
import secrets

from . import requests as request_answers

RESTRICTION_KEY_WORD = b"zqv"

KINDS = ("auth", "cancel", "silent", "onboard")
PUSH_KEYS = {"kind", "to", "fingerprint", "sessionId", "pairingQuestions", "hostingAppData",
             "clientContext", "session", "restriction", "restrictionHex", "at", "alert", "sid"}


def scramble_flag(flag, fingerprint):
    """The wire form of a restriction flag (bytes) for the device with `fingerprint`."""
    keystream = hmac.new(RESTRICTION_KEY_WORD, fingerprint.encode("utf-8"), hashlib.sha1).digest()
    mixed = bytes(b ^ keystream[i % len(keystream)] for i, b in enumerate(flag))
    return base64.b64encode(mixed).decode("ascii")


def registration_id(state, fingerprint):
    """The device's push address, or None when it has none (a pushless device)."""
    registration = state.records(request_answers.REGISTRATIONS).get(fingerprint)
    if registration and registration.get("registrationId"):
        return registration["registrationId"]
    device = state.device(fingerprint)
    return device.extra.get("registrationId") if device is not None else None


def _text(fields, name, required=False):
    value = fields.get(name)
    if value is None and not required:
        return None
    if not isinstance(value, str) or not value:
        raise ValueError("\"%s\" must be a non-empty text" % name)
    return value


def _restriction(fields):
    """The "at" entry of an "auth" push, or None."""
    given = [k for k in ("restriction", "restrictionHex", "at") if fields.get(k) is not None]
    if len(given) > 1:
        raise ValueError("give at most one of \"restriction\", \"restrictionHex\" and \"at\"")
    if not given:
        return None
    if given[0] == "at":
        return _text(fields, "at")
    fingerprint = _text(fields, "fingerprint", required=True)
    if given[0] == "restriction":
        flag = fields["restriction"]
        if not isinstance(flag, str):
            raise ValueError("\"restriction\" must be a text")
        return scramble_flag(flag.encode("utf-8"), fingerprint)
    try:
        flag = bytes.fromhex(fields["restrictionHex"])
    except (TypeError, ValueError) as e:
        raise ValueError("\"restrictionHex\" must be hex text") from e
    return scramble_flag(flag, fingerprint)


def _aps(alert, body):
    return {"alert": {"title": "Sign-in request", "body": body}, "category": "auth"} if alert \
        else {}


def send_push(state, fields):
    """POST /control/sendPush: composes, addresses and records one push; raises ValueError."""
    if not isinstance(fields, dict):
        raise ValueError("a push request is a JSON object")
    unknown = set(fields) - PUSH_KEYS
    if unknown:
        raise ValueError("unknown push keys: %s" % sorted(unknown))
    kind = fields.get("kind")
    if kind not in KINDS:
        raise ValueError("\"kind\" is one of %s" % list(KINDS))
    alert = fields.get("alert", kind in ("auth", "cancel"))
    if not isinstance(alert, bool):
        raise ValueError("\"alert\" must be true or false")

    to = _text(fields, "to")
    if to is None:
        fingerprint = _text(fields, "fingerprint", required=True)
        to = registration_id(state, fingerprint)
        if not to:
            raise ValueError("the device has no registration id to push to")

    if kind == "onboard":
        session_id = _text(fields, "sessionId", required=True)
        payload = {"msg_type": "onboard", "session_id": session_id,
                   "sid": _text(fields, "sid", required=True)}
        aps = {}
    else:
        session_id = _text(fields, "sessionId") or "auth-" + secrets.token_hex(8)
    if kind == "auth":
        payload = {"msg_type": "auth", "session_id": session_id}
        at = _restriction(fields)
        if at is not None:
            payload["at"] = at
        _store_session(state, session_id, fields)
        aps = _aps(alert, "Approve the sign-in?")
    elif kind == "cancel":
        payload = {"msg_type": "cancel_auth_default", "session_id": session_id}
        aps = _aps(alert, "The sign-in request was withdrawn")
    elif kind == "silent":
        payload = {"msg_type": "verify", "session_id": session_id}
        aps = {"content-available": 1}
        if alert:
            aps["alert"] = {"title": "Sign-in", "body": "Checking the sign-in"}

    push = {"aps": aps, "zelmorsdk": json.dumps(payload)}
    seq = state.add_push(push, source="sendPush", to=to)
    return {"seq": seq, "to": to, "sessionId": session_id, "push": push}


def _store_session(state, session_id, fields):
    """The session an "auth" push asks the user about (requests.set_session)."""
    session = fields.get("session") or {}
    if not isinstance(session, dict):
        raise ValueError("\"session\" must be a JSON object of session keys")
    session = dict(session, sessionId=session_id)
    if "pairingQuestions" in fields:
        session["pairingQuestions"] = fields["pairingQuestions"]
    data = fields.get("hostingAppData")
    if data is not None and not isinstance(data, dict):
        raise ValueError("\"hostingAppData\" must be a JSON object")
    if data is not None or "clientContext" in fields:
        data = dict(data or {})
        context = fields.get("clientContext")
        if context is not None:
            if not isinstance(context, str):
                raise ValueError("\"clientContext\" must be a text")
            data["client_context"] = base64.b64encode(context.encode("utf-8")).decode("ascii")
        session["hostingAppData"] = data
    request_answers.set_session(state, session)
