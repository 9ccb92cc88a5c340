// The recomputation against a plain reference replay over thousands of random ledgers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <random>
#include <tuple>

#include "server/stock/guards.h"
#include "server/stock/ledger.h"
#include "stock_env.h"

namespace korvani::stock {
namespace {

using stock_test::pool;

constexpr int kYear = 2040;

// One movement with its effective date already worked out. written_in is the direction as stored,
// before a reversal turns it round.
struct RefMove {
  std::int64_t date;
  std::string ref_id;
  bool reversal;
  bool written_in;
  std::int64_t created_at;
  std::string id;
  double quantity;
  double unit_cost;
};

// The average fixed by a closed month, which takes effect after that month's last second.
struct RefAnchor {
  std::int64_t end;
  double avg;
};

// The rules as the ledger states them, written out the long way.
std::pair<double, double> reference_replay(std::vector<RefMove> moves, const std::vector<RefAnchor>& anchors) {
  // False sorts before true, so within one date and reference the originals come before reversals,
  // and outbound before inbound. The unique id comes last and leaves no ties.
  std::sort(moves.begin(), moves.end(), [](const RefMove& a, const RefMove& b) {
    return std::tie(a.date, a.ref_id, a.reversal, a.written_in, a.created_at, a.id) <
           std::tie(b.date, b.ref_id, b.reversal, b.written_in, b.created_at, b.id);
  });
  double qty = 0, avg = 0;
  std::size_t next = 0;
  // Takes the anchors that ended before the given date; they must be in ascending order of end. An
  // anchor met while there is no stock is used up without effect, so it can't touch stock that
  // arrives later.
  auto reset_until = [&](std::int64_t date, bool all) {
    while (next < anchors.size() && (all || anchors[next].end < date)) {
      if (qty > 1e-9) avg = anchors[next].avg;
      ++next;
    }
  };
  for (const auto& m : moves) {
    reset_until(m.date, false);
    // A reversal flips both direction and sign. One written as "out" with 5 becomes an inbound -5,
    // so it takes its own cost back out of the average, where a plain outbound 5 would leave the
    // average alone.
    const bool goes_in = m.reversal ? !m.written_in : m.written_in;
    const double q = m.reversal ? -m.quantity : m.quantity;
    if (!goes_in) {
      // Outbound movements leave the average as it is, and the quantity may go below zero.
      qty -= q;
      continue;
    }
    const double value = q * m.unit_cost;
    const double after = qty + q;
    // With nothing in stock, or less than nothing, the incoming cost alone sets the average: from
    // -3, receiving 5 at 20 gives 2 at 20, not a blend.
    if (qty <= 1e-9 && q > 0) {
      avg = value / q;
    } else if (after > 0) {
      // Weighted average: 10 at 100 plus 5 at 130 gives 1650 / 15 = 110. Reversing that receipt
      // gives (1650 - 650) / 10 = 100 again.
      avg = (qty * avg + value) / after;
    } else {
      // When a reversal takes the stock to zero or below, no weighted average can be formed, so
      // the present one is kept in rounded form. Within 1e-6 of a whole number it becomes that
      // number, otherwise it gets four decimals: 12.34567 becomes 12.3457.
      double b = q > 0 ? value / q : avg;
      if (!std::isfinite(b)) {
        b = 0;
      } else if (std::fabs(b - std::round(b)) < 1e-6) {
        b = std::round(b);
      } else {
        b = std::round(b * 10000) / 10000;
      }
      // Negative zero also equals 0, so this turns it into plain zero.
      avg = b == 0 ? 0 : b;
    }
    qty = after;
  }
  // Months closed after the last movement still set the average of what is left. The date is
  // ignored here because all is true.
  reset_until(0, true);
  // Clears the tiny remainder that adding and subtracting fractions can leave.
  if (std::fabs(qty) < 1e-9) qty = 0;
  return {qty, avg};
}

// Zero padding makes text order agree with number order, up to seven digits.
std::string padded(const char* prefix, int n) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%s%07d", prefix, n);
  return buf;
}

TEST(RandomReplay, RecomputationMatchesTheReferenceReplay) {
  // The fixed seed makes a failure repeatable with the same standard library.
  const unsigned seed = 20240607;
  std::mt19937 rng(seed);
  SCOPED_TRACE("seed " + std::to_string(seed));
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };

