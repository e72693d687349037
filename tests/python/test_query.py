"""Queries through Python: Query and its parameter classes, the query entry
with its checks and messages, scores under each metric, radius, top-k and
projection, fusion and custom rerankers, GroupByQuery, statistics,
delete_by_filter, and queries running concurrently with writes."""
import gc
import json
import math
import os
import threading
import time
import warnings

import numpy as np
import pytest

import tarn_native as tn

Q = [1.0, 2.0, 0.0]
# Documents in storage order with their scores against Q, worked by hand.
DOCS = {
    "a": ([1.0, 0.0, 0.0], "x", 1),
    "b": ([0.0, 1.0, 1.0], "y", 2),
    "c": ([2.0, 4.0, 0.0], "x", 3),
    "d": ([-1.0, 0.0, 0.0], "y", 4),
    "e": ([0.0, 0.0, 0.0], "z", 5),
}
SQRT5 = math.sqrt(5.0)
EXPECTED = {
    None: [("c", 10.0), ("b", 2.0), ("a", 1.0), ("e", 0.0), ("d", -1.0)],
    tn.MetricType.IP: [("c", 10.0), ("b", 2.0), ("a", 1.0), ("e", 0.0), ("d", -1.0)],
    # c and e tie at -5 and keep storage order
    tn.MetricType.L2: [("b", -3.0), ("a", -4.0), ("c", -5.0), ("e", -5.0), ("d", -8.0)],
    tn.MetricType.COSINE: [("c", 1.0), ("b", 2.0 / (math.sqrt(2.0) * SQRT5)),
                           ("a", 1.0 / SQRT5), ("e", 0.0), ("d", -1.0 / SQRT5)],
}


def schema():
    return tn.CollectionSchema(
        "q",
        fields=[tn.FieldSchema("g", tn.DataType.STRING), tn.FieldSchema("n", tn.DataType.INT64)],
        vectors=[tn.VectorSchema("v", tn.DataType.VECTOR_FP32, dimension=3),
                 tn.VectorSchema("w", tn.DataType.VECTOR_FP32, dimension=1)],
    )


def docs():
    return [tn.Doc(i, vectors={"v": v, "w": [float(n)]}, fields={"g": g, "n": n})
            for i, (v, g, n) in DOCS.items()]


def set_index_param(path, column, index_param):
    """Rewrites a column's index_param on disk; the caller reopens with reload."""
    with open(os.path.join(path, "schema.json")) as f:
        s = json.load(f)
    for group in ("fields", "vectors"):
        for c in s[group]:
            if c["name"] == column:
                c["index_param"] = index_param
    with open(os.path.join(path, "schema.json"), "w") as f:
        json.dump(s, f)


def reopen(path, column, index_param):
    """Reloads the collection with a column's index_param replaced; the
    caller has dropped its handles (a reload refuses live writers)."""
    gc.collect()
    set_index_param(path, column, index_param)
    return tn.open(path, reload=True)


def metric_col(path, metric):
    col = tn.create_and_open(path, schema())
    assert col.insert(docs()).ok()
    if metric is None:
        return col
    del col
    return reopen(path, "v", {"metric_type": metric})


@pytest.fixture
def qcol(col_path):
    return metric_col(col_path, None)


def ranked(results):
    return [(d.id, d.score) for d in results]


# ---- Query and the parameter classes ----------------------------------------

def test_query_stores_its_converted_arguments():
    q = tn.Query("v", id="a", vector=(1, 2.5), sparse_vector={"k": 2, "j": 0.5},
                 filter={"g": "x"}, filter_expr="n > 1")
    assert (q.field_name, q.id, q.vector, q.sparse_vector, q.filter_expr) == (
        "v", "a", [1.0, 2.5], {"j": 0.5, "k": 2.0}, "n > 1")
    assert q.has_id() and q.has_vector() and not q.has_fts()
    assert tn.Query("v", filter_expr="   ").filter_expr is None
    empty = tn.Query("v", vector=[], sparse_vector={})
    assert empty.vector == [] and not empty.has_vector()
    assert tn.Query("v", fts=tn.Fts(match_string="m")).has_fts()
    assert not tn.Query("v", fts=tn.Fts(query_string="")).has_fts()


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_query_vector_from_numpy_arrays(dtype):
    base = np.array([0.5, -1.25, 3.0, 7.0], dtype=dtype)
    assert tn.Query("v", vector=base).vector == [0.5, -1.25, 3.0, 7.0]
    assert tn.Query("v", vector=base[::2]).vector == [0.5, 3.0]  # strided view
    assert tn.Query("v", vector=base.astype(">f8" if dtype is np.float64 else ">f4")).vector == \
        [0.5, -1.25, 3.0, 7.0]  # non-native byte order takes the item path
    assert tn.Query("v", vector=np.arange(3)).vector == [0.0, 1.0, 2.0]
    # float64 components are kept, not narrowed
    assert tn.Query("v", vector=np.array([0.1])).vector == [0.1]


