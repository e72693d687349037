"""Full-text search through the Python surface: BM25 against the formula
evaluated here, the query syntax, the unindexed path, fusion, and the index
surviving a reopen (or being rebuilt when its file is damaged)."""
import gc
import json
import math
import os
import re

import pytest

import tarn_native as tn

TEXTS = {
    "a": "the quick brown fox jumps over the lazy dog",
    "b": "a quick brown dog",
    "c": "lazy afternoons with a lazy cat",
    "d": "the fox and the hound",
    "e": "brown bread, brown sugar, brown rice",
    "f": "nothing relevant here",
}


def tokens(text):
    return re.findall(r"[^\W_]+", text.lower())


def bm25(texts, doc_id, terms):
    """The ranking formula over plain counts: k1 1.2, b 0.75, Lucene's idf."""
    docs = {i: tokens(t) for i, t in texts.items()}
    n = len(docs)
    avgdl = max(sum(map(len, docs.values())) / n, 1.0)
    dl = len(docs[doc_id])
    score = 0.0
    for t in terms:
        df = sum(1 for d in docs.values() if t in d)
        tf = docs[doc_id].count(t)
        if tf == 0:
            continue
        idf = math.log((n - df + 0.5) / (df + 0.5) + 1)
        score += idf * tf * 2.2 / (tf + 1.2 * (0.25 + 0.75 * dl / avgdl))
    return score


def make_text_col(col_path):
    schema = tn.CollectionSchema(
        "fts", fields=[tn.FieldSchema("body", tn.DataType.STRING),
                       tn.FieldSchema("kind", tn.DataType.INT64)],
        vectors=[tn.VectorSchema("emb", tn.DataType.VECTOR_FP32, 2)])
    col = tn.create_and_open(col_path, schema)
    col.insert([tn.Doc(i, fields={"body": t, "kind": k % 2}, vectors={"emb": [1.0, float(k)]})
                for k, (i, t) in enumerate(TEXTS.items())])
    return col


@pytest.fixture
def text_col(col_path):
    return make_text_col(col_path)


def fts(col, topk=10, param=None, **kw):
    q = tn.Query("body", fts=tn.Fts(**kw), param=param)
    return [(d.id, d.score) for d in col.query(q, topk=topk)]


def expected(terms, texts=TEXTS, topk=10):
    scored = [(i, bm25(texts, i, terms)) for i in texts]
    scored = [s for s in scored if s[1] > 0]
    scored.sort(key=lambda s: (-s[1], s[0]))
    return scored[:topk]


def assert_ranking(got, want):
    assert [i for i, _ in got] == [i for i, _ in want]
    for (_, g), (_, w) in zip(got, want):
        assert g == pytest.approx(w, rel=1e-6)


@pytest.mark.parametrize("kw,terms", [
    (dict(query_string="brown"), ["brown"]),
    (dict(query_string="lazy fox"), ["lazy", "fox"]),
    (dict(query_string="brown brown"), ["brown", "brown"]),  # a repeat counts twice
    (dict(query_string='"quick brown" -cat'), ["quick", "brown"]),
    (dict(match_string="The LAZY"), ["the", "lazy"]),
])
def test_indexed_scores_follow_the_formula(text_col, kw, terms):
    text_col.create_index("body", tn.FtsIndexParam())
    assert_ranking(fts(text_col, **kw), expected(terms))
    assert_ranking(fts(text_col, topk=2, **kw), expected(terms, topk=2))


def test_required_terms_and_operator(text_col):
    text_col.create_index("body", tn.FtsIndexParam())
    # A "+" makes every term required on the indexed path.
    assert sorted(i for i, _ in fts(text_col, query_string="+brown dog")) == ["a", "b"]
    assert fts(text_col, query_string="-brown -dog") == []
    and_param = tn.FtsQueryParam(default_operator="AND")
    assert sorted(i for i, _ in fts(text_col, param=and_param, match_string="lazy dog")) == ["a"]
    assert len(fts(text_col, param=tn.FtsQueryParam(), match_string="lazy dog")) == 3
    # The operator does not apply to query strings.
    assert len(fts(text_col, param=and_param, query_string="lazy dog")) == 3


