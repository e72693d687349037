"""Equality-filtered vector queries through the inverted index, in one run.

100,000 documents of 128-d float32 vectors with no vector index, each with a
field `bucket` = i % 100. The same top-10 inner-product queries are timed
(median latency):
- unfiltered (the exhaustive scan of every document);
- with the equality map {"bucket": 7} (1% of the documents) and an inverted
  index on `bucket`, which turns the map into an allowed set before the scan;
- with the same map and no inverted index (the map only filters the scan).
Goal: the indexed, filtered query takes at most 0.2x the unfiltered one.
"""
import os
import shutil
import statistics
import tempfile
import time

import numpy as np

import tarn_native as tn
from plots import ratio, record

N = 100_000
DIM = 128
TOPK = 10
QUERIES = 40


def median_ms(col, queries, flt):
    times = []
    for v in queries:
        q = tn.Query("emb", vector=v, filter=flt)
        start = time.perf_counter()
        col.query(q, topk=TOPK)
        times.append(time.perf_counter() - start)
    return statistics.median(times) * 1000


def main():
    rng = np.random.default_rng(3)
    data = rng.standard_normal((N, DIM), dtype=np.float32)
    queries = [rng.standard_normal(DIM, dtype=np.float32).tolist() for _ in range(QUERIES)]
    root = tempfile.mkdtemp(prefix="tarn-bench-inv-")
    path = os.path.join(root, "c")
    try:
        schema = tn.CollectionSchema("inv", fields=[tn.FieldSchema("bucket", tn.DataType.INT32)],
                                     vectors=[tn.VectorSchema("emb", tn.DataType.VECTOR_FP32, DIM)])
        col = tn.create_and_open(path, schema, durability_mode="manual")
        for i in range(0, N, 20_000):
            col.insert([tn.Doc(f"d{j}", vectors={"emb": data[j]}, fields={"bucket": j % 100})
                        for j in range(i, min(N, i + 20_000))])
        flt = {"bucket": 7}
        median_ms(col, queries[:5], None)  # warm up
        plain = median_ms(col, queries, None)
        unindexed = median_ms(col, queries, flt)
        start = time.perf_counter()
        col.create_index("bucket", tn.InvertIndexParam())
        build = time.perf_counter() - start
        indexed = median_ms(col, queries, flt)
        # Same answers with and without the index.
        q = tn.Query("emb", vector=queries[0], filter=flt)
        got = [d.id for d in col.query(q, topk=TOPK)]
        scores = data[7::100] @ np.asarray(queries[0], dtype=np.float32)
        want = [f"d{7 + 100 * int(k)}" for k in np.argsort(-scores, kind="stable")[:TOPK]]
        assert got == want, (got, want)

        print(f"{N} documents, {DIM}-d, top {TOPK}, median of {QUERIES} queries")
        print(f"  unfiltered exhaustive          {plain:8.2f} ms")
        print(f"  {{bucket: 7}} without index     {unindexed:8.2f} ms")
        print(f"  {{bucket: 7}} inverted index    {indexed:8.2f} ms   "
              f"ratio to unfiltered {indexed / plain:.3f} (goal <= 0.2)")
        print(f"  create_index(InvertIndexParam) {build * 1000:8.0f} ms (with its checkpoint)")
        record("inverted", {"setting": f"{N} docs, {DIM}-d, 1% allowed, top {TOPK}",
                            "ratios": [ratio("filtered 1% via inverted / unfiltered exhaustive",
                                             indexed / plain, 0.2, "lower")],
                            "ms": {"unfiltered": plain, "filtered_no_index": unindexed,
                                   "filtered_inverted": indexed}})
        del col
    finally:
        try:
            tn.destroy(path)
        except (OSError, ValueError):
            pass
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
