// The intake and the source-order checks that sale returns and purchase returns share.
#include <cmath>
#include <set>

#include "server/db/pool.h"
#include "server/debt/party_locks.h"
#include "server/error.h"
#include "server/handlers/common.h"
#include "server/master/lookups.h"
#include "server/master/references.h"
#include "server/returns/save.h"
#include "server/rules/daily_lock.h"
#include "server/rules/period_lock.h"
#include "server/text.h"

namespace korvani::returns {

namespace {

// A reference check whose refusal is the answer the returns give for it.
void require(db::Tx& tx, master::Reference kind, const std::string& id, std::string missing, bool as_not_found) {
  // The lookup reports a missing id as BadRequest. For the header's warehouse, customer and
  // supplier that becomes NotFound with the same message, while a line's product or warehouse
  // keeps BadRequest because the id sits inside the request's lines. Any other kind of error
  // passes through untouched.
  try {
    master::require_reference(tx, kind, id, missing);
  } catch (const AppError& e) {
    if (e.kind() == AppError::Kind::BadRequest && as_not_found) throw AppError::not_found(e.message());
    throw;
  }
}

}  // namespace

// Checks the lines and fills in their lot, unit and base quantity in place. It has to run before
// the other functions here, since check_returnable sums base_quantity and snapped_price reads
// unit.factor. The numbers of all lines are checked in a first pass, so a bad number on the last
// line is refused before any unit is looked up.
void intake_lines(db::Executor& ex, std::vector<ReturnLine>& lines) {
  if (lines.empty()) throw AppError::bad_request("Phiếu trả phải có ít nhất một dòng hàng");
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const auto& line = lines[i];
    const auto n = std::to_string(i + 1);
    // Infinity would pass the comparison with 0, so it needs the finite test. Zero is refused
    // here, whereas a price of 0 is accepted below.
    if (!std::isfinite(line.quantity) || !(line.quantity > 0))
      throw AppError::bad_request("Dòng " + n + ": số lượng trả phải lớn hơn 0");
    if (!std::isfinite(line.price) || line.price < 0)
      throw AppError::bad_request("Dòng " + n + ": đơn giá trả không được âm");
    // A line without a VAT rate is accepted. When there is one, both ends of the range, 0 and 100,
    // are valid.
    if (line.vat_pct && (!std::isfinite(*line.vat_pct) || *line.vat_pct < 0 || *line.vat_pct > 100))
      throw AppError::bad_request("Dòng " + n + ": %VAT phải từ 0 đến 100");
  }
  for (std::size_t i = 0; i < lines.size(); ++i) {
    auto& line = lines[i];
    // Normalized before the save uses it, because the lot becomes part of the stock key under
    // which lines are added up.
    line.lot = stock::normalize_lot(line.lot);
    // The unit is resolved once: the base quantity, the price checks and the stored unit all use it.
    try {
      line.unit = stock::resolve_line_unit(ex, line.product_id, line.unit_sent);
    } catch (const AppError& e) {
      // Only a missing product or unit is reworded to name the line; other errors keep their kind
      // and message.
      if (e.kind() == AppError::Kind::NotFound)
        throw AppError::bad_request("Dòng " + std::to_string(i + 1) + ": không tìm thấy mặt hàng");
      throw;
    }
    // With a unit of factor 12, a quantity of 2 becomes 24 base units. The whole-number check then
    // looks at the 24, not at the 2 that was typed.
    line.base_quantity = stock::line_base_quantity(line.quantity, line.unit);
    stock::check_whole_base_quantity(ex, line.unit.base_unit, line.base_quantity);
  }
}

// The reference check, the summed demand and the posted pieces all take the warehouse from here.
// If one of them chose it differently, stock could be checked in one warehouse and taken from
// another.
std::string standalone_line_warehouse(const ReturnLine& line, const std::string& header_warehouse) {
  return stock::line_warehouse(line.warehouse_id, header_warehouse);
}

