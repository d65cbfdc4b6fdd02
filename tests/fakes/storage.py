"""A stand-in for the mail server's XIMSS-over-HTTP interface and its account file storage.

What it answers:
  GET  /XIMSSLogin/?errorAsXML=1&userName=..&password=..&version=..   opens a session
  POST /Session/<urlID>/sync                 one XIMSS document, run against an in-memory store
  POST /Session/<urlID>/UPLOAD/<uploadID>    multipart/form-data, part "fileData", into the upload area
  GET  /~<account>/<path>                    a stored file at the address the mail server's web
                                             interface gives it (see `StorageFake.web_file`)
An unknown session id is answered with HTTP 550 and an empty body, as the mail server does.

The store keeps accounts ("~user@domain") as top-level folders with real folder semantics: files
hold bytes, a modification time (YYYYMMDDTHHMMSS, UTC) and an optional share-attribute XML text;
folders hold children in creation order and their own attribute text. Every request is written to
a journal, and fault switches let a test make the next requests fail in the ways the real server
and network can.

`seed_demo` fills it with the demo's sample account; tests/fakes/demo.py runs it so for the demo.
"""

import base64
import binascii
import datetime
import hashlib
import importlib.util
import itertools
import json
import mimetypes
import pathlib
import secrets
import select
import socket
import struct
import sys
import threading
import time
import traceback
import urllib.parse
import xml.etree.ElementTree as ET
import zlib
from email.message import Message
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from fakes.front import PUBLIC_PREFIX

# Error texts and numbers of the command replies. "file already exists" and the file-count cap
# (number 500, text containing "too many files") are the ones the helper recognises by value.
ERR_NOT_FOUND = ("file not found", "512")
ERR_EXISTS = ("file already exists", "520")
ERR_TOO_MANY = ("too many files in the folder", "500")
ERR_NOT_EMPTY = ("folder is not empty", "521")
ERR_IS_FOLDER = ("the name refers to a folder", "522")
ERR_NOT_FOLDER = ("the name does not refer to a folder", "523")
ERR_BAD_NAME = ("illegal file name", "524")
ERR_UNKNOWN_UPLOAD = ("unknown upload ID", "525")
ERR_BAD_DATA = ("invalid base64 data", "526")
ERR_BAD_POSITION = ("invalid position", "527")
ERR_NOT_KEPT = ("file contents were only counted, not kept", "530")
ERR_MISSING_ATTR = ("required attribute is missing", "502")
ERR_UNKNOWN_COMMAND = ("unknown command", "501")
LOGIN_FAILED = ("incorrect password or account name", "515")

TIME_FORMAT = "%Y%m%dT%H%M%S"
KINDS = ("login", "sync", "upload")
_REASONS = {550: "Unknown Session"}
_JOURNAL_UPLOAD_BYTES = 4096  # raw upload body kept in a journal entry
_MAX_SYNC_BODY = 64 << 20


def xml_escape(text):
    return (
        text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;").replace('"', "&quot;").replace("'", "&apos;")
    )


class CommandError(Exception):
    def __init__(self, error, detail=None):
        text, num = error
        super().__init__(text if detail is None else f"{text}: {detail}")
        self.text = self.args[0]
        self.num = num


class _IncompleteBody(Exception):
    """The peer closed the connection (or broke the framing) before the body ended."""


class Node:
    """One stored item. Files have `data` (None when only counted), `size` and `sha256`."""

    __slots__ = ("is_folder", "data", "size", "sha256", "attrs", "mtime", "children")

    def __init__(self, is_folder, data=b"", attrs=None, mtime=""):
        self.is_folder = is_folder
        self.children = {} if is_folder else None
        self.attrs = attrs
        self.mtime = mtime
        self.set_data(b"" if is_folder else data)

    def set_data(self, data, size=None, sha256=None):
        self.data = data
        self.size = len(data) if data is not None else size
        self.sha256 = hashlib.sha256(data).hexdigest() if data is not None else sha256


class Session:
    def __init__(self, url_id, user):
        self.url_id = url_id
        self.user = user
        self.uploads = {}  # upload id -> Upload


class Upload:
    """One upload request as the server saw it. `data` is None when the fake only counted it."""

    def __init__(self, upload_id, url_id, chunked, content_length, headers):
        self.upload_id = upload_id
        self.url_id = url_id
        self.chunked = chunked
        self.content_length = content_length
        self.headers = headers
        self.body_size = 0  # raw request body bytes received
        self.transfer_chunks = 0  # chunks of the chunked coding
        self.parts = []  # [{"headers": {...}, "name", "filename", "size"}]
        self.part_headers = None  # headers of the "fileData" part
        self.filename = None
        self.size = 0
        self.sha256 = None
        self.data = None
        self.complete = False
        self.status = None

    def __repr__(self):
        return (
            f"Upload({self.upload_id!r}, size={self.size}, chunked={self.chunked}, "
            f"content_length={self.content_length}, complete={self.complete}, status={self.status})"
        )


class _Fault:
    def __init__(self, action, kind, command, count, before_body=False, skip=0, **params):
        if kind not in KINDS + ("any",):
            raise ValueError(f"unknown request kind {kind!r}")
        self.action = action
        self.kind = kind
        self.command = command
        self.count = count
        self.skip = skip
        self.before_body = before_body
        self.params = params

    def matches(self, kind, command, before_body):
        if self.kind not in ("any", kind) or self.before_body != before_body:
            return False
        return self.command is None or self.command == command


class _Multipart:
    """Streaming multipart/form-data reader: part data goes to `on_data` as it arrives, so a huge
    part never has to be held whole."""

    def __init__(self, boundary, on_start, on_data):
        self.dash = b"--" + boundary
        self.delim = b"\r\n--" + boundary
        self.buf = bytearray()
        self.state = "preamble"
        self.on_start = on_start
        self.on_data = on_data
        self.part = None

    def feed(self, data):
        if self.state == "body" and self._feed_body_fast(data):
            return
        buf = self.buf
        buf += data
        while True:
            if self.state == "preamble":
                i = buf.find(self.dash)
                if i < 0:
                    del buf[: max(0, len(buf) - len(self.dash))]
                    return
                end = i + len(self.dash)
                if len(buf) < end + 2:
                    return
                tail = bytes(buf[end : end + 2])
                del buf[: end + 2]
                self.state = self._after_delimiter(tail)
            elif self.state == "headers":
                if buf.startswith(b"\r\n"):
                    raw, cut = b"", 2
                else:
                    i = buf.find(b"\r\n\r\n")
                    if i < 0:
                        if len(buf) > 65536:
                            raise ValueError("part headers too long")
                        return
                    raw, cut = bytes(buf[:i]), i + 4
                del buf[:cut]
                self.part = self.on_start(_parse_part_headers(raw))
                self.state = "body"
            elif self.state == "body":
                i = buf.find(self.delim)
                if i < 0:
                    keep = len(self.delim) + 1
                    if len(buf) > keep:
                        self.on_data(self.part, bytes(buf[:-keep]))
                        del buf[:-keep]
                    return
                if i:
                    self.on_data(self.part, bytes(buf[:i]))
                    del buf[:i]
                end = len(self.delim)
                if len(buf) < end + 2:
                    return
                tail = bytes(buf[end : end + 2])
                del buf[: end + 2]
                self.state = self._after_delimiter(tail)
            else:  # epilogue
                buf.clear()
                return

    def _feed_body_fast(self, data):
        """Part data without a delimiter in reach goes to `on_data` without being copied into the
        buffer first, so a gigabyte part costs the fake little more than reading it. False when
        the delimiter may be near: the general path then takes the data."""
        keep = len(self.delim) + 1
        if len(data) < keep or self.delim[:1] in data[-keep:]:
            return False
        tail = bytes(self.buf)
        if (tail + bytes(data[: len(self.delim)])).find(self.delim) >= 0 or data.find(self.delim) >= 0:
            return False
        if tail:
            self.on_data(self.part, tail)
        view = memoryview(data)
        self.on_data(self.part, view[:-keep])
        self.buf = bytearray(view[-keep:])
        return True

    def flush(self):
        """Hands over the bytes held back while looking for a delimiter (the body broke off)."""
        if self.state == "body" and self.buf:
            self.on_data(self.part, bytes(self.buf))
            self.buf.clear()

    @staticmethod
    def _after_delimiter(tail):
        if tail == b"\r\n":
            return "headers"
        if tail == b"--":
            return "epilogue"
        raise ValueError(f"bad multipart delimiter line {tail!r}")

    @property
    def finished(self):
        return self.state == "epilogue"


