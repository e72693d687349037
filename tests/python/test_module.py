"""The module object: contents and their order, classes without constructors,
text signatures, argument-error wording and the internal-failure exception."""
import inspect

import pytest

import tarn_native as tn

# The published order of the module's contents.
PUBLISHED_ORDER = [
    "hello", "create_and_open", "open", "create_and_open_status", "open_status",
    "destroy", "destroy_status", "init", "get_config", "require_module",
    "set_default_jieba_dict_dir", "get_default_jieba_dict_dir", "load_diskann_plugin",
    "is_diskann_plugin_loaded", "is_libaio_available",
    "DISKANN_PLUGIN_OK", "DISKANN_PLUGIN_UNSUPPORTED_PLATFORM",
    "DISKANN_PLUGIN_LIBAIO_MISSING", "DISKANN_PLUGIN_DLOPEN_FAILED",
    "DataType", "MetricType", "IndexType", "QuantizeType", "LogLevel", "LogType",
    "InvertIndexParam", "FlatIndexParam", "HnswIndexParam", "IVFIndexParam", "HnswQueryParam",
    "IVFQueryParam", "FtsIndexParam", "FtsQueryParam", "DiskAnnIndexParam", "DiskAnnQueryParam",
    "VamanaIndexParam", "VamanaQueryParam", "HnswRabitqIndexParam", "HnswRabitqQueryParam",
    "Doc", "FieldSchema", "VectorSchema", "CollectionSchema", "CollectionOption", "IndexOption",
    "OptimizeOption", "AddColumnOption", "AlterColumnOption", "CollectionStats",
    "StatusCode", "Status", "StatusWithCollection", "StatusWithDocs", "StatusWithDoc",
    "StatusWithCount", "StatusWithStats", "Collection", "Fts", "Query", "VectorQuery",
    "ReRanker", "RrfReRanker", "WeightedReRanker", "CallbackReRanker",
    "DocList",
]

# What must exist already.
REQUIRED = [
    "hello", "create_and_open", "open", "create_and_open_status", "open_status",
    "destroy", "destroy_status", "set_default_jieba_dict_dir", "get_default_jieba_dict_dir",
    "DISKANN_PLUGIN_OK", "DISKANN_PLUGIN_UNSUPPORTED_PLATFORM",
    "DISKANN_PLUGIN_LIBAIO_MISSING", "DISKANN_PLUGIN_DLOPEN_FAILED",
    "DataType", "MetricType", "IndexType", "QuantizeType", "LogLevel", "LogType",
    "InvertIndexParam", "FlatIndexParam", "HnswIndexParam", "IVFIndexParam", "FtsIndexParam",
    "DiskAnnIndexParam", "VamanaIndexParam", "HnswRabitqIndexParam",
    "Doc", "FieldSchema", "VectorSchema", "CollectionSchema", "CollectionOption", "IndexOption",
    "StatusCode", "Status", "StatusWithCollection", "StatusWithDocs", "StatusWithDoc",
    "StatusWithCount", "StatusWithStats", "Collection", "Fts", "DocList",
]

NO_CONSTRUCTOR = [
    "DataType", "MetricType", "IndexType", "QuantizeType", "LogLevel", "LogType",
    "CollectionStats", "StatusCode", "StatusWithCollection", "StatusWithDocs", "StatusWithDoc",
    "StatusWithCount", "StatusWithStats", "Collection",
]


def test_all_lists_contents_in_published_order():
    assert set(REQUIRED) <= set(tn.__all__)
    # Names of later additions may be missing, but never out of order.
    assert tn.__all__ == [n for n in PUBLISHED_ORDER if n in tn.__all__]
    for name in tn.__all__:
        assert hasattr(tn, name), name
    assert tn.__doc__ == "Module initialization for `tarn_native` Python extension."


