"""The answer time of the two RPC services while many clients hold
connections without giving them work: on each port, `--idle` connections
that never send and `--slow` connections that send a call a byte a second
(each reads its reply when the call is complete and starts the next one).
Meanwhile a proper client times calls (`getServiceFullPath` and
`getCurrentUserId`, which do next to nothing in the handler, so the figures
are the servers' own): each on a new connection (connect,
call, close, as the edit window and the integration clients do) and on one
kept connection. Prints one table; never fails on a figure (the goal, an
answer within 100 ms, is printed beside with "met" or "MISSED").

    python3 bench/bench_rpc_clients.py <build>/bin <build>/idl/py <build>/tests/vendrel-e2e-server \
        [--idle 1000] [--slow 200] [--calls 200] [--settle 5]

The build must be configured with -DVENDREL_TESTS=ON (for vendrel-e2e-server).
This process and the program need about 2 * (idle + slow) + 100 descriptors:
the script raises its soft limit to the hard one (`ulimit -Hn`; raise that
first when it is lower), and the program raises its own.
"""
import argparse
import os
import resource
import socket
import statistics
import struct
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
from vendrel import Build, FakeCloud, ProxyClient, Service, UiClient, accepts, wait_until  # noqa: E402

USER, PASSWORD = "bench", "pw-bench"
GOAL_MS = 100.0


def say(text):
    print(text, flush=True)


def call_bytes(name, string_field=None):
    """One binary-protocol call; with `string_field` (id, text) one string
    argument."""
    data = struct.pack("!iI", -0x7FFF0000 | 1, len(name)) + name.encode() + struct.pack("!i", 1)
    if string_field is not None:
        fid, text = string_field
        data += struct.pack("!bhI", 11, fid, len(text)) + text.encode()
    return data + b"\0"


class Crowd:
    """The idle and the slow connections of one port. The slow ones send one
    byte a second each, spread over the second, starting at staggered
    seconds; a completed call's reply is read at the next round and the call
    starts again."""

    def __init__(self, port, idle, slow, call):
        self.call = call
        self.idle = [socket.create_connection(("127.0.0.1", port), timeout=30) for _ in range(idle)]
        self.slow = []
        for i in range(slow):
            s = socket.create_connection(("127.0.0.1", port), timeout=30)
            s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            s.setblocking(False)
            # socket, next byte, awaiting its reply, silent rounds before the
            # first byte (so that some calls complete every second)
            self.slow.append([s, 0, False, i % len(call)])
        self.replies = 0
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while not self.stopping.is_set():
            start = time.monotonic()
            for i, client in enumerate(self.slow):
                s, at, awaiting, silent = client
                if silent:
                    client[3] = silent - 1
                    continue
                if awaiting:
                    try:
                        if s.recv(4096):
                            self.replies += 1
                            client[1], client[2] = 0, False
                    except BlockingIOError:
                        pass
                    continue
                s.send(self.call[at:at + 1])
                client[1] = at + 1
                if client[1] == len(self.call):
                    client[2] = True
                # spread the round's bytes over the second
                pause = start + (i + 1) / len(self.slow) - time.monotonic()
                if pause > 0:
                    self.stopping.wait(pause)
            rest = start + 1.0 - time.monotonic()
            if rest > 0:
                self.stopping.wait(rest)

    def close(self):
        self.stopping.set()
        self.thread.join()
        for s in self.idle + [c[0] for c in self.slow]:
            s.close()


def timed(n, step):
    times = []
    for _ in range(n):
        t0 = time.perf_counter()
        step()
        times.append((time.perf_counter() - t0) * 1000.0)
    return times


def figures(times):
    ordered = sorted(times)
    p99 = ordered[min(len(ordered) - 1, int(round(0.99 * (len(ordered) - 1))))]
    return statistics.median(ordered), p99, ordered[-1]


def measure(label, port, client_class, call, n, rows):
    def fresh():
        with client_class(port) as c:
            call(c)
    fresh()  # not timed: the first call of a process warms its caches
    rows.append((label, "new connection per call") + figures(timed(n, fresh)))
    with client_class(port) as kept:
        rows.append((label, "one kept connection") + figures(timed(n, lambda: call(kept))))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("program_dir")
    parser.add_argument("idl_py_dir")
    parser.add_argument("e2e_server")
    parser.add_argument("--idle", type=int, default=1000, help="idle connections per port")
    parser.add_argument("--slow", type=int, default=200, help="byte-a-second connections per port")
    parser.add_argument("--calls", type=int, default=200, help="timed calls per row")
    parser.add_argument("--settle", type=float, default=40.0, help="seconds of trickling before the timing")
    args = parser.parse_args()

    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    need = 2 * (args.idle + args.slow) + 100
    if soft < need:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, max(need, soft)), hard))
    build = Build(args.program_dir, args.idl_py_dir, args.e2e_server)
    with FakeCloud(build, users=[(USER, PASSWORD)], inspect=True) as cloud, Service(build, cloud) as svc:
        with svc.ui() as ui:
            assert ui.LoginEx(USER, PASSWORD, 0, False) == 0
            program = ui.getServiceFullPath()
        wait_until(lambda: accepts(svc.proxy_port), 60, what="the proxy service")
        user_id = cloud.user_ids[USER]
        ports = [("UI (VDThriftService)", svc.ui_port, UiClient,
                  lambda c: c.getServiceFullPath() == program or fail("getServiceFullPath"),
                  call_bytes("getServiceFullPath")),
                 ("proxy (SevrinThriftService)", svc.proxy_port, ProxyClient,
                  lambda c: c.getCurrentUserId() == user_id or fail("getCurrentUserId"),
                  call_bytes("getCurrentUserId"))]
        rows = []
        for label, port, client_class, call, _ in ports:
            measure(label + ", quiet", port, client_class, call, args.calls, rows)
        crowds = []
        try:
            for label, port, _, _, raw in ports:
                crowds.append(Crowd(port, args.idle, args.slow, raw))
            say("%d idle and %d slow connections open on each port; trickling for %.0f s" %
                (args.idle, args.slow, args.settle))
            time.sleep(args.settle)
            for label, port, client_class, call, _ in ports:
                measure(label + ", crowded", port, client_class, call, args.calls, rows)
            replies = sum(c.replies for c in crowds)
        finally:
            for c in crowds:
                c.close()
        assert svc.proc.poll() is None, "the program ended"

    say("")
    say("%d timed calls per row; crowded: %d idle + %d byte-a-second connections per port "
        "(%d slow calls answered meanwhile)" % (args.calls, args.idle, args.slow, replies))
    say("%-40s %-26s %9s %9s %9s  %s" % ("service", "client", "median ms", "p99 ms", "max ms", "goal < 100 ms"))
    for label, kind, median, p99, worst in rows:
        say("%-40s %-26s %9.2f %9.2f %9.2f  %s" % (label, kind, median, p99, worst,
                                                   "met" if worst < GOAL_MS else "MISSED"))


def fail(what):
    raise AssertionError(what + " gave a wrong answer")


if __name__ == "__main__":
    main()
