#!/usr/bin/env python3
"""Regenerates src/core/text/dict/jieba_dict.txt.zst, the built-in dictionary
of the Chinese word segmenter, from the dict.txt of the jieba package on PyPI
(MIT licence; the licence text is kept beside the compressed file).

Usage: tools/make_jieba_dict.py [--check]

It fetches the pinned source distribution with pip, takes jieba/dict.txt out
of it unchanged and compresses it with Debian's zstd command at level 19.
With --check it only verifies that the committed file still decompresses to
exactly that dict.txt, and exits non-zero when it does not.
"""
import argparse
import hashlib
import pathlib
import subprocess
import sys
import tarfile
import tempfile

VERSION = "0.42.1"
MEMBER = f"jieba-{VERSION}/jieba/dict.txt"
ROOT = pathlib.Path(__file__).resolve().parent.parent
TARGET = ROOT / "src/core/text/dict/jieba_dict.txt.zst"


def fetch_dict(workdir):
    subprocess.run(
        [sys.executable, "-m", "pip", "download", "-q", "--disable-pip-version-check",
         "--no-deps", "--no-binary", ":all:", f"jieba=={VERSION}", "-d", workdir],
        check=True)
    sdist = pathlib.Path(workdir) / f"jieba-{VERSION}.tar.gz"
    with tarfile.open(sdist) as tar:
        return tar.extractfile(MEMBER).read()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--check", action="store_true",
                        help="verify the committed file instead of rewriting it")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as workdir:
        raw = fetch_dict(workdir)
        plain = pathlib.Path(workdir) / "dict.txt"
        plain.write_bytes(raw)
        # From a file, zstd records the content size in the frame header.
        packed = subprocess.run(["zstd", "-19", "-q", "-c", "--no-progress", str(plain)],
                                check=True, capture_output=True).stdout
    if args.check:
        unpacked = subprocess.run(["zstd", "-d", "-q", "-c", str(TARGET)],
                                  check=True, capture_output=True).stdout
        same = unpacked == raw
        print(f"{TARGET.relative_to(ROOT)}: {'up to date' if same else 'differs from dict.txt'}")
        return 0 if same else 1
    TARGET.write_bytes(packed)
    print(f"wrote {TARGET.relative_to(ROOT)}: {len(raw)} bytes -> {len(packed)} bytes, "
          f"dict.txt sha256 {hashlib.sha256(raw).hexdigest()}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
