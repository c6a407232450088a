"""The launcher's command line and start."""
import argparse
import ipaddress
import os
import socket
import sys

from .common import log
from .gamefiles import GameFiles, find_tool
from .admission import plain_address
from .listener import Listener
from .login import LOGIN_IDLE_SECONDS
from .pages import load_pages


# The directory of the launcher's own program (tools/, or bin/ when
# installed): the door and the page are found from there.
PROGRAM_DIR = os.path.dirname(os.path.abspath(sys.argv[0]))


def find_dodode(given):
    if given:
        return os.path.abspath(given)
    here = PROGRAM_DIR
    for candidate in (os.path.join(here, "dodode"), os.path.join(here, "..", "build", "dodode")):
        if os.access(candidate, os.X_OK):
            return os.path.abspath(candidate)
    for directory in os.environ.get("PATH", "").split(os.pathsep):
        candidate = os.path.join(directory, "dodode")
        if directory and os.access(candidate, os.X_OK):
            return os.path.abspath(candidate)
    return None


def web_port(text):
    if text == "":
        return None  # the service's settings file leaves the web page off so
    port = int(text)
    if not 0 <= port <= 65535:
        raise ValueError(text)
    return port


def parse_options(argv):
    p = argparse.ArgumentParser(prog="dodode-telnetd",
                                description="Try the casino over telnet: one door per connection.")
    p.add_argument("game_dir", metavar="GAME_DIR", help="the game directory (with PLAYER.DAT)")
    p.add_argument("port", metavar="PORT", type=int, help="the port to listen on (0: any free port)")
    p.add_argument("--dodode", metavar="PATH", help="the door program (default: next to this script, "
                   "then ../build/dodode, then PATH)")
    p.add_argument("--bind", metavar="ADDR", default="127.0.0.1",
                   help="the address to listen on (default 127.0.0.1, this machine only)")
    p.add_argument("--nodes", metavar="N", type=int, default=8, help="nodes 1 to N (default 8)")
    p.add_argument("--utf8", action="store_true", help="send callers UTF-8 (DODODE_CHARSET=utf8)")
    p.add_argument("--entry-question", action="store_true",
                   help="pass /X: the entry question and the closing box")
    p.add_argument("--per-address", metavar="N", type=int,
                   help="the most nodes the callers of one address (an IPv6 /64) may hold at once, "
                   "at the prompt or playing (default: half the nodes, rounded up)")
    p.add_argument("--web", metavar="PORT", type=web_port,
                   help="also serve the casino's web page and its WebSocket on PORT, on the same address "
                   "(0: any free port; empty: no web page)")
    p.add_argument("--web-host", metavar="NAME", action="append", default=[],
                   help="a host name the web page may be opened under, besides addresses and localhost")
    p.add_argument("--proxy", metavar="ADDR", action="append", default=[],
                   help="a reverse proxy in front of the web page (its address): its requests are "
                   "counted for the address the last X-Forwarded-For entry names")
    p.add_argument("--login-idle", metavar="SECONDS", type=float, default=LOGIN_IDLE_SECONDS,
                   help="let a caller go who types nothing at the prompt for this long (default %d), "
                   "or has not chosen in three times that" % LOGIN_IDLE_SECONDS)
    o = p.parse_args(argv)
    if not 0 <= o.port <= 65535:
        p.error("PORT must be 0 to 65535")
    if not 1 <= o.nodes <= 999:
        p.error("--nodes must be 1 to 999")
    if o.per_address is None:
        o.per_address = (o.nodes + 1) // 2
    if not 1 <= o.per_address <= 999:
        p.error("--per-address must be 1 to 999")
    if not 1 <= o.login_idle <= 3600:
        p.error("--login-idle must be 1 to 3600 seconds")
    o.web_host = [name.lower() for name in o.web_host]
    try:
        o.proxy = {plain_address(address) for address in o.proxy}
    except ValueError as e:
        p.error("--proxy: %s" % e)
    o.game_dir = os.path.abspath(o.game_dir)
    o.dodode = find_dodode(o.dodode)
    if not o.dodode or not os.access(o.dodode, os.X_OK):
        p.error("cannot find the dodode program; give --dodode PATH")
    tool = find_tool(o.dodode)
    if tool is None:
        p.error("cannot find dodode-tool beside %s or on PATH" % o.dodode)
    o.game = GameFiles(tool, o.game_dir)
    try:
        o.game.characters()
    except OSError as e:
        p.error("%s (dodode-tool demo %s makes a game directory)" % (e, o.game_dir))
    return o


def listen(address, port):
    family = socket.AF_INET6 if ":" in address else socket.AF_INET
    server = socket.socket(family, socket.SOCK_STREAM)
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind((address, port))
    server.listen(16)
    server.setblocking(False)
    return server


def main(argv):
    options = parse_options(argv)
    pages = None
    if options.web is not None:
        try:
            pages = load_pages(options.dodode)
        except OSError as e:
            log("cannot serve the web page: %s" % e)
            return 1
    servers = []
    for port in [options.port] + ([options.web] if pages else []):
        try:
            servers.append(listen(options.bind, port))
        except (OSError, ValueError) as e:
            log("cannot listen on %s port %d: %s" % (options.bind, port, e))
            return 1
    host, port = servers[0].getsockname()[:2]
    if not ipaddress.ip_address(host).is_loopback:
        log("warning: listening on %s; anyone who can reach it can play" % host)
    print("listening on %s:%d" % (host, port), flush=True)
    if pages:
        web_port_number = servers[1].getsockname()[1]
        print("web page on http://%s:%d/" % ("[%s]" % host if ":" in host else host, web_port_number), flush=True)
    Listener(options, *servers, pages=pages).run()
    return 0
