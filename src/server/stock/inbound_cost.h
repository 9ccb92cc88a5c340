// The cost that a purchase order books on its inbound movements: its lines at their unit cost
// (VAT inside under the order's VAT method) with, when wanted, the order's extra fees spread
// over them; and, for orders written before the choice was stored, whether the fees already
// went into that cost. Creation, edits, the VAT-method change, the migration run and the
// admin cost tools share these rules.
#pragma once

#include <string_view>

#include "server/stock/keys.h"

namespace korvani::db {
class Executor;
class Tx;
}  // namespace korvani::db

namespace korvani::stock {

// What one unit of a purchase line (in its own unit) costs the stock, without fees: the net
// amount per unit (the price when the quantity is 0), VAT added when the order's cost includes
// it, rounded with round_cost.
double purchase_line_unit_cost(double net, double quantity, double unit_price, double vat_pct,
                               bool cost_includes_vat);

// Rewrites the unit cost of every inbound movement of the order, one cost per position: the
// lines' values plus, when `fee_in_cost`, the fees shared by pre-VAT value (by base quantity when
// no line has value). Gives every distinct position of the order's lines, updated or not; an
// unknown order or one without lines gives none. The caller holds the positions' locks and
// rebuilds their averages.
KeySet restamp_purchase_inbound_costs(db::Tx& tx, std::string_view order_id, bool fee_in_cost);

// True when the order's booked inbound value exceeds the value of its lines without fees by more
// than half its fees; false at once when the fees are at most 0.5 or the order is unknown.
// `cost_includes_vat` is the VAT method the movements were costed under.
bool infer_fee_in_cost(db::Executor& ex, std::string_view order_id, bool cost_includes_vat);

}  // namespace korvani::stock
