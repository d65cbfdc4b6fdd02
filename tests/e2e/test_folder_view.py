"""GET /upload/*path (the drop-folder page) and GET /view/*path (the folder and file view) through
the binary against the storage fake, over HTTP/1.1 and h2c: rows, links, icons, size and time
texts, headers, escaping, and the bare refusals."""

import base64
import io
import json
import re
import zipfile

import pytest

OWNER = "owner@example.test"
ACCOUNT = "~" + OWNER
KEY = "K1"
OPEN = f"<key>{KEY}</key><uploadEnabled>1</uploadEnabled>"
HTML = "text/html; charset=utf-8"
DROP_CSP = (
    "default-src 'self'; style-src 'unsafe-inline'; script-src 'unsafe-inline'; connect-src 'self'; "
    "img-src 'self' data:; frame-ancestors 'none';"
)
VIEW_CSP = "default-src 'self'; style-src 'unsafe-inline'; script-src 'unsafe-inline'; frame-ancestors 'none';"
VIEW_CACHE = "no-store, no-cache, must-revalidate, max-age=0"
EDIT_CLICK = "onclick=\"this.href=this.href.replace(/[?]_cb=\\d+/,'')+'?_cb='+Date.now()\""
T = "20240301T090705"  # shown as 2024-03-01 09:07


@pytest.fixture
def owner(storage):
    storage.add_account(OWNER)
    return storage


def get(client, target):
    return client.request("GET", target)


def drop_listing(reply):
    """The rows of the drop-folder page's listing block, or None when it has none."""
    m = re.search(r'<div class="listing"><h2>Already in this folder</h2><ul>(.*?)</ul></div>', reply.text)
    return m and m.group(1)


def view_rows(reply):
    return re.search(r'<ul class="file-list">(.*?)</ul>', reply.text).group(1)


def assert_bare(reply, status):
    assert (reply.status, reply.body, reply.header("content-type")) == (status, b"", None)


# ---- drop-folder page ------------------------------------------------------------------------


def test_drop_page_lists_the_folder(owner, server, client):
    folder = f"{ACCOUNT}/Drop"
    owner.mkdir(folder, attrs_xml=OPEN)
    owner.put_file(f"{folder}/Report.DOCX", b"r" * 12800, time_modified=T)
    owner.mkdir(f"{folder}/Old.docx", time_modified="20240302T100000")
    owner.put_file(f"{folder}/archive.zip", b"z" * 1024, time_modified=T)
    owner.put_file(f"{folder}/DOC", b"d" * 2048, time_modified=T)
    owner.put_file(f"{folder}/R&D <1>.csv", b"c", time_modified=T)
    for hidden in ("x.docx.meta", "allow_index", "$index", ".ovaro-tmp-1.docx"):
        owner.put_file(f"{folder}/{hidden}", b"h")

    reply = get(client, f"/upload/{ACCOUNT}/Drop/pwd/{KEY}/ignored/remainder")

    assert reply.status == 200
    assert (reply.header("content-type"), reply.header("content-security-policy")) == (HTML, DROP_CSP)
    assert reply.header("cache-control") is None
    page = reply.text
    assert f"<title>Ovaro File Uploader — {OWNER}</title>" in page
    assert '<meta name="referrer" content="no-referrer">' in page
    assert (
        f"You have been granted upload access to <strong>{OWNER}</strong>'s online storage.<br>"
        "Drag and drop files below, or click to select." in page
    )
    assert 'Destination folder: <span class="name">Drop</span>' in page
    edit = '<a class="edit-btn" href="/sys/roverod.wcgp/edit-in/~owner@example.test/Drop/pwd/K1/{}" target="_blank" ' + EDIT_CLICK + ">Edit</a>"
    assert drop_listing(reply) == "".join(
        [
            '<li><span class="icon">📄</span><a href="/~owner@example.test/Drop/Report.DOCX" download>Report.DOCX</a>'
            + edit.format("Report.DOCX")
            + '<span class="meta">12.5 KB · 2024-03-01 09:07</span></li>',
            '<li><span class="icon">📁</span><a href="/~owner@example.test/Drop/Old.docx" download>Old.docx</a>'
            '<span class="meta">2024-03-02 10:00</span></li>',
            '<li><span class="icon">📄</span><a href="/~owner@example.test/Drop/archive.zip" download>archive.zip</a>'
            '<span class="meta">1.0 KB · 2024-03-01 09:07</span></li>',
            '<li><span class="icon">📄</span><a href="/~owner@example.test/Drop/DOC" download>DOC</a>'
            + edit.format("DOC")
            + '<span class="meta">2.0 KB · 2024-03-01 09:07</span></li>',
            '<li><span class="icon">📄</span><a href="/~owner@example.test/Drop/R%26D%20%3C1%3E.csv" download>'
            "R&amp;D &lt;1&gt;.csv</a>"
            + edit.format("R%26D%20%3C1%3E.csv")
            + '<span class="meta">1 B · 2024-03-01 09:07</span></li>',
        ]
    )


