"""Weighings across what goes wrong at run time: the broker away for a minute, vxd killed during
a burst of captures, the journal's disk full. Real mosquitto, paho, vxsim and sqlite3."""
import os
import random
import signal
import sqlite3
import subprocess
import threading
import time

import pytest

from conftest import (STABLE, VXD, Books, PersistentBroker, Sim, Vxd, free_port,
                      http_up, post, toml_config, wait_until)

TOKEN = "s3cret"


def plant(tmp, cleanup, broker, ids, journal, poll_ms=50, name="vxd"):
    """Simulators at a stable weight each and vxd serving them with captures on request over
    HTTP; the vxd, its HTTP port and the simulators."""
    sims = {}
    inds = []
    for n, i in enumerate(ids):
        sims[i] = Sim(tmp, i)
        cleanup(sims[i])
        sims[i].set(f"  +{10 + n}.00 kg", STABLE)
        inds.append({"id": i, "port": str(sims[i].link), "poll_ms": poll_ms,
                     "capture": "request"})
    (tmp / "token").write_text(TOKEN + "\n")
    http = free_port()
    text = toml_config(f"mqtt://127.0.0.1:{broker.port}", "gw", inds,
                       extra=f'[http]\nlisten = "127.0.0.1:{http}"\ntoken_file = "token"\n'
                             f'[journal]\npath = "{journal}"\n')
    vxd = Vxd(tmp, text, name=name)
    cleanup(vxd)
    assert wait_until(lambda: http_up(http), 10), vxd.log()
    return vxd, http, sims


def rows(journal):
    with sqlite3.connect(f"file:{journal}?mode=ro", uri=True) as db:
        return db.execute("SELECT id, kind, hash FROM record ORDER BY id").fetchall()


def verify(journal):
    out = subprocess.run([VXD, "journal", "verify", "--db", str(journal)], capture_output=True,
                         text=True, timeout=60)
    return out.returncode, out.stdout + out.stderr


def test_an_outage_of_the_broker_loses_no_weighing_and_keeps_their_order(tmp, cleanup):
    broker = PersistentBroker(tmp)
    cleanup(broker)
    books = Books(broker.port)
    cleanup(books)
    journal = tmp / "journal.db"
    vxd, http, sims = plant(tmp, cleanup, broker, ("a", "b", "c"), journal)
    books.close()  # away too; its session keeps what comes meanwhile
    broker.stop()
    down = time.monotonic()
    acknowledged = []
    lock = threading.Lock()

    def take(ind):
        for n in range(10):
            sims[ind].set(f"  +{20 + n}.50 kg", STABLE)
            time.sleep(0.2)
            status, body = post(http, f"/api/indicators/{ind}/capture", TOKEN)
            assert status == 200 and body["result"] == 0, body
            with lock:
                acknowledged.append(body["weighing"]["id"])

    threads = [threading.Thread(target=take, args=(i,)) for i in sims]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    assert sorted(acknowledged) == list(range(1, 31)), acknowledged
    time.sleep(max(0.0, 60 - (time.monotonic() - down)))
    broker.start()
    books = Books(broker.port)
    cleanup(books)
    assert wait_until(lambda: len(books.records) == 30, 60), (len(books.records), vxd.log()[-3000:])
    # In id order, repeats aside: nothing missing, nothing between.
    firsts = []
    for _, rid in books.arrived:
        if rid not in firsts:
            firsts.append(rid)
    assert firsts == list(range(1, 31)), books.arrived
    assert all(t.endswith("/weighing") for t, _ in books.arrived)
    assert wait_until(lambda: books.summary == {"last_id": 30, "undelivered": 0}, 10), books.summary
    got = {rid: r["indicator"] for rid, r in books.records.items()}
    assert sorted(got.values()) == ["a"] * 10 + ["b"] * 10 + ["c"] * 10


