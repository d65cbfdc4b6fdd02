"""The folder editing session, GET /edit-in/*path, against the storage fake: the temporary copy, the
tracked folder, the page with its constants and headers, the refusals, and the inline sweep when
the storage server reports its file-count cap."""

import re
import time

import pytest

from clients import Http1Client
from conftest import leave_while_held
from edit_support import A, EDITOR, EXTERNAL, KEY, PREFIX, link, page_constants, shared_folder, SETTINGS, temp_copies

FOLDER = f"{A}/Team Docs"
CSP = (
    f"default-src 'none'; frame-src {EDITOR}; style-src 'unsafe-inline'; script-src 'unsafe-inline'; "
    f"form-action {EDITOR}; connect-src 'self';"
)
CAP = ("too many files in the folder", "500")


@pytest.fixture
def server(start_server):
    """The helper with a public base and an editor address; `client` talks to it."""
    return start_server(**SETTINGS)


def test_opening_makes_a_copy_and_answers_the_page(server, storage, client):
    shared_folder(storage, files={"Q1 report.docx": b"quarter one"})
    r = client.request("GET", link("edit-in", "Q1 report.docx"))
    assert r.status == 200, r
    assert r.header("content-type") == "text/html; charset=utf-8"
    assert r.header("cache-control") == "no-store, no-cache, must-revalidate, max-age=0"
    assert r.header("content-security-policy") == CSP

    [copy] = temp_copies(storage, FOLDER)
    assert re.fullmatch(r"\.ovaro-tmp-[1-9]\d*-Q1 report\.docx", copy)
    assert storage.get_file(f"{FOLDER}/{copy}") == b"quarter one"
    assert storage.get_file(f"{FOLDER}/Q1 report.docx") == b"quarter one"
    assert server.state_path.read_text() == f"{FOLDER}\n"

    enc_copy = copy.replace(" ", "%20")
    share = f"~owner@example.test/Team%20Docs/pwd/{KEY}/"
    wopi_src = f"{EXTERNAL}/sys/roverod.wcgp/wopi-in/{share}{enc_copy}/files/0"
    editor_url = (
        f"{EDITOR}/browser/dist/cool.html?WOPISrc="
        + wopi_src.replace("%", "%25").replace(":", "%3A").replace("/", "%2F").replace("@", "%40")
        + "&permission=edit"
    )
    assert page_constants(r.text) == {
        "folderUrl": f"{EXTERNAL}{PREFIX}upload/{share}",
        "cleanupUrl": f"{PREFIX}cleanup-in/{share}{enc_copy}",
        "saveUrl": f"{PREFIX}save-in/{share}Q1%20report.docx",
        "saveAsBase": f"{PREFIX}save-as-in/{share}",
        "tempName": copy,
        "vadodazorOrigin": editor_url,
        "currentFile": "Q1 report.docx",
    }
    assert f'<form id="wopiform" method="post" action="{editor_url.replace("&", "&amp;")}" target="frame">' in r.text
    assert f'<input name="access_token" value="{KEY}">' in r.text
    assert "<title>Q1 report.docx</title>" in r.text and '<span id="status">Loading…</span>' in r.text

    server.wait_log("edit_in: 11-response-built")
    log = server.log_text()
    steps = re.findall(r"(edit_in: \d\d-[\w-]+) trace_id=(edit-in-\d+)", log)
    assert [s for s, _ in steps] == [
        "edit_in: 01-enter", "edit_in: 02-parsed", "edit_in: 03-validated", "edit_in: 04-before-remember",
        "edit_in: 05-after-remember", "edit_in: 06-after-file-copy", "edit_in: 07-copy-ok",
        "edit_in: 08-folder-enc-built", "edit_in: 09-before-render", "edit_in: 10-after-render",
        "edit_in: 11-response-built",
    ]
    assert len({t for _, t in steps}) == 1
    assert f"raw_path=~owner@example.test/Team Docs/pwd/***/Q1 report.docx" in log and f"/pwd/{KEY}/" not in log
    assert "is_err=false" in log and "folder_enc_len=11" in log
    assert re.search(f"html_bytes={len(r.body)}\\b", log)
    assert f"edit-in temp copy created temp={FOLDER}/{copy}" in log


def test_every_opening_makes_its_own_copy_and_names_the_folder_once(server, storage, client):
    shared_folder(storage, files={"a.docx": b"x"})
    for _ in range(2):
        assert client.request("GET", link("edit-in", "a.docx")).status == 200
    assert len(temp_copies(storage, FOLDER)) == 2
    assert server.state_path.read_text() == f"{FOLDER}\n"


def test_names_with_markup_stay_data(server, storage, client):
    name = 'R&D "<b>".docx'
    shared_folder(storage, files={name: b"x"})
    r = client.request("GET", link("edit-in", name))
    assert r.status == 200
    assert "<title>R&amp;D &quot;&lt;b&gt;&quot;.docx</title>" in r.text
    assert 'const currentFile = "R&D \\"\\u003cb>\\".docx";' in r.text
    assert page_constants(r.text)["currentFile"] == name
    assert "<b>" not in r.text


