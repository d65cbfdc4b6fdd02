"""The storage client seen through the diagnostic routes, against the fake mail server: exact
request documents and login query, re-login after 550, error texts, one login at a time."""

import base64
import json
import os
import re
import threading
import time
import urllib.parse

import pytest

from conftest import wait_for

ATTRS = "<key>k1</key><sealed>0</sealed><uploadEnabled>1</uploadEnabled>"


def get_json(client, target):
    r = client.request("GET", target)
    assert r.header("content-type") == "application/json"
    return r.status, r.body


@pytest.mark.parametrize(
    "target, status, body",
    [
        (
            "/debug/parse/view/~user@domain/Docs/pwd/k1/x",
            200,
            b'{"key":"k1","op":"view","remainder":"x","resource_path":"Docs","user_domain":"user@domain",'
            b'"ximss_path":"~user@domain/Docs"}',
        ),
        ("/debug/parse/view", 400, b'{"error":"path too short"}'),
        ("/debug/parse/view/user@domain/pwd/k", 400, b'{"error":"expected ~user@domain segment"}'),
        (
            "/debug/parse/view/~user@domain/F%2520G/pwd/k",
            200,
            b'{"key":"k","op":"view","remainder":"","resource_path":"F G","user_domain":"user@domain",'
            b'"ximss_path":"~user@domain/F G"}',
        ),
    ],
)
def test_debug_parse(client, target, status, body):
    assert get_json(client, target) == (status, body)


def test_debug_attr_reads_without_the_key_and_sends_exact_requests(server, storage, client):
    storage.put_file("~user@domain/Docs/R&D a.docx", b"x", attrs_xml=ATTRS + "<key>second</key>")
    status, body = get_json(client, "/debug/attr/~user@domain/Docs/R%26D%20a.docx")
    assert status == 200
    got = json.loads(body)
    assert got == {"attr_xml": "<sealed>0</sealed><uploadEnabled>1</uploadEnabled>", "path": "~user@domain/Docs/R&D a.docx"}
    assert list(got) == ["attr_xml", "path"] and b"k1" not in body and b"second" not in body

    [login] = storage.logins()
    assert login["method"] == "GET"
    assert urllib.parse.urlsplit(login["path"]).path == "/XIMSSLogin/"
    assert login["raw_query"] == "errorAsXML=1&userName=gateway%40example.test&password=secret&version=6.1"
    [sync] = storage.sync_requests()
    assert sync["method"] == "POST"
    assert re.fullmatch(r"/Session/[^/]+/sync", urllib.parse.urlsplit(sync["path"]).path)
    assert sync["headers"].get("Content-Type") == "application/xml"
    assert sync["body"] == b'<XIMSS><fileAttrRead id="r1" fileName="~user@domain/Docs/R&amp;D a.docx"/></XIMSS>'
    # The session is kept: a second read logs in no more.
    get_json(client, "/debug/attr/~user@domain/Docs/R%26D%20a.docx")
    assert len(storage.logins()) == 1
    server.wait_log("DEBUG XIMSS logged in user=gateway@example.test")
    assert "secret" not in server.log_text()


def test_session_gone_is_logged_in_again_once(server, storage, client):
    storage.put_file("~u@d/a.txt", b"x", attrs_xml=ATTRS)
    assert get_json(client, "/debug/attr/~u@d/a.txt")[0] == 200
    storage.expire_sessions()
    assert get_json(client, "/debug/attr/~u@d/a.txt")[0] == 200
    assert len(storage.logins()) == 2
    server.wait_log("XIMSS HTTP 550 — session gone, re-login")

    storage.fail_550(count=2)
    assert get_json(client, "/debug/attr/~u@d/a.txt") == (500, b'{"error":"session expired"}')
    wait_for(lambda: server.log_text().count("WARN XIMSS HTTP 550 — session gone, re-login") == 3,
             what="three 550 lines")


