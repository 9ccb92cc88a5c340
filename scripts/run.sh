#!/usr/bin/env bash
# Installs what is missing, builds, and runs the headless server on port 44000.
# It builds only what runs: the server and, where GTK and WebKit are installed, the desktop
# program, each with the web UI; scripts/test.sh builds the tests and benchmarks.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh korvani_programs
exec "./${KORVANI_BUILD_DIR:-build}/korvani-server" "$@"
