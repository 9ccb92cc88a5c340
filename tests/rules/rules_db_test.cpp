// Numbering, closed months, edit versions and the daily lock on the real database, run in
// transactions the way the document handlers run them.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <set>
#include <thread>

#include "server/db/pool.h"
#include "server/error.h"
#include "server/ids.h"
#include "server/rules/daily_lock.h"
#include "server/rules/numbering.h"
#include "server/rules/period_lock.h"
#include "server/time.h"
#include "support/server_process.h"

using namespace std::chrono_literals;

namespace korvani::rules {
namespace {

// Runs for its side effect while the program initialises its globals, before the tests start; the
// value itself is not read.
[[maybe_unused]] const bool server_shared = test::share_live_server();

// The tests work on one shared database and leave their nettings and counters behind. The
// numbering, version and daily lock tests therefore use years of their own for document numbers,
// and a new test needs an unused month too.
db::Pool& pool() { return *test::shared_live_server().pool(); }

// A debt netting stored by other means (imported or restored data).
std::string store_netting(const std::string& no, std::int64_t date = 1736000000,
                          std::optional<std::int64_t> updated_at = std::nullopt, std::int64_t created_at = 100) {
  // Writes only the netting row and leaves doc_counters alone, which lets a test hold numbers in
  // the table that the counter has never seen.
  auto id = new_ulid();
  pool().query(
      "INSERT INTO debt_nettings (id, netting_no, netting_date, entity_id, receivable_amount, payable_amount, "
      "netted_amount, created_at, updated_at) VALUES ($1, $2, $3, 'x', 0, 0, 0, $4, $5)",
      {id, no, date, created_at, updated_at});
  return id;
}

// Draws a number in a transaction of its own. The commit is what makes the counter's step last;
// without it the next draw would return the same number.
std::string draw(std::string_view prefix, int year, unsigned month) {
  auto tx = pool().begin();
  auto no = next_document_number(tx, prefix, "debt_nettings", "netting_no", year, month);
  tx.commit();
  return no;
}

// The new id doubles as the username, so several users with the same role can be stored.
std::string user(const std::string& role) {
  auto id = new_ulid();
  pool().query(
      "INSERT INTO local_users (id, username, password_hash, full_name, role, created_at) VALUES ($1, $1, 'x', $2, $3, 0)",
      {id, "Người " + role, role});
  return id;
}

// The AppError that `f` throws, or a failure.
template <class F>
AppError refusal(F&& f) {
  // Only AppError is caught; another exception passes through and fails the test. ADD_FAILURE does
  // not stop the caller, so a placeholder error is returned for it to look at.
  try {
    f();
  } catch (const AppError& e) {
    return e;
  }
  ADD_FAILURE() << "no refusal";
  return AppError::bad_request("<none>");
}

// The counter belongs to the prefix and month together, so February starts again at 1 and DCN does
// not continue DTR although both number the same table.
TEST(Numbering, CountsPerPrefixAndMonthFromOne) {
  EXPECT_EQ(draw("DTR", 2031, 1), "DTR-203101-0001");
  EXPECT_EQ(draw("DTR", 2031, 1), "DTR-203101-0002");
  EXPECT_EQ(draw("DCN", 2031, 1), "DCN-203101-0001");  // same table, its own counter
  EXPECT_EQ(draw("DTR", 2031, 2), "DTR-203102-0001");
}

TEST(Numbering, ANewMonthIsSeededOnlyFromAllDigitNumbers) {
  // In DTR-203203 the largest usable number is 12, so the draw gives 13. Numbers with letters,
  // with no digits or too large for 64 bits are passed over, and so is the 64-bit maximum, which
  // leaves no next number. The 0500 and 0300 belong to another month and another prefix.
  for (auto no : {"DTR-203203-0007", "DTR-203203-0012", "DTR-203203-A1", "DTR-203203-99999999999999999999999999",
                  "DTR-203203-9223372036854775807", "DTR-203203-12x", "DTR-203203-", "DTR-203203-000000000000000000000000011",
                  "DTR-203204-0500", "DCN-203203-0300"})
    store_netting(no);
  EXPECT_EQ(draw("DTR", 2032, 3), "DTR-203203-0013");
  // From now on the counter decides, whatever the table holds.
  store_netting("DTR-203203-0050");
  // The stored 0050 is ignored because the first draw created the counter, which now stands at 13.
  EXPECT_EQ(draw("DTR", 2032, 3), "DTR-203203-0014");

  // A month holding only a renamed number starts at one instead of failing.
  store_netting("DTR-203205-A1");
  EXPECT_EQ(draw("DTR", 2032, 5), "DTR-203205-0001");
  // The largest value that leaves room for the next one is still read.
  store_netting("DTR-203206-9223372036854775806");
  EXPECT_EQ(draw("DTR", 2032, 6), "DTR-203206-9223372036854775807");
}

TEST(Numbering, GoesPastFourDigits) {
  // The counter row holds the last number given, so 9999 leads to 10000, and the four-digit
  // padding does not cut it.
  pool().query("INSERT INTO doc_counters (scope, n) VALUES ('DTR-203301', 9999)");
  EXPECT_EQ(draw("DTR", 2033, 1), "DTR-203301-10000");
}

// The counter's step is part of the document's transaction. Leaving the block without a commit
// rolls both back, so a refused document leaves no gap and the next one gets 0001 again.
TEST(Numbering, ARolledBackDocumentGivesItsNumberBack) {
  {
    auto tx = pool().begin();
    EXPECT_EQ(next_document_number(tx, "DTR", "debt_nettings", "netting_no", 2034, 7), "DTR-203407-0001");
    // the document is refused: no commit
  }
  EXPECT_EQ(draw("DTR", 2034, 7), "DTR-203407-0001");
}

// Twelve threads create 15 documents each in the same scope, 180 in all. Number and document are
// written in one transaction, so a shared number would fail on insert and be counted as a failure.
TEST(Numbering, ConcurrentCreatorsNeverShareANumber) {
  constexpr int kThreads = 12, kEach = 15;
  auto shared = test::shared_live_server().open_pool(kThreads, 120s);
  std::vector<std::string> numbers[kThreads];
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The index is captured by value because the loop goes on changing it. Each thread appends
    // only to its own list, which therefore needs no mutex; the failure count is shared and so is
    // atomic.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        try {
          auto tx = shared->begin();
          auto no = next_document_number(tx, "DTR", "debt_nettings", "netting_no", 2035, 3);
          // The number column is unique: a second holder would fail here.
          tx.exec("INSERT INTO debt_nettings (id, netting_no, netting_date, entity_id, receivable_amount, "
                  "payable_amount, netted_amount, created_at) VALUES ($1, $2, 0, 'x', 0, 0, 0, 0)",
                  {new_ulid(), no});
          tx.commit();
          // Recorded after the commit, so a number whose transaction failed is not counted as
          // given out.
          numbers[t].push_back(no);
        } catch (...) {
          // An exception that left the thread function would end the whole program, so it is
          // counted here and checked after the join.
          ++failures;
        }
      }
    });
  }
  // The lists may be read only once every thread has finished.
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  std::set<std::string> all;
  for (const auto& list : numbers) all.insert(list.begin(), list.end());
  // 180 distinct numbers with 0001 as the lowest and 0180 as the highest mean that none was shared
  // and none skipped. Text order equals number order here because all have four digits.
  ASSERT_EQ(all.size(), static_cast<std::size_t>(kThreads * kEach));
  EXPECT_EQ(*all.begin(), "DTR-203503-0001");
  EXPECT_EQ(*all.rbegin(), format_document_number("DTR-203503", kThreads * kEach));
}

