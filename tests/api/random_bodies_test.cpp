// Mutated bodies, odd texts, huge and tiny numbers and unknown ids sent to every write route
// of the route table, over real HTTP against the real database, from a fixed seed: whatever
// arrives, the server answers without a 5xx and stays up. Routes added later are covered
// as soon as they are in the table.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "api/api_support.h"
#include "server/db/pool.h"
#include "server/json/json.h"
#include "server/routes.h"

namespace korvani::test::random_bodies_test {
namespace {

KORVANI_LIVE_SERVER();

// Each route gets its own generator, seeded with this value plus the route's index in the list of
// tried routes: the fourth route, index 3, runs on seed 17. Its sequence of draws therefore does
// not depend on which thread takes the route or on how the threads interleave.
constexpr std::uint32_t kSeed = 14;
// The upper bound for one route; past the deadline a route may stop at the lower bound below. At
// 240 it stays under the 250 at which the last part of the client address would wrap around.
constexpr int kBodiesPerRoute = 240;
// The number of threads sending at once. A thread's index, 0 to 5, also becomes the third part of
// the address it passes to api().
constexpr int kClients = 6;
// A bound on the whole run, so that a slow machine shortens it rather than stalls CTest; past it
// every route still gets its first bodies, so that no route goes untried however slow the machine.
constexpr auto kTimeBudget = std::chrono::seconds(40);
constexpr int kLeastBodiesPerRoute = 16;

// Routes whose success would end the caller's session or lock it out; everything else runs.
bool skipped(std::string_view method, std::string_view pattern) {
  // The tunnel's start dials the relay (none here: a 500 by design) and reads no body.
  if (method == "POST" && pattern == "/api/tunnel/start") return true;
  // The comparison is with the exact pattern text of the route table, so a route renamed there is
  // no longer held back until this line names it again.
  return (method == "POST" && (pattern == "/api/auth/logout" || pattern == "/api/auth/refresh"));
}

// Keys the landed records use, and a few that none does.
const char* const kKeys[] = {"name",
                             "code",
                             "unit",
                             "units",
                             "unit_name",
                             "conversion_factor",
                             "unit_price",
                             "default_price",
                             "is_base",
                             "min_stock",
                             "color",
                             "note",
                             "cost_method",
                             "track_lot_serial",
                             "has_expiry",
                             "product_group_id",
                             "manager_id",
                             "address",
                             "phone",
                             "email",
                             "tax_code",
                             "customer_group_id",
                             "supplier_group_id",
                             "sales_employee_id",
                             "credit_limit",
                             "credit_days",
                             "opening_balance",
                             "opening_balance_date",
                             "no_credit",
                             "is_active",
                             "new_code",
                             "type",
                             "bank_account",
                             "from_account_id",
                             "to_account_id",
                             "amount",
                             "transfer_date",
                             "description",
                             "confirm_negative_balance",
                             "key",
                             "label",
                             "entries",
                             "role",
                             "feature",
                             "can_view",
                             "can_add",
                             "can_edit",
                             "can_delete",
                             "allowed",
                             "entity",
                             "id",
                             "target_date",
                             "voucher_type",
                             "voucher_id",
                             "reason",
                             "doc_type",
                             "new_no",
                             "username",
                             "password",
                             "full_name",
                             "refresh_token",
                             "x",
                             "__proto__",
                             ""};

const char* const kTexts[] = {"",
                              " ",
                              "   \t ",
                              "a",
                              "Nguyễn Văn A",
                              "HH000001",
                              "KH000001",
                              "cash",
                              "bank",
                              "average",
                              "fifo",
                              "products",
                              "customers",
                              "employees",
                              "staff",
                              "owner",
                              "master.products",
                              "'; DROP TABLE customers; --",
                              "%00",
                              "%FF",
                              "\\u0000",
                              "\\ud800",
                              "\\udc00",
                              "\\u0001",
                              "😀",
                              "\\\"",
                              "\\\\",
                              "null",
                              "1e308",
                              "../../etc/passwd",
                              "a\\nb",
                              "\\t",
                              "ǅ",
                              "İ",
                              "ß",
                              "\xC3\x28",
                              "khong-co",
                              "sale",
                              "receipt"};

// Kept as text and written into the body unquoted, so that they can hold what no C++ number type
// could carry there: 1e400 is beyond the range of a double, 9223372036854775808 is one above the
// largest signed 64-bit integer, and 18446744073709551616 is one above the largest unsigned one.
// 1e-320 and 4.9e-324 are below the smallest normal double.
const char* const kNumbers[] = {"0",
                                "-0",
                                "1",
                                "-1",
                                "2",
                                "0.5",
                                "1e15",
                                "-1e15",
                                "1.0000001e15",
                                "1e12",
                                "1e9",
                                "1e-9",
                                "1e308",
                                "-1e308",
                                "1e-320",
                                "4.9e-324",
                                "1e400",
                                "9223372036854775807",
                                "9223372036854775808",
                                "-9223372036854775808",
                                "18446744073709551616",
                                "123456789012345678901234567890",
                                "1.5",
                                "3",
                                "100000",
                                "1e3",
                                "0.000001"};

// Tells typed() which generator to use for a key; it describes what the test sends and checks
// nothing about the server.
enum class KeyKind { text, number, integer, boolean, id, units, entries, any };

// A key missing from the table counts as text. A new numeric field added to kKeys but not here
// would mostly be sent as a quoted string and seldom get past a reader that wants a number.
KeyKind kind_of(std::string_view key) {
  static const std::pair<std::string_view, KeyKind> kinds[] = {{"conversion_factor", KeyKind::number},
                                                               {"unit_price", KeyKind::number},
                                                               {"default_price", KeyKind::number},
                                                               {"min_stock", KeyKind::number},
                                                               {"credit_limit", KeyKind::number},
                                                               {"opening_balance", KeyKind::number},
                                                               {"amount", KeyKind::number},
                                                               {"credit_days", KeyKind::integer},
                                                               {"opening_balance_date", KeyKind::integer},
                                                               {"transfer_date", KeyKind::integer},
                                                               {"target_date", KeyKind::integer},
                                                               {"is_base", KeyKind::boolean},
                                                               {"track_lot_serial", KeyKind::boolean},
                                                               {"has_expiry", KeyKind::boolean},
                                                               {"no_credit", KeyKind::boolean},
                                                               {"is_active", KeyKind::boolean},
                                                               {"confirm_negative_balance", KeyKind::boolean},
                                                               {"can_view", KeyKind::boolean},
                                                               {"can_add", KeyKind::boolean},
                                                               {"can_edit", KeyKind::boolean},
                                                               {"can_delete", KeyKind::boolean},
                                                               {"allowed", KeyKind::boolean},
                                                               {"product_group_id", KeyKind::id},
                                                               {"manager_id", KeyKind::id},
                                                               {"customer_group_id", KeyKind::id},
                                                               {"supplier_group_id", KeyKind::id},
                                                               {"sales_employee_id", KeyKind::id},
                                                               {"from_account_id", KeyKind::id},
                                                               {"to_account_id", KeyKind::id},
                                                               {"id", KeyKind::id},
                                                               {"voucher_id", KeyKind::id},
                                                               {"units", KeyKind::units},
                                                               {"entries", KeyKind::entries},
                                                               {"x", KeyKind::any},
                                                               {"__proto__", KeyKind::any},
                                                               {"", KeyKind::any}};
  // The comparison is exact, so the entry with the empty key matches just that key and is no
  // catch-all; "name", for one, runs through the table and comes out as text.
  for (const auto& [k, kind] : kinds)
    if (k == key) return kind;
  return KeyKind::text;
}

// Every draw advances one shared generator, so a result depends on the whole sequence of calls
// before it, and an added or reordered draw changes everything that follows. An instance has no
// lock and belongs to one thread. The standard fixes the output of mt19937 but not of
// uniform_int_distribution, so another standard library may turn the same seed into other bodies.
class Fuzzer {
 public:
  Fuzzer(std::uint32_t seed, std::vector<std::string> ids) : rng_(seed), ids_(std::move(ids)) {}

