/*
 * Carries WebSocket messages over plain TCP or TLS, for the connecting and the accepting side. A
 * connect runs name resolution, TCP, optional TLS and the upgrade, each completion starting the
 * next step; an accept runs optional TLS, reads the upgrade request and answers it. Messages can
 * be exchanged once either has succeeded. Beast's WebSocket stream sits on a single byte-stream
 * type that picks TCP or TLS at run time, and what it reads passes through the channel's buffer
 * into the message given to the caller.
 */
#include "server/tunnel/ws_channel.h"

#include <array>
#include <optional>
#include <type_traits>
#include <sstream>
#include <utility>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

namespace korvani::tunnel {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using boost::system::error_code;

// The header only declares this class, so code that passes TLS settings around needs none of
// Asio's TLS headers.
class WsTls {
 public:
  explicit WsTls(ssl::context::method method) : context(method) {}
  ssl::context context;
};

std::shared_ptr<WsTls> ws_tls_client() {
  auto tls = std::make_shared<WsTls>(ssl::context::tls_client);
  tls->context.set_default_verify_paths();  // the system's roots, or SSL_CERT_FILE / SSL_CERT_DIR
  // This checks the certificate's chain. The host it must name is set for each connection in
  // connect_tls(), since channels sharing this context may go to different hosts.
  tls->context.set_verify_mode(ssl::verify_peer);
  return tls;
}

std::shared_ptr<WsTls> ws_tls_server(const std::string& certificate_pem, const std::string& key_pem) {
  auto tls = std::make_shared<WsTls>(ssl::context::tls_server);
  tls->context.use_certificate_chain(net::buffer(certificate_pem));
  // Loaded after the certificate, so that OpenSSL compares the two and a key that does not belong
  // to it throws here, not at the first handshake.
  tls->context.use_private_key(net::buffer(key_pem), ssl::context::pem);
  return tls;
}

namespace {

// The completion of one read or write on the stream below, its handler's type hidden, so that
// the TLS and TCP operations are compiled once whichever of Beast's operations waits on them.
// Everything runs on one thread, so the handler's own executor need not be kept.
class IoDone {
 public:
  // The constraint stops the template from taking an IoDone as a handler and wrapping one in
  // another; the implicit move constructor handles those.
  template <class Handler, class = std::enable_if_t<!std::is_same_v<std::decay_t<Handler>, IoDone>>>
  explicit IoDone(Handler&& handler)
      : impl_(std::make_unique<Holder<std::decay_t<Handler>>>(std::forward<Handler>(handler))) {}
  // Can be called once: the call gives up the handler, and a second one would dereference null.
  void operator()(error_code ec, std::size_t bytes) {
    auto impl = std::move(impl_);  // the handler may start the next operation, with a new IoDone
    impl->call(ec, bytes);
  }

 private:
  // An operation destroyed before it completes deletes its handler through this base without
  // calling it, hence the virtual destructor.
  struct Base {
    virtual ~Base() = default;
    virtual void call(error_code ec, std::size_t bytes) = 0;
  };
  template <class Handler>
  struct Holder final : Base {
    explicit Holder(Handler h) : handler(std::move(h)) {}
    void call(error_code ec, std::size_t bytes) override { handler(ec, bytes); }
    Handler handler;
  };
  std::unique_ptr<Base> impl_;
};

// Up to eight buffers of a sequence: a read or write of some bytes may take fewer than offered.
template <class Buffer>
struct SomeBuffers {
  template <class Sequence>
  explicit SomeBuffers(const Sequence& sequence) {
    // Buffers past the eighth are left out, so ten buffers of 100 bytes move 800 bytes at most;
    // the operation above sees the shorter count and offers the rest again. Only the descriptors
    // are copied: the memory they point to must stay valid until completion.
    for (auto it = net::buffer_sequence_begin(sequence); it != net::buffer_sequence_end(sequence) && count < 8; ++it)
      items[count++] = Buffer(*it);
  }
  // begin() and end() are what make this type a buffer sequence that Asio accepts.
  const Buffer* begin() const { return items.data(); }
  const Buffer* end() const { return items.data() + count; }
  std::array<Buffer, 8> items{};
  std::size_t count = 0;
};

// TCP, or TLS over it: the one stream type the WebSocket stream is compiled for. The TLS layer
// works on the socket it holds a reference to, so that the socket is the lowest layer either way.
class TcpOrTls {
 public:
  using executor_type = tcp::socket::executor_type;
  using Tls = beast::ssl_stream<tcp::socket&>;

