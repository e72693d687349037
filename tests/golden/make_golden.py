"""Golden collections: directories written through the public tarn_native API
and kept as fixtures, with what reading them back returns.

    python tests/golden/make_golden.py build OUT_DIR [CASE ...]
        writes every case, or the named ones, to OUT_DIR/<case>
        (OUT_DIR/<case> must not exist)
    python tests/golden/make_golden.py record DATA_DIR EXPECTED_JSON [CASE ...]
        opens a copy of every case of DATA_DIR and writes what documents,
        fetches and queries return to EXPECTED_JSON; with cases named, only
        their entries are replaced and the others are kept as they are

Everything is a function of fixed seeds and constants: two builds give the
same bytes. tests/python/test_golden.py rebuilds the cases and compares them
with tests/golden/data, and re-runs `probe` against expected.json.
"""
import gc
import json
import os
import shutil
import sys
import tempfile

import numpy as np

import tarn_native as tn

FP32 = tn.DataType.VECTOR_FP32
L2, IP, COSINE = tn.MetricType.L2, tn.MetricType.IP, tn.MetricType.COSINE
LOCK_FILE = "tarn.lock"  # carries only the process lock; never part of a fixture


def vec(rng, dim):
    """A dense vector with three decimals, so snapshots stay short."""
    return [float(x) for x in np.round(rng.uniform(-1.0, 1.0, dim), 3)]


def sparse(rng, vocab, count):
    keys = rng.choice(vocab, size=count, replace=False)
    return {str(k): float(w) for k, w in zip(keys, np.round(rng.uniform(0.1, 2.0, count), 2))}


def ok(status):
    assert status.ok(), status.message
    return status


# ---- the cases: each writes one collection and names what to read back -----

def build_encodings(path):
    """Every stored-vector form in one collection: FP32, FP16, INT8 and INT4
    columns (quantised by create_index, then written to again so each column
    mixes encodings), a dimension-0 column with vectors of six lengths, a
    sparse column, vectors and fields the schema does not name, null and
    nested field values, scores, odd ids, and ids held by two documents."""
    rng = np.random.default_rng(11)
    vocab = [f"t{i}" for i in range(12)]
    schema = tn.CollectionSchema(
        "encodings",
        fields=[tn.FieldSchema("title", tn.DataType.STRING),
                tn.FieldSchema("n", tn.DataType.INT64),
                tn.FieldSchema("meta", tn.DataType.STRING, nullable=True),
                tn.FieldSchema("tags", tn.DataType.ARRAY_STRING),
                tn.FieldSchema("g", tn.DataType.STRING)],
        vectors=[tn.VectorSchema("f32", FP32, dimension=4),
                 tn.VectorSchema("fp16", FP32, dimension=4),
                 tn.VectorSchema("i8", FP32, dimension=4),
                 tn.VectorSchema("i4", FP32, dimension=5),
                 tn.VectorSchema("anyd", FP32, dimension=0),
                 tn.VectorSchema("sp", tn.DataType.SPARSE_VECTOR_FP32)])
    col = tn.create_and_open(path, schema)

    def doc(i, ident=None):
        vectors = {"f32": vec(rng, 4), "fp16": vec(rng, 4), "i8": vec(rng, 4),
                   "i4": vec(rng, 5), "anyd": vec(rng, i % 6), "sp": sparse(rng, vocab, 1 + i % 4)}
        if i % 5 == 0:
            vectors["extra"] = vec(rng, 3)  # no schema column
        if i % 7 == 3:
            del vectors["f32"]
        fields = {"title": f"title {i}", "n": [i, -i, 2**63 - 1 - i, i + 0.5][i % 4],
                  "meta": [None, {"b": [1, {"z": None}], "a": i}, [i, "x", True], "plain"][i % 4],
                  "tags": [f"k{j}" for j in range(i % 3)], "g": "abc"[i % 3]}
        if i % 6 == 5:
            del fields["g"]
            fields["unnamed"] = {"deep": {"deeper": [i, None]}}
        score = [None, 0.25, -3.5, 1e-7][i % 4]
        return tn.Doc(f"e{i:02}" if ident is None else ident, score=score, vectors=vectors, fields=fields)

    ok(col.insert([doc(i) for i in range(18)] + [doc(18, ""), doc(19, "ü-ß/x y\"'")]))
    col.create_index("fp16", tn.FlatIndexParam(metric_type=COSINE, quantize_type=tn.QuantizeType.FP16))
    col.create_index("i8", tn.FlatIndexParam(metric_type=IP, quantize_type=tn.QuantizeType.INT8))
    col.create_index("i4", tn.FlatIndexParam(metric_type=L2, quantize_type=tn.QuantizeType.INT4))
    col.create_index("anyd", tn.HnswIndexParam(metric_type=COSINE, m=4, ef_construction=16))
    ok(col.insert([doc(i) for i in range(20, 24)]))  # stay FP32 beside quantised ones
    ok(col.insert([doc(30, "e03"), doc(31, "e05"), doc(32, "e09")]))  # second documents of ids
    col.flush()
    ok(col.upsert([doc(33, "e03")]))  # replaces the first e03 in place
    ok(col.update([tn.Doc("e05", score=9.0, fields={"meta": None, "n": 7},
                          vectors={"i8": [0.5, -0.5, 0.25, 1.0]})]))
    ok(col.delete(["e09", "e13"]))  # both e09 go
    col.flush()
    return col


