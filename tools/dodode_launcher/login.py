"""A caller's login, in the process forked for it: the prompt, the choice
of character, then the door in this process's place."""
import fcntl
import os
import select
import signal
import time

from .admission import LOGIN_GRACE_SECONDS
from .common import Gone, Refused, log


MAX_LISTED = 40           # characters shown at the prompt; more can still be chosen by number
LOGIN_IDLE_SECONDS = 30   # a caller who types nothing for this long is let go,
LOGIN_TIME_FACTOR = 3     # and so is one who has not chosen in three times that
MAX_TRIES = 3
MAX_LOGIN_BYTES = 4096    # everything a caller may send before choosing
AFTER_ENTER_SECONDS = 0.2  # the LF or NUL of the caller's Enter, and stray type-ahead
EVICTED = "Others are waiting for a node; try again later."


class Caller:
    """The login prompt's side of a caller's link, telnet or WebSocket."""

    def __init__(self, link, idle_seconds, evict_fd=None):
        self.link = link
        self.evict_fd = evict_fd  # readable once the listener wants this node for a newer caller
        self.pending = bytearray()
        self.received = 0
        self.after_cr = False
        self.idle_seconds = idle_seconds
        self.login_seconds = idle_seconds * LOGIN_TIME_FACTOR
        self.deadline = time.monotonic() + self.login_seconds
        self.typed_at = time.monotonic()  # negotiation and pings alone are no typing
        # The listener gives a login its grace from the start of the login; on
        # a loaded machine the prompt may reach the caller late, so a request
        # to make room waits until the caller has had the grace since then.
        self.evictable_at = time.monotonic() + LOGIN_GRACE_SECONDS

    def prompt_shown(self):
        self.evictable_at = time.monotonic() + LOGIN_GRACE_SECONDS

    def read_byte(self):
        while not self.pending:
            now = time.monotonic()
            if now >= self.deadline:
                raise Refused("No choice in %g seconds; goodbye." % self.login_seconds)
            if now >= self.typed_at + self.idle_seconds:
                raise Refused("Nothing typed for %g seconds; goodbye." % self.idle_seconds)
            left = min(self.deadline, self.typed_at + self.idle_seconds) - now
            watched = [self.link.conn]
            if self.evict_fd is not None:
                if now >= self.evictable_at:
                    watched.append(self.evict_fd)
                else:
                    left = min(left, self.evictable_at - now)
            ready, _, _ = select.select(watched, [], [], left)
            # What the caller typed is taken first: a choice already made is kept.
            if self.evict_fd in ready and self.link.conn not in ready:
                raise Refused(EVICTED)
            if not ready:
                continue
            count, typed = self.link.receive()
            self.received += count
            if self.received > MAX_LOGIN_BYTES:
                raise Refused("Too much sent before choosing; goodbye.")
            if typed:
                self.typed_at = time.monotonic()
            self.pending += typed
        b = self.pending[0]
        del self.pending[0]
        return b

    def read_line(self, limit):
        """Digits and letters up to limit, echoed; Backspace/DEL erase."""
        line = bytearray()
        while True:
            b = self.read_byte()
            # Enter is CR, CR LF, CR NUL or a bare LF, depending on the client.
            after_cr, self.after_cr = self.after_cr, b == 0x0D
            if after_cr and b in (0x0A, 0x00):
                continue
            if b in (0x0D, 0x0A):
                self.link.send(b"\r\n")
                return line.decode("ascii")
            if b in (0x08, 0x7F):
                if line:
                    line.pop()
                    self.link.send(b"\b \b")
            elif (0x30 <= b <= 0x39 or 0x41 <= (b & 0xDF) <= 0x5A) and len(line) < limit:
                line.append(b)
                self.link.send(bytes([b]))

    def settle(self):
        """Swallows the rest of the Enter (LF or NUL) and any type-ahead,
        so the door starts on a quiet line."""
        end = time.monotonic() + AFTER_ENTER_SECONDS
        while True:
            left = end - time.monotonic()
            if left <= 0:
                return
            ready, _, _ = select.select([self.link.conn], [], [], left)
            if ready:
                self.link.receive()


