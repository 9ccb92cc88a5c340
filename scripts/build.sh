#!/usr/bin/env bash
# Configures and builds Korvani into build/ (the web UI included): everything, or only the
# targets named (scripts/run.sh names korvani_programs, the programs without the tests).
#   bash scripts/build.sh [TARGET...]
#   KORVANI_BUILD_DIR   another build folder (scripts/test.sh uses build-test/)
#   CMAKE_BUILD_TYPE    default RelWithDebInfo
#   KORVANI_BENCHMARKS  ON or OFF: build the benchmarks (default: ON, but OFF in the Test build)
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir="${KORVANI_BUILD_DIR:-build}"
options=()
[ -n "${KORVANI_BENCHMARKS:-}" ] && options+=("-DKORVANI_BENCHMARKS=$KORVANI_BENCHMARKS")
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE="${CMAKE_BUILD_TYPE:-RelWithDebInfo}" "${options[@]}" >/dev/null
if [ $# -gt 0 ]; then
  cmake --build "$build_dir" --target "$@"
else
  cmake --build "$build_dir"
fi