def _peer_closed(sock):
    """True when the client has closed its side: the socket reads as at its end, without waiting."""
    try:
        readable, _, _ = select.select([sock], [], [], 0)
        return bool(readable) and sock.recv(1, socket.MSG_PEEK) == b""
    except OSError:
        return True


def _parse_part_headers(raw):
    headers = {}
    for line in raw.split(b"\r\n"):
        if not line:
            continue
        name, _, value = line.decode("utf-8", "replace").partition(":")
        headers[name.strip()] = value.strip()
    return headers


def _header_param(value, param):
    msg = Message()
    msg["content-type"] = value
    got = msg.get_param(param, header="content-type")
    return got if got is None or isinstance(got, str) else got[2]


def _part_disposition(headers):
    value = next((v for k, v in headers.items() if k.lower() == "content-disposition"), "")
    if not value:
        return None, None
    msg = Message()
    msg["content-disposition"] = value
    return msg.get_param("name", header="content-disposition"), msg.get_filename()


def _child_text(el, tag):
    child = el.find(tag)
    return None if child is None else (child.text or "")


class _Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "StorageFake/2"
    sys_version = ""
    # With Nagle's algorithm on, a reply's last segment would wait for the helper's delayed
    # acknowledgement of the one before it: some 40 ms per command.
    disable_nagle_algorithm = True

    def log_message(self, *args):
        pass

    def version_string(self):
        return self.server_version

    def setup(self):
        super().setup()
        self.server.fake._connected(self.connection)

    def finish(self):
        try:
            super().finish()
        finally:
            self.server.fake._disconnected(self.connection)

    def do_GET(self):
        self._dispatch("GET")

    def do_POST(self):
        self._dispatch("POST")

    def do_PUT(self):
        self._dispatch("PUT")

    def do_DELETE(self):
        self._dispatch("DELETE")

    # --- plumbing -------------------------------------------------------------------------------

    def _dispatch(self, method):
        fake = self.server.fake
        url = urllib.parse.urlsplit(self.path)
        self.entry = fake._journal_entry(method, self.path, url, self.headers)
        try:
            segments = url.path.split("/")
            if method == "GET" and url.path == "/XIMSSLogin/":
                self.entry["kind"] = "login"
                self._login(url)
            elif method == "POST" and len(segments) == 4 and segments[1] == "Session" and segments[3] == "sync":
                self.entry["kind"] = "sync"
                self.entry["session"] = segments[2]
                self._sync(segments[2])
            elif method == "POST" and len(segments) == 5 and segments[1] == "Session" and segments[3] == "UPLOAD":
                self.entry["kind"] = "upload"
                self.entry["session"] = segments[2]
                self._upload(segments[2], segments[4])
            elif method == "GET" and url.path.startswith("/~"):
                self.entry["kind"] = "file"
                self._read_body()
                data = fake.web_file(url.path)
                if data is None:
                    self._reply(404, b"", "text/plain")
                else:
                    name = urllib.parse.unquote(url.path.rsplit("/", 1)[1])
                    self._reply(200, data, mimetypes.guess_type(name)[0] or "application/octet-stream")
            else:
                self._read_body()
                self._reply(404, b"")
        except _IncompleteBody as e:
            self.entry["incomplete"] = str(e)
            self.close_connection = True
        except (ConnectionError, socket.timeout) as e:
            self.entry["incomplete"] = repr(e)
            self.close_connection = True
        except Exception:
            text = traceback.format_exc()
            fake.errors.append(text)
            self.close_connection = True
            try:
                self._reply(500, text.encode())
            except OSError:
                pass
        finally:
            if fake.log:
                e = self.entry
                what = " ".join(filter(None, [e["kind"], e["command"]]))
                outcome = "dropped" if e.get("dropped") else e["status"] or e.get("incomplete")
                print(f"storage fake: {method} {url.path} [{what}] -> {outcome}", file=sys.stderr, flush=True)

    def _reply(self, status, body, ctype="text/xml; charset=utf-8", close=False, chunked=False):
        if isinstance(body, str):
            body = body.encode("utf-8")
        self.entry["status"] = status
        self.entry["reply"] = body
        if "upload" in self.entry:
            self.entry["upload"].status = status
        reason = _REASONS.get(status) or self.responses.get(status, ("",))[0]
        fields = [("Server", self.version_string()), ("Date", self.date_time_string()), ("Content-Type", ctype)]
        if chunked:
            fields.append(("Transfer-Encoding", "chunked"))
            size = 65536 if chunked is True else int(chunked)
            pieces = (body[at : at + size] for at in range(0, len(body), size))
            payload = b"".join(b"%x\r\n%s\r\n" % (len(piece), piece) for piece in pieces) + b"0\r\n\r\n"
        else:
            fields.append(("Content-Length", str(len(body))))
            payload = body
        if close:
            fields.append(("Connection", "close"))
            self.close_connection = True
        head = f"HTTP/1.1 {status} {reason}\r\n" + "".join(f"{n}: {v}\r\n" for n, v in fields) + "\r\n"
        # One write: a head sent on its own costs the peer a segment and a wake-up more per reply.
        self.wfile.write(head.encode("latin-1") + payload)

    def _drop(self):
        self.entry["dropped"] = True
        self.close_connection = True
        try:
            self.connection.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass

    def _body_pieces(self):
        """The request body as it arrives, chunked transfer coding decoded."""
        te = self.headers.get("Transfer-Encoding", "")
        if "chunked" in te.lower():
            self.entry["chunked"] = True
            while True:
                line = self.rfile.readline(65537)
                if not line.endswith(b"\n"):
                    raise _IncompleteBody("connection closed in a chunk header")
                try:
                    size = int(line.split(b";", 1)[0].strip(), 16)
                except ValueError:
                    raise _IncompleteBody(f"bad chunk header {line[:40]!r}") from None
                if size == 0:
                    while True:  # trailers, up to the empty line
                        line = self.rfile.readline(65537)
                        if not line:
                            raise _IncompleteBody("connection closed in the trailers")
                        if line in (b"\r\n", b"\n"):
                            return
                self.entry["transfer_chunks"] += 1
                left = size
                while left:
                    data = self.rfile.read1(min(left, 1 << 20))
                    if not data:
                        raise _IncompleteBody("connection closed inside a chunk")
                    left -= len(data)
                    self.entry["body_size"] += len(data)
                    yield data
                if self.rfile.read(2) != b"\r\n":
                    raise _IncompleteBody("chunk not followed by CRLF")
        else:
            length = self.headers.get("Content-Length")
            left = int(length) if length and length.strip().isdigit() else 0
            while left:
                data = self.rfile.read1(min(left, 1 << 20))
                if not data:
                    raise _IncompleteBody(f"connection closed with {left} body bytes missing")
                left -= len(data)
                self.entry["body_size"] += len(data)
                yield data

    def _read_body(self, limit=_MAX_SYNC_BODY):
        body = bytearray()
        for piece in self._body_pieces():
            body += piece
            if len(body) > limit:
                raise _IncompleteBody("request body too large for the fake")
        self.entry["body"] = bytes(body)
        return bytes(body)

    def _faults(self, kind, command=None, before_body=False):
        """Applies the switches due for this request. True when the request has been answered
        (or dropped) by a fault and must not be served normally."""
        fake = self.server.fake
        stall = fake._take_fault(kind, command, before_body, stall=True)
        if stall is not None:
            self.entry["stalled"] = True
            fake._stall(self.connection)
        fault = fake._take_fault(kind, command, before_body, stall=False)
        if fault is None:
            return False
        self.entry["fault"] = fault.action
        if fault.action == "drop":
            self._drop()
        elif fault.action == "status":
            self._reply(fault.params["status"], fault.params.get("body", b""), fault.params.get("ctype", "text/html"), close=before_body)
        elif fault.action == "raw":
            self._reply(
                fault.params.get("status", 200),
                fault.params["body"],
                close=before_body,
                chunked=fault.params.get("chunked", False),
            )
        elif fault.action == "error":
            self._reply(200, fake._error_reply(self.entry.get("command_id"), fault.params["text"], fault.params["num"]), close=before_body)
        else:
            raise AssertionError(fault.action)
        return True

    # --- login ----------------------------------------------------------------------------------

    def _login(self, url):
        fake = self.server.fake
        self._read_body()
        query = self.entry["query"]
        user, password = query.get("userName", ""), query.get("password", "")
        if self._faults("login"):
            return
        if fake.login_delay:
            time.sleep(fake.login_delay)  # outside the lock: requests of other connections go on
        if "userName" in query and fake.users.get(user) == password:
            url_id = fake.open_session(user)
            self.entry["session"] = url_id
            self.entry["result"] = "ok"
            self._reply(200, f'<XIMSS><session urlID="{xml_escape(url_id)}" userName="{xml_escape(user)}"/></XIMSS>')
        else:
            self.entry["result"] = "failed"
            text, num = LOGIN_FAILED
            # The failure echoes the request it refuses, query and all, as error pages of servers do.
            self._reply(
                200,
                f'<XIMSS><response request="{xml_escape(self.path)}" errorText="{text}" errorNum="{num}"/></XIMSS>',
            )

    # --- commands -------------------------------------------------------------------------------

    def _sync(self, url_id):
        fake = self.server.fake
        if self._faults("sync", before_body=True):
            return
        body = self._read_body()
        text = body.decode("utf-8", "replace")
        self.entry["document"] = text
        try:
            root = ET.fromstring(body)
        except ET.ParseError as e:
            root = None
            parse_error = str(e)
        commands = list(root) if root is not None and root.tag == "XIMSS" else []
        self.entry["commands"] = [c.tag for c in commands]
        self.entry["command"] = commands[0].tag if commands else None
        self.entry["command_id"] = commands[0].get("id") if commands else None
        if self._faults("sync", self.entry["command"]):
            return
        session = fake.sessions.get(url_id)
        if session is None:
            self._reply(550, b"")
            return
        if root is None or root.tag != "XIMSS" or not commands:
            why = parse_error if root is None else "the document is not one XIMSS element with commands"
            self._reply(400, f"bad XIMSS request: {why}", "text/plain; charset=utf-8")
            return
        out = []
        for command in commands:
            out.append(fake._run_command(command, session))
        if fake.command_delay:
            time.sleep(fake.command_delay)  # outside the lock: commands of other connections go on
        self._reply(200, "<XIMSS>" + "".join(out) + "</XIMSS>", chunked=fake.reply_chunk or False)

    # --- uploads --------------------------------------------------------------------------------

    def _upload(self, url_id, upload_id):
        fake = self.server.fake
        upload_id = urllib.parse.unquote(upload_id)
        length = self.headers.get("Content-Length")
        chunked = "chunked" in self.headers.get("Transfer-Encoding", "").lower()
        up = Upload(upload_id, url_id, chunked, int(length) if length and length.isdigit() else None, dict(self.headers))
        self.entry["upload"] = up
        fake._add_upload(up)
        if self._faults("upload", before_body=True):
            return
        session_known = url_id in fake.sessions
        journal_head = bytearray()
        keep = fake.keep_upload_bytes
        files = {}

        def on_start(headers):
            name, filename = _part_disposition(headers)
            part = {"headers": headers, "name": name, "filename": filename, "size": 0}
            up.parts.append(part)
            if name == "fileData" and up.part_headers is None:
                up.part_headers = headers
                up.filename = filename
                files["hash"] = hashlib.sha256()
                files["data"] = bytearray() if keep else None
                part["file"] = True
            return part

        def on_data(part, data):
            part["size"] += len(data)
            if part.get("file"):
                up.size += len(data)
                files["hash"].update(data)
                if files["data"] is not None:
                    files["data"] += data

        ctype = self.headers.get("Content-Type", "")
        boundary = _header_param(ctype, "boundary") if ctype.lower().startswith("multipart/") else None
        reader = _Multipart(boundary.encode("latin-1"), on_start, on_data) if boundary else None
        bad = None
        try:
            for piece in self._body_pieces():
                up.body_size = self.entry["body_size"]  # visible while the upload is still running
                if len(journal_head) < _JOURNAL_UPLOAD_BYTES:
                    journal_head += piece[: _JOURNAL_UPLOAD_BYTES - len(journal_head)]
                if reader is not None and bad is None:
                    try:
                        reader.feed(piece)
                    except ValueError as e:
                        bad = str(e)
        except _IncompleteBody:
            if reader is not None and bad is None:
                reader.flush()  # what did arrive of the part counts, even without its delimiter
            raise
        finally:
            self.entry["body"] = bytes(journal_head)
            up.body_size = self.entry["body_size"]
            up.transfer_chunks = self.entry["transfer_chunks"]
        up.complete = True
        if "hash" in files:
            up.sha256 = files["hash"].hexdigest()
            up.data = bytes(files["data"]) if files["data"] is not None else None
        if self._faults("upload"):
            return
        session = fake.sessions.get(url_id)
        if not session_known or session is None:
            self._reply(550, b"")
        elif reader is None:
            self._reply(400, "expected a multipart/form-data body with a boundary", "text/plain; charset=utf-8")
        elif bad is not None or not reader.finished:
            self._reply(400, f"malformed multipart body: {bad or 'no closing delimiter'}", "text/plain; charset=utf-8")
        elif up.part_headers is None:
            self._reply(400, 'no "fileData" part in the form', "text/plain; charset=utf-8")
        else:
            with fake._lock:
                session.uploads[upload_id] = up
            self._reply(200, f'<XIMSS><response uploadID="{xml_escape(upload_id)}" size="{up.size}"/></XIMSS>')


