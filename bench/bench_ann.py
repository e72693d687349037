"""Approximate search: tarn's HNSW and IVF indexes against hnswlib, faiss and usearch.

On N = 100,000 clustered 128-d float32 vectors (a fixed-seed Gaussian mixture)
with 1,000 held-out queries from the same mixture and exact top-10 ground truth
(numpy), everything single-threaded and under L2:
- HNSW build time: tarn create_index(HnswIndexParam(m=16)) beside hnswlib
  (M=16, ef_construction=200), faiss IndexHNSWFlat(d, 16) and usearch
  (connectivity 16, expansion_add 200);
- recall@10 and queries per second over a sweep of ef for each, queries issued
  one by one from Python, and the QPS each reaches at recall 0.90 and 0.95
  (linear interpolation between the two sweep points around the target);
- IVF training time and recall/QPS over a sweep of nprobe, beside faiss
  IndexIVFFlat with the same n_list and the same number of k-means rounds
  (QPS from the searching thread's CPU time, which leaves out the turns the
  other processes of a shared machine take on the cores),
  and the time per probed candidate of each: a query's time over the
  candidates it probed (tarn's from the collection statistics, faiss's from
  indexIVF_stats.ndis), and the slope of query time against candidates
  across the sweep, which leaves out what a query costs whatever it probes;
- the same IVF comparison on text embeddings: the 20,000 x 384 unit-length
  LSA embeddings of paragraphs of the standard library's sources that
  bench_diskann.py builds (its text20k set), n_list = sqrt(20,000) = 141, tarn
  ranking by COSINE and faiss by L2, which ranks unit vectors alike;
- the time to reopen the HNSW-indexed collection (reload=True) and the size of
  its schema.json, which carries the graph.

Usage: bench_ann.py [--ivf-only] [N [NQ]]. N and NQ give a quicker run on fewer
vectors; --ivf-only runs the two IVF comparisons alone and records nothing. A
peer library that is not installed has its rows skipped.
"""
import gc
import math
import os
import shutil
import sys
import tempfile
import time

import numpy as np

import tarn_native as tn
from plots import ratio, record

try:
    import faiss
except ImportError:
    faiss = None
try:
    import hnswlib
except ImportError:
    hnswlib = None
try:
    from usearch.index import Index as UsearchIndex
except ImportError:
    UsearchIndex = None

DIM = 128
TOPK = 10
CLUSTERS = 100
SEED = 20240607
HNSW_M = 16
PEER_EF_CONSTRUCTION = 200
EF_SWEEP = [10, 16, 24, 32, 48, 64, 96, 128, 192, 256, 384, 512, 768, 1024]
NPROBE_SWEEP = [1, 2, 4, 8, 16, 32, 64]
N_ITERS = 10
TARGETS = (0.90, 0.95)


# ---- data -------------------------------------------------------------------

def mixture(n, nq):
    """n base vectors and nq held-out queries drawn from one Gaussian mixture
    whose clusters differ in spread, so that neither cluster membership alone
    nor a flat cloud decides the neighbours."""
    rng = np.random.default_rng(SEED)
    centres = rng.standard_normal((CLUSTERS, DIM)).astype(np.float32) * 3.0
    spread = rng.uniform(0.5, 1.5, CLUSTERS).astype(np.float32)
    label = rng.integers(0, CLUSTERS, n + nq)
    x = centres[label] + rng.standard_normal((n + nq, DIM)).astype(np.float32) * spread[label, None]
    x = np.ascontiguousarray(x, dtype=np.float32)
    return x[:n], x[n:]


def ground_truth(base, queries, k=TOPK, block=100):
    """Exact L2 top-k ids, nearest first (ties by id)."""
    norms = (base.astype(np.float64) ** 2).sum(axis=1)
    out = np.empty((len(queries), k), dtype=np.int64)
    for s in range(0, len(queries), block):
        q = queries[s:s + block].astype(np.float64)
        d = norms[None, :] - 2.0 * (q @ base.astype(np.float64).T)
        part = np.argpartition(d, k, axis=1)[:, :k]
        for r in range(len(q)):
            cand = part[r]
            order = np.lexsort((cand, d[r, cand]))
            out[s + r] = cand[order]
    return out


def recall_at_k(found, truth):
    hits = sum(len(set(f) & set(t.tolist())) for f, t in zip(found, truth))
    return hits / (len(truth) * truth.shape[1])


