"""Two small HTTP clients with one interface, so every route test runs over HTTP/1.1 and over
HTTP/2 without TLS (prior knowledge)."""

import http.client
import socket
import threading

import h2.config
import h2.connection
import h2.events


class Reply:
    def __init__(self, status, headers, body):
        self.status = status
        self.headers = headers  # list of (lower-case name, value)
        self.body = body

    def header(self, name):
        values = [v for n, v in self.headers if n == name.lower()]
        return values[0] if values else None

    def header_all(self, name):
        return [v for n, v in self.headers if n == name.lower()]

    @property
    def text(self):
        return self.body.decode("utf-8")

    def __repr__(self):
        return f"Reply({self.status}, {self.headers!r}, {self.body[:200]!r})"


class Http1Client:
    protocol = "http1"

    def __init__(self, port, host="127.0.0.1"):
        self.host, self.port = host, port

    def request(self, method, target, body=None, headers=None, length=True):
        """Sends `body` with a Content-Length, or in the chunked coding when `length` is false."""
        conn = http.client.HTTPConnection(self.host, self.port, timeout=10)
        try:
            conn.putrequest(method, target, skip_accept_encoding=True)
            for n, v in (headers or {}).items():
                conn.putheader(n, v)
            if body is not None and length:
                conn.putheader("Content-Length", str(len(body)))
                conn.endheaders(body)
            elif body is not None:
                conn.putheader("Transfer-Encoding", "chunked")
                conn.endheaders()
                for i in range(0, len(body), 65536):
                    piece = body[i : i + 65536]
                    try:
                        conn.send(b"%x\r\n%s\r\n" % (len(piece), piece))
                    except (BrokenPipeError, ConnectionResetError):
                        break  # answered before the end of the body; read the answer
                else:
                    conn.send(b"0\r\n\r\n")
            else:
                conn.endheaders()
            resp = conn.getresponse()
            data = resp.read()
            return Reply(resp.status, [(n.lower(), v) for n, v in resp.getheaders()], data)
        finally:
            conn.close()


class H2Client:
    protocol = "h2c"

    def __init__(self, port, host="127.0.0.1"):
        self.host, self.port = host, port

    def request(self, method, target, body=None, headers=None, length=True):
        """Sends `body` with a content-length header, or without one when `length` is false."""
        sock = socket.create_connection((self.host, self.port), timeout=10)
        try:
            conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True, header_encoding="utf-8"))
            conn.initiate_connection()
            sid = conn.get_next_available_stream_id()
            hdrs = [(":method", method), (":path", target), (":scheme", "http"), (":authority", f"{self.host}:{self.port}")]
            hdrs += [(n.lower(), v) for n, v in (headers or {}).items()]
            if body is not None and length:
                hdrs.append(("content-length", str(len(body))))
            conn.send_headers(sid, hdrs, end_stream=body is None)
            sock.sendall(conn.data_to_send())
            state = {"headers": None, "body": bytearray(), "done": False}
            if body is not None:
                pos = 0
                while not state["done"]:
                    window = min(conn.local_flow_control_window(sid), conn.max_outbound_frame_size)
                    if pos < len(body) and window > 0:
                        piece = body[pos : pos + window]
                        pos += len(piece)
                        conn.send_data(sid, piece, end_stream=pos == len(body))
                        sock.sendall(conn.data_to_send())
                    elif pos == len(body) and len(body) == 0:
                        conn.send_data(sid, b"", end_stream=True)
                        sock.sendall(conn.data_to_send())
                        break
                    elif pos == len(body):
                        break
                    else:
                        self._pump(sock, conn, state, sid)  # wait for the window to open
            while not state["done"]:
                self._pump(sock, conn, state, sid)
            status = int(dict(state["headers"])[":status"])
            headers = [(n, v) for n, v in state["headers"] if not n.startswith(":")]
            return Reply(status, headers, bytes(state["body"]))
        finally:
            sock.close()

    @staticmethod
    def _pump(sock, conn, state, sid):
        data = sock.recv(65536)
        if not data:
            raise ConnectionError("connection closed")
        for ev in conn.receive_data(data):
            if isinstance(ev, h2.events.ResponseReceived) and ev.stream_id == sid:
                state["headers"] = ev.headers
            elif isinstance(ev, h2.events.DataReceived):
                conn.acknowledge_received_data(ev.flow_controlled_length, ev.stream_id)
                if ev.stream_id == sid and "body" in state:
                    state["body"] += ev.data
            elif isinstance(ev, (h2.events.StreamEnded, h2.events.StreamReset)) and ev.stream_id == sid:
                if "done" in state:
                    state["done"] = True
        sock.sendall(conn.data_to_send())


def leave(port, target, how):
    """Asks for `target` and returns a function that leaves: the connection closed (HTTP/1.1) or
    the stream reset (HTTP/2)."""
    sock = socket.create_connection(("127.0.0.1", port), timeout=10)
    if how == "close":
        sock.sendall(f"GET {target} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
        return sock.close
    conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True))
    conn.initiate_connection()
    sid = conn.get_next_available_stream_id()
    conn.send_headers(sid, [(":method", "GET"), (":path", target), (":scheme", "http"), (":authority", "x")],
                      end_stream=True)
    sock.sendall(conn.data_to_send())

    def reset():
        conn.reset_stream(sid)
        sock.sendall(conn.data_to_send())
        threading.Timer(2.0, sock.close).start()

    return reset
