"""The guest pages of the six feedback kinds against the storage and hub fakes: each kind's card
page, an accepted response (the rewritten record byte for byte, the organizer mail, the hub
notice, the log event and the confirmation page), and the refusals before any change."""

import json
import re

from conftest import wait_for
from roadmap_records import (
    GOOD_FORMS,
    KEY,
    OWNER,
    assert_page,
    assert_refusal,
    entry_stamp,
    post,
    put_record,
    stored,
    target,
)

EMAIL = '<label>Your email<input required type="email" name="email" placeholder="you@example.com"></label>'
YES = '<button type="submit" name="answer" value="yes" style="background:#16a34a;color:#fff">✓ Yes, I&#39;ll be there</button>'
MAYBE = '<button type="submit" name="answer" value="maybe" style="background:#f59e0b;color:#fff">Maybe</button>'
NO = '<button type="submit" name="answer" value="no" style="background:#dc2626;color:#fff">✗ Can&#39;t make it</button>'
STARS = "".join(
    f'<button type="submit" name="stars" value="{n}" class="star" aria-label="{n} stars">★</button>' for n in range(1, 6)
)
APPROVE_FORM = (
    f'<form method="POST" action="">{EMAIL}'
    '<label>Comment <span class="opt">(optional)</span><input name="comment" placeholder="Reason or context"></label>'
    '<div class="rsvp-btns">'
    '<button type="submit" name="decision" value="approved" style="background:#16a34a;color:#fff">✓ Approve</button>'
    '<button type="submit" name="decision" value="rejected" style="background:#dc2626;color:#fff">✗ Reject</button>'
    "</div></form></div>"
)


def sign_form(who, title, url, signer):
    return (
        f'<div class="card"><div class="who">{who} requests your signature on:</div><h1>{title}</h1>'
        f'<p><a href="{url}" target="_blank" rel="noopener">📄 Open document ↗</a></p>'
        '<form method="POST" action="" onsubmit="return true;">'
        '<label>Your name<input required name="name" placeholder="Full name"></label>'
        f'<label>Your email<input required type="email" name="email" value="{signer}"></label>'
        '<label class="agree"><input required type="checkbox" name="agree">'
        "I have read the document and agree to sign it.</label>"
        '<button type="submit">Sign now</button></form></div>'
    )


def signed_said(said, url):
    return (
        f'<div class="card ok"><h2>✓ Signed</h2><p>{said}</p>'
        f'<p><a href="{url}" target="_blank">Open document ↗</a></p></div>'
    )


def signed_card(name, title, date, url):
    return signed_said(f"<b>{name}</b> signed <b>{title}</b> on {date}.", url)


def book_card(who, minutes, title, location, slots):
    return (
        f'<div class="card"><div class="who">{who} · {minutes} min</div><h1>{title}</h1><p class="loc">📍 {location}</p>'
        f'<form method="POST" action=""><div class="slots">{slots}</div>'
        '<label>Your name<input required name="name" placeholder="Full name"></label>'
        '<label>Your email<input required type="email" name="email" placeholder="you@company.com"></label>'
        '<label>What\'s the meeting about? <span class="opt">(optional)</span>'
        '<input name="topic" placeholder="e.g. Product roadmap review"></label>'
        '<button type="submit">Book slot</button></form></div>'
    )


def slot(id_, when, taken=False):
    if taken:
        return (
            f'<label class="slot taken"><input type="radio" name="slotId" value="{id_}" disabled> '
            f"<span>{when}</span> <em>booked</em></label>"
        )
    return f'<label class="slot"><input type="radio" name="slotId" value="{id_}" required> <span>{when}</span></label>'


def form_card(title, description, fields):
    return (
        f'<div class="card"><h1>{title}</h1><p class="desc">{description}</p>'
        f'<form method="POST" action="">{fields}<button type="submit">Submit</button></form></div>'
    )


def asks_card(who, title, lines, form_inner):
    return (
        f'<div class="card"><div class="who">{who} asks:</div><h1>{title}</h1>{lines}'
        f'<form method="POST" action="">{form_inner}</form></div>'
    )


RATE_INNER = (
    f"{EMAIL}"
    '<label>Comment <span class="opt">(optional)</span><input name="comment" placeholder="What worked, what didn\'t"></label>'
    f'<div class="star-row">{STARS}</div>'
)

