#!/usr/bin/env bash
# Builds and tests the Python package under the CPythons scripts/pythons.sh
# finds: the Makefile's wheel, test-python-newest and test-pythons targets.
#
#   scripts/python-runs.sh wheels      the release wheels: one per version below 3.12, one stable-ABI
#                                      (cp312-abi3) wheel built under the newest 3.12 or later; each
#                                      repaired with auditwheel into $WHEEL_DIR (WHEELS_FOR=tested:
#                                      $PYTHON's and the stable-ABI one only)
#   scripts/python-runs.sh test-newest the whole Python suite under the newest CPython 3.12 or later,
#                                      with the stable-ABI build and the test hooks (make test)
#   scripts/python-runs.sh test-all    the whole Python suite under every declared CPython found
#                                      (TEST_PYTHONS="3.10 3.12": only those; the stable-ABI build is
#                                      still made under the newest found)
#
# $PYTHON (the Makefile's) is the interpreter whose packages scripts/install-deps.sh pins: its
# version is built and tested with it, as `make test-python` does, and not again in a venv. Every
# other version gets build/venv-pyX.Y (scripts/pythons.sh venv) with the newest NumPy and
# Gymnasium. The stable-ABI extension is built once, under the newest version, and that one wheel
# serves 3.12 and every later version: one build folder (build/py-cp312-abi3-*) is kept warm
# instead of being rebuilt for each interpreter.
#
# The build settings are the Makefile's: $PY_BUILD_OPTS plus the folder of the test-only
# extension, which is the same for a version's test build and its release wheel, so that one
# after the other only links and packs.
set -euo pipefail

cd "$(dirname "$0")/.."
ROOT="$PWD"
: "${PYTHON:=python3}" "${JOBS:=$(nproc)}"
: "${PY_BUILD_OPTS:?set by the Makefile}" "${PY_TESTING_DIR:=$ROOT/build/py-testing}"
: "${WHEEL_DIR:=python/korvex/dist}" "${WHEEL_TOOLS_VENV:=build/wheel-tools}" "${WHEEL_TOOLS:?set by the Makefile}"
PY_PROJECT=./python/korvex
# "tested": only the wheels of the Pythons `make test` runs ($PYTHON's and the stable-ABI one).
: "${WHEELS_FOR:=all}"
ABI3_MIN=3.12
ABI3_TESTING_DIR="$ROOT/build/py-testing-abi3"

read -r -a BUILD_OPTS <<<"$PY_BUILD_OPTS"
read -r -a TOOLS <<<"$WHEEL_TOOLS"
SYSTEM_VERSION="$("$PYTHON" -c 'import sys; print("%d.%d" % sys.version_info[:2])')"
# The interpreter itself, not a launcher in front of it (pyenv's shim).
SYSTEM_PY="$("$PYTHON" -c 'import sys; print(sys.executable)')"

at_least() {  # at_least 3.13 3.12: the first version is the second or later
  [ "$(printf '%s\n%s\n' "$2" "$1" | sort -V | head -n 1)" = "$2" ]
}

# "testing-dir" of a version's build: the system's, the stable ABI's, or one of its own.
testing_dir() {
  if [ "$1" = "$SYSTEM_VERSION" ]; then echo "$PY_TESTING_DIR"
  elif at_least "$1" "$ABI3_MIN"; then echo "$ABI3_TESTING_DIR"
  else echo "$ROOT/build/py-testing-py$1"; fi
}

pip_build() {  # pip_build PYTHON TESTING_DIR pip-arguments...
  local py="$1" dir="$2"
  shift 2
  CMAKE_BUILD_PARALLEL_LEVEL="$JOBS" PIP_BREAK_SYSTEM_PACKAGES=1 "$py" -m pip "$@" "${BUILD_OPTS[@]}" \
    "--config-settings=cmake.define.KORVEX_PY_TESTING_DIR=$dir" "$PY_PROJECT"
}

