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


def test_test_code_is_analysed_where_it_takes_locks_or_is_a_friend_and_unity_batches_file_by_file(tmp_path):
    friendly = COUNTER.replace(" private:", " private:\n  friend class CounterPeek;")
    build, root = make_tree(tmp_path, {
        "lib/Counter.h": friendly % ("EXCLUDES(lock_)", "locking::MutexLock guard(lock_);"),
        "lib/Counter.cpp": '#include "lib/Counter.h"\n',
        # reaches the annotations only through the program's header: not
        # compiled (this would not even parse)
        "tests/test_plain.cpp": '#include "lib/Counter.h"\nthis is not C++\n',
        # a friend of the program's class that reads a guarded member bare
        "tests/peek.h": '#include "lib/Counter.h"\n'
                        "struct CounterPeek { static int of(Counter& c) { return c.count_; } };\n",
        "tests/test_peek.cpp": '#include "tests/peek.h"\nint peek(Counter& c) { return CounterPeek::of(c); }\n',
        # takes an annotated lock of its own and breaks the rule
        "tests/test_own.cpp": COUNTER.replace("Counter", "Own") % ("", ""),
    })
    # The three test files in one unity batch, as CMake writes it.
    unity = build / "tests" / "CMakeFiles" / "t.dir" / "Unity" / "unity_0_cxx.cxx"
    unity.parent.mkdir(parents=True)
    unity.write_text("".join(f'#include "{root}/tests/{name}"\n'
                             for name in ("test_plain.cpp", "test_peek.cpp", "test_own.cpp")))
    db = build / "compile_commands.json"
    entries = [e for e in json.loads(db.read_text()) if "/tests/" not in e["file"]]
    entries.append({"directory": str(build), "file": str(unity),
                    "command": f"/usr/bin/c++ -I{root} -std=c++17 -o u.o -c {unity}"})
    db.write_text(json.dumps(entries))
    result = run(build, root)
    assert result.returncode == 1, result.stdout + result.stderr
    assert "peek.h:2" in result.stdout and "requires holding mutex" in result.stdout
    assert "test_own.cpp:5" in result.stdout
    assert "test_plain.cpp" not in result.stdout
    assert "1 of 3 sources pass" in result.stdout