QUERY_ERRORS = [
    (dict(vector=[1.0, math.nan]), ValueError, "query vector must not contain NaN or infinite values"),
    (dict(vector=[math.inf]), ValueError, "query vector must not contain NaN or infinite values"),
    (dict(vector=np.array([1.0, -np.inf])), ValueError,
     "query vector must not contain NaN or infinite values"),
    (dict(vector=[1e39]), ValueError,  # infinite once narrowed to 32 bits
     "query vector must not contain NaN or infinite values"),
    (dict(sparse_vector={"k": math.nan}), ValueError,
     "query sparse_vector must not contain NaN or infinite values"),
    (dict(vector="abc"), TypeError, "argument 'vector': Can't extract `str` to `Vec`"),
    (dict(vector=5), TypeError, "argument 'vector': 'int' object cannot be converted to 'Sequence'"),
    (dict(vector=[1.0, "x"]), TypeError, "argument 'vector': must be real number, not str"),
    (dict(sparse_vector=[1.0]), TypeError,
     "argument 'sparse_vector': 'list' object cannot be converted to 'dict'"),
    (dict(sparse_vector={1: 1.0}), TypeError,
     "argument 'sparse_vector': 'int' object cannot be converted to 'str'"),
    (dict(param=object()), ValueError, "unsupported query param type"),
    (dict(param=tn.Fts()), ValueError, "unsupported query param type"),
    (dict(fts="text"), TypeError, "argument 'fts': 'str' object cannot be converted to 'Fts'"),
    (dict(filter={"g": (1, 2)}), ValueError, "unsupported field value type; use JSON-like values"),
    (dict(filter={"g": math.nan}), ValueError, "cannot serialize NaN/inf to JSON value"),
    (dict(filter_expr="n >"), ValueError, "invalid argument: invalid filter: "),
    (dict(id=3), TypeError, "argument 'id': 'int' object cannot be converted to 'str'"),
]


@pytest.mark.parametrize("kwargs,exc,message", QUERY_ERRORS)
def test_query_construction_errors(kwargs, exc, message):
    with pytest.raises(exc) as info:
        tn.Query("v", **kwargs)
    assert type(info.value) is exc
    assert str(info.value).startswith(message)
    assert message.endswith(": ") or str(info.value) == message


@pytest.mark.parametrize("kwargs,message", [
    (dict(field_name="", id="a", vector=[1.0]), "Field name cannot be empty"),
    (dict(field_name="v", id="a", vector=[]), "Cannot provide id with vector or sparse_vector"),
    (dict(field_name="v", id="a", sparse_vector={}), "Cannot provide id with vector or sparse_vector"),
    (dict(field_name="v", id="a", fts=tn.Fts("t")),
     "Cannot combine fts with vector search fields (id/vector)"),
    (dict(field_name="v", vector=[1.0], fts=tn.Fts(match_string="t")),
     "Cannot combine fts with vector search fields (id/vector)"),
])
def test_query_validate_order(kwargs, message):
    q = tn.Query(**kwargs)  # construction itself does not validate
    with pytest.raises(ValueError) as info:
        q._validate()
    assert str(info.value) == message


def test_query_validate_accepts_compatible_sources():
    assert tn.Query("v", vector=[], fts=tn.Fts("t"))._validate() is None
    assert tn.Query("v", id="a")._validate() is None


def test_vector_query_is_deprecated_and_refused_by_query(qcol):
    with pytest.warns(DeprecationWarning, match=r"^VectorQuery is deprecated; use Query instead\.$"):
        vq = tn.VectorQuery("v", vector=Q)
    assert not isinstance(vq, tn.Query)
    assert not any(hasattr(vq, a) for a in ("field_name", "vector", "id"))
    with pytest.raises(ValueError, match="^queries must be a Query or a list of Query objects$"):
        qcol.query(vq)


