"""Value classes of tarn_native: conversions, constructors and their errors."""

import array
import decimal
import inspect
import json
import math
import pathlib
import struct
import warnings

import numpy as np
import pytest

import tarn_native as tn


def f32(x):
    """The 32-bit float nearest to x, as Python sees it after the round trip."""
    return struct.unpack("f", struct.pack("f", x))[0]


def f32_bits(values):
    """Bit patterns, so that NaN and -0.0 compare exactly."""
    return [struct.pack("f", v) for v in values]


def field_roundtrip(value):
    return tn.Doc("d", fields={"x": value}).field("x")


def vector_of(value):
    return tn.Doc("d", vectors={"v": value}).vector("v")


# ---- enum-like namespaces ----

ENUMS = {
    "DataType": [
        ("UNDEFINED", 0), ("BINARY", 1), ("STRING", 2), ("BOOL", 3), ("INT32", 4),
        ("INT64", 5), ("UINT32", 6), ("UINT64", 7), ("FLOAT", 8), ("DOUBLE", 9),
        ("VECTOR_FP16", 22), ("VECTOR_FP32", 23), ("VECTOR_FP64", 24), ("VECTOR_INT8", 26),
        ("SPARSE_VECTOR_FP16", 30), ("SPARSE_VECTOR_FP32", 31), ("ARRAY_INT32", 43),
        ("ARRAY_INT64", 44), ("ARRAY_UINT32", 45), ("ARRAY_UINT64", 46), ("ARRAY_FLOAT", 47),
        ("ARRAY_DOUBLE", 48), ("ARRAY_STRING", 41), ("ARRAY_BOOL", 42),
    ],
    "MetricType": [("UNDEFINED", 0), ("L2", 1), ("IP", 2), ("COSINE", 3), ("MIPSL2", 4)],
    "IndexType": [
        ("UNDEFINED", 0), ("HNSW", 1), ("IVF", 2), ("FLAT", 3), ("INVERT", 10),
        ("HNSW_RABITQ", 4), ("DISKANN", 5), ("VAMANA", 6), ("FTS", 11),
    ],
    "QuantizeType": [("UNDEFINED", 0), ("FP16", 1), ("INT8", 2), ("INT4", 3), ("RABITQ", 4)],
    "LogLevel": [("DEBUG", 0), ("INFO", 1), ("WARN", 2), ("WARNING", 2), ("ERROR", 3),
                 ("FATAL", 4)],
    "LogType": [("CONSOLE", 0), ("FILE", 1)],
}


@pytest.mark.parametrize("name", list(ENUMS))
def test_enum_namespace(name):
    cls = getattr(tn, name)
    declared = [(k, v) for k, v in vars(cls).items() if k.isupper()]
    assert declared == ENUMS[name]
    assert all(type(v) is int for _, v in declared)
    assert cls.__doc__.startswith("Python enum-like namespace for ")
    with pytest.raises(TypeError, match=f"^No constructor defined for {name}$"):
        cls()
    with pytest.raises(TypeError):
        setattr(cls, declared[0][0], 99)
    assert getattr(cls, declared[0][0]) == declared[0][1]


# ---- field values ----

@pytest.mark.parametrize("value", [
    None, True, False, 0, 7, -5, 2**63 - 1, -(2**63), 1.5, -0.25, "", "héllo",
    [], [1, "a", None, [2.5]], {}, {"b": 1, "a": [True, {"z": None}]},
])
def test_field_value_roundtrip(value):
    back = field_roundtrip(value)
    assert back == value
    assert type(back) is type(value)
    assert json.dumps(back) == json.dumps(value, sort_keys=True)


def test_field_value_subclasses_and_kinds():
    class MyInt(int):
        pass

    class MyStr(str):
        pass

    back = field_roundtrip({"i": MyInt(3), "s": MyStr("t"), "b": True, "f": 2.0})
    assert back == {"b": True, "f": 2.0, "i": 3, "s": "t"}
    assert [type(v) for v in back.values()] == [bool, float, int, str]
    assert list(back) == ["b", "f", "i", "s"]


