"""The passcode seed rule and HOTP (RFC 4226) checking, as the service applies them.

The seed is a prefix of the device fingerprint followed by a suffix of the psid; its
length depends on the constants M, B and D that the deployment shares with the device.
"""

import hashlib
import hmac
import struct
from dataclasses import dataclass

COUNTER_LIMIT = (1 << 56) - 1  # the device's counter wraps to 0 after this value
DIGITS = 8


def seed(fingerprint, psid, m, b, d):
    """The HOTP key for a device; None when either text is empty."""
    fp = fingerprint.encode("utf-8")
    ps = psid.encode("utf-8")
    if not fp or not ps:
        return None
    selector = fp[fp[0] % len(fp)]
    share = (selector % m) + b
    n = share * min(len(fp), len(ps)) // d
    return fp[:n] + ps[n % len(ps):]


def hotp(key, counter, digits=DIGITS):
    """RFC 4226 HOTP of `digits` decimal digits, zero-filled."""
    digest = hmac.new(key, struct.pack(">Q", counter), hashlib.sha1).digest()
    offset = digest[19] & 0x0F
    value = struct.unpack(">I", digest[offset:offset + 4])[0] & 0x7FFFFFFF
    return str(value % (10 ** digits)).zfill(digits)


def next_counter(counter):
    return 0 if counter + 1 > COUNTER_LIMIT else counter + 1


@dataclass
class PasscodeCheck:
    verified: object  # True, False, or None when the service could not check
    counter: object = None  # the counter value that matched
    reason: str = ""

    def to_json(self):
        return {"verified": self.verified, "counter": self.counter, "reason": self.reason}


def find_counter(key, otp, start, include_start=False, window=10, length=DIGITS):
    """The counter value within the window whose passcode is `otp`, or None.

    The window starts after `start` (the counter the device used last) or, with
    `include_start`, at `start` itself. `length` below 8 compares the passcode's last
    `length` digits, as the pairing's passcode test sends them.
    """
    counter = start if include_start else next_counter(start)
    for _ in range(window):
        if hmac.compare_digest(hotp(key, counter)[-length:], otp):
            return counter
        counter = next_counter(counter)
    return None
