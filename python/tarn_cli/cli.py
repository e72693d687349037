"""The `tarn` command: looks at a collection directory without changing it.

    tarn info PATH     schema, counts, indexes, manifest and log, file sizes
    tarn verify PATH   reads every file and loads the collection read-only
    tarn stats PATH    the collection's statistics after a read-only load
    tarn export PATH   every document as one JSON line on stdout

The collection is read under a shared lock on its tarn.lock, tried once: if
another process holds it for writing the command says so and stops instead of
waiting. Nothing in the directory is created or written; when a load by the
engine could write (a missing manifest.json or tarn.lock, or no write access
to the lock file), the engine loads a private copy instead.
"""
from __future__ import annotations

import argparse
import contextlib
import gc
import json
import os
import shutil
import sys
import tempfile
from typing import IO, Any, Iterator

from tarn_cli import files

EXIT_OK = 0
EXIT_DAMAGED = 1   # verify found damage, or the engine could not load the collection
EXIT_USAGE = 2     # argparse's own code for bad arguments
EXIT_BUSY = 3      # another process holds the collection for writing
EXIT_MISSING = 4   # no collection at PATH

_EPILOG = """exit status: 0 fine, 1 damaged or not loadable, 2 usage error,
3 held for writing by another process (never waited for), 4 no collection at PATH"""

FETCH_CHUNK = 1000


class Busy(Exception):
    """Another process holds the collection for writing."""


class Missing(Exception):
    """PATH holds no collection."""


# ---- loading -----------------------------------------------------------------

def _private_copy(path: str, into: str) -> str:
    """Copies the collection's files (not its lock file or temporary files)
    into a new directory below `into` and returns that directory."""
    target = os.path.join(into, "collection")
    shutil.copytree(path, target, symlinks=True,
                    ignore=shutil.ignore_patterns("tarn.lock", "*.tmp"))
    return target


def _can_load_in_place(path: str, scan: files.Scan) -> bool:
    # The engine opens tarn.lock for writing, creates a missing manifest and
    # completes an interrupted checkpoint; with the lock file writable, the
    # manifest present and no checkpoint pending, a read-only load writes nothing.
    lock = os.path.join(path, "tarn.lock")
    return "tarn.lock" in scan.files and "manifest.json" in scan.files and \
        files.PENDING not in scan.files and os.access(lock, os.R_OK | os.W_OK)


@contextlib.contextmanager
def loaded(path: str, scan: files.Scan) -> Iterator[Any]:
    """A read-only Collection handle on the collection at `path`; raises
    whatever the engine raises when the load fails."""
    import tarn_native as tn

    with contextlib.ExitStack() as stack:
        where = path
        if not _can_load_in_place(path, scan):
            tmp = stack.enter_context(tempfile.TemporaryDirectory(prefix="tarn-inspect-"))
            where = _private_copy(path, tmp)
        col = tn.open(where, tn.CollectionOption(read_only=True), reload=True)
        try:
            yield col
        finally:
            # The handle must go before a private copy is removed.
            del col
            gc.collect()


@contextlib.contextmanager
def inspected(path: str) -> Iterator[tuple[files.Scan, files.LockState]]:
    """Scans the directory under a shared lock; raises Missing or Busy."""
    if not files.is_collection(path) and not (os.path.isdir(path)
                                              and os.path.exists(os.path.join(path, "schema.json"))):
        raise Missing(path)
    with files.SharedLock(path) as lock:
        if lock.state.held_for_writing:
            raise Busy(lock.state.describe())
        yield files.scan(path), lock.state


# ---- output ------------------------------------------------------------------

def _human_size(n: int) -> str:
    size = float(n)
    for unit in ("B", "KiB", "MiB", "GiB"):
        if size < 1024 or unit == "GiB":
            return f"{n} B" if unit == "B" else f"{size:.1f} {unit}"
        size /= 1024
    return f"{n} B"


def _type_name(code: Any) -> Any:
    """IndexType constant name for a numeric type code; other values as they are."""
    import tarn_native as tn

    if type(code) is int:
        for name in dir(tn.IndexType):
            if not name.startswith("_") and getattr(tn.IndexType, name) == code:
                return name
    return code


def _index_summary(param: Any) -> dict[str, Any] | None:
    if not isinstance(param, dict):
        return None
    out: dict[str, Any] = {"type": _type_name(param.get("type")),
                           "built": param.get("built") is True}
    graph = param.get("graph")
    if isinstance(graph, dict) and isinstance(graph.get("adj"), dict):
        out["graph_nodes"] = len(graph["adj"])
    if isinstance(param.get("coarse_centroids"), list):
        out["centroids"] = len(param["coarse_centroids"])
    if isinstance(param.get("file"), str):
        out["file"] = param["file"]
    for key in ("metric_type", "quantize_type"):
        if key in param:
            out[key] = param[key]
    return out