  // Gives 0 to n - 1, both included. n must be at least 1: with 0 the subtraction wraps to the
  // largest size_t and the result would index far outside any array.
  std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }
  // Draws 0 to 99 and compares, so chance(70) holds for 0 to 69. It costs one draw whatever the
  // outcome.
  bool chance(int percent) { return static_cast<int>(pick(100)) < percent; }

  // With known ids at hand about 70% of the results come from that list, 15% are made-up names and
  // 15% are odd texts. With an empty list the last two share everything.
  std::string id() {
    // The emptiness test must come before pick(), which cannot take a size of 0.
    if (chance(70) && !ids_.empty()) return ids_[pick(ids_.size())];
    return chance(50) ? "khong-co-" + std::to_string(pick(1000)) : std::string(kTexts[pick(std::size(kTexts))]);
  }

  // About 10% long runs of 300 to 499 characters, 27% ids (30% of the remaining 90) and 63%
  // entries of kTexts. Nothing is escaped here; the callers add the quotes.
  std::string text() {
    if (chance(10)) return std::string(300 + pick(200), 'X');
    if (chance(30)) return id();
    return kTexts[pick(std::size(kTexts))];
  }

  std::string value(int depth) {
    // This bound ends the recursion: below depth 2 just cases 0 to 4 are left, and those are
    // scalars. Up to depth 2 one outcome in eight is an array and two are objects, since 6 and 7
    // both fall to the default.
    switch (pick(depth > 2 ? 5 : 8)) {
      case 0:
        return "null";
      case 1:
        return chance(50) ? "true" : "false";
      case 2:
      case 3:
        return kNumbers[pick(std::size(kNumbers))];
      case 4:
        return "\"" + text() + "\"";
      case 5: {
        std::string out = "[";
        // The length, 0 to 3, is drawn once in the initializer. Drawn in the condition it would
        // change on every pass.
        for (std::size_t i = 0, n = pick(4); i < n; ++i) out += (i ? "," : "") + value(depth + 1);
        return out + "]";
      }
      default:
        return object(depth + 1);
    }
  }

