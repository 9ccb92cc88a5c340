#include "tunnel/test_relay.h"

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace korvani::test {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {

auto with(error_code& ec) { return net::redirect_error(net::use_awaitable, ec); }

// Runs on the relay's loop and waits for it.
template <class F>
void on_loop(net::io_context& io, F f) {
  std::promise<void> done;
  net::post(io, [&] {
    f();
    done.set_value();
  });
  done.get_future().wait();
}

struct Behaviour {
  std::optional<std::string> greeting;
  bool preamble = false;
  bool close_at_once = false;
};

template <class Stream>
class Session final : public RelaySession, public std::enable_shared_from_this<Session<Stream>> {
 public:
  template <class... Args>
  explicit Session(net::io_context& io, Args&&... args) : io_(io), ws_(std::forward<Args>(args)...) {}

  websocket::stream<Stream>& ws() { return ws_; }

  net::awaitable<void> run(std::string head, Behaviour behaviour) {
    handshake_ = std::move(head);
    opened = Clock::now();
    ws_.read_message_max(0);  // no limit: the tests send and receive large bodies
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
      if (kind == websocket::frame_type::ping) push({RelayEvent::Kind::Ping, std::string(payload), Clock::now()});
      if (kind == websocket::frame_type::pong) push({RelayEvent::Kind::Pong, std::string(payload), Clock::now()});
    });
    error_code ec;
    if (behaviour.close_at_once) {
      co_await ws_.async_close(websocket::close_code::normal, with(ec));
      co_return;
    }
    if (behaviour.preamble) {
      co_await ws_.async_ping("hello", with(ec));
      ws_.binary(true);
      co_await ws_.async_write(net::buffer(std::string("\x01\x02")), with(ec));
      ws_.text(true);
      co_await ws_.async_write(net::buffer(std::string("not json at all")), with(ec));
      co_await ws_.async_write(net::buffer(std::string("{\"type\":\"welcome\"}")), with(ec));
    }
    if (behaviour.greeting) {
      ws_.text(true);
      co_await ws_.async_write(net::buffer(welcome_frame(*behaviour.greeting)), with(ec));
    }
    beast::flat_buffer buffer;  // kept across reads: large replies reuse its memory
    for (;;) {
      buffer.consume(buffer.size());
      co_await ws_.async_read(buffer, with(ec));
      if (ec == websocket::error::closed) {
        push({RelayEvent::Kind::Closed, ec.message(), Clock::now()});
        co_return;
      }
      if (ec) {
        push({RelayEvent::Kind::Dropped, ec.message(), Clock::now()});
        co_return;
      }
      push({ws_.got_text() ? RelayEvent::Kind::Text : RelayEvent::Kind::Binary, beast::buffers_to_string(buffer.data()),
            Clock::now()});
    }
  }

  void send_text(std::string text) override { write(std::move(text), true); }
  void send_binary(std::string bytes) override { write(std::move(bytes), false); }
  void send_ping(std::string payload) override {
    std::promise<void> done;
    net::co_spawn(io_, [&]() -> net::awaitable<void> {
      error_code ec;
      co_await ws_.async_ping(websocket::ping_data(payload), with(ec));
      done.set_value();
    }, net::detached);
    done.get_future().wait();
  }
  void send_long_message(std::size_t bytes) override {
    std::promise<void> done;
    net::co_spawn(io_, [&]() -> net::awaitable<void> {
      std::string chunk(1 << 20, 'x');
      ws_.text(true);
      ws_.auto_fragment(false);
      error_code ec;
      std::size_t sent = 0;
      while (!ec && sent < bytes) {
        auto n = std::min(chunk.size(), bytes - sent);
        sent += n;
        co_await ws_.async_write_some(sent == bytes, net::buffer(chunk.data(), n), with(ec));
      }
      done.set_value();
    }, net::detached);
    done.get_future().wait();
  }
  void close() override {
    std::promise<void> done;
    net::co_spawn(io_, [&]() -> net::awaitable<void> {
      error_code ec;
      co_await ws_.async_close(websocket::close_code::normal, with(ec));
      done.set_value();
    }, net::detached);
    done.get_future().wait();
  }
  std::optional<RelayEvent> next(std::chrono::milliseconds wait) override {
    std::unique_lock lock(mutex_);
    if (!ready_.wait_for(lock, wait, [&] { return !events_.empty(); })) return std::nullopt;
    auto event = std::move(events_.front());
    events_.pop_front();
    return event;
  }
  std::string handshake() const override { return handshake_; }

 private:
  void write(std::string data, bool text) {
    std::promise<void> done;
    net::co_spawn(io_, [&]() -> net::awaitable<void> {
      error_code ec;
      ws_.text(text);
      co_await ws_.async_write(net::buffer(data), with(ec));
      done.set_value();
    }, net::detached);
    done.get_future().wait();
  }
  void push(RelayEvent event) {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
    ready_.notify_all();
  }

  net::io_context& io_;
  websocket::stream<Stream> ws_;
  std::string handshake_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<RelayEvent> events_;
};

}  // namespace

