// The WebSocket connection to the relay (plain for ws://, TLS for wss://) and the runtime its
// tasks share. Asio types show here: include this only inside the tunnel and its tests.
#pragma once

#include <cstddef>
#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>  // boost/asio/awaitable.hpp uses std::exchange without including it

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "server/tunnel/relay_address.h"

namespace korvani::tunnel {

namespace net = boost::asio;
template <class T>
using Task = net::awaitable<T>;

// The tunnel's own event loop: one thread, started on first use, alive until stop_runtime.
// Every relay connection, timer and supervisor runs on it.
net::io_context& runtime();
// Stops the loop where it stands and joins its thread, then the forwarding threads (each ends
// with its local request; its reply is not sent). For the end of the program: nothing runs on
// the loop afterwards. Called once more, or never (a program's statics call it as they go),
// it does nothing further.
void stop_runtime();
// Joins every forwarding thread started so far (supervisor.cpp).
void join_forwarding_threads();

// Runs a task on the runtime and waits for it; its exception is rethrown here. Never call it
// from the runtime's own thread.
template <class T>
T run_blocking(Task<T> task) {
  std::promise<T> done;
  auto result = done.get_future();
  net::co_spawn(runtime(), std::move(task), [&done](std::exception_ptr e, T value) {
    if (e) done.set_exception(e);
    else done.set_value(std::move(value));
  });
  return result.get();
}

// A whole incoming message or a part of one, or the end of the connection.
struct Incoming {
  enum class Kind { Text, Binary, Ended } kind = Kind::Ended;
  std::string data;  // the message or the part, or why the connection ended
  bool last = true;  // the part ends its message
};

inline constexpr std::size_t kMaxRelayMessage = 268'435'456;  // 256 MiB, whole message and one frame

// One open relay connection. Reads come from one task at a time, sends from one at a time
// (the relay sink serialises them); a read may wait while a send runs.
class RelayConnection {
 public:
  virtual ~RelayConnection() = default;
  virtual Task<Incoming> read() = 0;
  // The next part of a message, at most `max` bytes; a connection that cannot read parts
  // gives whole messages.
  virtual Task<Incoming> read_part(std::size_t /*max*/) { co_return co_await read(); }
  virtual Task<bool> send_text(std::string text) = 0;  // false when it could not be written
  virtual Task<bool> send_ping() = 0;                  // empty payload
  // Closes the TCP connection without a Close frame; safe from any thread.
  virtual void drop() = 0;
};

inline constexpr std::string_view kCannotConnect = "Không kết nối được máy chủ trung chuyển Korvani";
inline constexpr std::string_view kClosedBeforeWelcome = "Relay đóng kết nối trước khi chào";
inline constexpr std::string_view kWelcomeTimeout = "Quá hạn chờ tin chào từ relay";

struct Connected {
  std::shared_ptr<RelayConnection> connection;
  std::string tunnel_id;
};

// Opens a connection to relay_url() and waits for the greeting. Throws korvani::Error whose
// message is one of the three texts above, the failure chained behind it. Connecting and
// the handshake are bounded by 20 s, the greeting by 10 s.
Task<Connected> connect_relay();

}  // namespace korvani::tunnel
