"""PUT /upload/*path through the binary against the storage fake, over HTTP/1.1 and h2c: the order
of its checks, every answer, the collision policies, the byte limit while streaming, and the one
clearing of the upload area after every streamed upload."""

import json
import re
import xml.etree.ElementTree as ET

import pytest

from conftest import config_text, leave_while_held, wait_for

OWNER = "owner@example.test"
ACCOUNT = "~" + OWNER
KEY = "K1"
OPEN = f"<key>{KEY}</key><uploadEnabled>1</uploadEnabled>"
DROP = f"/upload/{ACCOUNT}/Drop/pwd/{KEY}"
MIB = 1 << 20
PLAIN = "text/plain; charset=utf-8"


@pytest.fixture
def server(request, run, storage):
    """The helper with a 1 MiB upload limit, "rename" collisions and a folder Drop open for
    uploads; indirect parameters change the collision policy and the per-address minute limit."""
    settings = {"collision": "rename", "per_ip_per_minute": 60, **getattr(request, "param", {})}
    text = config_text(run.port, run.log_dir, run.state_path, storage_url=storage.base_url)
    text = text.replace("max_upload_mb = 100", "max_upload_mb = 1")
    text = text.replace('collision = "rename"', f'collision = "{settings["collision"]}"')
    text = text.replace("per_ip_per_minute = 60", f"per_ip_per_minute = {settings['per_ip_per_minute']}")
    run.write_config(text)
    storage.add_account(OWNER)
    storage.mkdir(f"{ACCOUNT}/Drop", attrs_xml=OPEN)
    run.helper = run.start()
    run.wait_listening()
    return run


def steps(storage):
    """What the helper asked of the storage fake after logging in, in order: (command, upload id,
    file name) for commands and ("UPLOAD", upload id, part file name) for uploads."""
    out = []
    for e in storage.entries():
        if e["kind"] == "sync":
            el = ET.fromstring(e["document"])[0]
            out.append((el.tag, el.get("uploadID"), el.get("fileName")))
        elif e["kind"] == "upload":
            out.append(("UPLOAD", e["path"].rsplit("/", 1)[1], e["upload"].filename))
    return out


def put(client, name, body=b"hello", folder=DROP, **kw):
    return client.request("PUT", f"{folder}/{name}", body=body, **kw)


def wait_event(run, level, text):
    """Waits for a log event of `level` whose message and fields begin with `text` (the request
    span stands between the two)."""
    pattern = re.compile(rf"^\S+ +{level} .*?: {re.escape(text)}", re.M)
    return wait_for(lambda: pattern.search(run.log_text()), what=f"{level} {text!r}")


def assert_plain(reply, status, text):
    assert (reply.status, reply.body.decode(), reply.header("content-type")) == (status, text, PLAIN)


def test_stores_the_body_and_answers_201(server, storage, client):
    body = bytes(range(256)) * 300
    reply = put(client, "Q1%20report.pdf", body)

    assert reply.status == 201 and reply.header("content-type") == "application/json"
    assert reply.body == b'{"bytes":76800,"ok":true,"stored":"Q1 report.pdf"}'
    assert storage.get_file(f"{ACCOUNT}/Drop/Q1 report.pdf") == body
    pid = server.helper.proc.pid
    (upload_id,) = {s[1] for s in steps(storage) if s[1]}
    assert re.fullmatch(rf"gw-{pid}-\d+", upload_id)
    assert steps(storage) == [
        ("fileAttrRead", None, f"{ACCOUNT}/Drop"),
        ("UPLOAD", upload_id, "Q1 report.pdf"),
        ("fileStore", upload_id, f"{ACCOUNT}/Drop/Q1 report.pdf"),
        ("clearUploaded", upload_id, None),
    ]
    assert storage.upload_area() == {}
    wait_event(
        server,
        "INFO",
        f"upload ok (streaming) ip=127.0.0.1 folder={ACCOUNT}/Drop file=Q1 report.pdf bytes=76800 "
        f"upload_id={upload_id}"
    )


def test_upload_ids_count_up_within_the_process(server, storage, client):
    for name in ("a.txt", "b.txt", "c.txt"):
        assert put(client, name).status == 201
    ids = [s[1] for s in steps(storage) if s[0] == "UPLOAD"]
    numbers = [int(i.rsplit("-", 1)[1]) for i in ids]
    assert numbers == sorted(numbers) and len(set(numbers)) == 3
    assert {i.rsplit("-", 1)[0] for i in ids} == {f"gw-{server.helper.proc.pid}"}


def test_a_body_without_declared_length_is_streamed_and_reports_zero_bytes(server, storage, client):
    body = b"x" * (MIB - 7)
    reply = put(client, "big.bin", body, length=False)
    assert (reply.status, json.loads(reply.body)) == (201, {"bytes": 0, "ok": True, "stored": "big.bin"})
    assert storage.get_file(f"{ACCOUNT}/Drop/big.bin") == body