  // Mostly the type a key's field takes, so that bodies get past the reader and reach the
  // handlers' own checks and the database; now and then anything at all.
  std::string typed(std::string_view key, int depth) {
    // The 15% that ignore the key's kind give bodies with a wrong type in an otherwise plausible
    // place. The depth test covers the lists of units and entries, which do not look at depth
    // themselves: a list at depth 3 asks for its fields at depth 4, and value() then returns
    // scalars.
    if (chance(15) || depth > 3) return value(depth);
    switch (kind_of(key)) {
      case KeyKind::number:
        return kNumbers[pick(std::size(kNumbers))];
      case KeyKind::integer:
        // Mostly 1,700,000,000 to 1,799,999,999; the other 30% take any entry of kNumbers, so an
        // integer field also meets fractions such as 0.5 and values too large for 64 bits.
        return chance(70) ? std::to_string(1700000000 + pick(100000000)) : kNumbers[pick(std::size(kNumbers))];
      case KeyKind::boolean:
        return chance(50) ? "true" : "false";
      case KeyKind::id:
        return "\"" + id() + "\"";
      case KeyKind::units:
        return list({"unit_name", "conversion_factor", "unit_price", "is_base"}, depth);
      case KeyKind::entries:
        return list({"role", "feature", "can_view", "can_add", "can_edit", "can_delete"}, depth);
      case KeyKind::any:
        return value(depth);
      case KeyKind::text:
        break;
    }
    return "\"" + text() + "\"";
  }

