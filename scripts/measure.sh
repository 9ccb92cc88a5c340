#!/usr/bin/env bash
# Times a fresh clone of a commit (HEAD by default): configure, the web UI, the C++ build, each CTest
# label on its own and the whole suite, with ccache off so that every figure is a cold one.
#
#   bash scripts/measure.sh [--cpus 0,1] [--commit REV] [--build-type TYPE] [--test-jobs N]
#                           [--no-labels] [--no-tests] [--keep] [--top N]
#
#   --cpus LIST        pin everything to these CPUs (taskset -c LIST), e.g. 0,1 for two cores;
#                      make and CTest then use as many jobs as the pinned set has CPUs
#   --commit REV       measure another commit than HEAD (e.g. the one before a change)
#   --build-type TYPE  CMAKE_BUILD_TYPE of the measured build (default Test, as scripts/test.sh)
#   --test-jobs N      ctest -j N (default scripts/test_jobs.sh's, as scripts/test.sh)
#   --no-labels        time only the whole suite, not each label on its own as well
#   --no-tests         time the build only
#   --keep             leave the clone (its path is printed) instead of deleting it
#   --top N            also list the N slowest compile and link steps and tests (default 10)
#
# Besides the wall times it prints the CPU seconds of every compile and link step (through
# scripts/cpu_launcher.sh), summed per area (precompiled headers, src/, tests/, bench/, links),
# which a loaded machine moves far less than the wall times.
#
# The clone is of a commit: commit first what is to be measured. Wall times on a shared machine
# move with its load; the CPU figure (user + system of all children) moves far less.
set -euo pipefail
cd "$(dirname "$0")/.."
repo="$PWD"

cpus="" commit="" build_type="" test_jobs="" labels=1 tests=1 keep=0 top=10
while [ $# -gt 0 ]; do
  case "$1" in
    --cpus) cpus="$2"; shift 2 ;;
    --commit) commit="$2"; shift 2 ;;
    --build-type) build_type="$2"; shift 2 ;;
    --test-jobs) test_jobs="$2"; shift 2 ;;
    --no-labels) labels=0; shift ;;
    --no-tests) tests=0; labels=0; shift ;;
    --keep) keep=1; shift ;;
    --top) top="$2"; shift 2 ;;
    -h|--help) sed -n '2,23p' "$0"; exit 0 ;;
    *) echo "measure.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done

pin=()
[ -n "$cpus" ] && pin=(taskset -c "$cpus")
jobs="$("${pin[@]}" nproc)"
test_jobs="${test_jobs:-$("${pin[@]}" bash scripts/test_jobs.sh)}"  # as scripts/test.sh runs them
commit="$(git rev-parse "${commit:-HEAD}")"
work="$(mktemp -d "${TMPDIR:-/tmp}/korvani-measure.XXXXXX")"
cleanup() { if [ "$keep" = 1 ]; then echo "clone kept in $work"; else rm -rf "$work"; fi; }
trap cleanup EXIT

export CCACHE_DISABLE=1
# The measured build must not find the developer's launcher through the environment.
unset CMAKE_CXX_COMPILER_LAUNCHER CMAKE_C_COMPILER_LAUNCHER
# The launcher of this tree times the steps, whatever commit is measured.
cp "$repo/scripts/cpu_launcher.sh" "$work/cpu_launcher.sh"
export KORVANI_CPU_LOG="$work/cpu.log"
: >"$KORVANI_CPU_LOG"
launch=()
for lang in C CXX; do
  launch+=("-DCMAKE_${lang}_COMPILER_LAUNCHER=$work/cpu_launcher.sh" "-DCMAKE_${lang}_LINKER_LAUNCHER=$work/cpu_launcher.sh")
done
git clone --quiet --no-checkout "$repo" "$work/src"
git -C "$work/src" checkout --quiet "$commit"
cd "$work/src"

