#!/usr/bin/env bash
# Installs the system and Python packages korvex needs, for the purposes named:
#   build  the _korvex extension and examples/evaluate.py (make demo, make python)
#   wheel  build, and the venv module the wheel's repair tools run in (make wheel)
#   test   wheel, and every tool the C++ and Python tests use (make test, .ci/run)
#   bench  wheel, and the C++ benchmarks' library and ffmpeg (make bench; the
#          Python peers it compares with go into build/bench-venv)
# With no purpose named, all of them. Idempotent: a package already present is
# skipped, so a second run takes seconds.
#
# Usage: scripts/install-deps.sh [build|wheel|test|bench ...]
#        scripts/install-deps.sh --pip-list [purpose ...]   prints the pip packages, one a line, and
#                                                           installs nothing (scripts/pythons.sh's venvs)
set -euo pipefail

# What building the extension needs: compiler and build tools, the libraries
# the extension links (it carries the whole stack: transport, runtime,
# adapters, viewer and recorder, sandbox, command-line client) and the build
# backend.
APT_BUILD=(
  build-essential g++ ninja-build pkg-config
  dpkg-dev xz-utils   # fetch-protobuf.sh: apt-get source of the private protobuf runtime of the Python extension
  libgrpc++-dev protobuf-compiler-grpc libprotobuf-dev protobuf-compiler libabsl-dev
  libasio-dev libfmt-dev libspdlog-dev
  libpng-dev libjpeg62-turbo-dev libssl-dev libexpected-dev
  libsvtav1enc-dev   # the recorder's AV1 encoder (SVT-AV1)
  librav1e-dev   # the recorder's AV1 encoder for frames below SVT-AV1's 64x64
  libcpp-httplib-dev   # the viewer's local web page; loopback stand-in servers in HTTP tests
  libcurl4-openssl-dev libtomlplusplus-dev libsecret-1-dev   # the command-line client: HTTP, config.toml, keychain
  libcli11-dev   # the command-line client: the command tree and its parser
)
PIP_BUILD=(
  "cmake==4.5.1"
  "scikit-build-core==1.2.0"
  "nanobind==2.10.2"
  "numpy==2.4.6"
  "gymnasium==1.2.2"
)

APT_TEST=(
  ccache   # the C++ test build is rebuilt often
  libgtest-dev libgmock-dev
  gnome-keyring   # a real Secret Service for the keychain test
  ffmpeg   # ffprobe and ffmpeg check the recorder's MP4 files
  chromium   # loads the viewer's web page in the browser test
  tmux   # gives the terminal viewer a real terminal in its test
  docker.io debootstrap   # the sandbox test: a real Docker, and its Debian base image made here
  iproute2   # ip and ss: the zoned-address tests' network namespaces and listeners
)
PIP_TEST=(
  "pytest==9.0.3"
  "grpcio==1.76.0"
  "grpcio-tools==1.76.0"
  "protobuf==6.33.6"   # runtime of the stubs grpcio-tools generates for the interop tests
)

APT_BENCH=(
  libbenchmark-dev
  ffmpeg   # the recorder's benchmark compares with ffmpeg's AV1 encoder
)

pip_list_only=0
if [ "${1:-}" = "--pip-list" ]; then pip_list_only=1; shift; fi
want_wheel=0 want_test=0 want_bench=0
if [ "$#" -eq 0 ]; then set -- build wheel test bench; fi
for purpose in "$@"; do
  case "$purpose" in
    build) ;;
    wheel) want_wheel=1 ;;
    test) want_test=1 want_wheel=1 ;;
    bench) want_bench=1 want_wheel=1 ;;
    *) echo "install-deps: unknown purpose '$purpose' (build, wheel, test or bench)" >&2; exit 2 ;;
  esac
done

apt_packages=("${APT_BUILD[@]}")
pip_packages=("${PIP_BUILD[@]}")
if [ "$want_test" = 1 ]; then apt_packages+=("${APT_TEST[@]}"); pip_packages+=("${PIP_TEST[@]}"); fi
if [ "$want_bench" = 1 ]; then apt_packages+=("${APT_BENCH[@]}"); fi
if [ "$pip_list_only" = 1 ]; then printf '%s\n' "${pip_packages[@]}"; exit 0; fi

PY="${PYTHON:-python3}"
if ! command -v "$PY" >/dev/null; then
  echo "install-deps: no $PY; install Python 3.10 or later with pip" >&2
  exit 1
fi
{ read -r PY_VERSION; read -r PY_INCLUDE; read -r PY_REAL; } < <("$PY" -c '
import os, sys, sysconfig
print("%d.%d" % sys.version_info[:2], sysconfig.get_paths()["include"], os.path.realpath(sys.executable), sep="\n")')
# The interpreter's own headers and venv module. A Python from Debian's
# packages ships them in packages of their own; any other Python (pyenv, a
# source build) carries them itself.
debian_python=0
if dpkg-query -S "$PY_REAL" >/dev/null 2>&1; then debian_python=1; fi
python_parts=()
if [ ! -f "$PY_INCLUDE/Python.h" ]; then python_parts+=("python$PY_VERSION-dev"); fi
if [ "$want_wheel" = 1 ] && ! "$PY" -c 'import ensurepip, venv' 2>/dev/null; then
  python_parts+=("python$PY_VERSION-venv")
fi
if [ "${#python_parts[@]}" -gt 0 ]; then
  if [ "$debian_python" = 0 ]; then
    echo "install-deps: $PY_REAL lacks its headers or venv module (${python_parts[*]}) and is not Debian's; reinstall it complete" >&2
    exit 1
  fi
  apt_packages+=("${python_parts[@]}")
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

missing=()
for p in "${apt_packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    case " ${missing[*]} " in *" $p "*) ;; *) missing+=("$p") ;; esac
  fi
done
if [ "${#missing[@]}" -gt 0 ]; then
  echo "install-deps: apt packages: ${missing[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
if [ ! -f "$PY_INCLUDE/Python.h" ]; then
  echo "install-deps: no Python.h in $PY_INCLUDE after installing python$PY_VERSION-dev" >&2
  exit 1
fi

pip_missing=()
for spec in "${pip_packages[@]}"; do
  name="${spec%%==*}"; want="${spec##*==}"
  have="$("$PY" -m pip show "$name" 2>/dev/null | awk '/^Version:/{print $2}' || true)"
  if [ "$have" != "$want" ]; then pip_missing+=("$spec"); fi
done
if [ "${#pip_missing[@]}" -gt 0 ]; then
  echo "install-deps: pip packages: ${pip_missing[*]}"
  # Debian's Python refuses pip installs outside a venv (PEP 668). Its pip
  # installs into /usr/local (or ~/.local) and never removes the files apt owns
  # in /usr/lib, so apt's packages stay whole. On a Python without that marker
  # the variable does nothing.
  PIP_BREAK_SYSTEM_PACKAGES=1 "$PY" -m pip install -q "${pip_missing[@]}"
fi
"$(dirname "$0")/fetch-protobuf.sh"
echo "install-deps: all present"
