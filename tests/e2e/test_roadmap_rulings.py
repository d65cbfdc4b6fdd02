"""How the response pages keep what guests send: a response that a record cannot hold is refused
rather than confirmed, a failed write is reported, concurrent responses to one record are all kept
(and one slot is booked once), and guest text cannot forge log lines or mail headers."""

import threading

from conftest import wait_for
from roadmap_records import (
    GOOD_FORMS,
    HANDLERS,
    LIST_KEYS,
    assert_refusal,
    post,
    put_record,
    stored,
    target,
)


def test_a_response_the_record_cannot_hold_is_refused(client, server, storage, hub):
    texts = {}
    for kind, list_key in LIST_KEYS.items():
        for holder in ('"text"', "{}", "null", "7"):
            rid = f"bad-{len(texts)}"
            texts[(kind, rid)] = f'{{"{list_key}":{holder},"accessPwd":"k1","organizer":"ann@x.test"}}'
            put_record(storage, kind, rid, texts[(kind, rid)])
    for (kind, rid), text in texts.items():
        assert_refusal(post(client, target(kind, rid), GOOD_FORMS[kind]), 500)
        server.wait_log(f"{HANDLERS[kind]} refused: `{LIST_KEYS[kind]}` is not an array record={rid}")
        assert stored(storage, kind, rid) == text
    assert storage.sync_requests("fileWrite") == [] and storage.mails == [] and hub.messages == []


def test_failed_write_and_failed_mail(client, server, storage, hub):
    text = '{"accessPwd":"k1","organizer":"ann@x.test","title":"Party"}'
    put_record(storage, "rsvp", "p", text)
    storage.fail_command("disk full", command="fileWrite")
    assert_refusal(post(client, target("rsvp", "p"), GOOD_FORMS["rsvp"]), 500)
    server.wait_log("rsvp_submit write failed: CGP error 500: disk full")
    assert stored(storage, "rsvp", "p") == text and storage.mails == [] and hub.messages == []
    assert "rsvp: submitted" not in server.log_text()

    # A mail that the server refuses changes nothing for the guest.
    storage.fail_command("no relay", command="messageSubmit")
    reply = post(client, target("rsvp", "p"), GOOD_FORMS["rsvp"])
    assert reply.status == 200 and "Great — see you there." in reply.text
    assert len(hub.messages) == 1 and '"answer":"yes"' in stored(storage, "rsvp", "p")


def test_guest_text_cannot_forge_log_lines_or_mail_headers(client, server, storage, hub):
    put_record(storage, "rsvp", "p", '{"accessPwd":"k1","organizer":"ann@x.test","title":"Party\\r\\nX-Title: 1"}')
    reply = post(client, target("rsvp", "p"), {"email": "e@x\n2025 WARN forged", "answer": "yes\r\nBcc: evil@x\x85"})
    assert reply.status == 200
    server.wait_log("rsvp: submitted email=e@x\\n2025 WARN forged answer=yes\\r\\nBcc: evil@x\\u{85}")
    [mail] = storage.mails
    assert mail["subject"] == "RSVP: yes  Bcc: evil@x  → Party  X-Title: 1"
    # The body is plain text and keeps its lines.
    assert mail["body"] == 'e@x\n2025 WARN forged responded "yes\nBcc: evil@x\x85" to "Party\nX-Title: 1".'


class Background:
    """One call run in a thread of its own; `result()` waits for its answer."""

    def __init__(self, call):
        self._outcome = None
        self._thread = threading.Thread(target=self._run, args=(call,), daemon=True)
        self._thread.start()

    def _run(self, call):
        try:
            self._outcome = (True, call())
        except Exception as e:  # handed to the test thread by result()
            self._outcome = (False, e)

    def result(self, timeout=10):
        self._thread.join(timeout)
        assert self._outcome is not None, "no answer in time"
        ok, value = self._outcome
        if not ok:
            raise value
        return value


def held_second(server, storage, first, second):
    """Starts `first`, holds its record write, starts `second` and lets the write go once the
    helper has `second` in hand. A record lock makes `second` read the record after `first`'s
    write; without it, `second` reads it while `first` is held."""
    storage.stall_next(command="fileWrite")
    one = Background(first)
    storage.wait_stalled()
    started = server.log_text().count("started processing request")
    two = Background(second)
    wait_for(lambda: server.log_text().count("started processing request") > started, what="second request")
    storage.release()
    return one.result(), two.result()


def test_concurrent_responses_to_one_record_are_all_kept(client, server, storage, hub):
    put_record(storage, "rsvp", "p", '{"accessPwd":"k1"}')
    put_record(storage, "rsvp", "q", '{"accessPwd":"k1"}')
    a, b = held_second(
        server, storage,
        lambda: post(client, target("rsvp", "p"), "email=a%40x&answer=yes"),
        # Another spelling of the same record's path shares its lock.
        lambda: post(client, target("rsvp", "/p"), "email=b%40x&answer=no"),
    )
    assert (a.status, b.status) == (200, 200)
    record = stored(storage, "rsvp", "p")
    assert '"email":"a@x"' in record and '"email":"b@x"' in record

    # A response to another record does not wait for a held one.
    storage.stall_next(command="fileWrite")
    held = Background(lambda: post(client, target("rsvp", "p"), "email=c%40x&answer=yes"))
    storage.wait_stalled()
    assert post(client, target("rsvp", "q"), "email=d%40x&answer=yes").status == 200
    storage.release()
    assert held.result().status == 200 and stored(storage, "rsvp", "p").count('"email"') == 3

    # Many at once, none held: every one is kept.
    many = [Background(lambda i=i: post(client, target("rsvp", "q"), f"email=m{i}%40x&answer=yes")) for i in range(8)]
    assert [m.result().status for m in many] == [200] * 8
    assert stored(storage, "rsvp", "q").count('"email"') == 9


def test_two_bookings_of_one_slot_give_one_confirmation(client, server, storage):
    put_record(storage, "book", "b", '{"accessPwd":"k1","organizer":"ann@x.test","slots":[{"id":"s1"},{"id":"s2"}]}')
    a, b = held_second(
        server, storage,
        lambda: post(client, target("book", "b"), "slotId=s1&name=A&email=a%40x"),
        lambda: post(client, target("book", "b"), "slotId=s1&name=B&email=b%40x"),
    )
    assert (a.status, b.status) == (200, 409)
    assert "Sorry, just taken" in b.text
    record = stored(storage, "book", "b")
    assert record.count('"slotId":"s1"') == 1 and '"email":"a@x"' in record
    assert [m["subject"] for m in storage.mails] == ["📅 Booking: a@x at  "]
