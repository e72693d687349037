"""Bad input at every public entry point, one table.

Each case calls one entry point with one bad argument (wrong type, number out
of range, NaN, huge size, embedded NUL, empty or non-UTF-8 string,
self-referencing container) and expects either the documented exception or
one that names the argument. Calls on a collection must leave its directory
byte for byte as it was.

Cases run in child processes, a group per process, each case announced
before it runs: a case that kills its process fails on its own, and the rest
of its group goes on in a fresh process. The children cap their address
space so that a huge size requested by mistake fails instead of taking the
machine.
"""
from __future__ import annotations

import gc
import json
import os
import re
import signal
import subprocess
import sys

import pytest

OK = "ok"  # the input is valid and accepted


class Raises:
    """The exception class (exactly) and a pattern its message must match."""

    def __init__(self, cls: str, pattern: str):
        self.cls, self.pattern = cls, pattern

    def __repr__(self):
        return f"{self.cls}({self.pattern!r})"


def named(name, cls="TypeError"):
    """An error that names the argument."""
    return Raises(cls, rf"argument '{re.escape(name)}'")


def exact(cls, message):
    return Raises(cls, "^" + re.escape(message) + "$")


# Shared bad values, as Python source evaluated in the child.
SURROGATE = "'\\ud800'"  # a str that has no UTF-8 form
SELF_LIST = "SELF_LIST"  # l = []; l.append(l)
SELF_DICT = "SELF_DICT"  # d = {}; d['k'] = d
HUGE = "2**64"
HUGE_U64 = "2**64 - 1"
NAN = "float('nan')"

CASES: dict[str, tuple[str, str, object]] = {}  # id -> (group, source, expectation)


def case(group, cid, source, expect):
    assert cid not in CASES, cid
    CASES[cid] = (group, source, expect)


# The table itself is filled in below.


def status(code, pattern):
    """A status-returning call that reports the failure in its status."""
    return Raises(f"status {code}", pattern)


# ---- case builders per kind of parameter ------------------------------------------
# `call` is the call's source with {} where the value goes.

def str_cases(group, where, call, name, *, optional=False, empty=OK, nul=OK, surrogate=None):
    case(group, f"{where}:{name}=int", call.format("5"), named(name))
    case(group, f"{where}:{name}=bytes", call.format("b'x'"), named(name))
    case(group, f"{where}:{name}=list", call.format("SELF_LIST"), named(name))
    if not optional:
        case(group, f"{where}:{name}=None", call.format("None"), named(name))
    case(group, f"{where}:{name}=surrogate", call.format(SURROGATE),
         surrogate or named(name, "ValueError"))
    case(group, f"{where}:{name}=nul", call.format("'a\\x00b'"), nul)
    case(group, f"{where}:{name}=empty", call.format("''"), empty)


def uint_cases(group, where, call, name, *, huge=OK, huge_value=HUGE_U64, optional=False):
    for label, value in (("neg", "-1"), ("2**64", HUGE)):
        case(group, f"{where}:{name}={label}", call.format(value), named(name, "OverflowError"))
    for label, value in (("float", "1.5"), ("nan", NAN), ("str", "'1'"), ("None", "None")):
        if label != "None" or not optional:
            case(group, f"{where}:{name}={label}", call.format(value), named(name))
    if huge is not None:
        case(group, f"{where}:{name}=huge", call.format(huge_value), huge)


def u32_cases(group, where, call, name, *, huge=OK):
    uint_cases(group, where, call, name, huge=huge, huge_value="2**32 - 1")
    case(group, f"{where}:{name}=2**32", call.format("2**32"), named(name, "OverflowError"))


def bool_cases(group, where, call, name):
    for label, value in (("int", "1"), ("None", "None"), ("str", "'True'")):
        case(group, f"{where}:{name}={label}", call.format(value), named(name))


def str_list_cases(group, where, call, name):
    case(group, f"{where}:{name}=str", call.format("'abc'"),
         Raises("TypeError", rf"^argument '{name}': Can't extract `str` to `Vec`$"))
    case(group, f"{where}:{name}=int", call.format("5"), named(name))
    case(group, f"{where}:{name}=self-list", call.format("SELF_LIST"), named(name))
    case(group, f"{where}:{name}=int-item", call.format("[5]"), named(name))
    case(group, f"{where}:{name}=surrogate-item", call.format(f"[{SURROGATE}]"),
         named(name, "ValueError"))