# kind, record id, record text, URL tail after the record id, page title, card, sign shell
PAGES = [
    (
        "sign", "nda", json.dumps({
            "accessPwd": KEY, "title": "Q3 <plan> & co", "organizerName": "Ann O'Neil",
            "documentUrl": "https://d.test/x?a=1&b=\"2\"", "requestedSigner": "bob@x.test", "status": "pending",
            "signatures": ["junk", {"email": "Bob@x.test", "name": "B", "signedAt": "t"}],
        }),
        "Q3 &lt;plan&gt; &amp; co",
        sign_form("Ann O&#39;Neil", "Q3 &lt;plan&gt; &amp; co", "https://d.test/x?a=1&amp;b=&quot;2&quot;", "bob@x.test"),
        True,
    ),
    (
        "sign", "by-status", json.dumps({"accessPwd": KEY, "status": "signed", "requestedSigner": "bob@x.test"}),
        "Document", signed_said("<b>Document</b> has been signed.", ""), True,
    ),
    (
        "sign", "by-entry", json.dumps({
            "accessPwd": KEY, "title": "", "requestedSigner": "bob@x.test", "documentUrl": "/d",
            "signatures": [{"email": "al@x.test"}, {"email": "bob@x.test", "name": "Bob <B>", "signedAt": "2025-01-02T03:04:05Z"}],
        }),
        "", signed_card("Bob &lt;B&gt;", "", "2025-01-02T03:04:05Z", "/d"), True,
    ),
    (
        "book", "call", json.dumps({
            "accessPwd": KEY, "title": "Intro call", "duration": 45.5, "organizerName": "Ann", "location": "Room <1>",
            "slots": [{"id": "s1", "date": "Mon", "time": "09:00", "endTime": "09:30"},
                      {"id": "s2", "date": "Mon", "time": "10:00", "endTime": "10:30"}, 7],
            "bookings": [{"slotId": "s2"}, "x", {"slotId": 3}],
        }),
        "Intro call",
        book_card("Ann", 30, "Intro call", "Room &lt;1&gt;",
                  slot("s1", "Mon · 09:00–09:30") + slot("s2", "Mon · 10:00–10:30", taken=True) + slot("", " · –")),
        False,
    ),
    (
        "book", "plain", json.dumps({"accessPwd": KEY, "duration": 45, "slots": {"id": "s1"}}),
        "Book a time", book_card("", 45, "Book a time", "", ""), False,
    ),
    (
        "form", "signup", json.dumps({
            "accessPwd": KEY, "title": "Sign-up", "description": "Tell us \"more\" & 'why'",
            "fields": [
                {"name": "notes", "type": "textarea", "required": True},
                {"name": "mail", "label": "E-mail", "type": "email", "required": "true"},
                {"name": "n<1>", "label": "", "type": "number", "required": 1},
                "x",
            ],
        }),
        "Sign-up",
        form_card(
            "Sign-up", "Tell us &quot;more&quot; &amp; &#39;why&#39;",
            '<label>notes<textarea name="notes" rows="4" required></textarea></label>'
            '<label>E-mail<input type="email" name="mail"></label>'
            '<label><input type="text" name="n&lt;1&gt;"></label>'
            '<label><input type="text" name=""></label>',
        ),
        False,
    ),
    (
        "rsvp", "defaults", json.dumps({"accessPwd": KEY, "options": "yes"}), "RSVP",
        asks_card("", "RSVP", '<p class="meta">🗓 </p>', f'{EMAIL}<div class="rsvp-btns">{YES}{MAYBE}{NO}</div>'),
        False,
    ),
    (
        "rsvp", "party", json.dumps({
            "accessPwd": KEY, "title": "Party", "when": "Fri 8pm", "location": "Roof & bar", "organizerName": "Ann",
            "options": ["yes", 3, "Bring <food>", "reject"],
        }),
        "Party",
        asks_card(
            "Ann", "Party", '<p class="meta">🗓 Fri 8pm</p><p class="meta">📍 Roof &amp; bar</p>',
            f'{EMAIL}<div class="rsvp-btns">{YES}'
            '<button type="submit" name="answer" value="Bring &lt;food&gt;" style="background:#17181d;color:#fff">Bring &lt;food&gt;</button>'
            '<button type="submit" name="answer" value="reject" style="background:#dc2626;color:#fff">reject</button>'
            "</div>",
        ),
        False,
    ),
    (
        "rate", "talk", json.dumps({"accessPwd": KEY, "organizerName": "Ann"}), "Rate",
        asks_card("Ann", "Rate", '<p class="meta">How was it?</p>', RATE_INNER), False,
    ),
    (
        "approve", "budget", json.dumps({
            "accessPwd": KEY, "title": "Budget", "description": "Q3 <numbers>", "documentUrl": "https://d.test/x",
            "organizerName": "Ann", "decision": None,
        }),
        "Budget",
        '<div class="card"><div class="who">Ann asks you to approve:</div><h1>Budget</h1>'
        '<p class="meta">Q3 &lt;numbers&gt;</p><p><a href="https://d.test/x" target="_blank">📄 Review document ↗</a></p>'
        + APPROVE_FORM,
        False,
    ),
    (
        "approve", "bare", json.dumps({"accessPwd": KEY, "description": "", "documentUrl": "", "decision": "pending"}),
        "Approval", '<div class="card"><div class="who"> asks you to approve:</div><h1>Approval</h1>' + APPROVE_FORM, False,
    ),
    (
        "approve", "withdrawn", json.dumps({"accessPwd": KEY, "decision": "with<drawn>"}), "Approval",
        '<div class="card ok"><h2>Already with&lt;drawn&gt;</h2><p>This request has already been with&lt;drawn&gt;.</p></div>',
        False,
    ),
    (
        "approve", "empty", json.dumps({"accessPwd": KEY, "decision": ""}), "Approval",
        '<div class="card ok"><h2>Already </h2><p>This request has already been .</p></div>', False,
    ),
]


