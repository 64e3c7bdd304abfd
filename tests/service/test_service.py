"""Tests of the local service, run against the service that the ctest fixture started.

The checks use peers that share no code with the service where one exists: the openssl
CLI and Python's ssl module for the listeners, PyJWT for tokens, oathtool and the RFC 4226
vectors for passcodes, `openssl pkeyutl` for the raw RSA.
"""

import base64
import gzip
import hashlib
import hmac
import http.client
import io
import json
import os
import secrets
import socket
import ssl
import string
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.parse
import urllib.request
import zipfile

import jwt
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives import padding as block_padding
from cryptography.hazmat.primitives.asymmetric import padding, rsa
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from zlmservice import jwe, passcodes, tokens  # noqa: E402

RFC4226_SECRET = "12345678901234567890"
# RFC 4226 Appendix D: the truncated values for counters 0 to 9.
RFC4226_TRUNCATED = [1284755224, 1094287082, 137359152, 1726969429, 1640338314, 868254676,
                     1918287922, 82162583, 673399871, 645520489]


def load_deployment():
    path = os.environ.get("ZELMOR_SERVICE_DEPLOYMENT")
    if not path:
        raise unittest.SkipTest("ZELMOR_SERVICE_DEPLOYMENT is not set: run through ctest")
    with open(path) as f:
        return json.load(f)


def run(command, data=b""):
    return subprocess.run(command, input=data, capture_output=True, check=False)


def new_key():
    return rsa.generate_private_key(public_exponent=65537, key_size=2048)


def key_text(private_key):
    return tokens.public_key_text(private_key.public_key())


def random_fingerprint():
    alphabet = string.ascii_letters + string.digits
    return "".join(secrets.choice(alphabet) for _ in range(20))