def test_query_parameter_classes():
    h = tn.HnswQueryParam(ef=7, extra_params={"prefetch_offset": 3, "prefetch_lines": 2, "x": 9})
    assert (h.ef, h.prefetch_offset, h.prefetch_lines) == (7, 3, 2)
    d = tn.HnswQueryParam()
    assert (d.ef, d.prefetch_offset, d.prefetch_lines) == (300, 0, 0)
    assert tn.IVFQueryParam().nprobe == 10 and tn.IVFQueryParam(nprobe=3).nprobe == 3
    assert tn.DiskAnnQueryParam().list_size == 300
    assert tn.VamanaQueryParam(extra_params="ignored").ef_search == 200
    assert tn.HnswRabitqQueryParam().ef == 300
    ops = [tn.FtsQueryParam(default_operator=o).default_operator for o in ("and", "Or", "", "AND")]
    assert ops == ["AND", "OR", "", "AND"]
    with pytest.raises(ValueError, match="^default_operator must be 'OR' or 'AND'$"):
        tn.FtsQueryParam("xor")
    with pytest.raises(TypeError, match="^argument 'is_linear': 'int' object cannot be converted"):
        tn.HnswQueryParam(is_linear=1)
    with pytest.raises(OverflowError):
        tn.IVFQueryParam(nprobe=2**32)
    with pytest.raises(TypeError, match="^argument 'extra_params': 'str' object cannot be"):
        tn.HnswQueryParam(extra_params={"prefetch_offset": "1"})
    # only the getters are readable
    assert not hasattr(d, "radius") and not hasattr(d, "is_linear")
    for cls in (tn.HnswQueryParam, tn.IVFQueryParam, tn.FtsQueryParam, tn.DiskAnnQueryParam,
                tn.VamanaQueryParam, tn.HnswRabitqQueryParam):
        assert tn.Query("v", param=cls()).field_name == "v"


# ---- the query entry ----------------------------------------------------------

@pytest.mark.parametrize("metric", [None, tn.MetricType.IP, tn.MetricType.L2,
                                    tn.MetricType.COSINE])
def test_scores_and_order_under_each_metric(col_path, metric):
    col = metric_col(col_path, metric)
    got = ranked(col.query(tn.Query("v", vector=Q), topk=10))
    assert [i for i, _ in got] == [i for i, _ in EXPECTED[metric]]
    assert [s for _, s in got] == pytest.approx([s for _, s in EXPECTED[metric]], rel=1e-6)
    # the id source scores with the stored vector of that document
    by_id = ranked(col.query(tn.Query("v", id="c"), topk=1))
    assert by_id[0][0] == "c"


def test_invalid_metric_on_the_column(col_path):
    col = metric_col(col_path, 7)
    with pytest.raises(ValueError, match="^unsupported MetricType value: 7$"):
        col.query(tn.Query("v", vector=Q))
    st = col.query_status(tn.Query("v", vector=Q))
    assert st.status.code == 3 and st.docs == []
    assert st.status.message == "ValueError: unsupported MetricType value: 7"


def test_radius_of_hnsw_query_param(col_path):
    ip = metric_col(col_path, None)
    # the default radius 0.0 is present: negative inner products go
    assert [i for i, _ in ranked(ip.query(tn.Query("v", vector=Q, param=tn.HnswQueryParam())))] \
        == ["c", "b", "a", "e"]
    assert [i for i, _ in ranked(ip.query(tn.Query("v", vector=Q, param=tn.IVFQueryParam(
        radius=1.5, is_linear=True))))] == ["c", "b"]
    del ip
    l2 = reopen(col_path, "v", {"metric_type": tn.MetricType.L2})
    # under L2 scores are never positive, so 0.0 keeps everything ...
    assert len(l2.query(tn.Query("v", vector=Q, param=tn.HnswQueryParam()))) == 5
    # ... and a radius keeps the scores at or below it
    far = l2.query(tn.Query("v", vector=Q, param=tn.HnswQueryParam(radius=-4.5)))
    assert [i for i, _ in ranked(far)] == ["c", "e", "d"]


def test_sources_topk_and_prefetch(qcol):
    assert qcol.query(tn.Query("v", vector=Q), topk=0) == []
    assert [d.id for d in qcol.query(tn.Query("v", vector=Q), topk=2)] == ["c", "b"]
    assert [d.id for d in qcol.query([tn.Query("v", vector=Q)], topk=1)] == ["c"]
    # vector wins over id; an unknown id or no source gives nothing
    assert qcol.query(tn.Query("v", id="d", vector=Q), topk=1)[0].id == "c"
    assert qcol.query(tn.Query("v", id="ghost")) == []
    assert qcol.query(tn.Query("v")) == []
    assert qcol.query(tn.Query("nope", vector=Q)) == []
    # an exhaustive scan skips the first prefetch_offset documents
    skip2 = tn.HnswQueryParam(is_linear=True, radius=-100.0, extra_params={"prefetch_offset": 2})
    assert sorted(d.id for d in qcol.query(tn.Query("v", vector=Q, param=skip2))) == ["c", "d", "e"]
    # an HNSW-typed query without a graph scans only its first ef documents
    assert [d.id for d in qcol.query(tn.Query("v", vector=Q, param=tn.HnswQueryParam(
        ef=2, radius=-100.0)))] == ["b", "a"]


