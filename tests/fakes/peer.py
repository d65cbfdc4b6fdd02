"""What the small fake peers share: a request handler that logs nothing and names itself by its
`server_version`, and the life of a server on one address (start, stop, refuse and accept again,
use as a context manager). A handler reaches its fake as `self.server.fake`."""

import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


class QuietHandler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    sys_version = ""

    def log_message(self, *args):
        pass

    def version_string(self):
        return self.server_version


class FakePeer:
    handler = QuietHandler  # the subclass's request handler

    def __init__(self, host, port):
        self.host = host
        self.port = port
        self.server = None
        self._thread = None

    def start(self):
        self.server = ThreadingHTTPServer((self.host, self.port), self.handler)
        self.server.daemon_threads = True
        self.server.fake = self
        self.port = self.server.server_address[1]
        self._thread = threading.Thread(
            target=self.server.serve_forever, args=(0.05,), name=type(self).__name__, daemon=True
        )
        self._thread.start()
        return self

    def stop(self):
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

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()
