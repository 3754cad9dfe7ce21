#!/bin/sh
# Installs the Debian packages that building, testing and the demo need, when missing; with
# --fuzz also those of the fuzz targets, with --bench those of the side-by-side benchmark, with
# --deb those of the Debian package and its check in a fresh root, with --slurm those of the
# one-node Slurm cluster test. The flags combine: install-deps.sh --fuzz --bench.
# Works as root (containers, CI) and as a user with sudo.
set -eu

packages="g++ cmake ninja-build pkg-config libcurl4-openssl-dev libidn2-dev zlib1g-dev libdeflate-dev libisal-dev
libgtest-dev libssl-dev nginx-light openssl ca-certificates unzip python3"
# The web servers of the server matrix (tests/e2e/e2e_server_matrix_test.cpp), which the tests start
# themselves: Apache's program and modules without its service, lighttpd with its TLS module, and
# h2o, whose master mode (the one that restarts gracefully) is a Perl script.
packages="$packages apache2-bin lighttpd lighttpd-mod-openssl h2o perl"
for flag in "$@"; do
  case "$flag" in
    # The fuzz targets (fuzz/run.sh) are built with clang and libFuzzer. The unversioned
    # packages follow the release's default clang, so a Debian update does not leave a name
    # behind that no longer exists.
    --fuzz) packages="$packages clang libclang-rt-dev" ;;
    # The side-by-side benchmarks (bench/run.sh, bench/rtt.sh); they use whichever peers they find.
    --bench) packages="$packages time zip strace iproute2 curl wget2 aria2 vde2" ;;
    # The Debian package (scripts/build-deb.sh) and its install check (scripts/check-deb.sh).
    --deb) packages="$packages debhelper dpkg-dev lintian debootstrap" ;;
    # The one-node cluster of contrib/slurm/test-cluster.sh.
    --slurm) packages="$packages slurm-wlm slurm-client munge" ;;
    *) echo "usage: install-deps.sh [--fuzz] [--bench] [--deb] [--slurm]" >&2; exit 2 ;;
  esac
done

missing=""
for p in $packages; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
[ -z "$missing" ] && exit 0

if [ "$(id -u)" -eq 0 ]; then sudo=""; else sudo="sudo"; fi
echo "Installing:$missing"
$sudo env DEBIAN_FRONTEND=noninteractive apt-get update -qq
# shellcheck disable=SC2086
$sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends $missing >/dev/null