// BH does not belong to debt_nettings, and XX is no series at all. Both are mistakes in the
// calling code and not in the user's input, hence Internal instead of BadRequest.
TEST(Numbering, ASeriesMustMatchItsTable) {
  auto tx = pool().begin();
  EXPECT_EQ(refusal([&] { next_document_number(tx, "BH", "debt_nettings", "netting_no", 2025, 1); }).kind(),
            AppError::Kind::Internal);
  EXPECT_EQ(refusal([&] { next_document_number(tx, "XX", "debt_nettings", "netting_no", 2025, 1); }).kind(),
            AppError::Kind::Internal);
}

// The month is taken at UTC+07:00, so March 2025 runs from 28 February 17:00 UTC up to 31 March
// 17:00 UTC, end excluded. The cases sit on both sides of these edges.
TEST(PeriodLock, RefusesDatesInAClosedBusinessMonth) {
  // Closes March and January 2025; February and April stay open, so neighbouring dates must pass.
  pool().query("INSERT INTO period_locks (id, period_year, period_month, locked_at) VALUES ('p1', 2025, 3, 1), "
               "('p2', 2025, 1, 1)");
  const std::string closed_march =
      "Kỳ 03/2025 đã khoá sổ — không tạo/sửa/xoá được chứng từ có ngày trong kỳ này. Vào Hệ thống › Khoá sổ để mở "
      "khoá kỳ (chỉ admin/chủ cửa hàng).";
  struct Case {
    const char* name;
    std::int64_t date;
    std::string error;  // empty: passes
  };
  const Case cases[] = {
      {"2025-03-31 20:00 UTC is April locally", 1743451200, ""},
      {"2025-03-31 16:59:59 UTC is still March", 1743440399, closed_march},
      {"2025-02-28 17:00 UTC is 1 March locally", 1740762000, closed_march},
      {"2025-02-28 16:59:59 UTC is February", 1740761999, ""},
      {"January pads the month", 1736000000,
       "Kỳ 01/2025 đã khoá sổ — không tạo/sửa/xoá được chứng từ có ngày trong kỳ này. Vào Hệ thống › Khoá sổ để mở "
       "khoá kỳ (chỉ admin/chủ cửa hàng)."},
      {"a date out of range", std::numeric_limits<std::int64_t>::max(), "Ngày chứng từ không hợp lệ"},
  };
  // Each case runs in a new transaction. A date too large for the calendar is refused with a
  // message of its own, as it belongs to no month that could be closed.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      auto tx = pool().begin();
      if (c.error.empty()) {
        EXPECT_NO_THROW(check_period_lock(tx, c.date));
      } else {
        auto e = refusal([&] { check_period_lock(tx, c.date); });
        EXPECT_EQ(e.kind(), AppError::Kind::BadRequest);
        EXPECT_EQ(e.message(), c.error);
      }
    }
    EXPECT_NO_THROW(check_period_lock(pool(), 1743451200));  // on the pool as well
  }
}

