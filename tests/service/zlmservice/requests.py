"""Answers of the request types outside pairing.

Authentication sessions are records that the control channel creates, as the host's web
login would (POST /control/session, README.md): a plain one answers "get_session_info" and
takes the user's "validate_user_input"; one with an authentication token (the QR code) is
also validated by "validate_authentication_token" and polled by
"get_authentication_token_info", and its "authentication_token_status" moves from pending to
decided after a set number of polls, on the user's answer to its push, or on command.

The device-posture configuration and verdict that "get_device_info" hands out are set per
device through POST /control/devicePosture; "validate_device_posture" decrypts the posture
token with the service key and judges the posture document itself.

Every handler's records live in ServiceState tables (change_record), read back through
GET /control/records?table=NAME.
"""

import json
import re

from . import handlers, jwe

SESSIONS = "sessions"
DEVICE_POSTURE = "devicePosture"
REGISTRATIONS = "registrations"
IGNORES = "ignores"
TABLES = (SESSIONS, DEVICE_POSTURE, REGISTRATIONS, IGNORES)

PENDING = ("WEB_USER_SELECTION", "PENDING_PUSH_VERIFICATION")
APPROVED = "APPROVED"
DENIED = "DENIED"
ACTIONS = ("approve", "deny", "block")

# Statuses of refused requests, as the library reads them: -31 "Authentication token does not
# exist", -34 "Authentication token was already used", -36 a request the service cannot serve
# (unknown session, unreadable registration id, nothing to ignore).
TOKEN_UNKNOWN = -31
TOKEN_USED = -34
REFUSED = -36

# "2h", "30M", "-1": a count and a unit (minutes, hours, days, weeks, months, years), or always.
IGNORE_INTERVAL = re.compile(r"(?:[0-9]+[Mhdwmy]|-1)\Z")

SESSION_KEYS = {"sessionId", "authenticationToken", "status", "finalStatus", "decideAfterPolls",
                "hostingAppData", "pairingQuestions", "remove"}


def handles(request_type):
    """Registers a handler whose answers name their request type, as every answer does."""
    def register(function):
        def answer(ctx):
            return dict(function(ctx), request_type=ctx.request_type)
        handlers.handles(request_type)(answer)
        return function
    return register


def _refused(status, reason):
    return {"response_status": status, "reason": reason}


def _text(value):
    return value if isinstance(value, str) else None


# --- control channel -------------------------------------------------------------------------

def set_session(state, fields):
    """Creates or changes a session (POST /control/session); gives the record, None once removed.

    Keys left out stay as they are. A session with an "authenticationToken" is a token session;
    its "status" starts at "WEB_USER_SELECTION". Raises ValueError on a bad value.
    """
    if not isinstance(fields, dict):
        raise ValueError("a session is a JSON object")
    unknown = set(fields) - SESSION_KEYS
    if unknown:
        raise ValueError("unknown session keys: %s" % sorted(unknown))
    session_id = fields.get("sessionId")
    if not isinstance(session_id, str) or not session_id:
        raise ValueError("a session needs a non-empty \"sessionId\"")
    for name in ("authenticationToken", "status", "finalStatus"):
        if fields.get(name) is not None and not isinstance(fields[name], str):
            raise ValueError("\"%s\" must be a text" % name)
    after = fields.get("decideAfterPolls")
    if after is not None and (isinstance(after, bool) or not isinstance(after, int) or after < 1):
        raise ValueError("\"decideAfterPolls\" must be an integer of at least 1")
    if "hostingAppData" in fields and not isinstance(fields["hostingAppData"], dict):
        raise ValueError("\"hostingAppData\" must be a JSON object")
    questions = fields.get("pairingQuestions", [])
    if not isinstance(questions, list) or not all(isinstance(q, str) for q in questions):
        raise ValueError("\"pairingQuestions\" must be a list of texts")

    def change(record):
        if fields.get("remove"):
            return None
        if record is None:
            record = {"sessionId": session_id, "authenticationToken": None, "status": None,
                      "finalStatus": APPROVED, "decideAfterPolls": None, "hostingAppData": {},
                      "pairingQuestions": [], "polls": 0, "validated": False, "inputs": []}
        for name in SESSION_KEYS - {"sessionId", "remove"}:
            if name in fields:
                record[name] = fields[name]
        if record["authenticationToken"] and record["status"] is None:
            record["status"] = PENDING[0]
        return record

    return state.change_record(SESSIONS, session_id, change)


