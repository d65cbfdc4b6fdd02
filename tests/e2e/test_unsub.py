"""Signed one-click unsubscribe links: the confirmation page, the removal through the mail server's
command interface (the exact command the storage fake received), and every refusal, over HTTP/1.1
and h2c."""

import hashlib
import hmac
import urllib.parse
from html import escape

import pytest

from clients import H2Client, Http1Client

SECRET = "s3cr3t-Unsub-Key"
SECTION = f'[unsub]\nhmac_secret = "{SECRET}"\nallowed_domains = ["Lists.Example.TEST", "other.test "]\n'
LIST = "news@lists.example.test"
EMAIL = "ann@example.test"
HTML = "text/html; charset=utf-8"
CONFIRM_FAILED = "Unsubscribe failed. Please try again in a moment or email the list address manually."


def sign(list_, email, secret=SECRET):
    message = f"{list_.lower()}|{email.lower()}".encode()
    return hmac.new(secret.encode(), message, hashlib.sha256).digest()[:16].hex()


def target(list_, email, sig):
    return "/unsub?" + urllib.parse.urlencode({"list": list_, "email": email, "sig": sig}, quote_via=urllib.parse.quote)


def error_page(message):
    return (
        '<!doctype html><html><body style="font-family:sans-serif;padding:2rem;color:#333">'
        f"<h2>Unsubscribe error</h2><p>{message}</p></body></html>"
    ).encode()


def start(run, storage, extra):
    run.write_config(storage_url=storage.base_url, extra=extra)
    run.start()
    run.wait_listening()
    return run


@pytest.fixture
def server(run, storage):
    return start(run, storage, SECTION)


def only_content_type(reply):
    # CORS headers come from the layer around every route; the page adds nothing but its type.
    own = [n for n, _ in reply.headers if not n.startswith("access-control-") and n not in ("vary", "content-length", "date")]
    assert own == ["content-type"] and reply.header("content-type") == HTML


def test_confirm_page_shows_the_link_and_sends_nothing(server, storage, client):
    email = "o'neil+news@example.test"
    r = client.request("GET", target(LIST, email, sign(LIST, email)))
    assert r.status == 200
    only_content_type(r)
    page = r.text
    assert "<title>Confirm unsubscribe</title>" in page
    assert "<h1>Unsubscribe from mailing list</h1>" in page
    assert (
        '<p>Remove <span class="addr">o&#39;neil+news@example.test</span> from '
        '<span class="addr">news@lists.example.test</span>?</p>'
    ) in page
    assert (
        '<form method="POST" action="unsub?list=news%40lists.example.test&amp;email=o%27neil%2Bnews%40example.test'
        f'&amp;sig={sign(LIST, email)}">'
    ) in page
    assert ">Confirm unsubscribe</button>" in page
    assert '<p class="foot">You\'ll receive no more mail from this list.</p>' in page
    assert storage.cli_commands == []


@pytest.mark.parametrize(
    "list_, email, command",
    [
        (LIST, EMAIL, 'LIST "news@lists.example.test" UNSUBSCRIBE "ann@example.test"'),
        # Signed over the lower-cased texts; the command carries them as received.
        ("News@Lists.EXAMPLE.test", "Ann@Example.test", 'LIST "News@Lists.EXAMPLE.test" UNSUBSCRIBE "Ann@Example.test"'),
        (LIST, 'a"b\\c d@example.test', 'LIST "news@lists.example.test" UNSUBSCRIBE "a\\"b\\\\c d@example.test"'),
        ("x@lists.example.test", "é@example.test", 'LIST "x@lists.example.test" UNSUBSCRIBE "é@example.test"'),
        # U+FFFD and a bidi mark are characters like any other.
        (LIST, "\ufffd\u202e@example.test", 'LIST "news@lists.example.test" UNSUBSCRIBE "\ufffd\u202e@example.test"'),
    ],
)
def test_post_removes_the_subscriber_with_one_quoted_command(server, storage, client, list_, email, command):
    r = client.request("POST", target(list_, email, sign(list_, email)))
    assert r.status == 200, r
    only_content_type(r)
    assert "<title>Unsubscribed</title>" in r.text
    assert "You've been unsubscribed</h1>" in r.text
    assert (
        f'<p><span class="addr">{escape(email)}</span> has been removed from <span class="addr">{escape(list_)}</span>.</p>'
    ) in r.text
    assert storage.cli_commands == [command]
    server.wait_event("INFO", "unsub CLI removed subscriber list=")
    assert SECRET not in server.log_text()


