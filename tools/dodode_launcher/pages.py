"""The page's files, read once and kept as they are and gzipped."""
import gzip
import hashlib
import json
import os
import re
import sys

from .http import accepts_gzip


XTERM_DIR = "/usr/share/nodejs/xterm/lib"  # Debian's node-xterm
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


def xterm_bundle(lib_dir):
    """Debian's xterm.js as one script for the page: its CommonJS modules
    (lib/xterm.js and what it requires), each wrapped in a function, with
    the few lines of module loading they expect."""
    modules, order, waiting = {}, [], ["xterm.js"]
    while waiting:
        name = waiting.pop()
        if name in modules:
            continue
        with open(os.path.join(lib_dir, name), encoding="utf-8") as f:
            source = f.read()
        requires = {}
        for wanted in re.findall(r"""\brequire\(["']([^"']+)["']\)""", source):
            if not wanted.startswith("."):
                raise OSError("%s requires %s, which is not part of xterm.js" % (name, wanted))
            target = os.path.normpath(os.path.join(os.path.dirname(name), wanted))
            if not target.endswith(".js"):
                target = target + ".js" if os.path.isfile(os.path.join(lib_dir, target + ".js")) \
                    else os.path.join(target, "index.js")
            requires[wanted] = target
            waiting.append(target)
        modules[name] = (source, requires)
        order.append(name)
    parts = ["(function () {\n'use strict';\nvar modules = {\n"]
    for name in order:
        source, requires = modules[name]
        source = re.sub(r"^//# sourceMappingURL=.*$", "", source, flags=re.M)
        parts.append("%s: [function (require, module, exports) {\n%s\n}, %s],\n"
                     % (json.dumps(name), source, json.dumps(requires)))
    parts.append("};\nvar loaded = {};\nfunction load(name) {\n"
                 "  if (!loaded[name]) {\n"
                 "    var module = loaded[name] = {exports: {}}, entry = modules[name];\n"
                 "    entry[0].call(module.exports, function (wanted) { return load(entry[1][wanted]); },\n"
                 "                  module, module.exports);\n"
                 "  }\n  return loaded[name].exports;\n}\n"
                 "window.Terminal = load('xterm.js');\n})();\n")
    return "".join(parts).encode("utf-8")


def find_page_dir():
    here = os.path.dirname(os.path.abspath(sys.argv[0]))
    for candidate in (os.path.join(here, "web"), os.path.join(here, "..", "share", "dodode", "web")):
        if os.path.isfile(os.path.join(candidate, "index.html")):
            return os.path.abspath(candidate)
    return None


def load_pages():
    """Path -> Page of everything the page needs, read once: a request
    names one of these or nothing."""
    page_dir = find_page_dir()
    if page_dir is None:
        raise OSError("the page's files (web/index.html) are neither beside the launcher "
                      "nor in ../share/dodode/web")
    if not os.path.isfile(os.path.join(XTERM_DIR, "xterm.js")):
        raise OSError("%s is missing: the page needs Debian's node-xterm package" % XTERM_DIR)
    if not os.path.isfile(FONT_FILE):
        raise OSError("%s is missing: the page needs Debian's fonts-pc package" % FONT_FILE)

    def read(path):
        with open(path, "rb") as f:
            return f.read()
    files = {
        "/": ("text/html; charset=utf-8", read(os.path.join(page_dir, "index.html"))),
        "/page.css": ("text/css; charset=utf-8", read(os.path.join(page_dir, "page.css"))),
        "/page.js": ("text/javascript; charset=utf-8", read(os.path.join(page_dir, "page.js"))),
        "/xterm.css": ("text/css; charset=utf-8", read(os.path.join(XTERM_DIR, "xterm.css"))),
        "/xterm.js": ("text/javascript; charset=utf-8", xterm_bundle(XTERM_DIR)),
        "/font.ttf": ("font/ttf", read(FONT_FILE)),
    }
    return {path: Page(kind, body) for path, (kind, body) in files.items()}
