"""The route table, its layers and readers, over HTTP/1.1 and HTTP/2 alike."""

import json
import re
import socket
import subprocess
import time

import pytest

from conftest import serve, wait_for

VARY = "origin, access-control-request-method, access-control-request-headers"
HEALTH = b'{"service":"ovaro-gateway-helper","status":"ok"}'


def assert_cors(reply):
    assert reply.header("access-control-allow-origin") == "*"
    assert reply.header("access-control-expose-headers") == "*"
    assert VARY in reply.header_all("vary")


def test_health_and_head(client):
    r = client.request("GET", "/health")
    assert (r.status, r.body, r.header("content-type")) == (200, HEALTH, "application/json")
    assert_cors(r)
    r = client.request("HEAD", "/health")
    assert (r.status, r.body, r.header("content-type")) == (200, b"", "application/json")
    assert_cors(r)


@pytest.mark.parametrize(
    "method, target, allow",
    [
        ("DELETE", "/health", "GET,HEAD"),
        ("POST", "/health", "GET,HEAD"),
        ("PUT", "/wopi/x", "GET,HEAD,POST"),
        ("POST", "/poll/x", "GET,HEAD,PUT"),
        ("GET", "/save-in/x", "POST"),
        ("PATCH", "/unsub", "GET,HEAD,POST"),
    ],
)
def test_other_methods_get_405_with_allow(client, method, target, allow):
    r = client.request(method, target)
    assert (r.status, r.body, r.header("allow")) == (405, b"", allow)
    assert_cors(r)


@pytest.mark.parametrize("target", ["/wopi/~a@b/x/pwd/k/files/0", "/nothing-here", "/health"])
def test_options_is_answered_by_the_cors_layer(client, target):
    r = client.request("OPTIONS", target, headers={"Origin": "http://x.test", "Access-Control-Request-Method": "PUT"})
    assert (r.status, r.body) == (200, b"")
    assert r.header("access-control-allow-origin") == "*"
    assert r.header("access-control-allow-methods") == "*"
    assert r.header("access-control-allow-headers") == "*"
    assert r.header("vary") == VARY
    assert r.header("access-control-expose-headers") is None
    assert r.header("access-control-allow-credentials") is None


@pytest.mark.parametrize("method", ["GET", "POST", "PUT"])
@pytest.mark.parametrize("target", ["/nothing-here", "/poll", "/poll/", "/debug/parse/", "/Health", "/health/"])
def test_fallback(client, method, target):
    r = client.request(method, target, body=b"" if method != "GET" else None)
    assert (r.status, r.body, r.header("content-type")) == (404, b"not found", "text/plain; charset=utf-8")
    assert_cors(r)


@pytest.mark.parametrize(
    "method, target, headers, body, status, text",
    [
        ("GET", "/wopi/%FF", {}, None, 400, "Invalid URL: Invalid UTF-8 in `path`"),
        ("GET", "/unsub", {}, None, 400, "Failed to deserialize query string: missing field `list`"),
        ("GET", "/unsub?list=a&email=b", {}, None, 400, "Failed to deserialize query string: missing field `sig`"),
        (
            "GET",
            "/wopi/x?access_token=a&access_token=b",
            {},
            None,
            400,
            "Failed to deserialize query string: duplicate field `access_token`",
        ),
        (
            "POST",
            "/rsvp/x",
            {"Content-Type": "text/plain"},
            b"email=a&answer=yes",
            415,
            "Form requests must have `Content-Type: application/x-www-form-urlencoded`",
        ),
        (
            "POST",
            "/poll-join/x",
            {"Content-Type": "text/plain"},
            b"{}",
            415,
            "Expected request with `Content-Type: application/json`",
        ),
        (
            "POST",
            "/poll-join/x",
            {"Content-Type": "application/json"},
            b"{not json",
            400,
            "Failed to parse the request body as JSON: ",
        ),
        (
            "POST",
            "/poll-join/x",
            {"Content-Type": "application/json"},
            b"{}",
            422,
            "Failed to deserialize the JSON body into the target type: ",
        ),
        (
            "POST",
            "/sign/x",
            {"Content-Type": "application/x-www-form-urlencoded"},
            b"name=a",
            422,
            "Failed to deserialize form body: ",
        ),
        (
            "POST",
            "/poll-join/x",
            {"Content-Type": "application/json"},
            b" " * 2_097_153,
            413,
            "Failed to buffer the request body: length limit exceeded",
        ),
    ],
    ids=["capture_not_utf8", "query_missing_first", "query_missing_sig", "query_duplicate", "form_type",
         "json_type", "json_syntax", "json_record", "form_record", "json_too_long"],
)
def test_reader_refusals(client, method, target, headers, body, status, text):
    r = client.request(method, target, body=body, headers=headers)
    assert r.status == status
    assert r.header("content-type") == "text/plain; charset=utf-8"
    assert r.text.startswith(text)
    assert_cors(r)


