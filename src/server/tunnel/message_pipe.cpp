/*
 * Passes message parts from a coroutine to a taker that may block its thread, and holds the
 * coroutine back while too much is queued. Queue and flags are shared under one mutex. An eventfd
 * stays readable while a part waits or once the pipe is aborted, so the taker can sleep in poll
 * and then take. Live pipes are registered in one set, through which shutdown aborts them
 * together.
 */
#include "server/tunnel/message_pipe.h"

#include <cerrno>
#include <cstdint>
#include <system_error>
#include <unordered_set>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace korvani::tunnel {
namespace {

struct OpenPipes {
  std::mutex mutex;
  std::unordered_set<MessagePipe*> pipes;
  bool closing = false;
};

OpenPipes& open_pipes() {
  static OpenPipes* const instance = new OpenPipes;  // outlives every forwarding thread
  return *instance;
}

}  // namespace

MessagePipe::MessagePipe() {
  event_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (event_fd_ < 0) throw std::system_error(errno, std::system_category(), "eventfd");
  auto& open = open_pipes();
  std::lock_guard lock(open.mutex);
  // A pipe made after abort_open_pipes starts out aborted, so a wait on it returns at once.
  if (open.closing) {
    aborted_ = true;
    signal_locked();
  }
  open.pipes.insert(this);
}

MessagePipe::~MessagePipe() {
  {
    auto& open = open_pipes();
    std::lock_guard lock(open.mutex);
    open.pipes.erase(this);
  }
  ::close(event_fd_);
}

void MessagePipe::signal_locked() {
  const std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(event_fd_, &one, sizeof one);
}

void MessagePipe::drain_locked() {
  std::uint64_t count = 0;
  [[maybe_unused]] auto n = ::read(event_fd_, &count, sizeof count);
}

void MessagePipe::wake_pusher_locked() {
  if (!room_) return;
  // room_ remembers one timer, so only one push at a time may wait. The handler shares ownership,
  // which keeps the timer alive until the cancel has run.
  net::post(runtime(), [timer = std::move(room_)] { timer->cancel(); });
  room_.reset();
}

Task<void> MessagePipe::push(std::string part, bool last) {
  const auto executor = co_await net::this_coro::executor;
  for (;;) {
    std::shared_ptr<net::steady_timer> wait;
    {
      std::lock_guard lock(mutex_);
      if (stopped_ || aborted_) co_return;
      // A part always goes in when nothing waits, so that one larger than the room still moves.
      if (held_ < kHeldBytes || parts_.empty()) {
        held_ += part.size();
        parts_.emplace_back(std::move(part), last);
        signal_locked();
        co_return;
      }
      room_ = std::make_shared<net::steady_timer>(executor);
      room_->expires_at(net::steady_timer::time_point::max());
      wait = room_;
    }
    boost::system::error_code ec;
    // The timer never expires by itself; a cancel ends the wait, and the loop then checks the
    // conditions again under the lock.
    co_await wait->async_wait(net::redirect_error(net::use_awaitable, ec));
  }
}

void MessagePipe::abort() {
  std::lock_guard lock(mutex_);
  aborted_ = true;
  signal_locked();
  wake_pusher_locked();
}

MessagePipe::Take MessagePipe::take(std::string& part, bool& last) {
  std::lock_guard lock(mutex_);
  if (!parts_.empty()) {
    part = std::move(parts_.front().first);
    last = parts_.front().second;
    parts_.pop_front();
    held_ -= part.size();
    // Parts queued before an abort are still handed out. After an abort the eventfd is left
    // readable, so wait no longer blocks.
    if (parts_.empty() && !aborted_) drain_locked();
    if (held_ < kHeldBytes) wake_pusher_locked();
    return Take::Part;
  }
  return aborted_ ? Take::Aborted : Take::Nothing;
}

void MessagePipe::wait() const {
  pollfd ready{event_fd_, POLLIN, 0};
  while (::poll(&ready, 1, -1) < 0 && errno == EINTR) {
  }
}

void MessagePipe::stop_taking() {
  std::lock_guard lock(mutex_);
  stopped_ = true;
  parts_.clear();
  held_ = 0;
  if (!aborted_) drain_locked();
  wake_pusher_locked();
}

void abort_open_pipes() {
  auto& open = open_pipes();
  // Locks are taken in the order registry, then pipe. The destructor needs the registry lock too,
  // so no pipe can go away during this loop.
  std::lock_guard lock(open.mutex);
  open.closing = true;
  for (auto* pipe : open.pipes) pipe->abort();
}

}  // namespace korvani::tunnel
