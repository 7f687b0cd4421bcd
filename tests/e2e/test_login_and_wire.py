"""The program as a process without transfers: the login main road, the peer
check of both services against a second local account, and bad input over
the wire, after which the program still serves."""
import os
import socket
import struct
import subprocess

import pytest
from thrift.protocol import TBinaryProtocol
from thrift.Thrift import TMessageType, TType
from thrift.transport import TTransport

from conftest import PASSWORD, USER
from vendrel import FakeCloud, Service, listens_on, wait_until


def test_login_logout_main_road(service, ui, cloud):
    assert ui.LoginEx(USER, "wrong password", 0, False) != 0
    assert not listens_on(service.proc.pid, service.proxy_port), "the proxy serves only a logged-in user"

    assert ui.LoginEx(USER, PASSWORD, 0, False) == 0
    with service.proxy() as proxy:
        assert proxy.getCurrentUserId() == cloud.user_ids[USER]
        assert proxy.getUserName() != ""
    assert ui.transferring() == []

    assert ui.Logout() == 0
    wait_until(lambda: not listens_on(service.proc.pid, service.proxy_port), 30, what="the proxy to stop at logout")
    assert ui.transferring() == []
    assert cloud.call(op="requests", path="/login")["count"] >= 2

    # A second login in the same run works as the first.
    assert ui.LoginEx(USER, PASSWORD, 0, False) == 0
    assert ui.Logout() == 0
    assert service.stop() == 0


def test_restart_logs_the_user_back_in(service, ui, cloud):
    assert ui.LoginEx(USER, PASSWORD, 0, False) == 0
    ui.close()
    assert service.stop() == 0
    service.start()
    # The auto-login brings the proxy (and so the user) back without a call.
    with service.proxy() as proxy:
        assert wait_until(lambda: proxy.getCurrentUserId() == cloud.user_ids[USER], 60)


def raw_message(name, fields, message_type=TMessageType.CALL, seqid=1):
    """The bytes of one binary-protocol message with the given arguments."""
    buffer = TTransport.TMemoryBuffer()
    protocol = TBinaryProtocol.TBinaryProtocol(buffer)
    protocol.writeMessageBegin(name, message_type, seqid)
    protocol.writeStructBegin("args")
    for fid, ftype, value in fields:
        protocol.writeFieldBegin("f", ftype, fid)
        if ftype == TType.STRING:
            protocol.writeString(value)
        elif ftype == TType.I64:
            protocol.writeI64(value)
        elif ftype == TType.LIST:
            protocol.writeListBegin(TType.I64, len(value))
            for v in value:
                protocol.writeI64(v)
            protocol.writeListEnd()
        else:
            protocol.writeI32(value)
        protocol.writeFieldEnd()
    protocol.writeFieldStop()
    protocol.writeStructEnd()
    protocol.writeMessageEnd()
    return buffer.getvalue()