class ServiceTestCase(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.deployment = load_deployment()
        cls.tls = ssl.create_default_context(cafile=cls.deployment["caFile"])
        der = base64.b64decode(cls.deployment["serviceKey"])
        cls.service_key = serialization.load_der_public_key(der)

    def setUp(self):
        self.control("POST", "/control/reset", {})

    # --- clients -----------------------------------------------------------------------------

    def control(self, method, path, body=None, expect=200):
        data = None if body is None else json.dumps(body).encode("utf-8")
        request = urllib.request.Request(self.deployment["control"] + path, data=data,
                                         method=method,
                                         headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(request, timeout=10) as answer:
                status, text = answer.status, answer.read()
        except urllib.error.HTTPError as e:
            status, text = e.code, e.read()
        self.assertEqual(status, expect, text)
        return json.loads(text)

    def send(self, path, method="POST", body=b"", headers=None, endpoint="primary"):
        """(status, headers, raw body) of one exchange with a listener. `headers` (a dict, or
        [name, value] pairs) and "Host" go out, and "Content-Length" for a body: nothing else,
        as from the device."""
        url = urllib.parse.urlsplit(self.deployment["endpoints"][endpoint])
        connection = http.client.HTTPSConnection(url.hostname, url.port, context=self.tls,
                                                 timeout=10)
        try:
            connection.putrequest(method, path, skip_accept_encoding=True)
            pairs = headers.items() if isinstance(headers, dict) else headers or []
            for name, value in pairs:
                connection.putheader(name, value)
            if body or method == "POST":
                connection.putheader("Content-Length", str(len(body)))
            connection.endheaders(body)
            answer = connection.getresponse()
            return answer.status, dict(answer.getheaders()), answer.read()
        finally:
            connection.close()

    def send_unsigned(self, request, headers=None):
        headers = headers if headers is not None else {"Content-Type": "application/json",
                                                       "Accept": "application/json",
                                                       "Accept-Encoding": "gzip"}
        return self.send("/zelmor/phone_access", body=json.dumps({"body": request}).encode(),
                         headers=headers)

    def send_signed(self, token):
        return self.send("/zelmor/phone_access", body=token.encode(),
                         headers={"JWT": "true", "Accept-Encoding": "gzip"})

    def last_exchange(self):
        return self.control("GET", "/control/exchanges")["exchanges"][-1]

    def register(self, fingerprint, private_key=None, **values):
        fields = {"fingerprint": fingerprint}
        if private_key is not None:
            fields["publicKey"] = key_text(private_key)
        fields.update(values)
        return self.control("POST", "/control/device", fields)["device"]

    def verified_claims(self, body):
        return jwt.decode(body.decode(), self.service_key, algorithms=["RS256"])


class DeploymentAndListenerTest(ServiceTestCase):
    def test_deployment_names_the_listeners_and_pins(self):
        d = self.deployment
        self.assertEqual(d["baseUrlUS"], d["endpoints"]["primary"])
        self.assertEqual(d["baseUrlAUS"], d["endpoints"]["primary"])
        self.assertEqual(d["baseUrlEU"], d["endpoints"]["backup"])
        for url in d["endpoints"].values():
            self.assertRegex(url, r"^https://localhost:\d+$")
        self.assertEqual(d["pins"]["US"], d["pins"]["EU"])
        self.assertEqual(d["pins"]["US"], d["pins"]["AUS"])
        pins = d["pins"]["US"]
        self.assertNotEqual(pins["primary"], pins["backup"])
        for text in (pins["primary"], pins["backup"], d["serviceKey"]):
            self.assertEqual(len(text), 392)
            self.assertEqual(base64.b64encode(base64.b64decode(text, validate=True)).decode(),
                             text)
        self.assertLess(d["seedB"] + d["seedM"] - 1, d["seedD"])
        self.assertTrue(os.path.isdir("/proc/%d" % d["pid"]))

    def served_key(self, endpoint):
        """The pin text of the key the listener presents, read with the openssl CLI."""
        port = urllib.parse.urlsplit(self.deployment["endpoints"][endpoint]).port
        hello = run(["openssl", "s_client", "-connect", "127.0.0.1:%d" % port,
                     "-servername", "localhost"], b"")
        pem = run(["openssl", "x509", "-pubkey", "-noout"], hello.stdout)
        der = run(["openssl", "pkey", "-pubin", "-outform", "DER"], pem.stdout)
        self.assertTrue(der.stdout, hello.stderr)
        return base64.b64encode(der.stdout).decode()

    def openssl_accepts(self, endpoint, ca_file):
        port = urllib.parse.urlsplit(self.deployment["endpoints"][endpoint]).port
        result = run(["openssl", "s_client", "-connect", "127.0.0.1:%d" % port, "-servername",
                      "localhost", "-CAfile", ca_file, "-verify_hostname", "localhost",
                      "-verify_return_error"], b"")
        return result.returncode == 0

    def python_accepts(self, endpoint, ca_file):
        port = urllib.parse.urlsplit(self.deployment["endpoints"][endpoint]).port
        context = ssl.create_default_context(cafile=ca_file)
        try:
            with context.wrap_socket(socket.create_connection(("127.0.0.1", port), timeout=10),
                                     server_hostname="localhost"):
                return True
        except ssl.SSLCertVerificationError:
            return False

    def test_each_listener_presents_its_leaf(self):
        d = self.deployment
        pins = d["pins"]["US"]
        cases = [
            # endpoint, served key (None: neither pin), accepted with the test CA, with the other
            ("primary", pins["primary"], True, False),
            ("backup", pins["backup"], True, False),
            ("unpinned", None, True, False),
            ("wronghost", pins["primary"], False, False),
            ("untrusted", pins["primary"], False, True),
            ("expired", pins["primary"], False, False),
        ]
        for endpoint, key, trusted, trusted_by_other in cases:
            with self.subTest(endpoint=endpoint):
                served = self.served_key(endpoint)
                if key is None:
                    self.assertNotIn(served, pins.values())
                else:
                    self.assertEqual(served, key)
                for accepts in (self.openssl_accepts, self.python_accepts):
                    self.assertEqual(accepts(endpoint, d["caFile"]), trusted)
                    self.assertEqual(accepts(endpoint, d["untrustedCaFile"]), trusted_by_other)

    def test_leaves_carry_the_host_names(self):
        cases = {"primary": {"DNS:localhost", "IP Address:127.0.0.1"},
                 "wronghost": {"DNS:wrong.invalid"}}
        for endpoint, names in cases.items():
            with self.subTest(endpoint=endpoint):
                port = urllib.parse.urlsplit(self.deployment["endpoints"][endpoint]).port
                hello = run(["openssl", "s_client", "-connect", "127.0.0.1:%d" % port], b"")
                text = run(["openssl", "x509", "-noout", "-ext", "subjectAltName"],
                           hello.stdout).stdout.decode()
                served = {n.strip() for n in text.splitlines()[1].split(",")}
                self.assertEqual(served, names)


class EnvelopeTest(ServiceTestCase):
    def test_signed_requests_verify_only_with_the_registered_key(self):
        device_key, other_key = new_key(), new_key()
        fingerprint = random_fingerprint()
        self.register(fingerprint, device_key)
        claims = {"request_type": "get_device_info", "meta_header": {"app_id": "x"},
                  "security_header": {"id": "1", "finger_print": fingerprint}}
        good = jwt.encode(claims, device_key, algorithm="RS256", headers={"typ": "JWT"})
        head, body, signature = good.split(".")
        changed = tokens.b64url_encode(json.dumps(dict(claims, request_type="x")).encode())
        flipped = bytearray(tokens.b64url_decode(signature))
        flipped[17] ^= 0x01
        unknown = dict(claims, security_header={"finger_print": random_fingerprint()})
        cases = [
            ("good", good, True),
            ("claims changed", ".".join([head, changed, signature]), False),
            ("signature bit flipped", ".".join([head, body, tokens.b64url_encode(flipped)]),
             False),
            ("another key", jwt.encode(claims, other_key, algorithm="RS256",
                                       headers={"typ": "JWT"}), False),
            ("RS512", jwt.encode(claims, device_key, algorithm="RS512",
                                 headers={"typ": "JWT"}), False),
            ("unknown device", jwt.encode(unknown, device_key, algorithm="RS256",
                                          headers={"typ": "JWT"}), False),
            ("cut short", good[:-40], False),
            ("empty body", "", False),
        ]
        for name, token, verified in cases:
            with self.subTest(case=name):
                status, _, answer = self.send_signed(token)
                self.assertEqual(status, 200)
                exchange = self.last_exchange()
                self.assertEqual(exchange["envelope"], "signed")
                self.assertIs(exchange["signatureVerified"], verified, exchange["signatureReason"])
                self.assertEqual(exchange["answer"]["body"], answer.decode())
        self.assertEqual(self.last_exchange()["index"], len(cases) - 1)

    def test_unsigned_requests_are_decoded_and_their_headers_checked(self):
        request = {"request_type": "app_failed", "finger_print": "abc"}
        status, _, answer = self.send_unsigned(request)
        self.assertEqual(status, 200)
        exchange = self.last_exchange()
        self.assertEqual(exchange["envelope"], "unsigned")
        self.assertEqual(exchange["request"], request)
        self.assertEqual(exchange["requestType"], "app_failed")
        self.assertEqual(exchange["fingerprint"], "abc")
        self.assertEqual(exchange["envelopeProblems"], [])
        self.assertIsNone(exchange["signatureVerified"])
        self.assertEqual(self.verified_claims(answer),
                         {"response_status": 0, "request_type": "app_failed"})

        self.send_unsigned(request, headers={"Content-Type": "application/json",
                                             "Accept-Encoding": "gzip"})
        self.assertEqual(self.last_exchange()["envelopeProblems"], ["accept appears 0 times"])

    def test_every_kind_of_request_carries_exactly_its_own_headers(self):
        heartbeat = [("Content-Type", "application/json"), ("Accept", "application/json")]
        signed = [("JWT", "true"), ("Accept-Encoding", "gzip")]
        unsigned = heartbeat + [("Accept-Encoding", "gzip")]
        body = json.dumps({"body": {"request_type": "app_failed"}}).encode()
        cases = {
            # kind: (method, path, body, headers, the one problem or None)
            "a heartbeat": ("GET", "/zelmor/apiHeartbeat", b"", heartbeat, None),
            "a heartbeat that asks for compression": (
                "GET", "/zelmor/apiHeartbeat", b"", heartbeat + [("Accept-Encoding", "gzip")],
                "unexpected header accept-encoding: 'gzip'"),
            "a heartbeat that accepts anything": (
                "GET", "/zelmor/apiHeartbeat", b"", heartbeat[:1] + [("Accept", "*/*")],
                "accept is '*/*', not 'application/json'"),
            "a signed request": ("POST", "/zelmor/phone_access", b"a.b.c", signed, None),
            "a signed request that accepts anything": (
                "POST", "/zelmor/phone_access", b"a.b.c", signed + [("Accept", "*/*")],
                "unexpected header accept: '*/*'"),
            "a signed request without compression": (
                "POST", "/zelmor/phone_access", b"a.b.c", signed[:1],
                "accept-encoding appears 0 times"),
            "an unsigned request": ("POST", "/zelmor/phone_access", body, unsigned, None),
            "an unsigned request naming its client": (
                "POST", "/zelmor/phone_access", body, unsigned + [("User-Agent", "curl/7.88.1")],
                "unexpected header user-agent: 'curl/7.88.1'"),
            "an unsigned request with accept twice": (
                "POST", "/zelmor/phone_access", body, unsigned + [("Accept", "application/json")],
                "accept appears 2 times"),
        }
        for name, (method, path, sent_body, sent, problem) in cases.items():
            with self.subTest(name):
                status, _, _ = self.send(path, method=method, body=sent_body, headers=sent)
                self.assertEqual(status, 200)
                problems = [p for p in self.last_exchange()["envelopeProblems"]
                            if not p.startswith("body is not")]
                self.assertEqual(problems, [problem] if problem else [])

    def test_answers_are_tokens_of_the_service_key(self):
        _, _, answer = self.send_unsigned({"request_type": "app_failed"})
        header = json.loads(tokens.b64url_decode(answer.decode().split(".")[0]))
        self.assertEqual(header, {"typ": "JWT", "alg": "RS256"})
        self.assertEqual(self.verified_claims(answer)["request_type"], "app_failed")


class ScriptTest(ServiceTestCase):
    def script(self, **entry):
        self.control("POST", "/control/script", entry)

    def test_token_faults_reach_the_client_as_scripted(self):
        service_text = self.deployment["serviceKey"].encode()

        def parts(body):
            return body.decode().split(".")

        def hs256_verifies(body):
            head, payload, mac = parts(body)
            expected = hmac.new(service_text, (head + "." + payload).encode(),
                                hashlib.sha256).digest()
            return hmac.compare_digest(tokens.b64url_decode(mac), expected)

        def fails_verification(body):
            with self.assertRaises(jwt.InvalidTokenError):
                self.verified_claims(body)

        cases = [
            ({"status": -36, "claims": {"extra": "x"}},
             lambda s, h, b: self.assertEqual(self.verified_claims(b),
                                              {"response_status": -36, "request_type": "app_failed",
                                               "extra": "x"})),
            ({"claims": {"only": 1}, "replaceClaims": True},
             lambda s, h, b: self.assertEqual(self.verified_claims(b), {"only": 1})),
            ({"fault": "empty"}, lambda s, h, b: self.assertEqual(b, b"")),
            ({"fault": "notToken"}, lambda s, h, b: self.assertNotEqual(len(parts(b)), 3)),
            ({"fault": "otherSigner"}, lambda s, h, b: (
                fails_verification(b),
                self.assertEqual(jwt.decode(b.decode(), options={"verify_signature": False}),
                                 {"response_status": 0, "request_type": "app_failed"}))),
            ({"fault": "algNone"}, lambda s, h, b: (
                self.assertEqual(jwt.get_unverified_header(b.decode())["alg"], "none"),
                self.assertEqual(parts(b)[2], ""))),
            ({"fault": "algHS256"}, lambda s, h, b: (
                fails_verification(b), self.assertTrue(hs256_verifies(b)))),
            ({"fault": "fiveParts"}, lambda s, h, b: (
                self.assertEqual(len(parts(b)), 5),
                self.verified_claims(".".join(parts(b)[:3]).encode()))),
            ({"httpStatus": 500}, lambda s, h, b: (
                self.assertEqual(s, 500), self.verified_claims(b))),
            ({"gzip": True}, lambda s, h, b: (
                self.assertEqual(h.get("Content-Encoding"), "gzip"),
                self.verified_claims(gzip.decompress(b)))),
            ({"rawBody": "anything"}, lambda s, h, b: self.assertEqual(b, b"anything")),
        ]
        for entry, check in cases:
            with self.subTest(script=entry):
                self.script(match="app_failed", **entry)
                status, headers, body = self.send_unsigned({"request_type": "app_failed"})
                check(status, headers, body)
                self.assertEqual(self.last_exchange()["script"]["match"], "app_failed")
                # One-shot: the next request gets the plain answer.
                status, _, body = self.send_unsigned({"request_type": "app_failed"})
                self.assertEqual((status, self.verified_claims(body)["response_status"]), (200, 0))

    def test_scripts_match_by_request_type_listener_and_count(self):
        self.script(match="app_launched", status=-33)
        self.script(match="*", listener="backup", status=-31, times=2)
        _, _, body = self.send_unsigned({"request_type": "app_failed"})
        self.assertEqual(self.verified_claims(body)["response_status"], 0)
        for _ in range(2):
            status, _, body = self.send("/zelmor/apiHeartbeat", method="GET", endpoint="backup")
            self.assertEqual(json.loads(body)["body"].keys(), {"timestamp"})
            self.assertEqual(self.last_exchange()["script"]["status"], -31)
        _, _, body = self.send_unsigned({"request_type": "app_launched"})
        self.assertEqual(self.verified_claims(body)["response_status"], -33)
        self.assertEqual(self.control("GET", "/control/scripts")["scripts"], [])

    def test_heartbeat_answers_and_faults(self):
        before = int(time.time() * 1000)
        _, headers, body = self.send("/zelmor/apiHeartbeat", method="GET")
        self.assertEqual(headers["Content-Type"], "application/json")
        self.assertLessEqual(before - 1000, json.loads(body)["body"]["timestamp"])
        cases = [
            ({"fault": "noTimestamp"}, lambda b: self.assertEqual(json.loads(b), {"body": {}})),
            ({"fault": "notJson"}, lambda b: self.assertRaises(ValueError, json.loads, b)),
            ({"json": {"body": {"timestamp": None}}},
             lambda b: self.assertEqual(json.loads(b), {"body": {"timestamp": None}})),
            ({"fault": "empty"}, lambda b: self.assertEqual(b, b"")),
        ]
        for entry, check in cases:
            with self.subTest(script=entry):
                self.script(match="heartbeat", **entry)
                _, _, body = self.send("/zelmor/apiHeartbeat", method="GET")
                check(body)

    def test_delay_and_dropped_connection(self):
        self.script(match="heartbeat", delayMs=400)
        start = time.monotonic()
        self.send("/zelmor/apiHeartbeat", method="GET")
        self.assertGreaterEqual(time.monotonic() - start, 0.4)

        self.script(match="get_device_info", fault="drop")
        with self.assertRaises((http.client.HTTPException, OSError)):
            self.send_unsigned({"request_type": "get_device_info"})
        self.assertTrue(self.last_exchange()["answer"]["dropped"])

    def test_exchanges_name_their_connection(self):
        url = urllib.parse.urlsplit(self.deployment["endpoints"]["primary"])
        kept = http.client.HTTPSConnection(url.hostname, url.port, context=self.tls, timeout=10)
        try:
            for _ in range(2):
                kept.request("GET", "/zelmor/apiHeartbeat")
                kept.getresponse().read()
        finally:
            kept.close()
        self.send("/zelmor/apiHeartbeat", method="GET")
        first, second, third = self.control("GET", "/control/exchanges")["exchanges"]
        self.assertIsInstance(first["connection"], int)
        self.assertEqual(first["connection"], second["connection"])
        self.assertGreater(third["connection"], second["connection"])
        self.assertEqual([e["tlsResumed"] for e in (first, second, third)], [False] * 3)

    def test_bad_scripts_are_refused(self):
        for entry in ({"fault": "explode"}, {"stauts": 1}, {"httpStatus": 99}, {"delayMs": "1"},
                      [1]):
            with self.subTest(script=entry):
                self.control("POST", "/control/script", entry, expect=400)
        self.assertEqual(self.control("GET", "/control/scripts")["scripts"], [])


class PasscodeTest(ServiceTestCase):
    def test_seed_of_equal_twenty_character_texts_is_that_text(self):
        d = self.deployment
        for text in [RFC4226_SECRET] + [random_fingerprint() for _ in range(20)]:
            with self.subTest(text=text):
                self.assertEqual(passcodes.seed(text, text, d["seedM"], d["seedB"], d["seedD"]),
                                 text.encode())

    def test_seed_is_a_fingerprint_prefix_and_a_psid_suffix(self):
        d = self.deployment
        for fingerprint, psid in [("a", "b"), ("abc", "x" * 40), (random_fingerprint(), "p")] + [
                (random_fingerprint(), secrets.token_hex(12)) for _ in range(20)]:
            with self.subTest(fingerprint=fingerprint, psid=psid):
                key = passcodes.seed(fingerprint, psid, d["seedM"], d["seedB"], d["seedD"])
                self.assertLessEqual(len(key), len(fingerprint) + len(psid) - 1)
                self.assertEqual(key[-1:], psid.encode()[-1:])
                cut = next(n for n in range(len(fingerprint) + 1)
                           if key == (fingerprint[:n] + psid[n % len(psid):]).encode())
                self.assertLess(cut, min(len(fingerprint), len(psid)) or 1)

    def test_hotp_matches_rfc4226_and_oathtool(self):
        key = RFC4226_SECRET.encode()
        for counter, truncated in enumerate(RFC4226_TRUNCATED):
            expected = "%08d" % (truncated % 10 ** 8)
            self.assertEqual(passcodes.hotp(key, counter), expected)
            oath = run(["oathtool", "--hotp", "-d", "8", "-c", str(counter), key.hex()])
            self.assertEqual(oath.stdout.decode().strip(), expected)

    def test_security_header_passcodes_are_checked_against_the_counter(self):
        device_key = new_key()
        # Fingerprint and psid equal: the seed is the RFC 4226 secret.
        self.register(RFC4226_SECRET, device_key, psid=RFC4226_SECRET, counter=3)

        def send(otp):
            claims = {"request_type": "get_device_info",
                      "security_header": {"id": "7", "otp": otp, "finger_print": RFC4226_SECRET}}
            self.send_signed(jwt.encode(claims, device_key, algorithm="RS256",
                                        headers={"typ": "JWT"}))
            return self.last_exchange()

        def code(counter):
            return "%08d" % (RFC4226_TRUNCATED[counter] % 10 ** 8)

        cases = [
            (code(5), True, 5),   # ahead within the window; the counter moves to 5
            (code(5), False, 5),  # replayed
            (code(4), False, 5),  # behind
            (code(6), True, 6),
            ("1234567", False, 6),
            (code(9)[:6], False, 6),
        ]
        for otp, verified, counter in cases:
            with self.subTest(otp=otp):
                exchange = send(otp)
                self.assertTrue(exchange["signatureVerified"])
                self.assertIs(exchange["otpVerified"], verified, exchange["otpReason"])
                device = self.control("GET", "/control/devices")["devices"][0]
                self.assertEqual(device["counter"], counter)

        self.register(RFC4226_SECRET, psid=None)
        self.assertIsNone(send(code(7))["otpVerified"])

    def test_counter_window_wraps_like_the_device(self):
        key = b"k" * 20
        top = passcodes.COUNTER_LIMIT
        self.assertEqual(passcodes.next_counter(top), 0)
        self.assertEqual(passcodes.find_counter(key, passcodes.hotp(key, 1), top - 1), 1)
        self.assertEqual(passcodes.find_counter(key, passcodes.hotp(key, top), top, True), top)
        self.assertIsNone(passcodes.find_counter(key, passcodes.hotp(key, 12), 0))


class ResyncTest(ServiceTestCase):
    def test_the_next_successful_signed_answer_hands_the_planned_counter_over(self):
        device_key = new_key()
        # Fingerprint and psid equal: the seed is the RFC 4226 secret, which oathtool takes.
        self.register(RFC4226_SECRET, device_key, psid=RFC4226_SECRET, counter=3)
        plan = self.control("POST", "/control/resync",
                            {"fingerprint": RFC4226_SECRET, "leadingZeros": 2})["resync"]
        counter = plan["counter"]
        self.assertGreater(counter, 3)
        oath = run(["oathtool", "--hotp", "-d", "8", "-c", str(counter + 1),
                    RFC4226_SECRET.encode().hex()])
        self.assertEqual(oath.stdout.decode().strip(), plan["nextPasscode"])
        self.assertEqual(plan["nextPasscode"][2:4], "00")
        self.assertNotEqual(plan["nextPasscode"][4], "0")

        request = {"request_type": "get_device_info",
                   "security_header": {"id": "7", "finger_print": RFC4226_SECRET}}
        signed = jwt.encode(request, device_key, algorithm="RS256", headers={"typ": "JWT"})

        def answer_claims():
            return self.last_exchange()["answer"]["claims"]

        # Neither an unsigned request nor a refused one takes it.
        self.send_unsigned(dict(request, finger_print=RFC4226_SECRET))
        self.control("POST", "/control/script", {"match": "get_device_info", "status": -36})
        self.send_signed(signed)
        self.assertNotIn("otp_counter", answer_claims())

        self.send_signed(signed)
        encrypted = base64.b64decode(answer_claims()["otp_counter"])
        with tempfile.TemporaryDirectory() as folder:
            key_file = os.path.join(folder, "device.pem")
            with open(key_file, "wb") as f:
                f.write(device_key.private_bytes(serialization.Encoding.PEM,
                                                 serialization.PrivateFormat.PKCS8,
                                                 serialization.NoEncryption()))
            block = run(["openssl", "pkeyutl", "-decrypt", "-inkey", key_file, "-pkeyopt",
                         "rsa_padding_mode:none"], encrypted).stdout
        self.assertEqual(block, str(counter).encode() + b"\0" * (256 - len(str(counter))))
        self.assertEqual(self.control("GET", "/control/devices")["devices"][0]["counter"],
                         counter)
        self.send_signed(signed)
        self.assertNotIn("otp_counter", answer_claims())

    def test_resyncs_it_cannot_plan_are_refused(self):
        self.register("fp-r", new_key(), psid="s", counter=1)
        self.register("fp-no-psid", new_key(), counter=1)
        for bad in ({"fingerprint": "fp-r"}, {"fingerprint": "fp-r", "counter": 1,
                                             "leadingZeros": 1},
                    {"fingerprint": "fp-r", "leadingZeros": 0},
                    {"fingerprint": "fp-r", "leadingZeros": 6},
                    {"fingerprint": "fp-r", "counter": -1},
                    {"fingerprint": "fp-r", "counter": 1 << 56},
                    {"fingerprint": "fp-r", "counter": True},
                    {"fingerprint": "fp-unknown", "counter": 1},
                    {"fingerprint": "fp-no-psid", "counter": 1},
                    {"fingerprint": "fp-r", "counter": 1, "colour": 1}):
            with self.subTest(resync=bad):
                self.control("POST", "/control/resync", bad, expect=400)
        planned = self.control("POST", "/control/resync", {"fingerprint": "fp-r", "counter": 9})
        self.assertEqual(planned["resync"]["counter"], 9)


class DevicePostureTest(ServiceTestCase):
    def test_a_withheld_verdict_leaves_the_analysis_out_and_is_still_recorded(self):
        request = {"request_type": "validate_device_posture", "finger_print": "fp-p"}
        for withhold, analysis in ((False, {"analysis": "deny"}), (True, None)):
            with self.subTest(withhold=withhold):
                self.control("POST", "/control/devicePosture",
                             {"fingerprint": "fp-p", "withholdVerdict": withhold})
                self.send_unsigned(request)
                claims = self.last_exchange()["answer"]["claims"]
                self.assertEqual(claims.get("posture_analysis"), analysis)
                self.assertEqual(claims["posture_reason"], "no posture token")
                record = self.control("GET", "/control/records?table=devicePosture")
                self.assertEqual(record["records"]["fp-p"]["lastCheck"]["analysis"], "deny")
        self.control("POST", "/control/devicePosture",
                     {"fingerprint": "fp-p", "withholdVerdict": 1}, expect=400)


class RawRsaTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.TemporaryDirectory()
        cls.key_file = os.path.join(cls.folder.name, "key.pem")
        cls.pub_file = os.path.join(cls.folder.name, "pub.pem")
        subprocess.run(["openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt",
                        "rsa_keygen_bits:2048", "-out", cls.key_file], check=True,
                       capture_output=True)
        subprocess.run(["openssl", "pkey", "-in", cls.key_file, "-pubout", "-out", cls.pub_file],
                       check=True, capture_output=True)
        with open(cls.key_file, "rb") as f:
            cls.key = serialization.load_pem_private_key(f.read(), None)

    @classmethod
    def tearDownClass(cls):
        cls.folder.cleanup()

    def pkeyutl(self, *args, data):
        result = run(["openssl", "pkeyutl", *args, "-pkeyopt", "rsa_padding_mode:none"], data)
        self.assertEqual(result.returncode, 0, result.stderr)
        return result.stdout

    def test_encryption_puts_the_text_first_for_openssl_to_read(self):
        for text in ["0", "18014396353609728", "P5iD-" * 20]:
            with self.subTest(text=text):
                encrypted = tokens.raw_encrypt_text(text, self.key.public_key())
                self.assertEqual(len(encrypted), 344)
                block = self.pkeyutl("-decrypt", "-inkey", self.key_file,
                                     data=base64.b64decode(encrypted))
                self.assertEqual(block, text.encode() + b"\0" * (256 - len(text)))

    def test_decryption_reads_blocks_that_openssl_made(self):
        text = "00000000075bcd15" + "ab" * 32
        for layout, block in [("start", text.encode() + b"\0" * (256 - len(text))),
                              ("end", b"\0" * (256 - len(text)) + text.encode())]:
            with self.subTest(layout=layout):
                encrypted = self.pkeyutl("-encrypt", "-pubin", "-inkey", self.pub_file,
                                         data=block)
                result = tokens.raw_decrypt_text(base64.b64encode(encrypted).decode(), self.key)
                self.assertEqual((result.text, result.layout), (text, layout))

    def test_unusable_texts_are_refused(self):
        public = self.key.public_key()
        for text in ["a\0b", "x" * 257]:
            with self.subTest(length=len(text)):
                self.assertRaises(ValueError, tokens.raw_encrypt_text, text, public)
        self.assertRaises(ValueError, tokens.raw_decrypt_text,
                          base64.b64encode(b"\xff" * 257).decode(), self.key)


class JweTest(unittest.TestCase):
    """The service's decryption of posture tokens; the tokens here are made by the test's own
    small encoder, and the content layer is checked against RFC 7518 Appendix B.3."""

    @classmethod
    def setUpClass(cls):
        cls.key = new_key()

    def token(self, alg="RSA-OAEP-256", header=None, plaintext=b"{\"type\":\"ios\"}", key=None):
        if header is None:
            header = ('{"alg":"%s","enc":"A256CBC-HS512"}' % alg).encode()
        encoded = tokens.b64url_encode(header)
        cek, iv = secrets.token_bytes(64), secrets.token_bytes(16)
        wrap = (padding.PKCS1v15() if alg == "RSA1_5" else
                padding.OAEP(mgf=padding.MGF1(hashes.SHA256()), algorithm=hashes.SHA256(),
                             label=None))
        wrapped = (key or self.key).public_key().encrypt(cek, wrap)
        padder = block_padding.PKCS7(128).padder()
        encryptor = Cipher(algorithms.AES(cek[32:]), modes.CBC(iv)).encryptor()
        ct = encryptor.update(padder.update(plaintext) + padder.finalize()) + encryptor.finalize()
        aad = encoded.encode()
        tag = hmac.new(cek[:32], aad + iv + ct + (len(aad) * 8).to_bytes(8, "big"),
                       hashlib.sha512).digest()[:32]
        return ".".join([encoded] + [tokens.b64url_encode(p) for p in (wrapped, iv, ct, tag)])

    def test_content_layer_matches_rfc7518_b3(self):
        key = bytes(range(64))
        plaintext = (b"A cipher system must not be required to be secret, and it must be able "
                     b"to fall into the hands of the enemy without inconvenience")
        iv = bytes.fromhex("1af38c2dc2b96ffdd86694092341bc04")
        aad = b"The second principle of Auguste Kerckhoffs"
        ciphertext = bytes.fromhex(
            "4affaaadb78c31c5da4b1b590d10ffbd3dd8d5d302423526912da037ecbcc7bd"
            "822c301dd67c373bccb584ad3e9279c2e6d12a1374b77f077553df829410446b"
            "36ebd97066296ae6427ea75c2e0846a11a09ccf5370dc80bfecbad28c73f09b3"
            "a3b75e662a2594410ae496b2e2e6609e31e6e02cc837f053d21f37ff4f51950b"
            "be2638d09dd7a4930930806d0703b1f6")
        tag = bytes.fromhex("4dd3b4c088a7f45c216839645b2012bf2e6269a8c56a816dbc1b267761955bc5")
        self.assertEqual(jwe.content_encrypt(key, iv, aad, plaintext), (ciphertext, tag))
        self.assertEqual(jwe.content_decrypt(key, iv, aad, ciphertext, tag), plaintext)

    def test_tokens_of_both_algorithms_decrypt(self):
        text = "{\"type\":\"ios\",\"data\":\"G\u00e4rten\"}".encode("utf-8")
        for alg in ("RSA-OAEP-256", "RSA1_5"):
            with self.subTest(alg=alg):
                self.assertEqual(jwe.decrypt(self.token(alg, plaintext=text), self.key), text)
        self.assertRaises(ValueError, jwe.decrypt, self.token("RSA1_5"), self.key,
                          algorithms=("RSA-OAEP-256",))

    def test_anything_else_is_refused(self):
        good = self.token()
        head, wrapped, iv, ct, tag = good.split(".")

        def flipped(part, at=10):
            data = bytearray(tokens.b64url_decode(part))
            data[at % len(data)] ^= 0x01
            return tokens.b64url_encode(bytes(data))

        def cut(part, n):
            return tokens.b64url_encode(tokens.b64url_decode(part)[:-n])

        def with_header(text):
            return self.token(header=text.encode())

        cases = {
            "zip member": with_header(
                '{"alg":"RSA-OAEP-256","enc":"A256CBC-HS512","zip":"DEF"}'),
            "typ member": with_header('{"alg":"RSA-OAEP-256","enc":"A256CBC-HS512","typ":"JWE"}'),
            "alg only": with_header('{"alg":"RSA-OAEP-256"}'),
            "repeated alg": with_header(
                '{"alg":"RSA1_5","alg":"RSA-OAEP-256","enc":"A256CBC-HS512"}'),
            "alg RSA-OAEP": with_header('{"alg":"RSA-OAEP","enc":"A256CBC-HS512"}'),
            "alg dir": with_header('{"alg":"dir","enc":"A256CBC-HS512"}'),
            "enc A128CBC-HS256": with_header('{"alg":"RSA-OAEP-256","enc":"A128CBC-HS256"}'),
            "header not JSON": with_header("alg RSA-OAEP-256"),
            "header an array": with_header('["alg","enc"]'),
            "four parts": ".".join([head, wrapped, iv, ct]),
            "six parts": good + ".",
            "padded part": ".".join([head, wrapped, iv + "==", ct, tag]),
            # The same header spelt otherwise: accepted as a header, but the tag covers it.
            "header respelled": ".".join([tokens.b64url_encode(
                b'{"alg":"RSA-OAEP-256", "enc":"A256CBC-HS512"}'), wrapped, iv, ct, tag]),
            "wrapped key bit": ".".join([head, flipped(wrapped), iv, ct, tag]),
            "iv bit": ".".join([head, wrapped, flipped(iv), ct, tag]),
            "ciphertext bit": ".".join([head, wrapped, iv, flipped(ct), tag]),
            "tag bit": ".".join([head, wrapped, iv, ct, flipped(tag)]),
            "tag cut": ".".join([head, wrapped, iv, ct, cut(tag, 1)]),
            "wrapped key cut": ".".join([head, cut(wrapped, 1), iv, ct, tag]),
            "no ciphertext": ".".join([head, wrapped, iv, "", tag]),
            "other key": self.token(key=new_key()),
        }
        for name, token in cases.items():
            with self.subTest(case=name):
                self.assertRaises(ValueError, jwe.decrypt, token, self.key)

    def test_rsa1_5_unwrap_failures_read_like_a_bad_tag(self):
        # No padding oracle: a key that does not unwrap ends exactly as a changed tag does.
        head, wrapped, iv, ct, tag = self.token("RSA1_5").split(".")
        bad_tag = tokens.b64url_encode(bytes(32))
        garbage = tokens.b64url_encode(b"\x01" + secrets.token_bytes(255))
        reasons = set()
        for token in (".".join([head, wrapped, iv, ct, bad_tag]),
                      ".".join([head, garbage, iv, ct, tag])):
            with self.assertRaises(ValueError) as caught:
                jwe.decrypt(token, self.key)
            reasons.add(str(caught.exception))
        self.assertEqual(reasons, {"the authentication tag does not match"})


def log_record(level="INFO", description="Sending log file to the server", args=""):
    """One record as the logger writes it."""
    return ('[ZLMC] 2024-03-05 14:07:09,042 thread="BackgroundThread_URLSession" '
            'device_fp="Empty" log_level="%s" app_id="app" auth_session_id="" '
            'component="iOS.ZLMCommunicationManager.120 sdk_version="1.0.0" sdk_build="1"  '
            'hosting_app_version="2.3" hosting_app_build="45" hosting_app_name="Host" '
            'bundle_identifier="com.example.host" api_version="16.0" os_version="12" '
            'device="Simulator" raw_device="x86_64" method=ZLMCommunicationManager::send '
            'Line=120 description=%s args: "%s"\n' % (level, description, args))


def log_text(*records):
    return "".join("\n" + r for r in records)


def zip_of(entries, method=zipfile.ZIP_DEFLATED):
    archive = io.BytesIO()
    with zipfile.ZipFile(archive, "w", method) as z:
        for name, text in entries:
            z.writestr(name, text)
    return archive.getvalue()


class LogUploadTest(ServiceTestCase):
    # The device's fingerprint stands in the file name too.
    FILE_NAME = "iOS_12_x86_64_1.0.0(1)_%s_240305140709_123456789.zip" % RFC4226_SECRET
    ENTRY = FILE_NAME[:-3] + "acl"

    def setUp(self):
        super().setUp()
        self.device_key = new_key()
        self.register(RFC4226_SECRET, self.device_key, psid=RFC4226_SECRET, counter=0)
        self.counter = 0

    def upload(self, body, with_sheader=True, headers=None, signature=None, sent_body=None,
               order=None):
        self.counter += 1
        otp = passcodes.hotp(RFC4226_SECRET.encode(), self.counter)
        sheader = json.dumps({"id": "7", "otp": otp, "finger_print": RFC4226_SECRET},
                             separators=(",", ":"))
        mheader = json.dumps({"app_id": "app", "os": "linux"}, separators=(",", ":"))
        signed = (mheader.encode() + (sheader.encode() if with_sheader else b"") +
                  hashlib.sha256(body).digest())
        if signature is None:
            signature = base64.b64encode(self.device_key.sign(
                signed, padding.PKCS1v15(), hashes.SHA256())).decode()
        sent = {"Connection": "Keep-Alive",
                "Content-Type": "multipart/form-data;  boundary=0xHmIjOzRiGtRxH",
                "sheader": sheader, "mheader": mheader, "X-File-Name": self.FILE_NAME,
                "signature": signature}
        if not with_sheader:
            del sent["sheader"]
        sent.update(headers or {})
        if order:
            sent = {name: sent[name] for name in order}
        status, _, answer = self.send("/zelmor/mobileLog",
                                      body=body if sent_body is None else sent_body,
                                      headers=sent)
        self.assertEqual(status, 200)
        return self.verified_claims(answer), self.last_exchange()

    def test_a_good_upload_passes_every_check_and_its_log_id_is_confirmed(self):
        text = log_text(log_record(), log_record("ERROR", "Error with response status.",
                                                 "url=https://x/zelmor/mobileLog"))
        for with_sheader in (True, False):
            with self.subTest(sheader=with_sheader):
                body = zip_of([(self.ENTRY, text)])
                claims, exchange = self.upload(body, with_sheader=with_sheader)
                self.assertEqual(claims, {"response_status": 0, "log_id": "123456789"})
                self.assertEqual((exchange["kind"], exchange["requestType"]), ("log", "send_logs"))
                self.assertEqual(base64.b64decode(exchange["bodyBase64"]), body)
                self.assertEqual(exchange["envelopeProblems"], [])
                self.assertTrue(exchange["zip"]["valid"], exchange["zip"])
                self.assertEqual(exchange["logText"], text)
                self.assertEqual(exchange["logRecords"], 2)
                self.assertTrue(exchange["signatureVerified"], exchange["signatureReason"])
                self.assertEqual(exchange["otpVerified"], True if with_sheader else None)

    def test_every_fault_of_an_upload_is_recorded(self):
        good = log_text(log_record())
        cases = {
            "headers out of order": (
                dict(order=["Content-Type", "Connection", "sheader", "mheader", "X-File-Name",
                            "signature"]), "headers in the order"),
            "one blank in the content type": (
                dict(headers={"Content-Type": "multipart/form-data; boundary=0xHmIjOzRiGtRxH"}),
                "Content-Type is"),
            "a JWT header": (dict(headers={"JWT": "true"}), "unexpected header jwt"),
            "an Accept header": (dict(headers={"Accept": "*/*"}), "unexpected header accept"),
            "an Accept-Encoding header": (dict(headers={"Accept-Encoding": "gzip"}),
                                          "unexpected header accept-encoding"),
            "mheader with blanks": (dict(headers={"mheader": '{"app_id": "app"}'}),
                                    "mheader is not compact JSON"),
            "a file name without a log id": (dict(headers={"X-File-Name": "logs.zip"}),
                                             "X-File-Name"),
            "a DEBUG record": (dict(text=log_text(log_record(), log_record("DEBUG"))),
                               "record 1 is a DEBUG record"),
            "a record in another format": (dict(text="\n[ZLMC] something else\n"),
                                           "record 0 is not in the record format"),
            "no line feed before the first record": (dict(text=log_record()),
                                                     "does not start with a line feed"),
            "the psid in a record": (
                dict(text=log_text(log_record(description="psid " + RFC4226_SECRET))),
                "shows a secret"),
        }
        for name, (change, problem) in cases.items():
            with self.subTest(name):
                text = change.pop("text", good)
                _, exchange = self.upload(zip_of([(self.ENTRY, text)]), **change)
                self.assertTrue(any(problem in p for p in exchange["envelopeProblems"]),
                                exchange["envelopeProblems"])

        archives = {
            "stored, not deflated": (zip_of([(self.ENTRY, good)], zipfile.ZIP_STORED),
                                     "not deflate"),
            "two entries": (zip_of([(self.ENTRY, good), ("other.acl", good)]), "2 entries"),
            "the entry keeps zip in its name": (
                zip_of([(self.FILE_NAME, good)]), "the entry is"),
            "multipart framing": (b"--0xHmIjOzRiGtRxH\r\n" + zip_of([(self.ENTRY, good)]),
                                  "does not start with a local file header"),
        }
        for name, (body, reason) in archives.items():
            with self.subTest(name):
                _, exchange = self.upload(body)
                self.assertFalse(exchange["zip"]["valid"])
                self.assertIn(reason, exchange["zip"]["reason"])

        body = zip_of([(self.ENTRY, good)])
        for name, change, reason in (
                ("a body changed after signing",
                 dict(sent_body=body[:60] + bytes([body[60] ^ 0x40]) + body[61:]),
                 "signature does not verify"),
                ("a device without a key", dict(signature="invalid_signature"),
                 "invalid_signature")):
            with self.subTest(name):
                _, exchange = self.upload(body, **change)
                self.assertFalse(exchange["signatureVerified"])
                self.assertEqual(exchange["signatureReason"], reason)


class ControlTest(ServiceTestCase):
    def test_pushes_queue_in_order(self):
        first = self.control("POST", "/control/push", {"zelmorsdk": "{\"msg_type\":\"auth\"}"})
        second = self.control("POST", "/control/push", {"aps": {"content-available": 1}})
        self.assertEqual(second["seq"], first["seq"] + 1)
        everything = self.control("GET", "/control/pushes")
        self.assertEqual([p["seq"] for p in everything["pushes"]], [first["seq"], second["seq"]])
        self.assertEqual(everything["last"], second["seq"])
        later = self.control("GET", "/control/pushes?since=%d" % first["seq"])
        self.assertEqual([p["payload"] for p in later["pushes"]],
                         [{"aps": {"content-available": 1}}])

    def test_devices_change_field_by_field_and_reset_forgets_everything(self):
        key = new_key()
        self.register("fp1", key, psid="s", counter=5, deviceId="9")
        device = self.register("fp1", psid=None, counter=6)
        self.assertEqual((device["publicKey"], device["psid"], device["counter"],
                          device["deviceId"]), (key_text(key), None, 6, "9"))
        for bad in ({"psid": "x"}, {"fingerprint": "f", "counter": -1},
                    {"fingerprint": "f", "publicKey": "bm90IGEga2V5"},
                    {"fingerprint": "f", "colour": 1}):
            with self.subTest(device=bad):
                self.control("POST", "/control/device", bad, expect=400)

        self.control("POST", "/control/script", {"match": "x"})
        self.control("POST", "/control/push", {"a": 1})
        self.send("/zelmor/apiHeartbeat", method="GET")
        self.control("POST", "/control/reset", {})
        self.assertEqual(self.control("GET", "/control/devices")["devices"], [])
        self.assertEqual(self.control("GET", "/control/scripts")["scripts"], [])
        self.assertEqual(self.control("GET", "/control/exchanges")["exchanges"], [])
        self.assertEqual(self.control("GET", "/control/pushes")["pushes"], [])


if __name__ == "__main__":
    unittest.main()