NESTED = exact("ValueError", "field value nested too deeply")
NAN_JSON = exact("ValueError", "cannot serialize NaN/inf to JSON value")
UNSUPPORTED = exact("ValueError", "unsupported field value type; use JSON-like values")


def value_map_cases(group, where, call, name):
    """A dict of str to field values (Doc fields, Query filter)."""
    case(group, f"{where}:{name}=int", call.format("5"), named(name))
    case(group, f"{where}:{name}=self-dict", call.format("SELF_DICT"), NESTED)
    case(group, f"{where}:{name}=self-list", call.format("{'k': SELF_LIST}"), NESTED)
    case(group, f"{where}:{name}=int-key", call.format("{5: 1}"), named(name))
    case(group, f"{where}:{name}=nan", call.format(f"{{'k': {NAN}}}"), NAN_JSON)
    case(group, f"{where}:{name}=2**64", call.format(f"{{'k': {HUGE}}}"),
         named(name, "OverflowError"))
    case(group, f"{where}:{name}=tuple", call.format("{'k': (1, 2)}"), UNSUPPORTED)
    case(group, f"{where}:{name}=surrogate", call.format(f"{{'k': {SURROGATE}}}"),
         named(name, "ValueError"))
    case(group, f"{where}:{name}=surrogate-key", call.format(f"{{{SURROGATE}: 1}}"),
         named(name, "ValueError"))
    case(group, f"{where}:{name}=nul", call.format("{'k\\x00': 'a\\x00b'}"), OK)


def arity(group, where, call):
    case(group, f"{where}:extra-argument", call, Raises("TypeError", r"argument"))


# ---- module functions ---------------------------------------------------------------

M = "module"
def path_refused(fn):
    """Empty and NUL paths are refused by the core before the disk is touched."""
    if fn.endswith("_status"):
        return dict(empty=status(3, "^ValueError: collection path must not be empty$"),
                    nul=status(3, "^ValueError: embedded null byte$"))
    return dict(empty=exact("ValueError", "collection path must not be empty"),
                nul=exact("ValueError", "embedded null byte"))


arity(M, "hello", "tn.hello(1)")
for fn in ("create_and_open", "create_and_open_status"):
    str_cases(M, fn, f"tn.{fn}({{}}, SCHEMA)", "path", **path_refused(fn))
    for label, value in (("int", "5"), ("None", "None"), ("list", "SELF_LIST")):
        case(M, f"{fn}:schema={label}", f"tn.{fn}(NEW, {value})", named("schema"))
    case(M, f"{fn}:option=int", f"tn.{fn}(NEW, SCHEMA, 5)", named("option"))
    bad_mode = exact("ValueError", "durability_mode must be one of: always, interval, manual")
    if fn.endswith("_status"):
        bad_mode = status(3, r"^ValueError: durability_mode must be one of: always, interval, manual$")
    str_cases(M, fn, f"tn.{fn}(NEW, SCHEMA, durability_mode={{}})", "durability_mode",
              empty=bad_mode, nul=bad_mode)
    for name in ("checkpoint_interval", "max_wal_ops", "max_wal_bytes"):
        uint_cases(M, fn, f"tn.{fn}(NEW, SCHEMA, {name}={{}})", name, huge=None,
                   optional=name != "checkpoint_interval")
for fn in ("open", "open_status"):
    str_cases(M, fn, f"tn.{fn}({{}})", "path", **path_refused(fn))
    case(M, f"{fn}:option=int", f"tn.{fn}(P, 5)", named("option"))
    bool_cases(M, fn, f"tn.{fn}(P, reload={{}})", "reload")
    for name in ("checkpoint_interval", "max_wal_ops", "max_wal_bytes"):
        uint_cases(M, fn, f"tn.{fn}(P, {name}={{}})", name, huge=None,
                   optional=name != "checkpoint_interval")
for fn in ("destroy", "destroy_status"):
    str_cases(M, fn, f"tn.{fn}({{}})", "path", **path_refused(fn))
case(M, "init:self-list", "tn.init(x=SELF_LIST)", NESTED)
case(M, "init:self-dict", "tn.init(x=SELF_DICT)", NESTED)
case(M, "init:nan", f"tn.init(x={NAN})", NAN_JSON)
case(M, "init:2**64", f"tn.init(x={HUGE})", named("x", "OverflowError"))
case(M, "init:tuple", "tn.init(x=(1, 2))", UNSUPPORTED)
case(M, "init:surrogate", f"tn.init(x={SURROGATE})", named("x", "ValueError"))
case(M, "init:surrogate-key", f"tn.init(**{{{SURROGATE}: 1}})", named("kwargs", "ValueError"))
arity(M, "get_config", "tn.get_config(1)")
str_cases(M, "require_module", "tn.require_module({})", "module_name",
          empty=Raises("ImportError", r"^'' is required but not installed\.$"),
          nul=Raises("ImportError", r"is required but not installed\.$"))
