"""What follows an accepted change on every route that tells a record's organizer (poll votes,
joins and resolutions, the six feedback kinds, album posts): the write, the mail, the handler's log
line and the hub notice go out even when the guest leaves once the change has been checked, a mail that the
mail server refuses is logged while the guest's answer stays the same, and a mail whose reply never
comes ends at its time limit without holding up the record."""

import json
import re
import time
from dataclasses import dataclass

import pytest

from clients import Http1Client
import conftest
from conftest import wait_for
import polls
import roadmap_records as rr

JSON = "application/json"
FORM = "application/x-www-form-urlencoded"
ALBUM_KEY = "album-Key1"
ALBUM_RECORD = f"~{rr.OWNER}/private/ovaro-albums/trip.json"


@dataclass
class Route:
    name: str
    method: str
    target: str
    body: bytes
    ctype: str
    record_path: str
    record: dict
    logged: str  # the INFO line that reports the change
    notice: tuple  # (account, kind, id) of the hub notice, or None for kinds that send none
    answer: str  # a text of the guest's answer


def feedback(kind, logged, notice_kind=None):
    record = {"accessPwd": rr.KEY, "organizer": "ann@x.test", "title": "T", "slots": [{"id": "s1"}]}
    return Route(
        kind, "POST", rr.target(kind, "r1"), rr.GOOD_FORMS[kind].encode(), FORM, rr.record_path(kind, "r1"), record,
        logged, None if notice_kind is None else ("ann@x.test", notice_kind, "r1"), "<div class=\"card ok\"",
    )


def poll(name, method, op, body, logged, answer):
    return Route(
        name, method, polls.link(op), json.dumps(body).encode(), JSON, polls.record_path(), polls.poll_record(),
        logged, (polls.ORGANIZER, "poll", polls.POLL_ID), answer,
    )


ROUTES = [
    poll("vote", "PUT", "poll", {"email": "ann@example.test", "votes": {"s1": "preferred"}}, "poll vote submitted", '{"ok":true}'),
    poll("join", "POST", "poll-join", {"name": "Nina", "email": "nina@example.test"}, "poll self-invite join processed", '"ok":true'),
    poll("resolve", "POST", "poll-resolve", {"code": polls.CODE, "slotId": "s1", "resolverName": "Rita"}, "poll resolved by delegate", '"ok":true'),
    feedback("sign", "sign: completed"),
    feedback("book", "book: reserved"),
    feedback("form", "form: submitted"),
    feedback("rsvp", "rsvp: submitted", "rsvp"),
    feedback("rate", "rate: submitted", "rate"),
    feedback("approve", "approve: submitted", "approve"),
    Route(
        "album", "POST", f"/album/~{rr.OWNER}/trip/pwd/{ALBUM_KEY}/", b"email=v%40x.test&image=a.png&stars=4", FORM,
        ALBUM_RECORD, {"accessPwd": ALBUM_KEY, "organizer": "ann@x.test", "images": [{"name": "a.png"}]},
        "album: submission recorded", ("ann@x.test", "album", "trip"), '{"ok":true}',
    ),
]


def seed(storage, route):
    storage.put_file(route.record_path, json.dumps(route.record))


def raw_request(route):
    head = (
        f"{route.method} {route.target} HTTP/1.1\r\nHost: x\r\nContent-Type: {route.ctype}\r\n"
        f"Content-Length: {len(route.body)}\r\n\r\n"
    )
    return head.encode() + route.body


def notices(route):
    if route.notice is None:
        return []
    account, kind, rid = route.notice
    return [{"account": account, "kind": "feedbackChanged", "payload": {"id": rid, "kind": kind}}]


def settled(server):
    """Waits until the helper has answered one request: whatever it logs for it is written then."""
    wait_for(lambda: "finished processing request" in server.log_text(), what="the answer")


def leave_while_held(server, storage, route, command, release=True):
    """The route's guest leaves while the mail server holds its reply to `command`; then the held
    reply goes, unless `release` is false."""
    conftest.leave_while_held(server.port, storage, raw_request(route), command)
    if release:
        time.sleep(0.5)  # the helper notices the closed connection and cancels the request
        storage.release()


