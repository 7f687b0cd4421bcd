"""The thread-safety check on a small tree: a source that breaks a lock rule
fails it with clang's report, one that keeps the rules passes, and a source
that does not use the annotations is not compiled at all."""

import json
import os
import shutil
import subprocess
import sys

ROOT = os.path.join(os.path.dirname(__file__), "..", "..")
SCRIPT = os.path.join(ROOT, "scripts", "check_thread_safety.py")

COUNTER = """\
#include "foundation/ThreadAnnotations.h"
class Counter {
 public:
  void add() EXCLUDES(lock_) { locking::MutexLock guard(lock_); ++count_; }
  int peek() %s { %s return count_; }
 private:
  locking::Mutex lock_;
  int count_ GUARDED_BY(lock_) = 0;
};
int use() { Counter c; c.add(); return c.peek(); }
"""


def make_tree(tmp_path, sources):
    root = tmp_path / "src"
    for folder in ("platform", "foundation"):
        (root / folder).mkdir(parents=True)
        shutil.copy(os.path.join(ROOT, folder, "ThreadAnnotations.h"), root / folder)
    build = tmp_path / "build"
    build.mkdir()
    entries = []
    for name, text in sources.items():
        path = root / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)
        if name.endswith(".cpp"):
            entries.append({"directory": str(build), "file": str(path),
                            "command": f"/usr/bin/c++ -I{root} -Wall -Werror -g1 "
                                       f"-fsanitize=address -std=c++17 -o x.o -c {path}"})
    (build / "compile_commands.json").write_text(json.dumps(entries))
    return build, root


def run(build, root):
    return subprocess.run([sys.executable, SCRIPT, str(build), str(root)],
                          capture_output=True, text=True)


def test_a_read_without_the_lock_fails_with_file_and_line(tmp_path):
    build, root = make_tree(tmp_path, {
        "good/Good.cpp": COUNTER % ("EXCLUDES(lock_)", "locking::MutexLock guard(lock_);"),
        # reaches the annotations through a header of its own
        "bad/Bad.h": COUNTER % ("", ""),
        "bad/Bad.cpp": '#include "bad/Bad.h"\n',
        # never compiled: this would not even parse
        "plain/Plain.cpp": "this is not C++\n",
    })
    result = run(build, root)
    assert result.returncode == 1, result.stdout + result.stderr
    assert "Bad.h:5" in result.stdout and "requires holding mutex 'lock_'" in result.stdout
    assert "Good.cpp" not in result.stdout
    assert "1 of 2 sources pass" in result.stdout


def test_a_tree_that_keeps_the_rules_passes(tmp_path):
    build, root = make_tree(tmp_path, {
        "good/Good.cpp": COUNTER % ("EXCLUDES(lock_)", "locking::MutexLock guard(lock_);"),
    })
    result = run(build, root)
    assert result.returncode == 0, result.stdout + result.stderr
    assert "1 of 1 sources pass" in result.stdout


SHARED = """\
#include "foundation/ThreadAnnotations.h"
class Table {
 public:
  int read() EXCLUDES(lock_) { locking::ReaderLock guard(lock_); return rows_; }
  void write() EXCLUDES(lock_) { %s guard(lock_); ++rows_; }
 private:
  locking::SharedMutex lock_;
  int rows_ GUARDED_BY(lock_) = 0;
};
int use() { Table t; t.write(); return t.read(); }
"""


def test_a_write_under_a_shared_lock_fails_and_one_under_the_writer_lock_passes(tmp_path):
    build, root = make_tree(tmp_path, {
        "good/Good.cpp": SHARED % "locking::WriterLock",
        "bad/Bad.cpp": SHARED % "locking::ReaderLock",
    })
    result = run(build, root)
    assert result.returncode == 1, result.stdout + result.stderr
    assert "Bad.cpp:5" in result.stdout and "exclusively" in result.stdout
    assert "Good.cpp" not in result.stdout
