"""The two RPC services under local clients that cost little to run and much
to serve, each case on the program as it runs (logged in, both ports):

- trickle: one client sends a call of `--trickle-mb` MB made of small
  fields (lists of structs of one i32 field) in 8 KiB pieces, 1 ms apart,
  to the proxy port; meanwhile a proper client times calls on both ports
  (`getServiceFullPath`, `getCurrentUserId` on kept connections). Goal:
  p99 <= 100 ms.
- big: `--big` connections on each port each send a call with a string of
  `--big-mb` MiB and keep its last bytes back; a connection the server
  closes starts again at once. For `--big-seconds`.
- deaf: `--deaf` clients, one every 20 ms, call `ListFolder` on a local
  folder of `--entries` files (about 5 MB of reply); `--readers` of them,
  spread among the others, read their replies as they come, the rest never
  read until every call has been served. The program's resident memory is
  sampled every 50 ms. Goal: peak <= 200 MB, and every reading client gets
  its whole reply or is told at once that the server is busy.
- gone: for each count of `--gone`, that many clients call the same
  `ListFolder` at once and close after `--hold` seconds; then a new
  client's `getServiceFullPath` is timed. Goal: answered within 1 s.
- descriptors: `--files` files are uploaded, then downloaded, while the
  program's open descriptors are counted every 10 ms (what the transfers
  take beyond what the program holds idle).

During big, deaf and gone, a good caller on each port (a process of its
own) calls `getServiceFullPath` (UI) or `getCurrentUserId` (proxy) on a
kept connection every 5 ms; its p99 and max per case are printed (goal:
p99 <= 100 ms), with good calls alone before the cases for reference.

    python3 bench/bench_rpc_heavy.py <build>/bin <build>/idl/py <build>/tests/vendrel-e2e-server \\
        [--trickle-mb 40] [--big 20] [--big-mb 63] [--big-seconds 20] [--deaf 200] [--readers 20] \\
        [--gone 200,500] [--entries 22000] [--hold 2] [--files 300]

A case given 0 is left out. Prints one table; never fails on a figure.
"""
import argparse
import collections
import multiprocessing
import os
import resource
import socket
import statistics
import struct
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
from vendrel import Build, FakeCloud, Service, UiClient, ProxyClient, accepts, wait_until  # noqa: E402

USER, PASSWORD = "bench", "pw-bench"


def say(text):
    print(text, flush=True)


def call_bytes(name, arguments=b""):
    return struct.pack("!iI", -0x7FFF0000 | 1, len(name)) + name.encode() + struct.pack("!i", 1) + arguments + b"\0"


def string_field(fid, text):
    data = text.encode()
    return struct.pack("!bhI", 11, fid, len(data)) + data


def rss_mb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024.0
    return 0.0


