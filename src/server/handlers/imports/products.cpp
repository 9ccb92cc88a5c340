// Product import: each sheet row is matched to a stored product by code, then created,
// updated or skipped, with its base unit, group, prices, flags and conversion units; unit
// names that the catalogue lacks join it.
#include <cmath>
#include <cstdint>
#include <unordered_map>

#include "server/access/authenticate.h"
#include "server/app_state.h"
#include "server/db/pool.h"
#include "server/error.h"
#include "server/handlers/imports/routes.h"
#include "server/ids.h"
#include "server/json/import_records.h"
#include "server/master/imports.h"
#include "server/text.h"
#include "server/time.h"

namespace korvani::handlers {
namespace {

namespace import_rec = api::imports;
// Named one by one: a using-directive would reach the files built with this one in a unity batch.
using master::imports::check_row_limit;
using master::imports::CodeGenerator;
using master::imports::distinct_group_cells;
using master::imports::duplicate_code_error;
using master::imports::FileCode;
using master::imports::finish_import;
using master::imports::FirstRows;
using master::imports::GroupChoice;
using master::imports::GroupResolver;
using master::imports::key_of;
using master::imports::key_text_too_long;
using master::imports::log_import_progress;
using master::imports::non_negative_amount_field;
using master::imports::OnDuplicate;
using master::imports::parse_on_duplicate;
using master::imports::parse_units_cell;
using master::imports::plain_number_text;
using master::imports::read_file_codes;
using master::imports::read_text_cell;
using master::imports::record_import_row;
using master::imports::require_import_update_right;
using master::imports::reserve_import_codes;
using master::imports::rethrow_row_write_failure;
using master::imports::settle_group;
using master::imports::start_row_result;
using master::imports::UnitsCell;
using master::imports::yes_no_field;

// A stored factor and a typed one closer than this are the same factor.
constexpr double kFactorEps = 1e-9;

// New products always get the cost method 'average' and start active; $12 fills both timestamps.
// The import has no column for either of the first two.
constexpr std::string_view kInsertProduct =
    "INSERT INTO products (id, code, name, unit, default_price, color, product_group_id, cost_method, "
    "track_lot_serial, has_expiry, min_stock, note, is_active, created_at, updated_at) "
    "VALUES ($1, $2, $3, $4, $5, $6, $7, 'average', $8, $9, $10, $11, TRUE, $12, $12)";
// NULL keeps the stored value, as for partners. Neither the code nor the cost method is updated:
// the code is what the row was matched by.
constexpr std::string_view kUpdateProduct =
    "UPDATE products SET name = $2, unit = COALESCE($3, unit), default_price = COALESCE($4, default_price), "
    "color = COALESCE($5, color), product_group_id = COALESCE($6, product_group_id), "
    "track_lot_serial = COALESCE($7, track_lot_serial), has_expiry = COALESCE($8, has_expiry), "
    "min_stock = COALESCE($9, min_stock), note = COALESCE($10, note), updated_at = $11 WHERE id = $1";
// The base unit's own row, where the product form keeps one, follows a new base unit.
constexpr std::string_view kRenameBaseUnitRow =
    "UPDATE product_units SET unit_name = $2 WHERE product_id = $1 AND is_base";
// Always writes FALSE for is_base, so only conversion units may go through it.
constexpr std::string_view kInsertProductUnit =
    "INSERT INTO product_units (id, product_id, unit_name, conversion_factor, unit_price, is_base) "
    "VALUES ($1, $2, $3, $4, $5, FALSE)";

// The unit and the lot flag are kept because check_update compares them with the sheet; a NULL
// flag is read as false.
struct ImportStoredProduct {
  std::string id;
  std::string unit;
  bool track_lot_serial = false;
};

// One row of product_units, the base unit's own row included where there is one; is_base tells
// them apart.
struct StoredUnit {
  std::string id;
  std::string name;
  double factor = 0;
  bool is_base = false;
};

// The unit catalogue by key; names added by this import are found by the later rows.
class UnitCatalogue {
 public:
  // Keyed by the lower-cased name. Of names that differ only in letter case, try_emplace keeps the
  // first one read.
  explicit UnitCatalogue(db::Tx& tx) {
    for (auto row : tx.exec("SELECT name FROM units")) names_.try_emplace(to_lower_unicode(row.view(0)), row.str(0));
  }
  // Returns the catalogue's spelling, which callers must store in place of the typed one: with
  // "Thùng" in the catalogue, " thùng " comes back as "Thùng" and nothing is inserted.
  std::string resolve_or_create(db::Tx& tx, std::string_view name, std::int64_t now) {
    const std::string clean = trimmed(name);
    const std::string key = to_lower_unicode(clean);
    if (auto it = names_.find(key); it != names_.end()) return it->second;
    // Another transaction may have added the name since the catalogue was loaded. DO NOTHING lets
    // that pass, where a unique violation would make PostgreSQL refuse the rest of the import.
    tx.exec("INSERT INTO units (id, name, created_at) VALUES ($1, $2, $3) ON CONFLICT (name) DO NOTHING",
            {new_ulid(), clean, now});
    // From here on a later row with the same name takes the branch above, so the name is inserted
    // and listed only once.
    names_.emplace(key, clean);
    created_.push_back(clean);
    return clean;
  }
  const std::vector<std::string>& created() const { return created_; }

