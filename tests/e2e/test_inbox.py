"""The owner's inbox over records of every kind in the storage fake: access under the inbox
configuration's key, the cards, "Recent activity" with its order and limit, and the sections with
their sorted blocks, exactly as the page writes them."""

import json
import re
import threading
import time

import pytest

from clients import Http1Client

OWNER = "owner@example.test"
CFG = f"~{OWNER}/private/ovaro-inbox/config.json"
KEY = "inbox-Key1"
PAGE = f"/inbox/~{OWNER}/pwd/{KEY}"
PLAIN = "text/plain; charset=utf-8"


def put(storage, folder, name, value):
    data = value if isinstance(value, (bytes, str)) else json.dumps(value)
    storage.put_file(f"~{OWNER}/private/{folder}/{name}", data)


def get_page(client, target=PAGE):
    r = client.request("GET", target)
    assert r.status == 200, r
    assert r.header("content-type") == "text/html; charset=utf-8"
    assert r.header("cache-control") == "no-store"
    return r.text


def recent_rows(page):
    part = re.search(r'<section class="recent">(.*?)</section>', page, re.S).group(1)
    return re.findall(r"<tr>(<td.*?)</tr>", part)


def section(page, label):
    m = re.search(r'<section class="module"><h2>' + label + r" .*?</section>", page, re.S)
    return m.group(0) if m else None


def card(page, label):
    return re.search(r'<div class="card[^"]*"><div class="card-num">\d+</div><div class="card-lbl">' + label
                     + r'</div><div class="card-sub">[^<]*</div></div>', page).group(0)


@pytest.mark.parametrize(
    "config, target, status",
    [
        ({"accessPwd": KEY}, PAGE, 200),
        ({"accessPwd": KEY}, f"/inbox/~{OWNER}/pwd/inbox-key1", 403),
        ({"accessPwd": KEY}, f"/inbox/~{OWNER}/pwd/{KEY}%20", 403),
        ({"accessPwd": KEY}, f"/inbox/~{OWNER}/{KEY}", 400),
        ({"accessPwd": KEY}, f"/inbox/{OWNER}/pwd/{KEY}", 400),
        (None, PAGE, 404),
        (b"{not json", PAGE, 500),
        (b"\xef\xbb\xbf{}", PAGE, 500),
        # A configuration without a usable key opens to no link, not to an empty key.
        ({}, f"/inbox/~{OWNER}/pwd/", 403),
        ({"accessPwd": ""}, f"/inbox/~{OWNER}/pwd/", 403),
        ({"accessPwd": 7}, f"/inbox/~{OWNER}/pwd/", 403),
        ([KEY], f"/inbox/~{OWNER}/pwd/", 403),
    ],
)
def test_access_under_the_configuration_key(server, storage, client, config, target, status):
    if config is not None:
        put(storage, "ovaro-inbox", "config.json", config)
    r = client.request("GET", target)
    assert r.status == status
    if status != 200:
        assert (r.body, r.header("content-type"), r.header("cache-control")) == (b"", PLAIN, None)
        # No record folder is listed before the key matched.
        assert "fileList" not in storage.commands()


def test_access_events_carry_no_key(server, storage, client):
    put(storage, "ovaro-inbox", "config.json", b'{"accessPwd":"' + KEY.encode() + b'"}')
    get_page(client)
    server.wait_event("INFO", f"inbox: attempting load user={OWNER} cfg={CFG}")
    server.wait_event("INFO", "inbox: cfg read ok len=26")
    assert client.request("GET", f"/inbox/~{OWNER}/pwd/wrong-guess").status == 403
    server.wait_event("WARN", "inbox: key mismatch")
    assert client.request("GET", "/inbox/~nobody@example.test/pwd/x").status == 404
    server.wait_event("WARN", "inbox: cfg read failed err=CGP error ")
    assert server.events("WARN", "inbox: cfg read failed")[0].endswith("path=~nobody@example.test/private/ovaro-inbox/config.json")
    put(storage, "ovaro-inbox", "config.json", b"[1,")
    assert client.request("GET", PAGE).status == 500
    server.wait_event("WARN", "inbox: cfg parse fail: ")
    log = server.log_text()
    assert KEY not in log and "wrong-guess" not in log


