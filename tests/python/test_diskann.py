"""DiskANN indexes through Python: the build and its map, the file under
index/, queries served from the mapped file merged with the documents it
lacks, filters, stale vectors, the per-handle reader cache, and the errors
of damaged or planted files."""
import gc
import json
import os
import shutil
import stat

import numpy as np
import pytest

import tarn_native as tn

DIM = 16


def schema(dim=DIM, name="emb"):
    return tn.CollectionSchema(
        "dk",
        fields=[tn.FieldSchema("n", tn.DataType.INT64), tn.FieldSchema("tag", tn.DataType.STRING)],
        vectors=[tn.VectorSchema(name, tn.DataType.VECTOR_FP32, dimension=dim)],
    )


def clustered(n, dim, seed, clusters=6):
    """Overlapping clusters: the graph's lists (the nearest few of each node)
    must still reach across them from the one entry point."""
    rng = np.random.default_rng(seed)
    centres = rng.standard_normal((clusters, dim)).astype(np.float32) * 0.5
    data = centres[rng.integers(0, clusters, n)] + rng.standard_normal((n, dim)).astype(np.float32)
    return data.astype(np.float32)


def docs(data, name="emb", start=0):
    return [tn.Doc(f"d{i + start}", vectors={name: data[i].tolist()},
                   fields={"n": i + start, "tag": "even" if (i + start) % 2 == 0 else "odd"})
            for i in range(len(data))]


def filled(path, data, name="emb", dim=DIM):
    col = tn.create_and_open(path, schema(dim, name), durability_mode="manual")
    assert col.insert(docs(data, name)).ok()
    return col


def index_map(col, name="emb"):
    return col.schema.vector(name).index_param


def brute(data, ids, q, k, metric):
    if metric == tn.MetricType.L2:
        d = ((data - q) ** 2).sum(axis=1)
    else:
        d = -(data @ q)
    order = np.argsort(d, kind="stable")[:k]
    return [ids[i] for i in order]


@pytest.fixture
def data():
    return clustered(300, DIM, 3)


@pytest.fixture
def built(col_path, data):
    col = filled(col_path, data)
    col.create_index("emb", tn.DiskAnnIndexParam(metric_type=tn.MetricType.L2, max_degree=24,
                                                 list_size=40, pq_chunk_num=4))
    return col


def test_build_writes_the_file_and_records_it(col_path):
    col = filled(col_path, clustered(1000, 128, 1), dim=128)
    col.create_index("emb", tn.DiskAnnIndexParam())
    m = index_map(col)
    assert m["file"] == "index/emb.diskann"
    assert (m["doc_count"], m["pq_chunk_num"], m["built"]) == (1000, 64, True)
    assert "graph" not in m and 0 <= m["entry_point"] < 1000
    path = os.path.join(col_path, "index", "emb.diskann")
    with open(path, "rb") as f:
        head = f.read(64)
    assert head[:8] == b"TARNDANN"
    assert not os.path.exists(path + ".tmp")
    assert tn.is_diskann_plugin_loaded()
    s = col.stats
    assert s.diskann_index_count == 1
    # The map survives a reopen and keeps serving queries from the file.
    del col
    gc.collect()
    col = tn.open(col_path)
    assert index_map(col)["file"] == "index/emb.diskann"
    assert len(col.query(tn.Query("emb", vector=[0.0] * 128), topk=5)) == 5
    assert col.stats.ann_diskann_query_count == 1


def test_column_without_dense_vectors_writes_nothing(col_path):
    col = tn.create_and_open(col_path, schema(), durability_mode="manual")
    col.insert([tn.Doc("a", fields={"n": 1})])
    col.create_index("emb", tn.DiskAnnIndexParam(max_degree=8))
    m = index_map(col)
    assert "file" not in m and "doc_count" not in m
    assert m["built"] is True and m["concurrency"] == 0
    assert not os.path.exists(os.path.join(col_path, "index"))


@pytest.mark.parametrize("metric", [tn.MetricType.L2, tn.MetricType.IP])
def test_queries_find_the_nearest(col_path, metric):
    data = clustered(400, DIM, 7)
    if metric == tn.MetricType.IP:
        data /= np.linalg.norm(data, axis=1, keepdims=True)
    col = filled(col_path, data)
    col.create_index("emb", tn.DiskAnnIndexParam(metric_type=metric, max_degree=32,
                                                 list_size=64, pq_chunk_num=8))
    ids = [f"d{i}" for i in range(len(data))]
    rng = np.random.default_rng(11)
    hits = 0
    for _ in range(20):
        q = data[rng.integers(0, len(data))] + 0.05 * rng.standard_normal(DIM).astype(np.float32)
        got = col.query(tn.Query("emb", vector=q.tolist(),
                                 param=tn.DiskAnnQueryParam(list_size=100)), topk=10)
        want = brute(data, ids, q, 10, metric)
        hits += len({d.id for d in got} & set(want))
        # Scores are exact for the documents returned, best first.
        for d in got:
            v = data[int(d.id[1:])]
            expect = -float(((v - q) ** 2).sum()) if metric == tn.MetricType.L2 else float(v @ q)
            assert d.score == pytest.approx(expect, rel=1e-4, abs=1e-4)
        assert [d.score for d in got] == sorted((d.score for d in got), reverse=True)
    assert hits / 200 >= 0.9


