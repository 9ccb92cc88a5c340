#include "server/tunnel/supervisor.h"

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "server/error.h"
#include "server/logging.h"
#include "server/tunnel/forward.h"
#include "server/tunnel/frames.h"
#include "server/tunnel/message_pipe.h"
#include "server/tunnel/relay_settings.h"
#include "server/tunnel/tunnel_log.h"

namespace korvani::tunnel {

using boost::system::error_code;

// Named in supervisor.h without its definition.
class WaitTimer : public net::steady_timer {
 public:
  using net::steady_timer::steady_timer;
};

namespace {

auto with_ec(error_code& ec) { return net::redirect_error(net::use_awaitable, ec); }

// Parks a task until woken; everything here runs on the runtime's one thread.
std::shared_ptr<WaitTimer> parked_timer(const net::any_io_executor& executor) {
  auto timer = std::make_shared<WaitTimer>(executor);
  timer->expires_at(net::steady_timer::time_point::max());
  return timer;
}

// The sending half of one relay connection: Pings and replies go out one whole message at a
// time, in the order they asked. When the last holder lets go, the connection is dropped.
class RelaySink : public std::enable_shared_from_this<RelaySink> {
 public:
  explicit RelaySink(std::shared_ptr<RelayConnection> connection) : connection_(std::move(connection)) {}
  ~RelaySink() { connection_->drop(); }

  // From any thread; a reply that cannot be written is lost.
  void send_text(std::string text) {
    net::co_spawn(runtime(), [self = shared_from_this(), text = std::move(text)]() mutable -> Task<void> {
      co_await self->lock();
      co_await self->connection_->send_text(std::move(text));
      self->unlock();
    }, net::detached);
  }

  // On the runtime.
  Task<bool> ping() {
    co_await lock();
    bool sent = co_await connection_->send_ping();
    unlock();
    co_return sent;
  }

 private:
  Task<void> lock() {
    if (!locked_) {
      locked_ = true;
      co_return;
    }
    auto turn = parked_timer(co_await net::this_coro::executor);
    waiting_.push_back(turn);
    error_code ec;
    co_await turn->async_wait(with_ec(ec));  // woken by unlock(), which hands the lock over
  }
  void unlock() {
    if (waiting_.empty()) {
      locked_ = false;
      return;
    }
    waiting_.front()->cancel();
    waiting_.pop_front();
  }

  std::shared_ptr<RelayConnection> connection_;
  bool locked_ = false;
  std::deque<std::shared_ptr<net::steady_timer>> waiting_;
};

// What the supervisor shares with the reading and keep-alive tasks of one connection.
struct ConnectionState {
  std::shared_ptr<RelaySink> sink;
  std::shared_ptr<LocalClient> client;
  std::shared_ptr<WaitTimer> wake;  // the supervisor waits on it
  std::shared_ptr<WaitTimer> room;  // the reader waits on it for a forward to end
  std::shared_ptr<net::steady_timer> keep_alive;
  std::shared_ptr<MessagePipe> message;  // the text message being read, on its way to its forwarder
  bool dropping = false;                  // the message being read found no forwarder
  bool left = false;         // the supervisor is done with this connection
  bool read_ended = false;
  bool ping_failed = false;
};

// The forwarding threads, kept so that the program can join them before it ends: those that
// finished are joined whenever the next one starts, the rest by join_forwarding_threads. A
// thread touches only its own flag, never the list.
class ForwardingThreads {
 public:
  template <class Work>
  void start(Work work) {
    std::lock_guard lock(mutex_);
    reap();
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread thread([done, work = std::move(work)]() mutable {
      work();
      done->store(true);
    });
    running_.push_back({std::move(thread), std::move(done)});
  }

  void join_all() {
    std::vector<Entry> all;
    {
      std::lock_guard lock(mutex_);
      all.swap(running_);
    }
    for (auto& entry : all) entry.thread.join();
  }

 private:
  struct Entry {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  void reap() {
    std::erase_if(running_, [](Entry& entry) {
      if (!entry.done->load()) return false;
      entry.thread.join();  // its work is over: at most its last instructions are left
      return true;
    });
  }

