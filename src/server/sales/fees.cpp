/*
 * Decides for each sale fee whether it counts in profit and loss, and stores an order's labelled
 * fees with that decision. Settings text is split into labels to form a policy, which is asked by
 * label or by fee number. replace_sale_fees asks it just for labels the order did not have, so a
 * later settings change leaves the flags of existing fees alone.
 */
#include "server/sales/fees.h"

#include <map>

#include "server/db/pool.h"
#include "server/db/settings.h"
#include "server/ids.h"
#include "server/sales/lines.h"
#include "server/text.h"

namespace korvani::sales {

std::vector<std::string> split_fee_labels(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // Runs one step past the end so that the last piece is flushed like the others. "a| ;b" gives
  // "a" and "b".
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i < text.size() && text[i] != '|' && text[i] != ';' && text[i] != '\n') continue;
    auto piece = trimmed(text.substr(start, i - start));
    if (!piece.empty()) out.push_back(std::move(piece));
    start = i + 1;
  }
  return out;
}

FeePnlPolicy load_fee_pnl_policy(bool sale_fee_in_pnl, std::string_view collect_text, std::string_view extra_text) {
  return {split_fee_labels(collect_text), split_fee_labels(extra_text), sale_fee_in_pnl};
}

// The switch wins over the labels; with it on, a label counts unless it is on the collect list.
bool fee_in_pnl(const FeePnlPolicy& policy, std::string_view label) {
  if (!policy.sale_fee_in_pnl) return false;
  const auto wanted = to_lower_unicode(trimmed(label));
  for (const auto& collect : policy.collect_labels)
    if (to_lower_unicode(collect) == wanted) return false;
  return true;
}

bool extra_fee_in_pnl(const FeePnlPolicy& policy, std::size_t n) {
  // Positions are those left after blank labels were dropped. With "Phí ship|Phí khác", n = 0 is
  // "Phí ship" and n = 2 falls back to "Phí khác 3".
  const auto label = n < policy.extra_labels.size() ? policy.extra_labels[n] : "Phí khác " + std::to_string(n + 1);
  return fee_in_pnl(policy, label);
}

namespace {

// Both overloads go through here, so they share the same keys and fallbacks.
template <class Source>
FeePnlPolicy read_policy(Source& ex) {
  return load_fee_pnl_policy(db::get_config_flag(ex, "sale_fee_in_pnl", true),
                             db::get_config_text(ex, "bh_fee_collect_labels", ""),
                             db::get_config_text(ex, "bh_extra_fee_labels", "Phí ship|Phí khác"));
}

}  // namespace

FeePnlPolicy read_fee_pnl_policy(db::Pool& ex) { return read_policy(ex); }
FeePnlPolicy read_fee_pnl_policy(db::Tx& tx) { return read_policy(tx); }

double replace_sale_fees(db::Tx& tx, std::string_view order_id,
                         const std::optional<std::vector<api::sales::CreateSaleFeeRequest>>& fees,
                         const FeePnlPolicy& policy, std::int64_t now) {
  if (!fees)
    return tx.exec("SELECT COALESCE(SUM(amount), 0)::float8 FROM sale_order_fees WHERE sale_order_id = $1",
                   {order_id})[0]
        .f64(0);
  // Has to be read before the DELETE below, or the flags would be lost. A null flag counts as
  // true, and emplace ignores later rows with a label already seen. Lowering again with
  // to_lower_unicode makes the stored labels match the lookup key, which goes through the same
  // function.
  std::map<std::string, bool> kept;  // first stored flag per lower-cased label
  for (auto row : tx.exec("SELECT LOWER(TRIM(label)), in_pnl FROM sale_order_fees WHERE sale_order_id = $1",
                          {order_id}))
    kept.emplace(to_lower_unicode(row.str(0)), row.opt_bool(1).value_or(true));
  tx.exec("DELETE FROM sale_order_fees WHERE sale_order_id = $1", {order_id});
  double sum = 0;
  for (const auto& fee : *fees) {
    if (!(fee.amount > 0)) continue;
    const auto label = sale_fee_label(fee.label);
    const auto flag = kept.find(to_lower_unicode(label));
    tx.exec("INSERT INTO sale_order_fees (id, sale_order_id, label, amount, created_at, in_pnl) VALUES ($1, $2, $3, "
            "$4, $5, $6)",
            {new_ulid(), order_id, label, fee.amount, now, flag != kept.end() ? flag->second : fee_in_pnl(policy, label)});
    // Skipped fees are not in the sum, so it equals what the table now holds for the order.
    sum += fee.amount;
  }
  return sum;
}

}  // namespace korvani::sales