def test_sparse_queries(col_path):
    s = tn.CollectionSchema("sp", vectors=[tn.VectorSchema("s", tn.DataType.SPARSE_VECTOR_FP32)])
    col = tn.create_and_open(col_path, s)
    col.insert([tn.Doc("p", vectors={"s": {"a": 1.0, "b": 2.0}}),
                tn.Doc("r", vectors={"s": {"b": 0.5}}),
                tn.Doc("dense", vectors={"s": [1.0]})])
    got = ranked(col.query(tn.Query("s", sparse_vector={"b": 2.0, "c": 9.0})))
    assert got == [("p", 4.0), ("r", 1.0)]


def test_projection(qcol):
    q = tn.Query("v", vector=Q)
    top = qcol.query(q, topk=1)[0]
    assert (top.fields, top.vectors, top.score) == ({"g": "x", "n": 3}, {}, 10.0)
    full = qcol.query(q, topk=1, include_vector=True, output_fields=["n", "missing"])[0]
    assert full.fields == {"n": 3}
    assert full.vectors == {"v": [2.0, 4.0, 0.0], "w": [3.0]}  # every vector, not only v
    assert qcol.query(q, topk=1, output_fields=[])[0].fields == {}


def test_filter_argument_replaces_the_query_expression(qcol):
    q = tn.Query("v", vector=Q, filter_expr="g = 'x'")
    assert [d.id for d in qcol.query(q)] == ["c", "a"]
    assert [d.id for d in qcol.query(q, filter="g = 'y'")] == ["b", "d"]
    assert [d.id for d in qcol.query(q, filter="  ")] == ["c", "a"]  # blank: absent
    eq = tn.Query("v", vector=Q, filter={"n": 4})
    assert [d.id for d in qcol.query(eq)] == ["d"]
    assert qcol.query(tn.Query("v", vector=Q, filter={"n": 4.0})) == []  # exact number kinds


def query_call_errors():
    q = tn.Query("v", vector=Q)
    return [
        (lambda f: f(q, vectors=q), ValueError, "Cannot specify both 'queries' and 'vectors'."),
        (lambda f: f("v"), ValueError, "queries must be a Query or a list of Query objects"),
        (lambda f: f([q, 1]), ValueError, "queries must be a Query or a list of Query objects"),
        (lambda f: f({"v": q}), ValueError, "queries must be a Query or a list of Query objects"),
        (lambda f: f([]), ValueError, "No query to execute"),
        (lambda f: f(), ValueError, "No query to execute"),
        (lambda f: f(q, filter="n >"), ValueError, "invalid argument: invalid filter: "),
    ]


def test_query_entry_errors_raise_and_become_statuses(qcol):
    for call, exc, message in query_call_errors():
        with pytest.raises(exc) as info:
            call(qcol.query)
        assert str(info.value).startswith(message)
        st = call(qcol.query_status)
        assert st.status.code == 3 and st.docs == []
        assert st.status.message.startswith(f"ValueError: {message}")
    ok = qcol.query_status(tn.Query("v", vector=Q), topk=1)
    assert ok.status.ok() and [d.id for d in ok.docs] == ["c"]


@pytest.mark.parametrize("kwargs,message", [
    (dict(topk="3"), "argument 'topk': 'str' object cannot be interpreted as an integer"),
    (dict(include_vector=1), "argument 'include_vector': 'int' object cannot be converted to 'bool'"),
    (dict(output_fields="g"), "argument 'output_fields': Can't extract `str` to `Vec`"),
    (dict(filter=3), "argument 'filter': 'int' object cannot be converted to 'str'"),
    (dict(bogus=1), "query() got an unexpected keyword argument 'bogus'"),
])
def test_argument_type_errors_raise_in_both_forms(qcol, kwargs, message):
    q = tn.Query("v", vector=Q)
    with pytest.raises(TypeError) as info:
        qcol.query(q, **kwargs)
    assert str(info.value) == message
    with pytest.raises(TypeError):
        qcol.query_status(q, **kwargs)


def test_vectors_alias(qcol):
    q = tn.Query("v", vector=Q)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        got = qcol.query(vectors=q, topk=2)
    assert [(w.category, str(w.message)) for w in caught] == [
        (DeprecationWarning, "The 'vectors' parameter is deprecated; use 'queries' instead.")]
    assert [d.id for d in got] == ["c", "b"]
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # a failing warn is discarded
        assert len(qcol.query_status(vectors=[q, q]).docs) == 5
        assert list(qcol.GroupByQuery(vectors=q, group_field="g")) != []


# ---- fusion and rerankers -----------------------------------------------------

Q2 = [0.0, 0.0, 1.0]  # scores: b 1, every other document 0


