"""Streamed upload into the mail server's upload area, driven through the body_sink benchmark
program against the storage fake: the byte limit, the framing of the outgoing request, the mail
server's failures, a client that breaks off, and flat memory for a gigabyte."""

import hashlib
import http.client
import json
import os
import pathlib
import socket
import subprocess

import pytest

from conftest import ROOT, free_port, wait_for
from fakes.storage import StorageFake

BODY_SINK = pathlib.Path(os.environ.get("OVARO_BODY_SINK", ROOT / "build" / "body_sink"))
ACCOUNT = "~gateway@example.test"
LIMIT = 100_000  # not a multiple of the 64 KiB reads: the chunk that crosses it is a partial one
PIECE = 30_000
GIB = 1 << 30


class Sink:
    """One body_sink process streaming uploads into `storage`."""

    def __init__(self, storage):
        self.storage = storage
        self.port = free_port()
        self.proc = subprocess.Popen([str(BODY_SINK), str(self.port), storage.base_url])
        wait_for(self._accepting, what="body_sink listening")

    def _accepting(self):
        assert self.proc.poll() is None, f"body_sink exited with {self.proc.returncode}"
        try:
            socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
            return True
        except OSError:
            return False

    def _exchange(self, method, target, body=None, headers=None, timeout=60):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
        try:
            chunked = body is not None and "Content-Length" not in (headers or {})
            conn.request(method, target, body=body, headers=headers or {}, encode_chunked=chunked)
            reply = conn.getresponse()
            return reply.status, json.loads(reply.read())
        finally:
            conn.close()

    def put(self, name, pieces, length=None, limit=LIMIT, timeout=60):
        """Uploads the pieces with a Content-Length of `length`, or chunked when it is None."""
        target = f"/upload/{name}" + ("" if limit is None else f"?max={limit}")
        headers = {} if length is None else {"Content-Length": str(length)}
        return self._exchange("PUT", target, iter(pieces), headers, timeout)

    def memory(self):
        return self._exchange("GET", "/memory")[1]

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


@pytest.fixture
def sink():
    if not BODY_SINK.exists():
        pytest.fail(f"build body_sink first: {BODY_SINK} is missing")
    storage = StorageFake(keep_upload_bytes=False).start()
    s = Sink(storage)
    yield s
    s.stop()
    storage.stop()
    assert not storage.errors


def form_prefix(upload, name):
    """The framing before the part's content, rebuilt from the boundary the request announced."""
    boundary = upload.headers["Content-Type"].partition("boundary=")[2]
    head = (
        f'--{boundary}\r\nContent-Disposition: form-data; name="fileData"; filename="{name}"\r\n'
        "Content-Type: application/octet-stream\r\n\r\n"
    )
    return head.encode(), f"\r\n--{boundary}--\r\n".encode()


@pytest.mark.parametrize("length_known", [True, False], ids=["content-length", "chunked"])
@pytest.mark.parametrize("size", [0, LIMIT, LIMIT + 1], ids=["empty", "at-limit", "over-limit"])
def test_limit_and_framing(sink, size, length_known):
    storage, name = sink.storage, "file.bin"
    data = os.urandom(size)
    status, reply = sink.put(name, [data[i : i + PIECE] for i in range(0, size, PIECE)], size if length_known else None)

    # A refused upload is answered while the fake may still be reading the broken-off request.
    entry = wait_for(lambda: next(iter(storage.entries("upload")), None), what="the upload request")
    assert len(storage.entries("upload")) == 1
    if size > LIMIT:
        wait_for(lambda: "incomplete" in entry, what="the fake to see the upload break off")
    up = entry["upload"]
    prefix, suffix = form_prefix(up, name)
    assert up.chunked is not length_known
    assert up.content_length == (len(prefix) + size + len(suffix) if length_known else None)
    if size <= LIMIT:
        assert (status, reply) == (200, {"ok": True})
        assert entry["body"] == (prefix + data + suffix)[:4096]  # the fake keeps the first 4 KiB
        assert (up.complete, up.filename, [p["name"] for p in up.parts]) == (True, name, ["fileData"])
        info = storage.file_info(f"{ACCOUNT}/{name}")
        assert (info["size"], info["sha256"]) == (size, hashlib.sha256(data).hexdigest())
        assert storage.commands() == ["fileStore", "clearUploaded"]
        assert storage.upload_area() == {}
    else:
        assert status == 500 and reply["over_limit"] is True
        assert f"upload exceeded {LIMIT} bytes" in reply["error"]
        assert entry["body"].startswith(prefix)
        assert not up.complete and up.size <= LIMIT
        assert storage.commands() == []


def test_550_expires_session_and_next_call_logs_in_again(sink):
    storage = sink.storage
    storage.fail_550(kind="upload")
    assert sink.put("a.bin", [b"abc"], 3) == (500, {"error": "session expired", "over_limit": False})
    assert sink.put("a.bin", [b"abc"], 3) == (200, {"ok": True})
    # No second attempt of the refused upload: it cannot be replayed.
    assert [e["kind"] for e in storage.entries()] == ["login", "upload", "login", "upload", "sync", "sync"]
    first, second = storage.logins()
    assert [e["session"] for e in storage.entries("upload")] == [first["session"], second["session"]]


