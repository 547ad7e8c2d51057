#!/usr/bin/env python3
"""Writes the section-3 manual pages of liborbin_api from its public headers.

The headers are the one source: a page is made of a header whose first comment opens with
"/**" and starts with "<page> - <summary>"; its text is the page's DESCRIPTION. Each later
"/**" comment documents the declarations that follow it, up to the next blank line or comment:
those lines go into the SYNOPSIS as they stand in the header (export and attribute macros
left out), the comment into the DESCRIPTION, and every function among them into the page's
NAME, with a link <function>.3.gz to the page so that `man <function>` finds it.

Functions that a client does not call stand under a comment that starts with "Internal steps";
they get no page of their own, and liborbin_api(3) lists them apart from the entry points.

    c_api_manpages.py VERSION OUTPUT_DIR HEADER...

writes OUTPUT_DIR/<page>.3.gz (compressed without name or time, so the same headers give the
same bytes) and the links, and removes any other page or link left there by an earlier run.
"""
import gzip
import os
import re
import sys
from dataclasses import dataclass, field
from typing import List, Optional, Tuple

# Macros that only mark a declaration for the compiler; the page shows the plain C.
MARKERS = re.compile(r"\b(?:ORBIN_API|ORBIN_NODISCARD|PLATFORM_NODISCARD)\s+")
NODISCARD = re.compile(r"\b(?:ORBIN|PLATFORM)_NODISCARD\b")

# Pages of the platform's headers that a client uses beside liborbin_api (the event manager):
# they name their own library. Every function such a header declares is its library's.
PLATFORM_LIBRARIES = {"evm": ("platform event manager", "platform_evm")}
FUNCTION = re.compile(r"(\w+)\s*\([^()]*(?:\([^()]*\)[^()]*)*\)\s*;", re.S)
COMMENT = re.compile(r"/\*\*?(.*?)\*/", re.S)
INTERNAL_MARK = "Internal steps"


@dataclass
class Item:
    text: str  # the comment, without its frame
    code: str  # the declarations, as in the header
    functions: List[str]
    must_read: bool  # results marked ORBIN_NODISCARD


@dataclass
class Header:
    name: str  # file name without .h
    page: Optional[str] = None
    summary: str = ""
    text: str = ""
    items: List[Item] = field(default_factory=list)
    internal: List[str] = field(default_factory=list)  # functions under an "Internal steps" comment
    undocumented: List[str] = field(default_factory=list)  # exported, neither documented nor internal


def comment_text(body: str) -> str:
    """A comment's text: the leading " * " of each line and the surrounding blank lines gone."""
    lines = [re.sub(r"^\s*\* ?", "", line) for line in body.splitlines()]
    return "\n".join(lines).strip()


def exported_functions(code: str, every: bool = False) -> List[str]:
    """The functions that `code` declares with ORBIN_API, or all it declares when `every` (those
    a macro declares excepted)."""
    code = re.sub(r"/\*.*?\*/", "", code, flags=re.S)
    code = re.sub(r"^[ \t]*#(?:.*\\\n)*.*$", "", code, flags=re.M)
    return [m.group(1) for m in FUNCTION.finditer(code)
            if every or "ORBIN_API" in code[:m.start()].rsplit(";", 1)[-1]]


def chunks(source: str) -> List[Tuple[str, str, str]]:
    """The header cut at each comment that stands on lines of its own: (kind, comment body, the
    code up to the next such comment), kind being "/**", "/*", or "" for the code before the first."""
    out = []
    current = ("", "")
    code: List[str] = []
    lines = iter(source.splitlines(keepends=True))
    for line in lines:
        opening = line.lstrip()
        if not opening.startswith("/*") or line.rstrip().endswith("\\"):
            code.append(line)
            continue
        body = line
        while "*/" not in body:
            body += next(lines, "*/")
        if body.split("*/", 1)[1].strip():  # code goes on after it: part of the code
            code.append(body)
            continue
        out.append((*current, "".join(code)))
        m = COMMENT.search(body)
        current = ("/**" if opening.startswith("/**") else "/*", m.group(1) if m else "")
        code = []
    out.append((*current, "".join(code)))
    return out


