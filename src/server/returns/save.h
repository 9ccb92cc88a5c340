// The save bodies of both return kinds (create and edit) and the intake they share.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "server/json/value.h"
#include "server/returns/engine.h"
#include "server/returns/records.h"
#include "server/stock/line_rules.h"

namespace korvani {
struct AppState;
}

namespace korvani::returns {

struct ReturnEdit {
  std::string id;
  std::optional<std::int64_t> expected_updated_at;
};

// {"data": {"id", "return_no"}}.
json::Value save_sale_return(const AppState& app, const std::string& user,
                             const api::returns::CreateSaleReturnRequest& request, const std::optional<ReturnEdit>& edit);
json::Value save_purchase_return(const AppState& app, const std::string& user,
                                 const api::returns::CreatePurchaseReturnRequest& request,
                                 const std::optional<ReturnEdit>& edit);

// One request line after intake: the lot and the unit normalised once, the base quantity known.
struct ReturnLine {
  std::string product_id;
  double quantity = 0;
  double price = 0;
  std::optional<std::string> warehouse_id;  // as sent
  std::optional<std::string> lot;           // trimmed; blank is none
  std::optional<double> vat_pct;
  std::optional<std::string> unit_sent;
  stock::LineUnit unit;
  double base_quantity = 0;
};
// The checks of the lines before any transaction: numbers, the product, its unit, whole base units.
void intake_lines(db::Executor& ex, std::vector<ReturnLine>& lines);
// The line's own warehouse unless it is absent or blank, then the header's.
std::string standalone_line_warehouse(const ReturnLine& line, const std::string& header_warehouse);
// NotFound when the header warehouse, the party or (BadRequest) a line's warehouse is unknown;
// the rows found are held against deletion until the transaction ends.
void require_return_references(db::Tx& tx, const std::string& header_warehouse, const std::string* customer,
                               const std::string* supplier, const std::vector<ReturnLine>& lines, bool with_source);

// What the source order allows per product of the return, in base units: prices per base unit
// of the order's unit groups and the largest of them. Refuses a product that is not on the
// order and a quantity beyond what is still returnable.
struct OrderPrices {
  double top = 0;
  std::vector<double> candidates;
};
std::map<std::string, OrderPrices> check_returnable(db::Tx& tx, const ReturnKind& kind, const std::string& order_id,
                                                    const std::vector<ReturnLine>& lines);
// The pairs of the order's lines of the return's products, plus (product, header warehouse).
stock::PairSet source_lock_pairs(db::Tx& tx, const ReturnKind& kind, const std::string& order_id,
                                 const std::vector<ReturnLine>& lines, const std::string& header_warehouse);
// Takes the order lock of the order's party (its customer or supplier), then the order's row:
// the party's lock comes first, as in every save that locks a party's orders.
void lock_order_and_party(db::Tx& tx, const ReturnKind& kind, const std::string& order_id);
// Locks the source order's row (its party's lock first), then refuses with Conflict when its
// lines moved to pairs that were not locked (the order was edited between the read of its
// pairs and the lock).
void lock_source_order(db::Tx& tx, const ReturnKind& kind, const std::string& order_id,
                       const std::vector<ReturnLine>& lines, const std::string& header_warehouse,
                       const stock::PairSet& locked);
std::vector<ValueRow> value_rows(const std::vector<ReturnLine>& lines);
// The line's price moved onto the order's price in the line's unit when it lies within a cent.
double snapped_price(const OrderPrices& prices, const ReturnLine& line);
// The unit the line is stored in: the declared name, none when the product has no unit.
std::optional<std::string> stored_unit(const ReturnLine& line);
// What found no room goes to the warehouse's piece, or to a new piece of it.
void add_to_piece(std::vector<Piece>& pieces, const std::string& warehouse_id, double quantity);

// The stored version's month and day, and its order's month unless it was booked by return date.
void judge_stored_return(db::Tx& tx, const ReturnKind& kind, const std::string& user, const std::string& id,
                         const StoredReturn& stored);
// The date of the new version (the request's, else the stored one, else now), judged with its
// month and day; `unbooked_order_date` is the order's date when the return belongs to its month.
std::int64_t judge_return_date(db::Tx& tx, const ReturnKind& kind, const std::string& user, const std::string& id,
                               std::optional<std::int64_t> requested, const std::optional<StoredReturn>& stored,
                               std::optional<std::int64_t> unbooked_order_date, std::int64_t now);

}  // namespace korvani::returns

namespace korvani::returns {
// {"message": "Đã xoá phiếu trả hàng"}.
json::Value delete_return(const AppState& app, const std::string& user, const ReturnKind& kind, const std::string& id);
}  // namespace korvani::returns
