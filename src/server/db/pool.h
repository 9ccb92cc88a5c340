// The PostgreSQL connection pool, transactions and result rows.
// Callers see these small types only; the client library stays inside pool.cpp.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <source_location>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

struct pg_conn;  // libpq's connection, for the readers that go below the client library

namespace korvani::restore {
class RowTransfer;
}  // namespace korvani::restore

namespace korvani::db {

// A bound parameter. Values travel as text; PostgreSQL types them from the statement.
class Param {
 public:
  Param(std::nullptr_t) {}
  Param(std::nullopt_t) {}
  Param(bool v) : text_(v ? "true" : "false") {}
  Param(int v) : text_(std::to_string(v)) {}
  Param(long v) : text_(std::to_string(v)) {}
  Param(long long v) : text_(std::to_string(v)) {}
  Param(unsigned v) : text_(std::to_string(v)) {}
  Param(double v);
  Param(const char* v) { if (v) text_ = v; }
  Param(std::string_view v) : text_(std::string(v)) {}
  Param(const std::string& v) : text_(v) {}
  Param(std::string&& v) : text_(std::move(v)) {}
  template <class T>
  Param(const std::optional<T>& v) { if (v) *this = Param(*v); }
  // A text[] value, for "= ANY($1)": every element quoted, so any text survives.
  Param(const std::vector<std::string>& items);

  bool is_null() const { return !text_.has_value(); }
  const std::string& text() const { return *text_; }

 private:
  std::optional<std::string> text_;
};

class Result;

class Row {
 public:
  int size() const;
  bool is_null(int col) const;
  std::string_view view(int col) const;           // "" for NULL
  std::string str(int col) const;                 // "" for NULL
  std::optional<std::string> opt_str(int col) const;
  std::int64_t i64(int col) const;                // NULL or not a number: throws
  std::optional<std::int64_t> opt_i64(int col) const;
  double f64(int col) const;
  std::optional<double> opt_f64(int col) const;
  bool boolean(int col) const;
  std::optional<bool> opt_bool(int col) const;
  int column(std::string_view name) const;        // throws when there is no such column

  // The first N fields at once, for loops over large results: one look-up per row instead of
  // one per field. A NULL field is a view whose data() is null; parse with the functions below.
  template <std::size_t N>
  std::array<std::string_view, N> views() const {
    std::array<std::string_view, N> out;
    fill_views(out.data(), static_cast<int>(N));
    return out;
  }

 private:
  friend class Result;
  Row(const Result* result, int row) : result_(result), row_(row) {}
  void fill_views(std::string_view* out, int n) const;
  const Result* result_;
  int row_;
};

// Parsers for the fields that Row::views hands out; they throw like Row's readers do.
inline bool is_null_field(std::string_view field) { return field.data() == nullptr; }
std::optional<std::int64_t> field_i64(std::string_view field);  // NULL → nullopt
std::optional<double> field_f64(std::string_view field);
std::optional<bool> field_bool(std::string_view field);
std::int64_t as_i64(std::string_view field);  // NULL throws, like Row::i64
double as_f64(std::string_view field);
bool as_bool(std::string_view field);

class Result {
 public:
  Result();
  ~Result();
  Result(const Result&);
  Result& operator=(const Result&);

  std::size_t size() const;
  bool empty() const { return size() == 0; }
  Row operator[](std::size_t i) const { return Row(this, static_cast<int>(i)); }
  std::optional<Row> first() const { return empty() ? std::nullopt : std::optional<Row>((*this)[0]); }
  std::uint64_t affected_rows() const;

  struct Impl;
  explicit Result(std::shared_ptr<const Impl> impl);
  const Impl& impl() const { return *impl_; }

  class iterator {
   public:
    iterator(const Result* r, std::size_t i) : r_(r), i_(i) {}
    Row operator*() const { return (*r_)[i_]; }
    iterator& operator++() { ++i_; return *this; }
    bool operator!=(const iterator& o) const { return i_ != o.i_; }
   private:
    const Result* r_;
    std::size_t i_;
  };
  iterator begin() const { return {this, 0}; }
  iterator end() const { return {this, size()}; }

 private:
  std::shared_ptr<const Impl> impl_;
};

using Params = std::vector<Param>;

// What a statement can run on: the pool (each statement on its own) or an open transaction.
// The caller's place travels with the statement, for the pool's second-connection check.
class Executor {
 public:
  virtual ~Executor() = default;
  Result run(std::string_view sql, const Params& params,
             const std::source_location& where = std::source_location::current()) {
    return run_at(sql, params, where);
  }
  Result run(std::string_view sql, std::initializer_list<Param> params = {},
             const std::source_location& where = std::source_location::current()) {
    return run_at(sql, Params(params), where);
  }

