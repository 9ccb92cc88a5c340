// The HTTP server's event loops (Boost.Asio) and the connections they start: only the files
// that run a loop or a connection on it include this.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <string>
#include <unordered_set>

#include "server/http_transport.h"

namespace korvani::transport {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

struct Loop {
  Loop(Shared& shared) : shared(shared) {}
  Shared& shared;
  std::unordered_set<Conn*> conns;  // loop thread only
  // Reads land here first, so an idle connection holds no read buffer of its own.
  std::string scratch = std::string(64 * 1024, '\0');
  asio::io_context ctx{1};
};

// Serves an accepted connection on its loop (called on the loop thread).
void start_http1(Loop& loop, tcp::socket socket, Admission admission);
// Takes over a connection that opened with the HTTP/2 preface; `received` holds what was
// read so far, the preface included, and `first_head_by` is the head deadline the connection
// has had since its first byte.
void start_http2(Loop& loop, tcp::socket socket, Admission admission, std::string received, std::string peer_ip,
                 int peer_port, Clock::time_point first_head_by);

}  // namespace korvani::transport
