"""Photo albums against the storage fake: the gallery page and its script data, the empty-album
page, the images with their types and headers, and the posts that rate (one rating per address
and image, replaced) and annotate (notes appended), with the mail, the log event and the hub
notice that follow."""

import json
import re
import threading
import urllib.parse

import pytest

OWNER = "owner@example.test"
KEY = "album-Key1"
RECORD = f"~{OWNER}/private/ovaro-albums/trip.json"
PAGE = f"/album/~{OWNER}/trip/pwd/{KEY}"
IMG = f"/album-img/~{OWNER}/trip/pwd/{KEY}"
PLAIN = "text/plain; charset=utf-8"
FORM = {"Content-Type": "application/x-www-form-urlencoded"}
AT = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$")
NAMES = ["IMG_1.JPG", 'q"uo\\te<.png', "notes-only.gif"]


def seed(storage, record=None, **changes):
    if record is None:
        record = {
            "accessPwd": KEY,
            "title": "Trip <2025>",
            "description": "Our & your photos",
            "organizerName": "Olga",
            "organizer": OWNER,
            "folderPath": "/Photos/Trip/",
            "images": [{"name": n, "w": 1} for n in NAMES] + ["plain string", {"name": 5}],
            "ratings": [
                {"at": "2025-01-01T00:00:00Z", "email": "a@x.test", "image": "IMG_1.JPG", "stars": 5},
                {"at": "2025-01-01T00:00:01Z", "email": "b@x.test", "image": "IMG_1.JPG", "stars": 4},
                {"email": "c@x.test", "image": NAMES[1], "stars": 2.5},
                {"email": "d@x.test", "image": NAMES[1], "stars": -1},
                {"email": "e@x.test", "image": NAMES[1]},
                {"email": "f@x.test", "stars": 3},
            ],
            "notes": [
                {"at": "2025-01-02T00:00:00Z", "email": "n@x.test", "image": "notes-only.gif", "note": "</script><b>hi"},
            ],
            "extra": {"z": 1, "a": 2},
        }
        record.update(changes)
    data = record if isinstance(record, bytes) else json.dumps(record)
    storage.put_file(RECORD, data)
    for name in NAMES:
        storage.put_file(f"~{OWNER}/Photos/Trip/{name}", b"bytes of " + name.encode())
    return record


def stored(storage):
    return json.loads(storage.get_file(RECORD))


def post(client, fields, path=PAGE + "/"):
    body = urllib.parse.urlencode(fields).encode() if isinstance(fields, (dict, list)) else fields
    return client.request("POST", path, body=body, headers=FORM)


def refusal(reply, status):
    assert (reply.status, reply.body, reply.header("content-type")) == (status, b"", PLAIN), reply


def script_value(page, name):
    return re.search(r"\n  var " + name + r" = (.*);\n", page).group(1)


# ---- the page ----------------------------------------------------------------------------------


def test_gallery_page_and_its_script_data(server, storage, client):
    seed(storage)
    r = client.request("GET", PAGE)
    assert r.status == 200
    assert (r.header("content-type"), r.header("cache-control")) == ("text/html; charset=utf-8", "no-store")
    page = r.text
    assert page.startswith('<!DOCTYPE html>\n<html lang="en">')
    assert "<title>Trip &lt;2025&gt;</title>" in page
    assert '<div class="who">Olga</div>\n<h1>Trip &lt;2025&gt;</h1>\n<p class="desc">Our &amp; your photos</p>' in page
    assert '<input type="email" id="email" name="email" required' in page
    assert '<div id="lightbox" class="lightbox" hidden>' in page
    assert '<button type="button" id="submit-all" class="submit" disabled>Submit all my feedback</button>' in page
    assert "[hidden]{display:none!important}" in page

    assert script_value(page, "IMAGES") == '["IMG_1.JPG","q\\"uo\\\\te\\u003c.png","notes-only.gif"]'
    assert script_value(page, "PAGE_URL") == f'"/sys/roverod.wcgp/album/~{OWNER}/trip/pwd/{KEY}"'
    assert script_value(page, "IMAGE_URL") == f'"/sys/roverod.wcgp/album-img/~{OWNER}/trip/pwd/{KEY}"'
    stats = script_value(page, "STATS")
    assert '"IMG_1.JPG": {"avg": 4.50, "count": 2, "notes": []}' in stats
    # Ratings without valid stars count with 0; one without an image counts for the empty name.
    assert '"q\\"uo\\\\te\\u003c.png": {"avg": 0.00, "count": 3, "notes": []}' in stats
    assert '"": {"avg": 3.00, "count": 1, "notes": []}' in stats
    assert ('"notes-only.gif": {"avg": 0.00, "count": 0, "notes": [{"at":"2025-01-02T00:00:00Z","email":"n@x.test",'
            '"image":"notes-only.gif","note":"\\u003c/script>\\u003cb>hi"}]}') in stats
    assert json.loads(stats).keys() == {"IMG_1.JPG", 'q"uo\\te<.png', "", "notes-only.gif"}
    assert page.count("</script>") == 1