std::optional<RelayEvent> RelaySession::next_of(std::chrono::milliseconds wait, std::initializer_list<RelayEvent::Kind> kinds) {
  const auto until = Clock::now() + wait;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto event = next(left);
    if (!event) return std::nullopt;
    for (auto kind : kinds)
      if (event->kind == kind) return event;
  }
}

std::optional<std::string> RelaySession::next_text(std::chrono::milliseconds wait) {
  using Kind = RelayEvent::Kind;
  auto event = next_of(wait, {Kind::Text, Kind::Closed, Kind::Dropped});
  if (!event || event->kind != Kind::Text) return std::nullopt;
  return std::move(event->data);
}

std::optional<RelayEvent> RelaySession::wait_end(std::chrono::milliseconds wait) {
  return next_of(wait, {RelayEvent::Kind::Closed, RelayEvent::Kind::Dropped});
}

struct TestRelay::Impl {
  net::io_context io;
  std::optional<net::executor_work_guard<net::io_context::executor_type>> work;
  std::thread thread;
  std::unique_ptr<tcp::acceptor> acceptor;
  std::shared_ptr<ssl::context> tls;
  int port = 0;
  std::mutex mutex;
  std::condition_variable arrived;
  std::deque<std::shared_ptr<RelaySession>> sessions;
  std::vector<std::shared_ptr<RelaySession>> all;
  Behaviour behaviour;
  int accepted = 0;

  void open() {
    acceptor = std::make_unique<tcp::acceptor>(io);
    tcp::endpoint at(net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port));
    acceptor->open(at.protocol());
    acceptor->set_option(net::socket_base::reuse_address(true));
    acceptor->bind(at);
    acceptor->listen();
    port = acceptor->local_endpoint().port();
    net::co_spawn(io, accept_loop(acceptor.get()), net::detached);
  }

  net::awaitable<void> accept_loop(tcp::acceptor* listener) {
    for (;;) {
      error_code ec;
      auto socket = co_await listener->async_accept(with(ec));
      if (ec) co_return;
      Behaviour now;
      {
        std::lock_guard lock(mutex);
        now = behaviour;
      }
      if (tls) net::co_spawn(io, serve_tls(std::move(socket), now), net::detached);
      else net::co_spawn(io, serve_plain(std::move(socket), now), net::detached);
    }
  }

  template <class S>
  net::awaitable<void> upgrade(std::shared_ptr<S> session, Behaviour now) {
    beast::flat_buffer buffer;
    beast::http::request<beast::http::string_body> request;
    error_code ec;
    co_await beast::http::async_read(session->ws().next_layer(), buffer, request, with(ec));
    if (ec) co_return;
    std::ostringstream head;
    head << request.base();
    co_await session->ws().async_accept(request, with(ec));
    if (ec) co_return;
    {
      std::lock_guard lock(mutex);
      ++accepted;
      sessions.push_back(session);
      all.push_back(session);
      arrived.notify_all();
    }
    co_await session->run(head.str(), now);
  }

  net::awaitable<void> serve_plain(tcp::socket socket, Behaviour now) {
    auto session = std::make_shared<Session<beast::tcp_stream>>(io, std::move(socket));
    co_await upgrade(session, now);
  }

  net::awaitable<void> serve_tls(tcp::socket socket, Behaviour now) {
    auto session = std::make_shared<Session<beast::ssl_stream<beast::tcp_stream>>>(io, std::move(socket), *tls);
    error_code ec;
    co_await session->ws().next_layer().async_handshake(ssl::stream_base::server, with(ec));
    if (ec) co_return;
    co_await upgrade(session, now);
  }
};

