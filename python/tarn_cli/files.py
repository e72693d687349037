"""Read-only inspection of a collection directory.

Everything here opens files for reading only and creates nothing, so it can
look at a collection that another process is writing (the results then may
be a moment old) and at one too damaged for the engine to load.
"""
from __future__ import annotations

import dataclasses
import errno
import fcntl
import json
import os
import re
import struct
import zlib
from typing import Any, Iterator

# What a finding means for the collection.
DAMAGE = "damage"    # data would be lost or the load fails
WARNING = "warning"  # loads, but something is off
NOTE = "note"        # harmless leftovers and facts worth knowing

_DOCS_SEGMENT = re.compile(r"docs-(\d+)\.json")
_WAL_PADDED = re.compile(r"wal-(\d{20})\.jsonl")
# Any name the log cleaner would take for a segment (unpadded, leading +).
_WAL_ANY = re.compile(r"wal-\+?(\d+)\.jsonl")
_WAL_OPS = {"insert": "docs", "upsert": "docs", "update": "docs", "delete": "ids"}
_MANIFEST_KEYS = ("wal_active_seq", "wal_checkpoint_seq", "wal_ops_since_checkpoint",
                  "wal_bytes_since_checkpoint")
_U64_MAX = 2**64 - 1

DISKANN_MAGIC = b"TARNDANN"
DISKANN_HEADER = 4096


@dataclasses.dataclass
class Finding:
    level: str
    file: str
    message: str

    def __str__(self) -> str:
        return f"{self.level}: {self.file}: {self.message}"


@dataclasses.dataclass
class Manifest:
    wal_active_seq: int = 0
    wal_checkpoint_seq: int = 0


@dataclasses.dataclass
class WalSegment:
    name: str
    seq: int
    size: int
    role: str                 # "replayed", "obsolete", "beyond active", "not read"
    records: int = 0          # parsed records
    ops: dict[str, int] = dataclasses.field(default_factory=dict)
    torn_tail: bool = False


@dataclasses.dataclass
class LockState:
    """Who holds tarn.lock, as far as can be told without taking it exclusively."""
    exists: bool
    held_for_writing: bool = False   # by another process: our shared try failed
    holders: list[tuple[int, str]] = dataclasses.field(default_factory=list)  # (pid, READ/WRITE)
    error: str = ""

    def describe(self) -> str:
        if not self.exists:
            return "no tarn.lock (never opened here)"
        if self.error:
            return f"cannot probe: {self.error}"
        who = ", ".join(f"pid {pid} ({kind.lower()})" for pid, kind in self.holders)
        if self.held_for_writing:
            return "held for writing by another process" + (f": {who}" if who else "")
        if self.holders:
            return f"held for reading: {who}"
        return "free"


@dataclasses.dataclass
class Scan:
    """What the directory holds, read from its files alone."""
    path: str
    files: dict[str, int] = dataclasses.field(default_factory=dict)  # relative name -> bytes
    findings: list[Finding] = dataclasses.field(default_factory=list)
    schema: dict[str, Any] | None = None
    manifest: Manifest | None = None
    doc_files: list[str] = dataclasses.field(default_factory=list)  # the ones the loader reads
    snapshot_docs: int = 0
    ids: list[str] = dataclasses.field(default_factory=list)  # snapshot then log, first seen
    wal: list[WalSegment] = dataclasses.field(default_factory=list)
    index_maps: dict[str, list[str]] = dataclasses.field(default_factory=dict)

    def add(self, level: str, file: str, message: str) -> None:
        self.findings.append(Finding(level, file, message))

    @property
    def damaged(self) -> bool:
        return any(f.level == DAMAGE for f in self.findings)


def is_collection(path: str) -> bool:
    """The directory test the engine uses: schema.json and a documents file."""
    return os.path.isfile(os.path.join(path, "schema.json")) and (
        os.path.isfile(os.path.join(path, "docs.json"))
        or os.path.isfile(os.path.join(path, "docs-0.json")))


# ---- lock --------------------------------------------------------------------

