"""The layer check on small trees: what it lets through and what it reports."""

import os
import subprocess
import sys

import pytest

SCRIPT = os.path.join(os.path.dirname(__file__), "..", "..", "scripts", "check_layers.py")

TABLE = """\
LIB = lib lib/low lib/high
base:
lib:
lib/low: lib base
lib/high: lib/low lib/low/internal
app: LIB gen
gen:
"""

# A tree that keeps the table: own headers, own internal/ headers, a linked
# folder's headers, what that folder links (base through lib/low), a named
# internal/ folder, a header beside the file, a generated header, and
# <...> includes of a linked folder and of system and package headers, also
# of system headers whose path starts like a folder of ours (<lib/...> that
# is not under the source root).
CLEAN = {
    "base/Base.h": "",
    "base/Sys.cpp": '#include <lib/if.h>\n#include <app/low/internal/x.h>\n',
    "lib/Export.h": "",
    "lib/high/High.h": "",
    "lib/low/Low.h": '#include "base/Base.h"\n#include "lib/Export.h"\n',
    "lib/low/internal/Private.h": '#include "lib/low/Low.h"\n',
    "lib/low/Low.cpp": '#include "lib/low/Low.h"\n#include "lib/low/internal/Private.h"\n',
    "lib/high/High.cpp": '#include "lib/low/internal/Private.h"\n#include "base/Base.h"\n',
    "app/Main.cpp": '#include "lib/high/High.h"\n#include "base/Base.h"\n#include "Beside.h"\n'
                    '#include "gen/Generated.h"\n#include <lib/high/High.h>\n'
                    '#include <vector>\n#include <boost/asio.hpp>\n#include <sys/stat.h>\n',
    "app/Beside.h": "",
    "gen/defs.txt": "",
    # Build trees are not scanned.
    "build/app/Bad.cpp": '#include "nowhere/X.h"\n',
    "out/CMakeCache.txt": "",
    "out/Bad.cpp": '#include "nowhere/X.h"\n',
}


def make_tree(root, files, table=TABLE):
    for rel, text in files.items():
        path = root / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)
    (root / "layers").write_text(table)


def run(root):
    return subprocess.run([sys.executable, SCRIPT, str(root), str(root / "layers")],
                          capture_output=True, text=True)


def test_a_tree_that_keeps_the_table_passes(tmp_path):
    make_tree(tmp_path, CLEAN)
    result = run(tmp_path)
    assert result.returncode == 0, result.stdout + result.stderr
    assert result.stdout == ""


@pytest.mark.parametrize("rel, text, expected", [
    # Upward: the lower folder includes the one that links it.
    ("lib/low/Up.cpp", '#include "base/Base.h"\n\n#include "lib/high/High.h"\n',
     'lib/low/Up.cpp:3: lib/low may not include "lib/high/High.h" (lib/low does not link lib/high)'),
    # Sideways into a folder that is not linked.
    ("base/Side.cpp", '#include "lib/Export.h"\n',
     'base/Side.cpp:1: base may not include "lib/Export.h" (base does not link lib)'),
    # Another folder's internal/ headers, although the folder is linked...
    ("app/Peek.cpp", '#include "lib/low/internal/Private.h"\n',
     'app/Peek.cpp:1: app may not include "lib/low/internal/Private.h" '
     '(lib/low/internal holds headers private to lib/low)'),
    # The same through <...>: a project folder's path is checked like "...".
    ("app/Angle.cpp", '#include <lib/low/internal/Private.h>\n',
     'app/Angle.cpp:1: app may not include "lib/low/internal/Private.h" '
     '(lib/low/internal holds headers private to lib/low)'),
    ("lib/low/AngleUp.cpp", '#include <lib/high/High.h>\n',
     'lib/low/AngleUp.cpp:1: lib/low may not include "lib/high/High.h" (lib/low does not link lib/high)'),
    # ...and a file of internal/ keeps its folder's rules.
    ("lib/low/internal/Up.h", '#include "lib/high/High.h"\n',
     'lib/low/internal/Up.h:1: lib/low may not include "lib/high/High.h" (lib/low does not link lib/high)'),
    # A relative path is resolved from the including file.
    ("lib/low/Rel.cpp", '#include "../high/High.h"\n',
     'lib/low/Rel.cpp:1: lib/low may not include "../high/High.h" (lib/low does not link lib/high)'),
    # A folder the table does not know, as includer and as included.
    ("tools/Tool.cpp", '#include "base/Base.h"\n',
     "tools/Tool.cpp:1: the folder tools is not in the layer table"),
    ("app/Odd.cpp", '#include "nowhere/X.h"\n',
     'app/Odd.cpp:1: app may not include "nowhere/X.h" (nowhere is not in the layer table)'),
])
def test_each_forbidden_include_is_reported_with_its_place(tmp_path, rel, text, expected):
    make_tree(tmp_path, CLEAN)
    (tmp_path / rel).parent.mkdir(parents=True, exist_ok=True)
    (tmp_path / rel).write_text(text)
    result = run(tmp_path)
    assert result.returncode == 1
    assert result.stdout.splitlines() == [expected]


