#!/usr/bin/python3
"""Checks that every folder of the project includes only the folders below it.

Reads the layer table (cmake/layers by default), scans the #include "..."
lines of every source and header of the project's own folders, and the
#include <...> lines that name a header of those folders (one found under the
source root, the include folder the build gives them), resolves each against the including file's folder and the source root, and prints one line
"file:line: <folder> may not include "<header>" (<reason>)" for each include
the table does not allow. Exits 1 when it printed any, 0 otherwise.

The table's rules:
- "<folder>: <folder or group>..." lists the folders that a folder's targets
  link. What those folders may include is allowed too (the links are public),
  except their internal/ folders.
- "<GROUP> = <folder>..." names the folders a deliverable is built from.
- A folder may include its own headers and those of its own internal/ folder;
  another folder's internal/ headers only when its own line names that
  internal/ folder.
- A file in <folder>/internal/ belongs to <folder>.
- A header that is not in the source tree is a generated one of the folder
  its path names (idl/...), and that folder must be in the table.

The names table (cmake/names, beside the layer table) holds the rules a
compiler cannot see: names that the code of the folders it lists may not
use. The same scan prints "file:line: "<text>" breaks the rule <rule>
(<why>)" for each use the table does not excuse:
- "rule <rule>: <folder>..." says where a rule holds (a folder covers the
  folders below it; "*" is every folder scanned).
- "except <rule> <file>: <reason>" lets the file keep its uses of the rule,
  for the reason given; an exception whose file uses the rule no more is
  reported too, so that the table stays true.
The rules, each known by its name: raw-mutex (a std::mutex or
std::shared_mutex, plain, recursive or timed, declared as a member, static
or global instead of a lock wrapper of platform/ThreadAnnotations.h), detach
(a thread let go with detach()) and hub-lookup (the process hub looked up
with UserContextMgr::getInstance()). Comments are not read.

Usage: check_layers.py <source root> [<layer table> [<names table>]]
"""

import os
import re
import sys

SOURCE_SUFFIXES = (".c", ".cc", ".cpp", ".cxx", ".h", ".hh", ".hpp", ".inl")
INCLUDE = re.compile(r'^\s*#\s*include\s*(["<])([^">]+)[">]')
INTERNAL = "internal"


class TableError(Exception):
    pass


def read_table(path):
    """Returns ({folder: [direct entries]}, {group: [folders]}) of a table."""
    deps, groups = {}, {}
    with open(path, encoding="utf-8") as table:
        for number, raw in enumerate(table, 1):
            line = raw.split("#", 1)[0].strip()
            if not line:
                continue
            if "=" in line:
                name, _, rest = line.partition("=")
                groups[name.strip()] = rest.split()
            elif ":" in line:
                name, _, rest = line.partition(":")
                name = name.strip()
                if name in deps:
                    raise TableError(f"{path}:{number}: {name} is listed twice")
                deps[name] = rest.split()
            else:
                raise TableError(f"{path}:{number}: neither 'folder: ...' nor 'GROUP = ...'")
    return deps, groups


def allowed_sets(deps, groups):
    """Returns {folder: set of folders it may include}, with the closure."""

    def expand(entry, where):
        if entry in groups:
            return groups[entry]
        if entry in deps or is_internal(entry):
            return [entry]
        raise TableError(f"{where} names {entry}, which is neither a folder of the table nor a group")

    for group, members in groups.items():
        for member in members:
            if member not in deps:
                raise TableError(f"group {group} names {member}, which is not a folder of the table")
    direct = {folder: [f for e in entries for f in expand(e, folder)] for folder, entries in deps.items()}

    closed = {}

    def close(folder, path):
        if folder in closed:
            return closed[folder]
        if folder in path:
            raise TableError("the table has a cycle: " + " -> ".join(path + [folder]))
        result = set()
        for entry in direct[folder]:
            result.add(entry)
            if not is_internal(entry):
                # What a linked folder may include comes along, its own
                # internal/ headers and those it was let into excepted.
                result |= {f for f in close(entry, path + [folder]) if not is_internal(f)}
        closed[folder] = result
        return result

    for folder in deps:
        close(folder, [])
    return closed


