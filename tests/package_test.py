"""The Debian package a sysop installs with apt: built by cpack from this
build directory, then checked as Debian's tools see it and installed.

Checks the control fields (version, the build machine's architecture,
dependencies from the binaries and python3), the exact file list with owners
and modes, the gzipped manual pages, and that lintian finds no error. Then
installs it with dpkg into a scratch root (never the machine itself), runs
the installed dodode (usage screen), dodode-tool demo and the telnet
launcher with the door beside it, verifies the systemd unit with
systemd-analyze, and removes and purges the package, which must leave the
scratch root as it was.

    /usr/bin/python3 package_test.py DODODE DODODE_TOOL
"""
import glob
import grp
import gzip
import os
import pwd
import re
import shlex
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from pty_door import PtyDoor  # noqa: E402
import scratch  # noqa: E402

DODODE = os.path.abspath(sys.argv[1])
BUILD_DIR = os.path.dirname(DODODE)
UNIT = "dodode-telnetd.service"
# Where the service keeps its game directory: a dynamic user's state lives
# in /var/lib/private, and /var/lib/dodode-telnetd links to it.
STATE_DIR = "var/lib/private/dodode-telnetd"
STATE_LINK = "var/lib/dodode-telnetd"
ENABLE_LINK = "etc/systemd/system/multi-user.target.wants/" + UNIT

EXECUTABLES = {"usr/bin/dodode", "usr/bin/dodode-tool", "usr/bin/dodode-telnetd"}
MANUAL_PAGES = {"usr/share/man/man1/dodode.1.gz", "usr/share/man/man1/dodode-tool.1.gz",
                "usr/share/man/man1/dodode-telnetd.1.gz"}
EXPECTED_FILES = EXECUTABLES | MANUAL_PAGES | {
    "usr/share/doc/dodode/copyright", "usr/share/doc/dodode/changelog.gz",
    "usr/share/doc/dodode/sysop-guide.md", "usr/share/doc/dodode/main-area.png",
    "usr/share/doc/dodode/slot-machine.png",
    "lib/systemd/system/" + UNIT, "etc/default/dodode-telnetd",
    "usr/share/dodode/web/index.html", "usr/share/dodode/web/page.css", "usr/share/dodode/web/page.js",
    "usr/share/dodode/web/xterm.css", "usr/share/dodode/web/xterm.js"} | {
    "usr/share/dodode/dodode_launcher/%s.py" % room for room in (
        "__init__", "admission", "common", "gamefiles", "http", "listener", "login", "main", "pages", "relay",
        "telnet", "websocket")}
CONFFILES = ["/etc/default/dodode-telnetd"]


def fail(message):
    sys.stderr.write("FAIL: %s\n" % message)
    sys.exit(1)


def run(args, timeout=120, **kw):
    return subprocess.run(args, stdin=subprocess.DEVNULL, capture_output=True, timeout=timeout, **kw)


def text(result):
    return (result.stdout + result.stderr).decode(errors="replace")


def needed(program, package):
    path = shutil.which(program)
    if not path:
        scratch.skip("%s is not installed (Debian package %s; tools/setup.sh installs it)" % (program, package))
    return path


def project_version():
    with open(os.path.join(BUILD_DIR, "CMakeCache.txt")) as f:
        for line in f:
            if line.startswith("CMAKE_PROJECT_VERSION:"):
                return line.split("=", 1)[1].strip()
    fail("no CMAKE_PROJECT_VERSION in %s/CMakeCache.txt" % BUILD_DIR)


# ---- the package as built ---------------------------------------------------

def build_package(work):
    out = os.path.join(work, "out")
    made = run([needed("cpack", "cmake"), "-G", "DEB", "--config", os.path.join(BUILD_DIR, "CPackConfig.cmake"),
                "-B", out], timeout=240)
    if made.returncode != 0:
        fail("cpack failed:\n%s" % text(made))
    debs = glob.glob(os.path.join(out, "*.deb"))
    if len(debs) != 1:
        fail("cpack made %r, not one .deb" % debs)
    return debs[0]