def choose_character(caller, game, node):
    """The chosen (record index, name), or None when the caller leaves."""
    link = caller.link
    link.start()
    link.send(b"\r\n Kelmoor Casino - node %d\r\n\r\n" % node)
    for _ in range(MAX_TRIES):
        characters = game.characters()
        if not characters:
            link.send(b" PLAYER.DAT holds no characters.\r\n")
            return None
        for number, (_, name) in enumerate(characters[:MAX_LISTED], 1):
            link.send(b" %3d  " % number + link.name(name) + b"\r\n")
        if len(characters) > MAX_LISTED:
            link.send(b"      ... and %d more\r\n" % (len(characters) - MAX_LISTED))
        link.send(b"\r\n Play which character (1-%d, Q to leave)? " % len(characters))
        caller.prompt_shown()
        answer = caller.read_line(6).upper()
        if answer == "Q":
            return None
        if answer.isdigit() and 1 <= int(answer) <= len(characters):
            caller.settle()
            return characters[int(answer) - 1]
        link.send(b"\r\n No such character.\r\n\r\n")
    return None


def serve_connection(link, options, node, login):
    """Runs in the forked child: the login, then the door on the link (the
    exec of the door for telnet, the door and its relay for WebSocket).
    login is the child's ends of its two pipes to the listener: the one it
    reads a request to make room from, and the one whose closing tells the
    listener the login is over."""
    for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGCHLD, signal.SIGPIPE, signal.SIGHUP):
        signal.signal(sig, signal.SIG_DFL)
    os.setsid()  # the launcher's terminal and its Ctrl-C are not the door's
    evict_fd, status_fd = login
    try:
        link.conn.settimeout(30)  # a caller who stops reading cannot hold us
        caller = Caller(link, options.login_idle, evict_fd)
        chosen = choose_character(caller, options.game, node)
        os.close(evict_fd)
        os.close(status_fd)  # no longer a login the listener may end for a newer caller
        if chosen is None:
            link.send(b"\r\n Goodbye.\r\n")
            link.close()
            return 0
        record_index, name = chosen
        options.game.write_drop_file(node, record_index)
    except Refused as e:
        log("node %d: %s" % (node, e))
        link.refuse(str(e))
        return 0
    except (Gone, OSError) as e:
        log("node %d: %s" % (node, e))
        link.lose()
        return 0
    return link.hand_over(options, node)


def start_door(conn, options, node, telnet=True):
    """Becomes the door on conn: a telnet caller's socket, or the door's end
    of a WebSocket caller's relay (plain bytes, code page 437)."""
    conn.setblocking(True)
    # Above 2, so it survives standard input/output going to /dev/null;
    # F_DUPFD gives a descriptor that stays open across exec.
    fd = fcntl.fcntl(conn.fileno(), fcntl.F_DUPFD, 3)
    null = os.open(os.devnull, os.O_RDWR)
    # Not a terminal: the door keeps its local screen in memory (dodode-tool
    # watch shows it) instead of drawing on the launcher's terminal.
    os.dup2(null, 0)
    os.dup2(null, 1)
    env = dict(os.environ)
    env["DODODE_LINK"] = "fd:%d" % fd
    env["DODODE_TELNET"] = "on" if telnet else "off"
    # The login's Enter was taken here, and no BBS relay can forward it
    # late: the door keeps every key from its first moment.
    env["DODODE_RELAY"] = "off"
    env.pop("DODODE_CHARSET", None)  # the login prompt and the door must agree
    if options.utf8 and telnet:
        env["DODODE_CHARSET"] = "utf8"
    args = [options.dodode, options.game_dir, str(node)]
    if options.entry_question:
        args.append("/X")
    try:
        os.execve(options.dodode, args, env)
    except OSError as e:
        log("node %d: cannot start %s: %s" % (node, options.dodode, e))
        os.write(fd, b"\r\n The casino is closed just now.\r\n")
