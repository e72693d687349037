"""The module keeps its classes in per-module state: a second module object
made from the same spec is independent of the first, the module loads and
works in a subinterpreter with its own GIL, and the state is visible to the
garbage collector, so a module object that nothing uses any more is freed
with its classes."""
import gc
import importlib.util
import os
import textwrap
import threading
import weakref

import pytest

import tarn_native as tn

DIM = 4


def load_again():
    """A new tarn_native module object, executed again from the import system's ModuleSpec."""
    spec = importlib.util.find_spec("tarn_native")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def make_schema(m):
    return m.CollectionSchema(
        "state",
        fields=[m.FieldSchema("n", m.DataType.INT64)],
        vectors=[m.VectorSchema("emb", m.DataType.VECTOR_FP32, dimension=DIM)],
    )


def make_docs(m, count):
    return [m.Doc(f"d{i}", vectors={"emb": [float(i), 1.0, 0.0, 0.0]}, fields={"n": i})
            for i in range(count)]


def public_types(m):
    return {name: getattr(m, name) for name in m.__all__ if isinstance(getattr(m, name), type)}


# ---- a second module object -------------------------------------------------

def test_second_module_object_has_its_own_classes():
    m2 = load_again()
    assert m2 is not tn
    assert m2.__all__ == tn.__all__
    assert m2.__doc__ == tn.__doc__
    ours, theirs = public_types(tn), public_types(m2)
    assert ours.keys() == theirs.keys() and len(ours) > 40
    for name, cls in ours.items():
        other = theirs[name]
        assert other is not cls, name
        assert (other.__module__, other.__qualname__) == (cls.__module__, cls.__qualname__)
        assert other.__text_signature__ == cls.__text_signature__, name
    assert m2.PanicException is not tn.PanicException
    assert issubclass(m2.PanicException, BaseException)
    assert m2.DocList == list[m2.Doc]
    # Subclasses are built on the module's own bases.
    assert m2.RrfReRanker.__base__ is m2.ReRanker
    assert not issubclass(m2.RrfReRanker, tn.ReRanker)


def test_each_module_object_makes_its_own_instances(tmp_path):
    m2 = load_again()
    path = str(tmp_path / "col")
    col = tn.create_and_open(path, make_schema(tn))
    assert col.insert(make_docs(tn, 5)).ok()
    col.flush()

    # The same directory read through the other module object: everything it
    # returns is of its own classes.
    col2 = m2.open(path)
    assert type(col2) is m2.Collection
    assert col2.count() == 5
    doc = col2.get("d3")
    assert type(doc) is m2.Doc and doc.field("n") == 3
    assert type(col2.schema) is m2.CollectionSchema
    assert type(col2.schema.fields[0]) is m2.FieldSchema
    assert type(col2.option) is m2.CollectionOption
    assert type(col2.stats) is m2.CollectionStats
    status = col2.count_status()
    assert type(status) is m2.StatusWithCount and type(status.status) is m2.Status
    hits = col2.query(m2.Query("emb", vector=[4.0, 1.0, 0.0, 0.0]), topk=2)
    assert [type(h) for h in hits] == [m2.Doc, m2.Doc] and hits[0].id == "d4"
    fused = col2.query([m2.Query("emb", vector=[1.0, 1.0, 0.0, 0.0]),
                        m2.Query("emb", vector=[2.0, 1.0, 0.0, 0.0])],
                       topk=3, reranker=m2.RrfReRanker())
    assert len(fused) == 3 and all(type(d) is m2.Doc for d in fused)
    assert col2.upsert(make_docs(m2, 7)).ok()
    assert col.count() == 7
    assert type(col.get("d6")) is tn.Doc

    # Each module object accepts only its own classes, as isinstance would.
    with pytest.raises(TypeError, match="^argument 'docs': 'Doc' object cannot be converted"):
        col2.insert([tn.Doc("x")])
    with pytest.raises(TypeError, match="^argument 'schema':"):
        m2.create_and_open(str(tmp_path / "other"), make_schema(tn))
    with pytest.raises(ValueError, match="^queries must be a Query"):
        col2.query(tn.Query("emb", vector=[1.0, 0.0, 0.0, 0.0]))
    del col, col2
    gc.collect()
    tn.destroy(path)


def test_a_module_object_stays_alive_while_its_instances_do(tmp_path):
    m2 = load_again()
    path = str(tmp_path / "col")
    col2 = m2.create_and_open(path, make_schema(m2))
    doc_type = m2.Doc
    module_ref = weakref.ref(m2)
    del m2
    gc.collect()
    # The Collection's class holds its module, whose state the methods use.
    assert module_ref() is not None
    assert col2.insert_status(make_docs(module_ref(), 2)).ok()
    assert type(col2.get("d1")) is doc_type
    del col2, doc_type
    gc.collect()
    tn.destroy(path)


