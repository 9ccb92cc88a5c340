#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test.
# The tests get a build folder of their own, build-test/, in the Test build type (no debug
# information, no optimisation: several times faster to compile), so that running them
# never rebuilds the developer's build/.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
export KORVANI_BUILD_DIR="${KORVANI_BUILD_DIR:-build-test}" CMAKE_BUILD_TYPE="${CMAKE_BUILD_TYPE:-Test}"
bash scripts/build.sh
ctest --test-dir "$KORVANI_BUILD_DIR" --output-on-failure -j "$(bash scripts/test_jobs.sh)"
