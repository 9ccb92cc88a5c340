# free_port: prints a loopback port that nothing listens on, without starting a program (a
# Python start takes seconds on a loaded machine). Sourced by the test scripts.
# The range lies below the kernel's for ports it hands out itself, and below 20000-32767, where
# every program that a test starts picks its database port: the port chosen here is bound only
# once that program's database is up, and another test's database could take it meanwhile.
# The C++ tests pick from the same range (free_tcp_port in server_process.cpp).
listening() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
free_port() {
  local p
  for _ in {1..200}; do
    p=$((10000 + RANDOM % 10000))
    listening "$p" || { echo "$p"; return 0; }
  done
  echo "free_port: no free port" >&2
  return 1
}