@pytest.mark.parametrize(
    "record, title",
    [
        ({"accessPwd": KEY, "title": "T"}, "T"),
        ({"accessPwd": KEY, "images": []}, "Album"),
        ({"accessPwd": KEY, "title": "", "images": ["a.jpg", {"name": 1}, {"file": "b.jpg"}]}, ""),
        ({"accessPwd": KEY, "title": 5, "images": {"name": "a.jpg"}}, "Album"),
    ],
)
def test_empty_album_page(server, storage, client, record, title):
    seed(storage, record)
    r = client.request("GET", PAGE)
    assert (r.status, r.header("cache-control")) == (200, "no-store")
    assert f"<title>{title}</title>" in r.text
    assert ('<body><div class="card"><h2>Empty album</h2><p>The organizer hasn\'t added any photos yet.</p></div>'
            "</body>") in r.text
    assert "<script>" not in r.text and 'id="email"' not in r.text


def test_record_without_a_key_opens_to_no_link(server, storage, client):
    seed(storage, b"[1,2]")
    refusal(client.request("GET", f"/album/~{OWNER}/trip/pwd/"), 403)


@pytest.mark.parametrize("prefix", ["/album", "/album-img"])
@pytest.mark.parametrize(
    "rest, status",
    [
        (f"~{OWNER}/trip/pwd/{KEY.lower()}/IMG_1.JPG", 403),
        (f"~{OWNER}/trip/pwd/{KEY}%20/IMG_1.JPG", 403),
        (f"~{OWNER}/trip/pwd/wrong/not-listed.png", 403),
        (f"~{OWNER}/missing/pwd/{KEY}/IMG_1.JPG", 404),
        (f"~{OWNER}/trip/{KEY}/IMG_1.JPG", 400),
        (f"~{OWNER}/x/%2E%2E/ovaro-polls/p/pwd/{KEY}/IMG_1.JPG", 400),
        (f"~{OWNER}/x/%252E%252E/ovaro-polls/p/pwd/{KEY}/IMG_1.JPG", 400),
    ],
)
def test_refusals_of_both_get_routes(server, storage, client, prefix, rest, status):
    seed(storage)
    storage.put_file(f"~{OWNER}/private/ovaro-polls/p.json", json.dumps({"accessPwd": KEY, "images": [{"name": "IMG_1.JPG"}]}))
    storage.clear_journal()
    refusal(client.request("GET", f"{prefix}/{rest}"), status)
    if status == 400:
        assert storage.commands() == []


def test_unreadable_and_broken_records(server, storage, client):
    storage.put_file(RECORD, b"\xef\xbb\xbf{}")
    refusal(client.request("GET", PAGE), 500)
    refusal(client.request("GET", IMG + "/IMG_1.JPG"), 500)


