# claim_free_port NAME: sets the variable NAME to a loopback port that nothing listens on, without
# starting a program (a Python start takes seconds on a loaded machine). Sourced by the test
# scripts; call it in the script's own shell, not in $(...), since the claim lasts as long as
# the shell that made it.
# The range lies below the kernel's for ports it hands out itself, and below 20000-32767, where
# every program that a test starts picks its database port: the port chosen here is bound only
# once that program's database is up, and another test's database could take it meanwhile.
# For the same reason the port is claimed first: an advisory lock on the port's file in
# /tmp/korvani-test-ports, held by this shell (and what it starts) until it ends, which the C++
# tests take too (free_tcp_port in server_process.cpp), so that tests running side by side never
# pick the same port.
listening() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
claim_free_port() {
  local name="$1" dir=/tmp/korvani-test-ports p file fd
  mkdir -p "$dir" 2>/dev/null && chmod 1777 "$dir" 2>/dev/null
  for _ in {1..200}; do
    p=$((10000 + RANDOM % 10000))
    file="$dir/$p.lock"
    [ -e "$file" ] || : >>"$file" 2>/dev/null
    if exec {fd}<"$file" 2>/dev/null; then
      if ! flock -n "$fd"; then
        exec {fd}<&-
        continue
      fi
    fi
    if listening "$p"; then continue; fi
    printf -v "$name" '%s' "$p"
    return 0
  done
  echo "claim_free_port: no free port" >&2
  return 1
}
