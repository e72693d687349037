"""Schema evolution and optimize through Python: the option classes, the
signatures and argument errors of add_column / alter_column / drop_column /
optimize and their status forms, the read-only refusal, the error table,
what each change does to the schema, the documents and the scalar, full-text
and DiskANN indexes, and that every change (and no failed one) survives a
reopen."""
import gc
import inspect

import numpy as np
import pytest

import tarn_native as tn

DT = tn.DataType


def make_col(path):
    """Three documents over two fields, a dense and a sparse vector column."""
    schema = tn.CollectionSchema(
        "evo",
        fields=[tn.FieldSchema("title", DT.STRING), tn.FieldSchema("n", DT.INT64)],
        vectors=[tn.VectorSchema("emb", DT.VECTOR_FP32, dimension=4),
                 tn.VectorSchema("sp", DT.SPARSE_VECTOR_FP32)])
    col = tn.create_and_open(path, schema)
    assert col.insert([tn.Doc(f"d{i}", fields={"title": f"t{i}", "n": i},
                              vectors={"emb": [float(i), 1.0, 2.0, 3.0], "sp": {"k": i + 1.0}})
                       for i in range(3)]).ok()
    return col


def columns(col):
    s = col.schema
    return ([("field", f.name, f.data_type, f.nullable, f.index_param) for f in s.fields]
            + [("vector", v.name, v.data_type, v.dimension, v.index_param) for v in s.vectors])


def contents(col, ids=("d0", "d1", "d2")):
    got = col.fetch(list(ids))
    return col.count(), {i: (d.fields, d.vectors) for i, d in got.items()}


def reopen(path):
    """A handle on what the directory holds."""
    gc.collect()
    return tn.open(path, reload=True)


def then_reopened(col, path):
    """The handle, then a handle on what the directory holds."""
    yield col
    yield reopen(path)


def in_storage_order(col, field="emb", dim=4):
    """Ids in document order: every document holds the same vector, so the
    exhaustive scan's equal scores keep their order."""
    return [d.id for d in col.query(tn.Query(field, vector=[1.0] + [0.0] * (dim - 1)),
                                    topk=1000)]


# ---- option classes --------------------------------------------------------------

OPTION_DEFAULTS = [
    (tn.OptimizeOption,
     "(concurrency=0, compact_docs=False, sort_by_id=False, prune_orphan_columns=False, "
     "rebuild_ann_metadata=True, checkpoint=True)",
     {"concurrency": 0, "compact_docs": False, "sort_by_id": False,
      "prune_orphan_columns": False, "rebuild_ann_metadata": True, "checkpoint": True}),
    (tn.AddColumnOption, "(concurrency=0)", {"concurrency": 0}),
    (tn.AlterColumnOption, "(concurrency=0)", {"concurrency": 0}),
]


@pytest.mark.parametrize("cls,signature,defaults", OPTION_DEFAULTS,
                         ids=lambda x: getattr(x, "__name__", None))
def test_option_classes(cls, signature, defaults):
    assert str(inspect.signature(cls)) == signature
    props = {n for n, v in vars(cls).items() if isinstance(v, type(tn.Doc.id))}
    assert props == set(defaults)
    made = cls()
    for key, value in defaults.items():
        got = getattr(made, key)
        assert got == value and type(got) is type(value), key
        with pytest.raises(AttributeError):
            setattr(made, key, value)
    # Every value given, by keyword and by position, is kept as given.
    flipped = {k: (not v if isinstance(v, bool) else 4294967295) for k, v in defaults.items()}
    for made in (cls(**flipped), cls(*flipped.values())):
        assert {k: getattr(made, k) for k in flipped} == flipped


def test_option_classes_follow_index_option():
    names = tn.__all__
    i = names.index("IndexOption")
    assert names[i:i + 5] == ["IndexOption", "OptimizeOption", "AddColumnOption",
                              "AlterColumnOption", "CollectionStats"]


