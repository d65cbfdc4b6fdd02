"""What the poll tests share: a poll record with two slots and two participants, its place in
the storage fake, its share links, and a helper started with the poll settings."""

import json

from conftest import serve

OWNER = "owner@example.test"
ORGANIZER = "olga@example.test"
KEY = "Sekr1t-Key"
CODE = "ABCD-1234"
POLL_ID = "team/q1"
JSON_TYPE = {"Content-Type": "application/json"}

POLL_SETTINGS = 'logo_url = "/logo.png"\nguest_email_domain = "guests.example.test"'


def serve_polls(run, storage):
    """A helper with a logo address and a guest mail domain."""
    return serve(run, storage, server_extra=POLL_SETTINGS)


def record_path(poll_id=POLL_ID):
    return f"~{OWNER}/private/ovaro-polls/{poll_id}.json"


def link(op, key=KEY, poll_id=POLL_ID, query=""):
    return f"/{op}/~{OWNER}/{poll_id}/pwd/{key}/{query}"


def seed(storage, record, poll_id=POLL_ID):
    storage.put_file(record_path(poll_id), record if isinstance(record, (str, bytes)) else json.dumps(record))


def stored(storage, poll_id=POLL_ID):
    return storage.get_file(record_path(poll_id))


def compact(value):
    """What the helper writes: compact, keys in byte order, characters as UTF-8."""
    return json.dumps(value, separators=(",", ":"), sort_keys=True, ensure_ascii=False).encode()


def poll_record(**changes):
    record = {
        "accessPwd": KEY,
        "id": "q1-id",
        "title": "Q1 planning",
        "organizer": ORGANIZER,
        "organizerName": "Olga",
        "resolveCode": CODE,
        "allowSelfInvite": True,
        "slots": [
            {"id": "s1", "date": "2026-03-02", "time": "09:00", "endTime": "10:00"},
            {"id": "s2", "date": "2026-03-03", "time": "14:00", "endTime": "15:00"},
        ],
        "participants": [
            {"email": "ann@example.test", "name": "Ann", "responded": True, "votes": {"s1": "available", "s2": "preferred"}},
            {"email": "bob@example.test", "name": "Bob", "responded": False},
        ],
    }
    record.update(changes)
    return record


def put_json(client, target, value, method="POST"):
    return client.request(method, target, json.dumps(value).encode(), JSON_TYPE)
