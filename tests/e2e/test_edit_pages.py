"""The editor launcher (GET /edit/*path) and the read-only editor page of folder files (GET
/view-in/*path): share checks, the addresses and headers the pages carry, and names that must stay
data."""

import re
import urllib.parse

import pytest

from clients import Http1Client
from edit_support import A, EDITOR, EXTERNAL, data_attrs, link, shared_folder, SETTINGS

ATTRS = "<key>K1</key>"
CSP = (
    f"default-src 'none'; frame-src {EDITOR}; style-src 'unsafe-inline'; script-src 'unsafe-inline'; "
    f"form-action {EDITOR}; connect-src 'self';"
)
LAUNCH = "/edit/~owner@example.test/Docs%20Folder/Report.DOCX/pwd/K1/files/0"


@pytest.fixture
def server(start_server):
    """The helper with a public base and an editor address; `client` talks to it."""
    return start_server(**SETTINGS)


def form_action(html):
    return re.search(r'<form id="wopiform" action="([^"]*)"', html).group(1).replace("&amp;", "&")


def test_launcher_page_of_a_shared_file(server, storage, client):
    storage.put_file(f"{A}/Docs Folder/Report.DOCX", b"x", attrs_xml=ATTRS)
    r = client.request("GET", LAUNCH)
    assert r.status == 200
    assert r.header("content-type") == "text/html; charset=utf-8"
    assert r.header("content-security-policy") == CSP
    assert r.header("cache-control") is None
    share = "~owner@example.test/Docs%20Folder/Report.DOCX/pwd/K1/"
    wopi_src = f"{EXTERNAL}/sys/roverod.wcgp/wopi/{share}files/0"
    assert data_attrs(r.text) == {
        "file-name": "Report.DOCX",
        "wopi-src": wopi_src,
        "token": "K1",
        "pdf-url": f"/sys/roverod.wcgp/convert/{share}?format=pdf",
        "close-url": f"/sys/roverod.wcgp/view/{share}",
        "save-first": "true",
    }
    # Inside the editor address the WOPI source is encoded once more: "%20" becomes "%2520".
    assert form_action(r.text) == (
        f"{EDITOR}/browser/dist/cool.html?WOPISrc=https%3A%2F%2Fgw.example.test%2Fsys%2Froverod.wcgp%2Fwopi%2F"
        "~owner%40example.test%2FDocs%2520Folder%2FReport.DOCX%2Fpwd%2FK1%2Ffiles%2F0"
        "&permission=edit&PostMessageOrigin=https%3A%2F%2Fgw.example.test"
    )
    assert '<button class="btn btn-save" type="button" data-format="docx">Save as .docx</button>' in r.text
    assert "<title>Report.DOCX</title>" in r.text and '<input type="text" name="access_token" value="K1">' in r.text
    assert "onclick" not in r.text


@pytest.mark.parametrize(
    "query, editor",
    [
        ("vadodazor=https%3A%2F%2Fevil.example.test", EDITOR),
        ("vadodazor=https%3A%2F%2Fedit.example.test%2F%2F", EDITOR + "//"),
        ("vadodazor=", EDITOR),
    ],
)
def test_launcher_takes_only_the_configured_editor_from_the_query(server, storage, client, query, editor):
    storage.put_file(f"{A}/Docs Folder/Report.DOCX", b"x", attrs_xml=ATTRS)
    r = client.request("GET", LAUNCH + "?" + query)
    assert r.status == 200
    assert r.header("content-security-policy") == CSP.replace(EDITOR, editor)
    assert form_action(r.text).startswith(editor + "/browser/dist/cool.html?WOPISrc=")


def test_launcher_addresses_follow_the_settings(start_server, storage):
    run = start_server(external_base="", vadodazor_url="https://edit.example.test/")
    storage.put_file(f"{A}/Docs/README", b"x", attrs_xml="<key>k y&amp;z</key>")
    r = Http1Client(run.port).request("GET", "/edit/~owner@example.test/Docs/README/pwd/k%2520y%2526z/files/0")
    assert r.status == 200
    attrs = data_attrs(r.text)
    assert attrs["wopi-src"] == "/sys/roverod.wcgp/wopi/~owner@example.test/Docs/README/pwd/k%20y%26z/files/0"
    assert attrs["token"] == "k y&z" and 'name="access_token" value="k y&amp;z"' in r.text
    # The configured editor address is used as it is, trailing "/" included.
    assert form_action(r.text).startswith("https://edit.example.test//browser/dist/cool.html?WOPISrc=%2Fsys")
    assert form_action(r.text).endswith("&permission=edit&PostMessageOrigin=")
    assert "Save as .readme</button>" in r.text