OPTION_ERRORS = [
    (lambda: tn.OptimizeOption(compact_docs=1), TypeError,
     "argument 'compact_docs': 'int' object cannot be converted to 'bool'"),
    (lambda: tn.OptimizeOption(0, False, False, False, True, None), TypeError,
     "argument 'checkpoint': 'NoneType' object cannot be converted to 'bool'"),
    (lambda: tn.OptimizeOption(0, False, False, False, True, True, False), TypeError,
     "OptimizeOption() takes at most 6 arguments (7 given)"),
    (lambda: tn.OptimizeOption(sort_by_ids=True), TypeError,
     "OptimizeOption() got an unexpected keyword argument 'sort_by_ids'. "
     "Did you mean 'sort_by_id'?"),
    (lambda: tn.OptimizeOption(1, concurrency=2), TypeError,
     "argument for OptimizeOption() given by name ('concurrency') and position (1)"),
    (lambda: tn.OptimizeOption(concurrency=-1), OverflowError,
     "argument 'concurrency': can't convert negative int to unsigned"),
    (lambda: tn.AddColumnOption(concurrency="2"), TypeError,
     "argument 'concurrency': 'str' object cannot be interpreted as an integer"),
    (lambda: tn.AddColumnOption(1, 2), TypeError,
     "AddColumnOption() takes at most 1 argument (2 given)"),
    (lambda: tn.AlterColumnOption(concurrency=2**32), OverflowError,
     "argument 'concurrency': Python int too large for C unsigned int"),
    (lambda: tn.AlterColumnOption(bogus=1), TypeError,
     "AlterColumnOption() got an unexpected keyword argument 'bogus'"),
]


@pytest.mark.parametrize("call,exc,message", OPTION_ERRORS)
def test_option_argument_errors(call, exc, message):
    with pytest.raises(exc) as info:
        call()
    assert type(info.value) is exc and str(info.value) == message


# ---- method surface ----------------------------------------------------------------

METHOD_SIGNATURES = {
    "optimize": "(option)",
    "add_column": "(field_schema, expression='', option=None)",
    "alter_column": "(old_name, new_name=None, field_schema=None, option=None)",
    "drop_column": "(field_name)",
}


def test_method_signatures_and_order(col_path):
    col = make_col(col_path)
    for name, signature in METHOD_SIGNATURES.items():
        for form in (name, name + "_status"):
            assert str(inspect.signature(getattr(col, form))) == signature, form
            assert getattr(tn.Collection, form).__doc__, form
    names = [n for n in vars(tn.Collection) if not n.startswith("_")]
    i = names.index("create_index_status")
    assert names[i + 1:i + 7] == ["optimize", "optimize_status", "add_column",
                                  "add_column_status", "alter_column", "alter_column_status"]
    j = names.index("drop_index_status")
    assert names[j + 1:j + 4] == ["drop_column", "drop_column_status", "destroy"]


# (method, args, kwargs, message with {} for the called name); raised as
# TypeError by both forms, before anything else is looked at.
ARGUMENT_ERRORS = [
    ("optimize", (), {}, "{}() missing required argument 'option' (pos 1)"),
    ("optimize", (None,), {},
     "argument 'option': 'NoneType' object cannot be converted to 'OptimizeOption'"),
    ("optimize", (tn.IndexOption(),), {},
     "argument 'option': 'IndexOption' object cannot be converted to 'OptimizeOption'"),
    ("optimize", (tn.OptimizeOption(), 1), {}, "{}() takes at most 1 argument (2 given)"),
    ("add_column", (), {"expression": "1"},
     "{}() missing required argument 'field_schema' (pos 1)"),
    ("add_column", (tn.FieldSchema("x", DT.INT64), 7), {},
     "argument 'expression': 'int' object cannot be converted to 'str'"),
    ("add_column", (tn.FieldSchema("x", DT.INT64),), {"option": tn.AlterColumnOption()},
     "argument 'option': 'AlterColumnOption' object cannot be converted to 'AddColumnOption'"),
    ("add_column", (tn.FieldSchema("x", DT.INT64),), {"expresion": "1"},
     "{}() got an unexpected keyword argument 'expresion'. Did you mean 'expression'?"),
    ("alter_column", (1,), {}, "argument 'old_name': 'int' object cannot be converted to 'str'"),
    ("alter_column", ("n", b"m"), {},
     "argument 'new_name': 'bytes' object cannot be converted to 'str'"),
    ("alter_column", ("n",), {"option": tn.AddColumnOption()},
     "argument 'option': 'AddColumnOption' object cannot be converted to 'AlterColumnOption'"),
    ("alter_column", ("n", None, None, None, None), {},
     "{}() takes at most 4 arguments (5 given)"),
    ("alter_column", ("n",), {"old_name": "n"},
     "argument for {}() given by name ('old_name') and position (1)"),
    ("drop_column", (), {}, "{}() missing required argument 'field_name' (pos 1)"),
    ("drop_column", (None,), {},
     "argument 'field_name': 'NoneType' object cannot be converted to 'str'"),
]


