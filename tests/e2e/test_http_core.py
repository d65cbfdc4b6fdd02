"""The HTTP core against hostile and failing peers: HTTP/1.1 framing (RFC 9112), bounded chunk
metadata, HTTP/2 floods, handlers cancelled when their client goes, running out of descriptors, and
the memory that idle connections hold."""

import re
import resource
import socket
import struct
import threading
import time

import h2.config
import h2.connection
import h2.events
import hpack
import pytest

from clients import leave
from conftest import proc_status_kib, settled_rss, wait_for

HEALTH = b'{"service":"ovaro-gateway-helper","status":"ok"}'
JSON_HEAD = "POST /poll-join/x HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"


def read_until_closed(sock):
    data = b""
    try:
        while chunk := sock.recv(65536):
            data += chunk
    except ConnectionResetError:
        pass
    return data


def exchange(port, raw, timeout=5.0):
    """Sends `raw` and reads until the helper closes the connection."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(raw)
        return read_until_closed(s)


def statuses(data):
    return [int(code) for code in re.findall(rb"HTTP/1\.[01] (\d{3}) ", data)]


@pytest.mark.parametrize(
    "raw, want",
    [
        # The body of a request whose framing is unknown must not be read as a second request.
        (b"POST /health HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\nGET /health HTTP/1.1\r\nHost: x\r\n\r\n", [400]),
        (b"POST /health HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, identity\r\n\r\n0\r\n\r\n", [400]),
        (b"POST /health HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: identity\r\n\r\nGET /health HTTP/1.1\r\nHost: x\r\n\r\n", [400]),
        (b"POST /health HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: xchunked\r\n\r\nGET /health HTTP/1.1\r\nHost: x\r\n\r\n", [400]),
        (b"POST /health HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\nContent-Length: 0\r\n\r\n", [400]),
        (b"POST /health HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", [501]),
        (b"GET /health HTTP/1.1\r\nConnection: close\r\n\r\n", [400]),
        (b"GET /health HTTP/1.1\r\nHost: x\r\nHost: y\r\nConnection: close\r\n\r\n", [400]),
        (b"GET /health HTTP/1.0\r\n\r\n", [200]),
        (b"\r\nGET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", [200]),
        (b"GET /health HTTP/1.1\r\nHost: x\r\n\r\n\r\n\nGET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", [200, 200]),
        (b"GET http://helper.test/health HTTP/1.1\r\nHost: helper.test\r\nConnection: close\r\n\r\n", [200]),
        # A port is digits only; the parser must not hand what follows them on as a path.
        (b"GET http://h.example:80x/health HTTP/1.1\r\nHost: h.example\r\nConnection: close\r\n\r\n", [400]),
        # Valid chunk extensions and trailers pass.
        (
            (JSON_HEAD + "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n").encode()
            + b'5;a=b;c="d e"\r\n{"nam\r\n7\r\ne":"A"}\r\n0\r\nX-Check: 1\r\n\r\n',
            [400],  # the body passed its reader; the handler refuses the path "x"
        ),
    ],
    ids=[
        "gzip-smuggled-request",
        "chunked-then-identity",
        "identity",
        "xchunked",
        "gzip-with-length",
        "coding-under-chunked",
        "no-host",
        "two-hosts",
        "http10-without-host",
        "empty-line-before-request",
        "empty-lines-between-requests",
        "absolute-form",
        "absolute-form-bad-port",
        "chunk-extensions-and-trailers",
    ],
)
def test_framing(server, raw, want):
    data = exchange(server.port, raw)
    assert statuses(data) == want, data
    if want == [200]:
        assert data.endswith(HEALTH)


def test_http10_client_is_never_sent_100_continue(server):
    body = b'{"name":"A"}'
    head = f"POST /poll-join/x HTTP/1.0\r\nContent-Type: application/json\r\nContent-Length: {len(body)}\r\n"
    data = exchange(server.port, (head + "Expect: 100-continue\r\n\r\n").encode() + body)
    assert b"100 Continue" not in data
    assert data.startswith(b"HTTP/1.0 400 Bad Request\r\n")  # the handler's answer to the path "x"


def test_status_lines_carry_registered_phrases(server):
    data = exchange(server.port, b"GET /health HTTP/1.1\r\nHost: x\r\nX-Big: " + b"a" * 70000 + b"\r\n\r\n")
    assert data.startswith(b"HTTP/1.1 431 Request Header Fields Too Large\r\n")


@pytest.mark.parametrize(
    "start, endless",
    [(b"5;", b"a" * 65536), (b"0\r\nX-Trailer: ", b"a" * 65536)],
    ids=["chunk-extension", "trailer"],
)
def test_endless_chunk_metadata_is_refused(server, start, endless):
    """Answered 400 long before the client stops sending, and the bytes are not kept."""
    before = proc_status_kib(server.helper.proc.pid)
    with socket.create_connection(("127.0.0.1", server.port), timeout=10) as s:
        s.sendall((JSON_HEAD + "Transfer-Encoding: chunked\r\n\r\n").encode() + start)

        def flood():
            try:
                for _ in range(128):  # 8 MiB at most
                    s.sendall(endless)
            except OSError:
                pass

        sender = threading.Thread(target=flood)
        sender.start()
        data = read_until_closed(s)
        sender.join()
    assert statuses(data) == [400]
    assert proc_status_kib(server.helper.proc.pid) - before < 4096


def h2_frame(kind, flags, stream, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + struct.pack(">I", stream) + payload


PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + h2_frame(4, 0, 0)


def frames(data):
    out, i = [], 0
    while i + 9 <= len(data):
        length = int.from_bytes(data[i : i + 3], "big")
        out.append((data[i + 3], data[i + 9 : i + 9 + length]))
        i += 9 + length
    return out


def test_http2_flood_ends_with_goaway_and_no_log_line(server):
    before = server.log_text()
    with socket.create_connection(("127.0.0.1", server.port), timeout=10) as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.sendall(PREFACE)
        ping = h2_frame(6, 0, 0, b"12345678")
        try:
            for _ in range(200):
                s.sendall(ping * 100)
        except OSError:
            pass
        data = read_until_closed(s)
    goaways = [payload for kind, payload in frames(data) if kind == 7]
    assert goaways, "no GOAWAY before the close"
    assert int.from_bytes(goaways[-1][4:8], "big") == 11  # ENHANCE_YOUR_CALM
    # A request after it is logged; the flood before it is not.
    with socket.create_connection(("127.0.0.1", server.port)) as s:
        s.sendall(b"GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        s.recv(4096)
    server.wait_log("finished processing request")
    new = server.log_text()[len(before):]
    assert all("processing request" in line for line in new.splitlines()), new


ATTRS = "<key>k1</key><sealed>0</sealed>"


def logged_in(server, storage):
    """Logs the helper in; the connections it then keeps to the storage fake."""
    storage.put_file("~u@d/a.txt", b"x", attrs_xml=ATTRS)
    with socket.create_connection(("127.0.0.1", server.port)) as s:
        s.sendall(b"GET /debug/attr/~u@d/a.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        assert s.recv(4096).startswith(b"HTTP/1.1 200 ")
    return storage.open_connections


def test_reset_streams_abandon_their_storage_requests(server, storage):
    """Handlers of reset streams stop waiting on a stalled mail server: their connections to it are
    closed, not kept for reuse."""
    kept = logged_in(server, storage)
    before = server.log_text()
    count = 12
    storage.stall_next(count=count, kind="sync")
    sock = socket.create_connection(("127.0.0.1", server.port), timeout=10)
    conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True))
    conn.initiate_connection()
    ids = []
    for _ in range(count):
        sid = conn.get_next_available_stream_id()
        conn.send_headers(
            sid,
            [(":method", "GET"), (":path", "/debug/attr/~u@d/a.txt"), (":scheme", "http"), (":authority", "x")],
            end_stream=True,
        )
        ids.append(sid)
    sock.sendall(conn.data_to_send())
    storage.wait_stalled(count)
    for sid in ids:
        conn.reset_stream(sid)
    sock.sendall(conn.data_to_send())
    # The helper has dropped its side; the fake notices once it answers the held requests.
    storage.release()
    wait_for(lambda: storage.open_connections <= kept, what="the helper to close its storage connections")
    sock.close()
    # Nothing was answered, so nothing is logged as answered or failed.
    new = server.log_text()[len(before):]
    assert "finished processing request" not in new and "response failed" not in new
    logged_in(server, storage)  # the client still works


def test_client_closing_abandons_its_storage_request(server, storage):
    kept = logged_in(server, storage)
    count = 6
    storage.stall_next(count=count, kind="sync")
    clients = []
    for _ in range(count):
        s = socket.create_connection(("127.0.0.1", server.port))
        s.sendall(b"GET /debug/attr/~u@d/a.txt HTTP/1.1\r\nHost: x\r\n\r\n")
        clients.append(s)
    storage.wait_stalled(count)
    for s in clients:
        s.close()
    storage.release()
    wait_for(lambda: storage.open_connections <= kept, what="the helper to close its storage connections")


# Guest pages and the first storage command each sends.
ABANDONED_PAGES = [
    ("inbox", "/inbox/~o@x.test/pwd/k1"),
    ("rsvp page", "/rsvp/~o@x.test/r1/pwd/k1/"),
    ("poll page", "/poll/~o@x.test/p1/pwd/k1/"),
    ("album page", "/album/~o@x.test/a1/pwd/k1/"),
    ("folder view", "/view/~o@x.test/Docs/pwd/k1/"),
    ("drop folder", "/upload/~o@x.test/Docs/pwd/k1/"),
]


@pytest.mark.parametrize("how", ["close", "reset"])
@pytest.mark.parametrize("held", ["sync", "login"])
@pytest.mark.parametrize("name, target", ABANDONED_PAGES, ids=[n for n, _ in ABANDONED_PAGES])
def test_a_guest_who_leaves_is_no_storage_failure(server, storage, name, target, held, how):
    """A page whose guest leaves while its storage command (or the login before it) waits is cut
    short as a cancellation: at DEBUG, not as an outage at WARN, and never as "timed out"."""
    if held == "sync":
        logged_in(server, storage)
    storage.stall_next(kind=held)
    go = leave(server.port, target, how)
    storage.wait_stalled()
    go()
    if held == "sync":
        storage.wait_closed_while_stalled()  # the helper gave up the command and closed its connection
    # A login runs on to its end for the next call, whoever left.
    storage.release()
    wait_for(lambda: [line for line in server.log_text().splitlines() if "DEBUG" in line and "cancelled" in line],
             what="the cancellation's DEBUG line")
    log = server.log_text()
    assert not [line for line in log.splitlines() if re.search(r"Z +(WARN|ERROR) ", line)], log
    assert "timed out" not in log and "operation canceled" not in log


@pytest.mark.parametrize("held", ["sync", "login"])
def test_a_mail_server_that_does_not_answer_shows_at_warn(server, storage, held):
    """Every command (or the login) held: guests who give up once the mail server has left them
    unanswered for more than 5 s each leave a WARN that says so, though nothing else ends a
    request's storage command."""
    if held == "sync":
        logged_in(server, storage)
    guests = [(target, how) for _, target in ABANDONED_PAGES for how in ("close", "reset")]
    storage.stall_next(count=len(guests) if held == "sync" else 1, kind=held)
    leaving = [leave(server.port, target, how) for target, how in guests]
    storage.wait_stalled(len(guests) if held == "sync" else 1)
    time.sleep(5.5)
    for go in leaving:
        go()
    unanswered = re.compile(r"Z +WARN .*[:=] ?the mail server did not answer for \d+\.\d s; cancelled")

    def warned():
        return [line for line in server.log_text().splitlines() if unanswered.search(line)]

    wait_for(lambda: len(warned()) == len(guests), what="a WARN line for each guest")
    storage.release()
    log = server.log_text()
    assert not [line for line in log.splitlines() if re.search(r"Z +ERROR ", line)], log


