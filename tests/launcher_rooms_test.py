"""The launcher's rooms one by one, without a door: the request parser and
the checks on host, origin and encoding; the page's answers (gzip, entity
tags, 304); the WebSocket frame reader and close frames; whom a full list
lets go. Then the request and frame parsers are fuzzed (Debian's
python3-hypothesis): whatever bytes come, they answer or refuse, and never
fail otherwise. Exits 77 when hypothesis is not installed.

    /usr/bin/python3 launcher_rooms_test.py DODODE DODODE_TOOL
"""
import gzip
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
from dodode_launcher import admission, gamefiles, http, pages, websocket  # noqa: E402

try:
    from hypothesis import given, settings, strategies as st
except ImportError:
    given = None

failures = []


def check(what, got, want):
    if got != want:
        failures.append("%s: %r, not %r" % (what, got, want))


def client_frame(first, payload, key=b"\x01\x02\x03\x04"):
    n = len(payload)
    size = bytes([0x80 | n]) if n < 126 else bytes([0x80 | 126]) + n.to_bytes(2, "big")
    return bytes([first]) + size + key + bytes(b ^ key[i % 4] for i, b in enumerate(payload))


def requests():
    cases = [  # (head, method, target, a header's value)
        (b"GET / HTTP/1.1\r\nHost: a", ("GET", "/", "a")),
        (b"GET / HTTP/1.1\r\nHost: a\r\nHost: b", ("GET", "/", None)),  # twice: kept neither
        (b"GET / HTTP/2\r\nHost: a", None),
        (b"GET /\r\nHost: a", None),
        (b"GET / HTTP/1.1\r\n Host: a", None),  # a folded line
        (b"GET / HTTP/1.1\r\nHost a", None),
    ]
    for head, want in cases:
        parsed = http.parse_head(head)
        check("parse %r" % head, parsed and (parsed[0], parsed[1], parsed[2].get("host")), want)
    for value, want in [("gzip, deflate, br", True), ("deflate", False), ("gzip;q=0", False),
                        ("gzip;q=0.000", False), ("GZIP;q=0.5", True), ("", False), ("x-gzip", True)]:
        check("Accept-Encoding %r" % value, http.accepts_gzip(value), want)
    for host, want in [("127.0.0.1:80", True), ("[::1]:8080", True), ("localhost", True),
                       ("casino.example:1", True), ("other.example", False), ("[::1]x", False),
                       ("127.0.0.1:8x", False)]:
        check("host %r" % host, http.host_allowed(host, ["casino.example"]), want)


def page_answers():
    page = pages.Page("text/plain", b"the casino " * 100)
    body, extra = page.answer({"accept-encoding": "gzip"})
    check("gzipped body", gzip.decompress(body), page.body)
    check("gzipped is smaller", len(body) < len(page.body), True)
    tag = [h for h in extra if h.startswith(b"ETag: ")][0][6:]
    plain_body, plain_extra = page.answer({})
    check("plain body", plain_body, page.body)
    plain_tag = [h for h in plain_extra if h.startswith(b"ETag: ")][0][6:]
    check("one tag for both encodings", tag == plain_tag, False)
    for sent, encoding, want in [(tag, "gzip", None), (b"W/" + tag, "gzip", None), (b'"x", ' + tag, "gzip", None),
                                 (tag, "", page.body), (plain_tag, "", None), (b"*", "", None)]:
        got, _ = page.answer({"if-none-match": sent.decode(), "accept-encoding": encoding})
        check("If-None-Match %r (%r)" % (sent, encoding), got, want)


def frames():
    reader = websocket.FrameReader()
    whole = client_frame(0x82, b"12")
    check("a frame in two reads", reader.feed(whole[:3]) + reader.feed(whole[3:]), [(websocket.OP_BINARY, b"12")])
    cases = [  # (what, bytes, close code of the fault or None)
        ("a close of one byte", client_frame(0x88, b"\x03"), 1002),
        ("no code", client_frame(0x88, b""), None),
        ("1000", client_frame(0x88, (1000).to_bytes(2, "big")), None),
        ("1005", client_frame(0x88, (1005).to_bytes(2, "big")), 1002),
        ("1015", client_frame(0x88, (1015).to_bytes(2, "big")), 1002),
        ("1014", client_frame(0x88, (1014).to_bytes(2, "big")), None),
        ("2999", client_frame(0x88, (2999).to_bytes(2, "big")), 1002),
        ("3000", client_frame(0x88, (3000).to_bytes(2, "big")), None),
        ("a broken reason", client_frame(0x88, (1000).to_bytes(2, "big") + b"\xc3"), 1007),
        ("a ping of 126", client_frame(0x89, b"x" * 126), 1002),
        ("an unknown opcode", client_frame(0x83, b""), 1002),
        ("an unknown control opcode", client_frame(0x8B, b""), 1002),
    ]
    for what, data, want in cases:
        try:
            websocket.FrameReader().feed(data)
            got = None
        except websocket.ProtocolFault as e:
            got = e.code
        check(what, got, want)
    check("a reason cut inside a character", websocket.close_body(4001, "é" * 70)[2:].decode("utf-8"), "é" * 61)


