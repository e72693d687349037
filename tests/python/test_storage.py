"""What a collection leaves on disk and how damaged files surface in Python."""
import math
import os

import pytest

import tarn_native as tn

SEG1 = "wal-00000000000000000001.jsonl"


def listing(path):
    return sorted(os.listdir(path))


def test_fresh_directory_and_log_records(col_path, schema, make_docs):
    col = tn.create_and_open(col_path, schema)
    assert listing(col_path) == ["docs.json", "manifest.json", "schema.json", "tarn.lock"]
    with open(os.path.join(col_path, "docs.json")) as f:
        assert f.read() == "[]"
    with open(os.path.join(col_path, "manifest.json")) as f:
        assert f.read() == (
            '{\n  "wal_active_seq": 1,\n  "wal_checkpoint_seq": 0,\n'
            '  "wal_ops_since_checkpoint": 0,\n  "wal_bytes_since_checkpoint": 0\n}'
        )
    for batch in range(3):
        assert col.insert(make_docs(f"b{batch}-", 2)).ok()
    assert col.delete([]).ok()
    with open(os.path.join(col_path, SEG1)) as f:
        lines = f.read().split("\n")
    assert lines[-1] == ""
    assert [l[:24] for l in lines[:3]] == ['{"op":"insert","docs":[{'] * 3
    assert lines[3] == '{"op":"delete","ids":[]}'


def test_checkpoint_interval_and_reload(col_path, schema, make_docs):
    col = tn.create_and_open(col_path, schema, checkpoint_interval=2)
    col.insert(make_docs("a", 3))
    assert SEG1 in listing(col_path)
    col.upsert(make_docs("a", 1))  # second operation: checkpoint
    assert SEG1 not in listing(col_path)
    col.update([tn.Doc("a2", fields={"n": 20})])
    assert "wal-00000000000000000002.jsonl" in listing(col_path)
    del col
    col = tn.open(col_path, reload=True)
    assert col.count() == 3
    assert col.get("a2").field("n") == 20


def test_non_finite_values_are_refused_before_logging(col_path, schema):
    col = tn.create_and_open(col_path, schema)
    cases = [
        tn.Doc("v", vectors={"emb": [1.0, math.nan, 0.0, 0.0]}),
        tn.Doc("w", vectors={"emb": [1e39, 0.0, 0.0, 0.0]}),  # infinite once narrowed to 32 bits
        tn.Doc("s", vectors={"sp": {"k": math.inf}}),
        tn.Doc("x", score=math.nan),
    ]
    for doc in cases:
        st = col.insert([doc])
        assert st.code == tn.StatusCode.INVALID_ARGUMENT and st.message.startswith("ValueError: ")
    assert SEG1 not in listing(col_path)
    assert col.count() == 0


def reopen(path):
    return tn.open(path, reload=True)


def test_damaged_files_give_documented_errors(col_path, schema, make_docs):
    col = tn.create_and_open(col_path, schema)
    col.insert(make_docs("a", 2))
    col.insert(make_docs("b", 2))
    del col
    seg = os.path.join(col_path, SEG1)
    with open(seg) as f:
        good = f.read()

    # A torn last record loads; the next write after it replays too.
    with open(seg, "a") as f:
        f.write('{"op":"insert","docs":[{"id":"torn"')
    col = reopen(col_path)
    assert col.count() == 4 and col.get("torn") is None
    assert col.insert(make_docs("c", 1)).ok()
    del col
    assert reopen(col_path).count() == 5

    # A bad line that is not the torn tail fails the load.
    with open(seg, "w") as f:
        f.write('{"op":"insert","docs":[{"id":"x"\n' + good)
    with pytest.raises(RuntimeError, match=r"^parse wal record failed: "):
        reopen(col_path)
    st = tn.open_status(col_path, reload=True)
    assert st.status.code == 8 and st.collection is None
    os.remove(seg)

    with open(os.path.join(col_path, "docs.json"), "w") as f:
        f.write('[{"id": "a", "vectors": {}}]')
    with pytest.raises(RuntimeError, match=r"^parse docs.json failed: missing field `fields` at line 1 column \d+$"):
        reopen(col_path)

    os.remove(os.path.join(col_path, "schema.json"))
    with pytest.raises(FileNotFoundError, match=r"^read schema.json failed: No such file or directory"):
        reopen(col_path)
    assert tn.open_status(col_path, reload=True).status.code == 1


