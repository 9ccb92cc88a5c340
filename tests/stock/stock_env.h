// Shared by the stock tests: the live database, and small writers of master rows, documents,
// movements and closed-month snapshots (written directly, as no document handler exists yet).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "server/db/pool.h"
#include "support/server_process.h"

namespace korvani::stock_test {

db::Pool& pool();
test::LiveServer& live();

// A name unique within the test binary run, for ids and codes.
std::string unique(const std::string& prefix);

std::string make_product(const std::string& code_hint = "SP", const std::string& name = "Bút bi",
                         const std::string& unit = "cái");
std::string make_warehouse(const std::string& name = "Kho chính");
std::string make_customer();
std::string make_supplier();

// Documents that date their movements; each returns its id.
std::string make_sale(std::int64_t date, const std::string& warehouse_id, std::optional<std::string> no = {},
                      std::optional<std::string> id = {});
std::string make_purchase(std::int64_t date, const std::string& warehouse_id, std::optional<std::string> no = {},
                          std::optional<std::string> id = {});
std::string make_transfer(std::int64_t date, const std::string& from, const std::string& to);

struct Move {
  std::string product_id;
  std::string warehouse_id;
  std::optional<std::string> lot;
  std::string type;  // "in" / "out"
  double quantity = 0;
  double unit_cost = 0;
  std::optional<std::string> ref_type;
  std::optional<std::string> ref_id;
  std::int64_t created_at = 0;
  std::optional<std::string> id{};
};
// Writes the movements in one statement; gives their ids.
std::vector<std::string> add_moves(db::Executor& ex, const std::vector<Move>& moves);
void add_moves(const std::vector<Move>& moves);

void close_month(int year, int month);
void reopen_month(int year, int month);
void add_snapshot(int year, int month, const std::string& product_id, const std::string& warehouse_id,
                  std::optional<std::string> lot, double quantity, double avg_cost);
void set_config(const std::string& key, const std::optional<std::string>& value);

// Unix seconds of a calendar moment at UTC+07:00.
std::int64_t vn_time(int year, int month, int day, int hour = 12);

// The PostgreSQL array literal of texts (nullopt as NULL).
std::string pg_array(const std::vector<std::optional<std::string>>& items);

struct InventoryRow {
  double quantity = 0;
  double avg_cost = 0;
  bool lot_is_null = false;
};
std::optional<InventoryRow> inventory_row(const std::string& product_id, const std::string& warehouse_id,
                                          const std::string& lot = "");

}  // namespace korvani::stock_test