def exchange(port, data, timeout=30):
    """Sends raw bytes, half-closes, and returns what came back before the
    program closed the connection (b"" when it closed without a reply)."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        try:
            s.sendall(data)
            s.shutdown(socket.SHUT_WR)
        except OSError:  # closed by the program before all was sent
            return b""
        got = b""
        while True:
            try:
                part = s.recv(65536)
            except OSError:
                return got
            if not part:
                return got
            got += part


def cases(items):
    """Parameters named by their first element."""
    return [pytest.param(*item, id=item[0]) if type(item) is tuple else item for item in items]


def message_header(name, message_type=TMessageType.CALL, seqid=1):
    return struct.pack("!iI", -0x7FFF0000 | message_type, len(name)) + name.encode() + struct.pack("!i", seqid)


# The Thrift runtime multiplies a list's announced size by its element size
# in an int before checking what is left of the message: without the servers'
# container limit 2^30 eight-byte items would overflow it and pass the check.

BAD_UI_INPUT = [
    ("garbage", os.urandom(4096)),
    ("a truncated call", raw_message("Setting", [(-1, TType.STRING, "{}")])[:-7]),
    ("a string length of 2 GiB", message_header("Upload") + struct.pack("!bhi", TType.STRING, 1, 0x7FFFFFF0)),
    ("a name length of 2 GiB", struct.pack("!iI", -0x7FFF0000 | 1, 0x7FFFFFF0)),
    ("a negative string length", message_header("Upload") + struct.pack("!bhi", TType.STRING, 1, -5)),
    ("a message of an old version", struct.pack("!i", 0x7FFF) + b"Upload" * 10),
    ("a struct nested too deeply", message_header("Upload") + struct.pack("!bh", TType.STRUCT, 9) * 100000),
    ("a reply sent as a call", raw_message("Logout", [], TMessageType.REPLY)),
    # The Thrift runtime loads the type byte into its enum before checking it.
    ("a field of an unknown type", message_header("Upload") + struct.pack("!bh", 115, 1) + b"\0" * 16),
]

HUGE_UI_CALLS = [
    pytest.param("an unknown list field of 2^30 items", message_header("Upload") +
                 struct.pack("!bhbi", TType.LIST, 9, TType.I64, 1 << 30),
                 id="an unknown list field of 2^30 items"),
    ("a 20 MiB upload request", raw_message("Upload", [(1, TType.STRING, "x" * (20 << 20))])),
    ("an upload list of 100000 items", raw_message("Upload", [(1, TType.STRING, '{"uploadlist":[' + ",".join(
        ['{"localpath":"C:\\\\none%d","userid":1}' % i for i in range(100000)]) + "]}")])),
    ("an argument of the wrong type", raw_message("Upload", [(1, TType.I64, 5)])),
    ("deeply nested JSON", raw_message("Upload", [(1, TType.STRING, "[" * 100000 + "]" * 100000)])),
]


class SharedService:
    """One fake server and one program with the user logged in, for the cases
    that only send bad input and check that the program still serves: they
    change nothing a later case sees, and a start and stop of the sanitized
    program costs more than such a case. A case that left the program ended
    fails on its own, and the next case gets a new program."""

    def __init__(self, build):
        self.build = build
        self.cloud = None
        self.service = None
        self.user_id = None

    def get(self):
        if self.service is not None and self.service.proc is not None and self.service.proc.poll() is None:
            return self.service, self.user_id
        self.close()
        self.cloud = FakeCloud(self.build, users=[(USER, PASSWORD)], inspect=True)
        self.cloud.start()
        self.service = Service(self.build, self.cloud)
        self.service.start()
        with self.service.ui() as ui:
            assert ui.LoginEx(USER, PASSWORD, 0, False) == 0
        self.user_id = self.cloud.user_ids[USER]
        self.service.wait_for_proxy(60)
        return self.service, self.user_id

    def close(self):
        if self.service is not None:
            self.service.close()
            self.service = None
        if self.cloud is not None:
            self.cloud.stop()
            self.cloud = None


@pytest.fixture(scope="module")
def shared(build):
    holder = SharedService(build)
    yield holder
    holder.close()


@pytest.fixture
def served(shared):
    """(service, logged-in user id) of the shared program, started anew when
    an earlier case left it ended."""
    return shared.get()


@pytest.mark.parametrize("what,data", cases(BAD_UI_INPUT + HUGE_UI_CALLS))
def test_bad_input_to_the_ui_service(served, what, data):
    service, _ = served
    exchange(service.ui_port, data)
    # Whatever that did, the program is up and answers a proper client.
    assert service.proc.poll() is None, what + "\n" + service.output()[-4000:]
    with service.ui() as fresh:
        assert fresh.GetTransferringList().startswith('{"tasklist":')
        assert fresh.Setting("{}") == 0


BAD_PROXY_INPUT = [
    ("garbage", os.urandom(4096)),
    pytest.param("a list of 2^30 ids", message_header("Remove") + struct.pack("!bhq", TType.I64, 1, 1) +
                 struct.pack("!bhq", TType.I64, 2, 0) + struct.pack("!bhbi", TType.LIST, 3, TType.I64, 1 << 30),
                 id="a list of 2^30 ids"),
    ("a list of 200000 ids", raw_message("Remove", [(1, TType.I64, 1), (2, TType.I64, 0),
                                                   (3, TType.LIST, list(range(200000)))])),
    ("a 20 MiB path", raw_message("listLocalDir", [(1, TType.STRING, "C:\\" + "a" * (20 << 20))])),
    ("a list in place of an id", raw_message("GetPathName", [(1, TType.LIST, [1, 2, 3])])),
]


@pytest.mark.parametrize("what,data", cases(BAD_PROXY_INPUT))
def test_bad_input_to_the_proxy_service(served, what, data):
    service, logged_in = served
    service.wait_for_proxy(60)
    exchange(service.proxy_port, data)
    assert service.proc.poll() is None, what + "\n" + service.output()[-4000:]
    with service.proxy() as fresh:
        assert fresh.getCurrentUserId() == logged_in


FOREIGN_CLIENT = r"""
import socket, sys
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=20)
s.sendall(bytes.fromhex(sys.argv[2]))
try:
    got = s.recv(65536)
