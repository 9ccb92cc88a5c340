#include "server/master/codes.h"
#include "server/text.h"

#include <charconv>
#include <limits>
#include <vector>

#include "server/db/pool.h"
#include "server/db/settings.h"
#include "server/error.h"
#include "server/time.h"

namespace korvani::master {
namespace {

struct CodeKind {
  std::string_view table;
  std::string_view prefix;
  std::size_t width;
};

// The only tables and prefixes that reach the query text.
constexpr CodeKind kProduct{"products", "HH", 6};
constexpr CodeKind kCustomer{"customers", "KH", 6};
constexpr CodeKind kSupplier{"suppliers", "NCC", 6};
constexpr CodeKind kWarehouse{"warehouses", "KHO", 6};
constexpr CodeKind kEmployee{"local_users", "NV", 4};
constexpr CodeKind kProductGroup{"product_groups", "NSP", 3};
constexpr CodeKind kCustomerGroup{"customer_groups", "NKH", 3};
constexpr CodeKind kSupplierGroup{"supplier_groups", "NNCC", 3};

// Digit texts without leading zeros: the longer is the larger, then byte order decides.
bool digits_above(std::string_view a, std::string_view b) {
  return a.size() != b.size() ? a.size() > b.size() : a > b;
}

// Each import that reserved a run of a series and has not yet settled it keeps a row of its
// own, named by the run's last number: one that settles first cannot drop another's run.
std::string reservation_prefix(const CodeKind& kind) {
  return std::string(db::kCodeReservationKeyPrefix) + std::string(kind.table) + "_";
}
std::string reservation_key(const CodeKind& kind, std::int64_t last) {
  return reservation_prefix(kind) + std::to_string(last);
}

// The highest last number of the runs not yet settled; "" when none.
std::string reserved_digits(db::Tx& tx, const CodeKind& kind) {
  std::string highest;
  for (auto row : tx.exec("SELECT value FROM app_config WHERE starts_with(key, $1)", {reservation_prefix(kind)})) {
    if (row.is_null(0)) continue;
    std::string digits = row.str(0);
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto first = digits.find_first_not_of('0');
    digits = first == std::string::npos ? std::string() : digits.substr(first);
    if (digits_above(digits, highest)) highest = std::move(digits);
  }
  return highest;
}

// The highest number is found by comparing digit texts (longest first, then byte order once
// the leading zeros are gone), so a code of any length takes part without a numeric cast. A
// run reserved by a running import counts as taken.
std::string next_code(db::Tx& tx, const CodeKind& kind) {
  lock_code_series(tx, kind.table);
  std::string sql =
      "SELECT d FROM (SELECT ltrim(substring(code from '^' || $1 || '([0-9]+)$'), '0') AS d FROM ";
  sql += kind.table;
  sql += " WHERE code ~ ('^' || $1 || '[0-9]+$')) x ORDER BY length(d) DESC, d COLLATE \"C\" DESC LIMIT 1";
  auto rows = tx.exec(sql, {kind.prefix});
  std::string highest = rows.empty() ? std::string() : rows[0].str(0);
  const std::string reserved = reserved_digits(tx, kind);
  if (digits_above(reserved, highest)) highest = reserved;
  return padded_code(kind.prefix, increment_decimal(highest), kind.width);
}

const CodeKind& code_kind_of(CodeSeries series) {
  switch (series) {
    case CodeSeries::customers: return kCustomer;
    case CodeSeries::suppliers: return kSupplier;
    case CodeSeries::product_groups: return kProductGroup;
    case CodeSeries::customer_groups: return kCustomerGroup;
    case CodeSeries::supplier_groups: return kSupplierGroup;
    case CodeSeries::products: break;
  }
  return kProduct;
}

// The number behind the prefix of a code that next_code made.
std::int64_t number_of(const CodeKind& kind, std::string_view code) {
  std::int64_t n = 0;
  const auto digits = code.substr(kind.prefix.size());
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc() || end != digits.data() + digits.size())
    throw Error("code series " + std::string(kind.prefix) + " exhausted");
  return n;
}

}  // namespace

