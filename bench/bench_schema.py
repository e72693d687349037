"""Column changes and optimize on 1,000,000 documents (128-d float vector,
three scalar fields), each against the checkpoint that follows it in the same
run: a column change writes every snapshot file, so the change itself must
be small beside that.

- add_column with a default, drop_column and a rename: the call (change and
  its checkpoint) against a flush of the state it left, best of two rounds;
- a type change with its check of every value, the same way;
- optimize(compact_docs, sort_by_id, no index rebuild) over 1,000,000
  documents of which 10% repeat an earlier id, in a fresh process: its time
  against a flush, and the peak resident memory during it against the
  resident memory before it.
"""
import gc
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

import numpy as np
import orjson

import tarn_native as tn
from bench_storage import schema
from plots import ratio, record

N = 1_000_000
DIM = 128
DUPLICATES = N // 10


def make_collection(path, ids, seed=11):
    """A collection whose snapshot holds one document per id, in that order:
    written as its files (the load is the same as after a million inserts,
    without spending minutes on them)."""
    col = tn.create_and_open(path, schema())
    del col
    gc.collect()
    rng = np.random.default_rng(seed)
    with open(os.path.join(path, "docs.json"), "wb") as f:
        f.write(b"[")
        step = 50_000
        for start in range(0, len(ids), step):
            vecs = rng.standard_normal((min(step, len(ids) - start), DIM), dtype=np.float32)
            part = [
                {"id": ids[start + i], "score": None, "vectors": {"emb": vecs[i]},
                 "fields": {"title": f"title {start + i}", "year": 1900 + (start + i) % 120,
                            "rating": ((start + i) % 50) / 10}}
                for i in range(len(vecs))
            ]
            text = orjson.dumps(part, option=orjson.OPT_SERIALIZE_NUMPY)
            f.write((b"," if start else b"") + text[1:-1])
        f.write(b"]")


def timed(fn):
    t0 = time.perf_counter()
    fn()
    return time.perf_counter() - t0


def bench_column_changes(root):
    path = os.path.join(root, "cols")
    make_collection(path, [f"doc-{i:07d}" for i in range(N)])
    col = tn.open(path, reload=True)
    assert col.count() == N
    steps = [
        ("add_column with a default",
         lambda: col.add_column(tn.FieldSchema("extra", tn.DataType.INT64), "7")),
        ("drop_column", lambda: col.drop_column("extra")),
        ("rename", lambda: col.alter_column("year", "released")),
        ("rename back", lambda: col.alter_column("released", "year")),
        ("type change with its check",
         lambda: col.alter_column("rating", field_schema=tn.FieldSchema("rating",
                                                                       tn.DataType.FLOAT))),
        ("type change back",
         lambda: col.alter_column("rating", field_schema=tn.FieldSchema("rating",
                                                                       tn.DataType.DOUBLE))),
    ]
    best = {}
    for _ in range(2):
        for name, step in steps:
            t_change = timed(step)
            t_flush = timed(col.flush)
            prev = best.get(name)
            if prev is None or t_change / t_flush < prev[0] / prev[1]:
                best[name] = (t_change, t_flush)
    del col
    gc.collect()
    tn.destroy(path)
    return best


OPTIMIZE_CHILD = r"""
import gc, json, sys, time
import tarn_native as tn

def rss(key):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(key):
                return int(line.split()[1]) * 1024

col = tn.open(sys.argv[1], reload=True)
count = col.count()
gc.collect()
# From here VmHWM is the peak of what follows.
with open("/proc/self/clear_refs", "w") as f:
    f.write("5")
before = rss("VmRSS:")
t0 = time.perf_counter()
col.optimize(tn.OptimizeOption(compact_docs=True, sort_by_id=True, rebuild_ann_metadata=False))
t_opt = time.perf_counter() - t0
peak = rss("VmHWM:")
after = col.count()
t0 = time.perf_counter()
col.flush()
t_flush = time.perf_counter() - t0
print(json.dumps({"count": count, "after": after, "t_opt": t_opt, "t_flush": t_flush,
                  "rss_before": before, "rss_peak": peak}))
"""


def bench_optimize(root):
    path = os.path.join(root, "opt")
    rng = np.random.default_rng(5)
    unique = N - DUPLICATES
    ids = [f"doc-{i:07d}" for i in rng.permutation(unique)]
    # Each repeat lands somewhere after the document it repeats.
    repeated = rng.choice(unique, DUPLICATES, replace=False)
    keys = np.concatenate([np.arange(unique, dtype=np.float64),
                           rng.uniform(repeated + 0.5, unique)])
    order = [ids[i] if i < unique else ids[repeated[i - unique]] for i in np.argsort(keys)]
    make_collection(path, order)
    del order, ids, keys
    gc.collect()
    out = json.loads(subprocess.check_output([sys.executable, "-c", OPTIMIZE_CHILD, path]))
    assert out["count"] == N and out["after"] == unique, out
    tn.destroy(path)
    return out


def main():
    root = tempfile.mkdtemp(prefix="tarn-bench-schema-")
    try:
        changes = bench_column_changes(root)
        opt = bench_optimize(root)
        print(f"{'measure (1M docs, d=128, 3 fields)':<44}{'call s':>10}{'flush s':>10}{'ratio':>9}  goal")
        ratios = []
        for name, (t_change, t_flush) in changes.items():
            goal = 1.3 if name.startswith("type change") else 1.2
            print(f"{name:<44}{t_change:>10.2f}{t_flush:>10.2f}{t_change / t_flush:>9.2f}"
                  f"  <= {goal} of the checkpoint after it")
            ratios.append(ratio(f"{name} vs the checkpoint after it", t_change / t_flush, goal,
                                "lower"))
        r_time = opt["t_opt"] / opt["t_flush"]
        r_rss = opt["rss_peak"] / opt["rss_before"]
        print(f"{'optimize compact+sort (10% repeated ids)':<44}{opt['t_opt']:>10.2f}"
              f"{opt['t_flush']:>10.2f}{r_time:>9.2f}  <= 2 of one checkpoint")
        print(f"{'optimize peak RSS vs before, MB':<44}{opt['rss_peak'] / 1e6:>10.0f}"
              f"{opt['rss_before'] / 1e6:>10.0f}{r_rss:>9.2f}  <= 1.2")
        ratios.append(ratio("optimize compact+sort vs one checkpoint", r_time, 2.0, "lower"))
        ratios.append(ratio("optimize peak RSS vs RSS before", r_rss, 1.2, "lower"))
        record("schema", {"setting": f"{N} documents, d={DIM}, 3 fields", "ratios": ratios})
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