@pytest.mark.parametrize("value, exc, message", [
    ((1, 2), ValueError, "unsupported field value type; use JSON-like values"),
    ({1, 2}, ValueError, "unsupported field value type; use JSON-like values"),
    (b"ab", ValueError, "unsupported field value type; use JSON-like values"),
    (decimal.Decimal("1.5"), ValueError, "unsupported field value type; use JSON-like values"),
    ([1, (2,)], ValueError, "unsupported field value type; use JSON-like values"),
    (float("nan"), ValueError, "cannot serialize NaN/inf to JSON value"),
    ([float("inf")], ValueError, "cannot serialize NaN/inf to JSON value"),
    ({"a": -float("inf")}, ValueError, "cannot serialize NaN/inf to JSON value"),
    (2**63, OverflowError, None),
    (-(2**63) - 1, OverflowError, None),
    ([[2**64]], OverflowError, None),
    ({1: "a"}, TypeError, None),
])
def test_field_value_refused(value, exc, message):
    with pytest.raises(exc) as info:
        tn.Doc("d", fields={"x": value})
    if message is not None:
        assert str(info.value) == message


def test_field_value_list_accepted_where_tuple_refused():
    assert field_roundtrip([1, 2]) == [1, 2]
    with pytest.raises(ValueError):
        tn.Doc("d", fields={"x": (1, 2)})


def test_self_referencing_values_refused():
    loop = []
    loop.append(loop)
    with pytest.raises(ValueError, match="^field value nested too deeply$"):
        tn.Doc("d", fields={"x": loop})
    cycle = {}
    cycle["me"] = [cycle]
    with pytest.raises(ValueError, match="^field value nested too deeply$"):
        tn.Doc("d", fields={"x": cycle})


def nested(depth):
    value = 1
    for i in range(depth):
        value = [value] if i % 2 else {"k": value}
    return value


def deepest_accepted():
    depth = 0
    while True:
        try:
            tn.Doc("d", fields={"x": nested(depth + 1)})
        except ValueError:
            return depth
        depth += 1
        assert depth < 10_000


def test_deepest_accepted_value_survives_the_log_and_the_snapshot(col_path):
    depth = deepest_accepted()
    assert 64 <= depth < 128
    value = nested(depth)
    path = col_path
    schema = tn.CollectionSchema("c", fields=[tn.FieldSchema("x", tn.DataType.STRING)])
    col = tn.create_and_open(path, schema)
    assert col.insert([tn.Doc("d", fields={"x": value})]).ok()
    del col
    col = tn.open(path, reload=True)  # replays the log record
    assert col.get("d").field("x") == value
    col.flush()
    del col
    col = tn.open(path, reload=True)  # reads the snapshot
    assert col.get("d").field("x") == value


# ---- vectors ----

def test_dense_and_sparse_rules():
    assert vector_of((1, 2)) == [1.0, 2.0]
    assert vector_of([0.1, True, 3]) == [f32(0.1), 1.0, 3.0]
    assert vector_of(range(3)) == [0.0, 1.0, 2.0]
    assert vector_of([]) == []
    assert vector_of({"a": 0.5, "b": 1}) == {"a": 0.5, "b": 1.0}
    assert vector_of({}) == {}
    # Sparse weights keep 64 bits; dense components are narrowed to 32.
    assert vector_of({"w": 0.1}) == {"w": 0.1}
    assert vector_of([1e300]) == [math.inf]
    # Non-finite components are the write path's to refuse, not the constructor's.
    assert math.isnan(vector_of([float("nan")])[0])


@pytest.mark.parametrize("value", ["12", "", [1.0, "x"], [[1.0]], {1.0, 2.0}, 3.0, None, object()])
def test_vector_rule_refusal(value):
    with pytest.raises(ValueError, match=r"^vector must be a list/array of floats \(dense\) or a "
                                         r"dict \{str: float\} \(sparse\)$"):
        tn.Doc("d", vectors={"v": value})


@pytest.mark.parametrize("value", [{1: 0.5}, {"a": "x"}, {"a": None}])
def test_sparse_errors_are_type_errors(value):
    with pytest.raises(TypeError):
        tn.Doc("d", vectors={"v": value})


BASE = [0.1, -2.5, 1e-40, 3.4e38, 1e39, -0.0, float("nan"), float("inf"), 7.0, 1 / 3]


