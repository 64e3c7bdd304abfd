"""The control channel: plain HTTP on 127.0.0.1, JSON in and out (see README.md)."""

import json
import socketserver
import sys
import threading
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from . import pushes as push_answers
from . import requests as request_answers
from . import server_payload


class ControlError(Exception):
    def __init__(self, status, text):
        super().__init__(text)
        self.status = status


class ControlHandler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "ZelmorLocalServiceControl/1"
    timeout = 60

    def do_GET(self):
        self._serve("GET")

    def do_POST(self):
        self._serve("POST")

    def log_message(self, format, *args):
        sys.stderr.write("[control] %s\n" % (format % args))

    def _serve(self, method):
        state = self.server.state
        state.touch()
        url = urllib.parse.urlsplit(self.path)
        query = urllib.parse.parse_qs(url.query)
        routes = {
            ("POST", "/control/script"): self._script,
            ("GET", "/control/scripts"): lambda _b, _q: {"scripts": state.scripts()},
            ("GET", "/control/exchanges"): self._exchanges,
            ("POST", "/control/reset"): self._reset,
            ("POST", "/control/device"): self._device,
            ("GET", "/control/devices"): lambda _b, _q: {"devices": state.devices()},
            ("POST", "/control/push"): self._push,
            ("POST", "/control/passcode"): self._passcode,
            ("POST", "/control/serverPayload"): self._server_payload,
            ("POST", "/control/session"): lambda b, _q: {
                "session": request_answers.set_session(state, b)},
            ("POST", "/control/devicePosture"): lambda b, _q: {
                "devicePosture": request_answers.set_device_posture(state, b)},
            ("POST", "/control/resync"): lambda b, _q: {"resync": state.plan_resync(b)},
            ("GET", "/control/records"): lambda _b, q: {
                "records": request_answers.records(state, (q.get("table") or [""])[0])},
            ("GET", "/control/pushes"): self._pushes,
            ("POST", "/control/sendPush"): lambda b, _q: push_answers.send_push(state, b),
            ("GET", "/control/status"): self._status,
            ("POST", "/control/shutdown"): self._shutdown,
        }
        try:
            length = int(self.headers.get("Content-Length") or 0)
            raw = self.rfile.read(length) if length > 0 else b""
            route = routes.get((method, url.path))
            if route is None:
                raise ControlError(404, "no control endpoint %s %s" % (method, url.path))
            try:
                body = json.loads(raw.decode("utf-8")) if raw.strip() else None
            except (UnicodeDecodeError, json.JSONDecodeError) as e:
                raise ControlError(400, "the request body is not JSON: %s" % e) from e
            status, answer = 200, route(body, query)
        except ControlError as e:
            status, answer = e.status, {"error": str(e)}
        except ValueError as e:
            status, answer = 400, {"error": str(e)}
        data = json.dumps(answer).encode("utf-8")
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)
        if url.path == "/control/shutdown" and status == 200:
            self.close_connection = True
            state.shutdown.set()

    # --- endpoints --------------------------------------------------------------------------

    def _script(self, body, _query):
        if isinstance(body, dict) and "scripts" in body:
            scripts = body["scripts"]
            if not isinstance(scripts, list):
                raise ValueError("\"scripts\" is a list")
        else:
            scripts = [body]
        pending = self.server.state.add_scripts(scripts)
        return {"queued": len(scripts), "pending": pending}

    def _exchanges(self, _body, query):
        since = _int_param(query, "since")
        return {"exchanges": self.server.state.exchanges(since)}

    def _reset(self, _body, _query):
        self.server.state.reset()
        return {"ok": True}

    def _device(self, body, _query):
        if not isinstance(body, dict):
            raise ValueError("a device is a JSON object")
        return {"device": self.server.state.set_device(body)}

    def _push(self, body, _query):
        if not isinstance(body, dict):
            raise ValueError("a push is a JSON object")
        return {"seq": self.server.state.add_push(body)}

    def _passcode(self, body, _query):
        """What the host's backend asks when the user types a passcode: is it the device's?"""
        if not isinstance(body, dict) or not isinstance(body.get("otp"), str):
            raise ValueError("a passcode check is {\"fingerprint\": F, \"otp\": text}")
        otp = body["otp"]
        check = self.server.state.check_passcode(body.get("fingerprint"), otp, length=len(otp))
        return {"accepted": check.verified is True, "counter": check.counter,
                "reason": check.reason}

    def _server_payload(self, body, _query):
        """A server payload as the service gives it to the host's backend."""
        return server_payload.issue(self.server.state, body)

    def _pushes(self, _body, query):
        to = (query.get("to") or [None])[0]
        pushes, last = self.server.state.pushes(_int_param(query, "since"), to)
        return {"pushes": pushes, "last": last}

    def _status(self, _body, _query):
        info = dict(self.server.info)
        info["connections"] = self.server.state.connections()
        info["exchanges"] = len(self.server.state.exchanges())
        info["idleSeconds"] = round(self.server.state.idle_seconds(), 1)
        return info

    def _shutdown(self, _body, _query):
        return {"ok": True}


def _int_param(query, name):
    values = query.get(name)
    if not values:
        return 0
    try:
        value = int(values[0])
    except ValueError as e:
        raise ValueError("%s must be an integer" % name) from e
    if value < 0:
        raise ValueError("%s must not be negative" % name)
    return value


class ControlServer(ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, state, info):
        self.state = state
        self.info = info  # static facts for /control/status, filled in by the main program
        super().__init__(("127.0.0.1", 0), ControlHandler)

    def server_bind(self):
        socketserver.TCPServer.server_bind(self)
        self.server_name = "127.0.0.1"
        self.server_port = self.server_address[1]

    @property
    def url(self):
        return "http://127.0.0.1:%d" % self.server_address[1]

    def start(self):
        thread = threading.Thread(target=self.serve_forever, name="control", daemon=True)
        thread.start()
        return thread
