"""Checks of the fake peers themselves, spoken to with the standard library's HTTP client."""

import base64
import http.client
import pathlib
import re
import select
import socket
import statistics
import sys
import threading
import time
import urllib.error
import urllib.request

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1]))

from fakes.conversion import ConversionFake  # noqa: E402
from fakes.front import FrontFake  # noqa: E402
from fakes.hub import HubFake  # noqa: E402
from fakes.storage import StorageFake  # noqa: E402

ACCOUNT = "~gateway@example.test"


class Peer:
    """One kept-alive connection to the storage fake."""

    def __init__(self, fake):
        self.conn = http.client.HTTPConnection("127.0.0.1", fake.port, timeout=5)
        self.url_id = None

    def get(self, target):
        self.conn.request("GET", target)
        resp = self.conn.getresponse()
        return resp.status, resp.read().decode()

    def login(self, user="gateway%40example.test", password="secret"):
        status, body = self.get(f"/XIMSSLogin/?errorAsXML=1&userName={user}&password={password}&version=6.1")
        m = re.search(r'<session urlID="([^"]*)"', body)
        self.url_id = m and m.group(1)
        return body

    def sync(self, command, url_id=None):
        self.conn.request(
            "POST",
            f"/Session/{url_id or self.url_id}/sync",
            body=f"<XIMSS>{command}</XIMSS>".encode(),
            headers={"Content-Type": "application/xml"},
        )
        resp = self.conn.getresponse()
        return resp.status, resp.read().decode()

    def upload(self, upload_id, data, chunked, boundary="b0undary"):
        head = (
            f'--{boundary}\r\nContent-Disposition: form-data; name="fileData"; filename="f.bin"\r\n'
            "Content-Type: application/octet-stream\r\n\r\n"
        ).encode()
        pieces = [head, data[:7], data[7:], f"\r\n--{boundary}--\r\n".encode()]
        headers = {"Content-Type": f"multipart/form-data; boundary={boundary}"}
        body = iter(pieces) if chunked else b"".join(pieces)
        self.conn.request("POST", f"/Session/{self.url_id}/UPLOAD/{upload_id}", body=body, headers=headers)
        resp = self.conn.getresponse()
        return resp.status, resp.read().decode()


@pytest.fixture
def storage():
    fake = StorageFake().start()
    yield fake
    fake.stop()
    assert not fake.errors


def test_login_decodes_the_query_and_refuses_wrong_credentials(storage):
    storage.users["gateway@example.test"] = "a&b+c d"
    peer = Peer(storage)
    failed = peer.login(password="a&b+c%20d")
    assert "errorText=" in failed and peer.url_id is None  # raw "&" and "+" do not survive
    assert "password=a&amp;b+c%20d&amp;version=6.1" in failed  # the refused request is echoed
    assert peer.login(password="a%26b%2Bc%20d").startswith('<XIMSS><session urlID="')
    assert peer.url_id in storage.sessions
    assert [e["result"] for e in storage.logins()] == ["failed", "ok"]
    assert storage.logins()[1]["query"]["version"] == "6.1"