def test_head_answers_the_page_head_without_a_copy(server, storage, client):
    """A link preview or a checker asks for the head only: nothing is written to storage."""
    shared_folder(storage, files={"a.docx": b"x"})
    storage.clear_journal()
    head = client.request("HEAD", link("edit-in", "a.docx"))
    assert (head.status, head.body) == (200, b"")
    assert head.header("content-type") == "text/html; charset=utf-8"
    assert head.header("cache-control") == "no-store, no-cache, must-revalidate, max-age=0"
    assert head.header("content-security-policy") == CSP
    assert temp_copies(storage, FOLDER) == [] and not server.state_path.exists()
    assert not [r for r in storage.sync_requests() if "<fileCopy" in r["document"]]
    get = client.request("GET", link("edit-in", "a.docx"))
    assert get.status == 200 and head.header("content-length") == get.header("content-length")
    assert len(temp_copies(storage, FOLDER)) == 1


def test_openings_are_rate_limited_before_any_storage_call(start_server, storage, client_class):
    run = start_server(per_ip_per_minute=2, **SETTINGS)
    client = client_class(run.port)
    shared_folder(storage, files={"a.docx": b"x"})
    assert client.request("HEAD", link("edit-in", "a.docx")).status == 200
    assert client.request("GET", link("edit-in", "a.docx")).status == 200
    storage.clear_journal()
    for method in ("GET", "HEAD"):
        r = client.request(method, link("edit-in", "a.docx"))
        assert (r.status, r.body, r.header("content-type")) == (429, b"", None)
    assert not storage.sync_requests() and len(temp_copies(storage, FOLDER)) == 1


@pytest.mark.parametrize(
    "target",
    [
        "/edit-in/~owner@example.test/Team%20Docs/pwd",  # no key part
        "/edit-in/~owner@example.test/pwd/K1/a.docx",  # no folder
        "/edit-in/~owner@example.test/Team%20Docs/pwd/K1/",  # no file
        "/edit-in/~owner@example.test/Team%20Docs/pwd/K1/x%252Fa.docx",  # "/" in the file name
        "/edit-in/~owner@example.test/Team%20Docs/../x/pwd/K1/a.docx",
        "/edit-in/~owner@example.test/Team%20Docs/pwd/K1/..",
        # A second spelling of the folder would be tracked and swept as another folder.
        "/edit-in/~owner@example.test/Team%2F%2FDocs/pwd/K1/a.docx",
        "/edit-in/~owner@example.test/Team%20Docs%2F/pwd/K1/a.docx",
    ],
)
def test_paths_that_do_not_resolve_are_refused_before_storage(server, storage, client, target):
    shared_folder(storage, files={"a.docx": b"x"})
    storage.clear_journal()
    r = client.request("GET", target)
    assert (r.status, r.body, r.header("content-type")) == (400, b"", None)
    assert not storage.sync_requests() and not server.state_path.exists()


@pytest.mark.parametrize("attrs", [{"upload": False}, {"key": "other"}, {"extra": "<sealed>1</sealed>"}])
def test_a_share_without_uploads_for_this_key_is_refused(server, storage, client, attrs):
    shared_folder(storage, files={"a.docx": b"x"}, **attrs)
    r = client.request("GET", link("edit-in", "a.docx"))
    assert (r.status, r.body) == (404, b"")
    assert temp_copies(storage, FOLDER) == [] and not server.state_path.exists()
    server.wait_log("finished processing request")
    assert "tracked-folders: new folder remembered" not in server.log_text()


def test_a_missing_file_fails_the_copy_with_the_folder_remembered(server, storage, client):
    shared_folder(storage)
    r = client.request("GET", link("edit-in", "gone.docx"))
    assert (r.status, r.body) == (500, b"")
    server.wait_log("edit_in: failed to create temp copy: CGP error 512: file not found")
    assert "is_err=true" in server.log_text() and "inline sweep" not in server.log_text()
    assert server.state_path.read_text() == f"{FOLDER}\n"


def stale(storage, name, age=7200):
    storage.put_file(f"{FOLDER}/{name}", b"old", time_modified=time.time() - age)


def test_the_file_count_cap_sweeps_the_folder_and_tries_again(server, storage, client):
    shared_folder(storage, files={"a.docx": b"x"})
    stale(storage, ".ovaro-tmp-1-a.docx")
    stale(storage, ".ovaro-autosave-a.docx")
    storage.file_caps[FOLDER] = 3
    r = client.request("GET", link("edit-in", "a.docx"))
    assert r.status == 200
    [copy] = temp_copies(storage, FOLDER)
    assert copy == page_constants(r.text)["tempName"]
    server.wait_log("edit_in: 11-response-built")
    log = server.log_text()
    assert (
        f"WARN request{{method=GET" in log
        and f"edit_in: CGP file-count cap hit, running inline sweep + retrying folder={FOLDER}" in log
    )
    assert f"sweeper: folder swept folder={FOLDER} removed=2" in log
    assert f"edit_in: inline sweep done folder={FOLDER} removed=2" in log