 protected:
  virtual Result run_at(std::string_view sql, const Params& params, const std::source_location& where) = 0;
};

// A thread that holds a connection of a pool asked the same pool for another. A request that
// holds a transaction and waits for a second connection can wait for ever: every connection may
// be held by requests that wait in turn, some of them on the locks this one holds. The Test and
// Debug builds throw this at the call site (named in the message); the Release build logs the
// call site once, with the request, and goes on.
class SecondAcquisition : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

// The text that the pool's log line and SecondAcquisition's message begin with.
inline constexpr std::string_view kSecondAcquisitionText = "second connection of the pool asked by a thread that holds one";

// For the few places that hold one connection and take another on purpose, knowing that the
// second never waits for the first (a test that shows a lock held against another session):
// on this thread, while it lives, the check is off.
class AllowSecondAcquisition {
 public:
  AllowSecondAcquisition();
  ~AllowSecondAcquisition();
  AllowSecondAcquisition(const AllowSecondAcquisition&) = delete;
  AllowSecondAcquisition& operator=(const AllowSecondAcquisition&) = delete;
};

// True in the builds whose pool throws SecondAcquisition (Test, Debug).
bool second_acquisition_throws();

class Pool;
struct Lease;

// One transaction on one pooled connection. Rolls back unless committed; its locks end with it.
class Tx : public Executor {
 public:
  ~Tx() override;
  Tx(Tx&&) noexcept;
  Tx& operator=(Tx&&) = delete;

  Result exec(std::string_view sql, std::initializer_list<Param> params = {});
  Result exec(std::string_view sql, const Params& params);
  // Runs several statements as one simple-protocol text (no parameters).
  void exec_script(std::string_view sql);
  // Commits. When the connection is lost once the COMMIT may have been sent, the server is asked
  // the transaction's fate once it is back (see transaction_committed, within
  // kCommitJudgedWithin): committed returns as a commit does; rolled back throws an error of
  // an unavailable server (nothing was saved); no answer throws an error whose outcome is
  // unknown (SQLSTATE 08007). Any other refusal of the commit is thrown as it came.
  void commit();
  void rollback();

  // Runs `f` inside a savepoint: a statement that fails in it leaves the transaction usable.
  template <class F>
  auto savepoint(F&& f) -> decltype(f()) {
    auto name = begin_savepoint();
    try {
      if constexpr (std::is_void_v<decltype(f())>) {
        f();
        release_savepoint(name);
      } else {
        auto value = f();
        release_savepoint(name);
        return value;
      }
    } catch (...) {
      rollback_savepoint(name);
      throw;
    }
  }

 private:
  friend class Pool;
  friend class BinaryCursor;
  friend class restore::RowTransfer;
  Tx(std::unique_ptr<Lease> lease, std::weak_ptr<Pool> pool);
  // The transaction's connection as libpq sees it; throws on a finished transaction.
  pg_conn* native_connection();
  // The connection failed under a reader of its own: it is closed, not pooled again.
  void mark_broken();
  std::string begin_savepoint();
  void release_savepoint(const std::string& name);
  void rollback_savepoint(const std::string& name);
  Result run_at(std::string_view sql, const Params& params, const std::source_location&) override {
    return exec(sql, params);
  }
  std::unique_ptr<Lease> lease_;
  std::weak_ptr<Pool> pool_;  // where the fate of a commit without an answer is asked
  bool open_ = false;
  int savepoints_ = 0;
};

// The application pool holds one connection for each request worker and this many more, for
// the work beside the requests (the automatic backup task). A worker holds at most one
// connection at a time: its handler's transaction, then, once the handler gave that back, the
// audit row's. So no request, and no audit row, waits for a connection behind other requests'
// lock holders.
inline constexpr std::size_t kApplicationPoolHeadroom = 2;

struct PoolOptions {
  std::string url;
  std::size_t max_connections = 10;
  std::size_t min_connections = 2;
  std::chrono::seconds acquire_timeout{30};
  std::chrono::seconds idle_timeout{600};
  std::chrono::seconds max_lifetime{1800};
};

// Every way to a connection names its caller's place (a defaulted argument): a thread that
// already holds a connection of this pool and asks for another is refused or logged (see
// SecondAcquisition).
class Pool : public Executor, public std::enable_shared_from_this<Pool> {
 public:
  // Connects `min_connections` at once; throws korvani::Error when the server refuses.
  static std::shared_ptr<Pool> open(PoolOptions options);
  ~Pool() override;

  using Where = std::source_location;
  Tx begin(const Where& where = Where::current());
  // One statement outside any transaction.
  Result query(std::string_view sql, std::initializer_list<Param> params = {}, const Where& where = Where::current());
  Result query(std::string_view sql, const Params& params, const Where& where = Where::current());
  // One statement outside any transaction that is run often with the same text: parsed and
  // planned once per connection (a named prepared statement), then only executed. For the
  // fixed statements of the busiest requests; every other text runs as query() does.
  Result query_prepared(std::string_view sql, std::initializer_list<Param> params = {},
                        const Where& where = Where::current());
  Result query_prepared(std::string_view sql, const Params& params, const Where& where = Where::current());
  // Several statements in one simple-protocol text: PostgreSQL runs them as one transaction.
  void execute_script(std::string_view sql, const Where& where = Where::current());
  // Closes every idle connection and refuses new leases.
  void close();
  // Retires every connection open now: idle ones are closed when next taken, leased ones when
  // given back. After the schema was replaced, no statement meets a plan of the old tables.
  void renew();

  struct Stats { std::size_t open = 0, idle = 0, waiting = 0; };
  Stats stats() const;

  struct State;

 private:
  friend struct Lease;
  explicit Pool(PoolOptions options);
  Result run_at(std::string_view sql, const Params& params, const Where& where) override {
    return query(sql, params, where);
  }
  std::unique_ptr<Lease> acquire(const Where& where);
  std::shared_ptr<State> state_;
};

}  // namespace korvani::db