def is_internal(folder):
    return folder.split("/")[-1] == INTERNAL


def owner(folder):
    """The table folder a file of `folder` belongs to (internal/ to its parent)."""
    return folder.rsplit("/", 1)[0] if is_internal(folder) else folder


def project_files(root):
    for current, dirs, files in os.walk(root):
        # Build trees (wherever they were made) and hidden folders are not ours.
        dirs[:] = sorted(d for d in dirs
                         if not d.startswith(".") and not d.startswith("build")
                         and not os.path.exists(os.path.join(current, d, "CMakeCache.txt")))
        for name in sorted(files):
            if name.endswith(SOURCE_SUFFIXES):
                yield os.path.join(current, name)


def resolve(root, including, header):
    """The folder (relative to root) of the header an include names."""
    beside = os.path.normpath(os.path.join(os.path.dirname(including), header))
    if os.path.isfile(beside):
        return os.path.relpath(os.path.dirname(beside), root)
    return os.path.dirname(os.path.normpath(header))


def check(root, table):
    """Returns the list of findings (texts) for the tree under root."""
    deps, groups = read_table(table)
    allowed = allowed_sets(deps, groups)
    tops = {folder.split("/", 1)[0] for folder in deps if folder}
    findings = []
    for path in project_files(root):
        rel = os.path.relpath(path, root)
        folder = owner(os.path.dirname(rel))
        if folder not in deps:
            findings.append(f"{rel}:1: the folder {folder or '.'} is not in the layer table")
            continue
        with open(path, encoding="utf-8", errors="replace") as source:
            for number, line in enumerate(source, 1):
                match = INCLUDE.match(line)
                if not match:
                    continue
                quote, header = match.groups()
                if quote == "<":
                    # <...> names a system or package header, unless the
                    # header is one of ours: found under the source root,
                    # the one include folder the build gives our targets. A
                    # system header whose path starts like a folder of ours
                    # (<net/if.h>) is not.
                    if header.split("/", 1)[0] not in tops or not os.path.isfile(os.path.join(root, header)):
                        continue
                    target = os.path.dirname(os.path.normpath(header))
                else:
                    target = resolve(root, path, header)
                if target == folder or target == f"{folder}/{INTERNAL}":
                    continue
                if target.startswith(".."):
                    reason = "outside the source tree"
                elif owner(target) not in deps:
                    reason = f"{target} is not in the layer table"
                elif target in allowed[folder]:
                    continue
                elif is_internal(target):
                    reason = f"{target} holds headers private to {owner(target)}"
                else:
                    reason = f"{folder} does not link {target}"
                findings.append(f'{rel}:{number}: {folder} may not include "{header}" ({reason})')
    return findings


# The rules of the names table: what a use looks like (in a line without its
# comment) and why the house has the rule.
_MUTEX = r"std::(?:recursive_|timed_|recursive_timed_|shared_|shared_timed_)?mutex"
NAME_RULES = {
    "raw-mutex": (
        re.compile(r"(?:^|[{;]|\b(?:public|protected|private)\s*:)\s*(?:(?:static|mutable|inline|thread_local|extern)\s+)*(?:::)?("
                   + _MUTEX + r")\s+\w"
                   r"|\b(?:array|vector|deque|list|unique_ptr|shared_ptr|optional)\s*<\s*(" + _MUTEX + r")\b"),
        "a lock is a locking::Mutex or locking::SharedMutex"),
    "detach": (
        re.compile(r"(?:\.|->)\s*(detach)\s*\(\s*\)"),
        "a thread's owner stops and joins it"),
    "hub-lookup": (
        re.compile(r"\b(UserContextMgr\s*::\s*getInstance)\s*\("),
        "below the RPC layer a manager is given what it needs"),
}
# A comment, or a literal (which may hold "//" or "/*").
COMMENT_OR_LITERAL = re.compile(r'//[^\n]*|/\*.*?(?:\*/|$)|"(?:\\.|[^"\\\n])*"|\'(?:\\.|[^\'\\\n])*\'', re.S)


