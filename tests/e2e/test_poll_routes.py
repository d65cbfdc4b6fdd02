"""The guest routes of a scheduling poll against the storage and hub fakes: refusals in their
order, the vote page's wiring, the exact rewrites of the record (compact JSON, keys in byte order,
unknown keys and numbers kept), the organizer mails and hub notices, the log events, and the
record lock under concurrent votes and resolutions."""

import base64
import json
import re
import threading
import urllib.parse

import pytest

from clients import Http1Client
from conftest import wait_for
from polls import CODE, JSON_TYPE, KEY, ORGANIZER, OWNER, POLL_ID, compact, link, poll_record, put_json, seed, serve_polls, stored


@pytest.fixture
def server(run, storage):
    return serve_polls(run, storage)


def hub_notice(poll_id=POLL_ID):
    return {"account": ORGANIZER, "kind": "feedbackChanged", "payload": {"id": poll_id, "kind": "poll"}}


def log_lines(run, needle, count=1):
    """The log lines holding `needle`, once there are `count` of them (the log is written behind)."""

    def lines():
        found = [line for line in run.log_text().splitlines() if needle in line]
        return found if len(found) >= count else None

    return wait_for(lines, what=f"{count} log lines with {needle!r}")


def settled(run, requests):
    """Waits until `requests` requests have been answered: every event they log is written by then."""
    log_lines(run, "finished processing request", requests)


# ---- refusals ----------------------------------------------------------------------------------

ROUTES = [
    ("GET", "poll", None),
    ("PUT", "poll", {"email": "ann@example.test", "votes": {"s1": "preferred"}}),
    ("GET", "poll-results", None),
    ("POST", "poll-resolve", {"code": CODE, "slotId": "s1", "resolverName": "Rita"}),
    ("GET", "poll-join", None),
    ("POST", "poll-join", {"name": "Nina", "email": ""}),
]


@pytest.mark.parametrize("method, op, body", ROUTES, ids=[f"{m} {o}" for m, o, _ in ROUTES])
def test_load_refusals_are_bare_statuses_in_order(client, server, storage, method, op, body):
    seed(storage, poll_record())
    seed(storage, "{not json", "broken")
    seed(storage, poll_record(accessPwd=""), "blank-key")
    seed(storage, {k: v for k, v in poll_record().items() if k != "accessPwd"}, "no-key")
    seed(storage, [1, 2], "array")
    cases = [
        (f"/{op}/nothing-here", 400),
        (f"/{op}/~{OWNER}/team/%252E%252E/q1/pwd/{KEY}/", 400),  # ".." once the capture is decoded twice
        (link(op, poll_id="team/../q1"), 400),
        (link(op, poll_id="missing"), 404),
        (link(op, poll_id="broken"), 500),
        (link(op, key="wrong"), 403),
        (link(op, key=KEY.lower()), 403),
        (link(op, key="", poll_id="blank-key"), 403),  # an empty stored key opens no link
        (link(op, key="", poll_id="no-key"), 403),
        (link(op, key="", poll_id="array"), 403),
    ]
    for target, status in cases:
        r = client.request(method, target, None if body is None else json.dumps(body).encode(), JSON_TYPE if body else None)
        assert (target, r.status, r.body, r.header("content-type")) == (target, status, b"", None)
    storage.fail_command("mailbox locked", command="fileRead")  # any storage failure reads as missing
    r = client.request(method, link(op), None if body is None else json.dumps(body).encode(), JSON_TYPE if body else None)
    assert (r.status, r.body) == (404, b"")
    assert "fileWrite" not in storage.commands()
    assert stored(storage) == json.dumps(poll_record()).encode()
    settled(server, len(cases) + 1)
    assert " WARN " not in server.log_text()


