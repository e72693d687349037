"""The Vamana index through the public API: create_index with VamanaIndexParam
writes `graph` into the column's index parameter map, queries with
VamanaQueryParam(ef_search=...) search it, statistics count it with DiskANN."""
import gc

import numpy as np
import pytest

import tarn_native as tn

DIM = 16
N = 1500
NQ = 30


def schema(dim=DIM):
    return tn.CollectionSchema(
        "vam", vectors=[tn.VectorSchema("v", tn.DataType.VECTOR_FP32, dimension=dim)])


def clustered(n, dim, seed, clusters=12):
    rng = np.random.default_rng(seed)
    centres = rng.standard_normal((clusters, dim)).astype(np.float32) * 4
    data = centres[rng.integers(0, clusters, n)] + rng.standard_normal((n, dim)).astype(np.float32)
    return data.astype(np.float32)


def filled(path, vectors, dim=DIM):
    col = tn.create_and_open(path, schema(dim), durability_mode="manual")
    assert col.insert([tn.Doc(f"d{i}", vectors={"v": v}) for i, v in enumerate(vectors)]).ok()
    return col


def graph(col):
    return col.schema.vector("v").index_param["graph"]


def exact_top(base, q, k, metric):
    if metric == tn.MetricType.L2:
        order = np.argsort(((base - q) ** 2).sum(axis=1), kind="stable")
    else:
        order = np.argsort(-(base @ q), kind="stable")
    return [f"d{i}" for i in order[:k]]


@pytest.fixture(scope="module")
def data():
    return clustered(N + NQ, DIM, 3)


@pytest.mark.parametrize("metric", [tn.MetricType.L2, tn.MetricType.IP])
def test_queries_find_the_nearest(col_path, data, metric):
    base, queries = data[:N], data[N:]
    col = filled(col_path, base)
    col.create_index("v", tn.VamanaIndexParam(metric_type=metric, max_degree=24,
                                              search_list_size=48))
    m = col.schema.vector("v").index_param
    assert (m["type"], m["max_degree"], m["search_list_size"], m["alpha"]) == (6, 24, 48, 1.2)
    g = m["graph"]
    assert set(g) == {"adj", "entry_ids", "entry_id"}
    assert len(g["adj"]) == N and g["entry_id"] == g["entry_ids"][0]
    assert len(g["entry_ids"]) == 39  # ceil(sqrt(1500))
    assert all(1 <= len(lst) <= 24 for lst in g["adj"].values())
    assert all(d != k for k, lst in g["adj"].items() for d in lst)
    hits = 0
    for q in queries:
        got = col.query(tn.Query("v", vector=q, param=tn.VamanaQueryParam(ef_search=64)), topk=10)
        assert len(got) == 10
        assert [d.score for d in got] == sorted((d.score for d in got), reverse=True)
        hits += len({d.id for d in got} & set(exact_top(base, q, 10, metric)))
    assert hits / (10 * NQ) >= 0.9
    s = col.stats
    assert s.ann_hnsw_query_count == NQ and s.ann_linear_query_count == 0
    # Statistics count a Vamana column with DiskANN; HNSW graph counts stay 0.
    assert (s.diskann_index_count, s.hnsw_index_count, s.hnsw_graph_node_count) == (1, 0, 0)


def test_build_is_deterministic_and_survives_a_reload(col_path, data):
    col = filled(col_path, data[:400])
    col.create_index("v", tn.VamanaIndexParam(max_degree=16, search_list_size=32))
    first = graph(col)
    col.create_index("v", tn.VamanaIndexParam(max_degree=16, search_list_size=32))
    assert graph(col) == first
    # alpha 0 stands for 1.2
    col.create_index("v", tn.VamanaIndexParam(max_degree=16, search_list_size=32, alpha=0.0))
    assert graph(col) == first
    del col
    gc.collect()
    col = tn.open(col_path, reload=True)
    assert graph(col) == first


def test_parameters_shape_the_lists(col_path, data):
    col = filled(col_path, data[:300])
    col.create_index("v", tn.VamanaIndexParam(max_degree=4, search_list_size=10))
    assert max(len(lst) for lst in graph(col)["adj"].values()) <= 4
    plain = graph(col)
    col.create_index("v", tn.VamanaIndexParam(max_degree=4, search_list_size=10,
                                              saturate_graph=True))
    saturated = graph(col)
    # Saturation fills every list up to R from its candidates.
    assert all(len(lst) == 4 for lst in saturated["adj"].values())
    assert saturated != plain
    col.create_index("v", tn.VamanaIndexParam(max_degree=4, search_list_size=10, alpha=2.0))
    assert graph(col)["adj"] != plain["adj"]


def test_edge_cases(col_path):
    col = filled(col_path, [[1.0, 2.0], [3.0, 5.0]], dim=2)
    with pytest.raises(ValueError) as info:
        col.create_index("v", tn.VamanaIndexParam(max_degree=0))
    assert str(info.value) == "vamana max_degree must be > 0"
    assert col.schema.vector("v").index_param is None
    col.create_index("v", tn.VamanaIndexParam())
    assert graph(col) == {"adj": {"d0": ["d1"], "d1": ["d0"]}, "entry_id": "d0",
                          "entry_ids": ["d0", "d1"]}
    assert col.delete(["d1"]).ok()
    col.create_index("v", tn.VamanaIndexParam())
    assert graph(col) == {"adj": {"d0": []}, "entry_id": "d0", "entry_ids": ["d0"]}
    got = col.query(tn.Query("v", vector=[1.0, 2.0], param=tn.VamanaQueryParam(ef_search=5)),
                    topk=3)
    assert [d.id for d in got] == ["d0"]


def test_identical_vectors_under_l2(col_path):
    col = filled(col_path, [[1.0, 1.0, 1.0, 1.0]] * 6, dim=4)
    # After the first choice every other candidate is at distance 0 from it
    # and is occluded; with R = 2 the reverse edges of d0 are pruned back.
    col.create_index("v", tn.VamanaIndexParam(metric_type=tn.MetricType.L2, max_degree=2))
    assert graph(col)["adj"] == {"d0": ["d1"], **{f"d{i}": ["d0"] for i in range(1, 6)}}
    col.create_index("v", tn.VamanaIndexParam(metric_type=tn.MetricType.L2, max_degree=2,
                                              saturate_graph=True))
    assert all(len(lst) == 2 for lst in graph(col)["adj"].values())
    # saturation needs alpha > 1
    col.create_index("v", tn.VamanaIndexParam(metric_type=tn.MetricType.L2, max_degree=2,
                                              saturate_graph=True, alpha=1.0))
    assert all(len(lst) == 1 for lst in graph(col)["adj"].values())


def test_unsupported_metric_is_refused_first(col_path, data):
    col = filled(col_path, data[:20])
    with pytest.raises(ValueError) as info:
        col.create_index("v", tn.VamanaIndexParam(metric_type=9, max_degree=0))
    assert str(info.value) == "unsupported MetricType value: 9"
