"""Benchmarks through the service: the program (Release) driven over
VDThriftService by the Python client of tests/e2e, against the fake cloud
server, beside curl and aria2c doing the same transfers against the same
server over the same TLS. Prints one table; never fails on a figure (the goals
are printed beside, with "met" or "MISSED").

    python3 bench/bench_service.py <build>/bin <build>/idl/py <build>/tests/vendrel-e2e-server \
        [--size-mib 1024] [--small-files 10000] [--curl-files 300] [--queued 100000] [--repeat 1]

The build must be configured with -DVENDREL_TESTS=ON (for vendrel-e2e-server).

What is compared:
- upload: `Upload` of one file on one part thread and on four, against the
  curl side doing what a client must do: the MD5 that the pre-upload
  announces (md5sum; the program announces the MD5 too, so the server checks
  the same digest), the pre-upload, and one `curl -T` PUT of the same file.
  Before each upload a few bytes of the file change (same size, same page
  cache), so none of them becomes an instant upload. Each configuration
  starts from a freshly started program (its first upload goes in parts of
  5 MiB); the "warm meter" row is a second upload of the same program, whose
  parts are sized by the speed it measured (up to 500 MiB each).
- download: `Download` of the uploaded file on four block threads, against
  the download address request plus `aria2c -x4 -s4` of the same stored file
  (a freshly started program again).
  Both results are checked against the source.
- small files: one folder upload of N files of 4 KiB, against a sequential
  loop of pre-upload and PUT with curl per file over a sample of other files
  of the same size (scaled to N).
- queue: `GetTransferringList` latency and the program's resident memory with
  N single-file uploads waiting behind transfers held slow by a speed limit.
  Each list call also counts the page faults of this process (the clients
  run in it): a call whose client mapped fresh memory for the reply is named
  beside the figures, which keep every call. Before the calls this process's
  allocator is made to keep what it frees and is handed some touched memory
  (see warm_client_memory), as a client that has run for a while has.

The part and block thread counts are not settings of their own: a file above
100 MiB goes on four threads unless the effective speed limit is below
TRANSTASK MultiThreadsSpeedLimit of the per-user Config.ini (1 MiB/s by
default). One thread is reached the way a user can: that key raised in the
per-user Config.ini, a `Setting` call with a limit far above what the
loopback reaches, and a new login (the effective limit is taken at login).
"""
import argparse
import ctypes
import glob
import hashlib
import json
import os
import resource
import shutil
import socket
import sqlite3
import statistics
import struct
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
from vendrel import Build, FakeCloud, Service, wait_until  # noqa: E402

USER, PASSWORD = "bench", "pw-bench"
HUGE_LIMIT = 1 << 40          # bytes per second: a limit that never throttles on the loopback
ABOVE_HUGE = 1 << 50          # MultiThreadsSpeedLimit above it: one thread


def say(text):
    print(text, flush=True)


def file_hash(path, algorithm):
    h = hashlib.new(algorithm)
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