def _proc_lock_holders(lock_path: str) -> list[tuple[int, str]]:
    """(pid, READ/WRITE) of the flocks on the file, from /proc/locks (Linux);
    empty where that is not available."""
    try:
        st = os.stat(lock_path)
        with open("/proc/locks", encoding="ascii", errors="replace") as f:
            lines = f.read().splitlines()
    except OSError:
        return []
    out = []
    for line in lines:
        parts = line.split()
        # "1: FLOCK  ADVISORY  WRITE 1234 08:01:5678 0 EOF"; blocked waiters carry "->".
        if len(parts) < 6 or "->" in parts or parts[1] != "FLOCK":
            continue
        try:
            pid = int(parts[4])
            _, _, inode = parts[5].split(":")
        except ValueError:
            continue
        if int(inode) == st.st_ino:
            out.append((pid, parts[3]))
    return out


class SharedLock:
    """A shared flock on tarn.lock, tried once without waiting and kept until
    close(). It stops writers from starting while files are read and never
    creates the lock file."""

    def __init__(self, path: str) -> None:
        self.fd = -1
        lock_path = os.path.join(path, "tarn.lock")
        try:
            fd = os.open(lock_path, os.O_RDONLY | os.O_CLOEXEC)
        except FileNotFoundError:
            self.state = LockState(exists=False)
            return
        except OSError as e:
            self.state = LockState(exists=True, error=e.strerror or str(e))
            return
        holders = _proc_lock_holders(lock_path)
        try:
            fcntl.flock(fd, fcntl.LOCK_SH | fcntl.LOCK_NB)
        except OSError as e:
            os.close(fd)
            if e.errno in (errno.EWOULDBLOCK, errno.EAGAIN):
                self.state = LockState(exists=True, held_for_writing=True, holders=holders)
            else:
                self.state = LockState(exists=True, error=e.strerror or str(e))
            return
        self.fd = fd
        me = os.getpid()
        self.state = LockState(exists=True, holders=[h for h in holders if h[0] != me])

    def close(self) -> None:
        if self.fd >= 0:
            os.close(self.fd)
            self.fd = -1

    def __enter__(self) -> SharedLock:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()


# ---- files -------------------------------------------------------------------

def _walk(path: str) -> Iterator[tuple[str, int]]:
    for root, dirs, names in os.walk(path):
        dirs.sort()
        for name in sorted(names):
            full = os.path.join(root, name)
            try:
                size = os.lstat(full).st_size
            except OSError:
                continue
            yield os.path.relpath(full, path), size


def _read_json(scan: Scan, name: str, level: str = DAMAGE) -> Any:
    """The parsed file, or None with a finding at `level`."""
    try:
        with open(os.path.join(scan.path, name), "rb") as f:
            data = f.read()
    except OSError as e:
        scan.add(level, name, f"cannot read: {e.strerror}")
        return None
    try:
        return json.loads(data.decode("utf-8"))
    except UnicodeDecodeError as e:
        scan.add(level, name, f"not UTF-8 at byte {e.start}")
    except json.JSONDecodeError as e:
        scan.add(level, name, f"not JSON: {e.msg} at line {e.lineno} column {e.colno}")
    return None


def _is_u64(v: Any) -> bool:
    return type(v) is int and 0 <= v <= _U64_MAX


def _check_schema(scan: Scan) -> None:
    if "schema.json" not in scan.files:
        scan.add(DAMAGE, "schema.json", "missing: the collection cannot be loaded")
        return
    schema = _read_json(scan, "schema.json")
    if schema is None:
        return
    if not isinstance(schema, dict) or not isinstance(schema.get("name"), str):
        scan.add(DAMAGE, "schema.json", "not a collection schema (an object with a name)")
        return
    for key in ("fields", "vectors"):
        items = schema.get(key)
        if not isinstance(items, list) or not all(
                isinstance(x, dict) and isinstance(x.get("name"), str) for x in items):
            scan.add(DAMAGE, "schema.json", f"`{key}` is not a list of named entries")
            return
    scan.schema = schema


def _vector_dims(schema: dict[str, Any] | None) -> dict[str, int]:
    if schema is None:
        return {}
    return {v["name"]: v["dimension"] for v in schema["vectors"]
            if _is_u64(v.get("dimension")) and v["dimension"] > 0}


