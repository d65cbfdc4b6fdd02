"""The folder editing page and the editor launcher in a real browser: the page comes through a
stand-in of the mail server's web front (so its relative addresses and its Content-Security-Policy
are those of a deployment), and its frame holds a stand-in editor that speaks the window-message
protocol and saves through the WOPI routes."""

import time

import pytest
from selenium.common.exceptions import NoAlertPresentException
from selenium.webdriver.common.by import By

from edit_support import A, KEY, in_editor, temp_copies, wait
from fakes.editor import EditorFake
from fakes.front import FrontFake

FOLDER = f"{A}/Team Docs"


@pytest.fixture
def editing(run, storage, start_server, browser):
    """A helper behind the web front, an editor, and the editing page of report.docx opened."""
    front = FrontFake(run.port).start()
    editor = EditorFake().start()
    try:
        start_server(external_base=front.base_url, vadodazor_url=editor.origin)
        storage.mkdir(FOLDER, attrs_xml=f"<key>{KEY}</key><uploadEnabled>1</uploadEnabled>")
        storage.put_file(f"{FOLDER}/report.docx", b"version 1")
        storage.put_file(f"{FOLDER}/other.docx", b"someone else's")
        browser.get(front.url(f"/edit-in/~owner@example.test/Team%20Docs/pwd/{KEY}/report.docx"))
        yield browser, front, editor
    finally:
        browser.switch_to.default_content()
        browser.get("about:blank")
        editor.stop()
        front.stop()


def status(browser):
    return browser.find_element(By.ID, "status").text


def wait_status(browser, text):
    wait(browser, lambda: status(browser) == text, f"status {text!r}, have {status(browser)!r}")


def buttons_enabled(browser):
    return [browser.find_element(By.ID, i).is_enabled() for i in ("saveBtn", "saveAsBtn", "closeBtn")]


def answer_prompt(browser, text=None):
    alert = wait(browser, lambda: _alert(browser), "the prompt")
    message = alert.text
    if text is not None:
        alert.send_keys(text)
    alert.accept()
    return message


def _alert(browser):
    try:
        return browser.switch_to.alert
    except NoAlertPresentException:
        return None


def temp_name(browser):
    return browser.execute_script("return tempName;")


