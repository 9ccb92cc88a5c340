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
#include <list>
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

// An HTTP/1.1 connection's one body of a sender nobody judged fits its connection's cap.
static_assert(kUnjudgedBodyLimit <= kUnjudgedBodyPerConnection);

// One holder's part of the body budgets: a peer address's, an account's, or an HTTP/2
// connection's (whose `unjudged` bytes count too).
struct BodyShare {
  std::size_t memory = 0;  // judged bytes in memory
  std::uint64_t disk = 0;
  std::size_t unjudged = 0;
};

// Whom a body is charged to besides the whole budgets: its peer's share (none for
// 127.0.0.1), its account's once its sender was judged, and its HTTP/2 connection's (none over
// HTTP/1.1, which carries one body at a time). `window`: the sender is the desktop window
// (127.0.0.1 without the relay mark), which has room of its own.
struct BodyHolder {
  std::shared_ptr<BodyShare> peer;
  std::shared_ptr<BodyShare> connection;
  std::shared_ptr<BodyShare> account;
  bool window = false;
};

// Why a body found no room: its shares are full for now (503, retry), or the data folder's
// free room would fall under its reserve (507, the disk is full).
struct NoRoom {
  bool disk_full = false;
  std::uint64_t needed = 0;  // free room the body needs, the reserve included
  std::uint64_t free = 0;    // free room there is
};

// The request bodies held in memory (kBodyMemoryBudget: kUnjudgedBodyShare for senders
// nobody judged, the rest for judged ones, of which kWindowBodyMemory for the window alone)
// and staged on the disk (kStagingDiskBudget, of which kStagingWindowReserve for the window
// alone, never below the data folder's kStagingFreeReserve), in all and by share. One lock: a
// take happens once for each read of a body, or each 1 MiB of disk.
class BodyBudget {
 public:
  BodyBudget(const HttpLimits& limits, const std::string& staging_dir) : limits_(limits), staging_dir_(staging_dir) {}
  // Memory for `bytes` more of a body, judged or not, within the holder's shares.
  bool take(std::size_t bytes, bool judged, const BodyHolder& holder);
  void give(std::size_t bytes, bool judged, const BodyHolder& holder);
  // Disk for `bytes` more of a staged body; `why` tells what was missing when there is none.
  bool take_disk(std::uint64_t bytes, const BodyHolder& holder, NoRoom& why);
  void give_disk(std::uint64_t bytes, const BodyHolder& holder);
  // Whether a staged body of `bytes` could be taken now (an announced length is not charged,
  // but one that cannot fit is refused before it is read).
  bool disk_room(std::uint64_t bytes, const BodyHolder& holder, NoRoom& why);
  // How many unjudged bytes more the HTTP/2 connection of `share` may hold now.
  std::size_t unjudged_room(const BodyShare& share);
  // The share of an account (a user id), the same for all its requests while any holds it.
  std::shared_ptr<BodyShare> account_share(const std::string& account);
  std::size_t held();

 private:
  bool disk_fits(std::uint64_t bytes, const BodyHolder& holder, NoRoom& why);  // under the lock
  const HttpLimits& limits_;
  const std::string& staging_dir_;
  std::mutex mutex_;
  std::size_t judged_ = 0;
  std::size_t unjudged_ = 0;
  std::size_t away_ = 0;  // judged bytes of every sender but the window
  std::uint64_t staged_ = 0;
  std::uint64_t staged_away_ = 0;
  std::unordered_map<std::string, std::weak_ptr<BodyShare>> accounts_;
  std::size_t prune_at_ = 64;
};

// One body's charges, given back when it is destroyed.
class BodyCharge {
 public:
  BodyCharge() = default;
  BodyCharge(BodyCharge&& other) noexcept;
  BodyCharge& operator=(BodyCharge&& other) noexcept;
  ~BodyCharge() { release(); }
  // Raises the memory share to `bytes`; false (and unchanged) when there is no room for it.
  bool cover(BodyBudget& budget, const BodyHolder& holder, bool judged, std::size_t bytes);
  // Raises the disk share to `bytes`, the same way; `why` tells what was missing.
  bool cover_disk(BodyBudget& budget, const BodyHolder& holder, std::uint64_t bytes, NoRoom& why);
  void release();          // memory and disk
  void release_memory();
  std::size_t bytes() const { return bytes_; }

