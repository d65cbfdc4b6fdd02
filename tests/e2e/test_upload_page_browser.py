"""The drop-folder page in headless Chromium against the binary and the storage fake: parallel
uploads with progress, the answers a visitor sees, file names shown as text, and the "New"
buttons that store a blank document and open it in the folder editing route."""

import io
import re
import zipfile

import pytest
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait

from test_upload import ACCOUNT, KEY, server  # noqa: F401  (the helper with a 1 MiB limit)

pytestmark = pytest.mark.parametrize("server", [{"collision": "reject"}], indirect=True)


def page_url(server):
    return f"http://127.0.0.1:{server.port}/upload/{ACCOUNT}/Drop/pwd/{KEY}/"


def until(browser, condition, timeout=15):
    return WebDriverWait(browser, timeout, poll_frequency=0.05).until(lambda b: condition())


def rows(browser):
    """Each upload row as (name, size, status text, status class, bar width)."""
    return browser.execute_script(
        """return Array.from(document.querySelectorAll('#files .file')).map(function (r) {
             var s = r.querySelector('.status');
             return [r.querySelector('.file-name').textContent, r.querySelector('.file-size').textContent,
                     s.textContent, s.className, r.querySelector('.bar .fill').style.width];
           });"""
    )


def choose(browser, paths):
    browser.find_element(By.ID, "picker").send_keys("\n".join(str(p) for p in paths))


def test_three_files_upload_at_once_with_progress(server, storage, browser, tmp_path):
    sizes = {"tiny.txt": 10, "mid.bin": 3000, "large.bin": 900_000}
    paths = []
    for name, size in sizes.items():
        paths.append(tmp_path / name)
        paths[-1].write_bytes(name.encode()[:1] * size)
    browser.get(page_url(server))
    # The fake holds each upload's answer once it has read the body: all three are under way at once.
    storage.stall_next(count=3, kind="upload")
    choose(browser, paths)
    storage.wait_stalled(3, timeout=15)
    until(browser, lambda: [r[4] for r in rows(browser)] == ["100%"] * 3)
    assert rows(browser) == [
        ["tiny.txt", "10 B", "uploading", "status uploading", "100%"],
        ["mid.bin", "2.9 KB", "uploading", "status uploading", "100%"],
        ["large.bin", "878.9 KB", "uploading", "status uploading", "100%"],
    ]
    storage.release()
    until(browser, lambda: [r[2:4] for r in rows(browser)] == [["uploaded", "status ok"]] * 3)
    for name, size in sizes.items():
        assert storage.get_file(f"{ACCOUNT}/Drop/{name}") == name.encode()[:1] * size


def test_refusals_and_markup_names_show_as_text(server, storage, browser, tmp_path):
    storage.put_file(f"{ACCOUNT}/Drop/exists.txt", b"old")
    markup = "<img src=x onerror=\"document.title='pwned'\">.txt"
    (tmp_path / "exists.txt").write_bytes(b"new")
    (tmp_path / markup).write_bytes(b"m")
    (tmp_path / "run.bat").write_bytes(b"b")
    browser.get(page_url(server))
    choose(browser, [tmp_path / "exists.txt", tmp_path / markup, tmp_path / "run.bat"])
    until(browser, lambda: all(r[2] != "uploading" for r in rows(browser)))
    assert [r[:4] for r in rows(browser)] == [
        ["exists.txt", "3 B", "error 409", "status err"],
        [markup, "1 B", "uploaded", "status ok"],
        ["run.bat", "1 B", "error 403", "status err"],
    ]
    assert storage.get_file(f"{ACCOUNT}/Drop/exists.txt") == b"old"
    assert browser.find_elements(By.CSS_SELECTOR, "#files img") == []

    # Listed after a reload, the name is text again.
    browser.get(page_url(server))
    names = [a.text for a in browser.find_elements(By.CSS_SELECTOR, ".listing li a[download]")]
    assert names == ["exists.txt", markup]
    assert browser.find_elements(By.CSS_SELECTOR, ".listing img") == []
    assert browser.title == f"Ovaro File Uploader — {ACCOUNT[1:]}"


def test_edit_link_gets_a_fresh_cache_buster_on_each_click(server, storage, browser):
    storage.put_file(f"{ACCOUNT}/Drop/Report.docx", b"r")
    browser.get(page_url(server))
    href = browser.execute_script(
        "var a = document.querySelector('.edit-btn'); a.onclick(); a.onclick(); return a.getAttribute('href');"
    )
    origin = rf"http://127\.0\.0\.1:{server.port}"
    assert re.fullmatch(rf"{origin}/sys/roverod\.wcgp/edit-in/{ACCOUNT}/Drop/pwd/{KEY}/Report\.docx\?_cb=\d+", href)


def test_new_document_is_stored_and_opened_in_the_editing_route(server, storage, browser):
    browser.get(page_url(server))
    browser.find_element(By.ID, "newDocx").click()
    until(browser, lambda: "/edit-in/" in browser.current_url)
    m = re.fullmatch(
        rf"http://127\.0\.0\.1:{server.port}/edit-in/{ACCOUNT}/Drop/pwd/{KEY}/(Demo-\d{{8}}T\d{{6}}-[0-9a-z]{{1,4}}\.docx)",
        browser.current_url,
    )
    assert m, browser.current_url
    stored = storage.get_file(f"{ACCOUNT}/Drop/{m.group(1)}")
    assert "word/document.xml" in zipfile.ZipFile(io.BytesIO(stored)).namelist()


def test_new_document_failure_is_shown(server, storage, browser):
    browser.get(page_url(server))
    storage.set_attrs(f"{ACCOUNT}/Drop", f"<key>{KEY}</key>")  # uploads switched off meanwhile
    browser.find_element(By.ID, "newXlsx").click()
    status = browser.find_element(By.ID, "createStatus")
    until(browser, lambda: status.text.startswith("Failed"))
    assert status.text == "Failed: HTTP 403"
    assert status.value_of_css_property("color") == "rgba(153, 27, 27, 1)"
    assert storage.list(f"{ACCOUNT}/Drop") == []
