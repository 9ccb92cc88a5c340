// Inside the HTTP server: what the HTTP/1.1 and HTTP/2 connections share, short of the event
// loops themselves (server/http_loop.h, which brings in Boost.Asio). Only the transport's own
// sources include this.
#pragma once

#include <atomic>
#include <cstdint>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "server/http.h"
#include "server/http_server.h"

namespace korvani {
class Pipeline;
}

namespace korvani::transport {

using Clock = std::chrono::steady_clock;

// The request bodies held in memory, in all (kBodyMemoryBudget).
class BodyBudget {
 public:
  explicit BodyBudget(const HttpLimits& limits) : limits_(limits) {}
  bool take(std::size_t bytes);
  void give(std::size_t bytes);
  std::size_t held() const { return held_.load(std::memory_order_relaxed); }

 private:
  const HttpLimits& limits_;
  std::atomic<std::size_t> held_{0};
};

// One body's share of the budget, given back when it is destroyed.
class BodyCharge {
 public:
  BodyCharge() = default;
  BodyCharge(BodyCharge&& other) noexcept;
  BodyCharge& operator=(BodyCharge&& other) noexcept;
  ~BodyCharge() { release(); }
  // Raises the share to `bytes`; false (and unchanged) when the budget has no room for it.
  bool cover(BodyBudget& budget, std::size_t bytes);
  void release();
  std::size_t bytes() const { return bytes_; }

 private:
  BodyBudget* budget_ = nullptr;
  std::size_t bytes_ = 0;
};

// A request as the loop thread received it: the head, and the body read up to the route's
// limit (what came past the limit was read and dropped). The body is kept in memory, within
// its share of the budget, until it passes kBodyStagingThreshold; from then on in `staged`.
struct Exchange {
  http::Request req;
  std::string body;
  std::shared_ptr<http::StagedFile> staged;
  BodyCharge charge;          // the memory `body` holds or was promised
  std::size_t limit = 0;      // the route's body limit
  std::size_t received = 0;   // body bytes received, kept or not
  bool over = false;          // more than `limit` arrived
  bool failed = false;        // the body ended before its declared length
  int staging_error = 0;      // errno of a staging file that could not be made or written
  std::size_t kept() const { return staged ? static_cast<std::size_t>(staged->size()) : body.size(); }
  bool wait_over = false;     // a write that waited in the write queue too long: answered busy
};

struct Shared;

// Whether a request's body may pass the default limit on a route that allows more: its sender
// is then checked from the head (Pipeline::refuse_from_head) before any of it is read.
bool body_needs_sender(const Exchange& ex, bool length_known, std::uint64_t length);
// Before the first body byte: takes the memory of a declared length that stays in memory, or
// opens the staging file for one that does not. False: the budget has no room (503).
bool begin_body(Shared& shared, Exchange& ex, bool length_known, std::uint64_t length);
// Keeps received body bytes (counted in `received`; nothing past the limit is kept). False:
// a body of unknown length outgrew what the budget could give it in memory (503).
bool keep_body(Shared& shared, Exchange& ex, const char* data, std::size_t size);
// The transport's answer to a body the memory budget has no room for.
http::Response busy_refusal(const std::string& peer);

// How much of a refused body is read and dropped before the connection is simply closed.
constexpr std::size_t kMaxDrain = 8 * 1024 * 1024;
inline std::size_t drain_bound(std::size_t limit) { return limit > kMaxDrain ? limit : limit + kMaxDrain; }

// The body limit that applies to a request: its route's, or the default one.
std::size_t body_limit_for(const Pipeline& pipeline, std::string_view method, std::string_view path);
// Methods whose body no route reads; a large one is refused before it is read.
bool bodyless_method(std::string_view method);
// Runs the pipeline on a worker thread; the body reader hands over what the loop received.
http::Response run_exchange(const Pipeline& pipeline, Exchange& ex, BodyBudget& budget);
// The plain-text answer to a request that the transport refuses by itself, logged at trace.
http::Response refusal(int status, std::string_view text, const std::string& peer);
const char* reason_phrase(int status);

// A streamed body on its way from its producer (on a worker) to its connection (on the loop).
// The producer waits while more than `kStreamHighWater` bytes are not yet taken by the
// connection, and gives up when the client takes nothing for the stall time.
class BodyPipe final : public http::BodySink {
 public:
  static constexpr std::size_t kStreamHighWater = 256 * 1024;
  enum class End { Open, Done, Failed, Cancelled };

  // `wake` runs on the producer's thread whenever bytes or the end wait for the connection;
  // it should post the connection's pump to its loop.
  BodyPipe(std::chrono::milliseconds stall, std::function<void()> wake);

  // Producer side.
  bool write(std::string_view bytes) override;
  void finish(bool failed);

  // Connection side: appends up to `max` waiting bytes to `out` (or copies them to `buf`) and
  // tells how the body stands once they are taken: Done only when nothing is left.
  End take(std::string& out, std::size_t max = static_cast<std::size_t>(-1));
  End take(char* buf, std::size_t max, std::size_t& taken);
  // The client is gone: the producer's next write (or the one waiting) gives false.
  void cancel();