def test_commands_run_against_the_store_and_reply_like_the_server(storage):
    storage.put_file(f"{ACCOUNT}/Shared/a & b.txt", b"old", attrs_xml="<key>k&amp;1</key>", time_modified="20250101T120000")
    storage.mkdir(f"{ACCOUNT}/Shared/Sub")
    peer = Peer(storage)
    peer.login()
    name = f"{ACCOUNT}/Shared/a &amp; b.txt"

    assert peer.sync(f'<fileWrite id="w1" fileName="{name}" type="binary" position="0"><base64>aGk=</base64></fileWrite>') == (
        200,
        '<XIMSS><response id="w1"/></XIMSS>',
    )
    peer.sync(f'<fileWrite id="w1" fileName="{name}" type="binary" position="new"><base64>IQ==</base64></fileWrite>')
    assert storage.get_file(f"{ACCOUNT}/Shared/a & b.txt") == b"hi!"
    _, body = peer.sync(f'<fileRead id="r1" fileName="{name}" type="binary"/>')
    assert body == f'<XIMSS><fileData id="r1"><base64>{base64.b64encode(b"hi!").decode()}</base64></fileData><response id="r1"/></XIMSS>'
    _, body = peer.sync(f'<fileAttrRead id="r1" fileName="{name}"/>')
    assert "<key>k&amp;1</key></fileAttrData><response" in body

    _, body = peer.sync(f'<fileList id="l1" directory="{ACCOUNT}/Shared"/>')
    assert re.fullmatch(
        r'<XIMSS><fileInfo id="l1" fileName="a &amp; b.txt" size="3" timeModified="\d{8}T\d{6}"/>'
        r'<fileInfo id="l1" fileName="Sub" timeModified="\d{8}T\d{6}" type="directory"/><response id="l1"/></XIMSS>',
        body,
    )

    copy = f'<fileCopy id="c1" fileName="{name}" newName="{ACCOUNT}/Shared/Sub/c.txt"'
    assert peer.sync(copy + "/>")[1] == '<XIMSS><response id="c1"/></XIMSS>'
    assert 'errorText="file already exists"' in peer.sync(copy + "/>")[1]
    assert peer.sync(copy + ' overwrite="yes"/>')[1] == '<XIMSS><response id="c1"/></XIMSS>'
    assert 'errorText="folder is not empty"' in peer.sync(f'<fileRemove id="r1" fileName="{ACCOUNT}/Shared/Sub"/>')[1]
    peer.sync(f'<fileRemove id="r1" fileName="{ACCOUNT}/Shared/Sub/c.txt"/>')
    assert storage.list(f"{ACCOUNT}/Shared/Sub") == []
    assert 'errorText="file not found"' in peer.sync(f'<fileRead id="r1" fileName="{ACCOUNT}/none" type="binary"/>')[1]

    peer.sync(
        '<messageSubmit id="e1"><EMail><From>o@x.test</From><Subject>R &amp; D</Subject><To>o@x.test</To>'
        '<MIME type="text" subtype="plain" charset="utf-8">line&lt;1&gt;</MIME></EMail></messageSubmit>'
    )
    peer.sync('<cliExecute id="c1">LIST "l@x.test" UNSUBSCRIBE "a\\"b@x.test"</cliExecute>')
    assert storage.mails[0]["subject"] == "R & D" and storage.mails[0]["body"] == "line<1>"
    assert storage.cli_commands == ['LIST "l@x.test" UNSUBSCRIBE "a\\"b@x.test"']
    assert storage.commands()[-2:] == ["messageSubmit", "cliExecute"]
    assert storage.connections == 1  # every reply kept the connection open


def test_unknown_and_expired_sessions_get_an_empty_550(storage):
    peer = Peer(storage)
    assert peer.sync('<fileList id="l1" directory="~"/>', url_id="nope") == (550, "")
    peer.login()
    assert peer.sync(f'<fileList id="l1" directory="{ACCOUNT}"/>')[0] == 200
    storage.expire_sessions()
    assert peer.sync(f'<fileList id="l1" directory="{ACCOUNT}"/>') == (550, "")


@pytest.mark.parametrize("chunked, keep", [(True, True), (False, False)], ids=["chunked", "length-counted"])
def test_upload_is_decoded_then_stored_and_cleared(chunked, keep):
    data = b"\x00binary\r\n--b0undar\r\n-- not the end" * 100
    with StorageFake(keep_upload_bytes=keep) as storage:
        peer = Peer(storage)
        peer.login()
        assert peer.upload("u1", data, chunked)[0] == 200
        up = storage.uploads[0]
        assert (up.chunked, up.complete, up.size) == (chunked, True, len(data))
        assert (up.content_length is None) == chunked
        assert up.part_headers["Content-Type"] == "application/octet-stream" and up.filename == "f.bin"
        assert up.data == (data if keep else None)

        target = f"{ACCOUNT}/in.bin"
        assert peer.sync(f'<fileStore id="s1" uploadID="u1" fileName="{target}"/>')[1] == '<XIMSS><response id="s1"/></XIMSS>'
        assert 'errorText="file already exists"' in peer.sync(f'<fileStore id="s1" uploadID="u1" fileName="{target}"/>')[1]
        assert storage.get_file(target) == (data if keep else None)
        assert storage.file_info(target)["size"] == len(data)
        peer.sync('<clearUploaded id="c1" uploadID="u1"/>')
        assert "unknown upload ID" in peer.sync(f'<fileStore id="so1" uploadID="u1" fileName="{target}" overwrite="yes"/>')[1]
        assert not storage.errors


