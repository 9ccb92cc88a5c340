// The edit of a purchase order: the state one edit carries from its checks into its
// transaction, and the line mode that rewrites the lines and their stock.
#pragma once

#include <cstdint>
#include <string>

#include "server/purchases/edits.h"
#include "server/purchases/records.h"

namespace korvani::purchases {

struct OrderEdit {
  std::string id;
  std::string user;
  const api::purchases::UpdatePurchaseOrderRequest* request = nullptr;
  StoredOrder stored;  // as read under the row lock
  std::string header_warehouse;
  stock::PairSet locked;
  std::int64_t stamp = 0;
  bool guard_skipped = false;  // taking back issued goods let through
  bool fee_in_cost = true;
  bool specific_cost = false;
};

// The line mode inside the edit's transaction: the stored lines' stock out, the new lines in,
// the costs rebuilt, and the refusal when goods already issued were taken back.
void rebook_purchase_lines(db::Tx& tx, const OrderEdit& edit);

// "Tổng đơn mới (…) nhỏ hơn số đã chi (…)…" when the new total no longer covers what was paid.
void require_total_covers_paid(double total, double paid);

}  // namespace korvani::purchases
