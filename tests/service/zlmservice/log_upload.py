"""The log upload ("/zelmor/mobileLog"): what the service checks and how it answers.

An upload is one POST whose headers are, in this order, "Connection" "Keep-Alive", the
"Content-Type" "multipart/form-data;  boundary=0xHmIjOzRiGtRxH" (two blanks), "sheader" (a
security header as compact JSON, when the device sent one), "mheader" (the meta header),
"X-File-Name" ("<base>_<log id>.zip") and "signature": RSASSA-PKCS1-v1_5 with SHA-256 by the
device key over the "mheader" text, the "sheader" text and the SHA-256 digest of the body, or
"invalid_signature" from a device without a key; no other header but what HTTP needs (no
"Accept", no "JWT", no "Accept-Encoding"). The body is a zip archive (no multipart
framing) with exactly one deflated entry, named like the file with every "zip" turned into
"acl", holding the log text: for every record, a line feed and the record's plain text in the
logger's record format, and neither a VERBOSE nor a DEBUG record nor a secret the service knows.

Every check is recorded in the exchange (README.md, "Exchange"); none refuses the upload. The
answer is a token with status 0 and the log id of the file name, or what a script says.
"""

import hashlib
import io
import json
import re
import zipfile

from . import headers as header_rules
from . import tokens

BOUNDARY = "0xHmIjOzRiGtRxH"
CONTENT_TYPE = "multipart/form-data;  boundary=%s" % BOUNDARY
HEADER_ORDER = ("connection", "content-type", "sheader", "mheader", "x-file-name", "signature")
FILE_NAME = re.compile(r"(?P<base>.+)_(?P<log_id>[0-9]{9})\.zip\Z", re.S)

# One record as the logger writes it (the message may span lines).
RECORD = re.compile(
    r'\[ZLMC\] \d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} '
    r'thread="(?:MainThread|BackgroundThread_[^"\n]*)" device_fp="[^"\n]*" '
    r'log_level="(?P<level>VERBOSE|DEBUG|INFO|WARNING|ERROR)" app_id="[^"\n]*" '
    r'auth_session_id="[^"\n]*" component="iOS\.[^.\s"]+\.\d+ '
    r'sdk_version="[^"\n]*" sdk_build="[^"\n]*"  hosting_app_version="[^"\n]*" '
    r'hosting_app_build="[^"\n]*" hosting_app_name="[^"\n]*" bundle_identifier="[^"\n]*" '
    r'api_version="16\.0" os_version="[^"\n]*" device="[^"\n]*" raw_device="[^"\n]*" '
    r'method=\S+ Line=\d+ description=.* args: ".*"\n\Z', re.S)
RECORD_SEPARATOR = "\n\n[ZLMC] "


def inspect(state, headers, body):
    """The checks of one upload, as exchange fields. `headers` are the [name, value] pairs as
    they came, in order."""
    def header(name):
        values = [v for k, v in headers if k.lower() == name]
        return values[0] if values else None

    problems = []
    sheader_text, mheader_text = header("sheader"), header("mheader")
    file_name = header("x-file-name")
    problems += _header_problems(headers, sheader_text is not None)

    security = None
    if sheader_text is not None:
        try:
            security = json.loads(sheader_text)
        except json.JSONDecodeError:
            problems.append("sheader is not JSON")
    if mheader_text is None:
        problems.append("no mheader")
    else:
        try:
            json.loads(mheader_text)
        except json.JSONDecodeError:
            problems.append("mheader is not JSON")
    for name, text in (("sheader", sheader_text), ("mheader", mheader_text)):
        if text is not None and not _compact(text):
            problems.append("%s is not compact JSON" % name)

    match = FILE_NAME.match(file_name or "")
    if match is None:
        problems.append("X-File-Name %r is not <base>_<9 digits>.zip" % file_name)
    entry_name = file_name.replace("zip", "acl") if file_name else None
    # The device names itself in the security header, and its fingerprint stands in the file
    # name ("iOS_<os>_<model>_<sdk>_<fingerprint>_<time>"), also of an upload without header.
    fingerprint = security.get("finger_print") if isinstance(security, dict) else None
    if fingerprint is None and match is not None:
        parts = match.group("base").rsplit("_", 2)
        fingerprint = parts[1] if len(parts) == 3 and parts[1] != "Empty" else None
    record = {"kind": "log", "request": {"sheader": security, "mheader": mheader_text,
                                         "fileName": file_name,
                                         "logId": match.group("log_id") if match else None},
              "fingerprint": fingerprint}
    record["zip"], log_text = _inspect_zip(body, entry_name)
    record["logText"] = log_text
    secrets = _known_secrets(state, security)
    record["logRecords"], text_problems = _inspect_log_text(log_text, secrets)
    record["envelopeProblems"] = problems + text_problems

    device = state.device(fingerprint)
    signature = header("signature")
    signed = ((mheader_text or "").encode("utf-8") + (sheader_text or "").encode("utf-8") +
              hashlib.sha256(body).digest())
    if signature is None:
        record.update(signatureVerified=False, signatureReason="no signature header")
    elif signature == "invalid_signature":
        record.update(signatureVerified=False, signatureReason="invalid_signature")
    elif device is None or device.public_key is None:
        record.update(signatureVerified=False,
                      signatureReason="unknown device %r" % fingerprint)
    else:
        ok = tokens.verify_pkcs1_sha256(signed, signature, device.public_key)
        record.update(signatureVerified=ok,
                      signatureReason="" if ok else "signature does not verify")
    return record, security