def test_filters_apply_to_full_text_results(text_col):
    text_col.create_index("body", tn.FtsIndexParam())
    q = tn.Query("body", fts=tn.Fts("brown"), filter={"kind": 0})
    assert sorted(d.id for d in text_col.query(q)) == ["a", "e"]
    assert [d.id for d in text_col.query(tn.Query("body", fts=tn.Fts("brown")),
                                         filter="id != 'e'")] == ["b", "a"]


def test_unindexed_field_counts_matching_terms(text_col):
    got = fts(text_col, query_string='+brown "lazy dog"')
    assert got == [("a", 2.0), ("b", 1.0), ("e", 1.0)]
    assert fts(text_col, match_string="lazy cat", param=tn.FtsQueryParam("and")) == [("c", 2.0)]
    assert text_col.stats.fts_query_count == 2


def test_fusion_ranks_full_text_sub_queries(text_col):
    text_col.create_index("body", tn.FtsIndexParam())
    got = text_col.query([tn.Query("body", fts=tn.Fts("lazy")), tn.Query("body", fts=tn.Fts("dog"))],
                         topk=3, reranker=tn.RrfReRanker())
    # "a" comes second in both lists ("c" says lazy twice, "b" is shorter).
    assert [d.id for d in got][0] == "a"
    assert got[0].score == pytest.approx(2 / 62)
    assert {d.id for d in got[1:]} == {"b", "c"}


def test_index_follows_writes_and_survives_reopen(col_path):
    text_col = make_text_col(col_path)
    text_col.create_index("body", tn.FtsIndexParam(tokenizer_name="standard"))
    assert json.loads(open(os.path.join(col_path, "schema.json")).read())["fields"][0][
        "index_param"]["tokenizer"] == "standard"
    texts = dict(TEXTS)
    text_col.upsert([tn.Doc("f", fields={"body": "a brown horse"})])
    text_col.update([tn.Doc("c", fields={"body": "an energetic cat"})])
    text_col.delete(["d"])
    text_col.insert([tn.Doc("g", fields={"body": "brown fox"})])
    texts.update(f="a brown horse", c="an energetic cat", g="brown fox")
    del texts["d"]
    for query in ("brown", "fox", "lazy cat"):
        assert_ranking(fts(text_col, query_string=query), expected(tokens(query), texts))
    text_col.flush()
    text_col.insert([tn.Doc("h", fields={"body": "brown"})])  # in the log only
    texts["h"] = "brown"
    del text_col
    gc.collect()
    col = tn.open(col_path, reload=True)
    assert_ranking(fts(col, query_string="brown"), expected(["brown"], texts))
    col.drop_index("body")  # the index stays in use
    assert_ranking(fts(col, query_string="brown"), expected(["brown"], texts))


def test_damaged_index_file_is_rebuilt(col_path):
    text_col = make_text_col(col_path)
    text_col.create_index("body", tn.FtsIndexParam())
    text_col.create_index("kind", tn.InvertIndexParam())
    want = fts(text_col, query_string="brown")
    del text_col
    gc.collect()
    with open(os.path.join(col_path, "fts_indexes.json"), "w") as f:
        f.write("{not json")
    col = tn.open(col_path, reload=True)
    assert fts(col, query_string="brown") == want
    col.flush()
    json.loads(open(os.path.join(col_path, "fts_indexes.json")).read())


def test_failed_create_index_leaves_no_index(text_col, col_path):
    with pytest.raises(ValueError, match="column not found for build_index: nope"):
        text_col.create_index("nope", tn.FtsIndexParam())
    with pytest.raises(ValueError, match="column not found for build_index: nope"):
        text_col.create_index("nope", tn.InvertIndexParam())
    text_col.flush()
    assert not os.path.exists(os.path.join(col_path, "fts_indexes.json"))
    assert not os.path.exists(os.path.join(col_path, "inverted_indexes.json"))
