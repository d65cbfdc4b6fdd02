"""The WOPI host of single shared files ("/wopi/*path"): the editor's sequence against the storage
fake with exact replies and storage documents, every refusal, the rate limit, the byte limit and
the download headers of GetFile."""

import datetime
import hashlib
import json
import os
import re
import urllib.parse

import pytest

from conftest import wait_for
from wopi_client import (DOCX, RFC3339_UTC, Wopi, assert_bare, assert_released_once, attr_read_doc, clear_doc,
                         compact, documents, read_doc, share_attrs, store_doc, wait_line)

ACCOUNT = "~owner@example.test"
KEY = "K1-x"
PATH = f"{ACCOUNT}/Docs/Q1 report.docx"
SRC = f"/wopi/{ACCOUNT}/Docs/Q1%20report.docx/pwd/{KEY}/files/0"
MIB = 1 << 20


def file_info(name, data, key, save, prefix="guest"):
    return compact({
        "BaseFileName": name,
        "Size": len(data),
        "Version": hashlib.sha256(data).hexdigest()[:16],
        "OwnerId": "cgp:owner@example.test",
        "UserId": f"{prefix}:{hashlib.sha256(key.encode()).hexdigest()[:8]}",
        "UserFriendlyName": "External guest",
        "UserCanWrite": True,
        "UserCanNotWriteRelative": True,
        "DisableCopy": False,
        "DisablePrint": False,
        "SupportsUpdate": save,
        "SupportsLocks": False,
    })


def test_editor_sequence(server, storage, client):
    first = b"PK\x03\x04 first version"
    storage.put_file(PATH, first, attrs_xml=share_attrs(KEY, wopiEdit="1"))
    wopi = Wopi(client, SRC, KEY)

    r = wopi.check_file_info()
    assert (r.status, r.header("content-type"), r.body) == (200, "application/json", file_info("Q1 report.docx", first, KEY, True))
    r = wopi.get_file()
    assert (r.status, r.body) == (200, first)
    assert r.header("content-type") == DOCX
    assert r.header("x-content-type-options") == "nosniff"
    assert r.header("content-security-policy") == "sandbox"
    assert r.header("content-disposition") == 'attachment; filename="Q1 report.docx"'
    assert documents(storage) == [attr_read_doc(PATH), read_doc(PATH)] * 2

    # The save: whatever the override and lock headers say, the body replaces the file.
    storage.clear_journal()
    second = os.urandom(300_000)
    r = wopi.put_file(second, headers={"X-WOPI-Override": "LOCK", "X-WOPI-Lock": "L1"})
    assert (r.status, r.header("content-type")) == (200, "application/json")
    reply = json.loads(r.body)
    assert list(reply) == ["LastModifiedTime"] and RFC3339_UTC.fullmatch(reply["LastModifiedTime"])
    assert storage.get_file(PATH) == second
    [up] = storage.uploads
    assert re.fullmatch(rf"wopi-{server.helper.proc.pid}-\d+", up.upload_id)
    assert (up.filename, up.size, up.chunked) == ("Q1 report.docx", len(second), False)
    assert documents(storage) == [attr_read_doc(PATH), store_doc(up.upload_id, PATH, True), clear_doc(up.upload_id)]
    assert_released_once(storage)
    wait_line(server, f"wopi PutFile ip=127.0.0.1 file={PATH} bytes=300000 upload_id={up.upload_id}")

    r = wopi.check_file_info()
    assert r.body == file_info("Q1 report.docx", second, KEY, True)
    wait_line(server, f"wopi CheckFileInfo ip=127.0.0.1 file={PATH} save=true")
    wait_line(server, f"wopi GetFile ip=127.0.0.1 file={PATH} bytes={len(first)}")
    assert KEY not in server.log_text()

    # A second save answers a time that does not go back.
    later = json.loads(wopi.put_file(b"third").body)["LastModifiedTime"]
    assert datetime.datetime.fromisoformat(later) >= datetime.datetime.fromisoformat(reply["LastModifiedTime"])


