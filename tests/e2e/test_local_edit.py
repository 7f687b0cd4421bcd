"""Local editing through the integration service, as the shell client drives
it: the file is locked for the user and opened; once the service announces
the downloaded copy, an "editor" rewrites it while holding it open and then
lets go; the service uploads the new content and the lock is released. Also
when the server is down for a minute as the editor lets go, and when the
program is killed between the edit and its upload."""
import os
import subprocess
import textwrap
import time

import pytest
from SevrinThriftService.ttypes import Select_Files

from conftest import PASSWORD, USER
from vendrel import Service, wait_until

EDITOR = textwrap.dedent("""\
    #!/usr/bin/python3
    # Rewrites the file it is given, keeps it open until the test lets go.
    import os, sys, time
    def mark(name, text):
        # Made whole under another name first: the test reads it once it exists.
        open(name + ".part", "w").write(text)
        os.rename(name + ".part", name)
    path = sys.argv[-1]
    with open(path, "r+b") as f:
        old = f.read()
        f.seek(0)
        f.write(b"edited: " + old)
        f.truncate()
        f.flush()
        os.fsync(f.fileno())
        mark(os.environ["E2E_EDITOR_READY"], path)
        while not os.path.exists(os.environ["E2E_EDITOR_GO"]):
            time.sleep(0.05)
    """)


# Opens the file it is given and holds it without a change until the test
# asks for a save (the file E2E_EDITOR_SAVE appears), then rewrites it and
# holds it on until the test lets go.
HOLDER = textwrap.dedent("""\
    #!/usr/bin/python3
    import os, sys, time
    def mark(name, text):
        # Made whole under another name first: the test reads it once it exists.
        open(name + ".part", "w").write(text)
        os.rename(name + ".part", name)
    path = sys.argv[-1]
    with open(path, "r+b") as f:
        mark(os.environ["E2E_EDITOR_READY"], path)
        while not os.path.exists(os.environ["E2E_EDITOR_SAVE"]):
            time.sleep(0.05)
        old = f.read()
        f.seek(0)
        f.write(b"edited: " + old)
        f.truncate()
        f.flush()
        os.fsync(f.fileno())
        mark(os.environ["E2E_EDITOR_SAVED"], path)
        while not os.path.exists(os.environ["E2E_EDITOR_GO"]):
            time.sleep(0.05)
    """)


@pytest.fixture
def editing_service(build, cloud, tmp_path):
    for name, text in (("editor.py", EDITOR), ("holder.py", HOLDER)):
        (tmp_path / name).write_text(text)
        (tmp_path / name).chmod(0o755)
    editor = tmp_path / "editor.py"
    env = {"VENDREL_DRIVE_FREE": "C=900000000000000;Z=1"}
    with Service(build, cloud, extra_env=env) as s:
        yield s, tmp_path


def announced_copy(proxy):
    """The service's path of the local copy once it announces it."""
    for message in proxy.GetExplorerMsg():
        if message.msg in (8448, 8449) and message.param.startswith("C:\\"):
            return message.param
    return None


