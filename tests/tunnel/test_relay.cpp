/*
 * Runs a WebSocket server on one background thread and lets a blocking test thread steer it.
 * Accepted connections become sessions queued for next_session, and what a session receives goes
 * through push into a mutex-guarded queue that next drains. Sends work the other way: they are
 * posted to the loop, and the caller waits for the completion callback. Channels are therefore
 * used only on the loop thread, while the test thread touches queues, flags and counters under
 * locks. The last part makes throwaway certificates with the openssl command for the TLS case.
 */
#include "tunnel/test_relay.h"

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "server/tunnel/ws_channel.h"

namespace korvani::test {

namespace net = boost::asio;
using tunnel::WsChannel;
using tunnel::WsControl;
using tunnel::WsMessage;
using tunnel::WsResult;
using Clock = std::chrono::steady_clock;

namespace {

// Runs on the relay's loop and waits for it.
template <class F>
void on_loop(net::io_context& io, F f) {
  // Capturing by reference works because the caller stays blocked until f has run. Calling this
  // from the loop thread itself would deadlock, as the posted task could never start.
  std::promise<void> done;
  net::post(io, [&] {
    f();
    done.set_value();
  });
  done.get_future().wait();
}

// Starts a channel operation on the relay's loop and waits for its callback.
template <class Start>
void on_loop_until_done(net::io_context& io, Start start) {
  std::promise<void> done;
  // The bool result is dropped, so send_text, send_ping and close return in the same way whether
  // the operation succeeded or was refused.
  net::post(io, [&] { start([&done](bool) { done.set_value(); }); });
  done.get_future().wait();
}

struct Behaviour {
  std::optional<std::string> greeting;
  bool preamble = false;
  bool close_at_once = false;
};

// A frame the session sends on its own before it starts reading.
struct Opening {
  enum class Kind { Ping, Text, Binary } kind;
  std::string data;
};

class Session final : public RelaySession, public std::enable_shared_from_this<Session> {
 public:
  Session(net::io_context& io, std::shared_ptr<WsChannel> channel, std::string head)
      : io_(io), channel_(std::move(channel)), handshake_(std::move(head)) {
    opened = Clock::now();
  }

  // On the loop, once the upgrade is done.
  void start(const Behaviour& behaviour) {
    channel_->on_control([this](WsControl kind, std::string_view payload) {
      if (kind == WsControl::Ping) push({RelayEvent::Kind::Ping, std::string(payload), Clock::now()});
      if (kind == WsControl::Pong) push({RelayEvent::Kind::Pong, std::string(payload), Clock::now()});
    });
    if (behaviour.close_at_once) {
      // Such a session never starts reading, so no Closed or Dropped event is pushed for it and
      // wait_end runs to its timeout.
      channel_->close([](bool) {});
      return;
    }
    std::deque<Opening> opening;
    if (behaviour.preamble) {
      opening.push_back({Opening::Kind::Ping, "hello"});
      opening.push_back({Opening::Kind::Binary, std::string("\x01\x02")});
      opening.push_back({Opening::Kind::Text, "not json at all"});
      // Unlike the frame from welcome_frame, this one carries no tunnel_id. The real greeting, if
      // set, follows it.
      opening.push_back({Opening::Kind::Text, "{\"type\":\"welcome\"}"});
    }
    if (behaviour.greeting) opening.push_back({Opening::Kind::Text, welcome_frame(*behaviour.greeting)});
    send_opening(std::move(opening));
  }

  void send_text(std::string text) override { write(std::move(text), true); }
  void send_binary(std::string bytes) override { write(std::move(bytes), false); }
  void send_ping(std::string payload) override {
    on_loop_until_done(io_, [&](auto done) { channel_->ping(std::move(payload), std::move(done)); });
  }
  void send_long_message(std::size_t bytes) override {
    std::promise<void> done;
    net::post(io_, [&] {
      // With automatic fragmentation off, each write_part goes out as one frame. Nothing here
      // turns it on again, so the setting stays for the session's later writes.
      channel_->auto_fragment(false);
      // For bytes = 2621440 this sends 1048576, 1048576 and 524288 bytes, the last one marked
      // final. For 0 it finishes at once and writes nothing.
      send_parts(std::make_shared<std::string>(1 << 20, 'x'), bytes, [&done] { done.set_value(); });
    });
    done.get_future().wait();
  }
  void send_part(const std::string& bytes, bool last) override {
    std::promise<void> done;
    net::post(io_, [&] {
      channel_->auto_fragment(false);
      channel_->write_part(bytes, true, last, [&done](bool) { done.set_value(); });
    });
    done.get_future().wait();
  }
  void close() override {
    on_loop_until_done(io_, [&](auto done) { channel_->close(std::move(done)); });
  }
  std::optional<RelayEvent> next(std::chrono::milliseconds wait) override {
    std::unique_lock lock(mutex_);
    // Events already queued are returned without waiting, including those that arrived before the
    // session ended.
    if (!ready_.wait_for(lock, wait, [&] { return !events_.empty(); })) return std::nullopt;
    auto event = std::move(events_.front());
    events_.pop_front();
    return event;
  }
  std::string handshake() const override { return handshake_; }

