"""The documentation against the programs: every setting, exit code, tool
command and launcher option the programs accept is in the sysop's guide and
in the manual page, and every one documented there is accepted. The manual
pages, rendered by man at 80 columns, give each of those its own entry: no
two synopsis lines or tagged entries run together into one. The guide's
launch lines for the BBS packages start the door with settings it takes
(as `dodode-tool check` reads them) and arguments it accepts, and the tool
commands and options they name are the tool's.

What is accepted comes from the programs themselves: the door's settings
table and every environment read in the sources, the exit codes the sources
end with, the tool's own list of commands (its help, and its dispatch), and
the launcher's option parser.

    /usr/bin/python3 docs_test.py DODODE DODODE_TOOL
"""

import glob
import json
import os
import re
import shlex
import shutil
import tempfile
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
    return settings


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
    return listed


def book_kinds(table):
    """The words of one table of src/gamefiles/book_kinds.h."""
    m = re.search(r"\b%s\[\] = \{(.*?)\n\};" % table, read("src/gamefiles/book_kinds.h"), re.S)
    if not m:
        failures.append("no table %s in src/gamefiles/book_kinds.h" % table)
        return set()
    return set(re.findall(r'^\s*\{[\w:]+, "([\w-]+)"', m.group(1), re.M))


def check_book_kinds():
    """The guide's table of the log's events names every kind the door writes
    (and no other): the events in its first column, the places after
    `place` (, the reasons after `reason`: and the ends after `how`:."""
    rows = {}
    for line in markdown_section(GUIDE, "The casino's log").splitlines():
        cells = line.split("|")
        if line.startswith("|") and len(cells) > 3:
            rows[cells[1].strip().strip("`")] = cells[3]
    same("the log's events", book_kinds("book_events"), [k for k in rows if k not in ("event", "---")],
         "the guide's table of the log's events")

    def listed(event, after, until):
        m = re.search(re.escape(after) + "(.*?)" + re.escape(until), rows.get(event, ""))
        # A kind's own note, in brackets, may name fields.
        return re.findall(r"`([\w-]+)`", re.sub(r"\([^)]*\)", "", m.group(1))) if m else []
    same("the log's places", book_kinds("casino_places"), listed("gold", "`place` (", ")"),
         "the guide's gold row")
    same("the log's refusal reasons", book_kinds("refusal_kinds"), listed("refused", "`reason`:", ";"),
         "the guide's refused row")
    same("the log's end kinds", book_kinds("end_kinds"), listed("end", "`how`:", ";"),
         "the guide's end row")


def check_launcher_options():
    options = set(re.findall(r'add_argument\("(--[a-z0-9-]+)"', read("tools/dodode_launcher/main.py")))
    man = {t.split()[0] for t in tagged_terms(man_section(LAUNCHER_MAN, "OPTIONS")) if t.startswith("--")}
    same("launcher options", options, man, "dodode-telnetd(1) OPTIONS")
    guide = set(re.findall(r"`(--[a-z0-9-]+)", markdown_section(GUIDE, "Try it over telnet or in a browser")))
    same("launcher options", options, guide, "the guide's Try it over telnet or in a browser")
    return options


MAN_PAGES = {"dodode": "docs/dodode.1", "dodode-tool": "docs/dodode-tool.1", "dodode-telnetd": "docs/dodode-telnetd.1"}


def rendered(rel):
    """The page as man shows it on an 80-column terminal, as plain lines."""
    man = shutil.which("man")
    if not man:
        failures.append("man is not installed (Debian package man-db); cannot render %s" % rel)
        return []
    env = dict(os.environ, MANWIDTH="80", MAN_KEEP_FORMATTING="0", LC_ALL="C.UTF-8")
    shown = subprocess.run([man, "--warnings", "-l", os.path.join(ROOT, rel)], capture_output=True, env=env)
    if shown.returncode != 0 or shown.stderr.strip():
        failures.append("man -l %s: %s" % (rel, shown.stderr.decode(errors="replace").strip()))
    return re.sub(r".\x08", "", shown.stdout.decode("utf-8", errors="replace")).splitlines()


def rendered_section(lines, name):
    start = [i for i, line in enumerate(lines) if line == name]
    if not start:
        failures.append("no rendered section %s" % name)
        return []
    body = []
    for line in lines[start[0] + 1:]:
        if line and not line.startswith(" "):
            break
        body.append(line)
    return body


def entry_heads(section):
    """The terms that begin a tagged entry: text at the section's first indent."""
    return [line.strip() for line in section if re.match(r"^ {7}\S", line)]


def check_rendered_pages(door_settings, tool_commands, launcher_options):
    pages = {program: rendered(rel) for program, rel in MAN_PAGES.items()}
    for program, lines in pages.items():
        wide = [line for line in lines if len(line) > 80]
        if wide:
            failures.append("%s(1) has lines wider than 80 columns: %s" % (program, wide))
        # Each form of the command starts a line of its own; a second one on
        # a line is two synopsis entries run together.
        invocation = re.compile(r"(?<![\w(-])%s(?![\w(-])" % re.escape(program))
        for line in rendered_section(lines, "SYNOPSIS"):
            if len(invocation.findall(line)) > 1 or (invocation.search(line) and not
                                                      invocation.match(line.strip())):
                failures.append("%s(1) SYNOPSIS runs entries together: %r" % (program, line.strip()))

    def heads_each(program, section, wanted, what):
        heads = entry_heads(rendered_section(pages[program], section))
        for term in sorted(wanted):
            if not any(re.match(r"%s(?![\w-])" % re.escape(term), head) for head in heads):
                failures.append("%s(1) %s: %s %s begins no entry of its own (run into another?)"
                                % (program, section, what, term))

    heads_each("dodode-tool", "COMMANDS", tool_commands, "the command")
    heads_each("dodode", "ARGUMENTS", {"GAME_DIR", "NODE", "LOCAL", "/X", "--help"}, "the argument")
    heads_each("dodode", "ENVIRONMENT", {"COMSPEC, SHELL"} | (door_settings - {"COMSPEC", "SHELL"}),
               "the setting")
    heads_each("dodode-telnetd", "OPTIONS", launcher_options, "the option")


