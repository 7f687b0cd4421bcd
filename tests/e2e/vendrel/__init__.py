"""A small client of the Vendrel transfer service, the way the product UI and
the integration clients meet it: it starts the fake cloud server and the
program (`VendrelTransBoost start`) with a private program folder, home folder
and ports, and talks to both Thrift services through the Python bindings
generated from the IDL at build time. It adds no function of its own: every
action is one call of VDThriftService or SevrinThriftService, and waiting is
done on what the lists report, never by sleeping a fixed time.

    build = Build("build/bin", "build/idl/py")
    with FakeCloud(build, users=[("demo", "pw")]) as cloud, Service(build, cloud) as svc:
        ui = svc.ui()
        ui.LoginEx("demo", "pw", 0, False)
"""
import hashlib
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time


class Build:
    """Where the built programs and the generated bindings are."""

    def __init__(self, program_dir, idl_py_dir, e2e_server=None):
        self.program_dir = os.path.abspath(program_dir)
        self.idl_py_dir = os.path.abspath(idl_py_dir)
        self.e2e_server = e2e_server
        if self.idl_py_dir not in sys.path:
            sys.path.insert(0, self.idl_py_dir)

    @classmethod
    def from_environment(cls):
        return cls(os.environ["VENDREL_TEST_PROGRAM_DIR"], os.environ["VENDREL_IDL_PY_DIR"],
                   os.environ.get("VENDREL_E2E_SERVER"))

    def program(self, name):
        return os.path.join(self.program_dir, name)


def remove_shared_memory(prefix):
    """Removes the shared memory made under a test's private prefix: a program
    that was killed leaves its login record behind."""
    for name in os.listdir("/dev/shm"):
        if name.startswith(prefix):
            try:
                os.unlink(os.path.join("/dev/shm", name))
            except FileNotFoundError:
                pass


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def held_port():
    """A socket bound to a loopback port the kernel chose, with SO_REUSEADDR
    and never listening, and its port. While it is open the program, whose
    RPC servers bind with SO_REUSEADDR too, can listen on the port, and no
    other program can bind it or take it for a connection."""
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("127.0.0.1", 0))
    return s, s.getsockname()[1]


def listens_on(pid, port):
    """Whether process `pid` holds a socket listening on TCP port `port`."""
    inodes = set()
    with open("/proc/net/tcp") as table:
        next(table)
        for line in table:
            fields = line.split()
            if fields[3] == "0A" and int(fields[1].rsplit(":", 1)[1], 16) == port:
                inodes.add(fields[9])
    if not inodes:
        return False
    folder = "/proc/%d/fd" % pid
    try:
        links = [os.readlink(os.path.join(folder, fd)) for fd in os.listdir(folder)]
    except OSError:
        return False
    return any(link[8:-1] in inodes for link in links if link.startswith("socket:["))


def accepts(port):
    with socket.socket() as s:
        return s.connect_ex(("127.0.0.1", port)) == 0


def wait_until(condition, timeout=60.0, step=0.05, what="the condition"):
    """Polls `condition` until it returns a true value, which is returned;
    raises TimeoutError after `timeout` seconds."""
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            raise TimeoutError("timed out waiting for %s" % what)
        time.sleep(step)


def file_digest(path, algorithm="sha256"):
    h = hashlib.new(algorithm)
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


def tree_digests(root, algorithm="sha256"):
    """{relative path: digest} of every file under root, and '' for folders."""
    out = {}
    for folder, dirs, files in os.walk(root):
        rel = os.path.relpath(folder, root)
        for d in dirs:
            out[os.path.normpath(os.path.join(rel, d))] = ""
        for f in files:
            out[os.path.normpath(os.path.join(rel, f))] = file_digest(os.path.join(folder, f), algorithm)
    return out


def server_tree(cloud, owner, folder, prefix=""):
    """{relative path: md5} of every file the fake server holds below
    `folder` (an inspecting FakeCloud), and '' for folders; items being
    deleted are left out."""
    out = {}
    for child in cloud.call(op="children", owner=owner, parent=folder)["children"]:
        if child["status"] == 4:  # being deleted
            continue
        rel = prefix + child["name"]
        if child["type"] == 0:
            out[rel] = ""
            out.update(server_tree(cloud, owner, child["id"], rel + "/"))
        else:
            out[rel] = child["md5"]
    return out