class Edit:
    """One file of the user locked, opened for editing through the proxy and
    rewritten by the editor, which holds it open until `let_go`."""

    def __init__(self, service, tmp, cloud, proxy, name="report.txt", content="quarterly figures", saved=True):
        self.cloud, self.tmp = cloud, tmp
        self.owner = cloud.user_ids[USER]
        self.id = cloud.call(op="addfile", owner=self.owner, parent=0, name=name, content=content)["id"]
        self.before = cloud.call(op="node", id=self.id)["md5"]
        self.edited = b"edited: " + content.encode()
        selected = Select_Files(remoteid=self.id, parentid=0, ownerid=self.owner, name=name, type=1,
                                size=len(content), premisson=0, conflict=False)
        lock = proxy.GetFileLockStatus(selected)
        assert lock.status == 0, lock
        assert cloud.call(op="lock", id=self.id)["userId"] == self.owner
        proxy.Open([selected], "")
        self.copy = wait_until(lambda: announced_copy(proxy), 120, what="the local copy")
        self.local = os.path.join(service.home, *self.copy[3:].split("\\"))
        # The client opens it in the editor and tells the service so.
        env = dict(os.environ, E2E_EDITOR_READY=str(tmp / "ready"), E2E_EDITOR_GO=str(tmp / "go"),
                   E2E_EDITOR_SAVE=str(tmp / "save"), E2E_EDITOR_SAVED=str(tmp / "saved"))
        program = "editor.py" if saved else "holder.py"
        self.editor = subprocess.Popen([str(tmp / program), self.local], env=env)
        wait_until(lambda: os.path.exists(tmp / "ready"), 60, what="the editor to have the file")
        assert proxy.updateFileStatus(self.copy, self.owner, 1) == 0
        if saved:
            assert open(self.local, "rb").read() == self.edited

    def save(self):
        """The holding editor saves its change (and keeps the file open)."""
        (self.tmp / "save").write_text("")
        wait_until(lambda: os.path.exists(self.tmp / "saved"), 60, what="the editor's save")

    def let_go(self):
        (self.tmp / "go").write_text("")
        assert self.editor.wait(timeout=60) == 0

    def on_server(self):
        return self.cloud.call(op="node", id=self.id)["md5"] != self.before

    def wait_done(self, timeout=240):
        """The edited content reaches the server and the lock is released,
        with no further call of a client."""
        wait_until(self.on_server, timeout, step=0.5, what="the edited content on the server")
        assert self.cloud.call(op="node", id=self.id)["size"] == len(self.edited)
        wait_until(lambda: self.cloud.call(op="lock", id=self.id)["userId"] == 0, 120, what="the lock's release")


def uploads_of(ui, name):
    return [t for t in ui.transferring() if t["type"] == 1 and t["name"] == name]


def test_an_edited_file_goes_back_to_the_server_and_its_lock_is_released(editing_service, cloud):
    service, tmp = editing_service
    with service.ui() as ui:
        assert ui.LoginEx(USER, PASSWORD, 0, False) == 0
        with service.proxy() as proxy:
            edit = Edit(service, tmp, cloud, proxy)
            # While the editor holds the file, nothing goes up.
            assert not edit.on_server()
            edit.let_go()
            edit.wait_done(180)
        assert ui.Logout() == 0


def test_an_edit_rides_out_a_minute_of_server_outage_at_its_upload(editing_service, cloud):
    """The server goes down while the file is edited and comes back (same
    port, same data) a minute later; the engine's retry settings are the
    shipped ones (30 s apart, 5 retries)."""
    service, tmp = editing_service
    with service.ui() as ui:
        assert ui.LoginEx(USER, PASSWORD, 0, False) == 0
        with service.proxy() as proxy:
            edit = Edit(service, tmp, cloud, proxy)
        cloud.go_down()
        down_at = time.monotonic()
        edit.let_go()
        # The upload fails and waits for its retry: a failed upload in the
        # transferring list, with its reason; the copy keeps the edits.
        failed = wait_until(lambda: [t for t in uploads_of(ui, "report.txt") if t["status"] == 16], 60,
                            what="the failed upload in the transferring list")
        assert failed[0]["errormsg"] != "Transing", failed
        assert ui.GetTransErrorList(failed[0]["transid"]), failed
        assert open(edit.local, "rb").read() == edit.edited
        # The outage lasts a minute (the scenario, not a wait for work).
        time.sleep(max(0.0, 60 - (time.monotonic() - down_at)))
        assert os.path.exists(edit.local)
        cloud.come_back()
        edit.wait_done()
        wait_until(lambda: not os.path.exists(edit.local), 60, what="the copy to go")
        wait_until(lambda: not uploads_of(ui, "report.txt"), 60, what="the upload to leave the list")
        assert ui.Logout() == 0