ENCODING_IDS = [f"e{i:02}" for i in range(24)] + ["", "ü-ß/x y\"'"]


def queries_encodings():
    qv = [0.3, -0.2, 0.9, 0.1]
    return {
        "f32_ip_scan": lambda c: c.query(tn.Query("f32", vector=qv), topk=30),
        "fp16_cosine_scan": lambda c: c.query(tn.Query("fp16", vector=qv), topk=30, include_vector=True),
        "i8_ip_scan": lambda c: c.query(tn.Query("i8", vector=qv), topk=30),
        "i4_l2_scan": lambda c: c.query(tn.Query("i4", vector=qv + [0.5]), topk=30),
        "i4_l2_radius": lambda c: c.query(tn.Query("i4", vector=qv + [0.5], param=tn.HnswQueryParam(
            radius=-1.5, is_linear=True)), topk=30),
        "anyd_graph": lambda c: c.query(tn.Query("anyd", vector=[0.5, -0.5, 0.2]), topk=30),
        "anyd_linear": lambda c: c.query(tn.Query("anyd", vector=[0.5, -0.5, 0.2], param=tn.HnswQueryParam(
            is_linear=True, radius=-2.0)), topk=30),
        "extra_unnamed_column": lambda c: c.query(tn.Query("extra", vector=[1.0, 0.0, -1.0]), topk=30),
        "sparse": lambda c: c.query(tn.Query("sp", sparse_vector={"t1": 1.0, "t3": 0.5, "t7": 2.0}), topk=30),
        "by_id_quantised": lambda c: c.query(tn.Query("i8", id="e05"), topk=5),
        "by_id_duplicate": lambda c: c.query(tn.Query("f32", id="e03"), topk=5),
        "equality_inverted": lambda c: c.query(tn.Query("f32", vector=qv, filter={"g": "b"}), topk=30),
        "equality_nested": lambda c: c.query(tn.Query("f32", vector=qv, filter={
            "meta": {"a": 1, "b": [1, {"z": None}]}}), topk=30),
        "filter_null_and_like": lambda c: c.query(tn.Query("fp16", vector=qv), topk=30,
                                                  filter="meta is_null or title like 'title 1%'"),
        "filter_numbers": lambda c: c.query(tn.Query("i8", vector=qv), topk=30,
                                            filter="n > 10 and not id in ['e17', '']"),
        "projection": lambda c: c.query(tn.Query("i4", vector=qv + [0.5]), topk=4,
                                        output_fields=["n", "unnamed"], include_vector=True),
        "group_by_g": lambda c: c.GroupByQuery(tn.Query("f32", vector=qv), group_field="g", group_topk=2),
        "group_by_meta": lambda c: c.GroupByQuery(tn.Query("i8", vector=qv), group_field="meta",
                                                  max_groups=3, output_fields=["meta"]),
        "fusion_sum": lambda c: c.query([tn.Query("f32", vector=qv), tn.Query("i8", vector=qv)], topk=8),
        "fusion_weighted": lambda c: c.query([tn.Query("fp16", vector=qv), tn.Query("sp", sparse_vector={
            "t2": 1.0, "t5": 1.0})], topk=8, reranker=tn.WeightedReRanker([0.3, 0.7])),
        "fusion_rrf": lambda c: c.query([tn.Query("i4", vector=qv + [0.0]), tn.Query("f32", vector=qv)],
                                        topk=8, reranker=tn.RrfReRanker(rank_constant=5)),
    }


def graph_docs(rng, ids, groups="abcde"):
    docs = []
    for i in ids:
        fields = {"g": groups[i % len(groups)], "n": i, "price": round(float(rng.uniform(0, 100)), 2)}
        if i % 17 == 0:
            fields["g"] = None
        if i % 23 == 0:
            del fields["g"]
        docs.append(tn.Doc(f"h{i:03}", vectors={"v": vec(rng, 12), "w": vec(rng, 8)}, fields=fields))
    return docs


