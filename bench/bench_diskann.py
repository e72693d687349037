"""DiskANN: tarn's DiskANN index against diskannpy, with hnswlib, faiss and
usearch (HNSW) beside them for scale.

Data sets, each with 1,000 held-out queries and exact top-10 ground truth
(numpy), all under L2:
- mix20k, mix100k: 20,000 and 100,000 clustered 128-d vectors, the Gaussian
  mixture of bench_ann.py;
- text20k: 20,000 384-d text embeddings: LSA (TF-IDF over the paragraphs of
  the Python standard library's sources, truncated SVD) normalised to unit
  length, so L2 ranks as cosine would. diskannpy refuses cosine on its disk
  index, so every engine gets the same unit vectors under L2.

For each set:
- build: tarn create_index(DiskAnnIndexParam(max_degree=R, list_size=L,
  pq_chunk_num=c)) beside diskannpy build_disk_index with the same R, L and
  c PQ bytes per vector (its search memory budget is set to c bytes a
  vector), full-precision vectors in the file; both on every core. The HNSW
  peers build as in bench_ann.py, one thread;
- recall@10 and QPS over a sweep of the query list size: tarn
  DiskAnnQueryParam(list_size), diskannpy complexity (beam width 2, every
  node cached, so both serve from memory), hnswlib ef, faiss efSearch,
  usearch expansion_search. One query per call, one thread; at each breadth
  the engines take turns pass after pass and each keeps its best of three;
- QPS at recall 0.90 and 0.95 (interpolated) and tarn's ratio to each peer
  (goal against diskannpy: >= 1.0);
- tarn's search time per visited node: per-query time from Python over the
  visited count of the collection statistics, and the search alone in C++
  (tarn_diskann_bench --search on the collection's file), and how many nodes
  of the file are reachable from its entry point at all.
Then the reader's memory: a 1,000,000 x 128 file written by tarn_diskann_bench,
the process's resident memory after Reader::Open and after 100 searches
(list size 300), as fractions of the file size (goals 0.15 and 0.3).

diskannpy runs in its own CPython 3.11 environment (build/venv-diskannpy,
made by tools/setup_bench_peers.sh) through bench/peers/diskannpy_runner.py;
it times its own query loop, so the pipe costs nothing. A peer that is not
installed, or a tarn without the DiskANN index, has its rows skipped.

Usage: bench_diskann.py [--sets mix20k,mix100k,text20k] [--nq 1000]
                        [--no-memory] [--memory-n 1000000]
"""
import argparse
import gc
import json
import math
import os
import re
import shutil
import subprocess
import sys
import sysconfig
import tempfile
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)

try:
    import tarn_native as tn
except ImportError:
    tn = None
import bench_ann
from bench_ann import (HNSW_M, SEED, UsearchIndex, built_tool, faiss, fmt, ground_truth, hnswlib,
                       mixture, print_sweeps, qps_at, recall_at_k, tool_json)
from plots import ratio, record

TOPK = 10
R = 64  # max_degree / graph_degree
BUILD_L = 100  # list_size / complexity at build
BEAM = 2
TARGETS = (0.90, 0.95)
SWEEP = [10, 16, 24, 32, 40, 48, 64, 80, 100, 128, 160, 200, 256, 320]
# Below max(4k, k + 16) = 40 tarn's list holds 40 pairs anyway.
TARN_MIN_LIST = max(4 * TOPK, TOPK + 16)
DISKANNPY_PY = os.path.join(ROOT, "build", "venv-diskannpy", "bin", "python")
RUNNER = os.path.join(HERE, "peers", "diskannpy_runner.py")
TEXT_DIM = 384


