"""The inverted scalar index through the Python surface: equality maps
pre-select candidates before the vector search, the index follows every
write (documents sharing an id included) and comes back after a reopen."""
import gc
import json
import os

import pytest

import tarn_native as tn


def make_col(path, n=300):
    """Documents near (1, 0) except every 100th, tagged 1 and far away."""
    schema = tn.CollectionSchema(
        "inv", fields=[tn.FieldSchema("tag", tn.DataType.INT64)],
        vectors=[tn.VectorSchema("emb", tn.DataType.VECTOR_FP32, 2)])
    col = tn.create_and_open(path, schema)
    col.insert([tn.Doc(f"d{i}", fields={"tag": int(i % 100 == 7)},
                       vectors={"emb": [-1.0 if i % 100 == 7 else 1.0, i / 300]})
                for i in range(n)])
    # L2: the default radius 0.0 of HnswQueryParam then drops nothing.
    col.create_index("emb", tn.HnswIndexParam(metric_type=tn.MetricType.L2, m=8))
    return col


def tagged(col, value=1, topk=5, linear=False):
    param = tn.HnswQueryParam(ef=8, is_linear=linear)
    q = tn.Query("emb", vector=[1.0, 0.0], param=param, filter={"tag": value})
    return sorted(d.id for d in col.query(q, topk=topk))


def test_equality_map_steers_the_graph_search(col_path):
    col = make_col(col_path)
    assert len(tagged(col)) < 3  # the graph's nearest 8 hold no tagged document
    col.create_index("tag", tn.InvertIndexParam())
    assert tagged(col) == ["d107", "d207", "d7"]
    col.drop_index("tag")  # the index stays in use
    assert tagged(col) == ["d107", "d207", "d7"]


def test_writes_keep_the_index_current(col_path):
    col = make_col(col_path)
    col.create_index("tag", tn.InvertIndexParam())
    col.update([tn.Doc("d7", fields={"tag": 0})])
    col.upsert([tn.Doc("d8", fields={"tag": 1}, vectors={"emb": [-1.0, 0.0]})])
    col.delete(["d107"])
    assert tagged(col, linear=True) == ["d207", "d8"]
    # Two documents with one id: replacing the first leaves the second found.
    col.insert([tn.Doc("d207", fields={"tag": 1}, vectors={"emb": [-1.0, 0.5]})])
    col.upsert([tn.Doc("d207", fields={"tag": 2}, vectors={"emb": [-1.0, 0.5]})])
    assert tagged(col, linear=True) == ["d207", "d8"]
    assert tagged(col, 2, linear=True) == ["d207"]


def test_index_survives_reopen_and_damage(col_path):
    col = make_col(col_path)
    col.create_index("tag", tn.InvertIndexParam(enable_range_optimization=True))
    col.update([tn.Doc("d8", fields={"tag": 1})])  # in the log only
    stored = json.load(open(os.path.join(col_path, "inverted_indexes.json")))
    assert stored["tag"]["range_enabled"] is True
    assert sorted(stored["tag"]["eq_map"]["\x021"]) == ["d107", "d207", "d7"]
    del col
    gc.collect()
    for damage in (None, "{not json"):
        if damage:
            with open(os.path.join(col_path, "inverted_indexes.json"), "w") as f:
                f.write(damage)
        col = tn.open(col_path, reload=True)
        assert tagged(col, linear=True) == ["d107", "d207", "d7", "d8"]
        del col
        gc.collect()


@pytest.mark.parametrize("indexed", [False, True], ids=["scan", "index"])
def test_signed_zeros_are_one_value(col_path, indexed):
    """0.0 and -0.0 compare equal, so an index keyed by value text must
    still find both signs, alone and beside another pair."""
    schema = tn.CollectionSchema(
        "z",
        fields=[tn.FieldSchema("x", tn.DataType.DOUBLE), tn.FieldSchema("t", tn.DataType.INT64)],
        vectors=[tn.VectorSchema("emb", tn.DataType.VECTOR_FP32, 2)])
    col = tn.create_and_open(col_path, schema)
    col.insert([tn.Doc("pos", fields={"x": 0.0, "t": 1}, vectors={"emb": [1.0, 0.0]}),
                tn.Doc("neg", fields={"x": -0.0, "t": 1}, vectors={"emb": [1.0, 0.1]}),
                tn.Doc("one", fields={"x": 1.0, "t": 1}, vectors={"emb": [1.0, 0.2]}),
                tn.Doc("neg2", fields={"x": -0.0, "t": 2}, vectors={"emb": [1.0, 0.3]})])
    if indexed:
        col.create_index("x", tn.InvertIndexParam())
        col.create_index("t", tn.InvertIndexParam())

    def ids(eq):
        return sorted(d.id for d in col.query(tn.Query("emb", vector=[1.0, 0.0], filter=eq),
                                              topk=10))

    for zero in (0.0, -0.0):
        assert ids({"x": zero}) == ["neg", "neg2", "pos"]
        assert ids({"x": zero, "t": 1}) == ["neg", "pos"]
        assert ids({"t": 2, "x": zero}) == ["neg2"]
    assert ids({"x": 1.0}) == ["one"]
    assert ids({"x": 2.0}) == []