str_cases(M, "require_module", "tn.require_module('json', {})", "install_hint", nul=OK)
case(M, "load_diskann_plugin:path=int", "tn.load_diskann_plugin(5)", named("path"))
case(M, "load_diskann_plugin:path=bytes", "tn.load_diskann_plugin(b'x')", named("path"))
for label, value in (("surrogate", SURROGATE), ("nul", "'a\\x00b'"), ("empty", "''")):
    # The path is ignored: any str is accepted.
    case(M, f"load_diskann_plugin:path={label}", f"tn.load_diskann_plugin({value})", OK)
arity(M, "is_diskann_plugin_loaded", "tn.is_diskann_plugin_loaded(1)")
arity(M, "is_libaio_available", "tn.is_libaio_available(1)")

# ---- value classes ------------------------------------------------------------------

V = "values"
VECTOR_RULE = exact("ValueError",
                    "vector must be a list/array of floats (dense) or a dict {str: float} (sparse)")
str_cases(V, "Doc", "tn.Doc({})", "id")
case(V, "Doc:score=str", "tn.Doc('a', score='x')", named("score"))
case(V, "Doc:score=list", "tn.Doc('a', score=SELF_LIST)", named("score"))
case(V, "Doc:score=nan", f"tn.Doc('a', score={NAN})", OK)  # refused when written
case(V, "Doc:vectors=int", "tn.Doc('a', vectors=5)", named("vectors"))
case(V, "Doc:vectors=self-list", "tn.Doc('a', vectors={'v': SELF_LIST})", VECTOR_RULE)
case(V, "Doc:vectors=self-dict", "tn.Doc('a', vectors={'v': SELF_DICT})", named("vectors"))
case(V, "Doc:vectors=str", "tn.Doc('a', vectors={'v': 'abc'})", VECTOR_RULE)
case(V, "Doc:vectors=int-key", "tn.Doc('a', vectors={5: [1.0]})", named("vectors"))
case(V, "Doc:vectors=sparse-int-key", "tn.Doc('a', vectors={'v': {5: 1.0}})", named("vectors"))
case(V, "Doc:vectors=surrogate-key", f"tn.Doc('a', vectors={{{SURROGATE}: [1.0]}})",
     named("vectors", "ValueError"))
case(V, "Doc:vectors=nan", f"tn.Doc('a', vectors={{'v': [{NAN}]}})", OK)  # refused when written
value_map_cases(V, "Doc", "tn.Doc('a', fields={})", "fields")
for method in ("has_field", "has_vector", "field", "vector"):
    case(V, f"Doc.{method}:name=int", f"D.{method}(5)", named("name"))
    case(V, f"Doc.{method}:name=surrogate", f"D.{method}({SURROGATE})", named("name", "ValueError"))
    case(V, f"Doc.{method}:name=nul", f"D.{method}('a\\x00b')", OK)

for cls, code_name, extra in (("FieldSchema", "nullable", "False"),
                              ("VectorSchema", "dimension", "0")):
    str_cases(V, cls, f"tn.{cls}({{}}, {23 if cls == 'VectorSchema' else 2})", "name")
    type_code = "23" if cls == "VectorSchema" else "2"
    u32_cases(V, cls, f"tn.{cls}('f', {{}})", "data_type",
              huge=exact("ValueError", "unsupported DataType value: 4294967295"))
    case(V, f"{cls}:data_type=99", f"tn.{cls}('f', 99)",
         exact("ValueError", "unsupported DataType value: 99"))
    case(V, f"{cls}:index_param=int", f"tn.{cls}('f', {type_code}, index_param=5)",
         exact("ValueError", "unsupported index_param type"))