def test_pages(client, storage):
    for kind, rid, text, *_ in PAGES:
        put_record(storage, kind, rid, text)
    for kind, rid, text, title, card, sign in PAGES:
        reply = client.request("GET", target(kind, rid))
        assert_page(reply, 200, title, card, sign)
    # A segment written %2541 reaches the path grammar as "A": decoded once by the route table,
    # once by the handler.
    put_record(storage, "rate", "A", json.dumps({"accessPwd": KEY}))
    assert client.request("GET", f"/rate/~{OWNER}/%2541/pwd/{KEY}").status == 200
    # Showing a page writes nothing.
    assert storage.sync_requests("fileWrite") == []


GUEST = "guest@example.test"
# Who the card of a request marked signed names: the requested signer's own entry as it stands,
# else the first entry in the order they came that has a name (else an address), with its date
# where it has one, else nobody. Record id, `signatures`, the card's sentence.
SIGNERS = [
    (
        "own", [{"email": "zoe@x.test", "name": "Zoe", "signedAt": "2025-01-01T00:00:00Z"},
                {"email": GUEST, "name": "Gus", "signedAt": "2025-02-02T00:00:00Z"}],
        "<b>Gus</b> signed <b>NDA &lt;1&gt;</b> on 2025-02-02T00:00:00Z.",
    ),
    ("own-bare", [{"email": GUEST, "name": 5, "signedAt": 7}], f"<b>{GUEST}</b> signed <b>NDA &lt;1&gt;</b> on ."),
    (
        "other", [{"email": "zoe@x.test", "name": "Zoe <Z>", "signedAt": "2025-03-04T05:06:07Z"}],
        "<b>Zoe &lt;Z&gt;</b> signed <b>NDA &lt;1&gt;</b> on 2025-03-04T05:06:07Z.",
    ),
    (
        "several", ["x", 5, None, [], {"email": "", "name": ""}, {"signedAt": "2025-01-01T00:00:00Z"},
                    {"email": "<z>&@x.test", "name": ["Zoe"], "signedAt": 3},
                    {"email": "al@x.test", "name": "Al", "signedAt": "2025-01-01T00:00:00Z"}],
        "<b>&lt;z&gt;&amp;@x.test</b> signed <b>NDA &lt;1&gt;</b>.",
    ),
    (
        "in-order", [{"email": "b@x.test", "name": "B", "signedAt": "2025-02-01T00:00:00Z"},
                     {"email": "a@x.test", "name": "A", "signedAt": "2025-01-01T00:00:00Z"}],
        "<b>B</b> signed <b>NDA &lt;1&gt;</b> on 2025-02-01T00:00:00Z.",
    ),
    ("no-date", [{"name": "Zoe", "signedAt": ""}], "<b>Zoe</b> signed <b>NDA &lt;1&gt;</b>."),
    ("nobody", [], "<b>NDA &lt;1&gt;</b> has been signed."),
    ("unusable", ["zoe", {"email": "", "name": ""}, {"email": 1, "name": None, "signedAt": "2025-01-01T00:00:00Z"}],
     "<b>NDA &lt;1&gt;</b> has been signed."),
    ("not-a-list", "zoe@x.test", "<b>NDA &lt;1&gt;</b> has been signed."),
]


def test_signed_card_names_who_signed(client, storage):
    for rid, signatures, said in SIGNERS:
        put_record(storage, "sign", rid, json.dumps({
            "accessPwd": KEY, "title": "NDA <1>", "documentUrl": "/d?a&b", "requestedSigner": GUEST,
            "status": "signed", "signatures": signatures,
        }))
        reply = client.request("GET", target("sign", rid))
        assert_page(reply, 200, "NDA &lt;1&gt;", signed_said(said, "/d?a&amp;b"), sign=True)


# A document address that a browser would not load as a web page gets no link: each card goes
# without its link paragraph. The address, and the href that web and relative addresses keep as
# they are written (escaped), or None.
DOCUMENT_LINKS = [
    ("javascript:alert(document.domain)", None),
    ("JavaScript:alert(1)", None),
    (" javascript:alert(1)", None),
    ("\x01javascript:alert(1)", None),
    ("\n javascript:alert(1)\x00", None),
    ("java\tscript:alert(1)", None),
    ("jav\r\nascript:alert(1)", None),
    ("javascript\n:alert(1)", None),
    ("data:text/html,<script>alert(1)</script>", None),
    ("DATA:text/html;base64,PHNjcmlwdD4=", None),
    ("vbscript:msgbox(1)", None),
    ("VBScript:msgbox(1)", None),
    ("https://d.test/x?a=1&b=\"2\"#p", "https://d.test/x?a=1&amp;b=&quot;2&quot;#p"),
    ("/docs/q3.pdf?v=2", "/docs/q3.pdf?v=2"),
    (" HTTP://d.test/x ", " HTTP://d.test/x "),
    ("//d.test/x", "//d.test/x"),
]


