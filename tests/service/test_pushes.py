"""Tests of the service's pushes (zlmservice/pushes.py), against the running service.

The restriction flag is unscrambled here with the hmac module alone; the library's own
unscrambler meets the service's pushes in the integration tests.
"""

import base64
import hashlib
import hmac
import json
import os
import sys
import unittest

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from test_service import ServiceTestCase, random_fingerprint  # noqa: E402
from zlmservice import tokens  # noqa: E402


def unscramble(at, fingerprint):
    keystream = hmac.new(b"zqv", fingerprint.encode(), hashlib.sha1).digest()
    data = base64.b64decode(at, validate=True)
    return bytes(b ^ keystream[i % 20] for i, b in enumerate(data))


class PushTest(ServiceTestCase):
    def send_push(self, fields, expect=200):
        return self.control("POST", "/control/sendPush", fields, expect=expect)

    def register_registration_id(self, fingerprint, registration_id):
        """What the device's "update_registration_id" leaves behind."""
        block = tokens.raw_encrypt_text(registration_id, self.service_key)
        status, _headers, body = self.send_unsigned({
            "request_type": "update_registration_id", "finger_print": fingerprint,
            "id": "d-1", "enc_count_reg_id": block, "device_type": "iPhone"})
        self.assertEqual(status, 200)
        self.assertEqual(self.verified_claims(body)["response_status"], 0)

    def test_an_auth_push_carries_its_session_and_the_flag_scrambled_for_the_device(self):
        fingerprint = random_fingerprint()
        self.register_registration_id(fingerprint, "0a1b2c")
        sent = self.send_push({"kind": "auth", "fingerprint": fingerprint, "sessionId": "S-1",
                               "pairingQuestions": ["IS_PRIMARY", "IGNORE"],
                               "hostingAppData": {"user": "alice"},
                               "clientContext": "Firefox on Linux, Zürich",
                               "restriction": "restricted"})
        self.assertEqual(sent["to"], "0a1b2c")
        push = sent["push"]
        self.assertEqual(push["aps"]["category"], "auth")
        self.assertIn("alert", push["aps"])
        payload = json.loads(push["zelmorsdk"])
        self.assertEqual(payload["msg_type"], "auth")
        self.assertEqual(payload["session_id"], "S-1")
        self.assertEqual(unscramble(payload["at"], fingerprint), b"restricted")
        # A flag of several bytes: another device reading one byte right by chance is no failure.
        self.assertNotEqual(unscramble(payload["at"], random_fingerprint()), b"restricted")

        queued = self.control("GET", "/control/pushes?to=0a1b2c")["pushes"]
        self.assertEqual([p["payload"] for p in queued], [push])
        self.assertEqual(self.control("GET", "/control/pushes?to=ffff")["pushes"], [])

        session = self.control("GET", "/control/records?table=sessions")["records"]["S-1"]
        self.assertEqual(session["pairingQuestions"], ["IS_PRIMARY", "IGNORE"])
        data = session["hostingAppData"]
        self.assertEqual(data["user"], "alice")
        self.assertEqual(base64.b64decode(data["client_context"]).decode(),
                         "Firefox on Linux, Zürich")

    def test_each_kind_has_its_own_shape(self):
        cases = [
            ({"kind": "auth", "to": "ab", "sessionId": "S", "alert": False},
             {}, {"msg_type": "auth", "session_id": "S"}),
            ({"kind": "auth", "to": "ab", "sessionId": "S", "at": "not*base64"},
             None, {"msg_type": "auth", "session_id": "S", "at": "not*base64"}),
            ({"kind": "cancel", "to": "ab", "sessionId": "S"},
             None, {"msg_type": "cancel_auth_default", "session_id": "S"}),
            ({"kind": "silent", "to": "ab", "sessionId": "S"},
             {"content-available": 1}, {"msg_type": "verify", "session_id": "S"}),
            ({"kind": "silent", "to": "ab", "sessionId": "S", "alert": True},
             None, {"msg_type": "verify", "session_id": "S"}),
            ({"kind": "onboard", "to": "ab", "sessionId": "P", "sid": "psid-1"},
             {}, {"msg_type": "onboard", "session_id": "P", "sid": "psid-1"}),
        ]
        for fields, aps, payload in cases:
            with self.subTest(fields=fields):
                push = self.send_push(fields)["push"]
                self.assertEqual(json.loads(push["zelmorsdk"]), payload)
                if aps is not None:
                    self.assertEqual(push["aps"], aps)
                else:
                    self.assertIn("alert", push["aps"])
        silent_with_alert = self.send_push(cases[4][0])["push"]["aps"]
        self.assertEqual(silent_with_alert["content-available"], 1)

    def test_a_flag_that_is_no_text_is_scrambled_byte_for_byte(self):
        fingerprint = random_fingerprint()
        flag = bytes(range(256)) + b"\xff\xfe"
        at = json.loads(self.send_push({
            "kind": "auth", "to": "ab", "fingerprint": fingerprint,
            "restrictionHex": flag.hex()})["push"]["zelmorsdk"])["at"]
        self.assertEqual(unscramble(at, fingerprint), flag)

    def test_pushes_without_an_address_or_with_bad_keys_are_refused(self):
        refused = [
            {"kind": "auth", "fingerprint": random_fingerprint()},  # no registration id
            {"kind": "auth"},
            {"kind": "other", "to": "ab"},
            {"kind": "auth", "to": "ab", "colour": 1},
            {"kind": "auth", "to": "ab", "restriction": "r"},  # no fingerprint to scramble for
            {"kind": "auth", "to": "ab", "fingerprint": "f", "restriction": "r", "at": "x"},
            {"kind": "auth", "to": "ab", "hostingAppData": [1]},
            {"kind": "onboard", "to": "ab", "sessionId": "P"},
            {"kind": "silent", "to": "ab", "alert": "yes"},
        ]
        for fields in refused:
            with self.subTest(fields=fields):
                self.send_push(fields, expect=400)
        self.assertEqual(self.control("GET", "/control/pushes")["pushes"], [])


if __name__ == "__main__":
    unittest.main()