def build_hnsw(path):
    """Two HNSW columns (L2 and COSINE) over 240 documents, then documents
    the graphs never saw and deleted documents they still name."""
    rng = np.random.default_rng(22)
    schema = tn.CollectionSchema(
        "hnsw",
        fields=[tn.FieldSchema("g", tn.DataType.STRING, nullable=True),
                tn.FieldSchema("n", tn.DataType.INT64),
                tn.FieldSchema("price", tn.DataType.DOUBLE)],
        vectors=[tn.VectorSchema("v", FP32, dimension=12), tn.VectorSchema("w", FP32, dimension=8)])
    col = tn.create_and_open(path, schema)
    ok(col.insert(graph_docs(rng, range(0, 120))))
    ok(col.insert(graph_docs(rng, range(120, 240))))
    col.create_index("v", tn.HnswIndexParam(metric_type=L2, m=8, ef_construction=40))
    col.create_index("w", tn.HnswIndexParam(metric_type=COSINE, m=6, ef_construction=24))
    ok(col.insert(graph_docs(rng, range(240, 250))))
    ok(col.delete([f"h{i:03}" for i in (0, 5, 50, 99, 131)]))
    col.flush()
    return col


HNSW_IDS = [f"h{i:03}" for i in range(250)]


def queries_hnsw():
    rng = np.random.default_rng(23)
    qv, qw = vec(rng, 12), vec(rng, 8)
    return {
        "v_ef16": lambda c: c.query(tn.Query("v", vector=qv, param=tn.HnswQueryParam(ef=16)), topk=10),
        "v_ef64": lambda c: c.query(tn.Query("v", vector=qv, param=tn.HnswQueryParam(ef=64)), topk=10),
        "v_index_breadth": lambda c: c.query(tn.Query("v", vector=qv), topk=10),
        "v_l2_scan": lambda c: c.query(tn.Query("v", vector=qv, param=tn.HnswQueryParam(is_linear=True)),
                                       topk=12),
        "v_l2_radius": lambda c: c.query(tn.Query("v", vector=qv, param=tn.HnswQueryParam(
            ef=64, radius=-2.5)), topk=50),
        "w_cosine_ef32": lambda c: c.query(tn.Query("w", vector=qw, param=tn.HnswQueryParam(ef=32)), topk=10),
        "w_cosine_scan": lambda c: c.query(tn.Query("w", vector=qw, param=tn.HnswQueryParam(
            is_linear=True, radius=0.3)), topk=10),
        "w_prefetch": lambda c: c.query(tn.Query("w", vector=qw, param=tn.HnswQueryParam(
            is_linear=True, radius=-1.0, extra_params={"prefetch_offset": 200})), topk=10),
        "by_id_unseen_doc": lambda c: c.query(tn.Query("v", id="h245", param=tn.HnswQueryParam(ef=32)), topk=5),
        "by_id": lambda c: c.query(tn.Query("w", id="h010"), topk=5),
        "filter_expr": lambda c: c.query(tn.Query("v", vector=qv, param=tn.HnswQueryParam(ef=64),
                                                  filter_expr="g = 'a' and n > 100"), topk=10),
        "filter_argument_wins": lambda c: c.query(tn.Query("v", vector=qv, filter_expr="g = 'a'"), topk=10,
                                                  filter="price < 30 or g is_null"),
        "equality_map": lambda c: c.query(tn.Query("w", vector=qw, filter={"g": "b"}), topk=10),
        "equality_null": lambda c: c.query(tn.Query("w", vector=qw, filter={"g": None}), topk=10),
        "projection": lambda c: c.query(tn.Query("v", vector=qv), topk=3, output_fields=["g"],
                                        include_vector=True),
        "topk0": lambda c: c.query(tn.Query("v", vector=qv), topk=0),
        "group_by": lambda c: c.GroupByQuery(tn.Query("v", vector=qv), group_field="g", group_topk=2),
        "group_by_limited": lambda c: c.GroupByQuery(tn.Query("w", vector=qw, param=tn.HnswQueryParam(ef=40)),
                                                     group_field="g", group_topk=3, max_groups=2,
                                                     filter="n < 200"),
        "fusion_sum": lambda c: c.query([tn.Query("v", vector=qv), tn.Query("w", vector=qw)], topk=10),
        "fusion_weighted": lambda c: c.query([tn.Query("v", vector=qv), tn.Query("w", vector=qw)], topk=10,
                                             reranker=tn.WeightedReRanker([0.7, 0.3])),
        "fusion_rrf_filtered": lambda c: c.query([tn.Query("v", vector=qv), tn.Query("w", vector=qw)],
                                                 topk=10, filter="g != 'c'",
                                                 reranker=tn.RrfReRanker(rank_constant=10)),
    }