def test_document_link_only_to_a_web_address(client, storage):
    signature = {"email": GUEST, "name": "Gus", "signedAt": "2025-02-02T00:00:00Z"}
    for n, (url, href) in enumerate(DOCUMENT_LINKS):
        base = {"accessPwd": KEY, "title": "NDA", "documentUrl": url, "requestedSigner": GUEST, "organizerName": "Ann"}
        put_record(storage, "sign", f"form-{n}", json.dumps(base))
        put_record(storage, "sign", f"signed-{n}", json.dumps({**base, "status": "signed", "signatures": [signature]}))
        put_record(storage, "approve", f"a-{n}", json.dumps({**base, "title": "Budget"}))
    for n, (_, href) in enumerate(DOCUMENT_LINKS):
        with_link = href is not None

        def unlinked(card):
            return card if with_link else re.sub(r"<p><a href=\"\" [^>]*>[^<]*</a></p>", "", card, count=1)

        reply = client.request("GET", target("sign", f"form-{n}"))
        assert_page(reply, 200, "NDA", unlinked(sign_form("Ann", "NDA", href or "", GUEST)), sign=True)
        reply = client.request("GET", target("sign", f"signed-{n}"))
        assert_page(reply, 200, "NDA", unlinked(signed_card("Gus", "NDA", "2025-02-02T00:00:00Z", href or "")),
                    sign=True)
        link = f'<p><a href="{href}" target="_blank">📄 Review document ↗</a></p>' if with_link else ""
        reply = client.request("GET", target("approve", f"a-{n}"))
        assert_page(reply, 200, "Budget",
                    f'<div class="card"><div class="who">Ann asks you to approve:</div><h1>Budget</h1>{link}'
                    + APPROVE_FORM)


