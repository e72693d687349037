"""Index catalogue through Python: the index-parameter classes and their maps,
IndexOption, create_index / drop_index / set_index_option with their status
forms, quantisation after a build, and queries served by HNSW and IVF."""
import gc
import inspect
import json
import os
import threading
import time

import numpy as np
import pytest

import tarn_native as tn

# ---- index-parameter classes ---------------------------------------------------

SIGNATURES = [
    (tn.InvertIndexParam, "(enable_range_optimization=False, enable_extended_wildcard=False)"),
    (tn.FlatIndexParam, "(metric_type=2, quantize_type=0)"),
    (tn.HnswIndexParam,
     "(metric_type=2, m=50, ef_construction=500, quantize_type=0, use_contiguous_memory=False)"),
    (tn.IVFIndexParam, "(metric_type=2, n_list=10, n_iters=10, use_soar=False, quantize_type=0)"),
    (tn.FtsIndexParam, "(tokenizer_name='standard', filters=['lowercase'], extra_params='')"),
    (tn.DiskAnnIndexParam,
     "(metric_type=2, max_degree=100, list_size=50, pq_chunk_num=0, quantize_type=0)"),
    (tn.VamanaIndexParam,
     "(metric_type=2, max_degree=64, search_list_size=100, alpha=1.2, saturate_graph=False, "
     "use_contiguous_memory=False, use_id_map=False, quantize_type=0)"),
    (tn.HnswRabitqIndexParam,
     "(metric_type=2, total_bits=7, num_clusters=16, m=50, ef_construction=500, sample_count=0)"),
    (tn.IndexOption, "(concurrency=0)"),
]


@pytest.mark.parametrize("cls,signature", SIGNATURES)
def test_published_signatures(cls, signature):
    assert str(inspect.signature(cls)) == signature


# Each object with the exact map it stands for; the first of every class uses
# the defaults, so the defaults are checked against the map as well.
MAPS = [
    (tn.InvertIndexParam(),
     {"enable_extended_wildcard": False, "enable_range_optimization": False, "type": 10}),
    (tn.InvertIndexParam(enable_range_optimization=True),
     {"enable_extended_wildcard": False, "enable_range_optimization": True, "type": 10}),
    (tn.FlatIndexParam(), {"metric_type": 2, "quantize_type": 0, "type": 3}),
    (tn.FlatIndexParam(1, 3), {"metric_type": 1, "quantize_type": 3, "type": 3}),
    (tn.HnswIndexParam(),
     {"ef_construction": 500, "m": 50, "metric_type": 2, "quantize_type": 0, "type": 1,
      "use_contiguous_memory": False}),
    (tn.HnswIndexParam(metric_type=3, m=8, ef_construction=40, quantize_type=1,
                       use_contiguous_memory=True),
     {"ef_construction": 40, "m": 8, "metric_type": 3, "quantize_type": 1, "type": 1,
      "use_contiguous_memory": True}),
    (tn.IVFIndexParam(),
     {"metric_type": 2, "n_iters": 10, "n_list": 10, "quantize_type": 0, "type": 2,
      "use_soar": False}),
    (tn.IVFIndexParam(1, 316, 4, True, 2),
     {"metric_type": 1, "n_iters": 4, "n_list": 316, "quantize_type": 2, "type": 2,
      "use_soar": True}),
    (tn.FtsIndexParam(),
     {"extra_params": "", "filters": ["lowercase"], "tokenizer_name": "standard", "type": 11}),
    (tn.FtsIndexParam(tokenizer_name="jieba", filters=("a", "b"), extra_params="{}"),
     {"extra_params": "{}", "filters": ["a", "b"], "tokenizer_name": "jieba", "type": 11}),
    (tn.DiskAnnIndexParam(),
     {"list_size": 50, "max_degree": 100, "metric_type": 2, "pq_chunk_num": 0,
      "quantize_type": 0, "type": 5}),
    (tn.VamanaIndexParam(),
     {"alpha": 1.2, "max_degree": 64, "metric_type": 2, "quantize_type": 0,
      "saturate_graph": False, "search_list_size": 100, "type": 6,
      "use_contiguous_memory": False, "use_id_map": False}),
    (tn.VamanaIndexParam(alpha=2, saturate_graph=True, use_id_map=True, max_degree=3),
     {"alpha": 2.0, "max_degree": 3, "metric_type": 2, "quantize_type": 0,
      "saturate_graph": True, "search_list_size": 100, "type": 6,
      "use_contiguous_memory": False, "use_id_map": True}),
    (tn.HnswRabitqIndexParam(),
     {"ef_construction": 500, "m": 50, "metric_type": 2, "num_clusters": 16,
      "quantize_type": 4, "sample_count": 0, "total_bits": 7, "type": 4}),
    (tn.HnswRabitqIndexParam(total_bits=3, num_clusters=4, sample_count=9),
     {"ef_construction": 500, "m": 50, "metric_type": 2, "num_clusters": 4,
      "quantize_type": 4, "sample_count": 9, "total_bits": 3, "type": 4}),
]


