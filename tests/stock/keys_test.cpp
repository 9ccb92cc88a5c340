// Stock pairs, lock keys and advisory locks.
#include <gtest/gtest.h>

#include <set>

#include "server/error.h"
#include "server/stock/keys.h"
#include "server/stock/ledger.h"
#include "stock_env.h"

namespace korvani::stock {
namespace {

using stock_test::pool;

// The advisory locks this session holds, as the key texts they were taken for.
std::set<std::string> held_keys(db::Tx& tx, const std::vector<std::string>& candidates) {
  std::set<std::string> out;
  for (const auto& k : candidates) {
    // PostgreSQL shows a 64-bit advisory key as two halves, the high 32 bits in classid and the
    // low 32 in objid. The mask also clears the sign bits that the shift of a negative hash brings
    // in. The seed 7432 has to be the one the locks were taken with, or no candidate would match.
    auto r = tx.exec(
        "SELECT EXISTS (SELECT 1 FROM pg_locks, hashtextextended($1, 7432) AS h WHERE locktype = 'advisory' AND "
        "pid = pg_backend_pid() AND granted AND classid::bigint = ((h >> 32) & 4294967295) AND "
        "objid::bigint = (h & 4294967295))",
        {k});
    if (r[0].boolean(0)) out.insert(k);
  }
  return out;
}

// Counts every advisory lock of this session, so it also notices locks that held_keys was not
// asked about.
std::size_t advisory_count(db::Tx& tx) {
  return static_cast<std::size_t>(
      tx.exec("SELECT COUNT(*) FROM pg_locks WHERE locktype = 'advisory' AND pid = pg_backend_pid()")[0].i64(0));
}

TEST(StockKeys, LockKeyTextsFollowScopeAndByteOrder) {
  struct Case {
    const char* name;
    std::vector<LineRow> lines;
    bool company;
    std::vector<std::string> keys;
  };
  // Lots do not enter a key, and repeated keys collapse into one. The order is fixed so that
  // transactions taking the same keys in it queue up instead of deadlocking. A blank and an absent
  // warehouse both become WD, whereas " W2" keeps its space and sorts first because a space is
  // below any letter in byte order.
  const Case cases[] = {
      {"two lots of one pair share a key",
       {{"P1", "W1", "L1"}, {"P1", "W1", "L2"}},
       false,
       {"inv|P1|W1"}},
      {"company scope: one key for three warehouses, products ascending",
       {{"P2", "W3", {}}, {"P1", "W1", {}}, {"P1", "W2", {}}, {"P1", "W3", {}}},
       true,
       {"invp|P1", "invp|P2"}},
      {"byte order: upper case before lower, P10 before P9",
       {{"p1", "W", {}}, {"P9", "W", {}}, {"P10", "W", {}}, {"Z", "W", {}}},
       false,
       {"inv|P10|W", "inv|P9|W", "inv|Z|W", "inv|p1|W"}},
      {"blank line warehouse falls back, a leading space is kept",
       {{"P1", "   ", {}}, {"P1", " W2", {}}, {"P1", std::nullopt, {}}},
       false,
       {"inv|P1| W2", "inv|P1|WD"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(stock_lock_key_texts(collect_stock_keys(c.lines, "WD"), c.company), c.keys);
  }
}

TEST(StockKeys, GatherersReadRowsWithFallbacks) {
  // The four rows hold two pairs. Null and blank warehouses become WD, null and blank lots become
  // the empty lot, and "  L1 " is trimmed to L1, so the last two rows share one key.
  auto r = pool().query(
      "SELECT * FROM (VALUES ('P1', NULL, NULL), ('P1', '  ', '  '), ('P2', 'W2', '  L1 '), ('P2', 'W2', 'L1')) "
      "AS t(product_id, warehouse_id, lot_serial)");
  EXPECT_EQ(collect_stock_pairs_set(r, "WD"), (PairSet{{"P1", "WD"}, {"P2", "W2"}}));
  EXPECT_EQ(collect_stock_keys_rows(r, "WD"), (KeySet{{"P1", "WD", ""}, {"P2", "W2", "L1"}}));

  // A result with no warehouse_id column at all is read as if each warehouse were null.
  auto only_products = pool().query("SELECT 'P3' AS product_id");
  EXPECT_EQ(collect_stock_pairs_set(only_products, "WD"), (PairSet{{"P3", "WD"}}));

  // The map's values play no part; its keys alone make up the set.
  std::map<StockPair, double> by_pair{{{"B", "W"}, 1}, {{"A", "W"}, 2}};
  EXPECT_EQ(sorted_stock_keys(by_pair), (PairSet{{"A", "W"}, {"B", "W"}}));
}

TEST(StockKeys, RowsOutsideTheLockedPairsAreAConflict) {
  // Stands for the pairs locked before the rows were read again: a row outside them would be
  // changed without a lock.
  const PairSet locked{{"P1", "WD"}, {"P2", "W2"}};
  struct Case {
    const char* name;
    const char* sql;
    bool outside;
  };
  const Case cases[] = {
      {"no rows", "SELECT 'x' AS product_id, NULL::text AS warehouse_id WHERE false", false},
      {"fallback to the document warehouse counts as that pair",
       "SELECT * FROM (VALUES ('P1', NULL), ('P2', 'W2')) t(product_id, warehouse_id)", false},
      {"a line moved to another warehouse", "SELECT * FROM (VALUES ('P1', NULL), ('P2', 'W3')) t(product_id, warehouse_id)",
       true},
      {"a new product", "SELECT 'P9' AS product_id", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rows = pool().query(c.sql);
    EXPECT_EQ(has_row_outside_keys(rows, "WD", locked), c.outside);
    // Both functions must agree on each case: where the first reports an outside row the second
    // throws a Conflict carrying the caller's text unchanged, and elsewhere it returns quietly.
    if (c.outside) {
      try {
        require_rows_inside_keys(rows, "WD", locked, "Đơn BH-1 vừa được người khác sửa — tải lại đơn rồi sửa lại.");
        ADD_FAILURE() << "no conflict";
      } catch (const AppError& e) {
        EXPECT_EQ(e.kind(), AppError::Kind::Conflict);
        EXPECT_EQ(e.message(), "Đơn BH-1 vừa được người khác sửa — tải lại đơn rồi sửa lại.");
      }
    } else {
      EXPECT_NO_THROW(require_rows_inside_keys(rows, "WD", locked, "x"));
    }
  }
}

TEST(StockKeys, LocksAreTakenPerScopeAndEndWithTheTransaction) {
  const PairSet pairs{{"LP1", "W1"}, {"LP1", "W2"}, {"LP2", "W1"}};
  const std::vector<std::string> all = {"inv|LP1|W1", "inv|LP1|W2", "inv|LP2|W1", "invp|LP1", "invp|LP2"};
  struct Case {
    std::optional<std::string> scope;
    std::set<std::string> held;
  };
  // Three pairs over two products give three keys in warehouse scope but two in company scope,
  // where the warehouse drops out. A missing setting takes the warehouse form.
  const Case cases[] = {
      {"warehouse", {"inv|LP1|W1", "inv|LP1|W2", "inv|LP2|W1"}},
      {" company ", {"invp|LP1", "invp|LP2"}},
      {std::nullopt, {"inv|LP1|W1", "inv|LP1|W2", "inv|LP2|W1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scope.value_or("(no row)"));
    stock_test::set_config("cost_scope", c.scope);
    auto tx = pool().begin();
    lock_stock_keys(tx, pairs);
    EXPECT_EQ(held_keys(tx, all), c.held);
    EXPECT_EQ(advisory_count(tx), c.held.size() + 1);  // and the whole ledger, shared
    // Ends the transaction and its locks, so the next case counts from zero.
    tx.rollback();
  }
  stock_test::set_config("cost_scope", "warehouse");

  // Another session waits for a held key and gets it once the holder ends.
  db::AllowSecondAcquisition on_purpose;
  auto holder = pool().begin();
  lock_stock_keys(holder, {{"LP1", "W1"}});
  auto other = pool().begin();
  // The try form answers at once instead of waiting, which lets one thread play both sessions; a
  // waiting call would hang here, because the commit that frees the key comes later in the same
  // thread.
  EXPECT_FALSE(other.exec("SELECT pg_try_advisory_xact_lock(hashtextextended('inv|LP1|W1', 7432))")[0].boolean(0));
  holder.commit();
  EXPECT_TRUE(other.exec("SELECT pg_try_advisory_xact_lock(hashtextextended('inv|LP1|W1', 7432))")[0].boolean(0));
}

TEST(StockKeys, AnEmptySetRunsNoStatement) {
  auto tx = pool().begin();
  try {
    // The division by zero is there to put the transaction into PostgreSQL's aborted state.
    tx.exec("SELECT 1 / 0");
  } catch (...) {
  }
  // Any statement in this aborted transaction would fail.
  EXPECT_NO_THROW(lock_stock_keys(tx, {}));
  try {
    // The counterpart with one pair must fail, which proves that the transaction really was
    // aborted and that the quiet return above came from sending nothing.
    lock_stock_keys(tx, {{"P", "W"}});
    ADD_FAILURE() << "a statement ran in an aborted transaction";
  } catch (const AppError& e) {
    EXPECT_EQ(e.kind(), AppError::Kind::Internal);
  }
}

}  // namespace
}  // namespace korvani::stock

namespace korvani::stock {
namespace {

using stock_test::pool;

// A bulk pass holds the whole ledger in one lock slot, and no document gets its keys meanwhile,
// whichever scope form it takes (the scope may be changing under the bulk pass).
TEST(StockKeys, ABulkPassHoldsTheWholeLedgerAlone) {
  stock_test::set_config("cost_scope", "warehouse");
  // This thread plays the bulk pass and the documents against it: sessions side by side, on
  // purpose, none waiting for a connection the other holds.
  db::AllowSecondAcquisition on_purpose;
  auto bulk = pool().begin();
  // Three positions in two warehouses, none of them the pair OTHER and W9 that the documents ask
  // for below; a clash can therefore come from the ledger lock alone.
  KeySet keys = {{"BULK1", "W1", ""}, {"BULK2", "W1", "L1"}, {"BULK3", "W2", ""}};
  recompute_stock_cost_locked(bulk, keys);
  // One lock for three keys: the pass takes no lock per position, so its lock count does not grow
  // with its size.
  EXPECT_EQ(advisory_count(bulk), 1u);

  for (const char* scope : {"warehouse", "company"}) {
    SCOPED_TRACE(scope);
    stock_test::set_config("cost_scope", scope);
    auto doc = pool().begin();
    // Without a timeout the document would wait forever, since the bulk transaction is committed
    // further down in this same thread. SET LOCAL confines the setting to this transaction.
    doc.exec("SET LOCAL lock_timeout = '150ms'");
    try {
      lock_stock_keys(doc, PairSet{{"OTHER", "W9"}});
      ADD_FAILURE() << "a document got its keys during a bulk pass";
    } catch (...) {
      // 55P03 is PostgreSQL's lock_not_available, the code a lock timeout raises; checking it
      // rules out a failure for some other reason.
      EXPECT_EQ(error_chain(std::current_exception()).back().sqlstate, "55P03");
    }
  }
  bulk.commit();
  auto doc = pool().begin();
  lock_stock_keys(doc, PairSet{{"OTHER", "W9"}});  // free again
  stock_test::set_config("cost_scope", "warehouse");
}

}  // namespace
}  // namespace korvani::stock
