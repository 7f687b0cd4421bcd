#!/usr/bin/python3
"""Runs clang's thread-safety analysis over every source that uses the lock
annotations.

The project is built with g++, which ignores GUARDED_BY, REQUIRES and the
other attributes of platform/ThreadAnnotations.h (which the floors above
platform include as foundation/ThreadAnnotations.h). This check reads the
build's compile_commands.json and compiles the chosen sources with clang++
-fsyntax-only -Wthread-safety -Werror=thread-safety, each with its own
defines and include folders. Other warnings are left out: only the lock
rules count here.

Which sources are chosen:
- every source of the program (outside tests/) that includes that header,
  directly or through other project headers;
- the test code that can break a lock rule: every test file (source or
  header under tests/) that names the annotations or the locking:: types,
  or that defines a class which a program header makes its friend (it
  reaches guarded members). Such a test source is analysed; such a test
  header is analysed with a chosen test source that includes it, or else
  with the first test source that does. A program header with annotations
  that no program source includes is analysed the same way.
A test that reaches the header only through program headers, and touches
no lock itself, is left out: those headers' inline code is analysed with the
program's sources. Test sources compiled in unity batches (CMake's
Unity/unity_*.cxx) are analysed one by one, with their batch's command.

Prints clang's report for each source that breaks a lock rule and exits 1
when there was any; exits 0 when every source passes.

With --list it prints the chosen sources and analyses none.

Usage: check_thread_safety.py [--list] <build folder> <source root> [<header>]
"""

import concurrent.futures
import json
import os
import re
import shlex
import subprocess
import sys

HEADER = "platform/ThreadAnnotations.h"
INCLUDE = re.compile(r'^\s*#\s*include\s*[<"]([^>"]+)[>"]', re.M)
SOURCE_SUFFIXES = (".c", ".cc", ".cpp", ".cxx", ".h", ".hh", ".hpp", ".inl")
HEADER_SUFFIXES = (".h", ".hh", ".hpp", ".inl")
# The words of platform/ThreadAnnotations.h that a file uses when it takes
# annotated locks or declares what they guard.
LOCK_WORDS = re.compile(r"\blocking::|\b(?:CAPABILITY|SCOPED_CAPABILITY|GUARDED_BY|PT_GUARDED_BY|"
                        r"ACQUIRED_BEFORE|ACQUIRED_AFTER|REQUIRES|REQUIRES_SHARED|EXCLUDES|ACQUIRE|"
                        r"RELEASE|ACQUIRE_SHARED|RELEASE_SHARED|TRY_ACQUIRE|ASSERT_CAPABILITY|"
                        r"RETURN_CAPABILITY|NO_THREAD_SAFETY_ANALYSIS)\b")
FRIEND = re.compile(r"\bfriend\s+(?:class|struct)\s+(\w+)\s*;")
CLANG = os.environ.get("VENDREL_CLANGXX", "clang++")
# g++ options that clang does not take, or that only matter to code
# generation; the analysis needs the defines, include folders and language.
DROPPED_PREFIXES = ("-fsanitize", "-fno-sanitize", "-fno-omit-frame-pointer",
                    "-g", "-O", "-W", "-fprofile", "-fcoverage", "-fPIC",
                    "-fvisibility", "-flto", "-fno-semantic-interposition")
ANALYSIS = ["-fsyntax-only", "-Wno-everything", "-Wthread-safety",
            "-Werror=thread-safety"]


def project_includes(root, path, cache):
    """The project files that `path` includes directly."""
    if path in cache:
        return cache[path]
    found = []
    try:
        with open(path, encoding="utf-8", errors="replace") as source:
            text = source.read()
    except OSError:
        cache[path] = found
        return found
    for name in INCLUDE.findall(text):
        for base in (os.path.dirname(path), root):
            candidate = os.path.normpath(os.path.join(base, name))
            if os.path.isfile(candidate):
                found.append(candidate)
                break
    cache[path] = found
    return found


def reaches(root, path, target, cache, memo, follow=lambda path: True):
    """Whether `path` includes a file that `target` accepts, directly or
    through the project files that `follow` accepts."""
    if path in memo:
        return memo[path]
    memo[path] = False  # cycles end here
    result = False
    for included in project_includes(root, path, cache):
        if target(included) or (follow(included) and reaches(root, included, target, cache, memo, follow)):
            result = True
            break
    memo[path] = result
    return result


def included_files(root, path, cache, memo):
    """Every project file that `path` includes, directly or not."""
    if path in memo:
        return memo[path]
    memo[path] = found = set()  # cycles end here
    for included in project_includes(root, path, cache):
        if included not in found:
            found.add(included)
            found |= included_files(root, included, cache, memo)
    return found


def read(path):
    with open(path, encoding="utf-8", errors="replace") as source:
        return source.read()


UNITY = re.compile(r"unity_\d+_(c|cxx)\.(c|cxx)$")


