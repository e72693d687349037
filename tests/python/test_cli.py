"""The `tarn` inspector: what it reports, that it finds damage, that it never
writes to the collection and never waits for a writer."""
import gc
import hashlib
import json
import os
import pathlib
import struct
import subprocess
import sys
import time
import zlib

import pytest

import tarn_native as tn
from conftest import destroy_planted

DIM = 3


def run(*args, timeout=60):
    return subprocess.run([sys.executable, "-m", "tarn_cli", *args], capture_output=True,
                          text=True, timeout=timeout)


def snapshot(path):
    """Every file below `path` with its bytes and modification time."""
    out = {}
    for p in sorted(pathlib.Path(path).rglob("*")):
        st = p.stat()
        digest = hashlib.sha256(p.read_bytes()).hexdigest() if p.is_file() else "dir"
        out[str(p.relative_to(path))] = (digest, st.st_mtime_ns)
    return out


DOCS = [
    ("a", {"title": "alpha", "n": 1}, [1.0, 0.0, 0.5]),
    ("b", {"title": "bêta", "n": 2}, [0.0, 1.0, 0.25]),
    ("c", {"title": "gamma", "n": 3}, [0.5, 0.5, 0.0]),
]


@pytest.fixture
def coll(tmp_path):
    """A collection with a checkpointed snapshot, a built index and log
    records after it (an insert, an update and a delete); no handle open."""
    path = str(tmp_path / "col")
    schema = tn.CollectionSchema(
        "cli", fields=[tn.FieldSchema("title", tn.DataType.STRING),
                       tn.FieldSchema("n", tn.DataType.INT64)],
        vectors=[tn.VectorSchema("emb", tn.DataType.VECTOR_FP32, DIM)])
    col = tn.create_and_open(path, schema)
    assert col.insert([tn.Doc(i, vectors={"emb": v}, fields=f) for i, f, v in DOCS[:2]]).ok()
    col.create_index("emb", tn.HnswIndexParam(m=4))
    assert col.insert([tn.Doc("c", vectors={"emb": DOCS[2][2]}, fields=DOCS[2][1]),
                       tn.Doc("gone", vectors={"emb": [0.0, 0.0, 0.0]})]).ok()
    assert col.update([tn.Doc("a", fields={"n": 10})]).ok()
    assert col.delete(["gone"]).ok()
    del col
    gc.collect()
    yield path
    destroy_planted(path)


def test_commands_report_the_collection_and_write_nothing(coll):
    before = snapshot(coll)

    info = run("info", "--json", coll)
    assert info.returncode == 0, info.stderr
    rec = json.loads(info.stdout)
    assert rec["name"] == "cli"
    assert [v["name"] for v in rec["vectors"]] == ["emb"]
    assert rec["vectors"][0]["index"]["type"] == "HNSW" and rec["vectors"][0]["index"]["built"]
    assert rec["counts"]["documents"] == 3
    assert rec["counts"]["snapshot_documents"] == 2
    assert rec["counts"]["log_records_by_op"] == {"insert": 1, "update": 1, "delete": 1}
    assert rec["manifest"]["wal_active_seq"] == rec["manifest"]["wal_checkpoint_seq"] + 1
    assert rec["files"]["docs.json"] == os.path.getsize(os.path.join(coll, "docs.json"))
    assert run("info", coll).returncode == 0

    verify = run("verify", coll)
    assert verify.returncode == 0, verify.stdout + verify.stderr
    assert verify.stdout.startswith("OK")

    stats = run("stats", "--json", coll)
    assert stats.returncode == 0, stats.stderr
    s = json.loads(stats.stdout)
    assert s["doc_count"] == 3 and s["collection_name"] == "cli" and s["hnsw_index_count"] == 1

    export = run("export", coll)
    assert export.returncode == 0, export.stderr
    lines = [json.loads(line) for line in export.stdout.splitlines()]
    expected = {i: (dict(f, n=10) if i == "a" else f, v) for i, f, v in DOCS}
    assert {d["id"]: (d["fields"], d["vectors"]["emb"]) for d in lines} == expected
    assert len(lines) == 3

    assert snapshot(coll) == before


@pytest.mark.parametrize("missing", ["tarn.lock", "manifest.json"])
def test_a_file_a_load_would_create_is_not_created(coll, missing):
    os.remove(os.path.join(coll, missing))
    before = snapshot(coll)
    for command in ("info", "verify", "stats", "export"):
        r = run(command, coll)
        assert r.returncode in (0, 1), (command, r.stderr)
    assert snapshot(coll) == before


def _segment(path):
    return next(p for p in sorted(pathlib.Path(path).glob("wal-*.jsonl")))


def _corrupt_wal_middle(path):
    seg = _segment(path)
    lines = seg.read_text().splitlines(keepends=True)
    lines[1] = lines[1][:20] + "\n"
    seg.write_text("".join(lines))
    return seg.name, "line 2"


def _torn_wal_tail(path):
    seg = _segment(path)
    data = seg.read_bytes()
    seg.write_bytes(data + b'{"op":"insert","docs":[{"id":"half')
    return None, None


def _truncate_docs(path):
    p = pathlib.Path(path, "docs.json")
    p.write_bytes(p.read_bytes()[:-10])
    return "docs.json", "not JSON"


def _manifest_key(path):
    p = pathlib.Path(path, "manifest.json")
    m = json.loads(p.read_text())
    del m["wal_checkpoint_seq"]
    p.write_text(json.dumps(m))
    return "manifest.json", "missing field `wal_checkpoint_seq`"