def seed_every_kind(storage):
    put(storage, "ovaro-inbox", "config.json", {"accessPwd": KEY})
    put(storage, "ovaro-polls", "p1.json", {
        "accessPwd": "x", "title": "Team <sync>",
        "participants": [
            {"email": "a@x.test", "responded": True, "votes": {"s2": "preferred", "s1": "available", "s3": 5}},
            {"email": "b@x.test", "responded": False, "votes": {}},
            {"email": "c@x.test"},
        ],
    })
    put(storage, "ovaro-rsvps", "r1.json", {
        "title": "Party", "responses": [{"answer": "yes", "at": "2025-03-01T10:00:00Z", "email": "r@x.test"}],
    })
    put(storage, "ovaro-ratings", "t1.json", {
        "title": "Talk", "ratings": [
            {"at": "2025-03-02T10:00:00Z", "comment": "<great>", "email": "t1@x.test", "stars": 7},
            {"at": "2025-03-02T11:00:00Z", "comment": "", "email": "t2@x.test", "stars": 2.5},
            {"at": "2025-03-02T12:00:00Z", "email": "t3@x.test", "stars": -1},
            {"at": "2025-03-02T13:00:00Z", "email": "t4@x.test", "stars": 3},
        ],
    })
    put(storage, "ovaro-approvals", "a1.json", {
        "title": "Budget", "decisions": [
            {"at": "2025-03-03T10:00:00Z", "decision": "approved", "email": "ok@x.test"},
            {"at": "2025-03-03T11:00:00Z", "decision": "rejected", "email": "no@x.test"},
            {"at": "2025-03-03T12:00:00Z", "email": "none@x.test"},
        ],
    })
    put(storage, "ovaro-signatures", "s1.json", {
        "title": "NDA", "signatures": [{"email": "s@x.test", "name": "Sam", "signedAt": "2025-03-04T10:00:00Z"}],
    })
    put(storage, "ovaro-bookings", "b1.json", {
        "title": "Office hours",
        "bookings": [{"bookedAt": "2025-03-05T10:00:00Z", "email": "bo@x.test", "name": "Bo", "slotId": "mon-9", "topic": ""}],
    })
    put(storage, "ovaro-forms", "f1.json", {
        "title": "Survey", "submissions": [{"at": "2025-03-06T10:00:00Z", "data": {
            "zeta": "z", "alpha": "é" * 41, "mid": "<script>", "beta": "b" * 40,
        }}],
    })


