"""Chinese word segmentation throughput: tarn's segmenter against
jieba.cut(HMM=False) (accurate mode without unknown-word recognition), on the
same text with the same dictionary, in one run.

The text is Debian's fortunes-zh corpus (about 2.2 MB of UTF-8). tarn's side
runs in tarn_text_tool, the developer tool built with the module; its figure
excludes process start and reading the input. Both sides report the one-off
cost of building the segmenter from the built-in dictionary separately.
"""
import json
import logging
import pathlib
import subprocess
import sys
import time

import jieba

ROOT = pathlib.Path(__file__).resolve().parent.parent
CORPUS = [pathlib.Path("/usr/share/games/fortunes") / name
          for name in ("chinese", "tang300", "song100")]
REPEAT = 3


def tool():
    # The module's own build (Release) first; `make bench` has just made it.
    candidates = [ROOT / "build/py/tarn_text_tool",
                  *sorted(ROOT.glob("build/*/tarn_text_tool"), key=lambda p: -p.stat().st_mtime)]
    for candidate in candidates:
        if candidate.exists():
            return candidate
    sys.exit("tarn_text_tool is not built; run `make build`")


def tarn_run(data):
    out = subprocess.run([str(tool()), "bench-cut", "--repeat", str(REPEAT)], input=data,
                         capture_output=True, check=True).stdout
    r = json.loads(out)
    return r["seconds"] / REPEAT, r["load_seconds"], r["segments"]


def jieba_run(text):
    jieba.setLogLevel(logging.ERROR)
    tokenizer = jieba.Tokenizer()
    start = time.perf_counter()
    tokenizer.initialize()  # from its cache file when one exists
    load = time.perf_counter() - start
    best = float("inf")
    for _ in range(2):
        start = time.perf_counter()
        segments = sum(1 for _ in tokenizer.cut(text, HMM=False))
        best = min(best, time.perf_counter() - start)
    return best, load, segments


def main():
    missing = [str(p) for p in CORPUS if not p.exists()]
    if missing:
        sys.exit(f"corpus missing ({', '.join(missing)}); install Debian's fortunes-zh")
    text = "".join(p.read_text(encoding="utf-8") for p in CORPUS)
    data = text.encode("utf-8")
    mb = len(data) / 1e6
    t_seconds, t_load, t_segments = tarn_run(data)
    j_seconds, j_load, j_segments = jieba_run(text)
    if t_segments != j_segments:
        sys.exit(f"segment counts differ: tarn {t_segments}, jieba {j_segments}")
    print(f"corpus: {mb:.2f} MB, {t_segments} segments")
    print(f"{'':24}{'tarn':>12}{'jieba':>12}{'ratio':>10}")
    t_rate, j_rate = mb / t_seconds, mb / j_seconds
    print(f"{'cut throughput (MB/s)':24}{t_rate:12.2f}{j_rate:12.2f}{t_rate / j_rate:9.1f}x")
    print(f"{'dictionary load (s)':24}{t_load:12.3f}{j_load:12.3f}{j_load / t_load:9.1f}x")


if __name__ == "__main__":
    main()
