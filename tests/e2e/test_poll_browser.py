"""The poll pages' scripts in a real headless Chromium, reached as browsers reach them: under the
mail server's public prefix, through the front fake. The vote page (prefill, one mark per cell,
alerts, the vote and the results link), the results page (e-mail switch, lock dialog answers) and
the join page leading to the vote page."""

import base64
import json
import urllib.parse

import pytest
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support import expected_conditions as EC
from selenium.webdriver.support.ui import WebDriverWait

from clients import Http1Client
from polls import CODE, OWNER, POLL_ID, link, poll_record, put_json, seed, serve_polls, stored

# No organizer: these tests do not own the hub's port.
QUIET = {"organizer": ""}


@pytest.fixture
def server(run, storage):
    return serve_polls(run, storage)


def wait(browser, condition, timeout=10):
    return WebDriverWait(browser, timeout).until(condition)


def accept_alert(browser):
    alert = wait(browser, EC.alert_is_present())
    text = alert.text
    alert.accept()
    return text


def e_value(address):
    return urllib.parse.quote(base64.b64encode(address.encode()).decode(), safe="")


def test_vote_page(browser, front, storage):
    seed(storage, poll_record(**QUIET))
    page = front.url(link("poll"))

    browser.get(page)
    email = browser.find_element(By.ID, "email")
    assert email.get_attribute("value") == "" and email.get_attribute("readonly") is None
    browser.find_element(By.ID, "submit").click()
    assert accept_alert(browser) == "Please enter the email you joined with"

    browser.get(page + "?e=" + e_value("zoë@example.test"))
    email = browser.find_element(By.ID, "email")
    assert email.get_attribute("value") == "zoë@example.test" and email.get_attribute("readonly") == "true"
    browser.find_element(By.ID, "submit").click()
    assert accept_alert(browser) == "Please vote on at least one slot"

    def button(slot, vote):
        return browser.find_element(By.CSS_SELECTOR, f'td[data-id="{slot}"] button[data-vote="{vote}"]')

    button("s1", "preferred").click()
    button("s1", "available").click()
    button("s2", "unavailable").click()
    active = [(b.find_element(By.XPATH, "ancestor::td").get_attribute("data-id"), b.get_attribute("data-vote"))
              for b in browser.find_elements(By.CSS_SELECTOR, ".cellBtn.active")]
    assert sorted(active) == [("s1", "available"), ("s2", "unavailable")]
    assert not browser.find_element(By.ID, "results-link").is_displayed()
    browser.find_element(By.ID, "submit").click()
    wait(browser, EC.visibility_of_element_located((By.ID, "success")))
    assert not browser.find_element(By.ID, "form").is_displayed()
    results = front.url(link("poll-results"))
    assert browser.find_element(By.ID, "results-link").is_displayed()
    assert browser.find_element(By.ID, "results-url").get_attribute("value") == results
    assert browser.find_element(By.ID, "open-results").get_attribute("href") == results
    voter = json.loads(stored(storage))["participants"][-1]
    assert (voter["email"], voter["votes"], voter["recoverInserted"]) == (
        "zoë@example.test", {"s1": "available", "s2": "unavailable"}, True)

    # Back with the same link: the stored marks, no form, the results link at once.
    browser.get(page + "?e=" + e_value("zoë@example.test"))
    assert browser.find_element(By.CLASS_NAME, "already-voted").is_displayed()
    assert browser.find_elements(By.ID, "form") == []
    assert [s.text for s in browser.find_elements(By.CSS_SELECTOR, "span.cellVote")] == ["✓", "✗"]
    assert browser.find_element(By.ID, "results-url").get_attribute("value") == results

    # A reply that is not JSON (the poll is gone meanwhile) reads as a network error.
    browser.get(page + "?e=" + e_value("bob@example.test"))
    storage.remove(f"~{OWNER}/private/ovaro-polls/{POLL_ID}.json")
    button("s2", "preferred").click()
    browser.find_element(By.ID, "submit").click()
    assert accept_alert(browser) == "Network error"
    submit = browser.find_element(By.ID, "submit")
    assert (submit.text, submit.is_enabled()) == ("Submit Vote", True)


