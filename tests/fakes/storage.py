"""A stand-in for the mail server's XIMSS-over-HTTP interface.

It answers the login (GET /XIMSSLogin/?userName=..&password=..&version=..) with a session element,
and session commands (POST /Session/<urlID>/sync) with an empty XIMSS document. Every request is
kept in a journal. Run it alone for the demo:  python3 tests/fakes/storage.py --port 8100
"""

import argparse
import itertools
import threading
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


class StorageFake:
    def __init__(self, host="127.0.0.1", port=0, users=None):
        self.users = dict(users or {"gateway@example.test": "secret"})
        self.sessions = {}
        self.journal = []
        self._ids = itertools.count(1)
        self._lock = threading.Lock()
        fake = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def _send(self, status, body, ctype="text/xml; charset=utf-8"):
                data = body.encode("utf-8")
                self.send_response(status)
                self.send_header("Content-Type", ctype)
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def _body(self):
                length = int(self.headers.get("Content-Length") or 0)
                return self.rfile.read(length) if length else b""

            def do_GET(self):
                url = urllib.parse.urlsplit(self.path)
                fake._record("GET", self.path, dict(self.headers), b"")
                if url.path == "/XIMSSLogin/":
                    q = urllib.parse.parse_qs(url.query)
                    user = q.get("userName", [""])[0]
                    password = q.get("password", [""])[0]
                    if fake.users.get(user) != password:
                        self._send(200, '<XIMSS><response errorText="incorrect password or account name"/></XIMSS>')
                        return
                    url_id = fake._new_session(user)
                    self._send(200, f'<XIMSS><session urlID="{url_id}" userName="{user}"/></XIMSS>')
                    return
                self._send(404, "")

            def do_POST(self):
                url = urllib.parse.urlsplit(self.path)
                body = self._body()
                fake._record("POST", self.path, dict(self.headers), body)
                parts = url.path.strip("/").split("/")
                if len(parts) == 3 and parts[0] == "Session" and parts[2] == "sync":
                    if parts[1] not in fake.sessions:
                        self._send(550, "")
                        return
                    self._send(200, "<XIMSS></XIMSS>")
                    return
                self._send(404, "")

        self.server = ThreadingHTTPServer((host, port), Handler)
        self.server.daemon_threads = True
        self.port = self.server.server_address[1]
        self.base_url = f"http://{host}:{self.port}"
        self._thread = None

    def _new_session(self, user):
        with self._lock:
            url_id = f"s{next(self._ids)}"
            self.sessions[url_id] = user
            return url_id

    def _record(self, method, path, headers, body):
        with self._lock:
            self.journal.append({"method": method, "path": path, "headers": headers, "body": body})

    def start(self):
        self._thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self._thread.start()
        return self

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--port", type=int, default=8100)
    ap.add_argument("--user", default="gateway@example.test")
    ap.add_argument("--password", default="secret")
    args = ap.parse_args()
    fake = StorageFake(args.host, args.port, {args.user: args.password})
    print(f"storage fake on {fake.base_url}", flush=True)
    fake.server.serve_forever()


if __name__ == "__main__":
    main()