def test_built_in_fusion(qcol):
    qs = [tn.Query("v", vector=Q), tn.Query("v", vector=Q2)]
    # no reranker: raw scores summed
    assert ranked(qcol.query(qs, topk=3)) == [("c", 10.0), ("b", 3.0), ("a", 1.0)]
    # weighted: min-max per list, weight 2 for the first and 1.0 for the missing second
    got = ranked(qcol.query(qs, topk=3, reranker=tn.WeightedReRanker([2.0])))
    assert [i for i, _ in got] == ["c", "b", "a"]
    assert [s for _, s in got] == pytest.approx([2.0, 2 * 3 / 11 + 1.0, 2 * 2 / 11])
    # rrf: 1 / (rank + k + 1); the second list ranks b first, then the ties in storage order
    got = ranked(qcol.query(qs, topk=3, reranker=tn.RrfReRanker(rank_constant=10)))
    assert [i for i, _ in got] == ["b", "c", "a"]
    assert [s for _, s in got] == pytest.approx([1 / 11 + 1 / 12, 1 / 11 + 1 / 13, 1 / 12 + 1 / 13])

    class MyRrf(tn.RrfReRanker):
        def rerank(self, *a, **k):
            raise AssertionError("built-in fusion does not call rerank")

    assert ranked(qcol.query(qs, topk=3, reranker=MyRrf(rank_constant=10))) == got
    # the filter applies to every sub-query without its own expression
    assert [d.id for d in qcol.query(qs, filter="g = 'y'")] == ["b", "d"]
    # a single query ignores the reranker
    assert ranked(qcol.query(qs[:1], topk=1, reranker=tn.RrfReRanker())) == [("c", 10.0)]


def test_fusion_scans_larger_unindexed_collections_in_full(col_path):
    col = tn.create_and_open(col_path, schema())
    col.insert([tn.Doc(f"d{i}", vectors={"v": [float(i), 0.0, 0.0]}) for i in range(100)])
    q = tn.Query("v", vector=[1.0, 0.0, 0.0])
    got = col.query([q, q], topk=2)
    assert ranked(got) == [("d99", 198.0), ("d98", 196.0)]


def test_custom_rerankers_get_unprojected_lists(qcol):
    seen = []

    def callback(results, fields, topn):
        seen.append((results, fields, topn))
        return list(reversed(results[0])) + results[1][:1]

    qs = [tn.Query("v", vector=Q), tn.Query("v", vector=Q2, filter_expr="n > 100")]
    got = qcol.query(qs, topk=2, filter="g != 'z'", output_fields=["g"],
                     reranker=tn.CallbackReRanker(callback))
    (results, fields, topn), = seen
    assert fields is None and topn == 2
    # the filter argument replaced both expressions; lists hold whole documents
    assert [[d.id for d in r] for r in results] == [["c", "b", "a", "d"], ["b", "a", "c", "d"]]
    assert results[0][0].vectors == {"v": [2.0, 4.0, 0.0], "w": [3.0]}
    assert results[0][0].fields == {"g": "x", "n": 3} and results[0][0].score == 10.0
    # the reranker's list comes back in its own order and length, projected
    assert [d.id for d in got] == ["d", "a", "b", "c", "b"]
    assert all(d.fields == {"g": d.fields["g"]} and d.vectors == {} for d in got)

    class Pick(tn.ReRanker):
        def __init__(self, n):
            self.n = n

        def rerank(self, results, topk):
            return results[0][: self.n]

    got = qcol.query(qs, reranker=Pick(3), include_vector=True)
    assert [d.id for d in got] == ["c", "b", "a"] and got[0].vectors["w"] == [3.0]

    class Plain:  # any object with a rerank method will do
        def rerank(self, results, topk):
            return ()

    assert qcol.query(qs, reranker=Plain()) == []


@pytest.mark.parametrize("reranker,exc,message", [
    (tn.ReRanker(), AttributeError, "rerank"),
    (tn.CallbackReRanker(lambda r, f, n: "ab"), TypeError, "Can't extract `str` to `Vec`"),
    (tn.CallbackReRanker(lambda r, f, n: [1]), TypeError,
     "'int' object cannot be converted to 'Doc'"),
    (tn.CallbackReRanker(lambda r, f, n: 5), TypeError,
     "'int' object cannot be converted to 'Sequence'"),
    (tn.CallbackReRanker(lambda r, f, n: 1 / 0), ZeroDivisionError, "division by zero"),
])
def test_custom_reranker_failures(qcol, reranker, exc, message):
    qs = [tn.Query("v", vector=Q), tn.Query("v", vector=Q2)]
    with pytest.raises(exc) as info:
        qcol.query(qs, reranker=reranker)
    assert message in str(info.value)
    assert qcol.query_status(qs, reranker=reranker).status.code != 0