 private:
  std::unordered_map<std::string, std::string> names_;
  std::vector<std::string> created_;
};

// Reads the product's units once per row; check_update and write_units then work on the same list.
std::vector<StoredUnit> stored_units(db::Tx& tx, const std::string& product_id) {
  std::vector<StoredUnit> out;
  for (auto row : tx.exec("SELECT id, unit_name, conversion_factor, is_base FROM product_units WHERE product_id = $1",
                          {product_id}))
    out.push_back({row.str(0), row.str(1), row.f64(2), row.opt_bool(3).value_or(false)});
  return out;
}

// The key must already have gone through key_of, as only the stored names are converted here. The
// pointer leads into the vector, so the vector must not change while it is used; nullptr means
// that the product has no such unit.
const StoredUnit* unit_with_key(const std::vector<StoredUnit>& units, std::string_view key) {
  for (const auto& u : units)
    if (key_of(u.name) == key) return &u;
  return nullptr;
}

// The checks of a row that changes a stored product: the base unit and the lot flag stay while
// stock has moved, and a stored conversion unit keeps its factor.
void check_update(db::Tx& tx, const ImportStoredProduct& stored, const std::vector<StoredUnit>& units,
                  const std::optional<std::string>& unit, std::optional<bool> track_lot, const UnitsCell& cell,
                  std::vector<std::string>& errors) {
  // An empty cell is no change, and neither is the same unit in other letter case.
  const bool unit_changes = unit && key_of(*unit) != key_of(stored.unit);
  const bool lot_changes = track_lot && *track_lot != stored.track_lot_serial;
  if (unit_changes || lot_changes) {
    // Asked only when the unit or the flag would change, so most updates avoid the query.
    const bool moved =
        tx.exec("SELECT EXISTS(SELECT 1 FROM inventory_movements WHERE product_id = $1)", {stored.id})[0].boolean(0);
    if (moved && unit_changes) errors.emplace_back("Không đổi được đơn vị cơ sở: hàng đã phát sinh nhập/xuất kho");
    if (moved && lot_changes)
      errors.emplace_back("Không đổi được 'Theo lô/serial': hàng đã phát sinh nhập/xuất kho");
  }
  if (unit_changes) {
    // A base unit that is already one of the product's conversion units would stand twice.
    for (const auto& u : units)
      if (!u.is_base && key_of(u.name) == key_of(*unit)) {
        errors.push_back("Đơn vị quy đổi '" + u.name + "' trùng đơn vị cơ sở");
        break;
      }
  }
  // Suppose "Thùng" is stored with factor 24: the sheet may repeat 24, perhaps with a new price,
  // but 12 is refused. A unit the product does not have yet passes, and write_units adds it.
  for (const auto& entry : cell.units) {
    const StoredUnit* s = unit_with_key(units, key_of(entry.name));
    if (s && std::fabs(s->factor - entry.factor) > kFactorEps)
      errors.push_back("Đơn vị '" + s->name + "' đang có hệ số " + plain_number_text(s->factor) +
                       " — không đổi hệ số qua nhập Excel (sửa trong form hàng hoá)");
  }
}

// Adds or reprices the conversion units of a product whose row is already written. Stored units
// that the cell does not name are left in place, and a new product passes an empty list, so its
// units are all inserted.
void write_units(db::Tx& tx, UnitCatalogue& catalogue, const std::string& product_id,
                 const std::vector<StoredUnit>& stored, const UnitsCell& cell, std::int64_t now) {
  for (const auto& entry : cell.units) {
    // The name is resolved first, so that both the comparison and the new row use the catalogue's
    // spelling.
    const std::string name = catalogue.resolve_or_create(tx, entry.name, now);
    if (const StoredUnit* s = unit_with_key(stored, key_of(name))) {
      // An empty price keeps the stored one; for a new unit below it becomes 0. The factor needs
      // no write here, because check_update has refused a different one.
      if (entry.price) tx.exec("UPDATE product_units SET unit_price = $1 WHERE id = $2", {*entry.price, s->id});
      continue;
    }
    tx.exec(kInsertProductUnit, {new_ulid(), product_id, name, entry.factor, entry.price.value_or(0)});
  }
}

// Follows the stages of the partner import: check and reserve, load, then judge and write each row
// in one transaction. The unit catalogue is an additional state shared by the rows, so a unit
// created for one row is there for the next.
std::string import_products(const http::Request& req, const AppState& app) {
  const auto caller = access::authenticate_request(req, app);
  auto body = json::read_body<import_rec::ProductImportRequest>(req);
  const OnDuplicate mode = parse_on_duplicate(body.on_duplicate);
  check_row_limit(body.rows.size());
  if (mode == OnDuplicate::update) require_import_update_right(*app.pool, caller.sub, "master.products");

  // Codes are read from the sheet before the reservation, which takes them as input. The last
  // argument is the number of distinct group cells, or 0 if missing groups may not be created.
  const std::vector<FileCode> file_codes = read_file_codes(body.rows);
  auto reserved =
      reserve_import_codes(*app.pool, master::CodeSeries::products, master::GroupTable::product_groups, file_codes,
                           body.create_missing_groups ? distinct_group_cells(body.rows) : 0);

  auto tx = app.pool->begin();
  CodeGenerator codes("HH", 6, reserved.rows.first_code);
  std::unordered_map<std::string, ImportStoredProduct> existing;
  // Read by position: id, code, unit, lot flag. Each code also goes to the generator, ahead of the
  // first next_free_code().
  for (auto row : tx.exec("SELECT id, code, unit, track_lot_serial FROM products")) {
    codes.take(row.view(1));
    existing.insert_or_assign(to_lower_unicode(row.view(1)),
                              ImportStoredProduct{row.str(0), row.str(2), row.opt_bool(3).value_or(false)});
  }
  const FirstRows first_rows = first_row_by_code(file_codes, codes);
  GroupResolver groups(tx, master::GroupTable::product_groups, reserved.groups.first_code);
  UnitCatalogue catalogue(tx);
  const std::int64_t now = unix_now();

  import_rec::ImportResult result;
  result.dry_run = body.dry_run;
  result.rows.reserve(body.rows.size());
  for (std::size_t i = 0; i < body.rows.size(); ++i) {
    const import_rec::ProductRow& row = body.rows[i];
    import_rec::ImportRowResult out = start_row_result(file_codes[i], row.name);
    const std::optional<std::string> code = file_codes[i].code;
    const std::string name = out.name;
    const std::optional<std::string> unit = read_text_cell(row.unit);
    // Points into existing, which the loop does not modify. Stays null for a row without a code
    // and for a code that is not stored; both mean a new product.
    const ImportStoredProduct* stored = nullptr;
    if (code) {
      auto it = existing.find(to_lower_unicode(*code));
      if (it != existing.end()) stored = &it->second;
    }
    auto& errors = out.errors;

    if (name.empty()) errors.emplace_back("Thiếu tên");
    // A stored product already has a base unit, so its row may leave the cell empty.
    if (!unit && !stored) errors.emplace_back("Thiếu đơn vị cơ sở");
    if (auto dup = duplicate_code_error(first_rows, code, i)) errors.push_back(std::move(*dup));
    if (code && key_text_too_long(*code)) errors.emplace_back("Mã quá dài: tối đa 255 ký tự");
    if (unit && key_text_too_long(*unit)) errors.emplace_back("Đơn vị quá dài: tối đa 255 ký tự");
    // The four readers below append to errors themselves and return an empty optional for a cell
    // that gives no value.
    const auto price = non_negative_amount_field(row.default_price, "Giá bán", errors);
    const auto min_stock = non_negative_amount_field(row.min_stock, "Tồn tối thiểu", errors);
    const auto track_lot = yes_no_field(row.track_lot_serial, "Theo lô/serial", errors);
    const auto has_expiry = yes_no_field(row.has_expiry, "Có hạn dùng", errors);
    const UnitsCell cell =
        parse_units_cell(read_text_cell(row.units), unit ? unit : (stored ? std::optional(stored->unit) : std::nullopt));
    if (cell.error) errors.push_back(*cell.error);

    const GroupChoice group = choose_group(groups, row.group, body.create_missing_groups, out.warnings);

    // Declared outside the branches because a new product hands it to write_units empty.
    std::vector<StoredUnit> units;
    if (errors.empty() && stored && mode == OnDuplicate::skip) {
      out.warnings.emplace_back("Mã đã tồn tại — bỏ qua");
      out.action = "skip";
    } else if (errors.empty()) {
      if (stored) {
        units = stored_units(tx, stored->id);
        // May add errors, which is why they are tested again before anything is written.
        check_update(tx, *stored, units, unit, track_lot, cell, errors);
      }
      if (errors.empty()) {
        // Reached only by rows that passed their checks, so a refused row settles no group and
        // adds no unit to the catalogue.
        const auto group_id = settle_group(tx, groups, group, now);
        // A stored product keeps its unit's spelling when the row names the same unit in
        // other letter case: the lines of its documents name the unit as stored.
        std::optional<std::string> base;
        // For a new product base always ends up set: a row without a unit was refused above. The
        // insert relies on that when it dereferences base.
        if (unit && (!stored || key_of(*unit) != key_of(stored->unit)))
          base = catalogue.resolve_or_create(tx, *unit, now);
        const auto color = read_text_cell(row.color);
        const auto note = read_text_cell(row.note);
        std::string product_id;
        if (stored) {
          product_id = stored->id;
          // An empty base binds as NULL and leaves the stored unit and its spelling alone.
          tx.exec(kUpdateProduct, {product_id, name, base, price, color, group_id, track_lot, has_expiry, min_stock,
                                   note, now});
          // The unit is held in products and, where the base unit has its own row, in
          // product_units as well; both must change together.
          if (base) tx.exec(kRenameBaseUnitRow, {product_id, *base});
          out.action = "update";
        } else {
          const bool generated = !code;
          const std::string new_code = code ? *code : codes.next_free_code();
          product_id = new_ulid();
          try {
            // Empty cells become 0 or false here, while the update above passes them on as NULL to
            // keep what is stored.
            tx.exec(kInsertProduct, {product_id, new_code, name, *base, price.value_or(0), color, group_id,
                                     track_lot.value_or(false), has_expiry.value_or(false), min_stock.value_or(0),
                                     note, now});
          } catch (...) {
            // Has to throw: the lines after it mark the row as created and go on to write its
            // units.
            rethrow_row_write_failure(new_code);
          }
          if (generated) out.warnings.push_back("Mã tự sinh " + new_code);
          out.code = new_code;
          out.action = "create";
        }
        // Comes after the product's row, since the new unit rows refer to product_id. The list
        // holds the units as read before the update, which is enough to tell known units from new
        // ones.
        write_units(tx, catalogue, product_id, units, cell, now);
      }
    }
    record_import_row(result, std::move(out));
    log_import_progress("Nhập Excel hàng hoá", i + 1, body.rows.size());
  }
  // Must be set before finish_import, which takes the result to close the import.
  result.units_created = catalogue.created();
  return finish_import(tx, result, groups, reserved);
}

http::Response import_products_route(const http::Request& req, const AppState& app) {
  return http::Response::json(200, import_products(req, app));
}

}  // namespace

std::vector<Route> product_import_routes() {
  return {{"POST", "/api/products/import", import_products_route, kImportBodyLimit}};
}

// Joins the partner and product import routes into one table, partners first. A new kind of import
// has to be appended here to be part of it.
std::vector<Route> import_routes() {
  auto routes = partner_import_routes();
  auto more = product_import_routes();
  routes.insert(routes.end(), more.begin(), more.end());
  return routes;
}

}  // namespace korvani::handlers
