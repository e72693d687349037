"""Exhaustive top-10 queries against numpy and faiss, measured in one run.

On 100,000 and 1,000,000 documents of 128-d float32 vectors with no index:
- median latency of Collection.query (top 10) under IP, L2 and COSINE, beside
  numpy on the same float32 matrix (matrix-vector product + argpartition +
  sort of the 10) and faiss IndexFlatIP / IndexFlatL2 single-query search;
- the same query with a filter that keeps about 10% of the documents;
- throughput of two and of four client threads querying together against one
  client, and one client against the same scan with the whole process pinned
  to one core.
"""
import contextlib
import os
import shutil
import statistics
import sys
import tempfile
import threading
import time

import numpy as np

import tarn_native as tn
from plots import ratio, record

try:
    import faiss
except ImportError:  # the comparison is printed only when faiss is installed
    faiss = None

DIM = 128
TOPK = 10
METRICS = {"IP": tn.MetricType.IP, "L2": tn.MetricType.L2, "COSINE": tn.MetricType.COSINE}


def build(root, n, rng):
    """One collection per metric would triple the load; the metric is read from
    the column's index map, so one collection per metric shares the data."""
    data = rng.standard_normal((n, DIM), dtype=np.float32)
    cols = {}
    for name, code in METRICS.items():
        path = os.path.join(root, f"{name}-{n}")
        schema = tn.CollectionSchema(
            "q",
            fields=[tn.FieldSchema("bucket", tn.DataType.INT32)],
            vectors=[tn.VectorSchema("emb", tn.DataType.VECTOR_FP32, DIM)],
        )
        col = tn.create_and_open(path, schema, durability_mode="manual")
        step = 20_000
        for i in range(0, n, step):
            col.insert([tn.Doc(f"d{j}", vectors={"emb": data[j]}, fields={"bucket": j % 10})
                        for j in range(i, min(n, i + step))])
        cols[name] = (path, col)
    return data, cols


def set_metric(col, code):
    """Unindexed columns rank by inner product; a flat index map carries the metric."""
    col.create_index("emb", tn.FlatIndexParam(metric_type=code))


def settle():
    """Lets the peers' spinning worker threads (OpenBLAS spins for about
    2^28 cycles after each call) go to sleep before tarn is timed."""
    time.sleep(0.5)


def warm(fn, queries, seconds=0.2):
    """Runs fn untimed for a while. After an idle spell this VM's cores take
    tens of milliseconds to come back to full speed (numpy's matrix-vector
    product alone takes 2-3x its settled time for its first dozen calls), so
    each side is timed only once it runs at its settled speed."""
    stop = time.perf_counter() + seconds
    while time.perf_counter() < stop:
        for q in queries[:5]:
            fn(q)


def median_latency(fn, queries):
    times = []
    for q in queries:
        t0 = time.perf_counter()
        fn(q)
        times.append(time.perf_counter() - t0)
    return statistics.median(times)


def numpy_search(data, norms, metric):
    sq = norms * norms

    def run(q):
        if metric == "IP":
            s = data @ q
        elif metric == "L2":
            s = 2 * (data @ q) - sq  # -|d - q|^2 up to the constant |q|^2
        else:
            s = (data @ q) / (norms * np.linalg.norm(q))
        idx = np.argpartition(-s, TOPK)[:TOPK]
        return idx[np.argsort(-s[idx], kind="stable")]
    return run


def throughput(col, queries, threads, seconds=3.0):
    stop = time.perf_counter() + seconds
    counts = [0] * threads

    def worker(t):
        i = t
        while time.perf_counter() < stop:
            col.query(tn.Query("emb", vector=queries[i % len(queries)]), topk=TOPK)
            counts[t] += 1
            i += threads

    ths = [threading.Thread(target=worker, args=(t,)) for t in range(threads)]
    for th in ths:
        th.start()
    for th in ths:
        th.join()
    return sum(counts) / seconds


@contextlib.contextmanager
def pinned_to_one_cpu():
    """Every thread of this process (the pool's workers included) on one
    core: the scan as it runs on a single thread's worth of processor."""
    cpus = os.sched_getaffinity(0)
    tids = [int(t) for t in os.listdir("/proc/self/task")]
    for tid in tids:
        os.sched_setaffinity(tid, {min(cpus)})
    try:
        yield
    finally:
        for tid in [int(t) for t in os.listdir("/proc/self/task")]:
            try:
                os.sched_setaffinity(tid, cpus)
            except OSError:
                pass