class _Server(ThreadingHTTPServer):
    daemon_threads = True
    # A helper under load opens connections faster than one accepting thread takes them in; the
    # default backlog of 5 overflows, and each refused handshake waits a second to be tried again.
    request_queue_size = 1024


class StorageFake:
    """The mail server's account storage as its XIMSS-over-HTTP interface shows it.

    `keep_upload_bytes=False` makes uploads only counted and hashed (size, sha256), so a test can
    push a gigabyte through without the fake holding it; files stored from such an upload keep
    their size and hash but no contents (fileRead of them reports an error).
    """

    def __init__(self, host="127.0.0.1", port=0, users=None, keep_upload_bytes=True, log=False):
        self.users = dict(users or {"gateway@example.test": "secret"})
        self.keep_upload_bytes = keep_upload_bytes
        self.log = log
        self.sessions = {}  # urlID -> Session
        self.journal = []
        self.uploads = []  # every upload request, also refused or broken ones
        self.mails = []  # {"from", "to", "subject", "body", "mime", "order", "session_user"}
        self.cli_commands = []  # command lines handed to cliExecute
        self.cli_handler = None  # callable(line) -> None, or an error text, or (text, num)
        self.errors = []  # tracebacks of the fake's own failures; tests may assert it stays empty
        self.file_cap = None  # most items per folder, for every folder
        self.file_caps = {}  # "~user@domain/folder" -> most items, overriding file_cap
        self.auto_mkdir = False  # writes create missing parent folders
        self.base64_wrap = None  # wrap fileRead base64 text at this many characters
        self.stall_timeout = 30.0
        self.command_delay = 0.0  # seconds each synchronous command takes, as a mail server's own time per command
        self.login_delay = 0.0  # seconds each login takes before its reply
        self.reply_chunk = None  # send every command's reply in chunked coding, in chunks of this many bytes
        self.clock = lambda: datetime.datetime.now(datetime.timezone.utc)
        self.connections = 0
        self._lock = threading.RLock()
        self._ids = itertools.count(1)
        self._faults = []
        self._root = Node(True)
        self._open_sockets = set()
        self._stall_cond = threading.Condition(self._lock)
        self._stall_gen = 0
        self._stalled_now = 0
        self.closed_while_stalled = 0  # held requests whose client closed its connection meanwhile
        self._stopping = False
        self._thread = None
        for user in self.users:
            self.add_account(user)

        self.server = _Server((host, port), _Handler)
        self.server.fake = self
        self.host = host
        self.port = self.server.server_address[1]
        self.base_url = f"http://{host}:{self.port}"

    # --- lifecycle ------------------------------------------------------------------------------

    def start(self):
        self._thread = threading.Thread(target=self.server.serve_forever, args=(0.05,), name="storage-fake", daemon=True)
        self._thread.start()
        return self

    def stop(self):
        with self._lock:
            self._stopping = True
            self._stall_gen += 1
            self._stall_cond.notify_all()
            sockets = list(self._open_sockets)
        if self._thread is not None:
            self.server.shutdown()
            self._thread.join(timeout=5)
            self._thread = None
        self.server.server_close()
        for sock in sockets:  # kept-alive connections would otherwise outlive the server
            try:
                sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    @property
    def open_connections(self):
        """Connections from clients that the fake has not yet seen end."""
        with self._lock:
            return len(self._open_sockets)

    def _connected(self, sock):
        with self._lock:
            self.connections += 1
            self._open_sockets.add(sock)

    def _disconnected(self, sock):
        with self._lock:
            self._open_sockets.discard(sock)

    # --- sessions -------------------------------------------------------------------------------

    def open_session(self, user=None):
        """Opens a session as a login would and returns its urlID."""
        user = user or next(iter(self.users))
        with self._lock:
            url_id = f"{next(self._ids)}-{secrets.token_hex(6)}"
            self.sessions[url_id] = Session(url_id, user)
            return url_id

    def expire_sessions(self):
        """The server forgets every session (and its upload area): the next request with one of
        them is answered 550."""
        with self._lock:
            self.sessions.clear()

    # --- journal --------------------------------------------------------------------------------

    def _journal_entry(self, method, path, url, headers):
        query = {}
        for pair in url.query.split("&") if url.query else []:
            name, _, value = pair.partition("=")
            query.setdefault(urllib.parse.unquote_plus(name), urllib.parse.unquote_plus(value))
        entry = {
            "time": time.monotonic(),
            "method": method,
            "path": path,
            "raw_query": url.query,
            "query": query,
            "headers": dict(headers),
            "header_list": list(headers.items()),
            "kind": "other",
            "body": b"",
            "body_size": 0,
            "chunked": False,
            "transfer_chunks": 0,
            "content_length": headers.get("Content-Length"),
            "session": None,
            "command": None,
            "commands": [],
            "document": None,
            "status": None,
        }
        with self._lock:
            self.journal.append(entry)
        return entry

    def entries(self, kind=None):
        with self._lock:
            return [e for e in self.journal if kind is None or e["kind"] == kind]

    def commands(self):
        """Names of the commands received, in order (one per sync request)."""
        return [e["command"] for e in self.entries("sync")]

    def sync_requests(self, command=None):
        return [e for e in self.entries("sync") if command is None or e["command"] == command]

    def logins(self):
        return self.entries("login")

    def clear_journal(self):
        with self._lock:
            self.journal.clear()
            self.uploads.clear()

    def _add_upload(self, up):
        with self._lock:
            self.uploads.append(up)

    # --- fault switches -------------------------------------------------------------------------

    def _add_fault(self, fault):
        with self._lock:
            self._faults.append(fault)

    def fail_550(self, count=1, kind="sync", command=None, before_body=False):
        """Answer the next `count` requests of `kind` ("sync", "upload", "login", "any") with
        HTTP 550, as if the session were gone, without forgetting it."""
        self._add_fault(_Fault("status", kind, command, count, before_body, status=550, body=b""))

    def fail_status(self, status, body=b"", count=1, kind="sync", command=None, before_body=False, ctype="text/html",
                    skip=0):
        """Answer the next `count` requests of `kind` with this HTTP status and body, after letting
        `skip` of them through."""
        if isinstance(body, str):
            body = body.encode("utf-8")
        self._add_fault(_Fault("status", kind, command, count, before_body, skip,
                               status=status, body=body, ctype=ctype))

    def fail_command(self, text, num="500", count=1, command=None, skip=0):
        """Answer the next `count` commands (of name `command`, or any) with an errorText reply,
        after letting `skip` of them through; the command is not run. num=None leaves errorNum out."""
        self._add_fault(_Fault("error", "sync", command, count, skip=skip, text=text, num=num))

    def raw_reply(self, body, status=200, count=1, kind="sync", command=None, chunked=False):
        """Answer the next `count` requests with exactly this body (for odd reply shapes), with a
        Content-Length or, with chunked=True, in chunked transfer coding."""
        self._add_fault(_Fault("raw", kind, command, count, status=status, body=body, chunked=chunked))

    def drop_next(self, count=1, kind="sync", command=None, before_body=False):
        """Close the connection of the next `count` requests without any reply. With
        before_body=True the body is not read first (mid-upload disconnect)."""
        self._add_fault(_Fault("drop", kind, command, count, before_body))

    def stall_next(self, count=1, kind="sync", command=None, before_body=False):
        """Hold the next `count` requests until release() (or stall_timeout), then serve them
        normally. With before_body=True the body is left unread while held."""
        self._add_fault(_Fault("stall", kind, command, count, before_body))

    def release(self):
        """Let every request held by a stall go on."""
        with self._lock:
            self._stall_gen += 1
            self._stall_cond.notify_all()

    def wait_closed_while_stalled(self, count=1, timeout=5.0):
        """Wait until the clients of `count` held requests have closed their connections."""
        with self._lock:
            if not self._stall_cond.wait_for(lambda: self.closed_while_stalled >= count, timeout):
                raise AssertionError(f"{self.closed_while_stalled} held connections closed, expected {count}")

    def wait_stalled(self, count=1, timeout=5.0):
        """Wait until `count` requests are being held; raises AssertionError on timeout."""
        with self._lock:
            if not self._stall_cond.wait_for(lambda: self._stalled_now >= count, timeout):
                raise AssertionError(f"{self._stalled_now} requests stalled, expected {count}")

    @property
    def stalled(self):
        return self._stalled_now

    def clear_faults(self):
        with self._lock:
            self._faults.clear()

    def _take_fault(self, kind, command, before_body, stall):
        with self._lock:
            for fault in self._faults:
                if (fault.action == "stall") == stall and fault.matches(kind, command, before_body):
                    if fault.skip > 0:
                        fault.skip -= 1
                        continue
                    fault.count -= 1
                    if fault.count <= 0:
                        self._faults.remove(fault)
                    return fault
        return None

    def _stall(self, sock):
        """Holds the calling request; a client that closes its connection meanwhile is counted in
        `closed_while_stalled` (the request is still held, as a server that has read it goes on)."""
        deadline = time.monotonic() + self.stall_timeout
        seen_close = False
        with self._lock:
            gen = self._stall_gen
            self._stalled_now += 1
            self._stall_cond.notify_all()
            try:
                while self._stall_gen == gen and not self._stopping:
                    left = deadline - time.monotonic()
                    if left <= 0:
                        break
                    self._stall_cond.wait(min(left, 0.05))
                    if not seen_close and _peer_closed(sock):
                        seen_close = True
                        self.closed_while_stalled += 1
                        self._stall_cond.notify_all()
            finally:
                self._stalled_now -= 1

    # --- the store ------------------------------------------------------------------------------

    def now_text(self):
        return self.clock().astimezone(datetime.timezone.utc).strftime(TIME_FORMAT)

    def add_account(self, user):
        with self._lock:
            self._root.children.setdefault("~" + user, Node(True, mtime=self.now_text()))

    def _segments(self, path, user=None):
        """Splits a storage path into [account, name, ...]; a path without "~account" (or with a
        bare "~") is inside the session's own account."""
        if path.startswith("~"):
            head, _, rest = path.partition("/")
            account = head if head != "~" else "~" + (user or next(iter(self.users)))
        else:
            account, rest = "~" + (user or next(iter(self.users))), path
        names = [s for s in rest.split("/") if s]
        if any(s in (".", "..") for s in names) or account == "~":
            raise CommandError(ERR_BAD_NAME, path)
        return [account] + names

    def _find(self, segments):
        node = self._root
        for name in segments:
            if not node.is_folder or name not in node.children:
                return None
            node = node.children[name]
        return node

    def _folder_for_new(self, segments, create=False):
        """The parent folder of the item `segments` names, made when `create` (or auto_mkdir)."""
        node = self._root
        for name in segments[:-1]:
            child = node.children.get(name) if node.is_folder else None
            if child is None:
                if not (create or self.auto_mkdir):
                    raise CommandError(ERR_NOT_FOUND, "/".join(segments[:-1]))
                child = node.children[name] = Node(True, mtime=self.now_text())
            if not child.is_folder:
                raise CommandError(ERR_NOT_FOLDER, name)
            node = child
        return node

    def _check_cap(self, folder_segments, folder):
        cap = self.file_caps.get("/".join(folder_segments), self.file_cap)
        if cap is not None and len(folder.children) >= cap:
            raise CommandError(ERR_TOO_MANY)

    def _place(self, segments, data, overwrite, mtime=None, size=None, sha256=None, create_parents=False):
        """Creates or replaces the file `segments` names, with folder-count and overwrite rules."""
        if len(segments) < 2:
            raise CommandError(ERR_BAD_NAME, segments[0])
        folder = self._folder_for_new(segments, create_parents)
        name = segments[-1]
        existing = folder.children.get(name)
        if existing is not None:
            if existing.is_folder:
                raise CommandError(ERR_IS_FOLDER)
            if not overwrite:
                raise CommandError(ERR_EXISTS)
            existing.set_data(data, size, sha256)
            existing.mtime = mtime or self.now_text()
            return existing
        if not create_parents:
            self._check_cap(segments[:-1], folder)
        node = folder.children[name] = Node(False, mtime=mtime or self.now_text())
        node.set_data(data, size, sha256)
        return node

    # seeding and inspection, for tests; paths are "~user@domain/..." -------------------------

    def put_file(self, path, data, attrs_xml=None, time_modified=None):
        """Stores a file (parents are made as needed), replacing any file of that name."""
        if isinstance(data, str):
            data = data.encode("utf-8")
        with self._lock:
            node = self._place(self._segments(path), bytes(data), True, _time_text(time_modified), create_parents=True)
            if attrs_xml is not None:
                node.attrs = attrs_xml
        return node

    def mkdir(self, path, attrs_xml=None, time_modified=None):
        with self._lock:
            segments = self._segments(path)
            node = self._find(segments)
            if node is None:
                parent = self._folder_for_new(segments, create=True)
                node = parent.children[segments[-1]] = Node(True, mtime=_time_text(time_modified) or self.now_text())
            elif not node.is_folder:
                raise ValueError(f"{path} is a file")
            if attrs_xml is not None:
                node.attrs = attrs_xml
        return node

    def set_attrs(self, path, xml_text):
        """Sets the share-attribute XML text of a file or folder (None removes it)."""
        with self._lock:
            self._node(path).attrs = xml_text

    def set_time(self, path, time_modified):
        with self._lock:
            self._node(path).mtime = _time_text(time_modified)

    def remove(self, path):
        with self._lock:
            segments = self._segments(path)
            parent = self._find(segments[:-1])
            if parent is None or segments[-1] not in parent.children:
                raise KeyError(path)
            del parent.children[segments[-1]]

    def _node(self, path):
        node = self._find(self._segments(path))
        if node is None:
            raise KeyError(path)
        return node

    def get_file(self, path):
        """The file's bytes; None when there is no such file (or its contents were only counted)."""
        with self._lock:
            node = self._find(self._segments(path))
            return None if node is None or node.is_folder else node.data

    def get_attrs(self, path):
        with self._lock:
            return self._node(path).attrs

    def file_info(self, path):
        """{"is_folder", "size", "sha256", "time_modified", "attrs"} or None."""
        with self._lock:
            node = self._find(self._segments(path))
            if node is None:
                return None
            return {
                "is_folder": node.is_folder,
                "size": None if node.is_folder else node.size,
                "sha256": None if node.is_folder else node.sha256,
                "time_modified": node.mtime,
                "attrs": node.attrs,
            }

    def exists(self, path):
        with self._lock:
            return self._find(self._segments(path)) is not None

    def list(self, path):
        """Names in the folder, in the order a fileList reply gives them."""
        with self._lock:
            node = self._node(path)
            if not node.is_folder:
                raise NotADirectoryError(path)
            return [name for name in node.children]

    def web_file(self, address):
        """The bytes that the mail server's web interface serves at `address` (a percent-encoded
        path), or None. "/~account/path" serves a file outside the account's "private" folder;
        "/~account/protected/dirs/pwd/KEY/name" serves "private/dirs/name" when KEY is the share
        key of that file or of a folder above it inside "private"."""
        raw = address.split("/")
        if len(raw) < 3 or raw[0] or not raw[1].startswith("~"):
            return None
        account = urllib.parse.unquote(raw[1])
        names = [urllib.parse.unquote(s) for s in raw[2:]]
        key = None
        if names[0] == "protected":
            rest = names[1:]
            if len(rest) < 3 or rest[-3] != "pwd":
                return None
            key = rest[-2]
            names = ["private", *rest[:-3], rest[-1]]
        elif names[0] == "private":
            return None
        segments = [account, *names]
        with self._lock:
            node = self._find(segments)
            if node is None or node.is_folder:
                return None
            if key is not None and not any(_holds_key(self._find(segments[:n]), key) for n in range(2, len(segments) + 1)):
                return None
            return node.data

    def upload_area(self, url_id=None):
        """{upload id: Upload} of a session (the only session when url_id is None)."""
        with self._lock:
            if url_id is None:
                (url_id,) = self.sessions
            return dict(self.sessions[url_id].uploads)

    # --- command execution ----------------------------------------------------------------------

    @staticmethod
    def _response(cid, text=None, num=None):
        attrs = f' id="{xml_escape(cid)}"' if cid is not None else ""
        if text is not None:
            attrs += f' errorText="{xml_escape(text)}"'
        if num is not None:
            attrs += f' errorNum="{xml_escape(str(num))}"'
        return f"<response{attrs}/>"

    def _error_reply(self, cid, text, num):
        return f"<XIMSS>{self._response(cid, text, num)}</XIMSS>"

    def _run_command(self, el, session):
        cid = el.get("id")
        handler = getattr(self, "_cmd_" + el.tag, None)
        try:
            if handler is None:
                raise CommandError(ERR_UNKNOWN_COMMAND, el.tag)
            with self._lock:
                data = handler(el, session) or ""
        except CommandError as e:
            return self._response(cid, e.text, e.num)
        return data + self._response(cid)

    def _path_arg(self, el, attr, session):
        value = el.get(attr)
        if value is None:
            raise CommandError(ERR_MISSING_ATTR, attr)
        return self._segments(value, session.user)

    def _existing(self, segments):
        node = self._find(segments)
        if node is None:
            raise CommandError(ERR_NOT_FOUND)
        return node

    def _cmd_noop(self, el, session):
        return ""

    def _cmd_fileRead(self, el, session):
        node = self._existing(self._path_arg(el, "fileName", session))
        if node.is_folder:
            raise CommandError(ERR_IS_FOLDER)
        if node.data is None:
            raise CommandError(ERR_NOT_KEPT)
        text = base64.b64encode(node.data).decode("ascii")
        if self.base64_wrap:
            text = "\r\n".join(text[i : i + self.base64_wrap] for i in range(0, len(text), self.base64_wrap))
        return f'<fileData id="{xml_escape(el.get("id", ""))}"><base64>{text}</base64></fileData>'

    def _cmd_fileWrite(self, el, session):
        segments = self._path_arg(el, "fileName", session)
        text = _child_text(el, "base64")
        try:
            data = base64.b64decode("".join((text or "").split()), validate=True)
        except (binascii.Error, ValueError):
            raise CommandError(ERR_BAD_DATA) from None
        position = el.get("position")
        node = self._find(segments)
        if node is not None and node.is_folder:
            raise CommandError(ERR_IS_FOLDER)
        old = node.data if node is not None else b""
        if old is None:
            raise CommandError(ERR_NOT_KEPT)
        if position in (None, "", "0", "overwrite"):
            new = data
        elif position in ("new", "append", "end"):
            new = old + data
        elif position.isdigit():
            at = int(position)
            new = old[:at].ljust(at, b"\0") + data + old[at + len(data) :]
        else:
            raise CommandError(ERR_BAD_POSITION, position)
        self._place(segments, new, overwrite=True)

    def _cmd_fileAttrRead(self, el, session):
        node = self._existing(self._path_arg(el, "fileName", session))
        head = f'fileAttrData id="{xml_escape(el.get("id", ""))}" fileName="{xml_escape(el.get("fileName"))}"'
        if not node.attrs:
            return f"<{head}/>"
        return f"<{head}>{node.attrs}</fileAttrData>"

    def _cmd_fileList(self, el, session):
        directory = el.get("directory")
        segments = self._segments(directory, session.user) if directory else ["~" + session.user]
        node = self._existing(segments)
        if not node.is_folder:
            raise CommandError(ERR_NOT_FOLDER)
        lid = xml_escape(el.get("id", ""))
        out = []
        for name, child in node.children.items():
            if child.is_folder:
                out.append(f'<fileInfo id="{lid}" fileName="{xml_escape(name)}" timeModified="{child.mtime}" type="directory"/>')
            else:
                out.append(f'<fileInfo id="{lid}" fileName="{xml_escape(name)}" size="{child.size}" timeModified="{child.mtime}"/>')
        return "".join(out)

    def _cmd_fileCopy(self, el, session):
        source = self._existing(self._path_arg(el, "fileName", session))
        target = self._path_arg(el, "newName", session)
        if source.is_folder:
            raise CommandError(ERR_IS_FOLDER)
        self._place(target, source.data, el.get("overwrite") == "yes", size=source.size, sha256=source.sha256)

    def _cmd_fileRemove(self, el, session):
        segments = self._path_arg(el, "fileName", session)
        node = self._existing(segments)
        if len(segments) < 2:
            raise CommandError(ERR_BAD_NAME)
        if node.is_folder and node.children:
            raise CommandError(ERR_NOT_EMPTY)
        del self._find(segments[:-1]).children[segments[-1]]

    def _cmd_fileStore(self, el, session):
        upload_id = el.get("uploadID")
        if upload_id is None:
            raise CommandError(ERR_MISSING_ATTR, "uploadID")
        up = session.uploads.get(upload_id)
        if up is None:
            raise CommandError(ERR_UNKNOWN_UPLOAD, upload_id)
        segments = self._path_arg(el, "fileName", session)
        self._place(segments, up.data, el.get("overwrite") == "yes", size=up.size, sha256=up.sha256)

    def _cmd_clearUploaded(self, el, session):
        upload_id = el.get("uploadID")
        if upload_id is None:
            raise CommandError(ERR_MISSING_ATTR, "uploadID")
        session.uploads.pop(upload_id, None)

    def _cmd_messageSubmit(self, el, session):
        mail = el.find("EMail")
        if mail is None:
            raise CommandError(ERR_MISSING_ATTR, "EMail")
        mime = mail.find("MIME")
        self.mails.append(
            {
                "from": _child_text(mail, "From"),
                "to": _child_text(mail, "To"),
                "subject": _child_text(mail, "Subject"),
                "body": None if mime is None else (mime.text or ""),
                "mime": None if mime is None else dict(mime.attrib),
                "order": [c.tag for c in mail],
                "session_user": session.user,
            }
        )

    def _cmd_cliExecute(self, el, session):
        line = el.text or ""
        self.cli_commands.append(line)
        verdict = self.cli_handler(line) if self.cli_handler else None
        if verdict is not None:
            raise CommandError(verdict if isinstance(verdict, tuple) else (verdict, "500"))


