"""The documentation against the programs: every setting, exit code, tool
command and launcher option the programs accept is in the sysop's guide and
in the manual page, and every one documented there is accepted.

What is accepted comes from the programs themselves: the door's settings
table and every environment read in the sources, the exit codes the sources
end with, the tool's own list of commands (its help, and its dispatch), and
the launcher's option parser.

    /usr/bin/python3 docs_test.py DODODE DODODE_TOOL
"""

import glob
import os
import re
import subprocess
import sys

TOOL = sys.argv[2]
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
failures = []


def read(rel):
    with open(os.path.join(ROOT, rel), encoding="utf-8") as f:
        return f.read()


def sources(pattern):
    return {p: open(p, encoding="utf-8").read() for p in glob.glob(os.path.join(ROOT, pattern), recursive=True)}


def same(what, accepted, documented, where):
    accepted, documented = set(accepted), set(documented)
    if accepted - documented:
        failures.append("%s accepted but not documented in %s: %s" % (what, where, sorted(accepted - documented)))
    if documented - accepted:
        failures.append("%s documented in %s but not accepted: %s" % (what, where, sorted(documented - accepted)))


def markdown_section(text, heading):
    """The body of the '## heading' section, up to the next heading of its level."""
    m = re.search(r"^## %s\n(.*?)(?=^## |\Z)" % re.escape(heading), text, re.M | re.S)
    if not m:
        failures.append("no section '## %s'" % heading)
        return ""
    return m.group(1)


def man_section(text, name):
    m = re.search(r"^\.SH %s\n(.*?)(?=^\.SH |\Z)" % re.escape(name), text, re.M | re.S)
    if not m:
        failures.append("no .SH %s" % name)
        return ""
    return m.group(1)


def first_cells(section):
    """The first column of each row of the markdown tables in a section."""
    return [line.split("|")[1] for line in section.splitlines()
            if line.startswith("|") and not line.startswith("|---") and line.count("|") > 2]


def tagged_terms(man_text):
    """The terms of .TP paragraphs: the line after each .TP, font requests dropped."""
    lines = man_text.splitlines()
    terms = []
    for i, line in enumerate(lines[:-1]):
        if line == ".TP":
            terms.append(re.sub(r'\\f[BIRP]|\\-|"', lambda m: "-" if m.group(0) == "\\-" else "",
                                re.sub(r"^\.(B|I|BR|BI|IR|RB|RI|IB) ", "", lines[i + 1])))
    return terms


GUIDE = read("docs/sysop-guide.md")
README = read("README.md")
DOOR_MAN = read("docs/dodode.1")
TOOL_MAN = read("docs/dodode-tool.1")
LAUNCHER_MAN = read("docs/dodode-telnetd.1")
TOOLS = sources("src/tool/*.cpp")
SRC = {p: t for p, t in sources("src/**/*.cpp").items() if p not in TOOLS}


def check_settings():
    table = re.search(r"const DoorSetting door_settings\[\] = \{(.*?)\n\};", read("src/os/settings.cpp"), re.S)
    settings = set(re.findall(r'^\s*\{"([A-Z_0-9]+)",', table.group(1), re.M)) if table else set()
    if not settings:
        failures.append("no settings table in src/os/settings.cpp")
    # Every variable the door reads is in the table.
    read_by_door = set()
    for text in SRC.values():
        read_by_door |= set(re.findall(r'(?:getenv|system_env)\("([A-Z_0-9]+)"\)', text))
    missing = read_by_door - settings
    if missing:
        failures.append("the door reads %s, which the settings table lacks" % sorted(missing))

    rows = first_cells(markdown_section(GUIDE, "Settings"))
    same("door settings", settings, {n for cell in rows for n in re.findall(r"`([A-Z_0-9]+)`", cell)},
         "the guide's Settings table")
    env = man_section(DOOR_MAN, "ENVIRONMENT")
    same("door settings", settings, {n for t in tagged_terms(env) for n in re.findall(r"[A-Z][A-Z_0-9]+", t)},
         "dodode(1) ENVIRONMENT")
    # A DODODE_ name anywhere in the documents is a setting (CMake's -D options
    # aside), or, in the README's part for developers, one the tests and
    # scripts read.
    for_developers = set()
    for text in list(sources("tests/**/*.cpp").values()) + list(sources("tests/*.py").values()) + \
            list(sources("tools/*.sh").values()) + list(sources("bench/*").values()):
        for_developers |= set(re.findall(r"(?:getenv\(|environ(?:\.get\(|\[)|\$\{?)\"?(DODODE_[A-Z_0-9]+)", text))
    for name, text in (("README.md", README), ("the guide", GUIDE), ("dodode(1)", DOOR_MAN),
                       ("dodode-tool(1)", TOOL_MAN), ("dodode-telnetd(1)", LAUNCHER_MAN)):
        named = set(re.findall(r"(?<![-A-Z_])DODODE_[A-Z_0-9]+", text))
        if name == "README.md":
            named -= for_developers
        if named - settings:
            failures.append("%s names %s, which the door does not read" % (name, sorted(named - settings)))

    # The tool's own environment.
    tool_reads = set()
    for text in TOOLS.values():
        tool_reads |= set(re.findall(r'(?:getenv|system_env)\("([A-Z_0-9]+)"\)', text))
    tool_env = {n for t in tagged_terms(man_section(TOOL_MAN, "ENVIRONMENT")) for n in re.findall(r"[A-Z][A-Z_]+", t)}
    missing = tool_reads - tool_env
    if missing:
        failures.append("dodode-tool reads %s, not in dodode-tool(1) ENVIRONMENT" % sorted(missing))
    for n in tool_reads:
        if "`%s`" % n not in markdown_section(GUIDE, "The sysop tool"):
            failures.append("dodode-tool reads %s, not in the guide's sysop tool section" % n)


