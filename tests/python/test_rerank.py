"""The reranker classes and their standalone rerank methods."""
import inspect
import math

import pytest

import tarn_native as tn


def doc(i, score=None, **fields):
    return tn.Doc(i, score=score, fields=fields or None)


def fused(result):
    return [(d.id, d.score) for d in result]


def test_classes():
    for cls in (tn.RrfReRanker, tn.WeightedReRanker, tn.CallbackReRanker):
        assert issubclass(cls, tn.ReRanker)
    base = tn.ReRanker()
    assert isinstance(base, tn.ReRanker) and not hasattr(base, "rerank")
    assert tn.ReRanker.__doc__ == (
        "Abstract base so user code can `isinstance`-check and subclass rerankers.")
    assert tn.RrfReRanker().rank_constant == 60 and tn.RrfReRanker(5).rank_constant == 5
    assert tn.WeightedReRanker((1, 0.5)).weights == [1.0, 0.5]
    assert not hasattr(tn.CallbackReRanker(print), "callback")
    for cls in (tn.RrfReRanker, tn.WeightedReRanker, tn.CallbackReRanker):
        assert str(inspect.signature(cls.rerank)) == "(self, /, query_results, topn=10, *, fields=None)"

    class Mine(tn.ReRanker):
        def __init__(self, tag):
            self.tag = tag

    assert Mine("t").tag == "t" and isinstance(Mine("t"), tn.ReRanker)


@pytest.mark.parametrize("make,exc,message", [
    (lambda: tn.WeightedReRanker("ab"), TypeError, "argument 'weights': Can't extract `str` to `Vec`"),
    (lambda: tn.WeightedReRanker([1.0, "x"]), TypeError,
     "argument 'weights': must be real number, not str"),
    (lambda: tn.WeightedReRanker(), TypeError,
     "WeightedReRanker() missing required argument 'weights' (pos 1)"),
    (lambda: tn.RrfReRanker(-1), OverflowError,
     "argument 'rank_constant': can't convert negative int to unsigned"),
    (lambda: tn.RrfReRanker(rank_constant="1"), TypeError,
     "argument 'rank_constant': 'str' object cannot be interpreted as an integer"),
    (lambda: tn.ReRanker(1), TypeError, "ReRanker() takes at most 0 arguments (1 given)"),
])
def test_constructor_errors(make, exc, message):
    with pytest.raises(exc) as info:
        make()
    assert str(info.value) == message


def test_rrf_rerank():
    lists = [[doc("a", 9.0, k=1), doc("b", 1.0)],
             [doc("b", 5.0), doc("a", 0.1, k=2), doc("a", 0.0, k=3)],
             [doc("c")]]
    got = tn.RrfReRanker(rank_constant=60).rerank(lists)
    # a repeated id inside one list contributes again
    assert [d.id for d in got] == ["a", "b", "c"]
    assert [d.score for d in got] == pytest.approx([1 / 61 + 1 / 62 + 1 / 63, 1 / 62 + 1 / 61,
                                                    1 / 61])
    # the first Doc seen for an id is kept, with only its score replaced
    assert got[0].fields == {"k": 1}
    assert lists[0][0].score == 9.0
    # ties by id; topn cuts; 0 gives nothing
    ties = [[doc("z"), doc("m")], [doc("m"), doc("z")]]
    assert [d.id for d in tn.RrfReRanker().rerank(ties, topn=5, fields=["x"])] == ["m", "z"]
    assert [d.id for d in tn.RrfReRanker().rerank(lists, 1)] == ["a"]
    assert tn.RrfReRanker().rerank(lists, topn=0) == []
    assert tn.RrfReRanker().rerank([]) == []


def test_weighted_rerank():
    lists = [[doc("a", 10.0), doc("b", 4.0), doc("c", 0.0)],
             [doc("c", 7.0), doc("d", 7.0)],   # all equal: every document gets 1.0 * w
             [doc("b"), doc("a", 2.0)]]       # missing score counts as 0; no weight: 1.0
    got = tn.WeightedReRanker([2.0, 0.5]).rerank(lists)
    assert [d.id for d in got] == ["a", "b", "c", "d"]  # c and d tie: by id
    assert [d.score for d in got] == pytest.approx([2.0 + 1.0, 2 * 0.4, 0.5, 0.5])
    # the epsilon rule: a spread within machine epsilon counts as equal
    tiny = [[doc("p", 1.0), doc("q", 1.0 + 2e-16)]]
    assert fused(tn.WeightedReRanker([3.0]).rerank(tiny)) == [("p", 3.0), ("q", 3.0)]
    assert tn.WeightedReRanker([]).rerank(lists, topn=0) == []


def test_weighted_rerank_with_nan_scores():
    lists = [[doc("n", math.nan), doc("a", 4.0), doc("b", 2.0)],
             [doc("m", math.nan), doc("z", 1.0), doc("y", 0.0)]]
    got = tn.WeightedReRanker([1.0, 1.0]).rerank(lists)
    # NaN is left out of min and max; its own fused score is NaN and ranks last
    assert [d.id for d in got] == ["a", "z", "b", "y", "m", "n"]
    assert [d.score for d in got[:4]] == [1.0, 1.0, 0.0, 0.0]
    assert all(math.isnan(d.score) for d in got[4:])


def test_callback_rerank_passes_its_arguments_through():
    calls = []
    sentinel = object()

    def cb(results, fields, topn):
        calls.append((results, fields, topn))
        return sentinel

    lists = ([doc("a", 1.0)], (doc("b"),))
    r = tn.CallbackReRanker(cb)
    assert r.rerank(lists) is sentinel
    assert r.rerank(lists, 3, fields=["f"]) is sentinel
    (results, fields, topn), (_, fields2, topn2) = calls
    assert [[d.id for d in l] for l in results] == [["a"], ["b"]]
    assert (fields, topn, fields2, topn2) == (None, 10, ["f"], 3)


@pytest.mark.parametrize("reranker", [tn.RrfReRanker(), tn.WeightedReRanker([1.0]),
                                      tn.CallbackReRanker(lambda *a: [])])
@pytest.mark.parametrize("query_results,message", [
    ("ab", "argument 'query_results': Can't extract `str` to `Vec`"),
    (["ab"], "argument 'query_results': Can't extract `str` to `Vec`"),
    ([[tn.Doc("a"), 1]], "argument 'query_results': 'int' object cannot be converted to 'Doc'"),
    ([5], "argument 'query_results': 'int' object cannot be converted to 'Sequence'"),
])
def test_rerank_argument_errors(reranker, query_results, message):
    with pytest.raises(TypeError) as info:
        reranker.rerank(query_results)
    assert str(info.value) == message
    with pytest.raises(OverflowError):
        reranker.rerank([], topn=-1)