class FakeCloud:
    """The fake cloud server as a child process.

    With `inspect=True` (and a build that has the end-to-end server program)
    it is the server behind a line protocol that also seeds, inspects and
    injects faults (see tests/e2e/server/E2eServer.cpp); otherwise it is the
    shipped `vendrel-devserver` with its --user options."""

    def __init__(self, build, users=(), inspect=False):
        self.build = build
        self.users = list(users)
        self.inspect = inspect
        self.proc = None
        self.base = None
        self.cloudapp = None
        self.ufm = None
        self.ca = None
        self.port = None
        self.user_ids = {}
        # The end-to-end server's port, held bound (not listening) from its
        # first start to stop(), so that nothing else takes it while the
        # server is down between go_down() and come_back().
        self._port_hold = None

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.stop()

    def start(self):
        self.base = tempfile.mkdtemp(prefix="vendrel-cloud-")
        certs = os.path.join(self.base, "certs")
        if self.inspect:
            self._start_inspecting()
            for name, password in self.users:
                self.user_ids[name] = self.call(op="user", name=name, password=password)["id"]
            return
        args = [self.build.program("vendrel-devserver"), "--gen-certs", certs]
        for name, password in self.users:
            args += ["--user", "%s:%s" % (name, password)]
        self.proc = subprocess.Popen(args, stdout=subprocess.PIPE, text=True)
        for line in self.proc.stdout:
            if line.startswith("listening on "):
                self.cloudapp = line.split()[-1] + "/cloudapp/api/v1"
            elif line.startswith("ca certificate: "):
                self.ca = line.split(": ", 1)[1].strip()
            elif line.startswith("data folder: "):
                break
        if not self.cloudapp:
            raise RuntimeError("the fake cloud server did not start")

    def _start_inspecting(self):
        """The end-to-end server with its certificates and lasting state in
        this cloud's folder, on the port this cloud holds. The server binds
        it with SO_REUSEADDR beside the hold, which never listens."""
        if self._port_hold is None:
            self._port_hold = socket.socket()
            self._port_hold.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            self._port_hold.bind(("127.0.0.1", 0))
        port = self._port_hold.getsockname()[1]
        args = [self.build.e2e_server, os.path.join(self.base, "certs"), os.path.join(self.base, "data"),
                str(port)]
        self.proc = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1)
        line = self.proc.stdout.readline()
        if not line:
            raise RuntimeError("the end-to-end server did not start on port %d" % port)
        hello = json.loads(line)
        self.cloudapp, self.ca, self.ufm, self.port = hello["cloudapp"], hello["ca"], hello["ufm"], hello["port"]

    def go_down(self):
        """Stops the server (an outage): it keeps its state in its data folder."""
        self._end_process()

    def come_back(self):
        """Starts the server again after go_down(), on the same port and data
        folder, with the same certificates; scripts and recorded requests
        are gone, as after a real restart."""
        self._start_inspecting()

    def call(self, **command):
        """One command of the end-to-end server; returns its JSON answer."""
        self.proc.stdin.write(json.dumps(command) + "\n")
        self.proc.stdin.flush()
        reply = json.loads(self.proc.stdout.readline())
        if "error" in reply:
            raise RuntimeError(reply["error"])
        return reply

    def node_at(self, owner, path, parent=0):
        """The server's node at a '/'-separated path under `parent`, or None."""
        for name in [p for p in path.split("/") if p]:
            parent = self.call(op="child", owner=owner, parent=parent, name=name)["id"]
            if not parent:
                return None
        return self.call(op="node", id=parent)

    def _end_process(self):
        if self.proc is not None:
            if self.inspect:
                self.proc.stdin.close()
            else:
                self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=60)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
            self.proc.stdout.close()
            self.proc = None

    def stop(self):
        self._end_process()
        if self._port_hold is not None:
            self._port_hold.close()
            self._port_hold = None
        if self.base:
            shutil.rmtree(self.base, ignore_errors=True)
            self.base = None