def _info_record(scan: files.Scan, lock: files.LockState, col: Any | None,
                 load_error: str | None) -> dict[str, Any]:
    schema = scan.schema or {}
    m = scan.manifest
    pending: dict[str, int] = {}
    for seg in scan.wal:
        for op, n in seg.ops.items():
            pending[op] = pending.get(op, 0) + n
    return {
        "path": scan.path,
        "name": schema.get("name"),
        "fields": [{"name": f["name"], "data_type": f.get("data_type"),
                    "nullable": f.get("nullable"), "index": _index_summary(f.get("index_param"))}
                   for f in schema.get("fields", [])],
        "vectors": [{"name": v["name"], "data_type": v.get("data_type"),
                     "dimension": v.get("dimension"),
                     "index": _index_summary(v.get("index_param"))}
                    for v in schema.get("vectors", [])],
        "counts": {
            "documents": col.count() if col is not None else None,
            "snapshot_documents": scan.snapshot_docs,
            "log_records": sum(pending.values()),
            "log_records_by_op": pending,
        },
        "load_error": load_error,
        "manifest": None if m is None else {"wal_active_seq": m.wal_active_seq,
                                            "wal_checkpoint_seq": m.wal_checkpoint_seq},
        "log": [{"file": s.name, "bytes": s.size, "role": s.role, "records": s.records,
                 "torn_tail": s.torn_tail} for s in scan.wal],
        "scalar_index_files": scan.index_maps,
        "lock": lock.describe(),
        "files": scan.files,
        "total_bytes": sum(scan.files.values()),
        "findings": [str(f) for f in scan.findings],
    }


def _print_info(rec: dict[str, Any], out: IO[str]) -> None:
    def p(*a: object) -> None:
        print(*a, file=out)

    p(f"collection {rec['name']!r} at {rec['path']}")
    p(f"lock: {rec['lock']}")
    p("schema:")
    for kind in ("fields", "vectors"):
        for c in rec[kind]:
            extra = (f" nullable={c['nullable']}" if kind == "fields"
                     else f" dimension={c['dimension']}")
            idx = c["index"]
            if idx is None:
                index = "no index"
            else:
                details = ", ".join(f"{k}={v}" for k, v in idx.items() if k not in ("type", "built"))
                index = (f"index {idx['type']} ({'built' if idx['built'] else 'not built'}"
                         + (f"; {details}" if details else "") + ")")
            p(f"  {kind[:-1]:<6} {c['name']}: {c['data_type']}{extra}; {index}")
    counts = rec["counts"]
    docs = counts["documents"]
    p("counts:")
    p(f"  documents: {docs if docs is not None else 'unknown (not loaded)'}")
    p(f"  in the snapshot: {counts['snapshot_documents']}")
    by_op = ", ".join(f"{op} {n}" for op, n in sorted(counts["log_records_by_op"].items()))
    p(f"  log records since the checkpoint: {counts['log_records']}"
      + (f" ({by_op})" if by_op else ""))
    if rec["load_error"]:
        p(f"  load failed: {rec['load_error']}")
    m = rec["manifest"]
    p("manifest: " + ("unreadable" if m is None else
                      f"wal_active_seq={m['wal_active_seq']} "
                      f"wal_checkpoint_seq={m['wal_checkpoint_seq']}"))
    p("log:" + ("" if rec["log"] else " no segments"))
    for s in rec["log"]:
        torn = ", torn last record" if s["torn_tail"] else ""
        p(f"  {s['file']}: {s['role']}, {s['records']} records, {s['bytes']} bytes{torn}")
    for name, cols in rec["scalar_index_files"].items():
        p(f"{name}: {', '.join(cols) if cols else 'empty'}")
    p(f"files ({_human_size(rec['total_bytes'])} in all):")
    for name, size in rec["files"].items():
        p(f"  {name:<40} {size:>12}")
    for f in rec["findings"]:
        p(f)


# ---- commands ----------------------------------------------------------------

def cmd_info(args: argparse.Namespace, out: IO[str]) -> int:
    with inspected(args.path) as (scan, lock):
        col_error: str | None = None
        rec: dict[str, Any]
        try:
            with loaded(args.path, scan) as col:
                rec = _info_record(scan, lock, col, None)
        except Exception as e:  # the report says why the load failed
            col_error = f"{type(e).__name__}: {e}"
            rec = _info_record(scan, lock, None, col_error)
    if args.json:
        json.dump(rec, out, indent=2)
        out.write("\n")
    else:
        _print_info(rec, out)
    return EXIT_OK