def test_kill_9_during_captures_loses_no_acknowledged_weighing(tmp, cleanup):
    broker = PersistentBroker(tmp)
    cleanup(broker)
    journal = tmp / "journal.db"
    rng = random.Random(26)
    acknowledged = {}  # id -> hash, from the replies
    sims = None
    for round_ in range(20):
        vxd, http, sims = plant(tmp, cleanup, broker, ("a", "b"), journal, poll_ms=20,
                                name=f"vxd{round_}")
        stop = threading.Event()

        def burst(ind):
            while not stop.is_set():
                try:
                    status, body = post(http, f"/api/indicators/{ind}/capture", TOKEN, timeout=5)
                except OSError:
                    return  # killed: the reply never came, so the capture counts for nothing
                if status == 200 and body.get("result") == 0:
                    acknowledged[body["weighing"]["id"]] = body["weighing"]["hash"]

        threads = [threading.Thread(target=burst, args=(i,)) for i in ("a", "b", "a", "b")]
        for t in threads:
            t.start()
        time.sleep(rng.uniform(0.2, 1.2))
        vxd.proc.send_signal(signal.SIGKILL)
        vxd.proc.wait(10)
        stop.set()
        for t in threads:
            t.join(10)
        code, out = verify(journal)
        assert code == 0, (round_, out)
        kept = rows(journal)
        ids = [r[0] for r in kept]
        assert ids == list(range(1, len(ids) + 1)), (round_, ids)
        hashes = {r[0]: r[2] for r in kept}
        lost = {i for i in acknowledged if hashes.get(i) != acknowledged[i]}
        assert not lost, (round_, sorted(lost))
        for s in sims.values():
            s.stop()
    assert len(acknowledged) > 20, len(acknowledged)


@pytest.fixture
def small_disk(tmp):
    where = tmp / "disk"
    where.mkdir()
    out = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", str(where)],
                         capture_output=True, text=True)
    assert out.returncode == 0, "a tmpfs is needed (run as root): " + out.stderr
    try:
        yield where
    finally:
        subprocess.run(["umount", "-l", str(where)], check=False)


def test_a_full_disk_fails_captures_and_the_journal_picks_up_again(tmp, cleanup, small_disk):
    broker = PersistentBroker(tmp)
    cleanup(broker)
    books = Books(broker.port, topics=("vx/+/+/weighing",))
    cleanup(books)
    journal = small_disk / "journal.db"
    vxd, http, sims = plant(tmp, cleanup, broker, ("a",), journal)
    status, body = post(http, "/api/indicators/a/capture", TOKEN)
    assert body["result"] == 0, body
    filler = small_disk / "filler"
    fd = os.open(filler, os.O_WRONLY | os.O_CREAT)
    try:
        while True:
            os.write(fd, b"\0" * 4096)
    except OSError:
        pass
    finally:
        os.close(fd)
    failed = None
    for _ in range(30):
        status, body = post(http, "/api/indicators/a/capture", TOKEN)
        if body["result"] != 0:
            failed = body
            break
    assert failed and failed["result"] == -115 and "full" in failed["error"], failed
    # Polling and the live topics go on meanwhile.
    state = subprocess.run(["mosquitto_sub", "-p", str(broker.port), "-t", "vx/gw/a/state",
                            "-C", "1", "-W", "5"], capture_output=True, text=True)
    assert '"value":99.5' not in state.stdout
    sims["a"].set("  +99.50 kg", STABLE)
    assert wait_until(lambda: '"value":99.5' in subprocess.run(
        ["mosquitto_sub", "-p", str(broker.port), "-t", "vx/gw/a/state", "-C", "1", "-W", "3"],
        capture_output=True, text=True).stdout, 10)
    filler.unlink()
    time.sleep(0.2)
    status, body = post(http, "/api/indicators/a/capture", TOKEN)
    assert body["result"] == 0 and body["weighing"]["value"] == 99.5, body
    ids = [r[0] for r in rows(journal)]
    assert ids == list(range(1, len(ids) + 1)) and body["weighing"]["id"] == ids[-1], ids
    assert wait_until(lambda: ids[-1] in books.records, 10)
    vxd.stop()
    assert verify(journal)[0] == 0
