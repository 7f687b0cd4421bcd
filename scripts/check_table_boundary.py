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

Every database connection of the common module's managers goes through
those helpers too: a source or header below common/ that holds a
`CppSQLite3DB` member is reported unless the source that runs its
operations (the file itself, or the .cpp beside the header) includes the
helpers, so that the rules above read it.

The backup's databases (extensions/backup/) keep the same rule with the
foundation's boundary (foundation/SqlBoundary.h): a database file (one
that defines functions of a class holding a `CppSQLite3DB` member, or the
header that declares one) holds no handler of the wrapper's exception or of
a failed allocation, and takes the lock its connection is GUARDED_BY only in
the connection's boundary helper, whose body is that lock and the call of
the boundary:

    locking::MutexLock guard(mutex_);
    return sqlboundary::run("BackupLogDb", operation, line, kLogCategory, -1, body);

so that every operation reaches the connection through run, write or
readInto. (A destructor's catch-all that keeps a failure in it is no
boundary of an operation and is not read.)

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
BOUNDARY_CALL = re.compile(r"^\s*return\s+(?:transtables::run(?:Operation|Check)|sqlboundary::run)\s*[<(]")
# The folders whose database connections all go through the helpers.
CONNECTION_FOLDERS = ("common/",)
# A connection held as a member (guarded by a lock or not).
CONNECTION_MEMBER = re.compile(r"^\s*CppSQLite3DB\s+\w+\s*(?:GUARDED_BY\(\s*\w+\s*\))?\s*;")


# The backup's databases.
BACKUP_FOLDER = "extensions/backup/"
# A handler of the wrapper's exception or of a failed allocation.
BACKUP_HANDLER = re.compile(r"\bcatch\s*\(\s*(?:const\s+)?(?:CppSQLite3Exception|std::bad_alloc)\b")
CLASS_HEAD = re.compile(r"^\s*(?:class|struct)\s+(?:\w+_API\s+)?(\w+)\b[^;{]*\{", re.M)
# A connection member, with the lock that guards it if any.
CONNECTION_OF_CLASS = re.compile(r"^\s*CppSQLite3DB\s+\w+\s*(?:GUARDED_BY\(\s*(\w+)\s*\))?\s*;", re.M)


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


def project_sources(root):
    """Every source and header below `root` (tests and builds left out), as
    (relative path, text)."""
    for folder, subfolders, files in os.walk(root):
        subfolders[:] = sorted(d for d in subfolders if d not in SKIPPED_FOLDERS)
        for name in sorted(files):
            if not name.endswith(SUFFIXES):
                continue
            path = os.path.join(folder, name)
            relative = os.path.relpath(path, root).replace(os.sep, "/")
            with open(path, encoding="utf-8", errors="replace") as source:
                yield relative, source.read()


def table_sources(sources):
    """The sources that use the task tables' helpers."""
    for relative, text in sources.items():
        if relative in (HELPERS, HELPERS_SOURCE):
            continue
        if INCLUDES_HELPERS.search(text):
            yield relative, text


def connection_problems(sources):
    """The connections of the covered folders whose operations do not go
    through the helpers, as "path:line: why"."""
    found = []
    for relative, text in sources.items():
        if not relative.startswith(CONNECTION_FOLDERS) or relative in (HELPERS, HELPERS_SOURCE):
            continue
        for number, code in code_lines(text):
            if not CONNECTION_MEMBER.search(code):
                continue
            stem, suffix = os.path.splitext(relative)
            runner = relative if suffix not in (".h", ".hh") else stem + ".cpp"
            runner_text = sources.get(runner, "")
            if INCLUDES_HELPERS.search(text) or INCLUDES_HELPERS.search(runner_text):
                continue
            found.append(f"{relative}:{number}: a database connection whose operations do not go through the "
                         f"tables' boundary: {runner} does not include {HELPERS}; run them through its helpers")
    return found


def lock_taking(lock):
    """A line that takes `lock` (a scoped lock of it, or its lock())."""
    name = re.escape(lock)
    return re.compile(r"(?:\blocking::\w+|\bstd::(?:lock_guard|unique_lock|scoped_lock)(?:<[^>]*>)?)\s+\w+\s*"
                      r"[({]\s*" + name + r"\s*[)}]|\b" + name + r"\s*\.\s*(?:lock|try_lock)\s*\(")


def connection_classes(text):
    """The classes of `text` that hold a connection, each with the locks that
    guard it (empty when the connection has none)."""
    code = "\n".join(c for _, c in code_lines(text))
    classes = {}
    for head in CLASS_HEAD.finditer(code):
        depth, end = 0, None
        for index in range(head.end() - 1, len(code)):
            if code[index] == "{":
                depth += 1
            elif code[index] == "}":
                depth -= 1
                if depth == 0:
                    end = index
                    break
        body = code[head.end():end]
        # members of nested classes count for their own class only
        members = [m for m in CONNECTION_OF_CLASS.finditer(body)
                   if body[:m.start()].count("{") == body[:m.start()].count("}")]
        if members:
            classes[head.group(1)] = {m.group(1) for m in members if m.group(1)}
    return classes


def backup_problems(sources):
    """The hand-written boundaries of the backup's database files, as
    "path:line: why", and the number of database files read."""
    backup = {path: text for path, text in sources.items() if path.startswith(BACKUP_FOLDER)}
    classes = {}
    declared_in = set()
    for path, text in backup.items():
        found = connection_classes(text)
        if found:
            declared_in.add(path)
            for name, locks in found.items():
                classes.setdefault(name, set()).update(locks)
    if not classes:
        return [], 0
    defines = re.compile(r"^[^\s#/][^;{}]*\b(?:" + "|".join(map(re.escape, classes)) + r")::~?\w+\s*\(", re.M)
    locks = set().union(*classes.values())
    takings = [(lock, lock_taking(lock)) for lock in sorted(locks)]
    found = []
    files = sorted(path for path, text in backup.items() if path in declared_in or defines.search(text))
    for path in files:
        lines = code_lines(backup[path])
        for index, (number, code) in enumerate(lines):
            if BACKUP_HANDLER.search(code):
                found.append(f"{path}:{number}: a handler written out by hand; run the operation through its "
                             "database's boundary (run, write, readInto)")
            for lock, taking in takings:
                if not taking.search(code):
                    continue
                following = next((c for _, c in lines[index + 1:] if c.strip()), "")
                if not BOUNDARY_CALL.search(following):
                    found.append(f"{path}:{number}: the connection's lock {lock} taken outside the database's "
                                 "boundary helper; call run, write or readInto instead")
    return found, len(files)


def main(argv):
    if len(argv) != 2:
        print(__doc__)
        return 2
    root = argv[1]
    sources = dict(project_sources(root))
    checked = 0
    failing = 0
    for relative, text in table_sources(sources):
        checked += 1
        problems = problems_of(relative, text)
        if problems:
            failing += 1
            print("\n".join(problems))
    outside = connection_problems(sources)
    if outside:
        print("\n".join(outside))
    backup, databases = backup_problems(sources)
    if backup:
        print("\n".join(backup))
    print(f"table boundary: {checked - failing} of {checked} table sources pass")
    if databases:
        failing_files = len({line.split(":", 1)[0] for line in backup})
        print(f"backup databases: {databases - failing_files} of {databases} database files pass")
    return 1 if failing or outside or backup or checked == 0 else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