def _check_doc(scan: Scan, name: str, where: str, doc: Any, dims: dict[str, int]) -> bool:
    if not isinstance(doc, dict) or not isinstance(doc.get("id"), str):
        scan.add(DAMAGE, name, f"{where}: not a document (an object with a string id)")
        return False
    vectors = doc.get("vectors", {})
    if not isinstance(vectors, dict):
        scan.add(DAMAGE, name, f"{where}: document {doc['id']!r}: `vectors` is not an object")
        return False
    for vname, vec in vectors.items():
        want = dims.get(vname)
        if want is not None and isinstance(vec, list) and len(vec) != want:
            scan.add(WARNING, name, f"{where}: document {doc['id']!r}: vector {vname!r} has "
                                    f"{len(vec)} components, the schema says {want}")
    return True


def _check_docs(scan: Scan) -> None:
    segments = sorted(int(m.group(1)) for n in scan.files
                      if (m := _DOCS_SEGMENT.fullmatch(n)) and str(int(m.group(1))) == m.group(1))
    read: list[str] = []
    k = 0
    while k in segments:
        read.append(f"docs-{k}.json")
        k += 1
    for n in segments:
        if n >= k:
            scan.add(DAMAGE, f"docs-{n}.json",
                     f"not read: the loader stops at the missing docs-{k}.json")
    if read:
        if "docs.json" in scan.files:
            scan.add(DAMAGE, "docs.json", "exists beside docs-0.json: the load refuses a "
                     "snapshot in both forms")
    elif "docs.json" in scan.files:
        read = ["docs.json"]
    else:
        scan.add(DAMAGE, "docs.json", "missing, and no docs-0.json either")
    scan.doc_files = read
    dims = _vector_dims(scan.schema)
    seen: set[str] = set()
    for name in read:
        docs = _read_json(scan, name)
        if docs is None:
            continue
        if not isinstance(docs, list):
            scan.add(DAMAGE, name, "not a JSON array of documents")
            continue
        for i, doc in enumerate(docs):
            if not _check_doc(scan, name, f"item {i}", doc, dims):
                break
            scan.snapshot_docs += 1
            if doc["id"] in seen:
                scan.add(NOTE, name, f"document id {doc['id']!r} appears more than once")
            else:
                seen.add(doc["id"])
                scan.ids.append(doc["id"])


def _check_manifest(scan: Scan) -> None:
    if "manifest.json" not in scan.files:
        wal = [n for n in scan.files if _WAL_ANY.fullmatch(n)]
        if wal:
            scan.add(DAMAGE, "manifest.json", f"missing: a load starts a fresh log and the "
                                              f"records of {len(wal)} log segment(s) are not replayed")
        else:
            scan.add(WARNING, "manifest.json", "missing: the next load writes a default one")
        scan.manifest = Manifest()
        return
    m = _read_json(scan, "manifest.json")
    if m is None:
        return
    if isinstance(m, list):
        if len(m) != 4 or not all(_is_u64(v) for v in m):
            scan.add(DAMAGE, "manifest.json", "an array manifest must hold four unsigned numbers")
            return
        scan.manifest = Manifest(m[0], m[1])
        return
    if not isinstance(m, dict):
        scan.add(DAMAGE, "manifest.json", "not a JSON object")
        return
    for key in _MANIFEST_KEYS:
        if key not in m:
            scan.add(DAMAGE, "manifest.json", f"missing field `{key}`")
            return
        if not _is_u64(m[key]):
            scan.add(DAMAGE, "manifest.json", f"`{key}` is not an unsigned 64-bit number")
            return
    scan.manifest = Manifest(m["wal_active_seq"], m["wal_checkpoint_seq"])
    if scan.manifest.wal_checkpoint_seq >= scan.manifest.wal_active_seq > 0:
        scan.add(WARNING, "manifest.json", "wal_checkpoint_seq is not below wal_active_seq")


def _wal_line_error(text: str) -> str | None:
    """Why the line is not a log record, or None."""
    try:
        rec = json.loads(text)
    except json.JSONDecodeError as e:
        return f"not JSON: {e.msg} at column {e.colno}"
    if not isinstance(rec, dict):
        return "not a JSON object"
    op = rec.get("op")
    if op not in _WAL_OPS:
        return f"unknown op {op!r}"
    payload = rec.get(_WAL_OPS[op])
    if not isinstance(payload, list):
        return f"missing field `{_WAL_OPS[op]}`"
    return None


