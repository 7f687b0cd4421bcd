#!/usr/bin/env python3
"""Checks that the task tables' operations reach the database through their
table's boundary only.

A table source (one that includes common/transfer/TransTableSql.h, the task
tables' statement helpers) holds no handler of its own: the wrapper's
exception and a failed allocation become result codes in TransTableSql.cpp
(transtables::runOperation and its kin), the one place of those handlers.
And the lock of a table's connection (the lock its `CppSQLite3DB` member is
GUARDED_BY) is taken only by the table's boundary helpers, whose body is that
lock and the call of the boundary:

    locking::MutexLock lock(mutex_);
    return transtables::runOperation({...}, body);

so an operation gets the lock and both handlers by calling run, write or
readInto, and cannot forget either.

Usage: check_table_boundary.py <source root>
Prints "file:line: ..." for each break of these rules and exits 1; else
prints how many table sources pass and exits 0.
"""

import os
import re
import sys

HELPERS = "common/transfer/TransTableSql.h"
HELPERS_SOURCE = "common/transfer/TransTableSql.cpp"
SKIPPED_FOLDERS = {".git", "build", "tests"}
SUFFIXES = (".cpp", ".cc", ".h")

INCLUDES_HELPERS = re.compile(r'^\s*#\s*include\s*"' + re.escape(HELPERS) + '"', re.M)
# A handler of the wrapper's exception, of a failed allocation, or of anything.
HANDLER = re.compile(r"\bcatch\s*\(\s*(?:\.\.\.|(?:const\s+)?(?:CppSQLite3Exception|std::bad_alloc)\b)")
# The connection member and the lock that guards it.
CONNECTION = re.compile(r"\bCppSQLite3DB\s+\w+\s+GUARDED_BY\(\s*(\w+)\s*\)")
BOUNDARY_CALL = re.compile(r"^\s*return\s+transtables::run(?:Operation|Check)\s*\(")


def code_lines(text):
    """The lines of `text` with their numbers, comments blanked."""
    lines = []
    in_block = False
    for number, line in enumerate(text.splitlines(), 1):
        code = line
        if in_block:
            end = code.find("*/")
            if end < 0:
                lines.append((number, ""))
                continue
            code = code[end + 2:]
            in_block = False
        start = code.find("/*")
        if start >= 0 and code.find("*/", start) < 0:
            code = code[:start]
            in_block = True
        code = re.sub(r"/\*.*?\*/", "", code)
        code = code.split("//", 1)[0]
        lines.append((number, code))
    return lines


def problems_of(path, text):
    """The breaks of the rules in one table source, as "path:line: why"."""
    found = []
    lines = code_lines(text)
    for number, code in lines:
        if HANDLER.search(code):
            found.append(f"{path}:{number}: a handler written out by hand; run the operation "
                         "through its table's boundary (run, write, readInto)")
    locks = set(CONNECTION.findall("\n".join(code for _, code in lines)))
    for lock in locks:
        name = re.escape(lock)
        taking = re.compile(r"(?:\blocking::\w+|\bstd::(?:lock_guard|unique_lock|scoped_lock)(?:<[^>]*>)?)\s+\w+\s*"
                            r"[({]\s*" + name + r"\s*[)}]|\b" + name + r"\s*\.\s*(?:lock|try_lock)\s*\(")
        for index, (number, code) in enumerate(lines):
            if not taking.search(code):
                continue
            following = next((c for _, c in lines[index + 1:] if c.strip()), "")
            if not BOUNDARY_CALL.search(following):
                found.append(f"{path}:{number}: the connection's lock {lock} taken outside the table's "
                             "boundary helpers; call run, write or readInto instead")
    return found


def table_sources(root):
    """The sources below `root` that use the task tables' helpers."""
    for folder, subfolders, files in os.walk(root):
        subfolders[:] = sorted(d for d in subfolders if d not in SKIPPED_FOLDERS)
        for name in sorted(files):
            if not name.endswith(SUFFIXES):
                continue
            path = os.path.join(folder, name)
            relative = os.path.relpath(path, root).replace(os.sep, "/")
            if relative in (HELPERS, HELPERS_SOURCE):
                continue
            with open(path, encoding="utf-8", errors="replace") as source:
                text = source.read()
            if INCLUDES_HELPERS.search(text):
                yield relative, text


def main(argv):
    if len(argv) != 2:
        print(__doc__)
        return 2
    root = argv[1]
    checked = 0
    failing = 0
    for relative, text in table_sources(root):
        checked += 1
        problems = problems_of(relative, text)
        if problems:
            failing += 1
            print("\n".join(problems))
    print(f"table boundary: {checked - failing} of {checked} table sources pass")
    return 1 if failing or checked == 0 else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
