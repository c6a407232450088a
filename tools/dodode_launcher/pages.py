"""The page's files, read once and kept as they are and gzipped."""
import gzip
import hashlib
import os
import sys

from .http import accepts_gzip


FONT_FILE = "/usr/share/fonts/pc/Px_IBM_VGA9.ttf"  # Debian's fonts-pc: the PC's 9x16 text-mode face


class Page:
    """One file of the page, read once: as it is and gzip-compressed, each
    with its entity tag. A browser revalidates on every load (no-cache) and
    gets 304 while the launcher serves the same files."""

    def __init__(self, kind, body):
        self.kind = kind
        self.body = body
        self.gzipped = gzip.compress(body, 9, mtime=0)
        digest = hashlib.sha256(body).hexdigest()[:20]
        self.tag, self.gzipped_tag = b'"%s"' % digest.encode(), b'"%s-gz"' % digest.encode()

    def answer(self, headers):
        """(body, extra headers) for a GET with these headers; body None
        when the browser's copy is current."""
        zipped = accepts_gzip(headers.get("accept-encoding", ""))
        tag = self.gzipped_tag if zipped else self.tag
        extra = [b"ETag: " + tag, b"Vary: Accept-Encoding"]
        wanted = [t.strip().removeprefix("W/").encode() for t in headers.get("if-none-match", "").split(",")]
        if tag in wanted or b"*" in wanted:
            return None, extra
        if zipped:
            return self.gzipped, extra + [b"Content-Encoding: gzip"]
        return self.body, extra


def find_page_dir(dodode):
    """The page as the build makes it (web/, with the terminal bundled by
    esbuild): beside the door in a build tree, or installed."""
    here = os.path.dirname(os.path.abspath(sys.argv[0]))
    for candidate in (os.path.join(os.path.dirname(os.path.abspath(dodode)), "web"),
                      os.path.join(here, "..", "share", "dodode", "web")):
        if os.path.isfile(os.path.join(candidate, "xterm.js")):
            return os.path.abspath(candidate)
    return None


def load_pages(dodode):
    """Path -> Page of everything the page needs, read once: a request
    names one of these or nothing."""
    page_dir = find_page_dir(dodode)
    if page_dir is None:
        raise OSError("the page (web/xterm.js, made by the build with esbuild and node-xterm) is "
                      "neither beside the door nor in ../share/dodode/web")
    if not os.path.isfile(FONT_FILE):
        raise OSError("%s is missing: the page needs Debian's fonts-pc package" % FONT_FILE)

    def read(path):
        with open(path, "rb") as f:
            return f.read()
    files = {
        "/": ("text/html; charset=utf-8", read(os.path.join(page_dir, "index.html"))),
        "/page.css": ("text/css; charset=utf-8", read(os.path.join(page_dir, "page.css"))),
        "/page.js": ("text/javascript; charset=utf-8", read(os.path.join(page_dir, "page.js"))),
        "/xterm.css": ("text/css; charset=utf-8", read(os.path.join(page_dir, "xterm.css"))),
        "/xterm.js": ("text/javascript; charset=utf-8", read(os.path.join(page_dir, "xterm.js"))),
        "/font.ttf": ("font/ttf", read(FONT_FILE)),
    }
    return {path: Page(kind, body) for path, (kind, body) in files.items()}