@pytest.mark.parametrize("status_form", [False, True], ids=["raising", "status"])
@pytest.mark.parametrize("method,args,kwargs,message", ARGUMENT_ERRORS)
def test_argument_errors_raise_in_both_forms(col_path, method, args, kwargs, message,
                                             status_form):
    col = make_col(col_path)
    before = columns(col), contents(col)
    name = method + "_status" if status_form else method
    with pytest.raises(TypeError) as info:
        getattr(col, name)(*args, **kwargs)
    assert str(info.value) == message.format(name)
    assert (columns(col), contents(col)) == before


def test_read_only_handle_refuses_before_looking_at_field_schema(col_path):
    col = make_col(col_path)
    before = columns(col), contents(col)
    del col
    ro = tn.open(col_path, option=tn.CollectionOption(read_only=True))
    calls = [
        ("add_column", (object(),)),
        ("add_column", (tn.FieldSchema("x", DT.INT64), "7", tn.AddColumnOption())),
        ("alter_column", ("n", None, object())),
        ("alter_column", ("n", "m")),
        ("drop_column", ("nope",)),
        ("drop_column", ("title",)),
        ("optimize", (tn.OptimizeOption(compact_docs=True, sort_by_id=True),)),
    ]
    for method, args in calls:
        with pytest.raises(ValueError) as info:
            getattr(ro, method)(*args)
        assert type(info.value) is ValueError and str(info.value) == "collection is read-only"
        st = getattr(ro, method + "_status")(*args)
        assert (st.code, st.message) == (3, "ValueError: collection is read-only")
    # Argument errors still come first.
    with pytest.raises(TypeError):
        ro.add_column(object(), 7)
    with pytest.raises(TypeError):
        ro.optimize_status(None)
    assert (columns(ro), contents(ro)) == before
    del ro
    col = reopen(col_path)
    assert (columns(col), contents(col)) == before


# ---- the error table ----------------------------------------------------------------

F = tn.FieldSchema
V = tn.VectorSchema

# (method, args, exception, message, status code), on make_col's collection.
ERRORS = [
    ("add_column", (object(),), ValueError,
     "add_column requires a FieldSchema or VectorSchema", 3),
    ("add_column", (None, "7"), ValueError,
     "add_column requires a FieldSchema or VectorSchema", 3),
    ("add_column", (F("title", DT.STRING),), ValueError, "column already exists: title", 3),
    ("add_column", (F("emb", DT.INT64), "1"), ValueError, "column already exists: emb", 3),
    ("add_column", (V("n", DT.VECTOR_FP32, 4),), ValueError, "column already exists: n", 3),
    ("add_column", (V("v2", DT.VECTOR_FP16, 0),), ValueError,
     "dense vector column dimension must be > 0", 3),
    ("drop_column", ("nope",), FileNotFoundError, "column not found for drop_column: nope", 1),
    ("alter_column", ("n", None, object()), ValueError,
     "alter_column field_schema must be a FieldSchema or VectorSchema", 3),
    ("alter_column", ("nope", None, "x"), ValueError,
     "alter_column field_schema must be a FieldSchema or VectorSchema", 3),
    ("alter_column", ("n", "title"), ValueError, "rename target already exists: title", 3),
    ("alter_column", ("title", "sp"), ValueError, "rename target already exists: sp", 3),
    ("alter_column", ("n", None, V("n", DT.VECTOR_FP32, 4)), ValueError,
     "scalar alter_column does not support dimension update", 3),
    ("alter_column", ("n", None, V("n", DT.VECTOR_FP32, 0)), ValueError,
     "cannot change scalar field to vector type", 3),
    ("alter_column", ("title", "renamed", F("title", DT.INT64)), ValueError,
     "existing doc value incompatible with new type for field: title", 3),
    ("alter_column", ("nope", "other"), FileNotFoundError, "vector column not found: nope", 1),
    ("alter_column", ("emb", None, F("emb", DT.INT64)), ValueError,
     "cannot change vector column to scalar type", 3),
    ("alter_column", ("emb", "vec", V("emb", DT.VECTOR_FP32, 8)), ValueError,
     "existing doc vector dimension mismatch for column: emb", 3),
    # The new dense type would apply before its dimension check fails.
    ("alter_column", ("sp", None, V("sp", DT.VECTOR_FP32, 3)), ValueError,
     "existing doc vector incompatible for column: sp", 3),
]