# kind, record id, stored record, posted body, status, page title, card, stored record after
# ("{at}" for the entry's time), mail (subject, body) or None, hub kind or None, INFO line
POSTS = [
    (
        "sign", "nda",
        '{"title":"NDA","organizer":"ann@x.test","requestedSigner":"bob@x.test","accessPwd":"k1",'
        '"zeta":{"b":1,"a":[2.50,12345678901234567890123,1E2]},"status":"pending"}',
        "name=Zo%C3%AB+%3CB%3E&email=bob%40x.test&agree=on&agree=on",
        "NDA", '<div class="card ok"><h2>✓ Signed</h2><p>Thanks, Zoë &lt;B&gt;. The organizer has been notified.</p></div>',
        '{"accessPwd":"k1","organizer":"ann@x.test","requestedSigner":"bob@x.test",'
        '"signatures":[{"email":"bob@x.test","name":"Zoë <B>","signedAt":"{at}"}],"status":"signed","title":"NDA",'
        '"zeta":{"a":[2.5,12345678901234567890123,100.0],"b":1}}',
        ('✓ bob@x.test signed "NDA"', 'Zoë <B> (bob@x.test) signed "NDA" on {at}.'),
        None, "sign: completed email=bob@x.test doc=nda",
    ),
    (
        "book", "call",
        '{"accessPwd":"k1","organizer":"ann@x.test","location":"Room 1",'
        '"slots":[{"id":"s1","date":"Mon 3 Mar","time":"09:00","endTime":"09:30"}],"bookings":[{"slotId":"s0","x":true}]}',
        "slotId=s1&name=Bob&email=bob%40x.test",
        "Meeting",
        "<div class=\"card ok\"><h2>✓ Booked</h2><p>You're confirmed for <b>Mon 3 Mar · 09:00–09:30</b>.</p>"
        "<p>Confirmation sent to <b>bob@x.test</b>. See you then.</p></div>",
        '{"accessPwd":"k1","bookings":[{"slotId":"s0","x":true},'
        '{"bookedAt":"{at}","email":"bob@x.test","name":"Bob","slotId":"s1","topic":""}],'
        '"location":"Room 1","organizer":"ann@x.test","slots":[{"date":"Mon 3 Mar","endTime":"09:30","id":"s1","time":"09:00"}]}',
        ("📅 Booking: bob@x.test at Mon 3 Mar 09:00",
         'New booking on "Meeting".\n\nWhen: Mon 3 Mar · 09:00–09:30\nWho: Bob <bob@x.test>\nTopic: \nLocation: Room 1'),
        None, "book: reserved email=bob@x.test slot=s1",
    ),
    (
        # A slot id that names no slot is booked with empty times.
        "book", "loose", '{"accessPwd":"k1","title":"Chat","organizer":"ann@x.test"}',
        "slotId=zz&name=Bob&email=b%40x&topic=Roadmap",
        "Chat",
        "<div class=\"card ok\"><h2>✓ Booked</h2><p>You're confirmed for <b> · –</b>.</p>"
        "<p>Confirmation sent to <b>b@x</b>. See you then.</p></div>",
        '{"accessPwd":"k1","bookings":[{"bookedAt":"{at}","email":"b@x","name":"Bob","slotId":"zz","topic":"Roadmap"}],'
        '"organizer":"ann@x.test","title":"Chat"}',
        ("📅 Booking: b@x at  ", 'New booking on "Chat".\n\nWhen:  · –\nWho: Bob <b@x>\nTopic: Roadmap\nLocation: '),
        None, "book: reserved email=b@x slot=zz",
    ),
    (
        "form", "survey", '{"title":"Survey","organizer":"ann@x.test","fields":[],"accessPwd":"k1"}',
        "a=1&a+b=2&z=%F0%9F%98%80&a=3",
        "Survey", '<div class="card ok"><h2>✓ Sent</h2><p>Thanks — your submission was recorded.</p></div>',
        '{"accessPwd":"k1","fields":[],"organizer":"ann@x.test",'
        '"submissions":[{"at":"{at}","data":{"a":"3","a b":"2","z":"😀"}}],"title":"Survey"}',
        ("📝 New submission: Survey", 'New form submission on "Survey" at {at}.\n\na b: 2\na: 3\nz: 😀'),
        None, "form: submitted form=survey",
    ),
    (
        "form", "empty", '{"accessPwd":"k1","organizer":"ann@x.test","submissions":[]}', "",
        "Form", '<div class="card ok"><h2>✓ Sent</h2><p>Thanks — your submission was recorded.</p></div>',
        '{"accessPwd":"k1","organizer":"ann@x.test","submissions":[{"at":"{at}","data":{}}]}',
        ("📝 New submission: Form", 'New form submission on "Form" at {at}.\n\n'),
        None, "form: submitted form=empty",
    ),
    (
        "rsvp", "party", '{"accessPwd":"k1","title":"Party","organizer":"ann@x.test","responses":[]}',
        "email=bob%40x.test&answer=Yes",
        "Party", '<div class="card ok"><h2>✓ Recorded</h2><p>Thanks for responding.</p></div>',
        '{"accessPwd":"k1","organizer":"ann@x.test","responses":[{"answer":"Yes","at":"{at}","email":"bob@x.test"}],"title":"Party"}',
        ("RSVP: Yes → Party", 'bob@x.test responded "Yes" to "Party".'),
        "rsvp", "rsvp: submitted email=bob@x.test answer=Yes",
    ),
    (
        "rsvp", "quiet", '{"accessPwd":"k1","organizer":""}', "answer=maybe&email=",
        "RSVP", "<div class=\"card ok\"><h2>✓ Recorded</h2><p>Noted — we'll count on maybe.</p></div>",
        '{"accessPwd":"k1","organizer":"","responses":[{"answer":"maybe","at":"{at}","email":""}]}',
        None, None, "rsvp: submitted email= answer=maybe",
    ),
    (
        "rate", "talk", '{"accessPwd":"k1","organizer":"ann@x.test"}', "email=bob%40x.test&stars=0",
        "Feedback", '<div class="card ok"><h2>★☆☆☆☆</h2><p>Thanks — your feedback was recorded.</p></div>',
        '{"accessPwd":"k1","organizer":"ann@x.test","ratings":[{"at":"{at}","comment":"","email":"bob@x.test","stars":1}]}',
        ("⭐ 1 stars: Feedback", 'bob@x.test rated 1 stars on "Feedback".\n\nComment: (none)'),
        "rate", "rate: submitted email=bob@x.test stars=1",
    ),
    (
        "rate", "demo", '{"accessPwd":"k1","title":"Demo","organizer":"ann@x.test"}', "stars=%2B9&comment=++&email=c%40x",
        "Demo", '<div class="card ok"><h2>★★★★★</h2><p>Thanks — your feedback was recorded.</p></div>',
        '{"accessPwd":"k1","organizer":"ann@x.test","ratings":[{"at":"{at}","comment":"  ","email":"c@x","stars":5}],"title":"Demo"}',
        ("⭐ 5 stars: Demo", 'c@x rated 5 stars on "Demo".\n\nComment:   '),
        "rate", "rate: submitted email=c@x stars=5",
    ),
    (
        "approve", "budget",
        '{"accessPwd":"k1","title":"Budget","organizer":"ann@x.test","decision":"approved",'
        '"decisions":[{"email":"c@x","decision":"approved","at":"x"}]}',
        "email=bob%40x.test&decision=rejected&comment=Too+high",
        "Budget",
        '<div class="card ok" style="border-color:#dc2626"><h2>✗ Rejected</h2>'
        "<p>Your decision has been recorded and the organizer has been notified.</p></div>",
        '{"accessPwd":"k1","decision":"rejected","decisions":[{"at":"x","decision":"approved","email":"c@x"},'
        '{"at":"{at}","comment":"Too high","decision":"rejected","email":"bob@x.test"}],"organizer":"ann@x.test","title":"Budget"}',
        ("✗ REJECTED: Budget", 'bob@x.test rejected "Budget".\n\nComment: Too high'),
        "approve", "approve: submitted email=bob@x.test decision=rejected",
    ),
    (
        "approve", "plain", '{"accessPwd":"k1","organizer":"ann@x.test"}', "decision=approved&email=d%40x",
        "Approval",
        '<div class="card ok" style="border-color:#16a34a"><h2>✓ Approved</h2>'
        "<p>Your decision has been recorded and the organizer has been notified.</p></div>",
        '{"accessPwd":"k1","decision":"approved","decisions":[{"at":"{at}","comment":"","decision":"approved","email":"d@x"}],'
        '"organizer":"ann@x.test"}',
        ("✓ APPROVED: Approval", 'd@x approved "Approval".\n\nComment: (none)'),
        "approve", "approve: submitted email=d@x decision=approved",
    ),
]


