# on_own_display COMMAND...: runs COMMAND on an X server of its own (Xvfb, 1600x1000x24, a cookie
# of its own), which ends with it; returns COMMAND's status. Sourced by the window tests.
# Xvfb picks the display number itself, taking its lock as it does, and names it only once it
# serves (-displayfd): xvfb-run -a looks for a free number first and starts the server after,
# and with other suites' windows starting on the same machine a start of the program met no
# display it could open.
on_own_display() {
  local dir cookie number="" status=0 xvfb
  dir="$(mktemp -d)"
  cookie="$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')"
  # The server takes every cookie of its file, whatever display an entry names; the clients look
  # for their own display's, added once the number is known.
  : >"$dir/Xauthority"
  xauth -q -f "$dir/Xauthority" add :0 MIT-MAGIC-COOKIE-1 "$cookie"
  mkfifo "$dir/number"
  Xvfb -displayfd 3 -screen 0 1600x1000x24 -nolisten tcp -auth "$dir/Xauthority" 3>"$dir/number" \
    >"$dir/xvfb.log" 2>&1 &
  xvfb=$!
  # Named now: the trap runs after this function's own variables are gone.
  trap "kill $xvfb 2>/dev/null; rm -rf '$dir'" EXIT
  trap 'exit 143' TERM INT
  # The number comes when the server serves; the pipe ends without one if it could not start.
  read -r number <"$dir/number" || true
  if [ -z "$number" ]; then
    echo "on_own_display: Xvfb did not start:" >&2
    cat "$dir/xvfb.log" >&2
    return 2
  fi
  xauth -q -f "$dir/Xauthority" add ":$number" MIT-MAGIC-COOKIE-1 "$cookie"
  DISPLAY=":$number" XAUTHORITY="$dir/Xauthority" "$@" || status=$?
  kill "$xvfb" 2>/dev/null
  wait "$xvfb" 2>/dev/null
  return "$status"
}
