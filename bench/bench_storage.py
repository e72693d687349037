"""Durable document storage against its floors, measured in one run.

- insert: 100,000 documents (128-d float vector, three scalar fields) held as
  dicts with numpy vectors, in batches of 1,000, mode "always" (building the
  documents from the dicts included), against encoding the same dicts as log
  records with orjson (OPT_SERIALIZE_NUMPY) and appending + fsyncing them
  batch by batch;
- flush of the 100,000 documents against orjson.dumps(OPT_INDENT_2) + write +
  fsync of the same documents;
- reopen (reload=True) against orjson.loads of the same docs.json, best of
  three each, alternating;
- get of a random id at 10,000 and at 1,000,000 documents;
- resident memory added by loading the 100,000-document collection, against
  the raw bytes of its vectors.
"""
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np
import orjson

import tarn_native as tn
from plots import ratio, record

N = 100_000
DIM = 128
BATCH = 1_000


def schema():
    return tn.CollectionSchema(
        "bench",
        fields=[
            tn.FieldSchema("title", tn.DataType.STRING),
            tn.FieldSchema("year", tn.DataType.INT64),
            tn.FieldSchema("rating", tn.DataType.DOUBLE),
        ],
        vectors=[tn.VectorSchema("emb", tn.DataType.VECTOR_FP32, DIM)],
    )


def make_rows(n, dim, seed=7):
    """Documents as an application holds them: dicts with numpy vectors."""
    rng = np.random.default_rng(seed)
    vecs = rng.standard_normal((n, dim), dtype=np.float32)
    rows = []
    for i in range(n):
        rows.append(
            {
                "id": f"doc-{i}",
                "score": None,
                "vectors": {"emb": vecs[i]},
                "fields": {"title": f"title {i}", "year": 1900 + i % 120, "rating": (i % 50) / 10},
            }
        )
    return rows


def to_docs(rows):
    return [tn.Doc(r["id"], vectors=r["vectors"], fields=r["fields"]) for r in rows]


def fsync_append(path, data):
    with open(path, "ab") as f:
        f.write(data)
        f.flush()
        os.fsync(f.fileno())


def bench_insert_flush_reopen(root, rows):
    # Both sides start from the same dicts: tarn builds its documents from
    # them and inserts; the floor encodes them with orjson, appends, fsyncs.
    path = os.path.join(root, "c")
    col = tn.create_and_open(path, schema(), durability_mode="always", checkpoint_interval=10**9)
    t0 = time.perf_counter()
    for i in range(0, N, BATCH):
        st = col.insert(to_docs(rows[i : i + BATCH]))
        assert st.ok(), st.message
    t_insert = time.perf_counter() - t0

    floor_path = os.path.join(root, "floor.jsonl")
    t0 = time.perf_counter()
    for i in range(0, N, BATCH):
        rec = orjson.dumps({"op": "insert", "docs": rows[i : i + BATCH]},
                           option=orjson.OPT_SERIALIZE_NUMPY) + b"\n"
        fsync_append(floor_path, rec)
    t_floor = time.perf_counter() - t0

    t0 = time.perf_counter()
    col.flush()
    t_flush = time.perf_counter() - t0

    t0 = time.perf_counter()
    text = orjson.dumps(rows, option=orjson.OPT_INDENT_2 | orjson.OPT_SERIALIZE_NUMPY)
    with open(os.path.join(root, "floor.json"), "wb") as f:
        f.write(text)
        f.flush()
        os.fsync(f.fileno())
    t_flush_floor = time.perf_counter() - t0
    del col

    with open(os.path.join(path, "docs.json"), "rb") as f:
        raw = f.read()
    # Best of three, alternating, so that neither side is timed cold.
    t_reopen = t_loads = float("inf")
    for _ in range(3):
        t0 = time.perf_counter()
        col = tn.open(path, reload=True)
        t_reopen = min(t_reopen, time.perf_counter() - t0)
        assert col.count() == N
        del col
        t0 = time.perf_counter()
        orjson.loads(raw)
        t_loads = min(t_loads, time.perf_counter() - t0)
    return path, t_insert, t_floor, t_flush, t_flush_floor, t_reopen, t_loads