def build_ivf(path):
    """An IVF column under IP and one under L2 whose vectors were quantised
    to FP16 after the build, then later writes the postings do not know."""
    rng = np.random.default_rng(33)
    schema = tn.CollectionSchema(
        "ivf",
        fields=[tn.FieldSchema("bucket", tn.DataType.INT32)],
        vectors=[tn.VectorSchema("v", FP32, dimension=16), tn.VectorSchema("u", FP32, dimension=10)])
    col = tn.create_and_open(path, schema)

    def docs(ids):
        return [tn.Doc(f"i{i:03}", vectors={"v": vec(rng, 16), "u": vec(rng, 10)}, fields={"bucket": i % 4})
                for i in ids]

    ok(col.insert(docs(range(256))))
    col.create_index("v", tn.IVFIndexParam(metric_type=IP, n_list=8, n_iters=5))
    col.create_index("u", tn.IVFIndexParam(metric_type=L2, n_list=6, n_iters=0,
                                           quantize_type=tn.QuantizeType.FP16))
    ok(col.insert(docs(range(256, 264))))
    ok(col.delete(["i003", "i100", "i200"]))
    col.flush()
    return col


IVF_IDS = [f"i{i:03}" for i in range(264)]


def queries_ivf():
    rng = np.random.default_rng(34)
    qv, qu = vec(rng, 16), vec(rng, 10)
    return {
        "v_nprobe1": lambda c: c.query(tn.Query("v", vector=qv, param=tn.IVFQueryParam(nprobe=1)), topk=10),
        "v_nprobe3": lambda c: c.query(tn.Query("v", vector=qv, param=tn.IVFQueryParam(nprobe=3)), topk=10),
        "v_default_nprobe": lambda c: c.query(tn.Query("v", vector=qv), topk=10),
        "v_ip_scan": lambda c: c.query(tn.Query("v", vector=qv, param=tn.IVFQueryParam(is_linear=True)),
                                       topk=10),
        "v_radius": lambda c: c.query(tn.Query("v", vector=qv, param=tn.IVFQueryParam(
            nprobe=4, radius=0.5)), topk=40),
        "v_hnsw_param_on_ivf": lambda c: c.query(tn.Query("v", vector=qv, param=tn.HnswQueryParam(ef=40)),
                                                 topk=10),
        "v_filtered": lambda c: c.query(tn.Query("v", vector=qv, param=tn.IVFQueryParam(nprobe=2),
                                                 filter={"bucket": 1}), topk=10),
        "u_quantised_nprobe2": lambda c: c.query(tn.Query("u", vector=qu, param=tn.IVFQueryParam(nprobe=2)),
                                                 topk=10, include_vector=True),
        "u_l2_scan": lambda c: c.query(tn.Query("u", vector=qu, param=tn.IVFQueryParam(
            is_linear=True, radius=-4.0)), topk=10),
        "u_by_id": lambda c: c.query(tn.Query("u", id="i010", param=tn.IVFQueryParam(nprobe=6)), topk=5),
        "group_by_bucket": lambda c: c.GroupByQuery(tn.Query("v", vector=qv, param=tn.IVFQueryParam(nprobe=8)),
                                                    group_field="bucket", group_topk=2),
        "fusion_rrf": lambda c: c.query([tn.Query("v", vector=qv, param=tn.IVFQueryParam(nprobe=2)),
                                         tn.Query("u", vector=qu)], topk=10, reranker=tn.RrfReRanker()),
    }


def build_segmented(path):
    """A snapshot split into three document files, with dense and sparse
    vectors; some documents carry only one of the two."""
    rng = np.random.default_rng(44)
    vocab = [f"w{i}" for i in range(20)]
    schema = tn.CollectionSchema(
        "segmented",
        fields=[tn.FieldSchema("kind", tn.DataType.STRING), tn.FieldSchema("rank", tn.DataType.UINT32)],
        vectors=[tn.VectorSchema("d", FP32, dimension=6),
                 tn.VectorSchema("sp", tn.DataType.SPARSE_VECTOR_FP32)])
    col = tn.create_and_open(path, schema, tn.CollectionOption(segment_num=3))
    docs = []
    for i in range(40):
        vectors = {}
        if i % 5 != 1:
            vectors["d"] = vec(rng, 6)
        if i % 5 != 2:
            vectors["sp"] = sparse(rng, vocab, 2 + i % 5)
        docs.append(tn.Doc(f"s{i}", vectors=vectors, fields={"kind": ["x", "y", "z"][i % 3], "rank": i}))
    ok(col.insert(docs[:25]))
    ok(col.insert(docs[25:]))
    ok(col.update([tn.Doc("s7", fields={"kind": None}), tn.Doc("s8", score=2.0)]))
    col.flush()
    return col