def _no_schema(path):
    os.remove(os.path.join(path, "schema.json"))
    return "schema.json", "missing"


def _stray_segment(path):
    # Would hide every document of docs.json if the load read it.
    pathlib.Path(path, "docs-0.json").write_text("[]")
    return "docs.json", "both forms"


def _bad_index_map(path):
    pathlib.Path(path, "inverted_indexes.json").write_text("{not json")
    return "inverted_indexes.json", "indexes are lost"


def _wal_beyond_active(path):
    m = json.loads(pathlib.Path(path, "manifest.json").read_text())
    seg = pathlib.Path(path, f"wal-{m['wal_active_seq'] + 3:020d}.jsonl")
    seg.write_text('{"op":"delete","ids":["a"]}\n')
    return seg.name, "past the active segment"


def _diskann_header(valid):
    header = bytearray(4096)
    header[:8] = b"TARNDANN"
    struct.pack_into("<I", header, 0x008, 1)
    struct.pack_into("<10Q", header, 0x03E, 4096, 0, 4096, 0, 4096, 0, 4096, 0, 4096, 0)
    struct.pack_into("<I", header, 0xFFC, zlib.crc32(bytes(header[:0xFFC])))
    if not valid:
        header[0x010] ^= 1  # flips a header bit after the checksum was taken
    return bytes(header)


def _bad_diskann(path):
    os.makedirs(os.path.join(path, "index"))
    pathlib.Path(path, "index", "good.bin").write_bytes(_diskann_header(True))
    pathlib.Path(path, "index", "emb.bin").write_bytes(_diskann_header(False))
    return os.path.join("index", "emb.bin"), "checksum"


@pytest.mark.parametrize("damage", [_corrupt_wal_middle, _torn_wal_tail, _truncate_docs,
                                    _manifest_key, _no_schema, _stray_segment, _bad_index_map,
                                    _wal_beyond_active, _bad_diskann],
                         ids=lambda f: f.__name__.strip("_"))
def test_verify_reports_damage_by_file(coll, damage):
    file, words = damage(coll)
    before = snapshot(coll)
    r = run("verify", coll)
    if file is None:  # a torn last record is what a crash leaves: not damage
        assert r.returncode == 0, r.stdout + r.stderr
    elif damage is _no_schema:
        assert r.returncode == 4 and "schema.json" in r.stderr
    else:
        assert r.returncode == 1, r.stdout + r.stderr
        report = [line for line in r.stdout.splitlines() if line.startswith("damage: ")]
        assert any(file in line and words in line for line in report), r.stdout
        assert r.stdout.splitlines()[-1].startswith("DAMAGED")
    assert snapshot(coll) == before


WRITER = r"""
import sys, time, tarn_native as tn
col = tn.open(sys.argv[1])
print("open", flush=True)
time.sleep(60)
"""


def test_a_collection_held_for_writing_is_reported_not_waited_for(coll):
    holder = subprocess.Popen([sys.executable, "-c", WRITER, coll], stdout=subprocess.PIPE,
                              text=True)
    try:
        assert holder.stdout.readline().strip() == "open"
        before = snapshot(coll)
        for command in ("info", "verify", "stats", "export"):
            t0 = time.monotonic()
            r = run(command, coll, timeout=20)
            assert r.returncode == 3, (command, r.stdout, r.stderr)
            assert "held for writing by another process" in r.stderr
            assert f"pid {holder.pid}" in r.stderr
            assert time.monotonic() - t0 < 10
        assert snapshot(coll) == before
    finally:
        holder.kill()
        holder.wait()
    # The writer gone, the same command succeeds.
    assert run("info", coll).returncode == 0


def test_an_interrupted_checkpoint_is_reported_and_left_to_the_next_load(coll):
    # What a crash leaves once a schema change's checkpoint wrote its files
    # and its note: the staged schema names the new column.
    schema = json.loads(pathlib.Path(coll, "schema.json").read_text())
    schema["fields"].append({"name": "extra", "data_type": "Int64", "nullable": True,
                             "index_param": None})
    pathlib.Path(coll, "schema.tmp").write_text(json.dumps(schema, indent=2))
    pathlib.Path(coll, "pending_checkpoint.json").write_text(
        json.dumps({"replace": ["schema.json"], "remove": []}))
    before = snapshot(coll)
    r = run("verify", "--verbose", coll)
    assert r.returncode == 0, r.stdout + r.stderr
    assert any(line.startswith("warning: pending_checkpoint.json") for line in r.stdout.splitlines())
    assert "schema.tmp" in r.stdout and "the next load uses it" in r.stdout
    assert snapshot(coll) == before
    col = tn.open(coll, reload=True)
    assert [f.name for f in col.schema.fields] == ["title", "n", "extra"]
    del col
    gc.collect()
    assert not os.path.exists(os.path.join(coll, "pending_checkpoint.json"))


def test_no_collection_and_usage_errors(tmp_path):
    r = run("info", str(tmp_path / "nothing"))
    assert r.returncode == 4 and "no collection" in r.stderr
    assert not (tmp_path / "nothing").exists()
    assert run("info").returncode == 2
    assert run("frobnicate", str(tmp_path)).returncode == 2


def test_console_script_is_installed():
    script = pathlib.Path(sys.executable).parent / "tarn"
    r = subprocess.run([str(script), "--help"], capture_output=True, text=True, timeout=30)
    assert r.returncode == 0 and "verify" in r.stdout
