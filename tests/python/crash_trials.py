"""Crash and contention trials shared by the test suite (short runs) and
bench/bench_crash.py (long runs, `make crash`).

sigkill_trials: a child writes batches in durability mode "always" and is
killed with SIGKILL at random moments; after each kill the reopened
collection must hold every batch the child acknowledged, whole, and nothing
it did not write.

contention_trials: several processes loop open, insert their own batch,
close, retrying on the lock errors, while another process destroys and
recreates a second collection; every acknowledged batch must be present
exactly once and no process may see a parse error.
"""
from __future__ import annotations

import dataclasses
import gc
import os
import random
import signal
import subprocess
import sys
import time

import tarn_native as tn

BATCH = 25

CRASH_CHILD = r"""
import sys
import tarn_native as tn

path, start, batch = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
schema = tn.CollectionSchema("crash", vectors=[tn.VectorSchema("v", tn.DataType.VECTOR_FP32, 4)])
# A small checkpoint interval puts kills inside checkpoints too.
col = tn.create_and_open(path, schema, durability_mode="always", checkpoint_interval=7)
print("ready", flush=True)
b = start
while True:
    docs = [tn.Doc(f"b{b}-{i}", vectors={"v": [b, i, 0.5, -1.0]}, fields={"b": b, "i": i})
            for i in range(batch)]
    st = col.insert(docs)
    if not st.ok():
        print("error", st.message, flush=True)
        sys.exit(3)
    if b % 5 == 4:
        # Rewrites replace whole documents; an update changes one field.
        st = col.update([tn.Doc(f"b{b}-0", fields={"touched": True})])
        if not st.ok():
            print("error", st.message, flush=True)
            sys.exit(3)
    print(b, flush=True)
    b += 1
"""


@dataclasses.dataclass
class CrashSummary:
    trials: int = 0
    acked_batches: int = 0        # batches acknowledged over all trials
    unacked_but_present: int = 0  # kills after the write, before the acknowledgement
    seconds: float = 0.0


def _read_state(path, upto, batch):
    col = tn.open(path, tn.CollectionOption(read_only=True), reload=True)
    try:
        docs = col.fetch([f"b{b}-{i}" for b in range(upto) for i in range(batch)])
        count = col.count()
    finally:
        del col
        gc.collect()
    return count, docs


def sigkill_trials(path, trials, seed, batch=BATCH, max_wait=0.25, progress=None):
    """Runs `trials` kill-and-reopen rounds on the collection at `path`;
    raises AssertionError naming the trial and batch on the first fault."""
    rng = random.Random(seed)
    summary = CrashSummary()
    t_start = time.monotonic()
    acked_total = -1       # every batch up to here must be on disk
    acked_updates = set()  # batches whose update was acknowledged
    next_batch = 0
    for trial in range(trials):
        child = subprocess.Popen(
            [sys.executable, "-c", CRASH_CHILD, path, str(next_batch), str(batch)],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
        )
        assert child.stdout.readline().strip() == "ready", child.stderr.read()
        deadline = time.monotonic() + rng.uniform(0.01, max_wait)
        while time.monotonic() < deadline:
            time.sleep(0.002)
        child.send_signal(signal.SIGKILL)
        # Read through the same buffered file that read "ready": it may hold
        # acknowledgements already, which communicate() (reading the raw
        # descriptor) would drop.
        out, err = child.stdout.read(), child.stderr.read()
        child.wait()
        assert child.returncode == -signal.SIGKILL, (trial, err)
        assert "error" not in out, (trial, out)
        acked = [int(line) for line in out.split() if line.isdigit()]
        if acked:
            acked_total = max(acked_total, max(acked))
            summary.acked_batches += len(acked)
            acked_updates.update(b for b in acked if b % 5 == 4)

        # Batches are written in order and at most one is in flight, so
        # nothing can exist beyond acked_total + 1; the count catches it if it does.
        count, docs = _read_state(path, acked_total + 3, batch)
        present = {}
        for doc_id, doc in docs.items():
            b, i = (int(x) for x in doc_id[1:].split("-"))
            present.setdefault(b, set()).add(i)
            assert doc.field("b") == b and doc.field("i") == i, (trial, doc_id, doc)
            assert doc.vector("v") == [float(b), float(i), 0.5, -1.0], (trial, doc_id)
            if i == 0 and b in acked_updates:
                assert doc.field("touched") is True, (trial, doc_id, "acknowledged update lost")
        for b in range(acked_total + 1):
            assert present.get(b) == set(range(batch)), (trial, b, "acknowledged batch lost")
        for b, members in present.items():
            assert members == set(range(batch)), (trial, b, "batch not whole")
            assert b <= acked_total + 1, (trial, b, "batch never written")
        assert count == sum(len(m) for m in present.values()), (trial, count, "unknown documents")
        if acked_total + 1 in present:
            summary.unacked_but_present += 1
        # A batch written but not acknowledged may be there; from now on it must stay.
        next_batch = max(present) + 1 if present else 0
        acked_total = next_batch - 1
        summary.trials += 1
        if progress is not None:
            progress(trial, acked_total)
    summary.seconds = time.monotonic() - t_start
    return summary


