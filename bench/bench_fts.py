"""Full-text index build and BM25 query throughput: tarn against bm25s and
tantivy, on the same documents and the same tokens, in one run.

Corpus: the docstrings and comments of the CPython standard library of the
interpreter running this script, cut into paragraphs (about 58,000
documents). Every document is tokenized once with tarn's "standard"
tokenizer (through tarn_text_tool); each engine then gets those tokens:
tarn and tantivy as the tokens joined by spaces under their "whitespace"
tokenizers, bm25s as token lists (lucene variant, k1 1.2, b 0.75).

Reported:
- build time of the index over the inserted documents (tarn's create_index
  includes the snapshot it writes; tantivy's includes its commit);
- queries per second, one at a time, top 10, for 1-term and 3-term queries
  (any term; terms drawn from random documents, so common words come up as
  often as they occur);
- the largest relative difference between tarn's scores and the BM25 formula
  evaluated here in Python, over a sample of queries, and whether tarn's top
  10 equals the formula's (ties by id).
"""
import ast
import io
import json
import math
import os
import pathlib
import random
import shutil
import subprocess
import sys
import sysconfig
import tempfile
import time
import tokenize

import tarn_native as tn
from plots import ratio, record

ROOT = pathlib.Path(__file__).resolve().parent.parent
CACHE = ROOT / "build" / "bench_cache" / "fts_corpus.json"
SEPARATOR = "qqzdocbreakzqq"
QUERIES = 400
TOPK = 10


def extract_corpus():
    """Paragraphs of docstrings and comment blocks of the standard library."""
    root = pathlib.Path(sysconfig.get_paths()["stdlib"])
    docs = []
    for path in sorted(root.rglob("*.py")):
        if "site-packages" in path.parts:
            continue
        try:
            src = path.read_text(encoding="utf-8")
            tree = ast.parse(src)
        except (SyntaxError, UnicodeDecodeError, ValueError):
            continue
        for node in ast.walk(tree):
            if isinstance(node, (ast.Module, ast.ClassDef, ast.FunctionDef, ast.AsyncFunctionDef)):
                d = ast.get_docstring(node)
                if d:
                    docs.append(d)
        block, last = [], -2
        try:
            for tok in tokenize.generate_tokens(io.StringIO(src).readline):
                if tok.type != tokenize.COMMENT:
                    continue
                text = tok.string.lstrip("#").strip()
                if tok.start[0] != last + 1 and block:
                    docs.append(" ".join(block))
                    block = []
                block.append(text)
                last = tok.start[0]
        except (tokenize.TokenError, SyntaxError):
            pass
        if block:
            docs.append(" ".join(block))
    paragraphs = [p.strip() for d in docs for p in d.split("\n\n")]
    return [p for p in paragraphs if any(c.isalnum() for c in p)]


def corpus():
    if CACHE.exists():
        return json.loads(CACHE.read_text())
    start = time.perf_counter()
    docs = extract_corpus()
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


def make_queries(tokens, rng, width):
    nonempty = [t for t in tokens if t]
    return [[rng.choice(rng.choice(nonempty)) for _ in range(width)] for _ in range(QUERIES)]


def qps(run, queries):
    for q in queries[:20]:
        run(q)
    start = time.perf_counter()
    for q in queries:
        run(q)
    return len(queries) / (time.perf_counter() - start)


# ---- engines -----------------------------------------------------------------------

def tarn_engine(root, texts):
    schema = tn.CollectionSchema("fts", fields=[tn.FieldSchema("body", tn.DataType.STRING)])
    col = tn.create_and_open(os.path.join(root, "tarn"), schema, durability_mode="manual")
    for i in range(0, len(texts), 20_000):
        col.insert([tn.Doc(str(j), fields={"body": texts[j]})
                    for j in range(i, min(len(texts), i + 20_000))])
    start = time.perf_counter()
    col.create_index("body", tn.FtsIndexParam(tokenizer_name="whitespace"))
    build = time.perf_counter() - start

    def search(terms):
        q = tn.Query("body", fts=tn.Fts(match_string=" ".join(terms)))
        return [(int(d.id), d.score) for d in col.query(q, topk=TOPK)]
    return build, search, col


def tantivy_engine(root, texts):
    import tantivy
    builder = tantivy.SchemaBuilder()
    builder.add_integer_field("id", stored=True, indexed=False, fast=False)
    builder.add_text_field("body", stored=False, tokenizer_name="whitespace")
    schema = builder.build()
    path = os.path.join(root, "tantivy")
    os.makedirs(path)
    start = time.perf_counter()
    index = tantivy.Index(schema, path=path)
    writer = index.writer(heap_size=256_000_000, num_threads=1)
    for j, text in enumerate(texts):
        writer.add_document(tantivy.Document(id=j, body=text))
    writer.commit()
    writer.wait_merging_threads()
    index.reload()
    build = time.perf_counter() - start
    searcher = index.searcher()

    def search(terms):
        clauses = [(tantivy.Occur.Should, tantivy.Query.term_query(schema, "body", t))
                   for t in terms]
        hits = searcher.search(tantivy.Query.boolean_query(clauses), TOPK).hits
        return [(searcher.doc(addr)["id"][0], score) for score, addr in hits]
    return build, search


