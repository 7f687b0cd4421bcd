"""Raw-socket fuzzing of the program's two RPC ports: the program (a build
with the sanitizers) runs logged in against the end-to-end fake server, and
threads send it calls of every method (arguments drawn from the generated
argument structs) mutated on the wire: message type bytes of every value in
the strict and the old header, flipped and inserted bytes, type bytes and
lengths replaced, messages cut short, several messages at once, and bytes
that are no message at all. Each case goes on a new connection (one in four
on a connection kept by its thread); replies are read until the server is
quiet or closes. Methods that log out, export, queue transfers or start a
backup are kept out. The run ends after `--minutes` or when the program
ends; it fails (exit 1) when the program ended or its output holds a
sanitizer report.

    /usr/bin/python3 tests/fuzz/rpc_socket_fuzz.py build/bin build/idl/py build/tests/vendrel-e2e-server \\
        [--minutes 20] [--threads 3] [--seed 1]
"""
import argparse
import os
import random
import socket
import struct
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
from vendrel import Build, FakeCloud, Service, accepts, wait_until  # noqa: E402

USER, PASSWORD = "fuzz", "pw-fuzz"
KEPT_OUT = {
    "ui": {"Login", "LoginDomain", "LoginEx", "Logout", "ExportLog", "ReportLog", "ExportFailedList",
           "ClientDownload", "Upload", "Download", "DownloadPdf", "DownloadOnlineFile", "StartBackup",
           "SetBackupSetting"},
    "proxy": {"upload", "uploadOutlook", "uploadOffice", "downloadFile", "Open", "OpenAs", "addFullBackup"},
}
TEXTS = ["", "C:\\", "C:\\missing", "Z:\\tmp", "{}", '{"a":1}', "\\\\host\\share", "名字", "x" * 300, "-1",
         '{"operate":"pause","tasklist":[{"type":1,"transid":"G"}]}', "\0", "%s%n"]
NUMBERS = [0, 1, -1, 2, 42, 7, 0x7FFFFFFF, -0x80000000, 1000000]


class Maker:
    """Random calls of one service's methods, from the generated code."""

    def __init__(self, module, kept_out, rng):
        from thrift.Thrift import TType
        from thrift.protocol import TBinaryProtocol
        from thrift.transport import TTransport
        self.TType, self.TBinaryProtocol, self.TTransport = TType, TBinaryProtocol, TTransport
        self.module = module
        self.rng = rng
        self.methods = [m for m in dir(module.Iface) if not m.startswith("_") and m not in kept_out]

    def value(self, ttype, args, depth):
        T, r = self.TType, self.rng
        if ttype == T.STRING:
            return r.choice(TEXTS)
        if ttype in (T.I32, T.I64, T.I16, T.BYTE):
            n = r.choice(NUMBERS)
            return max(-128, min(127, n)) if ttype == T.BYTE else max(-32768, min(32767, n)) if ttype == T.I16 else n
        if ttype == T.BOOL:
            return r.random() < 0.5
        if ttype == T.DOUBLE:
            return r.choice([0.0, 1.5, -3.0])
        if ttype == T.STRUCT:
            return self.struct(args[0], depth + 1)
        if ttype in (T.LIST, T.SET):
            items = [self.value(args[0], args[1], depth + 1) for _ in range(r.randint(0, 3 if depth < 3 else 0))]
            return set(items) if ttype == T.SET else items
        if ttype == T.MAP:
            return {self.value(args[0], args[1], depth + 1): self.value(args[2], args[3], depth + 1)
                    for _ in range(r.randint(0, 2))}
        return None

    def struct(self, cls, depth=0):
        obj = cls()
        for spec in cls.thrift_spec or ():
            if spec is None or self.rng.random() < 0.1:
                continue
            setattr(obj, spec[2], self.value(spec[1], spec[3], depth))
        return obj

    def call(self, sequence):
        name = self.rng.choice(self.methods)
        buffer = self.TTransport.TMemoryBuffer()
        protocol = self.TBinaryProtocol.TBinaryProtocol(buffer)
        protocol.writeMessageBegin(name, 1, sequence)
        try:
            self.struct(getattr(self.module, name + "_args")).write(protocol)
        except Exception:
            buffer = self.TTransport.TMemoryBuffer()
            protocol = self.TBinaryProtocol.TBinaryProtocol(buffer)
            protocol.writeMessageBegin(name, 1, sequence)
            protocol.writeStructBegin("args")
            protocol.writeFieldStop()
            protocol.writeStructEnd()
        protocol.writeMessageEnd()
        return name, buffer.getvalue()