# ---- the images --------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "name, listed, status, content_type",
    [
        ("IMG_1.JPG", None, 200, "image/jpeg"),
        ("IMG_1.JPG/", None, 200, "image/jpeg"),
        ("scan.tiff", ["scan.tiff"], 200, "application/octet-stream"),
        ("archive.tar.gz", ["archive.tar.gz"], 200, "application/octet-stream"),
        ("noext", ["noext"], 200, "application/octet-stream"),
        ("x.AVIF", ["x.AVIF"], 200, "image/avif"),
        ("img_1.jpg", None, 404, None),
        ("not-listed.png", None, 404, None),
        ("", None, 400, None),
        ("a%2Fb.jpg", ["a/b.jpg"], 400, None),
        ("x..jpg", ["x..jpg"], 400, None),
    ],
)
def test_image_types_and_names(server, storage, client, name, listed, status, content_type):
    seed(storage, **({"images": [{"name": n} for n in listed]} if listed else {}))
    for n in listed or []:
        storage.put_file(f"~{OWNER}/Photos/Trip/{n}", b"data")
    r = client.request("GET", f"{IMG}/{name}")
    if status != 200:
        refusal(r, status)
        return
    assert (r.status, r.header("content-type"), r.header("cache-control")) == (200, content_type, "private, max-age=300")
    assert r.header("x-content-type-options") is None and r.header("content-security-policy") is None
    assert r.body == (b"bytes of IMG_1.JPG" if name.startswith("IMG_1") else b"data")


@pytest.mark.parametrize("name, content_type", [("logo.SVG", "image/svg+xml"), ("page.html", "application/octet-stream"),
                                                ("feed.xml", "application/octet-stream")])
def test_active_images_are_sandboxed(server, storage, client, name, content_type):
    seed(storage, images=[{"name": name}], folderPath="")
    storage.put_file(f"~{OWNER}/{name}", b"<svg onload=alert(1)/>")
    r = client.request("GET", f"{IMG}/{name}")
    assert (r.status, r.header("content-type"), r.header("cache-control")) == (200, content_type, "private, max-age=300")
    assert r.header("x-content-type-options") == "nosniff"
    assert r.header("content-security-policy") == "sandbox"


@pytest.mark.parametrize("folder, read_from", [("Photos/Trip", "Photos/Trip"), ("//Photos/Trip//", "Photos/Trip"),
                                               ("", ""), (None, "")])
def test_images_are_read_from_the_album_folder(server, storage, client, folder, read_from):
    seed(storage, **({"folderPath": folder} if folder is not None else {"folderPath": 7}))
    storage.put_file(f"~{OWNER}/IMG_1.JPG", b"root copy")
    storage.clear_journal()
    r = client.request("GET", f"{IMG}/IMG_1.JPG")
    assert r.body == (b"bytes of IMG_1.JPG" if read_from else b"root copy")
    expected = f"~{OWNER}/{read_from + '/' if read_from else ''}IMG_1.JPG"
    assert [e["body"] for e in storage.sync_requests("fileRead")][-1].decode().count(f'fileName="{expected}"') == 1


def test_missing_image_file_is_404_after_a_warning(server, storage, client):
    seed(storage, images=[{"name": "gone.jpg"}])
    refusal(client.request("GET", f"{IMG}/gone.jpg"), 404)
    server.wait_event("WARN", "album_image read failed: CGP error ")


def test_folder_outside_the_account_is_never_read(server, storage, client):
    storage.put_file("~victim@example.test/private/secret.jpg", b"secret")
    seed(storage, images=[{"name": "secret.jpg"}], folderPath="../victim@example.test/private")
    storage.clear_journal()
    refusal(client.request("GET", f"{IMG}/secret.jpg"), 404)
    assert storage.sync_requests("fileRead")[-1]["body"].decode().count("ovaro-albums/trip.json") == 1
    server.wait_event("WARN", "album_image refused")


# ---- the posts ---------------------------------------------------------------------------------


