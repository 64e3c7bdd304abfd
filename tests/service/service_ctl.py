#!/usr/bin/python3
"""Starts and stops the local service for a test run (the ctest fixture calls it).

    service_ctl.py start --deployment PATH --log PATH
        Starts the service in the background, watching this script's parent (the test
        runner), and returns once the service has written PATH; fails after 20 s.
    service_ctl.py stop --deployment PATH
        Asks the service to shut down through its control channel, then ends it by its pid.
"""

import argparse
import json
import os
import signal
import subprocess
import sys
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
START_LIMIT = 20.0
STOP_LIMIT = 5.0


def is_our_service(pid):
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            return b"zelmor_service.py" in f.read()
    except OSError:
        return False


def wait_gone(pid, limit):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        if not is_our_service(pid):
            return True
        time.sleep(0.1)
    return not is_our_service(pid)


def start(args):
    if os.path.exists(args.deployment):
        os.remove(args.deployment)  # a stale file would pass for a started service
    os.makedirs(os.path.dirname(os.path.abspath(args.deployment)), exist_ok=True)
    with open(args.log, "wb") as log, open(os.devnull, "rb") as null:
        service = subprocess.Popen(
            ["/usr/bin/python3", "-B", os.path.join(HERE, "zelmor_service.py"),
             "--deployment", args.deployment, "--watch-pid", str(os.getppid())],
            stdin=null, stdout=log, stderr=log, start_new_session=True, close_fds=True)
    deadline = time.monotonic() + START_LIMIT
    while time.monotonic() < deadline:
        if os.path.exists(args.deployment):
            print("local service %d started: %s" % (service.pid, args.deployment))
            return 0
        if service.poll() is not None:
            break
        time.sleep(0.1)
    if service.poll() is None:
        service.kill()
    sys.stderr.write("the local service did not start; its log %s says:\n" % args.log)
    with open(args.log, errors="replace") as f:
        sys.stderr.write(f.read()[-4000:])
    return 1


def stop(args):
    try:
        with open(args.deployment) as f:
            document = json.load(f)
    except (OSError, ValueError) as e:
        print("no deployment file to stop (%s)" % e)
        return 0
    pid = document.get("pid")
    try:
        request = urllib.request.Request(document["control"] + "/control/shutdown", data=b"{}",
                                         method="POST",
                                         headers={"Content-Type": "application/json"})
        urllib.request.urlopen(request, timeout=STOP_LIMIT).read()
    except (OSError, KeyError) as e:
        print("control shutdown failed: %s" % e)
    if isinstance(pid, int) and not wait_gone(pid, STOP_LIMIT):
        if is_our_service(pid):
            os.kill(pid, signal.SIGTERM)
        if not wait_gone(pid, STOP_LIMIT) and is_our_service(pid):
            os.kill(pid, signal.SIGKILL)
    try:
        os.remove(args.deployment)
    except OSError:
        pass
    print("local service %s stopped" % pid)
    return 0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("command", choices=["start", "stop"])
    parser.add_argument("--deployment", required=True)
    parser.add_argument("--log")
    args = parser.parse_args()
    if args.command == "start":
        if not args.log:
            parser.error("start needs --log")
        return start(args)
    return stop(args)


if __name__ == "__main__":
    sys.exit(main())