def _holds_key(node, key):
    """Whether the item's "key" share attribute is `key` (an empty key opens nothing)."""
    if node is None or not node.attrs or not key:
        return False
    try:
        stored = ET.fromstring(f"<attrs>{node.attrs}</attrs>").findtext("key")
    except ET.ParseError:
        return False
    return stored is not None and secrets.compare_digest(stored.encode(), key.encode())


def _time_text(value):
    if value is None or isinstance(value, str):
        return value
    if isinstance(value, (int, float)):
        value = datetime.datetime.fromtimestamp(value, datetime.timezone.utc)
    if value.tzinfo is not None:
        value = value.astimezone(datetime.timezone.utc)
    return value.strftime(TIME_FORMAT)


# --- demo ---------------------------------------------------------------------------------------

DEMO_ACCOUNT = "~demo@example.test"
DEMO_SHARE_KEY = "demo-share-key"
DEMO_POLL_KEY = "demo-poll-key"
DEMO_INBOX_KEY = "demo-inbox-key"
DEMO_ALBUM_FOLDER = "Photos/Summer"
# Who asks on every sample record: the demo account itself, so the organizer mails land there.
_DEMO_ORGANIZER = {"organizer": "demo@example.test", "organizerName": "Demo Organizer"}

# A 1x1 transparent PNG, so the sample folder holds one image.
_PIXEL_PNG = base64.b64decode(
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg=="
)