@pytest.mark.parametrize("method,args,exc,message,code", ERRORS,
                         ids=[f"{e[0]}-{e[3]}" for e in ERRORS])
def test_errors_change_nothing(col_path, method, args, exc, message, code):
    col = make_col(col_path)
    before = columns(col), contents(col)
    with pytest.raises(exc) as info:
        getattr(col, method)(*args)
    assert type(info.value) is exc and str(info.value) == message
    assert (columns(col), contents(col)) == before
    st = getattr(col, method + "_status")(*args)
    assert (st.code, st.message) == (code, f"{exc.__name__}: {message}")
    assert (columns(col), contents(col)) == before
    del col, st
    col = reopen(col_path)
    assert (columns(col), contents(col)) == before


# ---- add_column ---------------------------------------------------------------------

# expression -> the value every document without the field gets (ABSENT: none)
ABSENT = object()
DEFAULTS = [
    ("7", 7),
    ("  -2.5\n", -2.5),
    (" [1, 2] ", [1, 2]),
    ('{"b": null, "a": [true]}', {"a": [True], "b": None}),
    ("null", None),
    ('"quoted"', "quoted"),
    ("abc", "abc"),
    ("'single'", "'single'"),
    ("1 2", "1 2"),
    ("[1,", "[1,"),
    ("\u3000x y\t", "x y"),
    ("", ABSENT),
    ("  \t\n", ABSENT),
]


@pytest.mark.parametrize("expression,value", DEFAULTS)
def test_add_scalar_column_fills_documents_without_it(col_path, expression, value):
    col = make_col(col_path)
    col.update([tn.Doc("d1", fields={"extra": "mine"})])  # an undeclared field beforehand
    assert col.add_column(F("extra", DT.INT64, nullable=True), expression,
                          tn.AddColumnOption(concurrency=3)) is None
    for c in then_reopened(col, col_path):
        assert columns(c)[2] == ("field", "extra", DT.INT64, True, None)
        docs = c.fetch(["d0", "d1", "d2"])
        assert docs["d1"].field("extra") == "mine"
        for i in ("d0", "d2"):
            if value is ABSENT:
                assert not docs[i].has_field("extra")
            else:
                assert docs[i].has_field("extra") and docs[i].field("extra") == value
            assert docs[i].field("title") == f"t{i[1]}"


@pytest.mark.parametrize("schema,expression,value", [
    (V("v2", DT.VECTOR_FP32, 3), '[1, "x", 2]', [1.0, 2.0]),
    (V("v2", DT.VECTOR_FP32, 3), '{"a": 1}', {"a": 1.0}),
    (V("v2", DT.SPARSE_VECTOR_FP32), '{"a": 1, "b": "x", "c": 2.5}', {"a": 1.0, "c": 2.5}),
    (V("v2", DT.VECTOR_FP32, 2), "5", []),
    (V("v2", DT.VECTOR_FP32, 2), "", ABSENT),
])
def test_add_vector_column_fills_documents_without_it(col_path, schema, expression, value):
    col = make_col(col_path)
    col.update([tn.Doc("d1", vectors={"v2": [9.0, 9.0, 9.0]})])
    st = col.add_column_status(schema, expression)
    assert (st.code, st.message) == (0, "")
    for c in then_reopened(col, col_path):
        assert columns(c)[-1] == ("vector", "v2", schema.data_type, schema.dimension, None)
        docs = c.fetch(["d0", "d1", "d2"])
        assert docs["d1"].vector("v2") == [9.0, 9.0, 9.0]
        for i in ("d0", "d2"):
            assert docs[i].vector("v2") == (None if value is ABSENT else value)
            assert docs[i].vector("emb")[0] == float(i[1])


