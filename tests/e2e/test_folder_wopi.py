"""The WOPI host of files inside shared folders ("/wopi-in", "/wopi-in-ro"): an editing session's
sequence with exact replies and storage documents, PutRelativeFile's choice of names, the folder
share gates, every refusal and the release of every upload."""

import hashlib
import json
import os
import re
import socket
import time
import urllib.parse

import pytest

from conftest import wait_for
from wopi_client import (DOCX, RFC3339_UTC, Wopi, assert_bare, assert_released_once, attr_read_doc, clear_doc,
                         compact, documents, read_doc, share_attrs, store_doc, wait_line)

ACCOUNT = "~owner@example.test"
KEY = "k@y"
FOLDER = f"{ACCOUNT}/Team Docs"
TEMP = ".ovaro-tmp-1765000000000000000-report.docx"
MIB = 1 << 20


def src(name, route="wopi-in", key=KEY):
    return f"/{route}/{ACCOUNT}/Team%20Docs/pwd/{key}/{urllib.parse.quote(name)}/files/0"


def share(storage, upload="1", key=KEY, **more):
    storage.mkdir(FOLDER, attrs_xml=share_attrs(key, uploadEnabled=upload, **more))


def file_info(name, data, editing, origin):
    return compact({
        "BaseFileName": name,
        "Size": len(data),
        "Version": hashlib.sha256(data).hexdigest()[:16],
        "OwnerId": "cgp:owner@example.test",
        "UserId": ("guest-folder:" if editing else "guest-folder-ro:") + hashlib.sha256(KEY.encode()).hexdigest()[:8],
        "UserFriendlyName": "External guest",
        "UserCanWrite": True,
        "UserCanNotWriteRelative": not editing,
        "DisableCopy": False,
        "DisablePrint": False,
        "SupportsUpdate": editing,
        "SupportsLocks": False,
        "PostMessageOrigin": origin,
        "EnableInsertRemoteImage": False,
        "HideUserList": "true",
        "EnableOwnerTermination": True,
        "UserCanRename": editing,
        "SupportsRename": editing,
    })


