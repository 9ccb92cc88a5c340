// The mark by which our own tunnel forwarder tells the local server that a request is one it
// relayed: a header holding a random value made once per run. Only a request that carries it
// may speak for its client through the forwarding headers; anyone can write those headers,
// and every relayed request reaches us from 127.0.0.1 like any local program's.
#pragma once

#include <string>
#include <string_view>

namespace korvani {

// The header's name, lower case as the forwarder sends it (names compare without case).
inline constexpr std::string_view kRelayMarkHeader = "x-korvani-relay-mark";

// This run's value: 32 random bytes as lower-case hex, made on the first call (start-up makes
// it) and the same for the life of the process. It never leaves the process.
const std::string& relay_mark();

// Whether a header value is this run's mark; the comparison takes the same time wherever the
// value first differs.
bool is_relay_mark(std::string_view value);

}  // namespace korvani
