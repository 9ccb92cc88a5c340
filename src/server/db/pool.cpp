#include "server/db/pool.h"

#include <libpq-fe.h>
#include <pqxx/pqxx>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>

#include <poll.h>

#include "server/db/commit_outcome.h"
#include "server/error.h"
#include "server/logging.h"
#include "server/request_route.h"

// How a bound parameter reaches libpq: a null stays null, a text goes whole with its length.
namespace pqxx {
template <>
struct string_traits<const korvani::db::Param*> {
  static constexpr const char* name() noexcept { return "korvani::db::Param"; }
  static constexpr bool has_null() noexcept { return true; }
  static bool is_null(const korvani::db::Param* p) { return p == nullptr || p->is_null(); }
  static const korvani::db::Param* null() { return nullptr; }
  static std::string to_string(const korvani::db::Param* p) { return p->text(); }
};
}  // namespace pqxx

namespace korvani::db {

using Clock = std::chrono::steady_clock;

// A connection that sat idle this long is pinged before it is handed out again.
constexpr auto kPingAfterIdle = std::chrono::seconds(10);

Param::Param(double v) {
  if (std::isnan(v)) {
    text_ = "NaN";
  } else if (std::isinf(v)) {
    text_ = v > 0 ? "Infinity" : "-Infinity";
  } else {
    char buf[32];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);  // shortest text that reads back exactly
    text_ = std::string(buf, ec == std::errc() ? end : buf);
  }
}

Param::Param(const std::vector<std::string>& items) {
  std::string out = "{";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ',';
    out += '"';
    for (char c : items[i]) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  out += '}';
  text_ = std::move(out);
}

// ---- results ---------------------------------------------------------------------------

struct Result::Impl {
  pqxx::result rows;
  // The column names, read from the result the first time a column is looked up by name.
  mutable std::once_flag names_read;
  mutable std::vector<std::string_view> names;

  const std::vector<std::string_view>& column_names() const {
    std::call_once(names_read, [this] {
      const auto columns = rows.columns();
      names.reserve(columns);
      for (pqxx::row::size_type c = 0; c < columns; ++c) names.emplace_back(rows.column_name(c));
    });
    return names;
  }
};

