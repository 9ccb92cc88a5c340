// Master codes: a fixed capital prefix and a zero-padded number (HH000001, NSP001), the next
// one derived from the codes stored at the moment of the call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>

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

// The code series that a long write numbers in bulk.
enum class CodeSeries { products, customers, suppliers, product_groups, customer_groups, supplier_groups };
CodeSeries group_code_series(GroupTable table);

// A run of codes of one series taken ahead, in a short transaction of its own, by a write that
// numbers many rows inside one long transaction (the imports): the series' lock is held only
// while the run is reserved, and every code handed out meanwhile by anyone else comes after it.
struct CodeReservation {
  CodeSeries series = CodeSeries::products;
  std::string first_code;  // the code to number on from
  std::int64_t last = 0;   // the last number reserved
  bool stored = false;     // whether the run was reserved (not when no code was asked for)
};

// Reserves the next `count` codes of the series that neither `taken` (lower-cased codes) nor
// a stored row, in any letter case, holds. With `count` 0 only the first code is found and
// nothing is reserved. Failures throw.
CodeReservation reserve_codes(db::Pool& pool, CodeSeries series, std::size_t count,
                              const std::unordered_set<std::string>& taken);
// Inside the long write's transaction, just before it commits: its reservation is dropped (a
// reservation of another write stays), so that the series numbers on from the codes written.
void settle_code_reservation(db::Tx& tx, const CodeReservation& reservation);

// Decimal digits plus one, of any length ("0099" -> "100", "" -> "1"); never overflows.
std::string increment_decimal(std::string_view digits);
// prefix + number, zero-padded on the left to `width`; a longer number is kept whole.
std::string padded_code(std::string_view prefix, std::string_view number, std::size_t width);

// The setting that lets users type product, partner, warehouse, account and expense codes
// and rename them; read afresh on every use, off when missing.
bool manual_codes_allowed(db::Pool& pool);

}  // namespace korvani::master