# Each request passes its route's reader and gets the handler's own answer: the empty 400 of a share
# path that does not parse (a reader's refusal would carry a text).
@pytest.mark.parametrize(
    "method, target, headers, body, status",
    [
        ("GET", "/poll/a", {}, None, 400),
        ("GET", "/convert/%2F?format=pdf", {}, None, 400),
        ("PUT", "/poll/x", {"Content-Type": "application/json; charset=utf-8"}, b'{"email":"a@b","votes":{}}', 400),
        ("POST", "/poll-join/x", {"Content-Type": "application/vnd.x+json"}, b'{"name":"A"}', 400),
        ("POST", "/album/x", {"Content-Type": "application/x-www-form-urlencoded"}, b"email=a%40b&image=i&x=1", 400),
        ("POST", "/save-in/~a@b/f/pwd/k/x.docx?temp=t", {"Content-Type": "application/octet-stream"}, b"hello", 400),
    ],
)
def test_requests_that_pass_their_readers_reach_the_handler(client, method, target, headers, body, status):
    r = client.request(method, target, body=body, headers=headers)
    assert (r.status, r.body) == (status, b"")
    assert_cors(r)


def test_trace_layer_masks_secrets_and_logs_5xx(server, storage, client):
    storage.put_file("~a@b.c/private/ovaro-polls/p1.json", "not JSON")  # the poll page answers 500
    r = client.request("GET", "/poll/~a@b.c/p1/pwd/SECRETKEY/x?access_token=TOKEN1&sig=SIG1&q=1")
    assert r.status == 500
    server.wait_log("response failed")
    log = server.log_text()
    for secret in ("SECRETKEY", "TOKEN1", "SIG1"):
        assert secret not in log
    version = "HTTP/1.1" if client.protocol == "http1" else "HTTP/2.0"
    span = f"request{{method=GET uri=/poll/~a@b.c/p1/pwd/***?access_token=***&sig=***&q=*** version={version}}}:"
    assert f"DEBUG {span} started processing request" in log
    assert re.search(re.escape(span) + r" finished processing request latency=\d+ ms status=500", log)
    assert re.search(
        r"ERROR " + re.escape(span) + r" response failed classification=Status code: 500 Internal Server Error latency=\d+ ms",
        log,
    )


@pytest.mark.parametrize(
    "target, hidden",
    [("/x/%2570wd/KEY1", "KEY1"), ("/x/pwd%2FKEY2", "KEY2"), ("/y?access%5Ftoken=KEY3", "KEY3")],
)
def test_hostile_targets_do_not_leak_keys(server, target, hidden):
    with socket.create_connection(("127.0.0.1", server.port)) as s:
        s.sendall(f"GET {target} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n".encode())
        assert s.recv(4096).startswith(b"HTTP/1.1 404")
    server.wait_log("finished processing request")
    assert hidden not in server.log_text()