def test_posts(client, server, storage, hub):
    for kind, rid, text, *_ in POSTS:
        put_record(storage, kind, rid, text)
    for kind, rid, _, body, title, card, after, mail, hub_kind, line in POSTS:
        storage.mails.clear()
        hub.clear()
        reply = post(client, target(kind, rid), body)
        assert_page(reply, 200, title, card, sign=kind == "sign")
        written = stored(storage, kind, rid)
        at = entry_stamp(written)
        assert written == after.replace("{at}", at)
        if mail is None:
            assert storage.mails == []
        else:
            [sent] = storage.mails
            assert (sent["from"], sent["to"]) == ("ann@x.test", "ann@x.test")
            assert (sent["subject"], sent["body"]) == (mail[0], mail[1].replace("{at}", at))
        # The notice is awaited before the answer: anything sent has arrived.
        expected = [] if hub_kind is None else [
            {"account": "ann@x.test", "kind": "feedbackChanged", "payload": {"id": rid, "kind": hub_kind}}
        ]
        assert hub.messages == expected, (kind, rid)
        server.wait_log(line)
    # Every accepted post gave one more entry; nothing else was written.
    assert len(storage.sync_requests("fileWrite")) == len(POSTS)


def test_each_post_appends_another_entry(client, storage, hub):
    put_record(storage, "sign", "twice", '{"accessPwd":"k1","organizer":"ann@x.test"}')
    for _ in range(2):
        assert post(client, target("sign", "twice"), "name=A&email=a%40x").status == 200
    record = json.loads(stored(storage, "sign", "twice"))
    assert [s["email"] for s in record["signatures"]] == ["a@x", "a@x"] and record["status"] == "signed"
    assert len(storage.mails) == 2


def test_booking_conflict_changes_nothing(client, storage):
    text = '{"accessPwd":"k1","organizer":"ann@x.test","slots":[{"id":"s1"}],"bookings":[{"slotId":"s1","email":"b@x"}]}'
    put_record(storage, "book", "full", text)
    reply = post(client, target("book", "full"), "slotId=s1&name=C&email=c%40x")
    assert_page(
        reply, 409, "Meeting",
        '<div class="card err"><h2>Sorry, just taken</h2><p>Someone else booked that slot moments ago. '
        '<a href="">Pick another →</a></p></div>',
    )
    assert stored(storage, "book", "full") == text and storage.mails == []
    assert storage.sync_requests("fileWrite") == []
    # The page shows the slot disabled.
    page = client.request("GET", target("book", "full")).text
    assert '<label class="slot taken"><input type="radio" name="slotId" value="s1" disabled>' in page


def test_booking_again_confirms_again_for_the_holder_only(client, server, storage, hub):
    put_record(storage, "book", "again", '{"accessPwd":"k1","organizer":"ann@x.test","title":"Intro",'
               '"slots":[{"id":"s1","date":"Mon 3 Mar","time":"09:00","endTime":"09:30"}]}')
    body = "slotId=s1&name=Bob&email=bob%40x.test"
    first = post(client, target("book", "again"), body)
    assert first.status == 200 and "✓ Booked" in first.text
    booked = stored(storage, "book", "again")
    storage.clear_journal()
    storage.mails.clear()
    # A reload of the confirmation sends the same post once more.
    again = post(client, target("book", "again"), body)
    assert (again.status, again.text) == (first.status, first.text)
    assert again.header("content-type") == "text/html; charset=utf-8" and again.header("cache-control") == "no-store"
    # Someone else still finds the slot taken.
    other = post(client, target("book", "again"), "slotId=s1&name=Carol&email=carol%40x.test")
    assert other.status == 409 and "Sorry, just taken" in other.text
    assert stored(storage, "book", "again") == booked
    assert storage.sync_requests("fileWrite") == [] and storage.sync_requests("messageSubmit") == []
    assert storage.mails == [] and hub.messages == []
    assert len(server.events("INFO", "book: reserved")) == 1


