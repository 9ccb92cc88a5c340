#!/usr/bin/env bash
# Installs what is missing, builds, and runs the headless server on port 44000.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh
exec ./build/korvani-server "$@"