 private:
  BodyBudget* budget_ = nullptr;
  BodyHolder holder_;
  bool judged_ = false;
  std::size_t bytes_ = 0;
  std::uint64_t disk_ = 0;
};

// A request as the loop thread received it: the head, and the body read up to the route's
// limit (what came past the limit was read and dropped). The body is kept in memory, within
// its share of the budget, until it passes kBodyStagingThreshold; from then on in `staged`.
struct Exchange {
  http::Request req;
  std::string body;
  std::shared_ptr<http::StagedFile> staged;
  BodyHolder holder;          // whose shares the body is charged to
  BodyCharge charge;          // the memory `body` holds, the disk `staged` holds
  std::size_t limit = 0;      // the route's body limit
  std::size_t received = 0;   // body bytes received, kept or not
  bool judged = false;        // the sender check passed on the head: the body may be read
  bool over = false;          // more than `limit` arrived
  bool failed = false;        // the body ended before its declared length
  int staging_error = 0;      // errno of a staging file that could not be made or written
  NoRoom no_room;             // why the body found no room, when it found none
  std::size_t kept() const { return staged ? static_cast<std::size_t>(staged->size()) : body.size(); }
  bool wait_over = false;     // a write that waited in the write queue too long: answered busy
};

struct Shared;

// The rules every transport applies to a request body, the tunnel's relayed messages too:
// - body_needs_sender: a body for a route that takes a token waits, unread, until its sender
//   is judged from the head (Pipeline::refuse_from_head), whatever its length; sender_judged
//   then charges it to the account the check found. Only the routes that take no token read
//   a body (of at most kUnjudgedBodyLimit, within the head time) from a sender nobody judged.
// - begin_body, once the body may come: a declared length that cannot be staged is refused
//   at once, before a byte is read; nothing is charged for it.
// - keep_body, as bytes arrive: memory charged for the bytes held, the staging file (judged
//   senders only) past kBodyStagingThreshold, its disk charged a step at a time. False: no
//   room (`no_room` says which).
bool body_needs_sender(const Exchange& ex, bool length_known, std::uint64_t length);
void sender_judged(Shared& shared, Exchange& ex);
bool begin_body(Shared& shared, Exchange& ex, bool length_known, std::uint64_t length);
bool keep_body(Shared& shared, Exchange& ex, const char* data, std::size_t size);
// How long a body may take from its head: the head time for a sender nobody judged.
std::chrono::milliseconds body_time(const HttpLimits& limits, const Exchange& ex);
// The transport's answer to a body that found no room: 503 with Retry-After while the shares
// are full, 507 with the room it needs when the disk is.
http::Response no_room_refusal(const Exchange& ex, const std::string& peer);

// How much of a refused body is read and dropped before the connection is simply closed.
constexpr std::size_t kMaxDrain = 8 * 1024 * 1024;
inline std::size_t drain_bound(std::size_t limit) { return limit > kMaxDrain ? limit : limit + kMaxDrain; }

// The body limit that applies to a request: its route's, or kUnjudgedBodyLimit where no
// route takes it (nothing reads that body).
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
struct Conn;
struct Loop;

// Where a connection stands, as far as giving its place to a newcomer goes: Idle between
// requests, Head while a request head is on its way (a new connection's first one too), Busy
// from a complete head until its answer is out, Evicted once its place went to a newcomer.
// Closing an Idle or Head connection loses no request that was taken; a Busy one is never
// chosen. The connection moves itself between the first three, the counts move Idle or Head
// to Evicted; a connection that finds itself Evicted goes no further and closes.
enum class Stage : std::uint8_t { Idle, Head, Busy, Evicted };