def test_editing_session_sequence(start_server, storage, client_class):
    run = start_server(external_base="https://mail.example.test/")
    pid = run.helper.proc.pid
    share(storage)
    original = b"PK\x03\x04 shared report"
    storage.put_file(f"{FOLDER}/report.docx", original)
    storage.put_file(f"{FOLDER}/{TEMP}", original)  # the editing page's working copy
    wopi = Wopi(client_class(run.port), src(TEMP), KEY)

    r = wopi.check_file_info()
    assert (r.status, r.header("content-type")) == (200, "application/json")
    assert r.body == file_info(TEMP, original, True, "https://mail.example.test")
    r = wopi.get_file()
    assert (r.status, r.body, r.header("content-type")) == (200, original, DOCX)
    assert r.header("content-disposition") == f'attachment; filename="{TEMP}"'
    assert (r.header("x-content-type-options"), r.header("content-security-policy")) == ("nosniff", "sandbox")
    assert documents(storage) == [attr_read_doc(FOLDER), read_doc(f"{FOLDER}/{TEMP}")] * 2

    # PutFile writes the working copy, whatever the override says; it looks whether the copy is
    # there first, since only a copy that is not is made afresh under the folder's own rules.
    storage.clear_journal()
    edited = os.urandom(200_000)
    r = wopi.put_file(edited, headers={"X-WOPI-Override": "anything"})
    assert r.status == 200 and RFC3339_UTC.fullmatch(json.loads(r.body)["LastModifiedTime"])
    assert list(json.loads(r.body)) == ["LastModifiedTime"]
    assert storage.get_file(f"{FOLDER}/{TEMP}") == edited and storage.get_file(f"{FOLDER}/report.docx") == original
    [up] = storage.uploads
    assert re.fullmatch(rf"wopi-in-{pid}-\d+", up.upload_id) and up.filename == TEMP
    assert documents(storage) == [attr_read_doc(FOLDER), attr_read_doc(f"{FOLDER}/{TEMP}"),
                                  store_doc(up.upload_id, f"{FOLDER}/{TEMP}", True), clear_doc(up.upload_id)]
    # A temporary copy lies in a folder that the sweeper visits.
    assert run.state_path.read_text() == f"{FOLDER}\n"
    wait_line(run, f"wopi-in PutFile (temp) file={FOLDER}/{TEMP}")

    # Save As from the working copy: an extension alone would keep its hidden name and is refused.
    storage.clear_journal()
    assert_bare(wopi.put_relative(b"pdf", suggested=".pdf"), 400)
    assert storage.uploads == []
    r = wopi.put_relative(b"%PDF-1.7", suggested="Report final.pdf")
    assert (r.status, r.header("content-type")) == (200, "application/json")
    assert r.body == compact({
        "Name": "Report final.pdf",
        "Url": "https://mail.example.test/sys/roverod.wcgp/wopi-in/~owner@example.test/Team%20Docs/pwd/k%40y/"
               "Report%20final.pdf/files/0?access_token=k%40y",
    })
    assert storage.get_file(f"{FOLDER}/Report final.pdf") == b"%PDF-1.7"
    [up] = storage.uploads
    assert re.fullmatch(rf"wopi-in-rel-{pid}-\d+", up.upload_id) and up.filename == "Report final.pdf"
    assert documents(storage) == [attr_read_doc(FOLDER)] * 2 + [
        store_doc(up.upload_id, f"{FOLDER}/Report final.pdf", False), clear_doc(up.upload_id)]
    wait_line(run, f"wopi-in PutRelativeFile file={FOLDER}/Report final.pdf original={TEMP} new=Report final.pdf")

    assert wopi.check_file_info().body == file_info(TEMP, edited, True, "https://mail.example.test")
    wait_line(run, f"wopi-in CheckFileInfo file={FOLDER}/{TEMP}")
    wait_line(run, f"wopi-in GetFile file={FOLDER}/{TEMP} bytes={len(original)}")
    assert KEY not in run.log_text() and "k%40y" not in run.log_text()


def test_read_only_route(server, storage, client):
    share(storage, upload="0")
    storage.put_file(f"{FOLDER}/report.docx", b"doc")
    ro = Wopi(client, src("report.docx", "wopi-in-ro"), KEY)
    assert ro.check_file_info().body == file_info("report.docx", b"doc", False, "")
    r = ro.get_file()
    assert (r.status, r.body, r.header("content-type")) == (200, b"doc", DOCX)
    # The same folder without its upload switch is closed to editing sessions.
    editing = Wopi(client, src("report.docx"), KEY)
    assert_bare(editing.check_file_info(), 404)
    assert_bare(editing.put_file(b"new"), 404)
    assert storage.uploads == [] and storage.get_file(f"{FOLDER}/report.docx") == b"doc"
    r = client.request("POST", ro.target("/contents"), body=b"new")
    assert (r.status, r.body, r.header("allow")) == (405, b"", "GET,HEAD")
    wait_line(server, f"wopi-in-ro CheckFileInfo (edit UI, no server save) file={FOLDER}/report.docx")
    wait_line(server, f"wopi-in-ro GetFile file={FOLDER}/report.docx bytes=3")


def test_what_rest_asks_for(server, storage, client):
    share(storage)
    storage.put_file(f"{FOLDER}/README", b"")
    base = f"/wopi-in/{ACCOUNT}/Team%20Docs/pwd/{KEY}/README/files"
    get = lambda rest: client.request("GET", f"{base}/{rest}?access_token={urllib.parse.quote(KEY)}")
    r = get("0/contents")
    assert (r.status, r.body, r.header("content-type")) == (200, b"", "application/octet-stream")
    for rest in ("0", "7", "0/contents/"):
        assert get(rest).body == file_info("README", b"", True, "")