# ---- contention ----------------------------------------------------------------

CONTENTION_SCHEMA = r"""
import tarn_native as tn
SCHEMA = tn.CollectionSchema("shared", fields=[tn.FieldSchema("w", tn.DataType.INT64)],
                             vectors=[tn.VectorSchema("v", tn.DataType.VECTOR_FP32, 2)])
"""

# Loops: open (retrying on the lock errors), insert its own batch, close.
WRITER = CONTENTION_SCHEMA + r"""
import gc, random, sys, time
path, wid, batches, size = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
rng = random.Random(wid)
BUSY = ("already open by another process", "locked for writing by another process")
retries = 0
for b in range(batches):
    while True:
        try:
            # Half the writers reload; the others rely on open noticing that
            # other processes wrote since this one last had the collection.
            col = tn.open(path, reload=wid < 2, checkpoint_interval=1 + wid % 2)
            break
        except ValueError as e:
            if not any(text in str(e) for text in BUSY):
                raise
            retries += 1
            time.sleep(rng.uniform(0, 0.004))
    docs = [tn.Doc(f"w{wid}-b{b}-{i}", vectors={"v": [wid, b]}, fields={"w": wid})
            for i in range(size)]
    st = col.insert(docs)
    print(("ack" if st.ok() else "fail"), b, st.message, flush=True)
    del col
    gc.collect()
print("retries", retries, flush=True)
"""

# Destroys and recreates another collection until told to stop.
RECREATOR = CONTENTION_SCHEMA + r"""
import gc, os, sys
path, stop = sys.argv[1], sys.argv[2]
rounds = 0
while not os.path.exists(stop):
    tn.destroy(path)
    col = tn.create_and_open(path, SCHEMA)
    st = col.insert([tn.Doc(f"r{rounds}-{i}", vectors={"v": [1, 2]}) for i in range(5)])
    n = col.count()
    if not st.ok() or n != 5:
        print("error", rounds, st.message, n, flush=True)
        sys.exit(3)
    del col
    gc.collect()
    rounds += 1
print("rounds", rounds, flush=True)
"""


@dataclasses.dataclass
class ContentionSummary:
    acked: int = 0
    failed: int = 0
    retries: int = 0
    recreations: int = 0
    seconds: float = 0.0


def contention_trials(root, writers=4, batches=10, size=10, timeout=300.0):
    """Runs the writers and the recreator under `root`; raises AssertionError
    on a lost, duplicated or unacknowledged batch, a parse error or a
    process that failed."""
    t_start = time.monotonic()
    shared = os.path.join(root, "shared")
    other = os.path.join(root, "other")
    stop = os.path.join(root, "stop")
    namespace: dict = {}
    exec(CONTENTION_SCHEMA, namespace)
    col = tn.create_and_open(shared, namespace["SCHEMA"])
    del col
    gc.collect()

    def spawn(code, *args):
        return subprocess.Popen([sys.executable, "-c", code, *map(str, args)],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)

    recreator = spawn(RECREATOR, other, stop)
    procs = [spawn(WRITER, shared, w, batches, size) for w in range(writers)]
    summary = ContentionSummary()
    acked: set[tuple[int, int]] = set()
    outputs = []
    try:
        for w, p in enumerate(procs):
            out, err = p.communicate(timeout=timeout)
            outputs.append((w, p.returncode, out, err))
    finally:
        open(stop, "w").close()
        r_out, r_err = recreator.communicate(timeout=timeout)
        for p in procs:
            if p.poll() is None:
                p.kill()
    for w, rc, out, err in outputs:
        assert "parse" not in out + err, (w, out, err)
        assert rc == 0, (w, rc, err)
        for line in out.splitlines():
            word, _, rest = line.partition(" ")
            if word == "ack":
                acked.add((w, int(rest.split()[0])))
            elif word == "fail":
                summary.failed += 1
            elif word == "retries":
                summary.retries += int(rest)
    assert "parse" not in r_out + r_err, (r_out, r_err)
    assert recreator.returncode == 0, (r_out, r_err)
    summary.recreations = int(r_out.split()[-1])
    summary.acked = len(acked)

    col = tn.open(shared, tn.CollectionOption(read_only=True), reload=True)
    try:
        want = [f"w{w}-b{b}-{i}" for w in range(writers) for b in range(batches)
                for i in range(size)]
        found = col.fetch(want)
        count = col.count()
    finally:
        del col
        gc.collect()
    for w in range(writers):
        for b in range(batches):
            ids = {f"w{w}-b{b}-{i}" for i in range(size)}
            got = ids & found.keys()
            if (w, b) in acked:
                assert got == ids, (w, b, "acknowledged batch lost or partial")
            else:
                assert not got, (w, b, "unacknowledged batch present")
    # Each id once: fetch shows an id once however often it is stored.
    assert count == len(acked) * size, (count, len(acked) * size, "documents stored twice")
    summary.seconds = time.monotonic() - t_start
    return summary