def test_rename_stores_numbered_candidates_of_the_base_name(server, storage, client):
    stored = [json.loads(put(client, "report.pdf").body)["stored"] for _ in range(3)]
    assert stored == ["report.pdf", "report-1.pdf", "report-2.pdf"]
    assert storage.list(f"{ACCOUNT}/Drop") == stored
    # Renaming retries the store; the body went up once.
    assert [s[0] for s in steps(storage)].count("UPLOAD") == 3


def test_rename_gives_up_after_one_hundred_names(server, storage, client):
    for name in ["notes."] + [f"notes.-{n}" for n in range(1, 100)]:
        storage.put_file(f"{ACCOUNT}/Drop/{name}", b"old")
    assert_plain(put(client, "notes."), 409, "file exists")
    stores = [s[2] for s in steps(storage) if s[0] == "fileStore"]
    assert stores == [f"{ACCOUNT}/Drop/notes."] + [f"{ACCOUNT}/Drop/notes.-{n}" for n in range(1, 100)]
    assert [s[0] for s in steps(storage)][-1] == "clearUploaded"
    assert storage.upload_area() == {}


@pytest.mark.parametrize("server", [{"collision": "reject"}], indirect=True)
def test_reject_answers_409_and_clears_the_upload(server, storage, client):
    assert put(client, "report.pdf", b"first").status == 201
    storage.clear_journal()
    assert_plain(put(client, "report.pdf", b"second"), 409, "file exists")
    assert [s[0] for s in steps(storage)] == ["fileAttrRead", "UPLOAD", "fileStore", "clearUploaded"]
    assert storage.get_file(f"{ACCOUNT}/Drop/report.pdf") == b"first"
    assert storage.upload_area() == {}


# Refusals before any byte moves: (target, extra headers, status, body, storage steps taken).
REFUSALS = [
    ("no-account", "/upload/owner/Drop/pwd/K1/a.txt", {}, 400, "bad url", []),
    ("no-pwd", f"/upload/{ACCOUNT}/Drop/a.txt", {}, 400, "bad url", []),
    ("dot-dot-folder", f"/upload/{ACCOUNT}/Drop/%2E%2E/x/pwd/K1/a.txt", {}, 400, "bad url", []),
    ("dot-dot-twice-encoded", f"/upload/{ACCOUNT}/Drop/%252E%252E/pwd/K1/a.txt", {}, 400, "bad url", []),
    ("backslash-folder", f"/upload/{ACCOUNT}/Drop%5C..%5Cx/pwd/K1/a.txt", {}, 400, "bad url", []),
    ("control-in-account", "/upload/~owner%01@example.test/Drop/pwd/K1/a.txt", {}, 400, "bad url", []),
    ("empty-name", f"{DROP}/", {}, 400, "filename required", []),
    ("name-with-slash", f"{DROP}/sub/a.txt", {}, 400, "bad filename", []),
    ("name-dot-dot", f"{DROP}/..", {}, 400, "bad filename", []),
    ("name-backslash", f"{DROP}/a%5Cb.txt", {}, 400, "bad filename", []),
    ("name-control", f"{DROP}/a%01b.txt", {}, 400, "bad filename", []),
    ("name-leading-dot", f"{DROP}/..x", {}, 400, "bad filename", []),
    ("name-reserved", f"{DROP}/con.txt", {}, 400, "bad filename", []),
    ("name-hidden-meta", f"{DROP}/a.txt.meta", {}, 400, "bad filename", []),
    ("name-index-switch", f"{DROP}/allow_index", {}, 400, "bad filename", []),
    ("name-system", f"{DROP}/$x.txt", {}, 400, "bad filename", []),
    # Stored without trailing blanks and dots, these would name the folder itself.
    ("name-blank", f"{DROP}/%20", {}, 400, "bad filename", []),
    ("name-blank-dot", f"{DROP}/%20.", {}, 400, "bad filename", []),
    # No XML document can carry U+FFFE or U+FFFF.
    ("name-noncharacter-fffe", f"{DROP}/a%EF%BF%BE.txt", {}, 400, "bad filename", []),
    ("name-noncharacter-ffff", f"{DROP}/a%EF%BF%BF.txt", {}, 400, "bad filename", []),
    ("name-too-long", f"{DROP}/{'n' * 300}", {}, 400, "name too long", []),
    ("name-denylisted", f"{DROP}/photo.EXE", {}, 403, "extension denylisted", []),
    ("folder-missing", f"/upload/{ACCOUNT}/Gone/pwd/K1/a.txt", {}, 404, "", ["fileAttrRead"]),
    ("wrong-key", f"/upload/{ACCOUNT}/Drop/pwd/K2/a.txt", {}, 403, "", ["fileAttrRead"]),
    ("empty-key", f"/upload/{ACCOUNT}/Drop/pwd//a.txt", {}, 403, "", ["fileAttrRead"]),
]