@pytest.mark.parametrize(
    "method, target, headers, status",
    [
        # the capture
        ("GET", f"/wopi-in/{ACCOUNT}/pwd/{KEY}/report.docx/files/0?access_token=k%40y", {}, 400),
        ("GET", f"/wopi-in/{ACCOUNT}/Team%20Docs/pwd/{KEY}/report.docx?access_token=k%40y", {}, 400),
        ("GET", f"/wopi-in/{ACCOUNT}/Team%20Docs/pwd/{KEY}/files/0?access_token=k%40y", {}, 400),
        ("GET", f"/wopi-in-ro/{ACCOUNT}/Team%20Docs/pwd/{KEY}/a%252Fb/files/0?access_token=k%40y", {}, 400),
        ("GET", f"/wopi-in-ro/{ACCOUNT}/Team%20Docs/pwd/{KEY}/%2E%2E/files/0?access_token=k%40y", {}, 400),
        ("GET", f"/wopi-in-ro/{ACCOUNT}/Team%20Docs/pwd/{KEY}/a%5Cb/files/0?access_token=k%40y", {}, 400),
        ("POST", f"/wopi-in/{ACCOUNT}/Team%20Docs/pwd/{KEY}/r%250A.docx/files/0/contents?access_token=k%40y", {}, 400),
        ("POST", f"/wopi-in/{ACCOUNT}/Team%20Docs/%2E/pwd/{KEY}/report.docx/files/0/contents?access_token=k%40y", {}, 400),
        # the token
        ("GET", f"/wopi-in/{ACCOUNT}/Team%20Docs/pwd/{KEY}/report.docx/files/0", {}, 401),
        ("GET", f"/wopi-in-ro/{ACCOUNT}/Team%20Docs/pwd/{KEY}/report.docx/files/0?access_token=K%40Y", {}, 401),
        ("POST", f"/wopi-in/{ACCOUNT}/Team%20Docs/pwd/{KEY}/report.docx/files/0/contents?access_token=", {}, 401),
        # the folder's share and the file
        ("GET", f"/wopi-in-ro/{ACCOUNT}/Team%20Docs/pwd/other/report.docx/files/0?access_token=other", {}, 404),
        ("GET", f"/wopi-in-ro/{ACCOUNT}/Team%20Docs/pwd/{KEY}/missing.docx/files/0?access_token=k%40y", {}, 404),
        ("GET", f"/wopi-in/{ACCOUNT}/Nope/pwd/{KEY}/report.docx/files/0/contents?access_token=k%40y", {}, 404),
        # neither PutFile nor PutRelativeFile
        ("POST", f"/wopi-in/{ACCOUNT}/Team%20Docs/pwd/{KEY}/report.docx/files/0?access_token=k%40y", {}, 405),
        ("POST", f"/wopi-in/{ACCOUNT}/Team%20Docs/pwd/{KEY}/report.docx/files/0?access_token=k%40y",
         {"X-WOPI-Override": "put_relative"}, 405),
        ("POST", f"/wopi-in/{ACCOUNT}/Team%20Docs/pwd/{KEY}/report.docx/files/0?access_token=k%40y",
         {"X-WOPI-Override": "LOCK"}, 405),
        ("POST", f"/wopi-in/{ACCOUNT}/Team%20Docs/pwd/{KEY}/report.docx/files/0/extra?access_token=k%40y",
         {"X-WOPI-Override": "PUT_RELATIVE"}, 405),
        # PutFile writes only the working copy or a name a guest could upload
        ("POST", f"/wopi-in/{ACCOUNT}/Team%20Docs/pwd/{KEY}/report.docx.meta/files/0/contents?access_token=k%40y", {}, 400),
        ("POST", f"/wopi-in/{ACCOUNT}/Team%20Docs/pwd/{KEY}/allow_index/files/0/contents?access_token=k%40y", {}, 400),
        ("POST", f"/wopi-in/{ACCOUNT}/Team%20Docs/pwd/{KEY}/.ovaro-autosave-1/files/0/contents?access_token=k%40y", {}, 400),
        ("POST", f"/wopi-in/{ACCOUNT}/Team%20Docs/pwd/{KEY}/setup.EXE/files/0/contents?access_token=k%40y", {}, 400),
        ("POST", f"/wopi-in/{ACCOUNT}/Team%20Docs/pwd/{KEY}/a:b.docx/files/0/contents?access_token=k%40y", {}, 400),
        # a hidden name that the editing route gives none of its copies
        ("POST", f"/wopi-in/{ACCOUNT}/Team%20Docs/pwd/{KEY}/.ovaro-tmp-1-setup.exe/files/0/contents?access_token=k%40y", {}, 400),
        ("POST", f"/wopi-in/{ACCOUNT}/Team%20Docs/pwd/{KEY}/.ovaro-tmp-stash.bin/files/0/contents?access_token=k%40y", {}, 400),
        ("POST", f"/wopi-in/{ACCOUNT}/Team%20Docs/pwd/{KEY}/.ovaro-tmp-1-/files/0/contents?access_token=k%40y", {}, 400),
        # PutRelativeFile targets that the file-name rules refuse
        ("POST", f"/wopi-in/{ACCOUNT}/Team%20Docs/pwd/{KEY}/report.docx/files/0?access_token=k%40y",
         {"X-WOPI-Override": "PUT_RELATIVE", "X-WOPI-RelativeTarget": "a/b.pdf"}, 400),
        ("POST", f"/wopi-in/{ACCOUNT}/Team%20Docs/pwd/{KEY}/report.docx/files/0?access_token=k%40y",
         {"X-WOPI-Override": "PUT_RELATIVE", "X-WOPI-SuggestedTarget": "a\\b.pdf"}, 400),
        ("POST", f"/wopi-in/{ACCOUNT}/Team%20Docs/pwd/{KEY}/report.docx/files/0?access_token=k%40y",
         {"X-WOPI-Override": "PUT_RELATIVE", "X-WOPI-RelativeTarget": ".hidden.pdf"}, 400),
        ("POST", f"/wopi-in/{ACCOUNT}/Team%20Docs/pwd/{KEY}/report.docx/files/0?access_token=k%40y",
         {"X-WOPI-Override": "PUT_RELATIVE", "X-WOPI-SuggestedTarget": ".exe"}, 400),
        ("POST", f"/wopi-in/{ACCOUNT}/Team%20Docs/pwd/{KEY}/report.docx/files/0?access_token=k%40y",
         {"X-WOPI-Override": "PUT_RELATIVE", "X-WOPI-RelativeTarget": "report.docx.meta"}, 400),
        ("POST", f"/wopi-in/{ACCOUNT}/Team%20Docs/pwd/{KEY}/report.docx/files/0?access_token=k%40y",
         {"X-WOPI-Override": "PUT_RELATIVE", "X-WOPI-RelativeTarget": "CON.pdf"}, 400),
    ],
)
def test_refusals_are_bare_and_change_nothing(server, storage, client, method, target, headers, status):
    share(storage)
    storage.put_file(f"{FOLDER}/report.docx", b"doc")
    for name in ("report.docx.meta", "allow_index", ".ovaro-autosave-1"):
        storage.put_file(f"{FOLDER}/{name}", b"hidden")
    before = {name: storage.get_file(f"{FOLDER}/{name}") for name in storage.list(FOLDER)}
    assert_bare(client.request(method, target, body=b"new" if method == "POST" else None, headers=headers), status)
    assert {name: storage.get_file(f"{FOLDER}/{name}") for name in storage.list(FOLDER)} == before
    assert storage.uploads == []
    # The capture and the token are judged before any storage call; names after the folder's gate.
    if status == 401 or (status == 400 and "X-WOPI-Override" not in headers and "/contents" not in target):
        assert documents(storage) == []
    elif status == 400 and ".ovaro-tmp-1-setup.exe" in target:
        # A copy's name in the right form: it is not there, nor is the file it would be a copy of.
        assert documents(storage) == [attr_read_doc(FOLDER)] + [
            attr_read_doc(f"{FOLDER}/{name}") for name in (".ovaro-tmp-1-setup.exe", "setup.exe")]
    elif status == 400:
        assert documents(storage) in ([], [attr_read_doc(FOLDER)])
    wait_for(lambda: "finished processing request" in server.log_text(), what="the request's end")
    assert "wopi-in" not in server.log_text().replace("uri=/wopi-in", "")


