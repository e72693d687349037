"""diskannpy as a benchmark peer, run under its own CPython 3.11 virtual
environment (diskannpy ships wheels for 3.11 only) and driven by
bench_diskann.py over a pipe.

Requests arrive on stdin and answers leave on the original stdout, one JSON
object a line; the library's own log lines are sent to stderr so they never
mix with the answers. Vectors travel as .npy files.

    {"cmd": "build", "data": X.npy, "dir": D, "metric": "l2", "R": 64,
     "L": 100, "pq_bytes": 64, "threads": 2}
        -> {"seconds", "pq_bytes": the chunk count the index holds,
            "search_memory_maximum"}
    {"cmd": "load", "dir": D, "threads": 2, "cache": n}  -> {"seconds"}
    {"cmd": "queries", "path": Q.npy}                     -> {"count"}
    {"cmd": "search", "complexity": L, "k": 10, "beam_width": 2,
     "warmup": 20, "out": IDS.npy}
        -> {"seconds"}: every query once, one per call, from this thread;
           the ids (nq x k, int64) are written to IDS.npy
    {"cmd": "quit"}
Any failure answers {"error": text}.
"""
import json
import os
import sys
import time
import traceback

import numpy as np

# Keep the protocol on a private copy of stdout; fd 1 becomes stderr.
_proto = os.fdopen(os.dup(1), "w", buffering=1)
os.dup2(2, 1)
sys.stdout = sys.stderr

import diskannpy  # noqa: E402  (after the redirection: it logs on load)

_GIB = 1 << 30


def pq_bytes_of(directory):
    """Chunk count of the built index: the second int32 of its PQ code file."""
    head = np.fromfile(os.path.join(directory, "ann_pq_compressed.bin"), dtype=np.int32, count=2)
    return int(head[1])


class Runner:
    def __init__(self):
        self.index = None
        self.queries = None

    def build(self, req):
        data = np.load(req["data"], mmap_mode="r")
        data = np.ascontiguousarray(data, dtype=np.float32)
        os.makedirs(req["dir"], exist_ok=True)
        # The PQ chunk count is the search memory budget over n bytes,
        # rounded down; half a byte per vector of slack keeps float
        # rounding from losing a chunk.
        smm = (req["pq_bytes"] + 0.5) * len(data) / _GIB
        t0 = time.perf_counter()
        diskannpy.build_disk_index(
            data, req["metric"], req["dir"], complexity=req["L"], graph_degree=req["R"],
            search_memory_maximum=smm, build_memory_maximum=req.get("build_gb", 8.0),
            num_threads=req["threads"], pq_disk_bytes=0)
        secs = time.perf_counter() - t0
        return {"seconds": secs, "pq_bytes": pq_bytes_of(req["dir"]),
                "search_memory_maximum": smm}

    def load(self, req):
        t0 = time.perf_counter()
        self.index = diskannpy.StaticDiskIndex(
            req["dir"], num_threads=req["threads"], num_nodes_to_cache=req["cache"])
        return {"seconds": time.perf_counter() - t0}

    def set_queries(self, req):
        self.queries = np.ascontiguousarray(np.load(req["path"]), dtype=np.float32)
        return {"count": len(self.queries)}

    def search(self, req):
        index, qs = self.index, self.queries
        k, lq, w = req["k"], req["complexity"], req.get("beam_width", 2)
        for q in qs[:req.get("warmup", 20)]:
            index.search(q, k, lq, w)
        out = np.empty((len(qs), k), dtype=np.int64)
        t0 = time.perf_counter()
        for i, q in enumerate(qs):
            out[i] = index.search(q, k, lq, w).identifiers
        secs = time.perf_counter() - t0
        np.save(req["out"], out)
        return {"seconds": secs}


def main():
    runner = Runner()
    handlers = {"build": runner.build, "load": runner.load, "queries": runner.set_queries,
                "search": runner.search}
    _proto.write(json.dumps({"ready": diskannpy.__version__
                             if hasattr(diskannpy, "__version__") else "?"}) + "\n")
    for line in sys.stdin:
        req = json.loads(line)
        if req["cmd"] == "quit":
            break
        try:
            answer = handlers[req["cmd"]](req)
        except Exception as e:  # reported to the driver, which decides
            traceback.print_exc()
            answer = {"error": f"{type(e).__name__}: {e}"}
        _proto.write(json.dumps(answer) + "\n")


if __name__ == "__main__":
    main()
