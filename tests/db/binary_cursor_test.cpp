// The batched binary cursor against the real database: rows in order across batch ends,
// values decoded exactly as their text would read, NULLs, and failures of a fetch that leave
// the transaction to its rollback and the pool sound.
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "server/db/binary_cursor.h"
#include "server/db/pool.h"
#include "server/error.h"
#include "support/server_process.h"

using namespace std::chrono_literals;

namespace korvani {
namespace {

[[maybe_unused]] const bool server_shared = test::share_live_server();

db::Pool& pool() { return *test::shared_live_server().pool(); }

// Every batch size handed out, then the values of the first column, in order.
struct Read {
  std::vector<std::size_t> batches;
  std::vector<std::int64_t> values;
};

Read read_all(db::BinaryCursor& cursor) {
  Read out;
  while (!cursor.done()) {
    auto batch = cursor.next();
    out.batches.push_back(batch.size());
    for (std::size_t r = 0; r < batch.size(); ++r) out.values.push_back(batch.i64(r, 0).value());
  }
  return out;
}

TEST(BinaryCursor, RowsComeInOrderAcrossBatchEnds) {
  struct Case {
    int rows, batch;
    std::vector<std::size_t> batches;
  };
  const Case cases[] = {
      {7, 3, {3, 3, 1}},  // a short last batch ends the read
      {6, 3, {3, 3, 0}},  // a full last batch needs one more (empty) fetch to know
      {0, 4, {0}},        // nothing at all
      {1, 1, {1, 0}},
      {5000, 2000, {2000, 2000, 1000}},
  };
  for (const auto& c : cases) {
    auto tx = pool().begin();
    // Descending, so that the order is the statement's and not the one rows were made in.
    db::BinaryCursor cursor(tx, "numbers", "SELECT g::BIGINT FROM generate_series($1::INT, 1, -1) g ORDER BY g DESC",
                            {c.rows}, c.batch);
    const auto read = read_all(cursor);
    EXPECT_EQ(read.batches, c.batches) << c.rows << " rows by " << c.batch;
    ASSERT_EQ(read.values.size(), static_cast<std::size_t>(c.rows));
    for (int i = 0; i < c.rows; ++i) ASSERT_EQ(read.values[i], c.rows - i) << i;
    EXPECT_TRUE(cursor.next().empty());  // after the end, nothing more
  }
}

// Each value comes out as reading its text would give it: float8 bit for bit, numeric
// correctly rounded, the integer types at their ends, times from PostgreSQL's epoch.
TEST(BinaryCursor, ValuesDecodeExactly) {
  auto tx = pool().begin();
  db::BinaryCursor cursor(
      tx, "values_read",
      "SELECT 0.1::FLOAT8, 1e300::FLOAT8, '-0'::FLOAT8, 'NaN'::FLOAT8, '-Infinity'::FLOAT8, 5e-324::FLOAT8, "
      "2.5::FLOAT4, "                                                                          // 6
      "0.1::NUMERIC, '-123456789.000000001'::NUMERIC, 0::NUMERIC, 'NaN'::NUMERIC, 1e-300::NUMERIC, "  // 7..11
      "12345678901234567890123::NUMERIC, 1e400::NUMERIC, "                                     // 12, 13
      "(-32768)::INT2, (-2147483648)::INT4, $1::INT8, $2::INT8, "                              // 14..17
      "true, false, 'Đơn bán ₫'::TEXT, ''::TEXT, 'ab'::VARCHAR(5), 'ab'::CHAR(4), "             // 18..23
      "'2000-01-01 00:00:00+00'::TIMESTAMPTZ, '1969-12-31 23:59:59.5+00'::TIMESTAMPTZ, "       // 24, 25
      "'infinity'::TIMESTAMPTZ, '2025-01-31 17:00:00'::TIMESTAMP, 1.5::FLOAT8 * $3",            // 26..28
      {std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max(), 2}, 10);
  auto b = cursor.next();
  ASSERT_EQ(b.size(), 1u);
  ASSERT_EQ(b.columns(), 29);
  EXPECT_EQ(b.f64(0, 0), 0.1);
  EXPECT_EQ(b.f64(0, 1), 1e300);
  EXPECT_EQ(*b.f64(0, 2), 0.0);
  EXPECT_TRUE(std::signbit(*b.f64(0, 2)));
  EXPECT_TRUE(std::isnan(*b.f64(0, 3)));
  EXPECT_EQ(b.f64(0, 4), -HUGE_VAL);
  EXPECT_EQ(b.f64(0, 5), 5e-324);
  EXPECT_EQ(b.f64(0, 6), 2.5);
  EXPECT_EQ(b.f64(0, 7), 0.1);
  EXPECT_EQ(b.f64(0, 8), -123456789.000000001);
  EXPECT_EQ(b.f64(0, 9), 0.0);
  EXPECT_TRUE(std::isnan(*b.f64(0, 10)));
  EXPECT_EQ(b.f64(0, 11), 1e-300);
  EXPECT_EQ(b.f64(0, 12), 12345678901234567890123.0);
  EXPECT_EQ(b.f64(0, 13), HUGE_VAL);
  EXPECT_EQ(b.i64(0, 14), -32768);
  EXPECT_EQ(b.i64(0, 15), -2147483648LL);
  EXPECT_EQ(b.i64(0, 16), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(b.i64(0, 17), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(b.f64(0, 15), -2147483648.0);  // integers read as numbers too
  EXPECT_EQ(b.boolean(0, 18), true);
  EXPECT_EQ(b.boolean(0, 19), false);
  EXPECT_EQ(b.text(0, 20), "Đơn bán ₫");
  EXPECT_EQ(b.text(0, 21), "");
  EXPECT_FALSE(b.is_null(0, 21));
  EXPECT_EQ(b.text(0, 22), "ab");
  EXPECT_EQ(b.text(0, 23), "ab  ");
  EXPECT_EQ(b.unix_micros(0, 24), 946684800000000LL);
  EXPECT_EQ(b.unix_micros(0, 25), -500000);
  EXPECT_EQ(b.unix_micros(0, 26), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(b.unix_micros(0, 27), 1738342800LL * 1000000);
  EXPECT_EQ(b.f64(0, 28), 3.0);
}

// Many numerics against the conversion of their own text: the decimal digits of the binary
// form must round the same way.
TEST(BinaryCursor, NumericsRoundLikeTheirText) {
  auto tx = pool().begin();
  db::BinaryCursor cursor(tx, "numerics",
                          "SELECT v, v::TEXT FROM (SELECT (random() * 10 ^ (random() * 30 - 15))::NUMERIC(60, 25) * "
                          "(CASE WHEN g % 2 = 0 THEN 1 ELSE -1 END) AS v FROM generate_series(1, 3000) g) x",
                          {}, 1000);
  std::size_t seen = 0;
  while (!cursor.done()) {
    auto b = cursor.next();
    for (std::size_t r = 0; r < b.size(); ++r, ++seen) {
      const auto text = b.text(r, 1);
      double expected = 0;
      std::from_chars(text.data(), text.data() + text.size(), expected);
      ASSERT_EQ(*b.f64(r, 0), expected) << text;
    }
  }
  EXPECT_EQ(seen, 3000u);
}

TEST(BinaryCursor, NullsReadAsNothing) {
  auto tx = pool().begin();
  db::BinaryCursor cursor(tx, "nulls",
                          "SELECT NULL::TEXT, NULL::INT8, NULL::FLOAT8, NULL::NUMERIC, NULL::BOOLEAN, "
                          "NULL::TIMESTAMPTZ, NULL::INT4 UNION ALL SELECT 'x', 1, 2, 3, true, now(), 4",
                          {}, 5);
  auto b = cursor.next();
  ASSERT_EQ(b.size(), 2u);
  for (int c = 0; c < b.columns(); ++c) EXPECT_TRUE(b.is_null(0, c)) << c;
  EXPECT_EQ(b.text(0, 0), "");
  EXPECT_FALSE(b.i64(0, 1));
  EXPECT_FALSE(b.f64(0, 2));
  EXPECT_FALSE(b.f64(0, 3));
  EXPECT_FALSE(b.boolean(0, 4));
  EXPECT_FALSE(b.unix_micros(0, 5));
  EXPECT_FALSE(b.i64(0, 6));
  for (int c = 0; c < b.columns(); ++c) EXPECT_FALSE(b.is_null(1, c)) << c;
  EXPECT_EQ(b.f64(1, 3), 3.0);
}

// Reading a column as what it is not is an error, never a silent zero; so is a column or row
// past the batch's end.
TEST(BinaryCursor, AColumnReadAsAnotherTypeThrows) {
  auto tx = pool().begin();
  db::BinaryCursor cursor(tx, "typed", "SELECT 'x'::TEXT, 1.5::FLOAT8, true, 7::INT8", {}, 5);
  auto b = cursor.next();
  EXPECT_THROW(b.f64(0, 0), Error);
  EXPECT_THROW(b.i64(0, 0), Error);
  EXPECT_THROW(b.i64(0, 1), Error);
  EXPECT_THROW(b.text(0, 1), Error);
  EXPECT_THROW(b.boolean(0, 3), Error);
  EXPECT_THROW(b.unix_micros(0, 3), Error);
  EXPECT_THROW(b.text(0, 4), Error);
  EXPECT_THROW(b.text(1, 0), Error);
  EXPECT_EQ(b.i64(0, 3), 7);
}

// A statement that fails on a later row fails the batch that reaches it, with the server's
// SQLSTATE, after the batches before it were handed out whole; the transaction then only rolls
// back, and its connection serves the pool again.
TEST(BinaryCursor, AFailingFetchThrowsWithItsSqlstate) {
  {
    auto tx = pool().begin();
    db::BinaryCursor cursor(tx, "failing", "SELECT 10 / (5 - g) FROM generate_series(1, 10) g", {}, 3);
    auto first = cursor.next();
    ASSERT_EQ(first.size(), 3u);
    EXPECT_EQ(first.i64(2, 0), 5);
    try {
      cursor.next();
      FAIL() << "the division by zero on the fifth row went unnoticed";
    } catch (const Error& e) {
      EXPECT_TRUE(e.has_sqlstate("22012")) << e.debug();
    }
    EXPECT_THROW(cursor.next(), Error);  // no more batches after a failure
    EXPECT_ANY_THROW(tx.exec("SELECT 1"));  // the transaction is aborted
  }
  EXPECT_EQ(pool().query("SELECT 41 + 1")[0].i64(0), 42);

  auto tx = pool().begin();
  try {
    db::BinaryCursor cursor(tx, "bad_sql", "SELEC 1", {}, 3);
    FAIL() << "a statement that does not parse was declared";
  } catch (...) {
    EXPECT_EQ(error_chain(std::current_exception()).front().sqlstate, "42601");
  }
  EXPECT_THROW(db::BinaryCursor(tx, "Not-Plain", "SELECT 1", {}, 3), Error);
}

// A reader that stops early (its client went away) leaves a fetch under way: the cursor reads
// it to its end, so that the same transaction runs its next statement normally.
TEST(BinaryCursor, StoppingEarlyLeavesTheTransactionUsable) {
  auto tx = pool().begin();
  {
    db::BinaryCursor cursor(tx, "early", "SELECT g FROM generate_series(1, 100000) g", {}, 1000);
    EXPECT_EQ(cursor.next().size(), 1000u);
  }
  EXPECT_EQ(tx.exec("SELECT 2 + 2")[0].i64(0), 4);
  db::BinaryCursor again(tx, "again", "SELECT g::INT8 FROM generate_series(1, 3) g", {}, 2);
  EXPECT_EQ(read_all(again).values, (std::vector<std::int64_t>{1, 2, 3}));
}

// The database session ends under a cursor: the read fails as a connection failure (answered
// as the database being away), and the pool never hands that connection out again.
TEST(BinaryCursor, AConnectionLostMidReadFailsAndIsNotPooledAgain) {
  auto small = test::shared_live_server().open_pool(1, 5s);
  std::int64_t backend = 0;
  {
    auto tx = small->begin();
    backend = tx.exec("SELECT pg_backend_pid()")[0].i64(0);
    db::BinaryCursor cursor(tx, "lost", "SELECT g, repeat('x', 200) FROM generate_series(1, 200000) g", {}, 500);
    cursor.next();
    pool().query("SELECT pg_terminate_backend($1)", {backend});
    bool failed = false;
    try {
      for (int i = 0; i < 1000 && !cursor.done(); ++i) cursor.next();
    } catch (const Error& e) {
      failed = true;
      EXPECT_TRUE(e.database_unavailable()) << e.debug();
    }
    EXPECT_TRUE(failed) << "the read went on after its session ended";
  }
  EXPECT_NE(small->query("SELECT pg_backend_pid()")[0].i64(0), backend);
}

}  // namespace
}  // namespace korvani