def test_link_keys_in_every_spelling_stay_out_of_the_log(run, storage, client_class):
    """At the most verbose level: a key after "pwd" in any letter case or spelling, and an access
    token under any name that begins with it, are masked in the span and in the refusals' own lines."""
    serve(run, storage, level="trace")
    client = client_class(run.port)
    requests = [
        ("GET", "/poll/~a@b.c/p1/PWD/KEY1/", 400),  # the grammar wants "pwd": refused
        ("PUT", "/upload/~a@b.c/Drop/Pwd/KEY2/x.txt", 400),  # refused, and logged with its path
        ("GET", "/wopi/~a@b.c/f.docx/pwd/k/files/0?Access_Token=KEY3", 401),
        ("GET", "/x?ACCESS_TOKEN=KEY4&Sig=KEY5", 404),
        # The editing route logs its capture, decoded once, before it reads the share link.
        ("GET", "/edit-in/~a@b.c/Docs/pwd%252FKEY6/x.docx", 404),
        ("GET", "/edit-in/~a@b.c/Docs/pw%2564/KEY7/x.docx", 404),
        # Empty segments before the key, matrix parameters on "pwd", an escaped "/" inside the key.
        ("GET", "/poll/~a@b.c/p1/pwd//KEY8/", 404),
        ("GET", "/poll/~a@b.c/p1/pwd;x/KEY9/", 400),
        ("PUT", "/upload/~a@b.c/Drop/PWD;x/KEYA/x.txt", 400),
        ("GET", "/poll/~a@b.c/p1/pwd/K%2FKEYB/", 404),
        ("GET", "/poll/~a@b.c/p1/pwd/K%252FKEYC/", 404),
        ("GET", "/edit-in/~a@b.c/Docs/pwd/K%252FKEYD/x.docx", 400),
        # Token names that no reader takes, and ";" between pairs.
        ("GET", "/x?access_token%00=KEYE&access_token[]=KEYF", 404),
        ("GET", "/x?a=1;access_token=KEYG", 404),
    ]
    for method, target, status in requests:
        assert client.request(method, target, body=b"x" if method == "PUT" else None).status == status, target
    wait_for(lambda: run.log_text().count("finished processing request") == len(requests), what="the answers")
    log = run.log_text()
    # A refused spelling hides everything after its "pwd"; an accepted link everything from its key on.
    assert "/p1/PWD*** " in log and "Access_Token=***" in log and "url parse: missing pwd/<key> delimiter" in log
    # What precedes the key stays as received.
    assert "/p1/pwd//*** " in log and "/p1/pwd/*** " in log and "?access_token%00=***&access_token[]=***" in log
    assert "?a=*** " in log
    for key in (f"KEY{c}" for c in "123456789ABCDEFG"):
        assert key not in log, key


# Mangled copies of share links that the readers refuse, each with a key of its own: neither the
# span nor a handler's own line may show the key.
MANGLED_LINKS = [
    ("GET", "/poll/~a@b.c/p1/pwd%20/KEYM01/x"),
    ("GET", "/poll/~a@b.c/p1/pwd./KEYM02/x"),
    ("GET", "/poll/~a@b.c/p1/pwd%00/KEYM03/x"),
    ("GET", "/poll/~a@b.c/p1/;pwd/KEYM04/x"),
    ("GET", "/poll/~a@b.c/p1/pwd?/KEYM05/x"),
    ("GET", "/poll/~a@b.c/p1/%C1%B0wd/KEYM06/x"),  # an overlong "p"
    ("GET", "/poll/~a@b.c/p1/pwd\\KEYM07/x"),
    ("GET", "/poll/~a@b.c/p1/pwd%5CKEYM08/x"),
    ("GET", "/poll/~a@b.c/p1/pwd/./KEYM09/x"),
    ("GET", "/poll/~a@b.c/p1/pwd/%2E/KEYM10/x"),
    ("GET", "/poll/~a@b.c/p1/x%23pwd/KEYM11/x"),
    ("GET", "/wopi/~a@b.c/f.docx/pwd/k/files/0??access_token=KEYM12"),
    ("GET", "/wopi/~a@b.c/f.docx/pwd/k/files/0?a=b?access_token=KEYM13"),
    ("GET", "/wopi/~a@b.c/f.docx/pwd/k/files/0?+access_token=KEYM14"),
    ("GET", "/wopi/~a@b.c/f.docx/pwd/k/files/0?%20access_token=KEYM15"),
    ("GET", "/wopi/~a@b.c/f.docx/pwd/k/files/0?access_tokenKEYM16"),
    # Routes that log the path themselves: the editing route on entry, the upload its refusal.
    ("GET", "/edit-in/~a@b.c/Docs/pwd%20/KEYM17/x.docx"),
    ("PUT", "/upload/~a@b.c/Drop/pwd./KEYM18/x.txt"),
]


def test_mangled_share_links_keep_their_keys_out_of_the_log(run, storage, client_class):
    """A target that is no share link the readers accept is logged with everything after its first
    "pwd" hidden, and every query value but those of the plain names the routes read is hidden; a
    link that the readers accept still shows the file name that its route reads after the key."""
    storage.put_file("~a@b.c/private/ovaro-polls/p1.json", "not JSON")  # "pwd/./KEY" answers 500
    serve(run, storage, level="debug")
    client = client_class(run.port)
    accepted = [
        ("GET", "/edit-in/~a@b.c/Docs/pwd/KEYOK1/report.docx"),
        ("GET", "/convert/~a@b.c/f.docx/pwd/KEYOK2/x?format=pdf"),
    ]
    for method, target in MANGLED_LINKS + accepted:
        client.request(method, target, body=b"x" if method == "PUT" else None)
    total = len(MANGLED_LINKS) + len(accepted)
    wait_for(lambda: run.log_text().count("finished processing request") == total, what="the answers")
    log = run.log_text()
    assert [n for n in range(1, len(MANGLED_LINKS) + 1) if f"KEYM{n:02d}" in log] == []
    assert "uri=/poll/~a@b.c/p1/pwd*** " in log and "?a=*** " in log
    assert re.search(r"ERROR request\{method=GET uri=/poll/~a@b\.c/p1/pwd\*\*\* version=\S+\}: response failed", log)
    assert "url parse: missing pwd/<key> delimiter ip=127.0.0.1 path=/upload/~a@b.c/Drop/pwd***\n" in log
    # Accepted links: the file name that the route reads and a plain query value stay as received.
    assert "uri=/edit-in/~a@b.c/Docs/pwd/***/report.docx " in log
    assert "raw_path=~a@b.c/Docs/pwd/***/report.docx" in log
    assert "uri=/convert/~a@b.c/f.docx/pwd/***?format=pdf " in log
    assert "KEYOK" not in log


