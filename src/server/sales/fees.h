// Which sale fees count in profit and loss: the shop's own fees do, the ones it only collects
// on behalf of others (named in bh_fee_collect_labels) do not, and sale_fee_in_pnl switches
// fees off as a whole.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/sales/records.h"

namespace korvani::db {
class Pool;
class Tx;
}  // namespace korvani::db

namespace korvani::sales {

// Cut at "|", ";" and line feeds, each piece trimmed, blanks dropped, order kept.
std::vector<std::string> split_fee_labels(std::string_view text);

struct FeePnlPolicy {
  std::vector<std::string> collect_labels;
  std::vector<std::string> extra_labels;
  bool sale_fee_in_pnl = true;
};
FeePnlPolicy load_fee_pnl_policy(bool sale_fee_in_pnl, std::string_view collect_text, std::string_view extra_text);
// Compared trimmed and lower-cased.
bool fee_in_pnl(const FeePnlPolicy& policy, std::string_view label);
// Numbered fee n (from 0) under its settings label, else "Phí khác {n+1}".
bool extra_fee_in_pnl(const FeePnlPolicy& policy, std::size_t n);

// The policy as the settings hold it now; an edit reads it on its own transaction.
FeePnlPolicy read_fee_pnl_policy(db::Pool& ex);
// The same on the caller's open transaction, for a save that reads it after its locks.
FeePnlPolicy read_fee_pnl_policy(db::Tx& tx);

// Without a list the stored labelled fees stay and their sum is given. With one (empty
// included) they are rewritten: a label trimmed, a blank one stored as "Phí khác", amounts not
// above 0 skipped; a label the order already had keeps its profit flag, a new one takes the
// policy's. Gives the sum written.
double replace_sale_fees(db::Tx& tx, std::string_view order_id,
                         const std::optional<std::vector<api::sales::CreateSaleFeeRequest>>& fees,
                         const FeePnlPolicy& policy, std::int64_t now);

}  // namespace korvani::sales
