#!/usr/bin/python3
"""A second, independent client: Debian's python-socketio against the test host.

Usage: python_client_test.py PATH_TO_velkor-test-host
Runs the default transport order (polling, then the upgrade to WebSocket) and WebSocket
only; each must get "server:hello", state updates and an answer to "control:key".
"""
import os
import queue
import re
import subprocess
import sys
import time

import socketio

TIMEOUT_S = 10


def start_host(binary):
    # Short pings, so that a run sees several; a time-out long enough for a client on a busy
    # machine to answer in time.
    env = dict(os.environ, HOST="127.0.0.1", PORT="0", VELKOR_PING_INTERVAL_MS="500",
               VELKOR_PING_TIMEOUT_MS="1500")
    process = subprocess.Popen([binary], env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    deadline = time.monotonic() + TIMEOUT_S
    while time.monotonic() < deadline:
        line = process.stdout.readline()
        match = re.match(r"LISTENING (\d+)", line or "")
        if match:
            return process, int(match.group(1))
        if process.poll() is not None:
            break
    process.kill()
    raise RuntimeError("test host did not start")


def exercise(url, transports):
    events = queue.Queue()
    client = socketio.Client(reconnection=False)
    for name in ("server:hello", "state:update", "control:response"):
        client.on(name, lambda data, name=name: events.put((name, data)))
    client.on("disconnect", lambda: events.put(("disconnect", None)))
    client.connect(url, transports=transports, wait_timeout=TIMEOUT_S)

    def next_event(wanted):
        deadline = time.monotonic() + TIMEOUT_S
        while time.monotonic() < deadline:
            name, data = events.get(timeout=TIMEOUT_S)
            if name == "disconnect":
                raise AssertionError(f"disconnected while waiting for {wanted}")
            if name == wanted:
                return data
        raise AssertionError(f"no {wanted}")

    try:
        assert next_event("server:hello") == {"message": "Velkor Tandrel connected"}
        assert next_event("state:update") == {"status": "Disconnected", "connection": None}
        # Past several heartbeats, and past one interval plus its time-out: a session whose
        # pongs went unheeded would be closed by then.
        time.sleep(3.0)
        assert client.connected, "client dropped during heartbeats"
        client.emit("control:key", {"key": "i", "event_type": "keydown", "timestamp": 0})
        assert next_event("control:response") == {"action": "error", "message": "Robot not connected"}
        assert client.transport() == transports[-1], client.transport()
    finally:
        client.disconnect()


def main():
    process, port = start_host(sys.argv[1])
    try:
        url = f"http://127.0.0.1:{port}"
        for transports in (["polling", "websocket"], ["websocket"], ["polling"]):
            exercise(url, transports)
            print(f"ok: python-socketio client over {' then '.join(transports)}")
    finally:
        process.terminate()
        process.wait(timeout=TIMEOUT_S)
    return 0


if __name__ == "__main__":
    sys.exit(main())
