#!/usr/bin/python3
"""The local service: a stand-in for the cloud service, for integration tests and the demo.

    /usr/bin/python3 zelmor_service.py --deployment PATH [--idle-limit S] [--watch-pid PID]

Makes fresh certificates, starts one HTTPS listener per leaf and the control channel, then
writes the deployment JSON to PATH (atomically, once everything listens). It exits on
POST /control/shutdown, SIGTERM or SIGINT, after --idle-limit seconds without a request, or
when the watched process (by default the parent) is gone, so a crashed test run never
leaves it behind.
"""

import argparse
import json
import os
import shutil
import signal
import sys
import tempfile
import threading

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from zlmservice import certificates, control, service_http, state  # noqa: E402

SEED_M, SEED_B, SEED_D = 5, 2, 10


def parse_arguments():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[1])
    parser.add_argument("--deployment", required=True, help="where to write the deployment JSON")
    parser.add_argument("--idle-limit", type=float, default=15 * 60,
                        help="exit after this many seconds without a request (default 900)")
    parser.add_argument("--watch-pid", type=int, default=None,
                        help="exit when this process is gone (default: the parent; 0: never)")
    return parser.parse_args()


def process_start_time(pid):
    """The start time of a process (clock ticks since boot), or None when it is gone.

    Comparing it guards against a new process that got the watched pid."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            text = f.read()
    except OSError:
        return None
    return text.rsplit(")", 1)[1].split()[19]


class Watchdog:
    def __init__(self, service_state, idle_limit, watch_pid):
        self.state = service_state
        self.idle_limit = idle_limit
        self.parent = os.getppid()
        self.watch_pid = self.parent if watch_pid is None else watch_pid
        self.watch_start = process_start_time(self.watch_pid) if self.watch_pid else None

    def reason_to_stop(self):
        if self.state.idle_seconds() > self.idle_limit:
            return "no request for %d s" % self.idle_limit
        if self.watch_pid == self.parent and os.getppid() != self.parent:
            return "the parent process %d is gone" % self.parent
        if self.watch_pid and process_start_time(self.watch_pid) != self.watch_start:
            return "the watched process %d is gone" % self.watch_pid
        return None


def write_atomically(path, text):
    folder = os.path.dirname(os.path.abspath(path))
    os.makedirs(folder, exist_ok=True)
    fd, temporary = tempfile.mkstemp(dir=folder, prefix=".deployment-")
    with os.fdopen(fd, "w") as f:
        f.write(text)
        f.flush()
        os.fsync(f.fileno())
    os.chmod(temporary, 0o644)
    os.replace(temporary, path)


def deployment_document(certs, listeners, control_server, service_state):
    pins = {"primary": certs.pin("primary"), "backup": certs.pin("backup")}
    primary = listeners["primary"].base_url
    return {
        "baseUrlUS": primary,
        "baseUrlEU": listeners["backup"].base_url,
        "baseUrlAUS": primary,
        "pins": {"US": dict(pins), "EU": dict(pins), "AUS": dict(pins)},
        "seedM": SEED_M,
        "seedB": SEED_B,
        "seedD": SEED_D,
        "caFile": certs.ca_file,
        "untrustedCaFile": certs.untrusted_ca_file,
        "endpoints": {name: listener.base_url for name, listener in listeners.items()},
        "control": control_server.url,
        "serviceKey": service_state.service_key_text,
        "pid": os.getpid(),
    }


def main():
    args = parse_arguments()
    folder = tempfile.mkdtemp(prefix="zelmor-service-")
    try:
        keys = certificates.generate_rsa_keys(certificates.KEY_NAMES + ("service", "other"))
        certs = certificates.CertificateSet(folder, keys)
        service_state = state.ServiceState(keys["service"], keys["other"], SEED_M, SEED_B, SEED_D)
        listeners = {name: service_http.TLSListener(name, certs.leaves[name], service_state)
                     for name in certificates.LEAVES}
        for name, listener in listeners.items():
            threading.Thread(target=listener.serve_forever, name=name, daemon=True).start()
        control_server = control.ControlServer(service_state, {"pid": os.getpid()})
        control_server.start()

        document = deployment_document(certs, listeners, control_server, service_state)
        control_server.info.update(endpoints=document["endpoints"], control=document["control"])
        for sig in (signal.SIGTERM, signal.SIGINT):
            signal.signal(sig, lambda *_: service_state.shutdown.set())
        write_atomically(args.deployment, json.dumps(document, indent=2) + "\n")
        sys.stderr.write("zelmor local service %d: %s, control %s\n" %
                         (os.getpid(), document["endpoints"], document["control"]))
        sys.stderr.flush()

        watchdog = Watchdog(service_state, args.idle_limit, args.watch_pid)
        reason = "shutdown requested"
        while not service_state.shutdown.wait(1.0):
            reason = watchdog.reason_to_stop()
            if reason:
                break
            reason = "shutdown requested"
        sys.stderr.write("zelmor local service %d stops: %s\n" % (os.getpid(), reason))
        # Each shutdown waits for its server's poll interval: stop them side by side.
        stoppers = [threading.Thread(target=server.shutdown)
                    for server in list(listeners.values()) + [control_server]]
        for stopper in stoppers:
            stopper.start()
        for stopper in stoppers:
            stopper.join()
        for server in list(listeners.values()) + [control_server]:
            server.server_close()
    finally:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