def unity_members(path):
    """The sources that a CMake unity file compiles, or None for another file."""
    if not (UNITY.search(os.path.basename(path)) and os.path.basename(os.path.dirname(path)) == "Unity"):
        return None
    with open(path, encoding="utf-8", errors="replace") as unity:
        return [os.path.realpath(name) for name in INCLUDE.findall(unity.read()) if os.path.isabs(name)]


def analysis_command(entry):
    """clang++'s command for one compile_commands entry."""
    args = entry.get("arguments") or shlex.split(entry["command"])
    command = [CLANG]
    skip = False
    for arg in args[1:]:
        if skip:
            skip = False
            continue
        if arg in ("-o", "-MF", "-MT", "-MQ"):
            skip = True
            continue
        if arg in ("-c", "-MD", "-MMD") or arg.startswith(DROPPED_PREFIXES):
            continue
        if "batch" in entry and arg == entry["batch"]:
            arg = entry["file"]
        command.append(arg)
    return command + ANALYSIS


def check(entry):
    command = analysis_command(entry)
    result = subprocess.run(command, cwd=entry.get("directory"),
                            capture_output=True, text=True)
    return entry["file"], result.returncode, result.stdout + result.stderr


def main(argv):
    listing = len(argv) > 1 and argv[1] == "--list"
    if listing:
        argv = argv[:1] + argv[2:]
    if len(argv) not in (3, 4):
        print(__doc__.strip().splitlines()[-1], file=sys.stderr)
        return 2
    build, root = argv[1], os.path.realpath(argv[2])
    header = os.path.join(root, argv[3] if len(argv) == 4 else HEADER)
    with open(os.path.join(build, "compile_commands.json"), encoding="utf-8") as db:
        entries = json.load(db)
    sources, seen = [], set()
    for entry in entries:
        path = os.path.realpath(os.path.join(entry.get("directory", ""), entry["file"]))
        members = unity_members(path)
        if members is None:
            candidates = [(path, entry)]
        else:
            candidates = [(member, dict(entry, file=member, batch=entry["file"])) for member in members]
        for path, entry in candidates:
            if path.startswith(root + os.sep) and path.endswith(SOURCE_SUFFIXES) and path not in seen:
                seen.add(path)
                sources.append((path, dict(entry, file=path)))
    tests = os.path.join(root, "tests") + os.sep
    cache, closures, memo = {}, {}, {}

    def is_header(path):
        return path == header

    def annotated(path):
        return reaches(root, path, is_header, cache, memo)

    chosen, covered = [], set()
    for path, entry in sources:
        if not path.startswith(tests) and annotated(path):
            chosen.append(entry)
            covered |= included_files(root, path, cache, closures)

    # Test code is analysed where it can break a lock rule: a test file
    # (source or header) that names the annotations or the locking:: types,
    # or that defines a class which a program header makes its friend (such
    # a class reaches guarded members). A test source that is such a file is
    # analysed; a test header that is one is analysed with the first test
    # source that includes it, unless a chosen source already does.
    friends = set()
    for path in covered | {entry["file"] for entry in chosen}:
        if not path.startswith(tests) and path.endswith(HEADER_SUFFIXES):
            friends |= set(FRIEND.findall(read(path)))
    defines = re.compile(r"\b(?:class|struct)\s+(?:%s)\b" % "|".join(map(re.escape, sorted(friends)))) \
        if friends else None

    def touches_locks(path):
        text = read(path)
        return bool(LOCK_WORDS.search(text) or (defines and defines.search(text)))

    test_sources = [(path, entry) for path, entry in sources if path.startswith(tests)]
    chosen_tests = [entry for path, entry in test_sources if touches_locks(path)]
    seen_by_chosen = set()
    for entry in chosen_tests:
        seen_by_chosen |= included_files(root, entry["file"], cache, closures)
    # Also a program header with annotations that no program source includes.
    headers = sorted({h for path, _ in test_sources for h in included_files(root, path, cache, closures)
                      if h.endswith(HEADER_SUFFIXES)
                      and (touches_locks(h) if h.startswith(tests) else h not in covered and annotated(h))})
    for h in headers:
        if h in seen_by_chosen:
            continue
        for path, entry in test_sources:
            if h in included_files(root, path, cache, closures) and entry not in chosen_tests:
                chosen_tests.append(entry)
                seen_by_chosen |= included_files(root, path, cache, closures)
                break
    chosen += chosen_tests
    if not chosen:
        print(f"no source of {root} includes {os.path.relpath(header, root)}", file=sys.stderr)
        return 1
    if listing:
        for entry in chosen:
            print(os.path.relpath(entry["file"], root))
        return 0
    failed = 0
    # As many clang processes as the cores this run may use (a CI run pinned
    # to two cores of a larger machine would otherwise start one per core of
    # the machine, each holding its parsed sources in memory).
    with concurrent.futures.ThreadPoolExecutor(len(os.sched_getaffinity(0)) or 2) as pool:
        for path, code, output in pool.map(check, chosen):
            if code != 0:
                failed += 1
                print(f"{os.path.relpath(path, root)}: lock rules broken or not analysable")
                print(output.rstrip())
    print(f"thread safety: {len(chosen) - failed} of {len(chosen)} sources pass")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