def test_constants_and_alias():
    assert [tn.DISKANN_PLUGIN_OK, tn.DISKANN_PLUGIN_UNSUPPORTED_PLATFORM,
            tn.DISKANN_PLUGIN_LIBAIO_MISSING, tn.DISKANN_PLUGIN_DLOPEN_FAILED] == [0, -1, -2, -3]
    assert tn.DocList == list[tn.Doc]
    assert tn.hello() == "hello from tarn-core"
    assert "Basic health check helper." in tn.hello.__doc__


def test_panic_exception_is_not_an_exception():
    assert issubclass(tn.PanicException, BaseException)
    assert not issubclass(tn.PanicException, Exception)
    assert "PanicException" not in tn.__all__


@pytest.mark.parametrize("name", NO_CONSTRUCTOR)
def test_classes_without_constructor(name):
    cls = getattr(tn, name)
    with pytest.raises(TypeError, match=f"^No constructor defined for {name}$"):
        cls()
    with pytest.raises(TypeError, match=f"^No constructor defined for {name}$"):
        cls(1, x=2)


def public_callables(col):
    """(label, callable, call_it) for every public function, constructible class
    and method; call_it marks those that take their parameters by name."""
    out = []
    for name in tn.__all__:
        obj = getattr(tn, name)
        if name in NO_CONSTRUCTOR or name == "DocList" or not callable(obj):
            continue
        out.append((name, obj, True))
        if isinstance(obj, type):
            for attr, member in vars(obj).items():
                if not attr.startswith("_") and callable(member):
                    out.append((f"{name}.{attr}", member, False))
    for attr, member in vars(tn.Collection).items():
        if not attr.startswith("_") and callable(member):
            out.append((f"Collection.{attr}", getattr(col, attr), True))
    return out


@pytest.mark.filterwarnings("ignore:VectorQuery is deprecated:DeprecationWarning")
def test_every_public_callable_has_a_signature_its_parser_accepts(col):
    parser_errors = ("unexpected keyword", "missing required", "positional argument",
                     "takes at most", "given by name")
    for label, fn, call_it in public_callables(col):
        sig = inspect.signature(fn)  # raises when the text signature is missing or broken
        params = list(sig.parameters.values())
        if not call_it or not params:
            continue
        # Every parameter passed by name with an unconvertible value: the parser
        # must accept the names, so any error comes from conversion.
        try:
            fn(**{p.name: object() for p in params})
        except TypeError as e:
            assert not any(s in str(e) for s in parser_errors), (label, str(e))
        except (ValueError, OverflowError):
            pass


def test_published_signatures():
    assert str(inspect.signature(tn.create_and_open)) == (
        "(path, schema, option=None, durability_mode='always', checkpoint_interval=100, "
        "max_wal_ops=None, max_wal_bytes=None)")
    assert str(inspect.signature(tn.open)) == (
        "(path, option=None, reload=False, durability_mode='always', checkpoint_interval=100, "
        "max_wal_ops=None, max_wal_bytes=None)")
    assert str(inspect.signature(tn.Collection.fetch)) == (
        "(self, /, ids, *, output_fields=None, include_vector=True)")
    assert str(inspect.signature(tn.Collection.count)) == "(self, /)"
    assert str(inspect.signature(tn.Status)) == "(code=0, message='')"
    assert tn.Collection.__doc__ == "Python-facing collection handle."
    assert tn.Collection.fetch.__doc__ == (
        "Retrieves documents by id, returning an id \u2192 `Doc` mapping.")


