"""HTTP requests for the page: their heads, the checks on host and
origin, and the answers."""
import base64
import ipaddress
import time

from .admission import address_key


MAX_HEAD_BYTES = 8192      # a request's line and headers
HEAD_SECONDS = 10          # to send them in
WS_PATH = "/casino"


def parse_head(head):
    """(method, target, headers with lower-case names) of a request's head;
    a header given twice keeps neither, so it cannot pass a check twice."""
    lines = head.decode("latin-1").split("\r\n")
    parts = lines[0].split(" ")
    if len(parts) != 3 or not parts[2].startswith("HTTP/1."):
        return None
    headers, twice = {}, set()
    for line in lines[1:]:
        if not line:
            continue
        name, colon, value = line.partition(":")
        if not colon or not name or name != name.strip():
            return None
        name = name.lower()
        if name in headers:
            twice.add(name)
        headers[name] = value.strip()
    for name in twice:
        del headers[name]
    return parts[0], parts[1], headers


def forwarded_for(headers):
    """The caller's address as a trusted proxy gives it: the last address of
    X-Forwarded-For, the one the proxy itself put there (those before it
    are the caller's to make up). None when there is none."""
    value = headers.get("x-forwarded-for", "").split(",")[-1].strip()
    try:
        return str(ipaddress.ip_address(value))
    except ValueError:
        return None


def host_allowed(host, names):
    """A Host header the page may be served under: an address (DNS
    rebinding needs a name), localhost, or a name the sysop gave."""
    if host.startswith("["):
        name, _, rest = host[1:].partition("]")
        if rest and not (rest.startswith(":") and rest[1:].isdigit()):
            return False
    else:
        name, colon, port = host.partition(":")
        if colon and not port.isdigit():
            return False
    name = name.lower()
    try:
        ipaddress.ip_address(name)
        return True
    except ValueError:
        return name == "localhost" or name in names


def upgrade_refusal(method, headers, names):
    """Why a WebSocket request is refused, None when it is accepted. Only
    the page's own origin may open one: a page of any other site in the
    caller's browser could otherwise play the caller's casino."""
    host = headers.get("host", "")
    if method != "GET":
        return b"405 Method Not Allowed", "not GET"
    if headers.get("upgrade", "").lower() != "websocket" or "upgrade" not in \
            [t.strip().lower() for t in headers.get("connection", "").split(",")]:
        return b"426 Upgrade Required", "no WebSocket upgrade"
    if headers.get("sec-websocket-version") != "13":
        return b"426 Upgrade Required", "WebSocket version %r" % headers.get("sec-websocket-version")
    try:
        if len(base64.b64decode(headers.get("sec-websocket-key", ""), validate=True)) != 16:
            raise ValueError
    except ValueError:
        return b"400 Bad Request", "a bad Sec-WebSocket-Key"
    if not host_allowed(host, names):
        return b"403 Forbidden", "host %r (--web-host names more)" % host
    if headers.get("origin", "").lower() not in ("http://" + host.lower(), "https://" + host.lower()):
        return b"403 Forbidden", "origin %r on host %r" % (headers.get("origin"), host)
    return None


def http_response(status, body, kind="text/plain; charset=utf-8", head_only=False, extra=()):
    headers = [b"HTTP/1.1 " + status]
    if not status.startswith(b"304"):
        headers += [b"Content-Type: " + kind.encode(), b"Content-Length: %d" % len(body)]
    headers += [b"Connection: close", b"Cache-Control: no-cache",
                b"X-Content-Type-Options: nosniff", b"X-Frame-Options: DENY",
                b"Content-Security-Policy: default-src 'self'; img-src 'self' data:; "
                b"frame-ancestors 'none'"] + list(extra)
    return b"\r\n".join(headers) + b"\r\n\r\n" + (b"" if head_only else body)


def accepts_gzip(value):
    """True when an Accept-Encoding header takes gzip (not with q=0)."""
    for part in value.split(","):
        name, _, params = part.partition(";")
        if name.strip().lower() in ("gzip", "x-gzip"):
            q = params.strip().lower()
            return not (q.startswith("q=") and q[2:].strip().rstrip("0").rstrip(".") in ("0", ""))
    return False


class Head:
    """A web connection whose request has not come whole yet."""

    def __init__(self, conn, peer):
        self.conn = conn
        self.peer = peer
        self.holder = address_key(peer[0])
        self.data = bytearray()
        self.deadline = time.monotonic() + HEAD_SECONDS