@pytest.mark.parametrize(
    "status, body, shown",
    [
        # Markup is quoted up to 200 bytes; words are not quoted at all.
        (500, "<e/>" * 75, "500 Internal Server Error: " + "<e/>" * 50 + "..."),
        (502, "proxy down", "502 Bad Gateway: [10-byte reply, content not quoted]"),
    ],
    ids=["long-body", "short-body"],
)
def test_other_status_from_upload_address(sink, status, body, shown):
    sink.storage.fail_status(status, body, kind="upload")
    assert sink.put("a.bin", [b"abc"], 3) == (
        500,
        {"error": f"invalid XML response: UPLOAD HTTP {shown}", "over_limit": False},
    )
    assert sink.storage.commands() == []


@pytest.mark.parametrize(
    "framing, partial",
    [
        ("Content-Length: 1000", b"x" * 500),
        ("Transfer-Encoding: chunked", b"1f4\r\n" + b"x" * 500 + b"\r\n"),
    ],
    ids=["content-length", "chunked"],
)
def test_client_breaking_off_mid_body(sink, framing, partial):
    storage = sink.storage
    with socket.create_connection(("127.0.0.1", sink.port), timeout=30) as sock:
        head = f"PUT /upload/cut.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n{framing}\r\n\r\n"
        sock.sendall(head.encode() + partial)
        # The first bytes are already on their way to the mail server when the client stops.
        entry = wait_for(lambda: next(iter(storage.entries("upload")), None), what="the upload request")
        wait_for(lambda: entry["body_size"] >= 500, what="the first bytes at the fake")
        sock.shutdown(socket.SHUT_WR)
        reply = http.client.HTTPResponse(sock)
        reply.begin()
        status, answer = reply.status, json.loads(reply.read())
    assert status == 500 and answer["over_limit"] is False
    assert "upstream stream error: " in answer["error"]
    wait_for(lambda: "incomplete" in entry, what="the fake to see the upload break off")
    assert (entry["upload"].complete, entry["upload"].size) == (False, 500)
    assert storage.commands() == []


def test_gigabyte_streams_in_flat_memory(sink):
    # The first upload logs in and opens connections; that is not the cost of a large body.
    assert sink.put("warm.bin", [b"w"], 1) == (200, {"ok": True})
    before = sink.memory()["rss_kb"]
    block, digest = os.urandom(1 << 20), hashlib.sha256()

    def pieces():
        for _ in range(GIB // len(block)):
            digest.update(block)
            yield block

    # No max: the default limit is exactly 1 GiB, so this is also the whole-limit case for it.
    assert sink.put("big.bin", pieces(), GIB, limit=None, timeout=300) == (200, {"ok": True})
    info = sink.storage.file_info(f"{ACCOUNT}/big.bin")
    assert (info["size"], info["sha256"]) == (GIB, digest.hexdigest())
    peak = sink.memory()["hwm_kb"]
    assert peak - before < 32 * 1024, f"peak RSS {peak} KiB, {before} KiB before the upload"


@pytest.mark.parametrize(
    "status, body, want",
    [
        (550, b"", {"error": "session expired", "over_limit": False}),
        (413, b"too big", {"error": "invalid XML response: UPLOAD HTTP 413 Payload Too Large: [7-byte reply, content not quoted]", "over_limit": False}),
    ],
    ids=["session-gone", "refused"],
)
def test_reply_before_the_body_is_classified(sink, status, body, want):
    """The mail server answers (and closes) before it has read the body: its answer counts, not the
    broken-off sending."""
    storage = sink.storage
    storage.fail_status(status, body, kind="upload", before_body=True)
    size = 3 << 20  # within what the helper reads and drops of an unread body before it closes
    block = b"z" * PIECE
    assert sink.put("early.bin", [block] * (size // PIECE), PIECE * (size // PIECE), limit=None) == (500, want)
    [entry] = storage.entries("upload")
    assert entry["status"] == status
    assert storage.commands() == []
    # The next upload goes through; after a 550 it logs in again.
    assert sink.put("a.bin", [b"abc"], 3) == (200, {"ok": True})
    assert len(storage.logins()) == (2 if status == 550 else 1)


def test_streamed_upload_over_http2(sink):
    from clients import H2Client

    data = os.urandom(300_000)  # more than a stream's window: the body flows as the handler reads
    r = H2Client(sink.port).request("PUT", "/upload/h2.bin?max=400000", body=data)
    assert (r.status, json.loads(r.body)) == (200, {"ok": True})
    info = sink.storage.file_info(f"{ACCOUNT}/h2.bin")
    assert (info["size"], info["sha256"]) == (len(data), hashlib.sha256(data).hexdigest())
    [entry] = sink.storage.entries("upload")
    assert entry["upload"].content_length is not None  # the declared length went on as the size hint

    r = H2Client(sink.port).request("PUT", "/upload/h2big.bin?max=100000", body=data)
    reply = json.loads(r.body)
    assert r.status == 500 and reply["over_limit"] is True and "upload exceeded 100000 bytes" in reply["error"]
    assert sink.storage.file_info(f"{ACCOUNT}/h2big.bin") is None