@pytest.mark.parametrize("param,expected", MAPS, ids=lambda x: type(x).__name__)
def test_maps_and_properties(param, expected):
    holder = (tn.FieldSchema("f", tn.DataType.STRING, index_param=param)
              if expected["type"] in (10, 11)
              else tn.VectorSchema("v", tn.DataType.VECTOR_FP32, 4, index_param=param))
    stored = holder.index_param
    assert stored == expected
    assert list(stored) == sorted(stored)  # ascending byte order
    # Every key is also a property (and nothing else is).
    props = {n for n, v in vars(type(param)).items() if isinstance(v, type(tn.Doc.id))}
    assert props == set(expected)
    for key, value in expected.items():
        got = getattr(param, key)
        assert got == value and type(got) is type(value), key
    # The stored map outlives the object and stays the same.
    del param
    assert holder.index_param == expected


def test_docstrings():
    assert tn.VamanaIndexParam.__doc__.endswith(
        "Vamana graph index parameters (behavioral parity via HNSW-style traversal).")
    assert tn.HnswRabitqIndexParam.__doc__.endswith(
        "HNSW index with RaBitQ quantization (quantization stored as metadata;\n"
        "scoring uses full-precision vectors for correctness).")
    assert tn.FtsIndexParam.__doc__.endswith(
        "Full-text index parameters (tokenizer/analyzer selection + token filters).")
    assert "PQ" in tn.DiskAnnIndexParam.__doc__


def test_objects_are_immutable():
    p = tn.FtsIndexParam(filters=["a"])
    with pytest.raises(AttributeError):
        p.tokenizer_name = "x"
    with pytest.raises(AttributeError):
        p.extra = 1
    p.filters.append("b")
    assert p.filters == ["a"]
    o = tn.IndexOption(concurrency=5)
    assert o.concurrency == 5 and tn.IndexOption().concurrency == 0
    with pytest.raises(AttributeError):
        o.concurrency = 1


