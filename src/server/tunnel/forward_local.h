// What forwarding a relayed request whole and forwarding a long one as it arrives share: the
// request built from the relayed head, one kept-open connection to the local server, the
// reading of its answer and the reply made of it. Only the tunnel's forwarding sources include this.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "server/tunnel/forward.h"

namespace korvani::tunnel {

// One kept-open connection to the local server. Its calls are blocking, on its own context,
// from the forwarding thread that holds it; nothing but this HTTP/1.1 exchange is written, so
// the local server sees exactly the relayed fields and the few the exchange needs (host, length),
// never a client name of ours.
struct LocalClient::Connection {
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket socket{io};
  boost::beast::flat_buffer buffer;
};

namespace forwarding {

using Fields = std::vector<std::pair<std::string, std::string>>;  // names in lower case

struct Outgoing {
  std::string method, target;
  Fields fields;
  std::string body;
  bool body_streamed = false;  // the body went out as it arrived: it cannot be sent again
};

struct Answer {
  int status = 0;
  Fields fields;  // in arrival order, the values of one name together
  std::string body;
};

// The request the relayed head asks for (its body aside), or the failure reply when it
// cannot be built.
std::optional<WsResponse> build_outgoing(const WsRequest& request, Outgoing& out);
// The reply of a request that failed (and its log line).
WsResponse failure_reply(const std::string& id, const std::string& description);
// The failure's description for a request that could not be sent or got no answer.
std::string sending_failure(int port, const std::string& target, const std::string& why);
// Connects a connection that is not open yet; the failure's description, or nothing.
std::optional<std::string> connect_local(LocalClient::Connection& c, int port);
// Reads the answer to the request just written. With `interim`, a 1xx answer is reported there
// and nothing more is read; without, it is read and dropped. The failure's description, or
// nothing; `nothing_back` tells that no answer had begun, `keep` that the connection may carry
// the next exchange.
std::optional<std::string> read_answer(LocalClient::Connection& c, const std::string& method, Answer& answer,
                                       bool& nothing_back, bool& keep, bool* interim = nullptr);
// The reply to the relay for an answer, once the redirects that stay on the local server are
// followed.
WsResponse reply_for(const std::string& id, Outgoing out, Answer answer, LocalClient& client);

}  // namespace forwarding
}  // namespace korvani::tunnel