def pq_chunks(dim):
    """tarn's automatic chunk count: two components a byte."""
    return max(1, dim // 2)


# ---- data -------------------------------------------------------------------

def paragraphs():
    """Paragraphs (blank-line separated, at least 8 words) of the standard
    library's .py files, in sorted file order, without repeats."""
    stdlib = sysconfig.get_paths()["stdlib"]
    seen, out = set(), []
    for dirpath, dirnames, filenames in os.walk(stdlib):
        dirnames[:] = sorted(d for d in dirnames if d not in ("site-packages", "test", "idlelib"))
        for name in sorted(filenames):
            if not name.endswith(".py"):
                continue
            with open(os.path.join(dirpath, name), encoding="utf-8", errors="replace") as f:
                text = f.read()
            for para in re.split(r"\n\s*\n", text):
                words = re.findall(r"[a-z][a-z]+", para.lower())
                key = " ".join(words)
                if len(words) >= 8 and key not in seen:
                    seen.add(key)
                    out.append(words)
    return out


def text_embeddings(n, nq, dim=TEXT_DIM, vocab=8192):
    """n base and nq query unit vectors: TF-IDF rows of the paragraphs over
    the `vocab` most widespread words, projected on their top `dim` singular
    directions (randomized SVD, two power rounds). Cached under build/."""
    cache = os.path.join(ROOT, "build", "bench-data",
                         f"lsa{dim}-{n + nq}-{sys.version_info[0]}{sys.version_info[1]}.npy")
    if os.path.exists(cache):
        x = np.load(cache)
        return x[:n], x[n:]
    paras = paragraphs()
    if len(paras) < n + nq:
        raise RuntimeError(f"only {len(paras)} paragraphs for {n + nq} vectors")
    paras = [paras[i] for i in np.random.default_rng(SEED).permutation(len(paras))[:n + nq]]
    df = {}
    for words in paras:
        for w in set(words):
            df[w] = df.get(w, 0) + 1
    terms = sorted(df, key=lambda w: (-df[w], w))[:vocab]
    col = {w: i for i, w in enumerate(terms)}
    x = np.zeros((len(paras), len(terms)), dtype=np.float32)
    for r, words in enumerate(paras):
        for w in words:
            c = col.get(w)
            if c is not None:
                x[r, c] += 1.0
    np.log1p(x, out=x)
    x *= np.log(len(paras) / np.array([df[w] for w in terms], dtype=np.float32))[None, :]
    x /= np.maximum(np.linalg.norm(x, axis=1, keepdims=True), 1e-12)
    rng = np.random.default_rng(SEED)
    y = x @ rng.standard_normal((x.shape[1], dim + 16)).astype(np.float32)
    for _ in range(2):
        q, _ = np.linalg.qr(y)
        y = x @ (x.T @ q)
    q, _ = np.linalg.qr(y)
    u, s, _ = np.linalg.svd(q.T @ x, full_matrices=False)
    e = (q @ u[:, :dim]) * s[None, :dim]
    e /= np.maximum(np.linalg.norm(e, axis=1, keepdims=True), 1e-12)
    e = np.ascontiguousarray(e, dtype=np.float32)
    os.makedirs(os.path.dirname(cache), exist_ok=True)
    np.save(cache, e)
    return e[:n], e[n:]


def data_set(name, nq):
    if name == "mix20k":
        return mixture(20_000, nq), "20,000 x 128 clustered (Gaussian mixture)"
    if name == "mix100k":
        return mixture(100_000, nq), "100,000 x 128 clustered (Gaussian mixture)"
    if name == "text20k":
        return text_embeddings(20_000, nq), \
            f"20,000 x {TEXT_DIM} LSA text embeddings, unit length"
    raise SystemExit(f"unknown data set {name}")


# ---- engines ----------------------------------------------------------------
# Each engine: name, values (the breadths it sweeps), prepare(v) (sets the
# breadth and warms up), run(queries) -> (ids per query, seconds).

class InProcess:
    """An engine whose search is a Python callable per query."""

    def prepare(self, v):
        self.search = self.make(v)
        for q in self.queries[:20]:
            self.search(q)

    def run(self, queries):
        search = self.search
        t0 = time.perf_counter()
        found = [search(q) for q in queries]
        return found, time.perf_counter() - t0


class TarnDiskAnn(InProcess):
    name = "tarn"

    def __init__(self, root, base, dim):
        self.path = os.path.join(root, "diskann")
        self.dim = dim
        schema = tn.CollectionSchema(
            "diskann", vectors=[tn.VectorSchema("emb", tn.DataType.VECTOR_FP32, dim)])
        self.col = tn.create_and_open(self.path, schema, durability_mode="manual")
        step = 10_000
        for i in range(0, len(base), step):
            st = self.col.insert([tn.Doc(f"d{j}", vectors={"emb": base[j]})
                                  for j in range(i, min(len(base), i + step))])
            assert st.ok(), st.message
        self.col.flush()
        self.values = [v for v in SWEEP if v >= TARN_MIN_LIST]
        self.visited = {}

    def build(self):
        t0 = time.perf_counter()
        self.col.create_index("emb", tn.DiskAnnIndexParam(
            metric_type=tn.MetricType.L2, max_degree=R, list_size=BUILD_L,
            pq_chunk_num=pq_chunks(self.dim)))
        return time.perf_counter() - t0

    def serves_diskann(self, q):
        """Whether a query reaches the DiskANN file (else tarn has fallen back
        to another search and its rows would measure that)."""
        before = self.col.stats.ann_diskann_query_count
        self.col.query(tn.Query("emb", vector=q, param=tn.DiskAnnQueryParam(list_size=50)),
                       topk=TOPK)
        return self.col.stats.ann_diskann_query_count > before

    def make(self, lq):
        col, param = self.col, tn.DiskAnnQueryParam(list_size=lq)
        return lambda q: [int(d.id[1:]) for d in
                          col.query(tn.Query("emb", vector=q, param=param), topk=TOPK)]

    def after(self, v):
        # The window holds the last 128 searches: all at this breadth.
        self.visited[v] = self.col.stats.ann_diskann_recent_candidates_avg

    def file(self):
        return os.path.join(self.path, "index", "emb.diskann")


class DiskAnnPy:
    """diskannpy in its own interpreter (see peers/diskannpy_runner.py)."""
    name = "diskannpy"

    def __init__(self, root):
        self.dir = os.path.join(root, "diskannpy")
        self.tmp = root
        self.proc = subprocess.Popen([DISKANNPY_PY, RUNNER], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.ask_line()  # ready
        self.values = list(SWEEP)

    def ask_line(self):
        line = self.proc.stdout.readline()
        if not line:
            raise RuntimeError("diskannpy runner exited")
        answer = json.loads(line)
        if "error" in answer:
            raise RuntimeError(answer["error"])
        return answer

    def ask(self, **req):
        self.proc.stdin.write(json.dumps(req) + "\n")
        self.proc.stdin.flush()
        return self.ask_line()

    def build(self, base, queries, chunks):
        data = os.path.join(self.tmp, "base.npy")
        np.save(data, base)
        qpath = os.path.join(self.tmp, "queries.npy")
        np.save(qpath, queries)
        b = self.ask(cmd="build", data=data, dir=self.dir, metric="l2", R=R, L=BUILD_L,
                     pq_bytes=chunks, threads=os.cpu_count() or 1)
        os.remove(data)
        # Two search contexts: loading with one hangs; queries still come
        # from one thread, one per call.
        self.ask(cmd="load", dir=self.dir, threads=2, cache=len(base))
        self.ask(cmd="queries", path=qpath)
        return b

    def prepare(self, v):
        self.complexity = v

    def run(self, queries):
        out = os.path.join(self.tmp, "found.npy")
        a = self.ask(cmd="search", complexity=self.complexity, k=TOPK, beam_width=BEAM,
                     warmup=20, out=out)
        return np.load(out).tolist(), a["seconds"]

    def close(self):
        if self.proc.poll() is None:
            try:
                self.ask(cmd="quit")
            except (RuntimeError, BrokenPipeError):
                pass
            self.proc.wait(timeout=60)


# The HNSW peers of the ANN benchmark, driven like the other engines here.
class Hnswlib(InProcess, bench_ann.Hnswlib):
    make = bench_ann.Hnswlib.search


class FaissHnsw(InProcess, bench_ann.FaissHnsw):
    make = bench_ann.FaissHnsw.search


class Usearch(InProcess, bench_ann.Usearch):
    make = bench_ann.Usearch.search


# ---- sweep and report -------------------------------------------------------

def sweep(engines, queries, truth, repeat=3):
    """Rows (breadth, recall, QPS) per engine. At each breadth the engines
    take turns, pass after pass, and each keeps its best pass: a disturbed
    spell on this shared machine then falls on no engine's whole sweep."""
    rows = {e.name: [] for e in engines}
    for v in sorted({v for e in engines for v in e.values}):
        active = [e for e in engines if v in e.values]
        for e in active:
            e.prepare(v)
        best = dict.fromkeys(rows, math.inf)
        found = {}
        for _ in range(repeat):
            for e in active:
                found[e.name], secs = e.run(queries)
                best[e.name] = min(best[e.name], secs)
        for e in active:
            rows[e.name].append((v, recall_at_k(found[e.name], truth), len(queries) / best[e.name]))
            if hasattr(e, "after"):
                e.after(v)
    return rows


def print_targets(label, sweeps, ratios):
    """QPS at each target recall and tarn's QPS over each peer's ('>=' marks
    a bound: the narrowest search already reached the target)."""
    mine = {t: qps_at(sweeps["tarn"], t)[0] if "tarn" in sweeps else None for t in TARGETS}
    print(f"\nQPS at equal recall{'':>2}" +
          "".join(f" {'QPS@' + format(t, '.2f'):>10} {'tarn/it':>8}" for t in TARGETS) +
          "  (tarn/it: tarn's QPS over the peer's)")
    for n, rows in sweeps.items():
        line = f"{n:>19}"
        for t in TARGETS:
            q, bound = qps_at(rows, t)
            r = mine[t] / q if (q and mine[t]) else None
            line += f" {('>=' if bound else '') + fmt(q):>10} {fmt(r, '.2f'):>8}"
            if n != "tarn" and "tarn" in sweeps:
                goal = 1.0 if n == "diskannpy" else None
                ratios.append(ratio(f"DiskANN {label} QPS@{t:.2f} vs {n}", r, goal, "higher"))
        print(line)


def per_visit(tarn, rows, queries):
    """tarn's time per visited node: from Python (whole query) and from the
    C++ search alone over the collection's file."""
    print("\ntarn time per visited node (visited: nodes whose PQ distance was taken)")
    print(f"{'list':>6} {'visited/q':>10} {'us/query':>9} {'ns/visit':>9}  (from Python, whole query)")
    for v, _, qps in rows:
        vis = tarn.visited.get(v) or 0
        if vis:
            print(f"{v:>6} {vis:>10} {1e6 / qps:>9.1f} {1e9 / qps / vis:>9.1f}")
    tool = built_tool("tarn_diskann_bench")
    if tool is None or not os.path.exists(tarn.file()):
        print("  C++ search timing skipped (tarn_diskann_bench or the file missing)")
        return None
    qfile = os.path.join(os.path.dirname(tarn.path), "queries.f32")
    np.ascontiguousarray(queries, dtype=np.float32).tofile(qfile)
    out = {}
    for lq in (100, 200):
        t = tool_json([tool, "--search", tarn.file(), qfile, str(lq), str(TOPK)])
        out[lq] = t
        print(f"{lq:>6} {t['visited'] / t['queries']:>10.0f} "
              f"{t['seconds'] * 1e6 / t['queries']:>9.1f} {t['ns_per_visit']:>9.1f}"
              f"  (C++ search alone, best of 3)")
    print(f"  nodes reachable from the entry point along the file's edges: {t['reachable']} of "
          f"{t['nodes']} (a search can return no other)")
    return out


def peer_list():
    out = []
    for cls, module in ((Hnswlib, hnswlib), (FaissHnsw, faiss), (Usearch, UsearchIndex)):
        if module is None:
            print(f"  {cls.name}: not installed, rows skipped")
        else:
            out.append(cls())
    return out


def run_set(name, nq, ratios, summary):
    (base, queries), what = data_set(name, nq)
    dim = base.shape[1]
    chunks = pq_chunks(dim)
    print(f"\n=== {name}: {what}; {len(queries)} held-out queries, L2, top-{TOPK}")
    t0 = time.perf_counter()
    truth = ground_truth(base, queries)
    print(f"exact ground truth: {time.perf_counter() - t0:.1f} s")
    root = tempfile.mkdtemp(prefix="tarn-bench-diskann-")
    engines, builds, tarn, dpy = [], {}, None, None
    try:
        if tn is not None and hasattr(tn, "DiskAnnIndexParam"):
            tarn = TarnDiskAnn(root, base, dim)
            tarn.queries = queries
            builds["tarn"] = (tarn.build(), f"R={R}, L={BUILD_L}, {chunks} PQ chunks, "
                                            f"create_index with its checkpoint, all cores")
            if tarn.serves_diskann(queries[0]):
                engines.append(tarn)
            else:
                print("  tarn: queries do not reach the DiskANN file in this build; rows skipped")
                builds.pop("tarn")
        else:
            print("  tarn: no DiskANN index in this build; rows skipped")
        if os.path.exists(DISKANNPY_PY):
            try:
                dpy = DiskAnnPy(root)
                b = dpy.build(base, queries, chunks)
                builds["diskannpy"] = (b["seconds"], f"R={R}, L={BUILD_L}, {b['pq_bytes']} PQ bytes"
                                                     f" a vector, {os.cpu_count()} threads")
                if b["pq_bytes"] != chunks:
                    print(f"  diskannpy: {b['pq_bytes']} PQ bytes a vector, not {chunks}")
                engines.append(dpy)
            except (RuntimeError, OSError) as e:
                print(f"  diskannpy: failed ({e}), rows skipped")
                if dpy is not None:
                    dpy.close()
                dpy = None
        else:
            print("  diskannpy: no build/venv-diskannpy (tools/setup_bench_peers.sh), rows skipped")
        for p in peer_list():
            try:
                builds[p.name] = (p.build(base), f"HNSW M={HNSW_M}, 1 thread")
                p.queries = queries
                p.values = list(SWEEP)
                engines.append(p)
            except Exception as e:  # a broken peer loses its rows, not the run
                print(f"  {p.name}: build failed ({e}), rows skipped")

        ref = builds.get("tarn", (None,))[0]
        print(f"\nbuild {'seconds':>15} {'tarn/it':>8}  setting (tarn/it: tarn's time over the peer's)")
        for n, (secs, setting) in builds.items():
            print(f"{n:>9} {secs:>15.2f} {fmt(ref / secs if ref else None, '.2f'):>8}  {setting}")
        if ref and "diskannpy" in builds:
            ratios.append(ratio(f"DiskANN {name} build time vs diskannpy",
                                ref / builds["diskannpy"][0], None, "lower"))

        rows = sweep(engines, queries, truth)
        print_sweeps("list", rows)
        print_targets(name, rows, ratios)
        visits = per_visit(tarn, rows["tarn"], queries) if tarn in engines else None
        summary[name] = {"setting": what, "builds": {n: s for n, (s, _) in builds.items()},
                         "tarn_visited": tarn.visited if tarn in engines else None,
                         "tarn_cpp_search": visits}
        return rows
    finally:
        if dpy is not None:
            dpy.close()
        if tarn is not None:
            path = tarn.path
            del tarn
            engines.clear()
            gc.collect()
            tn.destroy(path)
        shutil.rmtree(root, ignore_errors=True)


def reader_memory(n, ratios):
    """Resident memory of a fresh process around Reader::Open and 100
    searches over an n x 128 file, as fractions of the file size."""
    tool = built_tool("tarn_diskann_bench")
    if tool is None:
        print("\nreader memory skipped (tarn_diskann_bench not built)")
        return None
    root = tempfile.mkdtemp(prefix="tarn-bench-diskann-mem-")
    try:
        path = os.path.join(root, "mem.diskann")
        t0 = time.perf_counter()
        w = tool_json([tool, "--write", path, str(n), "128", str(R), str(pq_chunks(128))])
        print(f"\nreader memory: {n} x 128 file, R={R}, {w['chunks']} PQ chunks, written in "
              f"{time.perf_counter() - t0:.0f} s; its pages dropped from the page cache first")
        m = tool_json([tool, "--measure", path, "100", "300"])
    finally:
        shutil.rmtree(root, ignore_errors=True)
    size_kb = m["file_bytes"] / 1024
    base = m["before"]["rss_kb"]
    print(f"  file {m['file_bytes'] / 2**20:.0f} MiB; process RSS before open "
          f"{base / 1024:.1f} MiB")
    for stage, label, goal in (("open", "after Reader::Open", 0.15),
                               ("after", "after 100 searches (kc 40, list 300, W 2)", 0.3)):
        s = m[stage]
        grown = (s["rss_kb"] - base) / size_kb
        print(f"  {label:<42} RSS +{(s['rss_kb'] - base) / 1024:7.1f} MiB "
              f"(anon {s['anon_kb'] / 1024:.1f}, file {s['file_kb'] / 1024:.1f}, "
              f"mapping {s['mapping_kb'] / 1024:.1f}) = {grown:.3f}x the file (goal <= {goal})")
        ratios.append(ratio(f"DiskANN reader RSS {stage} / file size", grown, goal, "lower"))
    print(f"  {m['visited'] / m['queries']:.0f} nodes visited a search, "
          f"{m['search_seconds'] * 1e3 / m['queries']:.2f} ms a search (cold pages)")
    return m


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--sets", default="mix20k,mix100k,text20k")
    ap.add_argument("--nq", type=int, default=1000)
    ap.add_argument("--no-memory", action="store_true")
    ap.add_argument("--memory-n", type=int, default=1_000_000)
    args = ap.parse_args()
    if faiss is not None:
        faiss.omp_set_num_threads(1)
    print(f"DiskANN: R={R}, build L={BUILD_L}, PQ chunks dim/2, beam width {BEAM}, top-{TOPK}, "
          f"queries one per call on one thread")
    ratios, sweeps, summary = [], {}, {}
    for name in args.sets.split(","):
        sweeps[f"diskann_{name}"] = run_set(name, args.nq, ratios, summary)
    memory = None if args.no_memory else reader_memory(args.memory_n, ratios)
    record("diskann", {
        "setting": f"R={R}, L={BUILD_L}, PQ dim/2 bytes, {args.nq} queries, top-{TOPK}, 1 thread",
        "titles": {f"diskann_{n}": f"DiskANN {n}: {summary[n]['setting']}" for n in summary},
        "sweeps": sweeps, "ratios": ratios, "sets": summary, "reader_memory": memory})


if __name__ == "__main__":
    main()
