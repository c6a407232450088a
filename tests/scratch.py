"""What the script tests share about running at all: the exit code that
tells ctest a test could not run (declared as its SKIP_RETURN_CODE), and
scratch directories that another user may reach.

A TMPDIR made by `mktemp -d` is 0700: a path under it that a test hands to
another user (the user nobody, a service's dynamic user) cannot be reached
by that user, whatever the modes below it.
"""
import os
import stat
import sys
import tempfile

SKIP = 77


def skip(why):
    """Ends the test as skipped, saying why on standard output."""
    print("SKIP: %s" % why)
    sys.stdout.flush()
    sys.exit(SKIP)


def others_may_pass(path):
    """Every directory from / down to path lets other users through."""
    path = os.path.abspath(path)
    while True:
        try:
            if not os.stat(path).st_mode & stat.S_IXOTH:
                return False
        except OSError:
            return False
        if path == "/":
            return True
        path = os.path.dirname(path)


def shared_temp_dir(prefix):
    """A new directory, mode 0755, that every user may pass through: under
    TMPDIR when others may reach it, else under /tmp; the test is skipped
    when neither may be reached. The caller removes it."""
    for base in (tempfile.gettempdir(), "/tmp"):
        if others_may_pass(base):
            made = tempfile.mkdtemp(prefix=prefix, dir=base)
            os.chmod(made, 0o755)
            return made
    skip("no scratch directory another user may reach: neither %s nor /tmp lets others through"
         % tempfile.gettempdir())


def module(name, package):
    """The Python module name, or a skip naming the Debian package that has it."""
    try:
        return __import__(name)
    except ImportError:
        skip("the Python module %s is not installed (Debian package %s; tools/setup.sh installs it)" % (name, package))


def program(name, package):
    """The path of a program on PATH, or a skip naming its Debian package."""
    import shutil
    path = shutil.which(name)
    if not path:
        skip("%s is not installed (Debian package %s; tools/setup.sh installs it)" % (name, package))
    return path
