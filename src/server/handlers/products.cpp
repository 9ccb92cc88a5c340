/*
 * Serves the product catalogue: paged lists, details, creation, edits, deletion, single conversion
 * units and a suggested sale price. Each handler authenticates first, and those that write do
 * their checks and changes in one transaction, so a throw before the commit leaves nothing half
 * done. Conversion units live in their own table, and documents refer to them by name, which is
 * why removing or rescaling one first asks whether it is in use. Deletion turns into deactivation
 * when anything still refers to the product.
 */
#include "server/handlers/products.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <map>

#include "server/access/authenticate.h"
#include "server/app_state.h"
#include "server/db/pool.h"
#include "server/db/settings.h"
#include "server/error.h"
#include "server/handlers/common.h"
#include "server/ids.h"
#include "server/json/json.h"
#include "server/json/master_records.h"
#include "server/master/codes.h"
#include "server/master/references.h"
#include "server/master/lookups.h"
#include "server/master/rows.h"
#include "server/master/sql_state.h"
#include "server/master/units.h"
#include "server/stock/blockers.h"
#include "server/text.h"
#include "server/time.h"

namespace korvani::handlers {
namespace {

using json::Value;
namespace master_rec = api::master;

constexpr std::string_view kNoProduct = "Không tìm thấy hàng hoá";

http::Response ok(std::string body) { return http::Response::json(200, std::move(body)); }

Value units_value(const std::vector<master_rec::ProductUnitRecord>& units) {
  Value out = Value::array();
  for (const auto& u : units) out.push_back(json::to_value(u));
  return out;
}

// ---- list and detail ----

constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kProductSorts = {{
    {"code", "p.code"},
    {"name", "p.name"},
    {"unit", "p.unit"},
    {"default_price", "p.default_price"},
    {"is_active", "p.is_active"},
}};

// Opens the WHERE clause, so the later filters can be appended as " AND ...". With unaccent on
// both sides and ILIKE, "ca phe" finds "Cà phê". An empty search gives the pattern "%%", which
// matches every non-null name.
constexpr std::string_view kProductSearch =
    " WHERE (unaccent(p.name) ILIKE unaccent($1) OR unaccent(p.code) ILIKE unaccent($1))";

http::Response list_products(const http::Request& req, const AppState& app) {
  access::authenticate_request(req, app);
  auto q = json::read_query<master_rec::MasterListQuery>(req);
  // Out-of-range paging is corrected, not refused: page 0 becomes 1, limit 0 becomes 1 and limit
  // 9000 becomes 5000. A missing limit means 20. The corrected values are the ones echoed in the
  // answer.
  const std::int64_t page = q.page && *q.page >= 1 ? *q.page : 1;
  const std::int64_t limit = q.limit ? std::clamp<std::int64_t>(*q.limit, 1, 5000) : 20;
  // Page 3 with limit 20 skips (3 - 1) * 20 = 40 rows. A huge page number could overflow the
  // product, which is undefined for signed integers, hence the checked multiplication.
  std::int64_t offset = 0;
  if (__builtin_mul_overflow(page - 1, limit, &offset)) offset = INT64_MAX;  // far past the end: empty page

  const std::string pattern = "%" + q.search.value_or("") + "%";
  const std::string active = active_filter_sql(q.all.value_or(false), q.is_active, "p.is_active");
  const bool by_group = q.group_id && !trimmed(*q.group_id).empty();

  // The two statements number their parameters separately: the group is $2 in the count but $4 in
  // the page query, where $2 and $3 are limit and offset. A new filter must be added to both, or
  // the total no longer matches the rows.
  db::Params count_params = {pattern};
  std::string count_sql = "SELECT COUNT(*) FROM products p" + std::string(kProductSearch) + active;
  if (by_group) {
    count_sql += " AND p.product_group_id = $2";
    count_params.emplace_back(*q.group_id);
  }
  // The list's statements come from a few fixed texts (sort, filter): each is prepared once
  // per connection.
  const auto total = app.pool->query_prepared(count_sql, count_params)[0].i64(0);

  db::Params page_params = {pattern, limit, offset};
  std::string page_sql = std::string(master::kProductSelectSql) + std::string(kProductSearch) + active;
  if (by_group) {
    page_sql += " AND p.product_group_id = $4";
    page_params.emplace_back(*q.group_id);
  }
  page_sql += " " + order_by_sql(q.sort_by, q.sort_dir, kProductSorts, "ORDER BY p.code") + " LIMIT $2 OFFSET $3";
  std::vector<master_rec::ProductRecord> products;
  for (auto row : app.pool->query_prepared(page_sql, page_params)) products.push_back(master::read_product_row(row));

  // Units for the whole page come from one query and are grouped by product here, instead of one
  // query per product. Rows arrive by rising conversion factor, and appending keeps that order
  // within each product.
  std::map<std::string, std::vector<master_rec::ProductUnitRecord>> units;
  if (!products.empty()) {
    std::vector<std::string> ids;
    for (const auto& p : products) ids.push_back(p.id);
    for (auto row : app.pool->query_prepared(
             "SELECT id, product_id, unit_name, conversion_factor, unit_price, is_base FROM product_units "
             "WHERE product_id = ANY($1::text[]) ORDER BY conversion_factor",
             {ids})) {
      auto u = master::read_product_unit_row(row);
      units[u.product_id].push_back(std::move(u));
    }
  }
  Value items = Value::array();
  for (const auto& p : products) {
    Value item = json::to_value(p);
    auto found = units.find(p.id);
    // A product without units gets an empty array, so "units" is present on every item.
    item.set("units", found == units.end() ? Value::array() : units_value(found->second));
    items.push_back(std::move(item));
  }
  return ok(json::write(
      Value::object({{"data", std::move(items)}, {"total", total}, {"page", page}, {"limit", limit}})));
}

http::Response get_product(const http::Request& req, const AppState& app) {
  access::authenticate_request(req, app);
  auto id = req.param("id");
  auto product = master::find_product(*app.pool, id);
  if (!product) throw AppError::not_found(std::string(kNoProduct));
  auto units = master::product_units_of(*app.pool, id);
  return ok(json::write(Value::object(
      {{"data", Value::object({{"product", json::to_value(*product)}, {"units", units_value(units)}})}})));
}

// ---- creation and update ----

void insert_unit(db::Tx& tx, std::string_view product_id, const std::string& name,
                 const master_rec::ProductUnitInput& u) {
  // The name is passed apart from the input because callers trim it first; u.unit_name may still
  // hold the spaces as typed.
  tx.exec("INSERT INTO product_units (id, product_id, unit_name, conversion_factor, unit_price, is_base) "
          "VALUES ($1, $2, $3, $4, $5, $6)",
          {new_ulid(), product_id, name, u.conversion_factor, u.unit_price, u.is_base});
}

http::Response create_product(const http::Request& req, const AppState& app) {
  access::authenticate_request(req, app);
  auto body = json::read_body<master_rec::CreateProductRequest>(req);
  const std::string name = trimmed(body.name);
  if (name.empty()) throw AppError::bad_request("Vui lòng nhập tên");
  const std::string id = new_ulid();
  const auto now = unix_now();
  const bool manual = master::manual_codes_allowed(*app.pool);

  // The product and its units stand or fall together.
  auto tx = app.pool->begin();
  std::string code;
  // A typed code is compared without regard to case, so "sp01" conflicts with an existing "SP01".
  // When typed_code yields nothing, the next code is drawn inside this transaction.
  if (auto typed = typed_code(manual, body.code)) {
    code = *typed;
    if (tx.exec("SELECT COUNT(*) FROM products WHERE LOWER(code) = LOWER($1)", {code})[0].i64(0) > 0)
      throw AppError::conflict("Mã hàng hoá '" + code + "' đã tồn tại");
  } else {
    code = master::next_product_code(tx);
  }
  // A missing or blank unit falls back to "cái" before the units are validated, because that
  // validation is made against the product's own unit.
  std::string unit = body.unit ? trimmed(*body.unit) : std::string();
  if (unit.empty()) unit = "cái";
  master::validate_product_units(body.units, unit);

  // A blank group is treated as no group and stored as null, so an empty string never reaches the
  // reference check or the column.
  std::optional<std::string> group;
  if (body.product_group_id && !trimmed(*body.product_group_id).empty()) group = trimmed(*body.product_group_id);
  master::require_reference(tx, master::Reference::product_group, group);
  // The count above can't see a rival insert that has not committed yet. The unique violation
  // covers that gap and gives the same kind of conflict answer.
  try {
    tx.exec("INSERT INTO products (id, code, name, unit, default_price, color, product_group_id, cost_method, "
            "track_lot_serial, has_expiry, min_stock, note, is_active, created_at, updated_at) "
            "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, TRUE, $13, $13)",
            {id, code, name, unit, body.default_price.value_or(0), body.color, group,
             body.cost_method.value_or("average"), body.track_lot_serial.value_or(false),
             body.has_expiry.value_or(false), body.min_stock.value_or(0), body.note, now});
  } catch (...) {
    if (master::unique_violation_in_flight()) throw AppError::conflict("Mã hàng hoá đã tồn tại");
    throw;
  }
  // Entries whose name is blank after trimming are skipped without an error.
  for (const auto& u : body.units) {
    auto unit_name = trimmed(u.unit_name);
    if (!unit_name.empty()) insert_unit(tx, id, unit_name, u);
  }
  // Read back through the transaction, which sees its own uncommitted insert, so the answer shows
  // the row as stored.
  auto product = master::find_product(tx, id);
  tx.commit();
  return ok("{\"data\":" + json::write_sorted(*product) + "}");
}

// The editable columns of a product, on which update_product lays the fields of a request. It is
// filled by position from the SELECT there, so the order of the members, the selected columns and
// the initialiser must change together.
struct StoredProduct {
  std::string name, unit;
  double default_price = 0;
  std::optional<std::string> color, product_group_id;
  std::string cost_method;
  bool track_lot_serial = false, has_expiry = false;
  double min_stock = 0;
  std::optional<std::string> note;
  bool is_active = true;
};

// Makes the stored units match the wanted list, pairing them by trimmed name and not by id. The
// list is complete: a stored unit it doesn't name is deleted, and an empty list removes them all.
// A rename is therefore a deletion plus an insertion, refused when the old name is in use. Any
// conflict throws, and the caller's transaction must then be dropped, since earlier steps may
// already have run.
void merge_units(db::Tx& tx, std::string_view product_id,
                 const std::vector<master_rec::ProductUnitInput>& wanted_items) {
  struct Stored {
    std::string id, name;
    double factor;
  };
  std::vector<Stored> stored;
  for (auto row : tx.exec("SELECT id, unit_name, conversion_factor FROM product_units WHERE product_id = $1",
                          {product_id}))
    stored.push_back({row.str(0), row.str(1), row.f64(2)});
  // Holds pointers into wanted_items, which must stay alive and unchanged until the function
  // returns.
  std::vector<std::pair<std::string, const master_rec::ProductUnitInput*>> wanted;
  for (const auto& u : wanted_items) {
    auto name = trimmed(u.unit_name);
    if (!name.empty()) wanted.emplace_back(std::move(name), &u);
  }
  // Fetched once and passed to each in-use check below, so the loops don't look it up again for
  // every unit.
  const auto tables = master::unit_tables(tx);

  for (const auto& s : stored) {
    bool kept = std::any_of(wanted.begin(), wanted.end(), [&](const auto& w) { return w.first == s.name; });
    if (kept) continue;
    if (master::unit_in_use(tx, product_id, s.name, tables))
      throw AppError::conflict("Không thể xoá đơn vị '" + s.name +
                               "' của hàng này: đã có chứng từ dùng đơn vị này (xoá sẽ làm sai số lượng/giá vốn quá khứ)");
    tx.exec("DELETE FROM product_units WHERE id = $1", {s.id});
  }
  for (const auto& [name, u] : wanted) {
    // Several stored rows may carry the same name; they are all collected and all brought to the
    // wanted values.
    std::vector<const Stored*> matches;
    for (const auto& s : stored)
      if (s.name == name) matches.push_back(&s);
    if (matches.empty()) {
      insert_unit(tx, product_id, name, *u);
      continue;
    }
    // A factor counts as changed only beyond 1e-9, which absorbs rounding in the doubles. Going
    // from 12 to 24 is refused once documents use the unit, since their past quantities were
    // converted with 12. Sending 12 again passes, so the price and base flag of a used unit can
    // still be edited.
    bool rescaled = std::any_of(matches.begin(), matches.end(),
                                [&](const Stored* s) { return std::fabs(s->factor - u->conversion_factor) > 1e-9; });
    if (rescaled && master::unit_in_use(tx, product_id, name, tables))
      throw AppError::conflict("Không thể đổi hệ số quy đổi của đơn vị '" + name +
                               "': đã có chứng từ dùng đơn vị này (đổi sẽ làm sai số lượng/giá vốn quá khứ). "
                               "Hãy tạo đơn vị mới nếu quy cách đóng gói thay đổi");
    for (const Stored* s : matches)
      tx.exec("UPDATE product_units SET conversion_factor = $1, unit_price = $2, is_base = $3 WHERE id = $4",
              {u->conversion_factor, u->unit_price, u->is_base, s->id});
  }
}

// A partial update: the stored row is read under lock, the fields present in the request replace
// its values, and the full row is written back. The lock also keeps a parallel edit from being
// overwritten with values read before it. FOR NO KEY UPDATE still lets other transactions insert
// rows that refer to this product by foreign key.
http::Response update_product(const http::Request& req, const AppState& app) {
  access::authenticate_request(req, app);
  auto body = json::read_body<master_rec::UpdateProductRequest>(req);
  const auto id = req.param("id");
  const auto now = unix_now();
  const bool manual = master::manual_codes_allowed(*app.pool);

  auto tx = app.pool->begin();
  // Locked so that two edits of one product merge their units one after the other.
  auto rows = tx.exec("SELECT name, unit, default_price, color, product_group_id, cost_method, track_lot_serial, "
                      "has_expiry, min_stock, note, is_active FROM products WHERE id = $1 FOR NO KEY UPDATE",
                      {id});
  if (rows.empty()) throw AppError::not_found(std::string(kNoProduct));
  auto r = rows[0];
  StoredProduct p{r.str(0),      r.str(1),        r.opt_f64(2).value_or(0), r.opt_str(3), r.opt_str(4), r.str(5),
                  r.boolean(6),  r.boolean(7),    r.f64(8),                 r.opt_str(9), r.boolean(10)};
  if (body.name) p.name = *body.name;
  if (body.unit) p.unit = *body.unit;
  if (body.default_price) p.default_price = *body.default_price;
  if (body.color) p.color = *body.color;
  // An absent group keeps the stored one, while a blank one clears it to null.
  if (body.product_group_id)
    p.product_group_id = trimmed(*body.product_group_id).empty() ? std::nullopt : body.product_group_id;
  if (body.cost_method) p.cost_method = *body.cost_method;
  if (body.track_lot_serial) p.track_lot_serial = *body.track_lot_serial;
  if (body.has_expiry) p.has_expiry = *body.has_expiry;
  if (body.min_stock) p.min_stock = *body.min_stock;
  if (body.note) p.note = *body.note;
  if (body.is_active) p.is_active = *body.is_active;

  // The product's own row is left out of the count, so resending its current code, or changing
  // only its case, is no conflict. Without a typed code $14 is null and COALESCE in the update
  // keeps the old code.
  auto new_code = typed_code(manual, body.code);
  if (new_code &&
      tx.exec("SELECT COUNT(*) FROM products WHERE LOWER(code) = LOWER($1) AND id <> $2", {*new_code, id})[0].i64(0) > 0)
    throw AppError::conflict("Mã hàng hoá '" + *new_code + "' đã tồn tại");
  // Checked against p.unit after the request was laid over it, so a request that changes the main
  // unit and the list together is judged by the new unit.
  if (body.units) master::validate_product_units(*body.units, p.unit);
  if (body.product_group_id) master::require_reference(tx, master::Reference::product_group, p.product_group_id);

  tx.exec("UPDATE products SET name=$1, unit=$2, default_price=$3, color=$4, product_group_id=$5, cost_method=$6, "
          "track_lot_serial=$7, has_expiry=$8, min_stock=$9, note=$10, is_active=$11, code=COALESCE($14, code), "
          "updated_at=$12 WHERE id=$13",
          {p.name, p.unit, p.default_price, p.color, p.product_group_id, p.cost_method, p.track_lot_serial,
           p.has_expiry, p.min_stock, p.note, p.is_active, now, id, new_code});
  // Leaving units out keeps them untouched; sending an empty list asks for all of them to be
  // removed.
  if (body.units) merge_units(tx, id, *body.units);
  auto product = master::find_product(tx, id);
  tx.commit();
  return ok("{\"data\":" + json::write_sorted(*product) + "}");
}

// ---- deletion ----

constexpr std::string_view kProductReferences =
    "SELECT (SELECT COUNT(*) FROM sale_order_items WHERE product_id = $1)"
    " + (SELECT COUNT(*) FROM purchase_order_items WHERE product_id = $1)"
    " + (SELECT COUNT(*) FROM inventory WHERE product_id = $1 AND quantity != 0)"
    " + (SELECT COUNT(*) FROM inventory_movements WHERE product_id = $1)"
    " + (SELECT COUNT(*) FROM opening_stocks WHERE product_id = $1)"
    " + (SELECT COUNT(*) FROM sale_return_items WHERE product_id = $1)"
    " + (SELECT COUNT(*) FROM purchase_return_items WHERE product_id = $1)"
    " + (SELECT COUNT(*) FROM stock_transfer_items WHERE product_id = $1)"
    " + (SELECT COUNT(*) FROM stock_adjustment_items WHERE product_id = $1)"
    " + (SELECT COUNT(*) FROM stock_disposal_items WHERE product_id = $1)"
    " + (SELECT COUNT(*) FROM deposit_items WHERE product_id = $1)"
    " + (SELECT COUNT(*) FROM quotation_items WHERE product_id = $1)"
    " + (SELECT COUNT(*) FROM price_history WHERE product_id = $1)";

// The documents that stock movements name, and where their numbers are kept.
constexpr std::size_t kMaxRefs = 10;

// The documents shown to the user, and how many were found. listed stops at kMaxRefs while counted
// goes on, and their difference is reported as the remainder.
struct Refs {
  std::vector<DocRef> listed;
  std::int64_t counted = 0;
};

// Finds the documents behind a product's movements and quotations. DISTINCT ON keeps one row per
// document, the latest movement because of the inner ordering, and the outer query sorts the
// documents newest first. Movements are taken before quotations, so quotations only fill the
// places left: 8 movement documents and 5 quotations give 10 listed and 13 counted.
Refs collect_refs(db::Tx& tx, std::string_view product_id) {
  Refs refs;
  auto moved = tx.exec(
      "SELECT ref_type, ref_id FROM (SELECT DISTINCT ON (ref_type, ref_id) ref_type, ref_id, created_at "
      "FROM inventory_movements WHERE product_id = $1 AND ref_id IS NOT NULL "
      "ORDER BY ref_type, ref_id, created_at DESC) x ORDER BY created_at DESC",
      {product_id});
  for (auto row : moved) {
    auto type = row.str(0);
    // The stock documents' own catalogue names the table and number of each movement kind.
    const auto kind = stock::movement_ref_meta(type);
    // A movement kind without an entry there is neither listed nor counted.
    if (!kind) continue;
    ++refs.counted;
    // Past the limit the loop keeps counting but skips the number lookup, so at most kMaxRefs such
    // queries run.
    if (refs.listed.size() >= kMaxRefs) continue;
    auto ref_id = row.str(1);
    // If no number is found the document's id stands in for it, so the entry is still listed.
    auto number = stock::lookup_doc_no(tx, kind->table, kind->number_column, ref_id).value_or(ref_id);
    refs.listed.push_back({type, ref_id, number});
  }
  auto quotes = tx.exec(
      "SELECT DISTINCT q.id, q.quote_no FROM quotations q JOIN quotation_items qi ON qi.quotation_id = q.id "
      "WHERE qi.product_id = $1",
      {product_id});
  refs.counted += static_cast<std::int64_t>(quotes.size());
  for (auto row : quotes) {
    if (refs.listed.size() >= kMaxRefs) break;
    refs.listed.push_back({"quotation", row.str(0), row.str(1)});
  }
  return refs;
}

// Marks the product inactive and builds the answer that names the documents holding it. It works
// in the caller's transaction and doesn't commit; the caller must do so before sending the answer.
std::string deactivate_product(db::Tx& tx, std::string_view id) {
  if (tx.exec("UPDATE products SET is_active = FALSE, updated_at = $2 WHERE id = $1", {id, unix_now()})
          .affected_rows() == 0)
    throw AppError::not_found(std::string(kNoProduct));
  Refs refs;
  try {
    // In PostgreSQL a failed statement blocks the rest of its transaction. The savepoint confines
    // a failure in this search, so the update above can still be committed.
    refs = tx.savepoint([&] { return collect_refs(tx, id); });
  } catch (...) {
    refs = {};  // the deactivation stands; the answer only names fewer documents
  }
  Value list = Value::array();
  for (const auto& r : refs.listed)
    list.push_back(Value::object({{"doc_type", r.doc_type}, {"id", r.id}, {"no", r.no}}));
  // With 13 found and 10 listed, refs_more is 3. After a failed search both are zero and so is the
  // remainder.
  const std::int64_t more = std::max<std::int64_t>(0, refs.counted - static_cast<std::int64_t>(refs.listed.size()));
  return json::write(Value::object(
      {{"message", "Hàng hoá đã phát sinh giao dịch nên không xoá hẳn được — đã chuyển sang Ngừng kinh doanh "
                   "(lịch sử chứng từ được giữ nguyên)."},
       {"deactivated", true},
       {"refs", std::move(list)},
       {"refs_more", more}}));
}

// Tries to delete for good and falls back to deactivation. References are counted first; if there
// are none, the rows are deleted under a savepoint, where a foreign key can still object. Both
// paths commit exactly once, after the answer or the deletion has succeeded.
http::Response delete_product(const http::Request& req, const AppState& app) {
  access::authenticate_request(req, app);
  const auto id = req.param("id");
  auto tx = app.pool->begin();
  if (tx.exec(kProductReferences, {id})[0].i64(0) > 0) {
    auto answer = deactivate_product(tx, id);
    tx.commit();
    return ok(std::move(answer));
  }
  // A count of zero is also what an unknown id gives, so existence has to be checked before
  // success is reported.
  if (tx.exec("SELECT id FROM products WHERE id = $1", {id}).empty()) throw AppError::not_found(std::string(kNoProduct));
  bool referenced = false;
  try {
    // Dependent rows go before the product they name. Only stock rows at zero are removed; a row
    // with any quantity was counted as a reference above. If the product's own deletion fails,
    // going back to the savepoint restores its units and commissions too, so the deactivated
    // product keeps them.
    tx.savepoint([&] {
      tx.exec("DELETE FROM inventory WHERE product_id = $1 AND quantity = 0", {id});
      tx.exec("DELETE FROM product_commissions WHERE product_id = $1", {id});
      tx.exec("DELETE FROM product_units WHERE product_id = $1", {id});
      tx.exec("DELETE FROM products WHERE id = $1", {id});
    });
  } catch (...) {
    // Only a foreign key violation leads to deactivation; any other failure leaves the handler and
    // nothing is committed.
    if (!master::foreign_key_violation_in_flight()) throw;
    referenced = true;  // a row the count does not cover still names the product
  }
  if (referenced) {
    auto answer = deactivate_product(tx, id);
    tx.commit();
    return ok(std::move(answer));
  }
  tx.commit();
  return ok(json::write(Value::object({{"message", "Đã xoá hẳn hàng hoá"}, {"deleted", true}})));
}

// ---- single units ----

http::Response add_product_unit(const http::Request& req, const AppState& app) {
  access::authenticate_request(req, app);
  auto body = json::read_body<master_rec::CreateProductUnitRequest>(req);
  const auto id = req.param("id");
  auto tx = app.pool->begin();
  // The same row lock that update_product takes, so a unit can't be added while an edit is merging
  // the list, and two additions are validated one after the other.
  auto product = tx.exec("SELECT unit FROM products WHERE id = $1 FOR NO KEY UPDATE", {id});
  if (product.empty()) throw AppError::not_found(std::string(kNoProduct));
  std::vector<master_rec::ProductUnitInput> list;
  // The existing units are loaded only to validate the new one together with them. Their price
  // isn't read and is set to 0; this list is never written back.
  for (auto row : tx.exec("SELECT unit_name, conversion_factor, is_base FROM product_units WHERE product_id = $1", {id}))
    list.push_back({row.str(0), row.f64(1), 0, row.boolean(2)});
  const std::string name = trimmed(body.unit_name);
  if (name.empty()) throw AppError::bad_request("Tên đơn vị không được để trống");
  const double price = body.unit_price.value_or(0);
  const bool is_base = body.is_base.value_or(false);
  list.push_back({body.unit_name, body.conversion_factor, price, is_base});
  master::validate_product_units(list, product[0].str(0));
  const auto unit_id = new_ulid();
  tx.exec("INSERT INTO product_units (id, product_id, unit_name, conversion_factor, unit_price, is_base) "
          "VALUES ($1, $2, $3, $4, $5, $6)",
          {unit_id, id, name, body.conversion_factor, price, is_base});
  tx.commit();
  master_rec::ProductUnitRecord answer{unit_id, std::string(id), body.unit_name, body.conversion_factor,
                                       price,   is_base};
  return ok(json::write_data(answer));
}

http::Response delete_product_unit(const http::Request& req, const AppState& app) {
  access::authenticate_request(req, app);
  const auto id = req.param("id");
  const auto unit_id = req.param("unit_id");
  auto tx = app.pool->begin();
  // Both ids must match, so a unit id that belongs to another product is answered as not found.
  auto rows = tx.exec("SELECT unit_name FROM product_units WHERE id = $1 AND product_id = $2 FOR UPDATE", {unit_id, id});
  if (rows.empty()) throw AppError::not_found("Không tìm thấy đơn vị quy đổi của hàng hoá");
  const auto name = rows[0].str(0);
  // Usage is looked up by unit name within the product, which is why the name is read before
  // deleting.
  if (master::unit_in_use(tx, id, name, master::unit_tables(tx)))
    throw AppError::conflict("Không thể xoá đơn vị '" + name +
                             "' của hàng này: đã có chứng từ dùng đơn vị này (xoá sẽ làm sai số lượng/giá vốn quá khứ)");
  tx.exec("DELETE FROM product_units WHERE id = $1 AND product_id = $2", {unit_id, id});
  tx.commit();
  return ok(R"({"message":"Đã xoá"})");
}

// ---- suggested sale price ----

std::optional<std::string> given(const std::optional<std::string>& v) {
  // A blank query parameter counts as absent, so "?unit=" behaves like no unit at all.
  if (!v) return std::nullopt;
  auto t = trimmed(*v);
  if (t.empty()) return std::nullopt;
  return t;
}

http::Response price_answer(double price, std::string_view source) {
  // JSON has no form for NaN or infinity, so such a price is sent as null.
  Value p = std::isfinite(price) ? Value(price) : Value(nullptr);
  return ok(json::write(Value::object({{"data", Value::object({{"price", std::move(p)}, {"source", source}})}})));
}

// Tries sources from the most specific to the least and answers with the first hit: this
// customer's last sale, any customer's last sale, the unit's own price, then the product's
// default. The source is named in the answer. When a unit is given, it narrows the first three.
http::Response suggest_sale_price(const http::Request& req, const AppState& app) {
  access::authenticate_request(req, app);
  auto q = json::read_query<master_rec::SuggestedPriceQuery>(req);
  const auto id = std::string(req.param("id"));
  const bool by_customer = db::get_config_flag(*app.pool, "price_suggest_by_customer", true);
  const auto customer = given(q.customer_id);
  const auto unit = given(q.unit);
  auto& pool = *app.pool;

  // Tried whenever a customer is given, whatever the setting says. The parameters must match the
  // two flags passed to last_sale_price_query: product, customer, then the unit only if there is
  // one.
  if (customer) {
    db::Params params = {id, *customer};
    if (unit) params.emplace_back(*unit);
    auto rows = pool.query(master::last_sale_price_query(true, unit.has_value()), params);
    if (!rows.empty()) return price_answer(rows[0].f64(0), "this_customer");
  }
  // With price_suggest_by_customer on, which is the default, other customers' prices are skipped.
  // A customer's first purchase then goes straight to the unit price or the default.
  if (!by_customer) {
    db::Params params = {id};
    if (unit) params.emplace_back(*unit);
    auto rows = pool.query(master::last_sale_price_query(false, unit.has_value()), params);
    if (!rows.empty()) return price_answer(rows[0].f64(0), "any_customer");
  }
  // A unit price of 0 counts as not set and falls through to the default price. That default is
  // returned as stored, without applying the unit's conversion factor.
  if (unit) {
    auto rows = pool.query(
        "SELECT unit_price FROM product_units WHERE product_id = $1 AND unit_name = $2 AND unit_price > 0 LIMIT 1",
        {id, *unit});
    if (!rows.empty()) return price_answer(rows[0].f64(0), "product_unit");
  }
  auto rows = pool.query("SELECT default_price FROM products WHERE id = $1", {id});
  // An unknown product or a null default gives price 0 with source "default", not an error.
  double price = rows.empty() ? 0 : rows[0].opt_f64(0).value_or(0);
  return price_answer(price, "default");
}

}  // namespace

std::vector<Route> product_routes() {
  return {
      {"GET", "/api/products", list_products},
      {"POST", "/api/products", create_product},
      {"GET", "/api/products/:id", get_product},
      {"PUT", "/api/products/:id", update_product},
      {"DELETE", "/api/products/:id", delete_product},
      {"POST", "/api/products/:id/units", add_product_unit},
      {"DELETE", "/api/products/:id/units/:unit_id", delete_product_unit},
      {"GET", "/api/products/:id/suggested-price", suggest_sale_price},
  };
}

}  // namespace korvani::handlers