SEGMENTED_IDS = [f"s{i}" for i in range(40)]


def queries_segmented():
    qs = {"w1": 1.0, "w4": 0.5, "w9": 1.5, "w13": 0.25}
    qd = [0.1, 0.9, -0.4, 0.3, 0.0, -0.8]
    return {
        "sparse": lambda c: c.query(tn.Query("sp", sparse_vector=qs), topk=20),
        "sparse_radius": lambda c: c.query(tn.Query("sp", sparse_vector=qs,
                                                    param=tn.HnswQueryParam(radius=0.6)), topk=20),
        "sparse_by_id": lambda c: c.query(tn.Query("sp", id="s13"), topk=5),
        "sparse_filtered": lambda c: c.query(tn.Query("sp", sparse_vector=qs, filter_expr="kind != 'x'"),
                                             topk=20),
        "dense_ip_scan": lambda c: c.query(tn.Query("d", vector=qd), topk=40),
        "dense_prefetch": lambda c: c.query(tn.Query("d", vector=qd, param=tn.HnswQueryParam(
            radius=-10.0, extra_params={"prefetch_offset": 10})), topk=40),
        "group_by_kind": lambda c: c.GroupByQuery(tn.Query("sp", sparse_vector=qs), group_field="kind"),
        "fusion_sum": lambda c: c.query([tn.Query("d", vector=qd), tn.Query("sp", sparse_vector=qs)], topk=12),
    }


def build_wal(path):
    """A checkpointed collection with writes logged after the checkpoint: the
    log holds inserts (one of an id already stored, which replay turns into
    an upsert), an upsert carrying INT8-encoded vectors, updates, deletes and
    a delete by filter."""
    rng = np.random.default_rng(55)
    schema = tn.CollectionSchema(
        "wal",
        fields=[tn.FieldSchema("n", tn.DataType.INT64), tn.FieldSchema("info", tn.DataType.STRING)],
        vectors=[tn.VectorSchema("v", FP32, dimension=6), tn.VectorSchema("q", FP32, dimension=6)])
    col = tn.create_and_open(path, schema)

    def docs(ids):
        return [tn.Doc(f"w{i:02}", vectors={"v": vec(rng, 6), "q": vec(rng, 6)},
                       fields={"n": i, "info": {"even": i % 2 == 0, "tags": ["a"] * (i % 3)}})
                for i in ids]

    ok(col.insert(docs(range(30))))
    col.create_index("v", tn.HnswIndexParam(metric_type=IP, m=4, ef_construction=20))
    col.create_index("q", tn.FlatIndexParam(metric_type=L2, quantize_type=tn.QuantizeType.INT8))
    ok(col.insert(docs(range(30, 35))))
    ok(col.insert(docs([4])))  # a second w04 until replay makes it an upsert
    ok(col.upsert([col.get("w06")]))  # the stored INT8 form goes to the log as it is
    ok(col.upsert([tn.Doc("w07", vectors={"v": vec(rng, 6)}, fields={"n": 700})]))
    ok(col.update([tn.Doc("w08", score=-1.25, fields={"info": None, "new": {"k": [1, 2.5]}}),
                   tn.Doc("absent", fields={"n": 1})]))
    ok(col.delete(["w09", "w31", "nothing"]))
    col.delete_by_filter("n >= 25 and n < 29")
    ok(col.delete([]))
    return col


WAL_IDS = [f"w{i:02}" for i in range(35)] + ["absent"]


def queries_wal():
    qv = [0.5, -0.1, 0.3, 0.8, -0.6, 0.2]
    return {
        "v_graph": lambda c: c.query(tn.Query("v", vector=qv, param=tn.HnswQueryParam(ef=8)), topk=10),
        "v_ip_scan": lambda c: c.query(tn.Query("v", vector=qv, param=tn.HnswQueryParam(
            is_linear=True, radius=-10.0)), topk=40),
        "q_l2_scan": lambda c: c.query(tn.Query("q", vector=qv), topk=40),
        "q_by_id": lambda c: c.query(tn.Query("q", id="w06"), topk=3, include_vector=True),
        "filter_nested_null": lambda c: c.query(tn.Query("q", vector=qv), topk=40, filter="info is_null"),
        "equality_nested": lambda c: c.query(tn.Query("q", vector=qv, filter={
            "info": {"even": True, "tags": ["a", "a"]}}), topk=40),
        "group_by_info": lambda c: c.GroupByQuery(tn.Query("q", vector=qv), group_field="info", group_topk=2),
    }