def nofile(soft, hard):
    return lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))


def test_soft_open_file_limit_is_raised_to_the_hard_limit(run):
    run.write_config()
    helper = run.start(preexec_fn=nofile(256, 1024))
    run.wait_listening()
    with open(f"/proc/{helper.proc.pid}/limits") as f:
        line = next(l for l in f if l.startswith("Max open files"))
    assert line.split()[3:5] == ["1024", "1024"]


def test_out_of_descriptors_logs_once_and_keeps_serving(run):
    run.write_config()
    helper = run.start(preexec_fn=nofile(64, 64))
    run.wait_listening()
    request = b"GET /health HTTP/1.1\r\nHost: x\r\n\r\n"
    held = []
    for _ in range(80):  # more than the helper can hold; the rest wait in the backlog
        s = socket.create_connection(("127.0.0.1", run.port))
        s.sendall(request)
        held.append(s)
    run.wait_log("accept error: Too many open files")
    # Served connections go on being served while accepting fails.
    held[0].settimeout(5)
    assert held[0].recv(4096).startswith(b"HTTP/1.1 200 ")
    held[0].sendall(request)
    assert held[0].recv(4096).startswith(b"HTTP/1.1 200 ")
    # The accept loop retries every second; the episode is still one line.
    with pytest.raises(AssertionError):
        wait_for(lambda: run.log_text().count("accept error") > 1, timeout=2.5)
    for s in held[:60]:
        s.close()
    held[-1].settimeout(10)
    assert held[-1].recv(4096).startswith(b"HTTP/1.1 200 ")  # accepted once descriptors were free
    for s in held[60:]:
        s.close()
    assert run.log_text().count("accept error") == 1
    helper.close_stdin()
    assert helper.wait() == 0


