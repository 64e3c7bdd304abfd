"""The HTTPS listeners: request envelopes, verification, answers and scripted faults.

One listener per leaf certificate, all with the same handler class and the same state.
The TLS handshake runs in the connection's own thread, so a client that stalls or refuses
the certificate holds up nobody else.
"""

import base64
import gzip
import traceback
import json
import socket
import socketserver
import ssl
import sys
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from . import handlers, headers, log_upload, tokens
from . import pairing, requests  # noqa: F401  (they register their handlers)
from .state import now_ms

MAX_BODY = 64 * 1024 * 1024
HEARTBEAT_PATH = "/zelmor/apiHeartbeat"
REQUEST_PATH = "/zelmor/phone_access"
LOG_PATH = "/zelmor/mobileLog"

# Scripts name the exchanges without a request type by these keys.
HEARTBEAT_KEY = "heartbeat"
LOG_KEY = "send_logs"


class Dropped(Exception):
    """The script asked to close the connection without an answer."""


def _as_sent(value):
    """A header value as UTF-8 text: http.server decodes the bytes as Latin-1."""
    return value.encode("latin-1", "replace").decode("utf-8", "replace")


def _header(headers, name):
    value = headers.get(name)
    return None if value is None else _as_sent(value)


def _fingerprint_of(request):
    security = request.get("security_header")
    if isinstance(security, dict) and isinstance(security.get("finger_print"), str):
        return security["finger_print"]
    for key in ("finger_print", "device_fp", "deviceFp"):
        if isinstance(request.get(key), str) and request[key]:
            return request[key]
    return None


