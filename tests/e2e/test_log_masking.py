"""What the log keeps of share links that are real but spelled oddly: a stray segment before the key,
a token under a query name that no route reads, a link pasted into the query. Neither the request
span nor a handler's own line may show the key; the file name that a folder route reads stays."""

from conftest import wait_for
from edit_support import SETTINGS, shared_folder

KEY = "Zq7RealLinkKey"
F = "~owner@example.test/Team%20Docs"

# Each carries the real key of a shared folder that holds report.docx.
STRAY_KEYS = [
    ("GET", f"/edit-in/{F}/pwd/x/{KEY}/report.docx"),
    ("GET", f"/edit-in/{F}/pwd/%20/{KEY}/report.docx"),
    ("GET", f"/edit-in/{F}/pwd/-/{KEY}/report.docx"),
    ("GET", f"/edit-in/{F}/pwd/.../{KEY}/report.docx"),
    ("GET", f"/view/{F}/report.docx/pwd/x/{KEY}/"),
    ("GET", f"/wopi-in/{F}/pwd/-/{KEY}/report.docx/files/0/contents?access_token=-"),
    ("PUT", f"/upload/{F}/pwd/x/{KEY}/note.txt"),
]
QUERY_NAMES = [
    ("GET", f"/wopi-in/{F}/pwd/{KEY}/report.docx/files/0?access-token={KEY}"),
    ("GET", f"/wopi-in/{F}/pwd/{KEY}/report.docx/files/0?accesstoken={KEY}"),
    ("GET", f"/wopi-in/{F}/pwd/{KEY}/report.docx/files/0?AccessToken={KEY}"),
    ("GET", f"/wopi/{F}/report.docx/pwd/{KEY}/files/0?token={KEY}"),
    ("GET", f"/view/{F}/pwd/{KEY}/?ref=/view/{F}/pwd/{KEY}/"),
]
# Accepted links whose file name and plain query values stay in the log.
ACCEPTED = [
    ("GET", f"/edit-in/{F}/pwd/{KEY}/report.docx"),
    ("GET", f"/wopi-in/{F}/pwd/{KEY}/report.docx/files/0/contents?access_token={KEY}"),
    ("GET", f"/convert-in/{F}/pwd/{KEY}/missing.docx?format=pdf"),
    ("POST", f"/save-in/{F}/pwd/{KEY}/report.docx?temp=.ovaro-tmp-1-report.docx"),
]


def send_all(run, client_class, requests):
    client = client_class(run.port)
    for method, target in requests:
        client.request(method, target, body=b"x" if method in ("PUT", "POST") else None)


def test_stray_segments_and_query_names_keep_the_key_out_of_the_log(start_server, storage, client_class):
    shared_folder(storage, key=KEY, files={"report.docx": b"quarter one"})
    run = start_server(**SETTINGS, level="debug")
    requests = STRAY_KEYS + QUERY_NAMES
    send_all(run, client_class, requests)
    wait_for(lambda: run.log_text().count("finished processing request") == len(requests), what="the answers")
    log = run.log_text()
    assert "edit_in: 01-enter" in log and f"uri=/view/{F}/report.docx/pwd/***" in log
    assert [line for line in log.splitlines() if KEY in line] == []


def test_accepted_folder_links_keep_their_file_names(start_server, storage, client_class):
    shared_folder(storage, key=KEY, files={"report.docx": b"quarter one"})
    run = start_server(**SETTINGS, level="debug")
    send_all(run, client_class, ACCEPTED)
    wait_for(lambda: run.log_text().count("finished processing request") == len(ACCEPTED), what="the answers")
    log = run.log_text()
    assert KEY not in log
    assert f"uri=/edit-in/{F}/pwd/***/report.docx " in log
    assert "raw_path=~owner@example.test/Team Docs/pwd/***/report.docx" in log
    assert f"uri=/wopi-in/{F}/pwd/***/report.docx/" in log
    assert "wopi-in GetFile file=~owner@example.test/Team Docs/report.docx" in log
    assert f"uri=/convert-in/{F}/pwd/***/missing.docx?format=pdf " in log
    assert f"uri=/save-in/{F}/pwd/***/report.docx?temp=.ovaro-tmp-1-report.docx " in log


def test_editing_route_keeps_a_stray_key_out_of_its_own_line(start_server, storage, client_class):
    """At INFO no span is written: the editing route's own entry line is all that names the path."""
    shared_folder(storage, key=KEY, files={"report.docx": b"quarter one"})
    run = start_server(**SETTINGS, level="info")
    edits = [r for r in STRAY_KEYS if r[1].startswith("/edit-in/")] + ACCEPTED[:1]
    send_all(run, client_class, edits)
    wait_for(lambda: run.log_text().count("edit_in: 01-enter") == len(edits), what="the entry lines")
    run.wait_log("edit_in: 11-response-built")
    log = run.log_text()
    assert "uri=" not in log
    assert [line for line in log.splitlines() if KEY in line] == []
    assert log.count("raw_path=~owner@example.test/Team Docs/pwd/***\n") == len(edits) - 1
    assert "raw_path=~owner@example.test/Team Docs/pwd/***/report.docx\n" in log