def test_added_column_is_not_indexed_even_with_a_parameter(col_path):
    col = make_col(col_path)
    col.add_column(V("v2", DT.VECTOR_FP32, 4, index_param=tn.HnswIndexParam(m=4)), "[0, 0, 0, 1]")
    assert col.schema.vector("v2").index_param == {
        "ef_construction": 500, "m": 4, "metric_type": 2, "quantize_type": 0, "type": 1,
        "use_contiguous_memory": False}
    # Inserts keep working against the new column's dimension.
    st = col.insert([tn.Doc("bad", vectors={"v2": [1.0]})])
    assert st.code == 3 and "field 'v2': expected 4, got 1" in st.message


# ---- drop_column --------------------------------------------------------------------

def test_drop_columns_from_schema_and_documents(col_path):
    col = make_col(col_path)
    assert col.drop_column("emb") is None
    assert col.drop_column_status("title").ok()
    for c in then_reopened(col, col_path):
        assert [x[1] for x in columns(c)] == ["n", "sp"]
        for d in c.fetch(["d0", "d1", "d2"]).values():
            assert d.fields == {"n": int(d.id[1])}
            assert set(d.vectors) == {"sp"}
        # The name is free again.
        assert c.add_column_status(F("emb", DT.STRING)).ok()
        assert [x[1] for x in columns(c)] == ["n", "emb", "sp"]
        c.drop_column("emb")


# ---- alter_column -------------------------------------------------------------------

# new type, values held under the field, whether the change is accepted
RETYPES = [
    (DT.INT32, [1, None, -3], True),
    (DT.INT32, [1, 1.5], False),
    (DT.INT32, [2.0], False),
    (DT.UINT32, [-5, 2**40], True),
    (DT.STRING, ["a", None], True),
    (DT.STRING, ["a", 1], False),
    (DT.BOOL, [True, None], True),
    (DT.BOOL, [0], False),
    (DT.DOUBLE, [1, 2.5, None], True),
    (DT.FLOAT, ["1"], False),
    (DT.BINARY, [[1], {"a": "b"}, "x"], True),
]


@pytest.mark.parametrize("data_type,values,ok", RETYPES)
def test_changing_a_field_type_checks_every_value(col_path, data_type, values, ok):
    col = make_col(col_path)
    # Documents past the values hold no value under the field.
    col.upsert([tn.Doc(f"d{i}", fields={"n": values[i]} if i < len(values) else {})
                for i in range(3)])
    stored = contents(col)
    if ok:
        col.alter_column("n", field_schema=F("ignored", data_type))
        expected = ("field", "n", data_type, False, None)
    else:
        with pytest.raises(ValueError, match="^existing doc value incompatible with new type "
                                             "for field: n$"):
            col.alter_column("n", None, F("n", data_type))
        expected = ("field", "n", DT.INT64, False, None)
    del col
    col = reopen(col_path)
    assert columns(col)[1] == expected
    assert contents(col) == stored  # values are never converted


def test_alter_nullability_and_vector_type(col_path):
    col = make_col(col_path)
    stored = contents(col)
    col.alter_column("n", field_schema=F("other", DT.INT64, nullable=True),
                     option=tn.AlterColumnOption(concurrency=1))
    # Dimension 0 keeps the dimension; the type changes without touching the vectors.
    col.alter_column("emb", None, V("x", DT.VECTOR_FP16))
    col.alter_column("emb", None, V("x", DT.VECTOR_FP16, 4))
    del col
    col = reopen(col_path)
    assert columns(col) == [
        ("field", "title", DT.STRING, False, None), ("field", "n", DT.INT64, True, None),
        ("vector", "emb", DT.VECTOR_FP16, 4, None),
        ("vector", "sp", DT.SPARSE_VECTOR_FP32, 0, None)]
    assert contents(col) == stored


def test_sparse_column_gets_a_dimension_unchecked(col_path):
    col = make_col(col_path)
    col.alter_column("sp", field_schema=V("sp", DT.SPARSE_VECTOR_FP16, 7))
    assert columns(col)[-1] == ("vector", "sp", DT.SPARSE_VECTOR_FP16, 7, None)


