/*
 * Spreads the money of receipts and payments over a party's orders and opening debt, and takes it
 * back again. allocate_voucher moves the opening debt by a tagged voucher's whole amount; any
 * other voucher goes line by line, to the opening debt, to the order the line names, or over the
 * party's open orders from the oldest, with the rest going to the opening debt. Each order settled
 * for a line gets an allocation row, and undo_voucher_allocations relies on those rows to reverse
 * the work. All of it runs on the caller's transaction, so orders, rows and opening debt change
 * together.
 */
#include "server/cash/allocation.h"

#include <algorithm>
#include <cmath>
#include <map>

#include "server/db/pool.h"
#include "server/debt/party_locks.h"
#include "server/error.h"
#include "server/ids.h"
#include "server/text.h"

namespace korvani::cash {
namespace {

// The party table whose opening debt a tagged voucher moves.
std::string_view tagged_party_table(VoucherKind kind, std::string_view type) {
  // Any type but "supplier" falls to customers on a receipt, and any but "customer" to suppliers
  // on a payment.
  if (kind == VoucherKind::receipt) return type == "supplier" ? "suppliers" : "customers";
  return type == "customer" ? "customers" : "suppliers";
}

// The party table of the allocating type: customers for receipts, suppliers for payments.
std::string_view allocating_party_table(VoucherKind kind) {
  return kind == VoucherKind::receipt ? "customers" : "suppliers";
}

void settle_order(db::Tx& tx, const VoucherNames& names, const std::string& order_id, double x, std::int64_t now) {
  // Every right-hand side of an UPDATE sees the row's old values, so the status repeats the sums
  // instead of reading the new columns. An order with paid 0 and remaining 100 that takes 40 ends
  // at paid 40, remaining 60, 'partial'; one left with 0.01 or less is 'paid'.
  tx.exec("UPDATE " + std::string(names.order_table) +
              " SET paid = paid + $1, remaining = GREATEST(0, remaining - $1), status = CASE WHEN (remaining - $1) "
              "<= 0.01 THEN 'paid' WHEN (paid + $1) > 0 THEN 'partial' ELSE 'pending' END, updated_at = $2 "
              "WHERE id = $3",
          {x, now, order_id});
}

// Paid never below 0 and remaining never above what the total leaves, so an order whose total
// a return lowered to what is still paid stays settled.
void release_order(db::Tx& tx, const VoucherNames& names, const std::string& order_id, double x, std::int64_t now) {
  // Remaining is worked out afresh from the total, not by adding the amount back. With total 100
  // and paid 100, releasing 70 gives paid 30, remaining 70, 'partial'. With the total lowered to
  // 60, releasing 40 gives paid 60, remaining 0, still 'paid'.
  tx.exec("UPDATE " + std::string(names.order_table) +
              " SET paid = GREATEST(0, paid - $1), remaining = GREATEST(0, total - GREATEST(0, paid - $1)), "
              "status = CASE WHEN GREATEST(0, total - GREATEST(0, paid - $1)) <= 0.01 AND GREATEST(0, paid - $1) > "
              "0.01 THEN 'paid' WHEN GREATEST(0, paid - $1) > 0.01 THEN 'partial' ELSE 'pending' END, updated_at = $2 "
              "WHERE id = $3",
          {x, now, order_id});
}

void insert_allocation(db::Tx& tx, VoucherKind kind, const std::string& voucher_id, const std::string& order_id,
                       double amount, const std::string& line_id, bool auto_credit) {
  const auto& names = voucher_names(kind);
  // Only receipt allocations store the auto_credit flag; for a payment the argument is ignored.
  if (kind == VoucherKind::receipt) {
    tx.exec("INSERT INTO receipt_allocations (id, receipt_id, sale_order_id, amount, line_id, auto_credit) "
            "VALUES ($1, $2, $3, $4, $5, $6)",
            {new_ulid(), voucher_id, order_id, amount, line_id, auto_credit});
  } else {
    tx.exec("INSERT INTO " + std::string(names.allocations) + " (id, " + std::string(names.allocation_voucher) + ", " +
                std::string(names.order_column) + ", amount, line_id) VALUES ($1, $2, $3, $4, $5)",
            {new_ulid(), voucher_id, order_id, amount, line_id});
  }
}

[[noreturn]] void refuse_other_party(VoucherKind kind) {
  throw AppError::bad_request(kind == VoucherKind::receipt
                                  ? "Đơn bán được gắn không thuộc khách hàng của phiếu thu — chọn đúng khách của đơn."
                                  : "Đơn mua được gắn không thuộc nhà cung cấp của phiếu chi — chọn đúng NCC của đơn.");
}

// Settles the one order a line names, for the line's full amount. Nothing spills over to other
// orders or the opening debt: an amount beyond what the order still owes is refused.
void settle_named_order(db::Tx& tx, VoucherKind kind, const AllocationHeader& header, const VoucherLine& line,
                        const std::string& prefix, bool allocating, std::int64_t now) {
  const auto& names = voucher_names(kind);
  const std::string select = "SELECT remaining, " + std::string(names.order_party) + " FROM " +
                             std::string(names.order_table) + " WHERE id = $1";
  auto party_matches = [&](const db::Result& rows) {
    if (rows.empty())
      throw AppError::not_found(kind == VoucherKind::receipt ? "Đơn bán gắn với phiếu thu không tồn tại"
                                                             : "Đơn mua gắn với phiếu chi không tồn tại");
    // A voucher that is not of the allocating type, or has no party, may not name an order at all.
    if (!allocating || !header.party_id || trimmed(*header.party_id) != rows[0].str(1)) refuse_other_party(kind);
  };
  // Another party's order is refused before its row is locked: only the voucher's own party's
  // order lock is held. The locked row is judged again, should the order have moved meanwhile.
  party_matches(tx.exec(select, {*line.order_id}));
  auto rows = tx.exec(select + " FOR UPDATE", {*line.order_id});
  party_matches(rows);
  // Read from the locked row, so a voucher that settled this order in the meantime is already
  // counted.
  const double remaining = rows[0].f64(0);
  if (line.amount > remaining + kOrderPaidTolerance) {
    throw AppError::bad_request(prefix + "Số tiền vượt công nợ còn lại của đơn (" +
                                (kind == VoucherKind::receipt ? "còn phải thu " : "còn phải trả ") +
                                format_vnd(std::max(remaining, 0.0)) +
                                (kind == VoucherKind::receipt ? ", thu " : ", chi ") + format_vnd(line.amount) + ")");
  }
  settle_order(tx, names, *line.order_id, line.amount, now);
  insert_allocation(tx, kind, header.voucher_id, *line.order_id, line.amount, line.id, false);
}

// Pays the party's open orders from the oldest on until the line's amount is used up. The caller
// must have checked that the header has a party, since it is dereferenced here.
void settle_open_orders(db::Tx& tx, VoucherKind kind, const AllocationHeader& header, const VoucherLine& line,
                        std::int64_t now, const std::optional<AutoCreditContext>& auto_credit) {
  const auto& names = voucher_names(kind);
  std::string sql = "SELECT id, remaining, created_at FROM " + std::string(names.order_table) + " WHERE " +
                    std::string(names.order_party) + " = $1 AND remaining > 0.01";
  db::Params params{*header.party_id};
  // A line that lists orders pays only those; what they cannot take goes to the opening debt even
  // if the party has other open orders.
  if (line.allocate_to_orders) {
    sql += " AND id = ANY($2)";
    params.emplace_back(*line.allocate_to_orders);
  }
  // Locked before the split: a second voucher on the same orders waits and sees what is left.
  sql += " ORDER BY order_date ASC, created_at ASC, id ASC FOR UPDATE";
  // A line of 200 over orders owing 100 and 80 takes 100, then 80, and the 20 left lowers the
  // opening debt.
  double left = line.amount;
  for (auto row : tx.exec(sql, params)) {
    if (left <= kOrderPaidTolerance) break;
    const auto order_id = row.str(0);
    const double take = std::min(left, row.f64(1));
    // The credit mark goes to orders named in the context and to those created strictly after its
    // created_at.
    const bool credit =
        auto_credit && (std::find(auto_credit->order_ids.begin(), auto_credit->order_ids.end(), order_id) !=
                            auto_credit->order_ids.end() ||
                        row.i64(2) > auto_credit->created_at);
    settle_order(tx, names, order_id, take, now);
    insert_allocation(tx, kind, header.voucher_id, order_id, take, line.id, credit);
    left -= take;
  }
  // The change is negative because the money lowers the debt; a rest within the tolerance is
  // dropped.
  if (left > kOrderPaidTolerance) move_opening_remaining(tx, allocating_party_table(kind), *header.party_id, -left);
}

}  // namespace

// Changes the order alone: no allocation row is written and the party is not checked.
void settle_order_amount(db::Tx& tx, VoucherKind kind, const std::string& order_id, double amount, std::int64_t now) {
  settle_order(tx, voucher_names(kind), order_id, amount, now);
}

void release_order_amount(db::Tx& tx, VoucherKind kind, const std::string& order_id, double amount,
                          std::int64_t now) {
  release_order(tx, voucher_names(kind), order_id, amount, now);
}

void move_opening_remaining(db::Tx& tx, std::string_view table, const std::string& party_id, double change) {
  // The table name is pasted into the SQL, where it cannot be a parameter, so only these two names
  // pass. The amount is not clamped: opening_remaining may go below zero.
  if (table != "customers" && table != "suppliers")
    throw AppError::internal(Error("move_opening_remaining: unknown party table " + std::string(table)));
  tx.exec("UPDATE " + std::string(table) + " SET opening_remaining = opening_remaining + $1 WHERE id = $2",
          {change, party_id});
}

// Gathers the parties of the whole batch and locks them in one call. Only vouchers of the
// allocating type that have a party count; ids are trimmed, as they are when compared with an
// order's party.
void lock_voucher_parties(db::Tx& tx, VoucherKind kind, const std::vector<VoucherParty>& vouchers) {
  std::vector<std::string> parties;
  for (const auto& v : vouchers)
    if (v.type == voucher_names(kind).allocating_type && v.party_id) parties.push_back(trimmed(*v.party_id));
  if (kind == VoucherKind::receipt)
    debt::lock_debt_parties(tx, std::move(parties), {});
  else
    debt::lock_debt_parties(tx, {}, std::move(parties));
}

void allocate_voucher(db::Tx& tx, VoucherKind kind, const AllocationHeader& header,
                      const std::vector<VoucherLine>& lines, std::int64_t now,
                      const std::optional<AutoCreditContext>& auto_credit) {
  const auto& names = voucher_names(kind);
  // A tag overrides the lines: the header's amount moves the opening debt once, up for increase
  // and down otherwise, and no order is touched.
  if (header.tag) {
    if (header.party_id) {
      const double sign = *header.tag == DebtTag::increase ? 1 : -1;
      move_opening_remaining(tx, tagged_party_table(kind, header.type), *header.party_id, sign * header.amount);
    }
    return;
  }
  const bool allocating = header.type == names.allocating_type;
  const bool several = lines.size() >= 2;
  // The index is the line's place in `lines`, not its turn in this loop, so the "Dòng" number in
  // an error matches the voucher as given.
  for (auto index : order_lines_for_allocation(lines)) {
    const auto& line = lines[index];
    if (!line.affects_debt) continue;
    // An opening balance voucher skips the orders, even one the line names.
    if (header.is_opening_balance && allocating) {
      if (header.party_id) move_opening_remaining(tx, allocating_party_table(kind), *header.party_id, -line.amount);
      continue;
    }
    if (line.order_id) {
      settle_named_order(tx, kind, header, line, several ? "Dòng " + std::to_string(index + 1) + ": " : "",
                         allocating, now);
      continue;
    }
    if (!allocating || !header.party_id) continue;
    settle_open_orders(tx, kind, header, line, now, auto_credit);
  }
}

// Mirrors allocate_voucher branch by branch, so a change to where money goes there needs its
// counterpart here. The header and lines must be those the voucher was allocated with, because the
// opening debt part is worked out from them again.
void undo_voucher_allocations(db::Tx& tx, VoucherKind kind, const AllocationHeader& header,
                              const std::vector<VoucherLine>& lines, std::int64_t now) {
  const auto& names = voucher_names(kind);
  // Read before the DELETE below, as the rows are the record of which orders were paid and by how
  // much.
  const auto allocations = load_line_allocations(tx, kind, header.voucher_id, lines);
  std::map<std::string, double> allocated;  // per line
  std::map<std::string, int> allocation_count;
  for (const auto& a : allocations) {
    release_order(tx, names, a.order_id, a.amount, now);
    allocated[a.line_id] += a.amount;
    ++allocation_count[a.line_id];
  }
  tx.exec("DELETE FROM " + std::string(names.allocations) + " WHERE " + std::string(names.allocation_voucher) + " = $1",
          {header.voucher_id});

  if (header.tag) {
    if (header.party_id) {
      // The opposite sign of the one in allocate_voucher.
      const double sign = *header.tag == DebtTag::increase ? -1 : 1;
      move_opening_remaining(tx, tagged_party_table(kind, header.type), *header.party_id, sign * header.amount);
    }
    return;
  }
  const bool allocating = header.type == names.allocating_type;
  for (auto index : order_lines_for_allocation(lines)) {
    const auto& line = lines[index];
    if (!line.affects_debt) continue;
    if (header.is_opening_balance) {
      if (allocating && header.party_id)
        move_opening_remaining(tx, allocating_party_table(kind), *header.party_id, line.amount);
      continue;
    }
    if (allocating && !line.order_id) {
      // What no order took had gone to the opening debt and now returns there: a line of 200 with
      // 180 allocated gives back 20. A line without rows reads as 0 allocated, so its whole amount
      // returns.
      const double leftover = line.amount - allocated[line.id];
      if (header.party_id && std::fabs(leftover) > kUndoTolerance)
        move_opening_remaining(tx, allocating_party_table(kind), *header.party_id, leftover);
      continue;
    }
    // An order named by a line whose settlement left no allocation row (vouchers from before
    // allocation rows were kept).
    if (line.order_id && allocation_count[line.id] == 0) release_order(tx, names, *line.order_id, line.amount, now);
  }
}

}  // namespace korvani::cash