def test_drop_page_carries_three_blank_office_documents(owner, server, client):
    owner.mkdir(f"{ACCOUNT}/Drop", attrs_xml=OPEN)
    page = get(client, f"/upload/{ACCOUNT}/Drop/pwd/{KEY}/").text
    blanks = json.loads(re.search(r"var BLANK = (\{.*?\});", page).group(1))
    main_parts = {"docx": "word/document.xml", "xlsx": "xl/workbook.xml", "pptx": "ppt/presentation.xml"}
    assert sorted(blanks) == sorted(main_parts)
    for ext, part in main_parts.items():
        package = zipfile.ZipFile(io.BytesIO(base64.b64decode(blanks[ext], validate=True)))
        assert package.namelist()[0] == "[Content_Types].xml" and part in package.namelist()
        assert package.testzip() is None
    slides = zipfile.ZipFile(io.BytesIO(base64.b64decode(blanks["pptx"])))
    assert len([n for n in slides.namelist() if re.fullmatch(r"ppt/slideLayouts/slideLayout\d+\.xml", n)]) == 11
    assert len([n for n in slides.namelist() if re.fullmatch(r"ppt/slides/slide\d+\.xml", n)]) == 1


def test_drop_page_meta_texts(owner, server, client):
    owner.mkdir(f"{ACCOUNT}/Drop", attrs_xml=OPEN)
    owner.raw_reply(
        '<XIMSS><fileInfo id="l1" fileName="a" size="1023"/><fileInfo id="l1" fileName="b" timeModified="'
        + T
        + '"/><fileInfo id="l1" fileName="c" size="1048576" timeModified="202403010907"/>'
        '<fileInfo id="l1" fileName="d"/><fileInfo id="l1" fileName="e" size="1073741824"/>'
        '<response id="l1"/></XIMSS>',
        command="fileList",
    )
    metas = re.findall(r'<span class="meta">(.*?)</span>', drop_listing(get(client, f"/upload/{ACCOUNT}/Drop/pwd/{KEY}/")))
    assert metas == ["1023 B", "2024-03-01 09:07", "1.0 MB · 202403010907", "", "1.00 GB"]


