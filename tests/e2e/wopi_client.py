"""The document editor's side of WOPI as a script, and readers of what the storage fake received,
shared by the tests of the single-file and the folder WOPI routes."""

import json
import re
import urllib.parse

from conftest import wait_for
from fakes.storage import xml_escape

RFC3339_UTC = re.compile(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00")
DOCX = "application/vnd.openxmlformats-officedocument.wordprocessingml.document"


class Wopi:
    """The requests the editor sends to one WOPI source address (`src`, a path), with the access
    token as the query's `access_token` (none when `token` is None)."""

    def __init__(self, client, src, token):
        self.client, self.src, self.token = client, src, token

    def target(self, suffix=""):
        query = "" if self.token is None else "?access_token=" + urllib.parse.quote(self.token, safe="")
        return self.src + suffix + query

    def check_file_info(self):
        return self.client.request("GET", self.target())

    def get_file(self):
        return self.client.request("GET", self.target("/contents"))

    def put_file(self, data, headers=None, length=True):
        headers = {"X-WOPI-Override": "PUT", **(headers or {})}
        return self.client.request("POST", self.target("/contents"), body=data, headers=headers, length=length)

    def put_relative(self, data, suggested=None, relative=None, overwrite=None, length=True):
        headers = {"X-WOPI-Override": "PUT_RELATIVE"}
        for name, value in (("X-WOPI-SuggestedTarget", suggested), ("X-WOPI-RelativeTarget", relative),
                            ("X-WOPI-OverwriteRelativeTarget", overwrite)):
            if value is not None:
                headers[name] = value
        return self.client.request("POST", self.target(), body=data, headers=headers, length=length)


def share_attrs(key, **switches):
    """A share-attribute text: the key, then each switch as an element (uploadEnabled="1")."""
    return f"<key>{key}</key>" + "".join(f"<{name}>{value}</{name}>" for name, value in switches.items())


def compact(value):
    """JSON as the helper writes it: compact, non-ASCII as UTF-8, keys in the given order."""
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False).encode()


def documents(storage):
    """The XIMSS documents of the sync requests the fake received, in order."""
    return [e["document"] for e in storage.sync_requests()]


def store_doc(upload_id, path, overwrite):
    head = "so1" if overwrite else "s1"
    tail = ' overwrite="yes"' if overwrite else ""
    return f'<XIMSS><fileStore id="{head}" uploadID="{upload_id}" fileName="{xml_escape(path)}"{tail}/></XIMSS>'


def clear_doc(upload_id):
    return f'<XIMSS><clearUploaded id="c1" uploadID="{upload_id}"/></XIMSS>'


def attr_read_doc(path):
    return f'<XIMSS><fileAttrRead id="r1" fileName="{xml_escape(path)}"/></XIMSS>'


def read_doc(path):
    return f'<XIMSS><fileRead id="r1" fileName="{xml_escape(path)}" type="binary"/></XIMSS>'


def assert_bare(reply, status):
    """A bare status: an empty body and no Content-Type."""
    assert (reply.status, reply.body, reply.header("content-type")) == (status, b"", None), reply


def assert_released_once(storage):
    """Every upload the fake saw was released exactly once, and nothing is left in its area."""
    ids = [u.upload_id for u in storage.uploads]
    cleared = [d for d in documents(storage) if "<clearUploaded" in d]
    assert sorted(cleared) == sorted(clear_doc(i) for i in ids)
    assert all(not area for area in (storage.upload_area(s) for s in storage.sessions))


def wait_line(run, message, level="INFO"):
    """Waits for the log line whose message (after the request span) starts with `message`, and
    checks its level."""
    def find():
        return next((line for line in run.log_text().splitlines() if f"}}: {message}" in line), None)

    line = wait_for(find, what=f"log line {message!r}")
    assert line.split()[1] == level, line
    return line