def test_every_kind_is_shown_with_its_summary(server, storage, client):
    seed_every_kind(storage)
    page = get_page(client)
    assert "<title>ovaro · inbox</title>" in page
    assert f"<h1>Inbox — {OWNER}</h1>" in page
    assert re.search(r'<div class="meta">Aggregated responses across every ovaro feedback endpoint\. '
                     r"Last refreshed \d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ\.</div>", page)

    cards = re.search(r'<div class="cards">(.*?)</div>\s*</header>', page, re.S).group(1)
    assert cards == "".join(
        f'<div class="card"><div class="card-num">{n}</div><div class="card-lbl">{label}</div>'
        f'<div class="card-sub">across 1 item</div></div>'
        for label, n in [("Poll", 3), ("RSVP", 1), ("Rating", 4), ("Approval", 3), ("Signature", 1), ("Booking", 1),
                         ("Form", 1)]
    )

    assert section(page, "Poll") == (
        '<section class="module"><h2>Poll <span class="mod-counts">1 item · 3 responses</span></h2>'
        '<details open><summary><span class="item-name">Team &lt;sync&gt;</span><span class="count">3 votes</span>'
        '</summary><table class="rows">'
        '<tr><td class="ts"></td><td><b>voted</b> · a@x.test · <em>s1=available, s2=preferred, s3=?</em></td></tr>'
        '<tr><td class="ts"></td><td><b>pending</b> · b@x.test</td></tr>'
        '<tr><td class="ts"></td><td><b>pending</b> · c@x.test</td></tr>'
        "</table></details></section>"
    )
    assert '<tr><td class="ts"></td><td><b>signed</b> · Sam &lt;s@x.test&gt;</td></tr>' in section(page, "Signature")
    assert '<tr><td class="ts"></td><td><b>mon-9</b> · Bo · bo@x.test</td></tr>' in section(page, "Booking")

    form = "alpha: " + "é" * 40 + "… · beta: " + "b" * 40 + " · mid: &lt;script&gt;"
    star = '<b style="color:#f59e0b">'
    assert recent_rows(page) == [
        f'<td class="ts">2025-03-06T10:00:00Z</td><td class="mod-form">Form</td><td class="title">Survey</td><td class="sum">{form}</td>',
        '<td class="ts">2025-03-03T12:00:00Z</td><td class="mod-approval">Approval</td><td class="title">Budget</td>'
        '<td class="sum"><b style="color:#dc2626"></b> · none@x.test</td>',
        '<td class="ts">2025-03-03T11:00:00Z</td><td class="mod-approval">Approval</td><td class="title">Budget</td>'
        '<td class="sum"><b style="color:#dc2626">rejected</b> · no@x.test</td>',
        '<td class="ts">2025-03-03T10:00:00Z</td><td class="mod-approval">Approval</td><td class="title">Budget</td>'
        '<td class="sum"><b style="color:#16a34a">approved</b> · ok@x.test</td>',
        f'<td class="ts">2025-03-02T13:00:00Z</td><td class="mod-rating">Rating</td><td class="title">Talk</td><td class="sum">{star}★★★☆☆</b> · t4@x.test</td>',
        f'<td class="ts">2025-03-02T12:00:00Z</td><td class="mod-rating">Rating</td><td class="title">Talk</td><td class="sum">{star}☆☆☆☆☆</b> · t3@x.test</td>',
        f'<td class="ts">2025-03-02T11:00:00Z</td><td class="mod-rating">Rating</td><td class="title">Talk</td><td class="sum">{star}☆☆☆☆☆</b> · t2@x.test</td>',
        f'<td class="ts">2025-03-02T10:00:00Z</td><td class="mod-rating">Rating</td><td class="title">Talk</td>'
        f'<td class="sum">{star}★★★★★</b> · t1@x.test · <em>"&lt;great&gt;"</em></td>',
        '<td class="ts">2025-03-01T10:00:00Z</td><td class="mod-rsvp">RSVP</td><td class="title">Party</td><td class="sum"><b>yes</b> · r@x.test</td>',
    ]
    assert "<script>" not in page.split("<body>", 1)[1]
    # Sections follow the module table, one per line.
    labels = re.findall(r'<section class="module"><h2>(\w+) ', page)
    assert labels == ["Poll", "RSVP", "Rating", "Approval", "Signature", "Booking", "Form"]
    assert "</section>\n<section class=\"module\">" in page


def test_items_are_sorted_and_odd_records_handled(server, storage, client):
    put(storage, "ovaro-inbox", "config.json", {"accessPwd": KEY})
    rsvp = {"answer": "yes", "at": "2025-01-01T00:00:00Z", "email": "e@x.test"}
    put(storage, "ovaro-rsvps", "a.json", {"title": "Alpha", "responses": [rsvp] * 3})
    put(storage, "ovaro-rsvps", "b.json", {"responses": [rsvp, "text", 5]})  # every element counts
    put(storage, "ovaro-rsvps", "c.JSON", {"title": "Never read", "responses": [rsvp] * 9})
    put(storage, "ovaro-rsvps", "bad.json", b"{oops")
    put(storage, "ovaro-rsvps", "z.json", {"title": "Zed", "responses": [rsvp] * 5})
    put(storage, "ovaro-rsvps", "obj.json", {"title": "", "responses": {"not": "a list"}})
    storage.mkdir(f"~{OWNER}/private/ovaro-rsvps/dir.json")
    put(storage, "ovaro-forms", "only.json", {"title": "One", "submissions": [{"at": "2025-01-02T00:00:00Z", "data": "x"}]})
    page = get_page(client)

    rsvps = section(page, "RSVP")
    assert re.findall(r'<span class="item-name">([^<]*)</span>', rsvps) == ["Zed", "Alpha", "b.json", ""]
    assert rsvps.startswith('<section class="module"><h2>RSVP <span class="mod-counts">4 items · 11 responses</span></h2>')
    assert (
        '<details><summary><span class="item-name"></span><span class="count zero">no responses yet</span></summary>'
        '<div class="empty">Awaiting the first response.</div></details>'
    ) in rsvps
    assert '<tr><td class="ts"></td><td><b></b> · </td></tr>' in rsvps  # the text element of b.json
    assert "Never read" not in page
    assert not any("c.JSON" in (e["body"] or b"").decode() for e in storage.sync_requests("fileRead"))
    assert card(page, "RSVP") == ('<div class="card"><div class="card-num">11</div><div class="card-lbl">RSVP</div>'
                                  '<div class="card-sub">across 4 items</div></div>')
    assert section(page, "Form").startswith(
        '<section class="module"><h2>Form <span class="mod-counts">1 item · 1 response</span></h2>')
    assert '<td class="sum"></td>' in recent_rows(page)[0]  # a form entry without a data object
    # Folders that are missing are dimmed and have no section.
    assert card(page, "Poll") == ('<div class="card dim"><div class="card-num">0</div><div class="card-lbl">Poll</div>'
                                  '<div class="card-sub">across 0 items</div></div>')
    assert section(page, "Poll") is None and section(page, "Booking") is None