 private:
  // The opening frames one after the other, whether or not each could be written; then the reads.
  void send_opening(std::deque<Opening> opening) {
    // Reading starts only after the last opening frame's callback, so messages from the client are
    // not recorded before then.
    if (opening.empty()) return read_next();
    auto frame = std::move(opening.front());
    opening.pop_front();
    // The callback owns the remaining frames and a reference to the session, so both outlive the
    // pending write. It is mutable so that the rest can be moved on to the next step.
    auto then = [self = shared_from_this(), rest = std::move(opening)](bool) mutable {
      self->send_opening(std::move(rest));
    };
    if (frame.kind == Opening::Kind::Ping) channel_->ping(std::move(frame.data), std::move(then));
    else channel_->write(std::move(frame.data), frame.kind == Opening::Kind::Text, std::move(then));
  }

  void read_next() {
    // The pending read keeps the session alive. Only a text or binary message starts another read,
    // so there is one read at a time and Closed or Dropped is the last event the read chain
    // pushes.
    channel_->read([self = shared_from_this()](WsMessage message) {
      switch (message.kind) {
        case WsMessage::Kind::Closed:
          return self->push({RelayEvent::Kind::Closed, std::move(message.data), Clock::now()});
        case WsMessage::Kind::Failed:
          return self->push({RelayEvent::Kind::Dropped, std::move(message.data), Clock::now()});
        case WsMessage::Kind::Text:
        case WsMessage::Kind::Binary:
          self->push({message.kind == WsMessage::Kind::Text ? RelayEvent::Kind::Text : RelayEvent::Kind::Binary,
                      std::move(message.data), Clock::now()});
          self->read_next();
      }
    });
  }

  // `left` bytes of one text message in frames of the chunk's size, until written or refused.
  void send_parts(std::shared_ptr<std::string> chunk, std::size_t left, std::function<void()> finished) {
    if (left == 0) return finished();
    const auto n = std::min(chunk->size(), left);
    // The final flag is set when this chunk covers all that is left. The callback holds the chunk
    // too, because the view passed here points into its memory.
    channel_->write_part(std::string_view(chunk->data(), n), true, n == left,
                         [this, chunk, left, n, finished = std::move(finished)](bool ok) mutable {
                           // A refused part ends the chain early but still calls finished;
                           // otherwise send_long_message would block forever.
                           if (!ok) return finished();
                           send_parts(std::move(chunk), left - n, std::move(finished));
                         });
  }

  void write(std::string data, bool text) {
    on_loop_until_done(io_, [&](auto done) { channel_->write(std::move(data), text, std::move(done)); });
  }
  void push(RelayEvent event) {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
    ready_.notify_all();
  }