@pytest.mark.parametrize(
    "share, key, name, folder_label, download, edit",
    [
        (
            "A b/ä",
            "K+1",
            "n 1.docx",
            "ä",
            "/~owner@example.test/A%20b/%C3%A4/n%201.docx",
            "/sys/roverod.wcgp/edit-in/~owner@example.test/A%20b/%C3%A4/pwd/K%2B1/n%201.docx",
        ),
        # The account's root: no empty folder segment, which would read as an empty key.
        ("", "K1", "top.docx", "", "/~owner@example.test/top.docx", "/sys/roverod.wcgp/edit-in/~owner@example.test/pwd/K1/top.docx"),
        # Files under private/ are served only with the key.
        (
            "private/Team",
            "K1",
            "plan.odt",
            "Team",
            "/~owner@example.test/protected/Team/pwd/K1/plan.odt",
            "/sys/roverod.wcgp/edit-in/~owner@example.test/private/Team/pwd/K1/plan.odt",
        ),
    ],
    ids=["encoded-folder", "account-root", "private"],
)
def test_drop_page_links(owner, server, client, share, key, name, folder_label, download, edit):
    path = f"{ACCOUNT}/{share}" if share else ACCOUNT
    owner.mkdir(path, attrs_xml=f"<key>{key}</key><uploadEnabled>1</uploadEnabled>")
    owner.put_file(f"{path}/{name}", b"x")
    encoded = "/".join(s.replace(" ", "%20").replace("ä", "%C3%A4") for s in share.split("/")) if share else ""
    target = f"/upload/{ACCOUNT}/{encoded}/pwd/{key.replace('+', '%2B')}/" if share else f"/upload/{ACCOUNT}/pwd/{key}/"
    reply = get(client, target)
    assert f'Destination folder: <span class="name">{folder_label}</span>' in reply.text
    row = drop_listing(reply)
    assert f'<a href="{download}" download>' in row
    assert f'<a class="edit-btn" href="{edit}" target="_blank"' in row


def test_drop_page_without_listing(owner, server, client):
    owner.mkdir(f"{ACCOUNT}/Empty", attrs_xml=OPEN)
    reply = get(client, f"/upload/{ACCOUNT}/Empty/pwd/{KEY}/")
    assert reply.status == 200 and "Already in this folder" not in reply.text
    owner.put_file(f"{ACCOUNT}/Empty/a.txt", b"a")
    owner.fail_command("listing refused", command="fileList")
    reply = get(client, f"/upload/{ACCOUNT}/Empty/pwd/{KEY}/")
    assert reply.status == 200 and drop_listing(reply) is None and 'id="picker"' in reply.text


# Refusals of both pages: (share attributes, target under the route, status). Every refusal of
# an existing folder is 404 on both, an expired link and a folder closed to uploads included.
REFUSALS = [
    ("not-parsable", OPEN, "owner/Drop/pwd/K1/", 400),
    ("dot-dot", OPEN, f"{ACCOUNT}/Drop/%2E%2E/Drop/pwd/K1/", 400),
    ("backslash", OPEN, f"{ACCOUNT}/Drop%5C..%5CDrop/pwd/K1/", 400),
    ("missing", OPEN, f"{ACCOUNT}/Gone/pwd/K1/", 404),
    ("wrong-key", OPEN, f"{ACCOUNT}/Drop/pwd/K2/", 404),
    ("no-key", "<uploadEnabled>1</uploadEnabled>", f"{ACCOUNT}/Drop/pwd/K1/", 404),
    ("sealed", OPEN + "<sealed>1</sealed>", f"{ACCOUNT}/Drop/pwd/K1/", 404),
    ("expired", OPEN + "<expiresAt>2001-01-01T00:00:00Z</expiresAt>", f"{ACCOUNT}/Drop/pwd/K1/", 404),
]


@pytest.mark.parametrize("route", ["upload", "view"])
@pytest.mark.parametrize("attrs, target, status", [r[1:] for r in REFUSALS], ids=[r[0] for r in REFUSALS])
def test_refusals_are_bare_statuses(owner, server, client, route, attrs, target, status):
    owner.mkdir(f"{ACCOUNT}/Drop", attrs_xml=attrs)
    assert_bare(get(client, f"/{route}/{target}"), status)
    assert " WARN " not in server.log_text()


def test_uploads_switch_matters_only_to_the_drop_page(owner, server, client):
    owner.mkdir(f"{ACCOUNT}/Drop", attrs_xml=f"<key>{KEY}</key><uploadEnabled>0</uploadEnabled>")
    assert_bare(get(client, f"/upload/{ACCOUNT}/Drop/pwd/{KEY}/"), 404)
    assert get(client, f"/view/{ACCOUNT}/Drop/pwd/{KEY}/").status == 200