bool_cases(V, "FieldSchema", "tn.FieldSchema('f', 2, nullable={})", "nullable")
u32_cases(V, "VectorSchema", "tn.VectorSchema('v', 23, dimension={})", "dimension")
str_cases(V, "CollectionSchema", "tn.CollectionSchema({})", "name")
for name, cls in (("fields", "FieldSchema"), ("vectors", "VectorSchema")):
    whole = exact("ValueError", f"{name} must be a {cls} or a list of {cls} objects")
    item = exact("ValueError", f"each item in {name} must be a {cls}")
    case(V, f"CollectionSchema:{name}=int", f"tn.CollectionSchema('s', {name}=5)", whole)
    case(V, f"CollectionSchema:{name}=str", f"tn.CollectionSchema('s', {name}='abc')", whole)
    case(V, f"CollectionSchema:{name}=self-list", f"tn.CollectionSchema('s', {name}=SELF_LIST)",
         item)
for method in ("field", "vector"):
    case(V, f"CollectionSchema.{method}:name=int", f"SCHEMA.{method}(5)", named("name"))
    case(V, f"CollectionSchema.{method}:name=surrogate", f"SCHEMA.{method}({SURROGATE})",
         named("name", "ValueError"))
for name in ("read_only", "enable_mmap", "latency_mode"):
    bool_cases(V, "CollectionOption", f"tn.CollectionOption({name}={{}})", name)
for name in ("index_cache_size", "max_doc_id"):
    uint_cases(V, "CollectionOption", f"tn.CollectionOption({name}={{}})", name)
u32_cases(V, "CollectionOption", "tn.CollectionOption(segment_num={})", "segment_num",
          huge=exact("ValueError", "segment_num must be at most 1024"))
u32_cases(V, "IndexOption", "tn.IndexOption(concurrency={})", "concurrency")
case(V, "Status:code=2**31", "tn.Status(2**31)", named("code", "OverflowError"))
case(V, "Status:code=-2**31-1", "tn.Status(-2**31 - 1)", named("code", "OverflowError"))
case(V, "Status:code=float", "tn.Status(1.5)", named("code"))
case(V, "Status:code=nan", f"tn.Status({NAN})", named("code"))
# A status keeps its message as the str it was given.
str_cases(V, "Status", "tn.Status(0, {})", "message", surrogate=OK)
for name in ("query_string", "match_string"):
    str_cases(V, "Fts", f"tn.Fts({name}={{}})", name, optional=True)
str_cases(V, "Query", "tn.Query({})", "field_name")
str_cases(V, "Query", "tn.Query('v', id={})", "id", optional=True)
case(V, "Query:vector=str", "tn.Query('v', vector='abc')",
     exact("TypeError", "argument 'vector': Can't extract `str` to `Vec`"))
case(V, "Query:vector=int", "tn.Query('v', vector=5)", named("vector"))
case(V, "Query:vector=self-list", "tn.Query('v', vector=SELF_LIST)", named("vector"))
case(V, "Query:vector=nan", f"tn.Query('v', vector=[{NAN}])",
     exact("ValueError", "query vector must not contain NaN or infinite values"))
case(V, "Query:sparse_vector=int", "tn.Query('v', sparse_vector=5)", named("sparse_vector"))
case(V, "Query:sparse_vector=self-dict", "tn.Query('v', sparse_vector=SELF_DICT)",
     named("sparse_vector"))
case(V, "Query:sparse_vector=int-key", "tn.Query('v', sparse_vector={5: 1.0})",
     named("sparse_vector"))
case(V, "Query:param=int", "tn.Query('v', param=5)",
     exact("ValueError", "unsupported query param type"))
case(V, "Query:fts=int", "tn.Query('v', fts=5)", named("fts"))
value_map_cases(V, "Query", "tn.Query('v', filter={})", "filter")
BAD_FILTER = Raises("ValueError", r"^invalid argument: ")
str_cases(V, "Query", "tn.Query('v', filter_expr={})", "filter_expr", optional=True,
          nul=BAD_FILTER)
case(V, "Query:filter_expr=syntax", "tn.Query('v', filter_expr='(')", BAD_FILTER)
case(V, "Query:filter_expr=deep", "tn.Query('v', filter_expr='(' * 100000)", BAD_FILTER)
str_cases(V, "VectorQuery", "tn.VectorQuery({})", "field_name")
case(V, "VectorQuery:vector=str", "tn.VectorQuery('v', vector='abc')", named("vector"))

# ---- index and query parameters -----------------------------------------------------