Result::Result() : impl_(std::make_shared<Impl>()) {}
Result::Result(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
Result::~Result() = default;
Result::Result(const Result&) = default;
Result& Result::operator=(const Result&) = default;
std::size_t Result::size() const { return impl_->rows.size(); }
std::uint64_t Result::affected_rows() const { return impl_->rows.affected_rows(); }

namespace {

const pqxx::field field_of(const Result* r, int row, int col) { return r->impl().rows[row][col]; }

[[noreturn]] void bad_value(int col, std::string_view wanted, std::string_view got) {
  throw Error((col < 0 ? std::string("field") : "column " + std::to_string(col)) + " is not " + std::string(wanted) + ": '" + std::string(got) + "'");
}

}  // namespace

int Row::size() const { return static_cast<int>(result_->impl().rows.columns()); }
bool Row::is_null(int col) const { return field_of(result_, row_, col).is_null(); }

namespace {

// One field look-up per read: each look-up copies the result handle twice.
std::string_view field_view(const pqxx::field& f) {
  return f.is_null() ? std::string_view() : std::string_view(f.c_str(), f.size());
}

template <class T, class Parse>
std::optional<T> parse_field(int col, std::string_view text, const char* wanted, Parse parse) {
  if (text.data() == nullptr) return std::nullopt;
  auto v = parse(text);
  if (!v) bad_value(col, wanted, text);
  return v;
}

std::optional<std::int64_t> parse_i64(std::string_view text) {
  std::int64_t v = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return v;
}

std::optional<double> parse_f64(std::string_view text) {
  if (text == "NaN") return std::nan("");
  if (text == "Infinity") return HUGE_VAL;
  if (text == "-Infinity") return -HUGE_VAL;
  double v = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return v;
}

std::optional<bool> parse_bool(std::string_view text) {
  if (text == "t" || text == "true") return true;
  if (text == "f" || text == "false") return false;
  return std::nullopt;
}

}  // namespace

std::string_view Row::view(int col) const { return field_view(field_of(result_, row_, col)); }
std::string Row::str(int col) const { return std::string(view(col)); }
std::optional<std::string> Row::opt_str(int col) const {
  auto text = view(col);
  if (text.data() == nullptr) return std::nullopt;
  return std::string(text);
}
std::optional<std::int64_t> Row::opt_i64(int col) const {
  return parse_field<std::int64_t>(col, view(col), "an integer", parse_i64);
}
std::int64_t Row::i64(int col) const {
  auto v = opt_i64(col);
  if (!v) bad_value(col, "an integer", "NULL");
  return *v;
}
std::optional<double> Row::opt_f64(int col) const { return parse_field<double>(col, view(col), "a number", parse_f64); }
double Row::f64(int col) const {
  auto v = opt_f64(col);
  if (!v) bad_value(col, "a number", "NULL");
  return *v;
}
std::optional<bool> Row::opt_bool(int col) const {
  return parse_field<bool>(col, view(col), "a boolean", parse_bool);
}
bool Row::boolean(int col) const {
  auto v = opt_bool(col);
  if (!v) bad_value(col, "a boolean", "NULL");
  return *v;
}

void Row::fill_views(std::string_view* out, int n) const {
  const auto& rows = result_->impl().rows;
  if (n > static_cast<int>(rows.columns()))
    throw Error("row has " + std::to_string(rows.columns()) + " columns, " + std::to_string(n) + " asked");
  const pqxx::row row = rows[row_];
  // One field walked across the columns in place.
  auto f = row.begin();
  for (int c = 0; c < n; ++c, ++f) out[c] = field_view(f);
}

std::optional<std::int64_t> field_i64(std::string_view field) {
  return parse_field<std::int64_t>(-1, field, "an integer", parse_i64);
}
std::optional<double> field_f64(std::string_view field) { return parse_field<double>(-1, field, "a number", parse_f64); }
std::optional<bool> field_bool(std::string_view field) { return parse_field<bool>(-1, field, "a boolean", parse_bool); }
std::int64_t as_i64(std::string_view field) {
  auto v = field_i64(field);
  if (!v) bad_value(-1, "an integer", "NULL");
  return *v;
}
double as_f64(std::string_view field) {
  auto v = field_f64(field);
  if (!v) bad_value(-1, "a number", "NULL");
  return *v;
}
bool as_bool(std::string_view field) {
  auto v = field_bool(field);
  if (!v) bad_value(-1, "a boolean", "NULL");
  return *v;
}

int Row::column(std::string_view name) const {
  const auto& impl = result_->impl();
  // A plain lower-case name is compared as it stands, which is what the library's look-up
  // comes to after folding; that look-up copies the name each time, and readers of large
  // results ask for every column of every row.
  const bool plain = std::none_of(name.begin(), name.end(), [](char c) { return c == '"' || (c >= 'A' && c <= 'Z'); });
  if (plain) {
    const auto& names = impl.column_names();
    for (std::size_t c = 0; c < names.size(); ++c)
      if (names[c] == name) return static_cast<int>(c);
  }
  return static_cast<int>(impl.rows.column_number(std::string(name)));
}

// ---- the pool ----------------------------------------------------------------------------

// Prepared statements per connection: beyond this many texts, statements run unprepared, so
// that a caller that builds many texts never grows a connection's memory without bound.
constexpr std::size_t kMaxPreparedPerConnection = 64;

// A pqxx connection that also keeps libpq's handle (the library keeps its own private), for
// the binary cursor reads that the library does not offer. The handle follows the library's
// connects, reconnects and disconnects.
class PgConnection final : public pqxx::connection_base {
 public:
  explicit PgConnection(const std::string& options) : pqxx::connection_base(policy_), options_(options), policy_(options_) {
    init();
  }
  ~PgConnection() noexcept { close(); }
  PGconn* native() const { return policy_.handle_; }

 private:
  struct HandleKeepingPolicy final : pqxx::connect_direct {
    explicit HandleKeepingPolicy(const std::string& options) : pqxx::connect_direct(options) {}
    handle do_startconnect(handle h) override { return handle_ = pqxx::connect_direct::do_startconnect(h); }
    handle do_completeconnect(handle h) override { return handle_ = pqxx::connect_direct::do_completeconnect(h); }
    handle do_dropconnect(handle h) noexcept override { return handle_ = pqxx::connect_direct::do_dropconnect(h); }
    handle do_disconnect(handle h) noexcept override { return handle_ = pqxx::connect_direct::do_disconnect(h); }
    handle handle_ = nullptr;
  };
  std::string options_;  // before the policy, which keeps a reference to it
  HandleKeepingPolicy policy_;
};

struct Connection {
  std::unique_ptr<PgConnection> conn;
  Clock::time_point created;
  Clock::time_point last_used;
  // The statement texts prepared on this connection, and their names. A new connection (after
  // a reset or a renewal) starts empty and prepares them again.
  std::unordered_map<std::string, std::string> prepared;
};

// A caller queued for a connection. Whoever frees a connection hands it (or, when it was
// dropped, the right to open a new one) straight to the first in line and wakes that caller
// alone: no thundering herd, and first come is first served.
struct PoolWaiter {
  std::condition_variable cv;
  std::optional<Connection> handed;
  bool slot = false;  // may open a connection of its own; `open` already counts it
};

struct Pool::State {
  PoolOptions options;
  std::mutex mutex;
  std::deque<Connection> idle;
  std::size_t open = 0;  // idle, leased, handed over and being connected
  std::deque<PoolWaiter*> waiters;
  // How many leases each thread holds now. Kept here rather than per thread, since a lease
  // may end on another thread than the one that took it.
  std::unordered_map<std::thread::id, std::size_t> holders;
  bool closed = false;
  // Connections made before this moment are retired (renew()).
  Clock::time_point renewed{};

  // Called with the mutex held: a connection is free again (or its slot is, when `c` is empty).
  void give_back(std::optional<Connection> c) {
    if (!closed && !waiters.empty()) {
      PoolWaiter* w = waiters.front();
      waiters.pop_front();
      if (c) {
        w->handed = std::move(c);
      } else {
        w->slot = true;
        ++open;
      }
      w->cv.notify_one();
      return;
    }
    if (c) idle.push_back(std::move(*c));
  }
};

// One connection slot of the pool, owned from the moment it was granted.
struct Lease {
  std::shared_ptr<Pool::State> state;
  std::thread::id holder;
  Connection connection;
  bool broken = false;
  std::unique_ptr<pqxx::work> work;

  pqxx::connection_base& conn() { return *connection.conn; }

  ~Lease() {
    work.reset();
    std::unique_lock lock(state->mutex);
    if (auto it = state->holders.find(holder); it != state->holders.end() && --it->second == 0)
      state->holders.erase(it);
    if (broken || state->closed || !connection.conn || !connection.conn->is_open() ||
        connection.created <= state->renewed) {
      --state->open;
      state->give_back(std::nullopt);
      lock.unlock();
      connection.conn.reset();
      return;
    }
    connection.last_used = Clock::now();
    state->give_back(std::move(connection));
  }
};

namespace {

Connection connect(const PoolOptions& options) {
  try {
    auto now = Clock::now();
    return Connection{std::make_unique<PgConnection>(options.url), now, now, {}};
  } catch (...) {
    throw Error::from_current();
  }
}

bool usable(Connection& c, const PoolOptions& options, Clock::time_point now) {
  if (!c.conn || !c.conn->is_open()) return false;
  if (now - c.created > options.max_lifetime) return false;
  if (now - c.last_used > options.idle_timeout) return false;
  // A connection the server ended has its farewell (or EOF) waiting on the socket: that, or
  // a long rest, earns a round trip before the connection is trusted again.
  bool suspect = now - c.last_used > kPingAfterIdle;
  if (!suspect) {
    pollfd p{c.conn->sock(), POLLIN, 0};
    suspect = p.fd < 0 || ::poll(&p, 1, 0) != 0;
  }
  if (suspect) {
    try {
      pqxx::nontransaction ping(*c.conn);
      ping.exec("SELECT 1");
    } catch (...) {
      return false;
    }
  }
  return true;
}

// PostgreSQL cannot hold U+0000 in a text, and libpq would end a text parameter at its first
// NUL byte, silently storing a shorter text than was sent. The readers refuse NUL in every
// text from outside; one that gets here anyway is refused as an error of the request.
void refuse_nul(const Params& params) {
  for (const auto& p : params) {
    if (!p.is_null() && p.text().find('\0') != std::string::npos)
      throw AppError::bad_request("Dữ liệu chứa ký tự U+0000 (NUL), không thể lưu");
  }
}

// Runs a statement by its text, or by its prepared name when `prepared` is set.
template <class T>
Result run_statement(T& tx, std::string_view sql, const Params& params, bool& broken,
                     const std::string* prepared = nullptr) {
  refuse_nul(params);
  try {
    std::vector<const Param*> items;
    items.reserve(params.size());
    for (const auto& p : params) items.push_back(&p);
    auto impl = std::make_shared<Result::Impl>();
    // Each parameter goes to libpq with its own length, never measured up to a NUL.
    if (prepared)
      impl->rows = tx.exec_prepared(*prepared, pqxx::prepare::make_dynamic_params(items));
    else
      impl->rows = tx.exec_params(std::string(sql), pqxx::prepare::make_dynamic_params(items));
    return Result(std::move(impl));
  } catch (const pqxx::broken_connection&) {
    broken = true;
    throw;
  }
}

// The name under which `sql` is prepared on the connection, defined there on first use;
// nothing when the connection holds its share of prepared statements already.
const std::string* prepared_name(Connection& c, std::string_view sql) {
  std::string text(sql);
  if (auto it = c.prepared.find(text); it != c.prepared.end()) return &it->second;
  if (c.prepared.size() >= kMaxPreparedPerConnection) return nullptr;
  std::string name = "korvani_stmt_" + std::to_string(c.prepared.size() + 1);
  // The library sends the definition with the first execution, and again on its own after it
  // had to reconnect.
  c.conn->prepare(name, text);
  return &c.prepared.emplace(std::move(text), std::move(name)).first->second;
}

}  // namespace

Pool::Pool(PoolOptions options) : state_(std::make_shared<State>()) { state_->options = std::move(options); }

Pool::~Pool() { close(); }

std::shared_ptr<Pool> Pool::open(PoolOptions options) {
  std::shared_ptr<Pool> pool(new Pool(std::move(options)));
  auto& s = *pool->state_;
  // Each connection costs the server a process and an authentication: made side by side.
  std::vector<std::future<Connection>> pending;
  for (std::size_t i = 0; i < s.options.min_connections; ++i)
    pending.push_back(std::async(std::launch::async, [&s] { return connect(s.options); }));
  for (auto& p : pending) {
    auto c = p.get();  // the first failure is the pool's; the other connections close with it
    std::lock_guard lock(s.mutex);
    ++s.open;
    s.idle.push_back(std::move(c));
  }
  return pool;
}

namespace {

#if defined(KORVANI_POOL_SECOND_ACQUISITION_THROWS)
constexpr bool kSecondAcquisitionThrows = true;
#else
constexpr bool kSecondAcquisitionThrows = false;
#endif

thread_local int t_second_allowed = 0;

std::string place_of(const std::source_location& where) {
  return std::string(where.file_name()) + ":" + std::to_string(where.line()) + " (" + where.function_name() + ")";
}

// A thread that holds a connection asked for another: thrown at the call site in the builds
// that look for such calls, logged once per call site in the others.
void second_acquisition(const std::source_location& where) {
  const std::string route = current_request_route();
  const std::string text = std::string(kSecondAcquisitionText) + " at " + place_of(where) +
                           (route.empty() ? std::string(" outside any request") : " while serving " + route);
  if constexpr (kSecondAcquisitionThrows) {
    log::error(log::kDb, text);
    throw SecondAcquisition(text);
  } else {
    static std::mutex mutex;
    static std::set<std::pair<std::string, unsigned>> reported;
    {
      std::lock_guard lock(mutex);
      if (!reported.emplace(where.file_name(), where.line()).second) return;
    }
    log::error(log::kDb, text);
  }
}

}  // namespace

bool second_acquisition_throws() { return kSecondAcquisitionThrows; }

AllowSecondAcquisition::AllowSecondAcquisition() { ++t_second_allowed; }
AllowSecondAcquisition::~AllowSecondAcquisition() { --t_second_allowed; }

std::unique_ptr<Lease> Pool::acquire(const Where& where) {
  auto& s = *state_;
  const auto me_thread = std::this_thread::get_id();
  // The lease owns its slot from here: should connecting fail, its destructor gives the slot
  // back. Called with the mutex held.
  auto grant = [&] {
    auto lease = std::make_unique<Lease>();
    lease->state = state_;
    lease->holder = me_thread;
    ++s.holders[me_thread];
    return lease;
  };
  // Takes `c` when it is still good; otherwise opens a connection in its slot.
  auto finish = [&](std::unique_lock<std::mutex>& lock, std::optional<Connection> c) {
    auto lease = grant();
    const auto renewed = s.renewed;
    lock.unlock();
    if (c && c->created > renewed && usable(*c, s.options, Clock::now())) {
      lease->connection = std::move(*c);
    } else {
      c.reset();
      lease->connection = connect(s.options);
    }
    return lease;
  };
  std::unique_lock lock(s.mutex);
  if (s.closed) throw Error("the connection pool is closed");
  if (t_second_allowed == 0 && s.holders.contains(me_thread)) {
    lock.unlock();
    second_acquisition(where);
    lock.lock();
    if (s.closed) throw Error("the connection pool is closed");
  }
  if (s.waiters.empty()) {
    if (!s.idle.empty()) {
      Connection c = std::move(s.idle.back());
      s.idle.pop_back();
      return finish(lock, std::move(c));
    }
    if (s.open < s.options.max_connections) {
      ++s.open;
      return finish(lock, std::nullopt);
    }
  }
  PoolWaiter me;
  s.waiters.push_back(&me);
  const auto deadline = Clock::now() + s.options.acquire_timeout;
  while (!me.handed && !me.slot && !s.closed) {
    if (me.cv.wait_until(lock, deadline) == std::cv_status::timeout && Clock::now() >= deadline) break;
  }
  if (me.handed) return finish(lock, std::move(me.handed));
  if (me.slot) return finish(lock, std::nullopt);
  std::erase(s.waiters, &me);
  if (s.closed) throw Error("the connection pool is closed");
  throw Error(std::string(kPoolTimeoutText));
}

Tx Pool::begin(const Where& where) {
  auto lease = acquire(where);
  try {
    lease->work = std::make_unique<pqxx::work>(lease->conn());
  } catch (const pqxx::broken_connection&) {
    lease->broken = true;
    throw Error::from_current();
  }
  return Tx(std::move(lease), weak_from_this());
}

Result Pool::query(std::string_view sql, std::initializer_list<Param> params, const Where& where) {
  return query(sql, Params(params), where);
}

Result Pool::query(std::string_view sql, const Params& params, const Where& where) {
  auto lease = acquire(where);
  pqxx::nontransaction tx(lease->conn());
  return run_statement(tx, sql, params, lease->broken);
}

Result Pool::query_prepared(std::string_view sql, std::initializer_list<Param> params, const Where& where) {
  return query_prepared(sql, Params(params), where);
}

Result Pool::query_prepared(std::string_view sql, const Params& params, const Where& where) {
  auto lease = acquire(where);
  const std::string* name = prepared_name(lease->connection, sql);
  pqxx::nontransaction tx(lease->conn());
  return run_statement(tx, sql, params, lease->broken, name);
}

void Pool::execute_script(std::string_view sql, const Where& where) {
  auto lease = acquire(where);
  try {
    pqxx::nontransaction tx(lease->conn());
    tx.exec(std::string(sql));
  } catch (const pqxx::broken_connection&) {
    lease->broken = true;
    throw;
  }
}

void Pool::close() {
  std::deque<Connection> closing;
  {
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
    closing.swap(state_->idle);
    state_->open -= closing.size();
    for (auto* w : state_->waiters) w->cv.notify_one();
  }
  for (auto& c : closing) {
    try {
      if (c.conn) c.conn->disconnect();
    } catch (...) {
    }
  }
}

void Pool::renew() {
  std::deque<Connection> closing;
  {
    std::lock_guard lock(state_->mutex);
    state_->renewed = Clock::now();
    closing.swap(state_->idle);
    state_->open -= closing.size();
    // Those closed make room: a waiter may open a fresh connection in each freed slot.
    for (std::size_t i = 0; i < closing.size() && !state_->waiters.empty(); ++i) state_->give_back(std::nullopt);
  }
  for (auto& c : closing) {
    try {
      if (c.conn) c.conn->disconnect();
    } catch (...) {
    }
  }
}

Pool::Stats Pool::stats() const {
  std::lock_guard lock(state_->mutex);
  return {state_->open, state_->idle.size(), state_->waiters.size()};
}

// ---- transactions ----------------------------------------------------------------------

Tx::Tx(std::unique_ptr<Lease> lease, std::weak_ptr<Pool> pool)
    : lease_(std::move(lease)), pool_(std::move(pool)), open_(true) {}
Tx::Tx(Tx&& o) noexcept
    : lease_(std::move(o.lease_)), pool_(std::move(o.pool_)), open_(o.open_), savepoints_(o.savepoints_) {
  o.open_ = false;
}

Tx::~Tx() {
  if (open_) {
    try {
      rollback();
    } catch (...) {
    }
  }
}

Result Tx::exec(std::string_view sql, std::initializer_list<Param> params) { return exec(sql, Params(params)); }

Result Tx::exec(std::string_view sql, const Params& params) {
  if (!open_) throw Error("statement on a finished transaction");
  return run_statement(*lease_->work, sql, params, lease_->broken);
}

void Tx::exec_script(std::string_view sql) {
  if (!open_) throw Error("statement on a finished transaction");
  try {
    lease_->work->exec(std::string(sql));
  } catch (const pqxx::broken_connection&) {
    lease_->broken = true;
    throw;
  }
}

void Tx::commit() {
  if (!open_) throw Error("commit of a finished transaction");
  // The transaction's id, while its connection still answers: should the COMMIT get no answer,
  // the server tells by it what became of the transaction. A transaction that wrote nothing
  // has none, and nothing of it can be lost.
  const auto mark = commit_mark(*this);
  open_ = false;
  try {
    lease_->work->commit();
  } catch (...) {
    lease_->broken = true;  // whatever the outcome, this connection is never used again
    lease_.reset();
    const auto failure = Error::from_current();
    if (!failure.outcome_unknown() && !failure.database_unavailable()) throw;
    // Each answer below is one link that carries its own SQLSTATE: what the client library
    // said of the lost connection is only its cause, told in the text.
    const std::string cause = ": " + failure.debug();
    if (!mark) throw Error("the connection was lost at the commit of a transaction that wrote nothing" + cause, "08006");
    const auto pool = pool_.lock();
    const auto fate = pool ? transaction_committed(*pool, *mark, kCommitJudgedWithin) : std::nullopt;
    if (fate && *fate) {
      log::warn(log::kDb, "the connection was lost at a commit; the server reports transaction " + mark->xid + " committed");
      return;
    }
    if (fate) throw Error("the server rolled back transaction " + mark->xid + " when its connection was lost" + cause, "08006");
    throw Error("the outcome of transaction " + mark->xid + " is unknown: its connection was lost at the commit" + cause, "08007");
  }
  lease_.reset();
}

void Tx::rollback() {
  if (!open_) return;
  open_ = false;
  try {
    lease_->work->abort();
  } catch (...) {
    lease_->broken = true;
  }
  lease_.reset();
}

pg_conn* Tx::native_connection() {
  if (!open_) throw Error("statement on a finished transaction");
  PGconn* c = lease_->connection.conn->native();
  if (c == nullptr) {
    lease_->broken = true;
    throw Error("the database connection is closed", "08003");
  }
  return c;
}

void Tx::mark_broken() {
  if (lease_) lease_->broken = true;
}

std::string Tx::begin_savepoint() {
  auto name = "sp_" + std::to_string(++savepoints_);
  exec("SAVEPOINT " + name);
  return name;
}

void Tx::release_savepoint(const std::string& name) { exec("RELEASE SAVEPOINT " + name); }

void Tx::rollback_savepoint(const std::string& name) {
  if (open_) exec("ROLLBACK TO SAVEPOINT " + name);
}

}  // namespace korvani::db