def parse(path: str) -> Header:
    header = Header(os.path.splitext(os.path.basename(path))[0])
    every = header.name in PLATFORM_LIBRARIES
    with open(path, encoding="utf-8") as f:
        parts = chunks(f.read())
    internal = False
    first = True
    for kind, body, code in parts:
        if not kind:
            continue
        text = comment_text(body)
        if text.startswith(INTERNAL_MARK):
            internal = True
        if first:
            first = False
            if kind == "/**":
                m = re.match(r"(\w+) - (.+?)\n?(?:\n|$)", text)
                if not m:
                    raise SystemExit(f"{path}: a page's first comment starts with '<page> - <summary>'")
                header.page, header.summary = m.group(1), m.group(2).strip()
                header.text = text[m.end():].strip("\n")
            continue
        block, _, rest = code.partition("\n\n")
        functions = exported_functions(code, every)
        if kind == "/**":
            declarations = MARKERS.sub("", block).strip("\n")
            header.items.append(Item(text, declarations, exported_functions(block, every), bool(NODISCARD.search(block))))
            functions = exported_functions(rest, every)
        if internal:
            header.internal += functions
        else:
            header.undocumented += functions
    return header


# -- roff ------------------------------------------------------------------------------------

def escape(text: str) -> str:
    text = text.replace("\\", "\\e")
    text = re.sub(r"`([^`]+)`", r"\\fB\1\\fP", text)
    return re.sub(r"^([.'])", r"\\&\1", text, flags=re.M)


def code_lines(code: str) -> str:
    return "\n".join(re.sub(r"^([.'])", r"\\&\1", line.replace("\\", "\\e").replace("-", "\\-"))
                     for line in code.splitlines())


def paragraphs(text: str) -> str:
    """Comment text as roff: blank lines part paragraphs; indented lines are shown as they stand."""
    out = []
    for para in re.split(r"\n\s*\n", text.strip("\n")):
        lines = para.splitlines()
        if all(line.startswith("  ") for line in lines):
            out.append(".PP\n.RS 4\n.EX\n" + code_lines("\n".join(l[2:] for l in lines)) + "\n.EE\n.RE")
            continue
        prose, shown = [], []
        for line in lines:  # prose that ends in an indented block
            (shown if shown or (line.startswith("  ") and prose) else prose).append(line)
        out.append(".PP\n" + escape("\n".join(l.strip() for l in prose)))
        if shown:
            out.append(".RS 4\n.EX\n" + code_lines("\n".join(l[2:] for l in shown)) + "\n.EE\n.RE")
    return "\n".join(out)


def label(item: Item) -> str:
    """An item's heading: its functions, else the types and constants it declares."""
    if item.functions:
        return ", ".join(f"{f}()" for f in item.functions)
    code = re.sub(r"/\*.*?\*/", "", item.code, flags=re.S)
    names = re.findall(r"^\}\s*(\w+);|\(\*(\w+)\)|^#define (\w+)", code, flags=re.M)
    return ", ".join(n for group in names for n in group if n)


def see_also(pages: List[str], own: str) -> str:
    refs = [p for p in pages if p != own]
    return ",\n".join(f".BR {p} (3)" for p in refs)


def library_section(header_name: str = "") -> str:
    """Which library, and how a client links: through pkg-config, which names every library
    that the headers' functions come from (liborbin_api and the event manager)."""
    what, lib = PLATFORM_LIBRARIES.get(header_name, ("orbin client library", "orbin_api"))
    return (f".SH LIBRARY\n{what}\n.RB ( lib{lib} ;\nlink with\n"
            ".B pkg\\-config \\-\\-cflags \\-\\-libs orbin_api\\fR,\n"
            "which gives both\n.B \\-lorbin_api\nand\n.BR \\-lplatform_evm )\n")