def test_an_edit_made_before_the_program_was_killed_is_uploaded_after_the_next_start(editing_service, cloud):
    """The editor saved, the program is killed before it uploaded the file
    (the editor still held it), the editor lets go; `start` logs the user in
    again and the edit goes to the server."""
    service, tmp = editing_service
    with service.ui() as ui:
        assert ui.LoginEx(USER, PASSWORD, 0, False) == 0
        with service.proxy() as proxy:
            edit = Edit(service, tmp, cloud, proxy)
    service.kill9()
    edit.let_go()
    assert not edit.on_server()
    service.start()
    edit.wait_done()
    wait_until(lambda: not os.path.exists(edit.local), 60, what="the copy to go")
    assert "watching " in open(service.path(".config", "Vendrel", "Log", "VendrelCommon.log"), "rb").read().decode(
        "utf-8", "replace")


def common_log(service):
    path = service.path(".config", "Vendrel", "Log", "VendrelCommon.log")
    if not os.path.exists(path):
        return ""
    return open(path, "rb").read().decode("utf-8", "replace")


@pytest.mark.parametrize("ending", ["stop", "kill9"])
def test_a_copy_its_editor_holds_unsaved_across_a_restart_takes_the_later_save_to_the_server(
        editing_service, cloud, ending):
    """The editor has the copy open and has not saved; the program ends
    (`stop`, or killed) and `start` logs the user in again. The copy is
    still there, watched: the save made after the restart reaches the server
    and the lock is released."""
    service, tmp = editing_service
    with service.ui() as ui:
        assert ui.LoginEx(USER, PASSWORD, 0, False) == 0
        with service.proxy() as proxy:
            edit = Edit(service, tmp, cloud, proxy, saved=False)
    if ending == "stop":
        service.stop()
    else:
        service.kill9()
    service.start()
    held = "watching %s again: it is still open in another program" % edit.copy
    wait_until(lambda: held in common_log(service) or not os.path.exists(edit.local), 120,
               what="the start to take up the held copy")
    assert os.path.exists(edit.local), "the start deleted the copy its editor holds"
    assert held in common_log(service)
    assert cloud.call(op="lock", id=edit.id)["userId"] == edit.owner
    edit.save()
    edit.let_go()
    edit.wait_done()
    wait_until(lambda: not os.path.exists(edit.local), 60, what="the copy to go")


# Stands in for the desktop's opener: starts the holding editor on the file
# and returns at once, as the desktop does.
OPENER = textwrap.dedent("""\
    #!/bin/sh
    setsid "$E2E_EDITOR" "$1" </dev/null >/dev/null 2>&1 &
    exit 0
    """)


