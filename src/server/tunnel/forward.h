// Turns one relayed request into a request to our own HTTP server on the loopback address,
// so that it passes the same sign-in, permission and audit layers as any other client's.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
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

class MessagePipe;

// Forwards the relayed text message that comes through `pipe`, taking its parts as they
// arrive. A message whose body stays within kHeldRelayBody is read whole and forwarded as
// forward_relay_request does. A longer one goes on as it arrives: its head first, with the
// visitor's declared length (chunked without one), so that the local server judges its sender
// and its length as it judges any client's before any of the body is read, then the body,
// never held whole. An answer that comes before the body is all sent (a refusal) is the reply
// at once, and the rest of the message is dropped as it arrives. Nothing for a text that is not
// a readable request: it gets no reply, and a body already begun is cut short, never completed.
std::optional<WsResponse> forward_relay_message(MessagePipe& pipe, LocalClient& client);

// The most of a relayed body held before its head has gone to the local server.
inline constexpr std::size_t kHeldRelayBody = 64 * 1024;

}  // namespace korvani::tunnel