PARAMS = "params"
INDEX_PARAMS = {
    "InvertIndexParam": {"enable_range_optimization": bool, "enable_extended_wildcard": bool},
    "FlatIndexParam": {"metric_type": int, "quantize_type": int},
    "HnswIndexParam": {"metric_type": int, "m": int, "ef_construction": int,
                       "quantize_type": int, "use_contiguous_memory": bool},
    "IVFIndexParam": {"metric_type": int, "n_list": int, "n_iters": int, "use_soar": bool,
                      "quantize_type": int},
    "DiskAnnIndexParam": {"metric_type": int, "max_degree": int, "list_size": int,
                          "pq_chunk_num": int, "quantize_type": int},
    "VamanaIndexParam": {"metric_type": int, "max_degree": int, "search_list_size": int,
                         "alpha": float, "saturate_graph": bool, "use_contiguous_memory": bool,
                         "use_id_map": bool, "quantize_type": int},
    "HnswRabitqIndexParam": {"metric_type": int, "total_bits": int, "num_clusters": int, "m": int,
                             "ef_construction": int, "sample_count": int},
    "HnswQueryParam": {"ef": int, "radius": float, "is_linear": bool, "is_using_refiner": bool},
    "IVFQueryParam": {"nprobe": int, "is_using_refiner": bool, "radius": float,
                      "is_linear": bool},
    "DiskAnnQueryParam": {"list_size": int},
    "VamanaQueryParam": {"ef_search": int, "radius": float, "is_linear": bool,
                         "is_using_refiner": bool},
    "HnswRabitqQueryParam": {"ef": int, "radius": float, "is_linear": bool,
                             "is_using_refiner": bool},
}
for cls, params in INDEX_PARAMS.items():
    for name, kind in params.items():
        call = f"tn.{cls}({name}={{}})"
        if kind is bool:
            bool_cases(PARAMS, cls, call, name)
        elif kind is int:
            # Every width refuses -1 and 2**64; the largest value that fits is kept.
            uint_cases(PARAMS, cls, call, name, huge=None)
        else:
            case(PARAMS, f"{cls}:{name}=str", call.format("'x'"), named(name))
            case(PARAMS, f"{cls}:{name}=None", call.format("None"), named(name))
            for label, value in (("nan", NAN), ("inf", "float('inf')")):
                case(PARAMS, f"{cls}:{name}={label}", call.format(value),
                     Raises("ValueError", rf"^argument '{name}': cannot serialize NaN/inf"))
str_cases(PARAMS, "FtsIndexParam", "tn.FtsIndexParam(tokenizer_name={})", "tokenizer_name")
str_list_cases(PARAMS, "FtsIndexParam", "tn.FtsIndexParam(filters={})", "filters")
str_cases(PARAMS, "FtsIndexParam", "tn.FtsIndexParam(extra_params={})", "extra_params")
BAD_OPERATOR = exact("ValueError", "default_operator must be 'OR' or 'AND'")
str_cases(PARAMS, "FtsQueryParam", "tn.FtsQueryParam({})", "default_operator",
          nul=BAD_OPERATOR)
case(PARAMS, "HnswQueryParam:extra_params=int", "tn.HnswQueryParam(extra_params=5)",
     named("extra_params"))
case(PARAMS, "HnswQueryParam:extra_params=self-dict",
     "tn.HnswQueryParam(extra_params=SELF_DICT)", named("extra_params"))
case(PARAMS, "HnswQueryParam:extra_params=neg",
     "tn.HnswQueryParam(extra_params={'prefetch_offset': -1})",
     named("extra_params", "OverflowError"))

# ---- rerankers ----------------------------------------------------------------------

R = "rerank"
u32_cases(R, "RrfReRanker", "tn.RrfReRanker({})", "rank_constant")
case(R, "WeightedReRanker:weights=str", "tn.WeightedReRanker('abc')",
     exact("TypeError", "argument 'weights': Can't extract `str` to `Vec`"))
case(R, "WeightedReRanker:weights=int", "tn.WeightedReRanker(5)", named("weights"))
case(R, "WeightedReRanker:weights=self-list", "tn.WeightedReRanker(SELF_LIST)", named("weights"))
case(R, "CallbackReRanker:callback=int", "tn.CallbackReRanker(5)", OK)  # stored as given
for cls in ("tn.RrfReRanker()", "tn.WeightedReRanker([1.0])"):
    where = cls[3:cls.index("(")] + ".rerank"
    case(R, f"{where}:query_results=str", f"{cls}.rerank('abc')",
         Raises("TypeError", r"^argument 'query_results': Can't extract `str` to `Vec`$"))
    case(R, f"{where}:query_results=inner-str", f"{cls}.rerank(['abc'])",
         Raises("TypeError", r"^argument 'query_results': Can't extract `str` to `Vec`$"))
    case(R, f"{where}:query_results=self-list", f"{cls}.rerank(SELF_LIST)",
         named("query_results"))
    case(R, f"{where}:query_results=int-item", f"{cls}.rerank([[5]])", named("query_results"))
    uint_cases(R, where, f"{cls}.rerank([[D]], {{}})", "topn", huge=None)
    case(R, f"{where}:topn=huge", f"{cls}.rerank([[D]], 2**62)", OK)
    # `fields` is accepted and ignored by these two.
    case(R, f"{where}:fields=int", f"{cls}.rerank([[D]], fields=5)", OK)

