"""What every room of the launcher shares: its log line, the one way to
send, and the exceptions that end a caller's connection."""
import sys


def log(message):
    sys.stderr.write("dodode-telnetd: %s\n" % message)
    sys.stderr.flush()


def send(conn, data):
    """Sends as it is: our own IAC commands, and texts already made safe."""
    conn.sendall(data)


class Gone(Exception):
    pass


class Refused(Gone):
    """The launcher lets a caller go; the words are told to the caller."""
