"""The main job of the transfer service, shown against the fake cloud server:
log in, upload a folder tree and a large file while the progress shows, list
what was transferred, download the tree back and compare it byte for byte,
create a share link, back up a small folder, log out and stop.

    python3 tests/e2e/demo.py <program folder> <generated Python folder>
"""
import json
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from vendrel import Build, FakeCloud, Service, tree_digests, wait_until  # noqa: E402

USER, PASSWORD = "demo", "demo-password"
FILES = 300
LARGE_MIB = int(os.environ.get("DEMO_LARGE_MIB", "256"))


def say(text):
    print(text, flush=True)


def make_tree(root):
    for i in range(FILES):
        folder = os.path.join(root, "folder%02d" % (i % 12), "sub%d" % (i % 3))
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, "note%03d.txt" % i), "wb") as f:
            f.write(("file %d of the demo\n" % i).encode() * (1 + i % 50))
    block = os.urandom(1 << 20)
    with open(os.path.join(root, "large.bin"), "wb") as f:
        for _ in range(LARGE_MIB):
            f.write(block)


_shown = {"at": 0.0}


def show_progress(tasks):
    """One progress line, redrawn on a terminal at most twice a second, else
    printed every five seconds."""
    now = time.monotonic()
    tty = sys.stdout.isatty()
    if not tasks or now - _shown["at"] < (0.5 if tty else 5.0):
        return
    _shown["at"] = now
    done = sum(int(t.get("transedsize", 0)) for t in tasks)
    size = sum(int(t.get("size", 0)) for t in tasks)
    if size:
        text = "  %5.1f%%  %d of %d bytes  (%s)" % (100.0 * done / size, done, size, tasks[0].get("name"))
    else:
        text = "  listing the files of %s" % tasks[0].get("name")
    sys.stdout.write(("\r%-70s" if tty else "%s\n") % text)
    sys.stdout.flush()


def end_progress(started):
    """Ends the progress line (redrawn only on a terminal) with the time taken."""
    text = "  finished in %.1f s" % (time.monotonic() - started)
    say(("\r%-70s" % text) if sys.stdout.isatty() else text)


def main():
    build = Build(sys.argv[1], sys.argv[2])
    checks = []

    def check(ok, text):
        checks.append((ok, text))
        say(("  ok: " if ok else "  FAILED: ") + text)

    say("Starting the fake cloud server with the user '%s'." % USER)
    with FakeCloud(build, users=[(USER, PASSWORD)]) as cloud:
        say("Starting VendrelTransBoost, pointed at %s." % cloud.cloudapp)
        with Service(build, cloud) as svc, svc.ui() as ui:
            say("Logging in as '%s'." % USER)
            check(ui.LoginEx(USER, PASSWORD, 0, False) == 0, "logged in")
            proxy = svc.proxy()
            user_id = proxy.getCurrentUserId()

            tree = svc.path("Documents")
            say("Making a folder tree of %d small files and one file of %d MiB." % (FILES, LARGE_MIB))
            make_tree(tree)
            started = time.monotonic()
            say("Uploading it:")
            check(ui.upload(tree, user_id) == 0, "the upload was queued")
            ui.wait_transfers_done(progress=show_progress)
            end_progress(started)

            say("What was transferred:")
            for task in ui.transferred():
                say("  %-12s %-9s %12s bytes  %s" % (task.get("name"), "upload" if task.get("type") == 1 else
                                                     "download", task.get("size"), task.get("errormsg")))
            listing = proxy.listRemoteDir(0, user_id, 0)
            remote = [n for n in listing if n.name == "Documents"]
            check(len(remote) == 1, "the folder is on the server")

            back = svc.path("Downloaded")
            say("Downloading the tree back into another folder:")
            started = time.monotonic()
            check(ui.download(remote[0].id, user_id, "Documents", back) == 0, "the download was queued")
            ui.wait_transfers_done(progress=show_progress)
            end_progress(started)
            same = tree_digests(tree) == tree_digests(os.path.join(back, "Documents"))
            check(same, "the downloaded tree is byte for byte the uploaded one")

            say("Creating a share link of the folder through the integration service.")
            link = proxy.createShareLink(remote[0].id)
            say("  link: %s" % link)
            check(bool(link), "a share link was created")

            say("Backing up a small folder:")
            small = svc.path("Small")
            os.makedirs(os.path.join(small, "inner"))
            for i in range(5):
                with open(os.path.join(small, "inner" if i % 2 else "", "item%d.txt" % i), "w") as f:
                    f.write("backup item %d\n" % i)
            setting = {"rootpathlist": ["C:\\Small\\"], "remoteroot": "Demo backup", "backtype": "day",
                       "time": "23:59", "filter": ""}
            check(ui.SetBackupSetting(json.dumps(setting)) == 0, "the backup was set up")
            status = wait_until(lambda: ui.backup_status().get("status") == 3 and ui.backup_status(), 300,
                                step=0.5, what="the backup to end")
            say("  backup status: %s" % json.dumps(status))
            check(status.get("failedCnt", 0) == 0, "the backup ended without failures")

            say("Logging out and stopping the program.")
            proxy.close()
            check(ui.Logout() == 0, "logged out")
        say("Stopping the fake cloud server.")
    failed = [text for ok, text in checks if not ok]
    if failed:
        say("VERDICT: FAILED (%s)" % "; ".join(failed))
        return 1
    say("VERDICT: OK, the main job works end to end (%d checks)." % len(checks))
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except Exception as error:  # the programs are stopped by now; say why the job broke off
        import traceback
        traceback.print_exc()
        say("VERDICT: FAILED (%s: %s)" % (type(error).__name__, error))
        sys.exit(1)