# What a host puts in the place of its placeholders when it starts the door.
HOST_PLACEHOLDERS = {"%H": "5", "%#": "3", "%N": "3", "%Z": "/tmp/door.sock", "{node}": "3", "{srvPort}": "40123"}


def launch_commands(section):
    """The door's command lines in the host sections: code spans and hjson
    door entries that start dodode, as lists of words."""
    commands = []
    shell_lines = re.findall(r"`([^`\n]+)`", section) + re.findall(r"^    (\S.*?)(?:\s+#.*)?$", section, re.M)
    for line in shell_lines:
        words = line.split()
        if len(words) > 1 and any(w == "dodode" or w.endswith("/dodode") for w in words):
            commands.append(shlex.split(line))
    # ENiGMA½'s door entries, whole or as a cmd and args quoted in the text.
    for cmd, args in re.findall(r"cmd: ([^\s`]+)[\s\S]{0,40}?args: (\[[^\]]*\])", section):
        commands.append([cmd] + json.loads(args))
    return commands


def check_launch_lines(settings, tool_commands):
    section = markdown_section(GUIDE, "Launch lines for Linux BBS packages")
    commands = launch_commands(section)
    if len(commands) < 8:
        failures.append("the launch lines: found only %d door command lines" % len(commands))
    work = tempfile.mkdtemp(prefix="dodode-docs-")
    try:
        game = os.path.join(work, "kelm")
        subprocess.run([TOOL, "demo", game], capture_output=True)
        for words in commands:
            line = " ".join(words)
            for key, value in HOST_PLACEHOLDERS.items():
                words = [w.replace(key, value) for w in words]
            while words and words[0] in ("exec", "/usr/bin/env"):
                words = words[1:]
            given = {}
            while words and re.match(r"^[A-Z_][A-Z_0-9]*=", words[0]):
                name, value = words.pop(0).split("=", 1)
                given[name] = value
                while words and words[0] == "exec":
                    words.pop(0)
            if not words or not (words[0] == "dodode" or words[0].endswith("/dodode")):
                failures.append("launch line %r: does not start the door" % line)
                continue
            if len(words) - 1 not in (2, 3) or (len(words) == 4 and words[3].upper() != "/X"):
                failures.append("launch line %r: the door takes GAME_DIR NODE [/X], not %s" % (line, words[1:]))
            unknown = set(given) - settings
            if unknown:
                failures.append("launch line %r: the door reads no %s" % (line, sorted(unknown)))
            # The door's own reading of each value, as check reports it.
            checked = subprocess.run([TOOL, "check", game, "LOCAL"], capture_output=True, text=True,
                                     env=dict(given, PATH=os.environ.get("PATH", "")))
            for name in given:
                for finding in re.findall(r"^problem\s+(%s=.*)$" % re.escape(name), checked.stdout, re.M):
                    failures.append("launch line %r: %s" % (line, finding))
    finally:
        shutil.rmtree(work, ignore_errors=True)

    # The tool's commands and options the host sections send a sysop to.
    usage = subprocess.run([TOOL, "help"], capture_output=True, text=True).stdout
    for command, rest in re.findall(r"`dodode-tool (\w+)([^`]*)`", section):
        if command not in tool_commands:
            failures.append("the launch lines name dodode-tool %s, which is no command" % command)
            continue
        forms = re.findall(r"dodode-tool %s\b.*" % command, usage)
        for option in re.findall(r"(?<!\S)(--?[a-z][a-z-]*)", rest):
            if not any(option in form for form in forms):
                failures.append("the launch lines give dodode-tool %s %s, which it does not take" % (command, option))


def anchor(heading):
    """The anchor a Markdown renderer gives a heading, as GitHub makes it."""
    return re.sub(r"[^\w\- ]", "", heading.strip().lower()).replace(" ", "-")


def check_links():
    """Every link to a place in the guide leads to one of its headings."""
    anchors = {anchor(h) for h in re.findall(r"^#+ (.*)$", GUIDE, re.M)}
    for name, text, prefix in (("the guide", GUIDE, ""), ("README.md", README, "docs/sysop-guide.md")):
        for target in re.findall(r"\]\(%s#([^)]+)\)" % re.escape(prefix), text):
            if target not in anchors:
                failures.append("%s links to #%s, which is no heading of the guide" % (name, target))


def main():
    settings = check_settings()
    check_exit_codes()
    commands = check_tool_commands()
    options = check_launcher_options()
    check_rendered_pages(settings, commands, options)
    check_launch_lines(settings, commands)
    check_links()
    check_book_kinds()
    if failures:
        for f in failures:
            print("FAIL: " + f)
        sys.exit(1)
    print("documentation: ok")


if __name__ == "__main__":
    main()
