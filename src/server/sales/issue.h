// The stock issue of sale lines, shared by order creation and the line rewrite of an edit: the
// units and whole-unit rule at intake, the per-line checks (product, lot, stock on hand,
// expired lots), the pricing of the pieces that held deposit prices cut, and the rows that the
// pieces write (line, inventory, 'out' movement, price history).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "server/deposits/price_slots.h"
#include "server/sales/deposit_use.h"
#include "server/sales/lines.h"
#include "server/stock/keys.h"
#include "server/stock/line_rules.h"

namespace korvani::db {
class Executor;
class Result;
class Tx;
}  // namespace korvani::db

namespace korvani::sales {

// One stored line row: the line, or the part of it a held deposit price covers.
struct SalePiece : SaleLinePiece {
  PricedAmounts amounts;
};

struct PreparedLine {
  const CreateSaleItemRequest* line = nullptr;
  std::string warehouse_id;
  std::optional<std::string> lot;  // normalised once: keys, checks, rows and movements
  stock::LineUnit unit;
  bool unit_resolved = false;
  double base_quantity = 0;
  double cost_price = 0;
  std::int32_t sort_order = 0;
  std::vector<SalePiece> pieces;
};

// Warehouse, lot, unit and base quantity of every line, with the whole-unit rule. A product
// that is missing is refused later with its label; its unit is then left unresolved.
std::vector<PreparedLine> prepare_sale_lines(db::Executor& ex, const std::vector<CreateSaleItemRequest>& items,
                                             const std::string& order_warehouse);

struct LineCheckRules {
  bool allow_negative = false;
  bool specific_cost = false;
  bool expiry_confirm = true;
  std::int64_t now = 0;
  // An edit: the (product, warehouse) pairs and the positions the stored order already held.
  // A product deactivated since stays sellable on a held pair, a lot already sold from a held
  // position needs no second expiry confirmation, and the refusals take the edit's wording.
  const stock::PairSet* held_pairs = nullptr;
  const stock::KeySet* held_keys = nullptr;
};

// Product, lot, stock on hand (the lines of one position against their sum), unit cost and
// expiry, line by line; the cost price is set on each line. Gives the expired-lot entries.
std::vector<std::string> check_sale_lines(db::Tx& tx, std::vector<PreparedLine>& lines, const LineCheckRules& rules);
// NeedsConfirm "lot_expired" unless there is nothing expired or the client confirmed.
void refuse_expired_lots(const std::vector<std::string>& expired, bool confirmed);

struct SaleLineTotals {
  double subtotal = 0;
  double discount_total = 0;
  double vat_total = 0;
};
// Cuts every line by the held deposit prices and prices the pieces.
SaleLineTotals price_sale_lines(db::Executor& ex, std::vector<deposits::DepositPriceSlot>& slots,
                                std::vector<PreparedLine>& lines);

// Writes the pieces' line rows, takes their stock and books their movements and price history.
// Gives the touched positions (no lot as the empty text).
stock::KeySet write_sale_pieces(db::Tx& tx, const std::string& order_id, const std::string& customer_id,
                                std::int64_t order_date, const std::vector<PreparedLine>& lines, std::int64_t now);

// Gives the stock of stored line rows (product_id, unit, quantity, lot_serial, warehouse_id) back
// to their positions, the row's warehouse or else the order's; a position that no longer
// exists is not made again (the replay of the touched positions rebuilds it). Gives the
// positions touched.
stock::KeySet give_back_sale_lines(db::Tx& tx, const db::Result& lines, const std::string& order_warehouse);

// Blocked while returns name the order: "Đơn đã có {n} phiếu trả hàng ({numbers}){tail}".
void refuse_sale_returns(db::Executor& ex, std::string_view order_id, std::string_view tail);

// (product, line total) of every piece, for the deposits' money.
std::vector<std::pair<std::string, double>> piece_totals(const std::vector<PreparedLine>& lines);

}  // namespace korvani::sales