def test_ratings_are_replaced_per_address_and_notes_appended(server, storage, client, hub):
    seed(storage)
    assert post(client, {"email": "b@x.test", "image": "IMG_1.JPG", "stars": "2"}).status == 200
    r = post(client, [("kind", "whatever"), ("email", "B@x.test"), ("image", "IMG_1.JPG"), ("stars", "9"),
                      ("note", "  nice light\n")])
    assert (r.status, r.body, r.header("content-type")) == (200, b'{"ok":true}', "application/json")
    rec = stored(storage)
    ratings = rec["ratings"]
    assert len(ratings) == 7
    assert ratings[1]["email"] == "b@x.test" and ratings[1]["stars"] == 2 and AT.match(ratings[1]["at"])
    assert list(ratings[1]) == ["at", "email", "image", "stars"]
    assert ratings[6] == {"at": ratings[6]["at"], "email": "B@x.test", "image": "IMG_1.JPG", "stars": 5}
    assert rec["notes"][1] == {"at": ratings[6]["at"], "email": "B@x.test", "image": "IMG_1.JPG", "note": "  nice light\n"}
    # Keys in byte order, compact, unknown keys kept.
    raw = storage.get_file(RECORD).decode()
    assert raw.startswith('{"accessPwd":"album-Key1","description":') and '"extra":{"a":2,"z":1}' in raw
    assert ", " not in raw.replace("Our & your", "")

    mails = storage.mails
    assert [(m["from"], m["to"]) for m in mails] == [(OWNER, OWNER)] * 2
    assert mails[0]["subject"] == "⭐ 2 · Trip <2025> · IMG_1.JPG"
    assert mails[0]["body"] == 'b@x.test rated "IMG_1.JPG" 2 stars on "Trip <2025>".\n'
    assert mails[1]["subject"] == "⭐ 5 · Trip <2025> · IMG_1.JPG"
    assert mails[1]["body"] == 'B@x.test rated "IMG_1.JPG" 5 stars on "Trip <2025>".\nNote:   nice light\n\n'
    server.wait_event("INFO", "album: submission recorded email=B@x.test image=IMG_1.JPG stars=5 has_note=true")
    notice = {"account": OWNER, "kind": "feedbackChanged", "payload": {"id": "trip", "kind": "album"}}
    assert hub.messages == [notice, notice]


def test_a_new_rating_replaces_the_old_one_in_place(server, storage, client, hub):
    seed(storage, ratings=[{"email": "a@x.test", "image": "IMG_1.JPG", "stars": 3, "at": "2000-01-01T00:00:00Z"},
                           {"email": "z@x.test", "image": "IMG_1.JPG", "stars": 1}])
    assert post(client, {"email": "a@x.test", "image": "IMG_1.JPG", "stars": "5"}).status == 200
    ratings = stored(storage)["ratings"]
    assert [(r["email"], r["stars"]) for r in ratings] == [("a@x.test", 5), ("z@x.test", 1)]
    assert ratings[0]["at"] > "2000-01-01T00:00:00Z"


@pytest.mark.parametrize(
    "changes, fields, ratings, notes, subject, body",
    [
        # A note alone: no star part, stars 0 in the log event.
        ({}, {"email": "n@x.test", "image": "notes-only.gif", "note": "hi"}, 6, 2, "Trip <2025> · notes-only.gif",
         "Note: hi\n"),
        # Blanks without stars are nothing; with stars only the rating counts.
        ({}, {"email": "n@x.test", "image": "IMG_1.JPG", "note": " \n\t", "stars": "1"}, 7, 1,
         "⭐ 1 · Trip <2025> · IMG_1.JPG", 'n@x.test rated "IMG_1.JPG" 1 stars on "Trip <2025>".\n'),
        # A missing array is created; one the post does not add to may hold anything.
        ({"ratings": None, "notes": "text", "title": None}, {"email": "n@x.test", "image": "IMG_1.JPG", "stars": "4"},
         "created", "text", "⭐ 4 · Album · IMG_1.JPG", 'n@x.test rated "IMG_1.JPG" 4 stars on "Album".\n'),
    ],
)
def test_post_variants(server, storage, client, hub, changes, fields, ratings, notes, subject, body):
    record = seed(storage)
    for k, v in changes.items():
        if v is None:
            record.pop(k)
        else:
            record[k] = v
    seed(storage, record)
    assert post(client, fields).status == 200
    rec = stored(storage)
    if ratings == "created":
        assert len(rec["ratings"]) == 1 and rec["ratings"][0]["stars"] == 4
    else:
        assert len(rec["ratings"]) == ratings
    assert rec["notes"] == "text" if notes == "text" else len(rec["notes"]) == notes
    [mail] = storage.mails
    assert (mail["subject"], mail["body"]) == (subject, body)
    if "stars" not in fields:
        server.wait_event("INFO", "album: submission recorded email=n@x.test image=notes-only.gif stars=0 has_note=true")


@pytest.mark.parametrize(
    "fields, status",
    [
        ({"email": "a@x.test", "image": "IMG_1.JPG"}, 400),
        ({"email": "a@x.test", "image": "IMG_1.JPG", "stars": "0", "note": "   "}, 400),
        ({"email": "a@x.test", "image": "img_1.jpg", "stars": "3"}, 404),
        ({"email": "a@x.test", "image": "plain string", "stars": "3"}, 404),
    ],
)
def test_post_refusals_leave_the_record(server, storage, client, fields, status):
    seed(storage)
    before = storage.get_file(RECORD)
    refusal(post(client, fields), status)
    assert storage.get_file(RECORD) == before and storage.mails == []


