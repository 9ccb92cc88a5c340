// Large reads inside a transaction: a cursor fetched in batches whose rows arrive in
// PostgreSQL's binary form, so that neither the server prints numbers and times as text nor
// this side parses them back. While the caller works on one batch, the next is already being
// made and sent by the server.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/db/pool.h"

namespace korvani::db {

// One fetched batch: rows by position, columns by position. NULL reads as nothing (or as the
// empty text); a column of a type the reader does not decode throws korvani::Error, as do the
// Row readers on a value they cannot parse.
class BinaryRows {
 public:
  BinaryRows();
  std::size_t size() const { return rows_; }
  bool empty() const { return rows_ == 0; }
  int columns() const { return static_cast<int>(types_.size()); }

  bool is_null(std::size_t row, int col) const;
  // text, varchar, bpchar, name: the bytes as stored (UTF-8); "" for NULL.
  std::string_view text(std::size_t row, int col) const;
  // int2, int4, int8.
  std::optional<std::int64_t> i64(std::size_t row, int col) const;
  // float8, float4, numeric (read as its decimal text would be, correctly rounded), and the
  // integer types.
  std::optional<double> f64(std::size_t row, int col) const;
  std::optional<bool> boolean(std::size_t row, int col) const;
  // timestamptz and timestamp as Unix microseconds; 'infinity' and '-infinity' give the largest
  // and the smallest value.
  std::optional<std::int64_t> unix_micros(std::size_t row, int col) const;

  struct Data;

 private:
  friend class BinaryCursor;
  explicit BinaryRows(std::shared_ptr<const Data> data);
  std::string_view raw(std::size_t row, int col) const;  // data() is null for NULL
  void check_column(int col) const;
  std::shared_ptr<const Data> data_;
  std::size_t rows_ = 0;
  std::vector<unsigned> types_;  // type oid per column
};

// A NO SCROLL cursor declared in `tx` for `query` (bound parameters as Tx::exec takes them),
// read `batch_rows` rows at a time. The cursor and the transaction it lives in must outlive no
// one: destroy the cursor before the transaction ends. The transaction is not to run other
// statements while batches are still to come.
class BinaryCursor {
 public:
  // Declares the cursor and asks for the first batch. `name` is a plain SQL name
  // ([a-z_][a-z0-9_]*), unique among the transaction's open cursors.
  BinaryCursor(Tx& tx, std::string name, std::string_view query, const Params& params, int batch_rows);
  ~BinaryCursor();
  BinaryCursor(const BinaryCursor&) = delete;
  BinaryCursor& operator=(const BinaryCursor&) = delete;

  // The next batch: `batch_rows` rows, fewer at the end, none once every row was read. Before
  // it returns, the batch after it is asked for. A failure throws korvani::Error (with the
  // server's SQLSTATE); after a failure the transaction is aborted and only good for rollback.
  BinaryRows next();
  // True once the last batch was handed out.
  bool done() const { return done_; }

 private:
  void send_fetch();
  BinaryRows receive();
  void drain() noexcept;
  Tx& tx_;
  std::string fetch_sql_;
  bool done_ = false;
  bool in_flight_ = false;
  bool failed_ = false;
  std::size_t batch_rows_;
};

}  // namespace korvani::db