  // Builds an array of 0 to 3 objects that take their keys from the given list, in its order. Each
  // key is left out with a chance of 20%, so an object may lack a required field or come out as
  // {}.
  std::string list(std::initializer_list<std::string_view> keys, int depth) {
    std::string out = "[";
    for (std::size_t i = 0, n = pick(4); i < n; ++i) {
      out += i ? ",{" : "{";
      // The comma depends on what was written, not on the position in the list: if "role" is left
      // out, "feature" must still open the object without one.
      bool first = true;
      for (auto k : keys) {
        if (chance(20)) continue;
        out += (first ? "\"" : ",\"") + std::string(k) + "\":" + typed(k, depth + 1);
        first = false;
      }
      out += "}";
    }
    return out + "]";
  }

  // Puts "name" first in about 80% of the objects, then draws 1 to 6 more keys independently. A
  // key other than "name" can therefore occur twice in one object, which exercises the reader's
  // handling of duplicates.
  std::string object(int depth) {
    std::string out = "{";
    bool first = true;
    if (chance(80)) {
      out += "\"name\":" + typed("name", depth);
      first = false;
    }
    for (std::size_t i = 0, n = 1 + pick(6); i < n; ++i) {
      const std::string key = kKeys[pick(std::size(kKeys))];
      // Keeps "name" from appearing twice, and keeps it out of the objects that were meant to lack
      // it. If every draw lands here the result can be {}.
      if (key == "name") continue;
      out += (first ? "\"" : ",\"") + key + "\":" + typed(key, depth);
      first = false;
    }
    return out + "}";
  }

  // A body, then perhaps broken as a careless client would break it.
  std::string body() {
    // One body in ten is any JSON value at all, such as a bare number or an array, where a handler
    // expects an object.
    std::string b = chance(90) ? object(0) : value(0);
    // Four outcomes of sixteen damage the body; the other twelve send it as generated.
    switch (pick(16)) {
      case 0:
        // The cut falls at 0 to size, so the result ranges from nothing to the whole body. It
        // counts bytes and may split a UTF-8 character.
        return b.substr(0, pick(b.size() + 1));
      case 1:
        return b + (chance(50) ? "{}" : " x");
      case 2: {
        if (b.empty()) return b;
        // The new byte may be any of 256 values, a NUL or the old one included. Since C++17 the
        // right side of an assignment is evaluated first, so the byte is drawn before its
        // position, and the sequence stays the same from run to run.
        b[pick(b.size())] = static_cast<char>(pick(256));
        return b;
      }
      case 3:
        return "";
      default:
        return b;
    }
  }

  // Walks the pattern segment by segment, each with its leading slash: "/a/:id/b" splits into
  // "/a", "/:id" and "/b", and just the middle one is replaced. Literal segments are copied
  // unchanged, so the request still reaches the intended route.
  std::string path(std::string_view pattern) {
    std::string out;
    std::size_t pos = 0;
    while (pos < pattern.size()) {
      // The search starts one past the current slash; from pos itself it would find that same
      // slash and the loop would never move on.
      std::size_t slash = pattern.find('/', pos + 1);
      std::string seg(pattern.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos));
      if (seg.rfind("/:", 0) == 0) {
        // The 15% that are not ids are percent-encoded bytes that do not decode to UTF-8: FF
        // occurs in no UTF-8 text, and E2 82 is a three-byte character without its last byte.
        std::string v = chance(85) ? id() : std::string(chance(50) ? "%FF" : "%E2%82");
        std::string encoded;
        // Read as unsigned because isalnum() is undefined for negative values, and a negative char
        // would print as more than two hex digits below.
        for (unsigned char c : v) {
          // '%' passes through unencoded so that "%FF" and the "%00" of kTexts reach the server as
          // encoded bytes and not as "%25FF". A slash is encoded, so "../../etc/passwd" stays one
          // segment: "..%2F..%2Fetc%2Fpasswd".
          if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '%') {
            encoded += static_cast<char>(c);
          } else {
            // Room for '%', two hex digits and the terminator; a byte never needs more.
            char buf[4];
            std::snprintf(buf, sizeof buf, "%%%02X", c);
            encoded += buf;
          }
        }
        // The empty text in kTexts would leave a bare slash and so a path of another shape; "x"
        // keeps the segment filled.
        out += "/" + (encoded.empty() ? std::string("x") : encoded);
      } else {
        out += seg;
      }
      if (slash == std::string_view::npos) break;
      pos = slash;
    }
    if (chance(20)) out += chance(50) ? "?confirm_negative_balance=true" : "?force=true&x=%00";
    return out;
  }

 private:
  std::mt19937 rng_;
  std::vector<std::string> ids_;
};

