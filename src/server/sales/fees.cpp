#include "server/sales/fees.h"

#include "server/text.h"

namespace korvani::sales {

std::vector<std::string> split_fee_labels(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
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

bool fee_in_pnl(const FeePnlPolicy& policy, std::string_view label) {
  if (!policy.sale_fee_in_pnl) return false;
  const auto wanted = to_lower_unicode(trimmed(label));
  for (const auto& collect : policy.collect_labels)
    if (to_lower_unicode(collect) == wanted) return false;
  return true;
}

bool extra_fee_in_pnl(const FeePnlPolicy& policy, std::size_t n) {
  const auto label = n < policy.extra_labels.size() ? policy.extra_labels[n] : "Phí khác " + std::to_string(n + 1);
  return fee_in_pnl(policy, label);
}

}  // namespace korvani::sales
