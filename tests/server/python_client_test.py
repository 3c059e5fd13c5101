#!/usr/bin/python3
"""A second, independent client: Debian's python-socketio against the test host.

Usage: python_client_test.py PATH_TO_velkor-test-host
Runs the default transport order (polling, then the upgrade to WebSocket), WebSocket only and
polling only; each must get "server:hello", state updates about 20 times a second and an
answer to "control:key". The first two must also connect again by themselves after the server
restarts.
"""
import os
import queue
import re
import subprocess
import sys
import time

import socketio

TIMEOUT_S = 10


def start_host(binary, port=0):
    # Short pings, so that a run sees several; a time-out long enough for a client on a busy
    # machine to answer in time.
    env = dict(os.environ, HOST="127.0.0.1", PORT=str(port), VELKOR_PING_INTERVAL_MS="500",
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


class Listener:
    """The client's events in a queue, as (name, data), and when each "state:update" came."""

    def __init__(self, client):
        self.events = queue.Queue()
        self.state_times = []
        for name in ("server:hello", "state:update", "control:response"):
            client.on(name, lambda data, name=name: self.put(name, data))
        client.on("disconnect", lambda: self.events.put(("disconnect", None)))

    def put(self, name, data):
        if name == "state:update":
            self.state_times.append(time.monotonic())
        self.events.put((name, data))

    def next_event(self, wanted, allow_disconnect=False):
        deadline = time.monotonic() + TIMEOUT_S
        try:
            while True:
                name, data = self.events.get(timeout=max(0.0, deadline - time.monotonic()))
                if name == "disconnect" and not allow_disconnect:
                    raise AssertionError(f"disconnected while waiting for {wanted}")
                if name == wanted:
                    return data
        except queue.Empty:
            raise AssertionError(f"no {wanted} within {TIMEOUT_S} s") from None


def exercise(url, transports):
    client = socketio.Client(reconnection=False)
    listener = Listener(client)
    client.connect(url, transports=transports, wait_timeout=TIMEOUT_S)

    try:
        assert listener.next_event("server:hello") == {"message": "Velkor Tandrel connected"}
        assert listener.next_event("state:update") == {"status": "Disconnected", "connection": None}
        # Past several heartbeats, and past one interval plus its time-out: a session whose
        # pongs went unheeded would be closed by then.
        window_start = time.monotonic()
        time.sleep(3.0)
        window_s = time.monotonic() - window_start
        assert client.connected, "client dropped during heartbeats"
        per_second = sum(1 for at in listener.state_times if at >= window_start) / window_s
        assert 8 < per_second < 25, f"state:update about 20 per second, got {per_second:.1f}"
        client.emit("control:key", {"key": "i", "event_type": "keydown", "timestamp": 0})
        assert listener.next_event("control:response") == {"action": "error", "message": "Robot not connected"}
        assert client.transport() == transports[-1], client.transport()
    finally:
        client.disconnect()


def stop_host(process):
    process.terminate()
    return process.wait(timeout=TIMEOUT_S)


def exercise_restart(binary, transports):
    """The server stops in an orderly way and starts again on the same port."""
    process, port = start_host(binary)
    client = socketio.Client(reconnection=True, reconnection_delay=0.1, reconnection_delay_max=0.5,
                             randomization_factor=0)
    listener = Listener(client)
    try:
        client.connect(f"http://127.0.0.1:{port}", transports=transports, wait_timeout=TIMEOUT_S)
        assert listener.next_event("server:hello") == {"message": "Velkor Tandrel connected"}
        assert stop_host(process) == 0, "an orderly stop exits 0"
        listener.next_event("disconnect", allow_disconnect=True)
        process, _ = start_host(binary, port)
        hello = listener.next_event("server:hello", allow_disconnect=True)
        assert hello == {"message": "Velkor Tandrel connected"}
        # The reconnecting thread marks the client connected only after the server's first
        # events may have come in.
        deadline = time.monotonic() + TIMEOUT_S
        while not client.connected and time.monotonic() < deadline:
            time.sleep(0.05)
        assert client.connected, "client not connected after the restart"
    finally:
        end_reconnection(client)
        if process.poll() is None:
            stop_host(process)


def end_reconnection(client):
    """Disconnects and ends every reconnection loop, so that no client thread outlives the test.

    After a restart, python-socketio 5.7.2 can leave a reconnection loop running that
    disconnect() does not end (a hung run's thread dump showed it waiting between attempts). Its
    thread is not a daemon and kept this process from exiting; only the library's own abort
    event ends the loop.
    """
    client.reconnection = False
    client.disconnect()
    if client._reconnect_abort is not None:
        client._reconnect_abort.set()


def main():
    binary = sys.argv[1]
    process, port = start_host(binary)
    try:
        url = f"http://127.0.0.1:{port}"
        for transports in (["polling", "websocket"], ["websocket"], ["polling"]):
            exercise(url, transports)
            print(f"ok: python-socketio client over {' then '.join(transports)}")
    finally:
        stop_host(process)
    # Not polling only: this client takes the close packet that ends a pending poll at shutdown
    # as a final disconnect and does not try again (the official client does).
    for transports in (["polling", "websocket"], ["websocket"]):
        exercise_restart(binary, transports)
        print(f"ok: python-socketio client over {' then '.join(transports)} connects again after a restart")
    return 0


if __name__ == "__main__":
    sys.exit(main())
