#!/usr/bin/env bash
# Idempotent set-up: Debian packages, a Python 3.13 virtual environment and
# the pip packages of the given requirement files. A second run installs
# nothing.
set -euo pipefail
cd "$(dirname "$0")/.."

VENV=.venv
STAMPS=.stamps
mkdir -p "$STAMPS"

# --clang (first argument): also clang and its compiler-rt, whose libFuzzer
# and sanitizer runtimes the fuzz targets link.
with_clang=0
if [ "${1:-}" = "--clang" ]; then
  with_clang=1
  shift
fi

apt_install() {
  echo "setup: installing Debian packages: $*"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq "$@" >/dev/null
}

apt_needed=()
# libicu-dev, libzstd-dev and pkg-config build the text analysis; unicode-data
# (the Unicode Character Database) and fortunes-zh (a Chinese corpus) serve
# only its tests.
# zlib1g-dev gives the CRC-32 of DiskANN file headers.
# clang-format checks the layout of the C++ sources (make format-check).
for pkg in g++ make libgtest-dev libfmt-dev libicu-dev libzstd-dev zlib1g-dev pkg-config \
           unicode-data fortunes-zh clang-format; do
  dpkg -s "$pkg" >/dev/null 2>&1 || apt_needed+=("$pkg")
done
if [ "$with_clang" = 1 ]; then
  dpkg -s clang >/dev/null 2>&1 || apt_needed+=(clang)
fi
if [ ${#apt_needed[@]} -gt 0 ]; then
  apt_install "${apt_needed[@]}"
fi
if [ "$with_clang" = 1 ]; then
  # Debian ships libFuzzer in the runtime package of the default clang's
  # major version (libclang-rt-14-dev for clang 14).
  major=$(clang --version | sed -n 's/.*clang version \([0-9]*\).*/\1/p' | head -n1)
  rt="libclang-rt-${major}-dev"
  dpkg -s "$rt" >/dev/null 2>&1 || apt_install "$rt"
fi

find_python() {
  local c
  for c in "$(command -v python3.13 || true)" /usr/bin/python3.13 /usr/local/bin/python3.13 \
           "${PYENV_ROOT:-$HOME/.pyenv}"/versions/3.13*/bin/python3.13; do
    # pyenv shims answer even when 3.13 is not selected; ask the binary itself.
    if [ -n "$c" ] && [ -x "$c" ] && "$c" -c 'import sys; assert sys.version_info[:2] == (3, 13)' 2>/dev/null; then
      echo "$c"
      return 0
    fi
  done
  return 1
}

if [ ! -x "$VENV/bin/python" ]; then
  PY=$(find_python) || { echo "setup: no CPython 3.13 found" >&2; exit 1; }
  echo "setup: creating $VENV with $PY"
  if ! "$PY" -m venv "$VENV" 2>/dev/null; then
    rm -rf "$VENV"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq && apt-get install -y -qq python3.13-venv >/dev/null
    "$PY" -m venv "$VENV"
  fi
fi

for req in "$@"; do
  stamp="$STAMPS/$(basename "$req").$(sha1sum "$req" | cut -c1-12)"
  if [ ! -f "$stamp" ]; then
    echo "setup: pip install -r $req"
    "$VENV/bin/python" -m pip install -q --disable-pip-version-check -r "$req"
    touch "$stamp"
  fi
done