def qps_at(sweep, target):
    """(QPS at the target recall, whether it is only a lower bound): linear in
    recall between the two sweep points around the target; the first point's
    QPS, as a bound, when even the narrowest search reaches it; (None, False)
    when the sweep never does."""
    pts = sorted(sweep, key=lambda p: p[0])  # by breadth
    if pts and pts[0][1] >= target:
        return pts[0][2], True
    for (_, r0, q0), (_, r1, q1) in zip(pts, pts[1:]):
        if r0 < target <= r1:
            return q0 + (q1 - q0) * (target - r0) / (r1 - r0), False
    return None, False


# ---- engines ----------------------------------------------------------------

def ids_of(docs):
    return [int(d.id[1:]) for d in docs]


class Tarn:
    name = "tarn"

    def __init__(self, root, base, name="ann"):
        self.path = os.path.join(root, name)
        schema = tn.CollectionSchema(
            name, vectors=[tn.VectorSchema("emb", tn.DataType.VECTOR_FP32, base.shape[1])])
        self.col = tn.create_and_open(self.path, schema, durability_mode="manual")
        t0 = time.perf_counter()
        step = 10_000
        for i in range(0, len(base), step):
            st = self.col.insert([tn.Doc(f"d{j}", vectors={"emb": base[j]})
                                  for j in range(i, min(len(base), i + step))])
            assert st.ok(), st.message
        self.col.flush()
        self.insert_seconds = time.perf_counter() - t0
        self.base = base

    def build_hnsw(self):
        t0 = time.perf_counter()
        self.col.create_index("emb", tn.HnswIndexParam(metric_type=tn.MetricType.L2, m=HNSW_M))
        return time.perf_counter() - t0

    def build_ivf(self, n_list, metric=tn.MetricType.L2):
        t0 = time.perf_counter()
        self.col.create_index("emb", tn.IVFIndexParam(metric_type=metric, n_list=n_list,
                                                      n_iters=N_ITERS))
        return time.perf_counter() - t0

    def candidates_scanned(self):
        return self.col.stats.ann_candidates_scanned_total

    def hnsw_search(self, ef):
        col, param = self.col, tn.HnswQueryParam(ef=ef)
        return lambda q: ids_of(col.query(tn.Query("emb", vector=q, param=param), topk=TOPK))

    def ivf_search(self, nprobe):
        col, param = self.col, tn.IVFQueryParam(nprobe=nprobe)
        return lambda q: ids_of(col.query(tn.Query("emb", vector=q, param=param), topk=TOPK))

    def reopen(self):
        """Seconds to load the collection from its directory, and schema.json's size."""
        del self.col
        gc.collect()
        t0 = time.perf_counter()
        self.col = tn.open(self.path, reload=True, durability_mode="manual")
        took = time.perf_counter() - t0
        return took, os.path.getsize(os.path.join(self.path, "schema.json"))


class Hnswlib:
    name = "hnswlib"
    setting = f"M={HNSW_M}, ef_construction={PEER_EF_CONSTRUCTION}"

    def build(self, base):
        t0 = time.perf_counter()
        self.index = hnswlib.Index(space="l2", dim=base.shape[1])
        self.index.init_index(max_elements=len(base), ef_construction=PEER_EF_CONSTRUCTION,
                              M=HNSW_M, random_seed=SEED)
        self.index.set_num_threads(1)
        self.index.add_items(base, np.arange(len(base)), num_threads=1)
        return time.perf_counter() - t0

    def search(self, ef):
        index = self.index
        index.set_ef(max(ef, TOPK))
        return lambda q: index.knn_query(q, k=TOPK, num_threads=1)[0][0].tolist()


class FaissHnsw:
    name = "faiss"
    setting = f"IndexHNSWFlat(d, {HNSW_M}), efConstruction=40 (its default)"

    def build(self, base):
        t0 = time.perf_counter()
        self.index = faiss.IndexHNSWFlat(base.shape[1], HNSW_M)
        self.index.add(base)
        return time.perf_counter() - t0

    def search(self, ef):
        index = self.index
        index.hnsw.efSearch = ef
        return lambda q: index.search(q.reshape(1, -1), TOPK)[1][0].tolist()


class Usearch:
    name = "usearch"
    setting = f"connectivity={HNSW_M}, expansion_add={PEER_EF_CONSTRUCTION}"

    def build(self, base):
        t0 = time.perf_counter()
        self.index = UsearchIndex(ndim=base.shape[1], metric="l2sq", dtype="f32",
                                  connectivity=HNSW_M, expansion_add=PEER_EF_CONSTRUCTION)
        self.index.add(np.arange(len(base)), base, threads=1)
        return time.perf_counter() - t0

    def search(self, ef):
        index = self.index
        index.expansion_search = ef
        return lambda q: index.search(q, TOPK, threads=1).keys.tolist()


