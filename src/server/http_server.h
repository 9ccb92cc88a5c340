// Serves a Pipeline over HTTP/1.1, and HTTP/2 with prior knowledge, on one TCP address.
//
// A few event-loop threads accept, read, parse and write; the pipeline runs on a fixed pool of
// worker threads, never on a loop thread. A connection that is idle, or sends its head or
// body slowly, holds only its buffer.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

namespace korvani {

class Pipeline;

// The transport's own limits; a request past one is answered by the transport itself.
inline constexpr std::size_t kMaxHeadBytes = 64 * 1024;         // larger: 431
inline constexpr std::size_t kMaxRequestLineBytes = 8 * 1024;   // larger: 414
inline constexpr std::chrono::seconds kHeadTimeout{10};         // head not complete: closed
inline constexpr std::chrono::seconds kKeepAliveIdle{60};       // idle between requests: closed
inline constexpr std::chrono::seconds kStallTimeout{60};        // body or answer without progress
inline constexpr std::size_t kMaxConnections = 10000;           // beyond: closed at once
// Open connections of one machine of the network, beyond which its next one is closed at once:
// one client cannot take the room of all the others.
inline constexpr std::size_t kMaxConnectionsPerPeer = 256;
// The peer 127.0.0.1, which carries the desktop window and the tunnel's forwarder (every
// relayed client), has this much of the global count to itself: the machines of the network
// together hold at most the rest (kMaxConnections - kMaxLoopbackConnections, 5,904), so that
// no number of them shuts out the window or the tunnel. Any other address, other loopback
// addresses included, is a machine of the network.
//
// A full share does not shut out a newcomer that holds few: the holders together take the
// whole share (5,904 in as few as 24 addresses), but a newcomer then takes the place of a
// connection that only waits (idle between requests, failing that still sending its head,
// where closing it loses no request taken) of the address holding the most, so long as that
// address keeps at least as many as the newcomer then has. Once n addresses fill the share,
// one of them holds 5,904 / n or more, so a machine holding fewer than that less one always
// finds room while the largest holders keep a connection waiting; a connection stays out of
// reach only while its request is read, handled or answered, each under its own time bound.
// 127.0.0.1 follows the same rule within its own allowance: once its 4,096 are open, a
// newcomer (the window's, say, beside the forwarder's) takes the place of one of them that
// waits, the one opened first.
inline constexpr std::size_t kMaxLoopbackConnections = 4096;
// A request body larger than this goes to a staging file as it arrives, never into memory
// whole; the uploads read it from there. Only bodies of judged senders get so far (a sender
// nobody judged sends at most kUnjudgedBodyLimit, server/http.h).
inline constexpr std::size_t kBodyStagingThreshold = 1024 * 1024;
// All the request bodies held in memory at once, those that arrive and those handed to their
// handlers, charged for the bytes they hold (never for a length a head only announces, never
// rounded up); a body that finds no room is answered 503 with Retry-After.
inline constexpr std::size_t kBodyMemoryBudget = 256 * 1024 * 1024;
// The part of that budget for the bodies of senders nobody judged (the sign-ins, the first
// owner, token renewals), and all they may hold: the rest is for the senders the route's check
// let through on the head, and neither takes the other's room.
inline constexpr std::size_t kUnjudgedBodyShare = 96 * 1024 * 1024;
// What one connection's unjudged bytes may hold, across all its HTTP/2 streams: the bodies of
// its sign-ins and what arrives for a stream while its sender is judged. An HTTP/2 connection
// at its cap is read no further until some of it is let go; an HTTP/1.1 connection carries one
// body of at most kUnjudgedBodyLimit at a time.
inline constexpr std::size_t kUnjudgedBodyPerConnection = 8 * 1024;
// The invariant: every connection the server admits at once, each at its cap of unjudged
// bytes, still fits in the unjudged share. However many senders nobody judged open however
// many streams, a sign-in always finds room.
static_assert(kMaxConnections * kUnjudgedBodyPerConnection <= kUnjudgedBodyShare,
              "the unjudged bodies of all connections must fit in their share");
static_assert(kUnjudgedBodyShare < kBodyMemoryBudget);
// The part of the judged bodies' memory that only the desktop window (127.0.0.1 without the
// tunnel's relay mark) may use: no one else, signed in or not, keeps the owner at the window
// from saving.
inline constexpr std::size_t kWindowBodyMemory = 32 * 1024 * 1024;
static_assert(kWindowBodyMemory < kBodyMemoryBudget - kUnjudgedBodyShare);
// What the bodies of one machine of the network, of one account (from any number of
// addresses) and of one HTTP/2 connection may hold of the judged memory at once. The window
// is held by the judged memory only.
inline constexpr std::size_t kBodyMemoryPerPeer = 64 * 1024 * 1024;
inline constexpr std::size_t kBodyMemoryPerAccount = 48 * 1024 * 1024;
inline constexpr std::size_t kBodyMemoryPerConnection = 32 * 1024 * 1024;
// The staged bodies on the disk at once, in all, of one machine of the network, of one account
// and of one HTTP/2 connection (an uploaded backup of 201 MiB fits each); past any of them,
// 503 with Retry-After. The window has kStagingWindowReserve of the budget to itself: a backup
// and an attachment fit there whatever the others stage. A body that would leave the data
// folder less free room than kStagingFreeReserve (the database server and the backups need
// it more) is answered 507, the disk being full, with the room it needs.
inline constexpr std::uint64_t kStagingDiskBudget = 1024ull * 1024 * 1024;
inline constexpr std::uint64_t kStagingWindowReserve = 256ull * 1024 * 1024;
inline constexpr std::uint64_t kStagingDiskPerPeer = 512ull * 1024 * 1024;
inline constexpr std::uint64_t kStagingDiskPerAccount = 384ull * 1024 * 1024;
inline constexpr std::uint64_t kStagingDiskPerConnection = 256ull * 1024 * 1024;
inline constexpr std::uint64_t kStagingFreeReserve = 128ull * 1024 * 1024;
static_assert(kStagingWindowReserve < kStagingDiskBudget);
// A request body's whole time, from its head to its last byte, however it trickles: past it
// the connection is closed (HTTP/1.1) or the stream reset (HTTP/2), whatever it held let go.
// A body of a sender nobody judged has the head time instead: it is a few KiB at most.
inline constexpr std::chrono::seconds kBodyTimeout{600};
inline constexpr unsigned kMaxConcurrentStreams = 100;          // per HTTP/2 connection
inline constexpr unsigned kLoopThreads = 4;
inline constexpr unsigned kWorkerThreads = 16;  // handlers block on PostgreSQL: the pool holds one connection for each and more (db/pool.h)
// Writes on the workers at once. Writes on the same rows wait for each other's locks, each
// holding its worker and its pool connection meanwhile; without a bound they took every worker
// and connection, so that reads that take no lock (the health check, a detail, the web UI's
// files) waited a second or more behind them. A quarter of the workers, and as many pool
// connections besides the headroom, stay for the reads; the writes go no slower for it. The
// rest of the writes wait in their own queue, holding nothing, in their order of arrival.
inline constexpr unsigned kWriteWorkers = kWorkerThreads - kWorkerThreads / 4;
// How long a write waits in that queue before it is answered 503 busy: as long as a request
// waits for a pool connection (db::PoolOptions::acquire_timeout).
inline constexpr std::chrono::seconds kWriteQueueWait{30};

// The limits above as one value; tests shorten them.
struct HttpLimits {
  std::chrono::milliseconds head_timeout = kHeadTimeout;
  std::chrono::milliseconds keep_alive_idle = kKeepAliveIdle;
  std::chrono::milliseconds stall_timeout = kStallTimeout;
  std::size_t max_connections = kMaxConnections;
  std::size_t max_connections_per_peer = kMaxConnectionsPerPeer;
  std::size_t max_loopback_connections = kMaxLoopbackConnections;
  std::size_t body_memory_budget = kBodyMemoryBudget;
  std::size_t unjudged_body_share = kUnjudgedBodyShare;
  std::size_t unjudged_body_per_connection = kUnjudgedBodyPerConnection;
  std::size_t window_body_memory = kWindowBodyMemory;
  std::size_t body_memory_per_peer = kBodyMemoryPerPeer;
  std::size_t body_memory_per_account = kBodyMemoryPerAccount;
  std::size_t body_memory_per_connection = kBodyMemoryPerConnection;
  std::uint64_t staging_disk_budget = kStagingDiskBudget;
  std::uint64_t staging_window_reserve = kStagingWindowReserve;
  std::uint64_t staging_disk_per_peer = kStagingDiskPerPeer;
  std::uint64_t staging_disk_per_account = kStagingDiskPerAccount;
  std::uint64_t staging_disk_per_connection = kStagingDiskPerConnection;
  std::uint64_t staging_free_reserve = kStagingFreeReserve;
  std::chrono::milliseconds body_timeout = kBodyTimeout;
  // Where bodies over kBodyStagingThreshold are staged: the system's temporary folder when empty.
  std::string staging_dir;
  // How often each loop looks for connections past their deadline: a deadline is kept to
  // within this much.
  std::chrono::milliseconds sweep_every{250};
  unsigned write_workers = kWriteWorkers;
  std::chrono::milliseconds write_queue_wait = kWriteQueueWait;
};

class HttpServer {
 public:
  using Limits = HttpLimits;
  explicit HttpServer(std::shared_ptr<const Pipeline> pipeline) : HttpServer(std::move(pipeline), HttpLimits{}) {}
  HttpServer(std::shared_ptr<const Pipeline> pipeline, Limits limits);
  ~HttpServer();
  // Opens the listener; throws std::system_error with the operating system's error.
  void bind(const std::string& host, int port);
  int port() const;
  // Serves until stop(); returns false when serving failed.
  bool serve();
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace korvani