BODY_REFUSALS = [
    ("PUT", "poll", b'{"email":"a@x","votes":{}}', {}, 415, "Expected request with `Content-Type: application/json`"),
    ("PUT", "poll", b'{"email":', JSON_TYPE, 400, "Failed to parse the request body as JSON: "),
    # A raw NUL is no end of the text: what follows it is not JSON.
    ("PUT", "poll", b'{"email":"a@x","votes":{}}\x00\xff{', JSON_TYPE, 400, "Failed to parse the request body as JSON: "),
    ("PUT", "poll", b'{"email":"a@x"}', JSON_TYPE, 422, "Failed to deserialize the JSON body into the target type: "),
    ("PUT", "poll", b'{"email":"a@x","votes":{"s1":1}}', JSON_TYPE, 422, "Failed to deserialize"),
    ("POST", "poll-join", b'{"name":"N","email":null}', JSON_TYPE, 422, "Failed to deserialize"),
    ("POST", "poll-join", b'{"email":"a@x"}', JSON_TYPE, 422, "Failed to deserialize"),
    ("POST", "poll-resolve", b'{"code":"C","slotId":"s1"}', JSON_TYPE, 422, "Failed to deserialize"),
    ("POST", "poll-resolve", b'{"code":"C","slotId":5,"resolverName":"R"}', JSON_TYPE, 422, "Failed to deserialize"),
]


def test_body_refusals_come_before_the_record_is_read(client, storage):
    seed(storage, poll_record())
    for method, op, body, headers, status, text in BODY_REFUSALS:
        r = client.request(method, link(op), body, headers)
        assert (r.status, r.text[: len(text)]) == (status, text), body
    assert "fileRead" not in storage.commands()


# ---- vote page ---------------------------------------------------------------------------------


def test_vote_page_headers_prefill_and_closed_pages(client, storage):
    seed(storage, poll_record())
    r = client.request("GET", link("poll"))
    assert r.status == 200
    assert (r.header("content-type"), r.header("cache-control")) == ("text/html; charset=utf-8", "no-store")
    assert '<img class="logo" src="/logo.png"' in r.text and '<div id="form">' in r.text

    # A participant who has voted, named by the Base64 of the address (percent-encoded, trailing "/").
    e = urllib.parse.quote(base64.b64encode(b"ann@example.test").decode(), safe="") + "%2F"
    r = client.request("GET", link("poll", query=f"?x=1&e={e}"))
    assert '<div class="already-voted">' in r.text and '<div id="form">' not in r.text
    for query in ("?e=YW5uQGV4YW1wbGUudGVzdA", "?e=%FF", f"?e={base64.b64encode(b'ANN@example.test').decode()}"):
        assert '<div id="form">' in client.request("GET", link("poll", query=query)).text

    seed(storage, poll_record(status="resolved", resolvedSlotId="s2", location="Room 4"))
    r = client.request("GET", link("poll"))
    assert (r.status, r.header("cache-control")) == (200, "no-store")
    assert "<h2>Poll closed &mdash; time confirmed</h2>" in r.text and "<b>2026-03-03</b>" in r.text
    seed(storage, poll_record(status="cancelled", resolvedSlotId="nowhere"))
    assert "<h2>Poll cancelled</h2>" in client.request("GET", link("poll")).text
    seed(storage, poll_record(status="Resolved"))
    assert '<div id="form">' in client.request("GET", link("poll")).text


# ---- vote --------------------------------------------------------------------------------------

# Stored with its keys out of order, a repeated key, unknown keys, numbers of every kind and
# strings that need escapes; the rewrite sorts keys, keeps the last of a repeated key, and keeps
# every value.
RAW_RECORD = (
    '{"title":"Q1 \\u00e9 <x>","zeta":{"b":[1.5,-3,12345678901234567890,0.1,1e300,true,null],"a":{}},'
    f'"accessPwd":"{KEY}","organizer":"first@example.test","organizer":"{ORGANIZER}",'
    '"ctl":"a\\u0001b\\"c\\\\d/\\u00e9\\ud83d\\ude00",'
    '"slots":[{"time":"09:00","id":"s1","date":"2026-03-02","endTime":"10:00","extra":7}],'
    '"participants":[{"votes":{"s1":"available","s2":"preferred"},"email":"ann@example.test","name":"Ann","x":0}]}'
)
REWRITTEN_AFTER_VOTE = (
    f'{{"accessPwd":"{KEY}","ctl":"a\\u0001b\\"c\\\\d/é😀",'
    f'"organizer":"{ORGANIZER}",'
    '"participants":[{"email":"ann@example.test","name":"Ann","responded":true,'
    '"votes":{"s1":"unavailable","s2":"preferred","s3":"available"},"x":0}],'
    '"slots":[{"date":"2026-03-02","endTime":"10:00","extra":7,"id":"s1","time":"09:00"}],'
    '"title":"Q1 é <x>","zeta":{"a":{},"b":[1.5,-3,12345678901234567890,0.1,1e+300,true,null]}}'
).encode()