# ---- report -----------------------------------------------------------------

def fmt(x, spec=".0f"):
    return "n/a" if x is None else format(x, spec)


def sweep(search_for, values, queries, truth, repeat=3, clock=time.perf_counter):
    """Rows (value, recall, QPS) per system, from {name: search_for}. At each
    value the systems take turns, pass after pass, and each keeps its best
    pass: a disturbed spell on this shared machine lasts seconds, and would
    otherwise fall on one system's whole sweep. `clock` times a pass."""
    rows = {name: [] for name in search_for}
    for v in values:
        searches = {name: make(v) for name, make in search_for.items()}
        for search in searches.values():
            for q in queries[:20]:  # warm up
                search(q)
        best = dict.fromkeys(searches, math.inf)
        found = {}
        for _ in range(repeat):
            for name, search in searches.items():
                t0 = clock()
                found[name] = [search(q) for q in queries]
                best[name] = min(best[name], clock() - t0)
        for name in searches:
            rows[name].append((v, recall_at_k(found[name], truth), len(queries) / best[name]))
    return rows


def print_sweeps(label, sweeps):
    names = list(sweeps)
    print(f"\nrecall@{TOPK} / QPS over {label} (one query per call, 1 thread)")
    print(f"{label:>7}" + "".join(f" {n + ' rec':>13} {n + ' QPS':>13}" for n in names))
    values = sorted({v for rows in sweeps.values() for v, _, _ in rows})
    for v in values:
        line = f"{v:>7}"
        for n in names:
            row = next((r for r in sweeps[n] if r[0] == v), None)
            line += (f" {row[1]:>13.4f} {row[2]:>13.0f}" if row else f" {'':>13} {'':>13}")
        print(line)


def print_targets(sweeps, family, ratios):
    """QPS at each target recall, and tarn's QPS divided by the peer's (a
    '>=' marks a bound: the narrowest search already beat the target); the
    ratios are added to `ratios` for the plots."""
    mine = {t: qps_at(sweeps["tarn"], t)[0] for t in TARGETS}
    print(f"\nQPS at equal recall{'':>2}" +
          "".join(f" {'QPS@' + format(t, '.2f'):>10} {'tarn/it':>8}" for t in TARGETS) +
          "  (tarn/it: tarn's QPS over the peer's)")
    for n, rows in sweeps.items():
        line = f"{n:>19}"
        for t in TARGETS:
            q, bound = qps_at(rows, t)
            r = mine[t] / q if (q and mine[t]) else None
            line += f" {('>=' if bound else '') + fmt(q):>10} {fmt(r, '.2f'):>8}"
            if n != "tarn":
                ratios.append(ratio(f"{family} QPS@{t:.2f} vs {n}", r, None, "higher"))
        print(line)


def peer(cls, module):
    if module is None:
        print(f"  {cls.name}: not installed, rows skipped")
        return None
    return cls()


def built_tool(name):
    """A C++ benchmark tool: the Release one built with the module by
    `make build`, else the newest other build."""
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    release = os.path.join(root, "build", "py", name)
    if os.path.exists(release):
        return release
    build = os.path.join(root, "build")
    found = []
    if os.path.isdir(build):
        found = [os.path.join(build, d, name) for d in os.listdir(build)]
    found = [f for f in found if os.path.exists(f)]
    return max(found, key=os.path.getmtime) if found else None


def tool_json(args):
    """The JSON line a tool prints last."""
    import json
    import subprocess
    out = subprocess.run(args, check=True, capture_output=True, text=True).stdout
    return json.loads(out.strip().splitlines()[-1])