@pytest.mark.parametrize("call,exc,message", [
    (lambda: tn.HnswIndexParam(m=-1), OverflowError, "can't convert negative int to unsigned"),
    (lambda: tn.IVFIndexParam(n_list=2**32), OverflowError, None),
    (lambda: tn.IndexOption(concurrency=-1), OverflowError, None),
    (lambda: tn.FlatIndexParam(metric_type="2"), TypeError, "argument 'metric_type': "),
    (lambda: tn.IVFIndexParam(use_soar=1), TypeError,
     "argument 'use_soar': 'int' object cannot be converted to 'bool'"),
    (lambda: tn.VamanaIndexParam(alpha="x"), TypeError, "argument 'alpha': "),
    (lambda: tn.VamanaIndexParam(alpha=float("nan")), ValueError,
     "cannot serialize NaN/inf to JSON value"),
    (lambda: tn.FtsIndexParam(filters="lowercase"), TypeError,
     "argument 'filters': Can't extract `str` to `Vec`"),
    (lambda: tn.FtsIndexParam(filters=["a", 1]), TypeError,
     "argument 'filters': 'int' object cannot be converted to 'str'"),
    (lambda: tn.FtsIndexParam(tokenizer_name=None), TypeError, "argument 'tokenizer_name': "),
    (lambda: tn.HnswIndexParam(ef=10), TypeError,
     "HnswIndexParam() got an unexpected keyword argument 'ef'"),
    (lambda: tn.HnswRabitqIndexParam(quantize_type=4), TypeError, "unexpected keyword"),
    (lambda: tn.FlatIndexParam(1, 2, 3), TypeError, "takes at most 2 arguments (3 given)"),
    # Only the eight index-parameter classes make a map.
    (lambda: tn.VectorSchema("v", 23, index_param=tn.IndexOption()), ValueError,
     "unsupported index_param type"),
    (lambda: tn.VectorSchema("v", 23, index_param=tn.HnswQueryParam()), ValueError,
     "unsupported index_param type"),
    (lambda: tn.FieldSchema("f", 2, index_param={"type": 10}), ValueError,
     "unsupported index_param type"),
])
def test_constructor_refusals(call, exc, message):
    with pytest.raises(exc) as info:
        call()
    assert type(info.value) is exc
    if message is not None:
        assert message in str(info.value)


# ---- create_index, drop_index, set_index_option --------------------------------

DIM = 8


def schema(dim=DIM):
    return tn.CollectionSchema(
        "ix",
        fields=[tn.FieldSchema("n", tn.DataType.INT64), tn.FieldSchema("t", tn.DataType.STRING)],
        vectors=[tn.VectorSchema("v", tn.DataType.VECTOR_FP32, dimension=dim)],
    )


def clustered(n, dim, seed, clusters=8):
    rng = np.random.default_rng(seed)
    centres = rng.standard_normal((clusters, dim)).astype(np.float32) * 4
    data = centres[rng.integers(0, clusters, n)] + rng.standard_normal((n, dim)).astype(np.float32)
    return data.astype(np.float32)


def filled(path, data, **kw):
    col = tn.create_and_open(path, schema(data.shape[1]), durability_mode="manual", **kw)
    assert col.insert([tn.Doc(f"d{i}", vectors={"v": data[i]}, fields={"n": i, "t": "x"})
                       for i in range(len(data))]).ok()
    return col


def vmap(col, name="v"):
    return col.schema.vector(name).index_param


def exact_top(data, q, k):
    """Ids of the k nearest under L2, nearest first."""
    d = ((data - q) ** 2).sum(axis=1)
    return [f"d{i}" for i in np.argsort(d, kind="stable")[:k]]


@pytest.fixture
def small(col_path):
    return filled(col_path, clustered(40, DIM, 1))


def test_create_index_without_a_map(small):
    assert small.create_index("v", None) is None
    assert vmap(small) == {"built": True, "concurrency": 0}
    small.query(tn.Query("v", vector=[1.0] * DIM), topk=3)
    s = small.stats
    assert (s.ann_linear_query_count, s.ann_hnsw_query_count, s.ann_ivf_query_count) == (1, 0, 0)
    assert s.indexed_field_count == 1


