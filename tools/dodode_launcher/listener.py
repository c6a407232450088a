"""The listener: accepts callers and page requests, admits them to nodes
and logins, and hangs every door up when it stops."""
import collections
import errno
import os
import select
import signal
import socket
import time

from .admission import plain_address, ADDRESS_FULL, BUSY, Held, LOGIN_GRACE_SECONDS, Login, MAKE_ROOM_SECONDS, MAX_HEADS, MAX_HEADS_PER_ADDRESS, MAX_PAGE_SENDERS, MAX_SENDERS_PER_ADDRESS, Waiting, address_key, oldest_of_most
from .common import log
from .http import forwarded_for, Head, MAX_HEAD_BYTES, WS_PATH, host_allowed, http_response, parse_head, upgrade_refusal
from .login import serve_connection
from .telnet import TelnetLink
from .websocket import WebLink


HANGUP_GRACE_SECONDS = 5


class Listener:
    """Telnet callers, and with --web the page's requests and WebSocket
    callers. A caller of either kind is admitted on one path: the same node
    choice, busy nodes, per-address limit, login and door. Whatever waits
    on a caller (a request's head, a page being sent, a login) is limited
    for each address and in all, and when a list is full the oldest of the
    address holding the most goes, so no set of addresses shuts out
    another."""

    def __init__(self, options, telnet_server, web_server=None, pages=None):
        self.options = options
        self.telnet_server = telnet_server
        self.web_server = web_server
        self.pages = pages
        self.doors = {}  # pid -> node
        self.holders = {}  # pid -> address_key of its caller
        self.senders = []  # Held, pids sending a page file
        self.heads = []  # web connections whose request is still coming
        self.logins = []  # Login, callers at the prompt
        self.waiting = []  # Waiting
        self.made_room = {}  # address_key -> when it may make room again
        self.stopping = False

    def free_node(self, skip=0):
        """The lowest node with no door of ours and none of anybody else's
        (a BBS sharing the game directory, a door still ending), after the
        skip lowest such (kept for callers waiting for room)."""
        used = set(self.doors.values())
        try:
            free = [node for node in self.options.game.free_nodes(self.options.nodes) if node not in used]
        except OSError as e:
            log("cannot tell the free nodes: %s" % e)
            return None
        return free[skip] if skip < len(free) else None

    def reap(self):
        while True:
            try:
                pid, status = os.waitpid(-1, os.WNOHANG)
            except ChildProcessError:
                return
            if pid == 0:
                return
            self.senders = [h for h in self.senders if h.pid != pid]
            self.login_over(pid)
            node = self.doors.pop(pid, None)
            self.holders.pop(pid, None)
            if node is not None:
                log("node %d: ended with exit code %d" % (node, os.waitstatus_to_exitcode(status)))

    def login_over(self, pid):
        for login in [item for item in self.logins if item.pid == pid]:
            self.logins.remove(login)
            login.close()

    def fork(self, keep):
        """A child that holds none of the listener's sockets but keep."""
        pid = os.fork()
        if pid == 0:
            for sig in (signal.SIGINT, signal.SIGTERM):
                signal.signal(sig, signal.SIG_DFL)
            for sock in [self.telnet_server, self.web_server] + [h.conn for h in self.heads + self.waiting]:
                if sock is not None and sock is not keep:
                    sock.close()
            for login in self.logins:
                login.close()
        return pid

    def held_by(self, holder):
        return list(self.holders.values()).count(holder) + sum(1 for w in self.waiting if w.holder == holder)

    def admit(self, conn, peer, make_link, refuse):
        """A caller, telnet or WebSocket: a node and a login process for it,
        or a refusal through refuse(words) when every node is busy or its
        address holds as many as it may. When every node is taken and some
        callers are still at the prompt, the oldest login of the address
        with the most logins (more than the newcomer's) makes room. The
        connection is the listener's to close."""
        holder = address_key(peer[0])
        self.serve_waiting()
        node = self.free_node(skip=len(self.waiting))  # nodes made free for them are theirs
        victim = None if node is not None else self.login_to_end(holder)
        if node is None and victim is None:
            return self.refuse(conn, refuse, BUSY)
        if self.held_by(holder) >= self.options.per_address:
            log("caller from %s refused: %d nodes held from %s" % (peer[0], self.options.per_address, holder))
            return self.refuse(conn, refuse, ADDRESS_FULL)
        if node is not None:
            return self.start_login(conn, peer, make_link, node)
        log("node %d: its login makes room for a caller from %s" % (self.doors[victim.pid], peer[0]))
        victim.asked = True
        try:
            os.write(victim.evict_w, b"x")
        except OSError:
            pass
        self.waiting.append(Waiting(conn, peer, make_link, refuse))

    def login_to_end(self, holder):
        """The login that makes room for a caller of holder: the oldest of
        the address with the most logins, if that is more than holder's.
        A login younger than LOGIN_GRACE_SECONDS is never ended (a caller
        needs that long to choose), and an address makes room at most once
        every MAKE_ROOM_SECONDS, so addresses that reconnect as fast as they
        are let go cannot take every new login's place at once."""
        now = time.monotonic()
        if now < self.made_room.get(holder, 0):
            return None
        logins = [item for item in self.logins if not item.asked]
        counts = collections.Counter(item.holder for item in logins)
        victim = oldest_of_most([item for item in logins if item.started + LOGIN_GRACE_SECONDS <= now])
        if victim is None or counts[victim.holder] <= counts[holder]:
            return None
        self.made_room[holder] = now + MAKE_ROOM_SECONDS
        return victim

    def refuse(self, conn, refuse, words):
        try:
            conn.settimeout(2)
            refuse(words)
        except OSError:
            pass
        conn.close()

    def serve_waiting(self):
        now = time.monotonic()
        for waiting in list(self.waiting):
            node = self.free_node()
            if node is not None or waiting.deadline <= now:
                self.waiting.remove(waiting)
                if node is None:
                    self.refuse(waiting.conn, waiting.refuse, BUSY)
                else:
                    self.start_login(waiting.conn, waiting.peer, waiting.make_link, node)

    def start_login(self, conn, peer, make_link, node):
        evict_r, evict_w = os.pipe2(os.O_CLOEXEC)
        status_r, status_w = os.pipe2(os.O_CLOEXEC)
        pid = self.fork(conn)
        if pid == 0:
            code = 1
            try:
                os.close(evict_w)
                os.close(status_r)
                code = serve_connection(make_link(), self.options, node, (evict_r, status_w))
            finally:
                os._exit(code)
        os.close(evict_r)
        os.close(status_w)
        conn.close()
        self.doors[pid] = node
        self.holders[pid] = address_key(peer[0])
        self.logins.append(Login(address_key(peer[0]), pid, evict_w, status_r))
        log("node %d: caller from %s" % (node, peer[0]))

    def from_proxy(self, peer):
        """True for a connection from a proxy the sysop named (--proxy): its
        requests say whose they are, and are counted for that address."""
        return plain_address(peer[0]) in self.options.proxy

    def accept(self, server):
        try:
            conn, peer = server.accept()
        except OSError as e:
            if e.errno not in (errno.EAGAIN, errno.ECONNABORTED, errno.EINTR):
                log("accept: %s" % e)
            return None, None
        return conn, peer

    def accept_telnet(self):
        conn, peer = self.accept(self.telnet_server)
        if conn is None:
            return

        def refuse(words):
            conn.sendall(b"\r\n " + words.encode() + b"\r\n")
        self.admit(conn, peer, lambda: TelnetLink(conn, self.options.utf8), refuse)

    def accept_web(self):
        conn, peer = self.accept(self.web_server)
        if conn is None:
            return
        head = Head(conn, peer)
        same = [h for h in self.heads if h.holder == head.holder]
        if len(same) >= MAX_HEADS_PER_ADDRESS and not self.from_proxy(peer):
            self.drop_head(same[0])
        elif len(self.heads) >= MAX_HEADS:
            self.drop_head(oldest_of_most(self.heads))
        conn.setblocking(False)
        self.heads.append(head)

    def drop_head(self, head):
        self.heads.remove(head)
        head.conn.close()

    def expire_heads(self):
        now = time.monotonic()
        for head in [h for h in self.heads if h.deadline <= now]:
            self.heads.remove(head)
            self.answer(head, b"408 Request Timeout", b"The request did not come whole.\n")

    def read_head(self, head):
        try:
            data = head.conn.recv(4096)
        except BlockingIOError:
            return
        except OSError:
            data = b""
        if not data:
            self.heads.remove(head)
            head.conn.close()
            return
        head.data += data
        end = head.data.find(b"\r\n\r\n")
        if end < 0:
            if len(head.data) > MAX_HEAD_BYTES:
                self.heads.remove(head)
                self.answer(head, b"431 Request Header Fields Too Large", b"The request is too large.\n")
            return
        self.heads.remove(head)
        self.serve_request(head, bytes(head.data[:end]), bytes(head.data[end + 4:]))

    def answer(self, head, status, text, extra=()):
        """A short answer from the listener itself: it fits the socket's
        buffer, so it cannot hold the listener up."""
        try:
            head.conn.settimeout(2)
            head.conn.sendall(http_response(status, text, extra=extra))
        except OSError:
            pass
        head.conn.close()

    def serve_request(self, head, raw, rest):
        parsed = parse_head(raw)
        if parsed is None:
            self.answer(head, b"400 Bad Request", b"That is not an HTTP request.\n")
            return
        method, target, headers = parsed
        if self.from_proxy(head.peer):
            caller = forwarded_for(headers)
            if caller is None:
                self.answer(head, b"400 Bad Request", b"The proxy did not say whose request this is.\n")
                return
            head.peer, head.holder = (caller, 0), address_key(caller)
        path = target.split("?", 1)[0]
        if path == WS_PATH:
            why = upgrade_refusal(method, headers, self.options.web_host)
            if why is None and rest:
                why = (b"400 Bad Request", "data before the handshake's answer")
            if why is not None:
                log("web caller from %s refused: %s" % (head.peer[0], why[1]))
                extra = [b"Sec-WebSocket-Version: 13"] if why[0].startswith(b"426") else []
                self.answer(head, why[0], why[0][4:] + b"\n", extra)
                return
            conn = head.conn
            conn.setblocking(True)

            def refuse(words):
                link = WebLink(conn, headers["sec-websocket-key"])
                link.start()
                link.refuse(words)
            self.admit(conn, head.peer, lambda: WebLink(conn, headers["sec-websocket-key"]), refuse)
            return
        if not host_allowed(headers.get("host", ""), self.options.web_host):
            log("web request from %s refused: host %r (--web-host names more)"
                % (head.peer[0], headers.get("host")))
            self.answer(head, b"403 Forbidden", b"This page is not served under that name.\n")
            return
        if method not in ("GET", "HEAD"):
            self.answer(head, b"405 Method Not Allowed", b"Only GET.\n")
            return
        page = self.pages.get(path)
        if page is None:
            self.answer(head, b"404 Not Found", b"No such page.\n")
            return
        body, extra = page.answer(headers)
        if body is None:
            self.answer(head, b"304 Not Modified", b"", extra)
            return
        same = [h for h in self.senders if h.holder == head.holder]
        victim = same[0] if len(same) >= MAX_SENDERS_PER_ADDRESS else \
            oldest_of_most(self.senders) if len(self.senders) >= MAX_PAGE_SENDERS else None
        if victim is not None:
            try:
                os.kill(victim.pid, signal.SIGKILL)  # the reader that is slowest to take its page
            except ProcessLookupError:
                pass
            self.senders.remove(victim)
        pid = self.fork(head.conn)
        if pid == 0:
            try:
                head.conn.settimeout(30)
                head.conn.sendall(http_response(b"200 OK", body, page.kind, head_only=method == "HEAD",
                                                extra=extra))
                head.conn.shutdown(socket.SHUT_WR)
            except OSError:
                pass
            finally:
                os._exit(0)
        self.senders.append(Held(head.holder, pid))
        head.conn.close()

    def stop(self, *_):
        self.stopping = True

    def hang_up_all(self):
        """A hang-up for every door still running (each leaves as for a lost
        carrier), then a kill for any that outlasts the grace time."""
        for pid in list(self.doors) + [h.pid for h in self.senders]:
            try:
                os.kill(pid, signal.SIGHUP)
            except ProcessLookupError:
                pass
        end = time.monotonic() + HANGUP_GRACE_SECONDS
        while (self.doors or self.senders) and time.monotonic() < end:
            time.sleep(0.05)
            self.reap()
        for pid in list(self.doors) + [h.pid for h in self.senders]:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        while self.doors or self.senders:
            try:
                pid, _ = os.waitpid(-1, 0)
            except ChildProcessError:
                break
            self.doors.pop(pid, None)
            self.holders.pop(pid, None)
            self.senders = [h for h in self.senders if h.pid != pid]
            self.login_over(pid)

    def run(self):
        signal.signal(signal.SIGINT, self.stop)
        signal.signal(signal.SIGTERM, self.stop)
        servers = [s for s in (self.telnet_server, self.web_server) if s is not None]
        while not self.stopping:
            self.expire_heads()
            self.serve_waiting()
            watched = servers + [h.conn for h in self.heads] + [item.status_r for item in self.logins]
            try:
                ready, _, _ = select.select(watched, [], [], 0.1 if self.waiting else 0.5)
            except InterruptedError:
                ready = []
            self.reap()
            if self.stopping:
                break
            for sock in ready:
                if sock is self.telnet_server:
                    self.accept_telnet()
                elif sock is self.web_server:
                    self.accept_web()
                elif isinstance(sock, int):
                    for login in [item for item in self.logins if item.status_r == sock]:
                        self.logins.remove(login)  # over: the caller plays, or has gone
                        login.close()
                else:
                    head = next((h for h in self.heads if h.conn is sock), None)
                    if head is not None:
                        self.read_head(head)
        for sock in servers + [h.conn for h in self.heads + self.waiting]:
            sock.close()
        self.hang_up_all()
