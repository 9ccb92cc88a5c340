// The negative-cash guards and the choice of the payment account, on the real database.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "api/api_support.h"
#include "server/cash/accounts.h"
#include "server/cash/guards.h"
#include "server/db/pool.h"
#include "server/error.h"

namespace korvani::test {
namespace {

db::Pool& cash_pool() { return *live().pool(); }

// On an existing id only the opening balance and type are reset; is_active, created_at and the
// name keep their first values. The name is "Quỹ " plus the id, and the expected messages below
// spell it out.
void account(const std::string& id, const std::string& type, double opening, bool active = true, std::int64_t created = 0) {
  cash_pool().query("INSERT INTO accounts (id, code, name, type, opening_balance, is_active, created_at, updated_at) "
                    "VALUES ($1, $1, $2, $3, $4, $5, $6, 0) ON CONFLICT (id) DO UPDATE SET opening_balance = $4, type = $3",
                    {id, "Quỹ " + id, type, opening, active, created});
}

// Deleting first lets one call replace, create or remove a setting. Passing nullopt leaves no row,
// which is how the tests reach the default behaviour.
void set_flag(const std::string& key, const std::optional<std::string>& value) {
  cash_pool().query("DELETE FROM app_config WHERE key = $1", {key});
  if (value) cash_pool().query("INSERT INTO app_config (key, value, updated_at) VALUES ($1, $2, 0)", {key, *value});
}

struct Outcome {
  std::string kind;  // "pass", "bad", "confirm", "missing"
  std::string text;
};

// Runs the guard in a transaction that is not committed and turns its result into a comparable
// value. An AppError kind without a case of its own becomes "other", so it shows up as a mismatch;
// exceptions of other types pass through to gtest.
Outcome outcome_of(const std::function<void(db::Tx&)>& f) {
  auto tx = cash_pool().begin();
  try {
    f(tx);
    return {"pass", ""};
  } catch (const AppError& e) {
    switch (e.kind()) {
      case AppError::Kind::BadRequest: return {"bad", e.message()};
      case AppError::Kind::NeedsConfirm: EXPECT_EQ(e.code(), "negative_balance"); return {"confirm", e.message()};
      case AppError::Kind::NotFound: return {"missing", e.message()};
      default: return {"other", e.message()};
    }
  }
}

TEST(NegativeCash, CashFundsStopAtZeroOthersAskFirst) {
  set_flag("block_negative_cash", std::nullopt);
  account("g_cash", "cash", 300000);
  account("g_bank", "bank", 100);
  account("g_neg", "cash", -1000);
  struct Case {
    std::string name, account;
    double amount;
    bool confirmed;
    Outcome expected;
  };
  // The first two rows fix the cut-off: 0.01 passes even for an unknown account, 0.02 needs a real
  // one. A shortfall of 0.4 is tolerated. 300,000 - 500,000 leaves -200,000, which a confirmation
  // cannot override. The fund g_neg is cash as well, but since it starts below zero it asks for
  // confirmation instead of refusing.
  const Case cases[] = {
      {"tiny amounts are never checked", "no-such-account", 0.01, false, {"pass", ""}},
      {"a missing account", "no-such-account", 0.02, false, {"missing", "Tài khoản quỹ không tồn tại"}},
      {"within the fund", "g_cash", 300000.4, false, {"pass", ""}},
      {"past the fund", "g_cash", 500000, false,
       {"bad", "Quỹ tiền mặt 'Quỹ g_cash' chỉ còn 300.000 ₫ — thao tác này làm quỹ giảm 500.000 ₫ và âm -200.000 ₫. Không được chi vượt quỹ tiền mặt."}},
      {"a confirmation does not lift the cash rule", "g_cash", 500000, true,
       {"bad", "Quỹ tiền mặt 'Quỹ g_cash' chỉ còn 300.000 ₫ — thao tác này làm quỹ giảm 500.000 ₫ và âm -200.000 ₫. Không được chi vượt quỹ tiền mặt."}},
      {"a bank account asks", "g_bank", 1000, false,
       {"confirm", "Cần xác nhận: Tài khoản 'Quỹ g_bank' còn 100 ₫ — thao tác này làm giảm 1.000 ₫, sẽ âm -900 ₫ (thấu chi). Vẫn lưu?"}},
      {"a bank account, confirmed", "g_bank", 1000, true, {"pass", ""}},
      {"an account already negative asks", "g_neg", 10, false,
       {"confirm", "Cần xác nhận: Quỹ 'Quỹ g_neg' đang âm -1.000 ₫, sau phiếu này còn -1.010 ₫ — kiểm tra số dư đầu quỹ (Danh mục → Tài khoản). Vẫn lưu?"}},
      {"already negative, confirmed", "g_neg", 10, true, {"pass", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = outcome_of([&](db::Tx& tx) { cash::check_negative_cash(tx, c.account, c.amount, c.confirmed); });
    EXPECT_EQ(got.kind, c.expected.kind);
    EXPECT_EQ(got.text, c.expected.text);
  }
  set_flag("block_negative_cash", "false");
  // With the guard switched off, even a billion from a fund of 300,000 passes without
  // confirmation.
  EXPECT_EQ(outcome_of([](db::Tx& tx) { cash::check_negative_cash(tx, "g_cash", 1e9, false); }).kind, "pass");
  set_flag("block_negative_cash", "  ");  // blank: the guard stays on
  EXPECT_EQ(outcome_of([](db::Tx& tx) { cash::check_negative_cash(tx, "g_cash", 1e9, false); }).kind, "bad");
  // Later tests rely on the guard's default, so the setting must not stay behind.
  set_flag("block_negative_cash", std::nullopt);
}

// Changes are signed, negative for money leaving the account, and are summed per account before
// judging, so an edit that returns as much as it takes is not refused.
TEST(NegativeCash, EditsAreJudgedByTheirNetChangePerAccount) {
  account("d_a", "cash", 100);
  account("d_b", "cash", 100);
  using Changes = std::vector<std::pair<std::optional<std::string>, double>>;
  // The ids are trimmed before they are grouped: both entries belong to d_a and add up to zero.
  // Judged one by one, -500 against a fund of 100 would fail.
  EXPECT_EQ(outcome_of([](db::Tx& tx) { cash::check_negative_cash_deltas(tx, Changes{{"d_a", -500}, {" d_a ", 500}}, false); }).kind,
            "pass");
  // Entries with a null or blank account are skipped rather than reported as missing.
  EXPECT_EQ(outcome_of([](db::Tx& tx) { cash::check_negative_cash_deltas(tx, Changes{{std::nullopt, -500}, {"  ", -500}}, false); }).kind,
            "pass");
  // Both would fail: the first in byte order answers.
  auto got = outcome_of([](db::Tx& tx) { cash::check_negative_cash_deltas(tx, Changes{{"d_b", -500}, {"d_a", -300}}, false); });
  // d_b is listed first, yet d_a is named, so the answer does not depend on the order in which the
  // caller lists the changes.
  EXPECT_EQ(got.kind, "bad");
  EXPECT_NE(got.text.find("'Quỹ d_a'"), std::string::npos) << got.text;
}

TEST(NegativeCash, ALockTakenTwiceInOneTransactionDoesNotBlock) {
  auto tx = cash_pool().begin();
  // The list mixes duplicates, padding and a blank entry, and no account x1 or x2 is created here.
  // The call after it asks for x1 again in the same transaction; a lock that was not re-entrant
  // would hang there and SUCCEED would not be reached.
  cash::lock_money_accounts(tx, {"x2", " x1 ", "x2", "", "x1"});
  cash::lock_money_account(tx, "x1");
  SUCCEED();
}

// Twenty payments of 100 compete for 1000, so exactly ten can fit: 10 × 100 = 1000.
TEST(NegativeCash, ConcurrentPaymentsNeverDriveACashFundBelowZero) {
  account("race", "cash", 1000);
  std::atomic<int> paid{0}, refused{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 20; ++i) {
    threads.emplace_back([&, i] {
      try {
        auto tx = cash_pool().begin();
        // The check and the insert must share one transaction. If the check let another thread
        // read the balance before this one commits, several could see the same last 100 and more
        // than ten would pay.
        cash::check_negative_cash(tx, "race", 100, false);
        tx.exec("INSERT INTO payments (id, payment_no, payment_date, account_id, amount, payment_type, created_at) "
                "VALUES ($1, $1, 0, 'race', 100, 'expense', 0)",
                {"race-pc-" + std::to_string(i)});
        tx.commit();
        ++paid;
      } catch (const AppError&) {
        // Only AppError counts as a refusal. Any other exception would leave the thread function
        // and end the whole process through std::terminate.
        ++refused;
      }
    });
  }
  // The threads use the counters by reference, so all must finish before the totals are read and
  // the locals go out of scope.
  for (auto& t : threads) t.join();
  EXPECT_EQ(paid, 10);
  EXPECT_EQ(refused, 10);
  EXPECT_NEAR(cash::account_balance(cash_pool(), "race", 1000), 0, 1e-9);
}

TEST(PaymentAccount, TheGivenActiveAccountOrTheOldestCashFund) {
  // Both decoys are older than r_cash: one is a bank account, the other an inactive cash fund. A
  // choice by age alone would pick one of them.
  account("r_old_bank", "bank", 0, true, 1);
  account("r_cash", "cash", 0, true, 5);
  account("r_off", "cash", 0, false, 0);
  set_flag("require_payment_account", std::nullopt);
  auto resolve = [](std::optional<std::string> id) {
    auto tx = cash_pool().begin();
    return cash::resolve_payment_account(tx, id);
  };
  // Surrounding spaces are trimmed, and the bare id is returned.
  EXPECT_EQ(resolve(std::string(" r_cash ")), "r_cash");
  try {
    resolve(std::string("r_off"));
    FAIL();
  } catch (const AppError& e) {
    EXPECT_EQ(e.message(), "Tài khoản quỹ không tồn tại hoặc đã ngừng dùng");
  }
  try {
    // A blank id counts as no choice, which is an error while the setting is at its default.
    resolve(std::string("  "));
    FAIL();
  } catch (const AppError& e) {
    EXPECT_EQ(e.message(),
              "Có nhập số tiền đã thanh toán thì phải chọn tài khoản (tiền mặt hay ngân hàng) — vui lòng chọn tài khoản.");
  }
  set_flag("require_payment_account", "false");
  auto chosen = resolve(std::nullopt);
  // Cash accounts from other tests share this database, so the expected fund is queried instead of
  // being assumed to be r_cash.
  auto oldest_cash = cash_pool().query("SELECT id FROM accounts WHERE is_active AND type = 'cash' ORDER BY created_at LIMIT 1")[0].str(0);
  EXPECT_EQ(chosen, oldest_cash);
  set_flag("require_payment_account", std::nullopt);
}

}  // namespace
}  // namespace korvani::test