@pytest.mark.parametrize(
    "name, data, media_type, disposition",
    [
        ("Report.DOCX", b"x", DOCX, 'attachment; filename="Report.DOCX"'),
        ("README", b"", "application/octet-stream", 'attachment; filename="README"'),
        (".profile", b"p", "application/octet-stream", 'attachment; filename=".profile"'),
        ("page.html", b"<script>parent.x=1</script>", "text/html", 'attachment; filename="page.html"'),
        ("r\u00e9sum\u00e9 \"1\".svg", b"<svg/>", "image/svg+xml",
         "attachment; filename=\"r_sum_ \\\"1\\\".svg\"; filename*=UTF-8''r%C3%A9sum%C3%A9%20%221%22.svg"),
    ],
)
def test_get_file_types_and_download_headers(server, storage, client, name, data, media_type, disposition):
    storage.put_file(f"{ACCOUNT}/{name}", data, attrs_xml=share_attrs(KEY))
    wopi = Wopi(client, f"/wopi/{ACCOUNT}/{urllib.parse.quote(name)}/pwd/{KEY}/files/0", KEY)
    r = wopi.get_file()
    assert (r.status, r.body, r.header("content-type")) == (200, data, media_type)
    assert r.header("content-disposition") == disposition
    assert (r.header("x-content-type-options"), r.header("content-security-policy")) == ("nosniff", "sandbox")
    # View-only share: described as not saveable, still writable for the editor's own save-as.
    r = wopi.check_file_info()
    assert r.body == file_info(name, data, KEY, False)


def test_contents_is_read_off_the_captured_path(server, storage, client):
    storage.put_file(f"{ACCOUNT}/a.txt", b"abc", attrs_xml=share_attrs(KEY))
    get = lambda path: client.request("GET", f"/wopi/{ACCOUNT}/a.txt/pwd/{KEY}/{path}?access_token={KEY}")
    assert get("contents").body == b"abc"
    assert get("files/0/contents").body == b"abc"
    assert get("files/0/contents/").body == file_info("a.txt", b"abc", KEY, False)
    # "+" in the query is a space; the empty key of a path never opens a share with a key.
    storage.put_file(f"{ACCOUNT}/b.txt", b"b", attrs_xml=share_attrs("a b"))
    assert client.request("GET", f"/wopi/{ACCOUNT}/b.txt/pwd/a%20b/files/0?access_token=a+b").status == 200
    assert_bare(client.request("GET", f"/wopi/{ACCOUNT}/b.txt/pwd//files/0?access_token="), 403)


def expired():
    return "2001-01-01T00:00:00Z"


@pytest.mark.parametrize(
    "attrs, method, target, status",
    [
        # token
        (share_attrs(KEY), "GET", f"/wopi/{ACCOUNT}/d.docx/pwd/{KEY}/files/0", 401),
        (share_attrs(KEY), "GET", f"/wopi/{ACCOUNT}/d.docx/pwd/{KEY}/files/0?access_token=k1-x", 401),
        (share_attrs(""), "GET", f"/wopi/{ACCOUNT}/d.docx/pwd//files/0", 401),
        # paths
        (share_attrs(KEY), "GET", f"/wopi/{ACCOUNT}/pwd/{KEY}/files/0?access_token={KEY}", 400),
        (share_attrs(KEY), "GET", f"/wopi/{ACCOUNT}/d.docx?access_token={KEY}", 400),
        (share_attrs(KEY), "GET", f"/wopi/{ACCOUNT}/x/%252E%252E/d.docx/pwd/{KEY}/files/0?access_token={KEY}", 400),
        (share_attrs(KEY), "POST", f"/wopi/{ACCOUNT}/pwd/{KEY}/contents?access_token={KEY}", 400),
        # the share of the file
        (share_attrs("other"), "GET", f"/wopi/{ACCOUNT}/d.docx/pwd/{KEY}/files/0?access_token={KEY}", 403),
        (share_attrs(KEY, sealed="1"), "GET", f"/wopi/{ACCOUNT}/d.docx/pwd/{KEY}/contents?access_token={KEY}", 403),
        (share_attrs(KEY, expiresAt=expired()), "GET", f"/wopi/{ACCOUNT}/d.docx/pwd/{KEY}/files/0?access_token={KEY}", 403),
        ("", "GET", f"/wopi/{ACCOUNT}/d.docx/pwd/{KEY}/files/0?access_token={KEY}", 403),
        (share_attrs(KEY, wopiEdit="1"), "GET", f"/wopi/{ACCOUNT}/missing.docx/pwd/{KEY}/files/0?access_token={KEY}", 404),
        # saving
        (share_attrs(KEY, wopiEdit="1", expiresAt=expired()), "POST", f"/wopi/{ACCOUNT}/d.docx/pwd/{KEY}/files/0/contents?access_token={KEY}", 410),
        (share_attrs(KEY, wopiEdit="1", sealed="1", expiresAt=expired()), "POST", f"/wopi/{ACCOUNT}/d.docx/pwd/{KEY}/contents?access_token={KEY}", 403),
        (share_attrs(KEY, wopiEdit="0"), "POST", f"/wopi/{ACCOUNT}/d.docx/pwd/{KEY}/contents?access_token={KEY}", 403),
        (share_attrs(KEY, uploadEnabled="1"), "POST", f"/wopi/{ACCOUNT}/d.docx/pwd/{KEY}/contents?access_token={KEY}", 403),
        (share_attrs("other", wopiEdit="1"), "POST", f"/wopi/{ACCOUNT}/d.docx/pwd/{KEY}/contents?access_token={KEY}", 403),
        (share_attrs(KEY, wopiEdit="1"), "POST", f"/wopi/{ACCOUNT}/d.docx/pwd/{KEY}/contents", 401),
        (share_attrs(KEY, wopiEdit="1"), "POST", f"/wopi/{ACCOUNT}/new.docx/pwd/{KEY}/contents?access_token={KEY}", 404),
    ],
)
def test_refusals_are_bare_and_change_nothing(server, storage, client, attrs, method, target, status):
    storage.put_file(f"{ACCOUNT}/d.docx", b"original", attrs_xml=attrs)
    r = client.request(method, target, body=b"new" if method == "POST" else None)
    assert_bare(r, status)
    assert storage.get_file(f"{ACCOUNT}/d.docx") == b"original"
    assert storage.uploads == [] and "<fileRead" not in "".join(documents(storage))
    assert "WARN" not in server.log_text()