def per_visit(tarn, queries, ratios, ef=80):
    """Graph search time per visited node: tarn's searches in C++ (the tool
    counts the nodes each search scored) against faiss IndexHNSWFlat's time
    per distance computation (hnsw_stats.ndis), both on one thread."""
    tool = built_tool("tarn_graph_bench")
    if tool is None or faiss is None:
        print("\nper-visit comparison skipped (tarn_graph_bench or faiss missing)")
        return
    qfile = os.path.join(os.path.dirname(tarn.path), "queries.f32")
    np.ascontiguousarray(queries, dtype=np.float32).tofile(qfile)
    index = faiss.IndexHNSWFlat(DIM, HNSW_M)
    index.add(tarn.base)
    index.hnsw.efSearch = ef
    index.search(queries[:20], TOPK)  # warm up
    # Best of three passes each, alternating, so that a moment of load on
    # the machine decides neither side.
    t, f_ns = None, float("inf")
    for _ in range(3):
        run = tool_json([tool, tarn.path, "emb", qfile, str(DIM), str(ef), str(TOPK)])
        if t is None or run["ns_per_visit"] < t["ns_per_visit"]:
            t = run
        faiss.cvar.hnsw_stats.reset()
        t0 = time.perf_counter()
        index.search(queries, TOPK)
        pass_secs = time.perf_counter() - t0
        pass_ndis = faiss.cvar.hnsw_stats.ndis
        if pass_secs * 1e9 / max(pass_ndis, 1) < f_ns:
            secs, ndis = pass_secs, pass_ndis
            f_ns = secs * 1e9 / max(ndis, 1)
    print(f"\ngraph search cost per visited node at ef {ef} (one thread, C++ loops):\n"
          f"  tarn  {t['ns_per_visit']:7.1f} ns/visit  ({t['visits'] / t['queries']:.0f} visits/query,"
          f" {t['seconds'] * 1e6 / t['queries']:.0f} us/query)\n"
          f"  faiss {f_ns:7.1f} ns/distance ({ndis / len(queries):.0f} distances/query,"
          f" {secs * 1e6 / len(queries):.0f} us/query)\n"
          f"  ratio {t['ns_per_visit'] / f_ns:.2f} (goal <= 1.5)")
    ratios.append(ratio("graph search time per visit vs faiss per distance",
                        t["ns_per_visit"] / f_ns, 1.5, "lower"))
    b = tool_json([tool, "--build", tarn.path, "emb", str(HNSW_M)])
    print(f"  tarn HNSW build alone (no checkpoint): {b['build_seconds']:.2f} s")
    return b["build_seconds"]


# ---- IVF --------------------------------------------------------------------

def resident_bytes():
    with open("/proc/self/statm", encoding="ascii") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


class FaissIvf:
    """faiss IndexIVFFlat trained as tarn trains: on every vector, N_ITERS rounds."""
    name = "faiss"

    def __init__(self, base, n_list):
        t0 = time.perf_counter()
        self.quantizer = faiss.IndexFlatL2(base.shape[1])
        self.index = faiss.IndexIVFFlat(self.quantizer, base.shape[1], n_list)
        self.index.cp.niter = N_ITERS
        self.index.cp.max_points_per_centroid = len(base)  # train on every vector, as tarn does
        self.index.train(base)
        self.index.add(base)
        self.build_seconds = time.perf_counter() - t0

    def search(self, nprobe):
        index = self.index
        index.nprobe = nprobe
        return lambda q: index.search(q.reshape(1, -1), TOPK)[1][0].tolist()

    @staticmethod
    def candidates_scanned():
        return faiss.cvar.indexIVF_stats.ndis


def count_candidates(systems, values, queries):
    """Probed candidates per query, {name: {value: count}}, from one untimed
    pass per system and value. systems: {name: (make_search, counter)}."""
    out = {name: {} for name in systems}
    for v in values:
        for name, (make, counter) in systems.items():
            search = make(v)
            before = counter()
            for q in queries:
                search(q)
            out[name][v] = (counter() - before) / len(queries)
    return out


def per_candidate(sweeps, counts, family, ratios):
    """Each system's time per probed candidate at every nprobe (the best
    pass's time per query over its candidates), and the slope of query time
    against candidates over the sweep (least squares), which leaves out what
    a query costs whatever it probes (the call, the centroid distances, the
    results). tarn's slope over each peer's goes to `ratios`."""
    names = list(sweeps)
    print(f"\n{family} time per probed candidate (1 thread; query time / candidates probed)")
    print(f"{'nprobe':>7}" + "".join(f" {n + ' cand':>13} {n + ' ns':>10}" for n in names))
    for v in NPROBE_SWEEP:
        line = f"{v:>7}"
        for n in names:
            qps = next(r[2] for r in sweeps[n] if r[0] == v)
            c = counts[n][v]
            line += f" {c:>13.0f} {1e9 / qps / c if c else math.nan:>10.1f}"
        print(line)
    slopes = {}
    for n in names:
        xs = [counts[n][v] for v, _, _ in sweeps[n]]
        ys = [1.0 / qps for _, _, qps in sweeps[n]]
        slopes[n] = float(np.polyfit(xs, ys, 1)[0]) * 1e9
    print("  slope of query time against candidates: " +
          ", ".join(f"{n} {slopes[n]:.1f} ns" for n in names))
    for n in names[1:]:
        r = slopes["tarn"] / slopes[n] if slopes[n] > 0 else None
        print(f"  tarn/{n}: {fmt(r, '.2f')}")
        ratios.append(ratio(f"{family} time per probed candidate vs {n}", r, None, "lower"))


