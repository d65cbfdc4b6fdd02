"""The demo as a newcomer meets it: scripts/demo.sh started as the README says (without its install
and build steps, on ports of its own, standard input held open), and its pages walked in a real
browser through the stand-in web front: every page of the README's table, the downloads, the
document links, the poll's resolution code and the editing pages with the stand-in editor."""

import os
import re
import signal
import subprocess
import urllib.error
import urllib.request

import pytest
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait

from conftest import BINARY, ROOT, free_port, wait_for
from edit_support import in_editor, wait
from fakes.front import PUBLIC_PREFIX
from fakes.storage import DEMO_ACCOUNT, DEMO_SHARE_KEY, StorageFake, demo_pages, seed_demo

A = DEMO_ACCOUNT
SHARE = f"{A}/Shared/pwd/{DEMO_SHARE_KEY}"


def get(url):
    try:
        with urllib.request.urlopen(url, timeout=10) as reply:
            return reply.status, reply.read()
    except urllib.error.HTTPError as e:
        return e.code, e.read()
    except OSError:  # not listening yet
        return 0, b""


@pytest.fixture(scope="module")
def demo(tmp_path_factory):
    """scripts/demo.sh --no-build on free ports; yields the address of its pages."""
    folder = tmp_path_factory.mktemp("demo")
    ports = {name: free_port() for name in ("PORT", "FRONT_PORT", "STORAGE_PORT", "EDITOR_PORT")}
    env = {k: v for k, v in os.environ.items() if not k.startswith("OVARO_")}
    env.update({f"OVARO_DEMO_{name}": str(port) for name, port in ports.items()})
    env.update(OVARO_DEMO_DIR=str(folder), OVARO_BINARY=str(BINARY))
    with open(folder / "output.txt", "wb") as output:
        proc = subprocess.Popen(["bash", str(ROOT / "scripts" / "demo.sh"), "--no-build"], cwd=ROOT, env=env,
                                stdin=subprocess.PIPE, stdout=output, stderr=subprocess.STDOUT, start_new_session=True)
    base = f"http://127.0.0.1:{ports['FRONT_PORT']}{PUBLIC_PREFIX}"
    try:
        wait_for(lambda: proc.poll() is not None or get(base + "/health")[0] == 200, 30, "the demo")
        assert proc.poll() is None, (folder / "output.txt").read_text(errors="replace")
        yield base
        proc.stdin.close()  # end of input stops the helper, as the mail server would
        assert proc.wait(timeout=15) == 0
    finally:
        if proc.poll() is None:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()


@pytest.fixture(scope="module")
def seeded():
    """The sample account as the demo stores it, to compare downloads with."""
    fake = StorageFake()
    seed_demo(fake)
    yield fake
    fake.server.server_close()


def readme_pages():
    text = (ROOT / "README.md").read_text()
    return re.findall(r"^\| `(/[^`]+)` \|", text, re.M)


def test_the_readme_table_lists_the_demo_pages_and_each_loads(demo):
    paths = readme_pages()
    assert sorted(paths) == sorted(path for path, _ in demo_pages())
    for path in paths:
        status, body = get(demo + path)
        assert status == 200 and body.startswith(b"<!DOCTYPE html>"), (path, status)


def fetch_in_page(browser, url):
    """Status and bytes of a GET from the page, as a click on the link would load them."""
    return browser.execute_async_script(
        """const done = arguments[arguments.length - 1];
        fetch(arguments[0]).then(r => r.arrayBuffer().then(b => done([r.status, Array.from(new Uint8Array(b))])))
          .catch(e => done([0, String(e)]));""",
        url,
    )


SHARED_FILES = ["Welcome.txt", "Budget 2025.csv", "pixel.png", "Meeting notes.docx"]


@pytest.mark.parametrize(
    "page, names, rows",
    [
        (f"/view/{SHARE}/", SHARED_FILES, ".file-row"),
        (f"/upload/{SHARE}/", SHARED_FILES, ".listing li"),
        (f"/view/{A}/private/Team/Q1%20plan.txt/pwd/{DEMO_SHARE_KEY}/", ["Q1 plan.txt"], ".card"),
        (f"/view/{A}/private/Team/Kick-off%20notes.docx/pwd/{DEMO_SHARE_KEY}/", ["Kick-off notes.docx"], ".card"),
    ],
    ids=["folder-view", "drop-folder", "single-file", "single-document"],
)
def test_downloads_deliver_the_stored_bytes(demo, browser, seeded, page, names, rows):
    browser.get(demo + page)
    links = browser.execute_script(
        """return Array.from(document.querySelectorAll(arguments[0])).flatMap(row => {
          const link = row.querySelector('a[download]');
          const name = row.querySelector('.row-name, .file-name') || link;
          return link ? [[name.textContent, link.href]] : [];
        });""",
        rows,
    )
    by_name = dict(links)
    assert set(names) <= set(by_name), links
    folder = f"{A}/Shared" if "/Shared/" in page else f"{A}/private/Team"
    for name in names:
        status, data = fetch_in_page(browser, by_name[name])
        assert (status, bytes(data)) == (200, seeded.get_file(f"{folder}/{name}")), (name, by_name[name])