def cmd_verify(args: argparse.Namespace, out: IO[str]) -> int:
    with inspected(args.path) as (scan, _):
        load_note = ""
        if not scan.damaged:
            try:
                with loaded(args.path, scan) as col:
                    n = col.count()
                    load_note = f"loaded read-only: {n} documents"
            except Exception as e:
                scan.add(files.DAMAGE, "(load)", f"the engine cannot load the collection: "
                                                 f"{type(e).__name__}: {e}")
    for f in scan.findings:
        if f.level != files.NOTE or args.verbose:
            print(f, file=out)
    checked = len(scan.files)
    damage = sum(f.level == files.DAMAGE for f in scan.findings)
    warnings = sum(f.level == files.WARNING for f in scan.findings)
    if damage:
        print(f"DAMAGED: {damage} problem(s), {warnings} warning(s) in {checked} files of "
              f"{args.path}", file=out)
        return EXIT_DAMAGED
    print(f"OK: {checked} files checked, {warnings} warning(s); {load_note}", file=out)
    return EXIT_OK


def cmd_stats(args: argparse.Namespace, out: IO[str]) -> int:
    with inspected(args.path) as (scan, _):
        with loaded(args.path, scan) as col:
            stats = col.collect_stats()
            names = [n for n in dir(type(stats)) if not n.startswith("_")]
            rec = {n: getattr(stats, n) for n in names}
    # Declared order, as the class lists its attributes.
    order = list(type(stats).__dict__)
    rec = dict(sorted(rec.items(), key=lambda kv: order.index(kv[0]) if kv[0] in order else 0))
    if args.json:
        json.dump(rec, out, indent=2)
        out.write("\n")
    else:
        width = max(map(len, rec), default=0)
        for k, v in rec.items():
            print(f"{k:<{width}}  {v}", file=out)
    return EXIT_OK


def _doc_line(doc: Any) -> str:
    # The engine's own JSON form of the document (repr), made compact.
    obj = json.loads(repr(doc))
    ordered = {"id": obj["id"], "fields": obj["fields"], "vectors": obj["vectors"]}
    if obj.get("score") is not None:
        ordered["score"] = obj["score"]
    return json.dumps(ordered, ensure_ascii=False, separators=(",", ":"))


def cmd_export(args: argparse.Namespace, out: IO[str]) -> int:
    with inspected(args.path) as (scan, _):
        if scan.damaged:
            for f in scan.findings:
                if f.level == files.DAMAGE:
                    print(f, file=sys.stderr)
            print("tarn: not exporting a damaged collection (see `tarn verify`)",
                  file=sys.stderr)
            return EXIT_DAMAGED
        with loaded(args.path, scan) as col:
            total = col.count()
            written = 0
            # Snapshot order, then the order in which the log first names an id.
            for start in range(0, len(scan.ids), FETCH_CHUNK):
                chunk = scan.ids[start:start + FETCH_CHUNK]
                found = col.fetch(chunk, include_vector=not args.no_vectors)
                for doc_id in chunk:
                    doc = found.get(doc_id)
                    if doc is not None:
                        out.write(_doc_line(doc) + "\n")
                        written += 1
    if written != total:
        print(f"tarn: exported {written} documents, the collection counts {total} "
              f"(documents sharing an id are exported once)", file=sys.stderr)
    return EXIT_OK


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="tarn", description="Inspect a tarn collection directory without changing it.",
        epilog=_EPILOG, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")
    p = sub.add_parser("info", help="schema, counts, indexes, manifest and log, file sizes")
    p.add_argument("--json", action="store_true", help="print one JSON object")
    p.set_defaults(func=cmd_info)
    p = sub.add_parser("verify", help="check every file and load read-only",
                       epilog=_EPILOG, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("-v", "--verbose", action="store_true", help="also list harmless notes")
    p.set_defaults(func=cmd_verify)
    p = sub.add_parser("stats", help="collection statistics after a read-only load")
    p.add_argument("--json", action="store_true", help="print one JSON object")
    p.set_defaults(func=cmd_stats)
    p = sub.add_parser("export", help="every document as a JSON line on stdout")
    p.add_argument("--no-vectors", action="store_true", help="leave the vectors out")
    p.set_defaults(func=cmd_export)
    for name in ("info", "verify", "stats", "export"):
        sub.choices[name].add_argument("path", metavar="PATH", help="collection directory")
    return parser


def main(argv: list[str] | None = None) -> int:
    args = build_parser().parse_args(argv)
    out = sys.stdout
    try:
        code: int = args.func(args, out)
        out.flush()
        return code
    except Busy as e:
        print(f"tarn: {args.path}: {e}; not waiting", file=sys.stderr)
        return EXIT_BUSY
    except Missing:
        print(f"tarn: {args.path}: no collection here (schema.json not found)", file=sys.stderr)
        return EXIT_MISSING
    except BrokenPipeError:
        # The reader went away (`tarn export PATH | head`); stop quietly.
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        return EXIT_OK
    except Exception as e:
        print(f"tarn: {args.path}: {type(e).__name__}: {e}", file=sys.stderr)
        return EXIT_DAMAGED


if __name__ == "__main__":
    sys.exit(main())
