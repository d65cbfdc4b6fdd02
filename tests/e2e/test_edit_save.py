"""Save, save as copy and close of a folder editing session: POST /save-in, /save-as-in and
/cleanup-in against the storage fake."""

import json

import pytest

from conftest import wait_for
from edit_support import A, link, shared_folder, SETTINGS

FOLDER = f"{A}/Team Docs"
TEMP = ".ovaro-tmp-1-a.docx"


@pytest.fixture
def server(start_server):
    """The helper with a public base and an editor address; `client` talks to it."""
    return start_server(**SETTINGS)


@pytest.fixture
def session(storage):
    """A folder with an edited file and the temporary copy the editor has written into."""
    return shared_folder(storage, files={"a.docx": b"original", TEMP: b"edited"})


def files(storage):
    return {name: storage.get_file(f"{FOLDER}/{name}") for name in storage.list(FOLDER)}


def post(client, route, file, temp=TEMP, **kw):
    query = "" if temp is None else "temp=" + temp.replace(" ", "%20").replace("/", "%2F")
    return client.request("POST", link(route, file, query=query, **kw))


def test_save_copies_the_temporary_copy_over_the_file(server, storage, session, client):
    r = post(client, "save-in", "a.docx")
    assert (r.status, r.header("content-type"), r.body) == (200, "application/json", b'{"name":"a.docx","ok":true}')
    assert storage.get_file(f"{FOLDER}/a.docx") == b"edited"
    assert storage.get_file(f"{FOLDER}/{TEMP}") == b"edited"  # editing goes on in the same copy
    server.wait_log(f"save-in committed temp={FOLDER}/{TEMP} original={FOLDER}/a.docx")


@pytest.mark.parametrize("route", ["save-in", "save-as-in"])
@pytest.mark.parametrize(
    "query",
    ["", "temp=", "temp=.ovaro-tmp", "temp=a.docx", "temp=.ovaro-tmp-1%2F..%2Fx", "temp=.ovaro-tmp-1%5Cx",
     "temp=.ovaro-tmp-1%0Ax", "other=.ovaro-tmp-1-a.docx"],
)
def test_a_wrong_temporary_name_is_refused_before_any_storage_request(server, storage, client, route, query):
    shared_folder(storage, key="right")  # the link's key is wrong too: the name is checked first
    storage.clear_journal()
    r = client.request("POST", link(route, "b.docx", query=query))
    assert (r.status, r.body) == (400, b"")
    assert not storage.sync_requests()


# Saving writes the edited copy over the session's file; it never creates a name a guest could not
# upload (hidden, denylisted, reserved), and over a hidden one not even when it exists.
@pytest.mark.parametrize(
    "name, existing, status",
    [
        ("payload.exe", False, 400),
        ("con.txt", False, 400),
        ("a.docx.meta", False, 400),
        ("allow_index", False, 400),
        ("allow_index", True, 400),
        ("old.EXE", True, 200),
        ("new.docx", False, 200),
        ("Notes 10:30.docx", True, 200),
        ("Notes 10:30.docx", False, 400),
        ("CON.docx", True, 200),
        ("inv\u202egpj.docx", True, 200),
    ],
)
def test_save_writes_only_names_a_guest_may_write(server, storage, session, client, name, existing, status):
    if existing:
        storage.put_file(f"{FOLDER}/{name}", b"before")
    r = post(client, "save-in", name)
    assert r.status == status
    if status == 200:
        assert storage.get_file(f"{FOLDER}/{name}") == b"edited"
    else:
        assert (r.body, storage.exists(f"{FOLDER}/{name}")) == (b"", existing)


# Names the upload rules refuse (a colon, a reserved device name, a bidi control) are edited and
# saved over where they are; the rate windows never refuse such a save.
EDITED = ["a.docx", "Notes 10:30.docx", "CON.docx", "inv\u202egpj.docx"]