class ServiceRequestHandler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "ZelmorLocalService/1"
    timeout = 60

    def do_GET(self):
        self._serve("GET")

    def do_POST(self):
        self._serve("POST")

    def log_message(self, format, *args):
        sys.stderr.write("[%s] %s - %s\n" % (self.server.name, self.address_string(),
                                              format % args))

    # --- dispatch ---------------------------------------------------------------------------

    def _serve(self, method):
        state = self.server.state
        state.touch()
        try:
            body = self._read_body()
        except (ValueError, OSError, EOFError) as e:
            self._send(400, _utf8(json.dumps({"error": str(e)})), "application/json")
            self.close_connection = True
            return
        path = self.path.split("?", 1)[0]
        exchange = state.begin_exchange(self.server.name, method, path,
                                        [[k, _as_sent(v)] for k, v in self.headers.items()],
                                        body, getattr(self.connection, "zelmor_serial", None),
                                        getattr(self.connection, "session_reused", None))
        route = {
            ("GET", HEARTBEAT_PATH): self._heartbeat,
            ("POST", REQUEST_PATH): self._phone_access,
            ("POST", LOG_PATH): self._mobile_log,
        }.get((method, path))
        if route is None:
            answer = _utf8(json.dumps({"error": "no such endpoint"}))
            state.update_exchange(exchange, answer=self._answer_record(404, answer))
            self._send(404, answer, "application/json")
            return
        try:
            route(exchange, body)
        except Dropped:
            state.update_exchange(exchange, answer={"dropped": True})
            self._drop()
        except Exception:  # a fault of the service itself: answer it visibly, keep serving
            text = traceback.format_exc()
            sys.stderr.write(text)
            answer = _utf8(json.dumps({"error": text}))
            state.update_exchange(exchange, answer=dict(self._answer_record(500, answer),
                                                        serviceError=text))
            self._send(500, answer, "application/json")

    def _read_body(self):
        if "chunked" in (self.headers.get("Transfer-Encoding") or "").lower():
            chunks, total = [], 0
            while True:
                size = int(self.rfile.readline().split(b";", 1)[0].strip() or b"0", 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    break
                total += size
                if total > MAX_BODY:
                    raise ValueError("request body too large")
                chunks.append(self.rfile.read(size))
                self.rfile.readline()
            body = b"".join(chunks)
        else:
            try:
                length = int(self.headers.get("Content-Length") or 0)
            except ValueError as e:
                raise ValueError("bad Content-Length") from e
            if length < 0 or length > MAX_BODY:
                raise ValueError("bad Content-Length")
            body = self.rfile.read(length)
        if (self.headers.get("Content-Encoding") or "").lower() == "gzip":
            body = gzip.decompress(body)
        return body

    # --- the three endpoints ----------------------------------------------------------------

    def _heartbeat(self, exchange, _body):
        state = self.server.state
        script = state.take_script(HEARTBEAT_KEY, self.server.name)
        state.update_exchange(exchange, kind="heartbeat", script=script,
                              envelopeProblems=headers.problems(exchange["headers"],
                                                                headers.HEARTBEAT))
        fault = (script or {}).get("fault")
        if fault == "noTimestamp":
            document = {"body": {}}
        else:
            document = {"body": {"timestamp": now_ms()}}
        if fault == "notJson":
            body = b"<html><body>Service unavailable</body></html>"
        elif fault in (None, "noTimestamp"):
            body = _utf8(json.dumps((script or {}).get("json", document)))
        else:
            body = self._token_fault_body(fault, document)
        self._answer(exchange, script, body, "application/json", claims=None)

    def _phone_access(self, exchange, body):
        state = self.server.state
        record = self._decode_envelope(body)
        request = record.get("request")
        request_type = request.get("request_type") if isinstance(request, dict) else None
        if not isinstance(request_type, str):
            request_type = None
        fingerprint = _fingerprint_of(request) if isinstance(request, dict) else None
        record.update(kind="request", requestType=request_type, fingerprint=fingerprint)

        if record["envelope"] == "signed" and request is not None:
            device = state.device(fingerprint)
            key = device.public_key if device else None
            verification = tokens.verify_jws(body.decode("utf-8", "replace"), key)
            reason = verification.reason
            if device is None:
                reason = "unknown device %r" % fingerprint
            record.update(signatureVerified=verification.verified, signatureReason=reason)

        device = state.device(fingerprint)
        counter_before = device.counter if device else None
        security = request.get("security_header") if isinstance(request, dict) else None
        if isinstance(security, dict) and "otp" in security:
            check = state.check_passcode(fingerprint, security["otp"])
            record.update(otpVerified=check.verified, otpCounter=check.counter,
                          otpReason=check.reason)
        state.update_exchange(exchange, **record)

        script = state.take_script(request_type or "", self.server.name)
        state.update_exchange(exchange, script=script)
        ctx = handlers.RequestContext(state, exchange, request, request_type, fingerprint,
                                      counter_before)
        claims = self._claims(handlers.handler_for(request_type), ctx, script)
        if record["envelope"] == "signed" and claims.get("response_status", 0) == 0:
            counter = state.take_resync(fingerprint)
            if counter is not None:
                claims["otp_counter"] = state.encrypt_for_device(fingerprint, str(counter))
        self._answer_token(exchange, script, claims)

    def _mobile_log(self, exchange, body):
        state = self.server.state
        record, security = log_upload.inspect(state, exchange["headers"], body)
        record["requestType"] = LOG_KEY
        fingerprint = record["fingerprint"]
        device = state.device(fingerprint)
        counter_before = device.counter if device else None
        if isinstance(security, dict) and "otp" in security:
            check = state.check_passcode(fingerprint, security["otp"])
            record.update(otpVerified=check.verified, otpCounter=check.counter,
                          otpReason=check.reason)
        state.update_exchange(exchange, **record)

        script = state.take_script(LOG_KEY, self.server.name)
        state.update_exchange(exchange, script=script)
        ctx = handlers.RequestContext(state, exchange, record["request"], LOG_KEY, fingerprint,
                                      counter_before)
        claims = self._claims(log_upload.answer, ctx, script)
        self._answer_token(exchange, script, claims)

    # --- envelopes --------------------------------------------------------------------------

    def _decode_envelope(self, body):
        """The request dictionary and how it came; records what is wrong with the envelope."""
        sent = [[k, _as_sent(v)] for k, v in self.headers.items()]
        if self.headers.get("JWT") == "true":
            problems = headers.problems(sent, headers.SIGNED)
            record = {"envelope": "signed", "envelopeProblems": problems, "request": None}
            try:
                header, claims = tokens.decode_jws(body.decode("utf-8"))
                record.update(jwsHeader=header, request=claims)
            except (UnicodeDecodeError, ValueError) as e:
                problems.append("body is not a compact JWS: %s" % e)
                record.update(signatureVerified=False, signatureReason=str(e))
            return record
        problems = headers.problems(sent, headers.UNSIGNED)
        record = {"envelope": "unsigned", "envelopeProblems": problems, "request": None}
        try:
            document = json.loads(body.decode("utf-8"))
        except (UnicodeDecodeError, json.JSONDecodeError) as e:
            problems.append("body is not JSON: %s" % e)
            return record
        if not isinstance(document, dict) or not isinstance(document.get("body"), dict):
            problems.append("body is not {\"body\": {...}}")
            return record
        record["request"] = document["body"]
        return record

    # --- answers ----------------------------------------------------------------------------

    def _claims(self, handler, ctx, script):
        """The handler's claims with the script's changes. A script with a non-zero status
        skips the handler unless it says "runHandler": a refused request changes nothing."""
        script = script or {}
        status = script.get("status")
        if script.get("runHandler", not status):
            claims = handler(ctx)
        else:
            claims = {"response_status": 0, "request_type": ctx.request_type or ""}
        if script.get("replaceClaims"):
            claims = {}
        claims = dict(claims, **script.get("claims", {}))
        if status is not None:
            claims["response_status"] = status
        return claims

    def _token_fault_body(self, fault, claims):
        state = self.server.state
        if fault == "empty":
            return b""
        if fault == "notToken":
            return b"this is not a token"
        if fault == "otherSigner":
            return tokens.sign_jws(claims, state.other_key).encode("ascii")
        if fault == "algNone":
            return tokens.alg_none_token(claims).encode("ascii")
        if fault == "algHS256":
            return tokens.hs256_token(claims, state.service_key_text.encode("ascii")).encode(
                "ascii")
        if fault == "fiveParts":
            return tokens.five_part_token(claims, state.service_key).encode("ascii")
        return tokens.sign_jws(claims, state.service_key).encode("ascii")

    def _answer_token(self, exchange, script, claims):
        script = script or {}
        fault = script.get("fault")
        if "json" in script:
            body = _utf8(json.dumps(script["json"]))
        else:
            body = self._token_fault_body(fault if fault not in ("noTimestamp", "notJson")
                                          else None, claims)
        self._answer(exchange, script, body, "text/plain; charset=utf-8", claims)

    def _answer(self, exchange, script, body, content_type, claims):
        script = script or {}
        if script.get("fault") == "drop":
            raise Dropped()
        if "rawBody" in script:
            body = script["rawBody"].encode("utf-8")
        if script.get("delayMs"):
            time.sleep(script["delayMs"] / 1000.0)
        status = script.get("httpStatus", 200)
        wire = gzip.compress(body) if script.get("gzip") else body
        def record(headers):
            answer = self._answer_record(status, body, headers, wire)
            answer.update(claims=claims, fault=script.get("fault"), gzip=bool(script.get("gzip")),
                          delayMs=script.get("delayMs", 0), dropped=False)
            self.server.state.update_exchange(exchange, answer=answer)
        self._send(status, wire, content_type,
                   {"Content-Encoding": "gzip"} if script.get("gzip") else {}, record)

    def _answer_record(self, status, body, headers=None, wire=None):
        return {"httpStatus": status, "headers": headers or [],
                "body": body.decode("utf-8", "replace"),
                "bodyBase64": base64.b64encode(wire if wire is not None else body).decode(
                    "ascii")}

    def _send(self, status, wire, content_type, extra=None, record=None):
        headers = [["Content-Type", content_type], ["Content-Length", str(len(wire))]]
        headers += [[k, v] for k, v in (extra or {}).items()]
        # The answer is recorded before it goes out: a client that has read it may ask for the
        # record at once.
        if record is not None:
            record(headers)
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.end_headers()
        self.wfile.write(wire)
        self.wfile.flush()
        return headers

    def _drop(self):
        self.close_connection = True
        try:
            self.connection.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass


def _utf8(text):
    return text.encode("utf-8")


class TLSListener(ThreadingHTTPServer):
    """One HTTPS endpoint on 127.0.0.1 at a free port, serving one leaf certificate."""

    daemon_threads = True

    def __init__(self, name, leaf, state):
        self.name = name
        self.state = state
        self.ssl_context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.ssl_context.load_cert_chain(leaf.cert_file, leaf.key_file)
        super().__init__(("127.0.0.1", 0), ServiceRequestHandler)

    def server_bind(self):
        # Skips the name look-up of HTTPServer.server_bind: the address is fixed.
        socketserver.TCPServer.server_bind(self)
        self.server_name = "localhost"
        self.server_port = self.server_address[1]

    @property
    def port(self):
        return self.server_address[1]

    @property
    def base_url(self):
        return "https://localhost:%d" % self.port

    def finish_request(self, request, client_address):
        request.settimeout(30)
        # An answer goes out in two writes (head, then body): without this, Nagle's algorithm
        # holds the body back until the client's delayed acknowledgement of the head, some 40 ms
        # on every exchange of a kept connection.
        request.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        try:
            tls = self.ssl_context.wrap_socket(request, server_side=True)
        except (ssl.SSLError, OSError) as e:
            self.state.count_connection(self.name, handshake_error=str(e))
            return
        tls.zelmor_serial = self.state.count_connection(self.name)
        try:
            self.RequestHandlerClass(tls, client_address, self)
        except (ssl.SSLError, OSError) as e:
            sys.stderr.write("[%s] connection ended: %s\n" % (self.name, e))
        finally:
            tls.close()
