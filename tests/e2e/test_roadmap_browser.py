"""The booking page in a real headless Chromium, behind the mail server's public prefix: a slot
taken by someone else between loading the page and booking it leads to the "just taken" card,
whose link goes back to the booking page with its key."""

import json

from selenium.webdriver.common.by import By
from selenium.webdriver.support import expected_conditions as EC
from selenium.webdriver.support.ui import WebDriverWait

from roadmap_records import put_record, stored, target

RECORD = {"accessPwd": "k1", "title": "Intro call", "slots": [
    {"id": "s1", "date": "2026-05-04", "time": "09:00", "endTime": "09:30"},
    {"id": "s2", "date": "2026-05-04", "time": "10:00", "endTime": "10:30"},
]}


def test_pick_another_leads_back_to_the_booking_page(browser, front, storage):
    put_record(storage, "book", "intro", json.dumps(RECORD))
    page = front.url(target("book", "intro"))
    browser.get(page)
    browser.find_element(By.CSS_SELECTOR, 'input[name="slotId"][value="s1"]').click()
    browser.find_element(By.NAME, "name").send_keys("Bea")
    browser.find_element(By.NAME, "email").send_keys("bea@example.test")
    # Someone books the same slot while the page is open.
    put_record(storage, "book", "intro", json.dumps({**RECORD, "bookings": [{"slotId": "s1", "email": "x@x.test"}]}))
    browser.find_element(By.CSS_SELECTOR, 'button[type="submit"]').click()
    WebDriverWait(browser, 10).until(EC.presence_of_element_located((By.CSS_SELECTOR, ".card.err")))

    browser.find_element(By.LINK_TEXT, "Pick another →").click()
    WebDriverWait(browser, 10).until(EC.presence_of_element_located((By.CSS_SELECTOR, "label.slot.taken")))
    assert browser.current_url == page
    assert [i.get_attribute("value") for i in browser.find_elements(By.CSS_SELECTOR, 'input[name="slotId"]:enabled')] == ["s2"]
    assert '"email":"bea@example.test"' not in stored(storage, "book", "intro")