def test_saves_that_make_files_pass_the_rate_windows(start_server, storage, client_class):
    """Every save as copy, and every save to a name that is not in the folder, makes a file from
    whatever the guest put into the copy: it costs what an upload costs. Saving over a file that is
    there costs nothing."""
    run = start_server(per_ip_per_minute=3, **SETTINGS)
    client = client_class(run.port)
    shared_folder(storage, files={TEMP: b"edited", **{name: b"original" for name in EDITED}})
    storage.clear_journal()
    assert post(client, "save-in", "new.docx").status == 200
    # One storage command more than a save over the edited file: the look at the target.
    assert storage.commands() == ["fileAttrRead", "fileAttrRead", "fileCopy"]
    assert post(client, "save-as-in", "copy.docx").status == 200
    r = post(client, "save-as-in", "a.docx")
    assert (r.status, json.loads(r.body)) == (409, {"error": "exists", "suggested": "a-1.docx"})
    assert storage.get_file(f"{FOLDER}/new.docx") == storage.get_file(f"{FOLDER}/copy.docx") == b"edited"

    before = files(storage)
    storage.clear_journal()
    for n in range(4):
        for route, name in [("save-as-in", f"sa{n}.docx"), ("save-in", f"si{n}.docx"), ("save-as-in", "a.docx")]:
            r = post(client, route, name)
            assert (r.status, r.body) == (429, b""), (route, name)
    assert files(storage) == before
    assert set(storage.commands()) == {"fileAttrRead"}

    for name in EDITED + ["new.docx"]:
        assert post(client, "save-in", name).status == 200
        assert storage.get_file(f"{FOLDER}/{name}") == b"edited"


@pytest.mark.parametrize("name", ["b.docx", "a.docx", "CON.docx"])
def test_a_failed_look_at_the_saved_file_is_500(server, storage, client, name):
    """Whether a save would make a file is not guessed: a look at the target that fails other than
    by the mail server's refusal ends the save, whatever the name."""
    shared_folder(storage, files={TEMP: b"edited", "a.docx": b"original", "CON.docx": b"original"})
    before = files(storage)
    storage.fail_status(503, body="busy", command="fileAttrRead", skip=1)  # the folder's own is read first
    r = post(client, "save-in", name)
    assert (r.status, r.body) == (500, b"")
    assert files(storage) == before and "fileCopy" not in storage.commands()
    server.wait_event("WARN", "save-in fileAttrRead: invalid XML response: HTTP 503 Service Unavailable: busy")


@pytest.mark.parametrize("name", ["a.docx.meta", "allow_index", "$x.docx"])
def test_save_as_refuses_hidden_names(server, storage, session, client, name):
    r = post(client, "save-as-in", name)
    assert (r.status, r.body) == (400, b"")
    assert not storage.exists(f"{FOLDER}/{name}")


@pytest.mark.parametrize("route", ["save-in", "save-as-in"])
def test_temp_given_twice_is_refused_by_the_query_reader(server, client, route):
    r = client.request("POST", link(route, "a.docx", query=f"temp={TEMP}&temp={TEMP}"))
    assert (r.status, r.text) == (400, "Failed to deserialize query string: duplicate field `temp`")


@pytest.mark.parametrize("route", ["save-in", "save-as-in", "cleanup-in"])
@pytest.mark.parametrize(
    "target",
    ["~owner@example.test/pwd/K1/{name}", "~owner@example.test/Team%20Docs/pwd/K1//"],
)
def test_paths_that_do_not_resolve_are_refused(server, storage, session, client, route, target):
    name = TEMP if route == "cleanup-in" else "a.docx"
    r = client.request("POST", f"/{route}/" + target.format(name=name) + ("" if route == "cleanup-in" else f"?temp={TEMP}"))
    assert (r.status, r.body) == (400, b"")


