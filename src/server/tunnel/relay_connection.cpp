#include "server/tunnel/relay_connection.h"

#include <charconv>
#include <chrono>
#include <thread>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "server/error.h"
#include "server/tunnel/frames.h"
#include "server/tunnel/relay_settings.h"

namespace korvani::tunnel {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto kConnectLimit = std::chrono::seconds(20);
constexpr auto kWelcomeLimit = std::chrono::seconds(10);
constexpr std::size_t kWriteChunk = 1024 * 1024;  // frames of large replies: fewer, cheaper writes

struct Runtime {
  net::io_context io{1};
  net::executor_work_guard<net::io_context::executor_type> work = net::make_work_guard(io);
};

auto with(error_code& ec) { return net::redirect_error(net::use_awaitable, ec); }

template <class Next>
class BeastConnection final : public RelayConnection, public std::enable_shared_from_this<BeastConnection<Next>> {
 public:
  template <class... Args>
  explicit BeastConnection(std::shared_ptr<ssl::context> tls, Args&&... args)
      : tls_(std::move(tls)), ws_(std::forward<Args>(args)...) {
    ws_.read_message_max(kMaxRelayMessage);
    ws_.write_buffer_bytes(kWriteChunk);
    // The standard client handshake only: no agent name, no extensions, no credentials.
    ws_.set_option(websocket::stream_base::decorator(
        [](websocket::request_type& request) { request.erase(beast::http::field::user_agent); }));
  }

  websocket::stream<Next>& ws() { return ws_; }

  Task<Incoming> read() override {
    beast::flat_buffer buffer;
    error_code ec;
    co_await ws_.async_read(buffer, with(ec));
    if (ec) co_return Incoming{Incoming::Kind::Ended, ec.message()};
    co_return Incoming{ws_.got_text() ? Incoming::Kind::Text : Incoming::Kind::Binary,
                       beast::buffers_to_string(buffer.data())};
  }

  Task<bool> send_text(std::string text) override {
    error_code ec;
    ws_.text(true);
    co_await ws_.async_write(net::buffer(text), with(ec));
    co_return !ec;
  }

  Task<bool> send_ping() override {
    error_code ec;
    co_await ws_.async_ping({}, with(ec));
    co_return !ec;
  }

  void drop() override {
    net::post(ws_.get_executor(), [self = this->shared_from_this()] { self->close_socket(); });
  }

  void close_socket() {
    error_code ignored;
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws_).socket().close(ignored);
  }

 private:
  std::shared_ptr<ssl::context> tls_;  // outlives the stream that uses it
  websocket::stream<Next> ws_;
};

using PlainConnection = BeastConnection<beast::tcp_stream>;
using TlsConnection = BeastConnection<beast::ssl_stream<beast::tcp_stream>>;

bool is_ip_literal(const std::string& host) {
  error_code ec;
  net::ip::make_address(host, ec);
  return !ec;
}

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

// Fails with the reason of the step that went wrong, or with the time limit when it ran out.
void check(const error_code& ec, bool timed_out, std::string_view step) {
  if (timed_out) throw Error("connecting to the relay took longer than 20 s");
  if (ec) throw Error(std::string(step) + ": " + ec.message());
}

std::string ssl_failure(const error_code& ec, SSL* handle) {
  std::string text = "TLS handshake: " + ec.message();
  const long verify = SSL_get_verify_result(handle);
  if (verify != X509_V_OK) text += " (" + std::string(X509_verify_cert_error_string(verify)) + ")";
  return text;
}

// Name resolution, TCP, TLS for wss and the WebSocket handshake, within one time limit.
Task<std::shared_ptr<RelayConnection>> open_connection(const RelayAddress& address) {
  auto executor = co_await net::this_coro::executor;
  auto resolver = std::make_shared<tcp::resolver>(executor);
  std::shared_ptr<PlainConnection> plain;
  std::shared_ptr<TlsConnection> tls;
  if (address.tls) {
    auto context = std::make_shared<ssl::context>(ssl::context::tls_client);
    context->set_default_verify_paths();  // the system's roots, or SSL_CERT_FILE / SSL_CERT_DIR
    context->set_verify_mode(ssl::verify_peer);
    tls = std::make_shared<TlsConnection>(context, executor, *context);
  } else {
    plain = std::make_shared<PlainConnection>(nullptr, executor);
  }
  auto& socket = tls ? beast::get_lowest_layer(tls->ws()).socket() : beast::get_lowest_layer(plain->ws()).socket();

  Deadline deadline(executor, kConnectLimit, [resolver, plain, tls] {
    resolver->cancel();
    if (plain) plain->close_socket();
    if (tls) tls->close_socket();
  });

  error_code ec;
  auto endpoints = co_await resolver->async_resolve(address.host, address.port, with(ec));
  check(ec, deadline.expired(), "name resolution");
  co_await net::async_connect(socket, endpoints, with(ec));
  check(ec, deadline.expired(), "TCP connect");

  if (tls) {
    SSL* handle = tls->ws().next_layer().native_handle();
    // SNI carries names only; an address is checked against the certificate's IP entries.
    if (!is_ip_literal(address.host)) {
      SSL_set_tlsext_host_name(handle, address.host.c_str());
      SSL_set1_host(handle, address.host.c_str());
    } else {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(handle), address.host.c_str());
    }
    co_await tls->ws().next_layer().async_handshake(ssl::stream_base::client, with(ec));
    check({}, deadline.expired(), "");
    if (ec) throw Error(ssl_failure(ec, handle));
    co_await tls->ws().async_handshake(address.host_field, address.target, with(ec));
    check(ec, deadline.expired(), "WebSocket handshake");
    co_return tls;
  }
  co_await plain->ws().async_handshake(address.host_field, address.target, with(ec));
  check(ec, deadline.expired(), "WebSocket handshake");
  co_return plain;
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
  // Never destroyed: tasks still running at exit must not find it gone.
  static Runtime* const instance = [] {
    auto* runtime = new Runtime;
    std::thread([runtime] { runtime->io.run(); }).detach();
    return runtime;
  }();
  return instance->io;
}

std::optional<RelayAddress> parse_relay_url(std::string_view url, std::string& why) {
  RelayAddress address;
  auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) {
    why = "relative URL without a base";
    return std::nullopt;
  }
  std::string scheme(url.substr(0, scheme_end));
  for (auto& c : scheme)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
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