  TcpOrTls(tcp::socket socket, ssl::context* tls) : socket_(std::move(socket)) {
    if (tls) tls_.emplace(socket_, *tls);
  }
  // tls_ refers to socket_ inside this same object, so a copied or moved stream would point into
  // the old one. Deleting the copies also suppresses the implicit moves.
  TcpOrTls(const TcpOrTls&) = delete;
  TcpOrTls& operator=(const TcpOrTls&) = delete;

  executor_type get_executor() { return socket_.get_executor(); }
  tcp::socket& next_layer() { return socket_; }
  const tcp::socket& next_layer() const { return socket_; }
  // Null on a plain connection, which is how the channel decides whether a TLS handshake is due.
  Tls* tls() { return tls_ ? &*tls_ : nullptr; }

  template <class Buffers, class Handler>
  void async_read_some(const Buffers& buffers, Handler&& handler) {
    // Both arguments become fixed types here, so read_some() is one ordinary function and not a
    // new instantiation for each Beast operation.
    read_some(SomeBuffers<net::mutable_buffer>(buffers), IoDone(std::forward<Handler>(handler)));
  }

  template <class Buffers, class Handler>
  void async_write_some(const Buffers& buffers, Handler&& handler) {
    write_some(SomeBuffers<net::const_buffer>(buffers), IoDone(std::forward<Handler>(handler)));
  }

  // The WebSocket closing handshake's end: TLS's own close, or TCP's.
  template <class Handler>
  friend void async_teardown(beast::role_type role, TcpOrTls& stream, Handler&& handler) {
    using beast::websocket::async_teardown;
    // The using-declaration brings in Beast's overload for a TCP socket, while the TLS stream's
    // own is found through its argument type.
    if (stream.tls_) async_teardown(role, *stream.tls_, std::forward<Handler>(handler));
    else async_teardown(role, stream.socket_, std::forward<Handler>(handler));
  }

 private:
  void read_some(const SomeBuffers<net::mutable_buffer>& buffers, IoDone done);
  void write_some(const SomeBuffers<net::const_buffer>& buffers, IoDone done);

  // Declared before tls_, which refers to it: it is built first and destroyed last.
  tcp::socket socket_;
  std::optional<Tls> tls_;
};

void TcpOrTls::read_some(const SomeBuffers<net::mutable_buffer>& buffers, IoDone done) {
  if (tls_) tls_->async_read_some(buffers, std::move(done));
  else socket_.async_read_some(buffers, std::move(done));
}

void TcpOrTls::write_some(const SomeBuffers<net::const_buffer>& buffers, IoDone done) {
  if (tls_) tls_->async_write_some(buffers, std::move(done));
  else socket_.async_write_some(buffers, std::move(done));
}

// An IPv6 address counts only without brackets; in the bracketed form used in URLs it is taken for
// a name.
bool is_ip_literal(const std::string& host) {
  error_code ec;
  net::ip::make_address(host, ec);
  return !ec;
}

std::string tls_failure(const error_code& ec, SSL* handle) {
  std::string text = "TLS handshake: " + ec.message();
  // The verify result tells why a certificate was refused, for example that it has expired. It is
  // X509_V_OK when the handshake failed for another reason, and then nothing is added.
  const long verify = SSL_get_verify_result(handle);
  if (verify != X509_V_OK) text += " (" + std::string(X509_verify_cert_error_string(verify)) + ")";
  return text;
}

// Shared by the handlers of all the connect steps, so the strings stay valid from one step to the
// next.
struct ConnectJob {
  std::string host, port, host_field, target;
  std::function<void(WsResult)> done;
};

// Keeps the buffer and the request in place while the request is read and then answered.
struct UpgradeJob {
  beast::flat_buffer buffer;
  beast::http::request<beast::http::string_body> request;
  std::string head;
  std::function<void(WsResult)> done;
};

// Must be owned by a shared_ptr before its first operation: the operations call
// shared_from_this(), which throws otherwise.
class Channel final : public WsChannel, public std::enable_shared_from_this<Channel> {
 public:
  // The initialisers run in member order, and they rely on it: ws_ reads tls_ after it has been
  // filled, and resolver_ takes the executor before the socket is moved away.
  Channel(tcp::socket socket, std::shared_ptr<WsTls> tls, const WsOptions& options)
      : tls_(std::move(tls)),
        resolver_(socket.get_executor()),
        ws_(std::move(socket), tls_ ? &tls_->context : nullptr),
        keep_read_buffer_(options.keep_read_buffer) {
    ws_.read_message_max(options.read_message_max);
    // Zero must not reach Beast, which throws for a write buffer of fewer than 8 bytes.
    if (options.write_buffer_bytes) ws_.write_buffer_bytes(options.write_buffer_bytes);
    if (options.plain_handshake)
      ws_.set_option(websocket::stream_base::decorator(
          [](websocket::request_type& request) { request.erase(beast::http::field::user_agent); }));
  }