def build_schema_changes(path):
    """Columns added with defaults, renamed, retyped and dropped after the
    documents were written: a field added under a name one document already
    held, a vector column whose default is shorter than its dimension (and
    whose name one document already used), an inverted and a full-text index
    renamed with their fields, then writes logged under the new names."""
    rng = np.random.default_rng(66)
    vocab = [f"k{i}" for i in range(8)]
    schema = tn.CollectionSchema(
        "schema_changes",
        fields=[tn.FieldSchema("title", tn.DataType.STRING),
                tn.FieldSchema("tag", tn.DataType.STRING, nullable=True),
                tn.FieldSchema("body", tn.DataType.STRING),
                tn.FieldSchema("n", tn.DataType.INT64),
                tn.FieldSchema("junk", tn.DataType.STRING)],
        vectors=[tn.VectorSchema("emb", FP32, dimension=4),
                 tn.VectorSchema("sp", tn.DataType.SPARSE_VECTOR_FP32),
                 tn.VectorSchema("old", FP32, dimension=2)])
    col = tn.create_and_open(path, schema)
    bodies = ["the quick brown fox", "a lazy brown dog", "brown bread and brown rice",
              "nothing here", 42, "quick quick fox", "Brown owls", None]
    docs = []
    for i, body in enumerate(bodies):
        fields = {"title": f"title {i}", "tag": ["x", "y", None][i % 3], "body": body,
                  "n": [i, None, -i][i % 3], "junk": f"junk {i}"}
        if i == 6:
            del fields["n"]
        vectors = {"emb": vec(rng, 4), "sp": sparse(rng, vocab, 1 + i % 3), "old": vec(rng, 2)}
        if i == 3:
            fields["rank"] = 100  # no such column until it is added
            vectors["pair"] = vec(rng, 3)
        if i == 5:
            del vectors["emb"]
        docs.append(tn.Doc(f"c{i}", vectors=vectors, fields=fields))
    ok(col.insert(docs))
    col.create_index("tag", tn.InvertIndexParam())
    col.create_index("body", tn.FtsIndexParam())
    col.create_index("emb", tn.HnswIndexParam(metric_type=L2, m=4, ef_construction=16))
    col.add_column(tn.FieldSchema("rank", tn.DataType.INT64), "7")
    col.add_column(tn.VectorSchema("pair", FP32, dimension=3), "[1, 2]")
    col.alter_column("tag", "label")
    col.alter_column("body", "text")
    col.alter_column("n", field_schema=tn.FieldSchema("ignored", tn.DataType.DOUBLE, nullable=True))
    col.drop_column("junk")
    col.drop_column("old")
    # Logged only: replay must index these under the new names.
    ok(col.update([tn.Doc("c2", fields={"label": "x-new", "text": "zebra crossing", "n": 2.5})]))
    ok(col.insert([tn.Doc("c8", vectors={"emb": vec(rng, 4)},
                          fields={"title": "title 8", "label": "x", "text": "brown zebra", "n": 0.25})]))
    return col


SCHEMA_CHANGE_IDS = [f"c{i}" for i in range(9)]


def queries_schema_changes():
    qv = [0.2, -0.4, 0.6, 0.1]
    return {
        # A scan takes only what the index allows: c8 comes from the log.
        "renamed_equality": lambda c: c.query(tn.Query("emb", vector=qv, param=tn.HnswQueryParam(
            is_linear=True), filter={"label": "x"}), topk=10),
        "renamed_equality_logged": lambda c: c.query(tn.Query("emb", vector=qv, filter={"label": "x-new"}),
                                                     topk=10),
        "renamed_equality_null": lambda c: c.query(tn.Query("sp", sparse_vector={"k4": 1.0},
                                                            filter={"label": None}), topk=10),
        "old_name_equality": lambda c: c.query(tn.Query("emb", vector=qv, filter={"tag": "x"}), topk=10),
        "renamed_fts": lambda c: c.query(tn.Query("text", fts=tn.Fts("brown")), topk=10),
        "renamed_fts_logged": lambda c: c.query(tn.Query("text", fts=tn.Fts("zebra")), topk=10),
        "renamed_fts_all_terms": lambda c: c.query(tn.Query("text", fts=tn.Fts(
            match_string="quick fox"), param=tn.FtsQueryParam(default_operator="AND")), topk=10),
        "old_name_fts": lambda c: c.query(tn.Query("body", fts=tn.Fts("brown")), topk=10),
        "retyped_filter": lambda c: c.query(tn.Query("emb", vector=qv, param=tn.HnswQueryParam(
            is_linear=True)), topk=10, filter="n > 0.5 or n is_null"),
        "graph": lambda c: c.query(tn.Query("emb", vector=qv, param=tn.HnswQueryParam(ef=8)), topk=10),
        "added_vector_default": lambda c: c.query(tn.Query("pair", vector=[0.5, 1.0, -1.0]), topk=10,
                                                  include_vector=True),
        "dropped_vector": lambda c: c.query(tn.Query("old", vector=[1.0, 0.0]), topk=10),
        "sparse": lambda c: c.query(tn.Query("sp", sparse_vector={"k1": 1.0, "k4": 0.5}), topk=10),
        "group_by_added_field": lambda c: c.GroupByQuery(tn.Query("emb", vector=qv), group_field="rank",
                                                         group_topk=2),
    }


