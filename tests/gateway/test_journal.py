"""The journal on disk, as an operator meets it: the chain recomputed here from the documented
encoding, records changed, removed and inserted with the sqlite3 command line and named by
vxd journal verify, the exports read back with the csv and json modules, retention with the
clock moved forward (prune --now), and the files and disks vxd refuses to start on: a file that
is no journal, a newer schema, a read-only folder, a full disk (a small tmpfs mounted here),
and a disk that fills and frees while the journal is open."""
import csv
import hashlib
import io
import json
import os
import random
import shutil
import sqlite3
import subprocess
import tempfile
import time
from contextlib import contextmanager
from pathlib import Path

import pytest

from conftest import ROOT, VXD, Broker, Vxd, toml_config, wait_until

DRIVER = os.environ.get("JOURNAL_DRIVER",
                        str(ROOT / "build/native/tests/gateway/journal_driver"))
GENESIS = "0" * 64


def vxd(*args, timeout=30):
    return subprocess.run([VXD, *map(str, args)], capture_output=True, text=True,
                          timeout=timeout)


def sql(db, statement):
    out = subprocess.run(["sqlite3", str(db), statement], capture_output=True, text=True,
                         timeout=30)
    assert out.returncode == 0, out.stderr
    return out.stdout


class Driver:
    """The journal held open by a process of its own, one command a line."""

    def __init__(self):
        self.proc = subprocess.Popen([DRIVER], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     text=True)

    def say(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        return self.proc.stdout.readline().strip()

    def append(self, indicator, value, when=""):
        return self.say(f"append {indicator} {value} {when}".strip())

    def stop(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=10)


def make_journal(path, records, delivered=0):
    """records: (indicator, value, time or "") each; the ids the journal gave them."""
    d = Driver()
    try:
        assert d.say(f"open {path}") == "ok"
        ids = []
        for ind, value, when in records:
            answer = d.append(ind, value, when)
            assert answer.startswith("id "), answer
            ids.append(int(answer[3:]))
        if delivered:
            d.say(f"deliver {delivered}")
        d.say("close")
    finally:
        d.stop()
    return ids


def day(n, hour=0):
    return f"2027-01-{1 + n:02d}T{hour:02d}:00:00.000Z"


SIX = [("silo1", 10.5, day(0)), ("silo2", 20.25, day(1)), ("silo1", -3, day(2)),
       ("silo2", 0.1, day(3)), ("silo1", 1e6, day(4)), ("silo2", 7, day(5))]


@pytest.fixture
def journal(tmp_path):
    db = tmp_path / "journal.db"
    assert make_journal(db, SIX) == [1, 2, 3, 4, 5, 6]
    return db


def netstring(text):
    b = text.encode()
    return str(len(b)).encode() + b":" + b + b","


def documented_hash(previous, row):
    """docs/vxd.md's encoding: netstrings of the previous hash, the id and the fields in order,
    the value as C's %.17g, a missing value or result empty."""
    (rid, kind, ind, time, weight, value, unit, sign, flags, trig, by, cmd, result) = row
    parts = [previous, str(rid), kind, ind, time, weight,
             "" if value is None else "%.17g" % value, unit, sign, flags, trig, by, cmd,
             "" if result is None else str(result)]
    return hashlib.sha256(b"".join(netstring(p) for p in parts)).hexdigest()


def test_the_chain_is_the_documented_one(journal):
    con = sqlite3.connect(journal)
    rows = con.execute('SELECT id, kind, indicator, time, weight, value, unit, sign, flags, '
                       '"trigger", "by", cmd, result, hash FROM record ORDER BY id').fetchall()
    con.close()
    previous = GENESIS
    for row in rows:
        assert documented_hash(previous, row[:-1]) == row[-1], row
        previous = row[-1]
    out = vxd("journal", "verify", "--db", journal)
    assert out.returncode == 0, out.stderr
    assert "whole, records 1 to 6" in out.stdout


RENUMBER = ('INSERT INTO record SELECT {new}, kind, indicator, time, weight, value, unit, sign, '
            'flags, "trigger", "by", cmd, result, hash FROM record WHERE id = {old}')


@pytest.mark.parametrize("what,statement,says", [
    ("a weight changed", "UPDATE record SET weight = '11.5', value = 11.5 WHERE id = 3",
     "record 3 does not match its hash"),
    ("a time changed", "UPDATE record SET time = '2027-01-01T00:00:00.000Z' WHERE id = 5",
     "record 5 does not match"),
    ("one deleted", "DELETE FROM record WHERE id = 4", "record 4 is missing"),
    ("two deleted", "DELETE FROM record WHERE id IN (2, 3)", "records 2 to 3 are missing"),
    ("the newest deleted", "DELETE FROM record WHERE id = 6",
     "record 6 is missing (the last id given out is 6)"),
    ("the newest deleted, the last id set back",
     "DELETE FROM record WHERE id = 6; UPDATE meta SET value = 5 WHERE key = 'last_id'",
     "the journal's last hash is not that of record 5"),
    ("one inserted after the last", RENUMBER.format(new=7, old=2),
     "record 7 is beyond the last id given out (6)"),
    ("one inserted in place of two", "DELETE FROM record WHERE id IN (3, 4); " +
     RENUMBER.format(new=3, old=2), "record 3 does not match"),
])
def test_verify_names_what_was_changed(journal, what, statement, says):
    sql(journal, statement)
    out = vxd("journal", "verify", "--db", journal)
    assert out.returncode == 65, (what, out.stdout, out.stderr)
    assert says in out.stderr, (what, out.stderr)
    assert str(journal) in out.stderr


def test_export_reads_back_as_csv_and_ndjson(journal):
    ndjson = vxd("journal", "export", "--db", journal, "--format", "ndjson")
    assert ndjson.returncode == 0, ndjson.stderr
    records = [json.loads(line) for line in ndjson.stdout.splitlines()]
    assert [r["id"] for r in records] == [1, 2, 3, 4, 5, 6]
    assert records[0]["value"] == 10.5 and records[4]["value"] == 1e6
    assert records[0]["by"] == 'driver, "test"'
    table = vxd("journal", "export", "--db", journal, "--format", "csv")
    rows = list(csv.DictReader(io.StringIO(table.stdout, newline="")))
    assert [int(r["id"]) for r in rows] == [1, 2, 3, 4, 5, 6]
    for row, record in zip(rows, records):
        assert row["by"] == record["by"] and row["hash"] == record["hash"]
        assert float(row["value"]) == record["value"]
        assert row["result"] == "" and record["result"] is None

    def ids(*args):
        out = vxd("journal", "export", "--db", journal, "--format", "ndjson", *args)
        assert out.returncode == 0, out.stderr
        return [json.loads(line)["id"] for line in out.stdout.splitlines()]

    assert ids("--since", "3") == [3, 4, 5, 6]
    assert ids("--since", "2", "--until", "4") == [2, 3, 4]
    assert ids("--indicator", "silo2") == [2, 4, 6]
    assert ids("--since", "2027-01-03", "--until", "2027-01-04") == [3, 4], "whole days"
    assert ids("--since", "2027-01-02T00:00:00.001Z") == [3, 4, 5, 6]
    assert ids("--until", "2027-01-02T00:00Z", "--indicator", "silo1") == [1]
    assert ids("--since", "7") == []
    for bad in (["--since", "yesterday", "--format", "csv"], ["--format", "xml"], []):
        out = vxd("journal", "export", "--db", journal, *bad)
        assert out.returncode == 64, (bad, out.stderr)


def test_show_one_record(journal):
    out = vxd("journal", "show", "2", "--db", journal)
    assert out.returncode == 0, out.stderr
    record = json.loads(out.stdout)
    assert (record["id"], record["indicator"], record["value"]) == (2, "silo2", 20.25)
    out = vxd("journal", "show", "9", "--db", journal)
    assert out.returncode == 66 and "no record 9" in out.stderr
    out = vxd("journal", "show", "--db", journal)
    assert out.returncode == 64


def test_retention_with_the_clock_moved_forward(tmp_path):
    db = tmp_path / "journal.db"
    make_journal(db, [("a", n, day(n)) for n in range(10)], delivered=8)
    conf = tmp_path / "vxd.toml"
    conf.write_text(f'[journal]\npath = "{db}"\nretention_days = 3\n')
    # From the configuration's retention, counted back from a day after the last record.
    out = vxd("journal", "prune", "--config", conf, "--now", "2027-01-10T01:00Z")
    assert out.returncode == 0, out.stderr
    assert "7 records removed" in out.stdout
    out = vxd("journal", "verify", "--config", conf)
    assert out.returncode == 0, out.stderr
    assert "whole, records 8 to 10" in out.stdout
    # A month later everything is old, but what was never delivered stays.
    out = vxd("journal", "prune", "--db", db, "--days", "1", "--now", "2027-02-10")
    assert "1 records removed" in out.stdout, out.stderr
    assert "whole, records 9 to 10" in vxd("journal", "verify", "--db", db).stdout
    # The ids go on after the oldest are gone, chained from the last kept.
    assert make_journal(db, [("a", 1, "")]) == [11]
    assert "whole, records 9 to 11" in vxd("journal", "verify", "--db", db).stdout
    out = vxd("journal", "prune", "--db", tmp_path / "none.db")
    assert out.returncode == 66 and not (tmp_path / "none.db").exists()


def start_refused(tmp_path, db, code, says):
    """vxd on a configuration with [journal] at db exits with code, before it serves."""
    conf = tmp_path / "vxd.toml"
    conf.write_text(f'[mqtt]\nurl = "mqtt://127.0.0.1:9"\n[journal]\npath = "{db}"\n')
    out = vxd("--config", conf, timeout=20)
    assert out.returncode == code, out.stderr
    assert str(db) in out.stderr and says in out.stderr, out.stderr
    return out.stderr


@pytest.fixture
def root():
    if os.geteuid() != 0:
        pytest.fail("mounting a small tmpfs needs root: run the vxd suite as root")


@contextmanager
def tmpfs(where, size="1m"):
    where.mkdir()
    subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size},mode=0755", "tmpfs",
                    str(where)], check=True)
    try:
        yield where
    finally:
        subprocess.run(["umount", "-l", str(where)], check=False)