def test_vote_merges_and_rewrites_the_record_exactly(client, server, storage, hub):
    seed(storage, RAW_RECORD)
    r = put_json(client, link("poll"), {"email": "ann@example.test", "votes": {"s1": "unavailable", "s3": "available"}}, "PUT")
    assert (r.status, r.body, r.header("content-type")) == (200, b'{"ok":true}', "application/json")
    assert stored(storage) == REWRITTEN_AFTER_VOTE
    assert [(m["from"], m["to"], m["subject"], m["body"]) for m in storage.mails] == [
        (
            ORGANIZER,
            ORGANIZER,
            "📊 ann@example.test voted on: Q1 é <x>",
            'ann@example.test voted on "Q1 é <x>".\n\nVotes:\n  2026-03-02 09:00 – 10:00 → unavailable\n  s3 → available',
        )
    ]
    assert hub.wait_for(1) == [hub_notice()]
    [line] = log_lines(server, "poll vote submitted")
    assert " INFO " in line and "email=ann@example.test poll=team/q1" in line
    assert KEY not in server.log_text()


@pytest.mark.parametrize(
    "record, email, after, recovered, subject",
    [
        # An address the record does not hold, in other letter case: appended, flagged recovered.
        # Its line break is kept in the record and blanked in the mail subject.
        (
            {"accessPwd": KEY, "organizer": ORGANIZER, "participants": [{"email": "ann@example.test"}]},
            "Ann@example.test\r\nBcc: x@y",
            {
                "accessPwd": KEY,
                "organizer": ORGANIZER,
                "participants": [
                    {"email": "ann@example.test"},
                    {"email": "Ann@example.test\r\nBcc: x@y", "internal": False, "name": "", "recoverInserted": True,
                     "responded": True, "selfInvited": False, "type": "optional", "votes": {"s1": "preferred"}},
                ],
            },
            True,
            "📊 Ann@example.test  Bcc: x@y voted on: Poll",
        ),
        # No participants array: written back as it was (reordered), still mailed; a resolved poll
        # still takes votes.
        (
            {"status": "resolved", "participants": {"x": 1}, "accessPwd": KEY, "organizer": ORGANIZER},
            "ann@example.test",
            {"accessPwd": KEY, "organizer": ORGANIZER, "participants": {"x": 1}, "status": "resolved"},
            False,
            "📊 ann@example.test voted on: Poll",
        ),
        # No organizer: recorded, neither mail nor notice.
        (
            {"accessPwd": KEY, "organizer": "", "participants": [{"email": "ann@example.test", "votes": None}]},
            "ann@example.test",
            {"accessPwd": KEY, "organizer": "", "participants": [{"email": "ann@example.test", "responded": True, "votes": None}]},
            False,
            None,
        ),
    ],
    ids=["recover-insert", "no-participants", "no-organizer"],
)
def test_vote_cases(server, storage, hub, record, email, after, recovered, subject):
    client = Http1Client(server.port)
    seed(storage, record)
    r = put_json(client, link("poll"), {"email": email, "votes": {"s1": "preferred"}}, "PUT")
    assert (r.status, r.body) == (200, b'{"ok":true}')
    assert stored(storage) == compact(after)
    settled(server, 1)
    assert ("submit_vote: participant missing, recover-inserting email=" in server.log_text()) == recovered
    if subject is None:
        assert storage.mails == [] and hub.messages == []
    else:
        assert [m["subject"] for m in storage.mails] == [subject]
        assert hub.wait_for(1) == [hub_notice()]


