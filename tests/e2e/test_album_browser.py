"""The album page in a real headless Chromium, behind the mail server's public prefix: the tiles
with the statistics so far, the rating and note controls, the submit bar and its posts, and the
lightbox."""

import base64
import json

import pytest
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support.ui import WebDriverWait

OWNER = "owner@example.test"
KEY = "album-Key1"
RECORD = f"~{OWNER}/private/ovaro-albums/trip.json"
NAMES = ["sea.png", 'odd "name" <b>.png']
PIXEL = base64.b64decode(
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg=="
)


@pytest.fixture
def album(storage):
    storage.put_file(RECORD, json.dumps({
        "accessPwd": KEY, "title": "Trip", "organizer": OWNER, "folderPath": "Photos",
        "images": [{"name": n} for n in NAMES],
        "ratings": [{"email": "a@x.test", "image": "sea.png", "stars": 5},
                    {"email": "b@x.test", "image": "sea.png", "stars": 4}],
        "notes": [{"email": "n@x.test", "image": NAMES[1], "note": "</script><i>kept</i>"}],
    }))
    for name in NAMES:
        storage.put_file(f"~{OWNER}/Photos/{name}", PIXEL)


def wait(browser, condition, timeout=10):
    return WebDriverWait(browser, timeout).until(lambda d: condition())


def tiles(browser):
    return browser.find_elements(By.CSS_SELECTOR, "#gallery .tile")


def open_page(browser, front, query=""):
    browser.get(front.url(f"/album/~{OWNER}/trip/pwd/{KEY}") + query)
    wait(browser, lambda: len(tiles(browser)) == 2)
    return tiles(browser)


def test_rating_and_note_controls_post_and_update_the_page(browser, front, storage, album, hub):
    email = "visitor+1@example.test"
    e = base64.urlsafe_b64encode(email.encode()).decode().rstrip("=")
    first, second = open_page(browser, front, f"?e={e}")
    submit = browser.find_element(By.ID, "submit-all")
    status = browser.find_element(By.ID, "status")
    assert browser.find_element(By.ID, "email").get_attribute("value") == email

    # The statistics so far, and guest text shown as typed.
    assert first.find_element(By.CSS_SELECTOR, ".prev-stats").text == "★★★★★ 4.5 avg · 2"
    assert second.find_element(By.CSS_SELECTOR, ".tile-name").text == NAMES[1]
    assert second.find_element(By.CSS_SELECTOR, ".prev-stats").text == "no ratings yet"
    notes = second.find_element(By.CSS_SELECTOR, "details.prev-notes")
    assert notes.find_element(By.TAG_NAME, "summary").text == "1 previous note"
    notes.click()
    assert notes.find_element(By.TAG_NAME, "li").text == "n@x.test: </script><i>kept</i>"
    assert (submit.is_enabled(), submit.text) == (False, "Submit all my feedback")

    stars = first.find_elements(By.CSS_SELECTOR, ".my-stars button")
    stars[3].click()
    picked = lambda: [b.get_attribute("data-s") for b in first.find_elements(By.CSS_SELECTOR, ".my-stars .picked")]
    assert picked() == ["1", "2", "3", "4"]
    assert (submit.is_enabled(), submit.text) == (True, "Submit feedback on 1 image")
    stars[5].click()  # the clear button
    assert picked() == [] and not submit.is_enabled()
    stars[4].click()
    second.find_element(By.CSS_SELECTOR, "textarea.my-note").send_keys("  lovely ")
    assert submit.text == "Submit feedback on 2 images"

    submit.click()
    wait(browser, lambda: status.text == "✓ Saved feedback on 2 images. Thanks!")
    assert picked() == [] and second.find_element(By.CSS_SELECTOR, "textarea.my-note").get_attribute("value") == ""
    assert (submit.is_enabled(), submit.text) == (False, "Submit all my feedback")
    rec = json.loads(storage.get_file(RECORD))
    assert {k: rec["ratings"][2][k] for k in ("email", "image", "stars")} == {"email": email, "image": "sea.png", "stars": 5}
    assert {k: rec["notes"][1][k] for k in ("email", "image", "note")} == {"email": email, "image": NAMES[1], "note": "lovely"}
    assert sorted(m["subject"] for m in storage.mails) == ["Trip · " + NAMES[1], "⭐ 5 · Trip · sea.png"]
    assert browser.execute_script("return localStorage.getItem('ovaro-feedback-email')") == email


