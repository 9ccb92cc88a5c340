// Turns one relayed request into a request to our own HTTP server on the loopback address,
// so that it passes the same sign-in, permission and audit layers as any other client's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/tunnel/frames.h"

namespace korvani::tunnel {

// What the forwarder of one relay connection may hold at once. Every relayed visitor reaches
// the local server from 127.0.0.1, where the desktop window's own requests come from too, and
// no per-address share of the server tells visitors apart: the forwarder keeps them to these
// bounds itself, so that all of them together stay far below the room the server keeps for
// 127.0.0.1 (its connections, and the memory of bodies nobody judged yet) and the window always
// finds its part.
//
// Relayed requests forwarded at once, each on a thread and a connection of its own. The next
// message waits at the relay (the connection is read no further) until one ends.
inline constexpr std::size_t kMaxForwardsInFlight = 64;
// Kept-open connections to the local server waiting for a later request; one given back
// beyond them is closed.
inline constexpr std::size_t kMaxIdleLocalConnections = 64;
// The share of one visitor (the address the relay states for it): requests in flight, and
// the body bytes they may send before the local server could judge their sender (a whole
// short body, or the part of a long one sent with its head). Past either, the request is
// answered 503 busy at once and never reaches the local server.
inline constexpr std::size_t kForwardsPerVisitor = 8;
inline constexpr std::size_t kUnjudgedBytesPerVisitor = 256 * 1024;
// Decoded bodies of relayed messages whose head came after the body, staged on the disk of
// all forwarders at once until the head tells where they go (a message is at most 256 MiB of
// text, its body at most 192 MiB).
inline constexpr std::uint64_t kRelayStagingBudget = 512ull * 1024 * 1024;

// The local HTTP client of one relay connection. It keeps its connections to the local
// server open for later requests; requests that run at the same time each get a connection
// of their own, so a slow one never holds up the others.
class LocalClient {
 public:
  // `staging_dir`: where relayed bodies are staged (the system's temporary folder when empty).
  explicit LocalClient(int port, std::string staging_dir = {});
  ~LocalClient();
  LocalClient(const LocalClient&) = delete;
  LocalClient& operator=(const LocalClient&) = delete;
  int port() const { return port_; }
  const std::string& staging_dir() const { return staging_dir_; }

  struct Connection;
  std::unique_ptr<Connection> take();
  void give_back(std::unique_ptr<Connection> connection);
  std::size_t idle_connections();

  // The forwards under way, of all visitors: the reader starts one only below
  // kMaxForwardsInFlight.
  std::size_t forwards_in_flight();
  void forward_began();
  void forward_ended();

  // A visitor's share of one request, given back when it goes.
  class VisitorShare {
   public:
    VisitorShare(LocalClient& client, std::string visitor, std::size_t bytes)
        : client_(&client), visitor_(std::move(visitor)), bytes_(bytes) {}
    VisitorShare(VisitorShare&& other) noexcept
        : client_(std::exchange(other.client_, nullptr)), visitor_(std::move(other.visitor_)), bytes_(other.bytes_) {}
    VisitorShare(const VisitorShare&) = delete;
    VisitorShare& operator=(const VisitorShare&) = delete;
    VisitorShare& operator=(VisitorShare&&) = delete;
    ~VisitorShare();

   private:
    LocalClient* client_;
    std::string visitor_;
    std::size_t bytes_;
  };
  // The share for one more request of `visitor` that sends `bytes` before it is judged;
  // nothing when the visitor holds all of its share.
  std::optional<VisitorShare> admit(const std::string& visitor, std::size_t bytes);

 private:
  struct Held {
    std::size_t requests = 0;
    std::size_t bytes = 0;
  };
  int port_;
  std::string staging_dir_;
  std::mutex mutex_;
  std::vector<std::unique_ptr<Connection>> idle_;
  std::size_t in_flight_ = 0;
  std::map<std::string, Held> visitors_;  // at most kMaxForwardsInFlight entries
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
// arrive; its keys may come in any order. A message whose body stays within kHeldRelayBody is
// read whole and forwarded as forward_relay_request does. A longer one whose head comes before
// its body goes on as it arrives, chunked: its head first (shown once alone with the visitor's
// stated length, so that the local server judges its sender and its length as it judges any
// client's before any of the body is read), then the body, never held whole. A longer one whose
// body comes before the keys of its head is staged in the client's staging folder until the
// message ends, then sent with its real length. A length the visitor stated never frames the
// local request. An answer that comes before the body is all sent (a refusal) is the reply at
// once, and the rest of the message is dropped as it arrives. A visitor past its share, or a
// staged body without room, is answered 503 (507 for the disk) by the forwarder itself. Nothing
// for a text that is not a readable request: it gets no reply, and a body already begun is cut
// short, never completed.
std::optional<WsResponse> forward_relay_message(MessagePipe& pipe, LocalClient& client);

// The most of a relayed body held before its head has gone to the local server.
inline constexpr std::size_t kHeldRelayBody = 64 * 1024;

}  // namespace korvani::tunnel