def test_fault_switches_fire_once_and_then_let_requests_through(storage):
    peer = Peer(storage)
    peer.login()
    storage.put_file(f"{ACCOUNT}/f.txt", b"x")
    read = f'<fileRead id="r1" fileName="{ACCOUNT}/f.txt" type="binary"/>'

    storage.fail_command("internal trouble", num=None, command="fileRead")
    assert peer.sync(f'<fileList id="l1" directory="{ACCOUNT}"/>')[0] == 200
    assert peer.sync(read)[1] == '<XIMSS><response id="r1" errorText="internal trouble"/></XIMSS>'
    assert "<base64>eA==</base64>" in peer.sync(read)[1]

    storage.fail_command("internal trouble", command="fileRead", skip=1)
    assert "<base64>eA==</base64>" in peer.sync(read)[1]
    assert "internal trouble" in peer.sync(read)[1] and "<base64>" in peer.sync(read)[1]

    storage.fail_550()
    assert peer.sync(read) == (550, "") and "<base64>" in peer.sync(read)[1]

    storage.file_cap = 1
    write = f'<fileWrite id="w1" fileName="{ACCOUNT}/g.txt" type="binary" position="0"><base64></base64></fileWrite>'
    assert 'errorText="too many files in the folder" errorNum="500"' in peer.sync(write)[1]

    storage.drop_next()
    with pytest.raises(http.client.RemoteDisconnected):
        peer.sync(read)

    storage.stall_next()
    result = []
    worker = threading.Thread(target=lambda: result.append(Peer(storage).sync(read, url_id=peer.url_id)))
    worker.start()
    storage.wait_stalled()
    assert not result
    storage.release()
    worker.join(timeout=5)
    assert result[0][0] == 200


def test_replies_do_not_wait_for_the_peers_acknowledgement(storage):
    """A peer that acknowledges late, as the helper does, gets every reply at once on a kept-alive
    connection, not after its delayed acknowledgement (some 40 ms each)."""
    peer = Peer(storage)
    peer.login()
    times = []
    for _ in range(15):
        start = time.perf_counter()
        assert peer.sync('<noop id="n1"/>')[0] == 200
        times.append(time.perf_counter() - start)
    assert statistics.median(times) < 0.02, times


def test_a_burst_of_connections_queues_while_none_is_taken_in():
    storage = StorageFake()  # listening, but nothing accepts yet
    sockets = []
    try:
        for _ in range(100):
            s = socket.socket()
            s.setblocking(False)
            s.connect_ex(("127.0.0.1", storage.port))
            sockets.append(s)
        pending, up = set(sockets), 0
        deadline = time.monotonic() + 1.0
        while pending and time.monotonic() < deadline:
            _, ready, _ = select.select([], list(pending), [], 0.1)
            for s in ready:
                pending.discard(s)
                up += s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) == 0
        assert up == 100
    finally:
        for s in sockets:
            s.close()
        storage.server.server_close()


def test_stored_files_are_served_at_the_mail_servers_own_addresses(storage):
    owner = "~owner@example.test"
    storage.add_account("owner@example.test")
    storage.put_file(f"{owner}/Public/a b.txt", "public")
    storage.put_file(f"{owner}/private/top.txt", "in the shared private folder")
    storage.put_file(f"{owner}/private/Team/Q1 plan.txt", "file share", attrs_xml="<key>FK</key><wopiEdit>0</wopiEdit>")
    storage.mkdir(f"{owner}/private/Folder", attrs_xml="<key>DK</key><uploadEnabled>1</uploadEnabled>")
    storage.put_file(f"{owner}/private/Folder/Sub/deep.txt", "inside a folder share")
    storage.set_attrs(f"{owner}/private", "<key>PK</key>")
    cases = [
        (f"/{owner}/Public/a%20b.txt", 200, "public"),
        (f"/{owner}/protected/Team/pwd/FK/Q1%20plan.txt", 200, "file share"),  # the file's own key
        (f"/{owner}/protected/Folder/Sub/pwd/DK/deep.txt", 200, "inside a folder share"),  # a folder's above it
        (f"/{owner}/protected/pwd/PK/top.txt", 200, "in the shared private folder"),
        (f"/{owner}/protected/Folder/Sub/pwd/PK/deep.txt", 200, "inside a folder share"),
        (f"/{owner}/protected/Team/pwd/DK/Q1%20plan.txt", 404, ""),  # the key of another share
        (f"/{owner}/protected/Team/pwd//Q1%20plan.txt", 404, ""),
        (f"/{owner}/protected/Team/Q1%20plan.txt", 404, ""),
        (f"/{owner}/private/Team/Q1%20plan.txt", 404, ""),  # private files only with a key
        (f"/{owner}/Public", 404, ""),  # a folder
        (f"/{owner}/Public/gone.txt", 404, ""),
    ]
    peer = Peer(storage)
    assert [(target, *peer.get(target)) for target, _, _ in cases] == cases
    assert [e["kind"] for e in storage.entries()] == ["file"] * len(cases)


