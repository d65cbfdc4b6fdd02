"""What the document-editing tests share: the settings of their helper, a shared folder seeded in
the storage fake, readers for the page constants, and the browser tests' waits and their reach
into the editor's frame."""

import html as html_lib
import json
import re
import urllib.parse

from selenium.webdriver.support.ui import WebDriverWait

ACCOUNT = "owner@example.test"
A = "~" + ACCOUNT
KEY = "K1"
EXTERNAL = "https://gw.example.test"
EDITOR = "https://edit.example.test"
PREFIX = "/sys/roverod.wcgp/"
TEMP_RE = r"\.ovaro-tmp-\d+-"
# The settings of the editing tests' helper (`start_server`): public base and editor address.
SETTINGS = {"external_base": EXTERNAL, "vadodazor_url": EDITOR}


def share_attrs(key=KEY, upload=True, extra=""):
    return f"<key>{key}</key>" + ("<uploadEnabled>1</uploadEnabled>" if upload else "") + extra


def shared_folder(storage, folder="Team Docs", files=None, **attrs):
    """Makes `~owner/{folder}` shared by link and puts `files` ({name: bytes}) in it."""
    path = f"{A}/{folder}"
    storage.mkdir(path, attrs_xml=share_attrs(**attrs))
    for name, data in (files or {}).items():
        storage.put_file(f"{path}/{name}", data)
    return path


def link(route, file, folder="Team Docs", key=KEY, query=""):
    """The request target of a folder route, each segment percent-encoded once."""
    segments = [A] + folder.split("/") + ["pwd", key, file]
    target = "/" + route + "/" + "/".join(urllib.parse.quote(s, safe="~@") for s in segments)
    return target + (("?" + query) if query else "")


def temp_copies(storage, folder):
    return [n for n in storage.list(folder) if re.match(TEMP_RE, n)]


def page_constants(html):
    """The seven constants of the folder editing page, decoded from their JSON literals."""
    found = dict(re.findall(r"^const (\w+) = (\".*\");$", html, re.M))
    return {name: json.loads(value) for name, value in found.items()}


def data_attrs(html):
    """The data-* attributes of the editor frame page's body, HTML entities decoded."""
    body = re.search(r"<body ([^>]*)>", html).group(1)
    return {k: html_lib.unescape(v) for k, v in re.findall(r'data-([\w-]+)="([^"]*)"', body)}


def wait(browser, condition, what, timeout=10):
    return WebDriverWait(browser, timeout).until(lambda _: condition(), message=f"waiting for {what}")


def in_editor(browser, script):
    """Runs `script` inside the editing page's frame, the editor's document."""
    browser.switch_to.frame("frame")
    try:
        return browser.execute_script(script)
    finally:
        browser.switch_to.default_content()