def test_cosine_scores_by_plain_inner_product(col_path):
    data = clustered(60, DIM, 5) * 3.0
    col = filled(col_path, data)
    col.create_index("emb", tn.DiskAnnIndexParam(metric_type=tn.MetricType.COSINE, max_degree=8))
    q = data[0] * 2.0
    got = col.query(tn.Query("emb", vector=q.tolist()), topk=3)
    for d in got:
        assert d.score == pytest.approx(float(data[int(d.id[1:])] @ q), rel=1e-4)


def test_documents_written_after_the_build(built, data):
    q = (data[5] + 100.0).tolist()
    built.insert([tn.Doc("late", vectors={"emb": q}, fields={"n": -1, "tag": "late"})])
    got = built.query(tn.Query("emb", vector=q), topk=3)
    assert got[0].id == "late" and got[0].score == 0.0
    # Deleted documents leave the file's hits.
    built.delete(["late", "d5"])
    got = built.query(tn.Query("emb", vector=data[5].tolist()), topk=300)
    ids = [d.id for d in got]
    assert "late" not in ids and "d5" not in ids and len(ids) == len(set(ids))


def test_stale_vectors_are_scored_live_or_dropped(built, data):
    far = (data[9] + 50.0).tolist()
    built.update([tn.Doc("d9", vectors={"emb": far})])
    got = built.query(tn.Query("emb", vector=data[9].tolist()), topk=300)
    by_id = {d.id: d.score for d in got}
    expect = -float(((np.array(far, dtype=np.float32) - data[9]) ** 2).sum())
    assert by_id["d9"] == pytest.approx(expect, rel=1e-5)
    # A document whose vector is no longer dense f32 drops out.
    built.upsert([tn.Doc("d9", fields={"n": 9}, vectors={"emb": {"k": 1.0}})])
    got = built.query(tn.Query("emb", vector=data[9].tolist()), topk=300)
    assert "d9" not in {d.id for d in got}


def test_filters_apply_on_the_file_path(built, data):
    q = data[4].tolist()
    by_map = built.query(tn.Query("emb", vector=q, filter={"tag": "odd"}), topk=10)
    by_expr = built.query(tn.Query("emb", vector=q, filter_expr="n >= 100"), topk=10)
    top_level = built.query(tn.Query("emb", vector=q, filter_expr="n < 0"), topk=10,
                            filter="n < 50")
    assert by_map and all(d.fields["tag"] == "odd" for d in by_map)
    assert by_expr and all(d.fields["n"] >= 100 for d in by_expr)
    assert top_level and all(d.fields["n"] < 50 for d in top_level)


def test_list_size_and_candidate_statistics(built, data):
    q = data[1].tolist()
    built.query(tn.Query("emb", vector=q), topk=10)
    small = built.stats.ann_diskann_recent_candidates_max
    built.query(tn.Query("emb", vector=q, param=tn.DiskAnnQueryParam(list_size=1)), topk=1)
    s = built.stats
    assert s.ann_diskann_query_count == 2
    assert 0 < s.ann_diskann_recent_candidates_avg <= small
    assert small <= 300


def test_every_handle_reopens_after_a_build(col_path, data):
    a = filled(col_path, data[:20])
    a.create_index("emb", tn.DiskAnnIndexParam(max_degree=4, metric_type=tn.MetricType.L2))
    b = tn.open(col_path)
    q = data[0].tolist()
    a.query(tn.Query("emb", vector=q), topk=5)
    first = a.stats.ann_diskann_recent_candidates_max
    assert first <= 20
    b.insert(docs(data[20:], start=20))
    b.create_index("emb", tn.DiskAnnIndexParam(max_degree=4, metric_type=tn.MetricType.L2))
    a.query(tn.Query("emb", vector=q, param=tn.DiskAnnQueryParam(list_size=200)), topk=5)
    # a's reader now covers the rebuilt file of 300 nodes.
    assert a.stats.ann_diskann_recent_candidates_max > 20


def corrupt_header(path):
    with open(path, "r+b") as f:
        f.seek(0x10)
        b = f.read(1)
        f.seek(0x10)
        f.write(bytes([b[0] ^ 1]))


def fifo(path):
    os.remove(path)
    os.mkfifo(path)


def symlink(path):
    os.rename(path, path + ".real")
    os.symlink(path + ".real", path)


def truncated(path):
    with open(path, "r+b") as f:
        f.truncate(5000)