def bm25s_engine(tokens):
    import bm25s
    start = time.perf_counter()
    retriever = bm25s.BM25(method="lucene", k1=1.2, b=0.75)
    retriever.index(tokens, show_progress=False)
    build = time.perf_counter() - start
    vocab = retriever.vocab_dict

    def search(terms):
        known = [t for t in terms if t in vocab]
        if not known:
            return []
        ids, scores = retriever.retrieve([known], k=TOPK, show_progress=False, n_threads=1)
        return [(int(i), float(s)) for i, s in zip(ids[0], scores[0]) if s > 0]
    return build, search


# ---- the formula -----------------------------------------------------------------

def formula_check(tokens, queries, search):
    """Largest relative score difference and top-10 agreement against BM25
    evaluated directly from the token lists."""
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
    for terms in queries:
        scores = {}
        for t in terms:
            plist = postings.get(t, {})
            df = len(plist)
            idf = math.log((n - df + 0.5) / (df + 0.5) + 1)
            for j, tf in plist.items():
                norm = 1.2 * (0.25 + 0.75 * lengths[j] / avgdl)
                scores[j] = scores.get(j, 0.0) + idf * tf * 2.2 / (tf + norm)
        want = sorted(scores.items(), key=lambda s: (-s[1], str(s[0])))[:TOPK]
        got = search(terms)
        for j, s in got:
            worst = max(worst, abs(s - scores[j]) / scores[j])
        same_top += [j for j, _ in got] == [j for j, _ in want]
    return worst, same_top


def main():
    docs = corpus()
    rng = random.Random(7)
    start = time.perf_counter()
    tokens = tarn_tokens(docs)
    print(f"{len(docs)} documents, {sum(map(len, tokens))} tokens "
          f"(tokenized in {time.perf_counter() - start:.1f} s)")
    texts = [" ".join(t) for t in tokens]
    queries = {1: make_queries(tokens, rng, 1), 3: make_queries(tokens, rng, 3)}

    root = tempfile.mkdtemp(prefix="tarn-bench-fts-")
    try:
        t_build, t_search, col = tarn_engine(root, texts)
        v_build, v_search = tantivy_engine(root, texts)
        b_build, b_search = bm25s_engine(tokens)
        builds = {"tarn": t_build, "tantivy": v_build, "bm25s": b_build}
        print(f"\nindex build (s): " + ", ".join(f"{k} {v:.2f}" for k, v in builds.items()))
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
            ratios += [ratio(f"fts {width}-term QPS tarn/tantivy", r["tarn"] / r["tantivy"], 0.5,
                             "higher"),
                       ratio(f"fts {width}-term QPS tarn/bm25s", r["tarn"] / r["bm25s"], 1.0,
                             "higher")]
        print(f"build time tarn/tantivy {t_build / v_build:.2f}, "
              f"tarn/bm25s {t_build / b_build:.2f} (goal: <= 2 and <= 1)")
        ratios += [ratio("fts build time tarn/tantivy", t_build / v_build, 2.0, "lower"),
                   ratio("fts build time tarn/bm25s", t_build / b_build, 1.0, "lower")]

        sample = queries[1][:50] + queries[3][:50]
        worst, same = formula_check(tokens, sample, t_search)
        print(f"\nBM25 against the formula over {len(sample)} queries: largest relative "
              f"difference {worst:.2e} (goal 1e-6); top {TOPK} identical in {same} of "
              f"{len(sample)}")

        # The same index over the raw text with the standard tokenizer.
        schema = tn.CollectionSchema("raw", fields=[tn.FieldSchema("body", tn.DataType.STRING)])
        raw = tn.create_and_open(os.path.join(root, "raw"), schema, durability_mode="manual")
        raw.insert([tn.Doc(str(j), fields={"body": d}) for j, d in enumerate(docs)])
        start = time.perf_counter()
        raw.create_index("body", tn.FtsIndexParam())
        print(f"tarn build over the raw text with the standard tokenizer: "
              f"{time.perf_counter() - start:.2f} s")
        record("fts", {"setting": f"{len(docs)} CPython stdlib docstring/comment paragraphs, "
                                  f"top {TOPK}, {QUERIES} queries per width, one at a time",
                       "ratios": ratios,
                       "build_seconds": builds,
                       "qps": {f"{w}-term": r for w, r in rows.items()},
                       "bm25_max_rel_diff": worst})
        del col, raw
    finally:
        for name in ("tarn", "raw"):
            try:
                tn.destroy(os.path.join(root, name))
            except (OSError, ValueError):
                pass
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
