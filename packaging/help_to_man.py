#!/usr/bin/env python3
"""A manual page made from a program's own --help, so that the two cannot drift apart.

usage: help_to_man.py PROGRAM NAME SUMMARY OUTPUT.1.gz

The help is read as plain text: "usage:" lines are the synopsis; a line that ends with ':' and
is not indented heads a section; "  TERM  text" lines, with deeper-indented lines continuing the
text, are a list; other lines are paragraphs. Where the help lists commands, each command's own
--help becomes a subsection, without the part it shares with the main help.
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


def page(program, name, summary):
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
    # Blank lines and repeated paragraph breaks mean nothing to troff; keep the page tidy.
    tidy = []
    for line in out:
        if line == ".PP" and (not tidy or tidy[-1].split(" ")[0] in (".PP", ".TP", ".SH", ".SS")):
            continue
        tidy.append(line)
    while tidy and tidy[-1] == ".PP":
        tidy.pop()
    return "\n".join(tidy) + "\n"


def main():
    program, name, summary, output = sys.argv[1:5]
    text = page(program, name, summary).encode()
    with open(output, "wb") as f:
        f.write(gzip.compress(text, compresslevel=9, mtime=0))


if __name__ == "__main__":
    main()
