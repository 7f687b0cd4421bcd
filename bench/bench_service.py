"""Benchmarks through the service: the program (Release) driven over
VDThriftService by the Python client of tests/e2e, against the fake cloud
server, beside curl and aria2c doing the same transfers against the same
server. Prints one table; never fails on a figure (goals are printed beside).

    python3 bench/bench_service.py <build>/bin <build>/idl/py <build>/tests/vendrel-e2e-server [--size-mib 1024]
"""
import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
from vendrel import Build, FakeCloud, Service, wait_until  # noqa: E402

USER, PASSWORD = "bench", "pw-bench"


def sha1_of(path):
    import hashlib
    h = hashlib.sha1()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


def curl_upload(cloud, owner, token, path, name, parent=0):
    """Pre-upload (as the client does) then one PUT of the bytes with curl;
    returns the seconds of both."""
    body = json.dumps({"name": name, "parent": parent, "size": os.path.getsize(path), "sha1": sha1_of(path)})
    start = time.monotonic()
    out = subprocess.run(["curl", "-sS", "-f", "--cacert", cloud.ca, "-X", "PUT", "-H", "Authorization: " + token,
                          "-H", "Content-Type: application/json", "--data-binary", body,
                          "%s/files/%d/" % (cloud.ufm, owner)], capture_output=True, text=True, check=True).stdout
    url = json.loads(out)["uploadUrl"]
    subprocess.run(["curl", "-sS", "-f", "--cacert", cloud.ca, "-o", "/dev/null", "-H", "Authorization: " + token,
                    "-T", path, url], check=True)
    return time.monotonic() - start


def make_file(path, mib):
    block = os.urandom(1 << 20)
    with open(path, "wb") as f:
        for i in range(mib):
            f.write(i.to_bytes(8, "little") + block[8:])


def rss_mib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024.0
    return 0.0


def timed_transfer(ui, start_call):
    start = time.monotonic()
    assert start_call() == 0
    ui.wait_transfers_done(timeout=3600)
    return time.monotonic() - start


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("program_dir")
    parser.add_argument("idl_py_dir")
    parser.add_argument("e2e_server")
    parser.add_argument("--size-mib", type=int, default=1024)
    parser.add_argument("--small-files", type=int, default=10000)
    parser.add_argument("--queued", type=int, default=100000)
    args = parser.parse_args()
    build = Build(args.program_dir, args.idl_py_dir, args.e2e_server)
    rows = []
    work = tempfile.mkdtemp(prefix="vendrel-bench-")
    try:
        with FakeCloud(build, users=[(USER, PASSWORD)], inspect=True) as cloud, Service(build, cloud) as svc:
            owner = cloud.user_ids[USER]
            token = cloud.call(op="token", owner=owner)["token"]
            ui = svc.ui()
            assert ui.LoginEx(USER, PASSWORD, 0, False) == 0

            big = svc.path("big")
            os.makedirs(big)
            make_file(os.path.join(big, "big.bin"), args.size_mib)
            service_up = timed_transfer(ui, lambda: ui.upload(os.path.join(big, "big.bin"), owner))
            other = os.path.join(work, "big-curl.bin")
            make_file(other, args.size_mib)
            curl_up = curl_upload(cloud, owner, token, other, "big-curl.bin")
            rows.append(("%d MiB upload: Upload / curl -T" % args.size_mib, service_up, curl_up, "<= 0.8 (4 parts)"))

            file_id = cloud.call(op="child", owner=owner, parent=0, name="big.bin")["id"]
            down = svc.path("down")
            service_down = timed_transfer(ui, lambda: ui.download(file_id, owner, "big.bin", down, folder=False,
                                                                  size=args.size_mib << 20))
            located = subprocess.run(["curl", "-sS", "-f", "--cacert", cloud.ca, "-H", "Authorization: " + token,
                                      "%s/files/%d/%d/url" % (cloud.ufm, owner, file_id)],
                                     capture_output=True, text=True, check=True).stdout
            url = json.loads(located)["downloadUrl"]
            start = time.monotonic()
            subprocess.run(["aria2c", "-q", "-x4", "-s4", "--ca-certificate=" + cloud.ca, "--header",
                            "Authorization: " + token, "-d", work, "-o", "aria.bin", "--allow-overwrite=true", url],
                           check=True)
            aria = time.monotonic() - start
            rows.append(("%d MiB download: Download / aria2c -x4 -s4" % args.size_mib, service_down, aria, "<= 1.0"))

            small = svc.path("small")
            os.makedirs(small)
            for i in range(args.small_files):
                with open(os.path.join(small, "f%05d.bin" % i), "wb") as f:
                    f.write(os.urandom(4096))
            service_small = timed_transfer(ui, lambda: ui.upload(small, owner))
            # The curl loop over a sample, scaled to the whole count.
            sample = min(args.small_files, 300)
            start = time.monotonic()
            for i in range(sample):
                curl_upload(cloud, owner, token, os.path.join(small, "f%05d.bin" % i), "c%05d.bin" % i)
            curl_small = (time.monotonic() - start) * args.small_files / sample
            rows.append(("%d x 4 KiB folder: Upload / curl loop (scaled from %d)" % (args.small_files, sample),
                         service_small, curl_small, "<= 0.1"))

            # Many queued tasks: uploads at a crawl so that they stay queued.
            assert ui.Setting(json.dumps({"setting": {"limituploadspeed": 1, "usetranslimite": 1}})) == 0
            queued = svc.path("queued")
            os.makedirs(queued)
            items = []
            for i in range(args.queued):
                p = os.path.join(queued, "q%06d" % i)
                open(p, "wb").close()
                items.append({"localpath": p, "remoteparentid": 0, "userid": owner})
            for at in range(0, len(items), 5000):
                assert ui.Upload(json.dumps({"uploadlist": items[at:at + 5000]})) == 0
            wait_until(lambda: len(ui.transferring()) > 0, 600)
            latencies = []
            for _ in range(200):
                start = time.monotonic()
                ui.GetTransferringList()
                latencies.append((time.monotonic() - start) * 1000)
            p99 = statistics.quantiles(latencies, n=100)[98]
            rows.append(("GetTransferringList p99 ms, %d queued" % args.queued, p99, None, "<= 10"))
            rows.append(("program RSS MiB, %d queued" % args.queued, rss_mib(svc.proc.pid), None, "<= 150"))
            ui.close()
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print("%-58s %10s %10s %7s  %s" % ("benchmark", "service", "baseline", "ratio", "goal"))
    for name, mine, base, goal in rows:
        ratio = "%.2f" % (mine / base) if base else ""
        print("%-58s %10.2f %10s %7s  %s" % (name, mine, "%.2f" % base if base else "", ratio, goal))
    return 0


if __name__ == "__main__":
    sys.exit(main())