def test_concurrency_comes_from_the_option_or_the_handle_default(col_path):
    small = filled(col_path, clustered(10, DIM, 1))
    small.create_index("v", tn.FlatIndexParam(), tn.IndexOption(concurrency=3))
    assert vmap(small)["concurrency"] == 3
    assert small.set_index_option(tn.IndexOption(concurrency=4)) is None
    small.create_index("v", tn.FlatIndexParam())
    assert vmap(small)["concurrency"] == 4
    small.create_index("v", tn.FlatIndexParam(), option=None)  # None: the default too
    assert vmap(small)["concurrency"] == 4
    small.create_index("v", tn.FlatIndexParam(), option=tn.IndexOption())
    assert vmap(small)["concurrency"] == 0
    st = small.set_index_option_status(tn.IndexOption(concurrency=9))
    assert st.ok() and st.message == ""
    small.create_index("v", tn.FlatIndexParam())
    assert vmap(small)["concurrency"] == 9
    # The default belongs to the handle: another handle on the same engine
    # has its own, and a reload finds none persisted.
    other = tn.open(col_path)
    other.create_index("v", tn.FlatIndexParam())
    assert vmap(small)["concurrency"] == 0
    del small, other
    gc.collect()
    col = tn.open(col_path, reload=True)
    col.create_index("v", tn.FlatIndexParam())
    assert vmap(col)["concurrency"] == 0


# Dense vector, encoding code, the stored fields its repr shows.
ENCODINGS = [(1, ("data",)), (2, ("codes", "scale")), (3, ("dim", "nibbles", "scale"))]


@pytest.mark.parametrize("code,stored_keys", ENCODINGS)
def test_quantize_type_reencodes_the_column(col_path, code, stored_keys):
    data = clustered(30, DIM, 2)
    col = filled(col_path, data)
    col.create_index("v", tn.FlatIndexParam(quantize_type=code))
    assert vmap(col) == {"built": True, "concurrency": 0, "metric_type": 2,
                         "quantize_type": code, "type": 3}
    doc = col.get("d7")
    got = np.array(doc.vector("v"), dtype=np.float64)
    assert got.shape == (DIM,)
    # decoded values, within half a quantisation step of the originals
    step = {1: 1e-2 * np.abs(data[7]).max(), 2: np.abs(data[7]).max() / 127,
            3: np.abs(data[7]).max() / 7}[code]
    assert np.abs(got - data[7]).max() <= step / 2 + 1e-6
    assert not np.array_equal(got.astype(np.float32), data[7])
    assert set(json.loads(repr(doc))["vectors"]["v"]) == set(stored_keys)


def test_int8_codes_are_exact(col_path):
    col = tn.create_and_open(col_path, schema(3))
    col.insert([tn.Doc("a", vectors={"v": [1.0, -2.0, 0.5]})])
    col.create_index("v", tn.FlatIndexParam(quantize_type=tn.QuantizeType.INT8))
    scale = np.float32(2) / np.float32(127)
    assert col.get("a").vector("v") == [float(np.float32(c) * scale) for c in (64, -127, 32)]
    stored = json.loads(repr(col.get("a")))["vectors"]["v"]
    assert stored["codes"] == [64, -127, 32]
    assert np.float32(stored["scale"]) == scale


def test_unknown_column_changes_nothing(col_path):
    """The column is looked up before anything is re-encoded: vectors stored
    under a name that is not a column keep their exact values."""
    col = filled(col_path, clustered(10, DIM, 3))
    extra = [0.1, 0.2, 0.3]
    assert col.upsert([tn.Doc("e", vectors={"v": [0.5] * DIM, "x": extra})]).ok()
    before = col.schema.vector("v").index_param
    with pytest.raises(ValueError) as info:
        col.create_index("x", tn.FlatIndexParam(quantize_type=2))
    assert str(info.value) == "column not found for build_index: x"
    assert col.get("e").vector("x") == [float(np.float32(x)) for x in extra]
    assert col.schema.vector("v").index_param == before
    st = col.create_index_status("x", tn.HnswIndexParam(quantize_type=1))
    assert (st.code, st.message) == (3, "ValueError: column not found for build_index: x")
    assert col.get("e").vector("x") == [float(np.float32(x)) for x in extra]
    # IVF fails in its build first when nothing holds a dense vector there
    with pytest.raises(ValueError, match="^no dense vectors found for field: nope$"):
        col.create_index("nope", tn.IVFIndexParam())