class Service:
    """VendrelTransBoost with its own program folder pointing at the cloud,
    its own home folder (drive C:) and its own ports."""

    def __init__(self, build, cloud, check_peer=True, extra_env=None, extra_config=""):
        self.build = build
        self.cloud = cloud
        self.base = tempfile.mkdtemp(prefix="vendrel-svc-")
        self.program_dir = os.path.join(self.base, "program")
        self.home = os.path.join(self.base, "home")
        os.makedirs(self.home)
        os.makedirs(self.program_dir)
        for name in ("log4cpp.conf", "Config.ini", "libDezuMiniLib.so"):
            if os.path.exists(build.program(name)):
                shutil.copy(build.program(name), self.program_dir)
        shutil.copytree(build.program("Language"), os.path.join(self.program_dir, "Language"))
        config = os.path.join(self.program_dir, "Config.ini")
        with open(config) as f:
            text = f.read()
        if not check_peer:
            text = text.replace("CheckPeerUser=1", "CheckPeerUser=0")
        text += ("\n[NETWORK]\nStorageServerURL=%s\nCAPath=%s\nUseSSL=1\nRequestConnectTimeOut=10\n"
                 "RequestTimeOut=30\n" % (cloud.cloudapp, cloud.ca)) + extra_config
        with open(config, "w") as f:
            f.write(text)
        # Both ports stay the test's own until close().
        self._ui_hold, self.ui_port = held_port()
        self._proxy_hold, self.proxy_port = held_port()
        self.env = dict(os.environ, HOME=self.home, XDG_CONFIG_HOME=os.path.join(self.home, ".config"),
                        VENDREL_PROGRAM_DIR=self.program_dir, VENDREL_DRIVES="C=%s;Z=/" % self.home,
                        VENDREL_UI_PORT=str(self.ui_port), VENDREL_PROXY_PORT=str(self.proxy_port),
                        VENDREL_EVENT_PREFIX="e2e%d-%d-" % (os.getpid(), self.ui_port),
                        VENDREL_SHM_PREFIX="e2e%d-%d-" % (os.getpid(), self.ui_port))
        self.env.pop("DISPLAY", None)
        self.env.update(extra_env or {})
        self.proc = None
        self.log_path = os.path.join(self.base, "program-output.txt")
        self.starts = 0

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.close()

    def output(self):
        with open(self.log_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def _bind_failures(self):
        try:
            with open(self.path(".config", "Vendrel", "Log", "VendrelTransBoost.log"), "rb") as f:
                return f.read().count(b"Could not bind")
        except FileNotFoundError:
            return 0

    def start(self):
        """`VendrelTransBoost start`; returns once the program listens on the UI
        port. When something else took the port after it was chosen, the
        program says so and ends (exit status 1), and it is started again on
        another one."""
        self.starts += 1
        for _ in range(5):
            failures = self._bind_failures()
            with open(self.log_path, "ab") as out:
                self.proc = subprocess.Popen([self.build.program("VendrelTransBoost"), "start"], env=self.env,
                                             stdout=out, stderr=subprocess.STDOUT)
            wait_until(lambda: self.proc.poll() is not None or self._bind_failures() > failures
                       or listens_on(self.proc.pid, self.ui_port), 120, what="the UI service to listen")
            if self._bind_failures() > failures:
                code = self.proc.wait(timeout=120)
                self.proc = None
                if code != 1:
                    raise RuntimeError("a start on a taken port ended with %d:\n%s" % (code, self.output()))
                self.ui_port = free_port()
                self.env["VENDREL_UI_PORT"] = str(self.ui_port)
                continue
            if self.proc.poll() is not None:
                raise RuntimeError("the program ended at start:\n" + self.output())
            return
        raise RuntimeError("the program found no free UI port:\n" + self.output())

    def stop(self):
        """`VendrelTransBoost stop`; returns the exit code of the program."""
        if self.proc is None:
            return None
        subprocess.run([self.build.program("VendrelTransBoost"), "stop"], env=self.env, timeout=120,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        code = self.proc.wait(timeout=120)
        self.proc = None
        return code

    def kill9(self):
        self.proc.send_signal(signal.SIGKILL)
        self.proc.wait()
        self.proc = None

    def close(self):
        if self.proc is not None:
            try:
                self.stop()
            except Exception:
                self.kill9()
        shutil.rmtree(self.base, ignore_errors=True)
        remove_shared_memory(self.env["VENDREL_SHM_PREFIX"])
        self._ui_hold.close()
        self._proxy_hold.close()

    def path(self, *parts):
        """A native path in the service's home folder (drive C:)."""
        return os.path.join(self.home, *parts)

    def ui(self, stock_transport=False):
        return UiClient(self.ui_port, stock_transport)

    def wait_for_proxy(self, timeout=60):
        """Waits until the program itself listens on the proxy port (up while
        a user is logged in); another program that took the port after it was
        chosen is named as the cause instead of being talked to."""
        log = self.path(".config", "Vendrel", "Log", "VendrelMessageProxy.log")
        taken = ("cannot listen on 127.0.0.1:%d " % self.proxy_port).encode()

        def settled():
            try:
                with open(log, "rb") as f:
                    if taken in f.read():
                        raise RuntimeError("another program took the proxy port %d" % self.proxy_port)
            except FileNotFoundError:
                pass
            return self.proc is not None and listens_on(self.proc.pid, self.proxy_port)
        wait_until(settled, timeout, what="the proxy service to listen")

    def proxy(self):
        """A client of SevrinThriftService (up while a user is logged in)."""
        self.wait_for_proxy()
        return ProxyClient(self.proxy_port)


def _linear_read_transport(sock):
    """Thrift's buffered transport over `sock`, reading a long string into one
    buffer. The stock readAll asks the socket for the whole remaining length
    and joins the pieces by concatenation, which copies a reply of tens of MB
    many times over; this reads it once, in place."""
    from thrift.transport import TTransport

    class LinearReadTransport(TTransport.TBufferedTransport):
        def readAll(self, sz):
            if sz <= 65536:
                return super().readAll(sz)
            out = bytearray(sz)
            view = memoryview(out)
            have = self._TBufferedTransport__rbuf.readinto(view)
            while have < sz:
                got = sock.handle.recv_into(view[have:])
                if got == 0:
                    raise EOFError()
                have += got
            return out

    return LinearReadTransport(sock)


def _connect(port, client_class, stock_transport=False):
    from thrift.protocol import TBinaryProtocol
    from thrift.transport import TSocket, TTransport
    sock = TSocket.TSocket("127.0.0.1", port)
    sock.setTimeout(120000)
    transport = TTransport.TBufferedTransport(sock) if stock_transport else _linear_read_transport(sock)
    protocol = TBinaryProtocol.TBinaryProtocol(transport)
    transport.open()
    return transport, protocol, client_class(protocol)


class _Client:
    def __getattr__(self, name):
        return getattr(self.client, name)

    def close(self):
        self.transport.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class UiClient(_Client):
    """VDThriftService, with the JSON of its lists decoded."""

    def __init__(self, port, stock_transport=False):
        from VDThriftService import VDThriftService
        self.transport, self.protocol, self.client = _connect(port, VDThriftService.Client, stock_transport)

    def transferring(self):
        return json.loads(self.client.GetTransferringList())["tasklist"]

    def transferred(self):
        text = self.client.GetTransferredList()
        return json.loads(text)["tasklist"] if text else []

    def upload(self, local_path, user_id, remote_parent=0):
        return self.client.Upload(json.dumps({"uploadlist": [
            {"localpath": local_path, "remoteparentid": remote_parent, "userid": user_id}]}))

    def download(self, file_id, user_id, name, local_folder, folder=True, size=0):
        return self.client.Download(json.dumps({"downloadlist": [
            {"fileid": file_id, "type": 0 if folder else 1, "userid": user_id, "name": name,
             "localpath": local_folder, "size": size}]}))

    def backup_status(self):
        text = self.client.GetBackupStatus()
        return json.loads(text) if text else {}

    def wait_transfers_done(self, timeout=600, progress=None, tolerate_failures=False):
        """Waits until the transferring list is empty; `progress` gets each
        list read meanwhile. Raises when a task stops with a failure, unless
        `tolerate_failures` (the engine retries failed items later). Without
        a logged-in user every list is empty: after a start it first waits for
        the auto-login (the transferred list answers an empty text until
        then)."""
        wait_until(lambda: self.client.GetTransferredList() != "", timeout, step=0.2, what="a logged-in user")

        def empty():
            tasks = self.transferring()
            if progress:
                progress(tasks)
            for t in tasks if not tolerate_failures else []:
                if t.get("status") not in (0, 1, 2):  # not new, waiting or running
                    raise AssertionError("a transfer stopped: %s %s" % (
                        json.dumps(t), self.client.GetTransErrorList(t.get("transid", ""))))
            return not tasks
        wait_until(empty, timeout, step=0.2, what="the transfers to finish")


class ProxyClient(_Client):
    """SevrinThriftService."""

    def __init__(self, port):
        from SevrinThriftService import ThriftService
        self.transport, self.protocol, self.client = _connect(port, ThriftService.Client)