def solid_png(rgb, size=8):
    """A square PNG of one colour (8-bit RGB, no interlace), small enough to build on the fly."""

    def chunk(tag, data):
        return struct.pack(">I", len(data)) + tag + data + struct.pack(">I", zlib.crc32(tag + data))

    rows = (b"\x00" + bytes(rgb) * size) * size  # filter byte 0 before every row
    header = struct.pack(">IIBBBBB", size, size, 8, 2, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b"")


# Documents that the signature request and the approval link to, each shared on its own under the
# sample key (a file inside a shared folder has no view page of its own).
_DEMO_DOCUMENTS = {
    "partner-nda.txt": "Partner NDA\n\nBoth parties keep each other's confidential information confidential.\n",
    "travel-budget-q3.csv": "trip,amount\npartner conference (Ann),1200\npartner conference (Bob),1200\n",
}


def _demo_document_url(name):
    """The address a browser opens: the view page under the web front's public prefix."""
    return f"{PUBLIC_PREFIX}/view/{DEMO_ACCOUNT}/private/Documents/{name}/pwd/{DEMO_SHARE_KEY}/"


# Office documents to open in the editor: one in the shared folder, one shared on its own.
DEMO_FOLDER_DOCUMENT = "Meeting notes.docx"
DEMO_FILE_DOCUMENT = "private/Team/Kick-off notes.docx"