@pytest.mark.parametrize("target, headers, status, text, taken", [r[1:] for r in REFUSALS], ids=[r[0] for r in REFUSALS])
def test_refusals_before_the_upload(server, storage, client, target, headers, status, text, taken):
    reply = client.request("PUT", target, body=b"data", headers=headers)
    assert_plain(reply, status, text)
    assert [s[0] for s in steps(storage)] == taken


@pytest.mark.parametrize(
    "attrs, status, text",
    [
        ("<key>K1</key>", 403, ""),
        ("<key>K1</key><uploadEnabled>0</uploadEnabled>", 403, ""),
        ("<key>K1</key><uploadEnabled>1</uploadEnabled><sealed>1</sealed>", 403, ""),
        ("<uploadEnabled>1</uploadEnabled>", 403, ""),
        ("<key>K1</key><uploadEnabled>1</uploadEnabled><expiresAt>2001-01-01T00:00:00Z</expiresAt>", 410, "link expired"),
        ("<key>K1</key><uploadEnabled>1</uploadEnabled><expiresAt>2999-01-01T00:00:00Z</expiresAt>", 201, None),
    ],
    ids=["uploads-off", "uploads-zero", "sealed", "no-key", "expired", "expires-later"],
)
def test_share_policy(server, storage, client, attrs, status, text):
    storage.set_attrs(f"{ACCOUNT}/Drop", attrs)
    reply = put(client, "a.txt")
    if text is None:
        assert reply.status == status
    else:
        assert_plain(reply, status, text)
        assert [s[0] for s in steps(storage)] == ["fileAttrRead"]


def test_share_at_the_account_root(server, storage, client):
    storage.set_attrs(ACCOUNT, OPEN)
    assert json.loads(put(client, "top.txt", folder=f"/upload/{ACCOUNT}/pwd/{KEY}").body)["stored"] == "top.txt"
    assert storage.get_file(f"{ACCOUNT}/top.txt") == b"hello"


def test_the_path_is_decoded_twice(server, storage, client):
    reply = put(client, "a%2541.txt")
    assert json.loads(reply.body)["stored"] == "aA.txt"


def test_limit_on_declared_length(server, storage, client):
    assert put(client, "edge.bin", b"e" * MIB).status == 201
    storage.clear_journal()
    assert_plain(put(client, "over.bin", b"o" * (MIB + 1)), 413, "too large")
    assert steps(storage) == []


def test_limit_while_streaming_clears_the_upload(server, storage, client):
    reply = put(client, "over.bin", b"o" * (MIB + 70_000), length=False)
    assert_plain(reply, 413, "too large")
    wait_for(lambda: [s[0] for s in steps(storage)] == ["fileAttrRead", "UPLOAD", "clearUploaded"],
             what="the upload area to be cleared")
    assert storage.exists(f"{ACCOUNT}/Drop/over.bin") is False
    wait_event(server, "WARN", f"upload_stream failed: upload exceeded {MIB} bytes")


@pytest.mark.parametrize(
    "fault, log",
    [
        (lambda s: s.fail_command("disk full", num="600", command="fileStore"), "fileStore failed: cgp 600:disk full"),
        (lambda s: s.fail_status(503, command="fileStore"), "fileStore failed: invalid XML response: HTTP 503"),
        (lambda s: s.fail_status(500, b"broken", kind="upload"), "upload_stream failed: invalid XML response: UPLOAD HTTP 500"),
    ],
    ids=["store-reported", "store-http", "upload-http"],
)
def test_storage_failures_after_streaming_answer_500_and_clear(server, storage, client, fault, log):
    fault(storage)
    assert_plain(put(client, "a.txt"), 500, "")
    names = [s[0] for s in steps(storage)]
    assert names[-1] == "clearUploaded" and names.count("clearUploaded") == 1
    assert storage.upload_area() == {}
    wait_event(server, "WARN", log)


def test_attribute_read_failure_answers_500(server, storage, client):
    storage.fail_status(503, command="fileAttrRead")
    assert_plain(put(client, "a.txt"), 500, "")
    wait_event(server, "WARN", "ximss error on fileAttrRead: invalid XML response: HTTP 503")
    assert [s[0] for s in steps(storage)] == ["fileAttrRead"]


