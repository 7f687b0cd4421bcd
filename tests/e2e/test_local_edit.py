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
    path = sys.argv[-1]
    with open(path, "r+b") as f:
        old = f.read()
        f.seek(0)
        f.write(b"edited: " + old)
        f.truncate()
        f.flush()
        os.fsync(f.fileno())
        open(os.environ["E2E_EDITOR_READY"], "w").write(path)
        while not os.path.exists(os.environ["E2E_EDITOR_GO"]):
            time.sleep(0.05)
    """)


@pytest.fixture
def editing_service(build, cloud, tmp_path):
    editor = tmp_path / "editor.py"
    editor.write_text(EDITOR)
    editor.chmod(0o755)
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

    def __init__(self, service, tmp, cloud, proxy, name="report.txt", content="quarterly figures"):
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
        env = dict(os.environ, E2E_EDITOR_READY=str(tmp / "ready"), E2E_EDITOR_GO=str(tmp / "go"))
        self.editor = subprocess.Popen([str(tmp / "editor.py"), self.local], env=env)
        wait_until(lambda: os.path.exists(tmp / "ready"), 60, what="the editor to have the file")
        assert proxy.updateFileStatus(self.copy, self.owner, 1) == 0
        assert open(self.local, "rb").read() == self.edited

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
