"""The backup stays exact across kills: the program is killed with SIGKILL at
several points of an incremental run (early in its scan, while a file is
being uploaded, between two files), the selection changes while it is down
(a folder holding sub-folders renamed, files moved between folders, files
rewritten keeping their size and modification time, a new sub-tree), and
once the run resumed at the next start has ended, the server holds the
selection file by file, by content, under the current names.

VENDREL_BACKUP_KILL_REPEATS sets the trials per kill point (the faults are
timing-dependent) and VENDREL_BACKUP_KILL_FILES the size of the selection."""
import hashlib
import json
import os
import random
import shutil
import time

import pytest

from conftest import PASSWORD, USER
from vendrel import server_tree, tree_digests, wait_until

MIB = 1 << 20
REPEATS = int(os.environ.get("VENDREL_BACKUP_KILL_REPEATS", "2"))
FILES = int(os.environ.get("VENDREL_BACKUP_KILL_FILES", "240"))
KILL_POINTS = ("scan", "upload", "between")
ROOT_NAME = "e2e exact"


# A failure worth another attempt (a code of RetryTaskErrorCodes) is tried
# again RetryTaskInterval after it; the shipped 30 seconds are shortened here,
# in the user's settings, which replace the program's.
RETRY_TIMES = 5


@pytest.fixture
def logged_in(service, ui, cloud):
    """The user logged in through the UI service, with quick retries; yields
    its cloud user id."""
    user = cloud.user_ids[USER]
    folder = service.path(".config", "Vendrel", "UserData", str(user), str(user))
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "Config.ini"), "w") as f:
        f.write("[TRANSTASK]\nRetryTaskTimes=%d\nRetryTaskInterval=500\n" % RETRY_TIMES)
    assert ui.LoginEx(USER, PASSWORD, 0, False) == 0
    return user