def without_comments(text):
    """The text with its comments and the insides of its literals blanked out
    (line breaks kept)."""
    def blank(match):
        token = match.group(0)
        return token[0] * 2 if token[0] in "\"'" else "\n" * token.count("\n")
    return COMMENT_OR_LITERAL.sub(blank, text)


def read_names(path):
    """Returns ({rule: [folders]}, {(rule, file): table line}) of a names table."""
    scopes, exceptions = {}, {}
    with open(path, encoding="utf-8") as table:
        for number, raw in enumerate(table, 1):
            line = raw.split("#", 1)[0].strip()
            if not line:
                continue
            head, colon, rest = line.partition(":")
            words = head.split()
            if not colon or not words or words[0] not in ("rule", "except") \
                    or len(words) != (2 if words[0] == "rule" else 3):
                raise TableError(f"{path}:{number}: neither 'rule <rule>: <folder>...' "
                                 "nor 'except <rule> <file>: <reason>'")
            rule = words[1]
            if rule not in NAME_RULES:
                raise TableError(f"{path}:{number}: {rule} is not a rule (the rules: {', '.join(NAME_RULES)})")
            if words[0] == "rule":
                if rule in scopes:
                    raise TableError(f"{path}:{number}: the rule {rule} is listed twice")
                if not rest.split():
                    raise TableError(f"{path}:{number}: the rule {rule} names no folder")
                scopes[rule] = [folder.rstrip("/") for folder in rest.split()]
            else:
                if not rest.strip():
                    raise TableError(f"{path}:{number}: the exception for {words[2]} gives no reason")
                if (rule, words[2]) in exceptions:
                    raise TableError(f"{path}:{number}: the exception for {words[2]} is listed twice")
                exceptions[(rule, words[2])] = number
    for rule in NAME_RULES:
        if rule not in scopes:
            raise TableError(f"{path}: the rule {rule} has no line saying where it holds")
    return scopes, exceptions


def holds_in(folders, rel):
    return any(folder == "*" or rel.startswith(folder + "/") for folder in folders)


def check_names(root, table):
    """Returns the list of findings (texts) of the names table for the tree under root."""
    scopes, exceptions = read_names(table)
    findings, used = [], set()
    for path in project_files(root):
        rel = os.path.relpath(path, root)
        rules = [rule for rule in NAME_RULES if holds_in(scopes[rule], rel)]
        if not rules:
            continue
        with open(path, encoding="utf-8", errors="replace") as source:
            text = source.read()
        for number, line in enumerate(without_comments(text).splitlines(), 1):
            for rule in rules:
                pattern, why = NAME_RULES[rule]
                match = pattern.search(line)
                if not match:
                    continue
                if (rule, rel) in exceptions:
                    used.add((rule, rel))
                    continue
                name = next(group for group in match.groups() if group)
                findings.append(f'{rel}:{number}: "{name}" breaks the rule {rule} ({why})')
    for (rule, rel), number in sorted(exceptions.items(), key=lambda item: item[1]):
        if (rule, rel) not in used:
            findings.append(f"{os.path.basename(table)}:{number}: the exception for {rel} names no use of {rule}")
    return findings


def main(argv):
    if len(argv) not in (2, 3, 4):
        print(__doc__.strip().splitlines()[-1], file=sys.stderr)
        return 2
    root = os.path.abspath(argv[1])
    table = argv[2] if len(argv) >= 3 else os.path.join(root, "cmake", "layers")
    # The names table sits beside the layer table; the project's own must be
    # there, a test's layer table may come without one.
    names = argv[3] if len(argv) == 4 else os.path.join(os.path.dirname(table), "names")
    names_required = len(argv) != 3
    try:
        findings = check(root, table)
        if names_required or os.path.exists(names):
            findings += check_names(root, names)
    except (TableError, OSError) as error:
        print(error, file=sys.stderr)
        return 2
    for finding in findings:
        print(finding)
    sys.stdout.flush()
    if findings:
        print(f"{len(findings)} finding(s) against {table} and {names}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