def test_submit_needs_an_address_and_reports_failures(browser, front, storage, album):
    first, second = open_page(browser, front)
    browser.execute_script("localStorage.clear()")
    status = browser.find_element(By.ID, "status")
    submit = browser.find_element(By.ID, "submit-all")
    first.find_elements(By.CSS_SELECTOR, ".my-stars button")[1].click()
    second.find_elements(By.CSS_SELECTOR, ".my-stars button")[2].click()
    field = browser.find_element(By.ID, "email")
    field.clear()
    field.send_keys("@nobody")
    submit.click()
    assert status.text == "Please enter your email at the top."
    assert browser.switch_to.active_element == field

    field.clear()
    field.send_keys("v@x.test")
    storage.fail_command("disk full", command="fileWrite")
    submit.click()
    wait(browser, lambda: status.text == "Saved 1 of 2. Some failed — try again.")
    # Nothing pending is cleared, so the visitor can send again.
    assert (submit.is_enabled(), submit.text) == (True, "Submit feedback on 2 images")
    assert len(first.find_elements(By.CSS_SELECTOR, ".my-stars .picked")) == 2


def test_lightbox_opens_wraps_and_closes(browser, front, storage, album):
    first, _ = open_page(browser, front)
    lightbox = browser.find_element(By.ID, "lightbox")
    caption = browser.find_element(By.ID, "lb-caption")
    assert not lightbox.is_displayed()
    first.find_element(By.CSS_SELECTOR, ".tile-img").click()
    wait(browser, lightbox.is_displayed)
    assert caption.text == "1 / 2 · sea.png"
    img = browser.find_element(By.ID, "lb-img")
    assert img.get_attribute("alt") == "sea.png"
    assert img.get_attribute("src").endswith(f"/sys/roverod.wcgp/album-img/~{OWNER}/trip/pwd/{KEY}/sea.png")
    wait(browser, lambda: browser.execute_script("return arguments[0].complete && arguments[0].naturalWidth", img) == 1)
    body = browser.find_element(By.TAG_NAME, "body")
    body.send_keys(Keys.ARROW_LEFT)
    assert caption.text == "2 / 2 · " + NAMES[1]
    body.send_keys(Keys.ARROW_RIGHT)
    assert caption.text == "1 / 2 · sea.png"
    browser.find_element(By.ID, "lb-next").click()
    assert caption.text == "2 / 2 · " + NAMES[1]
    body.send_keys(Keys.ESCAPE)
    assert not lightbox.is_displayed()
    first.find_element(By.CSS_SELECTOR, ".tile-img").click()
    browser.execute_script("arguments[0].click()", lightbox)  # the backdrop itself
    assert not lightbox.is_displayed()


def test_names_that_read_as_escapes_show_their_own_images(browser, front, storage):
    names = ["50%41.png", "a b#?.png"]
    storage.put_file(RECORD, json.dumps({"accessPwd": KEY, "title": "Trip", "folderPath": "Photos",
                                         "images": [{"name": n} for n in names]}))
    for name in names:
        storage.put_file(f"~{OWNER}/Photos/{name}", PIXEL)
    shown = open_page(browser, front)
    images = [tile.find_element(By.CSS_SELECTOR, ".tile-img img") for tile in shown]
    loaded = "return arguments[0].complete && arguments[0].naturalWidth === 1"
    wait(browser, lambda: all(browser.execute_script(loaded, img) for img in images))
    shown[0].find_element(By.CSS_SELECTOR, ".tile-img").click()
    lightbox_img = browser.find_element(By.ID, "lb-img")
    wait(browser, lambda: browser.execute_script(loaded, lightbox_img))
    assert browser.find_element(By.ID, "lb-caption").text == "1 / 2 · 50%41.png"