def test_concurrent_votes_are_all_recorded(server, storage):
    seed(storage, poll_record(organizer="", participants=[]))
    voters = [f"voter{i}@example.test" for i in range(20)]
    replies = {}

    def vote(email):
        replies[email] = put_json(Http1Client(server.port), link("poll"), {"email": email, "votes": {"s1": "available"}}, "PUT")

    threads = [threading.Thread(target=vote, args=(v,)) for v in voters]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=30)
    assert sorted((v, r.status) for v, r in replies.items()) == sorted((v, 200) for v in voters)
    participants = json.loads(stored(storage))["participants"]
    assert sorted(p["email"] for p in participants) == sorted(voters)


# ---- write failures ----------------------------------------------------------------------------

WRITERS = [
    ("PUT", "poll", {"email": "ann@example.test", "votes": {"s1": "preferred"}}, "poll vote write failed"),
    ("POST", "poll-resolve", {"code": CODE, "slotId": "s1", "resolverName": "Rita"}, "poll resolve write failed"),
    ("POST", "poll-join", {"name": "Nina", "email": "nina@example.test"}, "poll join write failed"),
]


@pytest.mark.parametrize("method, op, body, what", WRITERS, ids=[w[1] for w in WRITERS])
def test_write_failure_is_logged_and_answered_500(server, storage, hub, method, op, body, what):
    seed(storage, poll_record())
    storage.fail_command("disk full", num="507", command="fileWrite")
    r = put_json(Http1Client(server.port), link(op), body, method)
    assert (r.status, r.body) == (500, b"")
    [line] = log_lines(server, what)
    assert " WARN " in line and f"{what}: CGP error 507: disk full" in line
    assert stored(storage) == json.dumps(poll_record()).encode()
    assert storage.mails == [] and hub.messages == []
    assert CODE not in server.log_text() and KEY not in server.log_text()


# ---- results -----------------------------------------------------------------------------------


def test_results_page(client, storage):
    seed(storage, poll_record())
    r = client.request("GET", link("poll-results"))
    assert (r.status, r.header("content-type"), r.header("cache-control")) == (200, "text/html; charset=utf-8", "no-store")
    assert '<div class="status open">1 of 2 participants have voted.</div>' in r.text
    assert '<details class="slot winner" open>' in r.text and '<div id="lock-overlay"' in r.text
    seed(storage, poll_record(status="resolved", resolvedSlotId="s1", resolvedBy={"name": "Rita"}))
    r = client.request("GET", link("poll-results"))
    assert "✓ Resolved to <strong>2026-03-02 09:00 – 10:00</strong>. Fixed by <strong>Rita</strong>." in r.text
    assert '<div id="lock-overlay"' not in r.text


# ---- resolve -----------------------------------------------------------------------------------

TIME_RE = r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00"


def test_resolve_fixes_the_poll(client, server, storage, hub):
    seed(storage, poll_record(status="cancelled", unknown={"kept": [1.25]}))
    r = put_json(client, link("poll-resolve"), {"code": "  abcd-1234 ", "slotId": "s2", "resolverName": " Rita ", "resolverEmail": " rita@example.test "})
    assert (r.status, r.header("content-type")) == (200, "application/json")
    m = re.fullmatch(rb'\{"ok":true,"resolvedAt":"(' + TIME_RE.encode() + rb')","resolvedSlotId":"s2","slotLabel":"2026-03-03 14:00 \xe2\x80\x93 15:00"\}', r.body)
    assert m, r.body
    resolved_at = m.group(1).decode()
    expected = poll_record(
        status="resolved",
        unknown={"kept": [1.25]},
        resolvedSlotId="s2",
        resolvedBy={"email": "rita@example.test", "name": "Rita"},
        resolvedAt=resolved_at,
    )
    assert stored(storage) == compact(expected)
    [mail] = storage.mails
    assert (mail["from"], mail["to"], mail["subject"]) == (ORGANIZER, ORGANIZER, "✓ Poll resolved: Q1 planning")
    assert mail["body"] == (
        '"Q1 planning" has been resolved to:\n\n  2026-03-03 14:00 – 15:00\n\nFixed by: Rita <rita@example.test>\n\n'
        "Open ovaro Calendar to review participants and send iCal invites — the poll row is blue there now."
    )
    assert hub.wait_for(1) == [hub_notice()]
    [line] = log_lines(server, "poll resolved by delegate")
    assert "poll=team/q1 slot=s2 by=Rita" in line
    # The same code again: refused as already resolved, the record untouched.
    r = put_json(client, link("poll-resolve"), {"code": CODE, "slotId": "s1", "resolverName": "Sam"})
    assert (r.status, r.body) == (409, f'{{"error":"already_resolved","ok":false,"resolvedAt":"{resolved_at}","resolvedBy":"Rita"}}'.encode())
    assert stored(storage) == compact(expected)
    assert CODE not in server.log_text() and KEY not in server.log_text()


