"""The two RPC services under local clients that cost little to run and much
to serve, each case on the program as it runs (logged in, both ports):

- trickle: one client sends a call of `--trickle-mb` MB made of small
  fields (lists of structs of one i32 field) in 8 KiB pieces, 1 ms apart,
  to the proxy port; meanwhile a proper client times calls on both ports
  (`getServiceFullPath`, `getCurrentUserId` on kept connections). Goal:
  p99 <= 100 ms.
- deaf: `--deaf` clients, one every 20 ms, call `ListFolder` on a local
  folder of `--entries` files (about 5 MB of reply); `--readers` of them,
  spread among the others, read their replies as they come, the rest never
  read until every call has been served. The program's resident memory is
  sampled every 50 ms. Goal: peak <= 200 MB, and every reading client gets
  its whole reply or is told at once that the server is busy.
- gone: `--gone` clients call the same `ListFolder` at once and close
  after `--hold` seconds; then a new client's `getServiceFullPath` is timed.
  Goal: answered within 1 s.

    python3 bench/bench_rpc_heavy.py <build>/bin <build>/idl/py <build>/tests/vendrel-e2e-server \\
        [--trickle-mb 40] [--deaf 200] [--readers 20] [--gone 200] [--entries 22000] [--hold 5]

A case given 0 is left out. Prints one table; never fails on a figure.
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


def deaf(svc, count, readers, folder):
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
    # Until the program's CPU stays quiet: every call has been served.
    last = cpu_s(svc.proc.pid)
    while True:
        time.sleep(2)
        now = cpu_s(svc.proc.pid)
        if now - last < 0.05:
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


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("program_dir")
    parser.add_argument("idl_py_dir")
    parser.add_argument("e2e_server")
    parser.add_argument("--trickle-mb", type=float, default=40.0)
    parser.add_argument("--deaf", type=int, default=200)
    parser.add_argument("--gone", type=int, default=200)
    parser.add_argument("--readers", type=int, default=20)
    parser.add_argument("--entries", type=int, default=22000)
    parser.add_argument("--hold", type=float, default=5.0)
    args = parser.parse_args()

    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    build = Build(args.program_dir, args.idl_py_dir, args.e2e_server)
    rows = []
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

        folder = make_folder(svc, args.entries)
        if args.deaf > 0:
            size, peak, served, good_ms, read, late = deaf(svc, args.deaf, args.readers, folder)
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

        if args.gone > 0:
            alone_ms, after_ms = gone(svc, args.gone, folder, args.hold)
            rows.append(("gone: %d ListFolder calls (%.0f ms alone), clients closed after %.0f s" %
                         (args.gone, alone_ms, args.hold),
                         "next call answered in %.1f ms" % after_ms, "<= 1000 ms", after_ms <= 1000.0))
            say(rows[-1][0] + ": " + rows[-1][1])
        say("program RSS at the end: %.1f MB" % rss_mb(svc.proc.pid))
        assert svc.proc.poll() is None, "the program ended"

    say("")
    for what, measured, goal, met in rows:
        say("%-100s %-50s %-14s %s" % (what, measured, goal, "met" if met else "MISSED"))


if __name__ == "__main__":
    main()
