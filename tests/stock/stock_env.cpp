/*
 * Puts test data straight into the live PostgreSQL database and reads inventory rows back.
 * Statements go through the shared server's pool, except in the add_moves overload that takes an
 * executor, which lets a test write movements inside its own transaction. Movements are gathered
 * column by column, turned into array literals and expanded by the database in one insert. Master
 * rows, documents and movements are not removed afterwards, so tests stay apart by using fresh ids
 * from a common counter. Closed months and settings are shared by all tests and have to be undone
 * by the test that needs them undone.
 */
#include "stock_env.h"

#include <gtest/gtest.h>

#include <atomic>
#include <charconv>

#include "server/ids.h"
#include "server/stock/ledger.h"
#include "server/time.h"

namespace korvani::stock_test {
namespace {

// Initialised for the side effect of the call, during static initialisation; the value itself is
// not read.
[[maybe_unused]] const bool server_shared = test::share_live_server();

// to_chars gives the shortest text that reads back as the same double, whatever the locale, so
// quantities and costs lose nothing on their way through text.
std::string text_of(double d) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d);
  return std::string(buf, r.ptr);
}

}  // namespace

db::Pool& pool() { return *test::shared_live_server().pool(); }
test::LiveServer& live() { return test::shared_live_server(); }

std::string unique(const std::string& prefix) {
  // One atomic counter serves all prefixes and threads, so a number is not handed out twice in a
  // run: "P000001" may be followed by "W000002".
  static std::atomic<int> n{0};
  char buf[16];
  std::snprintf(buf, sizeof buf, "%06d", ++n);
  return prefix + buf;
}

std::string make_product(const std::string& code_hint, const std::string& name, const std::string& unit) {
  auto id = unique("P");
  // The default hint "SP" asks for a generated code; another hint is stored exactly as given, for
  // tests that check the code in a message.
  pool().query("INSERT INTO products (id, code, name, unit, created_at, updated_at) VALUES ($1, $2, $3, $4, 0, 0)",
               {id, code_hint == "SP" ? unique("SP") : code_hint, name, unit});
  return id;
}

std::string make_warehouse(const std::string& name) {
  auto id = unique("W");
  pool().query("INSERT INTO warehouses (id, code, name, created_at, updated_at) VALUES ($1, $2, $3, 0, 0)",
               {id, unique("KHO"), name});
  return id;
}

std::string make_customer() {
  auto id = unique("C");
  pool().query("INSERT INTO customers (id, code, name, created_at, updated_at) VALUES ($1, $2, 'Khách', 0, 0)",
               {id, unique("KH")});
  return id;
}

std::string make_supplier() {
  auto id = unique("S");
  pool().query("INSERT INTO suppliers (id, code, name, created_at, updated_at) VALUES ($1, $2, 'NCC', 0, 0)",
               {id, unique("NCC")});
  return id;
}

std::string make_sale(std::int64_t date, const std::string& warehouse_id, std::optional<std::string> no,
                      std::optional<std::string> id) {
  // Made on the first call and reused by later sales, which need a customer but not one of their
  // own.
  static const std::string customer = make_customer();
  auto doc = id.value_or(unique("DS"));
  pool().query(
      "INSERT INTO sale_orders (id, order_no, order_date, customer_id, warehouse_id, created_at, updated_at) VALUES "
      "($1, $2, $3, $4, $5, 0, 0)",
      {doc, no.value_or(unique("BH-")), date, customer, warehouse_id});
  return doc;
}

std::string make_purchase(std::int64_t date, const std::string& warehouse_id, std::optional<std::string> no,
                          std::optional<std::string> id) {
  // As with sales, one supplier is made on first use and shared.
  static const std::string supplier = make_supplier();
  auto doc = id.value_or(unique("DP"));
  pool().query(
      "INSERT INTO purchase_orders (id, order_no, order_date, supplier_id, warehouse_id, created_at, updated_at) "
      "VALUES ($1, $2, $3, $4, $5, 0, 0)",
      {doc, no.value_or(unique("MH-")), date, supplier, warehouse_id});
  return doc;
}

std::string make_transfer(std::int64_t date, const std::string& from, const std::string& to) {
  auto doc = unique("DT");
  pool().query(
      "INSERT INTO stock_transfers (id, transfer_no, transfer_date, from_warehouse_id, to_warehouse_id, created_at) "
      "VALUES ($1, $2, $3, $4, $5, 0)",
      {doc, unique("CK-"), date, from, to});
  return doc;
}