H2_GET_HEALTH = h2_frame(
    1, 0x5, 1, hpack.Encoder().encode([(":method", "GET"), (":scheme", "http"), (":path", "/health"), (":authority", "x")])
)


def open_h2c(port):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(PREFACE + H2_GET_HEALTH)
    data = b""
    while not any(kind == 0 and payload == HEALTH for kind, payload in frames(data)):
        chunk = s.recv(65536)
        assert chunk, "closed"
        data += chunk
    s.sendall(h2_frame(4, 1, 0))  # SETTINGS ACK
    return s


def open_http1(port):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(b"GET /health HTTP/1.1\r\nHost: x\r\n\r\n")
    data = b""
    while not data.endswith(HEALTH):
        data += s.recv(65536)
    return s


@pytest.mark.parametrize("opener, most_kib", [(open_http1, 8), (open_h2c, 16)], ids=["http1", "h2c"])
def test_idle_connections_are_lean_and_their_memory_comes_back(run, opener, most_kib):
    run.write_config(level="info")  # as in service: requests are not logged
    pid, count = run.start().proc.pid, 1000
    run.wait_listening()
    # A first round pays what is paid once (arenas, the loops' own buffers, the trimming thread).
    for s in [opener(run.port) for _ in range(count)]:
        s.close()
    start = settled_rss(pid)
    socks = [opener(run.port) for _ in range(count)]
    held = settled_rss(pid)
    for s in socks:
        s.close()
    assert (held - start) / count <= most_kib
    # A burst three times as large, opened and closed: the resident size comes back.
    socks = [opener(run.port) for _ in range(3 * count)]
    for s in socks:
        s.close()
    wait_for(lambda: proc_status_kib(pid) - start < 32 * 1024, what="memory handed back after the burst")