@pytest.mark.parametrize(
    "page, link_text, name",
    [
        (f"/sign/{A}/partner-nda/pwd/demo-sign-key/", "Open document ↗", "partner-nda.txt"),
        (f"/approve/{A}/travel-budget/pwd/demo-approve-key/", "Review document ↗", "travel-budget-q3.csv"),
    ],
    ids=["signature", "approval"],
)
def test_the_document_links_open_the_document(demo, browser, seeded, page, link_text, name):
    browser.get(demo + page)
    link = browser.find_element(By.PARTIAL_LINK_TEXT, link_text.split(" ")[0] + " document")
    assert link.text.endswith(link_text)
    browser.get(link.get_attribute("href"))
    assert browser.current_url.startswith(demo + "/view/")
    assert browser.find_element(By.CLASS_NAME, "file-name").text == name
    download = browser.find_element(By.CSS_SELECTOR, "a[download]").get_attribute("href")
    status, data = fetch_in_page(browser, download)
    assert (status, bytes(data)) == (200, seeded.get_file(f"{A}/private/Documents/{name}"))


def test_the_resolution_code_resolves_the_poll(demo, browser):
    browser.get(demo + f"/poll-results/{A}/team-lunch/pwd/demo-poll-key/")
    browser.find_element(By.CSS_SELECTOR, ".lock-btn").click()
    form = browser.find_element(By.ID, "lock-form")
    form.find_element(By.NAME, "code").send_keys("DEMO-RESOLVE")
    form.find_element(By.NAME, "resolverName").send_keys("Demo Visitor")
    form.find_element(By.CSS_SELECTOR, "button.submit").click()
    message = form.find_element(By.CLASS_NAME, "fix-msg")
    WebDriverWait(browser, 10).until(lambda _: message.text.startswith(("✓", "That code", "Submit failed")))
    assert message.text.startswith("✓ Slot fixed: ")


def test_the_editing_pages_load_the_stand_in_editor(demo, browser, seeded):
    doc = "Meeting%20notes.docx"
    # Folder editing: the editor reports the document loaded, and a save goes back through WOPI.
    browser.get(demo + f"/edit-in/{SHARE}/{doc}")
    wait(browser, lambda: browser.find_element(By.ID, "status").text == "Ready", "the editor to load")
    assert in_editor(browser, "return document.title;") == "stand-in editor"
    browser.find_element(By.ID, "saveBtn").click()
    wait(browser, lambda: browser.find_element(By.ID, "status").text == "Saved", "the save")
    shared_doc = seeded.get_file(f"{A}/Shared/Meeting notes.docx")
    assert get(demo.replace(PUBLIC_PREFIX, "") + f"/{A}/Shared/{doc}") == (200, shared_doc)
    browser.find_element(By.ID, "closeBtn").click()
    wait(browser, lambda: "/upload/" in browser.current_url, "the drop folder after closing")

    # The read-only editor page of the same document.
    browser.get(demo + f"/view-in/{SHARE}/{doc}")
    wait(browser, lambda: in_editor(browser, "return document.title;") == "stand-in editor", "the read-only editor")

    # A document shared on its own: its view page opens the editor, which converts it to PDF.
    browser.get(demo + f"/view/{A}/private/Team/Kick-off%20notes.docx/pwd/{DEMO_SHARE_KEY}/")
    browser.find_element(By.LINK_TEXT, "Open in Browser").click()
    wait(browser, lambda: "/edit/" in browser.current_url, "the editor page")
    wait(browser, lambda: in_editor(browser, "return document.title;") == "stand-in editor", "the editor")
    pdf = browser.find_element(By.TAG_NAME, "body").get_attribute("data-pdf-url")
    status, data = fetch_in_page(browser, pdf)
    assert status == 200 and bytes(data).startswith(b"%PDF-1.4") and bytes(data).rstrip().endswith(b"%%EOF")