@pytest.mark.parametrize("make", [
    lambda: np.array(BASE, dtype=np.float32),
    lambda: np.array(BASE, dtype=np.float64),
    lambda: np.array(BASE, dtype=np.float64)[::3],
    lambda: np.array(BASE, dtype=np.float32)[::-2],
    lambda: np.array([BASE, BASE], dtype=np.float32)[:, 4],
    lambda: np.array([BASE, BASE], dtype=np.float64).T[1],
    lambda: np.array(BASE, dtype=">f4"),
    lambda: np.array(BASE, dtype=np.float16),
    lambda: np.arange(5, dtype=np.int64),
    lambda: np.array([], dtype=np.float32),
    lambda: np.frombuffer(np.array(BASE, dtype=np.float64).tobytes(), dtype=np.float64),
    lambda: array.array("f", BASE),
    lambda: memoryview(array.array("d", BASE)),
    lambda: bytearray(b"\x01\x02"),
], ids=["f32", "f64", "f64-strided", "f32-reversed", "f32-column", "f64-row-of-T", "f32-big-endian",
        "f16", "int64", "empty", "readonly", "array-f", "memoryview-d", "bytearray"])
def test_buffer_objects_match_the_sequence_rule(make):
    with np.errstate(all="ignore"):
        obj = make()
    expected = [f32(float(x)) for x in obj]
    got = vector_of(obj)
    assert f32_bits(got) == f32_bits(expected)


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_float_buffers_are_copied_without_reading_items(dtype):
    class NoItems(np.ndarray):
        def __iter__(self):
            raise AssertionError("read item by item")

        def __getitem__(self, index):
            raise AssertionError("read item by item")

    arr = np.arange(5, dtype=dtype)[::2].view(NoItems)
    assert vector_of(arr) == [0.0, 2.0, 4.0]


def test_two_dimensional_array_refused():
    with pytest.raises(ValueError):
        tn.Doc("d", vectors={"v": np.ones((2, 3), dtype=np.float32)})


def test_buffer_copy_is_independent():
    arr = np.array([1.0, 2.0], dtype=np.float32)
    doc = tn.Doc("d", vectors={"v": arr})
    arr[0] = 9.0
    assert doc.vector("v") == [1.0, 2.0]


# ---- Doc ----

def test_doc_repr_of_bare_id():
    assert repr(tn.Doc("a")) == (
        '{\n  "fields": {},\n  "id": "a",\n  "score": null,\n  "vectors": {}\n}'
    )


def test_doc_repr_sorts_keys_at_every_level():
    doc = tn.Doc("x", score=0.5, vectors={"b": [1.0], "a": {"k": 2}},
                 fields={"z": {"y": 1, "b": None}, "c": "t"})
    assert json.loads(repr(doc)) == {
        "fields": {"c": "t", "z": {"b": None, "y": 1}},
        "id": "x",
        "score": 0.5,
        "vectors": {"a": {"k": 2.0}, "b": [1.0]},
    }
    assert repr(doc) == json.dumps(json.loads(repr(doc)), indent=2, sort_keys=True)


def test_doc_accessors():
    doc = tn.Doc("id1", score=3, vectors={"v": [1, 2]}, fields={"n": None, "s": "x"})
    assert doc.id == "id1"
    assert doc.score == 3.0 and type(doc.score) is float
    assert tn.Doc("e").score is None
    assert doc.has_field("n") and doc.has_field("s") and not doc.has_field("v")
    assert doc.has_vector("v") and not doc.has_vector("n")
    assert sorted(doc.field_names()) == ["n", "s"]
    assert doc.vector_names() == ["v"]
    assert doc.field("n") is None and doc.field("missing") is None
    assert doc.vector("missing") is None
    assert doc.field(name="s") == "x"
    assert doc.fields == {"n": None, "s": "x"}
    assert doc.vectors == {"v": [1.0, 2.0]}