def main():
    sizes = [100_000, 1_000_000]
    if len(sys.argv) > 1:
        sizes = [int(a) for a in sys.argv[1:]]
    rng = np.random.default_rng(11)
    root = tempfile.mkdtemp(prefix="tarn-bench-q-")
    ratios = []
    print(f"{'n':>9} {'metric':>7} {'tarn ms':>9} {'numpy ms':>9} {'ratio':>6} {'faiss ms':>9}"
          f" {'filt ms':>8} {'filt/unf':>8}   goals: ratio <= 1.0, filt/unf <= 1.5")
    try:
        for n in sizes:
            data, cols = build(root, n, rng)
            norms = np.linalg.norm(data, axis=1)
            queries = [rng.standard_normal(DIM, dtype=np.float32) for _ in range(30)]
            for name, code in METRICS.items():
                path, col = cols[name]
                set_metric(col, code)
                f_tarn = lambda q: col.query(tn.Query("emb", vector=q), topk=TOPK)
                f_filt = lambda q: col.query(tn.Query("emb", vector=q), topk=TOPK, filter="bucket == 3")
                f_np = numpy_search(data, norms, name)
                for q in queries[:3]:  # warm up
                    f_tarn(q), f_np(q), f_filt(q)
                f_faiss = None
                if faiss is not None and name in ("IP", "L2"):
                    index = faiss.IndexFlatIP(DIM) if name == "IP" else faiss.IndexFlatL2(DIM)
                    index.add(data)
                    f_faiss = lambda q: index.search(q.reshape(1, -1), TOPK)
                # Five alternating rounds, best median per side. BLAS and
                # OpenMP worker threads keep spinning for a while after a
                # call, so each side is timed after the other's threads have
                # gone idle rather than while they hold a core.
                t_tarn = t_np = t_filt = t_faiss = float("inf")
                for _ in range(5):
                    settle()
                    warm(f_tarn, queries)
                    t_tarn = min(t_tarn, median_latency(f_tarn, queries))
                    t_filt = min(t_filt, median_latency(f_filt, queries))
                    warm(f_np, queries)
                    t_np = min(t_np, median_latency(f_np, queries))
                    if f_faiss is not None:
                        settle()
                        warm(f_faiss, queries)
                        t_faiss = min(t_faiss, median_latency(f_faiss, queries))
                if f_faiss is None:
                    t_faiss = float("nan")
                print(f"{n:>9} {name:>7} {t_tarn * 1e3:>9.2f} {t_np * 1e3:>9.2f} {t_tarn / t_np:>6.2f}"
                      f" {t_faiss * 1e3:>9.2f} {t_filt * 1e3:>8.2f} {t_filt / t_tarn:>8.2f}", flush=True)
                ratios.append(ratio(f"n={n} {name} latency vs numpy", t_tarn / t_np, 1.0, "lower"))
                ratios.append(ratio(f"n={n} {name} filtered / unfiltered", t_filt / t_tarn, 1.5,
                                    "lower"))
            path, col = cols["IP"]
            settle()
            one = throughput(col, queries, 1)
            two = throughput(col, queries, 2)
            four = throughput(col, queries, 4)
            with pinned_to_one_cpu():
                pinned = throughput(col, queries, 1)
            print(f"{n:>9} clients: 1 -> {one:.1f} q/s, 2 -> {two:.1f} ({two / one:.2f}x), "
                  f"4 -> {four:.1f} ({four / one:.2f}x) (goals >= 1.0); one client vs the scan "
                  f"pinned to one core: {one:.1f} / {pinned:.1f} = {one / pinned:.2f} (goal >= 1.6)")
            ratios.append(ratio(f"n={n} 2-client / 1-client throughput", two / one, 1.0, "higher"))
            ratios.append(ratio(f"n={n} 4-client / 1-client throughput", four / one, 1.0, "higher"))
            ratios.append(ratio(f"n={n} 1 client vs pinned to one core", one / pinned, 1.6,
                                "higher"))
            paths = [p for p, _ in cols.values()]
            del col
            cols.clear()
            for p in paths:
                tn.destroy(p)
        record("query", {"setting": f"exhaustive search, sizes {sizes}", "ratios": ratios})
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