def test_reranker_runs_without_any_collection_lock(qcol):
    """The callback writes to and reads from the same collection."""
    calls = []

    def callback(results, fields, topn):
        assert qcol.insert([tn.Doc(f"new{len(calls)}", vectors={"v": Q})]).ok()
        calls.append(qcol.count())
        return results[0]

    out = []
    t = threading.Thread(target=lambda: out.append(qcol.query(
        [tn.Query("v", vector=Q)] * 2, reranker=tn.CallbackReRanker(callback))), daemon=True)
    t.start()
    t.join(30)
    assert not t.is_alive(), "query with a callback reranker deadlocked"
    assert calls == [6] and [d.id for d in out[0]][:1] == ["c"]
    assert qcol.get("new0") is not None


# ---- GroupByQuery -------------------------------------------------------------

def test_group_by_keys_order_and_limits(col_path):
    col = tn.create_and_open(col_path, schema())
    values = ["s", 5, 5.0, True, None, [1, "a"], "s", "s", "s"]
    batch = [tn.Doc(f"d{i}", vectors={"v": [float(10 - i), 0.0, 0.0]},
                    fields={"k": value}) for i, value in enumerate(values)]
    batch.append(tn.Doc("nokey", vectors={"v": [0.5, 0.0, 0.0]}))
    col.insert(batch)
    q = tn.Query("v", vector=[1.0, 0.0, 0.0])
    groups = col.GroupByQuery(q, group_field="k")
    assert {k: [d.id for d in v] for k, v in groups.items()} == {
        "s": ["d0", "d6", "d7"], "5": ["d1"], "5.0": ["d2"], "true": ["d3"],
        "null": ["d4"], '[1,"a"]': ["d5"], "__null__": ["nokey"]}
    assert [d.score for d in groups["s"]] == [10.0, 4.0, 3.0]
    assert {k: len(v) for k, v in col.GroupByQuery(q, group_field="k", group_topk=0).items()}["s"] == 1
    best = col.GroupByQuery(q, group_field="k", max_groups=2, output_fields=[])
    assert sorted(best) == ["5", "s"] and best["s"][0].fields == {}
    # only the first query is searched; the filter argument replaces its expression
    other = tn.Query("v", vector=[-1.0, 0.0, 0.0])
    assert list(col.GroupByQuery([q, other], group_field="k", max_groups=1)) == ["s"]
    filtered = col.GroupByQuery(tn.Query("v", vector=[1.0, 0, 0], filter_expr="k = 's'"),
                                group_field="k", filter="k = 5")
    assert sorted(filtered) == ["5", "5.0"]  # numbers compare as floats, group by their text


def test_group_by_candidate_budget(col_path):
    col = tn.create_and_open(col_path, schema())
    col.insert([tn.Doc(f"d{i}", vectors={"v": [float(1000 - i), 0.0, 0.0]},
                       fields={"g": "top" if i < 260 else "tail"}) for i in range(300)])
    q = tn.Query("v", vector=[1.0, 0.0, 0.0])
    # budget max(4 * 1 * 2, 256) = 256 candidates: the tail group is never reached
    assert sorted(col.GroupByQuery(q, group_field="g", group_topk=1, max_groups=2)) == ["top"]
    # budget max(4 * 1 * 128, 256) = 512 reaches both
    assert sorted(col.GroupByQuery(q, group_field="g", group_topk=1)) == ["tail", "top"]


def test_group_by_errors(qcol):
    q = tn.Query("v", vector=Q)
    cases = [
        (dict(queries=[]), "No query to execute for GroupByQuery"),
        (dict(group_field=""), "group_field must not be empty"),
        (dict(queries=[], group_field=""), "No query to execute for GroupByQuery"),
        (dict(queries="x"), "queries must be a Query or a list of Query objects"),
        (dict(vectors=q), "Cannot specify both 'queries' and 'vectors'."),
        (dict(filter="(("), "invalid argument: invalid filter: "),
    ]
    for kwargs, message in cases:
        args = {"queries": q, "group_field": "g", **kwargs}
        with pytest.raises(ValueError) as info:
            qcol.GroupByQuery(**args)
        assert str(info.value).startswith(message)
    with pytest.raises(TypeError, match="missing required argument 'group_field'"):
        qcol.GroupByQuery(q)
    assert not hasattr(qcol, "GroupByQuery_status")


# ---- statistics ---------------------------------------------------------------

