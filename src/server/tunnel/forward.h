// Turns one relayed request into a request to our own HTTP server on the loopback address,
// so that it passes the same sign-in, permission and audit layers as any other client's.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "server/tunnel/frames.h"

namespace korvani::tunnel {

// The local HTTP client of one relay connection. It keeps its connections to the local
// server open for later requests; requests that run at the same time each get a connection
// of their own, so a slow one never holds up the others.
class LocalClient {
 public:
  explicit LocalClient(int port);
  ~LocalClient();
  LocalClient(const LocalClient&) = delete;
  LocalClient& operator=(const LocalClient&) = delete;
  int port() const { return port_; }

  struct Connection;
  std::unique_ptr<Connection> take();
  void give_back(std::unique_ptr<Connection> connection);

 private:
  int port_;
  std::mutex mutex_;
  std::vector<std::unique_ptr<Connection>> idle_;
};

// The HTTP method sent for the relay's method text, compared exactly: the seven known upper
// case names as they are, anything else as GET.
std::string_view local_method(std::string_view method);

// Sends the request to 127.0.0.1 at the client's port with `uri` as the request target, and
// gives the reply to send back. Never throws: any failure becomes the 502 reply
// "Local server error: …" (and an error log line).
WsResponse forward_relay_request(WsRequest request, LocalClient& client);

}  // namespace korvani::tunnel