  const auto wh = stock_test::make_warehouse();
  const std::int64_t year_start = stock_test::vn_time(kYear, 1, 1, 0);
  const std::int64_t year_end = stock_test::vn_time(kYear + 1, 1, 1, 0) - 1;
  auto random_time = [&] { return std::uniform_int_distribution<std::int64_t>(year_start, year_end)(rng); };

  // Closed months 3 and 7; month 5 has snapshots but stays open.
  stock_test::close_month(kYear, 3);
  stock_test::close_month(kYear, 7);
  std::map<int, std::int64_t> month_end;
  for (int m : {3, 5, 7}) month_end[m] = stock_test::vn_time(kYear, m + 1, 1, 0) - 1;

  // Dated documents shared by the sequences.
  std::map<std::string, std::int64_t> purchase_dates, sale_dates;
  for (int i = 0; i < 30; ++i) {
    auto p = padded("RP", i), s = padded("RS", i);
    // Purchase and sale movements take these dates and not their own created_at, so the ledger has
    // to look the document up to order them.
    purchase_dates[p] = random_time();
    sale_dates[s] = random_time();
    stock_test::make_purchase(purchase_dates[p], wh, padded("MH-R", i), p);
    stock_test::make_sale(sale_dates[s], wh, padded("BH-R", i), s);
  }

  const int sequences = 2000;
  std::vector<std::string> products;
  {
    std::vector<std::optional<std::string>> ids, codes;
    for (int i = 0; i < sequences; ++i) {
      products.push_back(stock_test::unique("RNDP"));
      ids.push_back(products.back());
      codes.push_back("C" + products.back());
    }
    pool().query(
        "INSERT INTO products (id, code, name, created_at, updated_at) SELECT i, c, 'x', 0, 0 FROM unnest($1::text[], "
        "$2::text[]) AS t(i, c)",
        {stock_test::pg_array(ids), stock_test::pg_array(codes)});
  }

  struct Sequence {
    std::optional<std::string> lot;
    std::vector<RefMove> moves;
    std::vector<RefAnchor> anchors;
  };
  std::vector<Sequence> seqs(sequences);
  std::vector<stock_test::Move> rows;
  int move_no = 0;
  // Fourteen ids for each sequence are more than the twelve movements it can have. They are
  // shuffled so that id order differs from insertion order and the last tie-break is really
  // tested.
  std::vector<int> id_order(sequences * 14);
  for (std::size_t i = 0; i < id_order.size(); ++i) id_order[i] = static_cast<int>(i);
  std::shuffle(id_order.begin(), id_order.end(), rng);

  for (int s = 0; s < sequences; ++s) {
    auto& seq = seqs[s];
    // About one sequence in five has a lot; the others store NULL.
    if (pick(0, 4) == 0) seq.lot = "L" + std::to_string(pick(1, 3));
    const int n = pick(1, 12);
    const std::int64_t base = random_time();
    for (int k = 0; k < n; ++k) {
      RefMove m;
      std::optional<std::string> ref_type, ref_id;
      // Same created_at now and then, so that the id decides.
      m.created_at = pick(0, 3) == 0 ? base : random_time();
      const int kind = pick(0, 9);
      // Sets the reference together with the date the ledger should find for it. Openings and
      // their reversals sit at 0, before everything else; purchases and sales follow their
      // document; the rest use created_at. That includes a purchase reversal, although its
      // document exists, and the sales in case 8, whose document was never made.
      switch (kind) {
        case 0: ref_type = "opening"; ref_id = padded("OS", pick(0, 3)); m.date = 0; break;
        case 1: {
          auto it = std::next(purchase_dates.begin(), pick(0, 29));
          ref_type = "purchase"; ref_id = it->first; m.date = it->second;
          break;
        }
        case 2: {
          auto it = std::next(sale_dates.begin(), pick(0, 29));
          ref_type = "sale"; ref_id = it->first; m.date = it->second;
          break;
        }
        case 3: ref_type = "consignment_x"; ref_id = padded("CX", pick(0, 3)); m.date = m.created_at; break;
        case 4: m.date = m.created_at; break;
        case 5: ref_type = "purchase_reverse"; ref_id = padded("RP", pick(0, 29)); m.date = m.created_at; break;
        case 6: ref_type = "opening_reverse"; ref_id = padded("OS", pick(0, 3)); m.date = 0; break;
        case 7: ref_type = "transfer_reverse"; ref_id = padded("TR", pick(0, 3)); m.date = m.created_at; break;
        case 8: ref_type = "sale"; ref_id = padded("GONE", pick(0, 3)); m.date = m.created_at; break;
        default: ref_type = "disposal_reverse"; ref_id = padded("DX", pick(0, 3)); m.date = m.created_at; break;
      }
      // A movement with no reference sorts as empty text, ahead of the others on the same date.
      m.ref_id = ref_id.value_or("");
      m.reversal = ref_type && ref_type->ends_with("_reverse");
      m.written_in = pick(0, 9) < 6;
      // About a quarter of the quantities are fractions from 0.01 to 40, to bring out rounding
      // drift; the rest are whole numbers from 1 to 20.
      m.quantity = pick(0, 3) == 0 ? pick(1, 4000) / 100.0 : pick(1, 20);
      m.unit_cost = pick(0, 5) == 0 ? 0 : pick(1, 5000000) / 1000.0;
      m.id = padded("MV", id_order[move_no++]);
      // The database gets the direction and quantity as written. Working out what a reversal means
      // is left to each side on its own, or the comparison would prove nothing.
      rows.push_back({products[s], wh, seq.lot, m.written_in ? "in" : "out", m.quantity, m.unit_cost, ref_type, ref_id,
                      m.created_at, m.id});
      seq.moves.push_back(std::move(m));
    }
    // Ascending months keep the anchors in the order the reference replay needs.
    for (int month : {3, 5, 7}) {
      if (pick(0, 2) != 0) continue;
      const double avg = pick(1, 500000) / 1000.0;
      stock_test::add_snapshot(kYear, month, products[s], wh, seq.lot, 1, avg);
      // The snapshot of open month 5 is stored but gives no anchor, so an engine that used it
      // would show up as a mismatch.
      if (month != 5) seq.anchors.push_back({month_end[month], avg});
    }
  }
  stock_test::add_moves(rows);