def ivf_compare(family, tarn, base, queries, truth, n_list, metric, ratios):
    """tarn's IVF index beside faiss IndexIVFFlat: training time, the nprobe
    sweep, QPS at the target recalls and the time per probed candidate.
    Returns the sweeps."""
    # The memory the index adds: an index already on the column goes first.
    tarn.col.drop_index("emb")
    gc.collect()
    before = resident_bytes()
    builds = {"tarn": tarn.build_ivf(n_list, metric)}
    grown = resident_bytes() - before
    systems = {"tarn": (tarn.ivf_search, tarn.candidates_scanned)}
    if faiss is not None:
        peer_ivf = FaissIvf(base, n_list)
        builds["faiss"] = peer_ivf.build_seconds
        systems["faiss"] = (peer_ivf.search, peer_ivf.candidates_scanned)
    else:
        print("  faiss: not installed, IVF rows skipped")
    # Five passes, each timed by the CPU time of this thread, which both
    # systems search on: an IVF pass lasts a fraction of a second, and on
    # this shared machine the other processes' turns on the cores would
    # otherwise decide it.
    sweeps = sweep({n: make for n, (make, _) in systems.items()}, NPROBE_SWEEP, queries, truth,
                   repeat=5, clock=time.thread_time)
    print(f"\n{family} training and assignment: n_list={n_list}, {N_ITERS} rounds over all "
          f"vectors, 1 thread")
    print(f"{'':>21} {'seconds':>9} {'tarn/it':>8}  (tarn's time over the peer's)")
    for name, secs in builds.items():
        print(f"{name:>21} {secs:>9.2f} {builds['tarn'] / secs:>8.2f}")
    print_sweeps("nprobe", sweeps)
    ratios += [ratio(f"{family} training time vs {name}", builds["tarn"] / secs, None, "lower")
               for name, secs in builds.items() if name != "tarn"]
    print_targets(sweeps, family, ratios)
    per_candidate(sweeps, count_candidates(systems, NPROBE_SWEEP, queries), family, ratios)
    stats = tarn.col.stats
    print(f"\ntarn {family}: {stats.ivf_centroid_count} centroids, {stats.ivf_posting_count} "
          f"postings; {stats.ann_ivf_query_count} IVF searches")
    # The probe reads a copy of the posted vectors laid out list after list:
    # one row per posted document and a 4-byte row number per document.
    copy = stats.ivf_posting_count * base.shape[1] * 4 + stats.doc_count * 4
    print(f"  memory: the vectors' raw {base.nbytes / 2**20:.1f} MiB; their copy in list order "
          f"{copy / 2**20:.1f} MiB; resident memory added by create_index {grown / 2**20:.1f} MiB "
          f"(build leftovers the allocator keeps included)")
    return sweeps


TEXT_N = 20_000


def ivf_text(root, nq, ratios):
    """The IVF comparison on bench_diskann.py's text embeddings; returns the
    sweeps."""
    from bench_diskann import text_embeddings  # it imports this module
    t0 = time.perf_counter()
    base, queries = text_embeddings(TEXT_N, nq)
    truth = ground_truth(base, queries)
    print(f"\ntext20k: {TEXT_N} x {base.shape[1]} LSA text embeddings, unit length, {nq} "
          f"queries, COSINE (faiss: L2); data and ground truth {time.perf_counter() - t0:.1f} s")
    tarn = Tarn(root, base, "text")
    try:
        return ivf_compare("IVF text20k", tarn, base, queries, truth,
                           round(math.sqrt(TEXT_N)), tn.MetricType.COSINE, ratios)
    finally:
        path = tarn.path
        del tarn
        gc.collect()
        tn.destroy(path)


# ---- main ---------------------------------------------------------------------