def guests_who_leave(port, until, stay, every=0.5):
    """Guests of the pages above, one every `every` seconds until `until()` holds (or 30 s), each
    leaving after `stay` seconds, by closing its connection or resetting its stream in turn. Returns
    when the last has left, with the time `until` first held (None when it never did)."""
    pending = []
    started = time.monotonic()
    next_guest = started
    done_at = None
    n = 0
    while time.monotonic() - started < 30:
        now = time.monotonic()
        if done_at is None and until():
            done_at = now - started
        if done_at is not None and not pending:
            break
        if done_at is None and now >= next_guest:
            _, target = ABANDONED_PAGES[n % len(ABANDONED_PAGES)]
            pending.append((now + stay, leave(port, target, "close" if n % 2 == 0 else "reset")))
            next_guest += every
            n += 1
        for entry in [p for p in pending if p[0] <= now]:
            entry[1]()
            pending.remove(entry)
        time.sleep(0.05)
    return done_at


OUTAGE = re.compile(r"Z +WARN .*the mail server has not answered for \d+ s; \d+ commands waiting")


def test_an_outage_shows_though_every_guest_leaves_early(server, storage):
    """Every command held, guests who each give up after 2 s: no guest waits the 5 s that would make
    its own call the mail server's failure, yet the outage shows at WARN within seconds, once, and
    its end at INFO once the mail server answers again."""
    logged_in(server, storage)
    storage.stall_next(count=1000, kind="sync")
    warned_after = guests_who_leave(server.port, lambda: OUTAGE.search(server.log_text()), stay=2.0)
    assert warned_after is not None and warned_after <= 10, server.log_text()
    log = server.log_text()
    assert len(OUTAGE.findall(log)) == 1, log
    assert "did not answer for" not in log  # no guest's own call waited long enough to say so
    storage.clear_faults()
    storage.release()
    logged_in(server, storage)
    wait_for(lambda: re.search(r"Z +INFO .*the mail server answers again, after \d+ s without an answer",
                               server.log_text()), what="the INFO line of the outage's end")