# The interpreter that builds and runs a version: $PYTHON for its own version, else the venv's.
interpreter_for() {
  local version="$1" path="$2"
  if [ "$version" = "$SYSTEM_VERSION" ]; then echo "$SYSTEM_PY"; else scripts/pythons.sh venv "$path"; fi
}

wheels() {
  local found version path py newest="" newest_py=""
  found="$(scripts/pythons.sh list)"
  rm -rf build/wheel-unrepaired && mkdir -p build/wheel-unrepaired
  rm -f "$WHEEL_DIR"/korvex-*.whl
  # $PYTHON's own version is built even where the search does not find it (a
  # python3 elsewhere than the places searched).
  if ! grep -q "^$SYSTEM_VERSION " <<<"$found"; then found="$(printf '%s\n%s' "$SYSTEM_VERSION $SYSTEM_PY" "$found")"; fi
  while read -r version path; do
    [ -n "$version" ] || continue
    if at_least "$version" "$ABI3_MIN"; then newest="$version" newest_py="$path"; continue; fi
    if [ "$WHEELS_FOR" = tested ] && [ "$version" != "$SYSTEM_VERSION" ]; then
      echo "make wheel: no cp${version/./} wheel (only the wheels of the Pythons make test runs)"
      continue
    fi
    py="$(interpreter_for "$version" "$path")"
    echo "make wheel: cp${version/./} wheel with $py"
    pip_build "$py" "$(testing_dir "$version")" wheel -w build/wheel-unrepaired
  done <<<"$found"
  if [ -n "$newest" ]; then
    py="$(interpreter_for "$newest" "$newest_py")"
    echo "make wheel: cp312-abi3 wheel (Python 3.12 and later) with $py"
    pip_build "$py" "$(testing_dir "$newest")" wheel -w build/wheel-unrepaired
  else
    echo "make wheel: no CPython $ABI3_MIN or later found on this machine: no cp312-abi3 wheel"
  fi
  if [ ! -x "$WHEEL_TOOLS_VENV/bin/auditwheel" ]; then
    "$PYTHON" -m venv "$WHEEL_TOOLS_VENV" && "$WHEEL_TOOLS_VENV/bin/python" -m pip install -q "${TOOLS[@]}"
  fi
  PATH="$ROOT/$WHEEL_TOOLS_VENV/bin:$PATH" "$WHEEL_TOOLS_VENV/bin/auditwheel" repair -w "$WHEEL_DIR" \
    build/wheel-unrepaired/korvex-*.whl
  echo "make wheel: in $WHEEL_DIR:"
  ls -1 "$WHEEL_DIR" | grep '^korvex-.*\.whl$' | sed 's/^/  /'
}

SUMMARY=()
FAILED=0

# Runs the suite; records "Python X (build), Gymnasium A, NumPy B: <pytest's last line>".
run_suite() {
  local py="$1" dir="$2" build="$3" log rc
  local what
  what="$(scripts/pythons.sh versions "$py") ($build)"
  echo "=== Python suite: $what"
  log="$(mktemp)"
  set +e
  PYTHONPATH="$dir${PYTHONPATH:+:$PYTHONPATH}" "$py" -m pytest -q tests/python 2>&1 | tee "$log"
  rc="${PIPESTATUS[0]}"
  set -e
  SUMMARY+=("$what: $({ grep -E '(passed|failed|error)' "$log" || echo "no pytest summary"; } | tail -n 1 | tr -d '=' | sed 's/^ *//; s/ *$//') (exit $rc)")
  rm -f "$log"
  if [ "$rc" -ne 0 ]; then FAILED=1; fi
}

# The stable-ABI wheel with the test hooks, built under the newest version
# and installed as it is into each venv of 3.12 or later.
ABI3_TEST_WHEEL=""
build_abi3_test_wheel() {
  if [ -n "$ABI3_TEST_WHEEL" ]; then return; fi
  rm -rf build/wheel-test-abi3
  echo "=== stable-ABI build with the test hooks, under $NEWEST_PY"
  pip_build "$NEWEST_PY" "$ABI3_TESTING_DIR" wheel -w build/wheel-test-abi3
  ABI3_TEST_WHEEL="$(ls build/wheel-test-abi3/korvex-*-abi3-*.whl)"
}

