#!/usr/bin/env bash
# The route_list test: docs/routes.md is what `korvani-server --routes` prints from the route
# table, line for line.
#   bash scripts/check_routes.sh PATH/TO/korvani-server PATH/TO/docs/routes.md
set -euo pipefail
server="$1" doc="$2"
listed="$("$server" --routes)"
if ! diff -u --label "$doc" --label "korvani-server --routes" "$doc" - <<<"$listed"; then
  echo "docs/routes.md differs from the route table: regenerate it with" >&2
  echo "  ./build/korvani-server --routes > docs/routes.md" >&2
  exit 1
fi
