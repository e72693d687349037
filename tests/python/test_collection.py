"""The Collection handle through Python: document writes and reads, read-only
handles, destroy, threads sharing one handle, and handles in two processes."""
import gc
import json
import os
import re
import subprocess
import sys
import threading
import time

import pytest

import tarn_native as tn

RO = tn.CollectionOption(read_only=True)


def ids_of(col, ids):
    return sorted(col.fetch(ids))


def test_write_methods(col, make_docs):
    assert col.insert(make_docs("d", 3)).ok()
    assert col.count() == 3

    # upsert replaces the whole document and appends new ids
    st = col.upsert([tn.Doc("d1", fields={"title": "new"}), tn.Doc("e", fields={"n": 9})])
    assert st.ok() and col.count() == 4
    d1 = col.get("d1")
    assert d1.fields == {"title": "new"} and d1.vectors == {}

    # update sets only what it names, keeps the rest, skips unknown ids
    assert col.update([tn.Doc("d2", score=0.5, fields={"n": None}),
                       tn.Doc("ghost", fields={"n": 1})]).ok()
    d2 = col.get("d2")
    assert d2.fields == {"title": "t2", "n": None} and d2.score == 0.5
    assert d2.vectors == {"emb": [2.0, 1.0, 2.0, 3.0]}
    assert col.get("ghost") is None

    # insert never looks up: a repeated id gives two documents
    assert col.insert([tn.Doc("d0", fields={"title": "second"})]).ok()
    assert col.count() == 5 and col.get("d0").fields["title"] == "t0"

    assert col.delete(["d0", "e", "never"]).ok()
    assert col.count() == 2 and ids_of(col, ["d0", "d1", "d2", "e"]) == ["d1", "d2"]


def test_dimension_check_refuses_the_whole_batch(col, make_docs):
    bad = make_docs("a", 2) + [tn.Doc("bad", vectors={"emb": [1.0, 2.0, 3.0]})]
    for write in (col.insert, col.upsert, col.update):
        st = write(bad)
        assert st.code == 3
        assert "vector dimension mismatch for doc 'bad' field 'emb': expected 4, got 3" in st.message
    assert col.count() == 0


def test_get_and_fetch(col, make_docs):
    assert col.insert(make_docs("d", 3)).ok()
    assert col.get("missing") is None
    d = col.get("d1")
    assert (d.id, d.fields, d.vectors) == ("d1", {"title": "t1", "n": 1},
                                         {"emb": [1.0, 1.0, 2.0, 3.0]})

    got = col.fetch(["d2", "zz", "d2", "d0"])
    assert sorted(got) == ["d0", "d2"]
    assert all(isinstance(v, tn.Doc) and v.id == k for k, v in got.items())
    assert got["d2"].vectors == {"emb": [2.0, 1.0, 2.0, 3.0]}  # vectors by default

    got = col.fetch(["d1"], output_fields=["n", "nope"], include_vector=False)
    assert (got["d1"].fields, got["d1"].vectors) == ({"n": 1}, {})
    assert col.fetch(["d1"], output_fields=[])["d1"].fields == {}
    assert col.fetch(["x", "y"]) == {}
    assert col.fetch([]) == {}


def test_properties(col, col_path):
    assert col.path == col_path
    s = col.schema
    assert isinstance(s, tn.CollectionSchema) and s is not col.schema
    assert [f.name for f in s.fields] == ["title", "n"]
    assert [(v.name, v.dimension) for v in s.vectors] == [("emb", 4)]
    o = col.option
    assert isinstance(o, tn.CollectionOption) and not o.read_only
    for name in ("path", "schema", "option"):
        with pytest.raises(AttributeError):
            setattr(col, name, None)


def test_read_only_handle(col, col_path, make_docs):
    assert col.insert(make_docs("d", 2)).ok()
    ro = tn.open(col_path, RO)
    assert ro.count() == 2

    for st in (ro.insert(make_docs("x", 1)), ro.upsert(make_docs("d", 1)),
               ro.update([tn.Doc("d0", fields={"n": 7})]), ro.delete(["d0"])):
        assert (st.code, st.message) == (3, "ValueError: collection is read-only")
    with pytest.raises(ValueError, match="^collection is read-only$"):
        ro.flush()
    # the dimension check runs before the read-only check
    st = ro.insert([tn.Doc("bad", vectors={"emb": [1.0]})])
    assert st.code == 3 and "vector dimension mismatch" in st.message
    assert ro.count() == 2 and ro.get("d0").fields["n"] == 0

    # the writable handle keeps writing into the engine both share
    assert col.insert(make_docs("w", 1)).ok()
    assert ro.count() == 3 and ro.get("w0") is not None


def test_writable_open_refused_while_read_only_handle_lives(col_path, schema):
    tn.create_and_open(col_path, schema)
    gc.collect()
    ro = tn.open(col_path, RO)
    assert ro.option.read_only
    with pytest.raises(ValueError, match="already open as read-only in this process"):
        tn.open(col_path)
    del ro
    gc.collect()
    assert tn.open(col_path).count() == 0


def test_writes_survive_reopen(col_path, schema, make_docs):
    col = tn.create_and_open(col_path, schema)
    assert col.insert(make_docs("d", 5)).ok()
    assert col.delete(["d3"]).ok()
    del col
    gc.collect()
    again = tn.open(col_path, reload=True)  # from the files, not the cached engine
    assert again.count() == 4 and ids_of(again, ["d3", "d4"]) == ["d4"]


