#!/bin/sh
# Builds the libFuzzer targets with clang and runs each for a bounded time.
# Usage: fuzz/run.sh [seconds-per-target]   (default 60); FUZZ_BUILD sets the build directory,
# FUZZ_CXX the compiler (clang++, the release's default clang).
# Each target starts from its committed seeds in fuzz/corpus/<target> and works in a corpus of
# its own under build-fuzz/corpus/<target>, kept between runs. A failing input is written to
# build-fuzz/artifacts/ and the script ends with status 1; the executions of each target are
# printed as "<target>: <n> executions in <s> s".
set -eu
top="$(cd "$(dirname "$0")/.." && pwd)"
seconds="${1:-60}"
# Absolute, since the ZIP target changes into a temporary directory.
build="$(mkdir -p "${FUZZ_BUILD:-$top/build-fuzz}" && cd "${FUZZ_BUILD:-$top/build-fuzz}" && pwd)"
cxx="${FUZZ_CXX:-clang++}"
command -v "$cxx" >/dev/null || { echo "needs $cxx (sh scripts/install-deps.sh --fuzz)" >&2; exit 1; }

CXX="$cxx" cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DPAGETROVE_FUZZ=ON -DPAGETROVE_TESTS=OFF >/dev/null
cmake --build "$build" -j "${JOBS:-8}" >/dev/null

mkdir -p "$build/artifacts"
status=0
for target in settings_fuzz line_reader_fuzz url_fuzz zip_roundtrip_fuzz; do
  corpus="$build/corpus/$target"
  mkdir -p "$corpus"
  log="$build/$target.log"
  if "$build/fuzz/$target" -max_total_time="$seconds" -print_final_stats=1 \
      -artifact_prefix="$build/artifacts/$target-" "$corpus" "$top/fuzz/corpus/$target" >"$log" 2>&1; then
    :
  else
    status=1
    echo "$target: FAILED, see $log and $build/artifacts/" >&2
  fi
  runs=$(sed -n 's/^stat::number_of_executed_units: //p' "$log")
  time=$(sed -n 's/^stat::.*//; s/^Done [0-9]* runs in \([0-9]*\) second.*/\1/p' "$log")
  echo "$target: ${runs:-?} executions in ${time:-?} s"
done
exit $status
