"""The service's one shared state: devices, recorded exchanges, scripted answers, pushes.

Every listener thread and the control channel use the same `ServiceState`; one lock guards
all of it, and nothing slow (network, sleeping) happens while it is held.
"""

import base64
import copy
import secrets
import threading
import time
from dataclasses import dataclass, field

from . import passcodes, tokens

# Faults that a script may ask for. The token faults describe the body's form, so on a
# heartbeat they too give a body that is not the heartbeat's JSON.
FAULTS = {
    "empty",        # no body at all
    "notToken",     # a text that is not a token (on a heartbeat: not JSON either)
    "otherSigner",  # RS256 by a key that is not the service's
    "algNone",      # header alg "none", empty signature
    "algHS256",     # HMAC-SHA256 keyed with the service's public-key text
    "fiveParts",    # a good token followed by two more parts
    "drop",         # close the connection without answering
    "noTimestamp",  # heartbeat only: {"body": {}}
    "notJson",      # heartbeat only: a body that is not JSON
}

SCRIPT_KEYS = {
    "match": str, "listener": str, "fault": str, "status": int, "claims": dict,
    "replaceClaims": bool, "httpStatus": int, "delayMs": int, "gzip": bool, "rawBody": str,
    "json": object, "runHandler": bool, "times": int,
}


def now_ms():
    return int(time.time() * 1000)


def validate_script(script):
    """A checked copy of one script entry; raises ValueError naming the first problem."""
    if not isinstance(script, dict):
        raise ValueError("a script is a JSON object")
    for key, value in script.items():
        if key not in SCRIPT_KEYS:
            raise ValueError("unknown script key %r" % key)
        expected = SCRIPT_KEYS[key]
        if expected is int and (isinstance(value, bool) or not isinstance(value, int)):
            raise ValueError("script key %r takes an integer" % key)
        if expected is not int and expected is not object and not isinstance(value, expected):
            raise ValueError("script key %r takes a %s" % (key, expected.__name__))
    checked = dict(script)
    checked.setdefault("match", "*")
    if "fault" in checked and checked["fault"] not in FAULTS:
        raise ValueError("unknown fault %r; known: %s" % (checked["fault"], sorted(FAULTS)))
    if not 100 <= checked.get("httpStatus", 200) <= 599:
        raise ValueError("httpStatus must lie from 100 to 599")
    if checked.get("delayMs", 0) < 0 or checked.get("times", 1) < 1:
        raise ValueError("delayMs must not be negative and times must be at least 1")
    return checked


@dataclass
class DeviceRecord:
    """What the service knows of one device, keyed by its fingerprint."""

    fingerprint: str
    public_key_text: object = None  # SubjectPublicKeyInfo Base64, as the device sends it
    public_key: object = None
    psid: object = None
    counter: object = None  # the passcode counter the device used last
    device_id: object = None
    extra: dict = field(default_factory=dict)  # request handlers keep their own values here

    def to_json(self):
        return {"fingerprint": self.fingerprint, "publicKey": self.public_key_text,
                "psid": self.psid, "counter": self.counter, "deviceId": self.device_id,
                "extra": copy.deepcopy(self.extra)}