// A null customer or supplier means there is nothing to check for that party. The purchase save
// passes a null supplier when there is an order, because it has read the supplier from that order.
void require_return_references(db::Tx& tx, const std::string& header_warehouse, const std::string* customer,
                               const std::string* supplier, const std::vector<ReturnLine>& lines, bool with_source) {
  require(tx, master::Reference::warehouse, header_warehouse, "Không tìm thấy kho", true);
  if (customer) require(tx, master::Reference::customer, *customer, "Không tìm thấy khách hàng", true);
  if (supplier) require(tx, master::Reference::supplier, *supplier, "Không tìm thấy nhà cung cấp", true);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const auto n = std::to_string(i + 1);
    require(tx, master::Reference::product, lines[i].product_id, "Dòng " + n + ": không tìm thấy mặt hàng", false);
    // Against an order the purchase save picks the warehouses from the order, so the one on the
    // line is not checked.
    if (with_source) continue;
    const auto warehouse = standalone_line_warehouse(lines[i], header_warehouse);
    // The header warehouse was already checked above, so only a different one needs a lookup.
    if (warehouse != header_warehouse)
      require(tx, master::Reference::warehouse, warehouse, "Dòng " + n + ": không tìm thấy kho", false);
  }
}

// Refuses a product that is not in the order or is returned beyond what is left, and gives back
// the order's prices per base unit. Take an order with 2 boxes of 12 at 120000 and 5 pieces at
// 11000: 29 base units were sold, the candidates are 10000 and 11000, and top is 11000.
std::map<std::string, OrderPrices> check_returnable(db::Tx& tx, const ReturnKind& kind, const std::string& order_id,
                                                    const std::vector<ReturnLine>& lines) {
  const bool sale = kind.table == kSaleReturn.table;
  const std::string verb = sale ? "bán" : "mua";
  std::map<std::string, double> requested;
  // Lines of one product are judged together. With 10 left to return, two lines of 6 would each
  // pass alone, but their sum of 12 is refused.
  for (const auto& line : lines) requested[line.product_id] += line.base_quantity;
  std::map<std::string, OrderPrices> out;
  for (const auto& [product, want] : requested) {
    auto groups = tx.exec("SELECT unit, COALESCE(SUM(quantity), 0)::float8, MAX(unit_price)::float8 FROM " +
                              std::string(kind.order_items_table) + " WHERE " + std::string(kind.order_link_column) +
                              " = $1 AND product_id = $2 GROUP BY unit",
                          {order_id, product});
    const auto label = master::product_code_name_unit(tx, product);
    double sold = 0;
    // Creates the entry for each requested product, so the caller can look up any of its lines
    // with at().
    auto& prices = out[product];
    for (auto row : groups) {
      const double f = unit_factor(tx, product, row.opt_str(0));
      sold += f * row.f64(1);
      // A unit with factor 0 gives no price, which avoids a division by zero.
      if (f > 0) {
        const double p = row.opt_f64(2).value_or(0) / f;
        prices.top = std::max(prices.top, p);
        prices.candidates.push_back(p);
      }
    }
    if (groups.empty() || sold <= 0)
      throw AppError::bad_request("Mặt hàng " + label.code + " – " + label.name + " không có trong đơn " + verb +
                                  " gốc");
    // No return id is passed to leave out, so an edit has to remove its own old lines and
    // movements before calling this, as save_purchase_return does.
    const double returned = returned_base_quantity(tx, kind, order_id, product);
    if (want > sold - returned + kReturnMargin)
      throw AppError::bad_request("Trả vượt số đã " + verb + ": " + label.code + " – " + label.name + " đã " + verb +
                                  " " + format_quantity(sold) + " " + label.unit + ", đã trả " +
                                  format_quantity(returned) + ", phiếu này trả " + format_quantity(want) +
                                  " (cộng mọi dòng) — chỉ còn trả được " +
                                  format_quantity(std::max(sold - returned, 0.0)) + ".");
  }
  return out;
}

// Lists the product and warehouse pairs a return against the order may touch: each returned
// product in the header warehouse, and in each warehouse the order has for it. The header
// warehouse is included because the purchase save falls back to it when the order offers no
// candidate.
stock::PairSet source_lock_pairs(db::Tx& tx, const ReturnKind& kind, const std::string& order_id,
                                 const std::vector<ReturnLine>& lines, const std::string& header_warehouse) {
  stock::PairSet pairs;
  std::set<std::string> products;
  for (const auto& line : lines) {
    products.insert(line.product_id);
    pairs.insert({line.product_id, header_warehouse});
  }
  // An order line with a blank warehouse counts under the order's own warehouse.
  for (auto row : tx.exec("SELECT DISTINCT i.product_id, COALESCE(NULLIF(TRIM(i.warehouse_id), ''), o.warehouse_id) "
                          "FROM " +
                              std::string(kind.order_items_table) + " i JOIN " + std::string(kind.order_table) +
                              " o ON o.id = i." + std::string(kind.order_link_column) + " WHERE i." +
                              std::string(kind.order_link_column) + " = $1",
                          {order_id}))
    if (products.contains(row.str(0))) pairs.insert({row.str(0), row.str(1)});
  return pairs;
}