def test_posts_that_are_not_saves(server, storage, client):
    storage.put_file(f"{ACCOUNT}/d.docx", b"original", attrs_xml=share_attrs(KEY, wopiEdit="1"))
    for target in (f"/wopi/{ACCOUNT}/d.docx/pwd/{KEY}/files/0?access_token={KEY}", "/wopi/x", "/wopi/contents/"):
        r = client.request("POST", target, body=b"new", headers={"X-WOPI-Override": "PUT_RELATIVE"})
        assert (r.status, r.body, r.header("content-type"), r.header("allow")) == (405, b"", "text/plain; charset=utf-8", None)
    r = client.request("PUT", f"/wopi/{ACCOUNT}/d.docx/pwd/{KEY}/contents?access_token={KEY}", body=b"new")
    assert (r.status, r.header("allow")) == (405, "GET,HEAD,POST")
    r = client.request("GET", f"{SRC}?access_token={KEY}&access_token={KEY}")
    assert (r.status, r.text) == (400, "Failed to deserialize query string: duplicate field `access_token`")
    assert storage.journal == [] and storage.get_file(f"{ACCOUNT}/d.docx") == b"original"


@pytest.mark.parametrize(
    "operation, command, fault, status, warn",
    [
        ("check_file_info", "fileAttrRead", "reported", 404, None),
        ("check_file_info", "fileAttrRead", "http", 500, "wopi CheckFileInfo fileAttrRead: invalid XML response: HTTP 503 Service Unavailable: busy"),
        ("get_file", "fileAttrRead", "http", 500, "wopi GetFile fileAttrRead: invalid XML response: HTTP 503 Service Unavailable: busy"),
        ("get_file", "fileRead", "reported", 404, None),
        ("check_file_info", "fileRead", "http", 500, "wopi CheckFileInfo fileRead: invalid XML response: HTTP 503 Service Unavailable: busy"),
        ("get_file", "fileRead", "http", 500, "wopi GetFile fileRead: invalid XML response: HTTP 503 Service Unavailable: busy"),
        ("put_file", "fileAttrRead", "reported", 404, None),
        ("put_file", "fileAttrRead", "http", 500, "wopi PutFile fileAttrRead: invalid XML response: HTTP 503 Service Unavailable: busy"),
        # A read answered without the file's data is no empty file.
        ("get_file", "fileRead", "bare", 500, "wopi GetFile fileRead: invalid XML response: no complete fileData element in the fileRead reply"),
        ("check_file_info", "fileRead", "bare", 500, "wopi CheckFileInfo fileRead: invalid XML response: no complete fileData element in the fileRead reply"),
    ],
)
def test_storage_failures_of_reads(server, storage, client, operation, command, fault, status, warn):
    storage.put_file(PATH, b"doc", attrs_xml=share_attrs(KEY, wopiEdit="1"))
    if fault == "reported":
        storage.fail_command("no such thing", num="512", command=command)
    elif fault == "bare":
        storage.raw_reply(b'<XIMSS><response id="r1"/></XIMSS>', command=command)
    else:
        storage.fail_status(503, body="busy", command=command)
    wopi = Wopi(client, SRC, KEY)
    r = wopi.put_file(b"new") if operation == "put_file" else getattr(wopi, operation)()
    assert_bare(r, status)
    assert storage.uploads == [] and storage.get_file(PATH) == b"doc"
    if warn:
        wait_line(server, warn, "WARN")
    else:
        wait_for(lambda: "finished processing request" in server.log_text(), what="the request's end")
        assert "WARN" not in server.log_text()


