"""Conversion through the editor's service, GET /convert/*path and /convert-in/*path, against the
storage fake and the conversion fake on 127.0.0.1:9980: the request the service gets, the download
the browser gets, the share checks and the 502 answers."""

import re
import time

import pytest

from clients import leave
from conftest import wait_for
from edit_support import A, link, shared_folder, SETTINGS

SOURCE = b"PK\x03\x04 a document \x00\xff"
SINGLE = "/convert/~owner@example.test/Docs/Quarterly%20Report.docx/pwd/K1/"


@pytest.fixture
def server(start_server):
    """The helper with a public base and an editor address; `client` talks to it."""
    return start_server(**SETTINGS)


@pytest.fixture
def single(storage):
    storage.put_file(f"{A}/Docs/Quarterly Report.docx", SOURCE, attrs_xml="<key>K1</key>")
    return SINGLE


@pytest.fixture
def in_folder(storage):
    shared_folder(storage, files={"Quarterly Report.docx": SOURCE}, upload=False)  # viewing is enough
    return link("convert-in", "Quarterly Report.docx")


@pytest.fixture(params=["single", "in_folder"])
def route(request):
    """Both routes, with the log words of each."""
    target = request.getfixturevalue(request.param)
    words = ("convert-in ", "convert-in OK", "~owner@example.test/Team Docs/Quarterly Report.docx")
    if request.param == "single":
        words = ("", "converted", "~owner@example.test/Docs/Quarterly Report.docx")
    return target, *words


def test_the_file_goes_to_the_service_as_one_form_part(server, conversion, client, route):
    target, _, converted, source_path = route
    conversion.succeed(b"%PDF-1.7 the result")
    r = client.request("GET", target)
    assert (r.status, r.body) == (200, b"%PDF-1.7 the result")
    assert r.header("content-type") == "application/pdf"
    assert r.header("content-disposition") == 'attachment; filename="Quarterly Report.pdf"'
    assert r.header("cache-control") == "no-store"

    [sent] = conversion.requests
    assert (sent["method"], sent["path"], sent["parse_error"]) == ("POST", "/cool/convert-to/pdf", None)
    assert re.fullmatch(r"multipart/form-data; boundary=\S+", sent["headers"]["Content-Type"])
    assert sorted(sent["header_names"]) == ["content-length", "content-type", "host"]
    [part] = sent["parts"]
    assert part["headers"] == {
        "content-disposition": 'form-data; name="data"; filename="Quarterly Report.docx"',
        "content-type": "application/octet-stream",
    }
    assert part["data"] == SOURCE
    server.wait_log(f"{converted} file={source_path} format=pdf size=19")


@pytest.mark.parametrize(
    "query, path, media_type, download",
    [
        ("format=docx", "docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document", "docx"),
        ("format=xlsx", "xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", "xlsx"),
        ("format=pptx", "pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation", "pptx"),
        ("format=PDF", "PDF", "application/octet-stream", "PDF"),
        ("format=odt", "odt", "application/octet-stream", "odt"),
        ("format=", "", "application/octet-stream", ""),
        ("format=a%2Fb%3Fc%23d+e", "a%2Fb%3Fc%23d%20e", "application/octet-stream", "a/b?c#d e"),
        # Control characters cannot go into the header: they are written "_".
        ("format=x%0D%0ASet-Cookie:%20a", "x%0D%0ASet-Cookie%3A%20a", "application/octet-stream", "x__Set-Cookie: a"),
    ],
)
def test_the_format_names_the_service_path_the_type_and_the_download(server, conversion, client, single, query, path,
                                                                      media_type, download):
    r = client.request("GET", single + "?" + query)
    assert r.status == 200
    assert conversion.requests[0]["path"] == "/cool/convert-to/" + path
    assert r.header("content-type") == media_type
    assert r.header("content-disposition") == f'attachment; filename="Quarterly Report.{download}"'


@pytest.mark.parametrize(
    "name, download",
    [
        ("README", "README.pdf"),
        (".profile", ".pdf"),
        ("archive.tar.gz", "archive.tar.pdf"),
        ('say "hi".docx', 'attachment; filename="say \\"hi\\".pdf"'),
        ("résumé.docx", "attachment; filename=\"r_sum_.pdf\"; filename*=UTF-8''r%C3%A9sum%C3%A9.pdf"),
    ],
)
def test_download_names(server, storage, conversion, client, name, download):
    shared_folder(storage, files={name: b"x"})
    r = client.request("GET", link("convert-in", name))
    assert r.status == 200
    expected = download if download.startswith("attachment") else f'attachment; filename="{download}"'
    assert r.header("content-disposition") == expected


def test_format_given_twice_is_refused_by_the_query_reader(server, client, single):
    r = client.request("GET", single + "?format=pdf&format=docx")
    assert (r.status, r.text) == (400, "Failed to deserialize query string: duplicate field `format`")


def test_no_service_listening(server, conversion, client, route):
    target, words, _, _ = route
    conversion.refuse()
    assert client.request("GET", target).status == 502
    server.wait_log("WARN request{")
    server.wait_log(f"{words}convert-to request failed: ")


