"""The demo's stand-ins in one process, beside the helper that scripts/demo.sh runs: the mail
server's storage seeded with the sample account (its XIMSS interface and its web addresses of
stored files), its web front publishing the helper under "/sys/roverod.wcgp/" and serving those
file addresses, the document editor, and the editor's conversion service on 127.0.0.1:9980 (the
address the helper converts through).

    python3 tests/fakes/demo.py --helper-port 8080 --front-port 8081 --storage-port 8100 --editor-port 8082
"""

import argparse
import pathlib
import sys
import threading

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1]))

from fakes.conversion import ConversionFake  # noqa: E402
from fakes.editor import EditorFake  # noqa: E402
from fakes.front import PUBLIC_PREFIX, FrontFake  # noqa: E402
from fakes.storage import DEMO_ACCOUNT, StorageFake, demo_pages, seed_demo  # noqa: E402


def one_page_pdf(text):
    """A PDF of one page showing one line of text (ASCII, no parentheses or backslashes)."""
    content = b"BT /F1 18 Tf 72 720 Td (%s) Tj ET" % text.encode("ascii")
    objects = [
        b"<< /Type /Catalog /Pages 2 0 R >>",
        b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 4 0 R >> >> "
        b"/Contents 5 0 R >>",
        b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
        b"<< /Length %d >>\nstream\n%s\nendstream" % (len(content), content),
    ]
    out = bytearray(b"%PDF-1.4\n")
    offsets = []
    for number, body in enumerate(objects, 1):
        offsets.append(len(out))
        out += b"%d 0 obj\n%s\nendobj\n" % (number, body)
    xref = len(out)
    out += b"xref\n0 %d\n0000000000 65535 f \n" % (len(objects) + 1)
    out += b"".join(b"%010d 00000 n \n" % offset for offset in offsets)
    out += b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (len(objects) + 1, xref)
    return bytes(out)


def main(argv=None):
    ap = argparse.ArgumentParser(description="The demo's stand-ins for the mail server, its web front and the editor.")
    ap.add_argument("--helper-port", type=int, default=8080)
    ap.add_argument("--front-port", type=int, default=8081)
    ap.add_argument("--storage-port", type=int, default=8100)
    ap.add_argument("--editor-port", type=int, default=8082)
    ap.add_argument("--user", default="gateway@example.test")
    ap.add_argument("--password", default="secret")
    args = ap.parse_args(argv)

    storage = StorageFake(port=args.storage_port, users={args.user: args.password}, log=True)
    seed_demo(storage)
    # The stand-in editor shows no document; it reports it loaded at once and saves it unchanged.
    editor = EditorFake(port=args.editor_port)
    editor.loads_itself = True
    editor.next_content = None
    conversion = ConversionFake()
    conversion.succeed(one_page_pdf("Converted by the demo's stand-in conversion service."))
    front = FrontFake(args.helper_port, port=args.front_port, storage_port=storage.port)
    for peer in (storage, editor, conversion, front):
        peer.start()

    pages = f"http://127.0.0.1:{args.front_port}{PUBLIC_PREFIX}"
    print(
        f"storage on {storage.base_url} (login {args.user} / {args.password}), editor on {editor.origin}, "
        f"conversion on http://127.0.0.1:{conversion.port}; sample account {DEMO_ACCOUNT}, guest pages at "
        f"{pages} followed by:\n" + "\n".join(f"  {path}  {what}" for path, what in demo_pages()),
        flush=True,
    )
    try:
        threading.Event().wait()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