def hnsw_part(tarn, base, queries, truth, ratios):
    """HNSW builds, sweeps, targets and the per-visit cost; returns the sweeps."""
    peers = [p for p in (peer(Hnswlib, hnswlib), peer(FaissHnsw, faiss),
                         peer(Usearch, UsearchIndex)) if p is not None]
    builds = {"tarn": (tarn.build_hnsw(), f"HnswIndexParam(m={HNSW_M}) (construction "
                                          f"breadth max(m, 16) = {max(HNSW_M, 16)})")}
    for p in peers:
        try:
            builds[p.name] = (p.build(base), p.setting)
        except Exception as e:  # a broken peer loses its rows, not the run
            print(f"  {p.name}: build failed ({e}), rows skipped")
    peers = [p for p in peers if p.name in builds]
    print(f"\nHNSW build (1 thread) {'seconds':>9} {'tarn/it':>8}  setting "
          f"(tarn/it: tarn's time over the peer's)")
    for name, (secs, setting) in builds.items():
        print(f"{name:>21} {secs:>9.2f} {builds['tarn'][0] / secs:>8.2f}  {setting}")

    sweeps = sweep({"tarn": tarn.hnsw_search, **{p.name: p.search for p in peers}},
                   EF_SWEEP, queries, truth)
    print_sweeps("ef", sweeps)
    ratios += [ratio(f"HNSW build time vs {name}", builds["tarn"][0] / secs, None, "lower")
               for name, (secs, _) in builds.items() if name != "tarn"]
    print_targets(sweeps, "HNSW", ratios)
    build_alone = per_visit(tarn, queries, ratios)
    if build_alone:
        # Two separate runs: on a loaded machine the build alone can
        # come out longer than the create_index that included it.
        print(f"  tarn create_index {builds['tarn'][0]:.2f} s including its checkpoint;"
              f" the build alone, in a separate run, {build_alone:.2f} s")
    stats = tarn.col.stats
    print(f"\ntarn graph: {stats.hnsw_graph_node_count} nodes, {stats.hnsw_graph_edge_count} "
          f"edges; {stats.ann_hnsw_query_count} graph searches, "
          f"{stats.ann_linear_query_count} exhaustive")
    peers.clear()  # their indexes hold memory the IVF part can use
    gc.collect()
    return sweeps


def main():
    args = [a for a in sys.argv[1:] if not a.startswith("--")]
    ivf_only = "--ivf-only" in sys.argv[1:]
    n = int(args[0]) if len(args) > 0 else 100_000
    nq = int(args[1]) if len(args) > 1 else min(1000, max(100, n // 10))
    n_list = max(2, round(math.sqrt(n)))
    if faiss is not None:
        faiss.omp_set_num_threads(1)
    print(f"N={n} base vectors, {nq} held-out queries, d={DIM}, {CLUSTERS} clusters, L2, "
          f"top-{TOPK}, single-threaded")
    t0 = time.perf_counter()
    base, queries = mixture(n, nq)
    truth = ground_truth(base, queries)
    print(f"data and exact ground truth: {time.perf_counter() - t0:.1f} s")

    root = tempfile.mkdtemp(prefix="tarn-bench-ann-")
    tarn = None
    try:
        tarn = Tarn(root, base)
        print(f"tarn insert of {n} documents: {tarn.insert_seconds:.1f} s (not part of the build)")
        ratios = []
        if not ivf_only:
            sweeps = hnsw_part(tarn, base, queries, truth, ratios)
            # -- reopen with the graph in schema.json
            secs, size = tarn.reopen()
            print(f"\nreopen of the HNSW-indexed collection (reload=True): {secs:.2f} s; "
                  f"schema.json {size / 1e6:.1f} MB")

        ivf_sweeps = ivf_compare("IVF", tarn, base, queries, truth, n_list, tn.MetricType.L2,
                                 ratios)
        text_sweeps = ivf_text(root, nq, ratios)
        if ivf_only:
            print("\n--ivf-only: nothing recorded")
            return
        record("ann", {"setting": f"N={n}, {nq} queries, d={DIM}, L2, top-{TOPK}, 1 thread",
                       "sweeps": {"hnsw": sweeps, "ivf": ivf_sweeps, "ivf_text20k": text_sweeps},
                       "titles": {"ivf_text20k": f"IVF on text20k ({TEXT_N} x 384 LSA text "
                                                 f"embeddings, COSINE), {nq} queries"},
                       "ratios": ratios})
    finally:
        if tarn is not None:
            path = tarn.path
            del tarn
            gc.collect()
            tn.destroy(path)
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
