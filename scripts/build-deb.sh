#!/bin/sh
# Builds the Debian package pagetrove_<version>_amd64.deb with dpkg-buildpackage in a clean copy
# of the tree (so neither the checkout nor its parent directory gets build files), checks it with
# lintian, and leaves it in out/ (or the directory given).
# Usage: sh scripts/build-deb.sh [output-dir]
set -eu
top="$(cd "$(dirname "$0")/.." && pwd)"
out="${1:-$top/out}"
sh "$top/scripts/install-deps.sh"
sh "$top/scripts/install-deps.sh" --deb

work="$(mktemp -d "${TMPDIR:-/tmp}/pagetrove-deb-XXXXXX")"
trap 'rm -rf "$work"' EXIT
mkdir "$work/pagetrove"
tar -C "$top" --exclude-vcs --exclude='./build*' --exclude='./out' --exclude='./obj-*' -cf - . |
  tar -C "$work/pagetrove" -xf -

(cd "$work/pagetrove" && dpkg-buildpackage -us -uc) > "$work/build.log" 2>&1 ||
  { tail -40 "$work/build.log" >&2; echo "dpkg-buildpackage failed" >&2; exit 1; }

# Errors fail the build; the warnings left are explained in debian/source/lintian-overrides.
echo "== lintian"
TMPDIR="$work" lintian --fail-on error --info --pedantic "$work"/pagetrove_*.changes

mkdir -p "$out"
mv "$work"/pagetrove_*_amd64.deb "$out/"
ls "$out"/pagetrove_*_amd64.deb