def numbers(text):
    return {int(n) for n in re.findall(r"\b(\d+)\b", text)}


def check_exit_codes():
    codes = set()
    for path, text in SRC.items():
        codes |= {int(n) for n in re.findall(r"process_halt\((\d+)\)", text)}
        codes |= {int(n) for n in re.findall(r"halt_after\(\d+, (\d+)\)", text)}
        if path.endswith("os/process.cpp"):
            codes |= {int(n) for n in re.findall(r"constexpr int error_\w+ = (\d+);", text)}
    same("door exit codes", codes, {n for cell in first_cells(markdown_section(GUIDE, "Exit codes"))
                                    for n in numbers(cell)}, "the guide's Exit codes table")
    same("door exit codes", codes, {n for t in tagged_terms(man_section(DOOR_MAN, "EXIT STATUS")) for n in numbers(t)},
         "dodode(1) EXIT STATUS")

    tool_codes = set()
    for text in TOOLS.values():
        tool_codes |= {int(n) for n in re.findall(r"constexpr int exit_\w+ = (\d+);", text)}
    same("tool exit codes", tool_codes, {n for t in tagged_terms(man_section(TOOL_MAN, "EXIT STATUS"))
                                         for n in numbers(t)}, "dodode-tool(1) EXIT STATUS")
    said = re.search(r"The tool's exit codes: (.*?)(?:\n\n|\Z)", GUIDE, re.S)
    same("tool exit codes", tool_codes, set(int(n) for n in re.findall(r"(?:^|, )(\d+) ", said.group(1)))
         if said else set(), "the guide's sentence on the tool's exit codes")


def check_tool_commands():
    shown = subprocess.run([TOOL, "help"], capture_output=True, text=True)
    listed = set(re.findall(r"^(?:usage:)?\s*dodode-tool (\w+)", shown.stdout, re.M)) | {"help"}
    dispatched = set()
    for text in TOOLS.values():
        dispatched |= set(re.findall(r'command == "(\w+)"', text))
    same("tool commands", dispatched, listed, "dodode-tool help")

    same("tool commands", listed, re.findall(r"^\| `dodode-tool (\w+)", markdown_section(GUIDE, "The sysop tool"),
                                             re.M), "the guide's sysop tool table")
    same("tool commands", listed, re.findall(r"^\.B dodode-tool (\w+)", man_section(TOOL_MAN, "SYNOPSIS"), re.M),
         "dodode-tool(1) SYNOPSIS")
    see_also = re.search(r"its commands\n(.*?)\)", man_section(DOOR_MAN, "SEE ALSO"), re.S)
    same("tool commands", listed, re.findall(r"^\.BR (\w+) ", see_also.group(1), re.M) if see_also else [],
         "dodode(1) SEE ALSO")
    # Documented is accepted: the tool knows each command by its name.
    for command in sorted(listed):
        ran = subprocess.run([TOOL, command], capture_output=True, text=True)
        if "unknown command" in ran.stderr:
            failures.append("dodode-tool %s: %s" % (command, ran.stderr.strip()))


def check_launcher_options():
    options = set(re.findall(r'add_argument\("(--[a-z0-9-]+)"', read("tools/dodode_launcher/main.py")))
    man = {t.split()[0] for t in tagged_terms(man_section(LAUNCHER_MAN, "OPTIONS")) if t.startswith("--")}
    same("launcher options", options, man, "dodode-telnetd(1) OPTIONS")
    guide = set(re.findall(r"`(--[a-z0-9-]+)", markdown_section(GUIDE, "Try it over telnet or in a browser")))
    same("launcher options", options, guide, "the guide's Try it over telnet or in a browser")


def main():
    check_settings()
    check_exit_codes()
    check_tool_commands()
    check_launcher_options()
    if failures:
        for f in failures:
            print("FAIL: " + f)
        sys.exit(1)
    print("documentation: ok")


if __name__ == "__main__":
    main()
