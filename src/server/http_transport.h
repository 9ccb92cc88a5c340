// Inside the HTTP server: what the HTTP/1.1 and HTTP/2 connections share. Only the
// transport's own sources include this (it brings in Boost.Asio).
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "server/http.h"
#include "server/http_server.h"

namespace korvani {
class Pipeline;
}

namespace korvani::transport {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// A request as the loop thread received it: the head, and the body read up to the route's
// limit (what came past the limit was read and dropped).
struct Exchange {
  http::Request req;
  std::string body;
  std::size_t limit = 0;      // the route's body limit
  std::size_t received = 0;   // body bytes received, kept or not
  bool over = false;          // more than `limit` arrived
  bool failed = false;        // the body ended before its declared length
};

// How much of a refused body is read and dropped before the connection is simply closed.
constexpr std::size_t kMaxDrain = 8 * 1024 * 1024;
inline std::size_t drain_bound(std::size_t limit) { return limit > kMaxDrain ? limit : limit + kMaxDrain; }

// The body limit that applies to a request: its route's, or the default one.
std::size_t body_limit_for(const Pipeline& pipeline, std::string_view method, std::string_view path);
// Methods whose body no route reads; a large one is refused before it is read.
bool bodyless_method(std::string_view method);
// Runs the pipeline on a worker thread; the body reader hands over what the loop received.
http::Response run_exchange(const Pipeline& pipeline, Exchange& ex);
// The plain-text answer to a request that the transport refuses by itself, logged at trace.
http::Response refusal(int status, std::string_view text, const std::string& peer);
const char* reason_phrase(int status);

struct Loop;

// Every connection: its deadline, checked by its loop's sweep.
struct Conn {
  explicit Conn(Loop& loop);
  virtual ~Conn();
  Conn(const Conn&) = delete;
  // Called on the loop thread once the deadline passed.
  virtual void expire() = 0;
  Loop& loop;
  // Atomic: a worker that finished a request sets the idle deadline while the loop's sweep
  // may be reading it.
  std::atomic<Clock::time_point> deadline{Clock::time_point::max()};
};

// The fixed pool of threads that run the pipeline. Idle workers sleep rather than watch the
// queue: on a busy machine a watching thread took the processor from the loops and the
// clients, and cost more per request than the wake-up it saved.
class WorkerPool {
 public:
  explicit WorkerPool(unsigned threads);
  ~WorkerPool();
  void post(std::function<void()> job);
  // Runs what is queued, then ends the threads.
  void join();

 private:
  void run();
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  unsigned sleeping_ = 0;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

struct Shared {
  std::shared_ptr<const Pipeline> pipeline;
  HttpServer::Limits limits;
  WorkerPool workers{kWorkerThreads};
  std::atomic<std::size_t> open{0};
};

struct Loop {
  Loop(Shared& shared) : shared(shared) {}
  Shared& shared;
  std::unordered_set<Conn*> conns;  // loop thread only
  // Reads land here first, so an idle connection holds no read buffer of its own.
  std::string scratch = std::string(64 * 1024, '\0');
  asio::io_context ctx{1};
};

// Serves an accepted connection on its loop (called on the loop thread).
void start_http1(Loop& loop, tcp::socket socket);
// Takes over a connection that opened with the HTTP/2 preface; `received` holds what was
// read so far, the preface included.
void start_http2(Loop& loop, tcp::socket socket, std::string received, std::string peer_ip, int peer_port);

}  // namespace korvani::transport
