// One relayed text message on its way from the supervisor, which reads the relay connection on
// the runtime, to the forwarding thread that handles it, a part at a time: the supervisor waits
// while more than kHeldBytes of it wait to be taken, so that a long message is never held whole
// and goes no faster than the local server takes it.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include <boost/asio/steady_timer.hpp>

#include "server/tunnel/relay_connection.h"

namespace korvani::tunnel {

class MessagePipe {
 public:
  static constexpr std::size_t kHeldBytes = 512 * 1024;

  MessagePipe();
  ~MessagePipe();
  MessagePipe(const MessagePipe&) = delete;
  MessagePipe& operator=(const MessagePipe&) = delete;

  // The supervisor's side, on the runtime. Waits while the pipe is full; once the forwarder
  // took all it needs, the part is dropped at once.
  Task<void> push(std::string part, bool last);
  // The message will never end: its connection is gone, or the program ends. From any thread.
  void abort();

  // The forwarding thread's side.
  enum class Take { Part, Nothing, Aborted };
  // The next part without waiting; `last` tells whether it ends the message.
  Take take(std::string& part, bool& last);
  // Blocks until a part or the abort waits.
  void wait() const;
  // Readable while a part or the abort waits: to poll beside a socket.
  int ready_fd() const { return event_fd_; }
  // The forwarder needs nothing more of the message: the rest is dropped as it arrives.
  void stop_taking();

 private:
  void signal_locked();
  void drain_locked();
  void wake_pusher_locked();

  mutable std::mutex mutex_;
  std::deque<std::pair<std::string, bool>> parts_;
  std::size_t held_ = 0;
  bool aborted_ = false;
  bool stopped_ = false;
  int event_fd_ = -1;
  std::shared_ptr<boost::asio::steady_timer> room_;  // the supervisor waits on it for room
};

// Aborts every pipe still open, and those made from now on: the program ends, and no
// forwarding thread may wait for a message that nobody reads any more.
void abort_open_pipes();

}  // namespace korvani::tunnel