RESOLVE_REFUSALS = [
    ("wrong code", {}, {"code": "ABCD-1235"}, 403, b'{"error":"invalid_code","ok":false}'),
    ("no stored code", {"resolveCode": None}, {}, 403, b'{"error":"invalid_code","ok":false}'),
    ("stored code with a space", {"resolveCode": " ABCD-1234"}, {"code": " abcd-1234"}, 403, b'{"error":"invalid_code","ok":false}'),
    ("wrong code on a resolved poll", {"status": "resolved"}, {"code": "nope"}, 403, b'{"error":"invalid_code","ok":false}'),
    ("resolved, nobody named", {"status": "resolved", "resolvedBy": {"email": "x@y"}}, {}, 409,
     b'{"error":"already_resolved","ok":false,"resolvedAt":"","resolvedBy":"someone"}'),
    ("resolved, empty name kept", {"status": "resolved", "resolvedBy": {"name": ""}, "resolvedAt": "T"}, {}, 409,
     b'{"error":"already_resolved","ok":false,"resolvedAt":"T","resolvedBy":""}'),
    ("slot id in other case", {}, {"slotId": "S1"}, 400, b'{"error":"unknown_slot","ok":false}'),
    ("slot id with spaces", {}, {"slotId": " s1"}, 400, b'{"error":"unknown_slot","ok":false}'),
    ("name of spaces", {}, {"resolverName": " \u3000 "}, 400, b'{"error":"resolver_name_required","ok":false}'),
]


def test_resolve_refusals_leave_the_record_alone(client, server, storage):
    for name, changes, request, status, body in RESOLVE_REFUSALS:
        record = {k: v for k, v in poll_record(**changes).items() if v is not None}
        seed(storage, record)
        r = put_json(client, link("poll-resolve"), {"code": CODE, "slotId": "s1", "resolverName": "Rita", **request})
        assert (name, r.status, r.body) == (name, status, body)
        assert stored(storage) == json.dumps(record).encode(), name
    assert storage.mails == [] and "fileWrite" not in storage.commands()
    warnings = log_lines(server, "submit_resolve: invalid code", 4)
    settled(server, len(RESOLVE_REFUSALS))
    assert len(warnings) == 4 and all(" WARN " in w and "poll=team/q1" in w for w in warnings)
    assert "nope" not in server.log_text() and "ABCD-1235" not in server.log_text()


def test_stored_codes_match_in_any_letter_case(client, storage):
    for stored_code, typed in (("abcd-1234", " ABCD-1234 "), ("AbCd-1234", "aBcD-1234"), ("straße-1", "STRASSE-1")):
        seed(storage, poll_record(resolveCode=stored_code, organizer=""))
        r = put_json(client, link("poll-resolve"), {"code": typed, "slotId": "s1", "resolverName": "Rita"})
        assert (stored_code, r.status) == (stored_code, 200)
        assert json.loads(stored(storage))["status"] == "resolved"