def test_renames(col_path):
    col = make_col(col_path)
    before = columns(col), contents(col)
    # To itself, or to an empty / absent name: nothing changes.
    col.alter_column("n", "n")
    col.alter_column("emb", "")
    col.alter_column_status("title", None)
    assert (columns(col), contents(col)) == before

    col.alter_column("n", "count")
    assert col.alter_column_status("emb", "vec", V("ignored", DT.VECTOR_FP32, 4)).ok()
    for c in then_reopened(col, col_path):
        assert columns(c) == [
            ("field", "title", DT.STRING, False, None), ("field", "count", DT.INT64, False, None),
            ("vector", "vec", DT.VECTOR_FP32, 4, None),
            ("vector", "sp", DT.SPARSE_VECTOR_FP32, 0, None)]
        for d in c.fetch(["d0", "d1", "d2"]).values():
            i = int(d.id[1])
            assert d.fields == {"title": f"t{i}", "count": i}
            assert d.vectors == {"vec": [float(i), 1.0, 2.0, 3.0], "sp": {"k": i + 1.0}}
        # The old name is free; the new one is taken.
        assert c.add_column_status(F("n", DT.STRING), "x").ok()
        assert c.add_column_status(F("count", DT.STRING)).code == 3
        c.drop_column("n")


# ---- optimize -----------------------------------------------------------------------

def make_ordered(path, ids):
    """Documents with the given ids, in that order, all holding the same vector;
    `seq` tells apart documents sharing an id."""
    schema = tn.CollectionSchema("opt", fields=[tn.FieldSchema("seq", DT.INT64)],
                                 vectors=[tn.VectorSchema("emb", DT.VECTOR_FP32, 2)])
    col = tn.create_and_open(path, schema)
    for seq, i in enumerate(ids):  # one insert each: repeated ids stay apart
        assert col.insert([tn.Doc(i, fields={"seq": seq}, vectors={"emb": [1.0, 0.0]})]).ok()
    col.flush()  # replaying the log would merge repeated ids
    return col


def order(col):
    return [(d.id, d.field("seq")) for d in col.query(tn.Query("emb", vector=[1.0, 0.0]),
                                                       topk=1000, output_fields=["seq"])]


# Past 20 documents, with repeated ids whose order must hold, and ids whose
# UTF-8 bytes sort past ASCII.
MANY = ([chr(0x61 + (i * 7) % 5) + str(i % 2) for i in range(23)]
        + ["\u00e9", "z", "\U0001f600", "a"])

OPTIMIZE_CASES = [
    (["a", "b", "a"], dict(compact_docs=True), [("b", 1), ("a", 2)]),
    (["b", "a", "ab"], dict(sort_by_id=True), [("a", 1), ("ab", 2), ("b", 0)]),
    (["b", "a", "ab", "a"], dict(compact_docs=True, sort_by_id=True),
     [("a", 3), ("ab", 2), ("b", 0)]),
    (["a", "b", "a"], dict(sort_by_id=True), [("a", 0), ("a", 2), ("b", 1)]),
    (MANY, dict(sort_by_id=True),
     sorted(((i, s) for s, i in enumerate(MANY)), key=lambda p: p[0].encode())),
    (["b", "a", "b"], {}, [("b", 0), ("a", 1), ("b", 2)]),
]


@pytest.mark.parametrize("ids,flags,expected", OPTIMIZE_CASES)
def test_optimize_compacts_and_sorts(col_path, ids, flags, expected):
    col = make_ordered(col_path, ids)
    assert col.optimize(tn.OptimizeOption(**flags)) is None
    assert order(col) == expected
    assert col.count() == len(expected)
    if flags.get("compact_docs"):
        assert col.get("a").field("seq") == max(s for i, s in expected if i == "a")
    del col
    assert order(reopen(col_path)) == expected


@pytest.mark.parametrize("checkpoint", [True, False])
def test_optimize_without_checkpoint_stays_in_memory(col_path, checkpoint):
    col = make_ordered(col_path, ["a", "b", "a"])
    st = col.optimize_status(tn.OptimizeOption(compact_docs=True, checkpoint=checkpoint))
    assert (st.code, st.message) == (0, "")
    assert order(col) == [("b", 1), ("a", 2)]
    del col
    expected = [("b", 1), ("a", 2)] if checkpoint else [("a", 0), ("b", 1), ("a", 2)]
    assert order(reopen(col_path)) == expected