  std::mutex mutex_;
  std::vector<Entry> running_;
};

ForwardingThreads& forwarding_threads() {
  static ForwardingThreads* const threads = new ForwardingThreads;  // outlives every thread it holds
  return *threads;
}

// The parts of a relayed message read at a time: a long message goes on to its forwarder as it
// arrives instead of being held whole.
constexpr std::size_t kRelayPart = 64 * 1024;

// Starts the forwarding thread of one text message, which takes the message's parts from the
// pipe as they are read; parsing stays off the runtime. Nothing when no thread can start: the
// message is then dropped. The thread counts among the client's forwards until it ends, and
// then wakes the reader, which may wait for room.
std::shared_ptr<MessagePipe> start_forwarding(std::shared_ptr<LocalClient> client, std::shared_ptr<RelaySink> sink,
                                              std::weak_ptr<WaitTimer> room) {
  try {
    auto pipe = std::make_shared<MessagePipe>();
    client->forward_began();
    try {
      forwarding_threads().start([pipe, client, sink = std::move(sink), room = std::move(room)] {
        try {
          // An unreadable frame gets no answer.
          if (auto reply = forward_relay_message(*pipe, *client)) sink->send_text(write_ws_response(*reply));
        } catch (const std::exception& e) {
          log::error(kTunnelLog, std::string("Local forward error: ") + e.what());
          pipe->stop_taking();
        }
        client->forward_ended();
        net::post(runtime(), [room] {
          if (auto timer = room.lock()) timer->cancel();
        });
      });
    } catch (...) {
      client->forward_ended();
      throw;
    }
    return pipe;
  } catch (const std::system_error& e) {
    log::error(kTunnelLog, std::string("Local forward error: ") + e.what());
    return nullptr;
  }
}

// Waits, on the runtime, until the client forwards fewer than kMaxForwardsInFlight requests or
// the supervisor is done with the connection. A forward that ends posts the timer's cancel to
// the runtime after its count went down, so a wake is never lost between the check and the wait.
Task<void> wait_for_room(const std::shared_ptr<ConnectionState>& state) {
  while (!state->left && state->client->forwards_in_flight() >= kMaxForwardsInFlight) {
    state->room->expires_at(net::steady_timer::time_point::max());
    error_code ec;
    co_await state->room->async_wait(with_ec(ec));
  }
}

Task<void> read_relay(std::shared_ptr<RelayConnection> connection, std::shared_ptr<ConnectionState> state) {
  for (;;) {
    auto part = co_await connection->read_part(kRelayPart);
    if (state->left) co_return;
    if (part.kind == Incoming::Kind::Ended) {
      // A message cut off with its connection never ends: its forwarder is told so.
      if (state->message) state->message->abort();
      state->message.reset();
      state->read_ended = true;
      state->wake->cancel();
      co_return;
    }
    if (part.kind == Incoming::Kind::Text && !state->dropping) {
      if (!state->message) {
        co_await wait_for_room(state);
        if (state->left) co_return;
        state->message = start_forwarding(state->client, state->sink, state->room);
      }
      if (auto message = state->message) {
        co_await message->push(std::move(part.data), part.last);
        if (state->left) co_return;
      } else {
        state->dropping = !part.last;
      }
    }
    if (part.last) {
      state->message.reset();
      state->dropping = false;
    }
  }
}

Task<void> keep_alive(std::shared_ptr<ConnectionState> state) {
  for (;;) {
    state->keep_alive->expires_after(kKeepAlivePeriod);
    error_code ec;
    co_await state->keep_alive->async_wait(with_ec(ec));
    if (state->left || ec) co_return;
    auto sink = state->sink;
    bool sent = co_await sink->ping();
    if (state->left) co_return;
    if (!sent) {
      state->ping_failed = true;
      state->wake->cancel();
      co_return;
    }
  }
}

enum class Outcome { Stopped, Lost };

// Serves one open connection until it is lost or the stop signal is set.
Task<Outcome> serve_connection(std::shared_ptr<RelayConnection> connection, const std::shared_ptr<StopSignal>& stop,
                               int local_port, const std::string& staging_dir) {
  auto executor = co_await net::this_coro::executor;
  auto state = std::make_shared<ConnectionState>();
  state->sink = std::make_shared<RelaySink>(connection);
  state->client = std::make_shared<LocalClient>(local_port, staging_dir);
  state->wake = parked_timer(executor);
  state->room = parked_timer(executor);
  state->keep_alive = std::make_shared<net::steady_timer>(executor);
  net::co_spawn(executor, read_relay(connection, state), net::detached);
  net::co_spawn(executor, keep_alive(state), net::detached);
  connection.reset();
  stop->wake_on_set(state->wake);
  Outcome outcome;
  for (;;) {
    if (stop->value()) {
      log::info(kTunnelLog, "Tunnel shutdown requested");
      outcome = Outcome::Stopped;
      break;
    }
    if (state->read_ended) {
      log::warn(kTunnelLog, "Relay connection lost");
      outcome = Outcome::Lost;
      break;
    }
    if (state->ping_failed) {
      outcome = Outcome::Lost;
      break;
    }
    error_code ec;
    co_await state->wake->async_wait(with_ec(ec));
  }
  // Forwarding threads keep their share of the sink until their reply is written; the
  // connection is dropped when the last share goes.
  state->left = true;
  if (state->message) state->message->abort();  // a message being read will never end
  state->message.reset();
  state->keep_alive->cancel();
  state->room->cancel();
  state->sink.reset();
  state->client.reset();
  co_return outcome;
}

Task<void> wait_or_stop(std::chrono::seconds delay, const std::shared_ptr<StopSignal>& stop) {
  auto timer = std::make_shared<WaitTimer>(co_await net::this_coro::executor, delay);
  stop->wake_on_set(timer);
  error_code ec;
  co_await timer->async_wait(with_ec(ec));
}

}  // namespace

void StopSignal::set() {
  std::lock_guard lock(mutex_);
  value_ = true;
  if (auto timer = waiter_.lock()) net::post(runtime(), [timer] { timer->cancel(); });
}

bool StopSignal::value() const {
  std::lock_guard lock(mutex_);
  return value_;
}

void StopSignal::wake_on_set(const std::shared_ptr<WaitTimer>& timer) {
  std::lock_guard lock(mutex_);
  waiter_ = timer;
  if (value_) net::post(runtime(), [timer] { timer->cancel(); });
}

SupervisorHooks real_hooks() {
  return SupervisorHooks{wait_or_stop, connect_relay};
}

Task<void> tunnel_supervisor(std::shared_ptr<RelayConnection> connection, std::shared_ptr<PublicUrl> public_url,
                             std::shared_ptr<StopSignal> stop, int local_port, SupervisorHooks hooks,
                             std::string staging_dir) {
  for (;;) {
    auto outcome = co_await serve_connection(std::move(connection), stop, local_port, staging_dir);
    if (outcome == Outcome::Stopped || stop->value()) {
      log::info(kTunnelLog, "Tunnel supervisor exited");
      co_return;
    }
    auto backoff = kFirstBackoff;
    for (;;) {
      co_await hooks.wait(backoff, stop);
      if (stop->value()) co_return;
      std::optional<Connected> connected;
      std::string failure;
      try {
        connected = co_await hooks.connect();
      } catch (const Error& e) {
        failure = e.message();
      } catch (const std::exception& e) {
        failure = e.what();
      }
      if (!connected) {
        backoff = std::min(backoff * 2, kLongestBackoff);
        log::warn(kTunnelLog, "Tunnel reconnect failed: " + failure + " — thử lại sau " +
                                  std::to_string(backoff.count()) + "s");
        continue;
      }
      auto url = public_url_for(connected->tunnel_id);
      log::info(kTunnelLog, "Tunnel reconnected: " + url);
      public_url->set(std::move(url));
      connection = std::move(connected->connection);
      break;
    }
  }
}

void join_forwarding_threads() {
  abort_open_pipes();  // no thread waits for the rest of a message that nobody reads any more
  forwarding_threads().join_all();
}

}  // namespace korvani::tunnel