@pytest.mark.parametrize(
    "path, body, status, text",
    [
        (PAGE + "/", "email=a&image=IMG_1.JPG&stars=300", 422, None),
        (PAGE + "/", "email=a&image=IMG_1.JPG&stars=", 422, None),
        (PAGE + "/", "email=a&image=IMG_1.JPG&kind=a&kind=b&stars=1", 422, "duplicate field `kind`"),
        (f"/album/~{OWNER}/missing/pwd/bad/", "image=IMG_1.JPG", 422, "missing field `email`"),
        (f"/album/~{OWNER}/trip/pwd/wrong/", "email=a&image=not-listed&stars=1", 403, None),
        (f"/album/~{OWNER}/missing/pwd/{KEY}/", "email=a&image=IMG_1.JPG&stars=1", 404, None),
        (f"/album/~{OWNER}/x/%252E%252E/trip/pwd/{KEY}/", "email=a&image=IMG_1.JPG&stars=1", 400, None),
    ],
)
def test_post_reader_and_access_refusals(server, storage, client, path, body, status, text):
    seed(storage)
    before = storage.get_file(RECORD)
    r = post(client, body.encode(), path=path)
    assert r.status == status
    if text is not None:
        assert r.text == "Failed to deserialize form body: " + text
    elif status != 422:
        refusal(r, status)
    assert storage.get_file(RECORD) == before


@pytest.mark.parametrize(
    "changes, fields, why",
    [
        ({"ratings": "text"}, {"stars": "4"}, "`ratings` is not an array"),
        ({"notes": {"a": 1}}, {"note": "hi"}, "`notes` is not an array"),
        ({"notes": None}, {"stars": "4", "note": "hi"}, "`notes` is not an array"),
        ({"ratings": 7}, {"stars": "4", "note": "hi"}, "`ratings` is not an array"),
    ],
)
def test_a_post_the_record_cannot_hold_is_refused(server, storage, client, hub, changes, fields, why):
    record = seed(storage, **changes)
    before = storage.get_file(RECORD)
    refusal(post(client, {"email": "n@x.test", "image": "IMG_1.JPG", **fields}), 500)
    server.wait_event("WARN", f"album_action refused: {why} record=trip")
    assert storage.get_file(RECORD) == before and json.loads(before) == record
    assert storage.sync_requests("fileWrite") == [] and storage.mails == [] and hub.requests == []
    assert not server.events("INFO", "album: submission recorded")


def test_without_organizer_no_mail_and_no_notice(server, storage, client, hub):
    seed(storage, organizer=7)
    assert post(client, {"email": "a@x.test", "image": "IMG_1.JPG", "stars": "1"}).status == 200
    server.wait_event("INFO", "album: submission recorded")
    assert storage.mails == [] and hub.requests == []


def test_failed_write_answers_500_and_sends_nothing(server, storage, client, hub):
    seed(storage)
    storage.fail_command("disk full", command="fileWrite")
    refusal(post(client, {"email": "a@x.test", "image": "IMG_1.JPG", "stars": "1"}), 500)
    server.wait_event("WARN", "album_action write failed: CGP error 500: disk full")
    assert storage.mails == [] and hub.requests == [] and not server.events("INFO", "album: submission recorded")


def test_concurrent_posts_to_one_album_are_all_kept(server, storage, client):
    seed(storage, ratings=[], notes=[])
    count = 12
    results = [None] * count

    def send(i):
        results[i] = post(client, {"email": f"v{i}@x.test", "image": NAMES[i % 3], "stars": str(i % 5 + 1),
                                   "note": f"note {i}"}).status

    threads = [threading.Thread(target=send, args=(i,)) for i in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert results == [200] * count
    rec = stored(storage)
    assert sorted(r["email"] for r in rec["ratings"]) == sorted(f"v{i}@x.test" for i in range(count))
    assert sorted(n["note"] for n in rec["notes"]) == sorted(f"note {i}" for i in range(count))
