#!/usr/bin/env python3
"""A manual page made from a program's own --help, so that the two cannot drift apart.

usage: help_to_man.py PROGRAM NAME SUMMARY OUTPUT.1.gz [DOC.md HEADING...]

The help is read as plain text: "usage:" lines are the synopsis; a line that ends with ':' and
is not indented heads a section; "  TERM  text" lines, with deeper-indented lines continuing the
text, are a list; other lines are paragraphs. Where the help lists commands, each command's own
--help becomes a subsection, without the part it shares with the main help.

Each HEADING names a "## " section of DOC.md that the page carries after the help, whole, as
the document says it (its tables become lists, one entry per row): a reference written once,
in the document, that the page cannot drift from. A HEADING the document lacks is an error.
"""
import gzip
import re
import subprocess
import sys

ITEM = re.compile(r"^  (\S.*?)(?:\s{2,}(\S.*))?$")


def run_help(program, *words):
    return subprocess.run([program, *words, "--help"], check=True, capture_output=True,
                          text=True, timeout=30).stdout


def escape(text):
    text = text.replace("\\", "\\e").replace("-", "\\-")
    return "\\&" + text if text[:1] in (".", "'") else text


def split_usage(lines):
    usage = []
    while lines and (lines[0].startswith("usage: ") or (usage and lines[0].startswith("      "))):
        usage.append(lines.pop(0).removeprefix("usage: ").strip())
    return usage


def heads(text):
    return {line for line in text.splitlines() if line.endswith(":") and not line.startswith(" ")}


def body(lines, head_macro):
    out = []
    in_list = False
    for line in lines:
        if not line.strip():
            out.append(".PP")
            in_list = False
            continue
        if line.endswith(":") and not line.startswith(" "):
            out += head_macro(escape(line[:-1]))
            in_list = False
            continue
        item = ITEM.match(line)
        if item and not line.startswith("   "):
            out += [".TP", "\\fB" + escape(item.group(1)) + "\\fR"]
            if item.group(2):
                out.append(escape(item.group(2)))
            in_list = True
            continue
        if in_list and line.startswith("   "):
            out.append(escape(line.strip()))
            continue
        if in_list:
            out.append(".PP")
            in_list = False
        out.append(escape(line.strip()))
    return out


def commands_of(text):
    words = []
    lines = text.splitlines()
    if "Commands:" not in lines:
        return words
    for line in lines[lines.index("Commands:") + 1:]:
        if not line.strip():
            break
        item = ITEM.match(line)
        if item and not line.startswith("   "):
            word = item.group(1).split()[0]
            if word not in words:
                words.append(word)
    return words


def page(program, name, summary, doc=None, headings=()):
    main = run_help(program)
    lines = main.splitlines()
    usage = split_usage(lines)
    out = [".TH " + name.upper() + " 1", ".SH NAME", escape(name) + " \\- " + escape(summary),
           ".SH SYNOPSIS"]
    for i, u in enumerate(usage):
        out += ([".br"] if i else []) + ["\\fB" + escape(u) + "\\fR"]
    out += [".SH DESCRIPTION"] + body(lines, lambda text: [".SS " + text])
    shared = heads(main)
    commands = commands_of(main)
    if commands:
        out.append(".SH COMMANDS")
        for word in commands:
            sub = run_help(program, word).splitlines()
            sub_usage = split_usage(sub)
            for i, line in enumerate(sub):
                if line in shared:
                    sub = sub[:i]
                    break
            out += [".SS " + escape(word), ".nf"] + [escape(u) for u in sub_usage] + [".fi", ".PP"]
            out += body(sub, lambda text: [".PP", "\\fB" + text + "\\fR", ".br"])
    if doc:
        out += doc_sections(doc, headings)
    # Blank lines and repeated paragraph breaks mean nothing to troff; keep the page tidy.
    tidy = []
    for line in out:
        if line == ".PP" and (not tidy or tidy[-1].split(" ")[0] in (".PP", ".TP", ".SH", ".SS")):
            continue
        tidy.append(line)
    while tidy and tidy[-1] == ".PP":
        tidy.pop()
    return "\n".join(tidy) + "\n"


INLINE = [(re.compile(r"\[([^]]+)\]\([^)]*\)"), r"\1"),  # a link: its text alone
          (re.compile(r"\*\*([^*]+)\*\*"), "\x01\\1\x02"),  # bold, marked until escaped
          (re.compile(r"\*([^*]+)\*"), "\x03\\1\x02"),  # italic
          (re.compile(r"`([^`]*)`"), r"\1")]


def inline(text):
    for pattern, repl in INLINE:
        text = pattern.sub(repl, text)
    return escape(text).replace("\x01", "\\fB").replace("\x03", "\\fI").replace("\x02", "\\fR")


def cells(row):
    return [c.strip() for c in row.strip().strip("|").split("|")]


def markdown(lines):
    """troff for the lines of one document section: headings, paragraphs, lists, code, tables."""
    out = []
    i = 0
    while i < len(lines):
        line = lines[i]
        if line.startswith("```"):
            i += 1
            out += [".PP", ".RS", ".nf"]
            while i < len(lines) and not lines[i].startswith("```"):
                out.append(escape(lines[i]) if lines[i] else "")
                i += 1
            out += [".fi", ".RE"]
        elif line.startswith("### "):
            out.append(".SS " + inline(line[4:]))
        elif line.startswith("|") and i + 1 < len(lines) and lines[i + 1].startswith("|---"):
            head = cells(line)
            i += 2
            while i < len(lines) and lines[i].startswith("|"):
                row = cells(lines[i])
                # Beyond two columns each cell is named by its column.
                text = row[1:] if len(head) <= 2 else [
                    "%s: %s" % (h, c) for h, c in zip(head[1:], row[1:]) if c]
                out += [".TP", "\\fB" + inline(row[0]) + "\\fR", inline("; ".join(text))]
                i += 1
            out.append(".PP")
            continue
        elif line.startswith("- "):
            out += [".IP \\(bu 2", inline(line[2:])]
        elif not line.strip():
            out.append(".PP")
        else:
            out.append(inline(line.strip()))
        i += 1
    return out


def doc_sections(path, headings):
    with open(path, encoding="utf-8") as f:
        lines = f.read().splitlines()
    out = []
    for heading in headings:
        try:
            start = lines.index("## " + heading)
        except ValueError:
            sys.exit("%s has no section \"## %s\"" % (path, heading))
        end = next((j for j in range(start + 1, len(lines)) if lines[j].startswith("## ")),
                   len(lines))
        out += [".SH " + inline(heading.upper())] + markdown(lines[start + 1:end])
    return out


def main():
    program, name, summary, output = sys.argv[1:5]
    text = page(program, name, summary, sys.argv[5] if len(sys.argv) > 5 else None,
                sys.argv[6:]).encode()
    with open(output, "wb") as f:
        f.write(gzip.compress(text, compresslevel=9, mtime=0))


if __name__ == "__main__":
    main()
