"""A stand-in for the document editor's conversion service on 127.0.0.1:9980.

It takes POST /cool/convert-to/<format> with a multipart/form-data body, records the request (path,
headers, raw body and the parsed parts) and answers by its mode:
  succeed(body)          200 with these bytes (the default, b"%PDF-1.7 converted")
  fail(status, body)     that status (outside 200-299) with the body
  cut(body, missing)     200 announcing len(body) + missing bytes, sends `body`, then closes
  refuse() / accept()    stop listening on the port, and listen again
and, in every mode, after `delay` seconds (a service that takes its time).
Any other method or path is answered 404.
"""

import threading
import time

from fakes.peer import FakePeer, QuietHandler


def parse_multipart(content_type, body):
    """The parts of a multipart/form-data body: [{"headers": {lower name: value}, "data": bytes}].
    Strict: the body must be delimiter, parts and close delimiter exactly as RFC 2046 frames them."""
    params = dict(
        p.strip().split("=", 1) for p in content_type.split(";")[1:] if "=" in p
    )
    boundary = params.get("boundary", "").strip('"').encode("latin-1")
    if not boundary:
        raise ValueError("no boundary")
    dash = b"--" + boundary
    if not body.startswith(dash + b"\r\n"):
        raise ValueError("body does not open with the delimiter")
    close = b"\r\n" + dash + b"--\r\n"
    if not body.endswith(close):
        raise ValueError("body does not end with the close delimiter")
    inner = body[len(dash) + 2 : -len(close)]
    parts = []
    for raw in inner.split(b"\r\n" + dash + b"\r\n"):
        head, sep, data = raw.partition(b"\r\n\r\n")
        if not sep:
            raise ValueError("part without an empty line after its headers")
        headers = {}
        for line in head.split(b"\r\n"):
            name, _, value = line.decode("utf-8").partition(":")
            headers[name.strip().lower()] = value.strip()
        parts.append({"headers": headers, "data": data})
    return parts


class _Handler(QuietHandler):
    server_version = "ConversionFake/1"

    def do_GET(self):
        self._serve("GET")

    def do_POST(self):
        self._serve("POST")

    def _serve(self, method):
        fake = self.server.fake
        length = self.headers.get("Content-Length")
        body = self.rfile.read(int(length)) if length and length.isdigit() else b""
        entry = {
            "method": method,
            "path": self.path,
            "headers": dict(self.headers),
            "header_names": [n.lower() for n in self.headers.keys()],
            "body": body,
            "parts": None,
            "parse_error": None,
        }
        try:
            entry["parts"] = parse_multipart(self.headers.get("Content-Type", ""), body)
        except (ValueError, UnicodeDecodeError) as e:
            entry["parse_error"] = str(e)
        with fake._lock:
            fake.requests.append(entry)
            mode = fake.mode
            fake._cond.notify_all()
        if method != "POST" or not self.path.startswith("/cool/convert-to/"):
            self._answer(404, b"")
            return
        kind, status, reply, missing = mode
        if fake.delay:
            time.sleep(fake.delay)
        if kind == "cut":
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Content-Length", str(len(reply) + missing))
            self.end_headers()
            self.wfile.write(reply)
            self.wfile.flush()
            self.close_connection = True
            return
        self._answer(status, reply)

    def _answer(self, status, body):
        self.send_response(status)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


class ConversionFake(FakePeer):
    handler = _Handler

    def __init__(self, host="127.0.0.1", port=9980):
        super().__init__(host, port)
        self.requests = []
        self.mode = ("ok", 200, b"%PDF-1.7 converted", 0)
        self.delay = 0.0
        self._lock = threading.Lock()
        self._cond = threading.Condition(self._lock)

    def succeed(self, body=b"%PDF-1.7 converted"):
        self.mode = ("ok", 200, bytes(body), 0)

    def fail(self, status, body=b""):
        self.mode = ("status", status, bytes(body), 0)

    def cut(self, body=b"%PDF-1.7 par", missing=100):
        self.mode = ("cut", 200, bytes(body), missing)

    def wait_for(self, count=1, timeout=5.0):
        """The recorded requests once at least `count` have arrived; AssertionError on timeout."""
        with self._lock:
            if not self._cond.wait_for(lambda: len(self.requests) >= count, timeout):
                raise AssertionError(f"{len(self.requests)} conversion requests, expected {count}")
            return list(self.requests)

    def clear(self):
        with self._lock:
            self.requests.clear()
