// Master codes: a fixed capital prefix and a zero-padded number (HH000001, NSP001), the next
// one derived from the codes stored at the moment of the call.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace korvani::db {
class Pool;
class Tx;
}  // namespace korvani::db

namespace korvani::master {

enum class GroupTable { product_groups, customer_groups, supplier_groups };

// Each call first takes the transaction's advisory lock of its code series, so parallel
// creations wait for one another and each gets the next free code once the one before has
// committed; the lock ends with the transaction that inserts the code.
void lock_code_series(db::Tx& tx, std::string_view series);

// NSP, NKH or NNCC with at least three digits.
std::string next_master_code(db::Tx& tx, GroupTable table);
// HH, KH, NCC and KHO with at least six digits.
std::string next_product_code(db::Tx& tx);
std::string next_customer_code(db::Tx& tx);
std::string next_supplier_code(db::Tx& tx);
std::string next_warehouse_code(db::Tx& tx);
// NV with at least four digits, over the employee accounts.
std::string next_employee_code(db::Tx& tx);

// Decimal digits plus one, of any length ("0099" -> "100", "" -> "1"); never overflows.
std::string increment_decimal(std::string_view digits);
// prefix + number, zero-padded on the left to `width`; a longer number is kept whole.
std::string padded_code(std::string_view prefix, std::string_view number, std::size_t width);

// The setting that lets users type product, partner, warehouse, account and expense codes
// and rename them; read afresh on every use, off when missing.
bool manual_codes_allowed(db::Pool& pool);

}  // namespace korvani::master