@pytest.mark.parametrize("opened_here", [True, False], ids=["copy-removed-by-the-sweeper", "folder-not-tracked"])
def test_put_file_writes_a_missing_temporary_copy_into_a_tracked_folder(start_server, storage, client_class,
                                                                       opened_here):
    """An editing page left open longer than the sweeper's age limit: its copy is gone, and the
    editor's next save makes it again, in a folder the sweeper visits, so Save still works."""
    run = start_server()
    client = client_class(run.port)
    share(storage)
    storage.put_file(f"{FOLDER}/report.docx", b"version 1")
    if opened_here:
        assert client.request("GET", f"/edit-in/{ACCOUNT}/Team%20Docs/pwd/{KEY}/report.docx").status == 200
        [temp] = [n for n in storage.list(FOLDER) if n.startswith(".ovaro-tmp-")]
        storage.remove(f"{FOLDER}/{temp}")
    else:
        temp = TEMP
    r = Wopi(client, src(temp), KEY).put_file(b"version 2")
    assert r.status == 200 and RFC3339_UTC.fullmatch(json.loads(r.body)["LastModifiedTime"])
    assert storage.get_file(f"{FOLDER}/{temp}") == b"version 2"
    assert run.state_path.read_text() == f"{FOLDER}\n"
    r = client.request("POST", f"/save-in/{ACCOUNT}/Team%20Docs/pwd/{KEY}/report.docx?temp={urllib.parse.quote(temp)}")
    assert (r.status, json.loads(r.body)) == (200, {"name": "report.docx", "ok": True})
    assert storage.get_file(f"{FOLDER}/report.docx") == b"version 2"
    assert_released_once(storage)
    # A second spelling of the folder would be tracked, and swept, as a folder of its own.
    other_spelling = src(temp).replace("/Team%20Docs/", "/Team%20Docs%2F/")
    assert_bare(Wopi(client, other_spelling, KEY).put_file(b"version 3"), 400)
    assert storage.get_file(f"{FOLDER}/{temp}") == b"version 2"
    assert run.state_path.read_text() == f"{FOLDER}\n"