# The bookings of a record whose slot s1 is taken, the address posted for s1, and whether that
# guest holds the slot (200: the confirmation again) or not (409). Blanks at either end and the
# case of ASCII letters do not count; any other difference does, and an entry without a text
# address is held by nobody who could post again.
REPEATS = [
    ('[{"slotId":"s1","email":"Bob@X.test"}]', " bob@x.TEST\t", 200),
    ('[{"slotId":"s1","email":" bob@x.test\\n"}]', "\u00a0BOB@x.test", 200),
    ('["x",7,{"slotId":"s2","email":"carol@x.test"},{"slotId":"s1","email":"bob@x.test","name":"B"}]',
     "bob@x.test", 200),
    ('[{"slotId":"s1","email":"zoë@x.test"}]', "ZOë@X.test", 200),
    ('[{"slotId":"s1","email":"zoë@x.test"}]', "ZOË@x.test", 409),
    ('[{"slotId":"s1","email":"bob@x.test"}]', "bob@x.test.", 409),
    ('[{"slotId":"s1","email":"bob@x.test"}]', "bob @x.test", 409),
    ('[{"slotId":"s1","email":"bob@x.test"}]', "carol@x.test", 409),
    ('[{"slotId":"s1"}]', "", 409),
    ('[{"slotId":"s1","email":" "}]', "", 409),
    ('[{"slotId":"s1","email":null}]', "bob@x.test", 409),
    ('[{"slotId":"s1","email":["bob@x.test"]}]', "bob@x.test", 409),
    # The first booking of the slot holds it, not a later entry for it.
    ('[{"slotId":"s1","email":"carol@x.test"},{"slotId":"s1","email":"bob@x.test"}]', "bob@x.test", 409),
]


def test_who_holds_a_booked_slot(client, server, storage, hub):
    texts = {}
    for i, (bookings, _, _) in enumerate(REPEATS):
        texts[i] = ('{"accessPwd":"k1","organizer":"ann@x.test",'
                    f'"slots":[{{"id":"s1","date":"Tue","time":"10:00","endTime":"10:30"}}],"bookings":{bookings}}}')
        put_record(storage, "book", f"r{i}", texts[i])
    storage.clear_journal()
    for i, (bookings, email, status) in enumerate(REPEATS):
        reply = post(client, target("book", f"r{i}"), {"slotId": "s1", "name": "Bob", "email": email})
        if status == 200:
            card = ("<div class=\"card ok\"><h2>✓ Booked</h2><p>You're confirmed for <b>Tue · 10:00–10:30</b>.</p>"
                    f"<p>Confirmation sent to <b>{email}</b>. See you then.</p></div>")
        else:
            card = ('<div class="card err"><h2>Sorry, just taken</h2><p>Someone else booked that slot moments ago. '
                    '<a href="">Pick another →</a></p></div>')
        assert_page(reply, status, "Meeting", card)
        assert stored(storage, "book", f"r{i}") == texts[i], (bookings, email)
    assert storage.sync_requests("fileWrite") == [] and storage.sync_requests("messageSubmit") == []
    assert storage.mails == [] and hub.messages == [] and server.events("INFO", "book: reserved") == []


def test_bad_decision_is_refused_after_the_key(client, storage):
    text = '{"accessPwd":"k1","organizer":"ann@x.test"}'
    put_record(storage, "approve", "req", text)
    for decision in ("Approved", "approve", "approved ", ""):
        assert_refusal(post(client, target("approve", "req"), {"email": "a@x", "decision": decision}), 400)
    assert_refusal(post(client, target("approve", "req", "k2"), "email=a&decision=nope"), 403)
    assert stored(storage, "approve", "req") == text and storage.mails == []