def test_degree_one_neither_hangs_nor_breaks_queries(small):
    """m = 1 would make the level multiplier explode; the build either bounds
    the levels or refuses the value."""
    try:
        small.create_index("v", tn.HnswIndexParam(metric_type=1, m=1))
    except ValueError as e:
        assert "m" in str(e)
        return
    graph = vmap(small)["graph"]
    assert len(graph["adj"]) == 40
    assert all(1 <= len(n) <= 2 for n in graph["adj"].values())  # 2m on the bottom layer
    got = small.query(tn.Query("v", vector=[0.0] * DIM, param=tn.HnswQueryParam(ef=40)), topk=5)
    assert len(got) == 5 and small.stats.ann_hnsw_query_count == 1


@pytest.mark.parametrize("param,message", [
    (tn.HnswIndexParam(m=0), "hnsw m must be > 0"),
    (tn.IVFIndexParam(n_list=0), "ivf n_list must be > 0"),
    (tn.HnswIndexParam(metric_type=7), "unsupported MetricType value: 7"),
])
def test_builder_errors_leave_the_map(small, param, message):
    small.create_index("v", tn.FlatIndexParam(metric_type=1))
    before = vmap(small)
    with pytest.raises(ValueError) as info:
        small.create_index("v", param)
    assert str(info.value) == message
    assert vmap(small) == before


def test_create_index_argument_errors(small):
    for call, exc, message in [
        (lambda: small.create_index("v", tn.HnswQueryParam()), ValueError,
         "unsupported index_param type"),
        (lambda: small.create_index("v", {"type": 1}), ValueError, "unsupported index_param type"),
        (lambda: small.create_index("v", None, 4), TypeError,
         "argument 'option': 'int' object cannot be converted to 'IndexOption'"),
        (lambda: small.create_index(1, None), TypeError,
         "argument 'field_name': 'int' object cannot be converted to 'str'"),
        (lambda: small.create_index("v"), TypeError,
         "create_index() missing required argument 'index_param' (pos 2)"),
        (lambda: small.set_index_option(None), TypeError,
         "argument 'option': 'NoneType' object cannot be converted to 'IndexOption'"),
        (lambda: small.drop_index(), TypeError,
         "drop_index() missing required argument 'field_name' (pos 1)"),
    ]:
        with pytest.raises(exc) as info:
            call()
        assert str(info.value) == message
    # The status forms convert the refused parameter object, not argument errors.
    st = small.create_index_status("v", tn.IndexOption())
    assert (st.code, st.message) == (3, "ValueError: unsupported index_param type")
    with pytest.raises(TypeError):
        small.create_index_status("v", None, option=1)
    with pytest.raises(TypeError):
        small.set_index_option_status(1)
    assert vmap(small) is None


def test_diskann_build_brings_the_runtime_up(small):
    small.create_index_status("v", tn.DiskAnnIndexParam())
    assert tn.is_diskann_plugin_loaded() is True


def test_method_signatures_and_docs(small):
    assert str(inspect.signature(small.create_index)) == "(field_name, index_param, option=None)"
    assert str(inspect.signature(small.create_index_status)) == (
        "(field_name, index_param, option=None)")
    assert str(inspect.signature(small.drop_index)) == "(field_name)"
    assert str(inspect.signature(small.set_index_option_status)) == "(option)"
    assert tn.Collection.create_index.__doc__ == (
        "Creates (persists) an index on a target field/vector column.")
    names = [n for n in vars(tn.Collection) if not n.startswith("_")]
    order = ["get_status", "set_index_option", "set_index_option_status", "create_index",
             "create_index_status"]
    i = names.index("get_status")
    assert names[i:i + 5] == order
    assert names.index("drop_index") > names.index("delete_by_filter_status")
    assert names.index("drop_index") < names.index("destroy")