def _blank_docx():
    """A blank word-processing document, the one the drop-folder page's "New Document" stores."""
    path = pathlib.Path(__file__).resolve().parents[2] / "scripts" / "make_blank_documents.py"
    found = importlib.util.spec_from_file_location("make_blank_documents", path)
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module.docx()


# The album's images, by file name, in display order.
_DEMO_ALBUM_IMAGES = {"lake.png": (37, 99, 235), "meadow.png": (22, 163, 74), "sunset.png": (234, 88, 12)}

# The sample records: route, record folder, record id, link key, what the page shows, record.
# Every record is asked by the demo organizer and guarded by its own key; the earlier responses
# give the inbox something to show.
DEMO_RECORDS = [
    (
        "poll", "ovaro-polls", "team-lunch", DEMO_POLL_KEY, "poll: vote on a day for the team lunch (Ann voted)",
        {
            "id": "team-lunch",
            "title": "Team lunch",
            "description": "Pick a day for the quarterly lunch.",
            "duration": 90,
            "location": "Canteen",
            # The mail server stores resolution codes in upper case.
            "resolveCode": "DEMO-RESOLVE",
            "allowSelfInvite": True,
            "slots": [
                {"id": "s1", "date": "2030-03-04", "time": "12:00", "endTime": "13:30"},
                {"id": "s2", "date": "2030-03-05", "time": "12:30", "endTime": "14:00"},
            ],
            "participants": [
                {
                    "email": "ann@example.test",
                    "name": "Ann",
                    "type": "required",
                    "internal": True,
                    "votes": {"s1": "preferred", "s2": "available"},
                    "responded": True,
                }
            ],
        },
    ),
    (
        "sign", "ovaro-signatures", "partner-nda", "demo-sign-key",
        "signature request: sign the partner NDA (Carol has co-signed)",
        {
            "title": "Partner NDA",
            "documentUrl": _demo_document_url("partner-nda.txt"),
            "requestedSigner": "guest@example.test",
            "status": "pending",
            "signatures": [
                {"email": "carol@example.test", "name": "Carol Counsel", "signedAt": "2025-05-12T09:15:00Z"},
            ],
        },
    ),
    (
        "book", "ovaro-bookings", "intro-call", "demo-book-key",
        "slot booking: pick one of four slots for an intro call (one already booked)",
        {
            "title": "Intro call",
            "duration": 30,
            "location": "Video call, link by mail",
            "slots": [
                {"id": "s1", "date": "2030-03-04", "time": "09:00", "endTime": "09:30"},
                {"id": "s2", "date": "2030-03-04", "time": "10:00", "endTime": "10:30"},
                {"id": "s3", "date": "2030-03-05", "time": "14:00", "endTime": "14:30"},
                {"id": "s4", "date": "2030-03-05", "time": "15:00", "endTime": "15:30"},
            ],
            "bookings": [
                {
                    "bookedAt": "2025-05-13T08:40:00Z",
                    "email": "dan@example.test",
                    "name": "Dan",
                    "slotId": "s2",
                    "topic": "Pricing questions",
                },
            ],
        },
    ),
    (
        "form", "ovaro-forms", "workshop-signup", "demo-form-key",
        "form: sign up for the workshop (name, e-mail, team, topics)",
        {
            "title": "Workshop sign-up",
            "description": "Tell us who is coming and what you would like to cover.",
            "fields": [
                {"name": "name", "label": "Your name", "type": "text", "required": True},
                {"name": "email", "label": "Email", "type": "email", "required": True},
                {"name": "team", "label": "Team"},
                {"name": "topics", "label": "Topics you would like covered", "type": "textarea"},
            ],
            "submissions": [
                {
                    "at": "2025-05-14T16:05:00Z",
                    "data": {
                        "email": "erin@example.test",
                        "name": "Erin",
                        "team": "Support",
                        "topics": "Shared folders and polls",
                    },
                },
            ],
        },
    ),
    (
        "rsvp", "ovaro-rsvps", "summer-party", "demo-rsvp-key", "RSVP: answer yes, maybe or no to the summer party",
        {
            "title": "Summer party",
            "when": "Friday 21 June 2030, 18:00",
            "location": "Roof terrace",
            "options": ["yes", "maybe", "no"],
            "responses": [
                {"answer": "yes", "at": "2025-05-15T11:20:00Z", "email": "ann@example.test"},
                {"answer": "maybe", "at": "2025-05-15T12:45:00Z", "email": "bob@example.test"},
            ],
        },
    ),
    (
        "rate", "ovaro-ratings", "kickoff-talk", "demo-rate-key", "star rating: rate the kick-off talk with a comment",
        {
            "title": "Kick-off talk",
            "prompt": "How useful was the kick-off talk?",
            "ratings": [
                {"at": "2025-05-16T10:00:00Z", "comment": "Clear and short.", "email": "ann@example.test", "stars": 5},
                {"at": "2025-05-16T10:30:00Z", "comment": "", "email": "bob@example.test", "stars": 4},
            ],
        },
    ),
    (
        "approve", "ovaro-approvals", "travel-budget", "demo-approve-key",
        "approval: approve or reject the travel budget (finance has approved; still open)",
        {
            "title": "Travel budget Q3",
            "description": "Two trips to the partner conference, 2,400 in total.",
            "documentUrl": _demo_document_url("travel-budget-q3.csv"),
            # Still open, so the page shows the form; the earlier decision shows in the inbox.
            "decision": "pending",
            "decisions": [
                {
                    "at": "2025-05-17T14:10:00Z",
                    "comment": "Fine by finance.",
                    "decision": "approved",
                    "email": "finance@example.test",
                },
            ],
        },
    ),
    (
        "album", "ovaro-albums", "summer-outing", "demo-album-key",
        "photo album: three pictures to rate and annotate (one rated, one with a note)",
        {
            "title": "Summer outing",
            "description": "Rate your favourites and leave a note.",
            "folderPath": DEMO_ALBUM_FOLDER,
            "images": [{"name": name} for name in _DEMO_ALBUM_IMAGES],
            "ratings": [{"at": "2025-05-18T09:00:00Z", "email": "ann@example.test", "image": "lake.png", "stars": 4}],
            "notes": [
                {
                    "at": "2025-05-18T09:01:00Z",
                    "email": "ann@example.test",
                    "image": "sunset.png",
                    "note": "This one for the calendar!",
                },
            ],
        },
    ),
]


