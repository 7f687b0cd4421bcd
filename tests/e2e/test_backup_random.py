"""Random change sequences against the backup, with kills: each seed builds a
small tree, lets the first run go (or cuts it part-way), then plays a few
rounds of random changes (creations, rewrites, same-size rewrites with the
old modification time restored, renames, moves across folders, swaps through
a third name, case-only renames, a file becoming a folder and back, deletions
followed by creations that take the freed inode numbers), made while the
program is down (after a SIGKILL or an orderly stop at a random point of a
run), while a run is active, or while it idles. Then it runs the backup until
a run that began after the last change has ended and compares:
- the server copy with the local tree, by name and content (what was deleted
  or renamed away locally may stay on the server: it is listed apart, and
  fails the trial when it holds the content of a live file, a copy of it
  left behind);
- what the backup reported (status 3 and no failure) with that truth.

VENDREL_BACKUP_RANDOM_SEEDS chooses the seeds ("1,2,7" or "0-499"; CI runs a
few fixed ones, and each fault found keeps its seed in the default list);
VENDREL_BACKUP_RANDOM_LOG names a file that gets one JSON line per trial;
VENDREL_BACKUP_RANDOM_KEEP a folder that gets a copy of the program's and the
server's folders of each trial that did not end exact or left a copy behind."""
import hashlib
import json
import os
import random
import shutil
import time

import pytest

from vendrel import server_tree, tree_digests, wait_until

ROOT_NAME = "e2e random"
ENDED = (3, 4)


def seeds_from(text):
    out = []
    for part in text.split(","):
        part = part.strip()
        if "-" in part:
            a, b = part.split("-")
            out.extend(range(int(a), int(b) + 1))
        elif part:
            out.append(int(part))
    return out


# 87: a folder moved into another while the first run went on; its sub-folders
# stayed below its earlier server folder.
# 32, 239: a same-size rewrite with the old time restored, then a swap of the
# file's name through a third one before the journal's recorder read the
# write: the write was recorded for the other file, and the run ended
# finished with the old content on the server.
# 576: a file moved into a folder made just before, whose watch came after the
# move, was recorded deleted: missing on the server after a finished run.
# 756, 1434: a file rewritten while its upload was queued or under way; the
# transfer failed (read short, or found the file changed) and asked for
# another attempt, which the engine leaves to the backup: the file stayed
# failed until the next run.
# 756 again, under load: the failure of an upload queued as f2.txt came while
# the table held two rows of that name (the other file of a swap renamed, the
# file itself not yet); the lookup of the result's row deleted the other
# file's row as a duplicate, and that file was never backed up.
# 979, 1526: two folders swapped while a run went on; the failure of an upload
# from the old path, written after a file of the other folder was queued at
# that path, took that new transfer out of the engine: its row stayed
# uploading with no result to come, and the run never ended (in a few runs
# of each).
# 3268: a new file and an older one swapped through a third name while the
# walk listed their folder, one of them then renamed in case only: the
# journal gave each file's moves to the other, both rows went as "id
# change", and the run ended finished without them (about one run in
# twenty).
# 3409: two folders swapped while a walk after a stop reached them: the
# walk could not list one of them, which held a file made while the
# program was down, and the journal's rename of the folder cleared its
# mark; the run ended finished without the file. Later (about one run in
# thirty) the walk listed the folder now at the other's path as the other
# one: the run ended finished with the two folders' files under each
# other's names on the server.
# 7012: a file's first upload reached the server just before a kill, and the
# file was renamed while the program was down. The upload, taken up again at
# the start, failed (no file at its path) before the journal or the walk gave
# the row its new name: the row went up anew under that name and left the
# first server file beside it, a copy of a live file (about one run in four).
# 7303: a file backed up (or whose first upload reached the server just
# before a kill) was moved into a folder made while the walk after a restart
# ran, where the walk had listed already: no listing met it, its row went
# with the rows of deleted files, and it went up anew, leaving its server
# file behind as a copy of it (about one run in seven).
# 7447: a file renamed while its first upload ran; the walk took the upload
# back between the writer's read of the row for its success and the store,
# and the success was lost: the row went up anew under the new name beside
# the first server file.
# 7577: a file's first upload reached the server before a kill, and the file
# traded names with another one while the program was down; the transfer
# taken up again failed with the other file's size, so the server file was
# not taken for the upload's, and the other file's rename set it aside as a
# kept copy, "big.bin(2)".
SEEDS = seeds_from(os.environ.get("VENDREL_BACKUP_RANDOM_SEEDS",
                                  "3,7,11,25,32,87,239,576,756,1434,979,1526,3268,3409,7012,7303,7447,7577"))