# CPython 3.13's wording for clinic-parsed callables (_PyArg_UnpackKeywords).
ARGUMENT_ERRORS = [
    (lambda c: c.insert(), "insert() missing required argument 'docs' (pos 1)"),
    (lambda c: c.insert([], []), "insert() takes at most 1 argument (2 given)"),
    (lambda c: c.insert_status(docs=[], x=1),
     "insert_status() takes at most 1 keyword argument (2 given)"),
    (lambda c: c.delete(idss=[]), "delete() missing required argument 'ids' (pos 1)"),
    (lambda c: c.fetch([], []), "fetch() takes exactly 1 positional argument (2 given)"),
    (lambda c: c.fetch([], bogus=1), "fetch() got an unexpected keyword argument 'bogus'"),
    (lambda c: c.fetch([], include_vectors=True),
     "fetch() got an unexpected keyword argument 'include_vectors'. "
     "Did you mean 'include_vector'?"),
    (lambda c: tn.open("p", None, False, "always", 100, None, None, 1),
     "open() takes at most 7 arguments (8 given)"),
    (lambda c: tn.open("p", path="p"), "argument for open() given by name ('path') and position (1)"),
    (lambda c: tn.create_and_open(path="p"),
     "create_and_open() missing required argument 'schema' (pos 2)"),
    (lambda c: tn.Status(0, code=1), "argument for Status() given by name ('code') and position (1)"),
    (lambda c: tn.Status(1, "m", 3), "Status() takes at most 2 arguments (3 given)"),
    (lambda c: c.count(1), "Collection.count() takes no arguments (1 given)"),
    (lambda c: tn.hello(x=1), "tarn_native.hello() takes no keyword arguments"),
]


@pytest.mark.parametrize("call,message", ARGUMENT_ERRORS)
def test_argument_errors_use_cpython_wording(col, call, message):
    with pytest.raises(TypeError) as info:
        call(col)
    assert str(info.value) == message


# Conversion failures name the argument; other conversion errors pass through.
CONVERSION_ERRORS = [
    (lambda c: c.insert("ab"), TypeError, "argument 'docs': Can't extract `str` to `Vec`"),
    (lambda c: c.insert(tn.Doc("a")), TypeError,
     "argument 'docs': 'Doc' object cannot be converted to 'Sequence'"),
    (lambda c: c.insert([tn.Doc("a"), 1]), TypeError,
     "argument 'docs': 'int' object cannot be converted to 'Doc'"),
    (lambda c: c.delete(["a", 2]), TypeError,
     "argument 'ids': 'int' object cannot be converted to 'str'"),
    (lambda c: c.fetch(["a"], output_fields="x"), TypeError,
     "argument 'output_fields': Can't extract `str` to `Vec`"),
    (lambda c: c.fetch(["a"], include_vector=1), TypeError,
     "argument 'include_vector': 'int' object cannot be converted to 'bool'"),
    (lambda c: c.get(1), TypeError, "argument 'id': 'int' object cannot be converted to 'str'"),
    (lambda c: tn.create_and_open("p", 1), TypeError,
     "argument 'schema': 'int' object cannot be converted to 'CollectionSchema'"),
    (lambda c: tn.open("p", option=1), TypeError,
     "argument 'option': 'int' object cannot be converted to 'CollectionOption'"),
    (lambda c: tn.open("p", checkpoint_interval="5"), TypeError,
     "argument 'checkpoint_interval': 'str' object cannot be interpreted as an integer"),
    (lambda c: tn.open("p", checkpoint_interval=-1), OverflowError,
     "argument 'checkpoint_interval': can't convert negative int to unsigned"),
    (lambda c: tn.open_status("p", max_wal_bytes=2**64), OverflowError,
     "argument 'max_wal_bytes': int too big to convert"),
]


@pytest.mark.parametrize("call,exc,message", CONVERSION_ERRORS)
def test_conversion_errors_name_the_argument(col, call, exc, message):
    with pytest.raises(exc) as info:
        call(col)
    assert type(info.value) is exc
    assert str(info.value) == message


def test_any_sequence_is_accepted(col, make_docs):
    class Docs:
        def __init__(self, items):
            self.items = items

        def __len__(self):
            return len(self.items)

        def __getitem__(self, i):
            return self.items[i]

    assert col.insert(tuple(make_docs("t", 2))).ok()
    assert col.insert(Docs(make_docs("s", 3))).ok()
    assert col.count() == 5
    assert sorted(col.fetch(Docs(["t0", "s2"]), output_fields=("n",))) == ["s2", "t0"]