test_version() {
  local version="$1" path="$2" py build wheel
  if [ "$version" = "$SYSTEM_VERSION" ]; then
    py="$SYSTEM_PY"
    pip_build "$py" "$PY_TESTING_DIR" install
    build="$PYTHON with the pinned packages"
  else
    py="$(scripts/pythons.sh venv "$path")"
    if at_least "$version" "$ABI3_MIN"; then
      build_abi3_test_wheel
      "$py" -m pip install -q --no-deps --force-reinstall "$ABI3_TEST_WHEEL"
    else
      pip_build "$py" "$(testing_dir "$version")" install
    fi
  fi
  if "$py" -c 'import sys, korvex._korvex as m; sys.exit(0 if m.__file__.endswith(".abi3.so") else 1)'; then
    build="${build:+$build, }stable ABI, _korvex.abi3.so"
  else
    build="${build:+$build, }version-specific build"
  fi
  run_suite "$py" "$(testing_dir "$version")" "$build"
}

summary() {
  echo "=== Python suites run:"
  local line
  for line in "${SUMMARY[@]}"; do echo "  $line"; done
}

# Of the "X.Y path" lines given, the newest at or above 3.12, or nothing.
NEWEST_PY=""
find_newest() {
  awk -v min="$ABI3_MIN" '{ split($1, v, "."); split(min, m, ".")
    if (v[1] > m[1] || (v[1] == m[1] && v[2] >= m[2])) line = $0 } END { print line }' <<<"$1"
}

NONE_FOUND="No CPython $ABI3_MIN or later found on this machine (pyenv's versions, python3.N in /usr/local/bin, /usr/bin and on PATH): the stable-ABI build was not tested"

# The newest at or above 3.12, unless it is $PYTHON's own version (whose run is then the stable-ABI one).
test_newest() {
  local newest
  newest="$(find_newest "$(scripts/pythons.sh list "$ABI3_MIN")")"
  if [ -z "$newest" ]; then
    echo "=== $NONE_FOUND"
    SUMMARY+=("$NONE_FOUND")
  elif [ "${newest%% *}" = "$SYSTEM_VERSION" ]; then
    SUMMARY+=("$PYTHON is Python $SYSTEM_VERSION: its run was the stable-ABI one")
  else
    NEWEST_PY="$(interpreter_for "${newest%% *}" "${newest#* }")"
    test_version "${newest%% *}" "${newest#* }"
  fi
}

case "${1:-}" in
  wheels) wheels ;;
  test-ci)
    # $PYTHON with its pinned packages, then the newest 3.12 or later with what pip gives it.
    test_version "$SYSTEM_VERSION" "$SYSTEM_PY"
    test_newest
    summary
    exit "$FAILED"
    ;;
  test-newest)
    test_newest
    summary
    exit "$FAILED"
    ;;
  test-all)
    found="$(scripts/pythons.sh list)"
    if ! grep -q "^$SYSTEM_VERSION " <<<"$found"; then
      found="$(printf '%s\n%s' "$SYSTEM_VERSION $SYSTEM_PY" "$found" | sort -V)"
    fi
    echo "=== Declared CPythons found: $(cut -d' ' -f1 <<<"$found" | tr '\n' ' ')"
    newest="$(find_newest "$found")"
    if [ -n "$newest" ]; then NEWEST_PY="$(interpreter_for "${newest%% *}" "${newest#* }")"; fi
    while read -r version path; do
      [ -n "$version" ] || continue
      if [ -n "${TEST_PYTHONS:-}" ] && [[ " $TEST_PYTHONS " != *" $version "* ]]; then
        continue
      fi
      test_version "$version" "$path"
    done <<<"$found"
    if [ -z "$newest" ]; then echo "=== $NONE_FOUND"; SUMMARY+=("$NONE_FOUND"); fi
    summary
    exit "$FAILED"
    ;;
  *) echo "usage: scripts/python-runs.sh wheels | test-ci | test-newest | test-all" >&2; exit 2 ;;
esac