def full_lists():
    items = [admission.Held(h) for h in "abbcbc"]
    check("the oldest of the address with most", admission.oldest_of_most(items), items[1])
    tied = [admission.Held(h) for h in "cabab"]
    check("a tie: the oldest of those", admission.oldest_of_most(tied), tied[1])
    check("nothing to drop", admission.oldest_of_most([]), None)


def tool_answers():
    """dodode-tool launch, which the launcher asks for the game files: a
    name with quotes and control bytes comes whole through its JSON, and a
    wrong command line is refused with code 2."""
    tool = os.path.abspath(sys.argv[2])
    work = tempfile.mkdtemp(prefix="dodode-rooms-")
    try:
        game = os.path.join(work, "game")
        subprocess.run([tool, "demo", game], check=True, stdout=subprocess.DEVNULL)
        name = b'Q"uo\\te\x01\x1b[2J\x9b'
        with open(os.path.join(game, "PLAYER.DAT"), "r+b") as f:
            f.seek(236)
            f.write(bytes([len(name)]) + name + b"\0" * (108 - len(name)))
        files = gamefiles.GameFiles(tool, game)
        check("a hostile name", dict(files.characters()).get(1), name)
        check("free nodes", files.free_nodes(3), [1, 2, 3])
        files.write_drop_file(2, 1)
        with open(os.path.join(game, "INFO.2"), "rb") as f:
            lines = f.read().split(b"\r\n")
        check("the drop file's record and name", (lines[0], lines[5]), (b"1", b'Q"uo\\te  [2J\x9b'))
        for args in (["--nodes", "0"], ["--nodes", "3"], ["--drop-file", "1", "--json"], ["--bogus", "1", "--json"],
                     ["--nodes", "2", "--record", "1", "--json"]):
            done = subprocess.run([tool, "launch", game] + args, capture_output=True)
            check("launch %s" % " ".join(args), (done.returncode, done.stdout), (2, b""))
    finally:
        shutil.rmtree(work, ignore_errors=True)


def fuzz():
    @settings(max_examples=3000, deadline=None, database=None)
    @given(st.binary(max_size=600))
    def request_heads(data):
        parsed = http.parse_head(data)
        if parsed is not None:
            method, target, headers = parsed
            http.upgrade_refusal(method, headers, ["casino.example"])
            http.host_allowed(headers.get("host", ""), [])
            http.accepts_gzip(headers.get("accept-encoding", ""))

    @settings(max_examples=3000, deadline=None, database=None)
    @given(st.lists(st.binary(max_size=40), max_size=8))
    def frame_bytes(reads):
        reader = websocket.FrameReader()
        try:
            for raw in reads:
                for opcode, payload in reader.feed(raw):
                    if opcode not in (websocket.OP_BINARY, websocket.OP_CLOSE, websocket.OP_PING, websocket.OP_PONG):
                        raise AssertionError("opcode %d passed on" % opcode)
        except websocket.ProtocolFault as e:
            if e.code not in (1002, 1003, 1007, 1009):
                raise AssertionError("close code %d for a fault" % e.code)

    @settings(max_examples=2000, deadline=None, database=None)
    @given(st.integers(0, 0xF), st.binary(max_size=130), st.booleans())
    def well_formed_frames(opcode, payload, final):
        first = (0x80 if final else 0) | opcode
        try:
            websocket.FrameReader().feed(client_frame(first, payload))
        except websocket.ProtocolFault:
            pass

    request_heads()
    frame_bytes()
    well_formed_frames()


def main():
    requests()
    page_answers()
    frames()
    full_lists()
    tool_answers()
    if failures:
        sys.stderr.write("FAIL:\n  " + "\n  ".join(failures) + "\n")
        sys.exit(1)
    if given is None:
        print("launcher rooms: ok; no python3-hypothesis, so the parsers were not fuzzed")
        sys.exit(77)
    fuzz()
    print("launcher rooms: ok")


if __name__ == "__main__":
    main()
