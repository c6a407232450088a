"""The game directory as the launcher sees it, through the door's own code:
dodode-tool launch answers in JSON for the characters, which of them are
in the casino and the free nodes, and writes the drop file. The launcher
keeps no copy of the record format, the lock and socket names, the
DOS-name search or the drop file's lines."""
import json
import os
import subprocess

TOOL_SECONDS = 10  # it reads one file and knocks on a few sockets


def find_tool(dodode):
    """dodode-tool beside the door program (the build directory, or bin/
    when installed), else the first on PATH."""
    candidates = [os.path.join(os.path.dirname(dodode), "dodode-tool")]
    candidates += [os.path.join(d, "dodode-tool") for d in os.environ.get("PATH", "").split(os.pathsep) if d]
    for candidate in candidates:
        if os.access(candidate, os.X_OK):
            return os.path.abspath(candidate)
    return None


class GameFiles:
    def __init__(self, tool, directory):
        self.tool = tool
        self.directory = directory

    def ask(self, *args):
        """The tool's JSON answer; OSError with its own words when it fails."""
        try:
            done = subprocess.run([self.tool, "launch", self.directory] + list(args) + ["--json"],
                                  stdin=subprocess.DEVNULL, capture_output=True, timeout=TOOL_SECONDS)
        except subprocess.TimeoutExpired:
            raise OSError("dodode-tool launch did not answer in %d seconds" % TOOL_SECONDS) from None
        if done.returncode != 0:
            words = done.stderr.decode("utf-8", "replace").strip().splitlines()
            raise OSError(words[0] if words else "dodode-tool launch ended with code %d" % done.returncode)
        try:
            return json.loads(done.stdout)
        except ValueError:
            raise OSError("dodode-tool launch gave no JSON") from None

    def characters(self):
        """(record index from 0, name in code page 437) of every named
        record not in the casino on another node."""
        answer = self.ask("--nodes", "1")
        return [(c["record"] - 1, bytes.fromhex(c["cp437"])) for c in answer["characters"] if not c["in_casino"]]

    def free_nodes(self, nodes):
        """The nodes of 1 to nodes where no door runs, whoever started it
        (a BBS sharing the game directory, a door still ending)."""
        return self.ask("--nodes", str(nodes))["free_nodes"]

    def write_drop_file(self, node, record_index):
        self.ask("--drop-file", str(node), "--record", str(record_index + 1))


def printable(text):
    """A name as a terminal may get it: no byte that moves the cursor or
    ends a line."""
    return bytes(b if b >= 0x20 and b != 0x7F else 0x20 for b in text)