def test_drop_index(col_path):
    col = filled(col_path, clustered(30, DIM, 4))
    col.create_index("v", tn.HnswIndexParam(m=4, quantize_type=2))
    quantised = col.get("d3").vector("v")
    assert col.drop_index("v") is None
    assert vmap(col) is None
    assert col.get("d3").vector("v") == quantised  # stays quantised
    col.query(tn.Query("v", vector=[0.0] * DIM, param=tn.HnswQueryParam(ef=5)), topk=3)
    assert col.stats.ann_hnsw_query_count == 0
    col.create_index("t", None)  # scalar columns are found too
    assert col.schema.field("t").index_param == {"built": True, "concurrency": 0}
    assert col.drop_index_status("t").ok()
    assert col.schema.field("t").index_param is None
    with pytest.raises(FileNotFoundError) as info:
        col.drop_index("nope")
    assert str(info.value) == "column not found for drop_index: nope"
    st = col.drop_index_status("nope")
    assert (st.code, st.message) == (
        1, "FileNotFoundError: column not found for drop_index: nope")
    # persisted: a reload sees no map
    del col
    gc.collect()
    assert vmap(tn.open(col_path, reload=True)) is None


def test_read_only_handle(col_path):
    col = filled(col_path, clustered(10, DIM, 5))
    col.create_index("v", tn.FlatIndexParam())
    del col
    gc.collect()
    ro = tn.open(col_path, option=tn.CollectionOption(read_only=True))
    # refused before the parameter object is even looked at
    for call in (lambda: ro.create_index("v", object()), lambda: ro.create_index("v", None),
                 lambda: ro.drop_index("v")):
        with pytest.raises(ValueError, match="^collection is read-only$"):
            call()
    for st in (ro.create_index_status("v", tn.HnswIndexParam()), ro.drop_index_status("nope")):
        assert (st.code, st.message) == (3, "ValueError: collection is read-only")
    assert ro.set_index_option(tn.IndexOption(concurrency=2)) is None
    assert vmap(ro) == {"built": True, "concurrency": 0, "metric_type": 2, "quantize_type": 0,
                        "type": 3}


# ---- queries through the indexes -----------------------------------------------

N = 3000
NQ = 40


@pytest.fixture(scope="module")
def data():
    return clustered(N + NQ, DIM * 2, 7, clusters=20)


def recall(col, data, param, k=10):
    base, queries = data[:N], data[N:]
    hits = 0
    for q in queries:
        got = [d.id for d in col.query(tn.Query("v", vector=q, param=param), topk=k)]
        assert len(got) == k
        hits += len(set(got) & set(exact_top(base, q, k)))
    return hits / (k * len(queries))


def test_hnsw_queries(col_path, data):
    col = filled(col_path, data[:N])
    col.create_index("v", tn.HnswIndexParam(metric_type=tn.MetricType.L2, m=16))
    m = vmap(col)
    assert set(m["graph"]) == {"adj", "entry_ids", "entry_id"}
    assert len(m["graph"]["adj"]) == N and m["graph"]["entry_id"] == m["graph"]["entry_ids"][0]
    s = col.stats
    assert (s.hnsw_index_count, s.hnsw_graph_node_count) == (1, N)
    assert recall(col, data, tn.HnswQueryParam(ef=64)) >= 0.9
    s = col.stats
    assert s.ann_hnsw_query_count == NQ and s.ann_linear_query_count == 0
    # a graph query visits a bounded part of the column, not all of it
    assert 0 < s.ann_hnsw_recent_candidates_max <= 8 * 64 < N
    # scores are the negated squared distances
    q = data[N]
    top = col.query(tn.Query("v", vector=q, param=tn.HnswQueryParam(ef=64)), topk=3)
    for d in top:
        i = int(d.id[1:])
        assert d.score == pytest.approx(-float(((data[i] - q) ** 2).sum()), rel=1e-4)
    assert [d.score for d in top] == sorted((d.score for d in top), reverse=True)