def test_error_lines_without_debug(run, storage):
    storage.put_file("~a@b/private/ovaro-polls/x.json", "not JSON")  # the poll page answers 500
    run.write_config(storage_url=storage.base_url, level="error")
    run.start()
    wait_for(lambda: run.log_files(), what="log file")
    port = run.port
    deadline = time.monotonic() + 10
    while True:
        try:
            with socket.create_connection(("127.0.0.1", port)) as s:
                s.sendall(b"GET /poll/~a@b/x/pwd/k/ HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
                assert s.recv(4096).startswith(b"HTTP/1.1 500")
                s.sendall(b"")
            break
        except ConnectionRefusedError:
            assert time.monotonic() < deadline
            time.sleep(0.05)
    with socket.create_connection(("127.0.0.1", port)) as s:
        s.sendall(b"GET /nothing HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        s.recv(4096)
    run.wait_log("response failed")
    lines = run.log_text().splitlines()
    assert len(lines) == 1
    assert re.match(r"^\S+Z ERROR response failed classification=Status code: 500 Internal Server Error latency=\d+ ms$",
                    lines[0])


def test_pipelined_requests_are_answered_in_order(server):
    with socket.create_connection(("127.0.0.1", server.port)) as s:
        s.sendall(
            b"GET /health HTTP/1.1\r\nHost: x\r\n\r\n"
            b"GET /nothing HTTP/1.1\r\nHost: x\r\n\r\n"
            b"HEAD /health HTTP/1.1\r\nHost: x\r\n\r\n"
            b"DELETE /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"
        )
        data = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    statuses = re.findall(rb"HTTP/1\.1 (\d{3}) ", data)
    assert statuses == [b"200", b"404", b"200", b"405"]
    assert data.count(HEALTH) == 1


def test_pipelined_answers_are_not_held_back(server):
    # Two small answers written one after the other: unless the second goes out at once, it waits
    # for the client's delayed acknowledgement of the first (about 40 ms on each round).
    rounds = 20
    with socket.create_connection(("127.0.0.1", server.port)) as s:
        started = time.monotonic()
        for _ in range(rounds):
            s.sendall(b"GET /health HTTP/1.1\r\nHost: x\r\n\r\n" * 2)
            data = b""
            while data.count(HEALTH) < 2:
                chunk = s.recv(65536)
                assert chunk
                data += chunk
        elapsed = time.monotonic() - started
    assert elapsed < rounds * 0.02, f"{rounds} pipelined pairs took {elapsed:.3f} s"


def test_connect_and_close_logs_nothing(server):
    before = server.log_text()
    for _ in range(3):
        socket.create_connection(("127.0.0.1", server.port)).close()
    with socket.create_connection(("127.0.0.1", server.port)) as s:
        s.sendall(b"PRI * HTTP/2.0\r\n")  # half a preface, then gone
    r = subprocess.run(["curl", "-s", f"http://127.0.0.1:{server.port}/health"], capture_output=True, timeout=10)
    assert r.stdout == HEALTH
    server.wait_log("finished processing request")
    new = server.log_text()[len(before):]
    assert all("processing request" in line for line in new.splitlines())


@pytest.mark.parametrize("flag", ["--http1.1", "--http2-prior-knowledge"])
def test_curl_agrees_on_both_protocols(server, flag):
    r = subprocess.run(
        ["curl", "-s", flag, "-o", "-", "-w", "\\n%{http_code} %{http_version}", f"http://127.0.0.1:{server.port}/health"],
        capture_output=True, timeout=10,
    )
    body, status = r.stdout.rsplit(b"\n", 1)
    assert body == HEALTH
    assert status == (b"200 1.1" if flag == "--http1.1" else b"200 2")


def test_upgrade_request_is_answered_as_http1(server):
    r = subprocess.run(["curl", "-s", "--http2", "-w", "\\n%{http_version}", f"http://127.0.0.1:{server.port}/health"],
                       capture_output=True, timeout=10)
    assert r.stdout == HEALTH + b"\n1.1"


def test_expect_continue_upload_answered_without_reading(server, tmp_path):
    big = tmp_path / "big.bin"
    big.write_bytes(b"x" * (8 * 1024 * 1024))
    r = subprocess.run(
        ["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-T", str(big), f"http://127.0.0.1:{server.port}/upload/~a@b/f/pwd/k/big.bin"],
        capture_output=True, timeout=20,
    )
    # The shared folder does not exist: the upload is refused before its body is read.
    assert r.stdout == b"404"
    # The connection is not reused for a half-read body; the next request still gets its answer.
    r = subprocess.run(["curl", "-s", f"http://127.0.0.1:{server.port}/health"], capture_output=True, timeout=10)
    assert r.stdout == HEALTH


def test_chunked_request_body_reaches_the_reader(server):
    with socket.create_connection(("127.0.0.1", server.port)) as s:
        s.sendall(
            b"POST /poll-join/~a@b/x/pwd/k/ HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n"
            b"5\r\n{\"nam\r\n9\r\ne\":\"Ann\"}\r\n0\r\n\r\n"
            b"GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"
        )
        data = b""
        while chunk := s.recv(65536):
            data += chunk
    # 404: the body was read and accepted, and the handler found no such poll.
    assert re.findall(rb"HTTP/1\.1 (\d{3}) ", data) == [b"404", b"200"]


@pytest.mark.parametrize(
    "raw",
    [
        b"GET /health HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab",
        b"POST /health HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
        b"GARBAGE\r\n\r\n",
    ],
)
def test_malformed_framing_is_refused(server, raw):
    with socket.create_connection(("127.0.0.1", server.port)) as s:
        s.sendall(raw)
        data = b""
        while chunk := s.recv(65536):
            data += chunk
    assert data.startswith(b"HTTP/1.1 400 ")


@pytest.fixture
def held_port(run):
    """Another socket listening on the helper's port until the test closes it."""
    holder = socket.socket()
    holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    holder.bind(("127.0.0.1", run.port))
    holder.listen()
    yield holder
    holder.close()


def test_bind_retries_then_serves(run, held_port):
    holder = held_port
    run.write_config()
    helper = run.start()
    run.wait_log("retry 2/5 in 2s", timeout=10)
    holder.close()
    run.wait_listening(timeout=10)
    log = run.log_text()
    assert f"WARN bind 127.0.0.1:{run.port} failed (Address already in use (os error 98)) — retry 1/5 in 2s" in log
    assert log.count("listen socket inherit flag cleared") >= 3
    r = subprocess.run(["curl", "-s", f"http://127.0.0.1:{run.port}/health"], capture_output=True, timeout=10)
    assert r.stdout == HEALTH
    helper.close_stdin()
    assert helper.wait() == 0


def test_port_that_stays_busy_ends_start_up(run, held_port):
    run.write_config()
    started = time.monotonic()
    helper = run.start()
    assert helper.wait(timeout=20) == 1
    assert 7 < time.monotonic() - started < 15
    assert helper.stderr_text().endswith("Error: Address already in use (os error 98)\n")
    assert run.log_text().count("— retry ") == 4
    assert "retry 4/5" in run.log_text()


def test_stdin_closed_during_bind_retries_exits_0(run, held_port):
    run.write_config()
    helper = run.start()
    run.wait_log("retry 1/5")
    helper.close_stdin()
    assert helper.wait() == 0
    assert "Error:" not in helper.stderr_text()


def test_a_start_is_awaited_on_the_helpers_own_listening_event(run):
    """Neither the log directory's name in the first line (tests name their directories after
    themselves) nor the event of a helper started before in the same log passes for the port
    accepting connections."""
    from clients import Http1Client

    run.log_dir = run.dir / "test_no_service_listening"
    run.write_config()
    for start in (1, 2):
        holder = socket.create_server(("127.0.0.1", run.port))
        helper = run.start()
        wait_for(lambda: run.log_text().count("— retry 1/5") == start, what="a failed bind")
        with pytest.raises(AssertionError):
            run.wait_listening(timeout=1)
        holder.close()
        run.wait_listening()
        assert Http1Client(run.port).request("GET", "/health").body == HEALTH
        helper.close_stdin()
        assert helper.wait() == 0