  // `host` is resolved and checked against the certificate, while `host_field` goes only into the
  // upgrade request, so the two may differ.
  void connect(std::string host, std::string port, std::string host_field, std::string target,
               std::function<void(WsResult)> done) override {
    auto job = std::make_shared<ConnectJob>(
        ConnectJob{std::move(host), std::move(port), std::move(host_field), std::move(target), std::move(done)});
    resolver_.async_resolve(job->host, job->port,
                            [self = shared_from_this(), job](error_code ec, tcp::resolver::results_type endpoints) {
                              if (self->failed(ec, "name resolution", *job)) return;
                              self->connect_tcp(job, endpoints);
                            });
  }

  void accept(std::function<void(WsResult)> done) override {
    auto job = std::make_shared<UpgradeJob>();
    job->done = std::move(done);
    auto* tls = ws_.next_layer().tls();
    if (!tls) return read_upgrade(job);
    tls->async_handshake(ssl::stream_base::server, [self = shared_from_this(), job](error_code ec) {
      if (ec) return job->done({false, ec.message()});
      self->read_upgrade(job);
    });
  }

  void read(std::function<void(WsMessage)> done) override {
    ws_.async_read(buffer_, [self = shared_from_this(), done = std::move(done)](error_code ec, std::size_t) {
      self->deliver(ec, done, !self->keep_read_buffer_);
    });
  }

  void read_some(std::size_t max, std::function<void(WsMessage)> done) override {
    // The buffer holds one part at most: it is kept for the next one.
    ws_.async_read_some(buffer_, max, [self = shared_from_this(), done = std::move(done)](error_code ec, std::size_t) {
      self->deliver(ec, done, false);
    });
  }

  void write(std::string message, bool text, std::function<void(bool)> done) override {
    // Held apart from the handler, which moves: a short string's bytes would move with it.
    auto owned = std::make_shared<std::string>(std::move(message));
    ws_.text(text);
    ws_.async_write(net::buffer(*owned), [self = shared_from_this(), owned, done = std::move(done)](
                                             error_code ec, std::size_t) { done(!ec); });
  }

  void write_part(std::string_view bytes, bool text, bool last, std::function<void(bool)> done) override {
    // Beast looks at this setting when a message begins; later frames are continuations, which
    // carry no kind, so setting it again for them changes nothing.
    ws_.text(text);
    ws_.async_write_some(last, net::buffer(bytes.data(), bytes.size()),
                         [self = shared_from_this(), done = std::move(done)](error_code ec, std::size_t) {
                           done(!ec);
                         });
  }

  // A change made in the middle of a message takes effect from the next one.
  void auto_fragment(bool on) override { ws_.auto_fragment(on); }

  void ping(std::string payload, std::function<void(bool)> done) override {
    // ping_data is a fixed string of 125 bytes: the payload is copied, and a longer one throws
    // here without reaching `done`.
    ws_.async_ping(websocket::ping_data(payload),
                   [self = shared_from_this(), done = std::move(done)](error_code ec) { done(!ec); });
  }

  void close(std::function<void(bool)> done) override {
    // Also waits for the peer's Close, discarding messages that arrive before it, and then tears
    // the connection down through async_teardown().
    ws_.async_close(websocket::close_code::normal,
                    [self = shared_from_this(), done = std::move(done)](error_code ec) { done(!ec); });
  }