def test_front_reads_every_body_and_hands_file_addresses_to_the_storage(storage):
    storage.put_file(f"{ACCOUNT}/pub/a.txt", b"stored bytes")
    # The storage fake stands in for the helper here too: it answers the forwarded login.
    front = FrontFake(storage.port, storage_port=storage.port).start()
    try:
        conn = http.client.HTTPConnection("127.0.0.1", front.server.server_address[1], timeout=5)

        def ask(method, target, body=None):
            conn.request(method, target, body=body)  # an iterable body goes out in chunks
            reply = conn.getresponse()
            return reply.status, reply.read()

        # Bodies on the 404 path, framed by length and in chunks, are read off the connection.
        assert ask("POST", "/elsewhere", b"name=value") == (404, b"")
        assert ask("PUT", "/elsewhere", iter([b"chunk one ", b"chunk two"])) == (404, b"")
        assert ask("GET", f"/{ACCOUNT}/pub/a.txt") == (200, b"stored bytes")
        assert ask("POST", f"/{ACCOUNT}/pub/a.txt", b"x") == (404, b"")
        status, body = ask("GET", "/sys/roverod.wcgp/XIMSSLogin/?userName=gateway%40example.test&password=secret")
        assert status == 200 and b"<session urlID=" in body
        assert storage.connections == 2 and not storage.errors
    finally:
        front.stop()


def test_hub_records_publishes_and_obeys_its_switches():
    with HubFake(port=0) as hub:
        url = f"http://127.0.0.1:{hub.port}/publish"

        def post(timeout=5):
            req = urllib.request.Request(url, data=b'{"account":"a@x.test"}', headers={"Content-Type": "application/json"})
            return urllib.request.urlopen(req, timeout=timeout).status

        assert post() == 200 and hub.messages == [{"account": "a@x.test"}]
        hub.status = 500
        with pytest.raises(urllib.error.HTTPError):
            post()
        hub.stall()
        with pytest.raises(OSError):  # the sender's own time limit gives up first
            post(timeout=0.3)
        hub.release()
        hub.refuse()
        with pytest.raises(urllib.error.URLError):
            post()
        hub.accept()
        hub.status = 204
        assert post() == 204 and len(hub.wait_for(4)) == 4


def test_conversion_fake_parses_the_form_and_obeys_its_modes():
    body = (
        b"--XyZ\r\nContent-Disposition: form-data; name=\"data\"; filename=\"a b.docx\"\r\n"
        b"Content-Type: application/octet-stream\r\n\r\n\r\n--Xy\x00\xff\r\n--XyZ--\r\n"
    )
    with ConversionFake(port=0) as fake:

        def post(path="/cool/convert-to/pdf"):
            conn = http.client.HTTPConnection("127.0.0.1", fake.port, timeout=5)
            conn.request("POST", path, body=body, headers={"Content-Type": "multipart/form-data; boundary=XyZ"})
            resp = conn.getresponse()
            try:
                return resp.status, resp.read()
            finally:
                conn.close()

        assert post() == (200, b"%PDF-1.7 converted")
        [entry] = fake.requests
        assert entry["path"] == "/cool/convert-to/pdf" and entry["parse_error"] is None
        [part] = entry["parts"]
        assert part["headers"]["content-disposition"] == 'form-data; name="data"; filename="a b.docx"'
        assert part["data"] == b"\r\n--Xy\x00\xff"
        assert post("/other") == (404, b"")
        fake.fail(400, b"no")
        assert post() == (400, b"no")
        fake.cut(b"part", missing=10)
        with pytest.raises(http.client.IncompleteRead):
            post()
        fake.refuse()
        with pytest.raises(ConnectionRefusedError):
            post()
        fake.accept()
        fake.succeed(b"x")
        assert post() == (200, b"x") and len(fake.wait_for(5)) == 5