def mutate(data, rng):
    data = bytearray(data)
    kind = rng.randrange(10)
    if kind == 0:  # the strict header's type byte, any value
        data[3] = rng.randrange(256)
    elif kind == 1:  # the old header, with any type byte
        name_len = struct.unpack("!I", bytes(data[4:8]))[0]
        rest = data[8 + name_len:]
        data = bytearray(struct.pack("!I", name_len)) + data[8:8 + name_len] + bytes([rng.randrange(256)]) + rest
    elif kind == 2:  # bytes flipped
        for _ in range(rng.randint(1, 8)):
            if data:
                data[rng.randrange(len(data))] = rng.randrange(256)
    elif kind == 3:  # bytes inserted
        for _ in range(rng.randint(1, 4)):
            at = rng.randrange(len(data) + 1)
            data[at:at] = bytes([rng.randrange(256) for _ in range(rng.randint(1, 6))])
    elif kind == 4:  # a type byte of the arguments replaced
        at = rng.randrange(12, max(13, len(data)))
        if at < len(data):
            data[at] = rng.choice([0, 1, 5, 7, 9, 16, 17, 0xDC, 0xFF, 12, 13, 14, 15])
    elif kind == 5:  # a 4-byte length replaced
        if len(data) > 16:
            at = rng.randrange(8, len(data) - 4)
            data[at:at + 4] = struct.pack("!i", rng.choice([-1, -0x80000000, 0x7FFFFFFF, 1 << 26, 1 << 20, 3]))
    elif kind == 6:  # cut short
        data = data[:rng.randrange(len(data) + 1)]
    elif kind == 7:  # nested deep
        data = data[:-1] + b"\x0c\x00\x01" * rng.randint(60, 70) + b"\0" * rng.randint(0, 70)
    elif kind == 8:  # no message at all
        data = bytearray(os.urandom(rng.randint(1, 64)))
    return bytes(data)


def exchange(sock, data):
    sock.sendall(data)
    sock.settimeout(0.3)
    try:
        while sock.recv(65536):
            pass
        return False  # closed by the server
    except socket.timeout:
        return True
    except OSError:
        return False


def worker(port, maker, rng, deadline, counts, lock, failures):
    kept = None
    sequence = 0
    while time.monotonic() < deadline and not failures:
        pieces = []
        for _ in range(rng.choice([1, 1, 1, 2, 3])):
            sequence += 1
            _, data = maker.call(sequence)
            pieces.append(mutate(data, rng) if rng.random() < 0.8 else data)
        data = b"".join(pieces)
        try:
            if kept is None or rng.random() < 0.75:
                with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
                    exchange(s, data)
            else:
                if not exchange(kept, data):
                    kept.close()
                    kept = None
        except OSError:
            if kept is not None:
                kept.close()
            kept = None
            if not accepts(port):
                time.sleep(0.5)
        if kept is None and rng.random() < 0.1:
            try:
                kept = socket.create_connection(("127.0.0.1", port), timeout=10)
            except OSError:
                kept = None
        with lock:
            counts[0] += 1


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("program_dir")
    parser.add_argument("idl_py_dir")
    parser.add_argument("e2e_server")
    parser.add_argument("--minutes", type=float, default=20.0)
    parser.add_argument("--threads", type=int, default=3, help="threads per port")
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args()
    build = Build(args.program_dir, args.idl_py_dir, args.e2e_server)
    sys.path.insert(0, args.idl_py_dir)
    from VDThriftService import VDThriftService
    from SevrinThriftService import ThriftService
    counts, lock, failures = [0], threading.Lock(), []
    with FakeCloud(build, users=[(USER, PASSWORD)]) as cloud, Service(build, cloud) as svc:
        with svc.ui() as ui:
            assert ui.LoginEx(USER, PASSWORD, 0, False) == 0
        svc.wait_for_proxy(120)
        deadline = time.monotonic() + args.minutes * 60
        threads = []
        for p, (port, module, side) in enumerate([(svc.ui_port, VDThriftService, "ui"),
                                                  (svc.proxy_port, ThriftService, "proxy")]):
            for t in range(args.threads):
                rng = random.Random(args.seed * 1000 + p * 100 + t)
                maker = Maker(module, KEPT_OUT[side], rng)
                threads.append(threading.Thread(target=worker, daemon=True,
                                                args=(port, maker, rng, deadline, counts, lock, failures)))
        for t in threads:
            t.start()
        while any(t.is_alive() for t in threads):
            if svc.proc.poll() is not None:
                failures.append("the program ended with %s" % svc.proc.returncode)
                break
            time.sleep(1)
        for t in threads:
            t.join(timeout=30)
        output = svc.output()
        alive = svc.proc.poll() is None
        if not alive and not failures:
            failures.append("the program ended with %s" % svc.proc.returncode)
        for marker in ("runtime error:", "ERROR: AddressSanitizer", "ERROR: LeakSanitizer"):
            if marker in output:
                at = output.index(marker)
                failures.append(output[max(0, at - 200):at + 3000])
    print("%d cases in %.1f minutes on both ports" % (counts[0], args.minutes))
    for f in failures:
        print("FAILURE:", f)
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