class ServiceState:
    def __init__(self, service_key, other_key, seed_m, seed_b, seed_d):
        self.service_key = service_key
        self.service_key_text = tokens.public_key_text(service_key.public_key())
        self.other_key = other_key  # signs the "otherSigner" fault
        self.seed_m, self.seed_b, self.seed_d = seed_m, seed_b, seed_d
        self.shutdown = threading.Event()
        self._lock = threading.RLock()
        self._last_activity = time.monotonic()
        self._connections = {}
        self._connection_serial = 0  # never reset: numbers every TLS connection, all listeners
        self._push_seq = 0  # never reset, so a host polling "since" never misses a push
        self._clear()

    def _clear(self):
        self._devices = {}
        self._exchanges = []
        self._scripts = []
        self._pushes = []
        self._log_ids = set()
        self._records = {}  # the request handlers' own tables: name -> key -> record
        self._idp_payload = None  # the server payload "get_payload_response" hands out
        self._activations = {}  # activation codes the host's backend handed out (pairing.py)
        self._resyncs = {}  # fingerprint -> the counter the next answer hands the device

    def reset(self):
        with self._lock:
            self._clear()

    # --- activity and connections --------------------------------------------------------

    def touch(self):
        with self._lock:
            self._last_activity = time.monotonic()

    def idle_seconds(self):
        with self._lock:
            return time.monotonic() - self._last_activity

    def count_connection(self, listener, handshake_error=None):
        """Counts a handshake; gives the connection's serial number (None for a failed one)."""
        with self._lock:
            entry = self._connections.setdefault(
                listener, {"connections": 0, "handshakeFailures": 0, "lastHandshakeError": None})
            if handshake_error is None:
                entry["connections"] += 1
                self._connection_serial += 1
                return self._connection_serial
            entry["handshakeFailures"] += 1
            entry["lastHandshakeError"] = handshake_error
            return None

    def connections(self):
        with self._lock:
            return copy.deepcopy(self._connections)

    # --- devices ---------------------------------------------------------------------------

    def device(self, fingerprint):
        with self._lock:
            return self._devices.get(fingerprint) if fingerprint else None

    def set_device(self, fields):
        """Creates or changes a record from control JSON; a null value clears that field.

        Keys: "fingerprint" (required), "publicKey", "psid", "counter", "deviceId",
        "remove" (true deletes the record). Raises ValueError on a bad value.
        """
        fingerprint = fields.get("fingerprint")
        if not isinstance(fingerprint, str) or not fingerprint:
            raise ValueError("a device needs a non-empty \"fingerprint\"")
        known = {"fingerprint", "publicKey", "psid", "counter", "deviceId", "remove"}
        unknown = set(fields) - known
        if unknown:
            raise ValueError("unknown device keys: %s" % sorted(unknown))
        if "publicKey" in fields and fields["publicKey"] is not None:
            key = tokens.load_public_key_text(fields["publicKey"])
        counter = fields.get("counter")
        if counter is not None and (isinstance(counter, bool) or not isinstance(counter, int)
                                    or not 0 <= counter <= passcodes.COUNTER_LIMIT):
            raise ValueError("\"counter\" must be an integer from 0 to 2^56 - 1")
        for name in ("psid", "deviceId"):
            if fields.get(name) is not None and not isinstance(fields[name], str):
                raise ValueError("\"%s\" must be a text" % name)
        with self._lock:
            if fields.get("remove"):
                self._devices.pop(fingerprint, None)
                return None
            record = self._devices.setdefault(fingerprint, DeviceRecord(fingerprint))
            if "publicKey" in fields:
                record.public_key_text = fields["publicKey"]
                record.public_key = key if fields["publicKey"] is not None else None
            if "psid" in fields:
                record.psid = fields["psid"]
            if "counter" in fields:
                record.counter = counter
            if "deviceId" in fields:
                record.device_id = fields["deviceId"]
            return record.to_json()

    def devices(self):
        with self._lock:
            return [d.to_json() for d in self._devices.values()]

    def check_passcode(self, fingerprint, otp, start=None, include_start=False, length=None,
                       window=10, advance=True):
        """Checks a passcode of the device against its psid and counter.

        `start` defaults to the device's counter (the one it used last); the window then
        begins after it, or at it with `include_start`. On a match the device's counter
        moves to the matched value when `advance` is set. verified is None when the
        service cannot check: unknown device, no psid or no counter.
        """
        length = passcodes.DIGITS if length is None else length
        with self._lock:
            device = self._devices.get(fingerprint) if fingerprint else None
            if device is None:
                return passcodes.PasscodeCheck(None, reason="unknown device")
            if not device.psid or device.counter is None:
                return passcodes.PasscodeCheck(None, reason="device has no psid or counter")
            if not isinstance(otp, str) or len(otp) != length or not otp.isascii() or \
                    not otp.isdigit():
                return passcodes.PasscodeCheck(False, reason="not a passcode of %d digits" % length)
            key = passcodes.seed(fingerprint, device.psid, self.seed_m, self.seed_b, self.seed_d)
            begin = device.counter if start is None else start
            matched = passcodes.find_counter(key, otp, begin, include_start, window, length)
            if matched is None:
                return passcodes.PasscodeCheck(False, reason="no counter in the window matches")
            if advance:
                device.counter = matched
            return passcodes.PasscodeCheck(True, matched)

    def encrypt_for_device(self, fingerprint, text):
        """Base64 raw RSA of `text` to the device's key ("otp_counter", "enc_sid")."""
        device = self.device(fingerprint)
        if device is None or device.public_key is None:
            raise ValueError("no public key known for device %r" % fingerprint)
        return tokens.raw_encrypt_text(text, device.public_key)

    # --- counter resynchronisation ---------------------------------------------------------

    RESYNC_SEARCH = 100000  # counters tried for a passcode with the leading zeros asked for

    def plan_resync(self, fields):
        """Makes the next successful answer to a signed request of the device carry
        "otp_counter" (POST /control/resync).

        {"fingerprint": F, "counter": n} hands over n; {"fingerprint": F, "leadingZeros": k}
        the first counter after the device's whose next passcode shows k leading zeros in its
        six-digit form. Gives {"counter": n, "nextPasscode": the 8 digits of n + 1}. Raises
        ValueError on a bad value or a device without key, psid or counter.
        """
        if not isinstance(fields, dict) or set(fields) - {"fingerprint", "counter",
                                                          "leadingZeros"}:
            raise ValueError("a resync is {\"fingerprint\": F, \"counter\" or "
                             "\"leadingZeros\": n}")
        if ("counter" in fields) == ("leadingZeros" in fields):
            raise ValueError("a resync names either \"counter\" or \"leadingZeros\"")
        value = fields.get("counter", fields.get("leadingZeros"))
        if isinstance(value, bool) or not isinstance(value, int) or value < 0:
            raise ValueError("\"counter\" and \"leadingZeros\" are integers from 0 on")
        if "counter" in fields and value > passcodes.COUNTER_LIMIT:
            raise ValueError("a counter is at most 2^56 - 1")
        if "leadingZeros" in fields and not 1 <= value <= 5:
            raise ValueError("\"leadingZeros\" lies from 1 to 5")
        fingerprint = fields.get("fingerprint")
        with self._lock:
            device = self._devices.get(fingerprint) if isinstance(fingerprint, str) else None
            if device is None or device.public_key is None or not device.psid or \
                    device.counter is None:
                raise ValueError("the device needs a public key, a psid and a counter")
            key = passcodes.seed(fingerprint, device.psid, self.seed_m, self.seed_b, self.seed_d)
            counter = value if "counter" in fields else None
            candidate = device.counter
            for _ in range(self.RESYNC_SEARCH if counter is None else 0):
                candidate = passcodes.next_counter(candidate)
                shown = passcodes.hotp(key, passcodes.next_counter(candidate))[-6:]
                if shown.startswith("0" * value) and shown[value] != "0":
                    counter = candidate
                    break
            if counter is None:
                raise ValueError("no counter with such a passcode was found")
            self._resyncs[fingerprint] = counter
            return {"counter": counter,
                    "nextPasscode": passcodes.hotp(key, passcodes.next_counter(counter))}

    def take_resync(self, fingerprint):
        """The counter planned for the device, or None; the device's counter moves to it."""
        with self._lock:
            counter = self._resyncs.pop(fingerprint, None) if fingerprint else None
            device = self._devices.get(fingerprint) if fingerprint else None
            if counter is not None and device is not None:
                device.counter = counter
            return counter

    def decrypt_from_device(self, text_b64):
        """The text of a raw RSA block encrypted to the service key ("enc_count_reg_id")."""
        return tokens.raw_decrypt_text(text_b64, self.service_key)

    # --- scripts ----------------------------------------------------------------------------

    def add_scripts(self, scripts):
        checked = [validate_script(s) for s in scripts]
        with self._lock:
            self._scripts.extend(checked)
            return len(self._scripts)

    def take_script(self, key, listener):
        """The first script for this exchange, used up once its "times" are spent."""
        with self._lock:
            for i, script in enumerate(self._scripts):
                if script["match"] not in ("*", key):
                    continue
                if script.get("listener", listener) != listener:
                    continue
                remaining = script.get("times", 1) - 1
                if remaining > 0:
                    self._scripts[i] = dict(script, times=remaining)
                else:
                    del self._scripts[i]
                return dict(script)
            return None

    def scripts(self):
        with self._lock:
            return copy.deepcopy(self._scripts)

    # --- exchanges --------------------------------------------------------------------------

    def begin_exchange(self, listener, method, path, headers, body, connection=None,
                       tls_resumed=None):
        """Records an arriving request at once, so the order is the order of arrival."""
        exchange = {
            "index": None, "time": now_ms(), "listener": listener, "connection": connection,
            "tlsResumed": tls_resumed, "method": method,
            "path": path, "headers": headers, "body": _text_or_none(body),
            "bodyBase64": base64.b64encode(body).decode("ascii"), "kind": "unknown",
            "envelope": None, "envelopeProblems": [], "jwsHeader": None, "requestType": None,
            "request": None, "fingerprint": None, "signatureVerified": None,
            "signatureReason": "", "otpVerified": None, "otpCounter": None, "otpReason": "",
            "script": None, "answer": None,
        }
        with self._lock:
            exchange["index"] = len(self._exchanges)
            self._exchanges.append(exchange)
        return exchange

    def update_exchange(self, exchange, **values):
        with self._lock:
            exchange.update(values)

    def exchanges(self, since=0):
        with self._lock:
            return copy.deepcopy(self._exchanges[since:])

    def new_log_id(self):
        with self._lock:
            while True:
                log_id = str(100000000 + secrets.randbelow(900000000))
                if log_id not in self._log_ids:
                    self._log_ids.add(log_id)
                    return log_id

    # --- server payloads -------------------------------------------------------------------

    def set_idp_payload(self, token):
        with self._lock:
            self._idp_payload = token

    def idp_payload(self):
        with self._lock:
            return self._idp_payload

    # --- the request handlers' own records -------------------------------------------------

    def change_record(self, table, key, change):
        """Stores change(a copy of the record, or None) as the record, all under the lock.

        A result of None deletes the record; an exception leaves the table as it was. Gives
        a copy of what is stored.
        """
        with self._lock:
            records = self._records.setdefault(table, {})
            record = change(copy.deepcopy(records.get(key)))
            if record is None:
                records.pop(key, None)
            else:
                records[key] = record
            return copy.deepcopy(record)

    def records(self, table):
        """A copy of one table: {key: record}."""
        with self._lock:
            return copy.deepcopy(self._records.get(table, {}))

    # --- activation codes -----------------------------------------------------------------

    def add_activation(self, code, pair_type="push", account=None):
        """Registers an activation code for "verify_activation_code" (zlmservice/pairing.py).

        `pair_type` is "push" or "pushless": the "pair_type" the verify answer names.
        `account` (any JSON value) names the user account the device pairs with; it is kept
        for the tests and not read by the handlers. Adding a code again replaces its entry;
        codes stay valid until a reset. Raises ValueError on a bad value.
        """
        if not isinstance(code, str) or not code:
            raise ValueError("an activation code is a non-empty text")
        if pair_type not in ("push", "pushless"):
            raise ValueError("\"pair_type\" is \"push\" or \"pushless\"")
        with self._lock:
            self._activations[code] = {"code": code, "pairType": pair_type,
                                       "account": copy.deepcopy(account)}
            return copy.deepcopy(self._activations[code])

    def activation_codes(self):
        """Every registered activation code."""
        with self._lock:
            return list(self._activations)

    def activation(self, code):
        """A copy of the code's entry {"code", "pairType", "account"}, or None."""
        with self._lock:
            entry = self._activations.get(code) if isinstance(code, str) else None
            return copy.deepcopy(entry)

    def update_device_extra(self, fingerprint, values):
        """Merges `values` into the device's "extra"; gives the record, None when unknown."""
        with self._lock:
            device = self._devices.get(fingerprint) if fingerprint else None
            if device is None:
                return None
            device.extra.update(copy.deepcopy(values))
            return device.to_json()

    # --- pushes -----------------------------------------------------------------------------

    def add_push(self, payload, source="control", to=None):
        """Records a push; `to` is the registration id it is addressed to (None: any host)."""
        with self._lock:
            self._push_seq += 1
            self._pushes.append({"seq": self._push_seq, "time": now_ms(), "source": source,
                                 "to": to, "payload": copy.deepcopy(payload)})
            return self._push_seq

    def pushes(self, since=0, to=None):
        """The pushes above `since`, only those addressed to `to` when it is given."""
        with self._lock:
            return [copy.deepcopy(p) for p in self._pushes
                    if p["seq"] > since and (to is None or p["to"] == to)], self._push_seq


def _text_or_none(data):
    try:
        return data.decode("utf-8")
    except UnicodeDecodeError:
        return None
