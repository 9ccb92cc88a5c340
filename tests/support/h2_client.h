// Test support: HTTP/2 with prior knowledge on one plain TCP connection (nghttp2 as the client).
#pragma once

#include <chrono>
#include <functional>
#include <vector>

#include "support/server_process.h"

namespace korvani::test {

// Sends every call at once as its own stream of one connection to 127.0.0.1:port and waits
// for all answers. A stream reset before its answer gives status -1.
std::vector<HttpResult> h2_calls(int port, const std::vector<HttpCall>& calls,
                                 std::chrono::milliseconds timeout = std::chrono::seconds(60));
inline HttpResult h2_call(int port, const HttpCall& call) { return h2_calls(port, {call}).at(0); }
// The same, running `on_first_data` once, when the first DATA bytes of any stream arrived: the
// client reads nothing while it runs, so the server is held by flow control.
std::vector<HttpResult> h2_calls(int port, const std::vector<HttpCall>& calls, std::chrono::milliseconds timeout,
                                 const std::function<void()>& on_first_data);

}  // namespace korvani::test