def test_the_editing_session(editing, storage):
    browser, front, editor = editing
    # The form loads the editor in the frame with the link key as access token.
    wait(browser, lambda: in_editor(browser, "return window.hostReady;"), "Host_PostmessageReady in the editor")
    [session] = editor.sessions
    assert session["form"] == {"access_token": KEY, "access_token_ttl": "0"}
    assert session["query"]["permission"] == "edit"
    assert session["query"]["WOPISrc"].endswith(f"/pwd/{KEY}/{temp_name(browser)}/files/0")
    assert status(browser) == "Loading…" and buttons_enabled(browser) == [False, False, True]

    in_editor(browser, "loaded();")
    wait_status(browser, "Ready")
    assert buttons_enabled(browser) == [True, True, True]
    in_editor(browser, "modified(true);")
    wait_status(browser, "Modified")

    # Save: the editor writes the temporary copy through WOPI, then the copy goes over the file.
    editor.next_content = b"version 2"
    browser.find_element(By.ID, "saveBtn").click()
    wait_status(browser, "Saved")
    assert storage.get_file(f"{FOLDER}/report.docx") == b"version 2"
    assert storage.get_file(f"{FOLDER}/{temp_name(browser)}") == b"version 2"
    assert editor.saves == [200]
    saves = in_editor(browser, "return window.received.filter(m => m.MessageId === 'Action_Save');")
    assert [s["Values"] for s in saves] == [{"DontTerminateEdit": True, "DontSaveIfUnmodified": False, "Notify": True}]
    assert buttons_enabled(browser) == [True, True, True]

    # Save as copy: the proposal, the original's own name, a taken name, then a free one.
    editor.next_content = b"version 3"
    browser.find_element(By.ID, "saveAsBtn").click()
    assert answer_prompt(browser) == "Save a copy in the same folder. Filename:"  # the proposal as it is
    wait_status(browser, "Saved as report-copy.docx")
    assert storage.get_file(f"{FOLDER}/report-copy.docx") == b"version 3"
    assert storage.get_file(f"{FOLDER}/report.docx") == b"version 2"

    browser.find_element(By.ID, "saveAsBtn").click()
    answer_prompt(browser, "report.docx")
    assert answer_prompt(browser) == "That would overwrite the original."
    assert status(browser) == "Saved as report-copy.docx"

    browser.find_element(By.ID, "saveAsBtn").click()
    answer_prompt(browser, "other.docx")
    wait_status(browser, 'Name "other.docx" already exists. Try: other-1.docx')
    assert storage.get_file(f"{FOLDER}/other.docx") == b"someone else's"
    assert buttons_enabled(browser) == [True, True, True]

    # An editor that could not save: nothing older is committed.
    editor.fail_saves = True
    before = len(front.requests)
    browser.find_element(By.ID, "saveBtn").click()
    wait_status(browser, "Save failed: the editor could not save the document")
    assert storage.get_file(f"{FOLDER}/report.docx") == b"version 2"
    assert not [r for r in front.requests[before:] if "/save-in/" in r[1]]
    browser.find_element(By.ID, "saveAsBtn").click()
    answer_prompt(browser, "third.docx")
    wait_status(browser, "Save As failed: the editor could not save the document")
    assert not storage.exists(f"{FOLDER}/third.docx")

    # Close: the copy is removed and the window goes to the folder's drop-folder page.
    copy = temp_name(browser)
    folder_url = browser.execute_script("return folderUrl;")
    browser.find_element(By.ID, "closeBtn").click()
    wait(browser, lambda: browser.current_url == folder_url, "the folder page")
    assert folder_url == front.url(f"/upload/~owner@example.test/Team%20Docs/pwd/{KEY}/")
    wait(browser, lambda: not storage.exists(f"{FOLDER}/{copy}"), "the copy removed")
    cleanups = [r for r in front.requests if "/cleanup-in/" in r[1]]
    assert cleanups and all(m == "POST" and s == 204 for m, _, s in cleanups)
    assert sorted(storage.list(FOLDER)) == ["other.docx", "report-copy.docx", "report.docx"]


def test_the_editor_can_close_the_session(editing, storage):
    browser, front, editor = editing
    wait(browser, lambda: in_editor(browser, "return window.hostReady;"), "the editor")
    copy = temp_name(browser)
    in_editor(browser, "closeFromEditor();")
    wait(browser, lambda: "/upload/" in browser.current_url, "the folder page")
    wait(browser, lambda: not storage.exists(f"{FOLDER}/{copy}"), "the copy removed")


def close_and_come_back(browser, close_button, away):
    """Leaves the page by its Close button, goes Back, and waits until the page has loaded afresh;
    answers whether the browser restored it from its back-forward cache first. The flag is kept in
    the tab's session storage, which outlives the page's reload."""
    browser.execute_script("window.addEventListener('pageshow', e => sessionStorage.setItem('restored', e.persisted));")
    browser.find_element(By.CSS_SELECTOR, close_button).click()
    wait(browser, lambda: away in browser.current_url, "the page that Close leads to")
    browser.back()
    # A restored page keeps its first navigation's type until it reloads itself.
    navigation = "return performance.getEntriesByType('navigation')[0].type;"
    wait(browser, lambda: browser.execute_script(navigation) != "navigate", "the page loaded afresh")
    return browser.execute_script("return sessionStorage.getItem('restored');") == "true"


def test_back_after_close_opens_a_new_session(editing, storage):
    """Close removed the copy; the page that Back shows edits a new one, and an editor that saves
    the document as it got it (GetFile, then PutFile) saves it."""
    browser, front, editor = editing
    wait(browser, lambda: in_editor(browser, "return window.hostReady;"), "the editor")
    in_editor(browser, "loaded();")
    wait_status(browser, "Ready")
    closed = temp_name(browser)
    editor.loads_itself = True  # the editor of the page that Back shows
    editor.next_content = None
    assert close_and_come_back(browser, "#closeBtn", "/upload/"), "Back did not restore the page from the cache"
    wait_status(browser, "Ready")
    copy = temp_name(browser)
    assert copy != closed and len(editor.sessions) == 2
    assert editor.sessions[-1]["query"]["WOPISrc"].endswith(f"/{copy}/files/0")
    browser.find_element(By.ID, "saveBtn").click()
    wait_status(browser, "Saved")
    assert editor.saves == [200]
    assert storage.get_file(f"{FOLDER}/report.docx") == b"version 1"
    assert temp_copies(storage, FOLDER) == [copy]