def _scan_segment(scan: Scan, seg: WalSegment, active: bool, dims: dict[str, int]) -> None:
    try:
        with open(os.path.join(scan.path, seg.name), "rb") as f:
            data = f.read()
    except OSError as e:
        scan.add(DAMAGE, seg.name, f"cannot read: {e.strerror}")
        return
    try:
        text = data.decode("utf-8")
    except UnicodeDecodeError as e:
        scan.add(DAMAGE, seg.name, f"not UTF-8 at byte {e.start}: the load fails")
        return
    # Lines as the replay sees them: split on \n, trimmed, blank ones dropped;
    # offsets are kept for the report.
    lines: list[tuple[int, int, str]] = []
    offset = 0
    for number, raw in enumerate(text.split("\n"), start=1):
        stripped = raw.strip()
        if stripped:
            lines.append((number, offset, stripped))
        offset += len(raw.encode("utf-8")) + 1
    seen = set(scan.ids)
    for i, (number, at, line) in enumerate(lines):
        why = _wal_line_error(line)
        if why is None:
            rec = json.loads(line)
            seg.records += 1
            seg.ops[rec["op"]] = seg.ops.get(rec["op"], 0) + 1
            items = rec[_WAL_OPS[rec["op"]]]
            for j, item in enumerate(items):
                if rec["op"] == "delete":
                    continue
                if not _check_doc(scan, seg.name, f"line {number} item {j}", item, dims):
                    break
                if item["id"] not in seen:
                    seen.add(item["id"])
                    scan.ids.append(item["id"])
            continue
        last = i == len(lines) - 1
        if active and last and line.startswith("{") and not line.endswith("}"):
            seg.torn_tail = True
            scan.add(NOTE, seg.name, f"line {number} (byte {at}) is a record torn by a crash; "
                                     f"the load ignores it")
            continue
        scan.add(DAMAGE, seg.name, f"line {number} (byte {at}): {why}: the load fails")
        return


def _check_wal(scan: Scan) -> None:
    dims = _vector_dims(scan.schema)
    segments = [(name, size, int(match.group(1))) for name, size in scan.files.items()
                if (match := _WAL_ANY.fullmatch(name))]
    m = scan.manifest
    if m is None:
        # Unreadable manifest (already reported): check every line of every
        # segment, treating the newest as the active one.
        top = max((seq for _, _, seq in segments), default=0)
        m = Manifest(wal_active_seq=top, wal_checkpoint_seq=0)
    for name, size, seq in segments:
        if not _WAL_PADDED.fullmatch(name):
            role = "obsolete" if seq <= m.wal_checkpoint_seq else "not read"
            if role == "not read":
                scan.add(DAMAGE, name, "not a segment name the replay reads (20-digit numbers); "
                                       "its records are not loaded")
        elif seq <= m.wal_checkpoint_seq:
            role = "obsolete"
        elif seq <= m.wal_active_seq:
            role = "replayed"
        else:
            role = "beyond active"
            scan.add(DAMAGE, name, f"numbered past the active segment {m.wal_active_seq}; "
                                   f"its records are not loaded")
        seg = WalSegment(name, seq, size, role)
        if role == "obsolete":
            scan.add(NOTE, name, "obsolete (contained in the snapshot); the next checkpoint "
                                 "deletes it")
        else:
            _scan_segment(scan, seg, active=seq == m.wal_active_seq, dims=dims)
        scan.wal.append(seg)
    scan.wal.sort(key=lambda s: s.seq)


def _check_index_maps(scan: Scan) -> None:
    for name in ("inverted_indexes.json", "fts_indexes.json"):
        if name not in scan.files:
            continue
        data = _read_json(scan, name)
        if data is None:
            scan.findings[-1].message += (
                "; the loader treats the file as absent and these indexes are lost")
            continue
        if not isinstance(data, dict):
            scan.add(DAMAGE, name, "not a JSON object; the loader drops these indexes")
            continue
        scan.index_maps[name] = sorted(data)