def test_destroyed_handle_reads_from_memory_and_refuses_writes(col, col_path, make_docs):
    assert col.insert(make_docs("d", 2)).ok()
    col.destroy()
    assert not os.path.exists(col_path)
    assert col.count() == 2 and col.get("d1") is not None
    gone = f"collection at {col_path} has been destroyed"
    st = col.insert(make_docs("x", 1))
    assert (st.code, st.message) == (8, f"RuntimeError: {gone}")
    with pytest.raises(RuntimeError, match=f"^{re.escape(gone)}$"):
        col.flush()
    assert not os.path.exists(col_path)  # nothing recreated the directory
    assert col.destroy_status().ok()


# ---- threads ----------------------------------------------------------------

def test_threads_share_one_handle(col_path, schema, make_docs):
    col = tn.create_and_open(col_path, schema)
    writers, batches, per_batch = 4, 30, 10
    errors = []
    done = threading.Event()

    def write(w):
        try:
            for b in range(batches):
                docs = make_docs(f"w{w}-b{b}-", per_batch)
                st = col.insert(docs) if b % 2 else col.upsert(docs)
                assert st.ok(), st.message
        except BaseException as e:  # reported below
            errors.append(e)

    def read():
        try:
            last = 0
            while not done.is_set():
                n = col.count()
                assert n >= last  # only additions happen
                last = n
                col.get("w0-b0-0")
                col.fetch(["w1-b1-1", "w2-b2-2"])
        except BaseException as e:
            errors.append(e)

    threads = [threading.Thread(target=write, args=(w,)) for w in range(writers)]
    readers = [threading.Thread(target=read) for _ in range(2)]
    for t in threads + readers:
        t.start()
    for t in threads:
        t.join(timeout=120)
    done.set()
    for t in readers:
        t.join(timeout=30)
    assert not any(t.is_alive() for t in threads + readers), "deadlock"
    assert errors == []

    total = writers * batches * per_batch
    all_ids = [f"w{w}-b{b}-{i}" for w in range(writers) for b in range(batches)
               for i in range(per_batch)]
    assert col.count() == total and len(col.fetch(all_ids)) == total
    del col
    gc.collect()
    assert tn.open(col_path, reload=True).count() == total  # every write was logged


def test_gil_is_released_while_a_write_runs(tmp_path):
    # Wide vectors make the logged write (encoding, appending, syncing) the
    # bulk of the call; converting the arguments is a small part.
    dim = 256
    schema = tn.CollectionSchema("g", vectors=[tn.VectorSchema("v", tn.DataType.VECTOR_FP32, dim)])
    path = str(tmp_path / "g")
    col = tn.create_and_open(path, schema, checkpoint_interval=10**6)
    docs = [tn.Doc(f"d{i}", vectors={"v": [i * 0.001 + k for k in range(dim)]})
            for i in range(4000)]

    ticks = []
    stop = threading.Event()

    def ticker():
        while not stop.is_set():
            ticks.append(time.perf_counter())
            time.sleep(0.0002)

    t = threading.Thread(target=ticker)
    t.start()
    time.sleep(0.05)
    start = time.perf_counter()
    st = col.insert(docs)
    end = time.perf_counter()
    stop.set()
    t.join()
    assert st.ok()

    inside = [x for x in ticks if start <= x <= end]
    stamps = [start] + inside + [end]
    longest_stall = max(b - a for a, b in zip(stamps, stamps[1:]))
    # Holding the GIL through the write would stall the ticker for nearly the
    # whole call.
    assert inside, "the ticker never ran during the insert"
    assert longest_stall < 0.5 * (end - start), (longest_stall, end - start)
    del col
    tn.destroy(path)


# ---- two processes ----------------------------------------------------------

CHILD = r"""
import json, sys
import tarn_native as tn
path, mode = sys.argv[1], sys.argv[2]
try:
    col = tn.open(path, tn.CollectionOption(read_only=(mode == "ro")))
    out = {"ok": True, "count": col.count()}
    if mode == "rw":
        out["insert"] = col.insert([tn.Doc("from-child")]).ok()
except Exception as e:
    out = {"ok": False, "type": type(e).__name__, "message": str(e)}
print(json.dumps(out))
"""


def in_child(path, mode):
    r = subprocess.run([sys.executable, "-c", CHILD, path, mode], capture_output=True,
                       text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    return json.loads(r.stdout)


def test_lock_rules_across_processes(col_path, schema, make_docs):
    col = tn.create_and_open(col_path, schema)
    assert col.insert(make_docs("d", 3)).ok()

    # a writer here: the other process may neither write nor read
    got = in_child(col_path, "rw")
    assert not got["ok"] and got["type"] == "ValueError"
    assert got["message"].startswith(f"Collection at {col_path} is already open by another process")
    got = in_child(col_path, "ro")
    assert not got["ok"] and got["type"] == "ValueError"
    assert got["message"].startswith(
        f"Collection at {col_path} is locked for writing by another process")

    # no handle here: the other process writes, and this process sees it on reopening
    del col
    gc.collect()
    assert in_child(col_path, "rw") == {"ok": True, "count": 3, "insert": True}
    col = tn.open(col_path)
    assert col.count() == 4 and col.get("from-child") is not None
    del col
    gc.collect()

    # a reader here: other readers are welcome, a writer is not
    ro = tn.open(col_path, RO)
    assert in_child(col_path, "ro") == {"ok": True, "count": 4}
    got = in_child(col_path, "rw")
    assert not got["ok"] and "is already open by another process" in got["message"]
    assert ro.count() == 4