CodeSeries group_code_series(GroupTable table) {
  switch (table) {
    case GroupTable::customer_groups: return CodeSeries::customer_groups;
    case GroupTable::supplier_groups: return CodeSeries::supplier_groups;
    case GroupTable::product_groups: break;
  }
  return CodeSeries::product_groups;
}

CodeReservation reserve_codes(db::Pool& pool, CodeSeries series, std::size_t count,
                              const std::unordered_set<std::string>& taken) {
  const CodeKind& kind = code_kind_of(series);
  CodeReservation out;
  out.series = series;
  auto tx = pool.begin();
  out.first_code = next_code(tx, kind);
  if (count == 0) {
    tx.rollback();
    return out;
  }
  // Walk on from the first code past the codes the caller holds and the stored ones that differ
  // only in letter case (the generator of the import skips both), until `count` are free.
  std::int64_t next = number_of(kind, out.first_code);
  std::size_t found = 0;
  std::int64_t last = next - 1;
  while (found < count) {
    std::vector<std::string> candidates;
    std::vector<std::int64_t> numbers;
    while (candidates.size() < count - found) {
      if (next == std::numeric_limits<std::int64_t>::max())
        throw Error("code series " + std::string(kind.prefix) + " exhausted");
      const std::int64_t n = next++;
      std::string code = ascii_lower(padded_code(kind.prefix, std::to_string(n), kind.width));
      if (taken.contains(code)) continue;
      candidates.push_back(std::move(code));
      numbers.push_back(n);
    }
    std::unordered_set<std::string> stored;
    for (auto row : tx.exec("SELECT lower(code) FROM " + std::string(kind.table) + " WHERE lower(code) = ANY($1)",
                            {candidates}))
      stored.insert(row.str(0));
    for (std::size_t i = 0; i < candidates.size(); ++i) {
      if (stored.contains(candidates[i])) continue;
      ++found;
      last = numbers[i];
    }
  }
  tx.exec("INSERT INTO app_config (key, value, updated_at) VALUES ($1, $2, $3) "
          "ON CONFLICT (key) DO UPDATE SET value = EXCLUDED.value, updated_at = EXCLUDED.updated_at",
          {reservation_key(kind, last), std::to_string(last), unix_now()});
  tx.commit();
  out.last = last;
  out.stored = true;
  return out;
}

void settle_code_reservation(db::Tx& tx, const CodeReservation& reservation) {
  if (!reservation.stored) return;
  const CodeKind& kind = code_kind_of(reservation.series);
  lock_code_series(tx, kind.table);
  tx.exec("DELETE FROM app_config WHERE key = $1", {reservation_key(kind, reservation.last)});
}

void lock_code_series(db::Tx& tx, std::string_view series) {
  // The two-key form keeps code series apart from the single-key locks of other modules.
  tx.exec("SELECT pg_advisory_xact_lock(7432003, hashtext($1))", {series});
}

std::string increment_decimal(std::string_view digits) {
  std::string out(digits);
  std::size_t i = out.size();
  while (i > 0 && out[i - 1] == '9') out[--i] = '0';
  if (i == 0)
    out.insert(out.begin(), '1');
  else
    ++out[i - 1];
  auto first = out.find_first_not_of('0');
  return out.substr(first == std::string::npos ? out.size() - 1 : first);
}

std::string padded_code(std::string_view prefix, std::string_view number, std::size_t width) {
  std::string out(prefix);
  if (number.size() < width) out.append(width - number.size(), '0');
  out += number;
  return out;
}

std::string next_master_code(db::Tx& tx, GroupTable table) { return next_code(tx, code_kind_of(group_code_series(table))); }

std::string next_product_code(db::Tx& tx) { return next_code(tx, kProduct); }
std::string next_customer_code(db::Tx& tx) { return next_code(tx, kCustomer); }
std::string next_supplier_code(db::Tx& tx) { return next_code(tx, kSupplier); }
std::string next_warehouse_code(db::Tx& tx) { return next_code(tx, kWarehouse); }
std::string next_employee_code(db::Tx& tx) { return next_code(tx, kEmployee); }

bool manual_codes_allowed(db::Pool& pool) { return db::get_config_flag(pool, "allow_manual_master_codes", false); }

}  // namespace korvani::master
