#include "server/tunnel/relay_connection.h"

#include <atomic>
#include <charconv>
#include <chrono>
#include <mutex>
#include <thread>

#include <boost/asio/async_result.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "server/error.h"
#include "server/text.h"
#include "server/tunnel/frames.h"
#include "server/tunnel/relay_settings.h"
#include "server/tunnel/ws_channel.h"

namespace korvani::tunnel {

using boost::system::error_code;

namespace {

constexpr auto kConnectLimit = std::chrono::seconds(20);
constexpr auto kWelcomeLimit = std::chrono::seconds(10);
constexpr std::size_t kWriteChunk = 1024 * 1024;  // frames of large replies: fewer, cheaper writes

struct Runtime {
  net::io_context io{1};
  net::executor_work_guard<net::io_context::executor_type> work = net::make_work_guard(io);
  std::thread thread;
  std::once_flag stopped;
};

std::atomic<Runtime*> started_runtime{nullptr};

Runtime& the_runtime() {
  // Never destroyed: tasks still parked on it at exit must not find it gone, and are never
  // resumed nor torn down once its thread has been joined.
  static Runtime* const instance = [] {
    auto* runtime = new Runtime;
    runtime->thread = std::thread([runtime] { runtime->io.run(); });
    started_runtime.store(runtime);
    return runtime;
  }();
  return *instance;
}

// The last way out: a program that never stopped the runtime has its thread joined when its
// statics go, rather than leave it running into their destruction.
struct RuntimeJoiner {
  ~RuntimeJoiner() { stop_runtime(); }
};

// Waits for a channel operation that reports its one result to a callback.
template <class Result, class Start>
Task<Result> channel_call(Start start) {
  return net::async_initiate<const net::use_awaitable_t<>&, void(Result)>(
      [start = std::move(start)](auto handler) mutable {
        // The channel's callbacks are copyable functions; the coroutine's handler is not.
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        start([shared](Result result) { (*shared)(std::move(result)); });
      },
      net::use_awaitable);
}

class ChannelConnection final : public RelayConnection {
 public:
  explicit ChannelConnection(std::shared_ptr<WsChannel> channel) : channel_(std::move(channel)) {}

  Task<Incoming> read() override {
    co_return incoming(co_await channel_call<WsMessage>([this](auto done) { channel_->read(std::move(done)); }));
  }

  Task<Incoming> read_part(std::size_t max) override {
    co_return incoming(
        co_await channel_call<WsMessage>([this, max](auto done) { channel_->read_some(max, std::move(done)); }));
  }

  Task<bool> send_text(std::string text) override {
    co_return co_await channel_call<bool>(
        [this, &text](auto done) { channel_->write(std::move(text), true, std::move(done)); });
  }

  Task<bool> send_ping() override {
    co_return co_await channel_call<bool>([this](auto done) { channel_->ping({}, std::move(done)); });
  }

  void drop() override { channel_->drop(); }

 private:
  static Incoming incoming(WsMessage message) {
    switch (message.kind) {
      case WsMessage::Kind::Text: return Incoming{Incoming::Kind::Text, std::move(message.data), message.last};
      case WsMessage::Kind::Binary: return Incoming{Incoming::Kind::Binary, std::move(message.data), message.last};
      default: return Incoming{Incoming::Kind::Ended, std::move(message.data)};
    }
  }
  std::shared_ptr<WsChannel> channel_;
};

// A time limit on the task that owns it: when it runs out first, `on_expiry` breaks off what
// the task waits for and expired() tells the task why. Its state outlives the task, since an
// expiry may already be queued when the task ends.
class Deadline {
 public:
  template <class OnExpiry>
  Deadline(const net::any_io_executor& executor, std::chrono::seconds limit, OnExpiry on_expiry)
      : timer_(executor, limit), state_(std::make_shared<State>()) {
    timer_.async_wait([state = state_, on_expiry = std::move(on_expiry)](const error_code& ec) {
      if (ec || state->finished) return;
      state->expired = true;
      on_expiry();
    });
  }
  ~Deadline() {
    state_->finished = true;
    timer_.cancel();
  }
  bool expired() const { return state_->expired; }