def set_device_posture(state, fields):
    """What "get_device_info" tells a device (POST /control/devicePosture).

    {"fingerprint": F, "configuration": object or null, "verdict": text or null}; keys left
    out stay, null clears. The record also keeps "lastCheck", the last posture validation.
    """
    if not isinstance(fields, dict) or not isinstance(fields.get("fingerprint"), str):
        raise ValueError("a device posture is {\"fingerprint\": F, ...}")
    unknown = set(fields) - {"fingerprint", "configuration", "verdict", "withholdVerdict"}
    if unknown:
        raise ValueError("unknown device posture keys: %s" % sorted(unknown))
    if fields.get("configuration") is not None and not isinstance(fields["configuration"], dict):
        raise ValueError("\"configuration\" must be a JSON object")
    if fields.get("verdict") is not None and not isinstance(fields["verdict"], str):
        raise ValueError("\"verdict\" must be a text")
    if "withholdVerdict" in fields and not isinstance(fields["withholdVerdict"], bool):
        raise ValueError("\"withholdVerdict\" must be true or false")

    def change(record):
        record = record or {"configuration": None, "verdict": None, "withholdVerdict": False,
                            "lastCheck": None}
        for name in ("configuration", "verdict", "withholdVerdict"):
            if name in fields:
                record[name] = fields[name]
        return record

    return state.change_record(DEVICE_POSTURE, fields["fingerprint"], change)


def records(state, table):
    """GET /control/records?table=NAME."""
    if table not in TABLES:
        raise ValueError("table is one of %s" % list(TABLES))
    return state.records(table)


# --- sessions ----------------------------------------------------------------------------------

def _session(ctx):
    session_id = _text(ctx.request.get("session_id"))
    return ctx.state.records(SESSIONS).get(session_id) if session_id else None


def _token_session(ctx, token):
    for record in ctx.state.records(SESSIONS).values():
        if record["authenticationToken"] and record["authenticationToken"] == token:
            return record
    return None


def _token_answer(record, with_data):
    answer = {"response_status": 0, "authentication_token_status": record["status"]}
    if with_data:
        answer["hosting_app_data"] = record["hostingAppData"]
    return answer


@handles("get_session_info")
def get_session_info(ctx):
    session = _session(ctx)
    if session is None:
        return _refused(REFUSED, "no such session")
    answer = {"response_status": 0, "session_id": session["sessionId"],
              "pairing_questions": session["pairingQuestions"],
              "hosting_app_data": session["hostingAppData"]}
    # The push of a token session goes out once it is decided: only then does the answer
    # carry the status.
    if session["authenticationToken"] and session["status"] not in PENDING:
        answer["authentication_token_status"] = session["status"]
    return answer


@handles("validate_user_input")
def validate_user_input(ctx):
    request = ctx.request
    entry = {name: request.get(name) for name in (
        "action_type", "is_primary", "is_trusted", "is_ignore", "ignore_interval", "from_banner",
        "username")}

    def change(record):
        if record is None:
            raise LookupError
        record["inputs"].append(entry)
        # The user answered the push of a token session: that decides it.
        if record["authenticationToken"] and record["status"] == "PENDING_PUSH_VERIFICATION" \
                and entry["action_type"] in ACTIONS:
            record["status"] = record["finalStatus"] if entry["action_type"] == "approve" \
                else DENIED
        return record

    session_id = _text(request.get("session_id"))
    try:
        record = ctx.state.change_record(SESSIONS, session_id, change) if session_id else None
    except LookupError:
        record = None
    if record is None:
        return _refused(REFUSED, "no such session")
    if not record["authenticationToken"]:
        return {"response_status": 0}
    return _token_answer(record, True)


@handles("validate_authentication_token")
def validate_authentication_token(ctx):
    token = _text(ctx.request.get("authentication_token"))
    found = _token_session(ctx, token) if token else None
    if found is None:
        return _refused(TOKEN_UNKNOWN, "no session has this token")

    def change(record):
        if record["validated"]:
            raise LookupError
        record["validated"] = True
        return record

    try:
        record = ctx.state.change_record(SESSIONS, found["sessionId"], change)
    except LookupError:
        return _refused(TOKEN_USED, "the token was validated before")
    answer = _token_answer(record, True)
    answer["authentication_token_session_id"] = record["sessionId"]
    return answer


