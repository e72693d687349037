"""Full-text index build and BM25 query throughput: tarn against tantivy and
bm25s, on the same English paragraphs, in one run.

Corpus: the paragraphs of the English manual pages (sections 1 to 8, without
the thousands of generated gcloud reference pages) and of the info manuals
installed on this machine, each paragraph once (about 137,000 on a Debian
image with the usual tool chains). Every engine gets the raw text and
tokenizes it itself: tarn with its "standard" tokenizer, tantivy with its
default one (alphanumeric runs, lower-cased), bm25s with its own (lucene
variant, k1 1.2, b 0.75, no stop words). Queries are text too, tokenized by
each engine.

Reported:
- build time of the index over the inserted documents, the median of five:
  tarn's create_index (including the snapshot it writes, also timed
  alone), tantivy's writer with one thread and with one per core
  (including its commit); bm25s's tokenization and index, once;
- queries per second (best of three passes), one at a time, top 10, for
  1-term and 3-term queries (any term; words drawn from random documents,
  so common words come up as often as they occur);
- tarn's scores and top 10 against BM25 evaluated here in Python from
  tarn's own tokens, over a sample of queries (ties by id).
"""
import gzip
import json
import math
import os
import pathlib
import random
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import tarn_native as tn
from plots import ratio, record

ROOT = pathlib.Path(__file__).resolve().parent.parent
CACHE = ROOT / "build" / "bench_cache" / "fts_manuals.json"
SEPARATOR = "qqzdocbreakzqq"
QUERIES = 400
TOPK = 10
BUILDS = 5
CORES = os.cpu_count() or 1

# ---- corpus --------------------------------------------------------------------------

# Requests whose arguments are running text (font changes); every other
# request ends a paragraph.
TEXT_REQUESTS = {"B", "I", "BI", "BR", "IB", "IR", "RB", "RI", "SM", "SB"}
ROFF_ESCAPE = re.compile(r"\\(f(\[[^\]]*\]|\(..|.)|s[+-]?\d+|\*(\[[^\]]*\]|\(..|.)|\(..|\[[^\]]*\]|.)")
WORD = re.compile(r"[A-Za-z]{2,}")


def roff_unescape(line):
    def sub(m):
        c = m.group(0)[1]
        if c in "f*s&|^":
            return ""
        if c in "([ ~0":
            return " "
        if c == "e":
            return "\\"
        return c if c.isalnum() or c == "-" else ""
    return ROFF_ESCAPE.sub(sub, line)


def roff_paragraphs(text):
    out, cur = [], []
    for line in text.splitlines():
        if line.startswith((".", "'")):
            parts = line[1:].strip().split(None, 1)
            if not parts or parts[0].startswith('\\"'):
                continue
            if parts[0] in TEXT_REQUESTS and len(parts) > 1:
                cur.append(roff_unescape(parts[1].replace('"', "")))
                continue
        else:
            line = roff_unescape(line).strip()
            if line:
                cur.append(line)
                continue
        if cur:
            out.append(" ".join(cur))
            cur = []
    if cur:
        out.append(" ".join(cur))
    return out


def info_paragraphs(text):
    out, cur = [], []
    for line in text.splitlines():
        s = line.strip()
        if s and not s.startswith(("\x1f", "File: ")) and not set(s) <= set("=-*_#~`^"):
            cur.append(s)
        elif cur:
            out.append(" ".join(cur))
            cur = []
    if cur:
        out.append(" ".join(cur))
    return out


def read_text(path):
    data = path.read_bytes()
    if path.suffix == ".gz":
        data = gzip.decompress(data)
    return data.decode("utf-8", "replace")


