"""Each program's manual page lists exactly the options that the program's --help prints.

Both sides are read as they stand: the options from the built program's --help, the page from
its source in the tree. An option added to a program without its page (or the other way round)
fails here.
"""
import os
import re
import subprocess

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD_DIR = os.environ.get("ORBIN_BUILD_DIR", os.path.join(ROOT, "build"))

PAGES = {
    "nsferry": "relay/man/nsferry.1.in",
    "orbin-server": "platform/orbin_server/man/orbin-server.1.in",
}

# An option as --help prints it at the start of a line: "  -h,--help", "  --src-port PORT".
HELP_OPTION = re.compile(r"^\s+((?:-\w,)?--[\w-]+)", re.M)
# An option in roff source, where each dash is written \-.
PAGE_OPTION = re.compile(r"(?<![\w-])\\-(?:\\-)?\w[\w\\-]*")


def help_options(program):
    out = subprocess.run([os.path.join(BUILD_DIR, "bin", program), "--help"], capture_output=True, text=True,
                         timeout=10, check=True).stdout
    return {name for group in HELP_OPTION.findall(out) for name in group.split(",")}


def sections(program):
    """Section title -> its lines, of the page's roff source."""
    with open(os.path.join(ROOT, PAGES[program]), encoding="utf-8") as f:
        found, current = {}, None
        for line in f.read().splitlines():
            if line.startswith(".SH "):
                current = found.setdefault(line[4:].strip('"'), [])
            elif current is not None:
                current.append(line)
        return found


def options_in(lines):
    return {m.replace("\\-", "-") for line in lines for m in PAGE_OPTION.findall(line)}


def option_tags(lines):
    """The options that head the entries (.TP tags) of a section."""
    return options_in(lines[i + 1] for i, line in enumerate(lines[:-1]) if line.startswith(".TP"))


@pytest.mark.parametrize("program", sorted(PAGES))
def test_options_section_describes_every_option_of_help(program):
    assert option_tags(sections(program)["OPTIONS"]) == help_options(program)


@pytest.mark.parametrize("program", sorted(PAGES))
def test_synopsis_shows_every_long_option_of_help(program):
    long_options = {o for o in help_options(program) if o.startswith("--")}
    assert options_in(sections(program)["SYNOPSIS"]) == long_options
