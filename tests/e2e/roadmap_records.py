"""Shared pieces of the response-page tests: where a kind's records live, how a guest posts, and
what a whole page looks like around its card."""

import re
import urllib.parse

OWNER = "owner@example.test"
KEY = "k1"
FORM_TYPE = {"Content-Type": "application/x-www-form-urlencoded"}
STAMP = r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ"

FOLDERS = {
    "sign": "ovaro-signatures",
    "book": "ovaro-bookings",
    "form": "ovaro-forms",
    "rsvp": "ovaro-rsvps",
    "rate": "ovaro-ratings",
    "approve": "ovaro-approvals",
}
LIST_KEYS = {
    "sign": "signatures",
    "book": "bookings",
    "form": "submissions",
    "rsvp": "responses",
    "rate": "ratings",
    "approve": "decisions",
}
HANDLERS = {
    "sign": "sign_complete",
    "book": "book_reserve",
    "form": "form_submit",
    "rsvp": "rsvp_submit",
    "rate": "rate_submit",
    "approve": "approve_submit",
}
# A body each kind's reader accepts.
GOOD_FORMS = {
    "sign": "name=Bob&email=bob%40x.test",
    "book": "slotId=s1&name=Bob&email=bob%40x.test",
    "form": "q=1",
    "rsvp": "email=bob%40x.test&answer=yes",
    "rate": "email=bob%40x.test&stars=4",
    "approve": "email=bob%40x.test&decision=approved",
}


def record_path(kind, rid):
    return f"~{OWNER}/private/{FOLDERS[kind]}/{rid}.json"


def put_record(storage, kind, rid, text):
    storage.put_file(record_path(kind, rid), text)


def stored(storage, kind, rid):
    return storage.get_file(record_path(kind, rid)).decode("utf-8")


def target(kind, rid, key=KEY):
    return f"/{kind}/~{OWNER}/{rid}/pwd/{key}"


def post(client, url, body, headers=FORM_TYPE):
    if isinstance(body, dict):
        body = urllib.parse.urlencode(body)
    return client.request("POST", url, body=body.encode("utf-8"), headers=headers)


def entry_stamp(text):
    """The timestamp of the newest entry in a stored record (the last one written)."""
    stamps = re.findall(rf'"(?:signedAt|bookedAt|at)":"({STAMP})"', text)
    assert stamps, text
    return stamps[-1]


def shell_parts(title, card, sign=False):
    head = (
        '<!DOCTYPE html><html><head><meta charset="utf-8">'
        '<meta name="viewport" content="width=device-width,initial-scale=1">\n'
        f"<title>{'Sign — ' if sign else ''}{title}</title>\n<style>"
    )
    return head, f"</style></head><body>{card}</body></html>"


def assert_page(reply, status, title, card, sign=False):
    assert reply.status == status, reply
    assert reply.header("content-type") == "text/html; charset=utf-8"
    assert reply.header("cache-control") == "no-store"
    head, tail = shell_parts(title, card, sign)
    text = reply.text
    assert text.startswith(head), text[: len(head) + 40]
    assert text.endswith(tail), text[-len(tail) - 40 :]
    assert "<" not in text[len(head) : -len(tail)], "the style sheet holds no markup"


def assert_refusal(reply, status, text=""):
    assert (reply.status, reply.text) == (status, text), reply
    assert reply.header("content-type") == "text/plain; charset=utf-8"
    assert reply.header("cache-control") is None