def test_resolve_without_email_or_organizer(client, storage):
    seed(storage, poll_record(organizer=None, title=None))
    r = put_json(client, link("poll-resolve"), {"code": CODE, "slotId": "s1", "resolverName": "Rita", "resolverEmail": "   "})
    assert r.status == 200
    assert json.loads(stored(storage))["resolvedBy"] == {"name": "Rita"}
    assert storage.mails == []


def test_two_concurrent_resolves_one_wins(server, storage):
    seed(storage, poll_record(organizer=""))
    storage.stall_next(command="fileWrite")
    replies = []

    def resolve(name):
        replies.append(put_json(Http1Client(server.port), link("poll-resolve"), {"code": CODE, "slotId": "s1", "resolverName": name}))

    first = threading.Thread(target=resolve, args=("First",))
    first.start()
    storage.wait_stalled(1)
    second = threading.Thread(target=resolve, args=("Second",))
    second.start()
    # The second request is inside the helper while the first one's write is held.
    wait_for(lambda: server.log_text().count("POST uri=/poll-resolve/") >= 2, what="second resolve started")
    storage.release()
    first.join(timeout=30)
    second.join(timeout=30)
    assert sorted(r.status for r in replies) == [200, 409]
    [refused] = [r for r in replies if r.status == 409]
    assert json.loads(refused.body)["resolvedBy"] == "First"
    assert json.loads(stored(storage))["resolvedBy"] == {"name": "First"}


# ---- self-invitation ---------------------------------------------------------------------------


def test_join_page_gates(client, storage):
    cases = [
        (poll_record(description="Bring <ideas>", duration=30), 200, ["<title>Join &mdash; Q1 planning</title>", '<p class="desc">Bring &lt;ideas></p>', "Olga &middot; 30 min"]),
        (poll_record(allowSelfInvite="true", title=None), 403, ["<title>Poll not open — Poll</title>", "Olga hasn't opened this poll"]),
        (poll_record(selfInviteMax=2, status="resolved"), 403, ["<title>Poll full — Q1 planning</title>", "participant limit of 2."]),
        (poll_record(selfInviteMax=10.0, status="cancelled"), 200, ["<h2>Poll cancelled</h2>"]),
    ]
    for record, status, texts in cases:
        seed(storage, {k: v for k, v in record.items() if v is not None})
        r = client.request("GET", link("poll-join"))
        assert (r.status, r.header("content-type"), r.header("cache-control")) == (status, "text/html; charset=utf-8", "no-store")
        for text in texts:
            assert text in r.text


JOIN_REFUSALS = [
    ({"name": "   "}, "name required (max 120 chars)"),
    ({"name": "x" * 121}, "name required (max 120 chars)"),
    ({"name": "é" * 61}, "name required (max 120 chars)"),  # 122 bytes though 61 characters
    ({"email": "no-at-sign"}, "email format invalid (leave blank to skip)"),
    ({"email": "a b@example.test"}, "email format invalid (leave blank to skip)"),
    ({"email": "a@" + "x" * 199}, "email format invalid (leave blank to skip)"),
]


def test_join_validation(client, storage):
    seed(storage, poll_record())
    for request, error in JOIN_REFUSALS:
        r = put_json(client, link("poll-join"), {"name": "Nina", "email": "", **request})
        assert (r.status, r.header("content-type"), r.body) == (400, "application/json", json.dumps({"error": error, "ok": False}, separators=(",", ":")).encode())
    assert "fileRead" not in storage.commands()  # the body is checked before the record is read