// One admitted connection's place in the counts.
struct Place {
  std::atomic<Stage> stage{Stage::Head};
  Loop* loop = nullptr;        // the connection's loop, which closes it when it is evicted
  std::weak_ptr<Conn> conn;    // who holds the place now (an HTTP/1.1 connection hands it on); its loop thread only
  // Under the counts' lock:
  bool counted = true;
  std::list<std::shared_ptr<Place>>::iterator at;  // in its peer's places
};

// One connection's place in the counts, given back when it is destroyed; an HTTP/1.1
// connection that turns out to speak HTTP/2 hands its place on.
class Admission {
 public:
  Admission() = default;
  Admission(Admission&& other) noexcept;
  Admission& operator=(Admission&& other) noexcept;
  ~Admission();
  // The peer's share of the body budgets; none for 127.0.0.1.
  const std::shared_ptr<BodyShare>& body_share() const { return share_; }
  // The connection that holds the place from now on (set on its loop thread).
  void held_by(const std::shared_ptr<Conn>& conn) {
    if (place_) place_->conn = conn;
  }
  // Moves the place to `to`; false once it was given to a newcomer, and the connection is to
  // close without going on.
  bool move(Stage to) {
    if (!place_) return true;
    Stage at = place_->stage.load(std::memory_order_acquire);
    do {
      if (at == Stage::Evicted) return false;
      if (at == to) return true;
    } while (!place_->stage.compare_exchange_weak(at, to, std::memory_order_acq_rel));
    return true;
  }

 private:
  friend class ConnectionCounts;
  void release();
  ConnectionCounts* counts_ = nullptr;
  std::string peer_;
  std::shared_ptr<BodyShare> share_;
  std::shared_ptr<Place> place_;
};

// The open connections per peer address and of all the network's peers, as the accept loop
// admits them (the bounds and why they hold: server/http_server.h). A machine of the network
// past its own cap is closed at once. When the network's share is full, a newcomer takes the
// place of an Idle connection, failing that of a Head one, of the address that holds the most,
// so long as that address would still hold at least as many as the newcomer; only when there
// is none is the newcomer closed at once. 127.0.0.1 counts only against its own allowance, and
// when that is full takes the place of one of its own Idle or Head connections.
class ConnectionCounts {
 public:
  explicit ConnectionCounts(const HttpLimits& limits) : limits_(limits) {}
  // `peer` is the address as text, `loop` the one that will serve the connection; an Admission
  // that holds no place when refused. `evicted`: the connection whose place the newcomer took,
  // for the caller to close on its loop (Conn::evict), or null.
  Admission admit(const std::string& peer, Loop& loop, std::shared_ptr<Place>& evicted);
  static bool admitted(const Admission& a) { return a.counts_ != nullptr; }

 private:
  friend class Admission;
  struct Peer {
    std::size_t open = 0;
    std::shared_ptr<BodyShare> share;              // the bodies of all its connections
    std::list<std::shared_ptr<Place>> places;      // its connections' places, the oldest first
  };
  void release(const std::string& peer, Place& place);
  // Takes the place of an Idle connection of `holder`, failing that of a Head one: null when
  // all of them are Busy.
  std::shared_ptr<Place> take_place(Peer& holder);
  // For a machine of the network that holds `held`: a place taken from the largest holder that
  // has one to give and holds at least `held` + 2, or null.
  std::shared_ptr<Place> place_for(std::size_t held);
  const HttpLimits& limits_;
  std::mutex mutex_;
  std::unordered_map<std::string, Peer> per_peer_;
  std::size_t network_open_ = 0;  // every peer's but 127.0.0.1's
};

// Every connection: its deadline, checked by its loop's sweep, and its place in the counts.
struct Conn {
  Conn(Loop& loop, Admission admission);
  virtual ~Conn();
  Conn(const Conn&) = delete;
  // Called on the loop thread once the deadline passed.
  virtual void expire() = 0;
  // Called on the loop thread once its place went to a newcomer (it was Idle or Head then and
  // has not moved on since): closes the connection.
  virtual void evict() = 0;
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
  std::string staging_dir;  // limits.staging_dir, or the system's temporary folder
  ConnectionCounts connections{limits};
  BodyBudget body_budget{limits, staging_dir};
};

}  // namespace korvani::transport
