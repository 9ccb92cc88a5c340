#include "server/master/codes.h"

#include "server/db/pool.h"
#include "server/db/settings.h"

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

// The highest number is found by comparing digit texts (longest first, then byte order once
// the leading zeros are gone), so a code of any length takes part without a numeric cast.
std::string next_code(db::Tx& tx, const CodeKind& kind) {
  lock_code_series(tx, kind.table);
  std::string sql =
      "SELECT d FROM (SELECT ltrim(substring(code from '^' || $1 || '([0-9]+)$'), '0') AS d FROM ";
  sql += kind.table;
  sql += " WHERE code ~ ('^' || $1 || '[0-9]+$')) x ORDER BY length(d) DESC, d COLLATE \"C\" DESC LIMIT 1";
  auto rows = tx.exec(sql, {kind.prefix});
  std::string highest = rows.empty() ? std::string() : rows[0].str(0);
  return padded_code(kind.prefix, increment_decimal(highest), kind.width);
}

}  // namespace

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

std::string next_master_code(db::Tx& tx, GroupTable table) {
  switch (table) {
    case GroupTable::customer_groups: return next_code(tx, kCustomerGroup);
    case GroupTable::supplier_groups: return next_code(tx, kSupplierGroup);
    case GroupTable::product_groups: break;
  }
  return next_code(tx, kProductGroup);
}

std::string next_product_code(db::Tx& tx) { return next_code(tx, kProduct); }
std::string next_customer_code(db::Tx& tx) { return next_code(tx, kCustomer); }
std::string next_supplier_code(db::Tx& tx) { return next_code(tx, kSupplier); }
std::string next_warehouse_code(db::Tx& tx) { return next_code(tx, kWarehouse); }
std::string next_employee_code(db::Tx& tx) { return next_code(tx, kEmployee); }

bool manual_codes_allowed(db::Pool& pool) { return db::get_config_flag(pool, "allow_manual_master_codes", false); }

}  // namespace korvani::master
