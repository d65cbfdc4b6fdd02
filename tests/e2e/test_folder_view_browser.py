"""The shared folder view in headless Chromium on a phone-sized screen: file names stay readable
and every row keeps its buttons."""

import pytest

A = "~owner@example.test"
KEY = "K1"

# For each file row: the width of the name's box, the width of its longest word set on one line in
# the name's own font, and the boxes of the row and its buttons.
MEASURE = """
return Array.from(document.querySelectorAll('.file-row')).map(function (row) {
  const name = row.querySelector('.row-name');
  const probe = document.createElement('span');
  probe.style.font = getComputedStyle(name).font;
  probe.style.whiteSpace = 'pre';
  probe.style.position = 'absolute';
  probe.textContent = name.textContent.split(/\\s+/).reduce(function (a, b) { return b.length > a.length ? b : a; });
  document.body.appendChild(probe);
  const word = probe.getBoundingClientRect().width;
  probe.remove();
  const box = function (el) { const r = el.getBoundingClientRect(); return [r.left, r.right]; };
  return { name: name.textContent, nameWidth: name.getBoundingClientRect().width, word: word,
           row: box(row), buttons: Array.from(row.querySelectorAll('.row-btn')).map(box) };
});
"""

# Elements that reach past either edge of the viewport, and the document's scrolling width.
OVERFLOW = """
const out = [];
for (const el of document.querySelectorAll('body *')) {
  const r = el.getBoundingClientRect();
  if (r.width > 0 && (r.left < -0.5 || r.right > window.innerWidth + 0.5)) {
    out.push(el.tagName + '.' + el.className + ' ' + r.left + '..' + r.right);
  }
}
return [out, document.documentElement.scrollWidth, window.innerWidth];
"""


@pytest.fixture
def phone(browser):
    browser.execute_cdp_cmd(
        "Emulation.setDeviceMetricsOverride", {"width": 390, "height": 844, "deviceScaleFactor": 1, "mobile": True}
    )
    yield browser
    browser.execute_cdp_cmd("Emulation.clearDeviceMetricsOverride", {})
    browser.get("about:blank")


def test_folder_rows_fit_a_phone(server, storage, phone):
    storage.mkdir(f"{A}/Shared", attrs_xml=f"<key>{KEY}</key>")
    storage.put_file(f"{A}/Shared/Quarterly budget review.docx", b"x" * 123_456)
    storage.put_file(f"{A}/Shared/Board minutes March.xlsx", b"x" * 2_345_678)
    storage.put_file(f"{A}/Shared/notes.txt", b"x" * 12)
    phone.get(f"http://127.0.0.1:{server.port}/view/{A}/Shared/pwd/{KEY}/")
    rows = phone.execute_script(MEASURE)
    assert len(rows) == 3
    for row in rows:
        assert row["nameWidth"] > row["word"], row
        left, right = row["row"]
        assert all(left - 0.5 <= b_left and b_right <= right + 0.5 for b_left, b_right in row["buttons"]), row
    outside, scroll_width, width = phone.execute_script(OVERFLOW)
    assert width == 390 and outside == [] and scroll_width <= width
