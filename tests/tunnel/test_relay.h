// A relay of our own for the tunnel tests: a WebSocket server on 127.0.0.1 (plain or TLS)
// that greets each new connection as told and lets the test drive every session by hand.
#pragma once

#include <chrono>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace korvani::test {

// What the relay saw on one session, in arrival order.
struct RelayEvent {
  enum class Kind { Text, Binary, Ping, Pong, Closed, Dropped } kind;
  std::string data;  // message or control payload; for Closed/Dropped the reason
  std::chrono::steady_clock::time_point at;
};

class RelaySession {
 public:
  virtual ~RelaySession() = default;
  virtual void send_text(std::string text) = 0;
  virtual void send_binary(std::string bytes) = 0;
  virtual void send_ping(std::string payload) = 0;
  // One message of `bytes` bytes in 1 MiB frames; returns once written or refused.
  virtual void send_long_message(std::size_t bytes) = 0;
  // One frame of a text message sent in parts, each as one frame: `last` ends the message.
  // Returns once written or refused; nothing else may be sent until the message ends.
  virtual void send_part(const std::string& bytes, bool last) = 0;
  virtual void close() = 0;  // a Close frame
  // The next event, or nothing when none came within `wait`.
  virtual std::optional<RelayEvent> next(std::chrono::milliseconds wait) = 0;
  // The next text message, skipping Pings and Pongs; nothing on timeout or end.
  std::optional<std::string> next_text(std::chrono::milliseconds wait = std::chrono::seconds(20));
  // Waits for the session's end: Closed (a Close frame came) or Dropped; nothing on timeout.
  std::optional<RelayEvent> wait_end(std::chrono::milliseconds wait = std::chrono::seconds(20));
  // The next event of one of these kinds, the others skipped; nothing on timeout.
  std::optional<RelayEvent> next_of(std::chrono::milliseconds wait, std::initializer_list<RelayEvent::Kind> kinds);
  virtual std::string handshake() const = 0;  // the upgrade request's head, as received
  std::chrono::steady_clock::time_point opened;
};

struct TlsIdentity {
  std::string certificate_pem;
  std::string key_pem;
};

class TestRelay {
 public:
  // port 0: a free one; with `tls`, connections are TLS with that certificate.
  explicit TestRelay(int port = 0, std::optional<TlsIdentity> tls = std::nullopt);
  ~TestRelay();
  int port() const;
  std::string url() const;  // ws://127.0.0.1:<port>/ws/tunnel (wss:// with TLS)

  // How the next sessions start: frames sent first, then the greeting (none: silent).
  void set_greeting(std::optional<std::string> tunnel_id);
  void set_preamble(bool ping_binary_and_text);
  void set_close_at_once(bool on);
  void stop_listening();
  void listen_again();

  // The next session accepted since the last call; nothing when none came within `wait`.
  std::shared_ptr<RelaySession> next_session(std::chrono::milliseconds wait = std::chrono::seconds(20));
  int sessions_accepted() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// {"type":"welcome","tunnel_id":...}
std::string welcome_frame(const std::string& tunnel_id);

// A certificate authority and a server certificate it signed for `name` (an IP address or a
// DNS name), made with the openssl program in `dir`. Returns the CA file's path.
std::string make_test_ca(const std::string& dir, const std::string& name, TlsIdentity& server);

}  // namespace korvani::test