@pytest.mark.parametrize("fault", ["upload", "store"])
def test_failed_saves_release_the_upload(server, storage, client, fault):
    storage.put_file(PATH, b"doc", attrs_xml=share_attrs(KEY, wopiEdit="1"))
    if fault == "upload":
        storage.fail_status(500, body="disk full", kind="upload")
        warn = "wopi PutFile upload_stream: invalid XML response: UPLOAD HTTP 500 Internal Server Error: disk full"
    else:
        storage.fail_command("quota exceeded", num="600", command="fileStore")
        warn = "wopi PutFile fileStore: CGP error 600: quota exceeded"
    assert_bare(Wopi(client, SRC, KEY).put_file(b"new"), 500)
    assert storage.get_file(PATH) == b"doc"
    [up] = storage.uploads
    assert documents(storage)[-1] == clear_doc(up.upload_id)
    assert_released_once(storage)
    wait_line(server, warn, "WARN")


def test_byte_limit(start_server, storage, client_class):
    run = start_server(max_upload_mb=1)
    storage.put_file(PATH, b"doc", attrs_xml=share_attrs(KEY, wopiEdit="1"))
    wopi = Wopi(client_class(run.port), SRC, KEY)

    exact = os.urandom(MIB)
    assert wopi.put_file(exact).status == 200 and storage.get_file(PATH) == exact
    storage.clear_journal()
    # A declared length one byte over is refused after the share check, before any upload.
    assert_bare(wopi.put_file(os.urandom(MIB + 1)), 413)
    assert storage.uploads == [] and documents(storage) == [attr_read_doc(PATH)]

    # Without a declared length the limit stops the stream: at most the limit reaches storage.
    assert_bare(wopi.put_file(os.urandom(MIB + 1), length=False), 413)
    entry = wait_for(lambda: next((e for e in storage.entries("upload") if "incomplete" in e), None),
                     what="the broken-off upload")
    up = entry["upload"]
    assert up.size <= MIB and not up.complete and len(storage.uploads) == 1
    wait_line(run, f"wopi PutFile upload_stream: upload exceeded {MIB} bytes", "WARN")
    wait_for(lambda: clear_doc(up.upload_id) in documents(storage), what="the release")
    assert storage.get_file(PATH) == exact

    # Within the limit and without a declared length, the save is logged with 0 bytes.
    storage.clear_journal()
    assert wopi.put_file(b"chunked body", length=False).status == 200
    assert storage.get_file(PATH) == b"chunked body"
    wait_line(run, "wopi PutFile ip=127.0.0.1 file=~owner@example.test/Docs/Q1 report.docx bytes=0 upload_id=")
    assert_released_once(storage)


def test_rate_limit(start_server, storage, client_class):
    run = start_server(per_ip_per_minute=3)
    storage.put_file(PATH, b"doc", attrs_xml=share_attrs(KEY, wopiEdit="1"))
    client = client_class(run.port)
    wopi = Wopi(client, SRC, KEY)
    # Refused before the handler, or a POST that is no save: not counted.
    assert client.request("GET", f"{SRC}?access_token=a&access_token=b").status == 400
    assert client.request("POST", wopi.target(), body=b"x").status == 405
    # Refused by the handler after the count: counted.
    assert_bare(client.request("GET", f"/wopi/{ACCOUNT}/nothing?access_token={KEY}"), 400)
    assert_bare(Wopi(client, SRC, "wrong").check_file_info(), 401)
    # Behind a proxy on this machine, the forwarded address has a window of its own; a list of
    # addresses is no address, so this machine's window counts it.
    forwarded = lambda value: client.request("GET", wopi.target(), headers={"CF-Connecting-IP": value})
    assert forwarded("203.0.113.9").status == 200
    wait_line(run, f"wopi CheckFileInfo ip=203.0.113.9 file={PATH}")
    assert forwarded("203.0.113.9, 198.51.100.1").status == 200
    wait_line(run, f"wopi CheckFileInfo ip=127.0.0.1 file={PATH}")
    assert_bare(wopi.get_file(), 429)
    assert_bare(wopi.put_file(b"new"), 429)
    assert forwarded("203.0.113.9").status == 200
    assert storage.get_file(PATH) == b"doc"