 private:
  struct State {
    bool finished = false;
    bool expired = false;
  };
  net::steady_timer timer_;
  std::shared_ptr<State> state_;
};

// Name resolution, TCP, TLS for wss and the WebSocket handshake, within one time limit.
Task<std::shared_ptr<RelayConnection>> open_connection(const RelayAddress& address) {
  auto executor = co_await net::this_coro::executor;
  WsOptions options;
  options.read_message_max = kMaxRelayMessage;
  options.write_buffer_bytes = kWriteChunk;
  // The standard client handshake only: no agent name, no extensions, no credentials.
  options.plain_handshake = true;
  auto channel = ws_client(runtime(), address.tls ? ws_tls_client() : nullptr, options);

  Deadline deadline(executor, kConnectLimit, [channel] { channel->close_now(); });
  auto result = co_await channel_call<WsResult>([&](auto done) {
    channel->connect(address.host, address.port, address.host_field, address.target, std::move(done));
  });
  if (deadline.expired()) throw Error("connecting to the relay took longer than 20 s");
  if (!result.ok) throw Error(result.text);
  co_return std::make_shared<ChannelConnection>(std::move(channel));
}

// Reads until the first text message that is a greeting; anything else is skipped.
Task<std::string> await_welcome(const std::shared_ptr<RelayConnection>& connection) {
  auto executor = co_await net::this_coro::executor;
  Deadline limit(executor, kWelcomeLimit, [connection] { connection->drop(); });
  for (;;) {
    auto message = co_await connection->read();
    if (limit.expired()) throw Error(std::string(kWelcomeTimeout));
    if (message.kind == Incoming::Kind::Ended)
      throw Error::with_cause(std::string(kClosedBeforeWelcome), message.data);
    if (message.kind != Incoming::Kind::Text) continue;
    if (auto welcome = read_welcome(message.data)) co_return welcome->tunnel_id;
  }
}

}  // namespace

net::io_context& runtime() {
  static RuntimeJoiner joiner;
  return the_runtime().io;
}

void stop_runtime() {
  Runtime* started = started_runtime.load();
  if (!started) return;  // never started: no thread of the tunnel exists
  auto& runtime = *started;
  std::call_once(runtime.stopped, [&runtime] {
    runtime.work.reset();
    runtime.io.stop();
    if (runtime.thread.joinable() && runtime.thread.get_id() != std::this_thread::get_id()) runtime.thread.join();
    join_forwarding_threads();
  });
}

std::optional<RelayAddress> parse_relay_url(std::string_view url, std::string& why) {
  RelayAddress address;
  auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) {
    why = "relative URL without a base";
    return std::nullopt;
  }
  const std::string scheme = ascii_lower(url.substr(0, scheme_end));
  if (scheme == "wss") address.tls = true;
  else if (scheme != "ws") {
    why = "URL scheme not supported: " + scheme;
    return std::nullopt;
  }
  auto rest = url.substr(scheme_end + 3);
  auto authority_end = rest.find_first_of("/?#");
  auto authority = rest.substr(0, authority_end);
  auto tail = authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);
  if (authority.find('@') != std::string_view::npos) {
    why = "credentials in the relay URL are not sent";
    return std::nullopt;
  }
  std::string_view host = authority, port;
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) {
      why = "invalid IPv6 address";
      return std::nullopt;
    }
    host = authority.substr(1, close - 1);
    auto after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') {
        why = "invalid port number";
        return std::nullopt;
      }
      port = after.substr(1);
    }
  } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) {
    why = "empty host";
    return std::nullopt;
  }
  int number = address.tls ? 443 : 80;
  if (!port.empty()) {
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), number);
    if (ec != std::errc() || end != port.data() + port.size() || number < 1 || number > 65535) {
      why = "invalid port number";
      return std::nullopt;
    }
  }
  address.host = std::string(host);
  address.port = std::to_string(number);
  const bool ipv6 = authority.front() == '[';
  address.host_field = (ipv6 ? "[" + address.host + "]" : address.host) + (port.empty() ? "" : ":" + address.port);
  auto target = tail.substr(0, tail.find('#'));
  address.target = target.empty() || target.front() != '/' ? "/" + std::string(target) : std::string(target);
  return address;
}

Task<Connected> connect_relay() {
  const auto url = relay_url();
  std::string why;
  auto address = parse_relay_url(url, why);
  if (!address) throw Error::with_cause(std::string(kCannotConnect), why);
  std::shared_ptr<RelayConnection> connection;
  try {
    connection = co_await open_connection(*address);
  } catch (const Error& e) {
    throw Error::with_cause(std::string(kCannotConnect), e.message());
  }
  auto tunnel_id = co_await await_welcome(connection);
  co_return Connected{std::move(connection), std::move(tunnel_id)};
}

}  // namespace korvani::tunnel