def bench_get(root, n, samples=20_000):
    """Documents of the same shape as above (128-d vector, three fields)."""
    path = os.path.join(root, f"get-{n}")
    col = tn.create_and_open(path, schema(), durability_mode="manual")
    rng = np.random.default_rng(3)
    step = 10_000
    for i in range(0, n, step):
        vecs = rng.standard_normal((min(step, n - i), DIM), dtype=np.float32)
        col.insert([
            tn.Doc(f"id-{j}", vectors={"emb": vecs[j - i]},
                   fields={"title": f"title {j}", "year": 1900 + j % 120, "rating": (j % 50) / 10})
            for j in range(i, min(n, i + step))
        ])
    ids = [f"id-{random.randrange(n)}" for _ in range(samples)]
    get = col.get
    best = []
    for _ in range(5):
        t0 = time.perf_counter()
        for i in ids:
            get(i)
        best.append((time.perf_counter() - t0) / samples)
    del col
    tn.destroy(path)
    return min(best)


RSS_CHILD = r"""
import sys, psutil, tarn_native as tn
p = psutil.Process()
before = p.memory_info().rss
col = tn.open(sys.argv[1], reload=True)
assert col.count() > 0
print(p.memory_info().rss - before)
"""


def main():
    root = tempfile.mkdtemp(prefix="tarn-bench-")
    try:
        rows = make_rows(N, DIM)
        path, t_ins, t_floor, t_flush, t_flush_floor, t_reopen, t_loads = bench_insert_flush_reopen(root, rows)
        del rows
        rss = int(subprocess.check_output([sys.executable, "-c", RSS_CHILD, path]))
        raw = N * DIM * 4
        g_small = bench_get(root, 10_000)
        g_large = bench_get(root, 1_000_000)

        print(f"{'measure':<44}{'tarn':>12}{'floor':>12}{'ratio':>9}  goal")
        print(f"{'insert 100k docs/s (batches of 1000, always)':<44}{N / t_ins:>12,.0f}{N / t_floor:>12,.0f}"
              f"{(N / t_ins) / (N / t_floor):>9.2f}  >= 0.9 of the orjson+fsync floor")
        print(f"{'flush 100k docs, s':<44}{t_flush:>12.3f}{t_flush_floor:>12.3f}{t_flush / t_flush_floor:>9.2f}"
              "  <= 1.2 of orjson.dumps(INDENT_2)+write+fsync")
        print(f"{'reopen reload=True, s':<44}{t_reopen:>12.3f}{t_loads:>12.3f}{t_reopen / t_loads:>9.2f}"
              "  <= 0.5 of orjson.loads(docs.json)")
        print(f"{'get random id, us (1M vs 10k docs)':<44}{g_large * 1e6:>12.2f}{g_small * 1e6:>12.2f}"
              f"{g_large / g_small:>9.2f}  <= 1.5")
        print(f"{'RSS added by loaded 100k docs, MB':<44}{rss / 1e6:>12.1f}{raw / 1e6:>12.1f}{rss / raw:>9.2f}"
              "  <= 1.3 of raw vector bytes")
        record("storage", {"setting": f"{N} documents, d={DIM}", "ratios": [
            ratio("insert rate vs orjson+fsync floor", (N / t_ins) / (N / t_floor), 0.9, "higher"),
            ratio("flush vs orjson dump+fsync", t_flush / t_flush_floor, 1.2, "lower"),
            ratio("reopen vs orjson.loads", t_reopen / t_loads, 0.5, "lower"),
            ratio("get at 1M vs 10k docs", g_large / g_small, 1.5, "lower"),
            ratio("RSS vs raw vector bytes", rss / raw, 1.3, "lower"),
        ]})
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