def demo_pages():
    """(helper path, what it shows) of every guest page of the sample account; the paths are
    percent-encoded, ready for a browser or curl."""
    account = DEMO_ACCOUNT
    share = f"{account}/Shared/pwd/{DEMO_SHARE_KEY}"
    folder_doc = urllib.parse.quote(DEMO_FOLDER_DOCUMENT)
    file_doc = f"{account}/{urllib.parse.quote(DEMO_FILE_DOCUMENT)}/pwd/{DEMO_SHARE_KEY}/"
    pages = [
        (f"/view/{share}/", "shared folder view: the files of Shared"),
        (f"/upload/{share}/", "drop folder: upload files into Shared"),
        (f"/view/{account}/private/Team/Q1%20plan.txt/pwd/{DEMO_SHARE_KEY}/", "single shared file: Q1 plan.txt"),
        (f"/view/{file_doc}", "single shared document, with Open in Browser"),
        (f"/edit/{file_doc}", "the editor for that document: Save as .docx, Save as PDF, Close"),
        (f"/edit-in/{share}/{folder_doc}", f"editing {DEMO_FOLDER_DOCUMENT} of Shared: Save, Save as copy, Close"),
        (f"/view-in/{share}/{folder_doc}", f"{DEMO_FOLDER_DOCUMENT} of Shared in the editor, read-only"),
    ]
    for route, _, rid, key, what, _ in DEMO_RECORDS:
        pages.append((f"/{route}/{account}/{rid}/pwd/{key}/", what))
    pages += [
        (f"/poll-results/{account}/team-lunch/pwd/{DEMO_POLL_KEY}/", "poll results (resolution code DEMO-RESOLVE)"),
        (f"/poll-join/{account}/team-lunch/pwd/{DEMO_POLL_KEY}/", "self-invitation to the poll"),
        (f"/inbox/{account}/pwd/{DEMO_INBOX_KEY}", "inbox: a summary line per response to the records above but the album"),
    ]
    return pages


