#!/usr/bin/env bash
# Installs the system and Python packages korvex builds and tests with.
# Idempotent: a package already present is skipped, so a second run takes seconds.
set -euo pipefail

APT_PACKAGES=(
  build-essential g++ ninja-build ccache pkg-config
  dpkg-dev xz-utils   # fetch-protobuf.sh: apt-get source of the private protobuf runtime of the Python extension
  libgrpc++-dev protobuf-compiler-grpc libprotobuf-dev protobuf-compiler libabsl-dev
  libasio-dev libfmt-dev libspdlog-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libpng-dev libjpeg62-turbo-dev libssl-dev libexpected-dev
  librav1e-dev
  libcurl4-openssl-dev libtomlplusplus-dev libsecret-1-dev   # the command-line client: HTTP, config.toml, keychain
  libcli11-dev   # the command-line client: the command tree and its parser
  libcpp-httplib-dev   # loopback stand-in servers in HTTP tests
  gnome-keyring   # a real Secret Service for the keychain test, under dbus-run-session
  ffmpeg   # ffprobe and ffmpeg check the recorder's MP4 files in tests and benchmarks
  libcpp-httplib-dev   # the viewer's local web page
  chromium             # loads the viewer's web page in the browser test
  tmux                 # gives the terminal viewer a real terminal in its test
  docker.io debootstrap   # the sandbox test: a real Docker, and its Debian base image made here
)

PIP_PACKAGES=(
  "cmake==4.5.1"
  "scikit-build-core==1.2.0"
  "nanobind==2.10.2"
  "numpy==2.4.6"
  "gymnasium==1.2.2"
  "pytest==9.0.3"
  "grpcio==1.76.0"
  "grpcio-tools==1.76.0"
  "protobuf==6.33.6"   # runtime of the stubs grpcio-tools generates for the interop tests
)

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

missing=()
for p in "${APT_PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if [ "${#missing[@]}" -gt 0 ]; then
  echo "install-deps: apt packages: ${missing[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

PY="${PYTHON:-python3}"
pip_missing=()
for spec in "${PIP_PACKAGES[@]}"; do
  name="${spec%%==*}"; want="${spec##*==}"
  have="$("$PY" -m pip show "$name" 2>/dev/null | awk '/^Version:/{print $2}' || true)"
  if [ "$have" != "$want" ]; then pip_missing+=("$spec"); fi
done
if [ "${#pip_missing[@]}" -gt 0 ]; then
  echo "install-deps: pip packages: ${pip_missing[*]}"
  "$PY" -m pip install -q "${pip_missing[@]}"
fi
"$(dirname "$0")/fetch-protobuf.sh"
echo "install-deps: all present"