def test_a_slow_mail_server_that_answers_is_no_outage(server, storage):
    """Every command answered in 1.5 s under steady load, half the guests leaving after 1 s: the
    mail server is slow, not silent, and no WARN is logged."""
    logged_in(server, storage)
    storage.command_delay = 1.5
    stop = time.monotonic() + 12

    answers = []

    def patient():
        with socket.create_connection(("127.0.0.1", server.port), timeout=10) as s:
            s.sendall(b"GET /debug/attr/~u@d/a.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
            answers.append(s.recv(4096)[:12])

    waiting = []

    def patients():  # the other half, alongside, wait for their answers
        while time.monotonic() < stop:
            waiting.append(threading.Thread(target=patient))
            waiting[-1].start()
            time.sleep(0.5)

    feeder = threading.Thread(target=patients)
    feeder.start()
    guests_who_leave(server.port, lambda: time.monotonic() >= stop, stay=1.0)
    feeder.join()
    for t in waiting:
        t.join()
    assert answers == [b"HTTP/1.1 200"] * len(waiting)
    log = server.log_text()
    assert not [line for line in log.splitlines() if re.search(r"Z +(WARN|ERROR) ", line)], log


def test_a_slow_login_is_seen_through_though_its_guests_leave(server, storage):
    """A login that takes the mail server 3 s, with guests who each give up after 2 s, one after
    another: the login runs to its end, its session is kept, and a later guest is served with it."""
    storage.put_file("~u@d/a.txt", b"x", attrs_xml=ATTRS)
    storage.login_delay = 3.0
    stop = time.monotonic() + 10
    guests_who_leave(server.port, lambda: time.monotonic() >= stop, stay=2.0, every=2.5)
    with socket.create_connection(("127.0.0.1", server.port), timeout=10) as s:
        s.sendall(b"GET /debug/attr/~u@d/a.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        assert s.recv(4096).startswith(b"HTTP/1.1 200 ")
    assert 1 <= len(storage.logins()) <= 2, [e["status"] for e in storage.logins()]