  net::io_context& io_;
  std::shared_ptr<WsChannel> channel_;
  std::string handshake_;
  std::mutex mutex_;
  std::condition_variable ready_;
  // Guarded by mutex_: filled on the loop thread, emptied by the test thread.
  std::deque<RelayEvent> events_;
};

}  // namespace

std::optional<RelayEvent> RelaySession::next_of(std::chrono::milliseconds wait, std::initializer_list<RelayEvent::Kind> kinds) {
  // A fixed deadline keeps skipped events from extending the wait: with 100 ms and an unwanted
  // Ping after 30 ms, the next round waits about 70 ms. Skipped events are consumed and cannot be
  // fetched later. Less than a whole millisecond left counts as expired, so a zero wait returns
  // nothing even if an event is queued.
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
  // The end kinds are included so that a closed session returns at once instead of using up the
  // wait. That end event is consumed here, so a later wait_end will not see it.
  auto event = next_of(wait, {Kind::Text, Kind::Closed, Kind::Dropped});
  if (!event || event->kind != Kind::Text) return std::nullopt;
  return std::move(event->data);
}

std::optional<RelayEvent> RelaySession::wait_end(std::chrono::milliseconds wait) {
  return next_of(wait, {RelayEvent::Kind::Closed, RelayEvent::Kind::Dropped});
}

struct TestRelay::Impl {
  net::io_context io;
  // Keeps run() from returning when no operation is pending, for example after stop_listening;
  // on_loop needs a running loop.
  std::optional<net::executor_work_guard<net::io_context::executor_type>> work;
  std::thread thread;
  std::shared_ptr<tunnel::WsListener> listener;
  std::shared_ptr<tunnel::WsTls> tls;
  int port = 0;
  // Guards sessions, all, behaviour and accepted.
  std::mutex mutex;
  std::condition_variable arrived;
  std::deque<std::shared_ptr<RelaySession>> sessions;
  // Holds every session until the relay is destroyed, even after next_session has handed it out,
  // so callbacks that captured a plain this stay valid.
  std::vector<std::shared_ptr<RelaySession>> all;
  Behaviour behaviour;
  int accepted = 0;

  void open() {
    tunnel::WsOptions options;
    options.read_message_max = 0;  // no limit: the tests send and receive large bodies
    options.keep_read_buffer = true;  // large replies reuse its memory
    listener = tunnel::ws_listen(io, "127.0.0.1", port, tls, options);
    // Replaces a requested 0 with the port actually bound, so listen_again comes back on the same
    // one and url() stays correct.
    port = listener->port();
    accept_next(listener);
  }

  void accept_next(std::shared_ptr<tunnel::WsListener> from) {
    from->next([this, from](std::shared_ptr<WsChannel> channel) {
      // A null channel ends the accept chain. The chain holds its own listener, so stop_listening
      // can reset the member meanwhile.
      if (!channel) return;
      Behaviour now;
      {
        std::lock_guard lock(mutex);
        // Copied when the connection arrives, so a setter called during the upgrade affects only
        // later connections.
        now = behaviour;
      }
      channel->accept([this, channel, now](WsResult upgrade) {
        // A failed upgrade creates no session and is not counted.
        if (!upgrade.ok) return;
        auto session = std::make_shared<Session>(io, channel, std::move(upgrade.text));
        {
          std::lock_guard lock(mutex);
          ++accepted;
          sessions.push_back(session);
          all.push_back(session);
          arrived.notify_all();
        }
        session->start(now);
      });
      // The next accept does not wait for this upgrade, so a slow handshake does not hold up other
      // clients.
      accept_next(from);
    });
  }
};

TestRelay::TestRelay(int port, std::optional<TlsIdentity> identity) : impl_(std::make_unique<Impl>()) {
  impl_->port = port;
  if (identity) impl_->tls = tunnel::ws_tls_server(identity->certificate_pem, identity->key_pem);
  impl_->work.emplace(net::make_work_guard(impl_->io));
  // Runs before the thread exists, so it needs no posting to the loop, and the port is known once
  // the constructor returns.
  impl_->open();
  impl_->thread = std::thread([this] { impl_->io.run(); });
}

TestRelay::~TestRelay() {
  on_loop(impl_->io, [&] {
    // The listener is null if stop_listening was called before.
    if (impl_->listener) impl_->listener->close();
  });
  impl_->work.reset();
  // Makes run() return even while sessions have reads pending. The join must come before impl_ is
  // destroyed, since the thread uses it.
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
    // Only the listener closes; sessions already accepted carry on.
    impl_->listener->close();
    impl_->listener.reset();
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
  // The command's output is discarded, so the exception names only the command that failed.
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
  // The temporary stream closes at the end of this statement, so the file is complete before
  // openssl reads it.
  std::ofstream(ext) << "subjectAltName=" << (ip ? "IP:" : "DNS:") << name << "\n";
  run("openssl x509 -req -in " + csr + " -CA " + ca + " -CAkey " + ca_key + " -CAcreateserial -out " + cert +
      " -days 2 -extfile " + ext);
  server.certificate_pem = read_all(cert);
  server.key_pem = read_all(key);
  return ca;
}

}  // namespace korvani::test