def test_unreadable_attributes_answer_404(owner, server, client):
    owner.mkdir(f"{ACCOUNT}/Drop", attrs_xml=OPEN)
    for route in ("upload", "view"):
        owner.fail_status(503, command="fileAttrRead")
        assert_bare(get(client, f"/{route}/{ACCOUNT}/Drop/pwd/{KEY}/"), 404)


# ---- folder and file view --------------------------------------------------------------------


def test_folder_view_rows(owner, server, client):
    folder = f"{ACCOUNT}/Docs"
    owner.mkdir(folder, attrs_xml=f"<key>{KEY}</key>")
    owner.put_file(f"{folder}/Budget.XLSX", b"b" * 1536)
    owner.mkdir(f"{folder}/Sub")
    owner.put_file(f"{folder}/budget.csv", b"c" * 1331)
    owner.put_file(f"{folder}/a<b \"c\" & 'd'.docx", b"d")
    owner.put_file(f"{folder}/Plan.RTF", b"r")
    owner.put_file(f"{folder}/x.meta", b"m")

    reply = get(client, f"/view/{ACCOUNT}/Docs/pwd/{KEY}/ignored")

    assert reply.status == 200
    assert (reply.header("content-type"), reply.header("cache-control"), reply.header("content-security-policy")) == (
        HTML,
        VIEW_CACHE,
        VIEW_CSP,
    )
    page = reply.text
    assert "<title>Docs — Ovaro</title>" in page
    assert '<span class="folder-icon">📁</span><span class="folder-name">Docs</span>' in page
    assert '<img src="" alt="ovaro" class="logo" onerror="this.style.display=\'none\'">' in page
    assert '<div class="footer">Powered by ovaro</div>' in page

    def row(icon, name, meta, file_link, open_link=""):
        if open_link:
            open_link = (
                f'<a class="row-btn row-btn-edit" href="/sys/roverod.wcgp/view-in/~owner@example.test/Docs/pwd/K1/{open_link}" '
                'target="_blank">Open in Browser</a>'
            )
        return (
            f'<li class="file-row"><span class="row-icon">{icon}</span><span class="row-name">{name}</span>'
            f'<span class="row-meta">{meta}</span>{open_link}<a class="row-btn row-btn-download" '
            f'href="/~owner@example.test/Docs/{file_link}" download>Download</a></li>'
        )

    assert view_rows(reply) == "".join(
        [
            row("📊", "Budget.XLSX", "1.5 KB", "Budget.XLSX", "Budget.XLSX"),
            row("📎", "budget.csv", "1.3 KB", "budget.csv"),
            row(
                "📄",
                "a&lt;b &quot;c&quot; &amp; &#39;d&#39;.docx",
                "1 B",
                "a%3Cb%20%22c%22%20&amp;%20'd'.docx",
                "a%3Cb%20%22c%22%20&amp;%20'd'.docx",
            ),
            row("📎", "Plan.RTF", "1 B", "Plan.RTF"),
        ]
    )