@pytest.mark.parametrize("method", ["GET", "POST"])
@pytest.mark.parametrize(
    "list_, email, sig, status, message",
    [
        (LIST, EMAIL, sign(LIST, EMAIL).upper(), 403, "Invalid unsubscribe link"),
        (LIST, EMAIL, sign(LIST, EMAIL) + "0", 403, "Invalid unsubscribe link"),
        (LIST, EMAIL, sign(LIST, EMAIL)[:-1], 403, "Invalid unsubscribe link"),
        (LIST, EMAIL, sign(LIST, EMAIL, "other-secret"), 403, "Invalid unsubscribe link"),
        ("news", EMAIL, sign("news", EMAIL), 400, "list must be a full address (name@domain)"),
        ("news@evil.test", EMAIL, sign("news@evil.test", EMAIL), 403, "List domain not accepted by this helper"),
        # The allowed entry "other.test " with its trailing blank matches no real domain.
        ("news@other.test", EMAIL, sign("news@other.test", EMAIL), 403, "List domain not accepted by this helper"),
        ("a@lists.example.test@x", EMAIL, sign("a@lists.example.test@x", EMAIL), 403, "List domain not accepted by this helper"),
        # A signed line break would start a second command on the mail server.
        (LIST, "a@b.test\r\nDELETEACCOUNT x", sign(LIST, "a@b.test\r\nDELETEACCOUNT x"), 400,
         "list and email must not contain control characters"),
        ("n\x85@lists.example.test", EMAIL, sign("n\x85@lists.example.test", EMAIL), 400,
         "list and email must not contain control characters"),
        # An XML document cannot carry U+FFFE or U+FFFF; a stand-in for one names another address.
        (LIST, "a\ufffe@example.test", sign(LIST, "a\ufffe@example.test"), 400,
         "list and email must not contain U+FFFE or U+FFFF"),
        ("n\uffff@lists.example.test", EMAIL, sign("n\uffff@lists.example.test", EMAIL), 400,
         "list and email must not contain U+FFFE or U+FFFF"),
    ],
)
def test_refusals_send_no_command(server, storage, client, method, list_, email, sig, status, message):
    r = client.request(method, target(list_, email, sig))
    assert (r.status, r.body) == (status, error_page(message))
    only_content_type(r)
    if message.startswith("List domain"):
        server.wait_event("INFO", f"unsub domain not in allowlist list={list_}")
    assert storage.cli_commands == []


def test_raw_plus_is_a_blank_and_fails_the_signature(server, storage, client):
    email = "ann+news@example.test"
    r = client.request("POST", f"/unsub?list={LIST}&email={email}&sig={sign(LIST, email)}")
    assert (r.status, r.body) == (403, error_page("Invalid unsubscribe link"))
    server.wait_event("INFO", "unsub signature mismatch list=news@lists.example.test email=ann news@example.test")
    assert storage.cli_commands == []


def test_refused_command_answers_500_and_logs_the_error(server, storage, client):
    storage.cli_handler = lambda line: ("Unknown mailing list", "5")
    r = client.request("POST", target(LIST, EMAIL, sign(LIST, EMAIL)))
    assert (r.status, r.body) == (500, error_page(CONFIRM_FAILED))
    assert storage.cli_commands == ['LIST "news@lists.example.test" UNSUBSCRIBE "ann@example.test"']
    server.wait_event(
        "WARN", "unsub CLI failed list=news@lists.example.test email=ann@example.test err=CGP error 5: Unknown mailing list"
    )
    assert SECRET not in server.log_text()


@pytest.mark.parametrize("protocol", [Http1Client, H2Client], ids=["http1", "h2c"])
def test_without_a_secret_every_link_answers_503(run, storage, protocol):
    start(run, storage, "")
    client = protocol(run.port)
    for method in ("GET", "POST"):
        r = client.request(method, target(LIST, EMAIL, sign(LIST, EMAIL, "")))
        assert (r.status, r.body) == (503, error_page("Unsubscribe endpoint not configured"))
    run.wait_event("WARN", "/unsub called but unsub.hmac_secret is not configured")
    assert storage.cli_commands == []


def test_empty_allowlist_accepts_any_domain(run, storage):
    start(run, storage, f'[unsub]\nhmac_secret = "{SECRET}"\n')
    r = Http1Client(run.port).request("POST", target("x@anywhere.test", EMAIL, sign("x@anywhere.test", EMAIL)))
    assert r.status == 200
    assert storage.cli_commands == ['LIST "x@anywhere.test" UNSUBSCRIBE "ann@example.test"']