// Must run after seed_rows(), or most of these lists could be empty. The kinds are mixed in one
// vector, so a product's id may well land in a customer field. The queries give no order, so the
// same seed need not pick the same row in two runs.
std::vector<std::string> known_ids() {
  auto& pool = *live().pool();
  std::vector<std::string> ids;
  for (const char* sql : {"SELECT id FROM products", "SELECT id FROM warehouses", "SELECT id FROM customers",
                          "SELECT id FROM suppliers", "SELECT id FROM accounts", "SELECT id FROM expense_codes",
                          "SELECT id FROM product_groups", "SELECT id FROM customer_groups",
                          "SELECT id FROM supplier_groups", "SELECT id FROM units", "SELECT id FROM internal_transfers",
                          "SELECT key FROM roles WHERE key <> 'owner'", "SELECT id FROM product_units"}) {
    for (auto row : pool.query(sql)) ids.push_back(row.str(0));
  }
  // A user to name as manager or employee; never the caller, whom a toggle could lock out.
  ids.push_back(create_user("nhan.vien.thu", "staff").id);
  return ids;
}

// Creates the rows through the server's own routes, with one account of each of two types and a
// product that has a second unit of factor 12. A refusal is reported with its path and the loop
// goes on to the next row.
void seed_rows(const std::string& token) {
  const std::pair<const char*, const char*> rows[] = {
      {"/api/products", R"({"name":"Hàng gốc","unit":"cái","units":[{"unit_name":"thùng","conversion_factor":12}]})"},
      {"/api/warehouses", R"({"name":"Kho gốc"})"},
      {"/api/customers", R"({"name":"Khách gốc"})"},
      {"/api/suppliers", R"({"name":"NCC gốc"})"},
      {"/api/accounts", R"({"name":"Quỹ gốc","type":"cash","opening_balance":1000000})"},
      {"/api/accounts", R"({"name":"Ngân hàng gốc","type":"bank"})"},
      {"/api/expense-codes", R"({"name":"Chi phí gốc"})"},
      {"/api/product-groups", R"({"name":"Nhóm hàng gốc"})"},
      {"/api/customer-groups", R"({"name":"Nhóm khách gốc"})"},
      {"/api/supplier-groups", R"({"name":"Nhóm NCC gốc"})"},
      {"/api/units", R"({"name":"hộp"})"},
      {"/api/roles", R"({"key":"thu_ngan","label":"Thu ngân"})"},
  };
  for (const auto& [path, body] : rows) EXPECT_EQ(api("POST", path, body, token).status, 200) << path;
}