def check_control(deb, version):
    arch = run(["dpkg", "--print-architecture"]).stdout.decode().strip()
    if os.path.basename(deb) != "dodode_%s_%s.deb" % (version, arch):
        fail("the package is named %s, not dodode_%s_%s.deb" % (os.path.basename(deb), version, arch))
    fields = {}
    for name in ("Package", "Version", "Architecture", "Depends", "Section", "Maintainer", "Description"):
        fields[name] = run(["dpkg-deb", "-f", deb, name]).stdout.decode().strip()
    want = {"Package": "dodode", "Version": version, "Architecture": arch}
    for name, value in want.items():
        if fields[name] != value:
            fail("the package's %s is %r, not %r" % (name, fields[name], value))
    depends = [d.strip().split(" ")[0] for d in fields["Depends"].split(",")]
    # python3 for the launcher, fonts-pc for its web page; the
    # C and C++ run-time libraries come from the binaries, so they say the
    # shared-library dependencies were computed.
    for package in ("python3", "fonts-pc", "libc6", "libstdc++6"):
        if package not in depends:
            fail("the package does not depend on %s: Depends: %s" % (package, fields["Depends"]))
    for name in ("Section", "Maintainer", "Description"):
        if not fields[name]:
            fail("the package has no %s field" % name)
    conffiles = run(["dpkg-deb", "--ctrl-tarfile", deb])
    listed = subprocess.run(["tar", "-xOf", "-", "./conffiles"], input=conffiles.stdout, capture_output=True)
    if listed.stdout.decode().split() != CONFFILES:
        fail("the package's conffiles are %r, not %r" % (listed.stdout.decode().split(), CONFFILES))


def check_contents(deb):
    listing = run(["dpkg-deb", "--contents", deb]).stdout.decode().splitlines()
    files = {}
    for line in listing:
        mode, owner, _size, _date, _time, path = line.split(None, 5)
        if owner != "root/root":
            fail("%s belongs to %s, not root/root" % (path, owner))
        if not mode.startswith("d"):
            files[path[2:] if path.startswith("./") else path] = mode
    if set(files) != EXPECTED_FILES:
        fail("the package's files differ from the expected ones:\n  extra: %s\n  missing: %s"
             % (sorted(set(files) - EXPECTED_FILES), sorted(EXPECTED_FILES - set(files))))
    for path, mode in files.items():
        want = "-rwxr-xr-x" if path in EXECUTABLES else "-rw-r--r--"
        if mode != want:
            fail("%s has mode %s, not %s" % (path, mode, want))


def check_lintian(deb):
    lintian = needed("lintian", "lintian")
    checked = run([lintian, "--fail-on", "error", deb], timeout=240)
    found = [line for line in text(checked).splitlines() if re.match(r"[EWI]: ", line)]
    errors = [line for line in found if line.startswith("E: ")]
    if checked.returncode != 0 or errors:
        fail("lintian reports errors (exit %d):\n%s" % (checked.returncode, text(checked)))
    for line in found:
        print("lintian: %s" % line)


# ---- installed in a scratch root ---------------------------------------------

def scratch_root(work, deb):
    """A root with a dpkg database that holds the packages the .deb depends on
    as this machine has them, so dpkg checks the dependencies for real."""
    root = os.path.join(work, "root")
    admin = os.path.join(root, "var", "lib", "dpkg")
    for d in ("info", "updates", "triggers"):
        os.makedirs(os.path.join(admin, d))
    # Directories a real system has before the package comes.
    os.makedirs(os.path.join(root, os.path.dirname(ENABLE_LINK)))
    os.makedirs(os.path.join(root, os.path.dirname(STATE_DIR)))
    depends = run(["dpkg-deb", "-f", deb, "Depends"]).stdout.decode()
    stanzas = []
    for dep in depends.split(","):
        name = dep.strip().split(" ")[0]
        shown = run(["dpkg-query", "-s", name])
        if shown.returncode != 0:
            fail("this machine lacks %s, which the package depends on" % name)
        stanzas.append(shown.stdout.decode().strip() + "\n")
        arch = run(["dpkg-query", "-W", "-f=${Package}:${Architecture}", name]).stdout.decode()
        for listed in (name, arch):
            open(os.path.join(admin, "info", listed + ".list"), "w").close()
    with open(os.path.join(admin, "status"), "w") as f:
        f.write("\n".join(stanzas))
    return root