def test_join_adds_a_participant(client, server, storage, hub):
    seed(storage, poll_record())
    name = "\t" + "é" * 60 + "  "  # 120 bytes once trimmed
    r = put_json(client, link("poll-join"), {"name": name, "email": "  NINA@Example.TEST "})
    vote_url = f"/sys/roverod.wcgp/poll/~{OWNER}/q1-id/pwd/{KEY}/?e=" + urllib.parse.quote(base64.b64encode(b"nina@example.test").decode(), safe="")
    assert (r.status, r.body) == (200, compact({"email": "nina@example.test", "ok": True, "voteUrl": vote_url}))
    participants = json.loads(stored(storage))["participants"]
    joined = participants[-1]
    assert re.fullmatch(TIME_RE, joined.pop("joinedAt"))
    assert joined == {"email": "nina@example.test", "emailSynthetic": False, "internal": False, "name": name.strip(),
                      "responded": False, "selfInvited": True, "type": "optional", "votes": {}}
    [mail] = storage.mails
    assert mail["subject"] == f"🙋 {name.strip()} joined poll: Q1 planning"
    assert mail["body"] == f'{name.strip()} <nina@example.test> joined your poll "Q1 planning" via the shareable link.\n\nOpen ovaro → Calendar → Q1 planning to see them.'
    assert hub.wait_for(1) == [hub_notice()]
    [line] = log_lines(server, "poll self-invite join processed")
    assert "email=nina@example.test poll=team/q1" in line

    # The same address again, in other case, even with the poll now full: nothing written, and the
    # reply names the participant as stored.
    seed(storage, poll_record(selfInviteMax=1, participants=[{"email": "Nina@Example.test"}]))
    before = stored(storage)
    r = put_json(client, link("poll-join"), {"name": "Nina", "email": "nina@example.test"})
    stored_url = f"/sys/roverod.wcgp/poll/~{OWNER}/q1-id/pwd/{KEY}/?e=" + urllib.parse.quote(base64.b64encode(b"Nina@Example.test").decode(), safe="")
    assert (r.status, r.body) == (200, compact({"email": "Nina@Example.test", "ok": True, "voteUrl": stored_url}))
    assert stored(storage) == before and len(storage.mails) == 1
    [_, again] = log_lines(server, "poll self-invite join processed", 2)
    assert "email=Nina@Example.test poll=team/q1" in again


def test_a_rejoin_in_other_letter_case_leads_to_the_stored_vote(client, storage):
    ann = {"email": "Ann@Example.test", "name": "Ann", "responded": True, "votes": {"s1": "preferred"}}
    seed(storage, poll_record(id=POLL_ID, organizer="", participants=[ann]))
    reply = json.loads(put_json(client, link("poll-join"), {"name": "Ann", "email": " ann@example.TEST"}).body)
    assert reply["email"] == "Ann@Example.test"
    page = client.request("GET", reply["voteUrl"].removeprefix("/sys/roverod.wcgp")).text
    assert '<div class="already-voted">' in page and '<div id="form">' not in page
    assert json.loads(stored(storage))["participants"] == [ann]


def test_join_without_address_gets_a_synthetic_one(client, storage):
    record = {k: v for k, v in poll_record(organizer="", participants="none").items() if k != "id"}
    seed(storage, record)
    addresses = []
    for _ in range(2):
        r = put_json(client, link("poll-join"), {"name": "Guest"})
        reply = json.loads(r.body)
        assert re.fullmatch(r"guest-[0-9a-f]{16,32}@guests\.example\.test", reply["email"])
        prefix, _, e = reply["voteUrl"].partition("?e=")
        assert prefix == f"/sys/roverod.wcgp/poll/~{OWNER}//pwd/{KEY}/"
        assert base64.b64decode(urllib.parse.unquote(e)).decode() == reply["email"]
        addresses.append(reply["email"])
    assert addresses[0] != addresses[1]
    participants = json.loads(stored(storage))["participants"]
    assert [p["email"] for p in participants] == addresses
    assert all(p["emailSynthetic"] is True for p in participants)


def test_join_gates(client, storage):
    cases = [
        (poll_record(allowSelfInvite=1), 403, "self-invite is disabled for this poll"),
        (poll_record(status="cancelled", selfInviteMax=0), 410, "poll is closed — the organizer has already picked a time"),
        (poll_record(selfInviteMax=0), 403, "this poll has reached its participant limit"),
        (poll_record(selfInviteMax=2), 403, "this poll has reached its participant limit"),
    ]
    for record, status, error in cases:
        seed(storage, record)
        r = put_json(client, link("poll-join"), {"name": "Nina", "email": "nina@example.test"})
        assert (r.status, json.loads(r.body)) == (status, {"error": error, "ok": False})
        assert stored(storage) == json.dumps(record).encode()
