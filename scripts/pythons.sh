#!/usr/bin/env bash
# The CPythons this machine has that the package declares (requires-python in
# python/korvex/pyproject.toml), and a venv for each to build and test in.
#
#   scripts/pythons.sh list [MIN]   one line "X.Y path" per declared CPython found, oldest first;
#                                   with MIN (say 3.12) only those at or above it. Why a candidate
#                                   was passed over goes to standard error.
#   scripts/pythons.sh newest MIN   the path of the newest found at or above MIN; nothing when none
#   scripts/pythons.sh venv PATH    makes or updates build/venv-pyX.Y from that interpreter, with the
#                                   build tools and test tools pinned as scripts/install-deps.sh pins
#                                   them and the newest NumPy and Gymnasium pip gives it; prints the
#                                   venv's python
#   scripts/pythons.sh versions PY  "Python X.Y.Z, Gymnasium A, NumPy B" of that interpreter
#
# Where it looks, per minor version: pyenv's versions (`pyenv root`, else
# $PYENV_ROOT, else ~/.pyenv; the newest patch release first), then
# python3.N in /usr/local/bin, /usr/bin and on PATH. pyenv's shims are passed
# over: one runs only with PYENV_VERSION set. A candidate counts only when it
# runs, is CPython with the GIL (the free-threaded build has an ABI of its
# own), and has its headers and its venv module.
set -euo pipefail

ROOT="$(cd "$(dirname "$0")/.." && pwd)"
# The declared versions: from requires-python's lower bound up to the newest
# minor version anyone could have installed.
MIN_MINOR="$(sed -n 's/^requires-python *= *">= *3\.\([0-9][0-9]*\)".*/\1/p' "$ROOT/python/korvex/pyproject.toml")"
if [ -z "$MIN_MINOR" ]; then
  echo "pythons: cannot read requires-python (\">=3.N\") from python/korvex/pyproject.toml" >&2
  exit 2
fi
MAX_MINOR=29

pyenv_root() {
  local r=""
  if command -v pyenv >/dev/null 2>&1; then r="$(pyenv root 2>/dev/null || true)"; fi
  if [ -z "$r" ]; then r="${PYENV_ROOT:-$HOME/.pyenv}"; fi
  printf '%s\n' "$r"
}

# Why the interpreter cannot serve as Python 3.<minor>, or nothing when it can.
unusable() {
  local py="$1" minor="$2" out
  if [ ! -x "$py" ]; then echo "not executable"; return; fi
  out="$(env -u PYENV_VERSION timeout 30 "$py" -c '
import os, sys, sysconfig
problems = []
if sys.implementation.name != "cpython": problems.append("not CPython")
if sysconfig.get_config_var("Py_GIL_DISABLED"): problems.append("free-threaded")
if not os.path.isfile(os.path.join(sysconfig.get_paths()["include"], "Python.h")): problems.append("no Python.h")
try:
    import ensurepip, venv
except ImportError:
    problems.append("no venv module")
print("%d.%d" % sys.version_info[:2], ", ".join(problems), sep="|")' </dev/null 2>/dev/null)" \
    || { echo "does not run"; return; }
  local version="${out%%|*}" problems="${out#*|}"
  if [ "$version" != "3.$minor" ]; then echo "is Python $version"; return; fi
  if [ -n "$problems" ]; then echo "$problems"; fi
}

candidates() {
  local minor="$1" root dir p
  root="$(pyenv_root)"
  if [ -d "$root/versions" ]; then
    # Release versions only (3.13.0, not 3.13.0t or 3.13-dev), newest patch first.
    for dir in $(ls -1 "$root/versions" 2>/dev/null | grep -E "^3\.$minor\.[0-9]+$" | sort -rV); do
      echo "$root/versions/$dir/bin/python3.$minor"
    done
  fi
  echo "/usr/local/bin/python3.$minor"
  echo "/usr/bin/python3.$minor"
  local IFS=:
  for dir in $PATH; do
    p="$dir/python3.$minor"
    case "$p" in */shims/*) continue ;; esac
    [ -x "$p" ] && echo "$p"
  done
  return 0
}

find_one() {
  local minor="$1" c why real
  local -A seen=()
  while read -r c; do
    [ -e "$c" ] || continue
    real="$(readlink -f "$c")"
    [ -n "${seen[$real]:-}" ] && continue
    seen[$real]=1
    why="$(unusable "$c" "$minor")"
    if [ -z "$why" ]; then echo "$c"; return 0; fi
    echo "pythons: passed over $c: $why" >&2
  done < <(candidates "$minor")
  return 1
}

list() {
  local min="${1:-3.$MIN_MINOR}" from minor py
  from="${min#3.}"
  if [ "$from" -lt "$MIN_MINOR" ]; then from="$MIN_MINOR"; fi
  for ((minor = from; minor <= MAX_MINOR; minor++)); do
    if py="$(find_one "$minor")"; then echo "3.$minor $py"; fi
  done
}

venv() {
  local py="$1" version dir vpy
  version="$(env -u PYENV_VERSION "$py" -c 'import sys; print("%d.%d" % sys.version_info[:2])')"
  dir="$ROOT/build/venv-py$version"
  vpy="$dir/bin/python"
  # A venv whose interpreter went away (a pyenv version removed) is made anew.
  if [ -e "$vpy" ] && ! "$vpy" -c '' 2>/dev/null; then rm -rf "$dir"; fi
  if [ ! -x "$vpy" ]; then
    env -u PYENV_VERSION "$py" -m venv "$dir" >&2
    "$vpy" -m pip install -q --upgrade pip >&2
  fi
  local pinned=()
  mapfile -t pinned < <("$ROOT/scripts/install-deps.sh" --pip-list test | grep -viE '^(numpy|gymnasium)==')
  "$vpy" -m pip install -q "${pinned[@]}" >&2
  # What a user's `pip install` brings: the newest for this Python, checked on every run.
  "$vpy" -m pip install -q --upgrade numpy gymnasium >&2
  echo "$vpy"
}

versions() {
  "$1" -c '
import platform
from importlib.metadata import version
print("Python %s, Gymnasium %s, NumPy %s" % (platform.python_version(), version("gymnasium"), version("numpy")))'
}

case "${1:-}" in
  list) shift; list "$@" ;;
  newest) shift; list "${1:?newest needs MIN}" | tail -n 1 | cut -d' ' -f2- ;;
  venv) shift; venv "${1:?venv needs an interpreter}" ;;
  versions) shift; versions "${1:?versions needs an interpreter}" ;;
  *) echo "usage: scripts/pythons.sh list [MIN] | newest MIN | venv PYTHON | versions PYTHON" >&2; exit 2 ;;
esac