def page_text(header: Header, version: str, pages: List[str]) -> str:
    functions = [f for item in header.items for f in item.functions]
    names = ", ".join(functions) if functions else header.page
    out = [f'.\\" Generated from {header.name}.h by doc/c_api_manpages.py: edit the header.',
           f'.TH {header.page} 3 "" "orbin native {version}" "orbin native library functions"',
           ".SH NAME", f"{escape(names)} \\- {escape(header.summary)}", library_section(header.name).rstrip("\n"),
           ".SH SYNOPSIS", ".nf", f".B #include <{header.name}.h>"]
    for item in header.items:
        out += [".PP", code_lines(item.code)]
    out += [".fi", ".SH DESCRIPTION", paragraphs(header.text)]
    if header.name in PLATFORM_LIBRARIES:
        out.append(".PP\nThis page describes the platform stand-in's version, as a client of liborbin_api uses it.")
    for item in header.items:
        out += [".SS " + escape(label(item)), paragraphs(item.text)]
        if item.must_read:
            out.append(".PP\nThe result must be read: the compiler warns about a call that drops it.")
    out += [".SH SEE ALSO", see_also(["liborbin_api"] + pages, header.page)]
    return "\n".join(out) + "\n"


def overview_text(headers: List[Header], version: str, pages: List[str]) -> str:
    out = ['.\\" Generated from the headers in client_api/include by doc/c_api_manpages.py: edit the headers.',
           f'.TH liborbin_api 3 "" "orbin native {version}" "orbin native library functions"',
           ".SH NAME", "liborbin_api \\- asynchronous client library of the orbin request protocol",
           library_section().rstrip("\n"), ".SH DESCRIPTION",
           ".PP\nA client includes the headers through the directory that\n"
           ".B pkg\\-config \\-\\-cflags orbin_api\ngives, and calls the entry points below; "
           "each page tells its calls, their results and the callbacks that follow them.",
           ".SS Entry points"]
    for h in headers:
        if h.page:
            functions = [f for item in h.items for f in item.functions]
            out += [".TP", f".BR {h.page} (3)", escape(h.summary) + (": " + ", ".join(functions) if functions else "")]
    out += [".SS Internal steps",
            ".PP\nThe library exports these steps of its own work as well. They are not for clients: "
            "calling one disturbs the client's state."]
    for h in headers:
        if h.internal:
            out += [".TP", f".I {h.name}.h", escape(", ".join(h.internal))]
    out += [".SH SEE ALSO", see_also(pages, "liborbin_api")]
    return "\n".join(out) + "\n"


def write(path: str, text: str) -> None:
    with open(path, "wb") as raw, gzip.GzipFile(filename="", mode="wb", fileobj=raw, mtime=0, compresslevel=9) as f:
        f.write(text.encode("utf-8"))


def main(argv: List[str]) -> int:
    if len(argv) < 4:
        print(__doc__, file=sys.stderr)
        return 2
    version, out_dir, paths = argv[1], argv[2], argv[3:]
    headers = sorted((parse(p) for p in paths), key=lambda h: h.name)
    missing = [f"{h.name}.h: {f}" for h in headers for f in h.undocumented]
    if missing:
        print("c_api_manpages: exported functions with neither a /** comment nor an 'Internal steps' one:\n  "
              + "\n  ".join(missing), file=sys.stderr)
        return 1
    pages = sorted(h.page for h in headers if h.page)
    os.makedirs(out_dir, exist_ok=True)
    wanted = {"liborbin_api.3.gz"}
    write(os.path.join(out_dir, "liborbin_api.3.gz"), overview_text(headers, version, pages))
    for h in headers:
        if not h.page:
            continue
        target = f"{h.page}.3.gz"
        wanted.add(target)
        write(os.path.join(out_dir, target), page_text(h, version, pages))
        for f in (f for item in h.items for f in item.functions if f != h.page):
            link = os.path.join(out_dir, f"{f}.3.gz")
            wanted.add(f"{f}.3.gz")
            if os.path.islink(link) or os.path.exists(link):
                os.remove(link)
            os.symlink(target, link)
    for stale in set(os.listdir(out_dir)) - wanted:
        os.remove(os.path.join(out_dir, stale))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