TEST(RandomBodies, EveryWriteRouteAnswersWithoutA5xxAndTheServerStaysUp) {
  seed_rows(owner().access_token);
  std::vector<Route> writes;
  for (const auto& r : all_routes())
    if (r.method != "GET" && !skipped(r.method, r.pattern)) writes.push_back(r);
  // Stops the test here, since an empty list would leave the clients nothing to send.
  ASSERT_FALSE(writes.empty());
  // Read once, before the clients start. A row deleted by an accepted request leaves its id in the
  // list, so later requests may name rows that are gone.
  const auto ids = known_ids();

  std::mutex token_mutex;
  std::string token = owner().access_token;
  std::mutex failures_mutex;
  std::vector<std::string> failures;
  // The clients share this counter instead of dividing the list beforehand, so a client that gets
  // quick routes simply takes more of them.
  std::atomic<std::size_t> next_route{0};
  std::atomic<long> sent{0};
  std::atomic<long> accepted{0};
  // Taken from the steady clock, so a change of the system time neither shortens nor lengthens the
  // run.
  const auto deadline = std::chrono::steady_clock::now() + kTimeBudget;

  auto client = [&](int index) {
    // The postfix increment is atomic and returns the old value, so no two clients get the same
    // route. At the end each client draws one index past the list and leaves.
    for (std::size_t r = next_route++; r < writes.size(); r = next_route++) {
      const Route& route = writes[r];
      Fuzzer fuzz(kSeed + static_cast<std::uint32_t>(r), ids);
      // The clock counts from the 17th body on: i from 0 to 15 runs regardless. A request already
      // under way at the deadline is still finished and judged.
      for (int i = 0; i < kBodiesPerRoute && (i < kLeastBodiesPerRoute || std::chrono::steady_clock::now() < deadline);
           ++i) {
        // Path and body come from separate statements because both draw from one generator. As two
        // arguments of one call their order would be unspecified, and the sequence with it.
        const std::string path = fuzz.path(route.pattern);
        const std::string body = fuzz.body();
        std::string current;
        {
          // The lock covers just the copy. Held across the request it would let one client send at
          // a time.
          std::lock_guard lock(token_mutex);
          current = token;
        }
        // Client 2 sends its body 17 as 127.99.2.17. Each client starts again at 0 on its next
        // route, so the addresses recur.
        auto res = api(std::string(route.method), path, body, current, {},
                       "127.99." + std::to_string(index) + "." + std::to_string(i % 250));
        ++sent;
        if (res.status >= 200 && res.status < 300) ++accepted;
        // No HTTP answer carries status 0, so it counts as a failure beside the 5xx codes. Any 4xx
        // is an acceptable answer to these bodies.
        if (res.status == 0 || res.status >= 500) {
          std::lock_guard lock(failures_mutex);
          failures.push_back(std::string(route.method) + " " + path + " " + body.substr(0, 300) + " -> " +
                             std::to_string(res.status) + " " + res.body.substr(0, 300));
        }
        if (res.status == 401) {
          // A mutation may have ended the session (a role change, say): sign in again.
          std::lock_guard lock(token_mutex);
          // Signs in again just when the token is still the one that was refused. If two clients
          // get a 401 with the same token, the first replaces it and the second finds another
          // value and moves on. The lock is held during the sign-in so that the others wait for
          // the new token. The refused body is not sent again.
          if (token == current) token = sign_in(owner()).access_token;
        }
      }
    }
  };
  std::vector<std::thread> threads;
  for (int i = 0; i < kClients; ++i) threads.emplace_back(client, i);
  // The clients hold references to the locals above, so they must end before those are read
  // without a lock or go out of scope.
  for (auto& t : threads) t.join();

  for (const auto& f : failures) ADD_FAILURE() << f;
  EXPECT_GT(sent.load(), static_cast<long>(writes.size()));
  EXPECT_TRUE(live().process().running());
  if (!live().process().running()) {
    // Keeps the last 6000 bytes: a log of 10000 starts at 4000, a shorter one at 0. The size test
    // comes first because the subtraction is unsigned and would wrap.
    const auto log = live().process().log();
    ADD_FAILURE() << "the program ended; its log ends with:\n" << log.substr(log.size() > 6000 ? log.size() - 6000 : 0);
  }
  EXPECT_EQ(api("GET", "/api/health").status, 200);
  // The log is searched as well as the replies, so either text fails the test even if each status
  // was acceptable.
  EXPECT_EQ(live().process().count_in_log("Handler panicked"), 0);
  EXPECT_EQ(live().process().count_in_log("Internal error"), 0);
  // The accepted count is printed but not checked. A sharp drop would mean that the bodies no
  // longer get past the readers, and the test then says less than it seems to.
  std::printf("%ld requests over %zu write routes, %ld accepted\n", sent.load(), writes.size(), accepted.load());
}

}  // namespace
}  // namespace korvani::test::random_bodies_test
