#!/bin/sh
# Shows the Debian package on a fresh Debian 12 root: debootstraps a minimal bookworm into a
# temporary directory and, chrooted there, installs the package with `apt-get install ./...deb`
# (which pulls its dependencies), runs pagetrove on the demo list against the loopback demo
# site, finds the manual page with man, removes the package with `apt-get remove` and checks
# that none of its files is left. Needs root and Debian's package mirror; takes a few minutes.
# Usage: sh scripts/check-deb.sh [pagetrove_VERSION_amd64.deb]   (default: built first)
set -eu
self="$(cd "$(dirname "$0")" && pwd)/$(basename "$0")"

if [ "${1:-}" = --inside ]; then
  # ---- in the chroot: /check holds the package, this script, the demo site and its list
  export DEBIAN_FRONTEND=noninteractive
  fail() { echo "FAILED: $*" >&2; exit 1; }
  cd /check
  apt-get update -qq
  # The check's own tools first (the demo's web server, man, unzip), so that what the package
  # pulls in shows by itself.
  apt-get install -y -qq --no-install-recommends nginx-light man-db unzip > apt-tools.log
  dpkg-query -W -f '${Package}\n' | sort > before.txt
  echo "== apt-get install ./$(basename ./pagetrove_*.deb)"
  apt-get install -y --no-install-recommends ./pagetrove_*.deb > apt-install.log ||
    { cat apt-install.log; fail "apt-get install"; }
  dpkg-query -W -f '${Package}\n' | sort > after.txt
  comm -13 before.txt after.txt > pulled.txt
  echo "installed with it: $(tr '\n' ' ' < pulled.txt)"
  for p in pagetrove libcurl4 libdeflate0 libisal2; do grep -qx "$p" pulled.txt || fail "$p was not installed"; done

  echo "== pagetrove on the demo list"
  trap 'sh /check/demo-site.sh stop /check/server' EXIT
  port="$(sh /check/demo-site.sh start /check/server /check/examples/site)"
  mkdir lists
  sed "s/@PORT@/$port/g" examples/demo-list.txt.in > lists/demo.txt
  (cd lists && pagetrove -r 4) > run.txt 2>&1 || { cat run.txt; fail "pagetrove exit status"; }
  sh /check/demo-site.sh stop /check/server
  cat run.txt
  grep -qx 'TOTAL FILES FETCHED: 6' run.txt || fail "six pages expected"
  unzip -tq lists/demo.zip || fail "demo.zip does not test clean"
  [ "$(unzip -Z1 lists/demo.zip | grep -c '\.html$')" -eq 6 ] || fail "demo.zip should hold six pages"

  echo "== man pagetrove"
  man -w pagetrove || fail "man finds no page"
  MANWIDTH=80 man pagetrove 2>/dev/null | sed -n '1,5p'

  echo "== apt-get remove pagetrove"
  dpkg-query -L pagetrove > files.txt
  apt-get remove -y pagetrove > apt-remove.log || { cat apt-remove.log; fail "apt-get remove"; }
  status="$(dpkg-query -W -f '${db:Status-Status}' pagetrove 2>/dev/null || echo gone)"
  [ "$status" = not-installed ] || [ "$status" = gone ] || fail "package state after remove: $status"
  left=""
  # A directory may stay only while another package owns it (/usr/bin, /usr/share/man/man1).
  while read -r path; do
    [ "$path" = /. ] && continue
    if [ -L "$path" ] || [ -f "$path" ]; then left="$left $path"
    elif [ -d "$path" ] && ! dpkg-query -S "$path" > /dev/null 2>&1; then left="$left $path"
    fi
  done < files.txt
  [ -z "$left" ] || fail "left after remove:$left"
  ! command -v pagetrove > /dev/null || fail "pagetrove still on PATH"
  ! man -w pagetrove > /dev/null 2>&1 || fail "man still finds the page"
  echo "nothing of pagetrove is left ($(wc -l < files.txt) paths checked)"
  exit 0
fi

# ---- on the host
top="$(cd "$(dirname "$0")/.." && pwd)"
[ "$(id -u)" -eq 0 ] || { echo "check-deb.sh needs root (debootstrap, chroot)" >&2; exit 1; }
sh "$top/scripts/install-deps.sh" --deb
work="$(mktemp -d "${TMPDIR:-/tmp}/pagetrove-debcheck-XXXXXX")"
# The chroot's mounts live in a mount namespace of its own and end with it.
trap 'rm -rf "$work"' EXIT

if [ $# -gt 0 ]; then deb="$(cd "$(dirname "$1")" && pwd)/$(basename "$1")"
else
  sh "$top/scripts/build-deb.sh" "$work/out"
  deb="$(ls "$work"/out/pagetrove_*_amd64.deb)"
fi

echo "== debootstrap bookworm (minbase) into $work/root"
debootstrap --variant=minbase bookworm "$work/root" > "$work/debootstrap.log" 2>&1 ||
  { tail -20 "$work/debootstrap.log" >&2; exit 1; }
mkdir "$work/root/check"
# No service of the chroot is started (nginx's package would try); the check starts its own.
printf '#!/bin/sh\nexit 101\n' > "$work/root/usr/sbin/policy-rc.d"
chmod +x "$work/root/usr/sbin/policy-rc.d"
cp "$deb" "$self" "$top/scripts/demo-site.sh" "$work/root/check/"
cp -r "$top/examples" "$work/root/check/"

unshare --mount --propagation private -- sh -c '
  mount -t proc proc "$1/proc" &&
  mount -t devpts -o newinstance,ptmxmode=0666 devpts "$1/dev/pts" &&
  exec chroot "$1" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root TERM=dumb \
    LANG=C.UTF-8 sh /check/check-deb.sh --inside' sh "$work/root"
echo "== the package installs, runs, has its manual page and leaves nothing on removal"
