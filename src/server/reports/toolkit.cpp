#include "server/reports/toolkit.h"

#include <array>
#include <cmath>
#include <string>
#include <string_view>

namespace korvani::reports {
namespace {

constexpr std::array<std::string_view, 15> kFourDecimalFragments = {
    "avg_cost", "unit_cost", "unit_price", "cost_price", "price",     // prices and costs
    "pct",      "margin",    "percent",    "ratio",      "rate",  "factor",  // ratios
    "qty",      "quantity",  "stock",      "shortage"};              // quantities

bool keeps_decimals(std::string_view key) {
  std::string lower(key);
  for (auto& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (auto fragment : kFourDecimalFragments)
    if (lower.find(fragment) != std::string::npos) return true;
  return false;
}

double rounded(double x, bool four_decimals) {
  if (!std::isfinite(x)) return 0.0;
  const double r = four_decimals ? std::round(x * 10000.0) / 10000.0 : std::round(x);
  return r == 0 ? 0.0 : r;
}

void walk(json::Value& v, std::string_view key) {
  switch (v.type()) {
    case json::Value::Type::real:
      v = json::Value(rounded(v.as_f64(), keeps_decimals(key)));
      break;
    case json::Value::Type::array:
      for (auto& e : v.as_array()) walk(e, key);
      break;
    case json::Value::Type::object: {
      json::Value::Object members = v.as_object();
      for (auto& [k, member] : members) walk(member, k);
      v = json::Value::object(std::move(members));
      break;
    }
    default:
      break;
  }
}

}  // namespace

json::Value round_json_numbers(json::Value value) {
  walk(value, "");
  return value;
}

}  // namespace korvani::reports