# ---- the garbage collector --------------------------------------------------

def test_module_traverse_visits_every_class_and_the_exception():
    m2 = load_again()
    referents = {id(r) for r in gc.get_referents(m2)}
    # The module's own references are its dict and its state; the classes are
    # found through the state, not only through the dict.
    for name, cls in public_types(m2).items():
        assert id(cls) in referents, name
        assert gc.is_tracked(cls)
    assert id(m2.PanicException) in referents


def test_an_unused_module_object_is_collected_with_its_classes():
    m2 = load_again()
    doc = m2.Doc("a", fields={"k": 1})
    refs = [weakref.ref(m2), weakref.ref(m2.Doc), weakref.ref(m2.Collection),
            weakref.ref(m2.PanicException), weakref.ref(m2.CallbackReRanker)]
    # A reranker holding a callable that refers back to its module makes a
    # cycle through the module's state.
    reranker = m2.CallbackReRanker(lambda results, fields, topn, m=m2: [])
    del m2
    gc.collect()
    assert refs[0]() is not None  # `doc` and `reranker` still hold it
    assert doc.field("k") == 1
    del doc, reranker
    gc.collect()
    assert [r() for r in refs] == [None] * len(refs)


# ---- subinterpreters --------------------------------------------------------

interpreters = pytest.importorskip(
    "_interpreters", reason="this Python has no _interpreters module")


SUBINTERPRETER_SCRIPT = textwrap.dedent("""
    import sys
    sys.path.insert(0, {module_dir!r})
    import tarn_native as tn
    assert tn.__file__ == {module_file!r}, tn.__file__
    schema = tn.CollectionSchema(
        "sub", fields=[tn.FieldSchema("n", tn.DataType.INT64)],
        vectors=[tn.VectorSchema("emb", tn.DataType.VECTOR_FP32, dimension=4)])
    col = tn.create_and_open({path!r}, schema)
    for round in range({rounds}):
        docs = [tn.Doc(f"d{{round}}-{{i}}", vectors={{"emb": [float(i), 1.0, 0.0, 0.0]}},
                       fields={{"n": i}}) for i in range(20)]
        assert col.upsert(docs).ok()
        hits = col.query(tn.Query("emb", vector=[3.0, 1.0, 0.0, 0.0]), topk=1,
                         filter="n >= 0")
        assert hits[0].field("n") == 19, hits  # inner product: the longest vector
    assert col.count() == 20 * {rounds}
    status = tn.open_status({path!r} + "-missing")
    assert not status.status.ok() and status.collection is None
    try:
        tn.Doc(1)
    except TypeError as e:
        assert str(e) == "argument 'id': 'int' object cannot be converted to 'str'", e
    else:
        raise AssertionError("no TypeError")
    del col
    tn.destroy({path!r})
""")


def run_in_subinterpreter(path, rounds=1):
    """Runs the script in a new isolated interpreter (its own GIL); returns the
    formatted exception it raised, or None."""
    script = SUBINTERPRETER_SCRIPT.format(
        module_dir=os.path.dirname(tn.__file__), module_file=tn.__file__, path=path,
        rounds=rounds)
    interp = interpreters.create("isolated")
    try:
        failure = interpreters.exec(interp, script)
        return None if failure is None else failure.errdisplay
    finally:
        interpreters.destroy(interp)


def test_imports_and_works_in_an_isolated_subinterpreter(tmp_path):
    config = interpreters.new_config("isolated")
    assert config.gil == "own" and config.check_multi_interp_extensions
    assert run_in_subinterpreter(str(tmp_path / "col")) is None


def test_subinterpreters_run_side_by_side(tmp_path):
    # Each interpreter has its own GIL, so these run at the same time, on
    # collections of their own, next to the main interpreter's.
    failures = [None] * 3
    def work(i):
        failures[i] = run_in_subinterpreter(str(tmp_path / f"col{i}"), rounds=5)
    threads = [threading.Thread(target=work, args=(i,)) for i in range(3)]
    for t in threads:
        t.start()
    col = tn.create_and_open(str(tmp_path / "main"), make_schema(tn))
    assert col.insert(make_docs(tn, 3)).ok() and col.count() == 3
    for t in threads:
        t.join()
    assert failures == [None] * 3
    del col
    gc.collect()
    tn.destroy(str(tmp_path / "main"))