@pytest.mark.parametrize("damage,inner", [
    (corrupt_header, "diskann bad header in {}"),
    (truncated, "diskann pivot section out of range"),
    (fifo, "diskann open {}: "),
    (symlink, "diskann open {}: "),
])
def test_damaged_files_are_errors_never_hangs(built, col_path, damage, inner):
    path = os.path.join(col_path, "index", "emb.diskann")
    damage(path)
    with pytest.raises(RuntimeError) as e:
        built.query(tn.Query("emb", vector=[0.0] * DIM), topk=3)
    assert str(e.value).startswith(f"diskann open {path}: " + inner.format(path))
    st = built.query_status(tn.Query("emb", vector=[0.0] * DIM), topk=3)
    assert st.status.message == f"RuntimeError: {e.value}" and st.docs == []


def test_the_map_cannot_point_elsewhere(built, col_path, tmp_path):
    """A hand-edited `file` is not followed: the column's own file serves."""
    outside = tmp_path / "outside.diskann"
    outside.write_bytes(b"x" * 10)
    built.flush()
    copy = str(tmp_path / "copy")
    shutil.copytree(col_path, copy, ignore=shutil.ignore_patterns("tarn.lock"))
    with open(os.path.join(copy, "schema.json")) as f:
        text = f.read()
    assert '"index/emb.diskann"' in text
    with open(os.path.join(copy, "schema.json"), "w") as f:
        f.write(text.replace('"index/emb.diskann"', json.dumps(str(outside))))
    col = tn.open(copy)
    assert index_map(col)["file"] == str(outside)
    assert len(col.query(tn.Query("emb", vector=[0.0] * DIM), topk=3)) == 3


@pytest.mark.parametrize("name,file", [
    ("../up", "index/%2E.%2Fup.diskann"),
    ("a/b", "index/a%2Fb.diskann"),
    (".hidden", "index/%2Ehidden.diskann"),
    ("back\\slash", "index/back%5Cslash.diskann"),
    ("100%", "index/100%25.diskann"),
    ("é", "index/é.diskann"),
    ("plain_name-1", "index/plain_name-1.diskann"),
])
def test_column_names_stay_inside_index(tmp_path, name, file):
    path = str(tmp_path / "col")
    col = filled(path, clustered(30, DIM, 2), name=name)
    col.create_index(name, tn.DiskAnnIndexParam(max_degree=4))
    assert index_map(col, name)["file"] == file
    written = [os.path.relpath(os.path.join(root, f), tmp_path)
               for root, _, files in os.walk(tmp_path) for f in files if f.endswith(".diskann")]
    assert written == [os.path.join("col", file)]
    assert len(col.query(tn.Query(name, vector=[0.0] * DIM), topk=2)) == 2
    del col
    gc.collect()
    tn.destroy(path)


def test_unknown_column_writes_no_file(col_path, data):
    col = filled(col_path, data[:10])
    with pytest.raises(ValueError, match="column not found for build_index: nope"):
        col.create_index("nope", tn.DiskAnnIndexParam())
    assert not os.path.exists(os.path.join(col_path, "index"))


def test_index_directory_that_cannot_be_made(col_path, data):
    col = filled(col_path, data[:10])
    with open(os.path.join(col_path, "index"), "w") as f:
        f.write("not a directory")
    before = index_map(col)
    with pytest.raises(OSError, match="^diskann mkdir: "):
        col.create_index("emb", tn.DiskAnnIndexParam(max_degree=4))
    assert index_map(col) == before
    st = col.create_index_status("emb", tn.DiskAnnIndexParam(max_degree=4))
    assert st.code == tn.StatusCode.INTERNAL_ERROR
    assert st.message.startswith("OSError: diskann mkdir: ")


def test_planted_index_symlink_is_not_followed(col_path, data, tmp_path):
    target = tmp_path / "elsewhere"
    target.mkdir()
    col = filled(col_path, data[:10])
    os.symlink(target, os.path.join(col_path, "index"))
    with pytest.raises(OSError, match="^diskann mkdir: "):
        col.create_index("emb", tn.DiskAnnIndexParam(max_degree=4))
    assert os.listdir(target) == []


def test_builder_errors_leave_the_map(col_path, data):
    col = filled(col_path, data[:10])
    with pytest.raises(ValueError, match="vamana max_degree must be > 0"):
        col.create_index("emb", tn.DiskAnnIndexParam(max_degree=0))
    with pytest.raises(ValueError, match="unsupported MetricType value: 9"):
        col.create_index("emb", tn.DiskAnnIndexParam(metric_type=9))
    assert index_map(col) is None
    assert not os.path.exists(os.path.join(col_path, "index", "emb.diskann"))


def test_drop_index_keeps_the_file(built, col_path):
    built.drop_index("emb")
    assert os.path.exists(os.path.join(col_path, "index", "emb.diskann"))
    assert index_map(built) is None
    built.query(tn.Query("emb", vector=[0.0] * DIM), topk=3)
    assert built.stats.ann_diskann_query_count == 0


def test_file_is_read_only_for_the_query_path(built, col_path):
    path = os.path.join(col_path, "index", "emb.diskann")
    before = os.stat(path)
    built.query(tn.Query("emb", vector=[0.0] * DIM), topk=3)
    after = os.stat(path)
    assert (before.st_mtime_ns, before.st_size) == (after.st_mtime_ns, after.st_size)
    assert stat.S_ISREG(after.st_mode)
