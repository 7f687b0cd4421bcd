"""Transfers through the program as a process, as the product UI drives them:
a folder tree up and back checked against the server and byte for byte, a
kill -9 in the middle of big transfers and of a backup, a server that drops
connections and expires upload addresses."""
import glob
import hashlib
import json
import os
import resource
import socket
import sqlite3

import pytest

from conftest import PASSWORD, USER
from vendrel import Service, tree_digests, wait_until

MIB = 1 << 20


def make_tree(root, files=120, large=0):
    """A tree of small files in nested folders, an empty file and, when asked,
    one large file of pseudo-random bytes. Returns {relative path: md5}."""
    digests = {}

    def put(rel, data):
        path = os.path.join(root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
        digests[rel] = hashlib.md5(data).hexdigest()

    for i in range(files):
        put(os.path.join("d%d" % (i % 7), "s%d" % (i % 3), "f%03d.txt" % i), b"%d;" % i * (1 + i * 37 % 900))
    put(os.path.join("d0", "empty.txt"), b"")
    put(os.path.join("sp ace", "na\u00efve \u6587\u4ef6.txt"), "text with a wide name".encode())
    if large:
        path = os.path.join(root, "large.bin")
        md5 = hashlib.md5()
        seed = hashlib.sha256(b"large").digest()
        with open(path, "wb") as f:
            for i in range(large // MIB):
                block = hashlib.sha256(seed + i.to_bytes(4, "little")).digest() * (MIB // 32)
                f.write(block)
                md5.update(block)
        digests["large.bin"] = md5.hexdigest()
    return digests


def assert_on_server(cloud, owner, root_name, digests, parent=0):
    for rel, md5 in digests.items():
        node = cloud.node_at(owner, root_name + "/" + rel.replace(os.sep, "/"), parent=parent)
        assert node is not None, "%s is not on the server" % rel
        assert node["md5"] == md5, rel


def upload_and_wait(ui, local, owner, progress=None):
    assert ui.upload(local, owner) == 0
    ui.wait_transfers_done(timeout=900, progress=progress)


def test_a_tree_goes_up_and_comes_back_identical(service, ui, logged_in, cloud):
    tree = service.path("Tree")
    digests = make_tree(tree, files=150, large=6 * MIB)
    seen_running = []
    upload_and_wait(ui, tree, logged_in, progress=lambda tasks: seen_running.extend(tasks))
    assert seen_running, "the transfer showed in the transferring list"

    done = ui.transferred()
    assert [(t["type"], t["errormsg"], t["transedsize"] == t["size"]) for t in done] == [(1, "Success", True)]
    assert_on_server(cloud, logged_in, "Tree", digests)

    folder = cloud.call(op="child", owner=logged_in, parent=0, name="Tree")["id"]
    back = service.path("Back")
    assert ui.download(folder, logged_in, "Tree", back) == 0
    ui.wait_transfers_done(timeout=900)
    assert tree_digests(os.path.join(back, "Tree")) == tree_digests(tree)
    assert [t["type"] for t in ui.transferred()] == [2, 1]

    with service.proxy() as proxy:
        link = proxy.createShareLink(folder)
        assert link
        names = {n.name for n in proxy.listRemoteDir(folder, logged_in, 0)}
        assert {"d0", "large.bin", "sp ace"} <= names


def progressed(ui):
    tasks = ui.transferring()
    return any(0 < int(t.get("transedsize", 0)) < int(t.get("size", 1)) for t in tasks)


BIG = int(os.environ.get("VENDREL_E2E_BIG_MIB", "300")) * MIB


def test_kill9_in_the_middle_of_big_transfers_resumes_after_start(service, ui, logged_in, cloud):
    up = service.path("Up")
    digests = make_tree(up, files=20, large=BIG)
    assert ui.upload(up, logged_in) == 0
    wait_until(lambda: progressed(ui), 300, what="the upload to be under way")
    ui.close()
    service.kill9()

    service.start()
    with service.ui() as again:
        # The auto-login resumes the user and the queued upload.
        again.wait_transfers_done(timeout=1200)
        done = again.transferred()
        assert [(t["type"], t["errormsg"]) for t in done] == [(1, "Success")], json.dumps(done)
        assert_on_server(cloud, logged_in, "Up", digests)

        folder = cloud.call(op="child", owner=logged_in, parent=0, name="Up")["id"]
        back = service.path("Down")
        assert again.download(folder, logged_in, "Up", back) == 0
        wait_until(lambda: progressed(again), 300, what="the download to be under way")
    service.kill9()

    service.start()
    with service.ui() as third:
        third.wait_transfers_done(timeout=1200)
        assert [(t["type"], t["errormsg"]) for t in third.transferred()] == [(2, "Success"), (1, "Success")]
    assert tree_digests(os.path.join(back, "Up")) == tree_digests(up)


def test_damaged_task_databases_are_set_aside_and_transfers_work_again(service, ui, logged_in, cloud):
    make_tree(service.path("One"), files=3)
    upload_and_wait(ui, service.path("One"), logged_in)
    ui.close()
    assert service.stop() == 0
    found = glob.glob(service.path(".config", "Vendrel", "**", "root_table.db"), recursive=True)
    assert len(found) == 1, found
    tables = os.path.dirname(found[0])
    # Each of the engine's databases damaged its own way.
    with open(os.path.join(tables, "root_table.db"), "r+b") as f:
        f.write(os.urandom(4096))
    with open(os.path.join(tables, "data_table.db"), "r+b") as f:
        f.truncate(os.path.getsize(f.name) // 2)
    db = sqlite3.connect(os.path.join(tables, "complete_table.db"))
    db.execute("DROP TABLE tb_trans_complete")
    db.commit()
    db.close()

    service.start()
    with service.ui() as again:
        again.wait_transfers_done(timeout=300)
        digests = make_tree(service.path("Two"), files=3)
        upload_and_wait(again, service.path("Two"), logged_in)
        assert [t["errormsg"] for t in again.transferred()] == ["Success"]
    assert_on_server(cloud, logged_in, "Two", digests)
    for name in ("root_table.db", "data_table.db", "complete_table.db"):
        assert len(glob.glob(os.path.join(tables, name + ".damaged-*"))) == 1, os.listdir(tables)
    with open(service.path(".config", "Vendrel", "Log", "VendrelCommon.log"), "rb") as f:
        log = f.read().decode("utf-8", "replace")
    for name in ("root_table.db", "data_table.db", "complete_table.db"):
        assert "\\%s cannot be read as a database" % name in log, name
    assert log.count("the queued transfer tasks it held are lost") == 3, log


# Failed items are retried by the engine; the program-wide settings make the
# retries come sooner and more often than the shipped 5 times 30 seconds.
FAST_RETRIES = "\n[TRANSTASK]\nRetryTaskTimes=20\nRetryTaskInterval=1000\n"


@pytest.fixture
def retrying_service(build, cloud):
    with Service(build, cloud, extra_config=FAST_RETRIES) as s:
        yield s


def test_dropped_connections_and_expired_upload_addresses(retrying_service, cloud):
    service = retrying_service
    ui = service.ui()
    assert ui.LoginEx(USER, PASSWORD, 0, False) == 0
    logged_in = cloud.user_ids[USER]
    tree = service.path("Flaky")
    digests = make_tree(tree, files=60, large=24 * MIB)
    cloud.call(op="drop", every=20, pattern="/")
    cloud.call(op="expire", count=2)
    assert ui.upload(tree, logged_in) == 0
    ui.wait_transfers_done(timeout=900, tolerate_failures=True)
    assert [t["errormsg"] for t in ui.transferred()] == ["Success"]
    assert_on_server(cloud, logged_in, "Flaky", digests)

    folder = cloud.call(op="child", owner=logged_in, parent=0, name="Flaky")["id"]
    back = service.path("FlakyBack")
    assert ui.download(folder, logged_in, "Flaky", back) == 0
    ui.wait_transfers_done(timeout=900, tolerate_failures=True)
    cloud.call(op="unscript")
    ui.close()
    assert tree_digests(os.path.join(back, "Flaky")) == tree_digests(tree)


def test_an_upload_completes_with_few_descriptors_and_many_local_clients(retrying_service, cloud):
    """Under a descriptor limit of 64, 120 local clients connect to the two
    RPC ports while 300 files go up: the servers leave the transfers a
    reserve (the clients wait to be accepted), and a transfer that still
    meets the limit is retried. Once the clients have gone, a new client is
    served again."""
    service = retrying_service
    ui = service.ui()
    assert ui.LoginEx(USER, PASSWORD, 0, False) == 0
    logged_in = cloud.user_ids[USER]
    tree = service.path("Crowded")
    digests = make_tree(tree, files=300)
    resource.prlimit(service.proc.pid, resource.RLIMIT_NOFILE, (64, 64))
    crowd = []
    for i in range(120):
        s = socket.socket()
        s.settimeout(5)
        try:
            s.connect(("127.0.0.1", service.ui_port if i % 2 else service.proxy_port))
        except OSError:
            pass
        crowd.append(s)
    assert ui.upload(tree, logged_in) == 0
    ui.wait_transfers_done(timeout=900, tolerate_failures=True)
    assert [t["errormsg"] for t in ui.transferred()] == ["Success"]
    assert_on_server(cloud, logged_in, "Crowded", digests)
    for s in crowd:
        s.close()
    ui.close()
    with service.ui() as again:
        assert again.getServiceFullPath()
    logs = ""
    for path in glob.glob(service.path(".config", "Vendrel", "Log", "*.log")):
        with open(path, errors="replace") as f:
            logs += f.read()
    warnings = logs.count("of the process's 64 descriptors (RLIMIT_NOFILE) are free")
    assert 1 <= warnings <= 2, "one warning per service expected, %d logged" % warnings
    assert "peer uid unknown" not in logs


def backup_status(ui):
    return ui.backup_status().get("status")


@pytest.mark.parametrize("kill", [False, True], ids=["straight", "kill9-midway"])
def test_backup_reaches_its_end(service, ui, logged_in, cloud, kill):
    data = service.path("Data")
    digests = make_tree(data, files=200, large=(64 * MIB if kill else 0))
    setting = {"rootpathlist": ["C:\\Data\\"], "remoteroot": "e2e backup", "backtype": "day", "time": "23:59",
               "filter": ""}
    assert ui.SetBackupSetting(json.dumps(setting)) == 0
    if kill:
        wait_until(lambda: backup_status(ui) not in (None, 0), 120, what="the backup to run")
        ui.close()
        service.kill9()
        service.start()
        ui = service.ui()
        assert wait_until(lambda: backup_status(ui) is not None, 60)
        if backup_status(ui) != 3:
            # A run cut short is started again the way the UI offers it.
            ui.StartBackup()
    wait_until(lambda: backup_status(ui) == 3, 900, step=0.5, what="the backup to end")
    status = ui.backup_status()
    assert status.get("failedCnt") == 0, status
    root = cloud.call(op="child", owner=logged_in, parent=0, name="e2e backup")["id"]
    assert root
    drive = cloud.call(op="child", owner=logged_in, parent=root, name="C")["id"]
    assert_on_server(cloud, logged_in, "Data", digests, parent=drive)