  void on_control(std::function<void(WsControl, std::string_view)> callback) override {
    // Must not be empty: the next control frame calls it unchecked, and an empty std::function
    // throws.
    control_ = std::move(callback);
    // Captures a plain `this`: ws_ is a member and stores this callback, so a shared pointer in it
    // would form a cycle and the channel would never be freed.
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
      const auto control = kind == websocket::frame_type::ping   ? WsControl::Ping
                           : kind == websocket::frame_type::pong ? WsControl::Pong
                                                                 : WsControl::Close;
      // The payload view is good only during the call; a callback that needs it later must copy
      // it.
      control_(control, std::string_view(payload.data(), payload.size()));
    });
  }

  void close_now() override {
    // cancel() cannot stop a resolution that has already completed and whose handler is queued.
    // That handler sees the flag and ends the connect; without it, it would open the closed socket
    // again.
    abandoned_ = true;
    resolver_.cancel();
    // Errors are dropped because the socket may not be connected yet or may already be closed, so
    // calling this twice does no harm.
    error_code ignored;
    socket().shutdown(tcp::socket::shutdown_both, ignored);
    socket().close(ignored);
  }

  void drop() override {
    // post() never runs the close inline: even on the context's own thread it happens after drop()
    // has returned, and the captured pointer keeps the channel alive until then.
    net::post(ws_.get_executor(), [self = shared_from_this()] { self->close_now(); });
  }

 private:
  tcp::socket& socket() { return ws_.next_layer().next_layer(); }

  // What a read brought: the bytes in the buffer, or how the connection ended.
  void deliver(const error_code& ec, const std::function<void(WsMessage)>& done, bool shrink) {
    WsMessage message;
    if (ec == websocket::error::closed) message = {WsMessage::Kind::Closed, ec.message()};
    else if (ec) message = {WsMessage::Kind::Failed, ec.message()};
    else
      message = {ws_.got_text() ? WsMessage::Kind::Text : WsMessage::Kind::Binary,
                 beast::buffers_to_string(buffer_.data()), ws_.is_message_done()};
    // Emptied before `done`, which may start the next read at once: bytes left here would end up
    // in front of the next message. After a failure this discards what had arrived of an
    // unfinished one.
    buffer_.consume(buffer_.size());
    // With the buffer empty this frees its memory, so a single 10 MB message does not keep 10 MB
    // held while the channel idles; the next read allocates again.
    if (shrink) buffer_.shrink_to_fit();
    done(std::move(message));
  }

  // Ends a connect that failed at `step`, or that close_now() abandoned between two steps.
  bool failed(const error_code& ec, std::string_view step, ConnectJob& job) {
    if (!ec && !abandoned_) return false;
    // The step itself may have succeeded before the abandonment was noticed, and its error code
    // would then read as success.
    const auto why = ec ? ec : error_code(net::error::operation_aborted);
    job.done({false, std::string(step) + ": " + why.message()});
    return true;
  }

  void connect_tcp(std::shared_ptr<ConnectJob> job, const tcp::resolver::results_type& endpoints) {
    // Tries the endpoints in turn, opening the socket for each, until one connects; when none
    // does, the error reported is the last one's.
    net::async_connect(socket(), endpoints, [self = shared_from_this(), job](error_code ec, const tcp::endpoint&) {
      if (self->failed(ec, "TCP connect", *job)) return;
      if (self->ws_.next_layer().tls()) self->connect_tls(job);
      else self->handshake(job);
    });
  }

