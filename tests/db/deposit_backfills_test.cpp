// The deposit backfills of the migration run: old deposits get a price hold, old sale lines
// are linked to the deposit items whose held price they show, and the next start changes
// nothing. Also the unit factor both the backfill and the deposit documents use.
#include <gtest/gtest.h>

#include <ctime>

#include "db/db_support.h"
#include "server/db/deposit_data.h"
#include "server/db/migrations.h"

namespace korvani {
namespace {

using test::ScratchDb;

using test::dump;

// An unlinked line shows "-" here, so a missing link can be told from an empty id in the dumped
// text.
constexpr const char* kLines =
    "SELECT id, COALESCE(deposit_item_id, '-'), deposit_base_qty::text FROM sale_order_items ORDER BY id";
constexpr const char* kHolds = "SELECT id, COALESCE(price_hold_until::text, '-') FROM deposits ORDER BY id";

// The first migration run builds the schema on an empty database, the fixture then puts old-style
// rows in, and the second run is the one under test.
TEST(DepositBackfills, OldHoldsAreFilledAndLegacyLinesLinkedOnce) {
  ScratchDb db;
  db::run_migrations(db.pool());
  auto sql = db.sql();
  // The first run has already left its mark in app_config, so the fixture deletes
  // mig_deposit_qty_v1; with the mark in place the linking would be skipped. Item i1 holds 2 thung
  // of 12 chai, so 24 chai at 120000 / 12 = 10000 each.
  sql.exec(R"SQL(
INSERT INTO customers (id, code, name, created_at, updated_at) VALUES ('c1', 'C1', 'Khách 1', 1, 1), ('c2', 'C2', 'Khách 2', 1, 1);
INSERT INTO suppliers (id, code, name, created_at, updated_at) VALUES ('s1', 'S1', 'NCC 1', 1, 1);
INSERT INTO products (id, code, name, unit, created_at, updated_at) VALUES ('p1', 'P1', 'Nước', 'chai', 1, 1),
  ('p2', 'P2', 'Gạo', 'kg', 1, 1);
INSERT INTO product_units (id, product_id, unit_name, conversion_factor) VALUES ('u1', 'p1', 'thung', 12);
INSERT INTO deposits (id, deposit_no, deposit_date, direction, entity_id, paid_amount, remaining, status, created_at,
  price_hold_until) VALUES
  ('d1', 'COC-1', 1000, 'received', 'c1', 1, 1, 'completed', 1000, NULL),
  ('d2', 'COC-2', 1000, 'paid', 's1', 1, 1, 'active', 1000, NULL),
  ('d3', 'COC-3', 4102444800, 'received', 'c2', 1, 1, 'active', 1000, NULL),
  ('d4', 'COC-4', 1000, 'received', 'c2', 1, 1, 'active', 1000, 777);
INSERT INTO deposit_items (id, deposit_id, product_id, quantity, unit_price, amount, unit) VALUES
  ('i1', 'd1', 'p1', 2, 120000, 240000, 'thung'),
  ('i2', 'd1', 'p2', 5, 50000, 250000, NULL);
INSERT INTO sale_orders (id, order_no, order_date, customer_id, warehouse_id, created_at, updated_at) VALUES
  ('so_old', 'BH-0', 500, 'c1', 'seed_wh_main', 500, 500),
  ('so_a', 'BH-1', 2000, 'c1', 'seed_wh_main', 2000, 2000),
  ('so_b', 'BH-2', 3000, 'c1', 'seed_wh_main', 3000, 3000),
  ('so_c2', 'BH-3', 2000, 'c2', 'seed_wh_main', 2000, 2000);
INSERT INTO sale_order_items (id, sale_order_id, product_id, unit, quantity, unit_price, line_total) VALUES
  ('l_old', 'so_old', 'p1', 'chai', 5, 10000, 1),
  ('la0', 'so_a', 'p1', 'chai', 3, 9000, 1),
  ('la1', 'so_a', 'p1', 'chai', 10, 10000, 1),
  ('la2', 'so_a', 'p1', 'thung', 1, 120000.3, 1),
  ('la3', 'so_a', 'p2', 'kg', 2, 50000, 1),
  ('la4', 'so_a', 'p2', 'bao', 2, 50000, 1),
  ('lb1', 'so_b', 'p1', 'chai', 5, 10000, 1),
  ('lc2', 'so_c2', 'p1', 'chai', 5, 10000, 1);
DELETE FROM app_config WHERE key IN ('mig_deposit_qty_v1', 'deposit_price_hold_days');
)SQL");
  // The backfill reads its own clock, so the run is bracketed by two readings and the hold is
  // checked as a range.
  const auto t0 = static_cast<std::int64_t>(std::time(nullptr));
  db::run_migrations(db.pool());
  const auto t1 = static_cast<std::int64_t>(std::time(nullptr));

  // la1 takes 10 of the 24 chai and la2 takes 12, its 0.3 price difference being tolerated, so lb1
  // gets only the 2 left of its 5. la3 links to i2, which has no unit, through the base unit kg.
  // The rest stay unlinked: l_old predates the deposit, la0 has another price, la4 uses a unit the
  // product lacks, and lc2 belongs to another customer.
  EXPECT_EQ(dump(sql, kLines),
            "l_old|-|0|\nla0|-|0|\nla1|i1|10|\nla2|i1|12|\nla3|i2|2|\nla4|-|0|\nlb1|i1|2|\nlc2|-|0|\n");
  auto hold = [&](const std::string& id) {
    return std::stoll(*sql.scalar("SELECT price_hold_until FROM deposits WHERE id = $1", {id}));
  };
  // Both deposit dates are long past, so the 60 days count from the run, for a completed received
  // deposit and an active paid one alike.
  for (const char* id : {"d1", "d2"}) {
    SCOPED_TRACE(id);
    EXPECT_GE(hold(id), t0 + 60 * 86400);
    EXPECT_LE(hold(id), t1 + 60 * 86400);
  }
  EXPECT_EQ(hold("d3"), 4102444800LL + 60 * 86400);  // a date after now counts from the date
  // A hold that is already set is kept, even one long expired.
  EXPECT_EQ(hold("d4"), 777);
  EXPECT_EQ(sql.scalar("SELECT value FROM app_config WHERE key = 'mig_deposit_qty_v1'"), "1");

  // The next start changes nothing, not even for a line that would match now.
  const auto lines = dump(sql, kLines), holds = dump(sql, kHolds);
  // i2 still has 5 - 2 = 3 kg at this price and customer c1 matches, so only the mark keeps lz
  // from being linked.
  sql.exec(
      "INSERT INTO sale_order_items (id, sale_order_id, product_id, unit, quantity, unit_price, line_total) "
      "VALUES ('lz', 'so_b', 'p2', 'kg', 1, 50000, 1)");
  db::run_migrations(db.pool());
  EXPECT_EQ(dump(sql, kLines), lines.substr(0, lines.find("lb1")) + "lb1|i1|2|\nlc2|-|0|\nlz|-|0|\n");
  EXPECT_EQ(dump(sql, kHolds), holds);
}

TEST(DepositBackfills, UnitFactorsOfAProduct) {
  ScratchDb db;
  db::run_migrations(db.pool());
  auto sql = db.sql();
  sql.exec(
      "INSERT INTO products (id, code, name, unit, created_at, updated_at) VALUES ('p', 'P', 'Bia', ' lon ', 1, 1)");
  // Zero and negative factors are stored on purpose: neither can convert a quantity, so both must
  // give no factor.
  sql.exec(
      "INSERT INTO product_units (id, product_id, unit_name, conversion_factor) VALUES ('a', 'p', 'thung', 24), "
      "('b', 'p', 'loc', 0), ('c', 'p', 'ket', -2)");
  struct Case {
    const char* unit;
    std::optional<double> factor;
  };
  // A blank unit means the base unit. Surrounding spaces are ignored on the stored base unit and
  // on the argument, but letter case counts.
  const Case cases[] = {{"", 1},
                        {"   ", 1},
                        {"lon", 1},
                        {" thung ", 24},
                        {"Thung", std::nullopt},
                        {"loc", std::nullopt},
                        {"ket", std::nullopt},
                        {"hop", std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.unit);
    EXPECT_EQ(db::unit_factor_to_base(db.pool(), "p", c.unit), c.factor);
  }
  EXPECT_EQ(db::unit_factor_to_base(db.pool(), "khong-co", "thung"), std::nullopt);
  // A blank unit gives 1 even for an unknown product, while a named unit needs a match.
  EXPECT_EQ(db::unit_factor_to_base(db.pool(), "khong-co", ""), 1.0);
}

}  // namespace
}  // namespace korvani
