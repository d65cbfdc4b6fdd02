"""The mail server's web front as browsers see it: every request under the public prefix
"/sys/roverod.wcgp" is forwarded, with the prefix taken off, to the helper's listener; with a
storage stand-in named, the mail server's own file addresses ("/~account/...") are fetched from it;
anything else is 404. Pages whose scripts build absolute addresses under the prefix work through
it. Every request body is read whole, whatever the answer, so a kept-alive connection goes on at
the next request."""

import http.client
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

PUBLIC_PREFIX = "/sys/roverod.wcgp"
_HOP_BY_HOP = {"connection", "keep-alive", "transfer-encoding", "te", "trailer", "upgrade", "host", "content-length"}


class _Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def _body(self):
        """The request body as the client framed it (a length, or the chunked coding), or None
        when it sent none."""
        if "chunked" in self.headers.get("Transfer-Encoding", "").lower():
            data = bytearray()
            while True:
                size = int(self.rfile.readline(65537).split(b";", 1)[0], 16)
                if size == 0:
                    while self.rfile.readline(65537) not in (b"\r\n", b"\n", b""):
                        pass  # trailer fields
                    return bytes(data)
                data += self.rfile.read(size)
                self.rfile.readline(65537)
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length else None

    def _route(self):
        front = self.server.front
        body = self._body()
        if self.path.startswith(PUBLIC_PREFIX + "/"):
            self._forward(front.upstream_port, self.path[len(PUBLIC_PREFIX):], body)
        elif self.path.startswith("/~") and front.storage_port is not None and self.command == "GET":
            self._forward(front.storage_port, self.path, body)
        else:
            self.send_response(404)
            self.send_header("Content-Length", "0")
            self.end_headers()

    def _forward(self, port, target, body):
        front = self.server.front
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
        try:
            conn.putrequest(self.command, target, skip_host=True, skip_accept_encoding=True)
            conn.putheader("Host", self.headers.get("Host", "front"))
            for name, value in self.headers.items():
                if name.lower() not in _HOP_BY_HOP:
                    conn.putheader(name, value)
            if body is not None:
                conn.putheader("Content-Length", str(len(body)))
            conn.endheaders(body)
            reply = conn.getresponse()
            data = reply.read()
        finally:
            conn.close()
        with front.lock:
            front.requests.append((self.command, self.path, reply.status))
        self.send_response(reply.status)
        for name, value in reply.getheaders():
            if name.lower() not in _HOP_BY_HOP:
                self.send_header(name, value)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(data)

    do_GET = do_POST = do_PUT = do_HEAD = do_DELETE = _route


class FrontFake:
    def __init__(self, upstream_port, host="127.0.0.1", port=0, storage_port=None):
        self.upstream_port = upstream_port
        self.storage_port = storage_port  # the storage stand-in that serves "/~account/..." files
        self.requests = []  # (method, public path, status) of every forwarded request
        self.lock = threading.Lock()
        self.server = ThreadingHTTPServer((host, port), _Handler)
        self.server.daemon_threads = True
        self.server.front = self
        self.base_url = f"http://{host}:{self.server.server_address[1]}"
        self._thread = None

    def url(self, path):
        """The public address of a helper path ("/album/…")."""
        return self.base_url + PUBLIC_PREFIX + path

    def start(self):
        self._thread = threading.Thread(target=self.server.serve_forever, args=(0.05,), name="front-fake", daemon=True)
        self._thread.start()
        return self

    def stop(self):
        self.server.shutdown()
        self.server.server_close()
        if self._thread is not None:
            self._thread.join(timeout=5)