def test_a_refusing_service(server, conversion, client, route):
    target, words, _, _ = route
    conversion.fail(400, b"cannot convert")
    r = client.request("GET", target)
    assert (r.status, r.body) == (502, b"")
    server.wait_log(f"{words}convert-to returned 400 Bad Request")
    conversion.fail(599)
    assert client.request("GET", target).status == 502
    server.wait_log(f"{words}convert-to returned 599 <unknown status code>")


def test_a_reply_cut_off_mid_body(server, conversion, client, route):
    target, words, _, _ = route
    conversion.cut(b"%PDF-1.7 par", missing=1000)
    r = client.request("GET", target)
    assert (r.status, r.body) == (502, b"")
    server.wait_log(f"{words}body read failed: ")


@pytest.mark.parametrize(
    "attrs",
    ["<key>other</key>", "<key>K1</key><sealed>1</sealed>", "<key>K1</key><expiresAt>2001-01-01T00:00:00Z</expiresAt>"],
)
def test_refused_shares_answer_404(server, storage, conversion, client, attrs):
    storage.put_file(f"{A}/Docs/Quarterly Report.docx", SOURCE, attrs_xml=attrs)
    shared_folder(storage, files={"Quarterly Report.docx": SOURCE}, key=re.search(r"<key>(\w+)", attrs).group(1),
                  extra=attrs.split("</key>", 1)[1])
    for target in (SINGLE, link("convert-in", "Quarterly Report.docx")):
        assert (client.request("GET", target).status) == 404, target
    assert conversion.requests == []


def test_the_folder_route_ignores_the_files_own_attributes(server, storage, conversion, client):
    shared_folder(storage)
    storage.put_file(f"{A}/Team Docs/a.docx", b"x", attrs_xml="<sealed>1</sealed>")
    assert client.request("GET", link("convert-in", "a.docx")).status == 200


@pytest.mark.parametrize(
    "target, status",
    [
        ("/convert/owner/Docs/pwd/K1/", 400),
        ("/convert/~owner@example.test/pwd/K1/", 404),  # the account root: its share decides, and has none
        ("/convert-in/~owner@example.test/pwd/K1/a.docx", 400),
        ("/convert-in/~owner@example.test/Team%20Docs/pwd/K1/", 400),
    ],
)
def test_paths(server, storage, conversion, client, target, status):
    shared_folder(storage, files={"a.docx": b"x"})
    assert (client.request("GET", target).status) == status
    assert conversion.requests == []


def test_unreadable_files(server, storage, conversion, client, route):
    target, words, _, source_path = route
    storage.remove(source_path)
    storage.mkdir(source_path, attrs_xml="<key>K1</key>")  # attributes readable, contents not
    assert client.request("GET", target).status == 404
    storage.fail_status(500, command="fileRead")
    assert client.request("GET", target).status == 500
    server.wait_log(f"{words or 'convert '}fileRead: invalid XML response: HTTP 500")
    assert conversion.requests == []


@pytest.mark.parametrize("how", ["close", "reset"])
def test_a_guest_who_leaves_a_conversion_is_no_failure(server, conversion, route, how):
    """The service answers in its own time and the guest leaves first: no failure of the service,
    so DEBUG and no WARN, as with the storage calls."""
    target, prefix, _, _ = route
    conversion.delay = 1.0
    go = leave(server.port, target, how)
    conversion.wait_for(1)
    go()
    wait_for(lambda: re.search(rf"Z DEBUG .*{prefix}convert-to request failed: cancelled", server.log_text()),
             what="the DEBUG line of the guest's leaving")
    time.sleep(1.0)  # the service's answer comes and goes nowhere
    log = server.log_text()
    assert not [line for line in log.splitlines() if re.search(r"Z +(WARN|ERROR) ", line)], log


def test_a_conversion_left_unanswered_for_long_is_the_services_failure(server, conversion, single):
    conversion.delay = 7.0
    go = leave(server.port, single, "close")
    conversion.wait_for(1)
    time.sleep(5.5)
    go()
    server.wait_event("WARN", "convert-to request failed: the conversion service did not answer for 5.")


def test_a_service_that_answers_nobody_shows_though_every_guest_leaves_early(server, conversion, single):
    """The service answers no conversion, and each guest gives up after 2 s: no guest's own wait
    reaches the bound, yet the silent service shows at WARN, once, and at INFO when it answers."""
    conversion.delay = 20.0
    silent = re.compile(r"Z +WARN .*the conversion service has not answered for \d+ s; \d+ conversions waiting")
    pending = []
    started = time.monotonic()
    while time.monotonic() - started < 12 and not silent.search(server.log_text()):
        pending.append((time.monotonic() + 2.0, leave(server.port, single, "close")))
        for entry in [p for p in pending if p[0] <= time.monotonic()]:
            entry[1]()
            pending.remove(entry)
        time.sleep(1.0)
    for _, go in pending:
        go()
    log = server.log_text()
    assert len(silent.findall(log)) == 1, log
    assert "did not answer for" not in log
    conversion.delay = 0.0
    from clients import Http1Client

    assert Http1Client(server.port).request("GET", single).status == 200
    server.wait_event("INFO", "the conversion service answers again, after ")