def fill(disk):
    subprocess.run(["dd", "if=/dev/zero", f"of={disk / 'filler'}", "bs=64k"],
                   capture_output=True)
    v = os.statvfs(disk)
    assert v.f_bfree * v.f_frsize < 64 * 1024, "the tmpfs is not full"


def test_files_that_are_no_journal_are_left_as_they_are(tmp_path):
    text = tmp_path / "text.db"
    text.write_text("silo 1, flour\n" * 100)
    other = tmp_path / "other.db"
    sql(other, "CREATE TABLE t(a); INSERT INTO t VALUES (1);")
    newer = tmp_path / "newer.db"
    make_journal(newer, SIX[:2])
    sql(newer, "PRAGMA user_version = 2")
    for db, says in [(text, "is not a vxd journal"), (other, "another program"),
                     (newer, "newer than this vxd's 1")]:
        before = db.read_bytes()
        start_refused(tmp_path, db, 73, says)
        assert db.read_bytes() == before, db
        out = vxd("journal", "verify", "--db", db)
        assert out.returncode == 73 and says in out.stderr, out.stderr
    assert not Path(str(text) + "-wal").exists() and not Path(str(other) + "-wal").exists()
    start_refused(tmp_path, tmp_path / "no/journal.db", 73, "does not exist")