def answer(ctx):
    """A token with status 0 that confirms the upload's log id."""
    log_id = (ctx.request or {}).get("logId")
    return {"response_status": 0, "log_id": log_id or ctx.state.new_log_id()}


def _compact(text):
    """Whether JSON text has no whitespace outside its strings."""
    in_string = escaped = False
    for c in text:
        if in_string:
            escaped, in_string = (False, True) if escaped else (c == "\\", c != '"')
        elif c == '"':
            in_string = True
        elif c in " \t\r\n":
            return False
    return True


def _header_problems(headers, with_sheader):
    problems = []
    names = [k.lower() for k, _ in headers]
    expected = [n for n in HEADER_ORDER if with_sheader or n != "sheader"]
    for name in expected:
        if names.count(name) != 1:
            problems.append("%s appears %d times" % (name, names.count(name)))
    present = [n for n in names if n in HEADER_ORDER]
    if present != expected:
        problems.append("headers in the order %s, not %s" % (present, expected))
    values = {k.lower(): v for k, v in headers}
    if values.get("connection") != "Keep-Alive":
        problems.append("Connection is %r" % values.get("connection"))
    if values.get("content-type") != CONTENT_TYPE:
        problems.append("Content-Type is %r, not %r" % (values.get("content-type"), CONTENT_TYPE))
    # Beside these and what HTTP needs, none: no "JWT", no "Accept", no "Accept-Encoding".
    return problems + header_rules.unexpected(headers, expected)


def _inspect_zip(body, entry_name):
    """({"valid", "entries", "reason"}, the one entry's text or None)."""
    result = {"valid": False, "entries": [], "reason": ""}
    if not body.startswith(b"PK\x03\x04"):
        result["reason"] = "the body does not start with a local file header"
    try:
        with zipfile.ZipFile(io.BytesIO(body)) as archive:
            infos = archive.infolist()
            result["entries"] = [{"name": i.filename, "size": i.file_size,
                                  "compressType": i.compress_type,
                                  "encrypted": bool(i.flag_bits & 1)} for i in infos]
            bad = archive.testzip()
            if bad is not None:
                result["reason"] = "bad CRC in %s" % bad
            elif len(infos) != 1:
                result["reason"] = "%d entries, not one" % len(infos)
            elif infos[0].compress_type != zipfile.ZIP_DEFLATED:
                result["reason"] = "compression method %d, not deflate" % infos[0].compress_type
            elif infos[0].flag_bits & 1:
                result["reason"] = "the entry is encrypted"
            elif entry_name is not None and infos[0].filename != entry_name:
                result["reason"] = "the entry is %r, not %r" % (infos[0].filename, entry_name)
            if not result["reason"]:
                result["valid"] = True
            if len(infos) == 1:
                return result, archive.read(infos[0]).decode("utf-8", "replace")
    except Exception as e:  # zipfile and zlib raise many types for a damaged archive
        result.update(valid=False, reason="%s: %s" % (type(e).__name__, e))
    return result, None


def _known_secrets(state, security):
    """Every secret the service knows of: psids, activation codes, authentication tokens, and
    the passcodes of security headers (this upload's and every recorded one)."""
    found = set()
    for device in state.devices():
        if device.get("psid"):
            found.add(device["psid"])
    found.update(code for code in state.activation_codes() if code)
    for session in state.records("sessions").values():
        if session.get("authenticationToken"):
            found.add(session["authenticationToken"])
    carriers = [security]  # what may hold an "otp": security headers, the passcode test
    for exchange in state.exchanges():
        request = exchange.get("request")
        if isinstance(request, dict):
            carriers += [request, request.get("security_header"), request.get("sheader")]
    for carrier in carriers:
        if isinstance(carrier, dict) and isinstance(carrier.get("otp"), str) and carrier["otp"]:
            found.add(carrier["otp"])
    return found


def _shows(text, secret):
    """Whether `text` shows `secret`; a secret of digits only (a passcode) counts only where it
    stands as a number of its own, as digits of time stamps meet it by chance."""
    if not secret.isdigit():
        return secret in text
    return re.search(r"(?<![0-9])%s(?![0-9])" % re.escape(secret), text) is not None


def _inspect_log_text(text, secrets):
    """(the number of records, problems) of the log text."""
    if text is None:
        return 0, ["no log text"]
    if text == "":
        return 0, []
    if not text.startswith("\n[ZLMC] "):
        return 0, ["the log text does not start with a line feed and a record"]
    chunks = text[1:].split(RECORD_SEPARATOR)
    problems = []
    for i, chunk in enumerate(chunks):
        record = (chunk if i == 0 else "[ZLMC] " + chunk) + ("\n" if i < len(chunks) - 1 else "")
        match = RECORD.match(record)
        if match is None:
            problems.append("record %d is not in the record format: %r" % (i, record[:200]))
        elif match.group("level") in ("VERBOSE", "DEBUG"):
            problems.append("record %d is a %s record" % (i, match.group("level")))
    problems += ["the log text shows a secret (%d characters)" % len(s)
                 for s in sorted(secrets) if _shows(text, s)]
    return len(chunks), problems