  void connect_tls(std::shared_ptr<ConnectJob> job) {
    auto* tls = ws_.next_layer().tls();
    SSL* handle = tls->native_handle();
    // SNI carries names only; an address is checked against the certificate's IP entries.
    if (!is_ip_literal(job->host)) {
      // Both settings must come before the handshake: the name is sent in its first message, and
      // the expected host is consulted while the certificate is being verified.
      SSL_set_tlsext_host_name(handle, job->host.c_str());
      SSL_set1_host(handle, job->host.c_str());
    } else {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(handle), job->host.c_str());
    }
    // `handle` stays valid in the callback because `self` keeps the stream that owns it.
    tls->async_handshake(ssl::stream_base::client, [self = shared_from_this(), job, handle](error_code ec) {
      if (ec) return job->done({false, tls_failure(ec, handle)});
      // An error has returned above with the certificate's reason added, so this call only catches
      // a connect abandoned after a successful handshake.
      if (self->failed(ec, "TLS handshake", *job)) return;
      self->handshake(job);
    });
  }

  void handshake(std::shared_ptr<ConnectJob> job) {
    ws_.async_handshake(job->host_field, job->target, [self = shared_from_this(), job](error_code ec) {
      if (self->failed(ec, "WebSocket handshake", *job)) return;
      job->done({true, {}});
    });
  }

  void read_upgrade(std::shared_ptr<UpgradeJob> job) {
    // The request is read here and then passed to async_accept(), which therefore reads none
    // itself; that is how its head can be reported to the caller.
    beast::http::async_read(ws_.next_layer(), job->buffer, job->request,
                            [self = shared_from_this(), job](error_code ec, std::size_t) {
                              if (ec) return job->done({false, ec.message()});
                              std::ostringstream head;
                              // base() is the request line and the header fields without the body,
                              // written out again from the parsed request.
                              head << job->request.base();
                              job->head = head.str();
                              self->ws_.async_accept(job->request, [job](error_code ec) {
                                if (ec) job->done({false, ec.message()});
                                else job->done({true, std::move(job->head)});
                              });
                            });
  }

  std::shared_ptr<WsTls> tls_;  // outlives the stream that uses it
  tcp::resolver resolver_;
  // Without permessage-deflate, which neither side ever offers: Beast then leaves its
  // compression paths (and their zlib code) out of every read and write operation.
  websocket::stream<TcpOrTls, /*deflateSupported=*/false> ws_;
  // Filled by one read at a time and emptied by deliver() before that read's callback runs.
  beast::flat_buffer buffer_;
  bool keep_read_buffer_;
  // Never reset: once close_now() has run, a later connect() on this channel fails at its first
  // step.
  bool abandoned_ = false;
  std::function<void(WsControl, std::string_view)> control_;
};

class Listener final : public WsListener, public std::enable_shared_from_this<Listener> {
 public:
  Listener(net::io_context& io, const std::string& address, int port, std::shared_ptr<WsTls> tls,
           const WsOptions& options)
      : acceptor_(io), tls_(std::move(tls)), options_(options) {
    // Takes an IP address only; a host name throws.
    tcp::endpoint at(net::ip::make_address(address), static_cast<unsigned short>(port));
    acceptor_.open(at.protocol());
    // Counts only when set before bind(): it lets a restarted server take its port again while old
    // connections linger in TIME_WAIT.
    acceptor_.set_option(net::socket_base::reuse_address(true));
    acceptor_.bind(at);
    acceptor_.listen();
    // For port 0 the system chooses the number during bind(), so the real one is read back.
    port_ = acceptor_.local_endpoint().port();
  }

  int port() const override { return port_; }

  // Takes one connection for each call; the caller has to ask again to get another.
  void next(std::function<void(std::shared_ptr<WsChannel>)> done) override {
    acceptor_.async_accept([self = shared_from_this(), done = std::move(done)](error_code ec, tcp::socket socket) {
      // Any accept error gives null, including the abort that close() causes in a pending accept.
      if (ec) return done(nullptr);
      // The channel holds its own share of the TLS settings, so it may outlive the listener.
      done(std::make_shared<Channel>(std::move(socket), self->tls_, self->options_));
    });
  }

  void close() override {
    error_code ignored;
    acceptor_.close(ignored);
  }

 private:
  tcp::acceptor acceptor_;
  std::shared_ptr<WsTls> tls_;
  WsOptions options_;
  int port_ = 0;
};

}  // namespace

std::shared_ptr<WsChannel> ws_client(net::io_context& io, std::shared_ptr<WsTls> tls, WsOptions options) {
  return std::make_shared<Channel>(tcp::socket(io), std::move(tls), options);
}

std::shared_ptr<WsListener> ws_listen(net::io_context& io, const std::string& address, int port,
                                      std::shared_ptr<WsTls> tls, WsOptions options) {
  return std::make_shared<Listener>(io, address, port, std::move(tls), options);
}

}  // namespace korvani::tunnel