results=()
failed=0
# step NAME COMMAND...: runs COMMAND pinned, output to a log; records wall and CPU seconds.
step() {
  local name="$1" log="$work/$1.log" rc=0 t0 t1 c0 c1
  shift
  t0="$(date +%s.%N)"
  c0="$(awk '{print $14+$15+$16+$17}' /proc/$$/stat)"
  "${pin[@]}" "$@" >"$log" 2>&1 || rc=$?
  t1="$(date +%s.%N)"
  c1="$(awk '{print $14+$15+$16+$17}' /proc/$$/stat)"
  local wall cpu
  wall="$(awk -v a="$t0" -v b="$t1" 'BEGIN{printf "%.1f", b-a}')"
  cpu="$(awk -v a="$c0" -v b="$c1" -v hz="$(getconf CLK_TCK)" 'BEGIN{printf "%.1f", (b-a)/hz}')"
  results+=("$(printf '%-26s %8s s wall %9s s CPU%s' "$name" "$wall" "$cpu" "$([ $rc = 0 ] || echo "  FAILED ($rc), see $log")")")
  [ "$rc" = 0 ] || { failed=1; keep=1; }
  printf '%s\n' "${results[-1]}"
  return 0
}

echo "commit $commit, $jobs CPUs${cpus:+ (taskset -c $cpus)}, ctest -j $test_jobs, load $(cut -d' ' -f1-3 /proc/loadavg), ccache off"
t_start="$(date +%s.%N)"
step configure cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE="${build_type:-Test}" "${launch[@]}"
step web-ui cmake --build build --target korvani_web
step c++-build cmake --build build -j "$jobs"
t_built="$(date +%s.%N)"
if [ "$tests" = 1 ]; then step "ctest (all)" ctest --test-dir build --output-on-failure -j "$test_jobs"; fi
t_end="$(date +%s.%N)"
if [ "$labels" = 1 ]; then
  for label in $(ctest --test-dir build --print-labels | sed -n 's/^ *//; /^All Labels:/,$p' | tail -n +2); do
    step "ctest -L $label" ctest --test-dir build --output-on-failure -j "$test_jobs" -L "^$label\$"
  done
  all_labels="$(ctest --test-dir build --print-labels | sed -n '/^All Labels:/,$p' | tail -n +2 | awk '{print $1}' | paste -sd'|')"
  step "ctest (no label)" ctest --test-dir build --output-on-failure -j "$test_jobs" ${all_labels:+-LE "^($all_labels)\$"}
fi

echo
echo "== $(git log -1 --format='%h %s')"
echo "== $jobs CPUs${cpus:+ (taskset -c $cpus)}, load at end $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%s\n' "${results[@]}"
awk -v a="$t_start" -v b="$t_built" -v c="$t_end" \
  'BEGIN{printf "%-26s %8.1f s wall\n%-26s %8.1f s wall\n", "build (configure..c++)", b-a, "total (build + ctest all)", c-a}'
cpp_lines="$(git ls-files 'src/*.cpp' 'src/*.h' 'tests/*.cpp' 'tests/*.h' 'bench/*.cpp' | xargs cat | wc -l)"
echo "C++ lines (src, tests, bench): $cpp_lines; translation units: $(grep -c '"file"' build/compile_commands.json)"
# CPU seconds per area: what the build costs however many CPUs share it.
awk -F'\t' '
  { area = "link"
    if ($2 ~ /\.(gch|pch)$/) area = "precompiled headers"
    else if ($2 ~ /\.o$/) { split($2, p, "/"); area = "compile " p[1] "/" }
    cpu[area] += $1; n[area]++; total += $1 }
  END { for (a in cpu) printf "  %-26s %8.1f s CPU in %4d steps\n", a, cpu[a], n[a]
        printf "  %-26s %8.1f s CPU\n", "all compile and link steps", total }' "$KORVANI_CPU_LOG" | sort
if [ "$top" -gt 0 ]; then
  echo "slowest $top compile and link steps (s CPU):"
  sort -rn "$KORVANI_CPU_LOG" | head -n "$top" | awk -F'\t' '{printf "%8.1f  %s\n", $1, $2}'
fi
if [ "$top" -gt 0 ] && [ -f "$work/ctest (all).log" ]; then
  echo "slowest $top tests (s, wall while sharing $jobs CPUs):"
  grep -E '^ *[0-9]+/[0-9]+ Test +#' "$work/ctest (all).log" | awk '{printf "%8.1f  %s\n", $(NF-1), $4}' | sort -rn | head -n "$top"
fi
exit "$failed"