def extract_corpus():
    """English paragraphs (five words or more) of the man pages and info
    manuals, in path order, duplicates dropped."""
    docs, seen = [], set()

    def take(paragraphs):
        for p in paragraphs:
            p = " ".join(p.split())
            if len(WORD.findall(p)) >= 5 and p not in seen:
                seen.add(p)
                docs.append(p)
    for section in sorted(pathlib.Path("/usr/share/man").glob("man[1-8]")):
        for path in sorted(section.iterdir()):
            if path.is_file() and not path.is_symlink() and not path.name.startswith("gcloud"):
                try:
                    take(roff_paragraphs(read_text(path)))
                except (OSError, EOFError, gzip.BadGzipFile):
                    pass
    for path in sorted(pathlib.Path("/usr/share/info").glob("*.info*")):
        try:
            take(info_paragraphs(read_text(path)))
        except (OSError, EOFError, gzip.BadGzipFile):
            pass
    return docs


def corpus():
    if CACHE.exists():
        return json.loads(CACHE.read_text())
    start = time.perf_counter()
    docs = extract_corpus()
    if len(docs) < 100_000:
        sys.exit(f"only {len(docs)} paragraphs of manuals found; the benchmark needs 100,000")
    CACHE.parent.mkdir(parents=True, exist_ok=True)
    CACHE.write_text(json.dumps(docs))
    print(f"corpus extracted in {time.perf_counter() - start:.0f} s (cached in {CACHE})")
    return docs


def tool():
    for candidate in [ROOT / "build/py/tarn_text_tool",
                      *sorted(ROOT.glob("build/*/tarn_text_tool"),
                              key=lambda p: -p.stat().st_mtime)]:
        if candidate.exists():
            return candidate
    sys.exit("tarn_text_tool is not built; run `make build`")


def tarn_tokens(docs):
    """tarn's standard tokens of every document, through one tool call."""
    joined = f"\n{SEPARATOR}\n".join(docs).encode()
    out = subprocess.run([str(tool()), "tokenize", "standard"], input=joined,
                         capture_output=True, check=True).stdout
    tokens, current, pos = [], [], 0
    while pos < len(out):
        colon = out.index(b":", pos)
        n = int(out[pos:colon])
        item = out[colon + 1:colon + 1 + n].decode()
        pos = colon + 1 + n + 1
        if item == SEPARATOR:
            tokens.append(current)
            current = []
        else:
            current.append(item)
    tokens.append(current)
    assert len(tokens) == len(docs)
    return tokens


# Words every engine's tokenizer keeps whole (bm25s drops one-letter words,
# tantivy words of 40 bytes or more).
PLAIN = re.compile(r"[a-z0-9]{2,39}")


def make_queries(tokens, rng, width):
    plain = [[t for t in toks if PLAIN.fullmatch(t)] for toks in tokens]
    plain = [p for p in plain if p]
    return [" ".join(rng.choice(rng.choice(plain)) for _ in range(width))
            for _ in range(QUERIES)]


def qps(run, queries):
    """The best of three passes: on a shared machine, other processes'
    turns on the cores only ever slow a pass down."""
    for q in queries[:20]:
        run(q)
    best = math.inf
    for _ in range(3):
        start = time.perf_counter()
        for q in queries:
            run(q)
        best = min(best, time.perf_counter() - start)
    return len(queries) / best


# ---- engines -----------------------------------------------------------------------

def tarn_engine(root, docs):
    """Median times of BUILDS create_index calls and of the snapshots alone
    between them (create_index ends with a snapshot of the collection,
    documents and index as pretty JSON; dropping the index writes the same
    files). Every timed step starts with the earlier writes on disk."""
    schema = tn.CollectionSchema("fts", fields=[tn.FieldSchema("body", tn.DataType.STRING)])
    col = tn.create_and_open(os.path.join(root, "tarn"), schema, durability_mode="manual")
    for i in range(0, len(docs), 20_000):
        col.insert([tn.Doc(str(j), fields={"body": docs[j]})
                    for j in range(i, min(len(docs), i + 20_000))])
    builds, snapshots = [], []
    for run in range(BUILDS):
        if run > 0:
            os.sync()
            start = time.perf_counter()
            col.drop_index("body")
            snapshots.append(time.perf_counter() - start)
        os.sync()
        start = time.perf_counter()
        col.create_index("body", tn.FtsIndexParam())
        builds.append(time.perf_counter() - start)

    def search(text):
        q = tn.Query("body", fts=tn.Fts(match_string=text))
        return [(int(d.id), d.score) for d in col.query(q, topk=TOPK)]
    return statistics.median(builds), statistics.median(snapshots), search, col