@pytest.mark.parametrize("route", ["save-in", "save-as-in", "cleanup-in"])
@pytest.mark.parametrize("attrs", [{"upload": False}, {"key": "other"}])
def test_a_share_without_uploads_for_this_key_is_refused(server, storage, client, route, attrs):
    shared_folder(storage, files={"a.docx": b"original", TEMP: b"edited"}, **attrs)
    r = post(client, route, TEMP if route == "cleanup-in" else "b.docx", temp=None if route == "cleanup-in" else TEMP)
    assert (r.status, r.body) == (404, b"")
    assert sorted(storage.list(FOLDER)) == [TEMP, "a.docx"]
    assert storage.get_file(f"{FOLDER}/a.docx") == b"original"


def test_save_without_the_temporary_copy_fails(server, storage, client):
    shared_folder(storage, files={"a.docx": b"original"})
    assert (post(client, "save-in", "a.docx").status) == 500
    server.wait_log("WARN request{")
    server.wait_log("save-in fileCopy: CGP error 512: file not found")
    assert storage.get_file(f"{FOLDER}/a.docx") == b"original"


def test_save_as_copies_to_a_new_name(server, storage, session, client):
    r = post(client, "save-as-in", "a copy.docx")
    assert (r.status, r.body) == (200, b'{"name":"a copy.docx","ok":true}')
    assert storage.get_file(f"{FOLDER}/a copy.docx") == b"edited"
    assert storage.get_file(f"{FOLDER}/a.docx") == b"original"
    server.wait_log(f"save-as-in committed temp={FOLDER}/{TEMP} new={FOLDER}/a copy.docx")


@pytest.mark.parametrize(
    "taken, suggested",
    [(["a.docx"], "a-1.docx"), (["a.docx", "a-1.docx", "a-2.docx"], "a-3.docx"), (["README"], "README-1")],
)
def test_save_as_to_a_taken_name_answers_409_with_a_free_one(server, storage, session, client, taken, suggested):
    for name in taken:
        storage.put_file(f"{FOLDER}/{name}", b"taken")
    name = taken[0]
    r = post(client, "save-as-in", name)
    assert (r.status, r.header("content-type")) == (409, "application/json")
    assert r.body == json.dumps({"error": "exists", "suggested": suggested}, separators=(",", ":")).encode()
    assert storage.get_file(f"{FOLDER}/{name}") == b"taken"


@pytest.mark.parametrize("name", [".hidden", "x:y", "virus.exe", "VIRUS.EXE.", "a\u202eb.docx", "con.txt"])
def test_save_as_refuses_names_the_file_rules_refuse(server, storage, session, client, name):
    storage.clear_journal()
    r = post(client, "save-as-in", name.replace(":", "%3A").replace("\u202e", "%E2%80%AE"))
    assert (r.status, r.body) == (400, b"")
    assert [e["command"] for e in storage.sync_requests()] == ["fileAttrRead"]  # the share, nothing else


def test_save_as_without_the_temporary_copy_fails(server, storage, client):
    shared_folder(storage, files={"a.docx": b"original"})
    assert post(client, "save-as-in", "b.docx").status == 500
    server.wait_log("save-as-in fileCopy: CGP error 512: file not found")
    assert not storage.exists(f"{FOLDER}/b.docx")


def test_close_removes_the_copy_and_a_second_close_is_no_failure(server, storage, session, client):
    for _ in range(2):
        r = client.request("POST", link("cleanup-in", TEMP))
        assert (r.status, r.body) == (204, b"")
        assert storage.list(FOLDER) == ["a.docx"]
    line = f"cleanup-in temp removed temp={FOLDER}/{TEMP}"
    wait_for(lambda: server.log_text().count(line) == 2, what="two cleanup lines")
    assert "WARN" not in server.log_text()


@pytest.mark.parametrize("name", ["a.docx", ".ovaro-tmp", ".ovaro-autosave-1-a.docx"])
def test_close_removes_nothing_but_temporary_copies(server, storage, session, client, name):
    storage.put_file(f"{FOLDER}/{name}", b"keep")
    storage.clear_journal()
    r = client.request("POST", link("cleanup-in", name))
    assert (r.status, r.body) == (400, b"")
    assert storage.exists(f"{FOLDER}/{name}") and not storage.sync_requests()
