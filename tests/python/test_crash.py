"""Kills a writing child process at random moments and checks that every batch
it acknowledged survives, and nothing it did not write appears."""
import os
import random
import signal
import subprocess
import sys
import time

import pytest

import tarn_native as tn

BATCH = 25

CHILD = r"""
import sys
import tarn_native as tn

path, start = sys.argv[1], int(sys.argv[2])
schema = tn.CollectionSchema("crash", vectors=[tn.VectorSchema("v", tn.DataType.VECTOR_FP32, 4)])
# A small checkpoint interval puts kills inside checkpoints too.
col = tn.create_and_open(path, schema, durability_mode="always", checkpoint_interval=7)
print("ready", flush=True)
b = start
while True:
    docs = [tn.Doc(f"b{b}-{i}", vectors={"v": [b, i, 0.5, -1.0]}, fields={"b": b, "i": i})
            for i in range(%d)]
    st = col.insert(docs)
    if not st.ok():
        print("error", st.message, flush=True)
        sys.exit(3)
    if b %% 5 == 4:
        # Rewrites replace whole documents; an update changes one field.
        col.update([tn.Doc(f"b{b}-0", fields={"touched": True})])
    print(b, flush=True)
    b += 1
""" % BATCH


def read_state(path):
    col = tn.open(path, tn.CollectionOption(read_only=True), reload=True)
    docs = col.fetch([f"b{b}-{i}" for b in range(0, 2000) for i in range(BATCH)])
    count = col.count()
    del col
    return count, docs


def test_sigkill_never_loses_acknowledged_batches(tmp_path):
    path = str(tmp_path / "col")
    rng = random.Random(1234)
    acked_total = -1
    next_batch = 0
    for round_no in range(30):
        child = subprocess.Popen(
            [sys.executable, "-c", CHILD, path, str(next_batch)],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
        )
        assert child.stdout.readline().strip() == "ready", child.stderr.read()
        deadline = time.monotonic() + rng.uniform(0.01, 0.25)
        acked = []
        while time.monotonic() < deadline:
            time.sleep(0.002)
        child.send_signal(signal.SIGKILL)
        out, err = child.communicate()
        assert child.returncode == -signal.SIGKILL, err
        for line in out.split():
            if line.isdigit():
                acked.append(int(line))
        assert "error" not in out, out
        if acked:
            acked_total = max(acked_total, max(acked))

        count, docs = read_state(path)
        present = {}
        for doc_id, doc in docs.items():
            b, i = doc_id[1:].split("-")
            present.setdefault(int(b), set()).add(int(i))
            assert doc.field("b") == int(b) and doc.field("i") == int(i)
            assert doc.vector("v") == [float(b), float(i), 0.5, -1.0]
        # Every acknowledged batch is whole.
        for b in range(0, acked_total + 1):
            assert present.get(b) == set(range(BATCH)), (round_no, b)
        # Nothing beyond what the child attempted; a batch is all or nothing.
        for b, members in present.items():
            assert members == set(range(BATCH)), (round_no, b)
            assert b <= acked_total + 1
        assert count == sum(len(m) for m in present.values())
        next_batch = max(present) + 1 if present else 0
        acked_total = next_batch - 1
    assert acked_total > 0