  auto tx = pool().begin();
  int mismatches = 0;
  // Stops after five mismatches to keep the output readable.
  for (int s = 0; s < sequences && mismatches < 5; ++s) {
    const auto& seq = seqs[s];
    std::optional<std::string_view> lot;
    if (seq.lot) lot = *seq.lot;
    auto got = recompute_stock_cost(tx, products[s], wh, lot);
    auto [qty, avg] = reference_replay(seq.moves, seq.anchors);
    // The tolerance grows with the value but never falls below 1e-9: an average of 5000 may differ
    // by 5e-6.
    const bool same = std::fabs(got.quantity - qty) <= 1e-9 * std::max(1.0, std::fabs(qty)) &&
                      std::fabs(got.avg_cost - avg) <= 1e-9 * std::max(1.0, std::fabs(avg));
    if (!same) {
      ++mismatches;
      ADD_FAILURE() << "sequence " << s << " (" << seq.moves.size() << " moves): engine " << got.quantity << " @ "
                    << got.avg_cost << ", reference " << qty << " @ " << avg;
    }
  }
  // The guards read the ledger through the SQL order fragments; they must see the same order.
  for (int s = 0; s < 300; ++s) {
    std::optional<std::string_view> lot;
    if (seqs[s].lot) lot = *seqs[s].lot;
    auto rows = ledger_rows(tx, products[s], wh, lot);
    auto entries = load_stock_ledger(tx, {products[s], wh, seqs[s].lot.value_or("")});
    // Stops the test on unequal sizes, since the loop below indexes both lists.
    ASSERT_EQ(rows.size(), entries.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
      SCOPED_TRACE("sequence " + std::to_string(s) + " row " + std::to_string(i));
      EXPECT_EQ(rows[i].date, entries[i].time);
      // Compares signed changes: an outbound row of 5 must appear as a delta of -5.
      EXPECT_EQ(rows[i].inbound ? rows[i].quantity : -rows[i].quantity, entries[i].delta);
    }
  }
  // The rows written are those the replay answered.
  auto stored = tx.exec(
      "SELECT COUNT(*) FROM inventory i JOIN unnest($1::text[]) AS p(id) ON p.id = i.product_id", {[&] {
        std::vector<std::optional<std::string>> v(products.begin(), products.end());
        return stock_test::pg_array(v);
      }()});
  // Read before the commit, in the transaction that wrote the rows. One row is expected for each
  // product, so the count also falls short if the first loop stopped early.
  EXPECT_EQ(stored[0].i64(0), sequences);
  tx.commit();
}

}  // namespace
}  // namespace korvani::stock