@pytest.mark.parametrize("prune", [False, True])
def test_prune_drops_only_values_without_a_column(col_path, prune):
    col = make_col(col_path)
    col.drop_column("title")
    col.upsert([tn.Doc("d0", fields={"title": "orphan", "n": 0},
                       vectors={"emb": [0.0, 1.0, 2.0, 3.0], "ghost": [1.0]})])
    col.optimize(tn.OptimizeOption(prune_orphan_columns=prune))
    for c in then_reopened(col, col_path):
        d0 = c.get("d0")
        assert d0.fields == ({"n": 0} if prune else {"title": "orphan", "n": 0})
        assert set(d0.vectors) == ({"emb"} if prune else {"emb", "ghost"})
        assert c.get("d1").fields == {"n": 1}
        assert set(c.get("d1").vectors) == {"emb", "sp"}


def clustered(n, dim, seed):
    rng = np.random.default_rng(seed)
    centres = rng.standard_normal((6, dim)).astype(np.float32) * 0.5
    return (centres[rng.integers(0, 6, n)]
            + rng.standard_normal((n, dim)).astype(np.float32)).astype(np.float32)


DISKANN = dict(metric_type=tn.MetricType.L2, max_degree=24, list_size=40, pq_chunk_num=4)


@pytest.mark.parametrize("rebuild", [True, False])
def test_optimize_rebuilds_vector_indexes_by_default(col_path, rebuild):
    data = clustered(320, 16, 3)
    schema = tn.CollectionSchema("dk", vectors=[tn.VectorSchema("emb", DT.VECTOR_FP32, 16)])
    col = tn.create_and_open(col_path, schema)
    col.insert([tn.Doc(f"d{i}", vectors={"emb": data[i].tolist()}) for i in range(300)])
    col.create_index("emb", tn.DiskAnnIndexParam(**DISKANN))
    col.insert([tn.Doc(f"d{i}", vectors={"emb": data[i].tolist()}) for i in range(300, 320)])
    assert col.schema.vector("emb").index_param["doc_count"] == 300
    option = tn.OptimizeOption() if rebuild else tn.OptimizeOption(rebuild_ann_metadata=False)
    col.optimize(option)
    assert col.count() == 320
    expected = 320 if rebuild else 300
    assert col.schema.vector("emb").index_param["doc_count"] == expected
    col = reopen(col_path)
    assert col.schema.vector("emb").index_param["doc_count"] == expected
    assert col.count() == 320


def test_ivf_rebuilt_over_a_quantised_column_still_finds_the_nearest(col_path):
    data = clustered(400, 16, 9)
    schema = tn.CollectionSchema("q", vectors=[tn.VectorSchema("emb", DT.VECTOR_FP32, 16)])
    col = tn.create_and_open(col_path, schema)
    col.insert([tn.Doc(f"d{i}", vectors={"emb": data[i].tolist()}) for i in range(400)])
    col.create_index("emb", tn.IVFIndexParam(metric_type=tn.MetricType.L2, n_list=8,
                                             quantize_type=tn.QuantizeType.INT8))
    col.optimize(tn.OptimizeOption())  # the lists are built again from the INT8 codes
    param = tn.IVFQueryParam(nprobe=8)  # every list: the answer is the exact one
    for i in (0, 57, 399):
        exact = col.query(tn.Query("emb", vector=data[i].tolist(),
                                   param=tn.IVFQueryParam(is_linear=True)), topk=5)
        got = col.query(tn.Query("emb", vector=data[i].tolist(), param=param), topk=5)
        assert [d.id for d in got] == [d.id for d in exact] and got[0].id == f"d{i}"
    col = reopen(col_path)
    got = col.query(tn.Query("emb", vector=data[57].tolist(), param=param), topk=1)
    assert [d.id for d in got] == ["d57"]


# ---- indexes under dropped and renamed columns ----------------------------------------

TEXTS = ["the quick brown fox", "a lazy brown dog", "brown bread and brown rice",
         "nothing here", "quick quick fox"]


def make_indexed(path, n=300):
    """Documents near (1, 0) except every 100th, tagged 1 and far away, with a
    text each; an HNSW graph searched with a small ef misses the tagged ones
    unless an inverted index on `tag` steers it."""
    schema = tn.CollectionSchema(
        "idx", fields=[tn.FieldSchema("tag", DT.INT64), tn.FieldSchema("body", DT.STRING)],
        vectors=[tn.VectorSchema("emb", DT.VECTOR_FP32, 2)])
    col = tn.create_and_open(path, schema)
    col.insert([tn.Doc(f"d{i}", fields={"tag": int(i % 100 == 7), "body": TEXTS[i % 5]},
                       vectors={"emb": [-1.0 if i % 100 == 7 else 1.0, i / n]})
                for i in range(n)])
    col.create_index("emb", tn.HnswIndexParam(metric_type=tn.MetricType.L2, m=8))
    col.create_index("tag", tn.InvertIndexParam())
    col.create_index("body", tn.FtsIndexParam())
    return col


