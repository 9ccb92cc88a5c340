/*
 * Checks the rules that decide where a request comes from and what it may do, by calling the
 * access functions directly with hand-built requests. Method and path become a feature and a
 * right; peer address and header fields become the client's address and the key used for lockouts.
 * The login throttle is tested by recording failures under a name, an address and a side, then
 * asking how long a lock still runs. Its counts are process-wide, so its tests reset them first
 * and last, and they pass in the time themselves instead of sleeping.
 */
#include <gtest/gtest.h>

#include "server/access/authenticate.h"
#include "server/access/login_throttle.h"
#include "server/access/permission_layer.h"
#include "server/relay_mark.h"

namespace korvani::access::permission_rules_test {
namespace {

TEST(PermissionRules, MethodAndPathChooseTheFeatureAndTheRight) {
  struct Case {
    std::string method, path;
    std::string feature;  // "" : none
    // Compared only when the request has a feature, so rows without one leave both empty.
    std::string column, verb;
  };
  // Near pairs fix where a match ends. /api/reports/pnl and /api/reports/pnl/2025 need
  // reports.finance, but /api/reports/pnlx drops to reports.read. /api/sales-x still counts as
  // ops.sales while /api/unitsx matches nothing, so not every rule ends at a whole path segment. A
  // POST usually means can_add, yet the rename-lot rows expect can_edit: there the action in the
  // path outweighs the method.
  const Case cases[] = {
      // reading
      {"GET", "/api/customers", "", "", ""},
      {"GET", "/api/reports/pnl", "reports.finance", "allowed", "xem"},
      {"GET", "/api/reports/pnl/2025", "reports.finance", "allowed", "xem"},
      {"GET", "/api/reports/pnlx", "reports.read", "allowed", "xem"},
      {"GET", "/api/reports/sales-detail", "reports.read", "allowed", "xem"},
      {"GET", "/api/reports/supplier-aging", "reports.finance", "allowed", "xem"},
      {"HEAD", "/api/reports/cash-book", "reports.finance", "allowed", "xem"},
      {"GET", "/api/dashboard/stats", "reports.read", "allowed", "xem"},
      {"GET", "/api/settings", "", "", ""},
      {"GET", "/api/settings/system", "admin.system_config", "allowed", "xem"},
      {"GET", "/api/settings/system/x", "", "", ""},
      {"GET", "/api/purchases/suggest-price", "ops.purchases", "allowed", "xem"},
      {"GET", "/api/purchase-order-items/x", "ops.purchases", "allowed", "xem"},
      {"GET", "/api/purchase-returns", "ops.purchase_returns", "allowed", "xem"},
      {"GET", "/api/sales", "", "", ""},
      {"GET", "/api/receipts/1", "fin.receipts", "allowed", "xem"},
      {"GET", "/api/payments", "fin.payments", "allowed", "xem"},
      {"GET", "/api/internal-transfers", "fin.internal_transfers", "allowed", "xem"},
      {"GET", "/api/deposits", "fin.deposits", "allowed", "xem"},
      {"GET", "/api/debt-nettings/balances", "fin.debt_netting", "allowed", "xem"},
      {"GET", "/api/period-locks", "", "", ""},
      // writing
      {"POST", "/api/auth/login", "", "", ""},
      {"POST", "/api/auth/change-password", "", "", ""},
      {"POST", "/api/daily-lock/requests", "", "", ""},
      {"POST", "/api/daily-lock/requests/1/approve", "", "", ""},
      {"POST", "/api/daily-lock/requestsx", "", "", ""},
      {"POST", "/api/customers", "master.customers", "can_add", "thêm"},
      {"PUT", "/api/customers/1", "master.customers", "can_edit", "sửa"},
      {"DELETE", "/api/customer-groups/1", "master.customers", "can_delete", "xoá"},
      {"POST", "/api/supplier-groups", "master.suppliers", "can_add", "thêm"},
      {"POST", "/api/product-groups", "master.products", "can_add", "thêm"},
      {"POST", "/api/employees/1/reset-password", "master.employees", "can_add", "thêm"},
      {"PUT", "/api/warehouses/1", "master.warehouses", "can_edit", "sửa"},
      {"POST", "/api/accounts", "master.accounts", "can_add", "thêm"},
      {"POST", "/api/expense-codes", "master.expense_codes", "can_add", "thêm"},
      {"POST", "/api/opening-stocks/x/confirm-warehouse", "master.opening_stocks", "can_add", "thêm"},
      {"POST", "/api/opening-stocks/1/rename-lot", "master.opening_stocks", "can_edit", "sửa"},
      {"POST", "/api/units", "master.products", "can_add", "thêm"},
      {"PUT", "/api/units/1", "master.products", "can_edit", "sửa"},
      {"POST", "/api/unitsx", "", "", ""},
      {"POST", "/api/units-must-round", "master.products", "can_add", "thêm"},
      {"POST", "/api/product-commissions/group-rates", "admin.system_config", "can_add", "thêm"},
      {"POST", "/api/product-commissions", "master.products", "can_add", "thêm"},
      {"POST", "/api/purchase-order-items/1/rename-lot", "ops.purchases", "can_edit", "sửa"},
      {"POST", "/api/purchase-order-items", "", "", ""},
      {"POST", "/api/sales/1/confirm-warehouse", "warehouse.confirm", "can_add", "thêm"},
      {"POST", "/api/sales/1/unconfirm-warehouse", "warehouse.confirm", "can_add", "thêm"},
      {"POST", "/api/sales", "ops.sales", "can_add", "thêm"},
      {"PATCH", "/api/sales", "ops.sales", "can_edit", "sửa"},
      {"POST", "/api/sales-x", "ops.sales", "can_add", "thêm"},
      {"DELETE", "/api/sale-returns/1", "ops.sale_returns", "can_delete", "xoá"},
      {"PUT", "/api/purchases/1/vat-method", "ops.purchases", "can_edit", "sửa"},
      {"POST", "/api/purchase-returns", "ops.purchase_returns", "can_add", "thêm"},
      {"POST", "/api/quotations/1/convert", "ops.quotations", "can_add", "thêm"},
      {"POST", "/api/stock-transfers", "ops.transfers", "can_add", "thêm"},
      {"POST", "/api/stock-disposals", "ops.disposals", "can_add", "thêm"},
      {"POST", "/api/stock-adjustments", "ops.adjustments", "can_add", "thêm"},
      {"POST", "/api/receipts", "fin.receipts", "can_add", "thêm"},
      {"PUT", "/api/payments/1", "fin.payments", "can_edit", "sửa"},
      {"POST", "/api/internal-transfers", "fin.internal_transfers", "can_add", "thêm"},
      {"POST", "/api/deposits/1/refund", "fin.deposits", "can_add", "thêm"},
      {"POST", "/api/debt-nettings", "fin.debt_netting", "can_add", "thêm"},
      {"POST", "/api/tools/backup", "admin.backup", "allowed", "dùng"},
      {"PUT", "/api/tools/backup-config", "admin.backup", "allowed", "dùng"},
      {"POST", "/api/tools/backups/restore", "admin.backup", "allowed", "dùng"},
      {"POST", "/api/tools/restore", "admin.backup", "allowed", "dùng"},
      {"POST", "/api/tools/restore/x", "", "", ""},
      {"POST", "/api/tools/recalculate-cost", "admin.recalc_cost", "allowed", "dùng"},
      {"POST", "/api/admin/recompute-inventory-cost", "admin.recalc_cost", "allowed", "dùng"},
      {"POST", "/api/admin/recompute-cost-vat-flag", "admin.recalc_cost", "allowed", "dùng"},
      {"POST", "/api/period-locks/lock", "admin.period_lock", "allowed", "dùng"},
      {"POST", "/api/period-locks", "", "", ""},
      {"PUT", "/api/settings", "admin.system_config", "can_edit", "sửa"},
      {"PUT", "/api/settings/system", "admin.system_config", "can_edit", "sửa"},
      {"PUT", "/api/permissions", "admin.permissions", "can_edit", "sửa"},
      {"POST", "/api/roles", "", "", ""},
      {"POST", "/api/tunnel/start", "admin.system_config", "can_add", "thêm"},
      {"POST", "/api/kpi-tiers", "admin.system_config", "can_add", "thêm"},
      {"POST", "/api/active-toggle", "", "", ""},
      {"POST", "/api/documents/rename", "", "", ""},
      {"POST", "/API/sales", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    auto feature = feature_for_request(c.method, c.path);
    EXPECT_EQ(feature.value_or(""), c.feature);
    // EXPECT_EQ does not stop the test, so this guard keeps a row whose feature went missing from
    // dereferencing an empty optional. The right is looked up with the feature just found, not
    // with the table's.
    if (feature) {
      auto right = right_for_request(c.method, c.path, *feature);
      EXPECT_EQ(right.column, c.column);
      EXPECT_EQ(right.verb, c.verb);
    }
  }
}

TEST(PermissionRules, OnlyFourPathsStayOpenDuringAForcedPasswordChange) {
  for (const char* open : {"/api/auth/me", "/api/auth/logout", "/api/auth/refresh", "/api/auth/change-password"})
    EXPECT_TRUE(path_allowed_during_password_change(open)) << open;
  // The match is on the whole path: /api/auth/me is open, but the same path with a trailing slash
  // is closed. Login is closed too, although it sits beside the open ones.
  for (const char* closed : {"/api/auth/status", "/api/auth/me/", "/api/customers", "/api/auth/login"})
    EXPECT_FALSE(path_allowed_during_password_change(closed)) << closed;
}

// A request from `peer` with these header fields.
http::Request request_from(const std::string& peer, const std::vector<std::pair<std::string, std::string>>& headers) {
  http::Request req;
  req.peer_ip = peer;
  // Repeated names stay separate entries in the order given, which the case with two
  // X-Forwarded-For lines depends on.
  for (const auto& h : headers) req.headers.push_back(h);
  return req;
}

TEST(ClientAddress, OnlyRequestsOurForwarderMarkedSpeakForTheirClient) {
  // Read from the running process, since no fixed text would be accepted. The marked cases work
  // only while relay_mark() keeps giving the value that client_address compares with.
  const std::string mark = relay_mark();
  using Headers = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    std::string name, peer;
    Headers headers;
    // Empty only for a request without a peer address; otherwise the peer is the last fallback.
    std::optional<std::string> address;
  };
  const Case cases[] = {
      // Anyone may write forwarding headers: without the mark they are never read, loopback or not.
      {"unmarked loopback", "127.0.0.1", {{"X-Forwarded-For", "203.0.113.7, 10.0.0.2"}}, "127.0.0.1"},
      {"unmarked cf", "::1", {{"CF-Connecting-IP", "198.51.100.9"}}, "::1"},
      {"unmarked remote", "192.168.1.5", {{"X-Forwarded-For", "203.0.113.7"}}, "192.168.1.5"},
      {"forged mark", "127.0.0.1", {{"X-Korvani-Relay-Mark", std::string(mark.size(), '0')}, {"X-Forwarded-For", "203.0.113.7"}},
       "127.0.0.1"},
      {"wrong length", "127.0.0.1", {{"x-korvani-relay-mark", mark + "0"}, {"X-Forwarded-For", "203.0.113.7"}}, "127.0.0.1"},
      // Marked: the relay's hop is the last entry, whatever the visitor wrote before it.
      {"last hop", "127.0.0.1", {{"X-Korvani-Relay-Mark", mark}, {"X-Forwarded-For", "203.0.113.7, 10.0.0.2"}}, "10.0.0.2"},
      {"later line", "127.0.0.1",
       {{"x-korvani-relay-mark", mark}, {"X-Forwarded-For", "1.1.1.1"}, {"x-forwarded-for", "2.2.2.2,  10.0.0.3 "}},
       "10.0.0.3"},
      {"cf first", "127.0.0.1",
       {{"x-korvani-relay-mark", mark}, {"X-Forwarded-For", "10.0.0.2"}, {"CF-Connecting-IP", " 198.51.100.9 "}},
       "198.51.100.9"},
      {"blank cf", "127.0.0.1", {{"x-korvani-relay-mark", mark}, {"CF-Connecting-IP", "  "}, {"X-Forwarded-For", "10.0.0.2"}},
       "10.0.0.2"},
      {"empty last entry", "127.0.0.1", {{"x-korvani-relay-mark", mark}, {"X-Forwarded-For", "203.0.113.7,"}}, "127.0.0.1"},
      {"visitor's bytes before the hop", "127.0.0.1",
       {{"x-korvani-relay-mark", mark}, {"X-Forwarded-For", "\x80 \xc3\xa9, 10.0.0.4"}}, "10.0.0.4"},
      {"not ascii", "127.0.0.1", {{"x-korvani-relay-mark", mark}, {"X-Forwarded-For", "\xc3\xa9"}}, "127.0.0.1"},
      {"x-real-ip unread", "127.0.0.1", {{"x-korvani-relay-mark", mark}, {"X-Real-IP", "198.51.100.2"}}, "127.0.0.1"},
      // A cf-connecting-ip no outside visitor can have is the visitor's own word: the relay's entry decides.
      {"loopback cf", "127.0.0.1", {{"x-korvani-relay-mark", mark}, {"CF-Connecting-IP", "127.0.0.1"}, {"X-Forwarded-For", "198.51.100.30"}},
       "198.51.100.30"},
      {"loopback cf, no hop", "127.0.0.1", {{"x-korvani-relay-mark", mark}, {"CF-Connecting-IP", "127.9.9.9"}}, "127.0.0.1"},
      {"not an address", "127.0.0.1", {{"x-korvani-relay-mark", mark}, {"CF-Connecting-IP", "localhost"}, {"X-Forwarded-For", "198.51.100.31"}},
       "198.51.100.31"},
      {"public v6 cf", "127.0.0.1", {{"x-korvani-relay-mark", mark}, {"CF-Connecting-IP", "2001:DB8:0::1"}}, "2001:db8::1"},
      {"mapped public cf", "127.0.0.1", {{"x-korvani-relay-mark", mark}, {"CF-Connecting-IP", "::ffff:198.51.100.4"}}, "198.51.100.4"},
      {"just outside 172.16/12", "127.0.0.1", {{"x-korvani-relay-mark", mark}, {"CF-Connecting-IP", "172.32.0.1"}}, "172.32.0.1"},
      {"just outside 192.168/16", "127.0.0.1", {{"x-korvani-relay-mark", mark}, {"CF-Connecting-IP", "192.169.0.1"}}, "192.169.0.1"},
      {"no socket", "", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(client_address(request_from(c.peer, c.headers)), c.address);
  }
}

TEST(ClientAddress, NoAddressAnOutsideVisitorCannotHaveIsBelieved) {
  const std::string mark = relay_mark();
  for (const char* claimed : {"127.0.0.1", "127.255.0.3", "0.0.0.0", "10.20.30.40", "172.16.0.1", "172.31.255.255",
                              "192.168.1.1", "169.254.3.4", "::1", "::", "0:0:0:0:0:0:0:1", "fe80::1", "febf::ffff",
                              "fd12:3456::1", "::ffff:127.0.0.1", "::FFFF:10.0.0.1", "::ffff:192.168.0.9", "1.2.3",
                              "198.51.100.1:80", "[::1]"}) {
    SCOPED_TRACE(claimed);
    EXPECT_EQ(client_address(request_from(
                  "127.0.0.1", {{"x-korvani-relay-mark", mark}, {"cf-connecting-ip", claimed}, {"x-forwarded-for", "203.0.113.44"}})),
              "203.0.113.44");
  }
}

TEST(ClientAddress, RelayedAddressesCountApartFromEveryDirectPeer) {
  const std::string mark = relay_mark();
  struct Case {
    std::string name, peer;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string lockout;
  };
  const Case cases[] = {
      {"direct loopback", "127.0.0.1", {{"CF-Connecting-IP", "198.51.100.9"}}, "127.0.0.1"},
      {"direct network peer", "192.168.1.5", {}, "192.168.1.5"},
      {"relayed public cf", "127.0.0.1", {{"x-korvani-relay-mark", mark}, {"CF-Connecting-IP", "198.51.100.9"}},
       "relay:198.51.100.9"},
      {"relayed loopback cf", "127.0.0.1",
       {{"x-korvani-relay-mark", mark}, {"CF-Connecting-IP", "127.0.0.1"}, {"X-Forwarded-For", "198.51.100.10"}},
       "relay:198.51.100.10"},
      {"relayed, the relay's entry names a network address", "127.0.0.1",
       {{"x-korvani-relay-mark", mark}, {"X-Forwarded-For", "192.168.1.5"}}, "relay:192.168.1.5"},
      {"relayed without a hop", "127.0.0.1", {{"x-korvani-relay-mark", mark}}, "relay:127.0.0.1"},
      {"no socket", "", {}, "direct"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(lockout_address(request_from(c.peer, c.headers)), c.lockout);
  }
}

TEST(BearerToken, OnlyTheExactSchemeWithVisibleAscii) {
  struct Case {
    std::optional<std::string> header;
    std::optional<std::string> token;
  };
  // The scheme is matched with its case and one space, and the rest is kept as it stands: two
  // spaces before abc give " abc". A tab inside the token passes, while a non-ASCII byte makes the
  // header yield no token.
  const Case cases[] = {{"Bearer abc", "abc"},  {"Bearer  abc", " abc"}, {"bearer abc", std::nullopt},
                        {"Bearer", std::nullopt}, {"Bearerabc", std::nullopt}, {"Bearer \xc3\xa9", std::nullopt},
                        {"Bearer a\tb", "a\tb"}, {std::nullopt, std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header.value_or("<none>"));
    http::Request req;
    if (c.header) req.headers.emplace_back("authorization", *c.header);
    auto t = bearer_token(req);
    EXPECT_EQ(t ? std::optional<std::string>(std::string(*t)) : std::nullopt, c.token);
  }
}

constexpr auto kOthers = LoginSide::Others;

TEST(LoginThrottle, FiveFailuresLockThePairAndAHundredTheName) {
  reset_login_failures();
  const std::int64_t t = 1'000'000;
  for (int i = 0; i < 4; ++i) record_login_failure("lan", "1.1.1.1", kOthers, t + i);
  EXPECT_FALSE(login_lock_remaining("lan", "1.1.1.1", kOthers, t + 4));
  record_login_failure("lan", "1.1.1.1", kOthers, t + 4);
  // The fifth failure, at t + 4, starts a lock of 300 s counted from itself, not from the first
  // one. It ends at t + 304: one second is left at t + 303, and at t + 304 the result is empty,
  // not zero.
  EXPECT_EQ(login_lock_remaining("lan", "1.1.1.1", kOthers, t + 4), 300);
  EXPECT_EQ(login_lock_remaining("lan", "1.1.1.1", kOthers, t + 303), 1);
  EXPECT_FALSE(login_lock_remaining("lan", "1.1.1.1", kOthers, t + 304));
  EXPECT_FALSE(login_lock_remaining("lan", "2.2.2.2", kOthers, t + 10));  // another address still gets through

  // Failures 900 s apart never add up.
  reset_login_failures();
  // Ten failures are twice the limit, yet at this spacing no five of them count together. The
  // check is made at the moment of the tenth, t + 8100, when a lock would be at its longest.
  for (int i = 0; i < 10; ++i) record_login_failure("minh", "1.1.1.1", kOthers, t + i * 900);
  EXPECT_FALSE(login_lock_remaining("minh", "1.1.1.1", kOthers, t + 9 * 900));
  // A success clears both counts.
  reset_login_failures();
  for (int i = 0; i < 4; ++i) record_login_failure("hoa", "1.1.1.1", kOthers, t);
  clear_login_failures("hoa", "1.1.1.1", kOthers);
  // Four failures came before the clear, so this one would be the fifth and lock the pair if they
  // were still counted.
  record_login_failure("hoa", "1.1.1.1", kOthers, t);
  EXPECT_FALSE(login_lock_remaining("hoa", "1.1.1.1", kOthers, t));

  reset_login_failures();
  // The running number at the end makes each address different, as in 10.0.0.1.0 and 10.0.0.1.50,
  // so no pair gets beyond one failure and only the count by name grows, to 99. The throttle takes
  // the address as a plain key; these texts are not valid IPs.
  for (int i = 0; i < 99; ++i) record_login_failure("an", "10.0.0." + std::to_string(i % 50 + 1) + "." + std::to_string(i), kOthers, t);
  EXPECT_FALSE(login_lock_remaining("an", "9.9.9.9", kOthers, t));
  record_login_failure("an", "10.9.9.9", kOthers, t);
  EXPECT_EQ(login_lock_remaining("an", "9.9.9.9", kOthers, t), 300);
  reset_login_failures();
}

// The window and everyone else count apart: a name locked by strangers still signs in at the
// window, and failures at the window lock nobody else.
TEST(LoginThrottle, TheWindowAndTheOthersNeverLockEachOther) {
  const std::int64_t t = 2'000'000;
  for (const auto& [failing, other] : {std::pair{kOthers, LoginSide::Window}, std::pair{LoginSide::Window, kOthers}}) {
    SCOPED_TRACE(failing == kOthers ? "failures of the others" : "failures at the window");
    reset_login_failures();
    // With i below 120, i % 200 is i itself: 120 addresses with one failure each. That passes the
    // limit of 100 for the name and stays below the five for a pair.
    for (int i = 0; i < 120; ++i) record_login_failure("owner", "203.0.113." + std::to_string(i % 200), failing, t);
    EXPECT_EQ(login_lock_remaining("owner", "198.51.100.1", failing, t), 300) << "the name is locked on its side";
    EXPECT_FALSE(login_lock_remaining("owner", "127.0.0.1", other, t));
    // This address did fail on the locked side, yet the same name and address stay open on this
    // one.
    EXPECT_FALSE(login_lock_remaining("owner", "203.0.113.1", other, t));
    // A success on one side clears only that side's counts.
    clear_login_failures("owner", "127.0.0.1", other);
    EXPECT_EQ(login_lock_remaining("owner", "198.51.100.1", failing, t), 300);
  }
  reset_login_failures();
}

// Names and addresses by the thousand, however long, keep the counts within their memory;
// the oldest go first, and the window's counts stay.
TEST(LoginThrottle, TheCountsStayWithinTheirMemory) {
  reset_login_failures();
  const std::int64_t t = 3'000'000;
  for (int i = 0; i < 5; ++i) record_login_failure("owner", "127.0.0.1", LoginSide::Window, t);
  // Taken before the flood and compared after it: failures of the others may neither evict nor
  // enlarge what the window holds.
  const std::size_t window = login_failure_memory(LoginSide::Window);
  const std::string long_name(1'000, 'x');
  // The number at the end makes every name new, and half of them are over a thousand characters
  // long. All failures carry the same time t, so which entry is oldest has to follow from the
  // order of recording.
  for (int i = 0; i < 80'000; ++i) {
    const auto name = (i % 2 ? long_name : std::string("guess")) + std::to_string(i);
    record_login_failure(name, "198.51.100." + std::to_string(i % 250), kOthers, t);
  }
  EXPECT_LE(login_failure_memory(kOthers), kOthersFailureMemory);
  // The lower bound keeps the test from passing when the throttle stays small by holding next to
  // nothing.
  EXPECT_GT(login_failure_memory(kOthers), kOthersFailureMemory / 2);
  EXPECT_EQ(login_failure_memory(LoginSide::Window), window);
  EXPECT_EQ(login_lock_remaining("owner", "127.0.0.1", LoginSide::Window, t), 300);
  // The newest counts are kept, the oldest gone.
  for (int i = 0; i < 4; ++i) record_login_failure("guess79998", "198.51.100.248", kOthers, t);
  // 79998 % 250 is 248, so this is a pair the flood recorded near its end. Its one kept failure
  // and the four just added make five.
  EXPECT_EQ(login_lock_remaining("guess79998", "198.51.100.248", kOthers, t), 300);
  for (int i = 0; i < 4; ++i) record_login_failure("guess0", "198.51.100.0", kOthers, t);
  // The flood's first pair has lost its failure, so the four just added stay one short of the
  // limit. A lock here would mean that the old entry had been kept.
  EXPECT_FALSE(login_lock_remaining("guess0", "198.51.100.0", kOthers, t));
  reset_login_failures();
}

}  // namespace
}  // namespace korvani::access::permission_rules_test
