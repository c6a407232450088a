"""What the listener counts for each address, and whom it lets go when a
list is full."""
import collections
import ipaddress
import os
import time


MAX_HEADS_PER_ADDRESS = 8  # a browser opens up to six connections at once
MAX_HEADS = 64
MAX_PAGE_SENDERS = 32
MAX_SENDERS_PER_ADDRESS = 8


def plain_address(host):
    """The address a connection came from, an IPv4-mapped one as IPv4."""
    address = ipaddress.ip_address(host.split("%", 1)[0])
    if address.version == 6 and address.ipv4_mapped:
        address = address.ipv4_mapped
    return address


def address_key(host):
    """Whom a per-address limit counts: the IPv4 address, or the /64 an
    IPv6 address belongs to (one host may hold a whole /64)."""
    address = plain_address(host)
    if address.version == 6:
        return str(ipaddress.ip_network((address, 64), strict=False))
    return str(address)


class Held:
    """Something one address holds while it lasts: an unfinished request, a
    page being sent, a login. Kept in lists in the order they came."""

    def __init__(self, holder, pid=None):
        self.holder = holder
        self.pid = pid


def oldest_of_most(items):
    """The item to drop when a list is full: the oldest of the address
    holding the most. An address that opens more only ever loses its own,
    and a newcomer always finds room."""
    counts = collections.Counter(item.holder for item in items)
    if not counts:
        return None
    most = max(counts.values())
    return next(item for item in items if counts[item.holder] == most)


class Login(Held):
    """A caller at the login prompt, in its own process: the listener's ends
    of the pipe it may be asked to make room on and of the one that closes
    when its login is over."""

    def __init__(self, holder, pid, evict_w, status_r):
        super().__init__(holder, pid)
        self.evict_w = evict_w
        self.status_r = status_r
        self.asked = False
        self.started = time.monotonic()

    def close(self):
        os.close(self.evict_w)
        os.close(self.status_r)


class Waiting:
    """A caller admitted in place of a login asked to make room: its node
    comes when that login's process ends."""

    def __init__(self, conn, peer, make_link, refuse):
        self.conn, self.peer, self.make_link, self.refuse = conn, peer, make_link, refuse
        self.holder = address_key(peer[0])
        self.deadline = time.monotonic() + WAIT_FOR_ROOM_SECONDS


BUSY = "All nodes are busy; try again later."
ADDRESS_FULL = "Your address holds as many nodes as it may; try again later."
WAIT_FOR_ROOM_SECONDS = 3
LOGIN_GRACE_SECONDS = 5
MAKE_ROOM_SECONDS = 10