@pytest.mark.parametrize("held", ["fileWrite", "messageSubmit"], ids=["during-the-write", "during-the-mail"])
@pytest.mark.parametrize("route", ROUTES, ids=[r.name for r in ROUTES])
def test_organizer_step_outlives_a_guest_who_leaves(server, storage, hub, route, held):
    """Once the change has been checked, the guest leaving stops nothing: a write the mail server
    completes is told to the organizer, and the log calls nothing failed."""
    seed(storage, route)
    leave_while_held(server, storage, route, held)
    server.wait_event("INFO", route.logged)
    if route.notice is not None:
        assert hub.wait_for(1) == notices(route)
    wait_for(lambda: storage.mails, what="the organizer's mail")
    assert [m["to"] for m in storage.mails] == [route.notice[0] if route.notice else "ann@x.test"]
    assert len(storage.sync_requests("fileWrite")) == 1
    assert json.loads(storage.get_file(route.record_path)) != route.record
    assert "write failed" not in server.log_text() and not server.events("WARN", "")


@pytest.mark.parametrize("route", ROUTES, ids=[r.name for r in ROUTES])
def test_a_refused_organizer_mail_is_logged_and_the_answer_stays(server, storage, hub, route):
    seed(storage, route)
    storage.fail_command("no relay", num="554", command="messageSubmit")
    reply = Http1Client(server.port).request(route.method, route.target, route.body, {"Content-Type": route.ctype})
    assert reply.status == 200 and route.answer in reply.text, reply
    settled(server)
    assert len(server.events("WARN", "organizer mail failed: CGP error 554: no relay")) == 1
    assert len(server.events("WARN", "")) == 1
    server.wait_event("INFO", route.logged)
    if route.notice is not None:
        assert hub.wait_for(1) == notices(route)
    assert storage.mails == [] and len(storage.sync_requests("fileWrite")) == 1


def test_a_guest_who_leaves_before_the_write_changes_nothing(server, storage, hub):
    route = next(r for r in ROUTES if r.name == "rsvp")
    seed(storage, route)
    leave_while_held(server, storage, route, "fileRead")
    time.sleep(0.5)
    assert storage.sync_requests("fileWrite") == [] and storage.mails == [] and hub.messages == []
    assert not server.events("INFO", route.logged)


def test_a_mail_that_never_returns_holds_up_no_later_post(server, storage, hub):
    """A mail whose reply never comes (a half-open connection to the mail server) ends at the
    time limit of work that outlives its request, with one WARN; the album's lock went with the
    write, so the next post is answered at once."""
    route = next(r for r in ROUTES if r.name == "album")
    seed(storage, route)
    storage.stall_timeout = 60.0
    leave_while_held(server, storage, route, "messageSubmit", release=False)

    started = time.monotonic()
    second = route.body.replace(b"v%40x.test", b"w%40x.test")
    reply = Http1Client(server.port).request(route.method, route.target, second, {"Content-Type": route.ctype})
    assert (reply.status, reply.text) == (200, '{"ok":true}')
    assert time.monotonic() - started < 5
    assert [r["email"] for r in json.loads(storage.get_file(route.record_path))["ratings"]] == ["v@x.test", "w@x.test"]
    assert hub.wait_for(1) == notices(route)

    # The first mail ends within its bound: one WARN, the connection it waited on closed, and the
    # rest of its step (the log line, the notice) done.
    server.wait_event("WARN", "organizer mail failed: timed out", timeout=40)
    storage.wait_closed_while_stalled()
    assert hub.wait_for(2) == notices(route) * 2
    assert len(server.events("INFO", route.logged)) == 2
    # Besides it, only the outage watch's line: the mail server sent nothing while the mail waited.
    assert len(server.events("WARN", "organizer mail failed")) == 1
    others = [line for line in server.events("WARN", "") if "organizer mail failed" not in line]
    watch = re.compile(r"the mail server has not answered for \d+ s; 1 commands waiting")
    assert [bool(watch.search(line)) for line in others] == [True]
    storage.release()
