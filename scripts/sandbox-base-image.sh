#!/usr/bin/env bash
# Makes the Debian 12 base image the sandbox tests build their images from,
# and prints its tag. Nothing is pulled from an image registry: the root file
# system is made with debootstrap from the Debian archive apt on this machine
# already uses, with Python 3.11, pip and venv, and imported into Docker.
#
# The image trusts the same certificate authorities as this machine, and its
# pip uses this machine's package index, so pip inside a container reaches
# the index the way the host does (a TLS-inspecting path included). The CA
# bundle and the index address go into the image; proxy settings and
# credentials never do.
#
# The tag names the Python version (the sandbox reads it from there) and a
# hash of everything that shapes the image, so an unchanged machine reuses
# the image and a changed CA bundle or index gives a new one.
#
# Usage: scripts/sandbox-base-image.sh [tag-prefix]   (root, docker running)
set -euo pipefail

PREFIX="${1:-korvex-sandbox-base/debian12-python3.11}"
SUITE=bookworm
PACKAGES=python3,python3-pip,python3-venv,python-is-python3,ca-certificates
PY="${PYTHON:-python3}"
SELF="$(readlink -f "$0")"

# The CA bundle pip on this machine verifies the index with: pip's own
# setting first, then the standard variables, then Debian's bundle.
ca_bundle="${PIP_CERT:-}"
if [ -z "$ca_bundle" ]; then ca_bundle="$("$PY" -m pip config get global.cert 2>/dev/null || true)"; fi
if [ -z "$ca_bundle" ]; then ca_bundle="${SSL_CERT_FILE:-${REQUESTS_CA_BUNDLE:-/etc/ssl/certs/ca-certificates.crt}}"; fi
if [ ! -f "$ca_bundle" ]; then
  echo "sandbox-base-image: CA bundle $ca_bundle not found" >&2
  exit 1
fi
# The package index, when this machine names one; a local file index does
# not exist inside the image and is left out.
index_url="${PIP_INDEX_URL:-}"
if [ -z "$index_url" ]; then index_url="$("$PY" -m pip config get global.index-url 2>/dev/null || true)"; fi
case "$index_url" in file:*) index_url="" ;; esac
# An address with a user or token in it would put that secret into a layer.
case "$index_url" in *://*@*)
  echo "sandbox-base-image: the package index address carries credentials; the image keeps pip's default index" >&2
  index_url="" ;;
esac

pip_conf="[global]
cert = /etc/ssl/certs/korvex-host-ca-bundle.crt"
if [ -n "$index_url" ]; then pip_conf="$pip_conf
index-url = $index_url"; fi

hash="$( { sha256sum "$SELF" "$ca_bundle" | cut -d' ' -f1; echo "$pip_conf"; echo "$PACKAGES"; } \
  | sha256sum | cut -c1-12)"
tag="$PREFIX:$hash"
if docker image inspect --format '{{.Id}}' "$tag" >/dev/null 2>&1; then
  echo "$tag"
  exit 0
fi

# The archive apt takes this suite from.
mirror="$(apt-get indextargets --format '$(SITE) $(RELEASE) $(TARGET_OF)' \
  | awk -v suite="$SUITE" '$2 == suite && $3 == "deb" {print $1; exit}')"
if [ -z "$mirror" ]; then
  echo "sandbox-base-image: apt has no source for $SUITE; run apt-get update" >&2
  exit 1
fi

work="$(mktemp -d "${TMPDIR:-/tmp}/korvex-base-image.XXXXXX")"
trap 'rm -rf "$work"' EXIT
root="$work/root"
echo "sandbox-base-image: debootstrap $SUITE from $mirror" >&2
debootstrap --variant=minbase --include="$PACKAGES" \
  --keyring=/usr/share/keyrings/debian-archive-keyring.gpg "$SUITE" "$root" "$mirror" >"$work/debootstrap.log" 2>&1 \
  || { tail -n 30 "$work/debootstrap.log" >&2; exit 1; }

install -m 0644 "$ca_bundle" "$root/etc/ssl/certs/korvex-host-ca-bundle.crt"
printf '%s\n' "$pip_conf" >"$root/etc/pip.conf"
# A container image is its own environment: pip may install into the system
# interpreter, as in the official Python images.
rm -f "$root"/usr/lib/python3*/EXTERNALLY-MANAGED
# Nothing of the build machine's apt state belongs in the image.
rm -rf "$root"/var/cache/apt/archives/*.deb "$root"/var/lib/apt/lists/*

tar -C "$root" -c . | docker import \
  --change 'ENV LANG=C.UTF-8' \
  --change 'ENV SSL_CERT_FILE=/etc/ssl/certs/korvex-host-ca-bundle.crt' \
  --change 'CMD ["python3"]' \
  - "$tag" >/dev/null
echo "$tag"