@pytest.mark.parametrize(
    "attrs, status",
    [
        ("<key>other</key>", 403),
        ("<key>K1</key><sealed>1</sealed>", 403),
        ("<key>K1</key><expiresAt>2001-01-01T00:00:00Z</expiresAt>", 403),
        ("", 403),
        ("<key>K1</key><wopiEdit>0</wopiEdit>", 200),
    ],
)
def test_launcher_checks_the_share_for_viewing(server, storage, client, attrs, status):
    storage.put_file(f"{A}/Docs Folder/Report.DOCX", b"x", attrs_xml=attrs)
    r = client.request("GET", LAUNCH)
    assert r.status == status
    if status != 200:
        assert r.body == b"" and r.header("content-type") is None


@pytest.mark.parametrize(
    "target", ["/edit/~owner@example.test/pwd/K1/files/0", "/edit/~owner@example.test/Docs", "/edit/owner/x/pwd/K1/"]
)
def test_launcher_refuses_paths_without_a_file_before_storage(server, storage, client, target):
    storage.clear_journal()
    assert (client.request("GET", target).status, storage.sync_requests()) == (400, [])


def test_launcher_answers_storage_failures(server, storage, client):
    assert client.request("GET", LAUNCH).status == 404  # the mail server reports no such file
    storage.fail_status(500, command="fileAttrRead")
    assert client.request("GET", LAUNCH).status == 500
    server.wait_log("edit launcher fileAttrRead: invalid XML response: HTTP 500")
    assert server.log_text().count("edit launcher fileAttrRead") == 1


def test_read_only_page_of_a_folder_file(server, storage, client):
    # Uploads off, and no such file: the page comes all the same, the editor fails on WOPI.
    shared_folder(storage, upload=False)
    storage.clear_journal()
    r = client.request("GET", link("view-in", "Q1 résumé.odt"))
    assert r.status == 200
    assert r.header("cache-control") == "no-store, no-cache, must-revalidate, max-age=0"
    assert r.header("content-security-policy") is None
    assert [e["command"] for e in storage.sync_requests()] == ["fileAttrRead"]
    share = "~owner@example.test/Team%20Docs/pwd/K1/"
    enc_file = "Q1%20r%C3%A9sum%C3%A9.odt"
    wopi_src = f"{EXTERNAL}/sys/roverod.wcgp/wopi-in-ro/{share}{enc_file}/files/0"
    assert data_attrs(r.text) == {
        "file-name": "Q1 résumé.odt",
        "wopi-src": wopi_src,
        "token": "K1",
        "pdf-url": f"/sys/roverod.wcgp/convert-in/{share}{enc_file}?format=pdf",
        "close-url": f"/sys/roverod.wcgp/view/{share}",
        "save-first": "false",
    }
    assert form_action(r.text).endswith("&permission=edit&PostMessageOrigin=https%3A%2F%2Fgw.example.test")
    assert "<title>Q1 résumé.odt</title>" in r.text and "Save as .odt</button>" in r.text


@pytest.mark.parametrize(
    "target, attrs, status",
    [
        (link("view-in", "a.docx", key="other"), {}, 404),
        (link("view-in", "a.docx"), {"extra": "<sealed>1</sealed>"}, 404),
        (link("view-in", "a.docx"), {"extra": "<expiresAt>2001-01-01T00:00:00Z</expiresAt>"}, 404),
        ("/view-in/~owner@example.test/pwd/K1/a.docx", {}, 400),
        ("/view-in/~owner@example.test/Team%20Docs/pwd/K1/", {}, 400),
    ],
)
def test_read_only_page_refusals(server, storage, client, target, attrs, status):
    shared_folder(storage, **attrs)
    r = client.request("GET", target)
    assert (r.status, r.body) == (status, b"")


def test_names_with_markup_stay_data_on_both_pages(server, storage, client):
    name = "x\" onload='1'<b>.D\u0130C"
    storage.put_file(f"{A}/Docs/{name}", b"x", attrs_xml=ATTRS)
    shared_folder(storage, folder="Docs", upload=False)
    quoted = urllib.parse.quote(name)
    for target in (f"/edit/~owner@example.test/Docs/{quoted}/pwd/K1/files/0", link("view-in", name, folder="Docs")):
        r = client.request("GET", target)
        assert r.status == 200, target
        assert data_attrs(r.text)["file-name"] == name
        assert "&quot; onload=&#39;1&#39;&lt;b&gt;.D\u0130C" in r.text and "<b>" not in r.text
        assert "Save as .di\u0307c</button>" in r.text  # full lower case of the extension