@pytest.mark.parametrize("name", ["Notes 10:30.docx", "CON.docx", "inv\u202egpj.docx"],
                         ids=["colon", "reserved-device-name", "bidi-override"])
def test_copies_of_files_the_upload_rules_refuse_are_saved(start_server, storage, client_class, name):
    """A file that the owner put in the folder under a name that guests could not upload opens for
    editing all the same; its copy is the editing route's own name, and every save lands."""
    run = start_server()
    client = client_class(run.port)
    share(storage)
    storage.put_file(f"{FOLDER}/{name}", b"version 1")
    quoted = urllib.parse.quote(name)
    assert client.request("GET", f"/edit-in/{ACCOUNT}/Team%20Docs/pwd/{KEY}/{quoted}").status == 200
    [temp] = [n for n in storage.list(FOLDER) if n.startswith(".ovaro-tmp-")]
    assert temp.endswith(f"-{name}")
    wopi = Wopi(client, src(temp), KEY)
    assert wopi.put_file(b"version 2").status == 200
    assert storage.get_file(f"{FOLDER}/{temp}") == b"version 2"
    # The sweeper removed the copy while the page stayed open: the next save makes it again.
    storage.remove(f"{FOLDER}/{temp}")
    assert wopi.put_file(b"version 3").status == 200
    assert storage.get_file(f"{FOLDER}/{temp}") == b"version 3"
    r = client.request("POST", f"/save-in/{ACCOUNT}/Team%20Docs/pwd/{KEY}/{quoted}?temp={urllib.parse.quote(temp)}")
    assert (r.status, json.loads(r.body)) == (200, {"name": name, "ok": True})
    assert storage.get_file(f"{FOLDER}/{name}") == b"version 3"
    # A copy of such a name whose file is not in the folder is nothing the editing route made.
    stray = temp.replace(name, name.replace(".docx", "-gone.docx"))
    assert_bare(Wopi(client, src(stray), KEY).put_file(b"hidden"), 400)
    assert stray not in storage.list(FOLDER)


