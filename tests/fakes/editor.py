"""A stand-in for the browser document editor, for browser tests of the editor pages.

POST /browser/dist/cool.html?WOPISrc=...&permission=... (the host page's form, posted into its
frame) records the session (query and form fields) and answers a page that speaks the host's
window-message protocol:
  - "Host_PostmessageReady" from the host sets `window.hostReady` and, with `loads_itself` set,
    reports the document loaded at once, as a real editor does once it has opened the file;
  - `loaded()` posts "App_LoadingStatus" with Status "Document_Loaded", `modified(flag)` posts
    "Doc_ModifiedStatus", `closeFromEditor()` posts "UI_Close";
  - "Action_Save" asks this server to save (POST /save) and then posts "Action_Save_Resp" with
    `success` as the server answered; an editor that does not confirm posts nothing. Every
    message received is kept in `window.received`.
POST /save writes `next_content` into the session's file as the editor's server does, with WOPI
PutFile to the WOPI source ("{WOPISrc}/contents?access_token=..."), unless `fail_saves` is set;
it waits `save_delay` seconds first (a large document, a slow mail server); with
`next_content` None it writes back the contents that WOPI GetFile gives, as an editor saving
an unchanged document does. With `confirm_saves` off it neither writes nor confirms.
"""

import threading
import time
import urllib.error
import urllib.parse
import urllib.request

from fakes.peer import FakePeer, QuietHandler

_PAGE = b"""<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>stand-in editor</title></head>
<body><p id="doc">document</p>
<script>
window.received = [];
window.hostReady = false;
const loadsItself = LOADS_ITSELF;
function send(id, values) {
  window.parent.postMessage(JSON.stringify({ MessageId: id, SendTime: Date.now(), Values: values }), '*');
}
function loaded() { send('App_LoadingStatus', { Status: 'Document_Loaded' }); }
function modified(flag) { send('Doc_ModifiedStatus', { Modified: flag }); }
function closeFromEditor() { send('UI_Close', {}); }
window.addEventListener('message', async function (event) {
  if (event.source !== window.parent) { return; }
  const message = JSON.parse(event.data);
  window.received.push(message);
  if (message.MessageId === 'Host_PostmessageReady') {
    window.hostReady = true;
    if (loadsItself) { loaded(); }
  } else if (message.MessageId === 'Action_Save') {
    const answer = await (await fetch('/save', { method: 'POST' })).text();
    if (answer !== 'unconfirmed') {
      send('Action_Save_Resp', { success: answer === 'saved' });
    }
  }
});
</script></body></html>
"""


class _Handler(QuietHandler):
    server_version = "EditorFake/1"

    def do_POST(self):
        editor = self.server.fake
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        url = urllib.parse.urlsplit(self.path)
        if url.path == "/browser/dist/cool.html":
            with editor.lock:
                editor.sessions.append(
                    {"query": dict(urllib.parse.parse_qsl(url.query)), "form": dict(urllib.parse.parse_qsl(body.decode()))}
                )
            page = _PAGE.replace(b"LOADS_ITSELF", b"true" if editor.loads_itself else b"false")
            self._answer(200, "text/html; charset=utf-8", page)
        elif url.path == "/save":
            self._answer(200, "text/plain", editor.save().encode())
        else:
            self._answer(404, "text/plain", b"")

    def _answer(self, status, ctype, data):
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)


class EditorFake(FakePeer):
    handler = _Handler

    def __init__(self, host="127.0.0.1", port=0):
        super().__init__(host, port)
        self.lock = threading.Lock()
        self.sessions = []  # {"query": {...}, "form": {...}} per page load
        self.saves = []  # the WOPI status that each save ended with
        self.next_content = b"edited"
        self.fail_saves = False
        self.save_delay = 0.0
        self.confirm_saves = True
        self.loads_itself = False

    @property
    def origin(self):
        return f"http://{self.host}:{self.port}"

    def save(self):
        if not self.confirm_saves:
            return "unconfirmed"
        time.sleep(self.save_delay)
        if self.fail_saves:
            return "failed"
        session = self.sessions[-1]
        source = session["query"]["WOPISrc"]
        token = urllib.parse.quote(session["form"]["access_token"], safe="")
        target = source.replace("/files/0", "/files/0/contents", 1) + "?access_token=" + token
        try:
            content = self.next_content
            if content is None:
                with urllib.request.urlopen(target, timeout=10) as reply:
                    content = reply.read()
            request = urllib.request.Request(target, data=content, method="POST", headers={"X-WOPI-Override": "PUT"})
            with urllib.request.urlopen(request, timeout=10) as reply:
                self.saves.append(reply.status)
        except urllib.error.HTTPError as e:
            self.saves.append(e.code)
            return "failed"
        return "saved"