except ConnectionResetError:
    got = b""
print(len(got))
"""


@pytest.mark.skipif(os.geteuid() != 0, reason="a second local account needs root to switch to")
def test_another_local_account_is_refused_by_both_services(served):
    """A process of another uid (nobody) reaches the ports but gets no answer;
    the service's own user still does."""
    service, _ = served
    calls = {service.ui_port: raw_message("GetUserToken", []),
             service.proxy_port: raw_message("getCurrentUserId", [])}
    service.wait_for_proxy(60)
    for port, data in calls.items():
        run = subprocess.run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/python3",
                              "-c", FOREIGN_CLIENT, str(port), data.hex()],
                             capture_output=True, text=True, timeout=60, cwd="/")
        assert run.returncode == 0, run.stderr
        assert run.stdout.strip() == "0", "port %d answered another account" % port
        assert len(exchange(port, data)) > 0, "the own user is served"


def read_reply(sock):
    """Reads one reply message from a raw socket: (type, name, seqid, value
    of its result field)."""
    protocol = TBinaryProtocol.TBinaryProtocol(TTransport.TFileObjectTransport(sock.makefile("rb")))
    name, message_type, seqid = protocol.readMessageBegin()
    protocol.readStructBegin()
    _, ftype, _ = protocol.readFieldBegin()
    value = {TType.I32: protocol.readI32, TType.I64: protocol.readI64}[ftype]()
    return message_type, name, seqid, value


def test_silent_and_slow_clients_leave_both_services_answering(service, logged_in):
    """Far more clients than either service has workers: some connect and
    never send, some send a call a byte at a time. A proper client of each
    service is answered meanwhile, and each slow call once its last byte is
    in (the slow clients send in turn, one byte each)."""
    service.wait_for_proxy(60)
    calls = {service.ui_port: (raw_message("Setting", [(-1, TType.STRING, "{}")]), 0),
             service.proxy_port: (raw_message("getCurrentUserId", []), logged_in)}
    silent, slow = [], []
    try:
        for port, (data, answer) in calls.items():
            for i in range(40):
                silent.append(socket.create_connection(("127.0.0.1", port), timeout=60))
                s = socket.create_connection(("127.0.0.1", port), timeout=60)
                s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                sent = 1 + i % (len(data) - 1)  # cut at every place of the message
                s.sendall(data[:sent])
                slow.append([s, data, sent, answer])
        with service.ui() as ui:
            assert ui.Setting("{}") == 0
        with service.proxy() as proxy:
            assert proxy.getCurrentUserId() == logged_in
        while any(sent < len(data) for _, data, sent, _ in slow):
            for client in slow:
                s, data, sent, _ = client
                if sent < len(data):
                    s.sendall(data[sent:sent + 1])
                    client[2] = sent + 1
        for s, _, _, answer in slow:
            message_type, _, seqid, value = read_reply(s)
            assert (message_type, seqid, value) == (TMessageType.REPLY, 1, answer)
    finally:
        for s in silent + [client[0] for client in slow]:
            s.close()