def test_doc_is_immutable_and_returns_copies():
    doc = tn.Doc("a", vectors={"v": [1.0]}, fields={"l": [1]})
    doc.fields["l"].append(2)
    doc.fields["new"] = 1
    doc.vectors["v"].append(2.0)
    doc.field("l").append(3)
    assert doc.fields == {"l": [1]}
    assert doc.vectors == {"v": [1.0]}
    assert doc.fields is not doc.fields
    for attr in ("id", "score", "fields", "vectors"):
        with pytest.raises(AttributeError):
            setattr(doc, attr, None)
    with pytest.raises(AttributeError):
        doc.other = 1


@pytest.mark.parametrize("kwargs, message", [
    ({"id": 1}, "argument 'id': 'int' object cannot be converted to 'str'"),
    ({"id": "a", "score": "high"}, "argument 'score': must be real number, not str"),
    ({"id": "a", "vectors": [[1.0]]},
     "argument 'vectors': 'list' object cannot be converted to 'dict'"),
    ({"id": "a", "fields": [("k", 1)]},
     "argument 'fields': 'list' object cannot be converted to 'dict'"),
    ({"id": "a", "fields": {1: 1}},
     "argument 'fields': 'int' object cannot be converted to 'str'"),
    ({"id": "a", "vectors": {None: [1.0]}},
     "argument 'vectors': 'NoneType' object cannot be converted to 'str'"),
])
def test_doc_argument_errors(kwargs, message):
    with pytest.raises(TypeError) as info:
        tn.Doc(**kwargs)
    assert str(info.value) == message


def test_doc_parameter_parsing():
    assert tn.Doc("a", 1.0, None, {"k": 1}).fields == {"k": 1}
    with pytest.raises(TypeError):
        tn.Doc()
    with pytest.raises(TypeError):
        tn.Doc("a", bogus=1)
    with pytest.raises(TypeError):
        tn.Doc("a", id="b")
    with pytest.raises(TypeError):
        tn.Doc("a").has_field()


def test_doc_first_failure_wins():
    # vectors are converted before fields, so the vector error surfaces
    with pytest.raises(ValueError, match="^vector must be"):
        tn.Doc("a", vectors={"v": "bad"}, fields={"x": (1,)})


# ---- schemas ----

def test_field_schema():
    f = tn.FieldSchema("age", tn.DataType.INT32)
    assert (f.name, f.data_type, f.nullable, f.index_param) == ("age", 4, False, None)
    assert tn.FieldSchema("a", 40, nullable=True).data_type == 40
    assert tn.FieldSchema("a", 40, nullable=True).nullable is True


def test_vector_schema():
    v = tn.VectorSchema("emb", tn.DataType.VECTOR_FP32, dimension=128)
    assert (v.name, v.data_type, v.dimension, v.index_param) == ("emb", 23, 128, None)
    assert tn.VectorSchema("v", 25).dimension == 0  # a vector code without a constant


@pytest.mark.parametrize("make, exc, message", [
    (lambda: tn.FieldSchema("f", tn.DataType.VECTOR_FP32), ValueError,
     "FieldSchema must use a scalar (non-vector) data type"),
    (lambda: tn.FieldSchema("f", tn.DataType.SPARSE_VECTOR_FP32), ValueError,
     "FieldSchema must use a scalar (non-vector) data type"),
    (lambda: tn.FieldSchema("f", 99), ValueError, "unsupported DataType value: 99"),
    (lambda: tn.FieldSchema("f", 2**32 + 4), OverflowError, None),
    (lambda: tn.FieldSchema("f", -1), OverflowError, None),
    (lambda: tn.FieldSchema("f", "INT32"), TypeError, None),
    (lambda: tn.FieldSchema("f", 4, nullable=1), TypeError,
     "argument 'nullable': 'int' object cannot be converted to 'bool'"),
    (lambda: tn.FieldSchema(b"f", 4), TypeError,
     "argument 'name': 'bytes' object cannot be converted to 'str'"),
    (lambda: tn.FieldSchema("f", 4, index_param={"type": 10}), ValueError,
     "unsupported index_param type"),
    (lambda: tn.VectorSchema("v", tn.DataType.INT32), ValueError,
     "VectorSchema must use a vector data type"),
    (lambda: tn.VectorSchema("v", 21, dimension=-1), OverflowError, None),
    (lambda: tn.VectorSchema("v", 23, dimension=2**32), OverflowError, None),
    (lambda: tn.VectorSchema("v", 28), ValueError, "unsupported DataType value: 28"),
])
def test_schema_refusals(make, exc, message):
    with pytest.raises(exc) as info:
        make()
    if message is not None:
        assert str(info.value) == message
    if exc is TypeError and message is None:
        assert str(info.value).startswith("argument 'data_type': ")