STATS_ATTRIBUTES = [
    "collection_name", "doc_count", "read_only", "wal_active_seq", "wal_checkpoint_seq",
    "wal_ops_since_checkpoint", "wal_bytes_since_checkpoint", "indexed_field_count",
    "ivf_index_count", "hnsw_index_count", "ivf_centroid_count", "ivf_posting_count",
    "hnsw_graph_node_count", "hnsw_graph_edge_count", "query_count", "fts_query_count",
    "ann_hnsw_query_count", "ann_ivf_query_count", "ann_linear_query_count",
    "ann_queries_with_filter_count", "ann_queries_with_radius_count",
    "ann_queries_with_refiner_count", "ann_prefetch_query_count", "ann_candidates_scanned_total",
    "ann_candidates_scanned_max", "ann_recent_window_size", "ann_recent_candidates_avg",
    "ann_recent_candidates_max", "ann_hnsw_recent_candidates_avg", "ann_hnsw_recent_candidates_max",
    "ann_ivf_recent_candidates_avg", "ann_ivf_recent_candidates_max",
    "ann_linear_recent_candidates_avg", "ann_linear_recent_candidates_max", "diskann_index_count",
    "ann_diskann_query_count", "ann_diskann_recent_candidates_avg",
    "ann_diskann_recent_candidates_max",
]


def test_collection_stats_class():
    assert [n for n in vars(tn.CollectionStats) if not n.startswith("_")] == STATS_ATTRIBUTES
    assert tn.CollectionStats.__doc__ == "Python-facing snapshot of collection runtime statistics."
    with pytest.raises(TypeError, match="^No constructor defined for CollectionStats$"):
        tn.CollectionStats()


def test_stats_after_writes_and_queries(col_path):
    col = tn.create_and_open(col_path, schema())
    fresh = col.stats
    assert fresh.collection_name == "q" and fresh.read_only is False
    assert all(getattr(fresh, a) == 0 for a in STATS_ATTRIBUTES[3:] if a != "wal_active_seq")
    assert fresh.wal_active_seq == 1
    with pytest.raises(AttributeError):
        fresh.doc_count = 3
    col.insert(docs())
    col.query(tn.Query("v", vector=Q))                                   # scans 5
    col.query(tn.Query("v", vector=Q, param=tn.HnswQueryParam(ef=2)))    # radius, scans 2
    col.query([tn.Query("v", vector=Q), tn.Query("v", vector=Q2)], filter="n > 0")  # 2 searches
    col.query(tn.Query("v", id="ghost"))                                 # no search stage
    skip = tn.HnswQueryParam(is_linear=True, is_using_refiner=True,
                             extra_params={"prefetch_lines": 1})
    col.query(tn.Query("v", vector=Q, param=skip))                       # scans 5
    s = col.collect_stats()
    assert (s.doc_count, s.wal_ops_since_checkpoint) == (5, 1)
    assert s.wal_bytes_since_checkpoint > 0
    assert (s.query_count, s.ann_linear_query_count, s.ann_hnsw_query_count) == (6, 5, 0)
    assert (s.ann_queries_with_radius_count, s.ann_queries_with_filter_count) == (2, 2)
    assert (s.ann_queries_with_refiner_count, s.ann_prefetch_query_count) == (1, 1)
    assert (s.ann_candidates_scanned_total, s.ann_candidates_scanned_max) == (22, 5)
    assert (s.ann_recent_window_size, s.ann_recent_candidates_avg,
            s.ann_recent_candidates_max) == (5, 4, 5)
    assert (s.ann_linear_recent_candidates_avg, s.ann_linear_recent_candidates_max) == (4, 5)
    assert col.stats.query_count == 6
    st = col.stats_status()
    assert st.status.ok() and st.stats.doc_count == 5


def test_stats_count_typed_index_maps(col_path):
    col = metric_col(col_path, tn.MetricType.L2)
    s = col.stats
    assert (s.indexed_field_count, s.hnsw_index_count, s.ivf_index_count) == (1, 0, 0)
    del col, s
    col = reopen(col_path, "v", {"type": "vamana"})
    assert (col.stats.indexed_field_count, col.stats.diskann_index_count) == (1, 1)


def test_recent_window_keeps_the_latest_128(qcol):
    for _ in range(130):
        qcol.query(tn.Query("v", vector=Q, param=tn.HnswQueryParam(ef=1)))
    qcol.query(tn.Query("v", vector=Q))
    s = qcol.stats
    assert s.ann_recent_window_size == 128
    assert s.ann_recent_candidates_avg == (127 * 1 + 5) // 128
    assert (s.ann_candidates_scanned_total, s.ann_candidates_scanned_max) == (135, 5)


# ---- delete_by_filter -----------------------------------------------------------

def wal_size(path):
    return sum(os.path.getsize(os.path.join(path, f)) for f in os.listdir(path)
               if f.startswith("wal-"))


