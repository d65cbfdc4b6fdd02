"""The inbox page in a real headless Chromium on a phone-sized screen: the page is no wider than
the screen."""

import pytest

from test_inbox import PAGE, put, seed_every_kind

PHONE = {"width": 390, "height": 844, "deviceScaleFactor": 3, "mobile": True}


@pytest.fixture
def phone(browser):
    browser.execute_cdp_cmd("Emulation.setDeviceMetricsOverride", PHONE)
    yield browser
    browser.execute_cdp_cmd("Emulation.clearDeviceMetricsOverride", {})


def test_the_page_fits_a_phone(phone, front, storage):
    seed_every_kind(storage)
    put(storage, "ovaro-rsvps", "long.json", {"title": "Quarterly-planning-offsite-of-the-whole-engineering-group",
                                              "responses": [{"answer": "yes", "at": "2025-03-07T10:00:00Z",
                                                             "email": "firstname.lastname@engineering.example.test"}]})
    phone.get(front.url(PAGE))
    assert phone.execute_script("return window.innerWidth") == 390
    assert phone.execute_script("return document.documentElement.scrollWidth") == 390
