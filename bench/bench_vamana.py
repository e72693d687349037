"""Vamana build: the exact first pass against numpy computing the same distances.

The first pass of a Vamana build scores every ordered pair of vectors and keeps
each vector's max(L, R) nearest. On N = 100,000 clustered 128-d float32 vectors
(bench_ann's Gaussian mixture) it is timed alone with the tarn_vamana_bench
tool (all cores, worker pool; distances and the selection of the 100 nearest,
no prune) and set against numpy computing the same distance matrix in blocks
of 1,024 rows with its BLAS on the same cores (no selection at all):
- IP, the default metric, whose graph distance is 1 - cosine:
  1 - (Q @ X.T) / (|q| |x|);
- L2: |q|^2 + |x|^2 - 2 Q @ X.T.
The figure is pairs per second, N * (N - 1) for tarn, N^2 for numpy.

Then a whole create_index(VamanaIndexParam()) (R 64, L 100, alpha 1.2) runs on
the first BUILD_N vectors through the Python API, with the tool's split of the
same build into first pass with prunes, reverse edges and entry selection.

Usage: bench_vamana.py [N [BUILD_N]].
"""
import os
import shutil
import sys
import tempfile
import time

import numpy as np

import tarn_native as tn
from bench_ann import DIM, built_tool, mixture, tool_json
from plots import ratio, record

BLOCK = 1024
R, L = 64, 100
METRICS = [("IP", 2), ("L2", 1)]


def numpy_pairs_per_second(x, metric):
    """Pairs per second of numpy's blocked distance matrix, best of `reps` passes
    (fewer for large inputs, where one pass takes long)."""
    sq = np.einsum("ij,ij->i", x, x)
    root = np.sqrt(sq)
    n = len(x)
    best = float("inf")
    for _ in range(1 if n > 50_000 else 2):
        t0 = time.perf_counter()
        for s in range(0, n, BLOCK):
            q = x[s:s + BLOCK]
            if metric == "L2":
                d = sq[s:s + BLOCK, None] + sq[None, :] - 2.0 * (q @ x.T)
            else:
                d = 1.0 - (q @ x.T) / (root[s:s + BLOCK, None] * root[None, :])
            del d
        best = min(best, time.perf_counter() - t0)
    return n * n / best


def tarn_first_pass(tool, path, n, code):
    run = tool_json([tool, path, str(DIM), str(code), str(R), str(L)])
    assert run["n"] == n
    return run["pairs"] / run["seconds"], run


def build_through_python(base):
    root = tempfile.mkdtemp(prefix="tarn-vamana-")
    path = os.path.join(root, "col")
    try:
        schema = tn.CollectionSchema(
            "vam", vectors=[tn.VectorSchema("emb", tn.DataType.VECTOR_FP32, DIM)])
        col = tn.create_and_open(path, schema, durability_mode="manual")
        for i in range(0, len(base), 10_000):
            st = col.insert([tn.Doc(f"d{j}", vectors={"emb": base[j]})
                             for j in range(i, min(len(base), i + 10_000))])
            assert st.ok(), st.message
        t0 = time.perf_counter()
        col.create_index("emb", tn.VamanaIndexParam())
        secs = time.perf_counter() - t0
        del col
        return secs
    finally:
        tn.destroy(path)
        shutil.rmtree(root, ignore_errors=True)


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 100_000
    build_n = int(sys.argv[2]) if len(sys.argv) > 2 else 20_000
    tool = built_tool("tarn_vamana_bench")
    if tool is None:
        print("tarn_vamana_bench not built; run `make build` first")
        return 1
    x, _ = mixture(n, 0)
    threads = os.cpu_count()
    work = tempfile.mkdtemp(prefix="tarn-vamana-bench-")
    ratios = []
    try:
        path = os.path.join(work, "x.f32")
        x.tofile(path)
        print(f"first pass on {n} x {DIM} ({threads} cores): pairs per second")
        print(f"{'metric':>6} {'tarn':>12} {'numpy':>12} {'tarn/numpy':>11}")
        for name, code in METRICS:
            np_rate = numpy_pairs_per_second(x, name)
            tarn_rate, _ = tarn_first_pass(tool, path, n, code)
            r = tarn_rate / np_rate
            print(f"{name:>6} {tarn_rate:>12.3e} {np_rate:>12.3e} {r:>11.2f}")
            ratios.append(ratio(f"Vamana first pass {name} pairs/s vs numpy blocks", r,
                                0.7 if code == 2 else None, "higher"))

        small = np.ascontiguousarray(x[:build_n])
        small_path = os.path.join(work, "small.f32")
        small.tofile(small_path)
        secs = build_through_python(small)
        split = tool_json([tool, small_path, str(DIM), "2", str(R), str(L), "--build"])
        print(f"\nwhole build on {build_n} vectors, IP, R={R}, L={L}, alpha 1.2: "
              f"create_index {secs:.2f} s")
        print(f"  tool: first pass with prunes {split['first_pass_seconds']:.2f} s, "
              f"reverse edges {split['second_pass_seconds']:.2f} s, "
              f"entries {split['entries_seconds']:.2f} s ({split['edges']} edges)")
        record("vamana", {"setting": f"first pass N={n}, d={DIM}, R={R}, L={L}, "
                                     f"{threads} cores; build N={build_n}",
                          "ratios": ratios})
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
