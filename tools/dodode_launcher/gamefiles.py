"""The game directory as the launcher sees it: the characters, who is in
the casino, the busy nodes and the drop file."""
import fcntl
import os
import socket
import stat


RECORD_SIZE = 236
NAME_ROOM = 108           # name characters lie at offsets 1..108
MAX_RECORDS = 32767       # the drop file's record index is a 16-bit count


def dos_file(directory, name):
    """The path the door itself opens for a DOS file name: the exact name,
    else the first name (sorted) that differs only in letter case."""
    exact = os.path.join(directory, name)
    if os.path.lexists(exact):
        return exact
    try:
        entries = sorted(os.listdir(directory))
    except OSError:
        return exact
    for entry in entries:
        if entry.upper() == name.upper():
            return os.path.join(directory, entry)
    return exact


def character_in_casino(directory, record_index):
    """True while a door plays the character (record index from 0): the door
    holds a write lock on .dodode/record-<index + 1>.lock for its whole visit.
    The lock is only looked at (F_GETLK), never taken, so a door that starts
    meanwhile is not turned away."""
    import struct
    path = os.path.join(directory, ".dodode", "record-%d.lock" % (record_index + 1))
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC)
    except OSError:
        return False  # no door has played it, or not ours to see: the door still refuses a second visit
    try:
        layout = "hhqqi4x"  # struct flock: type, whence, start, len, pid
        answer = fcntl.fcntl(fd, fcntl.F_GETLK, struct.pack(layout, fcntl.F_WRLCK, os.SEEK_SET, 0, 0, 0))
        return struct.unpack(layout, answer)[0] != fcntl.F_UNLCK
    except OSError:
        return False
    finally:
        os.close(fd)


def read_characters(directory):
    """(record index from 0, name bytes) for every record with a name that
    is not in the casino on another node."""
    path = dos_file(directory, "PLAYER.DAT")
    fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK)  # a FIFO in its place must not hang us
    with os.fdopen(fd, "rb") as f:
        if not stat.S_ISREG(os.fstat(fd).st_mode):
            return []
        data = f.read(MAX_RECORDS * RECORD_SIZE)
    characters = []
    for index in range(len(data) // RECORD_SIZE):
        record = data[index * RECORD_SIZE:(index + 1) * RECORD_SIZE]
        length = min(record[0], NAME_ROOM)
        name = record[1:1 + length]
        if name.strip(b" \0") and not character_in_casino(directory, index):
            characters.append((index, name))
    return characters


def drop_file_line(text):
    """A drop file line cannot hold the bytes that end lines or the text."""
    return bytes(b if b >= 0x20 and b != 0x7F else 0x20 for b in text)


def write_drop_file(directory, node, record_index, name):
    lines = [str(record_index).encode(), b"3", b"NO", b"", b"", drop_file_line(name),
             b"", b"", b"1", b"38400", b""]
    body = b"".join(line + b"\r\n" for line in lines)
    path = dos_file(directory, "INFO.%d" % node)
    temp = os.path.join(directory, ".INFO.%d.%d.tmp" % (node, os.getpid()))
    fd = os.open(temp, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW, 0o644)
    try:
        os.write(fd, body)
        os.fsync(fd)
    finally:
        os.close(fd)
    os.replace(temp, path)  # a door starting on this node never sees half a file


def door_answers(run_dir, name):
    """True when a door listens on the control socket run_dir/name now."""
    probe = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    probe.setblocking(False)
    dir_fd = None
    try:
        path = os.path.join(run_dir, name)
        if len(path.encode()) >= 100:  # too long for a socket address: through the directory
            dir_fd = os.open(run_dir, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
            path = "/proc/self/fd/%d/%s" % (dir_fd, name)
        probe.connect(path)
        return True
    except BlockingIOError:
        return True  # its backlog is full, but it listens
    except OSError:
        return False  # nobody listens: a socket left by a door that was killed
    finally:
        probe.close()
        if dir_fd is not None:
            os.close(dir_fd)


def node_busy(directory, node):
    """True when a door is running on the node, whoever started it: each
    door's control socket .dodode/node-N.PID.sock answers while it lives."""
    run_dir = os.path.join(directory, ".dodode")
    prefix = "node-%d." % node
    try:
        names = os.listdir(run_dir)
    except OSError:
        return False  # no door has ever run here
    for name in names:
        pid = name[len(prefix):-len(".sock")]
        if not (name.startswith(prefix) and name.endswith(".sock") and pid.isdigit()):
            continue
        try:
            if not stat.S_ISSOCK(os.lstat(os.path.join(run_dir, name)).st_mode):
                continue
        except OSError:
            continue
        if door_answers(run_dir, name):
            return True
    return False