def put(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def make_selection(data, files):
    """Nested folders of small files; Tree<k> folders hold sub-folders (they
    are the ones renamed), MoveA and MoveB trade files."""
    for i in range(files):
        put(os.path.join(data, "Tree%d" % (i % 4), "s%d" % (i % 3), "deep%d" % (i % 2), "f%04d.txt" % i),
            b"file %d;" % i * (1 + i % 13))
    for i in range(12):
        put(os.path.join(data, "MoveA", "m%02d.txt" % i), b"move %d" % i)
    put(os.path.join(data, "MoveB", "b.txt"), b"b")


def keep_for_a_look(service, cloud, what):
    """With VENDREL_BACKUP_EXACT_KEEP set, copies the program's and the
    server's folders of a trial that did not end exact into that folder."""
    keep = os.environ.get("VENDREL_BACKUP_EXACT_KEEP")
    if not keep:
        return
    where = os.path.join(keep, "%s-%d" % (what, time.time_ns()))
    shutil.copytree(service.base, os.path.join(where, "service"), symlinks=True, ignore_dangling_symlinks=True)
    shutil.copytree(cloud.base, os.path.join(where, "cloud"), symlinks=True, ignore_dangling_symlinks=True)


def status(ui):
    return ui.backup_status()


def wait_finished(ui, timeout=600):
    """Waits for the end of the run; the status record at the end."""
    wait_until(lambda: status(ui).get("status") in (3, 4), timeout, step=0.2, what="the backup to end")
    return status(ui)


def rewrite_keeping_size_and_time(path):
    st = os.stat(path)
    with open(path, "rb") as f:
        old = f.read()
    new = bytes((b + 1) % 256 for b in old[:1]) + old[1:]
    with open(path, "wb") as f:
        f.write(new)
    os.utime(path, ns=(st.st_atime_ns, st.st_mtime_ns))
    assert os.stat(path).st_mtime_ns == st.st_mtime_ns and os.stat(path).st_size == st.st_size


def change_while_down(data, trial):
    """A folder holding sub-folders renamed, files moved both ways, files
    rewritten keeping size and time, and a new sub-tree."""
    trees = sorted(d for d in os.listdir(data) if d.startswith("Tree"))
    tree = trees[trial % len(trees)]
    base = tree.split("_")[0]
    os.rename(os.path.join(data, tree), os.path.join(data, "%s_r%d" % (base, trial)))
    # A folder below the renamed one is renamed as well.
    renamed = os.path.join(data, "%s_r%d" % (base, trial))
    sub = sorted(d for d in os.listdir(renamed) if os.path.isdir(os.path.join(renamed, d)))[0]
    os.rename(os.path.join(renamed, sub), os.path.join(renamed, sub.split("_")[0] + "_r%d" % trial))
    src, dst = ("MoveA", "MoveB") if trial % 2 == 0 else ("MoveB", "MoveA")
    for name in sorted(os.listdir(os.path.join(data, src)))[:3]:
        os.rename(os.path.join(data, src, name), os.path.join(data, dst, name))
    for folder, _, files in sorted(os.walk(os.path.join(data, trees[(trial + 1) % len(trees)]))):
        for name in sorted(files)[:2]:
            rewrite_keeping_size_and_time(os.path.join(folder, name))
    for i in range(6):
        put(os.path.join(data, "New%d" % trial, "x%d" % (i % 2), "y", "n%d.txt" % i), b"new %d %d" % (trial, i))


def test_the_backup_stays_exact_across_kills(service, ui, logged_in, cloud):
    data = service.path("Data")
    make_selection(data, FILES)
    setting = {"rootpathlist": ["C:\\Data\\"], "remoteroot": ROOT_NAME, "backtype": "day", "time": "23:59",
               "filter": ""}
    assert ui.SetBackupSetting(json.dumps(setting)) == 0
    wait_until(lambda: status(ui).get("status") == 1, 120, step=0.05, what="the first run")
    assert wait_finished(ui)["failedCnt"] == 0

    root = cloud.call(op="child", owner=logged_in, parent=0, name=ROOT_NAME)["id"]
    drive = cloud.call(op="child", owner=logged_in, parent=root, name="C")["id"]

    def on_server():
        folder = cloud.call(op="child", owner=logged_in, parent=drive, name="Data")["id"]
        return server_tree(cloud, logged_in, folder)

    assert on_server() == tree_digests(data, "md5")

    results = []
    trial = 0
    for repeat in range(REPEATS):
        for point in KILL_POINTS:
            trial += 1
            # The work of the incremental run: new files, a large one among
            # them where the kill is to hit an upload.
            inc = os.path.join(data, "Inc%d" % trial)
            for i in range(8):
                put(os.path.join(inc, "i%d.txt" % i), b"inc %d %d" % (trial, i))
            if point == "upload":
                put(os.path.join(inc, "large.bin"), hashlib.sha256(b"%d" % trial).digest() * (12 * MIB // 32))
            assert ui.StartBackup() == 0
            if point == "scan":
                wait_until(lambda: status(ui).get("status") == 1, 60, step=0.01, what="the run to start")
            elif point == "upload":
                wait_until(lambda: status(ui).get("curUpload", "").endswith("large.bin") or
                           status(ui).get("status") in (3, 4), 120, step=0.01, what="the large upload")
            else:
                first = "Inc%d/i0.txt" % trial

                def one_file_up():
                    folder = cloud.node_at(logged_in, ROOT_NAME + "/C/Data/Inc%d" % trial)
                    return (folder is not None and
                            cloud.call(op="child", owner=logged_in, parent=folder["id"], name="i0.txt")["id"]) or \
                        status(ui).get("status") in (3, 4)
                wait_until(one_file_up, 120, step=0.01, what=first + " on the server")
            at_kill = status(ui).get("status")
            ui.close()
            service.kill9()

            change_while_down(data, trial)
            service.start()
            ui = service.ui()
            wait_until(lambda: status(ui).get("status") is not None, 120, what="the auto-login")
            if at_kill in (3, 4):
                ui.StartBackup()  # the run had ended before the kill: the next run is due tomorrow
            end = wait_finished(ui)
            expected = tree_digests(data, "md5")
            got = on_server()
            missing = sorted(k for k in expected if got.get(k) != expected[k])
            extra = sorted(k for k in got if k not in expected)
            results.append((point, at_kill, end.get("status"), missing[:5], extra[:5]))
            print("trial %d (%s, status %s at the kill): end %s, %d wrong or missing, %d extra" % (
                trial, point, at_kill, end.get("status"), len(missing), len(extra)))
            assert end.get("status") == 3 and end.get("failedCnt") == 0, (point, end)
            assert not missing and not extra, (point, missing[:10], extra[:10])
    exact = sum(1 for r in results if not r[3] and not r[4])
    print("exact trials: %d of %d" % (exact, len(results)))


@pytest.mark.parametrize("how", ["kill", "stop"])
def test_an_interrupted_first_run_ends_exact(service, ui, logged_in, cloud, how):
    """The first full run is cut when about 40 % of the selection is on the
    server (SIGKILL or an orderly stop); while down a folder holding
    sub-folders is renamed, files move, one is rewritten keeping size and
    time, one is deleted and a sub-tree is added. The run resumed at the next
    start ends, exact."""
    data = service.path("Data")
    files = 600
    make_selection(data, files)
    setting = {"rootpathlist": ["C:\\Data\\"], "remoteroot": ROOT_NAME, "backtype": "day", "time": "23:59",
               "filter": ""}
    assert ui.SetBackupSetting(json.dumps(setting)) == 0

    def uploaded():
        folder = cloud.node_at(logged_in, ROOT_NAME + "/C/Data")
        return sum(1 for v in server_tree(cloud, logged_in, folder["id"]).values() if v) if folder else 0

    wait_until(lambda: uploaded() >= files * 0.4 or status(ui).get("status") in (3, 4), 300, step=0.05,
               what="40 % of the first run")
    assert status(ui).get("status") == 1, "the first run ended before the cut"
    ui.close()
    if how == "kill":
        service.kill9()
    else:
        service.stop()

    os.rename(os.path.join(data, "Tree0"), os.path.join(data, "Tree0 renamed"))
    os.rename(os.path.join(data, "Tree1", "s0"), os.path.join(data, "Tree2", "s0 from Tree1"))
    for name in sorted(os.listdir(os.path.join(data, "MoveA")))[:3]:
        os.rename(os.path.join(data, "MoveA", name), os.path.join(data, "MoveB", name))
    rewrite_keeping_size_and_time(os.path.join(data, "Tree3", "s1", "deep1", "f0007.txt"))
    os.unlink(os.path.join(data, "Tree3", "s2", "deep1", "f0011.txt"))
    for i in range(6):
        put(os.path.join(data, "Added", "x%d" % (i % 2), "n%d.txt" % i), b"added %d" % i)

    service.start()
    ui = service.ui()
    wait_until(lambda: status(ui).get("status") is not None, 120, what="the auto-login")
    end = wait_finished(ui)
    expected = tree_digests(data, "md5")
    folder = cloud.node_at(logged_in, ROOT_NAME + "/C/Data")
    got = server_tree(cloud, logged_in, folder["id"])
    missing = sorted(k for k in expected if got.get(k) != expected[k])
    assert not missing, (len(missing), missing[:10])
    assert (end.get("status"), end.get("failedCnt")) == (3, 0), end


def test_a_folder_renamed_while_its_files_upload_ends_exact(build, cloud):
    """A folder of 12 files of 2 MiB is renamed while its files upload (the
    upload speed is limited so that the rename lands part-way); the run that
    follows ends exact, and says so only then."""
    from vendrel import Service
    with Service(build, cloud, extra_config="UseSpeedLimit=1\nMaxUploadSpeed=%d\n" % (4 * MIB)) as service:
        ui = service.ui()
        assert ui.LoginEx(USER, PASSWORD, 0, False) == 0
        owner = cloud.user_ids[USER]
        data = service.path("Data")
        for i in range(12):
            put(os.path.join(data, "Slow", "s%02d.bin" % i), hashlib.sha256(b"slow %d" % i).digest() * (2 * MIB // 32))
        put(os.path.join(data, "Other", "o.txt"), b"other")
        setting = {"rootpathlist": ["C:\\Data\\"], "remoteroot": ROOT_NAME, "backtype": "day", "time": "23:59",
                   "filter": ""}
        assert ui.SetBackupSetting(json.dumps(setting)) == 0

        def files_up():
            folder = cloud.node_at(owner, ROOT_NAME + "/C/Data/Slow")
            return sum(1 for v in server_tree(cloud, owner, folder["id"]).values() if v) if folder else 0

        wait_until(lambda: files_up() >= 2 or status(ui).get("status") in (3, 4), 300, step=0.05,
                   what="two files of the folder on the server")
        assert status(ui).get("status") == 1, "the first run ended before the rename"
        os.rename(os.path.join(data, "Slow"), os.path.join(data, "Slow renamed"))
        end = wait_finished(ui)
        if end.get("status") == 3 and end.get("failedCnt") == 0:
            pass  # the run that was going took the rename in
        else:
            ui.StartBackup()
            wait_until(lambda: status(ui).get("status") == 1, 60, step=0.01, what="the next run")
            end = wait_finished(ui)
        expected = tree_digests(data, "md5")
        folder = cloud.node_at(owner, ROOT_NAME + "/C/Data")
        got = server_tree(cloud, owner, folder["id"])
        missing = sorted(k for k in expected if got.get(k) != expected[k])
        if missing or (end.get("status"), end.get("failedCnt")) != (3, 0):
            keep_for_a_look(service, cloud, "renamed-while-uploading")
        assert not missing, (len(missing), missing[:12], end)
        assert (end.get("status"), end.get("failedCnt")) == (3, 0), end
        ui.close()


def first_run_refused(ui, cloud, failed):
    """Sets the backup of C:\\Data\\ with every upload refused by the server
    (500), waits for that first run to end with `failed` failures and lifts
    the refusal. Returns the first run's end."""
    refused = cloud.call(op="script", method="PUT", path="/ufm/api/v1/uploads/", status=500, times=100000)["script"]
    setting = {"rootpathlist": ["C:\\Data\\"], "remoteroot": ROOT_NAME, "backtype": "day", "time": "23:59",
               "filter": ""}
    assert ui.SetBackupSetting(json.dumps(setting)) == 0
    wait_until(lambda: status(ui).get("status") == 1, 120, step=0.01, what="the first run")
    first = wait_finished(ui)
    assert cloud.call(op="hits", script=refused)["hits"] > 0
    assert (first.get("status"), first.get("failedCnt")) == (4, failed), first
    cloud.call(op="unscript")
    return first


def next_run_ends_exact(ui, logged_in, cloud, data, first):
    """Starts the next run at once, waits for its end and checks the server
    copy against `data`, and that the run says finished with 0 failed."""
    ui.StartBackup()
    wait_until(lambda: status(ui).get("curStartTime", 0) != first.get("curStartTime") or status(ui).get("status") == 1,
               60, step=0.01, what="the next run")
    end = wait_finished(ui)
    expected = tree_digests(data, "md5")
    folder = cloud.node_at(logged_in, ROOT_NAME + "/C/Data")
    got = server_tree(cloud, logged_in, folder["id"]) if folder else {}
    missing = sorted(k for k in expected if got.get(k) != expected[k])
    assert not missing, (missing, end, ui.GetFailedList())
    assert (end.get("status"), end.get("failedCnt")) == (3, 0), (end, ui.GetFailedList())


# The requests a run makes for the changes of the test below, and the way
# they fail: refused (500, -1500) or dropped. Both are among the codes worth
# another attempt.
TRANSIENT = {
    "folder made": ("POST", "/ufm/api/v1/folders/"),
    "folder renamed or moved": ("PUT", "/ufm/api/v1/folders/"),
    "file announced, renamed or moved": ("PUT", "/ufm/api/v1/files/"),
    "content sent": ("PUT", "/ufm/api/v1/uploads/"),
}


def outage_cases():
    """Each kind of request once, refused or dropped, for an outage of 0.3
    to 1 second: well within RetryTaskTimes attempts 0.5 seconds apart, and
    longer than all of them sent at once."""
    rng = random.Random(int(os.environ.get("VENDREL_BACKUP_OUTAGE_SEED", "7")))
    return [(what, number % 2 == 1, round(rng.uniform(0.3, 1.0), 2)) for number, what in enumerate(sorted(TRANSIENT))]


@pytest.mark.parametrize("what,drop,seconds", outage_cases())
def test_requests_that_fail_for_a_while_are_tried_again_and_the_run_ends_exact(service, ui, logged_in, cloud,
                                                                               what, drop, seconds):
    """After a first run, a folder with files is made, a folder renamed, a
    file moved and one rewritten; then, as the next run starts, every
    request of one kind fails for `seconds`. Every piece of work that
    failed is tried again, RetryTaskInterval apart, and the run ends exact,
    finished, with nothing failed. Before, a refused upload was sent again
    at once (all its attempts gone within the outage) and any other refused
    request failed its row for the run."""
    data = service.path("Data")
    put(os.path.join(data, "Keep", "k.txt"), b"kept")
    put(os.path.join(data, "Old", "o.txt"), b"old")
    put(os.path.join(data, "From", "moved.txt"), b"moved")
    put(os.path.join(data, "Keep", "rewritten.txt"), b"first content")
    setting = {"rootpathlist": ["C:\\Data\\"], "remoteroot": ROOT_NAME, "backtype": "day", "time": "23:59",
               "filter": ""}
    assert ui.SetBackupSetting(json.dumps(setting)) == 0
    wait_until(lambda: status(ui).get("status") == 1, 120, step=0.01, what="the first run")
    first = wait_finished(ui)
    assert (first.get("status"), first.get("failedCnt")) == (3, 0), first
    for i in range(3):
        put(os.path.join(data, "New", "n%d.txt" % i), b"new %d" % i)
    os.rename(os.path.join(data, "Old"), os.path.join(data, "Renamed"))
    os.rename(os.path.join(data, "From", "moved.txt"), os.path.join(data, "Keep", "moved.txt"))
    put(os.path.join(data, "Keep", "rewritten.txt"), b"the second content, longer")
    method, path = TRANSIENT[what]
    failing = cloud.call(op="script", method=method, path=path, status=500, drop=drop, times=1000000)["script"]
    time.sleep(1.1)  # a start time after the changes
    ui.StartBackup()
    wait_until(lambda: cloud.call(op="hits", script=failing)["hits"] > 0 or status(ui).get("status") in (3, 4), 60,
               step=0.01, what="a failed request")
    time.sleep(seconds)
    hits = cloud.call(op="hits", script=failing)["hits"]
    cloud.call(op="unscript")
    wait_until(lambda: status(ui).get("curStartTime", 0) != first.get("curStartTime"), 60, step=0.01,
               what="the next run")
    end = wait_finished(ui)
    expected = tree_digests(data, "md5")
    folder = cloud.node_at(logged_in, ROOT_NAME + "/C/Data")
    got = server_tree(cloud, logged_in, folder["id"])
    missing = sorted(k for k in expected if got.get(k) != expected[k])
    assert hits > 0, "no request failed"
    if missing:
        keep_for_a_look(service, cloud, "outage")
    assert not missing, (missing, end, ui.GetFailedList())
    assert (end.get("status"), end.get("failedCnt")) == (3, 0), (end, ui.GetFailedList())


def test_the_uploads_a_run_failed_are_made_by_the_next_run(service, ui, logged_in, cloud):
    """Every upload of the first run is refused by the server (500): the run
    ends with them failed. The next run, started as soon as it ended (the
    uploader of the run before still waits between its passes then), makes
    them and ends exact."""
    data = service.path("Data")
    for i in range(4):
        put(os.path.join(data, "F", "f%d.txt" % i), b"file %d" % i)
    first = first_run_refused(ui, cloud, 4)
    next_run_ends_exact(ui, logged_in, cloud, data, first)


@pytest.mark.parametrize("size", ["same", "other"])
def test_a_file_rewritten_after_its_upload_failed_goes_up_new_in_the_next_run(service, ui, logged_in, cloud, size):
    """The uploads of the first run are refused, so the engine keeps their
    failed transfers with the files' sizes of then. A file is rewritten
    (the same size or another) before the next run: that run resumes the
    kept transfer, which finds the file changed and asks to start again.
    The backup takes it again in that run and ends exact and finished."""
    data = service.path("Data")
    put(os.path.join(data, "F", "keep.txt"), b"kept as it is")
    put(os.path.join(data, "F", "changed.txt"), b"the content of the first run")
    first = first_run_refused(ui, cloud, 2)
    new = b"the content of the next run." if size == "same" else b"a longer content, written after the failure"
    assert (len(new) == len(b"the content of the first run")) == (size == "same")
    time.sleep(0.01)  # another modification time
    put(os.path.join(data, "F", "changed.txt"), new)
    next_run_ends_exact(ui, logged_in, cloud, data, first)