def test_making_copies_afresh_passes_the_rate_windows(start_server, storage, client_class):
    """Making a copy that is not there costs as much as opening the file for editing; saving into a
    copy that is there costs nothing."""
    run = start_server(per_ip_per_minute=3)
    client = client_class(run.port)
    share(storage)
    storage.put_file(f"{FOLDER}/report.docx", b"version 1")
    opened = [client.request("GET", f"/edit-in/{ACCOUNT}/Team%20Docs/pwd/{KEY}/report.docx").status
              for _ in range(4)]
    assert opened == [200, 200, 200, 429]
    copies = sorted(n for n in storage.list(FOLDER) if n.startswith(".ovaro-tmp-"))
    assert len(copies) == 3
    storage.clear_journal()
    for n in range(5):
        assert_bare(Wopi(client, src(f".ovaro-tmp-{n}-report.docx"), KEY).put_file(b"hidden"), 429)
    assert sorted(n for n in storage.list(FOLDER) if n.startswith(".ovaro-tmp-")) == copies
    assert storage.uploads == [] and not [d for d in documents(storage) if "fileAttrRead" not in d]
    for copy in copies:
        assert Wopi(client, src(copy), KEY).put_file(b"saved").status == 200
        assert storage.get_file(f"{FOLDER}/{copy}") == b"saved"


