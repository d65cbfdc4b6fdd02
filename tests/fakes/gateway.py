"""A stand-in for the mail server's web front: it publishes the helper's routes under the public
prefix "/sys/roverod.wcgp/", as browsers reach them, and forwards each request there to the
helper's listener without the prefix (method, target, Content-Type and body as received; the
helper's status, Content-Type, Cache-Control, Content-Security-Policy and body back). Anything
outside the prefix is 404.
Pages whose scripts build addresses from their own location need it in browser tests.
"""

import http.client
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

PREFIX = "/sys/roverod.wcgp"
_FORWARDED_HEADERS = ("Content-Type", "Cache-Control", "Location", "Content-Security-Policy")


class _Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def _forward(self):
        gateway = self.server.gateway
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else None
        if not self.path.startswith(PREFIX + "/"):
            self._answer(404, {}, b"")
            return
        conn = http.client.HTTPConnection("127.0.0.1", gateway.helper_port, timeout=30)
        try:
            headers = {}
            if self.headers.get("Content-Type") is not None:
                headers["Content-Type"] = self.headers["Content-Type"]
            conn.request(self.command, self.path[len(PREFIX) :], body=body, headers=headers)
            reply = conn.getresponse()
            data = reply.read()
            kept = {n: reply.getheader(n) for n in _FORWARDED_HEADERS if reply.getheader(n) is not None}
            with gateway.lock:
                gateway.requests.append((self.command, self.path, reply.status))
            self._answer(reply.status, kept, data)
        finally:
            conn.close()

    def _answer(self, status, headers, data):
        self.send_response(status)
        for name, value in headers.items():
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    do_GET = do_PUT = do_POST = do_DELETE = _forward


class GatewayFake:
    def __init__(self, helper_port, host="127.0.0.1"):
        self.helper_port = helper_port
        self.lock = threading.Lock()
        self.requests = []  # (method, public path, helper's status)
        self.server = ThreadingHTTPServer((host, 0), _Handler)
        self.server.daemon_threads = True
        self.server.gateway = self
        self.base_url = f"http://{host}:{self.server.server_address[1]}{PREFIX}"
        self._thread = None

    def start(self):
        self._thread = threading.Thread(target=self.server.serve_forever, args=(0.05,), name="gateway-fake", daemon=True)
        self._thread.start()
        return self

    def stop(self):
        self.server.shutdown()
        self.server.server_close()
        self._thread.join(timeout=5)