// The client sends back the stamp it loaded. It is compared with updated_at, or with created_at
// while the document has never been updated. For the second netting 900 passes, and 500 is refused
// even though it equals created_at. Sending no stamp skips the comparison but still locks the row.
TEST(DocVersion, RefusesAStaleEditAndLocksTheRow) {
  auto never_updated = store_netting("DTR-203601-0001", 0, std::nullopt, 500);
  auto updated = store_netting("DTR-203601-0002", 0, 900, 500);
  struct Case {
    const char* name;
    std::string id;
    std::optional<std::int64_t> expected;
    AppError::Kind kind;  // Internal: passes
    std::string error;
  };
  const Case cases[] = {
      {"created_at stands in for a missing updated_at", never_updated, 500, AppError::Kind::Internal, ""},
      {"matching stamp", updated, 900, AppError::Kind::Internal, ""},
      {"no stamp sent", updated, std::nullopt, AppError::Kind::Internal, ""},
      {"stale stamp", updated, 500, AppError::Kind::Conflict,
       "Phiếu DTR-203601-0002 đã được người khác sửa — tải lại phiếu rồi sửa lại."},
      {"deleted document", "gone", 1, AppError::Kind::NotFound,
       "Phiếu đối trừ không còn (có thể vừa bị người khác xoá) — tải lại danh sách."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto tx = pool().begin();
    if (c.error.empty()) {
      check_doc_version(tx, "debt_nettings", "netting_no", c.id, c.expected, "Phiếu đối trừ");
      // The row stays locked for the rest of the edit: a second session, on purpose, that only
      // tries it.
      db::AllowSecondAcquisition on_purpose;
      // The first transaction is still open on this thread, so a plain lock request would wait for
      // ever. NOWAIT turns the wait into an immediate error, which proves that the row is held.
      auto other = pool().begin();
      EXPECT_THROW(other.exec("SELECT id FROM debt_nettings WHERE id = $1 FOR UPDATE NOWAIT", {c.id}), std::exception);
    } else {
      auto e = refusal([&] { check_doc_version(tx, "debt_nettings", "netting_no", c.id, c.expected, "Phiếu đối trừ"); });
      EXPECT_EQ(e.kind(), c.kind);
      EXPECT_EQ(e.message(), c.error);
    }
  }
  auto tx = pool().begin();
  // The table is checked before the row: local_users is not a document table, so the answer is
  // Internal and not NotFound for the unknown id.
  EXPECT_EQ(refusal([&] { check_doc_version(tx, "local_users", "username", "x", std::nullopt, "x"); }).kind(),
            AppError::Kind::Internal);
}

// ---- daily lock ----

void set_setting(const std::string& key, std::optional<std::string> value) {
  // No value removes the row, which is how a case tests a setting that was never stored, as
  // opposed to one stored with an unreadable text.
  if (!value) {
    pool().query("DELETE FROM app_config WHERE key = $1", {key});
    return;
  }
  pool().query("INSERT INTO app_config (key, value, updated_at) VALUES ($1, $2, 0) "
               "ON CONFLICT (key) DO UPDATE SET value = EXCLUDED.value",
               {key, *value});
}

// Stores a request that is already approved, without going through the approval itself. used_at
// stays null until the lock check first relies on the grant.
std::string approve(const std::string& staff, const std::string& type, const std::string& voucher,
                    std::int64_t approved_at, std::int64_t unlock_until) {
  auto id = new_ulid();
  pool().query(
      "INSERT INTO daily_unlock_requests (id, requested_by, target_date, voucher_type, voucher_id, status, "
      "approved_at, unlock_until, created_at) VALUES ($1, $2, 0, $3, $4, 'approved', $5, $6, 0)",
      {id, staff, type, voucher, approved_at, unlock_until});
  return id;
}

// Expects the request to exist, since row 0 is read unchecked. An empty result means the grant has
// not been used.
std::optional<std::int64_t> used_at(const std::string& request) {
  return pool().query("SELECT used_at FROM daily_unlock_requests WHERE id = $1", {request})[0].opt_i64(0);
}

// 10:00 on 1 April 2025 at UTC+07:00; its day starts at `kDay`.
constexpr std::int64_t kDay = 1743440400;
constexpr std::int64_t kVoucherDate = kDay + 10 * 3600;
// 17:00 on the voucher's day, the first second at which the default hour locks it.
constexpr std::int64_t kFive = kDay + 17 * 3600;

// Shown when the id is not found in the voucher type's table, so the user is creating a document.
// The other text is for a stored voucher and points to the unlock request.
const std::string kNewText =
    "Ngày 01/04/2025 đã khoá sổ lúc 17:00 — không tạo được chứng từ mới cho ngày này. Liên hệ admin.";
const std::string kExistingText =
    "Ngày 01/04/2025 đã khoá sổ lúc 17:00 — phiếu này không sửa/xoá được. Vào Hệ thống › Khoá ca / ngày → Yêu "
    "cầu mở khoá cho phiếu này, đợi admin duyệt.";

// Switches the lock on before each test and removes both settings afterwards, even when an
// assertion failed, so tests sharing the database do not inherit a lock.
class DailyLock : public ::testing::Test {
 protected:
  void SetUp() override {
    set_setting("ap_dung_khoa_theo_ngay", "true");
    set_setting("gio_khoa_so_theo_ngay", "17:00");
  }
  void TearDown() override {
    set_setting("ap_dung_khoa_theo_ngay", std::nullopt);
    set_setting("gio_khoa_so_theo_ngay", std::nullopt);
  }
  // "" when the check passes, else the refusal text.
  std::string check(const std::string& who, const std::string& type, const std::string& id, std::int64_t date,
                    std::int64_t now) {
    auto tx = pool().begin();
    try {
      check_daily_lock_at(tx, who, type, id, date, now);
      // A passing check must be committed, because it may have stamped the grant it used. On a
      // refusal the transaction is dropped uncommitted.
      tx.commit();
      return "";
    } catch (const AppError& e) {
      EXPECT_EQ(e.kind(), AppError::Kind::BadRequest);
      return e.message();
    }
  }
};

// The lock moment is the voucher's own day plus the lock hour, and staff are refused from that
// second on. Yesterday's voucher is thus locked at one minute past midnight, while tomorrow's
// still passes at 18:00. Owner and admin are spared by their role; a user who is not found is
// treated as staff.
TEST_F(DailyLock, StaffAreRefusedFromTheLockHourOnAndOwnerAndAdminNever) {
  const auto staff = user("nhanvien"), owner = user("owner"), admin = user("admin");
  const auto existing = store_netting("DTR-203701-0001", kVoucherDate);
  const std::string no_user = "nobody";
  struct Case {
    const char* name;
    std::optional<std::string> flag, hour;
    std::string who, type, id;
    std::int64_t date, now;
    std::string error;
  };
  // The id "new" matches no stored netting. Only the exact text "true" switches the lock on: "1",
  // "TRUE" and "yes" leave it off. An unreadable hour locks at 17:00, yet the message shows the
  // stored text. A date without a calendar day leaves a blank in the message.
  const Case cases[] = {
      {"before the lock", "true", "17:00", staff, "netting", "new", kVoucherDate, kFive - 1, ""},
      {"at the lock, new voucher", "true", "17:00", staff, "netting", "new", kVoucherDate, kFive, kNewText},
      {"at the lock, stored voucher", "true", "17:00", staff, "netting", existing, kVoucherDate, kFive, kExistingText},
      {"type without a table counts as stored", "true", "17:00", staff, "opening_stock", "new", kVoucherDate, kFive,
       kExistingText},
      {"unknown user is not spared", "true", "17:00", no_user, "netting", "new", kVoucherDate, kFive, kNewText},
      {"yesterday's voucher, early today", "true", "17:00", staff, "netting", "new", kVoucherDate - 86400, kDay + 60,
       "Ngày 31/03/2025 đã khoá sổ lúc 17:00 — không tạo được chứng từ mới cho ngày này. Liên hệ admin."},
      {"tomorrow's voucher", "true", "17:00", staff, "netting", "new", kVoucherDate + 86400, kFive + 3600, ""},
      {"owner", "true", "17:00", owner, "netting", existing, kVoucherDate - 86400 * 30, kFive, ""},
      {"admin", "true", "17:00", admin, "netting", existing, kVoucherDate - 86400 * 30, kFive, ""},
      {"flag off", std::nullopt, "17:00", staff, "netting", "new", kVoucherDate, kFive, ""},
      {"flag stored as 1", "1", "17:00", staff, "netting", "new", kVoucherDate, kFive, ""},
      {"flag stored as TRUE", "TRUE", "17:00", staff, "netting", "new", kVoucherDate, kFive, ""},
      {"flag stored as yes", "yes", "17:00", staff, "netting", "new", kVoucherDate, kFive, ""},
      {"one-digit hour, before", "true", "8:30", staff, "netting", "new", kVoucherDate, kDay + 8 * 3600 + 1799, ""},
      {"one-digit hour, at", "true", "8:30", staff, "netting", "new", kVoucherDate, kDay + 8 * 3600 + 1800,
       "Ngày 01/04/2025 đã khoá sổ lúc 8:30 — không tạo được chứng từ mới cho ngày này. Liên hệ admin."},
      {"unreadable hour locks at 17:00", "true", "abc", staff, "netting", "new", kVoucherDate, kFive - 1, ""},
      {"unreadable hour shows as stored", "true", "abc", staff, "netting", "new", kVoucherDate, kFive,
       "Ngày 01/04/2025 đã khoá sổ lúc abc — không tạo được chứng từ mới cho ngày này. Liên hệ admin."},
      {"missing hour is 17:00", "true", std::nullopt, staff, "netting", "new", kVoucherDate, kFive, kNewText},
      {"18:00 UTC on 31 March is 1 April", "true", "17:00", staff, "netting", "new", 1743444000, kFive, kNewText},
      {"a voucher at the end of time never locks", "true", "17:00", staff, "netting", "new",
       std::numeric_limits<std::int64_t>::max(), kFive, ""},
      {"a voucher at the start of time has no day to show", "true", "17:00", staff, "netting", "new",
       std::numeric_limits<std::int64_t>::min(), kFive,
       "Ngày  đã khoá sổ lúc 17:00 — không tạo được chứng từ mới cho ngày này. Liên hệ admin."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both settings are rewritten for each case, so nothing carries over from the case before.
    set_setting("ap_dung_khoa_theo_ngay", c.flag);
    set_setting("gio_khoa_so_theo_ngay", c.hour);
    EXPECT_EQ(check(c.who, c.type, c.id, c.date, c.now), c.error);
  }
}

// A grant counts for its requester, voucher type and voucher id together, and only while
// unlock_until is later than now. The time used lies ten minutes past the lock, so a check can
// pass only through a grant.
TEST_F(DailyLock, AnApprovedUnlockOpensOneVoucherForOneUserUntilItEnds) {
  const auto staff = user("nhanvien"), other = user("nhanvien");
  const auto a = store_netting("DTR-203702-0001", kVoucherDate);
  const auto b = store_netting("DTR-203702-0002", kVoucherDate);
  const std::int64_t now = kFive + 600;
  // Two grants cover the same voucher. The one approved last is used and stamped, and the older
  // one stays unused.
  const auto older = approve(staff, "netting", a, now - 200, now + 3600);
  const auto latest = approve(staff, "netting", a, now - 100, now + 3600);
  const auto expired = approve(staff, "netting", b, now - 100, now);  // ends exactly now
  approve(staff, "sale", b, now - 100, now + 3600);                  // another type, same id

  EXPECT_EQ(check(staff, "netting", a, kVoucherDate, now), "");
  EXPECT_EQ(used_at(latest), now);
  EXPECT_EQ(used_at(older), std::nullopt);
  // Further changes within the grant keep the first use.
  EXPECT_EQ(check(staff, "netting", a, kVoucherDate, now + 60), "");
  // The second check came 60 seconds later, but the stamp still shows the first use.
  EXPECT_EQ(used_at(latest), now);

  // The grant was given to another user, so this one is still refused.
  EXPECT_EQ(check(other, "netting", a, kVoucherDate, now), kExistingText);
  // Neither grant for this voucher helps: one has just ended and the other is for a different
  // type. The refusal must leave the ended one unstamped.
  EXPECT_EQ(check(staff, "netting", b, kVoucherDate, now), kExistingText);
  EXPECT_EQ(used_at(expired), std::nullopt);
  // Exactly at unlock_until the grant is over, since the end is not included.
  EXPECT_EQ(check(staff, "netting", a, kVoucherDate, now + 3600), kExistingText);

  // A change refused later in its transaction takes the stamp back with it.
  const auto fresh = approve(other, "netting", b, now, now + 3600);
  {
    auto tx = pool().begin();
    // The check passes and stamps the grant, but the block ends without a commit.
    check_daily_lock_at(tx, other, "netting", b, kVoucherDate, now);
  }
  EXPECT_EQ(used_at(fresh), std::nullopt);
}

}  // namespace
}  // namespace korvani::rules
