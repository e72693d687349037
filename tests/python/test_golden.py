"""Golden collections: the bytes today's writes leave on disk and what reading
those directories back returns must not change. tests/golden/make_golden.py
builds the cases; tests/golden/data holds their committed directories and
tests/golden/expected.json what its `probe` read from them."""
import difflib
import gc
import importlib.util
import json
import os
import shutil

import pytest

import tarn_native as tn

GOLDEN = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "golden")
DATA = os.path.join(GOLDEN, "data")

_spec = importlib.util.spec_from_file_location("make_golden", os.path.join(GOLDEN, "make_golden.py"))
golden = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(golden)

with open(os.path.join(GOLDEN, "expected.json"), encoding="utf-8") as _f:
    EXPECTED = json.load(_f)

CASES = sorted(golden.CASES)


def files(root):
    """Relative paths of every file under root, the lock file excepted."""
    out = []
    for d, _, names in os.walk(root):
        out += [os.path.relpath(os.path.join(d, n), root) for n in names if n != golden.LOCK_FILE]
    return sorted(out)


def byte_diff(name, want, got):
    """A readable account of how two versions of one file differ."""
    try:
        lines = list(difflib.unified_diff(want.decode().splitlines(), got.decode().splitlines(),
                                          f"golden/{name}", f"rebuilt/{name}", n=2, lineterm=""))
    except UnicodeDecodeError:
        lines = []
    first = next(i for i, (a, b) in enumerate(zip(want + b"\0", got + b"\1")) if a != b)
    head = f"{name} differs from its golden copy ({len(want)} vs {len(got)} bytes, first at byte {first})"
    return "\n".join([head] + lines[:40])


@pytest.fixture(scope="module")
def rebuilt(tmp_path_factory):
    root = str(tmp_path_factory.mktemp("golden-rebuilt"))
    golden.build_all(root)
    yield root
    gc.collect()
    for case in CASES:
        tn.destroy(os.path.join(root, case))


@pytest.mark.parametrize("case", CASES)
def test_writes_match_the_golden_bytes(rebuilt, case):
    want_root, got_root = os.path.join(DATA, case), os.path.join(rebuilt, case)
    assert files(got_root) == files(want_root), f"{case}: the rebuilt directory holds other files"
    for name in files(want_root):
        with open(os.path.join(want_root, name), "rb") as f:
            want = f.read()
        with open(os.path.join(got_root, name), "rb") as f:
            got = f.read()
        assert got == want, byte_diff(f"{case}/{name}", want, got)


def differences(want, got, where=""):
    """Paths at which two JSON-able values differ, down to single values;
    1 and 1.0, -0.0 and 0.0 count as different."""
    if isinstance(want, dict) and isinstance(got, dict):
        out = [f"{where}/{k}: present on one side only" for k in sorted(set(want) ^ set(got))]
        for k in sorted(set(want) & set(got)):
            out += differences(want[k], got[k], f"{where}/{k}")
        return out
    if isinstance(want, list) and isinstance(got, list):
        out = [] if len(want) == len(got) else [f"{where}: {len(want)} entries expected, {len(got)} found"]
        for i, (a, b) in enumerate(zip(want, got)):
            out += differences(a, b, f"{where}/{i}")
        return out
    a, b = golden.canonical(want), golden.canonical(got)
    return [] if a == b else [f"{where}: expected {a[:300]}, got {b[:300]}"]


@pytest.mark.parametrize("reopen", [False, True], ids=["as-committed", "after-flush-and-reopen"])
@pytest.mark.parametrize("case", CASES)
def test_golden_collections_read_back_unchanged(tmp_path, case, reopen):
    path = str(tmp_path / case)
    shutil.copytree(os.path.join(DATA, case), path)
    try:
        col = tn.open(path, reload=True)
        if reopen:
            col.flush()
            del col
            gc.collect()
            col = tn.open(path, reload=True)
        found = differences(EXPECTED[case], golden.probe(case, col))
        assert not found, f"{case}: {len(found)} differences\n" + "\n".join(found[:8])
    finally:
        col = None
        gc.collect()
        tn.destroy(path)