def tantivy_build(root, docs, threads):
    """Median time of BUILDS builds, and the last index."""
    times = []
    for run in range(BUILDS):
        times.append(tantivy_build_once(os.path.join(root, str(run)), docs, threads))
    return statistics.median(t for t, _ in times), times[-1][1]


def tantivy_build_once(root, docs, threads):
    import tantivy
    builder = tantivy.SchemaBuilder()
    builder.add_integer_field("id", stored=True, indexed=False, fast=False)
    builder.add_text_field("body", stored=False)
    schema = builder.build()
    path = os.path.join(root, f"tantivy{threads}")
    os.makedirs(path)
    os.sync()
    start = time.perf_counter()
    index = tantivy.Index(schema, path=path)
    # The same memory budget per thread whatever the count.
    writer = index.writer(heap_size=128_000_000 * threads, num_threads=threads)
    for j, text in enumerate(docs):
        writer.add_document(tantivy.Document(id=j, body=text))
    writer.commit()
    writer.wait_merging_threads()
    index.reload()
    return time.perf_counter() - start, index


def tantivy_search(index):
    searcher = index.searcher()

    def search(text):
        hits = searcher.search(index.parse_query(text, ["body"]), TOPK).hits
        return [(searcher.doc(addr)["id"][0], score) for score, addr in hits]
    return search


def bm25s_engine(docs):
    import bm25s
    start = time.perf_counter()
    corpus_tokens = bm25s.tokenize(docs, stopwords=None, show_progress=False)
    retriever = bm25s.BM25(method="lucene", k1=1.2, b=0.75)
    retriever.index(corpus_tokens, show_progress=False)
    build = time.perf_counter() - start
    vocab = retriever.vocab_dict

    def search(text):
        terms = bm25s.tokenize(text, stopwords=None, return_ids=False, show_progress=False)[0]
        known = [t for t in terms if t in vocab]
        if not known:
            return []
        ids, scores = retriever.retrieve([known], k=TOPK, show_progress=False, n_threads=1)
        return [(int(i), float(s)) for i, s in zip(ids[0], scores[0]) if s > 0]
    return build, search


# ---- the formula -----------------------------------------------------------------

def formula_check(tokens, queries, search):
    """Largest relative score difference, and in how many queries the top 10
    ids equal those of BM25 evaluated directly from the token lists (ties by
    id as text)."""
    n = len(tokens)
    lengths = [len(t) for t in tokens]
    avgdl = max(sum(lengths) / n, 1.0)
    postings = {}
    for j, toks in enumerate(tokens):
        counts = {}
        for t in toks:
            counts[t] = counts.get(t, 0) + 1
        for t, c in counts.items():
            postings.setdefault(t, {})[j] = c
    worst, same_top = 0.0, 0
    for text in queries:
        scores = {}
        for t in text.split():
            plist = postings.get(t, {})
            df = len(plist)
            idf = math.log((n - df + 0.5) / (df + 0.5) + 1)
            for j, tf in plist.items():
                norm = 1.2 * (0.25 + 0.75 * lengths[j] / avgdl)
                scores[j] = scores.get(j, 0.0) + idf * tf * 2.2 / (tf + norm)
        want = sorted(scores.items(), key=lambda s: (-s[1], str(s[0])))[:TOPK]
        got = search(text)
        for j, s in got:
            worst = max(worst, abs(s - scores[j]) / scores[j])
        same_top += [j for j, _ in got] == [j for j, _ in want]
    return worst, same_top


