#!/usr/bin/env bash
# Fetches the source of Debian's protobuf 3.21.12 (the same release and the
# same Debian patches, security fixes included, as the system's libprotobuf)
# and unpacks it, patched, into build/third_party/protobuf-3.21.12.
#
# The Python extension links this copy statically, built position-independent
# with its symbols hidden, instead of the system's shared libprotobuf: a shared
# libprotobuf binds its process-wide unique statics to whatever protobuf copy
# another extension (grpc_tools, for one) loaded first, and aborts.
#
# Both archives are checked against pinned SHA-256 sums before anything is
# unpacked; a mismatch stops the script. Idempotent.
set -euo pipefail

ROOT="$(cd "$(dirname "$0")/.." && pwd)"
DEST="${KORVEX_THIRD_PARTY_DIR:-$ROOT/build/third_party}"
MIRROR="${KORVEX_DEBIAN_MIRROR:-http://deb.debian.org/debian}"
NAME=protobuf-3.21.12
ORIG=protobuf_3.21.12.orig.tar.gz
ORIG_SHA256=930c2c3b5ecc6c9c12615cf5ad93f1cd6e12d0aba862b572e076259970ac3a53
DEB=protobuf_3.21.12-3+deb12u1.debian.tar.xz
DEB_SHA256=49cdad49801545cb797355af19fbd6b3627084c6549f629512faaa4e25dd5647
STAMP="$DEST/$NAME/.korvex-patched-3+deb12u1"

if [ -f "$STAMP" ]; then
  exit 0
fi

mkdir -p "$DEST/downloads"
fetch() {
  local file="$1" sum="$2" path="$DEST/downloads/$1"
  if [ ! -f "$path" ] || ! echo "$sum  $path" | sha256sum --check --status; then
    echo "fetch-protobuf: downloading $file"
    curl -fsSL --retry 3 -o "$path.part" "$MIRROR/pool/main/p/protobuf/$file"
    mv "$path.part" "$path"
  fi
  if ! echo "$sum  $path" | sha256sum --check --status; then
    echo "fetch-protobuf: $file does not match its pinned SHA-256 sum; refusing to use it" >&2
    rm -f "$path"
    exit 1
  fi
}
fetch "$ORIG" "$ORIG_SHA256"
fetch "$DEB" "$DEB_SHA256"

work="$(mktemp -d "$DEST/.unpack.XXXXXX")"
trap 'rm -rf "$work"' EXIT
tar -xzf "$DEST/downloads/$ORIG" -C "$work"
tar -xJf "$DEST/downloads/$DEB" -C "$work/$NAME"
while read -r patch; do
  case "$patch" in ''|\#*) continue ;; esac
  patch -d "$work/$NAME" -p1 -s --no-backup-if-mismatch < "$work/$NAME/debian/patches/$patch"
done < "$work/$NAME/debian/patches/series"
touch "$work/$NAME/.korvex-patched-3+deb12u1"
rm -rf "${DEST:?}/$NAME"
mv "$work/$NAME" "$DEST/$NAME"
echo "fetch-protobuf: $DEST/$NAME ready"