 private:
  End state_locked() const;
  void wake_locked(std::unique_lock<std::mutex>& lock);  // releases the lock
  std::chrono::milliseconds stall_;
  std::function<void()> wake_;
  std::mutex mutex_;
  std::condition_variable drained_;
  std::string pending_;
  std::size_t offset_ = 0;  // bytes of `pending_` already taken
  bool woken_ = false;      // a wake is on its way and the connection has not taken since
  bool finished_ = false;
  bool failed_ = false;
  bool cancelled_ = false;
};

// The streamed bodies being made, so that stopping the server ends them at once instead of
// letting their producers wait for clients that no loop serves any more.
class OpenStreams {
 public:
  // When the server is stopping, the pipe is cancelled at once.
  void add(BodyPipe* pipe);
  void remove(BodyPipe* pipe);
  void cancel_all();

 private:
  std::mutex mutex_;
  std::unordered_set<BodyPipe*> pipes_;
  bool stopping_ = false;
};

// Runs a streamed answer's producer on the calling worker into `pipe`, then ends the pipe; a
// producer that throws is logged and ends it as failed. The producer (and what it holds, such
// as a database transaction) is destroyed here, on the worker.
void produce_body(http::BodyProducer producer, BodyPipe& pipe, OpenStreams& open);

class ConnectionCounts;

// One connection's place in the counts, given back when it is destroyed; an HTTP/1.1
// connection that turns out to speak HTTP/2 hands its place on.
class Admission {
 public:
  Admission() = default;
  Admission(Admission&& other) noexcept;
  Admission& operator=(Admission&& other) noexcept;
  ~Admission();

 private:
  friend class ConnectionCounts;
  ConnectionCounts* counts_ = nullptr;
  std::string peer_;
};

// The open connections per peer address and of all the network's peers, as the accept loop
// admits them: a peer past its own cap, or a machine of the network once the network holds its
// share of the global count, is closed at once. 127.0.0.1 counts only against its own allowance.
class ConnectionCounts {
 public:
  explicit ConnectionCounts(const HttpLimits& limits) : limits_(limits) {}
  // `peer` is the address as text; an Admission that holds no place when refused.
  Admission admit(const std::string& peer);
  static bool admitted(const Admission& a) { return a.counts_ != nullptr; }

 private:
  friend class Admission;
  void release(const std::string& peer);
  const HttpLimits& limits_;
  std::mutex mutex_;
  std::unordered_map<std::string, std::size_t> per_peer_;
  std::size_t network_open_ = 0;  // every peer's but 127.0.0.1's
};

struct Loop;

// Every connection: its deadline, checked by its loop's sweep, and its place in the counts.
struct Conn {
  Conn(Loop& loop, Admission admission);
  virtual ~Conn();
  Conn(const Conn&) = delete;
  // Called on the loop thread once the deadline passed.
  virtual void expire() = 0;
  Loop& loop;
  Admission admission;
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
  // Whether a worker may wait a moment for its connection's next request: nothing is queued
  // and another worker sleeps, ready for what comes meanwhile.
  bool spare();
  // Runs what is queued, then ends the threads.
  void join();
  // Jobs finished so far, and whether every worker sleeps with nothing queued.
  std::uint64_t finished();
  bool idle();

 private:
  void run();
  std::mutex mutex_;
  std::uint64_t finished_ = 0;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  unsigned sleeping_ = 0;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

// Whether a request runs in the write lane: a request that may change data (see the write
// gate), except signing in, out and renewing a token, which touch the caller's own rows only
// and must stay quick while the shop's writes pile up.
bool takes_write_lane(const http::Request& req);

// The writes' own lane to the workers: at most `write_workers` of them are handed to the
// workers at once; the others wait here, in order, without a thread. A write that waited
// longer than `write_queue_wait` is handed over with admitted false: answered busy, without
// a slot.
class WriteLane {
 public:
  using Job = std::function<void(bool admitted)>;
  WriteLane(WorkerPool& workers, const HttpLimits& limits) : workers_(workers), limits_(limits) {}
  void submit(Job job);
  // An admitted write was handled: its slot goes to the next one waiting.
  void done();
  // Hands the writes that waited too long over (called by the server's sweep).
  void expire_waiting();
  // The server stops: every write still waiting is handed over, as having waited too long,
  // so that the workers answer and let go of it before they end.
  void stop();

 private:
  struct Waiting {
    Clock::time_point since;
    Job job;
  };
  void run(Job job, bool admitted);
  void refuse_waiting(bool all);
  WorkerPool& workers_;
  const HttpLimits& limits_;
  std::mutex mutex_;
  std::deque<Waiting> waiting_;
  unsigned running_ = 0;
};

struct Shared {
  std::shared_ptr<const Pipeline> pipeline;
  HttpServer::Limits limits;
  WorkerPool workers{kWorkerThreads};
  WriteLane writes{workers, limits};
  OpenStreams streams;
  ConnectionCounts connections{limits};
  BodyBudget body_budget{limits};
  std::string staging_dir;  // limits.staging_dir, or the system's temporary folder
};

}  // namespace korvani::transport
