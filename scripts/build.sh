#!/usr/bin/env bash
# Configures and builds Korvani into build/ (the web UI included).
#   KORVANI_BUILD_DIR   another build folder (scripts/test.sh uses build-test/)
#   CMAKE_BUILD_TYPE    default RelWithDebInfo
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir="${KORVANI_BUILD_DIR:-build}"
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE="${CMAKE_BUILD_TYPE:-RelWithDebInfo}" >/dev/null
cmake --build "$build_dir"