def dpkg(root, *args):
    # Maintainer scripts run here, not chrooted, with DPKG_ROOT naming the
    # root: the scratch root has no shell of its own. Without root, fakeroot
    # lets dpkg give the files their owner as it thinks.
    wrapper = [] if os.geteuid() == 0 else [needed("fakeroot", "fakeroot")]
    # dpkg wants ldconfig and start-stop-daemon on PATH, which a user's lacks.
    env = dict(os.environ, PATH=os.environ.get("PATH", "/usr/bin:/bin") + ":/usr/sbin:/sbin")
    done = run(wrapper + ["dpkg", "--root=" + root, "--log=/dev/null", "--force-script-chrootless"] + list(args), env=env)
    if done.returncode != 0:
        fail("dpkg %s failed:\n%s" % (" ".join(args), text(done)))
    return done


def tree(root):
    """Every path below root but the dpkg database, with what it is."""
    found = set()
    for here, dirs, names in os.walk(root):
        rel = os.path.relpath(here, root)
        if rel == os.path.join("var", "lib", "dpkg") or rel.startswith(os.path.join("var", "lib", "dpkg") + os.sep):
            continue
        for name in dirs + names:
            path = os.path.join(here, name)
            kind = "link" if os.path.islink(path) else "dir" if os.path.isdir(path) else "file"
            found.add((os.path.relpath(path, root), kind))
    return found


def check_manual_pages(root, version):
    man = needed("man", "man-db")
    env = dict(os.environ, MANWIDTH="80", LC_ALL="C.UTF-8")
    for rel in sorted(MANUAL_PAGES):
        path = os.path.join(root, rel)
        with open(path, "rb") as f:
            head = f.read(10)
        # gzip -9n: no time stamp (bytes 4-7), best compression (byte 8 = 2).
        if head[:2] != b"\x1f\x8b" or head[4:8] != b"\0\0\0\0" or head[8] != 2:
            fail("%s is not gzipped with gzip -9n: %r" % (rel, head))
        with gzip.open(path, "rt", encoding="utf-8") as f:
            first = f.readline()
        if '"dodode %s"' % version not in first:
            fail("%s says %s; the package is version %s" % (rel, first.strip(), version))
        shown = run([man, "--warnings", "-l", path], env=env)
        if shown.returncode != 0 or shown.stderr.strip() or b"SYNOPSIS" not in shown.stdout:
            fail("man -l %s: exit %d\n%s" % (rel, shown.returncode, text(shown)))


def check_programs(root, work):
    bin_dir = os.path.join(root, "usr", "bin")
    door = PtyDoor(os.path.join(bin_dir, "dodode"), [])
    if not door.wait_for("USAGE:", 20) or not door.wait_for("KELMPATH", 20):
        fail("the installed dodode showed no usage screen:\n%s" % "\n".join(door.screen.display))
    code = door.wait_exit(10)
    if code != 0:
        fail("the installed dodode ended its usage screen with %r, not 0" % code)

    game = os.path.join(work, "game")
    tool = os.path.join(bin_dir, "dodode-tool")
    made = run([tool, "demo", game])
    listed = run([tool, "players", game])
    if made.returncode != 0 or b"Sir Aldric" not in listed.stdout:
        fail("the installed dodode-tool demo does not work:\n%s%s" % (text(made), text(listed)))
    check_launcher(root, work, game)


def settings(root):
    values = {}
    with open(os.path.join(root, "etc", "default", "dodode-telnetd")) as f:
        for line in f:
            m = re.match(r"([A-Z_]+)=(.*)$", line.strip())
            if m:
                values[m.group(1)] = m.group(2)
    for name, want in (("GAME_DIR", "/" + STATE_LINK), ("ADDRESS", "127.0.0.1")):
        if values.get(name) != want:
            fail("the settings file has %s=%r, not %r" % (name, values.get(name), want))
    return values


def unit_command(root, key, values):
    """The unit's command line for key as systemd runs it with the settings
    in values: ${NAME} is put in as it is, a word $NAME is split at blanks.
    Programs are taken from the scratch root."""
    with open(os.path.join(root, "lib", "systemd", "system", UNIT)) as f:
        lines = [l[len(key) + 1:].strip() for l in f if l.startswith(key + "=")]
    if len(lines) != 1:
        fail("the unit has %d %s lines, not one" % (len(lines), key))
    words = []
    for word in shlex.split(lines[0]):
        if re.fullmatch(r"\$[A-Z_]+", word):
            words += values[word[1:]].split()
        else:
            words.append(re.sub(r"\$\{([A-Z_]+)\}", lambda m: values[m.group(1)], word))
    bin_dir = os.path.join(root, "usr", "bin") + "/"
    return [w.replace("/usr/bin/", bin_dir) for w in words]


