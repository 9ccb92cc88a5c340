#!/usr/bin/env bash
# The compiler and linker launcher of scripts/measure.sh: runs the step and appends its CPU
# seconds (user + system of the compiler or linker) and its output file to $KORVANI_CPU_LOG,
# figures that a loaded machine moves far less than the wall times of .ninja_log.
"$@"
rc=$?
out=""
prev=""
for arg in "$@"; do
  [ "$prev" = "-o" ] && out="$arg"
  prev="$arg"
done
# The children's user and system clock ticks of this shell: the step's CPU time.
cpu="$(awk -v hz="$(getconf CLK_TCK)" '{printf "%.2f", ($16 + $17) / hz}' /proc/$$/stat)"
[ -n "${KORVANI_CPU_LOG:-}" ] && printf '%s\t%s\n' "$cpu" "$out" >>"$KORVANI_CPU_LOG"
exit "$rc"