def test_segmented_snapshot_round_trip(col_path, schema, make_docs):
    col = tn.create_and_open(col_path, schema, tn.CollectionOption(segment_num=3))
    col.insert(make_docs("d", 10))
    col.flush()
    names = listing(col_path)
    assert [n for n in names if n.startswith("docs")] == ["docs-0.json", "docs-1.json", "docs-2.json"]
    del col
    col = reopen(col_path)
    assert col.count() == 10 and col.option.segment_num == 0
    col.flush()  # an opened collection is written back as one file
    assert [n for n in listing(col_path) if n.startswith("docs")] == ["docs.json"]
    assert sorted(d for d in col.fetch([f"d{i}" for i in range(10)])) == sorted(f"d{i}" for i in range(10))


def contents(path):
    out = {}
    for name in listing(path):
        with open(os.path.join(path, name), "rb") as f:
            out[name] = f.read()
    return out


SEG2, SEG9 = "wal-00000000000000000002.jsonl", "wal-00000000000000000009.jsonl"


def set_active_seq(path, seq, checkpoint_seq=0):
    with open(os.path.join(path, "manifest.json"), "w") as f:
        f.write('{"wal_active_seq": %d, "wal_checkpoint_seq": %d, '
                '"wal_ops_since_checkpoint": 0, "wal_bytes_since_checkpoint": 0}'
                % (seq, checkpoint_seq))


@pytest.mark.parametrize(
    "segments, damage, error, message",
    [
        (0, lambda p: os.remove(os.path.join(p, "manifest.json")), FileNotFoundError,
         f"read manifest failed: manifest.json is missing but log segment {SEG2} holds records"),
        (0, lambda p: set_active_seq(p, 1), RuntimeError,
         f"log segment {SEG2} lies outside the range of manifest.json"),
        (0, lambda p: os.rename(os.path.join(p, SEG2), os.path.join(p, SEG9)), RuntimeError,
         f"log segment {SEG9} lies outside the range of manifest.json"),
        (0, lambda p: set_active_seq(p, 2, 2), RuntimeError,
         r"manifest.json: wal_checkpoint_seq 2 is not below wal_active_seq 2; "
         r"restore manifest\.json"),
        (0, lambda p: set_active_seq(p, 2, 7), RuntimeError,
         "manifest.json: wal_checkpoint_seq 7 is not below wal_active_seq 2"),
        (3, lambda p: os.remove(os.path.join(p, "docs-1.json")), FileNotFoundError,
         "read segment docs file failed: docs-1.json is missing but docs-2.json exists"),
        (3, lambda p: os.remove(os.path.join(p, "docs-0.json")), FileNotFoundError,
         "read segment docs file failed: docs-0.json is missing but docs-1.json exists"),
    ],
    ids=["manifest deleted", "active seq edited", "segment renamed", "checkpoint seq at active",
         "checkpoint seq above active", "docs-1 deleted", "docs-0 deleted"],
)
def test_damage_that_would_lose_documents_is_a_load_error(
        col_path, schema, make_docs, segments, damage, error, message):
    col = tn.create_and_open(col_path, schema, tn.CollectionOption(segment_num=segments))
    col.insert(make_docs("d", 40))
    col.flush()  # snapshot; the log moves on to segment 2
    col.delete(["d3"])
    col.insert(make_docs("e", 2))
    del col
    damage(col_path)
    before = contents(col_path)
    for attempt in (lambda: tn.open(col_path, reload=True),
                    lambda: tn.create_and_open(col_path, schema)):
        with pytest.raises(error, match="^" + message):
            attempt()
    assert contents(col_path) == before