// Every text is quoted, so an empty text stays distinct from NULL and a text that reads NULL stays
// text. The items x, nullopt and a"b become {"x",NULL,"a\"b"}.
std::string pg_array(const std::vector<std::optional<std::string>>& items) {
  std::string out = "{";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ',';
    if (!items[i]) {
      out += "NULL";
      continue;
    }
    out += '"';
    for (char c : *items[i]) {
      // Inside the quotes, a quote or backslash would end or change the element unless a backslash
      // stands before it.
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  return out + "}";
}

std::vector<std::string> add_moves(db::Executor& ex, const std::vector<Move>& moves) {
  std::vector<std::optional<std::string>> ids, products, warehouses, lots, types, qty, cost, rtypes, rids, created;
  std::vector<std::string> out;
  // Each movement adds exactly one item to every column list, NULL where it has none. The lists
  // must stay equally long, because unnest pairs them by position and fills shorter ones with
  // NULL.
  for (const auto& m : moves) {
    auto id = m.id.value_or(new_ulid());
    // The ids are returned in the order of the input, generated ones included.
    out.push_back(id);
    ids.push_back(id);
    products.push_back(m.product_id);
    warehouses.push_back(m.warehouse_id);
    lots.push_back(m.lot);
    types.push_back(m.type);
    qty.push_back(text_of(m.quantity));
    cost.push_back(text_of(m.unit_cost));
    rtypes.push_back(m.ref_type);
    rids.push_back(m.ref_id);
    created.push_back(std::to_string(m.created_at));
  }
  ex.run(
      "INSERT INTO inventory_movements (id, product_id, warehouse_id, lot_serial, movement_type, quantity, unit_cost, "
      "ref_type, ref_id, created_at) SELECT * FROM unnest($1::text[], $2::text[], $3::text[], $4::text[], "
      "$5::text[], $6::float8[], $7::float8[], $8::text[], $9::text[], $10::bigint[])",
      {pg_array(ids), pg_array(products), pg_array(warehouses), pg_array(lots), pg_array(types), pg_array(qty),
       pg_array(cost), pg_array(rtypes), pg_array(rids), pg_array(created)});
  return out;
}

void add_moves(const std::vector<Move>& moves) { add_moves(pool(), moves); }

void close_month(int year, int month) {
  // Closing a month that is already closed is no error, so tests need not check first.
  pool().query(
      "INSERT INTO period_locks (id, period_year, period_month, locked_at) VALUES ($1, $2, $3, 0) ON CONFLICT DO "
      "NOTHING",
      {new_ulid(), year, month});
}

void reopen_month(int year, int month) {
  pool().query("DELETE FROM period_locks WHERE period_year = $1 AND period_month = $2", {year, month});
}

void add_snapshot(int year, int month, const std::string& product_id, const std::string& warehouse_id,
                  std::optional<std::string> lot, double quantity, double avg_cost) {
  pool().query(
      "INSERT INTO period_inventory_snapshot (id, period_year, period_month, product_id, warehouse_id, lot_serial, "
      "quantity, avg_cost, created_at) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, 0)",
      {new_ulid(), year, month, product_id, warehouse_id, lot, quantity, avg_cost});
}

void set_config(const std::string& key, const std::optional<std::string>& value) {
  // No value removes the key altogether, which is different from storing an empty text.
  if (!value) {
    pool().query("DELETE FROM app_config WHERE key = $1", {key});
    return;
  }
  pool().query(
      "INSERT INTO app_config (key, value, updated_at) VALUES ($1, $2, 0) ON CONFLICT (key) DO UPDATE SET value = $2",
      {key, *value});
}

std::int64_t vn_time(int year, int month, int day, int hour) {
  // Days from civil, then back by the business offset.
  std::int64_t y = year - (month <= 2);
  // January and February count as part of the year before, so years start in March. The calendar
  // repeats every 400 years; subtracting 399 makes the division round down for negative years.
  std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  std::int64_t yoe = y - era * 400;
  // Day of the year counted from 0 on 1 March, which puts the leap day at the very end, where it
  // shifts no other date.
  std::int64_t doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  std::int64_t days = era * 146097 + yoe * 365 + yoe / 4 - yoe / 100 + doy - 719468;
  // Local time is seven hours ahead, so those hours come off: 1 January 1970 gives 0 days, and
  // hour 7 gives 0 seconds. Midnight of that day is -25200.
  return days * 86400 + hour * 3600 - 7 * 3600;
}

std::optional<InventoryRow> inventory_row(const std::string& product_id, const std::string& warehouse_id,
                                          const std::string& lot) {
  // COALESCE lets an empty lot find the row whose lot is NULL. The third column tells whether NULL
  // or an empty text was stored.
  auto r = pool().query(
      "SELECT quantity, avg_cost, lot_serial IS NULL FROM inventory WHERE product_id = $1 AND warehouse_id = $2 AND "
      "COALESCE(lot_serial, '') = $3",
      {product_id, warehouse_id, lot});
  if (r.empty()) return std::nullopt;
  return InventoryRow{r[0].f64(0), r[0].f64(1), r[0].boolean(2)};
}

}  // namespace korvani::stock_test