def test_a_folder_that_cannot_be_written(tmp_path, root):
    with tmpfs(tmp_path / "disk") as disk:
        make_journal(disk / "kept.db", SIX[:3])
        subprocess.run(["mount", "-o", "remount,ro", str(disk)], check=True)
        before = (disk / "kept.db").read_bytes()
        start_refused(tmp_path, disk / "new.db", 73, "(Read-only file system)")
        start_refused(tmp_path, disk / "kept.db", 73, "let vxd write the folder")
        assert (disk / "kept.db").read_bytes() == before
        # Read where it lies, nothing made beside it.
        out = vxd("journal", "verify", "--db", disk / "kept.db")
        assert out.returncode == 0 and "records 1 to 3" in out.stdout, out.stderr
        assert sorted(p.name for p in disk.iterdir()) == ["kept.db"]
    # A user who may not write the folder, on a disk that may be written: a folder of root's
    # that every user may enter, with a configuration every user may read.
    top = Path(tempfile.mkdtemp(prefix="vxd-journal-"))
    try:
        top.chmod(0o755)
        conf = top / "vxd.toml"
        conf.write_text(f'[journal]\npath = "{top / "j.db"}"\n')
        conf.chmod(0o644)
        out = subprocess.run(["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups",
                              VXD, "--config", str(conf)], capture_output=True, text=True,
                             timeout=20)
        assert out.returncode == 73, out.stderr
        assert str(top / "j.db") in out.stderr and "Permission denied" in out.stderr, out.stderr
        assert not (top / "j.db").exists()
    finally:
        shutil.rmtree(top)


