"""Paths that must be refused before anything touches the disk, what destroy
may delete, and reloading while older handles of the path are alive."""
import os

import pytest

import tarn_native as tn


def listing(path):
    return sorted(os.listdir(path))


def doc(i):
    return tn.Doc(f"d{i}", vectors={"emb": [float(i), 1.0, 2.0, 3.0]}, fields={"n": i})


@pytest.mark.parametrize(
    "path, message",
    [("", "collection path must not be empty"), ("x\0y", "embedded null byte")],
)
def test_empty_and_nul_paths_touch_nothing(tmp_path, monkeypatch, schema, path, message):
    monkeypatch.chdir(tmp_path)
    nul_under_tmp = str(tmp_path / "col") + path  # for the NUL case: "…/colx\0y"
    for p in {path, nul_under_tmp} if path else {path}:
        calls = [
            lambda: tn.create_and_open(p, schema),
            lambda: tn.open(p),
            lambda: tn.open(p, reload=True),
            lambda: tn.destroy(p),
        ]
        for call in calls:
            with pytest.raises(ValueError, match=f"^{message}$"):
                call()
        for st in (tn.create_and_open_status(p, schema).status, tn.open_status(p).status,
                   tn.destroy_status(p)):
            assert st.code == tn.StatusCode.INVALID_ARGUMENT
            assert st.message == f"ValueError: {message}"
    assert listing(tmp_path) == []


def test_destroy_refuses_what_is_not_a_collection(tmp_path, schema):
    notes = tmp_path / "notes.txt"
    notes.write_text("keep me")
    photos = tmp_path / "photos"
    (photos / "2024").mkdir(parents=True)
    (photos / "2024" / "a.jpg").write_bytes(b"jpg")
    reasons = {str(notes): "not a collection directory",
               str(photos): "it holds 2024, which is not a collection file"}
    for p, why in reasons.items():
        refused = f"refusing to destroy {p}: {why}"
        with pytest.raises(ValueError) as err:
            tn.destroy(p)
        assert str(err.value) == refused
        st = tn.destroy_status(p)
        assert st.code == tn.StatusCode.INVALID_ARGUMENT and st.message == "ValueError: " + refused
    assert notes.read_text() == "keep me"
    assert (photos / "2024" / "a.jpg").read_bytes() == b"jpg"

    empty = tmp_path / "empty"
    empty.mkdir()
    tn.destroy(str(empty))
    tn.destroy(str(tmp_path / "never"))  # a path that does not exist is fine
    col_path = str(tmp_path / "col")
    col = tn.create_and_open(col_path, schema)
    col.insert([doc(1)])
    assert col.destroy_status().ok()
    assert not os.path.exists(col_path) and not empty.exists()


def test_reload_while_the_old_handle_lives(col_path, schema):
    # The README's last line: the old handle is still bound when open runs.
    col = tn.create_and_open(col_path, schema)
    col.insert([doc(1), doc(2)])
    col.flush()
    col.delete(["d1"])
    old = col
    col = tn.open(col_path, reload=True)
    assert sorted(col.fetch(["d1", "d2"])) == ["d2"]
    # Both handles use the reloaded engine; writes through either are seen
    # by both and survive the next reload.
    assert old.insert([doc(3)]).ok()
    assert col.get("d3") is not None
    assert col.upsert([doc(4)]).ok()
    assert old.count() == col.count() == 3
    again = tn.open(col_path, tn.CollectionOption(read_only=True), reload=True)
    assert sorted(again.fetch(["d1", "d2", "d3", "d4"])) == ["d2", "d3", "d4"]
    assert old.insert([doc(5)]).ok()  # a read-only reload leaves the writer writable
    del old, col, again
    assert tn.open(col_path, reload=True).count() == 4
