#!/usr/bin/env bash
# Fetches the Debian source of the system's protobuf, at exactly the version
# of the installed libprotobuf-dev (the same release and the same Debian
# patches, security fixes included), and unpacks it, patched, into
# build/third_party/protobuf-{upstream version}.
#
# The Python extension links this copy statically, built position-independent
# with its symbols hidden, instead of the system's shared libprotobuf: a shared
# libprotobuf binds its process-wide unique statics to whatever protobuf copy
# another extension (grpc_tools, for one) loaded first, and aborts.
#
# The source comes through apt, from the archives apt on this machine already
# takes its packages from: a private apt configuration (the system's is left
# alone) lists a source entry for each of them, and `apt-get source` checks
# every file against the archive's signed index as apt checks any download.
# A new Debian revision of the package gives a new source tree. Idempotent.
set -euo pipefail

ROOT="$(cd "$(dirname "$0")/.." && pwd)"
DEST="${KORVEX_THIRD_PARTY_DIR:-$ROOT/build/third_party}"

read -r SOURCE VERSION < <(dpkg-query -W -f='${source:Package} ${source:Version}\n' libprotobuf-dev 2>/dev/null || true)
if [ -z "${VERSION:-}" ]; then
  echo "fetch-protobuf: libprotobuf-dev is not installed; run scripts/install-deps.sh" >&2
  exit 1
fi
UPSTREAM="${VERSION#*:}"
UPSTREAM="${UPSTREAM%-*}"
NAME="$SOURCE-$UPSTREAM"
STAMP="$DEST/$NAME/.korvex-source-$VERSION"
if [ -f "$STAMP" ]; then
  exit 0
fi

APT_DIR="$DEST/apt"
mkdir -p "$APT_DIR/lists/partial" "$APT_DIR/cache/archives/partial" "$APT_DIR/parts"
# One source entry for every archive apt installs packages from.
apt-get indextargets --format '$(TARGET_OF) $(SITE) $(RELEASE) $(COMPONENT)' \
  | awk '$1 == "deb" && $3 != "" {print "deb-src " $2 " " $3 " " $4}' | sort -u >"$APT_DIR/sources.list"
if [ ! -s "$APT_DIR/sources.list" ]; then
  echo "fetch-protobuf: apt lists no archive; run apt-get update" >&2
  exit 1
fi
APT_OPTS=(
  -o "Dir::Etc::SourceList=$APT_DIR/sources.list"
  -o "Dir::Etc::SourceParts=$APT_DIR/parts"
  -o "Dir::State::Lists=$APT_DIR/lists"
  -o "Dir::Cache=$APT_DIR/cache"
  # The private folders belong to whoever runs this; apt's download user
  # need not reach them.
  -o "APT::Sandbox::User=$(id -un)"
)
echo "fetch-protobuf: $SOURCE $VERSION through apt"
apt-get "${APT_OPTS[@]}" -qq update
work="$(mktemp -d "$DEST/.unpack.XXXXXX")"
trap 'rm -rf "$work"' EXIT
(cd "$work" && apt-get "${APT_OPTS[@]}" -qq source "$SOURCE=$VERSION" >/dev/null)
if [ ! -f "$work/$NAME/CMakeLists.txt" ]; then
  echo "fetch-protobuf: apt-get source gave no $NAME tree" >&2
  exit 1
fi
touch "$work/$NAME/.korvex-source-$VERSION"
rm -rf "${DEST:?}/$NAME"
mv "$work/$NAME" "$DEST/$NAME"
echo "fetch-protobuf: $DEST/$NAME ready"