# ---- the collection handle ------------------------------------------------------------
# Every call here must leave the collection directory as it was.

C = "collection"
for method in ("insert", "upsert", "update"):
    for fn in (method, method + "_status"):
        for label, value in (("str", "'abc'"), ("int", "5"), ("None", "None"),
                             ("self-list", "SELF_LIST"), ("int-item", "[5]")):
            case(C, f"{fn}:docs={label}", f"col.{fn}({value})", named("docs"))
        case(C, f"{fn}:docs=nan-vector", f"col.{fn}([tn.Doc('x', vectors={{'v': [{NAN}, 1.0]}})])",
             status(3, r"NaN or infinite"))
        case(C, f"{fn}:docs=nan-score",
             f"col.{fn}([tn.Doc('x', score={NAN}, vectors={{'v': [1.0, 2.0]}})])",
             status(3, r"must be finite"))
        case(C, f"{fn}:docs=dimension", f"col.{fn}([tn.Doc('x', vectors={{'v': [1.0] * 3}})])",
             status(3, r"vector dimension mismatch"))
for fn in ("delete", "delete_status"):
    str_list_cases(C, fn, f"col.{fn}({{}})", "ids")
str_cases(C, "get", "col.get({})", "id")
str_cases(C, "get_status", "col.get_status({})", "id", empty=status(1, "^document not found: $"),
          nul=status(1, "^document not found: a\x00b$"))
str_list_cases(C, "fetch", "col.fetch({})", "ids")
str_list_cases(C, "fetch", "col.fetch(['d1'], output_fields={})", "output_fields")
bool_cases(C, "fetch", "col.fetch(['d1'], include_vector={})", "include_vector")
QUERIES = exact("ValueError", "queries must be a Query or a list of Query objects")
for fn in ("query", "query_status"):
    for label, value in (("int", "5"), ("int-item", "[5]"), ("self-list", "SELF_LIST")):
        case(C, f"{fn}:queries={label}", f"col.{fn}({value})", QUERIES
             if fn == "query" else status(3, "queries must be a Query"))
    uint_cases(C, fn, f"col.{fn}(Q, topk={{}})", "topk", huge=None)
    case(C, f"{fn}:topk=huge", f"col.{fn}(Q, topk=2**63)", OK)
    str_cases(C, fn, f"col.{fn}(Q, filter={{}})", "filter", optional=True,
              nul=BAD_FILTER if fn == "query" else status(3, "invalid argument"))
    case(C, f"{fn}:filter=deep", f"col.{fn}(Q, filter='not ' * 100000 + 'g == 1')",
         BAD_FILTER if fn == "query" else status(3, "nested too deeply"))
    bool_cases(C, fn, f"col.{fn}(Q, include_vector={{}})", "include_vector")
    str_list_cases(C, fn, f"col.{fn}(Q, output_fields={{}})", "output_fields")
    case(C, f"{fn}:reranker=int", f"col.{fn}([Q, Q], reranker=5)",
         Raises("AttributeError", "has no attribute 'rerank'") if fn == "query"
         else status(8, "has no attribute 'rerank'"))
G = "col.GroupByQuery(Q, group_field={})"
str_cases(C, "GroupByQuery", G, "group_field",
          empty=exact("ValueError", "group_field must not be empty"))
for name in ("group_topk", "max_groups"):
    uint_cases(C, "GroupByQuery", f"col.GroupByQuery(Q, group_field='g', {name}={{}})", name,
               huge=None)
    case(C, f"GroupByQuery:{name}=huge", f"col.GroupByQuery(Q, group_field='g', {name}=2**62)",
         OK)