def test_recent_activity_keeps_the_20_newest_and_module_order_on_ties(server, storage, client):
    put(storage, "ovaro-inbox", "config.json", {"accessPwd": KEY})
    answers = [{"answer": f"a{i}", "at": f"2025-02-{i:02d}T08:00:00Z", "email": f"r{i}@x.test"} for i in range(1, 24)]
    put(storage, "ovaro-rsvps", "r.json", {"title": "R", "responses": answers[:12]})
    put(storage, "ovaro-rsvps", "s.json", {"title": "S", "responses": answers[12:]})
    # Same time as the newest RSVP: the RSVP module comes first in the table, so it stays first.
    put(storage, "ovaro-approvals", "a.json", {"title": "A", "decisions": [
        {"at": "2025-02-23T08:00:00Z", "decision": "approved", "email": "tie@x.test"},
        {"at": "2025-02-01T07:00:00Z", "decision": "approved", "email": "old@x.test"}]})
    put(storage, "ovaro-signatures", "s.json", {"title": "S", "signatures": [{"email": "s@x.test", "name": "S", "signedAt": "2099-01-01T00:00:00Z"}]})
    rows = recent_rows(get_page(client))
    assert len(rows) == 20
    whens = [re.match(r'<td class="ts">([^<]*)</td>', r).group(1) for r in rows]
    assert whens[:2] == ["2025-02-23T08:00:00Z", "2025-02-23T08:00:00Z"]
    assert '<td class="mod-rsvp">' in rows[0] and '<td class="mod-approval">' in rows[1]
    assert whens[2:] == [f"2025-02-{i:02d}T08:00:00Z" for i in range(22, 4, -1)]


def test_untimed_responses_only(server, storage, client):
    put(storage, "ovaro-inbox", "config.json", {"accessPwd": KEY})
    put(storage, "ovaro-signatures", "s.json", {"title": "S", "signatures": [{"email": "s@x.test", "name": "S", "signedAt": "2025-01-01T00:00:00Z"}]})
    put(storage, "ovaro-bookings", "b.json", {"title": "B", "bookings": [{"bookedAt": "2025-01-01T00:00:00Z", "slotId": "x"}]})
    page = get_page(client)
    assert '<p class="empty">No responses yet — the first one will show up here.</p>' in page
    assert "<table class=\"recent-tbl\">" not in page
    assert '<div class="card-num">1</div><div class="card-lbl">Signature</div><div class="card-sub">across 1 item</div>' in page


def test_records_are_read_eight_at_a_time_into_the_same_page(server, storage, client):
    put(storage, "ovaro-inbox", "config.json", {"accessPwd": KEY})
    for i in range(20):  # titles, counts and times that make every order on the page visible
        answer = {"answer": "yes", "at": f"2025-01-{(i * 7) % 28 + 1:02d}T00:00:00Z", "email": f"e{i}@x.test"}
        put(storage, "ovaro-rsvps", f"r{i:02d}.json", {"title": f"R{i % 7}", "responses": [answer] * (i % 4)})
    unhurried = get_page(client)

    storage.stall_next(count=21, command="fileRead")  # the configuration, then every record
    pages = []
    reader = threading.Thread(target=lambda: pages.append(get_page(Http1Client(server.port))))
    reader.start()
    most = 0
    while reader.is_alive():
        time.sleep(0.3)  # every read the helper has started by now is held
        most = max(most, storage.stalled)
        storage.release()
    reader.join()
    assert most == 8

    def without_time(page):
        return re.sub(r"Last refreshed [^.]*\.", "", page)

    assert without_time(pages[0]) == without_time(unhurried)