def cpu_of(pid):
    """User + system CPU seconds of a running process."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def children_cpu():
    r = resource.getrusage(resource.RUSAGE_CHILDREN)
    return r.ru_utime + r.ru_stime


def page_faults(pid=None):
    """Minor page faults so far: of this process (the Python clients of the
    list calls run in it), or of the process `pid`."""
    if pid is None:
        return resource.getrusage(resource.RUSAGE_SELF).ru_minflt
    with open("/proc/%d/stat" % pid) as f:
        return int(f.read().rsplit(")", 1)[1].split()[7])


# A list call during which this process took at least this many pages of
# new memory (4 MiB) is counted as one whose client mapped fresh memory.
FRESH_PAGES = 1024


def timed_calls(call, count):
    """`call` run `count` times: (milliseconds, minor page faults of this
    process) of each, and the last result (each result is kept until the
    next call has returned)."""
    out, result = [], None
    for _ in range(count):
        f0 = page_faults()
        t0 = time.monotonic()
        result = call()
        ms = (time.monotonic() - t0) * 1000
        out.append((ms, page_faults() - f0))
    return out, result


def warm_client_memory(mib):
    """Makes this process's C allocator keep the memory it frees (every
    block from its heap, no trimming) and leaves `mib` MiB of touched, freed
    memory in that heap.

    The list replies are 26 MB: without this, the first replies that a
    fresh client reads take new pages (12,810 and 6,421 page faults in the
    first two calls of every run), and on this VM a page never touched
    costs up to 35 us (bench/README.md, "Where the tail of the list calls
    comes from"), so those two calls took 40 to 400 ms
    depending on how long ago the host lent the memory: the second of them
    was the p99 of 200 calls. A client that has run a while (the UI) reads
    its replies into memory it already has."""
    libc = ctypes.CDLL("libc.so.6")
    m_trim_threshold, m_mmap_threshold, m_mmap_max = -1, -3, -4
    if not (libc.mallopt(m_mmap_threshold, 32 << 20) and libc.mallopt(m_trim_threshold, 1 << 30)):
        raise RuntimeError("mallopt refused the settings")
    # Replies above 32 MiB (300,000 queued tasks give 79 MB) come from the
    # heap as well, instead of a fresh mapping for each.
    if not libc.mallopt(m_mmap_max, 0):
        raise RuntimeError("mallopt refused the settings")
    block = 24 << 20
    blocks = [bytearray(b"\x01") * block for _ in range(max(1, (mib << 20) // block))]
    del blocks


def fresh_memory_text(series):
    """The calls of each (name, samples) series whose client mapped fresh
    memory, and the p99 of the others: what the client's memory costs the
    figures, beside them (the figures themselves keep every call)."""
    slow, rest = [], []
    for name, samples in series:
        fresh = [(i, ms, faults) for i, (ms, faults) in enumerate(samples) if faults >= FRESH_PAGES]
        text = "%s %d" % (name, len(fresh))
        if fresh:
            shown = ", ".join("#%d %.0f ms %d faults" % f for f in fresh[:4])
            text += " (%s%s; median %.0f ms)" % (shown, ", ..." if len(fresh) > 4 else "",
                                                 statistics.median(ms for _, ms, _ in fresh))
        slow.append(text)
        others = [ms for ms, faults in samples if faults < FRESH_PAGES]
        rest.append("%s %s" % (name, "%.1f ms" % statistics.quantiles(others, n=100)[98]
                               if len(others) >= 2 else "-"))
    return ("calls during which the client took at least %d pages of new memory: %s; p99 of the other calls: %s"
            % (FRESH_PAGES, ", ".join(slow), ", ".join(rest)))


def recorded_groups(home):
    """A function that counts the transfer groups the program has recorded,
    as (in the task tables, finished): the rows of its task tables (every
    root_table.db below `home`, outside the benchmark's own folders of
    files) and of its completion tables
    (complete_table.db), read-only: a cheap poll of the queue's length. The
    finished groups count too: one-byte uploads of the queue do finish while
    it is added (about 100 of 300,000 in one run), so the task table alone
    may never hold the whole queue."""
    tables = {"root_table.db": "tb_trans_root", "complete_table.db": "tb_trans_complete"}

    def count():
        total = {"root_table.db": 0, "complete_table.db": 0}
        for folder, dirs, files in os.walk(home):
            if folder == home:
                dirs[:] = [d for d in dirs if d not in ("queued", "slow", "work")]
            for name, table in tables.items():
                if name not in files:
                    continue
                path = os.path.join(folder, name)
                db = sqlite3.connect("file:%s?mode=ro" % path, uri=True, timeout=5)
                try:
                    total[name] += db.execute("SELECT COUNT(1) FROM %s" % table).fetchone()[0]
                finally:
                    db.close()
        return total["root_table.db"], total["complete_table.db"]
    return count


def memory_mb(pid):
    """(VmRSS, VmHWM) of a process in MB (10^6 bytes)."""
    out = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(("VmRSS:", "VmHWM:")):
                out[line.split(":")[0]] = int(line.split()[1]) * 1024 / 1e6
    return out.get("VmRSS", 0.0), out.get("VmHWM", 0.0)


class Meter:
    """Wall time and the CPU of the program, the server and our child
    processes (curl, aria2c, md5sum) over one measured step.

    Each step starts on a clean disk: what the steps before it wrote (the test
    files, and the fake server's stored copies, which a real server keeps on
    disks of its own) is written back first, outside the measure. Otherwise
    that write-back falls into the next step, and the program's first write
    to a task database (a sync of its log's header) waited behind it for up
    to 0.9 s, where curl writes nothing that waits.

    A step that writes a big file (the server's copy of an upload, the
    downloaded file) also starts right after `recycle_mib` of page cache were
    let go of (twice the file: once was not always enough). On this VM the
    file system's page cache takes its pages from free memory that the
    balloon driver has handed back to the host, and the first write into such
    memory costs 1.1 to 2.8 s per GiB; memory freed a moment before costs
    0.25 s. Without it each step's cost depended on how much the step before
    it had freed (a removed download, nothing at all)."""

    def __init__(self, svc, cloud, recycle_mib=0):
        self.pids = {"program": svc.proc.pid, "server": cloud.proc.pid}
        self.recycle = (svc.path(), recycle_mib)

    def __enter__(self):
        os.sync()
        recycle_page_cache(*self.recycle)
        self.cpu0 = {k: cpu_of(p) for k, p in self.pids.items()}
        self.child0 = children_cpu()
        self.t0 = time.monotonic()
        return self

    def __exit__(self, *exc):
        self.wall = time.monotonic() - self.t0
        self.cpu = {k: cpu_of(p) - self.cpu0[k] for k, p in self.pids.items()}
        self.cpu["tools"] = children_cpu() - self.child0

    def text(self):
        return "program %.2f, server %.2f, curl/aria2c/md5sum %.2f" % (
            self.cpu["program"], self.cpu["server"], self.cpu["tools"])


def recycle_page_cache(folder, mib):
    """Writes `mib` MiB to an unlinked file on `folder`'s file system and lets
    it go: its pages are freed, unwritten, and the next writes reuse them."""
    if mib <= 0:
        return
    block = bytes(1 << 20)
    with tempfile.TemporaryFile(dir=folder) as f:
        for _ in range(mib):
            f.write(block)


def make_file(path, mib):
    block = os.urandom(1 << 20)
    with open(path, "wb") as f:
        for i in range(mib):
            f.write(i.to_bytes(8, "little") + block[8:])


def touch_head(path, round_no):
    """Changes the first bytes in place: same size, no instant upload."""
    with open(path, "r+b") as f:
        f.write(b"round%03d" % round_no + os.urandom(8))


def curl(cloud, *args):
    return subprocess.run(["curl", "-sS", "-f", "--cacert", cloud.ca] + list(args), capture_output=True, text=True,
                          check=True).stdout


def curl_upload(cloud, owner, token, path, parent, md5=None):
    """What a client must do: announce the file (with its MD5, as the program
    does) and PUT its bytes to the returned address. Returns the file id."""
    if md5 is None:
        md5 = subprocess.run(["md5sum", path], capture_output=True, text=True, check=True).stdout.split()[0]
    body = json.dumps({"name": os.path.basename(path), "parent": parent, "size": os.path.getsize(path), "md5": md5})
    reply = json.loads(curl(cloud, "-X", "PUT", "-H", "Authorization: " + token, "-H",
                            "Content-Type: application/json", "--data-binary", body,
                            "%s/files/%d/" % (cloud.ufm, owner)))
    if "uploadUrl" not in reply:
        raise RuntimeError("curl's pre-upload became an instant upload: %s" % reply)
    curl(cloud, "-o", "/dev/null", "-H", "Authorization: " + token, "-T", path, reply["uploadUrl"])
    return reply["fileId"]


class Bench:
    def __init__(self, args, cloud, svc):
        self.args = args
        self.cloud = cloud
        self.svc = svc
        self.owner = cloud.user_ids[USER]
        self.ui = svc.ui()
        self.rows = []
        self.notes = []
        self.folders = 0

    def token(self):
        return self.cloud.call(op="token", owner=self.owner)["token"]

    def login(self):
        assert self.ui.LoginEx(USER, PASSWORD, 0, False) == 0

    def folder(self, name):
        self.folders += 1
        return self.cloud.call(op="addfolder", owner=self.owner, parent=0, name="%s-%d" % (name, self.folders))["id"]

    def user_ini(self):
        found = glob.glob(self.svc.path(".config", "Vendrel", "UserData", "*", "*", "Config.ini"))
        assert len(found) == 1, found
        return found[0]

    def set_ini_key(self, section, key, value):
        """Sets one key of the per-user Config.ini, as a user editing it would."""
        path = self.user_ini()
        with open(path, "rb") as f:
            raw = f.read()
        utf16 = raw.startswith(b"\xff\xfe")
        text = raw.decode("utf-16" if utf16 else "utf-8")
        nl = "\r\n" if "\r\n" in text else "\n"
        lines = text.split(nl)
        lines = [ln for ln in lines if not ln.strip().lower().startswith(key.lower() + "=")]
        header = "[%s]" % section
        at = next((i for i, ln in enumerate(lines) if ln.strip().lower() == header.lower()), None)
        if at is None:
            lines += [header, "%s=%s" % (key, value)]
        else:
            lines.insert(at + 1, "%s=%s" % (key, value))
        with open(path, "wb") as f:
            f.write(nl.join(lines).encode("utf-16" if utf16 else "utf-8"))

    def restart(self):
        """`VendrelTransBoost stop` and `start`; returns once the auto-login
        has brought the user back. A fresh program also has fresh speed
        meters: the first upload and download of a process go in parts and
        blocks of the minimum size, later ones in parts sized by the last
        measured speed (up to 500 MiB)."""
        self.ui.close()
        assert self.svc.stop() == 0
        self.svc.start()
        self.ui = self.svc.ui()
        with self.svc.proxy() as proxy:
            wait_until(lambda: proxy.getCurrentUserId() == self.owner, 120, what="the auto-login")
        wait_until(lambda: self.ui.GetSetting() != "", 60, what="the user's settings")

    def threads(self, count):
        """One or four part/block threads for the next transfers (see the
        module's note), then a restart: the limits take effect at the login."""
        if count == 1:
            self.set_ini_key("TRANSTASK", "MultiThreadsSpeedLimit", ABOVE_HUGE)
            setting = {"usetranslimite": 1, "limituploadspeed": HUGE_LIMIT, "limitedownloadspeed": HUGE_LIMIT}
        else:
            setting = {}
        assert self.ui.Setting(json.dumps({"setting": setting})) == 0
        self.restart()

    def finished(self):
        return self.ui.transferred()

    def service_transfer(self, start_call, name, recycle_mib=0):
        """Runs one transfer through the service; returns its Meter once the
        new finished entry is listed (checked: "Success")."""
        before = len(self.finished())
        with Meter(self.svc, self.cloud, recycle_mib) as m:
            assert start_call() == 0
            wait_until(lambda: not self.ui.transferring() and len(self.finished()) > before, 3600, step=0.02,
                       what="%s to finish" % name)
        entry = self.finished()[0]
        if entry.get("errormsg") != "Success" or entry.get("name") != name:
            raise RuntimeError("the transfer of %s did not succeed: %s" % (name, entry))
        return m

    def row(self, name, mine, base, goal, goal_ratio, note=""):
        self.rows.append((name, mine, base, goal, goal_ratio))
        if note:
            self.notes.append("%s: %s" % (name, note))

    # ----------------------------------------------------------------------
    def uploads_and_download(self, work):
        mib = self.args.size_mib
        src = self.svc.path("big", "big.bin")
        os.makedirs(os.path.dirname(src))
        make_file(src, mib)
        file_hash(src, "md5")  # in the page cache for every side
        best = {}
        cpu = {}
        rounds = 0
        stored = None
        # Page cache let go of before each step that writes a copy of the file
        # (see Meter): twice the file's size.
        recycle = 2 * mib

        def keep(key, m, text=None):
            """Keeps the faster of the runs of one configuration."""
            if m.wall >= best.get(key, 1e9):
                return False
            best[key], cpu[key] = m.wall, text if text is not None else m.text()
            return True

        def check_and_remove(path, who):
            if file_hash(path, "md5") != stored_md5:
                raise RuntimeError("%s file differs from the stored one" % who)
            os.remove(path)
        for _ in range(self.args.repeat):
            rounds += 1
            touch_head(src, rounds)
            parent = self.folder("curl-up")
            token = self.token()
            with Meter(self.svc, self.cloud, recycle) as m:
                curl_upload(self.cloud, self.owner, token, src, parent)
            t0 = time.monotonic()
            subprocess.run(["md5sum", src], capture_output=True, check=True)
            md5_alone = time.monotonic() - t0
            if keep("curl", m):
                best["md5sum"] = md5_alone
            for count, key in ((1, "up1"), (4, "up4"), (4, "up4warm")):
                if key != "up4warm":
                    self.threads(count)
                rounds += 1
                touch_head(src, rounds)
                parent = self.folder("svc-up%d" % count)
                requests0 = self.cloud.call(op="requests", path="/")["count"]
                m = self.service_transfer(lambda: self.ui.upload(src, self.owner, parent), "big.bin", recycle)
                node = self.cloud.call(op="child", owner=self.owner, parent=parent, name="big.bin")["id"]
                info = self.cloud.call(op="node", id=node)
                want = file_hash(src, "md5")
                if info["size"] != mib << 20 or info["md5"] != want:
                    raise RuntimeError("the server holds other bytes than the upload's: %s" % info)
                requests = self.cloud.call(op="requests", path="/")["count"] - requests0
                keep(key, m, "%s, %d requests" % (m.text(), requests))
                stored, stored_md5 = node, want
        curl_plain = best["curl"] - best["md5sum"]
        for count, key, goal in ((1, "up1", 1.05), (4, "up4", 0.8), (4, "up4warm", 0.8)):
            self.row("%d MiB Upload, %d part thread%s%s / curl" % (
                mib, count, "s" if count > 1 else "", ", warm meter" if key == "up4warm" else ""), best[key],
                     best["curl"], "<= %.2f" % goal, goal,
                     "CPU s: service %s; curl side %s; md5sum alone %.2f s, ratio without it %.2f" % (
                         cpu[key], cpu["curl"], best["md5sum"], best[key] / curl_plain))

        # Download of the last stored file (four block threads: no limit),
        # each from a fresh program, as the uploads.
        for _ in range(self.args.repeat):
            self.restart()
            down = self.svc.path("down%d" % rounds)
            rounds += 1
            m = self.service_transfer(lambda: self.ui.download(stored, self.owner, "big.bin", down, folder=False,
                                                               size=mib << 20), "big.bin", recycle)
            check_and_remove(os.path.join(down, "big.bin"), "the downloaded")
            keep("down", m)
            token = self.token()
            with Meter(self.svc, self.cloud, recycle) as m:
                url = json.loads(curl(self.cloud, "-H", "Authorization: " + token,
                                      "%s/files/%d/%d/url" % (self.cloud.ufm, self.owner, stored)))["downloadUrl"]
                subprocess.run(["aria2c", "-q", "-x4", "-s4", "--ca-certificate=" + self.cloud.ca, "--header",
                                "Authorization: " + token, "-d", down, "-o", "aria.bin", "--allow-overwrite=true",
                                url], check=True)
            check_and_remove(os.path.join(down, "aria.bin"), "aria2c's")
            keep("aria", m)
        self.row("%d MiB Download, 4 block threads / aria2c -x4 -s4" % mib, best["down"], best["aria"], "<= 1.00", 1.0,
                 "CPU s: service %s; aria2c side %s" % (cpu["down"], cpu["aria"]))

    def small_files(self, work):
        n, sample = self.args.small_files, min(self.args.curl_files, self.args.small_files)
        small = self.svc.path("small")
        os.makedirs(small)
        for i in range(n):
            with open(os.path.join(small, "f%05d.bin" % i), "wb") as f:
                f.write(os.urandom(4096))
        others = os.path.join(work, "curl-small")
        os.makedirs(others)
        for i in range(sample):
            with open(os.path.join(others, "c%05d.bin" % i), "wb") as f:
                f.write(os.urandom(4096))
        requests0 = self.cloud.call(op="requests", path="/")["count"]
        parent = self.folder("svc-small")
        m = self.service_transfer(lambda: self.ui.upload(small, self.owner, parent), "small")
        requests = self.cloud.call(op="requests", path="/")["count"] - requests0
        if self.cloud.call(op="child", owner=self.owner, parent=parent, name="small")["id"] == 0:
            raise RuntimeError("the folder is not on the server")
        parent = self.folder("curl-small")
        token = self.token()
        with Meter(self.svc, self.cloud) as c:
            for i in range(sample):
                path = os.path.join(others, "c%05d.bin" % i)
                # The digest of 4 KiB in process: the loop's cost is the two curl runs.
                curl_upload(self.cloud, self.owner, token, path, parent, md5=file_hash(path, "md5"))
        scale = float(n) / sample
        self.row("%d x 4 KiB folder Upload / curl loop (scaled from %d)" % (n, sample), m.wall, c.wall * scale,
                 "<= 0.10", 0.1,
                 "per file: service %.2f ms wall, CPU ms program %.2f, server %.2f, %.1f requests; "
                 "curl %.2f ms wall, CPU ms curl/md5sum %.2f, server %.2f" % (
                     1000 * m.wall / n, 1000 * m.cpu["program"] / n, 1000 * m.cpu["server"] / n, requests / n,
                     1000 * c.wall / sample, 1000 * c.cpu["tools"] / sample, 1000 * c.cpu["server"] / sample))

    def queue(self):
        n = self.args.queued
        # The running slots are held by a few slow uploads, so that the queue waits behind them.
        assert self.ui.Setting(json.dumps({"setting": {"usetranslimite": 1, "limituploadspeed": 1024}})) == 0
        assert self.ui.Logout() == 0
        self.login()
        slots = json.loads(self.ui.GetSetting())["setting"]["maxtranstask"]
        slow = self.svc.path("slow")
        os.makedirs(slow)
        parent = self.folder("queue")
        # Long enough at the limit to outlast the queueing and the three
        # series of list calls, which grow with the queue.
        slow_mib = max(8, 32 * n // 100000)
        for i in range(slots):
            path = os.path.join(slow, "slow%d.bin" % i)
            with open(path, "wb") as f:
                f.write(os.urandom(slow_mib << 20))
            assert self.ui.upload(path, self.owner, parent) == 0
        wait_until(lambda: sum(t["status"] == 2 for t in self.ui.transferring()) >= slots, 120,
                   what="the slow uploads to run")
        queued = self.svc.path("queued")
        os.makedirs(queued)
        items = []
        for i in range(n):
            p = os.path.join(queued, "q%06d" % i)
            with open(p, "wb") as f:
                f.write(b"q")
            items.append({"localpath": p, "remoteparentid": parent, "userid": self.owner})
        rss0, _ = memory_mb(self.svc.proc.pid)
        rows = recorded_groups(self.svc.home)
        in_tasks, finished_before = rows()  # the slow uploads, and whatever earlier stages finished
        before = in_tasks + finished_before
        t0 = time.monotonic()
        for at in range(0, n, 5000):
            assert self.ui.Upload(json.dumps({"uploadlist": items[at:at + 5000]})) == 0
            if os.environ.get("BENCH_TRACE"):
                say("  %d queued after %.1f s, %d in the task table, %d finished" % (
                    (at + 5000, time.monotonic() - t0) + rows()))
        adding = time.monotonic() - t0
        queued_rss, queued_hwm = memory_mb(self.svc.proc.pid)
        # Upload() records its groups before it returns: the count of the
        # rows of the program's task and completion tables (read-only, beside
        # the program) is polled, never the whole list, which is tens of MB
        # at this size.
        wait_until(lambda: sum(rows()) - before >= n, 300, step=0.5, what="the queue to be recorded")
        tasks = self.ui.transferring()
        waiting = sum(t["status"] == 1 for t in tasks)
        listed = len(tasks)
        finished = rows()[1] - finished_before
        if listed + finished < n + slots:  # a finished group is no longer listed
            raise RuntimeError("%d of %d tasks listed, %d finished" % (listed, n + slots, finished))
        del tasks
        program_faults = page_faults(self.svc.proc.pid)
        # The reply (263 bytes a task), its text and the transport's pieces.
        warm_client_memory(max(160, 4 * 263 * n >> 20))
        with Meter(self.svc, self.cloud) as m:
            ours, text = timed_calls(self.ui.GetTransferringList, self.args.list_calls)
        latencies = [ms for ms, _ in ours]
        p99 = statistics.quantiles(latencies, n=100)[98]
        # The same calls through python3-thrift's own buffered transport, whose
        # readAll joins the reply's pieces by concatenation.
        with self.svc.ui(stock_transport=True) as ui:
            stock_calls, _ = timed_calls(ui.GetTransferringList, self.args.list_calls)
        stock = [ms for ms, _ in stock_calls]
        wire_calls = wire_list_calls(self.svc.ui_port, self.args.list_calls)
        wire = [ms for ms, _ in wire_calls]
        program_faults = page_faults(self.svc.proc.pid) - program_faults
        listed_rss, hwm = memory_mb(self.svc.proc.pid)
        # The goals at 100,000 queued, and above that those at 300,000.
        p99_goal, rss_goal = (60, 150) if n <= 100000 else (200, 350)
        self.row("GetTransferringList p99 ms, %d queued" % n, p99, None, "<= %d" % p99_goal, p99_goal,
                 "%d calls, median %.1f ms, program CPU %.1f ms per call, reply %.1f MB, %d of %d tasks waiting; "
                 "Upload() of the queue %.1f s; with the stock Python transport p99 %.1f ms, median %.1f ms; "
                 "the bare wire (no Thrift library) p99 %.1f ms, median %.1f ms" % (
                     len(latencies), statistics.median(latencies), 1000 * m.cpu["program"] / len(latencies),
                     len(text) / 1e6, waiting, listed, adding,
                     statistics.quantiles(stock, n=100)[98], statistics.median(stock),
                     statistics.quantiles(wire, n=100)[98], statistics.median(wire)) +
                 "; %s; program page faults over the three series %d" % (
                     fresh_memory_text([("ours", ours), ("stock", stock_calls), ("bare wire", wire_calls)]),
                     program_faults))
        self.row("program peak RSS MB, %d queued, list calls" % n, hwm, None, "<= %d" % rss_goal, rss_goal,
                 "%.1f MB before the queue, %.1f MB with it (peak %.1f MB while queueing); %.1f MB after the "
                 "list calls; per task %.0f bytes with the queue, %.0f after the list calls, %.0f in the reply" % (
                     rss0, queued_rss, queued_hwm, listed_rss, (queued_rss - rss0) * 1e6 / n,
                     (listed_rss - rss0) * 1e6 / n, len(text) / (n + slots)))
        self.ui.OperateTransTask(json.dumps({"operate": "pause", "operatetype": 0, "isall": 1}))

    def report(self):
        print()
        print("%-58s %9s %9s %7s  %s" % ("benchmark", "service", "baseline", "ratio", "goal"))
        for name, mine, base, goal, goal_ratio in self.rows:
            value = mine / base if base else mine
            verdict = "met" if value <= goal_ratio else "MISSED"
            print("%-58s %9.2f %9s %7s  %s %s" % (name, mine, "%.2f" % base if base else "",
                                                 "%.2f" % value if base else "", goal, verdict))
        for note in self.notes:
            print("  " + note)


def wire_list_calls(port, calls):
    """`GetTransferringList` written as binary-protocol bytes and its reply
    read into one buffer as bytes, with no Thrift library on the client's
    side: what the service and the socket cost. (milliseconds, minor page
    faults of this process) per call."""
    name = b"GetTransferringList"
    request = struct.pack(">iI", -2147418111, len(name)) + name + struct.pack(">i", 1) + b"\x00"
    # Reply: header, name, sequence id, then field 0 (type 11, id 0) as a string and the struct's stop byte.
    head = 4 + 4 + len(name) + 4
    buf = bytearray(64 << 20)
    view = memoryview(buf)
    times = []
    with socket.create_connection(("127.0.0.1", port)) as sock:
        for _ in range(calls):
            f0 = page_faults()
            t0 = time.monotonic()
            sock.sendall(request)
            have, need = 0, None
            while need is None or have < need:
                got = sock.recv_into(view[have:])
                if got == 0:
                    raise EOFError("the service closed the connection")
                have += got
                if need is None and have >= head + 7:
                    assert buf[head] == 11, "not a string result"
                    need = head + 7 + struct.unpack(">i", bytes(buf[head + 3:head + 7]))[0] + 1
                    if need > len(buf):
                        bigger = bytearray(need)
                        bigger[:have] = view[:have]
                        view.release()
                        buf, view = bigger, memoryview(bigger)
            times.append(((time.monotonic() - t0) * 1000, page_faults() - f0))
    return times


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("program_dir")
    parser.add_argument("idl_py_dir")
    parser.add_argument("e2e_server")
    parser.add_argument("--size-mib", type=int, default=1024, help="the big file (above 100 for four threads)")
    parser.add_argument("--small-files", type=int, default=10000)
    parser.add_argument("--curl-files", type=int, default=300, help="the curl loop's sample")
    parser.add_argument("--queued", type=int, default=100000)
    parser.add_argument("--list-calls", type=int, default=200)
    parser.add_argument("--repeat", type=int, default=1, help="best of N for the big transfers")
    parser.add_argument("--skip", default="", help="comma-separated: big,small,queue")
    args = parser.parse_args()
    if args.size_mib <= 100:
        parser.error("--size-mib must be above 100: smaller files go on one thread")
    skip = set(filter(None, args.skip.split(",")))
    build = Build(args.program_dir, args.idl_py_dir, args.e2e_server)
    work = tempfile.mkdtemp(prefix="vendrel-bench-")
    try:
        with FakeCloud(build, users=[(USER, PASSWORD)], inspect=True) as cloud, Service(build, cloud) as svc:
            bench = Bench(args, cloud, svc)
            bench.login()
            try:
                if "big" not in skip:
                    say("big transfers ...")
                    bench.uploads_and_download(work)
                if "small" not in skip:
                    say("small files ...")
                    bench.small_files(work)
                if "queue" not in skip:
                    say("queue ...")
                    bench.queue()
            finally:
                bench.report()
                bench.ui.close()
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
