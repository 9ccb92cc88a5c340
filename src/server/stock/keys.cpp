/*
 * Turns document lines into the stock pairs and positions they touch, and takes the advisory locks
 * for them. A document can collect its pairs, lock them, read its lines again and have them
 * checked against the locked set, which catches lines that changed in between. The results are
 * ordered sets, so documents that share pairs lock them in the same order and wait for each other
 * instead of deadlocking.
 */
#include "server/stock/keys.h"

#include "server/db/pool.h"
#include "server/error.h"
#include "server/stock/cost_mode.h"
#include "server/stock/db_step.h"
#include "server/text.h"

namespace korvani::stock {
namespace {

bool is_blank(std::string_view s) { return trimmed(s).empty(); }

// Column positions of one result; absent columns are -1.
struct LineColumns {
  int product = -1, warehouse = -1, lot = -1;
  // Names are looked up once, on the first row. An empty result leaves the positions at -1, which
  // does no harm because there are then no rows to read.
  explicit LineColumns(const db::Result& rows) {
    if (rows.empty()) return;
    auto row = rows[0];
    auto find = [&](std::string_view name) {
      // The warehouse and lot columns are optional, so a failed lookup means absent, which cell
      // later turns into no value.
      try {
        return row.column(name);
      } catch (...) {
        return -1;
      }
    };
    product = find("product_id");
    warehouse = find("warehouse_id");
    lot = find("lot_serial");
  }
};

std::optional<std::string> cell(const db::Row& row, int col) {
  if (col < 0) return std::nullopt;
  return row.opt_str(col);
}

// Calls f with each row's pair, the line's warehouse falling back to the document's; f returns
// false to stop early.
template <class F>
void each_pair(const db::Result& rows, std::string_view doc_wh, F&& f) {
  LineColumns cols(rows);
  for (auto row : rows) {
    StockPair pair{row.str(cols.product), line_warehouse(cell(row, cols.warehouse), doc_wh)};
    if (!f(std::move(pair), row, cols)) return;
  }
}

}  // namespace

std::string line_warehouse(const std::optional<std::string>& line_warehouse_id, std::string_view doc_warehouse_id) {
  // Trimming serves the blank test only; a warehouse that is not blank is returned as stored.
  if (line_warehouse_id && !is_blank(*line_warehouse_id)) return *line_warehouse_id;
  return std::string(doc_warehouse_id);
}

std::string line_lot(const std::optional<std::string>& lot_serial) {
  if (!lot_serial) return {};
  return trimmed(*lot_serial);
}

PairSet collect_stock_keys(std::span<const LineRow> lines, std::string_view doc_warehouse_id) {
  PairSet out;
  for (const auto& line : lines) out.insert({line.product_id, line_warehouse(line.warehouse_id, doc_warehouse_id)});
  return out;
}

PairSet collect_stock_pairs_set(const db::Result& rows, std::string_view doc_warehouse_id) {
  PairSet out;
  each_pair(rows, doc_warehouse_id, [&](StockPair p, const db::Row&, const LineColumns&) {
    out.insert(std::move(p));
    return true;
  });
  return out;
}

KeySet collect_stock_keys_rows(const db::Result& rows, std::string_view doc_warehouse_id) {
  KeySet out;
  each_pair(rows, doc_warehouse_id, [&](StockPair p, const db::Row& row, const LineColumns& cols) {
    out.insert({std::move(p.product_id), std::move(p.warehouse_id), line_lot(cell(row, cols.lot))});
    return true;
  });
  return out;
}

PairSet pairs_of_keys(const KeySet& keys) {
  PairSet out;
  for (const auto& k : keys) out.insert({k.product_id, k.warehouse_id});
  return out;
}

bool has_row_outside_keys(const db::Result& rows, std::string_view doc_warehouse_id, const PairSet& locked) {
  bool outside = false;
  each_pair(rows, doc_warehouse_id, [&](StockPair p, const db::Row&, const LineColumns&) {
    outside = !locked.contains(p);
    // Stops at the first pair that is not locked, so the flag cannot be reset by a later row that
    // is.
    return !outside;
  });
  return outside;
}

void require_rows_inside_keys(const db::Result& rows, std::string_view doc_warehouse_id, const PairSet& locked,
                              std::string_view message) {
  if (has_row_outside_keys(rows, doc_warehouse_id, locked)) throw AppError::conflict(std::string(message));
}

std::vector<std::string> stock_lock_key_texts(const PairSet& pairs, bool company_scope) {
  std::vector<std::string> out;
  if (company_scope) {
    // The set drops repeats: pairs A/1, A/2 and B/1 give three keys per warehouse but only invp|A
    // and invp|B in company scope.
    std::set<std::string> products;
    for (const auto& p : pairs) products.insert(p.product_id);
    for (const auto& p : products) out.push_back("invp|" + p);
  } else {
    for (const auto& p : pairs) out.push_back("inv|" + p.product_id + "|" + p.warehouse_id);
  }
  return out;
}

void lock_stock_keys(db::Tx& tx, const PairSet& pairs) {
  if (pairs.empty()) return;
  detail::db_step([&] {
    // Shared, so documents do not block each other here, yet each waits for a bulk pass that holds
    // this key alone. It comes before the scope is read, so the key form is chosen after such a
    // pass has ended.
    tx.exec("SELECT pg_advisory_xact_lock_shared(hashtextextended($1, 7432))", {kWholeLedgerKey});
  });
  const bool company = is_company_cost_scope(tx);
  // Locks are taken one statement at a time to keep their order.
  for (const auto& key : stock_lock_key_texts(pairs, company))
    detail::db_step([&] { tx.exec("SELECT pg_advisory_xact_lock(hashtextextended($1, 7432))", {key}); });
}

}  // namespace korvani::stock