def test_collection_schema_accepts_single_and_lists_in_order():
    a = tn.FieldSchema("a", tn.DataType.STRING)
    b = tn.FieldSchema("b", tn.DataType.INT64, nullable=True)
    v = tn.VectorSchema("v", tn.DataType.VECTOR_FP32, dimension=4)
    s = tn.CollectionSchema("c", fields=[b, a], vectors=v)
    assert s.name == "c"
    assert [f.name for f in s.fields] == ["b", "a"]
    assert [(x.name, x.dimension) for x in s.vectors] == [("v", 4)]
    assert s.fields[0] is not s.fields[0]
    assert s.field("b").nullable is True and s.field("b").data_type == 5
    assert s.vector("v").dimension == 4
    assert s.field("v") is None and s.vector("a") is None and s.field("zz") is None
    empty = tn.CollectionSchema("e")
    assert empty.fields == [] and empty.vectors == []


@pytest.mark.parametrize("kwargs, message", [
    ({"fields": (tn.FieldSchema("a", 2),)},
     "fields must be a FieldSchema or a list of FieldSchema objects"),
    ({"fields": tn.VectorSchema("v", 23)},
     "fields must be a FieldSchema or a list of FieldSchema objects"),
    ({"fields": [tn.FieldSchema("a", 2), "b"]}, "each item in fields must be a FieldSchema"),
    ({"fields": [tn.VectorSchema("v", 23)]}, "each item in fields must be a FieldSchema"),
    ({"vectors": {"v": 1}}, "vectors must be a VectorSchema or a list of VectorSchema objects"),
    ({"vectors": [tn.FieldSchema("a", 2)]}, "each item in vectors must be a VectorSchema"),
    ({"fields": tn.FieldSchema("x", 2), "vectors": [tn.VectorSchema("x", 23)]},
     "schema validate failed: field/vector names must be unique"),
    ({"fields": [tn.FieldSchema("x", 2), tn.FieldSchema("x", 3)]},
     "schema validate failed: field/vector names must be unique"),
])
def test_collection_schema_refusals(kwargs, message):
    with pytest.raises(ValueError) as info:
        tn.CollectionSchema("c", **kwargs)
    assert str(info.value) == message


# ---- CollectionOption ----

IGNORED = ("CollectionOption: the following fields are accepted for API compatibility but are "
           "not yet applied in tarn-native: {}. They will be ignored.")


def test_collection_option_values():
    o = tn.CollectionOption()
    assert (o.read_only, o.enable_mmap, o.segment_num) == (False, True, 0)
    o = tn.CollectionOption(read_only=True, enable_mmap=False, segment_num=3)
    assert (o.read_only, o.enable_mmap, o.segment_num) == (True, False, 3)
    assert tn.CollectionOption(segment_num=1024).segment_num == 1024
    for hidden in ("index_cache_size", "max_doc_id", "latency_mode"):
        assert not hasattr(o, hidden)


@pytest.mark.parametrize("kwargs, listed", [
    ({"latency_mode": True, "max_doc_id": 5}, "max_doc_id, latency_mode"),
    ({"index_cache_size": 1, "max_doc_id": 2, "latency_mode": True},
     "index_cache_size, max_doc_id, latency_mode"),
    ({"index_cache_size": 2**64 - 1}, "index_cache_size"),
    ({"index_cache_size": 0, "max_doc_id": 0, "latency_mode": False}, None),
])
def test_collection_option_warning(kwargs, listed):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        tn.CollectionOption(**kwargs)
    if listed is None:
        assert caught == []
    else:
        assert [(w.category, str(w.message)) for w in caught] == [
            (UserWarning, IGNORED.format(listed))]


def test_collection_option_warning_as_error_refuses():
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(UserWarning):
            tn.CollectionOption(latency_mode=True)