def test_a_second_cap_answers_503(server, storage, client):
    shared_folder(storage, files={"a.docx": b"x"})
    stale(storage, ".ovaro-tmp-1-a.docx", age=60)  # young: the sweep keeps it
    storage.file_caps[FOLDER] = 2
    r = client.request("GET", link("edit-in", "a.docx"))
    assert (r.status, r.body) == (503, b"")
    server.wait_log("edit_in: failed to create temp copy: CGP error 500: too many files in the folder")
    log = server.log_text()
    assert f"edit_in: inline sweep done folder={FOLDER} removed=0" in log
    assert temp_copies(storage, FOLDER) == [".ovaro-tmp-1-a.docx"]
    assert [e["command"] for e in storage.sync_requests("fileCopy")] == ["fileCopy", "fileCopy"]


@pytest.mark.parametrize(
    "first, second, status",
    [
        (("Too Many Files in directory", "500"), None, 200),  # the cap test ignores case
        (CAP, ("the disk is full", "500"), 500),  # the last failure decides
        (("the disk is full", "500"), None, 500),  # not the cap: no sweep, no retry
        (("too many files", "512"), None, 500),  # the cap has the number 500
    ],
)
def test_what_counts_as_the_cap(server, storage, client, first, second, status):
    shared_folder(storage, files={"a.docx": b"x"})
    storage.fail_command(*first, command="fileCopy")
    if second:
        storage.fail_command(*second, command="fileCopy")
    r = client.request("GET", link("edit-in", "a.docx"))
    assert r.status == status
    retried = first[1] == "500" and "too many files" in first[0].lower()
    assert len(storage.sync_requests("fileCopy")) == (2 if retried else 1)
    server.wait_log("finished processing request")
    assert ("inline sweep done" in server.log_text()) == retried


def test_a_failed_inline_sweep_is_logged_and_the_copy_tried_again(server, storage, client):
    shared_folder(storage, files={"a.docx": b"x"})
    storage.fail_command(*CAP, command="fileCopy")
    storage.fail_command("listing refused", num="530", command="fileList")
    assert client.request("GET", link("edit-in", "a.docx")).status == 200
    server.wait_log(f"edit_in: inline sweep failed folder={FOLDER} err=CGP error 530: listing refused")


def test_a_guest_who_leaves_during_the_inline_sweep_is_no_storage_failure(server, storage):
    """The removal that the guest's leaving cuts short is a cancellation (DEBUG), not a failed
    removal at WARN."""
    shared_folder(storage, files={"a.docx": b"x"})
    stale(storage, ".ovaro-tmp-1-a.docx")
    storage.file_caps[FOLDER] = 2
    raw = f"GET {link('edit-in', 'a.docx')} HTTP/1.1\r\nHost: x\r\n\r\n".encode()
    leave_while_held(server.port, storage, raw, "fileRemove")
    storage.wait_closed_while_stalled()
    storage.release()
    server.wait_log("sweeper: remove failed")
    assert re.search(r"Z DEBUG .*sweeper: remove failed .*err=cancelled", server.log_text())
    assert "WARN request{method=GET" in server.log_text()  # the cap itself is still worth a WARN
    assert "WARN sweeper" not in server.log_text() and "ERROR" not in server.log_text()


def test_the_inline_sweep_runs_with_the_sweeper_disabled_and_its_age_limit(start_server, storage):
    """A copy exactly `max_age_seconds` old is removed, one a second younger stays, an unreadable
    time is removed; the sweep reads the clock once, so the test keeps the request inside one
    second of the clock and tries again when it straddles two."""
    run = start_server(extra="enabled = false\nmax_age_seconds = 100\n", **SETTINGS)
    client = Http1Client(run.port)
    shared_folder(storage, files={"a.docx": b"x"})
    for _attempt in range(5):
        for name in storage.list(FOLDER):
            if name != "a.docx":
                storage.remove(f"{FOLDER}/{name}")
        now = int(time.time())
        storage.put_file(f"{FOLDER}/.ovaro-tmp-1-exact.docx", b"", time_modified=now - 100)
        storage.put_file(f"{FOLDER}/.ovaro-tmp-2-younger.docx", b"", time_modified=now - 99)
        storage.put_file(f"{FOLDER}/.ovaro-autosave-unreadable", b"", time_modified="2025O101T120000")
        storage.fail_command(*CAP, command="fileCopy")
        r = client.request("GET", link("edit-in", "a.docx"))
        assert r.status == 200
        if int(time.time()) == now:
            break
    else:
        pytest.fail("no request fitted into one second of the clock")
    left = set(storage.list(FOLDER)) - {"a.docx", page_constants(r.text)["tempName"]}
    assert left == {".ovaro-tmp-2-younger.docx"}
    assert "sweeper disabled by config" in run.log_text()