@handles("get_authentication_token_info")
def get_authentication_token_info(ctx):
    def change(record):
        if record is None or not record["authenticationToken"]:
            raise LookupError
        record["polls"] += 1
        after = record["decideAfterPolls"]
        if record["status"] in PENDING and after is not None and record["polls"] >= after:
            record["status"] = record["finalStatus"]
        return record

    session_id = _text(ctx.request.get("session_id"))
    try:
        record = ctx.state.change_record(SESSIONS, session_id, change) if session_id else None
    except LookupError:
        record = None
    if record is None:
        return _refused(TOKEN_UNKNOWN, "no token session with this id")
    return _token_answer(record, record["status"] not in PENDING)


# --- device posture ------------------------------------------------------------------------------

def _device_posture(ctx):
    return ctx.state.records(DEVICE_POSTURE).get(ctx.fingerprint) or {}


@handles("get_device_info")
def get_device_info(ctx):
    posture = _device_posture(ctx)
    answer = {"response_status": 0}
    if posture.get("configuration") is not None:
        answer["device_posture_configuration"] = posture["configuration"]
    if posture.get("verdict") is not None:
        answer["posture_analysis"] = {"analysis": posture["verdict"]}
    return answer


@handles("get_api_token")
def get_api_token(ctx):
    return {"response_status": 0, "public_key": ctx.state.service_key_text}


def check_posture(state, token, nonce):
    """Judges a posture token: (approved, reason, posture document or None)."""
    if not isinstance(token, str) or not token:
        return False, "no posture token", None
    try:
        plaintext = jwe.decrypt(token, state.service_key)
        document = json.loads(plaintext.decode("utf-8"))
    except Exception as e:  # the decryption and the parsers raise many types
        return False, "posture token does not decrypt to JSON: %s" % e, None
    if not isinstance(document, dict) or document.get("type") != "ios":
        return False, "posture document's type is not \"ios\"", document
    if not isinstance(document.get("metadata"), dict):
        return False, "posture document has no metadata object", document
    try:
        data = json.loads(document.get("data"))
    except (TypeError, json.JSONDecodeError):
        return False, "posture document's data is not a JSON text", document
    missing = [k for k in ("jailbroken", "reason", "nonce", "timestamp")
               if not isinstance(data, dict) or k not in data]
    if missing:
        return False, "posture analysis lacks %s" % ", ".join(missing), document
    if not isinstance(nonce, str) or data["nonce"] != nonce:
        return False, "the analysis's nonce is not the request's", document
    if data["jailbroken"] != "NO":
        return False, "the device reports itself rooted: %s" % data["reason"], document
    return True, "", document


@handles("validate_device_posture")
def validate_device_posture(ctx):
    approved, reason, document = check_posture(ctx.state, ctx.request.get("posture"),
                                               ctx.request.get("nonce"))
    configured = _device_posture(ctx).get("verdict")
    analysis = (configured or "approve") if approved else "deny"
    check = {"analysis": analysis, "reason": reason, "document": document}

    def change(record):
        record = record or {"configuration": None, "verdict": None}
        record["lastCheck"] = check
        return record

    if ctx.fingerprint:
        ctx.state.change_record(DEVICE_POSTURE, ctx.fingerprint, change)
    answer = {"response_status": 0, "posture_reason": reason}
    if not _device_posture(ctx).get("withholdVerdict"):
        answer["posture_analysis"] = {"analysis": analysis}
    return answer


# --- the device ----------------------------------------------------------------------------------

@handles("ignore_device")
def ignore_device(ctx):
    request = ctx.request
    code = _text(request.get("activation_code"))
    fingerprint = _text(request.get("finger_print"))
    interval = _text(request.get("ignore_interval"))
    if not code or not fingerprint:
        return _refused(REFUSED, "nothing to ignore without activation code and fingerprint")
    if interval is None or not IGNORE_INTERVAL.match(interval):
        return _refused(REFUSED, "ignore interval %r is not a count and unit or -1" % interval)
    entry = {name: request.get(name) for name in (
        "activation_code", "email", "random", "ignore_interval", "device_type", "model")}
    ctx.state.change_record(IGNORES, fingerprint, lambda _old: entry)
    return {"response_status": 0}


@handles("update_registration_id")
def update_registration_id(ctx):
    try:
        registration = ctx.decrypt_from_device(ctx.request.get("enc_count_reg_id"))
    except (TypeError, ValueError) as e:
        return _refused(REFUSED, "enc_count_reg_id does not decrypt: %s" % e)
    entry = {"registrationId": registration.text, "layout": registration.layout,
             "deviceType": ctx.request.get("device_type"), "id": ctx.request.get("id")}
    if ctx.fingerprint:
        ctx.state.change_record(REGISTRATIONS, ctx.fingerprint, lambda _old: entry)
    return {"response_status": 0}
