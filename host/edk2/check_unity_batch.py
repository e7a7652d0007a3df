#!/usr/bin/env python3
"""Finds the names that would clash silently when C sources are compiled together as one translation unit.

usage: check_unity_batch.py BATCH_SIZE SOURCE...

The sources are taken in batches of BATCH_SIZE in the order given (as CMake's unity build forms them). In a
batch, a later file sees what an earlier one left behind: a file-scope name of internal linkage (static
variable or function) defined in two files is one object in the batch (two `static UINTN mCount;` merge
without a diagnostic), and a macro a source file defines changes every later file that uses the name. The
compiler reports a macro redefined with a different body (-Werror=macro-redefined) and a function defined
twice, but neither of these. Prints each clash and exits with status 1 if there is one.
"""
import re
import sys

IDENT = re.compile(r"[A-Za-z_]\w*")
COMMENTS = re.compile(r"//[^\n]*|/\*.*?\*/", re.S)
STRINGS = re.compile(r'L?"(?:\\.|[^"\\\n])*"|L?\'(?:\\.|[^\'\\\n])*\'')


def strip(text):
    """The source without comments, string and character literals, with continued lines joined."""
    text = text.replace("\\\n", " ")
    text = COMMENTS.sub(lambda m: "\n" * m.group(0).count("\n") or " ", text)
    return STRINGS.sub('""', text)


def scan(path):
    """(macros the file defines and leaves defined, file-scope static names, every identifier it uses)."""
    with open(path, encoding="utf-8", errors="replace") as f:
        text = strip(f.read())
    macros, code = set(), []
    for line in text.split("\n"):
        m = re.match(r"\s*#\s*(define|undef)\s+(\w+)", line)
        if m:
            (macros.add if m.group(1) == "define" else macros.discard)(m.group(2))
        elif not re.match(r"\s*#", line):
            code.append(line)
    statics, depth, statement = set(), 0, []
    for token in re.findall(r"[A-Za-z_]\w*|[{}();=\[,]", "\n".join(code)):
        if token == "{":
            if depth == 0:
                statics.update(declared_static(statement))
                statement = []
            depth += 1
        elif token == "}":
            depth = max(depth - 1, 0)
        elif depth == 0:
            if token == ";":
                statics.update(declared_static(statement))
                statement = []
            else:
                statement.append(token)
    return macros, statics, set(IDENT.findall("\n".join(code)))


def declared_static(statement):
    """The names a file-scope statement declares with internal linkage."""
    if "static" not in statement and "STATIC" not in statement:
        return []
    names, name, level = [], None, 0
    for token in statement:
        if token in "([":
            if level == 0 and name:
                names.append(name)
                name = None
            level += 1
        elif token in ")]":
            level -= 1
        elif level == 0 and token in ",=":
            if name:
                names.append(name)
            name = None
        elif level == 0 and IDENT.fullmatch(token):
            name = token
    if name:
        names.append(name)
    return names


def clashes(batch):
    """Lines describing the clashes between the files of one batch."""
    found, seen_statics, seen_macros = [], {}, {}
    for path in batch:
        macros, statics, used = scan(path)
        for name in sorted(statics):
            if name in seen_statics:
                found.append(f"{path}: static '{name}' also defined in {seen_statics[name]}")
            seen_statics.setdefault(name, path)
        for name in sorted(used & set(seen_macros)):
            found.append(f"{path}: uses '{name}', a macro defined by {seen_macros[name]}")
        for name in macros:
            seen_macros.setdefault(name, path)
    return found


def main(argv):
    size, sources = int(argv[1]), argv[2:]
    found = []
    for start in range(0, len(sources), size):
        found += clashes(sources[start:start + size])
    for line in found:
        print(line)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