READER_REFUSALS = [
    # kind, body, headers (None: the form type), status, text
    ("sign", "name=A", None, 422, "Failed to deserialize form body: missing field `email`"),
    ("sign", "name=A&email=a&name=B", None, 422, "Failed to deserialize form body: duplicate field `name`"),
    ("book", "name=A&email=a", None, 422, "Failed to deserialize form body: missing field `slotId`"),
    ("rsvp", "email=a", None, 422, "Failed to deserialize form body: missing field `answer`"),
    ("rate", "email=a&stars=256", None, 422, "Failed to deserialize form body: number too large to fit in target type"),
    ("rate", "email=a&stars=-1", None, 422, "Failed to deserialize form body: invalid digit found in string"),
    ("rate", "email=a&stars=", None, 422, "Failed to deserialize form body: cannot parse integer from empty string"),
    ("rate", "email=a&stars=%2B", None, 422, "Failed to deserialize form body: invalid digit found in string"),
    ("rate", "email=a", None, 422, "Failed to deserialize form body: missing field `stars`"),
    ("approve", "email=a&comment=x", None, 422, "Failed to deserialize form body: missing field `decision`"),
    ("approve", "email=a&decision=approved&comment=x&comment=y", None, 422,
     "Failed to deserialize form body: duplicate field `comment`"),
    ("form", "a=1", {"Content-Type": "text/plain"}, 415,
     "Form requests must have `Content-Type: application/x-www-form-urlencoded`"),
    ("rsvp", "email=a&answer=yes", {}, 415,
     "Form requests must have `Content-Type: application/x-www-form-urlencoded`"),
]


def test_reader_refusals_come_before_the_record(client, storage):
    # The record does not exist and the key is wrong: the reader answers first all the same.
    storage.clear_journal()
    for kind, body, headers, status, text in READER_REFUSALS:
        kwargs = {} if headers is None else {"headers": headers}
        reply = post(client, target(kind, "none", "wrong"), body, **kwargs)
        assert (reply.status, reply.text) == (status, text), (kind, body)
        assert reply.header("content-type") == "text/plain; charset=utf-8"
    assert storage.sync_requests() == []


def test_path_and_access_refusals(client, storage):
    put_record(storage, "rsvp", "r", '{"accessPwd":"k1"}')
    put_record(storage, "rsvp", "nokey", '{"title":"x"}')
    put_record(storage, "rsvp", "emptykey", '{"accessPwd":""}')
    put_record(storage, "rsvp", "numkey", '{"accessPwd":5}')
    put_record(storage, "rsvp", "array", "[1]")
    put_record(storage, "rsvp", "bom", '\ufeff{"accessPwd":"k1"}')
    put_record(storage, "rsvp", "trailing", '{"accessPwd":"k1"} x')
    # What a link holding U+FFFE or U+FFFF would open if the noncharacter were sent as U+FFFD.
    put_record(storage, "rsvp", "p\ufffd", '{"accessPwd":"k1","responses":[]}')
    storage.clear_journal()
    no_storage = [
        "/rsvp/nothing",
        f"/rsvp/~{OWNER}/r",
        f"/rsvp/~{OWNER}/a/%2E%2E/r/pwd/k1",
        f"/rsvp/~{OWNER}/a/%252E%252E/r/pwd/k1",
        f"/rsvp/~{OWNER}/../r/pwd/k1",
        # No document carries these; the same answer as for a control character.
        f"/rsvp/~{OWNER}/p%01/pwd/k1",
        f"/rsvp/~{OWNER}/p%EF%BF%BE/pwd/k1",
        f"/rsvp/~{OWNER}/p%EF%BF%BF/pwd/k1",
    ]
    for url in no_storage:
        assert_refusal(client.request("GET", url), 400)
        assert_refusal(post(client, url, GOOD_FORMS["rsvp"]), 400)
    assert storage.sync_requests() == []
    # U+FFFD itself is a character like any other.
    assert client.request("GET", f"/rsvp/~{OWNER}/p%EF%BF%BD/pwd/k1").status == 200
    refusals = [
        (target("rsvp", "missing"), 404),
        (target("rsvp", "r", "K1"), 403),
        (target("rsvp", "r", "k1%20"), 403),
        (target("rsvp", "r", ""), 403),
        # A record without a usable key opens to no link, not to an empty key.
        (target("rsvp", "nokey", ""), 403),
        (target("rsvp", "emptykey", ""), 403),
        (target("rsvp", "numkey", ""), 403),
        (target("rsvp", "array", ""), 403),
        (target("rsvp", "bom"), 500),
        (target("rsvp", "trailing"), 500),
    ]
    for url, status in refusals:
        assert_refusal(client.request("GET", url), status)
        assert_refusal(post(client, url, GOOD_FORMS["rsvp"]), status)
    assert storage.sync_requests("fileWrite") == [] and storage.mails == []


def test_every_kind_answers_its_refusals_alike(client, storage):
    for kind, body in GOOD_FORMS.items():
        put_record(storage, kind, "r", '{"accessPwd":"k1"}')
        assert_refusal(client.request("GET", target(kind, "r", "k2")), 403)
        assert_refusal(post(client, target(kind, "r", "k2"), body), 403)
        assert_refusal(client.request("GET", target(kind, "gone")), 404)
        assert_refusal(post(client, f"/{kind}/~{OWNER}/../r/pwd/k1", body), 400)
        assert client.request("GET", target(kind, "r")).status == 200
        assert post(client, target(kind, "r"), body).status == 200
        assert re.fullmatch(r'\{"accessPwd":"k1",.*\}', stored(storage, kind, "r")), kind