def service_user(work, game):
    """As root: a user id of the kind systemd hands a dynamic user, owning
    the game directory alone, for the launcher to run as; None otherwise."""
    if os.geteuid() != 0:
        return None
    uid = next(u for u in range(61999, 61184, -1) if not known_id(u))
    for here, dirs, names in os.walk(game):
        for name in [here] + [os.path.join(here, n) for n in dirs + names]:
            os.lchown(name, uid, uid)
    return uid


def known_id(uid):
    try:
        pwd.getpwuid(uid)
        return True
    except KeyError:
        pass
    try:
        grp.getgrgid(uid)
        return True
    except KeyError:
        return False


def check_launcher(root, work, game):
    """The unit's own command line, with the settings file's address and
    options: the installed launcher finds the installed door beside it and
    hands a caller over to it. Run as root, it runs as a user that owns
    nothing but the game directory, as the service does, and everything the
    door and the launcher leave there belongs to that user."""
    # Any free ports: the machine is shared. The web page too, from the
    # installed page files and the packages the package depends on.
    values = dict(settings(root), GAME_DIR=game, PORT="0", WEB_PORT="0")
    command = unit_command(root, "ExecStart", values)
    uid = service_user(work, game)

    def as_service():
        if uid is not None:
            os.setgroups([])
            os.setgid(uid)
            os.setuid(uid)
        os.umask(0o027)  # the unit's

    launcher = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                env={"PATH": "/usr/bin:/bin"}, preexec_fn=as_service)
    try:
        first = launcher.stdout.readline().decode()
        m = re.match(r"listening on ([0-9.]+):(\d+)$", first.strip())
        if not m:
            launcher.kill()
            fail("the installed launcher, started as %s, said %r, not where it listens:\n%s"
                 % (command, first, launcher.communicate()[1].decode(errors="replace")))
        web = re.match(r"web page on http://([0-9.]+):(\d+)/$", launcher.stdout.readline().decode().strip())
        if not web:
            launcher.kill()
            fail("the installed launcher did not serve its web page:\n%s"
                 % launcher.communicate()[1].decode(errors="replace"))
        with socket.create_connection((web.group(1), int(web.group(2))), timeout=10) as conn:
            conn.sendall(b"GET /xterm.js HTTP/1.1\r\nHost: %s:%s\r\n\r\n" % (web.group(1).encode(), web.group(2).encode()))
            page = b""
            while True:
                data = conn.recv(65536)
                if not data:
                    break
                page += data
        if not page.startswith(b"HTTP/1.1 200 OK") or b"window.Terminal" not in page:
            fail("the installed launcher's web page lacks its terminal: %r" % page[:200])
        seen = b""
        with socket.create_connection((m.group(1), int(m.group(2))), timeout=10) as conn:
            end = time.monotonic() + 30
            chosen = False
            while time.monotonic() < end and b"Greetings, Sir Aldric!" not in seen:
                conn.settimeout(max(0.1, end - time.monotonic()))
                try:
                    data = conn.recv(4096)
                except socket.timeout:
                    break
                if not data:
                    break
                seen = re.sub(rb"\x1b\[[0-9;]*[A-Za-z]", b"", seen + data)
                if not chosen and b"Play which character" in seen:
                    conn.sendall(b"1\r\n")
                    chosen = True
        if b"Greetings, Sir Aldric!" not in seen:
            fail("the installed launcher did not hand the caller to the installed door:\n%r" % seen[-2000:])
    finally:
        launcher.send_signal(signal.SIGTERM)
        try:
            launcher.wait(30)
        except subprocess.TimeoutExpired:
            launcher.kill()
            launcher.wait()
            fail("the installed launcher did not stop on SIGTERM")
    made = sorted(os.listdir(game))
    for wanted in ("DODODE.CFG", "INFO.1"):
        if wanted not in made:
            fail("the door's visit left no %s in the game directory: %s" % (wanted, made))
    if uid is not None:
        for here, dirs, names in os.walk(game):
            for name in dirs + names:
                path = os.path.join(here, name)
                if os.lstat(path).st_uid != uid:
                    fail("%s does not belong to the service's user" % path)