ROUNDS = int(os.environ.get("VENDREL_BACKUP_RANDOM_ROUNDS", "3"))
END_TIMEOUT = float(os.environ.get("VENDREL_BACKUP_RANDOM_END_TIMEOUT", "240"))


def put(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def content(rng, big=False):
    size = rng.choice((1 << 20, 3 << 19)) if big else rng.randrange(1, 9000)
    block = hashlib.sha256(rng.getrandbits(64).to_bytes(8, "little")).digest()
    return (block * (size // 32 + 1))[:size]


class Tree:
    """The local tree under `data` and the random changes made to it."""

    OPS = ("create", "rewrite", "same_size", "rename", "move", "swap", "case", "flip", "reuse", "delete")

    def __init__(self, data, rng):
        self.data = data
        self.rng = rng
        self.log = []
        self.counter = 0

    def build(self):
        for d in range(3):
            for s in range(2):
                for f in range(3):
                    put(self.abs("d%d/s%d/f%d.txt" % (d, s, f)), content(self.rng))
            put(self.abs("d%d/top.txt" % d), content(self.rng))
        put(self.abs("d0/s0/big.bin"), content(self.rng, big=True))
        put(self.abs("d1/big.bin"), content(self.rng, big=True))

    def abs(self, rel):
        return os.path.join(self.data, *rel.split("/"))

    def entries(self):
        files, folders = [], []
        for folder, dirs, names in os.walk(self.data):
            rel = os.path.relpath(folder, self.data).replace(os.sep, "/")
            rel = "" if rel == "." else rel + "/"
            folders.extend(rel + d for d in dirs)
            files.extend(rel + n for n in names)
        return sorted(files), sorted(folders)

    def fresh(self, stem):
        self.counter += 1
        return "%s%d" % (stem, self.counter)

    def folder_choice(self, folders):
        return self.rng.choice([""] + folders)

    @staticmethod
    def join(folder, name):
        return folder + "/" + name if folder else name

    def note(self, *what):
        self.log.append(" ".join(str(w) for w in what))

    # The operations; each returns False when it had nothing to act on.
    def op_create(self, files, folders):
        folder = self.folder_choice(folders)
        if self.rng.random() < 0.3:
            rel = self.join(folder, self.fresh("n"))
            os.makedirs(self.abs(rel))
            put(self.abs(rel + "/in.txt"), content(self.rng))
        else:
            rel = self.join(folder, self.fresh("c") + ".txt")
            put(self.abs(rel), content(self.rng))
        self.note("create", rel)
        return True

    def op_rewrite(self, files, folders):
        if not files:
            return False
        rel = self.rng.choice(files)
        put(self.abs(rel), content(self.rng))
        self.note("rewrite", rel)
        return True

    def op_same_size(self, files, folders):
        if not files:
            return False
        rel = self.rng.choice(files)
        path = self.abs(rel)
        st = os.stat(path)
        with open(path, "rb") as f:
            old = f.read()
        if not old:
            return False
        with open(path, "wb") as f:
            f.write(bytes([(old[0] + 1) % 256]) + old[1:])
        os.utime(path, ns=(st.st_atime_ns, st.st_mtime_ns))
        self.note("same-size", rel)
        return True

    def op_rename(self, files, folders):
        pool = files + folders
        if not pool:
            return False
        rel = self.rng.choice(pool)
        new = self.join(os.path.dirname(rel), self.fresh("r") + (".txt" if rel in files else ""))
        os.rename(self.abs(rel), self.abs(new))
        self.note("rename", rel, new)
        return True

    def op_move(self, files, folders):
        pool = files + folders
        if not pool:
            return False
        rel = self.rng.choice(pool)
        targets = [f for f in [""] + folders
                   if f != rel and not f.startswith(rel + "/") and f != os.path.dirname(rel)]
        if not targets:
            return False
        new = self.join(self.rng.choice(targets), os.path.basename(rel))
        if os.path.lexists(self.abs(new)):
            return False
        os.rename(self.abs(rel), self.abs(new))
        self.note("move", rel, new)
        return True

    def op_swap(self, files, folders):
        # Two siblings of one kind trade names through a third one.
        groups = {}
        for rel in files:
            groups.setdefault((os.path.dirname(rel), 1), []).append(rel)
        for rel in folders:
            groups.setdefault((os.path.dirname(rel), 0), []).append(rel)
        pairs = [g for g in groups.values() if len(g) >= 2]
        if not pairs:
            return False
        a, b = self.rng.sample(self.rng.choice(pairs), 2)
        tmp = self.join(os.path.dirname(a), self.fresh("tmp"))
        os.rename(self.abs(a), self.abs(tmp))
        os.rename(self.abs(b), self.abs(a))
        os.rename(self.abs(tmp), self.abs(b))
        self.note("swap", a, b)
        return True

    def op_case(self, files, folders):
        pool = files + folders
        if not pool:
            return False
        rel = self.rng.choice(pool)
        base = os.path.basename(rel)
        new = self.join(os.path.dirname(rel), base.swapcase())
        if base.swapcase() == base or os.path.lexists(self.abs(new)):
            return False
        os.rename(self.abs(rel), self.abs(new))
        self.note("case", rel, new)
        return True

    def op_flip(self, files, folders):
        # A file becomes a folder of the same name, or a folder a file.
        if self.rng.random() < 0.5 and files:
            rel = self.rng.choice(files)
            os.unlink(self.abs(rel))
            os.makedirs(self.abs(rel))
            put(self.abs(rel + "/inside.txt"), content(self.rng))
            self.note("file-to-folder", rel)
            return True
        if folders:
            rel = self.rng.choice(folders)
            shutil.rmtree(self.abs(rel))
            put(self.abs(rel), content(self.rng))
            self.note("folder-to-file", rel)
            return True
        return False

    def op_reuse(self, files, folders):
        # Deletions followed at once by creations, which take freed numbers.
        if not files:
            return False
        gone = self.rng.sample(files, min(len(files), self.rng.randint(1, 3)))
        for rel in gone:
            os.unlink(self.abs(rel))
        made = []
        for _ in gone:
            folder = self.folder_choice([f for f in folders if os.path.isdir(self.abs(f))])
            if self.rng.random() < 0.5:
                rel = self.join(folder, self.fresh("u"))
                os.makedirs(self.abs(rel))
            else:
                rel = self.join(folder, self.fresh("u") + ".txt")
                put(self.abs(rel), content(self.rng))
            made.append(rel)
        self.note("delete-then-create", gone, made)
        return True

    def op_delete(self, files, folders):
        pool = files + folders
        if not pool:
            return False
        rel = self.rng.choice(pool)
        if rel in folders:
            shutil.rmtree(self.abs(rel))
        else:
            os.unlink(self.abs(rel))
        self.note("delete", rel)
        return True

    def change(self, count):
        done = tries = 0
        while done < count and tries < count * 10:
            tries += 1
            files, folders = self.entries()
            if getattr(self, "op_" + self.rng.choice(self.OPS))(files, folders):
                done += 1


def status(ui):
    return ui.backup_status()


class Trial:
    def __init__(self, service, seed):
        self.service = service
        self.rng = random.Random(seed)
        self.ui = service.ui()
        self.tree = Tree(service.path("Data"), self.rng)

    def restart(self):
        self.service.start()
        self.ui = self.service.ui()
        wait_until(lambda: status(self.ui).get("status") is not None, 120, what="the auto-login")

    def interrupt(self):
        how = self.rng.choice(("kill", "stop"))
        self.ui.close()
        if how == "kill":
            self.service.kill9()
        else:
            self.service.stop()
        return how

    def round(self, number):
        mode = self.rng.choice(("down", "down", "during", "idle"))
        changes = self.rng.randint(1, 6)
        if mode == "idle":
            self.tree.note("round", number, "idle")
            self.tree.change(changes)
            return
        before = status(self.ui).get("curStartTime", 0)
        self.ui.StartBackup()
        wait_until(lambda: status(self.ui).get("curStartTime", 0) != before or status(self.ui).get("status") == 1,
                   60, step=0.01, what="a run to start")
        time.sleep(self.rng.random() * 1.5)
        if mode == "during":
            self.tree.note("round", number, "during")
            self.tree.change(changes)
            return
        how = self.interrupt()
        self.tree.note("round", number, "down after", how)
        self.tree.change(changes)
        self.restart()

    def run_to_end(self):
        """Runs until a run begun after the last change has ended; its status
        at the end, or None when no run ends in time."""
        time.sleep(1.1)  # a start time after the last change
        changed = time.time()
        deadline = time.monotonic() + END_TIMEOUT
        while time.monotonic() < deadline:
            st = status(self.ui)
            if st.get("status") in ENDED and st.get("curStartTime", 0) >= int(changed):
                return st
            if st.get("status") != 1:
                self.ui.StartBackup()
            time.sleep(0.2)
        return None


@pytest.mark.parametrize("seed", SEEDS)
def test_random_changes_and_kills_end_exact(service, ui, logged_in, cloud, seed):
    trial = Trial(service, seed)
    tree = trial.tree
    tree.build()
    setting = {"rootpathlist": ["C:\\Data\\"], "remoteroot": ROOT_NAME, "backtype": "day", "time": "23:59",
               "filter": ""}
    assert trial.ui.SetBackupSetting(json.dumps(setting)) == 0
    wait_until(lambda: status(trial.ui).get("status") == 1, 120, step=0.01, what="the first run")
    if trial.rng.random() < 0.5:
        # The first run is cut part-way and the tree changes while down.
        time.sleep(trial.rng.random() * 1.5)
        tree.note("first run cut by", trial.interrupt())
        tree.change(trial.rng.randint(1, 6))
        trial.restart()
    for number in range(ROUNDS):
        trial.round(number)
    end = trial.run_to_end()

    verdict = "never ended"
    missing = wrong = extra = duplicates = []
    failed = ""
    if end is not None:
        expected = tree_digests(tree.data, "md5")
        folder = cloud.node_at(logged_in, ROOT_NAME + "/C/Data")
        got = server_tree(cloud, logged_in, folder["id"]) if folder else {}
        missing = sorted(k for k in expected if k not in got)
        wrong = sorted(k for k in expected if k in got and got[k] != expected[k])
        extra = sorted(k for k in got if k not in expected)  # deleted locally: may stay
        # Extra files whose content a local file has at another path: a copy
        # left behind by a rename or move the server did not follow, or by a
        # row that went up anew (a deleted file's content is no live file's).
        live = set(v for v in expected.values() if v)
        duplicates = [k for k in extra if got[k] and got[k] in live]
        said_done = end.get("status") == 3 and end.get("failedCnt") == 0
        failed = trial.ui.GetFailedList()
        # A name the server still holds as the other kind (a file kept after
        # its deletion where a folder now is, or the reverse) cannot be
        # made there: that node and what it holds fail, and must be listed.
        clashes = [k for k in expected if k in got and (expected[k] == "") != (got[k] == "")]
        explained = all(any(k == c or k.startswith(c + "/") for c in clashes) for k in missing + wrong)
        listed = all(("Data/" + c) in (failed or "") for c in clashes)
        if not missing and not wrong and duplicates:
            # A server file no row has any more, left beside the live one.
            verdict = "copy of a live file left behind"
        elif not missing and not wrong:
            verdict = "exact" if said_done else "exact, reported failures"
        elif said_done:
            verdict = "wrong, reported finished"
        elif explained and listed:
            verdict = "clash with a kept item, reported"
        else:
            verdict = "wrong, reported"
    record = {"seed": seed, "verdict": verdict, "end": end, "missing": missing[:10], "wrong": wrong[:10],
              "extra": extra[:10], "duplicates": duplicates[:10], "failed": (failed or "")[:400], "ops": tree.log}
    if os.environ.get("VENDREL_BACKUP_RANDOM_LOG"):
        with open(os.environ["VENDREL_BACKUP_RANDOM_LOG"], "a") as f:
            f.write(json.dumps(record) + "\n")
    print("seed %d: %s" % (seed, verdict))
    keep = os.environ.get("VENDREL_BACKUP_RANDOM_KEEP")
    if keep and (verdict not in ("exact", "clash with a kept item, reported") or duplicates):
        # The program's and the server's folders of a failed trial, for a look.
        where = os.path.join(keep, "seed%d-%d" % (seed, time.time_ns()))
        shutil.copytree(service.base, os.path.join(where, "service"), symlinks=True, ignore_dangling_symlinks=True)
        shutil.copytree(cloud.base, os.path.join(where, "cloud"), symlinks=True, ignore_dangling_symlinks=True)
    assert verdict in ("exact", "clash with a kept item, reported"), json.dumps(record, indent=1)


# Named sequences that once left the server copy wrong: each runs after a
# finished first run, with the program down (killed) or idle while the tree
# changes.
def swap_folders(tree):
    os.rename(tree.abs("d0"), tree.abs("tmp"))
    os.rename(tree.abs("d1"), tree.abs("d0"))
    os.rename(tree.abs("tmp"), tree.abs("d1"))


def reuse_numbers(tree):
    for rel in ("d0/s0/f0.txt", "d0/s0/f1.txt", "d0/s0/f2.txt", "d1/top.txt"):
        os.unlink(tree.abs(rel))
    for i in range(4):
        os.makedirs(tree.abs("d2/new%d" % i))
        put(tree.abs("d2/new%d/n.txt" % i), b"new %d" % i)


def change_then_rename_parent(tree):
    os.rename(tree.abs("d0/s0/f0.txt"), tree.abs("d0/s0/g0.txt"))
    os.rename(tree.abs("d0/s0/f1.txt"), tree.abs("d0/s0/F1.TXT"))
    os.rename(tree.abs("d0/s1/f0.txt"), tree.abs("d0/s0/moved.txt"))
    tree.op_same_size(["d0/s1/f1.txt"], [])
    os.rename(tree.abs("d0/s0"), tree.abs("d0/s0 renamed"))
    os.rename(tree.abs("d0"), tree.abs("D0"))


def file_to_folder_and_rename(tree):
    os.unlink(tree.abs("d1/top.txt"))
    os.makedirs(tree.abs("d1/top.txt"))
    put(tree.abs("d1/top.txt/in.txt"), b"inside")
    os.rename(tree.abs("d2/s0"), tree.abs("d2/s0x"))
    os.rename(tree.abs("d0"), tree.abs("d0x"))


def folder_to_file_and_rename(tree):
    shutil.rmtree(tree.abs("d1/s0"))
    put(tree.abs("d1/s0"), b"now a file")
    os.rename(tree.abs("d2/s0"), tree.abs("d2/s0x"))


def rename_onto_a_deleted_folder(tree):
    shutil.rmtree(tree.abs("d2"))
    os.rename(tree.abs("d0"), tree.abs("d2"))


NAMED = {
    # The server keeps the deleted folder d2: it goes to a free name there.
    "a folder renamed to the name of a deleted one": (rename_onto_a_deleted_folder, "kill"),
    "folders swapped through a third name": (swap_folders, "kill"),
    "folders swapped through a third name, idle": (swap_folders, "idle"),
    "inode numbers of deleted files taken by new folders": (reuse_numbers, "kill"),
    "changes then renames of their parent folders": (change_then_rename_parent, "idle"),
    "changes then renames of their parent folders, while down": (change_then_rename_parent, "kill"),
    # The server keeps the deleted file: it goes to a free name there, and
    # the folder of its name is made.
    "a file replaced by a folder of its name": (file_to_folder_and_rename, "kill"),
    "a file replaced by a folder of its name, idle": (file_to_folder_and_rename, "idle"),
    # The server keeps the deleted folder: it goes to a free name there, and
    # the file of its name is uploaded.
    "a folder replaced by a file of its name": (folder_to_file_and_rename, "kill"),
    "a folder replaced by a file of its name, idle": (folder_to_file_and_rename, "idle"),
}


@pytest.mark.parametrize("name", sorted(NAMED))
def test_named_sequences_end_exact(service, ui, logged_in, cloud, name):
    change, how = NAMED[name]
    trial = Trial(service, 1)
    tree = trial.tree
    tree.build()
    setting = {"rootpathlist": ["C:\\Data\\"], "remoteroot": ROOT_NAME, "backtype": "day", "time": "23:59",
               "filter": ""}
    assert trial.ui.SetBackupSetting(json.dumps(setting)) == 0
    wait_until(lambda: status(trial.ui).get("status") == 1, 120, step=0.01, what="the first run")
    wait_until(lambda: status(trial.ui).get("status") in ENDED, END_TIMEOUT, step=0.1, what="the first run's end")
    if how == "kill":
        trial.ui.close()
        service.kill9()
        change(tree)
        trial.restart()
    else:
        change(tree)
    end = trial.run_to_end()
    assert end is not None, "no run ended"
    expected = tree_digests(tree.data, "md5")
    folder = cloud.node_at(logged_in, ROOT_NAME + "/C/Data")
    got = server_tree(cloud, logged_in, folder["id"])
    missing = sorted(k for k in expected if k not in got)
    wrong = sorted(k for k in expected if k in got and got[k] != expected[k])
    assert (missing, wrong) == ([], []), (missing, wrong)
    assert (end["status"], end["failedCnt"]) == (3, 0), end
