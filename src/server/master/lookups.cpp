/*
 * Turns a product or warehouse id into the words a document shows, with one query per call, and
 * builds the text of a price query without running it. A fixed label stands in when no row
 * matches.
 */
#include "server/master/lookups.h"

#include "server/db/pool.h"

namespace korvani::master {

ProductLabel product_code_name_unit(db::Executor& db, std::string_view product_id) {
  auto rows = db.run("SELECT COALESCE(code,''), COALESCE(name,''), COALESCE(unit,'') FROM products WHERE id = $1",
                     {product_id});
  if (rows.empty()) return {"", "(mặt hàng đã xoá)", ""};
  return {rows[0].str(0), rows[0].str(1), rows[0].str(2)};
}

std::string warehouse_name_or_deleted(db::Executor& db, std::string_view warehouse_id) {
  auto rows = db.run("SELECT name FROM warehouses WHERE id = $1", {warehouse_id});
  // A NULL name gets the same label as a missing row.
  if (rows.empty() || rows[0].is_null(0)) return "(kho đã xoá)";
  return rows[0].str(0);
}

std::string last_sale_price_query(bool with_customer, bool with_unit) {
  std::string sql = "SELECT unit_price FROM price_history WHERE product_id = $1 AND txn_type = 'sale'";
  if (with_customer) sql += " AND customer_id = $2";
  // The unit takes the next free placeholder, $3 after a customer and $2 without one, so the bound
  // values have no gap.
  if (with_unit) sql += with_customer ? " AND unit = $3" : " AND unit = $2";
  sql += " ORDER BY txn_date DESC, created_at DESC LIMIT 1";
  return sql;
}

}  // namespace korvani::master