def main():
    docs = corpus()
    rng = random.Random(7)
    start = time.perf_counter()
    tokens = tarn_tokens(docs)
    print(f"{len(docs)} paragraphs of manuals, {sum(map(len, tokens))} tokens "
          f"(tokenized in {time.perf_counter() - start:.1f} s), {CORES} cores")
    queries = {1: make_queries(tokens, rng, 1), 3: make_queries(tokens, rng, 3)}

    root = tempfile.mkdtemp(prefix="tarn-bench-fts-")
    try:
        t_build, t_snapshot, t_search, col = tarn_engine(root, docs)
        v1_build, _ = tantivy_build(root, docs, 1)
        vn_build, v_index = tantivy_build(root, docs, CORES)
        v_search = tantivy_search(v_index)
        b_build, b_search = bm25s_engine(docs)
        builds = {"tarn": t_build, "tarn snapshot alone": t_snapshot,
                  "tantivy 1 thread": v1_build,
                  f"tantivy {CORES} threads": vn_build, "bm25s": b_build}
        print("\nindex build (s): " + ", ".join(f"{k} {v:.2f}" for k, v in builds.items()))
        rows, ratios = {}, []
        for width, qs in queries.items():
            rows[width] = {"tarn": qps(t_search, qs), "tantivy": qps(v_search, qs),
                           "bm25s": qps(b_search, qs)}
        print(f"\n{'queries/s':<14}{'tarn':>10}{'tantivy':>10}{'bm25s':>10}"
              f"{'tarn/tantivy':>14}{'tarn/bm25s':>12}")
        for width, r in rows.items():
            print(f"{str(width) + '-term':<14}{r['tarn']:>10.0f}{r['tantivy']:>10.0f}"
                  f"{r['bm25s']:>10.0f}{r['tarn'] / r['tantivy']:>14.2f}"
                  f"{r['tarn'] / r['bm25s']:>12.2f}")
            ratios += [ratio(f"fts {width}-term QPS tarn/tantivy", r["tarn"] / r["tantivy"], 1.0,
                             "higher"),
                       ratio(f"fts {width}-term QPS tarn/bm25s", r["tarn"] / r["bm25s"], 1.0,
                             "higher")]
        print(f"build time tarn/tantivy: {t_build / vn_build:.2f} against {CORES} writer threads "
              f"(goal <= 1), {t_build / v1_build:.2f} against one; "
              f"tarn/bm25s {t_build / b_build:.2f}")
        ratios += [ratio(f"fts build time tarn/tantivy ({CORES} threads)", t_build / vn_build,
                         1.0, "lower"),
                   ratio("fts build time tarn/tantivy (1 thread)", t_build / v1_build, 1.0,
                         "lower"),
                   ratio("fts build time tarn/bm25s", t_build / b_build, 1.0, "lower")]

        sample = queries[1][:50] + queries[3][:50]
        worst, same = formula_check(tokens, sample, t_search)
        print(f"\nBM25 against the formula over {len(sample)} queries: largest relative "
              f"difference {worst:.2e} (goal 1e-6); top {TOPK} identical in {same} of "
              f"{len(sample)}")
        print(f"tarn's create_index ends with a snapshot of the collection; written alone "
              f"(drop_index) it takes {t_snapshot:.2f} s, {t_snapshot / vn_build:.2f} of "
              f"tantivy's whole build with {CORES} threads")
        record("fts", {"setting": f"{len(docs)} paragraphs of man pages and info manuals, "
                                  f"each engine tokenizing the text itself, top {TOPK}, "
                                  f"{QUERIES} queries per width, one at a time, {CORES} cores",
                       "ratios": ratios,
                       "build_seconds": builds,
                       "qps": {f"{w}-term": r for w, r in rows.items()},
                       "bm25_max_rel_diff": worst,
                       "bm25_top_identical": f"{same} of {len(sample)}"})
        del col
    finally:
        try:
            tn.destroy(os.path.join(root, "tarn"))
        except (OSError, ValueError):
            pass
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
