#!/bin/sh
# Installs what is missing, builds pagetrove and runs it on a small demo: a loopback nginx
# serves examples/site, and one list in a fresh working directory fetches from it.
set -eu
top="$(cd "$(dirname "$0")/.." && pwd)"
sh "$top/scripts/install-deps.sh"
cmake -S "$top" -B "$top/build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$top/build" --target pagetrove

work="$(mktemp -d "${TMPDIR:-/tmp}/pagetrove-demo-XXXXXX")"
mkdir "$work/server" "$work/lists"
trap 'sh "$top/scripts/demo-site.sh" stop "$work/server"' EXIT
port="$(sh "$top/scripts/demo-site.sh" start "$work/server" "$top/examples/site")"

sed "s/@PORT@/$port/g" "$top/examples/demo-list.txt.in" > "$work/lists/demo.txt"
cd "$work/lists"
echo "== pagetrove in $work/lists"
"$top/build/pagetrove" -r 4
echo "== demo.zip holds:"
unzip -l demo.zip
echo "== pagetrove.log:"
cat pagetrove.log