void lock_order_and_party(db::Tx& tx, const ReturnKind& kind, const std::string& order_id) {
  // The party is locked before the order row. Code that takes both must keep this order, or two
  // transactions could wait for each other.
  debt::lock_order_party(tx, kind.table == kSaleReturn.table, order_id);
  lock_row_for_update(tx, kind.order_table, order_id, kind.order_label);
}

void lock_source_order(db::Tx& tx, const ReturnKind& kind, const std::string& order_id,
                       const std::vector<ReturnLine>& lines, const std::string& header_warehouse,
                       const stock::PairSet& locked) {
  lock_order_and_party(tx, kind, order_id);
  // The caller worked out and locked its pairs before the order row was locked. If someone moved
  // an order line from warehouse A to B in between, the new list holds B, which is not locked, and
  // the save stops with a conflict. Extra locked pairs do no harm.
  for (const auto& pair : source_lock_pairs(tx, kind, order_id, lines, header_warehouse))
    if (!locked.contains(pair))
      throw AppError::conflict(std::string(kind.order_label) + " vừa được người khác sửa — tải lại rồi lập lại phiếu trả.");
}

std::vector<ValueRow> value_rows(const std::vector<ReturnLine>& lines) {
  std::vector<ValueRow> out;
  // Quantity and price both stay in the line's own unit, so their product is the line's amount
  // without any conversion.
  for (const auto& line : lines) out.push_back({line.product_id, line.quantity, line.price, line.vat_pct});
  return out;
}

double snapped_price(const OrderPrices& prices, const ReturnLine& line) {
  std::vector<double> scaled;
  // The candidates are per base unit. For a line in boxes of 12, a candidate of 10000 is compared
  // as 120000, the scale of the typed price.
  for (double c : prices.candidates) scaled.push_back(c * line.unit.factor);
  return snap_price(scaled, line.price);
}

std::optional<std::string> stored_unit(const ReturnLine& line) {
  // An empty unit name is stored as NULL rather than as empty text.
  if (line.unit.unit.empty()) return std::nullopt;
  return line.unit.unit;
}

void add_to_piece(std::vector<Piece>& pieces, const std::string& warehouse_id, double quantity) {
  // A warehouse appears once per line, so a remainder added to one that already gave goods
  // enlarges that piece instead of causing a second movement.
  for (auto& piece : pieces)
    if (piece.warehouse_id == warehouse_id) {
      piece.quantity += quantity;
      return;
    }
  pieces.push_back({warehouse_id, quantity});
}

void judge_stored_return(db::Tx& tx, const ReturnKind& kind, const std::string& user, const std::string& id,
                         const StoredReturn& stored) {
  // An edit must pass the locks at the date the return already has, not only at its new date;
  // otherwise a return could be moved out of a closed period.
  rules::check_period_lock(tx, stored.return_date);
  rules::check_daily_lock(tx, user, kind.ref_type, id, stored.return_date);
  // A standalone return, or one saved with ky_tra set, is judged by its own date alone. Otherwise
  // the date of its order must be open as well.
  if (!stored.order_id || stored.ky_tra) return;
  auto order =
      tx.exec("SELECT order_date FROM " + std::string(kind.order_table) + " WHERE id = $1", {*stored.order_id});
  if (!order.empty()) rules::check_period_lock(tx, order[0].i64(0));
}

std::int64_t judge_return_date(db::Tx& tx, const ReturnKind& kind, const std::string& user, const std::string& id,
                               std::optional<std::int64_t> requested, const std::optional<StoredReturn>& stored,
                               std::optional<std::int64_t> unbooked_order_date, std::int64_t now) {
  // An edit that sends no date keeps the stored one; only a new return without a date gets the
  // current time.
  const std::int64_t date = requested ? *requested : stored ? stored->return_date : now;
  // The purchase save passes this date only for a return against an order with ky_tra off.
  if (unbooked_order_date) rules::check_period_lock(tx, *unbooked_order_date);
  rules::check_period_lock(tx, date);
  rules::check_daily_lock(tx, user, kind.ref_type, id, date);
  return date;
}

}  // namespace korvani::returns