def build_optimized(path):
    """Documents compacted, sorted by id and pruned by optimize: ids held by
    two and three documents (an update reaching only the first of them),
    ids out of order with proper prefixes, upper case and non-ASCII, values
    under names the schema lacks or no longer has (a field named like a
    vector column, a vector named like a field), and an HNSW graph that saw
    only the first documents until optimize rebuilt it."""
    rng = np.random.default_rng(77)
    schema = tn.CollectionSchema(
        "optimized",
        fields=[tn.FieldSchema("g", tn.DataType.STRING), tn.FieldSchema("n", tn.DataType.INT64),
                tn.FieldSchema("gone", tn.DataType.STRING)],
        vectors=[tn.VectorSchema("v", FP32, dimension=6)])
    col = tn.create_and_open(path, schema)

    def doc(ident, n, **extra):
        fields = {"g": "pq"[n % 2], "n": n, "gone": f"gone {n}"}
        fields.update(extra.pop("fields", {}))
        vectors = {"v": vec(rng, 6)}
        vectors.update(extra.pop("vectors", {}))
        return tn.Doc(ident, vectors=vectors, fields=fields, **extra)

    ok(col.insert([doc(i, n) for n, i in enumerate(["b", "a", "ab", "o10", "o2", "Z", "é", "o1"])]))
    col.create_index("v", tn.HnswIndexParam(metric_type=IP, m=4, ef_construction=16))
    col.drop_column("gone")
    ok(col.insert([doc("a", 10, score=0.5, fields={"stray": [1, 2]}),
                   doc("o3", 11, vectors={"g": vec(rng, 2)}), doc("ab", 12)]))
    ok(col.insert([doc("ab", 13, fields={"v": "not a vector"}, vectors={"vx": vec(rng, 3)}),
                   doc("b", 14, fields={"stray": None})]))
    ok(col.update([tn.Doc("a", fields={"n": 99})]))  # the first "a", which compaction drops
    ok(col.delete(["o2"]))
    col.optimize(tn.OptimizeOption(compact_docs=True, sort_by_id=True, prune_orphan_columns=True))
    return col


OPTIMIZED_IDS = ["b", "a", "ab", "o10", "o2", "Z", "é", "o1", "o3"]


def queries_optimized():
    qv = [0.4, -0.3, 0.8, 0.0, -0.5, 0.2]
    return {
        # Equal scores keep storage order: the order optimize left.
        "storage_order": lambda c: c.query(tn.Query("v", vector=[0.0] * 6, param=tn.HnswQueryParam(
            is_linear=True)), topk=20),
        "ip_scan": lambda c: c.query(tn.Query("v", vector=qv, param=tn.HnswQueryParam(
            is_linear=True, radius=-10.0)), topk=20),
        "rebuilt_graph": lambda c: c.query(tn.Query("v", vector=qv, param=tn.HnswQueryParam(ef=4)), topk=5),
        # o3 came after the first build; only the rebuilt graph holds it.
        "rebuilt_graph_by_id": lambda c: c.query(tn.Query("v", id="o3", param=tn.HnswQueryParam(
            ef=2, radius=-10.0)), topk=3),
        "by_id_compacted": lambda c: c.query(tn.Query("v", id="ab"), topk=3, include_vector=True),
        "compacted_values": lambda c: c.query(tn.Query("v", vector=qv), topk=20, filter="n >= 10"),
        "pruned_field": lambda c: c.query(tn.Query("v", vector=qv, filter={"stray": None}), topk=20),
        "pruned_vector": lambda c: c.query(tn.Query("vx", vector=[1.0, 0.0, 0.0]), topk=20),
        "group_by": lambda c: c.GroupByQuery(tn.Query("v", vector=qv), group_field="g", group_topk=3),
    }


def fetches(ids):
    """A few fetches: every id with everything, a projection and no vectors,
    and an empty projection with a missing and a repeated id."""
    some = ids[1::7]
    return [(some, None, True), (some, ["n", "g", "meta", "info"], False),
            (ids[:3] + ids[:1] + ["missing"], [], True)]


