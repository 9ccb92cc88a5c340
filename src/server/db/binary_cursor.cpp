#include "server/db/binary_cursor.h"

#include <libpq-fe.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "server/error.h"

namespace korvani::db {

// Type oids of PostgreSQL's built-in types (pg_type.dat); fixed across versions.
namespace pg_oid {
constexpr unsigned kBool = 16, kName = 19, kInt8 = 20, kInt2 = 21, kInt4 = 23, kText = 25, kFloat4 = 700,
                   kFloat8 = 701, kBpchar = 1042, kVarchar = 1043, kTimestamp = 1114, kTimestamptz = 1184,
                   kNumeric = 1700;
}  // namespace pg_oid

struct BinaryRows::Data {
  PGresult* result = nullptr;
  explicit Data(PGresult* r) : result(r) {}
  ~Data() { PQclear(result); }
  Data(const Data&) = delete;
  Data& operator=(const Data&) = delete;
};

namespace {

// Big-endian integers of the binary forms.
std::uint16_t be16(const char* p) {
  std::uint16_t v;
  std::memcpy(&v, p, 2);
  return std::endian::native == std::endian::little ? __builtin_bswap16(v) : v;
}
std::uint32_t be32(const char* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return std::endian::native == std::endian::little ? __builtin_bswap32(v) : v;
}
std::uint64_t be64(const char* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return std::endian::native == std::endian::little ? __builtin_bswap64(v) : v;
}

[[noreturn]] void wrong_type(int col, unsigned oid, const char* wanted) {
  throw Error("column " + std::to_string(col) + " (type oid " + std::to_string(oid) + ") is not " + wanted);
}

[[noreturn]] void bad_binary(int col, const char* what) {
  throw Error("column " + std::to_string(col) + " holds a malformed binary " + what);
}

std::int64_t binary_integer(std::string_view v, unsigned oid, int col) {
  switch (oid) {
    case pg_oid::kInt2:
      if (v.size() != 2) bad_binary(col, "int2");
      return static_cast<std::int16_t>(be16(v.data()));
    case pg_oid::kInt4:
      if (v.size() != 4) bad_binary(col, "int4");
      return static_cast<std::int32_t>(be32(v.data()));
    case pg_oid::kInt8:
      if (v.size() != 8) bad_binary(col, "int8");
      return static_cast<std::int64_t>(be64(v.data()));
    default:
      wrong_type(col, oid, "an integer");
  }
}

// numeric's binary form: ndigits, weight, sign, dscale (16 bits each), then ndigits base-10000
// digits; the value is the sum of digit[i] * 10000^(weight - i). Written out as a decimal
// mantissa and exponent, it goes through the same correctly rounded conversion as its text.
double binary_numeric(std::string_view v, int col) {
  if (v.size() < 8) bad_binary(col, "numeric");
  const int ndigits = be16(v.data());
  const int weight = static_cast<std::int16_t>(be16(v.data() + 2));
  const std::uint16_t sign = be16(v.data() + 4);
  if (sign == 0xC000) return std::numeric_limits<double>::quiet_NaN();
  if (sign == 0xD000) return HUGE_VAL;
  if (sign == 0xF000) return -HUGE_VAL;
  if (sign != 0x0000 && sign != 0x4000) bad_binary(col, "numeric");
  if (v.size() != 8 + 2 * static_cast<std::size_t>(ndigits)) bad_binary(col, "numeric");
  if (ndigits == 0) return sign == 0x4000 ? -0.0 : 0.0;
  std::string text;
  text.reserve(static_cast<std::size_t>(ndigits) * 4 + 16);
  if (sign == 0x4000) text += '-';
  for (int i = 0; i < ndigits; ++i) {
    const unsigned d = be16(v.data() + 8 + 2 * i);
    if (d > 9999) bad_binary(col, "numeric");
    const char four[4] = {static_cast<char>('0' + d / 1000), static_cast<char>('0' + d / 100 % 10),
                          static_cast<char>('0' + d / 10 % 10), static_cast<char>('0' + d % 10)};
    text.append(four, 4);
  }
  text += 'e';
  text += std::to_string(4 * (weight - ndigits + 1));
  double out = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  if (ec == std::errc::result_out_of_range) {
    // Beyond the range of a double: its infinity, or zero for a tiny value, keeping the sign.
    const bool tiny = 4 * (weight + 1) < 0;
    const double magnitude = tiny ? 0.0 : HUGE_VAL;
    return sign == 0x4000 ? -magnitude : magnitude;
  }
  if (ec != std::errc() || end != text.data() + text.size()) bad_binary(col, "numeric");
  return out;
}

// Microseconds from 1970-01-01 to 2000-01-01, PostgreSQL's epoch of times.
constexpr std::int64_t kPgEpochUnixMicros = 946'684'800'000'000;

}  // namespace

BinaryRows::BinaryRows() = default;

BinaryRows::BinaryRows(std::shared_ptr<const Data> data) : data_(std::move(data)) {
  const PGresult* r = data_->result;
  rows_ = static_cast<std::size_t>(PQntuples(r));
  const int n = PQnfields(r);
  types_.reserve(static_cast<std::size_t>(n));
  for (int c = 0; c < n; ++c) types_.push_back(PQftype(r, c));
}

void BinaryRows::check_column(int col) const {
  if (col < 0 || col >= columns()) throw Error("no column " + std::to_string(col) + " in the batch");
}

std::string_view BinaryRows::raw(std::size_t row, int col) const {
  check_column(col);
  if (row >= rows_) throw Error("no row " + std::to_string(row) + " in the batch");
  const PGresult* r = data_->result;
  const int i = static_cast<int>(row);
  if (PQgetisnull(r, i, col)) return {};
  // A zero-length value still has a (non-null) pointer: it stays apart from NULL.
  return {PQgetvalue(r, i, col), static_cast<std::size_t>(PQgetlength(r, i, col))};
}

bool BinaryRows::is_null(std::size_t row, int col) const { return raw(row, col).data() == nullptr; }

std::string_view BinaryRows::text(std::size_t row, int col) const {
  const auto v = raw(row, col);
  switch (types_[col]) {
    case pg_oid::kText:
    case pg_oid::kVarchar:
    case pg_oid::kBpchar:
    case pg_oid::kName:
      return v.data() ? v : std::string_view();
    default:
      wrong_type(col, types_[col], "a text");
  }
}

std::optional<std::int64_t> BinaryRows::i64(std::size_t row, int col) const {
  const auto v = raw(row, col);
  if (!v.data()) {
    if (types_[col] != pg_oid::kInt2 && types_[col] != pg_oid::kInt4 && types_[col] != pg_oid::kInt8)
      wrong_type(col, types_[col], "an integer");
    return std::nullopt;
  }
  return binary_integer(v, types_[col], col);
}

std::optional<double> BinaryRows::f64(std::size_t row, int col) const {
  const auto v = raw(row, col);
  const unsigned oid = types_[col];
  switch (oid) {
    case pg_oid::kFloat8:
      if (!v.data()) return std::nullopt;
      if (v.size() != 8) bad_binary(col, "float8");
      return std::bit_cast<double>(be64(v.data()));
    case pg_oid::kFloat4:
      if (!v.data()) return std::nullopt;
      if (v.size() != 4) bad_binary(col, "float4");
      return static_cast<double>(std::bit_cast<float>(be32(v.data())));
    case pg_oid::kNumeric:
      if (!v.data()) return std::nullopt;
      return binary_numeric(v, col);
    case pg_oid::kInt2:
    case pg_oid::kInt4:
    case pg_oid::kInt8:
      if (!v.data()) return std::nullopt;
      return static_cast<double>(binary_integer(v, oid, col));
    default:
      wrong_type(col, oid, "a number");
  }
}

std::optional<bool> BinaryRows::boolean(std::size_t row, int col) const {
  const auto v = raw(row, col);
  if (types_[col] != pg_oid::kBool) wrong_type(col, types_[col], "a boolean");
  if (!v.data()) return std::nullopt;
  if (v.size() != 1) bad_binary(col, "bool");
  return v[0] != 0;
}

std::optional<std::int64_t> BinaryRows::unix_micros(std::size_t row, int col) const {
  const auto v = raw(row, col);
  if (types_[col] != pg_oid::kTimestamptz && types_[col] != pg_oid::kTimestamp)
    wrong_type(col, types_[col], "a timestamp");
  if (!v.data()) return std::nullopt;
  if (v.size() != 8) bad_binary(col, "timestamp");
  const auto micros = static_cast<std::int64_t>(be64(v.data()));
  constexpr auto hi = std::numeric_limits<std::int64_t>::max(), lo = std::numeric_limits<std::int64_t>::min();
  // 'infinity' and '-infinity' are stored as the ends of the range; so are they given.
  if (micros == hi || micros == lo) return micros;
  if (micros > hi - kPgEpochUnixMicros) return hi;
  return micros + kPgEpochUnixMicros;
}

// ---- the cursor ------------------------------------------------------------------------

namespace {

bool plain_sql_name(std::string_view name) {
  if (name.empty() || name.size() > 63) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    const bool ok = (c >= 'a' && c <= 'z') || c == '_' || (i > 0 && c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

std::string connection_message(PGconn* conn) {
  std::string m = PQerrorMessage(conn);
  while (!m.empty() && (m.back() == '\n' || m.back() == ' ')) m.pop_back();
  return m.empty() ? std::string("the database connection failed") : m;
}

}  // namespace

BinaryCursor::BinaryCursor(Tx& tx, std::string name, std::string_view query, const Params& params, int batch_rows)
    : tx_(tx), batch_rows_(static_cast<std::size_t>(batch_rows > 0 ? batch_rows : 1)) {
  if (!plain_sql_name(name)) throw Error("not a plain cursor name: " + name);
  std::string declare = "DECLARE " + name + " NO SCROLL CURSOR FOR ";
  declare += query;
  tx_.exec(declare, params);
  fetch_sql_ = "FETCH " + std::to_string(batch_rows_) + " FROM " + name;
  send_fetch();
}

BinaryCursor::~BinaryCursor() { drain(); }

// Asks for the next batch without waiting for it; its rows come in binary form.
void BinaryCursor::send_fetch() {
  PGconn* conn = tx_.native_connection();
  if (PQsendQueryParams(conn, fetch_sql_.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 1) != 1) {
    failed_ = true;
    const std::string message = connection_message(conn);
    if (PQstatus(conn) == CONNECTION_BAD) {
      tx_.mark_broken();
      throw Error(message, std::string("08006"));
    }
    throw Error(message);
  }
  in_flight_ = true;
}

// Waits for the batch asked for last; its statement's end (the null result) is read too, so
// that the connection is free for the next one.
BinaryRows BinaryCursor::receive() {
  PGconn* conn = tx_.native_connection();
  PGresult* first = nullptr;
  while (PGresult* r = PQgetResult(conn)) {
    if (first == nullptr) first = r;
    else PQclear(r);
  }
  in_flight_ = false;
  auto data = std::make_shared<const BinaryRows::Data>(first);  // owns it, even when it is null
  if (first == nullptr || PQresultStatus(first) != PGRES_TUPLES_OK) {
    failed_ = true;
    done_ = true;
    if (first == nullptr || PQstatus(conn) == CONNECTION_BAD) {
      tx_.mark_broken();
      throw Error(first ? std::string(PQresultErrorMessage(first)) : connection_message(conn), std::string("08006"));
    }
    std::string message = PQresultErrorMessage(first);
    while (!message.empty() && message.back() == '\n') message.pop_back();
    const char* state = PQresultErrorField(first, PG_DIAG_SQLSTATE);
    throw Error(message.empty() ? std::string("the cursor fetch failed") : message,
                state ? std::optional<std::string>(state) : std::nullopt);
  }
  return BinaryRows(std::move(data));
}

BinaryRows BinaryCursor::next() {
  if (done_ || failed_) {
    if (failed_) throw Error("the cursor failed before");
    return BinaryRows();
  }
  BinaryRows batch = receive();
  if (batch.size() < batch_rows_) {
    done_ = true;  // the cursor ran out: nothing more to ask for
  } else {
    send_fetch();  // the server makes the next batch while the caller works on this one
  }
  return batch;
}

// A fetch still under way when the reader stops (the client went away) is read to its end, so
// that the connection is usable for the rollback that follows.
void BinaryCursor::drain() noexcept {
  if (!in_flight_) return;
  in_flight_ = false;
  try {
    PGconn* conn = tx_.native_connection();
    while (PGresult* r = PQgetResult(conn)) PQclear(r);
    if (PQstatus(conn) == CONNECTION_BAD) tx_.mark_broken();
  } catch (...) {
    tx_.mark_broken();
  }
}

}  // namespace korvani::db