# Two faults at once: the step that comes first answers. (target, body size, status, body)
ORDER = [
    ("path-before-size-and-name", "/upload/nope/pwd/K1/photo.exe", MIB + 1, 400, "bad url"),
    ("empty-name-before-size", f"{DROP}/", MIB + 1, 400, "filename required"),
    ("size-before-name", f"{DROP}/photo.exe", MIB + 1, 413, "too large"),
    ("name-before-share", f"/upload/{ACCOUNT}/Gone/pwd/K1/..x", 1, 400, "bad filename"),
    ("denylist-before-share", f"/upload/{ACCOUNT}/Drop/pwd/K2/run.bat", 1, 403, "extension denylisted"),
]


@pytest.mark.parametrize("target, size, status, text", [o[1:] for o in ORDER], ids=[o[0] for o in ORDER])
def test_step_order(server, storage, client, target, size, status, text):
    assert_plain(client.request("PUT", target, body=b"o" * size), status, text)
    assert steps(storage) == []


def test_refusal_log_lines(server, storage, client):
    put(client, "x", folder=f"/upload/{OWNER}/Drop/pwd/SECRET-KEY")
    put(client, "..x")
    put(client, "a.txt", folder=f"/upload/{ACCOUNT}/Drop/%252E%252E/pwd/SECRET-KEY")
    wait_event(server, "WARN", 
        "url parse: expected ~user@domain segment ip=127.0.0.1 path=/upload/owner@example.test/Drop/pwd***"
    )
    wait_event(server, "WARN", "reject filename: LeadingDot ip=127.0.0.1")
    wait_event(server, "WARN", f"url parse: unsafe path segment ip=127.0.0.1 path=/upload/{ACCOUNT}/Drop/../pwd***")
    assert "SECRET-KEY" not in server.log_text()


@pytest.mark.parametrize("server", [{"per_ip_per_minute": 2}], indirect=True)
def test_rate_limit_comes_first_and_follows_the_forwarded_address(server, storage, client):
    forwarded = {"cf-connecting-ip": "203.0.113.9"}
    assert put(client, "a.txt", headers=forwarded).status == 201
    assert put(client, "b.txt", headers=forwarded).status == 201
    # Refused before the path is looked at, so a malformed path is answered 429 too.
    assert_plain(client.request("PUT", "/upload/garbage", body=b"x", headers=forwarded), 429, "rate limit")
    wait_event(server, "WARN", "rate limited ip=203.0.113.9 denial=PerIpMinute")
    # The peer's own window is another one; a value that is not an address counts as absent.
    assert put(client, "c.txt", headers={"cf-connecting-ip": "not-an-ip"}).status == 201
    assert put(client, "d.txt").status == 201
    assert_plain(put(client, "e.txt"), 429, "rate limit")
    wait_event(server, "WARN", "rate limited ip=127.0.0.1 denial=PerIpMinute")
    assert storage.list(f"{ACCOUNT}/Drop") == ["a.txt", "b.txt", "c.txt", "d.txt"]


def test_an_abandoned_upload_still_releases_its_area(server, storage):
    """A client that resets its stream mid-upload cancels the handler; the upload area it opened in
    the storage session is cleared all the same, exactly once."""
    import socket

    import h2.config
    import h2.connection

    sock = socket.create_connection(("127.0.0.1", server.port), timeout=10)
    conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True))
    conn.initiate_connection()
    sid = conn.get_next_available_stream_id()
    conn.send_headers(
        sid,
        [(":method", "PUT"), (":path", f"{DROP}/gone.bin"), (":scheme", "http"), (":authority", "x"),
         ("content-length", str(MIB))],
    )
    conn.send_data(sid, b"x" * 16384)
    sock.sendall(conn.data_to_send())
    wait_for(lambda: [s for s in steps(storage) if s[0] == "UPLOAD"], what="the upload to reach the fake")
    conn.reset_stream(sid)
    sock.sendall(conn.data_to_send())
    wait_for(lambda: [s for s in steps(storage) if s[0] == "clearUploaded"], what="the upload area's release")
    sock.close()
    [(_, upload_id, _)] = [s for s in steps(storage) if s[0] == "UPLOAD"]
    assert [s for s in steps(storage) if s[0] == "clearUploaded"] == [("clearUploaded", upload_id, None)]
    assert not storage.exists(f"{ACCOUNT}/Drop/gone.bin")


def test_a_guest_who_leaves_during_the_store_is_no_storage_failure(server, storage):
    """The whole body is in and the store waits on the mail server when the guest closes: the
    store is cut short as a cancellation (DEBUG), and the upload area is still released once."""
    raw = f"PUT {DROP}/late.txt HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello".encode()
    leave_while_held(server.port, storage, raw, "fileStore")
    storage.wait_closed_while_stalled()
    storage.release()
    wait_for(lambda: [s for s in steps(storage) if s[0] == "clearUploaded"], what="the upload area's release")
    wait_event(server, "DEBUG", "fileStore failed: cancelled")
    assert not re.search(r"Z +(WARN|ERROR) ", server.log_text()), server.log_text()