@pytest.mark.parametrize("kwargs, exc", [
    ({"read_only": 1}, TypeError),
    ({"enable_mmap": None}, TypeError),
    ({"segment_num": 2**32}, OverflowError),
    ({"segment_num": 1025}, ValueError),  # every checkpoint writes each segment's file
    ({"segment_num": 1.0}, TypeError),
    ({"max_doc_id": -1}, OverflowError),
])
def test_collection_option_refusals(kwargs, exc):
    with pytest.raises(exc):
        tn.CollectionOption(**kwargs)


# ---- Fts ----

def test_fts():
    assert (tn.Fts().query_string, tn.Fts().match_string) == (None, None)
    q = tn.Fts(query_string="a AND b")
    assert (q.query_string, q.match_string) == ("a AND b", None)
    m = tn.Fts(match_string="")
    assert (m.query_string, m.match_string) == (None, "")
    assert tn.Fts(None, "x").match_string == "x"
    with pytest.raises(ValueError, match="^Cannot provide both query_string and match_string$"):
        tn.Fts("a", "b")
    with pytest.raises(TypeError, match="^argument 'query_string': "):
        tn.Fts(query_string=1)


# ---- values read from disk ----

def test_stored_forms_decode_for_python(col_path):
    """Quantised vectors and unsigned integers above the signed range only
    come from files; write them by hand and read them through open."""
    path = pathlib.Path(col_path)
    path.mkdir()
    schema = {"name": "c", "fields": [], "vectors": []}
    doc = {
        "id": "q",
        "score": None,
        "vectors": {
            "i8": {"codes": [64, -127, 32], "scale": 0.5},
            "f16": {"data": [15360, 49152, 1, 31744, 32768, 1024]},
            "i4": {"nibbles": [0x97, 0x0F], "scale": 0.5, "dim": 3},
            "sp": {"a": 0.5, "b": 1},
        },
        "fields": {"big": 18446744073709551615, "max": 9223372036854775807, "neg": -3},
    }
    (path / "schema.json").write_text(json.dumps(schema, indent=2))
    (path / "docs.json").write_text(json.dumps([doc], indent=2))
    got = tn.open(col_path).get("q")
    assert got.vector("i8") == [32.0, -63.5, 16.0]
    assert got.vector("f16") == [1.0, -2.0, 2.0**-24, math.inf, -0.0, 2.0**-14]
    assert math.copysign(1.0, got.vector("f16")[4]) == -1.0
    assert got.vector("i4") == [3.5, -3.5, -0.5]
    assert got.vector("sp") == {"a": 0.5, "b": 1.0}
    assert got.field("big") == 18446744073709551615.0 and type(got.field("big")) is float
    assert got.field("max") == 9223372036854775807 and type(got.field("max")) is int
    assert got.field("neg") == -3
    # repr shows the stored form of a quantised vector
    assert json.loads(repr(got))["vectors"]["i4"] == {"nibbles": [151, 15], "scale": 0.5, "dim": 3}


# ---- signatures ----

@pytest.mark.parametrize("obj, text", [
    (tn.Doc, "(id, score=None, vectors=None, fields=None)"),
    (tn.FieldSchema, "(name, data_type, nullable=False, index_param=None)"),
    (tn.VectorSchema, "(name, data_type, dimension=0, index_param=None)"),
    (tn.CollectionSchema, "(name, fields=None, vectors=None)"),
    (tn.CollectionOption, "(read_only=False, enable_mmap=True, index_cache_size=0, max_doc_id=0, "
                          "segment_num=0, latency_mode=False)"),
    (tn.Fts, "(query_string=None, match_string=None)"),
    (tn.Doc.has_field, "(self, /, name)"),
    (tn.Doc.field_names, "(self, /)"),
    (tn.CollectionSchema.vector, "(self, /, name)"),
])
def test_signatures(obj, text):
    assert str(inspect.signature(obj)) == text


def test_docstrings():
    assert tn.Doc.__doc__ == "Python-facing document object."
    assert tn.FieldSchema.__doc__ == "Python-facing scalar field schema."
    assert tn.VectorSchema.__doc__ == "Python-facing vector field schema."
    assert tn.CollectionSchema.__doc__ == "Python-facing collection schema."
    assert tn.Fts.__doc__ == "Python-facing FTS placeholder query options."
