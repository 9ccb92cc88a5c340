// Voucher money settling orders: a customer receipt pays sale orders, a supplier payment pays
// purchase orders, line by line; what no order takes lowers the party's unpaid opening debt.
// The undo gives all of it back exactly, so an edit or a delete can run it first.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/cash/voucher_lines.h"

namespace korvani::db {
class Tx;
}

namespace korvani::cash {

inline constexpr double kOrderPaidTolerance = 0.01;  // an order is open while its remaining is above this
inline constexpr double kUndoTolerance = 0.001;      // a leftover below this was never taken off

// The voucher facts with which it settles orders and undoes that.
struct AllocationHeader {
  std::optional<std::string> party_id;
  std::string voucher_id;
  std::string type;
  double amount = 0;
  std::optional<DebtTag> tag;
  bool is_opening_balance = false;
};

// Receipt edits only: the orders that held customer credit of this receipt, and its creation.
struct AutoCreditContext {
  std::vector<std::string> order_ids;
  std::int64_t created_at = 0;
};

// A voucher's type and party, as stored or as asked for.
struct VoucherParty {
  std::string type;
  std::optional<std::string> party_id;
};

// The order locks of the parties whose orders these vouchers settle or release: the customer
// of a customer receipt, the supplier of a supplier payment (no other type settles orders, and
// a line naming another party's order is refused before that order is locked). Taken before
// the money accounts and before any order row, as every save that locks a party's orders does.
void lock_voucher_parties(db::Tx& tx, VoucherKind kind, const std::vector<VoucherParty>& vouchers);

// Settles the debt lines (saved: they carry their ids). Each order is read FOR UPDATE before
// its amount test, so two vouchers on one order settle one after the other.
void allocate_voucher(db::Tx& tx, VoucherKind kind, const AllocationHeader& header,
                      const std::vector<VoucherLine>& lines, std::int64_t now,
                      const std::optional<AutoCreditContext>& auto_credit = std::nullopt);

// Takes back what allocate_voucher did for the stored header and lines, and deletes the
// voucher's allocation rows. An order is released as far as its total allows, and stays paid
// when its total has since come down to what is still paid.
void undo_voucher_allocations(db::Tx& tx, VoucherKind kind, const AllocationHeader& header,
                              const std::vector<VoucherLine>& lines, std::int64_t now);

// One order settled by an amount, or released from it: the formulas every document that pays
// orders shares (vouchers, nettings). `kind` names the order table: receipts pay sale orders,
// payments purchase orders. Release never takes paid below 0 nor reopens an order whose total
// has come down to what is still paid.
void settle_order_amount(db::Tx& tx, VoucherKind kind, const std::string& order_id, double amount, std::int64_t now);
void release_order_amount(db::Tx& tx, VoucherKind kind, const std::string& order_id, double amount, std::int64_t now);
// The party's unpaid opening debt moved by `change`, without a floor; `party_table` is
// "customers" or "suppliers", a constant of the caller.
void move_opening_remaining(db::Tx& tx, std::string_view party_table, const std::string& party_id, double change);

}  // namespace korvani::cash