@pytest.mark.parametrize("table, message", [
    (TABLE + "base: app\n", "base is listed twice"),
    ("a: b\nb: a\n", "the table has a cycle: a -> b -> a"),
    ("a: missing\n", "a names missing, which is neither a folder of the table nor a group"),
    ("a b c\n", "neither 'folder: ...' nor 'GROUP = ...'"),
])
def test_a_broken_table_stops_the_check(tmp_path, table, message):
    make_tree(tmp_path, {"a/A.h": ""}, table)
    result = run(tmp_path)
    assert result.returncode == 2
    assert message in result.stderr


# The names table on the same trees: where each rule holds, an excused
# file, and uses the check must not see (comments, text, another folder).
NAMES = """\
rule raw-mutex: lib app
rule detach: *
rule hub-lookup: base lib
except raw-mutex lib/Wrap.h: the wrapper holds what it wraps
"""

NAMED = {
    "lib/Wrap.h": "class Wrap {\n  std::mutex mutex_;\n};\n",
    "app/Uses.cpp": "// std::mutex lock_; and t.detach(); in a comment\n"
                    "/* std::mutex lock_;\n   t.detach(); */\n"
                    'const char* kText = "t.detach() /* std::mutex x; */";\n'
                    "void f(Wrap& w) { std::lock_guard<std::mutex> guard(w.native()); }\n"
                    "std::mutex& lockOf(int);\n"
                    "UserContextMgr* hub() { return UserContextMgr::getInstance(); }\n",
    "base/Own.cpp": "std::mutex ownLock;\n",
}


def make_named_tree(root, files, names=NAMES):
    make_tree(root, {**CLEAN, **NAMED, **files})
    (root / "names").write_text(names)


def test_a_tree_that_keeps_the_names_passes(tmp_path):
    make_named_tree(tmp_path, {})
    result = run(tmp_path)
    assert result.returncode == 0, result.stdout + result.stderr
    assert result.stdout == ""


WHY_MUTEX = "(a lock is a locking::Mutex or locking::SharedMutex)"
WHY_DETACH = "(a thread's owner stops and joins it)"


@pytest.mark.parametrize("rel, text, expected", [
    # A plain mutex member, with an unguarded write that the lock check
    # cannot see.
    ("lib/low/Count.h", "class Count {\n  std::mutex lock_;\n  int n_ = 0;\n};\n",
     f'lib/low/Count.h:2: "std::mutex" breaks the rule raw-mutex {WHY_MUTEX}'),
    ("app/Static.cpp", "void f() {\n  static std::shared_mutex lock;\n}\n",
     f'app/Static.cpp:2: "std::shared_mutex" breaks the rule raw-mutex {WHY_MUTEX}'),
    ("lib/Global.cpp", "namespace {\nmutable std::recursive_mutex g_lock;\n}\n",
     f'lib/Global.cpp:2: "std::recursive_mutex" breaks the rule raw-mutex {WHY_MUTEX}'),
    ("app/Line.h", "struct Line { std::timed_mutex lock_; };\n",
     f'app/Line.h:1: "std::timed_mutex" breaks the rule raw-mutex {WHY_MUTEX}'),
    ("app/Many.h", "struct Many {\n  std::array<std::mutex, 4> locks_;\n};\n",
     f'app/Many.h:2: "std::mutex" breaks the rule raw-mutex {WHY_MUTEX}'),
    ("base/Go.cpp", "void go() {\n  std::thread([] {}).detach();\n}\n",
     f'base/Go.cpp:2: "detach" breaks the rule detach {WHY_DETACH}'),
    ("app/Let.cpp", "void let(std::thread* t) { t->detach(); }\n",
     f'app/Let.cpp:1: "detach" breaks the rule detach {WHY_DETACH}'),
    ("lib/high/Ask.cpp", "int n() {\n  return UserContextMgr :: getInstance()->count();\n}\n",
     'lib/high/Ask.cpp:2: "UserContextMgr :: getInstance" breaks the rule hub-lookup '
     "(below the RPC layer a manager is given what it needs)"),
    # An exception that excuses nothing any more.
    ("lib/Wrap.h", "class Wrap {};\n",
     "names:4: the exception for lib/Wrap.h names no use of raw-mutex"),
])
def test_each_forbidden_name_is_reported_with_its_place(tmp_path, rel, text, expected):
    make_named_tree(tmp_path, {rel: text})
    result = run(tmp_path)
    assert result.returncode == 1
    assert result.stdout.splitlines() == [expected]


@pytest.mark.parametrize("names, message", [
    (NAMES + "rule detach: app\n", "the rule detach is listed twice"),
    (NAMES.replace("rule hub-lookup: base lib\n", ""), "the rule hub-lookup has no line saying where it holds"),
    (NAMES + "rule sleep: app\n", "sleep is not a rule"),
    (NAMES + "except detach app/Uses.cpp:\n", "the exception for app/Uses.cpp gives no reason"),
    (NAMES + "raw-mutex lib\n", "neither 'rule <rule>: <folder>...' nor 'except <rule> <file>: <reason>'"),
])
def test_a_broken_names_table_stops_the_check(tmp_path, names, message):
    make_named_tree(tmp_path, {}, names)
    result = run(tmp_path)
    assert result.returncode == 2
    assert message in result.stderr


def test_the_projects_names_table_must_be_there(tmp_path):
    make_tree(tmp_path, CLEAN)
    (tmp_path / "cmake").mkdir()
    (tmp_path / "cmake" / "layers").write_text(TABLE)
    result = subprocess.run([sys.executable, SCRIPT, str(tmp_path)], capture_output=True, text=True)
    assert result.returncode == 2
    assert "names" in result.stderr