def tagged(col, field="tag", value=1, linear=False):
    q = tn.Query("emb", vector=[1.0, 0.0], param=tn.HnswQueryParam(ef=8, is_linear=linear),
                 filter={field: value})
    return sorted(d.id for d in col.query(q, topk=1000))


def text_hits(col, field, text):
    return [(d.id, d.score) for d in col.query(tn.Query(field, fts=tn.Fts(text)), topk=1000)]


@pytest.mark.parametrize("reopen_between", [False, True])
def test_dropped_column_leaves_no_index_behind(col_path, reopen_between):
    col = make_indexed(col_path)
    assert tagged(col) == ["d107", "d207", "d7"]
    assert len(text_hits(col, "body", "brown")) == 180
    col.drop_column("tag")
    col.drop_column("body")
    assert text_hits(col, "body", "brown") == []
    if reopen_between:
        col = reopen(col_path)
        assert text_hits(col, "body", "brown") == []
    # Re-added with a default: every document now holds tag 0 and the text
    # "zebra", none of which any earlier posting knew.
    col.add_column(F("tag", DT.INT64), "0")
    col.add_column(F("body", DT.STRING), "zebra")
    for c in then_reopened(col, col_path):
        assert len(tagged(c, value=0, linear=True)) == 300
        assert tagged(c, value=1, linear=True) == []
        assert text_hits(c, "body", "brown") == []
        assert len(text_hits(c, "body", "zebra")) == 300


def test_renamed_column_keeps_its_indexes(col_path):
    col = make_indexed(col_path)
    brown = text_hits(col, "body", "brown")
    assert len(brown) == 180 and brown[0][1] != int(brown[0][1])  # BM25, not a term count
    col.alter_column("tag", "label")
    col.alter_column("body", "text")
    for c in then_reopened(col, col_path):
        assert tagged(c, "label") == ["d107", "d207", "d7"]
        assert text_hits(c, "text", "brown") == brown
        assert text_hits(c, "body", "brown") == []
    col = c
    # Writes keep the moved indexes current: the scan takes only what the
    # index under the new name allows.
    col.update([tn.Doc("d8", fields={"label": 1, "text": "purple"})])
    assert tagged(col, "label", linear=True) == ["d107", "d207", "d7", "d8"]
    assert [i for i, _ in text_hits(col, "text", "purple")] == ["d8"]


def test_renamed_diskann_column_keeps_its_own_file(col_path):
    old = clustered(300, 16, 5)
    new = clustered(300, 16, 6)
    schema = tn.CollectionSchema("dk", vectors=[tn.VectorSchema("emb", DT.VECTOR_FP32, 16)])
    col = tn.create_and_open(col_path, schema)
    col.insert([tn.Doc(f"d{i}", vectors={"emb": old[i].tolist()}) for i in range(300)])
    col.create_index("emb", tn.DiskAnnIndexParam(**DISKANN))

    def hits(c, field, q):
        served = c.stats.ann_diskann_query_count
        got = [(d.id, d.score) for d in c.query(tn.Query(field, vector=q.tolist()), topk=5)]
        assert c.stats.ann_diskann_query_count == served + 1  # from the file, not a scan
        return got

    queries = [old[7], old[123], new[42]]
    before = [hits(col, "emb", q) for q in queries]
    assert before[0][0][0] == "d7" and before[1][0][0] == "d123"

    col.alter_column("emb", "old")
    assert [hits(col, "old", q) for q in queries] == before
    col.add_column(V("emb", DT.VECTOR_FP32, 16))
    col.update([tn.Doc(f"d{i}", vectors={"emb": new[i].tolist()}) for i in range(300)])
    col.create_index("emb", tn.DiskAnnIndexParam(**DISKANN))
    for c in then_reopened(col, col_path):
        assert [hits(c, "old", q) for q in queries] == before
        assert hits(c, "emb", new[42])[0][0] == "d42"
        assert hits(c, "emb", new[7])[0][0] == "d7"