def check_diskann_file(data: bytes) -> str | None:
    """Why the bytes are not a whole DiskANN index file, or None."""
    if len(data) < DISKANN_HEADER:
        return f"{len(data)} bytes, shorter than the {DISKANN_HEADER}-byte header"
    if data[:8] != DISKANN_MAGIC:
        return "bad magic"
    (version,) = struct.unpack_from("<I", data, 0x008)
    if version != 1:
        return f"unknown format version {version}"
    (crc,) = struct.unpack_from("<I", data, 0xFFC)
    if zlib.crc32(data[:0xFFC]) != crc:
        return "header checksum mismatch"
    sections = struct.unpack_from("<10Q", data, 0x03E)
    end = DISKANN_HEADER
    for name, (offset, length) in zip(("pivots", "codes", "nodes", "identifiers"),
                                      zip(sections[0::2], sections[1::2])):
        if offset != end:
            return f"{name} section starts at {offset}, expected {end}"
        end = offset + length
    if end != len(data):
        return f"sections end at byte {end} but the file has {len(data)} bytes"
    return None


def _check_index_files(scan: Scan) -> None:
    referenced: set[str] = set()
    if scan.schema is not None:
        for v in scan.schema["vectors"]:
            param = v.get("index_param")
            if isinstance(param, dict) and isinstance(param.get("file"), str):
                referenced.add(param["file"])
                rel = os.path.relpath(os.path.join(scan.path, param["file"]), scan.path)
                if not os.path.isfile(os.path.join(scan.path, param["file"])) and \
                        rel not in scan.files:
                    scan.add(DAMAGE, "schema.json", f"vector {v['name']!r} names the index file "
                                                    f"{param['file']!r}, which is missing")
    for name in scan.files:
        if not name.startswith("index" + os.sep) or name.endswith(".tmp"):
            continue
        try:
            with open(os.path.join(scan.path, name), "rb") as f:
                data = f.read()
        except OSError as e:
            scan.add(DAMAGE, name, f"cannot read: {e.strerror}")
            continue
        why = check_diskann_file(data)
        if why is not None:
            scan.add(DAMAGE, name, f"not a whole DiskANN index file: {why}")


PENDING = "pending_checkpoint.json"


def _staged_name(target: str) -> str:
    """The temporary name a checkpoint writes `target` under."""
    stem, dot, _ = target.rpartition(".")
    return stem + ".tmp" if dot and stem else target + ".tmp"


def _note_others(scan: Scan) -> None:
    known = {"schema.json", "docs.json", "manifest.json", "tarn.lock",
             "inverted_indexes.json", "fts_indexes.json"}
    staged: set[str] = set()
    if PENDING in scan.files:
        note = _read_json(scan, PENDING)
        replace = note.get("replace") if isinstance(note, dict) else None
        if isinstance(replace, list):
            staged = {_staged_name(n) for n in replace if isinstance(n, str)}
        scan.add(WARNING, PENDING, "a checkpoint stopped after writing its files: the next load "
                 "puts the listed .tmp files in place (the files checked here are the older ones)")
    for name in scan.files:
        if name in staged:
            scan.add(NOTE, name, "staged by the interrupted checkpoint; the next load uses it")
        elif name.endswith(".tmp"):
            scan.add(NOTE, name, "left by an interrupted file replacement; never read")
        elif name == PENDING:
            continue
        elif not (name in known or _DOCS_SEGMENT.fullmatch(name) or _WAL_ANY.fullmatch(name)
                  or name.startswith("index" + os.sep)):
            scan.add(NOTE, name, "not a collection file")


def scan(path: str) -> Scan:
    """Reads every file of the collection at `path` and checks it the way the
    loader would. Raises NotADirectoryError / FileNotFoundError for a path
    that is not a directory."""
    if not os.path.isdir(path):
        if os.path.exists(path):
            raise NotADirectoryError(errno.ENOTDIR, "not a directory", path)
        raise FileNotFoundError(errno.ENOENT, "no such directory", path)
    s = Scan(path=path, files=dict(_walk(path)))
    _check_schema(s)
    _check_docs(s)
    _check_manifest(s)
    _check_wal(s)
    _check_index_maps(s)
    _check_index_files(s)
    _note_others(s)
    return s