TestRelay::TestRelay(int port, std::optional<TlsIdentity> identity) : impl_(std::make_unique<Impl>()) {
  impl_->port = port;
  if (identity) {
    impl_->tls = std::make_shared<ssl::context>(ssl::context::tls_server);
    impl_->tls->use_certificate_chain(net::buffer(identity->certificate_pem));
    impl_->tls->use_private_key(net::buffer(identity->key_pem), ssl::context::pem);
  }
  impl_->work.emplace(net::make_work_guard(impl_->io));
  impl_->open();
  impl_->thread = std::thread([this] { impl_->io.run(); });
}

TestRelay::~TestRelay() {
  on_loop(impl_->io, [&] {
    if (impl_->acceptor) impl_->acceptor->close();
  });
  impl_->work.reset();
  impl_->io.stop();
  impl_->thread.join();
}

int TestRelay::port() const { return impl_->port; }
std::string TestRelay::url() const {
  return std::string(impl_->tls ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(impl_->port) + "/ws/tunnel";
}

void TestRelay::set_greeting(std::optional<std::string> tunnel_id) {
  std::lock_guard lock(impl_->mutex);
  impl_->behaviour.greeting = std::move(tunnel_id);
}
void TestRelay::set_preamble(bool on) {
  std::lock_guard lock(impl_->mutex);
  impl_->behaviour.preamble = on;
}
void TestRelay::set_close_at_once(bool on) {
  std::lock_guard lock(impl_->mutex);
  impl_->behaviour.close_at_once = on;
}
void TestRelay::stop_listening() {
  on_loop(impl_->io, [&] {
    impl_->acceptor->close();
    impl_->acceptor.reset();
  });
}
void TestRelay::listen_again() {
  on_loop(impl_->io, [&] { impl_->open(); });
}

std::shared_ptr<RelaySession> TestRelay::next_session(std::chrono::milliseconds wait) {
  std::unique_lock lock(impl_->mutex);
  if (!impl_->arrived.wait_for(lock, wait, [&] { return !impl_->sessions.empty(); })) return nullptr;
  auto session = impl_->sessions.front();
  impl_->sessions.pop_front();
  return session;
}

int TestRelay::sessions_accepted() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->accepted;
}

std::string welcome_frame(const std::string& tunnel_id) {
  return "{\"type\":\"welcome\",\"tunnel_id\":\"" + tunnel_id + "\"}";
}

namespace {

std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void run(const std::string& command) {
  if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) throw std::runtime_error("failed: " + command);
}

}  // namespace

std::string make_test_ca(const std::string& dir, const std::string& name, TlsIdentity& server) {
  const auto ca_key = dir + "/ca.key", ca = dir + "/ca.pem", key = dir + "/server.key", csr = dir + "/server.csr",
             cert = dir + "/server.pem", ext = dir + "/server.ext";
  run("openssl req -x509 -newkey rsa:2048 -nodes -keyout " + ca_key + " -out " + ca +
      " -days 2 -subj /CN=Korvani-Test-CA");
  run("openssl req -newkey rsa:2048 -nodes -keyout " + key + " -out " + csr + " -subj /CN=" + name);
  bool ip = name.find_first_not_of("0123456789.") == std::string::npos;
  std::ofstream(ext) << "subjectAltName=" << (ip ? "IP:" : "DNS:") << name << "\n";
  run("openssl x509 -req -in " + csr + " -CA " + ca + " -CAkey " + ca_key + " -CAcreateserial -out " + cert +
      " -days 2 -extfile " + ext);
  server.certificate_pem = read_all(cert);
  server.key_pem = read_all(key);
  return ca;
}

}  // namespace korvani::test