for fn in ("delete_by_filter", "delete_by_filter_status"):
    bad = BAD_FILTER if fn == "delete_by_filter" else status(3, r"^ValueError: invalid argument")
    str_cases(C, fn, f"col.{fn}({{}})", "filter", nul=bad)
    case(C, f"{fn}:filter=syntax", f"col.{fn}('(')", bad)
for fn in ("create_index", "create_index_status"):
    missing = (Raises("ValueError", "column not found") if fn == "create_index"
               else status(3, "column not found"))
    str_cases(C, fn, f"col.{fn}({{}}, tn.HnswIndexParam())", "field_name", empty=missing,
              nul=missing)
    case(C, f"{fn}:index_param=int", f"col.{fn}('v', 5)",
         exact("ValueError", "unsupported index_param type") if fn == "create_index"
         else status(3, "unsupported index_param type"))
    case(C, f"{fn}:option=int", f"col.{fn}('v', tn.HnswIndexParam(), 5)", named("option"))
for fn in ("drop_index", "drop_index_status"):
    missing = (Raises("FileNotFoundError", "column not found") if fn == "drop_index"
               else status(1, "column not found"))
    str_cases(C, fn, f"col.{fn}({{}})", "field_name", empty=missing, nul=missing)
for fn in ("set_index_option", "set_index_option_status"):
    case(C, f"{fn}:option=int", f"col.{fn}(5)", named("option"))
    case(C, f"{fn}:option=None", f"col.{fn}(None)", named("option"))
for fn in ("flush", "count", "collect_stats", "stats_status", "destroy", "destroy_status",
           "flush_status", "count_status"):
    arity(C, fn, f"col.{fn}(1)")

# Valid but huge sizes on a collection of its own, which they may change:
# each must finish (or fail clearly) in a bounded time and memory.
H = "huge"
case(H, "create_index:hnsw-m", "col.create_index('v', tn.HnswIndexParam(m=2**32 - 1))", OK)
case(H, "create_index:hnsw-ef_construction",
     "col.create_index('v', tn.HnswIndexParam(ef_construction=2**32 - 1))", OK)
case(H, "create_index:ivf-n_list", "col.create_index('v', tn.IVFIndexParam(n_list=2**32 - 1))", OK)
case(H, "create_index:ivf-n_iters",
     "col.create_index('v', tn.IVFIndexParam(n_list=2, n_iters=2**20))", OK)
case(H, "create_index:rabitq-m", "col.create_index('v', tn.HnswRabitqIndexParam(m=2**32 - 1))",
     OK)
case(H, "query:hnsw-ef", "col.query(tn.Query('v', vector=[1.0, 0.0], "
     "param=tn.HnswQueryParam(ef=2**32 - 1)), topk=2**63)", OK)
case(H, "insert:dimension-free-long-vector",
     "col.insert([tn.Doc('long', vectors={'w': [0.5] * 1_000_000})]).ok()", OK)
case(H, "insert:many-fields",
     "col.insert([tn.Doc('wide', fields={f'f{i}': i for i in range(100_000)})]).ok()", OK)
case(H, "insert:deep-but-allowed",
     "col.insert([tn.Doc('deep', fields={'k': DEEP_OK})]).ok()", OK)
case(H, "reload-after", "reopen()", OK)


# ---- running the table ----------------------------------------------------------------

def setup(root):
    """The namespace every case is evaluated in."""
    import tarn_native as tn

    self_list: list = []
    self_list.append(self_list)
    self_dict: dict = {}
    self_dict["k"] = self_dict
    deep: list = []
    for _ in range(100):  # deep, yet within what a document may hold
        deep = [deep]
    schema = tn.CollectionSchema(
        "bad", fields=[tn.FieldSchema("g", tn.DataType.STRING)],
        vectors=[tn.VectorSchema("v", tn.DataType.VECTOR_FP32, 2)])
    path = os.path.join(root, "col")
    col = tn.create_and_open(path, schema)
    assert col.insert([tn.Doc(f"d{i}", vectors={"v": [float(i), 1.0]}, fields={"g": f"x{i % 2}"})
                       for i in range(6)]).ok()
    col.create_index("v", tn.HnswIndexParam(m=4))
    ns = {"tn": tn, "col": col, "P": path, "NEW": os.path.join(root, "new"), "SCHEMA": schema,
          "Q": tn.Query("v", vector=[1.0, 0.0]), "D": tn.Doc("a", score=1.0),
          "SELF_LIST": self_list, "SELF_DICT": self_dict, "DEEP_OK": deep}

    def reopen():
        del ns["col"]
        gc.collect()
        return tn.open(path, reload=True).count()

    ns["reopen"] = reopen
    return ns


