"""Local editing through the integration service, as the shell client drives
it: the file is locked for the user and opened; once the service announces
the downloaded copy, an "editor" rewrites it while holding it open and then
lets go; the service uploads the new content and the lock is released."""
import os
import subprocess
import textwrap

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


def test_an_edited_file_goes_back_to_the_server_and_its_lock_is_released(editing_service, cloud):
    service, tmp = editing_service
    owner = cloud.user_ids[USER]
    file_id = cloud.call(op="addfile", owner=owner, parent=0, name="report.txt", content="quarterly figures")["id"]
    before = cloud.call(op="node", id=file_id)["md5"]
    with service.ui() as ui:
        assert ui.LoginEx(USER, PASSWORD, 0, False) == 0
        with service.proxy() as proxy:
            selected = Select_Files(remoteid=file_id, parentid=0, ownerid=owner, name="report.txt", type=1,
                                    size=len("quarterly figures"), premisson=0, conflict=False)
            lock = proxy.GetFileLockStatus(selected)
            assert lock.status == 0, lock
            assert cloud.call(op="lock", id=file_id)["userId"] == owner

            proxy.Open([selected], "")
            copy = wait_until(lambda: announced_copy(proxy), 120, what="the local copy")
            local = os.path.join(service.home, *copy[3:].split("\\"))
            # The client opens it in the editor and tells the service so.
            editor_env = dict(os.environ, E2E_EDITOR_READY=str(tmp / "ready"), E2E_EDITOR_GO=str(tmp / "go"))
            editing = subprocess.Popen([str(tmp / "editor.py"), local], env=editor_env)
            wait_until(lambda: os.path.exists(tmp / "ready"), 60, what="the editor to have the file")
            assert proxy.updateFileStatus(copy, owner, 1) == 0
            assert open(local, "rb").read() == b"edited: quarterly figures"
            # While the editor holds the file, nothing goes up.
            assert cloud.call(op="node", id=file_id)["md5"] == before

            (tmp / "go").write_text("")
            assert editing.wait(timeout=60) == 0
            wait_until(lambda: cloud.call(op="node", id=file_id)["md5"] != before, 180,
                       what="the edited content on the server")
            node = cloud.call(op="node", id=file_id)
            assert node["size"] == len(b"edited: quarterly figures")
            wait_until(lambda: cloud.call(op="lock", id=file_id)["userId"] == 0, 120, what="the lock's release")
        assert ui.Logout() == 0