class WindowEdit:
    """A file of the user edited through WardleEditWindow (offscreen, no
    window titles to watch) in the holding editor: the window downloads it,
    starts the editor and, once the editor has let go, uploads the save."""

    def __init__(self, service, build, tmp, cloud, name="plan.txt", content="first plan"):
        self.service, self.tmp, self.cloud = service, tmp, cloud
        self.owner = cloud.user_ids[USER]
        self.id = cloud.call(op="addfile", owner=self.owner, parent=0, name=name, content=content)["id"]
        self.before = cloud.call(op="node", id=self.id)["md5"]
        self.edited = b"edited: " + content.encode()
        with service.proxy() as proxy:
            selected = Select_Files(remoteid=self.id, parentid=0, ownerid=self.owner, name=name, type=1,
                                    size=len(content), premisson=0, conflict=False)
            assert proxy.GetFileLockStatus(selected).status == 0
        (tmp / "opener.sh").write_text(OPENER)
        (tmp / "opener.sh").chmod(0o755)
        env = dict(service.env, QT_QPA_PLATFORM="offscreen", VENDREL_OPEN_PROGRAM=str(tmp / "opener.sh"),
                   E2E_EDITOR=str(tmp / "holder.py"), E2E_EDITOR_READY=str(tmp / "ready"),
                   E2E_EDITOR_GO=str(tmp / "go"), E2E_EDITOR_SAVE=str(tmp / "save"),
                   E2E_EDITOR_SAVED=str(tmp / "saved"))
        self.window = subprocess.Popen(
            [build.program("WardleEditWindow"), str(self.id), str(self.owner), "0", name, "1"], env=env,
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_until(lambda: os.path.exists(tmp / "ready"), 120, what="the editor to have the file")
        self.local = (tmp / "ready").read_text()

    def save_and_let_go(self):
        (self.tmp / "save").write_text("")
        wait_until(lambda: os.path.exists(self.tmp / "saved"), 60, what="the editor's save")
        (self.tmp / "go").write_text("")

    def on_server(self):
        return self.cloud.call(op="node", id=self.id)["md5"] != self.before

    def locked(self):
        return self.cloud.call(op="lock", id=self.id)["userId"] != 0

    def end(self):
        if self.window.poll() is None:
            self.window.kill()
            self.window.wait()


def hold_the_upload_reply(cloud, **reply):
    """The server takes the next upload's content and holds its answer."""
    return cloud.call(op="script", method="PUT", path="/ufm/api/v1/uploads/", times=1, **reply)["script"]


def wait_last_byte_sent(cloud, script, window):
    wait_until(lambda: cloud.call(op="hits", script=script)["hits"] >= 1, 180, what="the upload's last byte")
    # A few ticks of the window's timer: the moment it used to take the
    # last byte for the end of the save.
    time.sleep(3)
    assert window.poll() is None, "the edit window ended before the server answered the upload"


def test_the_edit_window_waits_for_the_servers_answer_across_a_restart(editing_service, build, cloud):
    """The last byte of the save is sent and the server holds its answer;
    right then the program is stopped and started. The window waits it out:
    the upload runs again after the restart, the content reaches the server,
    and only then is the lock released and the window closed."""
    service, tmp = editing_service
    with service.ui() as ui:
        assert ui.LoginEx(USER, PASSWORD, 0, False) == 0
    edit = WindowEdit(service, build, tmp, cloud)
    try:
        script = hold_the_upload_reply(cloud, delay=60000, drop=True)
        edit.save_and_let_go()
        wait_last_byte_sent(cloud, script, edit.window)
        assert edit.locked() and os.path.exists(edit.local)
        service.stop()
        service.start()
        assert edit.window.wait(timeout=300) == 0
        assert edit.on_server()
        assert cloud.call(op="node", id=edit.id)["size"] == len(edit.edited)
        assert not edit.locked()
        assert not os.path.exists(edit.local)
        with service.ui() as ui:
            assert not [t for t in uploads_of(ui, "plan.txt") if t["status"] == 16]
    finally:
        edit.end()


def test_a_refused_answer_to_the_edit_windows_upload_keeps_the_copy_for_the_next_attempt(
        editing_service, build, cloud):
    """The server refuses the upload after its last byte: the window shows
    the failure and keeps the copy and the lock; the engine's next attempt
    takes the copy to the server."""
    service, tmp = editing_service
    with service.ui() as ui:
        assert ui.LoginEx(USER, PASSWORD, 0, False) == 0
        edit = WindowEdit(service, build, tmp, cloud)
        try:
            script = hold_the_upload_reply(cloud, delay=3000, status=500)
            edit.save_and_let_go()
            wait_last_byte_sent(cloud, script, edit.window)
            wait_until(lambda: [t for t in uploads_of(ui, "plan.txt") if t["status"] == 16], 60,
                       what="the refused upload in the transferring list")
            assert os.path.exists(edit.local) and edit.locked()
            assert not edit.on_server()
            wait_until(edit.on_server, 180, step=0.5, what="the next attempt to reach the server")
            assert cloud.call(op="node", id=edit.id)["size"] == len(edit.edited)
            assert edit.window.poll() is None  # showing the failure and Retry
        finally:
            edit.end()