def tree(root):
    out = {}
    for base, dirs, files in os.walk(root):
        for name in dirs + files:
            full = os.path.join(base, name)
            st = os.lstat(full)
            data = b""
            if os.path.isfile(full):
                with open(full, "rb") as f:
                    data = f.read()
            out[os.path.relpath(full, root)] = (st.st_size, st.st_mtime_ns, hash(data))
    return out


def outcome(value, tn):
    status_obj = getattr(value, "status", value)
    if isinstance(status_obj, tn.Status):
        if status_obj.ok():
            return {"outcome": OK}
        return {"outcome": "raised", "cls": f"status {status_obj.code}", "msg": status_obj.message}
    return {"outcome": OK}


def child_main(root, ids):
    """Runs the cases in order, each announced before it starts."""
    ns = setup(root)
    import warnings

    warnings.simplefilter("ignore")
    for cid in ids:
        group, source, _ = CASES[cid]
        print("START", cid, flush=True)
        before = tree(root) if group != H else None
        try:
            rec = outcome(eval(source, ns), ns["tn"])
        except BaseException as e:  # PanicException derives from BaseException
            rec = {"outcome": "raised", "cls": type(e).__name__, "msg": str(e)}
        if before is not None:
            after = tree(root)
            rec["changed"] = sorted(k for k in before.keys() | after.keys()
                                    if before.get(k) != after.get(k))
        print("END", json.dumps(rec), flush=True)


CHILD = r"""
import resource, sys
# A huge size requested by mistake fails here instead of taking the machine.
resource.setrlimit(resource.RLIMIT_AS, (4 << 30, 4 << 30))
sys.path.insert(0, sys.argv[1])
import test_bad_input
test_bad_input.child_main(sys.argv[2], sys.argv[3:])
"""


def run_group(group, ids, tmp_root):
    """Results of the cases by id; a case that ends its process is marked
    crashed and the rest of the group goes on in a new process."""
    results = {}
    remaining = list(ids)
    attempt = 0
    while remaining:
        root = os.path.join(tmp_root, f"{group}-{attempt}")
        os.makedirs(root)
        attempt += 1
        proc = subprocess.Popen([sys.executable, "-c", CHILD, os.path.dirname(__file__), root,
                                 *remaining], cwd=root, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True)
        try:
            out, err = proc.communicate(timeout=180)
        except subprocess.TimeoutExpired:
            proc.kill()
            out, err = proc.communicate()
        current = None
        for line in out.splitlines():
            word, _, rest = line.partition(" ")
            if word == "START":
                current = rest
            elif word == "END" and current is not None:
                results[current] = json.loads(rest)
                current = None
        if current is None and len(results) < len(ids) and not any(
                r in results for r in remaining):
            # The process died before its first case: the set-up is broken.
            for cid in remaining:
                results[cid] = {"outcome": "setup failed", "msg": err[-2000:]}
            break
        if current is not None:
            rc = proc.returncode
            how = (f"killed by {signal.Signals(-rc).name}" if rc is not None and rc < 0
                   else f"exit status {rc}")
            results[current] = {"outcome": "crashed", "msg": f"{how}\n{err[-2000:]}"}
        remaining = [cid for cid in remaining if cid not in results]
    return results


_RESULTS: dict = {}


@pytest.fixture(scope="module")
def results(tmp_path_factory):
    root = str(tmp_path_factory.mktemp("bad-input"))

    def get(cid):
        group = CASES[cid][0]
        if group not in _RESULTS:
            ids = [c for c, (g, _, _) in CASES.items() if g == group]
            _RESULTS[group] = run_group(group, ids, root)
        return _RESULTS[group][cid]

    return get


@pytest.mark.parametrize("cid", list(CASES))
def test_bad_input(results, cid):
    group, source, expect = CASES[cid]
    got = results(cid)
    assert got["outcome"] not in ("crashed", "setup failed"), f"{source}: {got['msg']}"
    assert not got.get("changed"), f"{source} changed {got['changed']}"
    if expect == OK:
        assert got["outcome"] == OK, f"{source}: {got}"
        return
    assert got["outcome"] == "raised", f"{source}: accepted, expected {expect}"
    assert got["cls"] == expect.cls, f"{source}: {got['cls']}: {got['msg']}"
    assert re.search(expect.pattern, got["msg"]), f"{source}: {got['msg']!r} !~ {expect.pattern!r}"
