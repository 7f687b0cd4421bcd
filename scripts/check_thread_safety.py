#!/usr/bin/python3
"""Runs clang's thread-safety analysis over every source that uses the lock
annotations.

The project is built with g++, which ignores GUARDED_BY, REQUIRES and the
other attributes of platform/ThreadAnnotations.h (which the floors above
platform include as foundation/ThreadAnnotations.h). This check reads the
build's compile_commands.json, picks each of the project's sources that
includes that header (directly or through other project headers), and
compiles it with clang++ -fsyntax-only -Wthread-safety
-Werror=thread-safety, with the source's own defines and include folders.
Other warnings are left out: only the lock rules count here.

Prints clang's report for each source that breaks a lock rule and exits 1
when there was any; exits 0 when every source passes.

Usage: check_thread_safety.py <build folder> <source root> [<header>]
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


def uses_header(root, path, header, cache, memo):
    """Whether `path` reaches `header` through the project's own includes."""
    if path in memo:
        return memo[path]
    memo[path] = False  # cycles end here
    result = False
    for included in project_includes(root, path, cache):
        if included == header or uses_header(root, included, header, cache, memo):
            result = True
            break
    memo[path] = result
    return result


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
        command.append(arg)
    return command + ANALYSIS


def check(entry):
    command = analysis_command(entry)
    result = subprocess.run(command, cwd=entry.get("directory"),
                            capture_output=True, text=True)
    return entry["file"], result.returncode, result.stdout + result.stderr


def main(argv):
    if len(argv) not in (3, 4):
        print(__doc__.strip().splitlines()[-1], file=sys.stderr)
        return 2
    build, root = argv[1], os.path.realpath(argv[2])
    header = os.path.join(root, argv[3] if len(argv) == 4 else HEADER)
    with open(os.path.join(build, "compile_commands.json"), encoding="utf-8") as db:
        entries = json.load(db)
    cache, memo, chosen, seen = {}, {}, [], set()
    for entry in entries:
        path = os.path.realpath(os.path.join(entry.get("directory", ""), entry["file"]))
        if not path.startswith(root + os.sep) or path in seen:
            continue
        if path.endswith(SOURCE_SUFFIXES) and uses_header(root, path, header, cache, memo):
            seen.add(path)
            chosen.append(dict(entry, file=path))
    if not chosen:
        print(f"no source of {root} includes {os.path.relpath(header, root)}", file=sys.stderr)
        return 1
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
