#!/usr/bin/env bash
# Idempotent set-up of the benchmark peers that need an interpreter of their
# own: diskannpy publishes wheels for CPython 3.11 only, so it lives in
# build/venv-diskannpy (made again after `make clean`), under which
# bench/peers/diskannpy_runner.py runs. A second run installs nothing. Only
# `make bench` calls this; the tests never need it.
set -euo pipefail
cd "$(dirname "$0")/.."

VENV=build/venv-diskannpy
STAMPS=.stamps
REQS="diskannpy==0.7.0 numpy<2"
mkdir -p "$STAMPS"
stamp="$STAMPS/diskannpy-venv.$(echo "$REQS" | sha1sum | cut -c1-12)"
if [ -f "$stamp" ] && [ -x "$VENV/bin/python" ]; then
  exit 0
fi

find_python311() {
  local c
  # pyenv's own interpreters before its shims, which answer even when 3.11
  # is not selected; each candidate is asked for its version.
  for c in "${PYENV_ROOT:-$HOME/.pyenv}"/versions/3.11*/bin/python3.11 /usr/bin/python3.11 \
           /usr/local/bin/python3.11 "$(command -v python3.11 || true)"; do
    if [ -n "$c" ] && [ -x "$c" ] && "$c" -c 'import sys; assert sys.version_info[:2] == (3, 11)' 2>/dev/null; then
      echo "$c"
      return 0
    fi
  done
  return 1
}

if [ ! -x "$VENV/bin/python" ]; then
  PY=$(find_python311) || { echo "setup: no CPython 3.11 found; diskannpy rows will be skipped" >&2; exit 0; }
  echo "setup: creating $VENV with $PY"
  if ! "$PY" -m venv "$VENV" 2>/dev/null; then
    rm -rf "$VENV"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq && apt-get install -y -qq python3.11-venv >/dev/null
    "$PY" -m venv "$VENV"
  fi
fi
echo "setup: pip install $REQS into $VENV"
# shellcheck disable=SC2086  # the requirement list is split on purpose
"$VENV/bin/python" -m pip install -q --disable-pip-version-check $REQS
touch "$stamp"
