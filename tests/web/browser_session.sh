# Sourced by the browser tests: one headless Chromium (browser.py) for the whole script, started
# early so it comes up while the script starts its servers.
#   browser_start LOG        starts it as a coprocess
#   browse COMMAND ARGS...   one command of browser.py's; fails, saying why, unless it answers ok
#   browser_stop             ends it (the script's cleanup calls it)
#   nap SECONDS              a wait without a sleep program: a read with a time-out on a pipe
#                            that never delivers (forks cost on a loaded machine)
#   $python                  the interpreter: KORVANI_PYTHON (the build finds the interpreter
#                            itself, behind any version manager's shim), else python3
python="${KORVANI_PYTHON:-python3}"
exec {nap_fd}<> <(:)
nap() { read -r -t "$1" -u "$nap_fd" || true; }
browser_pid=""
browser_start() {
  coproc BROWSER { exec "$python" "$(dirname "${BASH_SOURCE[0]}")/browser.py" "$1"; }
  browser_pid=$BROWSER_PID
}
browse() {
  local IFS=$'\t' reply=""
  { echo "$*" >&"${BROWSER[1]}"; } 2>/dev/null && IFS= read -r -t 240 reply <&"${BROWSER[0]}"
  [ "$reply" = ok ] && return 0
  echo "  browser: ${reply:-no answer}"
  return 1
}
browser_stop() {
  [ -n "$browser_pid" ] || return 0
  # End of input is its cue to close the browser.
  [ -n "${BROWSER[1]:-}" ] && eval "exec ${BROWSER[1]}>&-"
  wait "$browser_pid" 2>/dev/null || true
  browser_pid=""
}