def cpu_s(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def figures(times):
    ordered = sorted(times)
    p99 = ordered[min(len(ordered) - 1, int(round(0.99 * (len(ordered) - 1))))]
    return statistics.median(ordered), p99, ordered[-1]


def good_calls(port, proxy, expected, stop, out):
    """A good caller (a process of its own, so that the load the benchmark
    makes in its own threads does not delay it): a call on a kept connection
    every 5 ms until `stop`; a connection that fails is made again for the
    next call. Sends back (start, ms, answered right) of every call."""
    records = []
    client = None
    while not stop.is_set():
        t0 = time.monotonic()
        try:
            if client is None:
                client = ProxyClient(port) if proxy else UiClient(port)
            ok = (client.getCurrentUserId() if proxy else client.getServiceFullPath()) == expected
        except Exception as e:
            ok = "%s: %s" % (type(e).__name__, e)
            try:
                client.close()
            except Exception:
                pass
            client = None
        records.append((t0, (time.monotonic() - t0) * 1000.0, ok is True, None if ok is True else str(ok)))
        time.sleep(0.005)
    out.send(records)


class GoodCallers:
    """One good caller per port, running from start() to finish(); mark()
    names the span of a case."""

    def __init__(self, svc, program, user_id):
        self.ctx = multiprocessing.get_context("fork")
        self.stop = self.ctx.Event()
        self.callers = []
        for name, port, proxy, expected in (("UI", svc.ui_port, False, program),
                                            ("proxy", svc.proxy_port, True, user_id)):
            here, there = self.ctx.Pipe()
            proc = self.ctx.Process(target=good_calls, args=(port, proxy, expected, self.stop, there), daemon=True)
            self.callers.append((name, proc, here))
        self.spans = []
        self.records = {}

    def start(self):
        for _, proc, _ in self.callers:
            proc.start()

    def mark(self, case, t0, t1):
        self.spans.append((case, t0, t1, os.getloadavg()[0]))

    def finish(self):
        self.stop.set()
        for name, proc, here in self.callers:
            self.records[name] = here.recv()
            proc.join()

    def rows(self):
        out = []
        for case, t0, t1, load in self.spans:
            for name, _, _ in self.callers:
                calls = [r for r in self.records[name] if t0 <= r[0] < t1]
                if not calls:
                    continue
                median, p99, worst = figures([r[1] for r in calls])
                failed = [r[3] for r in calls if not r[2]]
                at = max(calls, key=lambda r: r[1])[0] - t0
                out.append((case, name, len(calls), failed, median, p99, worst, load, at))
        return out


def big(svc, count, megabytes, seconds):
    """`count` connections per port each send a call holding a string of
    `megabytes` MiB, all of it but its last 16 bytes, and wait; one the
    server closes starts again."""
    length = int(megabytes * (1 << 20))
    body = memoryview(b"u" * (length - 16))
    stop = threading.Event()
    tally = {"sent": 0, "closed": 0}
    lock = threading.Lock()

    def client(port, name):
        head = call_bytes(name)[:-1] + struct.pack("!bhI", 11, 1, length)
        while not stop.is_set():
            s = None
            try:
                s = socket.create_connection(("127.0.0.1", port), timeout=5)
                s.sendall(head)
                at = 0
                while at < len(body) and not stop.is_set():
                    at += s.send(body[at:at + (1 << 20)])
                with lock:
                    tally["sent"] += 1
                s.settimeout(0.2)
                while not stop.is_set():
                    try:
                        if not s.recv(1):
                            break
                    except socket.timeout:
                        continue
            except OSError:
                pass
            finally:
                if s is not None:
                    s.close()
            with lock:
                tally["closed"] += 1

    threads = [threading.Thread(target=client, args=(port, name), daemon=True)
               for port, name in ((svc.ui_port, "Upload"), (svc.proxy_port, "upload")) for _ in range(count)]
    peak = [0.0]

    def sample():
        while not stop.is_set():
            peak[0] = max(peak[0], rss_mb(svc.proc.pid))
            time.sleep(0.05)

    sampler = threading.Thread(target=sample, daemon=True)
    for t in threads + [sampler]:
        t.start()
    time.sleep(seconds)
    stop.set()
    for t in threads + [sampler]:
        t.join()
    return tally["sent"], tally["closed"], peak[0]


def trickle(svc, program, user_id, megabytes):
    item = struct.pack("!bhib", 8, 1, 7, 0)  # a struct of one i32 field
    per_list = 1000000
    lists = max(1, int(megabytes * 1e6 / (len(item) * per_list) + 0.5))
    arguments = b"".join(struct.pack("!bhbI", 15, 100 + i, 12, per_list) + item * per_list for i in range(lists))
    message = call_bytes("getCurrentUserId", arguments)
    done = threading.Event()
    answer = []

    def send():
        s = socket.create_connection(("127.0.0.1", svc.proxy_port), timeout=600)
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        for at in range(0, len(message), 8192):
            s.sendall(message[at:at + 8192])
            time.sleep(0.001)
        answer.append(s.recv(4096))
        s.close()
        done.set()

    times = []
    with svc.ui() as ui, svc.proxy() as proxy:
        cpu0 = cpu_s(svc.proc.pid)
        t0 = time.monotonic()
        sender = threading.Thread(target=send, daemon=True)
        sender.start()
        while not done.is_set():
            for step in (lambda: ui.getServiceFullPath() == program, lambda: proxy.getCurrentUserId() == user_id):
                c0 = time.perf_counter()
                assert step()
                times.append((time.perf_counter() - c0) * 1000.0)
            time.sleep(0.005)
        sender.join()
        seconds = time.monotonic() - t0
        cpu = cpu_s(svc.proc.pid) - cpu0
    assert answer and answer[0], "the trickled call got no answer"
    return len(message), seconds, cpu, times


def make_folder(svc, entries):
    folder = svc.path("listing")
    os.makedirs(folder, exist_ok=True)
    for i in range(entries):
        name = "entry-%06d-%s.txt" % (i, "x" * 160)
        open(os.path.join(folder, name), "w").close()
    return "C:\\listing"


def read_reply(s, size, timeout):
    """What one client receives of its reply: "whole", "busy" (told so at
    once), "cut" (the server closed it first) or "stalled" (nothing came for
    `timeout` seconds)."""
    s.settimeout(timeout)
    data = b""
    try:
        while len(data) < size and b"the server is busy" not in data:
            chunk = s.recv(1 << 20)
            if not chunk:
                break
            data += chunk
    except socket.timeout:
        return "stalled", len(data)
    except ConnectionResetError:
        pass
    finally:
        s.close()
    if b"the server is busy" in data:
        return "busy", len(data)
    return ("whole" if len(data) >= size else "cut"), len(data)


def deaf(svc, count, readers, folder, quiet=0.05):
    with svc.ui() as ui:
        reply = ui.ListFolder(folder)
    size = len(reply)
    request = call_bytes("ListFolder", string_field(1, folder))
    peak = [rss_mb(svc.proc.pid)]
    stop = threading.Event()

    def sample():
        while not stop.is_set():
            peak[0] = max(peak[0], rss_mb(svc.proc.pid))
            time.sleep(0.05)

    sampler = threading.Thread(target=sample, daemon=True)
    sampler.start()
    t_start = time.monotonic()
    # Among the clients that never read, `readers` spread evenly read their
    # replies as they come.
    clients = []
    read = []
    threads = []
    every = count // readers if readers else 0
    for i in range(count):
        s = socket.create_connection(("127.0.0.1", svc.ui_port), timeout=60)
        if every and i % every == every // 2 and len(threads) < readers:
            s.sendall(request)
            t = threading.Thread(target=lambda s=s: read.append(read_reply(s, size, 120)), daemon=True)
            t.start()
            threads.append(t)
        else:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            s.sendall(request)
            clients.append(s)
        time.sleep(0.02)
    say("  deaf: all %d calls sent at +%.1f s" % (count, time.monotonic() - t_start))
    # Until the program's CPU stays quiet: every call has been served.
    last = cpu_s(svc.proc.pid)
    while True:
        time.sleep(2)
        now = cpu_s(svc.proc.pid)
        if now - last < quiet:
            break
        last = now
    c0 = time.perf_counter()
    with svc.ui() as ui:
        ui.getServiceFullPath()
    good_ms = (time.perf_counter() - c0) * 1000.0
    served_rss = rss_mb(svc.proc.pid)
    stop.set()
    sampler.join()
    for t in threads:
        t.join()
    # Then the deaf clients read what the server kept for them, all at once:
    # a client that reads one after the other waits out the sender's probes
    # of its window, closed for seconds (each a longer wait), and would
    # count as stalled though its reply is still there.
    say("  deaf: served at +%.1f s; the late reads start" % (time.monotonic() - t_start))
    late = []
    late_threads = [threading.Thread(target=lambda s=s: late.append(read_reply(s, size, 60)), daemon=True)
                    for s in clients]
    for t in late_threads:
        t.start()
    for t in late_threads:
        t.join()

    def tally(results):
        return {k: sum(1 for r in results if r[0] == k) for k in ("whole", "cut", "busy", "stalled")}

    return size, peak[0], served_rss, good_ms, tally(read), tally(late)


def gone(svc, count, folder, hold):
    request = call_bytes("ListFolder", string_field(1, folder))
    t0 = time.perf_counter()
    with svc.ui() as ui:
        ui.ListFolder(folder)
    alone_ms = (time.perf_counter() - t0) * 1000.0
    clients = [socket.create_connection(("127.0.0.1", svc.ui_port), timeout=60) for _ in range(count)]
    for s in clients:
        s.sendall(request)
    time.sleep(hold)
    for s in clients:
        s.close()
    c0 = time.perf_counter()
    with svc.ui() as ui:
        ui.getServiceFullPath()
    return alone_ms, (time.perf_counter() - c0) * 1000.0


def descriptors(svc, cloud, user_id, files):
    """Uploads `files` files (and four of 24 MiB, sent in parts), then
    downloads the folder again, counting the program's descriptors every
    10 ms: the most open idle (over 2 s first), the peak, and what was open
    at the peak beyond the idle set."""
    pid = svc.proc.pid
    fd_dir = "/proc/%d/fd" % pid

    def open_now():
        kinds = {}
        for name in os.listdir(fd_dir):
            try:
                target = os.readlink(os.path.join(fd_dir, name))
            except OSError:
                continue
            kind = target.split(":")[0] if ":" in target and not target.startswith("/") else (
                "file " + os.path.basename(os.path.dirname(target)))
            kinds[name] = kind
        return kinds

    base = {}
    t0 = time.monotonic()
    while time.monotonic() - t0 < 2:
        now = open_now()
        if len(now) > len(base):
            base = now
        time.sleep(0.01)
    tree = svc.path("Descriptors")
    os.makedirs(tree, exist_ok=True)
    for i in range(files):
        with open(os.path.join(tree, "small-%04d.bin" % i), "wb") as f:
            f.write(os.urandom(4096 + i))
    for i in range(4):
        with open(os.path.join(tree, "large-%d.bin" % i), "wb") as f:
            f.write(os.urandom(24 << 20))
    peak = [base, {}]
    stop = threading.Event()

    def sample():
        while not stop.is_set():
            try:
                now = open_now()
            except OSError:
                break
            if len(now) > len(peak[0]):
                peak[0] = now
            time.sleep(0.01)

    sampler = threading.Thread(target=sample, daemon=True)
    sampler.start()
    t0 = time.monotonic()
    with svc.ui() as ui:
        assert ui.upload(tree, user_id) == 0
        ui.wait_transfers_done(timeout=900, tolerate_failures=True)
        folder = cloud.call(op="child", owner=user_id, parent=0, name="Descriptors")["id"]
        assert ui.download(folder, user_id, "Descriptors", svc.path("DescriptorsBack")) == 0
        ui.wait_transfers_done(timeout=900, tolerate_failures=True)
    seconds = time.monotonic() - t0
    stop.set()
    sampler.join()
    time.sleep(2)
    after = open_now()
    say("  descriptors: %d open 2 s after the transfers (%s)" % (len(after), ", ".join(
        "%d %s" % (n, k) for k, n in sorted(collections.Counter(after.values()).items()))))
    say("  descriptors: idle before (%s)" % ", ".join(
        "%d %s" % (n, k) for k, n in sorted(collections.Counter(base.values()).items())))
    extra = {}
    for fd, kind in peak[0].items():
        if base.get(fd) != kind:
            extra[kind] = extra.get(kind, 0) + 1
    return len(base), len(peak[0]), ", ".join("%d %s" % (n, k) for k, n in sorted(extra.items())), seconds


def cases(args, svc, good, folder, rows):
    """The cases with the good callers running: alone first, then big, deaf
    and gone."""
    cpu0 = cpu_s(svc.proc.pid)
    t0 = time.monotonic()
    time.sleep(args.alone_seconds)
    good.mark("alone (nothing else)", t0, time.monotonic())
    # The program's CPU per 2 s with only the good callers: below 1.5 times
    # that, the deaf case's calls have all been served.
    quiet = 1.5 * (cpu_s(svc.proc.pid) - cpu0) * 2.0 / args.alone_seconds + 0.05

    if args.big > 0:
        t0 = time.monotonic()
        sent, closed, peak = big(svc, args.big, args.big_mb, args.big_seconds)
        good.mark("big: %d x %.0f MiB unfinished calls per port for %.0f s" % (args.big, args.big_mb,
                                                                                args.big_seconds),
                  t0, time.monotonic())
        rows.append(("big: %d x %.0f MiB per port, %.0f s: %d calls sent whole but their end, %d connections "
                     "ended" % (args.big, args.big_mb, args.big_seconds, sent, closed),
                     "peak RSS %.1f MB" % peak, "", True))
        say(rows[-1][0] + ": " + rows[-1][1])

    if args.deaf > 0:
        t0 = time.monotonic()
        size, peak, served, good_ms, read, late = deaf(svc, args.deaf, args.readers, folder, quiet)
        good.mark("deaf: %d ListFolder callers that never read" % args.deaf, t0, time.monotonic())
        rows.append(("deaf: %d clients of a %.1f MB reply, %d of them never reading (afterwards %d read whole, "
                     "%d cut, %d told busy, %d stalled)" %
                     (args.deaf, size / 1e6, args.deaf - args.readers, late["whole"], late["cut"], late["busy"],
                      late["stalled"]),
                     "peak RSS %.1f MB (%.1f MB once served); a call meanwhile %.1f ms" % (peak, served, good_ms),
                     "RSS <= 200 MB", peak <= 200.0))
        say(rows[-1][0] + ": " + rows[-1][1])
        rows.append(("    the %d reading among them: %d read whole, %d cut, %d told busy, %d stalled" %
                     (args.readers, read["whole"], read["cut"], read["busy"], read["stalled"]),
                     "", "all served", read["whole"] + read["busy"] == args.readers))
        say(rows[-1][0])

    for count in [int(c) for c in args.gone.split(",") if int(c) > 0]:
        t0 = time.monotonic()
        alone_ms, after_ms = gone(svc, count, folder, args.hold)
        # Until the calls that ran when their clients closed have ended.
        time.sleep(3)
        good.mark("gone: a burst of %d ListFolder calls, closed after %.0f s" % (count, args.hold), t0,
                  time.monotonic())
        rows.append(("gone: %d ListFolder calls (%.0f ms alone), clients closed after %.0f s" %
                     (count, alone_ms, args.hold),
                     "next call answered in %.1f ms" % after_ms, "<= 1000 ms", after_ms <= 1000.0))
        say(rows[-1][0] + ": " + rows[-1][1])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("program_dir")
    parser.add_argument("idl_py_dir")
    parser.add_argument("e2e_server")
    parser.add_argument("--trickle-mb", type=float, default=40.0)
    parser.add_argument("--deaf", type=int, default=200)
    parser.add_argument("--gone", default="200,500")
    parser.add_argument("--big", type=int, default=20)
    parser.add_argument("--big-mb", type=float, default=63.0)
    parser.add_argument("--big-seconds", type=float, default=20.0)
    parser.add_argument("--files", type=int, default=300)
    parser.add_argument("--alone-seconds", type=float, default=10.0)
    parser.add_argument("--readers", type=int, default=20)
    parser.add_argument("--entries", type=int, default=22000)
    parser.add_argument("--hold", type=float, default=2.0)
    args = parser.parse_args()

    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    build = Build(args.program_dir, args.idl_py_dir, args.e2e_server)
    rows = []
    say("load average at start: %.1f %.1f %.1f (%d cores)" % (os.getloadavg() + (os.cpu_count(),)))
    with FakeCloud(build, users=[(USER, PASSWORD)], inspect=True) as cloud, Service(build, cloud) as svc:
        with svc.ui() as ui:
            assert ui.LoginEx(USER, PASSWORD, 0, False) == 0
            program = ui.getServiceFullPath()
        wait_until(lambda: accepts(svc.proxy_port), 60, what="the proxy service")
        user_id = cloud.user_ids[USER]
        say("program RSS at start: %.1f MB" % rss_mb(svc.proc.pid))

        if args.trickle_mb > 0:
            size, seconds, cpu, times = trickle(svc, program, user_id, args.trickle_mb)
            median, p99, worst = figures(times)
            rows.append(("trickle: %.1f MB call in %.1f s (program CPU %.2f s); %d other calls" %
                         (size / 1e6, seconds, cpu, len(times)),
                         "median %.2f ms, p99 %.2f ms, max %.2f ms" % (median, p99, worst),
                         "p99 <= 100 ms", p99 <= 100.0))
            say(rows[-1][0] + ": " + rows[-1][1])

        folder = make_folder(svc, args.entries) if args.deaf > 0 or args.gone != "0" else None
        good = GoodCallers(svc, program, user_id)
        good.start()
        try:
            cases(args, svc, good, folder, rows)
        finally:
            good.finish()


        if args.files > 0:
            base, peak, kinds, seconds = descriptors(svc, cloud, user_id, args.files)
            rows.append(("descriptors: %d files up and back down in %.1f s" % (args.files, seconds),
                         "%d open idle, %d at the peak (+%d: %s)" % (base, peak, peak - base, kinds), "", True))
            say(rows[-1][0] + ": " + rows[-1][1])
        say("program RSS at the end: %.1f MB" % rss_mb(svc.proc.pid))
        if os.environ.get("BENCH_KEEP_LOGS"):
            import shutil
            shutil.copytree(svc.path(".config", "Vendrel", "Log"), os.environ["BENCH_KEEP_LOGS"], dirs_exist_ok=True)
        assert svc.proc.poll() is None, "the program ended"

    say("")
    for what, measured, goal, met in rows:
        say("%-100s %-50s %-14s %s" % (what, measured, goal, "met" if met else "MISSED"))
    say("")
    say("good calls during each case (a kept connection per port, one call every 5 ms; load: the 1-minute "
        "average at the case's end)")
    say("%-62s %-6s %6s %6s %9s %9s %9s %7s %6s  %s" % ("case", "port", "calls", "failed", "median ms", "p99 ms",
                                                        "max ms", "max at", "load", "goal p99 <= 100 ms"))
    failures = []
    for case, name, calls, failed, median, p99, worst, load, at in good.rows():
        say("%-62s %-6s %6d %6d %9.2f %9.2f %9.2f %6.1fs %6.1f  %s" % (
            case, name, calls, len(failed), median, p99, worst, at, load,
            "met" if p99 <= 100.0 and not failed else "MISSED"))
        failures += ["%s, %s: %s" % (case.split(":")[0], name, f) for f in sorted(set(failed))[:3]]
    for text in failures:
        say("failed: " + text)

if __name__ == "__main__":
    main()