def put_file_slowly(port, wopi, body, pieces=4, pause=0.3):
    """PutFile over HTTP/1.1 from a client whose body arrives in pieces, a pause before each; the
    reply's status."""
    head = (f"POST {wopi.target('/contents')} HTTP/1.1\r\nHost: x\r\nX-WOPI-Override: PUT\r\n"
            f"Content-Length: {len(body)}\r\nConnection: close\r\n\r\n")
    step = -(-len(body) // pieces)
    with socket.create_connection(("127.0.0.1", port)) as s:
        s.sendall(head.encode())
        for start in range(0, len(body), step):
            time.sleep(pause)
            s.sendall(body[start:start + step])
        reply = b""
        while chunk := s.recv(65536):
            reply += chunk
    return int(reply.split(b" ", 2)[1])


def test_saves_that_make_files_pass_the_rate_windows(start_server, storage, client_class):
    """A save that makes a file costs what an upload costs, so that a folder key cannot fill its
    folder without end; the editor's saves over files that are there cost nothing: into the editing
    copies of names the upload rules refuse too, and with a body that arrives slowly."""
    run = start_server(per_ip_per_minute=3)
    client = client_class(run.port)
    share(storage)
    edited = ["report.docx", "Notes 10:30.docx", "CON.docx", "inv\u202egpj.docx"]
    copies = [f".ovaro-tmp-1765000000000000000-{name}" for name in edited]
    for name in edited + copies:
        storage.put_file(f"{FOLDER}/{name}", b"version 1")
    upload = lambda name: client.request("PUT", f"/upload/{ACCOUNT}/Team%20Docs/pwd/{KEY}/{name}", body=b"up").status
    assert [upload("u1.txt"), upload("u2.txt")] == [201, 201]
    storage.clear_journal()
    assert Wopi(client, src("p0.txt"), KEY).put_file(b"made").status == 200
    assert storage.get_file(f"{FOLDER}/p0.txt") == b"made"
    # One storage command more than a save that looks at nothing: the look at the file.
    up = storage.uploads[-1]
    assert documents(storage) == [attr_read_doc(FOLDER), attr_read_doc(f"{FOLDER}/p0.txt"),
                                  store_doc(up.upload_id, f"{FOLDER}/p0.txt", True), clear_doc(up.upload_id)]
    assert upload("u3.txt") == 429

    files = lambda: {name: storage.get_file(f"{FOLDER}/{name}") for name in storage.list(FOLDER)}
    before = files()
    storage.clear_journal()
    for n in range(1, 7):
        assert_bare(Wopi(client, src(f"p{n}.txt"), KEY).put_file(b"new"), 429)
    assert_bare(Wopi(client, src("report.docx"), KEY).put_relative(b"new", suggested="copy.docx"), 429)
    assert files() == before
    assert storage.uploads == [] and not [d for d in documents(storage) if "fileAttrRead" not in d]

    for name in copies + ["report.docx", "p0.txt"]:
        assert Wopi(client, src(name), KEY).put_file(b"saved").status == 200
        assert storage.get_file(f"{FOLDER}/{name}") == b"saved"
    body = os.urandom(300_000)
    assert put_file_slowly(run.port, Wopi(client, src(copies[0]), KEY), body) == 200
    assert storage.get_file(f"{FOLDER}/{copies[0]}") == body


@pytest.mark.parametrize("name", ["report.docx", TEMP], ids=["file", "editing-copy"])
def test_a_failed_look_at_the_saved_file_is_500(server, storage, client, name):
    """Whether the save would make a file is not guessed: a look that fails other than by the mail
    server's refusal ends the save."""
    share(storage)
    for present in ("report.docx", TEMP):
        storage.put_file(f"{FOLDER}/{present}", b"doc")
    storage.fail_status(503, body="busy", command="fileAttrRead", skip=1)  # the folder's own is read first
    assert_bare(Wopi(client, src(name), KEY).put_file(b"new"), 500)
    assert storage.uploads == [] and storage.get_file(f"{FOLDER}/{name}") == b"doc"
    wait_line(server, "wopi-in PutFile fileAttrRead: invalid XML response: HTTP 503 Service Unavailable: busy", "WARN")


def test_expired_folder_share_is_404_not_410(server, storage, client):
    share(storage, expiresAt="2001-01-01T00:00:00Z")
    storage.put_file(f"{FOLDER}/report.docx", b"doc")
    wopi = Wopi(client, src("report.docx"), KEY)
    assert_bare(wopi.put_file(b"new"), 404)
    assert_bare(wopi.check_file_info(), 404)
    assert_bare(Wopi(client, src("report.docx", "wopi-in-ro"), KEY).get_file(), 404)


@pytest.mark.parametrize(
    "existing, suggested, relative, overwrite, status, reply, stored",
    [
        # A suggested extension replaces the file's own.
        ([], ".pdf", None, None, 200, "report.pdf", "report.pdf"),
        # No target at all: a copy beside the file, under its first free name.
        (["report-1.docx"], None, None, None, 200, "report-3.docx", "report-3.docx"),
        # A suggestion that is taken: stored under the first free name.
        (["report.pdf"], "report.pdf", None, "false", 200, "report-1.pdf", "report-1.pdf"),
        # A relative target that is taken: the editor is told a free name; nothing is stored.
        (["report.pdf", "report-1.pdf"], "x.pdf", "report.pdf", None, 409, "report-2.pdf", None),
        # ... unless it may overwrite, in any case of "true".
        (["report.pdf"], None, "report.pdf", "TRUE", 200, "report.pdf", "report.pdf"),
        # A relative target holding a byte outside visible ASCII counts as absent.
        ([], "suggested.pdf", "r\u00e9sum\u00e9.pdf", None, 200, "suggested.pdf", "suggested.pdf"),
    ],
)
def test_put_relative_names(server, storage, client, existing, suggested, relative, overwrite, status, reply, stored):
    share(storage)
    storage.put_file(f"{FOLDER}/report.docx", b"doc")
    storage.put_file(f"{FOLDER}/report-2.docx", b"old")
    for name in existing:
        storage.put_file(f"{FOLDER}/{name}", b"old")
    before = set(storage.list(FOLDER))
    r = Wopi(client, src("report.docx"), KEY).put_relative(b"new", suggested, relative, overwrite)
    assert (r.status, r.header("content-type")) == (status, "application/json")
    body = json.loads(r.body)
    assert body["Name"] == reply
    if status == 409:
        assert list(body) == ["Name"]
        assert set(storage.list(FOLDER)) == before
    else:
        url = f"/sys/roverod.wcgp/wopi-in/{ACCOUNT}/Team%20Docs/pwd/k%40y/{reply}/files/0?access_token=k%40y"
        assert list(body) == ["Name", "Url"] and body["Url"] == url
        assert storage.get_file(f"{FOLDER}/{stored}") == b"new"
        assert set(storage.list(FOLDER)) - before <= {stored}
    assert storage.get_file(f"{FOLDER}/report.docx") == b"doc"
    assert_released_once(storage)


@pytest.mark.parametrize(
    "operation, faults, warn",
    [
        ("put_file", [("upload", "status")], "wopi-in PutFile upload_stream: invalid XML response: UPLOAD HTTP 500 Internal Server Error: full"),
        ("put_file", [("fileStore", "disk error")], "wopi-in PutFile fileStore: CGP error 600: disk error"),
        ("put_relative", [("upload", "status")], "PutRelativeFile upload_stream: invalid XML response: UPLOAD HTTP 500 Internal Server Error: full"),
        ("put_relative", [("fileStore", "illegal file name")], "PutRelativeFile store: CGP error 600: illegal file name"),
        ("put_relative_overwrite", [("fileStore", "file already exists"), ("fileStore", "disk error")],
         "PutRelativeFile overwrite: CGP error 600: disk error"),
        ("put_relative", [("fileStore", "file already exists"), ("fileStore", "disk error")],
         "PutRelativeFile unique store: CGP error 600: disk error"),
    ],
)
def test_failed_saves_release_the_upload(server, storage, client, operation, faults, warn):
    share(storage)
    storage.put_file(f"{FOLDER}/report.docx", b"doc")
    for command, fault in faults:
        if fault == "status":
            storage.fail_status(500, body="full", kind="upload")
        else:
            storage.fail_command(fault, num="600", command=command)
    wopi = Wopi(client, src("report.docx"), KEY)
    if operation == "put_file":
        r = wopi.put_file(b"new")
    else:
        r = wopi.put_relative(b"new", suggested="copy.docx", overwrite="true" if operation.endswith("overwrite") else None)
    assert_bare(r, 500)
    assert storage.get_file(f"{FOLDER}/report.docx") == b"doc" and storage.list(FOLDER) == ["report.docx"]
    assert len(storage.uploads) == 1
    assert_released_once(storage)
    wait_line(server, warn, "WARN")


def test_byte_limit(start_server, storage, client_class):
    run = start_server(max_upload_mb=1)
    share(storage)
    storage.put_file(f"{FOLDER}/report.docx", b"doc")
    wopi = Wopi(client_class(run.port), src("report.docx"), KEY)
    exact = os.urandom(MIB)
    assert wopi.put_file(exact).status == 200 and storage.get_file(f"{FOLDER}/report.docx") == exact
    assert wopi.put_relative(exact, suggested="copy.docx").status == 200

    storage.clear_journal()
    over = os.urandom(MIB + 1)
    assert_bare(wopi.put_file(over), 413)
    assert_bare(wopi.put_relative(over, suggested="big.docx"), 413)
    assert storage.uploads == [] and "<fileAttrRead" in documents(storage)[0]

    # Streamed without a declared length, both stop at the limit with 413.
    assert_bare(wopi.put_file(over, length=False), 413)
    wait_line(run, f"wopi-in PutFile upload_stream: upload exceeded {MIB} bytes", "WARN")
    assert_bare(wopi.put_relative(over, suggested="big.docx", length=False), 413)
    wait_line(run, f"PutRelativeFile upload_stream: upload exceeded {MIB} bytes", "WARN")
    wait_for(lambda: len([e for e in storage.entries("upload") if "incomplete" in e]) == 2, what="two broken-off uploads")
    assert all(up.size <= MIB for up in storage.uploads)
    wait_for(lambda: sum("<clearUploaded" in d for d in documents(storage)) == 2, what="two releases")
    assert_released_once(storage)
    assert sorted(storage.list(FOLDER)) == ["copy.docx", "report.docx"]