@pytest.mark.parametrize(
    "fault, want",
    [
        (lambda s: None, "CGP error 512: file not found"),
        (lambda s: s.fail_command("R&D <locked>", num=None), "CGP error : R&D <locked>"),
        (
            lambda s: s.fail_status(503, b"<html>" + b"x" * 300 + b"</html>"),
            "invalid XML response: HTTP 503 Service Unavailable: <html>" + "x" * 194 + "...",
        ),
    ],
    ids=["reported", "reported_without_number_entities_decoded", "http_error"],
)
def test_storage_errors_answer_500_with_their_text(server, storage, client, fault, want):
    fault(storage)
    status, body = get_json(client, "/debug/attr/~u@d/missing.txt")
    assert (status, json.loads(body)) == (500, {"error": want})


def test_transport_failure_text_carries_no_address_or_secret(server, storage, client):
    get_json(client, "/debug/parse/x/~a@b/pwd/k")  # nothing from storage yet
    storage.drop_next()
    status, body = get_json(client, "/debug/attr/~u@d/a.txt")
    assert status == 500
    text = json.loads(body)["error"]
    for leak in (str(storage.port), "127.0.0.1", "Session", "secret", "XIMSSLogin"):
        assert leak not in text


@pytest.mark.parametrize("password", ["wrong", "p@ss w&rd<x>+"], ids=["plain", "needs-escaping"])
def test_login_failure_text_carries_no_secret(run, storage, password):
    """The fake's refusal echoes the login request; the error text quotes the reply without it."""
    run.write_config(storage_url=storage.base_url)
    text = run.config_path.read_text().replace('password = "secret"', f'password = "{password}"')
    run.write_config(text)
    run.start()
    run.wait_listening()
    from clients import Http1Client

    r = Http1Client(run.port).request("GET", "/debug/attr/~u@d/a.txt")
    assert r.status == 500
    err = json.loads(r.body)["error"]
    assert err.startswith("invalid XML response: no urlID in XIMSSLogin response: <XIMSS><response request=")
    assert "***" in err and "errorText" in err
    encoded = urllib.parse.quote(password, safe="-._~")
    for leak in (password, encoded, "password=", "userName="):
        assert leak not in err
    assert password not in run.log_text()


def test_error_text_carries_no_session_id(server, storage, client):
    storage.put_file("~u@d/a.txt", b"x", attrs_xml=ATTRS)
    assert get_json(client, "/debug/attr/~u@d/a.txt")[0] == 200
    session = storage.logins()[0]["session"]
    storage.fail_status(404, f"<html>No such thing: /Session/{session}/sync</html>")
    status, body = get_json(client, "/debug/attr/~u@d/a.txt")
    assert (status, json.loads(body)) == (
        500,
        {"error": "invalid XML response: HTTP 404 Not Found: <html>No such thing: /Session/***/sync</html>"},
    )


