"""A stand-in for the notification hub on 127.0.0.1:9085: records every POST /publish body.

Switches: `status` (the answer to every publish), stall() / release() (hold answers, to test the
sender's time limit), refuse() / accept() (stop listening on the port, and listen again).
"""

import json
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


class _Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "HubFake/1"
    sys_version = ""

    def log_message(self, *args):
        pass

    def version_string(self):
        return self.server_version

    def do_POST(self):
        self._serve("POST")

    def do_GET(self):
        self._serve("GET")

    def _serve(self, method):
        hub = self.server.hub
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


class HubFake:
    def __init__(self, host="127.0.0.1", port=9085, status=200):
        self.host = host
        self.port = port
        self.status = status
        self.stall_timeout = 10.0
        self.messages = []  # parsed JSON of every POST /publish (None when not JSON)
        self.requests = []  # every request: method, path, headers, body, answered
        self._lock = threading.RLock()
        self._cond = threading.Condition(self._lock)
        self._stalling = False
        self._stall_gen = 0
        self.server = None
        self._thread = None

    def start(self):
        self.server = ThreadingHTTPServer((self.host, self.port), _Handler)
        self.server.daemon_threads = True
        self.server.hub = self
        self.port = self.server.server_address[1]
        self._thread = threading.Thread(target=self.server.serve_forever, args=(0.05,), name="hub-fake", daemon=True)
        self._thread.start()
        return self

    def stop(self):
        self.release()
        if self.server is not None:
            self.server.shutdown()
            self.server.server_close()
            self._thread.join(timeout=5)
            self.server = None

    def refuse(self):
        """Stop listening: connections to the port are refused until accept()."""
        self.stop()

    def accept(self):
        if self.server is None:
            self.start()

    @property
    def listening(self):
        return self.server is not None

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

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()