@pytest.mark.parametrize(
    "share, name_html, icon, download, launcher",
    [
        ("Docs/report.pdf", "report.pdf", "📕", "/~owner@example.test/Docs/report.pdf", None),
        (
            "private/Team/Q1 plan.docx",
            "Q1 plan.docx",
            "📄",
            "/~owner@example.test/protected/Team/pwd/K1/Q1%20plan.docx",
            "/sys/roverod.wcgp/edit/~owner@example.test/private/Team/Q1%20plan.docx/pwd/K1/",
        ),
        ("private/x.PPTX", "x.PPTX", "📽️", "/~owner@example.test/protected/pwd/K1/x.PPTX", "/sys/roverod.wcgp/edit/~owner@example.test/private/x.PPTX/pwd/K1/"),
        ("Photos.2024", "Photos.2024", "📎", "/~owner@example.test/Photos.2024", None),
        ("Docs/a<b\"c'.mp3", "a&lt;b&quot;c'.mp3", "🎵", "/~owner@example.test/Docs/a%3Cb%22c'.mp3", None),
    ],
    ids=["pdf", "private-office", "private-top", "folder-with-dot", "escaped"],
)
def test_single_file_view(owner, server, client, share, name_html, icon, download, launcher):
    if share == "Photos.2024":
        owner.mkdir(f"{ACCOUNT}/{share}", attrs_xml=f"<key>{KEY}</key>")
    else:
        owner.put_file(f"{ACCOUNT}/{share}", b"x", attrs_xml=f"<key>{KEY}</key>")
    encoded = share.replace(" ", "%20").replace("<", "%3C").replace('"', "%22")
    reply = get(client, f"/view/{ACCOUNT}/{encoded}/pwd/{KEY}/")
    assert reply.status == 200
    assert (reply.header("cache-control"), reply.header("content-security-policy")) == (VIEW_CACHE, VIEW_CSP)
    page = reply.text
    assert f"<title>{name_html} — Ovaro</title>" in page
    open_link = f'<a href="{launcher}" class="btn btn-edit">Open in Browser</a>' if launcher else ""
    assert (
        f'<div class="file-icon">{icon}</div>\n<div class="file-name">{name_html}</div>\n<div class="actions">'
        f'{open_link}<a href="{download}" class="btn btn-download" download>Download</a></div>' in page
    )
    # A single file is not listed.
    assert [e["command"] for e in owner.sync_requests()] == ["fileAttrRead"]


@pytest.mark.parametrize(
    "share, download, view_in",
    [
        ("private", "/~owner@example.test/protected/pwd/K1/plan.odt", "/sys/roverod.wcgp/view-in/~owner@example.test/private/pwd/K1/plan.odt"),
        ("", "/~owner@example.test/plan.odt", "/sys/roverod.wcgp/view-in/~owner@example.test/pwd/K1/plan.odt"),
    ],
    ids=["private-folder", "account-root"],
)
def test_folder_view_links_of_private_and_root_shares(owner, server, client, share, download, view_in):
    path = f"{ACCOUNT}/{share}" if share else ACCOUNT
    owner.mkdir(path, attrs_xml=f"<key>{KEY}</key>")
    owner.put_file(f"{path}/plan.odt", b"p")
    rows = view_rows(get(client, f"/view/{ACCOUNT}/{share + '/' if share else ''}pwd/{KEY}/"))
    assert f'<a class="row-btn row-btn-edit" href="{view_in}" target="_blank">' in rows
    assert f'<a class="row-btn row-btn-download" href="{download}" download>' in rows


def test_folder_view_without_files(owner, server, client):
    owner.mkdir(f"{ACCOUNT}/Only", attrs_xml=f"<key>{KEY}</key>")
    owner.mkdir(f"{ACCOUNT}/Only/Sub")
    reply = get(client, f"/view/{ACCOUNT}/Only/pwd/{KEY}/")
    assert '<div class="empty">No files in this folder yet.</div>' in reply.text
    assert "file-list" not in reply.text.split("</style>")[1]
    owner.fail_command("listing refused", command="fileList")
    assert_bare(get(client, f"/view/{ACCOUNT}/Only/pwd/{KEY}/"), 404)


def test_folder_name_is_escaped_in_the_view(owner, server, client):
    owner.mkdir(f"{ACCOUNT}/R&D 'x'", attrs_xml=f"<key>{KEY}</key>")
    page = get(client, f"/view/{ACCOUNT}/R%26D%20'x'/pwd/{KEY}/").text
    assert "<title>R&amp;D &#39;x&#39; — Ovaro</title>" in page
    assert '<span class="folder-name">R&amp;D &#39;x&#39;</span>' in page
