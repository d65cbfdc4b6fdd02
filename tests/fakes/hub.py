"""A stand-in for the notification hub on 127.0.0.1:9085: records every POST /publish body.

Switches: `status` (the answer to every publish), stall() / release() (hold answers, to test the
sender's time limit), refuse() / accept() (stop listening on the port, and listen again).
"""

import json
import threading
import time

from fakes.peer import FakePeer, QuietHandler


class _Handler(QuietHandler):
    server_version = "HubFake/1"

    def do_POST(self):
        self._serve("POST")

    def do_GET(self):
        self._serve("GET")

    def _serve(self, method):
        hub = self.server.fake
        length = self.headers.get("Content-Length")
        body = self.rfile.read(int(length)) if length and length.isdigit() else b""
        entry = {
            "time": time.monotonic(),
            "method": method,
            "path": self.path,
            "headers": dict(self.headers),
            "body": body,
            "answered": False,
        }
        publish = method == "POST" and self.path == "/publish"
        with hub._lock:
            hub.requests.append(entry)
            if publish:
                try:
                    hub.messages.append(json.loads(body))
                except ValueError:
                    hub.messages.append(None)  # kept in line with `requests`; the raw body is there
            hub._cond.notify_all()
        hub._hold()
        status = hub.status if publish else 404
        self.send_response(status)
        self.send_header("Content-Length", "0")
        self.end_headers()
        entry["answered"] = True


class HubFake(FakePeer):
    handler = _Handler

    def __init__(self, host="127.0.0.1", port=9085, status=200):
        super().__init__(host, port)
        self.status = status
        self.stall_timeout = 10.0
        self.messages = []  # parsed JSON of every POST /publish (None when not JSON)
        self.requests = []  # every request: method, path, headers, body, answered
        self._lock = threading.RLock()
        self._cond = threading.Condition(self._lock)
        self._stalling = False
        self._stall_gen = 0

    def stop(self):
        self.release()
        super().stop()

    def stall(self):
        """Hold every answer (after the request is recorded) until release() or stall_timeout."""
        with self._lock:
            self._stalling = True

    def release(self):
        with self._lock:
            self._stalling = False
            self._stall_gen += 1
            self._cond.notify_all()

    def _hold(self):
        with self._lock:
            if not self._stalling:
                return
            gen = self._stall_gen
            self._cond.wait_for(lambda: self._stall_gen != gen, self.stall_timeout)

    def wait_for(self, count=1, timeout=5.0):
        """The messages once at least `count` have arrived; AssertionError on timeout."""
        with self._lock:
            if not self._cond.wait_for(lambda: len(self.messages) >= count, timeout):
                raise AssertionError(f"{len(self.messages)} hub messages, expected {count}")
            return list(self.messages)

    def clear(self):
        with self._lock:
            self.messages.clear()
            self.requests.clear()