def test_results_page(browser, front, storage, server):
    seed(storage, poll_record(**QUIET))
    page = front.url(link("poll-results"))
    browser.get(page)
    toggle = browser.find_element(By.ID, "toggle-emails")
    email = browser.find_element(By.CSS_SELECTOR, ".voter-email")
    assert not toggle.is_selected() and not email.is_displayed()
    toggle.click()
    assert email.is_displayed()
    browser.refresh()
    assert browser.find_element(By.ID, "toggle-emails").is_selected()
    assert "show-emails" in browser.find_element(By.TAG_NAME, "body").get_attribute("class")

    overlay = browser.find_element(By.ID, "lock-overlay")
    message = browser.find_element(By.CSS_SELECTOR, ".fix-msg")

    def open_lock(slot):
        browser.find_element(By.CSS_SELECTOR, f'button.lock-btn[data-slot-id="{slot}"]').click()
        wait(browser, EC.visibility_of(overlay))
        assert browser.switch_to.active_element.get_attribute("name") == "code"

    def fill(code, name="Rita"):
        browser.find_element(By.NAME, "code").send_keys(code)
        browser.find_element(By.NAME, "resolverName").send_keys(name)
        browser.find_element(By.CSS_SELECTOR, "button.submit").click()

    def answer():
        wait(browser, lambda b: message.text not in ("", "Submitting…"))
        return message.text, message.get_attribute("class")

    open_lock("s1")
    assert browser.find_element(By.ID, "lock-slot-label").text == "Mon 2 Mar 2026 09:00 – 10:00"
    fill("WXYZ-0000")
    assert answer() == ("That code is not valid for this poll.", "fix-msg err")
    browser.find_element(By.NAME, "code").send_keys(Keys.ESCAPE)
    wait(browser, EC.invisibility_of_element(overlay))
    open_lock("s2")
    assert browser.find_element(By.NAME, "code").get_attribute("value") == ""
    assert message.text == "" and message.get_attribute("class") == "fix-msg"

    # Someone else fixes the poll meanwhile: the dialog says by whom.
    r = put_json(Http1Client(server.port), link("poll-resolve"), {"code": CODE, "slotId": "s1", "resolverName": "Sam"})
    assert r.status == 200
    fill(CODE.lower())
    assert answer() == ("This poll was already resolved by Sam. Reload the page.", "fix-msg err")

    # An open poll again: the right code fixes it, the page says so and reloads as resolved.
    seed(storage, poll_record(**QUIET))
    browser.refresh()
    overlay = browser.find_element(By.ID, "lock-overlay")
    message = browser.find_element(By.CSS_SELECTOR, ".fix-msg")
    open_lock("s2")
    fill(" " + CODE.lower() + " ")
    assert answer() == ("✓ Slot fixed: 2026-03-03 14:00 – 15:00. The organiser has been notified.", "fix-msg ok")
    done = browser.find_element(By.CSS_SELECTOR, "button.submit")
    assert (done.text, done.is_enabled()) == ("Done", False)
    wait(browser, EC.presence_of_element_located((By.CSS_SELECTOR, ".status.resolved")))
    assert browser.find_elements(By.ID, "lock-overlay") == []
    assert json.loads(stored(storage))["resolvedBy"] == {"name": "Rita"}


def test_lock_dialog_shows_the_slot_as_its_row_does(browser, front, storage):
    slots = [{"id": "odd", "date": "2026-13-01<x", "time": "09:00", "endTime": "10:00 & <later>"}]
    seed(storage, poll_record(slots=slots, **QUIET))
    browser.get(front.url(link("poll-results")))
    row = browser.find_element(By.CSS_SELECTOR, "details.slot")
    assert row.find_element(By.CLASS_NAME, "day").text == "2026-13-01<x"
    row.find_element(By.CSS_SELECTOR, "button.lock-btn").click()
    wait(browser, EC.visibility_of_element_located((By.ID, "lock-overlay")))
    assert browser.find_element(By.ID, "lock-slot-label").text == "2026-13-01<x 09:00 – 10:00 & <later>"


def test_join_page_leads_to_the_vote_page(browser, front, storage):
    seed(storage, poll_record(id=POLL_ID, **QUIET))
    browser.get(front.url(link("poll-join")))
    error = browser.find_element(By.ID, "err")
    name = browser.find_element(By.ID, "name")
    email = browser.find_element(By.ID, "email")
    submit = browser.find_element(By.ID, "btn")
    name.send_keys("   ")
    submit.click()
    assert error.text == "Please enter your name."
    name.send_keys("Nina")
    browser.execute_script("document.getElementById('email').type = 'text';")  # past the browser's own check
    email.send_keys("nina.example.test")
    submit.click()
    assert error.text == "Email looks invalid — leave it blank to skip."
    email.clear()
    email.send_keys("  Nina@Example.TEST ")
    submit.click()
    wait(browser, EC.visibility_of_element_located((By.ID, "ok")))
    wait(browser, EC.url_contains("/sys/roverod.wcgp/poll/"))
    vote_email = wait(browser, EC.presence_of_element_located((By.ID, "email")))
    assert vote_email.get_attribute("value") == "nina@example.test"
    assert vote_email.get_attribute("readonly") == "true"
    assert [p["email"] for p in json.loads(stored(storage))["participants"]][-1] == "nina@example.test"