@pytest.mark.parametrize("kind", ["sync", "login"])
def test_a_long_error_reply_is_quoted_at_once(server, storage, kind):
    """An 8 MB error page made of the password repeated: the quote reads only its beginning, so the
    guest is answered at once and the other guests are not kept waiting; no piece of the password
    reaches the log."""
    from clients import Http1Client

    storage.put_file(f"~{OWNER}/private/ovaro-rsvps/party.json", json.dumps({"accessPwd": "k1"}))
    guest, other = Http1Client(server.port), Http1Client(server.port)
    if kind == "sync":
        assert guest.request("GET", f"/rsvp/~{OWNER}/party/pwd/k1").status == 200
    storage.fail_status(503, b"secret" * ((8 << 20) // 6), kind=kind)
    answered = {}
    started = time.monotonic()
    t = threading.Thread(target=lambda: answered.update(r=guest.request("GET", f"/rsvp/~{OWNER}/party/pwd/k1")))
    t.start()
    while t.is_alive():
        asked = time.monotonic()
        assert other.request("GET", "/health").status == 200
        assert time.monotonic() - asked < 1.0
        time.sleep(0.05)
    t.join()
    assert time.monotonic() - started < 3.0
    assert answered["r"].status == 404
    [line] = server.wait_event("WARN", "rsvp_page fileRead failed: invalid XML response: ")
    assert "***" * 10 in line
    pieces = {("secret" * 2)[i : i + 4] for i in range(6)}
    assert not [p for p in pieces if p in server.log_text()]


@pytest.mark.parametrize("length", [0, 8 << 20], ids=["short", "8MB"])
def test_an_error_text_is_quoted_as_a_reply_is(server, storage, length):
    """The mail server's errorText may echo the password and may be of any length: the WARN line
    shows it without the password, cut to a few hundred bytes with a mark where it was cut."""
    from clients import Http1Client

    storage.put_file(f"~{OWNER}/private/ovaro-rsvps/party.json", json.dumps({"accessPwd": "k1"}))
    storage.fail_command("wrong password secret for gateway " + "x" * length, command="fileRead")
    started = time.monotonic()
    assert Http1Client(server.port).request("GET", f"/rsvp/~{OWNER}/party/pwd/k1").status == 404
    assert time.monotonic() - started < 3.0
    # The mail server's refusal is no outage: it is the 404 itself; the quote shows in the answer
    # of the diagnostic route and in any line that logs the error.
    storage.put_file("~u@d/a.txt", b"x", attrs_xml=ATTRS)
    storage.fail_command("wrong password secret for gateway " + "x" * length, command="fileAttrRead")
    status, body = get_json(Http1Client(server.port), "/debug/attr/~u@d/a.txt")
    error = json.loads(body)["error"]
    assert error.startswith("CGP error 500: wrong password *** for gateway "), error
    assert len(error) <= 250 and error.endswith("...") == (length > 0), error
    for text in (server.log_text(), error):
        assert "secret" not in text
    assert max(len(line) for line in server.log_text().splitlines()) < 4096


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def test_a_reply_in_small_chunks_costs_about_what_a_sized_one_costs(server, storage):
    """The reply to a 1 MiB file read, sent in 16-byte chunks of the chunked coding: read as it
    arrives, it costs the helper a few times the CPU of the same reply with a Content-Length, not
    one pass of its reading loop per chunk."""
    from clients import Http1Client

    data = os.urandom(1 << 20)
    storage.put_file(f"~{OWNER}/Docs/big.bin", data, attrs_xml="<key>K1</key>")
    target = f"/wopi/~{OWNER}/Docs/big.bin/pwd/K1/files/0/contents?access_token=K1"
    client = Http1Client(server.port)
    assert client.request("GET", target).body == data
    pid = server.helper.proc.pid

    def cost(chunk):
        storage.reply_chunk = chunk
        before = cpu_seconds(pid)
        for _ in range(8):
            assert client.request("GET", target).body == data
        return cpu_seconds(pid) - before

    sized, chunked = cost(None), cost(16)
    assert chunked <= max(4 * sized, 0.25), (sized, chunked)


def test_unreachable_storage_gives_the_same_text_as_any_transport_failure(run):
    run.write_config()  # the mail server's address refuses connections
    run.start()
    run.wait_listening()
    from clients import Http1Client

    r = Http1Client(run.port).request("GET", "/debug/attr/~u@d/a.txt")
    assert (r.status, json.loads(r.body)) == (500, {"error": "connection refused"})


def test_reply_longer_than_any_legal_reply_is_refused(run, storage):
    run.write_config(storage_url=storage.base_url, max_upload_mb=1)  # replies of up to 16 MiB
    run.start()
    run.wait_listening()
    from clients import Http1Client

    storage.put_file("~u@d/a.txt", b"x", attrs_xml=ATTRS)
    client = Http1Client(run.port)
    assert client.request("GET", "/debug/attr/~u@d/a.txt").status == 200
    for framing in ({}, {"chunked": True}):
        storage.raw_reply(b"<XIMSS><fileAttrData>" + b"x" * (17 << 20) + b"</fileAttrData></XIMSS>", **framing)
        r = client.request("GET", "/debug/attr/~u@d/a.txt")
        assert (r.status, json.loads(r.body)) == (500, {"error": "reply body too large"})
    assert client.request("GET", "/debug/attr/~u@d/a.txt").status == 200


# ---- replies that confirm nothing, documents that hold anything ---------------------------------

OWNER = "owner@example.test"
SECRET_KEY = "Link-Key-42"
FORM_TYPE = {"Content-Type": "application/x-www-form-urlencoded"}


NO_RESPONSE = "invalid XML response: no complete response element: "
UNREADABLE = "invalid XML response: unreadable reply ("
QUOTA = b' errorText="quota exceeded"'

# (name, reply to the write, what the WARN line says of it). A reply is judged by its elements, as
# an XML parser reads them.
WRITE_REPLIES = [
    ("cut-short", b'<XIMSS><response id="1"', UNREADABLE),
    ("empty", b"", UNREADABLE),
    ("error-text-with-blanks", b'<XIMSS><response id="w1" errorText = "quota exceeded" errorNum="600"/></XIMSS>',
     "CGP error 600: quota exceeded"),
    ("error-text-on-a-second-response", b'<XIMSS><response id="w0"/><response id="w1"' + QUOTA + b"/></XIMSS>",
     "CGP error : quota exceeded"),
    ("response-in-a-comment", b'<XIMSS><!-- <response id="w1"/> --></XIMSS>', NO_RESPONSE),
    ("response-in-cdata", b'<XIMSS><![CDATA[<response id="w1"/>]]></XIMSS>', NO_RESPONSE),
    ("response-in-an-instruction", b'<XIMSS><?note <response id="w1"/> ?></XIMSS>', NO_RESPONSE),
    # Replies that do not read as XML to their end confirm nothing, whatever they seem to hold.
    ("response-in-a-value", b"<XIMSS><fileData note='<response id=\"w1\"/>'/></XIMSS>", UNREADABLE),
    ("unquoted-value", b'<XIMSS><response id=w1' + QUOTA + b"/></XIMSS>", UNREADABLE),
    ("stray-slash", b'<XIMSS><response id="w1" / errorText="q"/></XIMSS>', UNREADABLE),
    ("nul-in-the-head", b'<XIMSS><response id="w1"\0errorText="q"/></XIMSS>', UNREADABLE),
    ("never-closed", b'<XIMSS><response id="w1">', UNREADABLE),
    ("unknown-declaration", b"<XIMSS><!X '><response id=\"w1\"" + QUOTA + b"/>'><response id=\"w1\"/></XIMSS>",
     UNREADABLE),
    ("doctype-inside-the-root",
     b"<XIMSS><!DOCTYPE x '><response id=\"w1\"" + QUOTA + b"/>'><response id=\"w1\"/></XIMSS>", UNREADABLE),
    # What a document type declares would change the reply's meaning, and is not applied here.
    ("default-error-text",
     b'<!DOCTYPE XIMSS [<!ATTLIST response errorText CDATA "quota exceeded">]><XIMSS><response id="w1"/></XIMSS>',
     UNREADABLE + "it declares an attribute list): "),
    ("external-dtd", b'<!DOCTYPE XIMSS SYSTEM "ximss.dtd"><XIMSS><response id="w1"/></XIMSS>',
     UNREADABLE + "it refers to declarations it does not hold: an external DTD or a parameter entity): "),
    ("quote-in-a-subset-instruction",
     b"<!DOCTYPE XIMSS [ <?pi ' ?> ]><XIMSS><response id=\"w1\"" + QUOTA + b"/>it's]><response id=\"w1\"/></XIMSS>",
     "CGP error : quota exceeded"),
]

# Replies of the mail server as it sends them, in the spellings XML allows: each confirms.
GOOD_REPLIES = [
    b'<XIMSS><response id="w1"/></XIMSS>',
    b"<?xml version='1.0' encoding='utf-8'?>\n<XIMSS>\n  <response id='w1' ></response>\n</XIMSS>\n",
    b'<!DOCTYPE XIMSS [<!ELEMENT XIMSS ANY><!NOTATION n SYSTEM "]>\'"><!-- \' -->]>'
    b'<XIMSS><response\tid="w1"\r\n note="a>b"/></XIMSS>',
    b'<?xml version="1.0"?>\n<!DOCTYPE XIMSS>\n<!-- a comment --><?note x?>'
    b'<XIMSS><!-- <response errorText="x"/> --><?pi y?><response id="w1"/></XIMSS><!-- after -->\n',
]


@pytest.mark.parametrize(
    "fault, warn",
    [(lambda s, body=w[1]: s.raw_reply(body, command="fileWrite"), w[2]) for w in WRITE_REPLIES]
    + [
        (
            lambda s: s.fail_status(200, b"<html><body>Welcome to our proxy</body></html>", command="fileWrite"),
            NO_RESPONSE,
        )
    ],
    ids=[w[0] for w in WRITE_REPLIES] + ["html-page"],
)
def test_a_write_that_no_response_confirms_fails(server, storage, client, hub, fault, warn):
    """The fake does not run a command that a fault answers: nothing is stored, and the guest must
    not be told otherwise."""
    record = b'{"accessPwd":"k1","organizer":"ann@x.test","responses":[],"title":"Party"}'
    storage.put_file(f"~{OWNER}/private/ovaro-rsvps/party.json", record)
    fault(storage)
    r = client.request("POST", f"/rsvp/~{OWNER}/party/pwd/k1", b"email=bob%40x.test&answer=yes", FORM_TYPE)
    assert (r.status, r.body) == (500, b"")
    server.wait_event("WARN", f"rsvp_submit write failed: {warn}")
    assert storage.get_file(f"~{OWNER}/private/ovaro-rsvps/party.json") == record
    assert "messageSubmit" not in storage.commands() and storage.mails == [] and hub.requests == []
    assert not server.events("INFO", "rsvp: submitted")


@pytest.mark.parametrize("reply", [w[1] for w in WRITE_REPLIES], ids=[w[0] for w in WRITE_REPLIES])
def test_a_mail_that_no_response_confirms_is_logged(server, storage, client, hub, reply):
    """The same replies to the organizer's mail: the response is stored and answered, and the mail
    is logged as failed rather than taken for sent."""
    storage.put_file(f"~{OWNER}/private/ovaro-rsvps/party.json", json.dumps({"accessPwd": "k1", "organizer": "ann@x.test"}))
    storage.raw_reply(reply, command="messageSubmit")
    r = client.request("POST", f"/rsvp/~{OWNER}/party/pwd/k1", b"email=bob%40x.test&answer=yes", FORM_TYPE)
    assert r.status == 200, r
    server.wait_event("WARN", "organizer mail failed: ")
    assert storage.mails == []


@pytest.mark.parametrize("reply", GOOD_REPLIES,
                         ids=["plain", "declaration-and-blanks", "doctype-and-subset", "doctype-comments-instructions"])
def test_replies_in_any_spelling_xml_allows_confirm(server, storage, client, hub, reply):
    record = b'{"accessPwd":"k1","organizer":"ann@x.test","responses":[],"title":"Party"}'
    storage.put_file(f"~{OWNER}/private/ovaro-rsvps/party.json", record)
    storage.raw_reply(reply, command="fileWrite")
    storage.raw_reply(reply, command="messageSubmit")
    r = client.request("POST", f"/rsvp/~{OWNER}/party/pwd/k1", b"email=bob%40x.test&answer=yes", FORM_TYPE)
    assert r.status == 200, r
    server.wait_event("INFO", "rsvp: submitted")
    assert not [line for line in server.log_text().splitlines() if re.search(r"Z +(WARN|ERROR) ", line)]


KEY_RECORD = json.dumps({"accessPwd": SECRET_KEY, "organizer": "ann@x.test", "title": "Party"}).encode()
FILE_BYTES = b"Quarterly numbers: " + bytes(range(256))
READ_HEAD = '<XIMSS><fileData id="r1"><base64>'
ATTR_HEAD = '<XIMSS><fileAttrData id="r1" fileName="~u@d/a.txt"><key>'

# (name, what is stored, the command cut short, its reply as markup and content, request, status,
# WARN line or None)
CUT_SHORT = [
    (
        "record", f"~{OWNER}/private/ovaro-rsvps/party.json", KEY_RECORD, "fileRead",
        READ_HEAD, base64.b64encode(KEY_RECORD)[:120].decode(),
        f"/rsvp/~{OWNER}/party/pwd/{SECRET_KEY}", 404, "rsvp_page fileRead failed: ",
    ),
    (
        "file", f"~{OWNER}/Docs/q.docx", FILE_BYTES, "fileRead",
        READ_HEAD, base64.b64encode(FILE_BYTES)[:300].decode(),
        f"/wopi/~{OWNER}/Docs/q.docx/pwd/{SECRET_KEY}/files/0/contents?access_token={SECRET_KEY}", 500,
        "wopi GetFile fileRead: ",
    ),
    # The error text is the answer here: the share attributes hold the key.
    (
        "attributes", "~u@d/a.txt", b"x", "fileAttrRead",
        ATTR_HEAD, f"{SECRET_KEY}</key><uploadEnabled>1",
        "/debug/attr/~u@d/a.txt", 500, None,
    ),
]


@pytest.mark.parametrize(
    "path, data, command, head, content, target, status, warn",
    [c[1:] for c in CUT_SHORT],
    ids=[c[0] for c in CUT_SHORT],
)
def test_replies_cut_short_are_quoted_without_their_content(server, storage, client, path, data, command, head,
                                                            content, target, status, warn):
    """A reply cut short inside its data is quoted by its markup only: neither the link key nor any
    of the Base64 reaches the log or the answer."""
    storage.put_file(path, data, attrs_xml=f"<key>{SECRET_KEY}</key><wopiEdit>1</wopiEdit>")
    reply = (head + content).encode()
    storage.raw_reply(reply, command=command)
    r = client.request("GET", target)
    assert r.status == status
    # The markup up to the element that holds the data, with its name and attributes.
    shown = head[: head.index(">", head.index("<file")) + 1]
    quoted = (f"invalid XML response: unreadable reply (not well-formed XML: no element found at line 1, column "
              f"{len(reply) + 1}): {shown} [{len(reply)}-byte reply, content not quoted]")
    if warn is None:
        assert json.loads(r.body) == {"error": quoted}
    else:
        server.wait_event("WARN", warn + quoted)
    for text in (server.log_text(), r.body.decode("utf-8", "replace")):
        assert not [leak for leak in (SECRET_KEY, content[:16], content[-16:]) if leak in text]


# What no XML document can hold: C0 controls but TAB, LF and CR, U+FFFE and U+FFFF.
UNCARRIED = "\x01\x08\x0b\x1b\ufffe\uffff"
GUEST_TEXT = f"a{UNCARRIED}b"
SLOTS = [{"id": "s1", "date": "2030-03-04", "time": "12:00", "endTime": "13:00"}]

# (field, record path, record, method, target, body, content type)
GUEST_FIELDS = [
    (
        "rating-comment", "ovaro-ratings/talk", {}, "POST", "/rate/~{o}/talk/pwd/k1",
        urllib.parse.urlencode({"email": "bob@x.test", "stars": "4", "comment": GUEST_TEXT}), FORM_TYPE,
    ),
    (
        "vote-mark", "ovaro-polls/lunch", {"slots": SLOTS}, "PUT", "/poll/~{o}/lunch/pwd/k1/",
        json.dumps({"email": "bob@x.test", "votes": {"s1": GUEST_TEXT}}), {"Content-Type": "application/json"},
    ),
    ("form-value", "ovaro-forms/survey", {}, "POST", "/form/~{o}/survey/pwd/k1",
     urllib.parse.urlencode({"q": GUEST_TEXT}), FORM_TYPE),
    (
        "album-note", "ovaro-albums/trip", {"images": [{"name": "a.png"}]}, "POST", "/album/~{o}/trip/pwd/k1/",
        urllib.parse.urlencode({"email": "bob@x.test", "image": "a.png", "note": GUEST_TEXT}), FORM_TYPE,
    ),
    (
        "booking-topic", "ovaro-bookings/call", {"slots": SLOTS}, "POST", "/book/~{o}/call/pwd/k1",
        urllib.parse.urlencode({"slotId": "s1", "name": "Bob", "email": "bob@x.test", "topic": GUEST_TEXT}),
        FORM_TYPE,
    ),
]


@pytest.mark.parametrize(
    "record_id, record, method, target, body, headers", [f[1:] for f in GUEST_FIELDS], ids=[f[0] for f in GUEST_FIELDS]
)
def test_guest_text_xml_cannot_carry_reaches_the_organizer(server, storage, client, record_id, record, method,
                                                            target, body, headers):
    """The fake parses every document as the mail server does: a mail arrives only in a
    well-formed one. Each character XML cannot carry arrives as U+FFFD."""
    record = {"accessPwd": "k1", "organizer": "ann@x.test", **record}
    storage.put_file(f"~{OWNER}/private/{record_id}.json", json.dumps(record))
    r = client.request(method, target.format(o=OWNER), body.encode(), headers)
    assert r.status == 200, r
    [mail] = wait_for(lambda: storage.mails, what="the organizer mail")
    assert "a" + "\ufffd" * len(UNCARRIED) + "b" in mail["body"], mail["body"]
    assert [e["status"] for e in storage.sync_requests("messageSubmit")] == [200]
    assert storage.errors == []


# ---- storage outages on the guest pages -------------------------------------------------------

SECRET = "Secret-Key-7"

# (handler, the command that fails, page); every page answers 404 whatever the failure.
GUEST_PAGES = [
    ("view_folder_page", "fileAttrRead", f"/view/~{OWNER}/Docs/pwd/{SECRET}/"),
    ("view_folder_page", "fileList", f"/view/~{OWNER}/Docs/pwd/{SECRET}/"),
    ("upload_page", "fileAttrRead", f"/upload/~{OWNER}/Docs/pwd/{SECRET}/"),
    ("poll_page", "fileRead", f"/poll/~{OWNER}/lunch/pwd/{SECRET}/"),
    ("poll_results", "fileRead", f"/poll-results/~{OWNER}/lunch/pwd/{SECRET}/"),
    ("sign_page", "fileRead", f"/sign/~{OWNER}/nda/pwd/{SECRET}"),
    ("rsvp_page", "fileRead", f"/rsvp/~{OWNER}/party/pwd/{SECRET}"),
    ("album_page", "fileRead", f"/album/~{OWNER}/trip/pwd/{SECRET}"),
]

OUTAGES = [
    ("transport", lambda s, command: s.drop_next(command=command)),
    ("http-error", lambda s, command: s.fail_status(502, b"<html>Bad Gateway</html>", command=command)),
    ("no-response", lambda s, command: s.raw_reply(b"<html>Service busy</html>", command=command)),
]


@pytest.mark.parametrize("handler, command, page", GUEST_PAGES, ids=[f"{p[0]}-{p[1]}" for p in GUEST_PAGES])
def test_storage_outages_on_guest_pages_are_logged_once(server, storage, client, handler, command, page):
    """Still 404, as for a missing item, but an operator sees the outage: one WARN per request with
    the handler and the error, never the link key. The mail server's own refusal stays silent."""
    storage.mkdir(f"~{OWNER}/Docs", attrs_xml=f"<key>{SECRET}</key><uploadEnabled>1</uploadEnabled>")
    for record_id in ("ovaro-polls/lunch", "ovaro-signatures/nda", "ovaro-rsvps/party", "ovaro-albums/trip"):
        storage.put_file(f"~{OWNER}/private/{record_id}.json", json.dumps({"accessPwd": SECRET}))
    assert client.request("GET", page).status == 200
    requests = 1

    def warnings():
        return [line for line in server.log_text().splitlines() if " WARN " in line]

    for name, fault in OUTAGES:
        fault(storage, command)
        r = client.request("GET", page)
        assert (name, r.status, r.body) == (name, 404, b"")
        requests += 1
        wait_for(lambda: server.log_text().count("finished processing request") == requests, what="the answer")
        lines = warnings()
        assert len(lines) == requests - 1, (name, lines)
        assert f" {handler} {command} failed: " in lines[-1], (name, lines)
    storage.fail_command("mailbox locked", command=command)
    assert client.request("GET", page).status == 404
    wait_for(lambda: server.log_text().count("finished processing request") == requests + 1, what="the answer")
    assert len(warnings()) == len(OUTAGES)
    assert SECRET not in server.log_text()
