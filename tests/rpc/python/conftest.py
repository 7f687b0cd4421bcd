"""Starts VendrelTransBoost for the Python tests: its own program folder,
home folder, ports and event name, stopped with "stop" afterwards."""
import os
import shutil
import subprocess
import sys
import tempfile
import time

import pytest

sys.path.insert(0, os.environ["VENDREL_IDL_PY_DIR"])
# The end-to-end suite's helpers for ports and listening sockets.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "e2e"))
from vendrel import accepts, free_port, held_port, listens_on  # noqa: E402

BIN = os.environ["VENDREL_TEST_PROGRAM_DIR"]


@pytest.fixture
def service():
    base = tempfile.mkdtemp(prefix="vendrel-rpc-py-")
    program_dir = os.path.join(base, "program")
    home = os.path.join(base, "home")
    os.makedirs(home)
    os.makedirs(program_dir)
    for name in ("log4cpp.conf", "Config.ini"):
        if os.path.exists(os.path.join(BIN, name)):
            shutil.copy(os.path.join(BIN, name), program_dir)
    shutil.copytree(os.path.join(BIN, "Language"), os.path.join(program_dir, "Language"))
    # The ports stay the test's own while it runs (see held_port).
    ui_hold, port = held_port()
    proxy_hold, proxy_port = held_port()
    env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=os.path.join(home, ".config"),
               VENDREL_PROGRAM_DIR=program_dir, VENDREL_DRIVES="C=%s;Z=/" % home,
               VENDREL_UI_PORT=str(port), VENDREL_PROXY_PORT=str(proxy_port),
               VENDREL_EVENT_PREFIX="py%d-" % os.getpid(), VENDREL_SHM_PREFIX="py%d-%d-" % (os.getpid(), port))
    program = os.path.join(BIN, "VendrelTransBoost")
    log = os.path.join(home, ".config", "Vendrel", "Log", "VendrelTransBoost.log")

    def bind_failures():
        try:
            with open(log, "rb") as f:
                return f.read().count(b"Could not bind")
        except FileNotFoundError:
            return 0

    # When something else took the port after it was chosen, the program
    # says so and ends (exit status 1); it starts again on another one.
    for _ in range(5):
        failures = bind_failures()
        proc = subprocess.Popen([program, "start"], env=env, stdout=subprocess.PIPE)
        # Generous: the sanitized program starts in a second or two alone, many
        # times slower on a machine loaded with the rest of the suite.
        deadline = time.time() + 120
        while not listens_on(proc.pid, port) and bind_failures() == failures:
            if proc.poll() is not None:
                break
            assert time.time() < deadline, "the service did not start"
            time.sleep(0.05)
        if bind_failures() == failures:
            assert proc.poll() is None, "the service did not start"
            break
        assert proc.wait(timeout=120) == 1, "a start on a taken port ends with 1"
        port = free_port()
        env["VENDREL_UI_PORT"] = str(port)
    yield port
    subprocess.run([program, "stop"], env=env, check=True, timeout=120)
    assert proc.wait(timeout=120) == 0
    assert b"exit boost!\r\n" in proc.stdout.read()
    shutil.rmtree(base, ignore_errors=True)
    for name in os.listdir("/dev/shm"):
        if name.startswith(env["VENDREL_SHM_PREFIX"]):
            os.unlink(os.path.join("/dev/shm", name))
    ui_hold.close()
    proxy_hold.close()