def test_read_as_root_the_journal_stays_its_owners(root):
    """vxd journal run by root on the unit's journal: what it leaves beside the file is the
    owner's, so that vxd, as its own user, opens it again."""
    top = Path(tempfile.mkdtemp(prefix="vxd-journal-"))
    try:
        top.chmod(0o755)
        db = top / "journal.db"
        make_journal(db, SIX)
        subprocess.run(["chown", "-R", "nobody:nogroup", str(top)], check=True)
        for args in (["verify"], ["export", "--format", "csv"], ["show", "1"],
                     ["prune", "--days", "1"]):
            out = vxd("journal", *args, "--db", db)
            assert out.returncode == 0, (args, out.stderr)
        assert all(p.stat().st_uid != 0 for p in [top, *top.iterdir()]), list(top.iterdir())
        as_nobody = subprocess.run(["setpriv", "--reuid=nobody", "--regid=nogroup",
                                    "--clear-groups", DRIVER], input=f"open {db}\nappend a 1\n",
                                   capture_output=True, text=True, timeout=20)
        assert as_nobody.stdout.split("\n")[:2] == ["ok", "id 7"], as_nobody.stdout
    finally:
        shutil.rmtree(top)


def test_a_full_disk_at_start(tmp_path, root):
    with tmpfs(tmp_path / "disk") as disk:
        make_journal(disk / "kept.db", SIX)
        fill(disk)
        before = (disk / "kept.db").read_bytes()
        start_refused(tmp_path, disk / "kept.db", 74, "the disk is full")
        start_refused(tmp_path, disk / "new.db", 74, "the disk is full")
        assert (disk / "kept.db").read_bytes() == before
        (disk / "filler").unlink()
        assert vxd("journal", "verify", "--db", disk / "kept.db").returncode == 0


def test_a_disk_that_fills_and_frees_while_open(tmp_path, root):
    with tmpfs(tmp_path / "disk", size="2m") as disk:
        d = Driver()
        try:
            assert d.say(f"open {disk / 'j.db'}") == "ok"
            assert d.append("a", 1) == "id 1"
            fill(disk)
            # The WAL may still have room for a page or two: the disk runs out within a few.
            answers = [d.append("a", 2) for _ in range(50)]
            failed = [a for a in answers if not a.startswith("id ")]
            assert failed, answers
            assert all(a == f"error the disk is full ({disk / 'j.db'})" for a in failed), failed
            stored = [int(a[3:]) for a in answers if a.startswith("id ")]
            assert stored == list(range(2, 2 + len(stored))), "no id used up by a failure"
            (disk / "filler").unlink()
            assert d.append("a", 3) == f"id {2 + len(stored)}"
            d.say("close")
        finally:
            d.stop()
        out = vxd("journal", "verify", "--db", disk / "j.db")
        assert out.returncode == 0, out.stderr


def test_kill_9_during_appends_loses_no_acknowledged_record(tmp_path):
    """20 times: a burst of appends killed at a random moment; every id answered is in the
    file, the ids run on without a gap, and the chain is whole."""
    db = tmp_path / "journal.db"
    rng = random.Random(26)
    acknowledged = []
    for _ in range(20):
        d = Driver()
        assert d.say(f"open {db}") == "ok"
        d.proc.stdin.write("burst 100000\n")
        d.proc.stdin.flush()
        deadline = time.monotonic() + rng.uniform(0.02, 0.3)
        while time.monotonic() < deadline:
            line = d.proc.stdout.readline().strip()
            assert line.startswith("id "), line
            acknowledged.append(int(line[3:]))
        d.proc.kill()
        d.proc.wait(timeout=10)
        d.proc.stdout.close()
        d.proc.stdin.close()
    # Answers still in the pipe at the kill were never read: acknowledged ids may skip some.
    assert acknowledged == sorted(set(acknowledged)), "no id given twice"
    out = vxd("journal", "verify", "--db", db)
    assert out.returncode == 0, out.stderr
    ids = [int(i) for i in sql(db, "SELECT id FROM record ORDER BY id").split()]
    assert ids == list(range(1, len(ids) + 1)), "consecutive"
    assert set(acknowledged) <= set(ids), "every acknowledged record is kept"


def test_vxd_makes_its_journal_and_a_sigterm_leaves_it_whole(tmp, cleanup):
    broker = Broker(tmp)
    cleanup(broker)
    db = tmp / "state/journal.db"
    db.parent.mkdir()
    v = Vxd(tmp, toml_config(f"mqtt://127.0.0.1:{broker.port}", "gw", []) +
            f'[journal]\npath = "state/journal.db"\nretention_days = 0\n')
    cleanup(v)
    assert wait_until(lambda: "journal " + str(db) in v.log(), 10), v.log()
    out = vxd("journal", "verify", "--config", v.config)
    assert out.returncode == 0, "read beside the running vxd: " + out.stderr
    assert v.stop() == 0
    out = vxd("journal", "verify", "--db", db)
    assert out.returncode == 0 and "no records kept" in out.stdout, out.stdout + out.stderr
