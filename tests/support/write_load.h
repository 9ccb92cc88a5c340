// A busy shop's writers: many clients at once saving, editing and deleting documents over a few
// shared stock positions through the real HTTP API, each answer timed. Shared by the load test
// (which judges the answers and what the database holds afterwards) and the load benchmark
// (which prints the latencies).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace korvani::db {
class Pool;
}

namespace korvani::test {

// The rows the writers share: a few products in two warehouses, a few customers and suppliers.
struct WriteLoadShop {
  std::string token;  // the writers' caller
  std::vector<std::string> products;
  std::vector<std::string> warehouses;
  std::vector<std::string> customers;
  std::vector<std::string> suppliers;
  std::string account;  // the till that receipts and payments use
};

// The "data.id" of an answer's body; empty when it has none.
std::string answer_data_id(const std::string& body);

// Writes the master rows through `pool` and buys every product into every warehouse over HTTP,
// so that the writers start with stock to sell. Throws std::runtime_error when a call fails.
WriteLoadShop prepare_write_load(db::Pool& pool, int port, const std::string& token, std::size_t products = 3);

struct WriteLoadCall;

struct WriteLoadOptions {
  std::size_t clients = 40;
  std::chrono::milliseconds duration{60'000};
  // Each client rests between its calls for a time drawn evenly from 0 to twice this, and at
  // least twice as long as its last call took: the shop's people, not a tight loop.
  std::chrono::milliseconds think{0};
  // Each client stops after this many calls even before the time is up.
  std::size_t max_calls_per_client = 1'000'000;
  // One more client, the person at the window, that only reads while the writers run: the
  // health check and one sale's detail in turn, resting this long between its calls (none: no
  // such client).
  std::chrono::milliseconds lone_reader_pause{0};
  // With the lone reader: the load goes on past `duration` until the reader has made this many
  // calls (a loaded machine fitted none into a few seconds), though never past `longest`.
  std::size_t lone_reader_calls = 0;
  std::chrono::milliseconds longest{600'000};
  // The clients only create sales and purchases: nothing is edited, deleted or paid.
  bool creates_only = false;
  // A client answered 503 rests this long before its next call, as a person would, rather than
  // asking again at once while the server is away.
  std::chrono::milliseconds rest_after_unavailable{0};
  // When given, the clients stop as soon as it is set, even before the time is up.
  const std::atomic<bool>* stop = nullptr;
  // When given, told of each writer's call once it is answered, on that client's thread.
  std::function<void(const WriteLoadCall&)> on_answer;
};

struct WriteLoadCall {
  std::string method;
  std::string path;
  int status = 0;  // 0: no answer (the connection failed or timed out)
  double ms = 0;
  std::string body;  // the answer's start, for a failure's message
  // A sale's or purchase's create carries a note of its own, to find it stored by: empty for
  // the other calls.
  std::string marker{};
};

struct WriteLoadRun {
  std::vector<WriteLoadCall> calls;
  std::vector<WriteLoadCall> reader_calls;  // the lone reader's
  double seconds = 0;
};

// Runs the clients until the time is up; each call is on a connection of its own.
WriteLoadRun run_write_load(int port, const WriteLoadShop& shop, const WriteLoadOptions& options);

struct LatencySummary {
  std::size_t calls = 0;
  double p50_ms = 0, p99_ms = 0, max_ms = 0;
  double per_second = 0;
};
LatencySummary summarize(const WriteLoadRun& run);
// The same for the given calls whose path begins with `path` (all of them for "").
LatencySummary summarize(const std::vector<WriteLoadCall>& calls, double seconds, const std::string& path = "");

}  // namespace korvani::test