def seed_demo(fake):
    """A sample account: a shared folder open for viewing, uploads and editing, single shared files,
    a poll, one record of every feedback kind, a photo album and the inbox configuration."""
    fake.add_account("demo@example.test")
    shared = f"{DEMO_ACCOUNT}/Shared"
    fake.mkdir(
        shared,
        attrs_xml=f"<key>{DEMO_SHARE_KEY}</key><uploadEnabled>1</uploadEnabled><wopiEdit>1</wopiEdit>",
    )
    fake.put_file(f"{shared}/Welcome.txt", "Files dropped into this folder land in the demo account.\n")
    fake.put_file(f"{shared}/Budget 2025.csv", "item,amount\nrent,1200\nsnacks,45\n")
    fake.put_file(f"{shared}/pixel.png", _PIXEL_PNG)
    fake.put_file(f"{shared}/Budget 2025.csv.meta", "<meta/>")
    fake.mkdir(f"{shared}/Drafts")
    fake.put_file(f"{shared}/Drafts/outline.md", "# Outline\n\n- intro\n- plan\n")
    fake.put_file(f"{shared}/{DEMO_FOLDER_DOCUMENT}", _blank_docx())
    shared_file = f"<key>{DEMO_SHARE_KEY}</key><wopiEdit>0</wopiEdit>"
    fake.put_file(f"{DEMO_ACCOUNT}/private/Team/Q1 plan.txt", "Q1: ship the drop folder.\n", attrs_xml=shared_file)
    fake.put_file(
        f"{DEMO_ACCOUNT}/{DEMO_FILE_DOCUMENT}", _blank_docx(), attrs_xml=f"<key>{DEMO_SHARE_KEY}</key><wopiEdit>1</wopiEdit>"
    )
    for name, text in _DEMO_DOCUMENTS.items():
        fake.put_file(f"{DEMO_ACCOUNT}/private/Documents/{name}", text, attrs_xml=shared_file)
    for _, folder, rid, key, _, body in DEMO_RECORDS:
        record = {**body, **_DEMO_ORGANIZER, "accessPwd": key}
        fake.put_file(f"{DEMO_ACCOUNT}/private/{folder}/{rid}.json", json.dumps(record, indent=2))
    for name, rgb in _DEMO_ALBUM_IMAGES.items():
        fake.put_file(f"{DEMO_ACCOUNT}/{DEMO_ALBUM_FOLDER}/{name}", solid_png(rgb))
    fake.put_file(f"{DEMO_ACCOUNT}/private/ovaro-inbox/config.json", json.dumps({"accessPwd": DEMO_INBOX_KEY}))