CASES = {
    "encodings": (build_encodings, ENCODING_IDS, queries_encodings),
    "hnsw": (build_hnsw, HNSW_IDS, queries_hnsw),
    "ivf": (build_ivf, IVF_IDS, queries_ivf),
    "segmented": (build_segmented, SEGMENTED_IDS, queries_segmented),
    "wal": (build_wal, WAL_IDS, queries_wal),
    "schema_changes": (build_schema_changes, SCHEMA_CHANGE_IDS, queries_schema_changes),
    "optimized": (build_optimized, OPTIMIZED_IDS, queries_optimized),
}


# ---- building ----------------------------------------------------------------

def build_case(name, path):
    """Writes case `name` to `path`; leaves no handle and no lock file behind."""
    if os.path.exists(path):
        raise FileExistsError(f"golden case directory exists: {path}")
    col = CASES[name][0](path)
    del col
    gc.collect()
    os.remove(os.path.join(path, LOCK_FILE))


def build_all(out_dir, names=None):
    for name in names or CASES:
        build_case(name, os.path.join(out_dir, name))


# ---- reading back ------------------------------------------------------------

def doc_form(d):
    """A JSON-able form of a Doc from its public properties; encoded stored
    forms (FP16, INT8, INT4) are added as the Doc's repr shows them."""
    form = {"id": d.id, "score": d.score, "fields": d.fields, "vectors": d.vectors}
    stored = json.loads(repr(d))["vectors"]
    encoded = {k: v for k, v in stored.items()
               if isinstance(v, dict) and any(isinstance(x, list) for x in v.values())}
    if encoded:
        form["encoded"] = encoded
    return form


def result_form(result):
    if isinstance(result, dict):  # GroupByQuery: key order carries no meaning
        return {k: [doc_form(d) for d in docs] for k, docs in result.items()}
    return [doc_form(d) for d in result]


def probe(name, col):
    """Everything the case's collection answers, as JSON-able data."""
    ids = CASES[name][1]
    out = {"count": col.count(), "get": {}, "fetch": [], "queries": {}}
    for i in ids:
        d = col.get(i)
        out["get"][i] = None if d is None else doc_form(d)
    for want, fields, with_vectors in fetches(ids):
        got = col.fetch(want, output_fields=fields, include_vector=with_vectors)
        out["fetch"].append({k: doc_form(d) for k, d in got.items()})
    for label, run in CASES[name][2]().items():
        out["queries"][label] = result_form(run(col))
    return out


def canonical(value):
    """Text that tells 1 from 1.0 and -0.0 from 0.0, with keys sorted."""
    return json.dumps(value, sort_keys=True, ensure_ascii=False)


def dump(value, depth=0):
    """JSON text with one line per case, section, entry and hit; deeper
    values stay compact, which keeps the file short and its diffs readable."""
    if depth == 4 or not isinstance(value, (dict, list)) or not value:
        return json.dumps(value, sort_keys=True, ensure_ascii=False)
    pad = "\n" + " " * (depth + 1)
    if isinstance(value, dict):
        items = [json.dumps(k, ensure_ascii=False) + ": " + dump(value[k], depth + 1) for k in sorted(value)]
        return "{" + pad + ("," + pad).join(items) + "\n" + " " * depth + "}"
    return "[" + pad + ("," + pad).join(dump(v, depth + 1) for v in value) + "\n" + " " * depth + "]"


def record_all(data_dir, names=None):
    expected = {}
    with tempfile.TemporaryDirectory(prefix="tarn-golden-") as tmp:
        for name in names or CASES:
            path = os.path.join(tmp, name)
            shutil.copytree(os.path.join(data_dir, name), path)
            col = tn.open(path, reload=True)
            expected[name] = probe(name, col)
            del col
            gc.collect()
            tn.destroy(path)
    return expected


def main(argv):
    names = argv[3:] if len(argv) > 1 and argv[1] == "build" else argv[4:]
    unknown = [n for n in names if n not in CASES]
    if unknown:
        sys.stderr.write(f"unknown golden case: {', '.join(unknown)}\n")
        return 2
    if len(argv) >= 3 and argv[1] == "build":
        build_all(argv[2], names)
    elif len(argv) >= 4 and argv[1] == "record":
        expected = {}
        if names:  # the other cases keep what was recorded for them
            with open(argv[3], encoding="utf-8") as f:
                expected = json.load(f)
        expected.update(record_all(argv[2], names))
        with open(argv[3], "w", encoding="utf-8") as f:
            f.write(dump(expected) + "\n")
    else:
        sys.stderr.write(__doc__)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
