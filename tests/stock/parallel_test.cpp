// Concurrent writers on the same keys queue on the advisory locks.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "server/error.h"
#include "server/stock/keys.h"
#include "server/stock/ledger.h"
#include "stock_env.h"

namespace korvani::stock {
namespace {

// Each writer is a stock document: locks its pairs (given in its own line order), writes one
// movement per pair and recomputes. A bulk pass recomputes the same keys meanwhile.
void run_writers(const std::vector<std::string>& products, const std::string& wh, int writers, int rounds) {
  using namespace std::chrono_literals;
  // Six writers give eight connections: one for each writer, one for the bulk pass and one over.
  // No thread then has to wait for a connection while another holds the locks it needs.
  auto pool = stock_test::live().open_pool(writers + 2, 60s);
  std::atomic<int> failures{0};
  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  for (int w = 0; w < writers; ++w) {
    threads.emplace_back([&, w] {
      for (int r = 0; r < rounds; ++r) {
        try {
          auto tx = pool->begin();
          // Each writer starts its lines at another product: with three products, writer 1 gives
          // 1, 2, 0. Locks taken in plain line order could then deadlock.
          std::vector<LineRow> lines;
          for (std::size_t i = 0; i < products.size(); ++i)
            lines.push_back({products[(i + w) % products.size()], wh, {}});
          // The locks come before the movements are written, so that no other writer can recompute
          // the same pairs between this insert and the commit.
          lock_stock_keys(tx, collect_stock_keys(lines, wh));
          std::vector<stock_test::Move> moves;
          KeySet keys;
          for (const auto& p : products) {
            moves.push_back({p, wh, {}, "in", 1, 100.0 + w, {}, {}, 1000 + r});
            keys.insert({p, wh, ""});
          }
          stock_test::add_moves(tx, moves);
          recompute_stock_cost_for_keys(tx, keys);
          tx.commit();
        } catch (const std::exception& e) {
          ++failures;
          ADD_FAILURE() << "writer " << w << ": " << e.what();
        }
      }
    });
  }
  std::thread bulk([&] {
    KeySet keys;
    for (const auto& p : products) keys.insert({p, wh, ""});
    // Recomputes back to back for as long as the writers run, to overlap with as many of their
    // transactions as it can.
    while (!done) {
      try {
        auto tx = pool->begin();
        recompute_stock_cost_locked(tx, keys);
        tx.commit();
      } catch (const std::exception& e) {
        ++failures;
        ADD_FAILURE() << "bulk: " << e.what();
        return;
      }
    }
  });
  for (auto& t : threads) t.join();
  // Set only after the writers have joined, so the bulk pass covers their whole run, and before
  // joining the bulk thread, which would otherwise never end.
  done = true;
  bulk.join();
  EXPECT_EQ(failures.load(), 0);
}

class Parallel : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override { stock_test::set_config("cost_scope", GetParam()); }
  // The setting lives in the database shared with other tests, so it is put back to "warehouse".
  void TearDown() override { stock_test::set_config("cost_scope", "warehouse"); }
};

TEST_P(Parallel, NoLostUpdateAndNoDeadlock) {
  const auto wh = stock_test::make_warehouse();
  const std::vector<std::string> products = {stock_test::make_product(), stock_test::make_product(),
                                             stock_test::make_product()};
  const int writers = 6, rounds = 12;
  run_writers(products, wh, writers, rounds);
  // Without a recomputation after the fact, every stored row already counts every movement.
  double expected_value = 0;
  // 12 rounds times (100 + ... + 105) is 7380. Over 72 units that makes an average of 102.5,
  // whatever order the writers ran in, because all movements are inbound.
  for (int w = 0; w < writers; ++w) expected_value += rounds * (100.0 + w);
  for (const auto& p : products) {
    SCOPED_TRACE(p);
    auto row = stock_test::inventory_row(p, wh);
    ASSERT_TRUE(row);
    EXPECT_DOUBLE_EQ(row->quantity, writers * rounds);
    EXPECT_NEAR(row->avg_cost, expected_value / (writers * rounds), 1e-9);
  }
}

INSTANTIATE_TEST_SUITE_P(Scopes, Parallel, ::testing::Values("warehouse", "company"));

}  // namespace
}  // namespace korvani::stock