def test_ivf_queries(col_path, data):
    col = filled(col_path, data[:N])
    col.create_index("v", tn.IVFIndexParam(metric_type=tn.MetricType.L2, n_list=32))
    m = vmap(col)
    assert len(m["coarse_centroids"]) == 32
    assert sorted(i for p in m["postings"] for i in p) == sorted(f"d{i}" for i in range(N))
    s = col.stats
    assert (s.ivf_index_count, s.ivf_centroid_count, s.ivf_posting_count) == (1, 32, N)
    assert recall(col, data, tn.IVFQueryParam(nprobe=8)) >= 0.9
    s = col.stats
    assert s.ann_ivf_query_count == NQ and s.ann_linear_query_count == 0
    assert s.ann_ivf_recent_candidates_max < N


def test_quantised_graph_column_is_scanned_in_full(col_path, data):
    """Without dense f32 vectors the graph cannot serve, and the scan that
    replaces it must see every document, not the first ef of them."""
    base = data[:600]
    col = filled(col_path, base)
    col.create_index("v", tn.HnswIndexParam(metric_type=tn.MetricType.L2, m=8, quantize_type=2))
    decoded = np.array([col.get(f"d{i}").vector("v") for i in range(len(base))], np.float32)
    for q in data[N:N + 5]:
        got = col.query(tn.Query("v", vector=q, param=tn.HnswQueryParam(ef=10)), topk=5)
        assert [d.id for d in got] == exact_top(decoded, q, 5)
    assert col.stats.ann_hnsw_query_count == 0


def test_builds_are_deterministic_and_rabitq_builds_hnsw(col_path, data):
    col = filled(col_path, data[:300])
    col.create_index("v", tn.HnswIndexParam(m=50))
    first = vmap(col)["graph"]
    col.create_index("v", tn.HnswRabitqIndexParam(total_bits=3, num_clusters=4))
    m = vmap(col)
    assert m["graph"] == first
    assert (m["total_bits"], m["num_clusters"], m["sample_count"], m["quantize_type"]) == (
        3, 4, 0, 4)
    q = data[N]
    got = col.query(tn.Query("v", vector=q, param=tn.HnswRabitqQueryParam(ef=50)), topk=5)
    assert len(got) == 5 and col.stats.ann_hnsw_query_count == 1
    # stored vectors stay dense f32 (4 leaves them alone)
    assert col.get("d1").vector("v") == [float(x) for x in data[1]]


def test_reload_keeps_the_index(col_path, data):
    col = filled(col_path, data[:500])
    col.create_index("v", tn.HnswIndexParam(metric_type=tn.MetricType.L2, m=12))
    col.create_index("t", None, tn.IndexOption(concurrency=2))
    before = col.schema
    q = data[N]
    param = tn.HnswQueryParam(ef=32)
    hits = [(d.id, d.score) for d in col.query(tn.Query("v", vector=q, param=param), topk=10)]
    del col
    gc.collect()
    col = tn.open(col_path, reload=True)
    after = col.schema
    assert after.vector("v").index_param == before.vector("v").index_param
    assert after.field("t").index_param == {"built": True, "concurrency": 2}
    with open(os.path.join(col_path, "schema.json")) as f:
        on_disk = json.load(f)
    stored = next(v for v in on_disk["vectors"] if v["name"] == "v")["index_param"]
    assert list(stored) == sorted(stored)
    assert [(d.id, d.score) for d in col.query(tn.Query("v", vector=q, param=param),
                                               topk=10)] == hits
    assert col.stats.ann_hnsw_query_count == 1


def test_create_index_releases_the_interpreter_lock(col_path):
    """A Python thread keeps running while a long build holds the engine."""
    col = filled(col_path, clustered(6000, 32, 9))
    stamps = []
    done = threading.Event()

    def ticker():
        while not done.is_set():
            stamps.append(time.perf_counter())

    t = threading.Thread(target=ticker)
    t.start()
    time.sleep(0.02)
    start = time.perf_counter()
    col.create_index("v", tn.HnswIndexParam(m=16))
    end = time.perf_counter()
    done.set()
    t.join()
    inside = [s for s in stamps if start <= s <= end]
    gaps = np.diff([start] + inside + [end])
    assert gaps.max() < 0.5 * (end - start), (gaps.max(), end - start)