def check_unit(root, work):
    """systemd-analyze verify of the unit as installed; its programs are
    looked for in the scratch root (it names them by their /usr/bin paths)
    and so are the manual pages its Documentation names."""
    analyze = needed("systemd-analyze", "systemd")
    unit_dir = tempfile.mkdtemp(prefix="unit-", dir=work)
    try:
        with open(os.path.join(root, "lib", "systemd", "system", UNIT)) as f:
            unit = f.read()
        if not re.search(r"^DynamicUser=yes$", unit, re.M) or not re.search(r"^EnvironmentFile=-/etc/default/dodode-telnetd$", unit, re.M):
            fail("the unit runs without a user of its own or without the settings file:\n%s" % unit)
        with open(os.path.join(unit_dir, UNIT), "w") as f:
            f.write(unit.replace("/usr/bin/", os.path.join(root, "usr", "bin") + "/"))
        env = dict(os.environ, MANPATH=os.path.join(root, "usr", "share", "man"))
        verified = run([analyze, "verify", os.path.join(unit_dir, UNIT)], env=env)
        # It names what it ignores on standard error and still exits 0.
        if verified.returncode != 0 or verified.stderr.strip():
            fail("systemd-analyze verify does not accept the unit (exit %d):\n%s" % (verified.returncode, text(verified)))
    finally:
        shutil.rmtree(unit_dir)


def run_service(root):
    """What a sysop's `systemctl enable --now` leaves: the enable link, and
    the service's game directory behind the state link."""
    state = os.path.join(root, STATE_DIR)
    os.mkdir(state)  # systemd makes it (StateDirectory)
    # The first start makes the demo characters; later ones keep the file.
    players = os.path.join(state, "PLAYER.DAT")
    kept = None
    for start in ("first", "second"):
        command = unit_command(root, "ExecStartPre", {"GAME_DIR": state})
        done = run(command, env={"PATH": "/usr/bin:/bin", "GAME_DIR": state})
        if done.returncode != 0 or not os.path.isfile(players):
            fail("the unit's ExecStartPre on its %s start: exit %d, %s\n%s"
                 % (start, done.returncode, command, text(done)))
        with open(players, "rb") as f:
            data = f.read()
        if kept is not None and data != kept:
            fail("the unit's ExecStartPre changed PLAYER.DAT on its second start")
        kept = data
    os.makedirs(os.path.join(state, ".dodode"), mode=0o700)
    os.symlink("private/dodode-telnetd", os.path.join(root, STATE_LINK))
    os.symlink("/lib/systemd/system/" + UNIT, os.path.join(root, ENABLE_LINK))


def installed(root, rel):
    return os.path.lexists(os.path.join(root, rel))


def check_remove_and_purge(root, before):
    dpkg(root, "--remove", "dodode")
    for rel in EXECUTABLES | MANUAL_PAGES | {"lib/systemd/system/" + UNIT}:
        if installed(root, rel):
            fail("dpkg --remove left %s" % rel)
    for rel in ("etc/default/dodode-telnetd", STATE_DIR + "/PLAYER.DAT", STATE_LINK, ENABLE_LINK):
        if not installed(root, rel):
            fail("dpkg --remove took %s, which only a purge may take" % rel)
    dpkg(root, "--purge", "dodode")
    after = tree(root)
    if after != before:
        fail("the purge left the root changed:\n  left: %s\n  gone: %s"
             % (sorted(after - before), sorted(before - after)))
    status = run(["dpkg-query", "--admindir=" + os.path.join(root, "var", "lib", "dpkg"), "-W", "-f=${Status}", "dodode"])
    if status.returncode == 0 and status.stdout.strip() not in (b"", b"unknown ok not-installed"):
        fail("dpkg still knows dodode after the purge: %r" % status.stdout)
    left = glob.glob(os.path.join(root, "var", "lib", "dpkg", "info", "dodode.*"))
    if left:
        fail("the purge left dpkg's files %s" % left)


def main():
    needed("dpkg-deb", "dpkg")
    needed("dpkg-shlibdeps", "dpkg-dev")
    version = project_version()
    # As root the launcher runs as a user of its own, which must reach the
    # scratch root's programs.
    work = scratch.shared_temp_dir("dodode-package-") if os.geteuid() == 0 else tempfile.mkdtemp(prefix="dodode-package-")
    try:
        deb = build_package(work)
        check_control(deb, version)
        check_contents(deb)
        check_lintian(deb)
        root = scratch_root(work, deb)
        before = tree(root)
        dpkg(root, "--install", deb)
        check_manual_pages(root, version)
        check_programs(root, work)
        check_unit(root, work)
        run_service(root)
        check_remove_and_purge(root, before)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print("package: ok")


if __name__ == "__main__":
    main()
