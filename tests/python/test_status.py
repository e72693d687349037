"""Status, StatusCode and the `_status` twins: codes, messages, carried values."""
import os

import pytest

import tarn_native as tn


def test_status_code_namespace():
    expected = [
        ("OK", 0), ("NOT_FOUND", 1), ("ALREADY_EXISTS", 2), ("INVALID_ARGUMENT", 3),
        ("PERMISSION_DENIED", 4), ("FAILED_PRECONDITION", 5), ("RESOURCE_EXHAUSTED", 6),
        ("UNAVAILABLE", 7), ("INTERNAL_ERROR", 8), ("INTERNAL", 8), ("NOT_SUPPORTED", 9),
        ("UNKNOWN", 10),
    ]
    declared = [(k, v) for k, v in vars(tn.StatusCode).items() if k.isupper()]
    assert declared == expected
    assert all(type(v) is int for _, v in declared)
    with pytest.raises((TypeError, AttributeError)):
        tn.StatusCode.OK = 5
    assert tn.StatusCode.OK == 0


def test_status_constructor():
    st = tn.Status()
    assert (st.code, st.message, st.ok()) == (0, "", True)
    st = tn.Status(99, "odd")  # any i32 code is accepted
    assert (st.code, st.message, st.ok()) == (99, "odd", False)
    assert tn.Status(code=-(2**31), message="m").code == -(2**31)
    assert tn.Status(True).code == 1  # an int subclass is an int
    with pytest.raises(AttributeError):
        st.code = 0


@pytest.mark.parametrize("kwargs,exc,message", [
    ({"code": 2**31}, OverflowError, None),
    ({"code": -(2**31) - 1}, OverflowError, None),
    ({"code": "1"}, TypeError, "argument 'code': 'str' object cannot be interpreted as an integer"),
    ({"code": 1.0}, TypeError,
     "argument 'code': 'float' object cannot be interpreted as an integer"),
    ({"message": b"x"}, TypeError, "argument 'message': 'bytes' object cannot be converted to 'str'"),
])
def test_status_constructor_refuses(kwargs, exc, message):
    with pytest.raises(exc) as info:
        tn.Status(**kwargs)
    if message is not None:
        assert str(info.value) == message


def test_lifecycle_twins(tmp_path, schema):
    path = str(tmp_path / "c")
    st = tn.create_and_open_status(path, schema, durability_mode="sometimes")
    assert type(st) is tn.StatusWithCollection
    assert (st.status.code, st.collection) == (3, None)
    assert st.status.message == "ValueError: durability_mode must be one of: always, interval, manual"
    assert not os.path.exists(path)  # refused before anything touched the disk

    st = tn.open_status(str(tmp_path / "missing"))
    assert (st.status.code, st.collection) == (1, None)
    assert st.status.message.startswith("FileNotFoundError: ")

    st = tn.create_and_open_status(path, schema)
    assert (st.status.code, st.status.message) == (0, "")
    assert type(st.collection) is tn.Collection and st.collection.path == path
    del st

    st = tn.open_status(path, tn.CollectionOption(read_only=True))
    assert st.status.ok() and st.collection.option.read_only
    del st

    assert tn.destroy_status(path).ok()
    assert not os.path.exists(path)
    assert tn.destroy_status(path).ok()  # a missing path is not an error


def test_handle_twins(col, make_docs):
    assert col.insert(make_docs("d", 3)).ok()

    st = col.count_status()
    assert type(st) is tn.StatusWithCount and (st.status.code, st.count) == (0, 3)

    st = col.get_status("d1")
    assert type(st) is tn.StatusWithDoc and st.status.ok() and st.doc.id == "d1"

    st = col.get_status("nope")
    assert (st.status.code, st.status.message, st.doc) == (1, "document not found: nope", None)

    st = col.insert_status([tn.Doc("bad", vectors={"emb": [1.0]})])
    assert type(st) is tn.Status and st.code == 3
    assert st.message == ("ValueError: vector dimension mismatch for doc 'bad' field 'emb': "
                          "expected 4, got 1")
    assert col.count() == 3

    assert col.flush_status().ok()
    assert col.delete_status(["d0"]).ok() and col.count() == 2


def test_read_only_twins(col, col_path, make_docs):
    assert col.insert(make_docs("d", 2)).ok()
    ro = tn.open(col_path, tn.CollectionOption(read_only=True))
    read_only = "ValueError: collection is read-only"
    for st in (ro.insert(make_docs("x", 1)), ro.insert_status(make_docs("x", 1)),
               ro.upsert_status(make_docs("d", 1)), ro.update_status(make_docs("d", 1)),
               ro.delete_status(["d0"]), ro.flush_status()):
        assert (st.code, st.message) == (3, read_only)
    assert ro.count_status().count == 2


def test_status_forms_still_raise_argument_errors(col, tmp_path, schema):
    with pytest.raises(TypeError):
        col.get_status(5)
    with pytest.raises(TypeError):
        col.insert_status("docs")
    with pytest.raises(TypeError):
        tn.open_status(str(tmp_path), 1)
    with pytest.raises(OverflowError):
        tn.create_and_open_status(str(tmp_path / "x"), schema, checkpoint_interval=-1)
    with pytest.raises(TypeError):
        tn.create_and_open_status(str(tmp_path / "x"), None)
    assert not os.path.exists(tmp_path / "x")
    with pytest.raises(TypeError):
        tn.destroy_status()


def test_status_with_values_are_read_only(col):
    st = col.count_status()
    with pytest.raises(AttributeError):
        st.count = 5
    with pytest.raises(AttributeError):
        st.status = tn.Status()