@pytest.fixture
def launcher(run, storage, start_server, browser, conversion, tmp_path):
    """A helper behind the web front, an editor, and the launcher page of a shared report.docx,
    with the browser's downloads going to a directory of the test."""
    front = FrontFake(run.port).start()
    editor = EditorFake().start()
    downloads = tmp_path / "downloads"
    downloads.mkdir()
    try:
        start_server(external_base=front.base_url, vadodazor_url=editor.origin)
        storage.put_file(f"{A}/Docs/report.docx", b"version 1", attrs_xml=f"<key>{KEY}</key><wopiEdit>1</wopiEdit>")
        browser.execute_cdp_cmd("Browser.setDownloadBehavior", {"behavior": "allow", "downloadPath": str(downloads)})
        browser.get(front.url(f"/edit/~owner@example.test/Docs/report.docx/pwd/{KEY}/"))
        wait(browser, lambda: in_editor(browser, "return document.getElementById('doc') !== null;"), "the editor")
        yield browser, front, editor, downloads
    finally:
        browser.execute_cdp_cmd("Browser.setDownloadBehavior", {"behavior": "default"})
        browser.get("about:blank")
        editor.stop()
        front.stop()


def downloaded(downloads):
    """The finished downloads: {name: bytes}."""
    return {p.name: p.read_bytes() for p in downloads.iterdir() if not p.name.endswith(".crdownload")}


@pytest.mark.parametrize("button", ["btn-save", "btn-pdf"])
def test_launcher_delivers_what_the_editor_saved(launcher, conversion, button):
    """The editor takes 3 s to write the document back: the download or the conversion waits for its
    confirmation and gets the new version."""
    browser, front, editor, downloads = launcher
    editor.save_delay = 3
    editor.next_content = b"version 2"
    browser.find_element(By.CLASS_NAME, button).click()
    if button == "btn-save":
        wait(browser, lambda: downloaded(downloads), "the download", timeout=20)
        assert downloaded(downloads) == {"report.docx": b"version 2"}
    else:
        wait(browser, lambda: conversion.requests, "the conversion", timeout=20)
        [request] = conversion.requests
        assert [part["data"] for part in request["parts"]] == [b"version 2"]
    assert editor.saves == [200]


def test_launcher_delivers_nothing_without_the_editors_confirmation(launcher):
    browser, front, editor, downloads = launcher
    editor.confirm_saves = False
    page = browser.current_url
    before = len(front.requests)
    browser.find_element(By.CLASS_NAME, "btn-save").click()
    wait(browser, lambda: status(browser) == "Save failed: the editor did not confirm the save",
         "the unconfirmed save reported", timeout=25)
    time.sleep(1)
    assert downloaded(downloads) == {} and browser.current_url == page
    assert not [r for r in front.requests[before:] if "/contents" in r[1] or "/convert/" in r[1]]
    saves = in_editor(browser, "return window.received.filter(m => m.MessageId === 'Action_Save');")
    assert [s["Values"] for s in saves] == [{"DontTerminateEdit": True, "DontSaveIfUnmodified": False, "Notify": True}]


def test_launcher_back_after_close_opens_a_new_session(launcher):
    browser, front, editor, downloads = launcher
    assert close_and_come_back(browser, ".btn-close", "/view/"), "Back did not restore the page from the cache"
    wait(browser, lambda: in_editor(browser, "return document.getElementById('doc') !== null;"), "the editor")
    assert len(editor.sessions) == 2 and editor.sessions[-1]["form"]["access_token"] == KEY
    editor.next_content = b"version 2"
    browser.find_element(By.CLASS_NAME, "btn-save").click()
    wait(browser, lambda: downloaded(downloads), "the download", timeout=20)
    assert downloaded(downloads) == {"report.docx": b"version 2"}