def test_delete_by_filter(col_path):
    col = metric_col(col_path, None)
    before = wal_size(col_path)
    assert col.delete_by_filter("   ") is None
    st = col.delete_by_filter_status("")
    assert (st.status.code, st.count) == (0, 0)
    assert col.delete_by_filter_status("n > 100").count == 0
    assert wal_size(col_path) == before  # nothing matched, nothing logged
    st = col.delete_by_filter_status("n >= 3")
    assert (st.status.code, st.count) == (0, 3)
    assert col.delete_by_filter("g = 'x'") is None
    assert sorted(col.fetch(list(DOCS))) == ["b"]
    del col
    gc.collect()
    assert sorted(tn.open(col_path, reload=True).fetch(list(DOCS))) == ["b"]  # logged


def test_delete_by_filter_errors(col_path):
    col = metric_col(col_path, None)
    with pytest.raises(ValueError) as info:
        col.delete_by_filter("n >")
    assert str(info.value).startswith("invalid argument: invalid filter: ")
    st = col.delete_by_filter_status("n >")
    assert st.status.code == 3 and st.count == 0
    assert st.status.message.startswith("ValueError: invalid argument: invalid filter: ")
    with pytest.raises(TypeError, match="^argument 'filter': 'int' object cannot be"):
        col.delete_by_filter_status(3)
    ro = tn.open(col_path, option=tn.CollectionOption(read_only=True))
    for text in ("n > 1", "   ", "n >"):
        with pytest.raises(ValueError, match="^collection is read-only$"):
            ro.delete_by_filter(text)
    st = ro.delete_by_filter_status("n > 1")
    assert (st.status.code, st.status.message, st.count) == (
        3, "ValueError: collection is read-only", 0)
    assert col.count() == 5


# ---- concurrency ----------------------------------------------------------------

def test_queries_run_alongside_writes(col_path):
    """Two threads query one collection while a third inserts: everyone
    progresses, nobody deadlocks, and every result is a consistent ranking."""
    col = tn.create_and_open(col_path, schema(), durability_mode="manual")
    rng = np.random.default_rng(7)
    col.insert([tn.Doc(f"s{i}", vectors={"v": rng.standard_normal(3).tolist()})
                for i in range(2000)])
    stop = threading.Event()
    progress = {"insert": 0, "q1": 0, "q2": 0}
    errors = []

    def inserter():
        try:
            for b in range(40):
                batch = [tn.Doc(f"b{b}-{i}", vectors={"v": rng.standard_normal(3).tolist()})
                         for i in range(50)]
                assert col.insert(batch).ok()
                progress["insert"] += 1
        except BaseException as e:  # reported below
            errors.append(e)
        finally:
            stop.set()

    def querier(name, qv):
        try:
            q = tn.Query("v", vector=qv)
            while not stop.is_set() or progress[name] < 5:
                got = col.query(q, topk=20, include_vector=True)
                assert len(got) == 20 and len({d.id for d in got}) == 20
                scores = [d.score for d in got]
                assert scores == sorted(scores, reverse=True)
                for d in got:  # each score belongs to the vector it came with
                    v = np.array(d.vectors["v"], dtype=np.float32)
                    assert d.score == pytest.approx(float(v @ np.float32(qv)), rel=1e-5, abs=1e-6)
                progress[name] += 1
        except BaseException as e:
            errors.append(e)

    threads = [threading.Thread(target=inserter),
               threading.Thread(target=querier, args=("q1", [1.0, 0.0, 0.0])),
               threading.Thread(target=querier, args=("q2", [0.0, 1.0, -1.0]))]
    for t in threads:
        t.start()
    for t in threads:
        t.join(120)
    assert not any(t.is_alive() for t in threads), "deadlock"
    assert errors == []
    assert progress["insert"] == 40 and progress["q1"] >= 5 and progress["q2"] >= 5
    assert col.count() == 4000


def test_query_releases_the_interpreter_lock(col_path):
    """A Python thread keeps running while the engine works on one long call."""
    col = tn.create_and_open(col_path, schema(), durability_mode="manual")
    rng = np.random.default_rng(3)
    col.insert([tn.Doc(f"d{i}", vectors={"v": rng.standard_normal(3).tolist()})
                for i in range(20000)])
    n = 16
    while True:  # a single fused call long enough to measure
        qs = [tn.Query("v", vector=rng.standard_normal(3).tolist()) for _ in range(n)]
        t0 = time.perf_counter()
        col.query(qs, topk=5)
        took = time.perf_counter() - t0
        if took > 0.15 or n >= 4096:
            break
        n *= 2
    stamps = []
    done = threading.Event()

    def ticker():
        while not done.is_set():
            stamps.append(time.perf_counter())

    t = threading.Thread(target=ticker)
    t.start()
    time.sleep(0.02)
    start = time.perf_counter()
    col.query(qs, topk=5)
    end = time.perf_counter()
    done.set()
    t.join()
    inside = [s for s in stamps if start <= s <= end]
    gaps = np.diff([start] + inside + [end])
    assert gaps.max() < 0.5 * (end - start), (gaps.max(), end - start)
