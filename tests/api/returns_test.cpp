// Sale returns and purchase returns over real HTTP against the real database: what may come
// back against an order and at which price, the goods in and out of stock, the order's total,
// revenue, VAT, remaining amount and status, edits as a full undo and redo, deletes, the
// lists and details, the unit backfill of older lines, and two saves racing on one order.
// After every save each touched position equals a replay of its ledger.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>
#include <tuple>
#include <vector>

#include "api/stock_support.h"
#include "server/debt/partners.h"
#include "server/db/return_units.h"
#include "server/ids.h"

namespace korvani::test::returns_test {
namespace {

KORVANI_LIVE_SERVER();

// Dates are Unix seconds. Helpers default to stock in one day before kD1, sales on kD1 and returns
// one day after, so a replay of the ledger meets goods in, goods out and goods back in that order.
constexpr std::int64_t kDay = 86400;
constexpr std::int64_t kD1 = 1893456000;  // 2030-01-01 00:00 UTC

std::string customer(const std::string& name) {
  auto id = new_ulid();
  // The fresh id is stored as the code too, so repeated calls cannot collide on either column, and
  // the same display name may be used again.
  pool().query("INSERT INTO customers (id, code, name, created_at, updated_at) VALUES ($1, $1, $2, 0, 0)", {id, name});
  return id;
}

std::string supplier(const std::string& name) {
  auto id = new_ulid();
  pool().query("INSERT INTO suppliers (id, code, name, created_at, updated_at) VALUES ($1, $1, $2, 0, 0)", {id, name});
  return id;
}

std::string account() {
  auto id = new_ulid();
  // The account opens at 0 and is active. It is needed when a sale is created with money already
  // paid, because such a body names a payment_account_id.
  pool().query("INSERT INTO accounts (id, code, name, type, opening_balance, is_active, created_at, updated_at) VALUES "
               "($1, $1, 'Quỹ trả hàng', 'cash', 0, TRUE, 1, 1)",
               {id});
  return id;
}

std::string line(const std::string& product, double qty, double price, const std::string& extra = "",
                 const std::string& price_key = "unit_price") {
  // Builds one JSON line by plain concatenation. The extra text lands inside the object just
  // before the closing brace, so it must start with a comma, as in ,"vat_pct":10. The price key is
  // a parameter because a sale return names its price unit_price and a purchase return cost_price.
  return R"({"product_id":")" + product + R"(","quantity":)" + num_text(qty) + R"(,")" + price_key +
         R"(":)" + num_text(price) + extra + "}";
}
std::string pline(const std::string& product, double qty, double price, const std::string& extra = "") {
  return line(product, qty, price, extra, "cost_price");
}

// The members stand in the order that the tests unpack as [w, c, p]. All three are strings, so a
// changed order would still compile and silently swap the ids.
struct Shop {
  std::string warehouse, customer, product;
};
// A warehouse, a customer and a product of their own for one test.
Shop shop(const std::string& product, const std::string& unit, const std::string& customer_name) {
  // The warehouse gets a unique name while the product and customer keep readable ones, which the
  // tests quote in expected messages and searches.
  return {make_warehouse(unique_name("Kho " + product + " ")), customer(customer_name), make_product(product, unit)};
}

// A sale order of one or more lines ("unit" is required by the order's reader), dated kD1.
std::string sell(const std::string& cust, const std::string& warehouse, const std::string& items,
                 const std::string& extra = "") {
  // The extra text goes after the items array, at the level of the order itself, and must start
  // with a comma. It carries fields such as paid and payment_account_id; fields of a line belong
  // in order_line's own extra.
  auto r = api("POST", "/api/sales",
               R"({"customer_id":")" + cust + R"(","warehouse_id":")" + warehouse + R"(","order_date":)" +
                   std::to_string(kD1) + R"(,"items":[)" + items + "]" + extra + "}",
               token());
  // EXPECT is used because ASSERT needs a function returning void. After a refusal the helper
  // therefore goes on and reads the id from the error answer, so the first reported failure is the
  // one to look at.
  EXPECT_EQ(r.status, 200) << r.body;
  return str(data_of(r), "id");
}
std::string order_line(const std::string& product, double qty, double price, const std::string& extra = "") {
  // The unit is sent empty unless extra names one. In that case the key appears twice in the
  // object and the tests that sell by the case rely on the later one counting: with "Thùng" of 24,
  // one piece must be booked as 24 cans.
  return R"({"product_id":")" + product + R"(","unit":"","quantity":)" + num_text(qty) + R"(,"unit_price":)" +
         num_text(price) + extra + "}";
}

std::string buy(const std::string& sup, const std::string& warehouse, const std::string& items,
                std::int64_t date = kD1 - kDay) {
  // Purchase orders take the same line shape as sales, with unit_price, so order_line serves both.
  // It is the lines of purchase returns that need pline and its cost_price key.
  auto r = api("POST", "/api/purchases",
               R"({"supplier_id":")" + sup + R"(","warehouse_id":")" + warehouse + R"(","order_date":)" +
                   std::to_string(date) + R"(,"items":[)" + items + "]}",
               token());
  EXPECT_EQ(r.status, 200) << r.body;
  return str(data_of(r), "id");
}
const std::string& any_supplier() {
  // Created on the first call and then shared by the tests that need stock from somewhere. Tests
  // about purchase returns make a supplier of their own.
  static const std::string id = supplier("NCC hàng trả");
  return id;
}
// Stock in through a purchase order the day before the sales.
void stock_in(const std::string& product, const std::string& warehouse, double qty, double price) {
  buy(any_supplier(), warehouse, order_line(product, qty, price));
}

std::string sale_return(const std::string& warehouse, const std::string& items, const std::string& head,
                        std::int64_t date = kD1 + kDay) {
  // Builds the body for sale returns and purchase returns alike; what differs is the line builder
  // and the head. The head follows the items array, must start with a comma, and names the source
  // order, customer or supplier. An empty head gives a standalone return without a partner, which
  // the tests expect to be refused.
  return R"({"warehouse_id":")" + warehouse + R"(","return_date":)" + std::to_string(date) + R"(,"items":[)" + items +
         "]" + head + "}";
}
std::string on_order(const std::string& key, const std::string& order) {
  // Writes one string field with its leading comma, ready for use as the head of sale_return.
  // Despite the order in its name it also carries customer_id and supplier_id for standalone
  // returns.
  return R"(,")" + key + R"(":")" + order + "\"";
}

// These shortcuts call with the shared token, which may see every sale. Tests about a restricted
// seller call api directly with that seller's access token instead.
HttpResult post_sr(const std::string& body) { return api("POST", "/api/sale-returns", body, token()); }
HttpResult post_pr(const std::string& body) { return api("POST", "/api/purchase-returns", body, token()); }
HttpResult put(const std::string& kind, const std::string& id, const std::string& body) {
  // The kind is the path segment, "sale-returns" or "purchase-returns", so edits and deletes of
  // both sorts share one helper each.
  return api("PUT", "/api/" + kind + "/" + id, body, token());
}
HttpResult del(const std::string& kind, const std::string& id) {
  return api("DELETE", "/api/" + kind + "/" + id, "", token());
}
std::string created_id(const HttpResult& r) {
  // A failed save is reported here with its body but does not stop the test, so setting resets
  // that follow a call are still reached in the usual case of a plain refusal.
  EXPECT_EQ(r.status, 200) << r.body;
  return str(data_of(r), "id");
}

// A snapshot of the stored order row, read from the database rather than the API, so a test sees
// what was saved and not what a response computed. For purchase orders revenue and VAT stay 0
// because they are not read.
struct OrderFigures {
  double total = 0, revenue = 0, vat_total = 0, remaining = 0;
  std::string status;
};
OrderFigures sale_order(const std::string& id) {
  const auto r_rows = pool().query("SELECT total, revenue, vat_total, remaining, status FROM sale_orders WHERE id = $1", {id});

  // The id must belong to a stored order, since the first row is read directly. The result is kept
  // in a local for as long as its row is in use.
  auto r = r_rows[0];
  return {r.f64(0), r.f64(1), r.f64(2), r.f64(3), r.str(4)};
}
OrderFigures purchase_order(const std::string& id) {
  // The two literal zeros keep remaining at column 3 and status at column 4, the same positions as
  // in the sale query.
  const auto r_rows = pool().query("SELECT total, 0, 0, remaining, status FROM purchase_orders WHERE id = $1", {id});

  auto r = r_rows[0];
  return {r.f64(0), 0, 0, r.f64(3), r.str(4)};
}
// The order's figures; revenue, VAT and status only where given.
void expect_figures(const OrderFigures& got, double total, double remaining, std::optional<double> revenue = {},
                    std::optional<double> vat_total = {}, const std::string& status = "") {
  // Comparison is exact, without a tolerance. A figure that the caller leaves out is compared with
  // itself and so passes; an empty status means "do not check", which means this helper cannot be
  // used to expect an empty status.
  EXPECT_EQ(got.total, total);
  EXPECT_EQ(got.remaining, remaining);
  EXPECT_EQ(got.revenue, revenue.value_or(got.revenue));
  EXPECT_EQ(got.vat_total, vat_total.value_or(got.vat_total));
  EXPECT_EQ(got.status, status.empty() ? got.status : status);
}
// (total, revenue_cut, VAT percent of its first line) of a stored sale return.
std::tuple<double, double, double> sale_values(const std::string& id) {
  // The join yields one row per line, with the return's total and revenue cut repeated on each.
  // Ordering by the line id and taking one row makes the VAT percent that of the first line, and
  // the return must have at least one line.
  const auto rows = pool().query("SELECT r.total, r.revenue_cut, i.vat_pct FROM sale_returns r JOIN sale_return_items i "
                                 "ON i.sale_return_id = r.id WHERE r.id = $1 ORDER BY i.id LIMIT 1",
                                 {id});
  return {rows[0].f64(0), rows[0].f64(1), rows[0].f64(2)};
}
// Both helpers bind one id to $1 and read the first column of the first row. SUM over no rows is
// NULL, so queries that may match nothing wrap it in COALESCE; the others expect at least one
// movement to exist.
double column(const std::string& sql, const std::string& id) { return pool().query(sql, {id})[0].f64(0); }
std::int64_t count(const std::string& sql, const std::string& id) { return pool().query(sql, {id})[0].i64(0); }

// ---- arithmetic ----

TEST(Returns, ValuesAgainstTheOrderAndStandalone) {
  const auto [w, c, p] = shop("Hàng giá trị", "cái", "Khách giá trị");
  stock_in(p, w, 100, 10000);

  // Standalone: 3 × 33,333.5 at VAT 10 → gross 100,001, tax 10,000.
  auto id = created_id(post_sr(sale_return(w, line(p, 3, 33333.5, R"(,"vat_pct":10)"), on_order("customer_id", c))));
  // 3 × 33,333.5 is 100,000.5, which rounds up to 100,001 before tax; 10% of that is 10,000.1 and
  // rounds to 10,000. Taxing the unrounded amount and rounding once would give 110,001 as well, so
  // the revenue cut of 100,001 is what shows the two steps.
  EXPECT_EQ(sale_values(id), std::make_tuple(110001.0, 100001.0, 10.0));
  // The lot is trimmed once: the line, the movement and the position all hold "L1".
  const auto lotted =
      created_id(post_sr(sale_return(w, line(p, 3, 1000, R"(,"lot_serial":"  L1 ")"), on_order("customer_id", c))));
  EXPECT_EQ(pool().query("SELECT lot_serial FROM sale_return_items WHERE sale_return_id = $1", {lotted})[0].str(0), "L1");
  EXPECT_EQ(pool().query("SELECT lot_serial FROM inventory_movements WHERE ref_id = $1", {lotted})[0].str(0), "L1");
  // Looking up the position under "L1" matters as much as the text: an untrimmed lot would open a
  // second position, and later movements of L1 would miss these 3 pieces.
  EXPECT_DOUBLE_EQ(position(p, w, "L1").quantity, 3);

  // Against an order line at discount 10 and VAT 8: the order's rates decide, not the line's.
  const auto o = sell(c, w, order_line(p, 4, 50000, R"(,"discount_pct":10,"vat_pct":8)"));
  // 4 × 50,000 is 200,000, less 10% is 180,000, plus 8% VAT of 14,400 is 194,400.
  EXPECT_EQ(sale_order(o).total, 194400);
  id = created_id(post_sr(sale_return(w, line(p, 2, 50000, R"(,"vat_pct":50)"), on_order("sale_order_id", o))));
  // Half the order: 100,000 less 10% is 90,000 of revenue, plus 7,200 VAT is 97,200. The 50% sent
  // with the line has no effect on the money and is stored as 0, so a reader of the line must not
  // take its VAT percent for the rate used.
  EXPECT_EQ(sale_values(id), std::make_tuple(97200.0, 90000.0, 0.0));
  expect_figures(sale_order(o), 97200, 97200, 90000, 7200);
  // The delete gives back the stored revenue cut, even after the order's rates changed.
  pool().query("UPDATE sale_order_items SET vat_pct = 20, discount_pct = 0 WHERE sale_order_id = $1", {o});
  ASSERT_EQ(del("sale-returns", id).status, 200);
  // 90,000 + 90,000 restores the revenue and 7,200 + 7,200 the VAT. Working the cut out again from
  // the changed rates would give back 100,000 of revenue and leave the order at 190,000.
  expect_figures(sale_order(o), 194400, 194400, 180000, 14400);

  // The order's total caps the return: 80,000 worth (72,727 net) against a total of 50,000.
  const auto capped = sell(c, w, order_line(p, 1, 72727, R"(,"vat_pct":10)"));
  // VAT on 72,727 is 7,272.7, rounded to 7,273, which brings the order to an even 80,000.
  EXPECT_EQ(sale_order(capped).total, 80000);
  pool().query("UPDATE sale_orders SET total = 50000, remaining = 50000 WHERE id = $1", {capped});
  id = created_id(post_sr(sale_return(w, line(p, 1, 72727), on_order("sale_order_id", capped))));
  // The revenue cut shrinks in the same proportion as the total: 72,727 × 50,000 ÷ 80,000 =
  // 45,454.375. It is kept unrounded, hence the fractional expectation below, and the order ends
  // at exactly 0 instead of going negative.
  EXPECT_EQ(column("SELECT total FROM sale_returns WHERE id = $1", id), 50000);
  EXPECT_DOUBLE_EQ(column("SELECT revenue_cut FROM sale_returns WHERE id = $1", id), 45454.375);
  EXPECT_EQ(sale_order(capped).total, 0);
  expect_all_replayed();
}

TEST(Returns, PurchaseReturnTotalAndCreditedCost) {
  const auto w = make_warehouse(unique_name("Kho NCC "));
  const auto s = supplier("NCC chiết khấu");
  const auto p = make_product("Hàng chiết khấu", "cái");
  // 10 × 100,000 = 1,000,000, 950,000 after the 5% discount, VAT 8.
  const auto o = buy(s, w, order_line(p, 10, 100000, R"(,"discount_pct":5,"vat_pct":8)"));
  // The order's total is read back and later changes are checked against it, so the test depends
  // on the difference a return makes and not on how a purchase total is built.
  const double order_total = purchase_order(o).total;
  auto id = created_id(post_pr(sale_return(w, pline(p, 2, 100000), on_order("purchase_order_id", o))));
  // 2 × 100,000 less 5% is 190,000, and 8% VAT adds 15,200, giving 205,200. The supplier owes the
  // full amount, while the credited cost leaves VAT out because this order's cost did not include
  // it.
  EXPECT_EQ(column("SELECT total FROM purchase_returns WHERE id = $1", id), 205200);
  EXPECT_EQ(column("SELECT credit_cost FROM purchase_returns WHERE id = $1", id), 190000);
  EXPECT_EQ(purchase_order(o).total, order_total - 205200);
  EXPECT_DOUBLE_EQ(position(p, w).quantity, 8);

  // The flag is switched on the stored order between two returns of equal size. The second one
  // credits 205,200, VAT included, so the goods leave at the same kind of cost as the order
  // brought them in.
  pool().query("UPDATE purchase_orders SET cost_includes_vat = TRUE WHERE id = $1", {o});
  id = created_id(post_pr(sale_return(w, pline(p, 2, 100000), on_order("purchase_order_id", o))));
  EXPECT_EQ(column("SELECT credit_cost FROM purchase_returns WHERE id = $1", id), 205200);
  expect_replayed(p, w);
}

TEST(Returns, PurchasePriceRulesBySetting) {
  const auto w = make_warehouse(unique_name("Kho thùng "));
  const auto s = supplier("NCC thùng");
  const auto p = make_product("Nước thùng", "lon");
  add_unit(p, "Thùng", 12);
  // 120 cans at 100,000 each. The returns below are by the case of 12, so the order's price for
  // one returned unit is 12 × 100,000 = 1,200,000, and the limit has to be converted before prices
  // are compared.
  const auto o = buy(s, w, order_line(p, 120, 100000));
  const auto body = [&](double price, const std::string& unit = "Thùng") {
    return sale_return(w, pline(p, 1, price, R"(,"unit":")" + unit + "\""), on_order("purchase_order_id", o));
  };
  // With the setting at "0" the return price must match the order's. It is a shared setting, so it
  // has to be cleared again before the later part of the test, which relies on the default.
  set_setting("tra_ncc_cho_sua_gia", "0");
  // The stored price is compared for accepted cases and ignored for refused ones, where it is just
  // 0.
  struct Case {
    double price;
    int status;
    double stored;
  };
  // A difference of 0.4 is accepted and kept as sent, one of 0.005 is stored as the order's own
  // price, and one of a whole đồng is refused. The unit is checked too, since a price of 1,200,000
  // makes sense only for a case.
  const Case cases[] = {{1200000.4, 200, 1200000.4}, {1200000.005, 200, 1200000}, {1199999, 400, 0}};
  for (const auto& c : cases) {
    auto r = post_pr(body(c.price));
    ASSERT_EQ(r.status, c.status) << c.price << " " << r.body;
    if (c.status != 200) {
      EXPECT_EQ(error_of(r), "Dòng 1: giá trả phải bằng giá mua gốc (1.200.000 ₫) — muốn sửa giá hãy bật \"Trả NCC "
                             "được sửa giá\" trong Cài đặt");
      continue;
    }
    const auto id = str(data_of(r), "id");
    EXPECT_DOUBLE_EQ(column("SELECT cost_price FROM purchase_return_items WHERE purchase_return_id = $1", id), c.stored);
    EXPECT_EQ(pool().query("SELECT unit FROM purchase_return_items WHERE purchase_return_id = $1", {id})[0].str(0),
              "Thùng");
  }
  // Clearing the setting restores the default, under which a lower price such as 900,000 is
  // allowed. The upper limit stays: one đồng above the order's price is refused in either mode's
  // message of its own.
  set_setting("tra_ncc_cho_sua_gia", std::nullopt);
  EXPECT_EQ(post_pr(body(900000)).status, 200);
  auto high = post_pr(body(1200001));
  EXPECT_EQ(high.status, 400);
  EXPECT_EQ(error_of(high), "Dòng 1: giá trả (1.200.001 ₫) không được cao hơn giá mua gốc (1.200.000 ₫)");
  // " Thùng " is the case of 12 everywhere: base quantity, price limit and stored unit.
  auto padded = post_pr(body(1200000, " Thùng "));
  const auto id = created_id(padded);
  EXPECT_EQ(pool().query("SELECT unit FROM purchase_return_items WHERE purchase_return_id = $1", {id})[0].str(0),
            "Thùng");
  // One case is booked as 12 cans. The movement's quantity is positive although the goods go out,
  // so the sum here is 12 and not -12. Failing to trim the unit would show as 1 can, or as an
  // unknown unit.
  EXPECT_DOUBLE_EQ(column("SELECT SUM(quantity) FROM inventory_movements WHERE ref_id = $1", id), 12);
  auto undeclared = post_pr(body(100000, "Két"));
  // A unit that the product does not declare is refused by name. Falling back to the base unit
  // would take 1 can out of stock for a line that says something else.
  EXPECT_EQ(undeclared.status, 400);
  EXPECT_EQ(error_of(undeclared), "Đơn vị 'Két' không thuộc hàng '" + code_of(p) + " - Nước thùng'");
  expect_replayed(p, w);
}

// ---- sale returns against an order ----

TEST(Returns, SaleReturnAgainstAnOrderAndItsDelete) {
  const auto [w, c, p] = shop("Hàng trả bán", "cái", "Khách trả bán");
  stock_in(p, w, 10, 60000);
  const auto o = sell(c, w, order_line(p, 4, 100000, R"(,"vat_pct":10)"));
  // 4 × 100,000 plus 10% VAT. The ASSERT stops the test here because the later figures are all
  // derived from this total.
  ASSERT_EQ(sale_order(o).total, 440000);

  auto returnable = data_of(api("GET", "/api/sale-returns/returnable/" + o, "", token()));
  ASSERT_EQ(returnable.as_array().size(), 1u);
  // Before any return, sold and returnable are equal. The unit is the product's base unit, since
  // the order line was sent with an empty one.
  EXPECT_EQ(num(returnable.as_array()[0], "sold"), 4);
  EXPECT_EQ(num(returnable.as_array()[0], "returnable"), 4);
  EXPECT_EQ(str(returnable.as_array()[0], "unit"), "cái");

  struct Refusal {
    double qty, price;
    std::string text;
  };
  // One refusal is by quantity, 5 against 4 sold, and one by price, 0.6 above the order's. The
  // price message shows both amounts in whole đồng, so 100,000.6 reads as 100001.
  const Refusal refusals[] = {
      {5, 100000, "Trả vượt số đã bán: " + code_of(p) +
                      " – Hàng trả bán đã bán 4 cái, đã trả 0, phiếu này trả 5 (cộng mọi dòng) — chỉ còn trả được 4."},
      {1, 100000.6, "Giá trả (100001) không được vượt giá bán gốc (100000)"},
  };
  for (const auto& f : refusals) {
    auto r = post_sr(sale_return(w, line(p, f.qty, f.price), on_order("sale_order_id", o)));
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(error_of(r), f.text);
  }
  // A refused save must leave no header behind, or the next attempt would count goods as returned
  // that never came back.
  EXPECT_EQ(count("SELECT COUNT(*) FROM sale_returns WHERE sale_order_id = $1", o), 0);

  auto r = post_sr(sale_return(w, line(p, 2, 100000.004), on_order("sale_order_id", o), kD1 + 40 * kDay));
  const auto id = created_id(r);
  // The return is dated 40 days after 1 January, on 10 February, and its number takes that month
  // rather than the order's. No other return in these tests falls in February 2030, which is why
  // the number can be expected to be 0001.
  EXPECT_EQ(str(data_of(r), "return_no"), "TH-203002-0001");
  auto detail = data_of(api("GET", "/api/sale-returns/" + id, "", token()));
  EXPECT_EQ(num(detail, "total"), 220000);
  EXPECT_EQ(str(detail, "sale_order_id"), o);
  const auto& items = detail.find("items")->as_array();
  ASSERT_EQ(items.size(), 1u);
  // The price sent was 100,000.004. A difference this small is taken as the order's price, so the
  // stored value is exactly 100,000 and the amounts have no stray fractions.
  EXPECT_EQ(num(items[0], "unit_price"), 100000);
  EXPECT_EQ(str(items[0], "warehouse_id"), w);
  // Two of four pieces at 110,000 with VAT: total and remaining each fall by 220,000, split into
  // 200,000 of revenue and 20,000 of VAT.
  expect_figures(sale_order(o), 220000, 220000, 200000, 20000);
  // 10 bought, 4 sold, 2 back.
  EXPECT_DOUBLE_EQ(position(p, w).quantity, 8);
  // The goods come back at the cost they left with.
  EXPECT_DOUBLE_EQ(column("SELECT unit_cost FROM inventory_movements WHERE ref_id = $1", id), 60000);
  expect_replayed(p, w);
  returnable = data_of(api("GET", "/api/sale-returns/returnable/" + o, "", token()));
  EXPECT_EQ(num(returnable.as_array()[0], "returned"), 2);
  EXPECT_EQ(num(returnable.as_array()[0], "returnable"), 2);

  auto gone = del("sale-returns", id);
  ASSERT_EQ(gone.status, 200) << gone.body;
  EXPECT_EQ(str(parse_json(gone.body), "message"), "Đã xoá phiếu trả hàng");
  // The delete must reverse everything the save did: the order's four figures, the 2 pieces in
  // stock, the ledger movements and the lines. A second delete finds nothing and answers 404, so
  // it cannot reverse the figures twice.
  expect_figures(sale_order(o), 440000, 440000, 400000, 40000);
  EXPECT_DOUBLE_EQ(position(p, w).quantity, 6);
  EXPECT_EQ(count("SELECT COUNT(*) FROM inventory_movements WHERE ref_id = $1", id), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sale_return_items WHERE sale_return_id = $1", id), 0);
  EXPECT_EQ(del("sale-returns", id).status, 404);
  expect_replayed(p, w);
}

// What may still be returned from a sale is as private as the sale: a seller limited to own
// sales learns nothing of another seller's order, nor of an order without a seller.
TEST(Returns, TheReturnableLinesFollowTheSalesOwnReadRule) {
  // Another test inserts the same rows for this role. ON CONFLICT DO NOTHING lets either test run
  // first or alone, and it also means that the rows already there win, so both must want the same
  // rights.
  pool().query("INSERT INTO role_permissions(role, feature, allowed, can_add, can_edit, can_delete, updated_at) VALUES "
               "('tra_hang_rieng', 'ops.sale_returns', TRUE, TRUE, TRUE, FALSE, 0), "
               "('tra_hang_rieng', 'ops.sales', TRUE, TRUE, TRUE, FALSE, 0) ON CONFLICT DO NOTHING");
  const auto seller = sign_in(create_user("tra.hang.rieng", "tra_hang_rieng"));
  const auto other = create_user("tra.hang.khac", "tra_hang_rieng");
  const auto [w, c, p] = shop("Hàng trả riêng", "cái", "Khách trả riêng");
  stock_in(p, w, 10, 60000);
  auto sold_by = [&](const std::optional<std::string>& employee) {
    // The sale is made with the shared token and its seller is then set directly in the database,
    // which allows a seller other than the caller and, with nullopt, none at all.
    const auto o = sell(c, w, order_line(p, 2, 100000));
    pool().query("UPDATE sale_orders SET employee_id = $2 WHERE id = $1", {o, employee});
    return o;
  };
  const auto mine = sold_by(seller.id), theirs = sold_by(other.id), nobodys = sold_by(std::nullopt);
  // Confirms the premise before the real check: this seller cannot open the other's sale. Without
  // it, a role that sees too much would make the test meaningless.
  ASSERT_EQ(api("GET", "/api/sales/" + theirs, "", seller.access_token).status, 404);
  for (const auto& [order, readable] :
       std::vector<std::pair<std::string, bool>>{{mine, true}, {theirs, false}, {nobodys, false}}) {
    SCOPED_TRACE(order);
    auto r = api("GET", "/api/sale-returns/returnable/" + order, "", seller.access_token);
    if (readable) {
      ASSERT_EQ(r.status, 200) << r.body;
      ASSERT_EQ(data_of(r).as_array().size(), 1u);
      EXPECT_EQ(num(data_of(r).as_array()[0], "returnable"), 2);
    } else {
      EXPECT_EQ(r.status, 404) << r.body;
      // The text is that of a sale that may have been deleted, so the answer gives no hint that
      // the order exists and belongs to somebody else.
      EXPECT_EQ(error_of(r), "Đơn bán không tồn tại (có thể đã bị xoá)");
    }
    // A caller who sees every sale reads them all.
    EXPECT_EQ(data_of(api("GET", "/api/sale-returns/returnable/" + order, "", token())).as_array().size(), 1u);
  }
  // An id of no order still lists nothing.
  auto none = api("GET", "/api/sale-returns/returnable/" + new_ulid(), "", seller.access_token);
  // Unlike a sale that exists but is hidden, an id of no order answers 200.
  EXPECT_EQ(none.status, 200) << none.body;
}

// A return is as private as its sale: a seller limited to own sales who names another seller's
// sale, whether creating a return or editing one stored against it, is told the sale is not
// there before any line is judged, learns nothing of its lines and stores nothing, whatever the
// quantities; on their own sale the same return is saved.
TEST(Returns, AReturnAgainstASaleTheCallerMayNotOpenIsNotThere) {
  pool().query("INSERT INTO role_permissions(role, feature, allowed, can_add, can_edit, can_delete, updated_at) VALUES "
               "('tra_hang_rieng', 'ops.sale_returns', TRUE, TRUE, TRUE, FALSE, 0), "
               "('tra_hang_rieng', 'ops.sales', TRUE, TRUE, TRUE, FALSE, 0) ON CONFLICT DO NOTHING");
  const auto seller = sign_in(create_user("tra.hang.han.che", "tra_hang_rieng"));
  const auto other = create_user("tra.hang.nguoi.khac", "tra_hang_rieng");
  const auto [w, c, p] = shop("Hàng trả người khác", "cái", "Khách trả người khác");
  const auto q = make_product("Hàng không có trên đơn", "cái");
  stock_in(p, w, 10, 60000);
  auto sold_by = [&](const std::string& employee) {
    const auto o = sell(c, w, order_line(p, 2, 100000));
    pool().query("UPDATE sale_orders SET employee_id = $2 WHERE id = $1", {o, employee});
    return o;
  };
  const auto theirs = sold_by(other.id), mine = sold_by(seller.id);
  // One return of theirs is stored, by a caller who sees every sale: one piece is left.
  const auto stored = created_id(post_sr(sale_return(w, line(p, 1, 100000), on_order("sale_order_id", theirs))));
  // Everything a leaked save could change, gathered in one comparable value. Including updated_at
  // catches a write that puts the same amounts back, and the lines and stock catch an undo whose
  // redo was then refused.
  auto picture = [&] {
    return std::make_tuple(
        count("SELECT COUNT(*) FROM sale_returns WHERE sale_order_id = $1", theirs),
        pool().query("SELECT total::text || '/' || remaining::text || '/' || updated_at::text FROM sale_orders "
                     "WHERE id = $1",
                     {theirs})[0]
            .str(0),
        pool().query("SELECT total::text || '/' || updated_at::text FROM sale_returns WHERE id = $1", {stored})[0].str(0),
        pool().query("SELECT COALESCE(string_agg(product_id || ':' || quantity::text, ',' ORDER BY product_id), '') "
                     "FROM sale_return_items WHERE sale_return_id = $1",
                     {stored})[0]
            .str(0),
        position(p, w).quantity);
  };
  const auto before = picture();
  const std::string gone = "Đơn bán không tồn tại (có thể đã bị xoá)";

  // An edit goes to the stored return of the other seller's sale; otherwise the case creates a new
  // return. The order is the one named in the body, which need not be the stored return's own.
  struct Case {
    bool edit;
    std::string order;  // the sale the body names
    std::string items;
  };
  // Each body would meet a different check if its lines were judged first: quantity, a product
  // that is not on the sale, price. Getting one and the same answer shows that access is settled
  // before them. In the last case the body names the caller's own sale, so the sale behind the
  // stored return must be checked as well as the one in the body.
  const Case cases[] = {
      {false, theirs, line(p, 1, 100000)},                          // within what is left
      {false, theirs, line(p, 5, 100000)},                          // more than was sold
      {false, theirs, line(q, 1, 100000)},                          // a product the sale does not hold
      {false, theirs, line(p, 1, 999999999)},                       // above the sale's price
      {true, theirs, line(p, 1, 100000)},
      {true, theirs, line(p, 5, 100000)},
      {true, theirs, line(q, 1, 100000)},
      {true, mine, line(p, 1, 100000)},                             // the stored return's sale is theirs
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(std::string(k.edit ? "edit" : "create") + " " + k.items);
    const auto body = sale_return(w, k.items, on_order("sale_order_id", k.order));
    const auto r = k.edit ? api("PUT", "/api/sale-returns/" + stored, body, seller.access_token)
                          : api("POST", "/api/sale-returns", body, seller.access_token);
    EXPECT_EQ(r.status, 404) << r.body;
    // The plain answer of a sale that is not there: nothing of the lines is named.
    EXPECT_EQ(json::write(parse_json(r.body)), json::write(json::Value::object({{"error", gone}, {"message", gone}})));
    // Repeated after every case, so a stray write is reported under the case that made it and not
    // at the end.
    EXPECT_EQ(picture(), before);
  }
  // The same return on the seller's own sale is saved.
  created_id(api("POST", "/api/sale-returns", sale_return(w, line(p, 1, 100000), on_order("sale_order_id", mine)),
                 seller.access_token));
  expect_replayed(p, w);
}

// Nor may such a seller delete a return of a sale they may not open, though their role may
// delete returns: the sale is not there for them, as for the edit, and the return, its goods
// in stock and the customer's debt stay; the seller of the sale deletes it.
TEST(Returns, AReturnOfASaleTheCallerMayNotOpenIsNotTheirsToDelete) {
  // This role is separate from the one above because it may delete returns. Under the same name,
  // ON CONFLICT DO NOTHING could keep the earlier row that forbids it, and the refusal would come
  // from the role instead of the sale.
  pool().query("INSERT INTO role_permissions(role, feature, allowed, can_add, can_edit, can_delete, updated_at) VALUES "
               "('tra_hang_xoa', 'ops.sale_returns', TRUE, TRUE, TRUE, TRUE, 0), "
               "('tra_hang_xoa', 'ops.sales', TRUE, TRUE, TRUE, FALSE, 0) ON CONFLICT DO NOTHING");
  const auto seller = sign_in(create_user("tra.hang.xoa", "tra_hang_xoa"));
  const auto other = sign_in(create_user("tra.hang.xoa.khac", "tra_hang_xoa"));
  const auto [w, c, p] = shop("Hàng trả xoá", "cái", "Khách trả xoá");
  stock_in(p, w, 10, 60000);
  const auto theirs = sell(c, w, order_line(p, 3, 100000));
  pool().query("UPDATE sale_orders SET employee_id = $2 WHERE id = $1", {theirs, other.id});
  // The return is entered by the seller who owns the sale, with the same role as the refused one.
  // The two callers differ only in whose sale it is.
  const auto stored = created_id(api("POST", "/api/sale-returns",
                                     sale_return(w, line(p, 2, 100000), on_order("sale_order_id", theirs)),
                                     other.access_token));
  ASSERT_EQ(api("GET", "/api/sales/" + theirs, "", seller.access_token).status, 404);
  // Besides the rows and the stock, the snapshot holds the customer's current debt, which follows
  // from the order and its return and would move if the delete went through halfway.
  auto picture = [&] {
    return std::make_tuple(
        pool().query("SELECT total::text || '/' || updated_at::text FROM sale_returns WHERE id = $1", {stored})[0].str(0),
        count("SELECT COUNT(*) FROM sale_return_items WHERE sale_return_id = $1", stored),
        column("SELECT COALESCE(SUM(quantity), 0)::float8 FROM inventory_movements WHERE ref_id = $1", stored),
        pool().query("SELECT total::text || '/' || remaining::text FROM sale_orders WHERE id = $1", {theirs})[0].str(0),
        position(p, w).quantity, debt::customer_current_debt(pool(), c));
  };
  const auto before = picture();
  // 10 bought, 3 sold, 2 back. Checking the stock first makes sure the unchanged snapshot later
  // describes a return that really took effect.
  EXPECT_EQ(std::get<4>(before), 9);

  const auto refused = api("DELETE", "/api/sale-returns/" + stored, "", seller.access_token);
  EXPECT_EQ(refused.status, 404) << refused.body;
  EXPECT_EQ(error_of(refused), "Đơn bán không tồn tại (có thể đã bị xoá)");
  EXPECT_EQ(picture(), before);
  expect_replayed(p, w);

  const auto gone = api("DELETE", "/api/sale-returns/" + stored, "", other.access_token);
  ASSERT_EQ(gone.status, 200) << gone.body;
  EXPECT_EQ(str(parse_json(gone.body), "message"), "Đã xoá phiếu trả hàng");
  EXPECT_EQ(count("SELECT COUNT(*) FROM sale_returns WHERE id = $1", stored), 0);
  // The delete takes the 2 pieces out again, 9 - 2, which leaves what the sale alone would leave.
  EXPECT_DOUBLE_EQ(position(p, w).quantity, 7);
  expect_replayed(p, w);
}

TEST(Returns, TheReturnableMarginCountsInBaseUnits) {
  const auto [w, c, p] = shop("Hàng lẻ", "kg", "Khách lẻ");
  stock_in(p, w, 20, 1000);
  const auto o = sell(c, w, order_line(p, 10, 2000));
  created_id(post_sr(sale_return(w, line(p, 9.9, 2000), on_order("sale_order_id", o))));
  // 0.1 kg is left of 10 after 9.9 came back. 0.102 is 0.002 too much and is refused, while 0.1009
  // below is 0.0009 too much and passes. The margin is there for rounding in fractional quantities
  // and lies between these two values.
  auto refused = post_sr(sale_return(w, line(p, 0.102, 2000), on_order("sale_order_id", o)));
  EXPECT_EQ(refused.status, 400);
  EXPECT_NE(error_of(refused).find("đã trả 9,9, phiếu này trả 0,102 (cộng mọi dòng) — chỉ còn trả được 0,1."),
            std::string::npos)
      << error_of(refused);
  created_id(post_sr(sale_return(w, line(p, 0.1009, 2000), on_order("sale_order_id", o))));
  expect_replayed(p, w);
}

TEST(Returns, PaidOrdersEditsAndTheirRefusals) {
  const auto [w, c, p] = shop("Hàng đã thu", "cái", "Khách đã thu");
  stock_in(p, w, 20, 5000);
  // 10 × 10,000 with 60,000 already paid, so 40,000 remains and the status is partial.
  const auto o = sell(c, w, order_line(p, 10, 10000), R"(,"paid":60000,"payment_account_id":")" + account() + "\"");
  ASSERT_EQ(sale_order(o).status, "partial");
  const auto body = sale_return(w, line(p, 4, 10000), on_order("sale_order_id", o));
  const auto id = created_id(post_sr(body));
  // Returning 4 pieces takes off 40,000, exactly what was still owed. The order is then worth the
  // 60,000 already collected, so it turns to paid without a new payment.
  expect_figures(sale_order(o), 60000, 0, {}, {}, "paid");

  // An unchanged re-save passes through the undo and back.
  const auto stamp_rows = pool().query("SELECT updated_at, return_no FROM sale_returns WHERE id = $1", {id});

  const auto stamp = stamp_rows[0];
  const auto before = stamp.i64(0);
  // The closing brace is cut off and the version token appended, which keeps the rest of the body
  // identical. The undo makes the order partial again for a moment and the redo brings it back to
  // paid; applying either alone would leave 100,000 or 20,000.
  auto same = put("sale-returns", id, body.substr(0, body.size() - 1) + R"(,"expected_updated_at":)" +
                                          std::to_string(before) + "}");
  ASSERT_EQ(same.status, 200) << same.body;
  EXPECT_EQ(str(data_of(same), "return_no"), stamp.str(1));
  expect_figures(sale_order(o), 60000, 0, {}, {}, "paid");
  // The stamp must move forward even when the edit follows at once. It is the version token, so an
  // equal value would let a second editor overwrite this save unnoticed; the stale case below
  // relies on it.
  EXPECT_GT(pool().query("SELECT updated_at FROM sale_returns WHERE id = $1", {id})[0].i64(0), before);
  // 20 bought, 10 sold, 4 back, the same as before the re-save.
  EXPECT_DOUBLE_EQ(position(p, w).quantity, 14);

  const auto other = sell(c, w, order_line(p, 1, 10000));
  struct Case {
    std::string name, body;
    int status;
    std::string text;
  };
  // The source of a return is fixed once saved, whether the edit names another order or drops it
  // for a customer. The stale case sends the token from before the re-save. For the last two, the
  // text is a fragment of the reader's message, or empty where just its prefix is checked.
  const Case cases[] = {
      {"source changed", sale_return(w, line(p, 1, 10000), on_order("sale_order_id", other)), 400,
       "Không đổi được đơn bán gốc của phiếu trả — hãy xoá phiếu rồi lập phiếu mới."},
      {"source dropped", sale_return(w, line(p, 1, 10000), on_order("customer_id", c)), 400,
       "Không đổi được đơn bán gốc của phiếu trả — hãy xoá phiếu rồi lập phiếu mới."},
      {"stale version", body.substr(0, body.size() - 1) + R"(,"expected_updated_at":)" + std::to_string(before) + "}",
       409, "Phiếu " + stamp.str(1) + " đã được người khác sửa — tải lại phiếu rồi sửa lại."},
      {"no items", R"({"warehouse_id":")" + w + R"(","sale_order_id":")" + o + "\"}", 400, "items"},
      {"fractional date", R"({"warehouse_id":")" + w + R"(","return_date":1.5,"items":[]})", 400, ""},
  };
  for (const auto& k : cases) {
    auto r = put("sale-returns", id, k.body);
    EXPECT_EQ(r.status, k.status) << k.name << " " << r.body;
    // Errors from reading the body share a fixed opening, and the rest comes from the reader.
    // Checking the opening, and the field name where one is given, keeps the test free of the
    // reader's exact wording.
    if (k.status == 400 && (k.text == "items" || k.text.empty())) {
      EXPECT_EQ(error_of(r).rfind("Dữ liệu phiếu trả không hợp lệ: ", 0), 0u) << k.name << " " << error_of(r);
      if (!k.text.empty()) {
        EXPECT_NE(error_of(r).find(k.text), std::string::npos) << error_of(r);
      }
    } else {
      EXPECT_EQ(error_of(r), k.text) << k.name;
    }
  }
  // None of the refused edits may have got as far as the undo, or the order would be back at
  // 100,000.
  expect_figures(sale_order(o), 60000, 0, {}, {}, "paid");

  // A token that is not a number is no token: the edit goes through.
  auto untokened = put("sale-returns", id, body.substr(0, body.size() - 1) + R"(,"expected_updated_at":"1"})");
  // Sending "1" as text would be stale if it were read as a number, so the 200 shows that it was
  // ignored and no version check was made.
  EXPECT_EQ(untokened.status, 200) << untokened.body;

  auto standalone = post_sr(sale_return(w, line(p, 1, 10000), ""));
  EXPECT_EQ(standalone.status, 400);
  EXPECT_EQ(error_of(standalone), "Chọn khách hàng khi trả hàng không theo đơn");

  // Returned in full with nothing collected: remaining 0, never 'paid'.
  const auto unpaid = sell(c, w, order_line(p, 1, 10000));
  created_id(post_sr(sale_return(w, line(p, 1, 10000), on_order("sale_order_id", unpaid))));
  // Both total and remaining are 0, but no money was received. Deciding the status from remaining
  // alone would call this order paid.
  expect_figures(sale_order(unpaid), 0, 0, {}, {}, "pending");
  expect_replayed(p, w);
}

TEST(Returns, UnknownReferencesAreNamed) {
  const auto w = make_warehouse(unique_name("Kho tham chiếu "));
  const auto c = customer("Khách tham chiếu");
  const auto p = make_product("Hàng tham chiếu", "cái");
  struct Case {
    std::string name, body;
    int status;
    std::string text;
  };
  // A missing customer, warehouse or order answers 404, while a problem inside the lines answers
  // 400 and names the line counted from 1. In the zero-quantity case the first line is good, which
  // shows that the number points at the faulty one.
  const Case cases[] = {
      {"customer", sale_return(w, line(p, 1, 1000), on_order("customer_id", "khong-co")), 404,
       "Không tìm thấy khách hàng"},
      {"warehouse", sale_return("khong-co", line(p, 1, 1000), on_order("customer_id", c)), 404, "Không tìm thấy kho"},
      {"order", sale_return(w, line(p, 1, 1000), on_order("sale_order_id", "khong-co")), 404,
       "Không tìm thấy đơn bán gốc"},
      {"product", sale_return(w, line("khong-co", 1, 1000), on_order("customer_id", c)), 400,
       "Dòng 1: không tìm thấy mặt hàng"},
      {"zero quantity", sale_return(w, line(p, 1, 1000) + "," + line(p, 0, 1000), on_order("customer_id", c)), 400,
       "Dòng 2: số lượng trả phải lớn hơn 0"},
      {"VAT above 100", sale_return(w, line(p, 1, 1000, R"(,"vat_pct":100.0001)"), on_order("customer_id", c)), 400,
       "Dòng 1: %VAT phải từ 0 đến 100"},
      {"no lines", sale_return(w, "", on_order("customer_id", c)), 400, "Phiếu trả phải có ít nhất một dòng hàng"},
  };
  for (const auto& k : cases) {
    auto r = post_sr(k.body);
    EXPECT_EQ(r.status, k.status) << k.name << " " << r.body;
    EXPECT_EQ(error_of(r), k.text) << k.name;
  }
  auto r = post_pr(sale_return(w, pline(p, 1, 1000), on_order("supplier_id", "khong-co")));
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(error_of(r), "Không tìm thấy nhà cung cấp");
  r = post_pr(sale_return(w, pline(p, 1, 1000), ""));
  EXPECT_EQ(error_of(r), "Chọn nhà cung cấp khi trả hàng không theo đơn");
  // The count covers the whole warehouse, so it would catch a header saved by any of the refused
  // sale returns that name it.
  EXPECT_EQ(count("SELECT COUNT(*) FROM sale_returns WHERE warehouse_id = $1", w), 0);
}

TEST(Returns, GoodsGoBackToTheWarehousesThatSoldThem) {
  const auto a = make_warehouse(unique_name("Kho A "));
  const auto b = make_warehouse(unique_name("Kho B "));
  const auto c = customer("Khách hai kho");
  const auto p = make_product("Bia hai kho", "lon");
  add_unit(p, "Thùng", 24);
  stock_in(p, a, 100, 1000);
  stock_in(p, b, 100, 2000);
  // Sold by the case in A, by the can in B: the list shows all of it in the first line's unit.
  const auto o = sell(c, a,
                      order_line(p, 1, 240000, R"(,"unit":"Thùng","sort_order":0)") + "," +
                          order_line(p, 6, 10000, R"(,"warehouse_id":")" + b + R"(","sort_order":1)"));
  auto row = data_of(api("GET", "/api/sale-returns/returnable/" + o, "", token())).as_array()[0];
  EXPECT_EQ(str(row, "unit"), "Thùng");
  // 24 cans and 6 cans are 30, or 30 ÷ 24 = 1.25 cases. Quantities in different units are added in
  // the base unit and converted afterwards.
  EXPECT_DOUBLE_EQ(num(row, "sold"), 1.25);

  // 28 cans: the 24 of A first, then 4 of B, each at the cost the order booked there.
  const auto id = created_id(post_sr(sale_return(a, line(p, 28, 10000), on_order("sale_order_id", o))));
  // A gets back all 24 it sold and stands at 100 again; B gets 4 of its 6 and stands at 98. The
  // return names A as its warehouse, yet no more goes there than A had sold.
  EXPECT_DOUBLE_EQ(position(p, a).quantity, 100);
  EXPECT_DOUBLE_EQ(position(p, b).quantity, 98);
  // The larger piece is sorted first so that the rows can be checked by position. One return line
  // has become two movements, with the costs of the two warehouses kept apart instead of averaged.
  auto pieces = pool().query("SELECT warehouse_id, quantity, unit_cost FROM inventory_movements WHERE ref_id = $1 "
                             "ORDER BY quantity DESC",
                             {id});
  ASSERT_EQ(pieces.size(), 2u);
  EXPECT_EQ(pieces[0].str(0), a);
  EXPECT_DOUBLE_EQ(pieces[0].f64(1), 24);
  EXPECT_DOUBLE_EQ(pieces[0].f64(2), 1000);
  EXPECT_EQ(pieces[1].str(0), b);
  EXPECT_DOUBLE_EQ(pieces[1].f64(2), 2000);
  row = data_of(api("GET", "/api/sale-returns/returnable/" + o, "", token())).as_array()[0];
  EXPECT_DOUBLE_EQ(num(row, "returned"), 28.0 / 24);
  // 2 of 30 cans are left, 2 ÷ 24 of a case. The value has no exact decimal form, hence the
  // tolerance.
  EXPECT_NEAR(num(row, "returnable"), 0.0833333, 1e-6);
  auto more = post_sr(sale_return(a, line(p, 3, 10000), on_order("sale_order_id", o)));
  EXPECT_EQ(more.status, 400);
  // This return is entered in cans, so its message counts the 2 that are left in cans, although
  // the list above speaks in cases.
  EXPECT_NE(error_of(more).find("chỉ còn trả được 2."), std::string::npos) << error_of(more);
  expect_replayed(p, a);
  expect_replayed(p, b);
}

TEST(Returns, PurchaseReturnsLeaveOnlyWhatTheWarehousesHold) {
  const auto a = make_warehouse(unique_name("Kho NCC A "));
  const auto b = make_warehouse(unique_name("Kho NCC B "));
  const auto s = supplier("NCC hai kho");
  const auto c = customer("Khách mua lại");
  const auto p = make_product("Hàng hai kho", "cái");
  const auto o = buy(s, a,
                     order_line(p, 6, 1000) + "," + order_line(p, 4, 1000, R"(,"warehouse_id":")" + b + "\""));
  // These 6 pieces come from another order and raise B to 10. They must not make up for the
  // shortage in A, since the return takes from each warehouse what this order brought there.
  stock_in(p, b, 6, 1000);
  sell(c, a, order_line(p, 3, 2000));  // A keeps 3 of its 6
  const auto body = sale_return(a, pline(p, 10, 1000), on_order("purchase_order_id", o));
  auto refused = post_pr(body);
  EXPECT_EQ(refused.status, 400);
  // A holds 3 but would have to give back 6. The message sets the 3 left against the 10 of the
  // whole return.
  EXPECT_NE(error_of(refused).find(" chỉ còn 3 cái, phiếu cần 10 (cộng mọi dòng)"), std::string::npos)
      << error_of(refused);
  set_setting("allow_negative_stock", "1");
  const auto id = created_id(post_pr(body));
  set_setting("allow_negative_stock", std::nullopt);
  // Once negative stock is allowed, A gives its 6 and goes from 3 to -3, and B gives 4 of its 10.
  // Taking the missing pieces from B would leave 0 and 3 instead.
  EXPECT_DOUBLE_EQ(position(p, a).quantity, -3);
  EXPECT_DOUBLE_EQ(position(p, b).quantity, 6);
  EXPECT_EQ(purchase_order(o).total, 0);
  ASSERT_EQ(del("purchase-returns", id).status, 200);
  EXPECT_EQ(purchase_order(o).total, 10000);
  expect_replayed(p, a);
  expect_replayed(p, b);
}

TEST(Returns, ABookedByReturnDateReturnSkipsTheOrdersClosedMonth) {
  const auto [w, c, p] = shop("Hàng kỳ trả", "cái", "Khách kỳ trả");
  stock_in(p, w, 10, 1000);
  const auto o = sell(c, w, order_line(p, 4, 5000));
  // With the setting at "0", a return counts in the month of its order. This one is dated 70 days
  // later, in March, and is saved while January is still open.
  set_setting("tra_hang_ghi_ky_tra", "0");
  const auto own_month = created_id(post_sr(sale_return(w, line(p, 1, 5000), on_order("sale_order_id", o), kD1 + 70 * kDay)));
  // January 2030, the order's month, is closed from here on.
  pool().query("INSERT INTO period_locks (id, period_year, period_month, locked_at) VALUES ('tra_jan', 2030, 1, 1)");
  const auto body = sale_return(w, line(p, 1, 5000), on_order("sale_order_id", o), kD1 + 70 * kDay);
  // Both calls run before the loop looks at either answer. A new return and the delete of the
  // earlier one are refused alike, naming January although the returns are dated in March, because
  // both would change the order's month.
  for (const auto& refused : {post_sr(body), del("sale-returns", own_month)}) {
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(error_of(refused).rfind("Kỳ 01/2030", 0), 0u) << error_of(refused);
  }
  set_setting("tra_hang_ghi_ky_tra", std::nullopt);
  const auto booked = created_id(post_sr(body));
  // The choice is stored on the return itself. With the default setting the same body is now
  // accepted while January stays closed, and its delete is accepted as well.
  EXPECT_EQ(pool().query("SELECT ky_tra FROM sale_returns WHERE id = $1", {booked})[0].boolean(0), true);
  // 20,000 less one piece of 5,000 for each of the two returns.
  EXPECT_EQ(sale_order(o).total, 10000);
  EXPECT_EQ(del("sale-returns", booked).status, 200);
  // The lock has to go before the first return can be deleted, and it must not outlive the test,
  // since the other tests date their sales in January 2030.
  pool().query("DELETE FROM period_locks WHERE id = 'tra_jan'");
  EXPECT_EQ(del("sale-returns", own_month).status, 200);
  EXPECT_EQ(sale_order(o).total, 20000);
}

// ---- standalone returns ----

TEST(Returns, StandaloneSaleReturnAndItsDeleteAfterTheGoodsWereSold) {
  const auto w = make_warehouse(unique_name("Kho không đơn "));
  const auto c = customer("Khách không đơn");
  const auto p = make_product("Hàng không đơn", "cái");
  stock_in(p, w, 1, 7000);  // a cost for the goods that come back
  const auto id =
      created_id(post_sr(sale_return(w, line(p, 5, 10000, R"(,"vat_pct":8)"), on_order("customer_id", c))));
  // 5 × 10,000 plus 8% VAT. With no order to set the rate, the VAT sent with the line is the one
  // that counts.
  EXPECT_EQ(column("SELECT total FROM sale_returns WHERE id = $1", id), 54000);
  auto detail = data_of(api("GET", "/api/sale-returns/" + id, "", token()));
  EXPECT_EQ(str(detail, "sale_order_id"), "");
  // The order number is null, not an empty string, so a client can tell a standalone return from
  // one whose order has no number to show.
  EXPECT_TRUE(detail.find("sale_order_no")->is_null());
  EXPECT_EQ(str(detail, "customer_name"), "Khách không đơn");
  EXPECT_DOUBLE_EQ(position(p, w).quantity, 6);
  // The returned goods take the position's current average, 7,000, and not the 10,000 refunded to
  // the customer. Using the refund price would raise the stock value by the shop's margin.
  EXPECT_DOUBLE_EQ(position(p, w).avg_cost, 7000);

  sell(c, w, order_line(p, 6, 12000));
  // Taking back goods that were sold on is refused, by an edit as by a delete; nothing changes.
  auto smaller = put("sale-returns", id, sale_return(w, line(p, 1, 10000), on_order("customer_id", c)));
  // All 6 pieces have been sold. Undoing the return would take 5 out of a stock of 0, so the edit
  // fails although its new quantity is smaller, and the movement and total keep their old values.
  EXPECT_EQ(smaller.status, 409) << smaller.body;
  EXPECT_EQ(column("SELECT SUM(quantity) FROM inventory_movements WHERE ref_id = $1", id), 5);
  EXPECT_EQ(column("SELECT total FROM sale_returns WHERE id = $1", id), 54000);
  auto refused = del("sale-returns", id);
  EXPECT_EQ(refused.status, 409) << refused.body;
  EXPECT_DOUBLE_EQ(position(p, w).quantity, 0);
  set_setting("allow_negative_stock", "1");
  auto gone = del("sale-returns", id);
  set_setting("allow_negative_stock", std::nullopt);
  ASSERT_EQ(gone.status, 200) << gone.body;
  // With negative stock allowed the delete goes through and leaves 0 - 5. The ledger still replays
  // to the same figure, so the shortage is recorded and not hidden.
  EXPECT_DOUBLE_EQ(position(p, w).quantity, -5);
  expect_replayed(p, w);
}

TEST(Returns, ANegativeLotNeverBlowsUpTheCostOfReturnedGoods) {
  const auto [w, c, p] = shop("Hàng lô âm", "cái", "Khách lô âm");
  // The positions are written directly, without movements behind them, to get two lots that nearly
  // cancel out. For that reason the test ends without a replay check.
  pool().query("INSERT INTO inventory (id, product_id, warehouse_id, lot_serial, quantity, avg_cost) VALUES ($1, $3, "
               "$4, 'L1', 5, 1000), ($2, $3, $4, 'L3', -4.999, 500)",
               {new_ulid(), new_ulid(), p, w});
  // All lots together would give (5,000 − 2,499.5) ÷ 0.001 = 2,500,500 a piece.
  const auto id =
      created_id(post_sr(sale_return(w, line(p, 1, 2000, R"(,"lot_serial":"L2")"), on_order("customer_id", c))));
  // The goods go into the new lot L2, which has no cost of its own yet. They take 1,000 from L1,
  // the lot with stock on hand; the negative L3 is left out of the average.
  EXPECT_DOUBLE_EQ(column("SELECT unit_cost FROM inventory_movements WHERE ref_id = $1", id), 1000);
  EXPECT_DOUBLE_EQ(position(p, w, "L2").avg_cost, 1000);
}

TEST(Returns, PurchaseReturnShortageNumberingAndDelete) {
  const auto w = make_warehouse(unique_name("Kho trả NCC "));
  const auto s = supplier("NCC trả");
  const auto p = make_product("Hàng trả NCC", "Cái");
  buy(s, w, order_line(p, 2, 50000));
  auto shortage = post_pr(sale_return(w, pline(p, 3, 50000, R"(,"lot_serial":"  ")"), on_order("supplier_id", s)));
  // A lot of blanks counts as no lot, so the return is measured against the 2 pieces in the
  // position without one. The 3 asked for are refused under the default, which forbids negative
  // stock.
  EXPECT_EQ(shortage.status, 400);
  EXPECT_EQ(error_of(shortage), "Tồn kho không đủ để trả NCC: " + code_of(p) + " – Hàng trả NCC ở kho " +
                                    pool().query("SELECT name FROM warehouses WHERE id = $1", {w})[0].str(0) +
                                    " chỉ còn 2 Cái, phiếu cần 3 (cộng mọi dòng). Bật 'Cho phép tồn kho âm' trong Cài "
                                    "đặt nếu muốn.");

  // Dated 1 June 2025 at 03:00 in Vietnam, still 31 May in UTC.
  const auto o = buy(s, w, order_line(p, 10, 100000, R"(,"vat_pct":8)"), 1748000000);
  const double order_total = purchase_order(o).total;
  auto r = post_pr(sale_return(w, pline(p, 2, 100000), on_order("purchase_order_id", o), 1748721600));
  const auto id = created_id(r);
  // The month in the number is taken in UTC, so this return belongs to May even though it is
  // already June in Vietnam.
  EXPECT_EQ(str(data_of(r), "return_no"), "TP-202505-0001");
  // 2 × 100,000 plus 8% VAT is 216,000. Nothing has been paid on the order, so remaining falls by
  // the same amount as the total.
  EXPECT_EQ(purchase_order(o).total, order_total - 216000);
  EXPECT_EQ(purchase_order(o).remaining, order_total - 216000);
  // 2 from the first purchase, 10 from the second, less 2 returned. The returnable list below
  // counts this order's 10 alone and therefore shows 8 left.
  EXPECT_DOUBLE_EQ(position(p, w).quantity, 10);
  auto returnable = data_of(api("GET", "/api/purchase-returns/returnable/" + o, "", token()));
  EXPECT_EQ(num(returnable.as_array()[0], "bought"), 10);
  EXPECT_EQ(num(returnable.as_array()[0], "returnable"), 8);
  expect_replayed(p, w);

  ASSERT_EQ(del("purchase-returns", id).status, 200);
  EXPECT_EQ(purchase_order(o).total, order_total);
  EXPECT_DOUBLE_EQ(position(p, w).quantity, 12);
  // A second delete must find nothing; otherwise the order's total would be raised by 216,000
  // again.
  EXPECT_EQ(del("purchase-returns", id).status, 404);

  // An edit is a full undo and redo under the same number; a standalone return has no credited cost.
  const auto edited = created_id(post_pr(sale_return(w, pline(p, 2, 100000), on_order("purchase_order_id", o))));
  const auto no = pool().query("SELECT return_no FROM purchase_returns WHERE id = $1", {edited})[0].str(0);
  auto again = put("purchase-returns", edited, sale_return(w, pline(p, 3, 100000), on_order("purchase_order_id", o)));
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(str(data_of(again), "return_no"), no);
  // 3 × 100,000 plus 8% is 324,000, taken off the original total and not off the already reduced
  // one. A redo without the undo would leave the order lower by another 216,000 and the stock at 7
  // instead of 9.
  EXPECT_EQ(purchase_order(o).total, order_total - 324000);
  EXPECT_DOUBLE_EQ(position(p, w).quantity, 9);
  struct Refusal {
    std::string id, body;
    int status;
    std::string text;
  };
  // An edit cannot turn a return against an order into a standalone one for the same supplier. An
  // unknown id answers 404 for the return itself, before the body matters.
  const Refusal refusals[] = {
      {edited, sale_return(w, pline(p, 1, 100000), on_order("supplier_id", s)), 400,
       "Không đổi được đơn mua gốc của phiếu trả — hãy xoá phiếu rồi lập phiếu mới."},
      {"khong-co", sale_return(w, pline(p, 1, 100000), on_order("supplier_id", s)), 404,
       "Không tìm thấy phiếu trả hàng NCC"},
  };
  for (const auto& f : refusals) {
    auto refused = put("purchase-returns", f.id, f.body);
    EXPECT_EQ(refused.status, f.status) << refused.body;
    EXPECT_EQ(error_of(refused), f.text);
  }
  EXPECT_EQ(purchase_order(o).total, order_total - 324000);
  const auto loose = created_id(post_pr(sale_return(w, pline(p, 1, 50000, R"(,"vat_pct":10)"), on_order("supplier_id", s))));
  EXPECT_EQ(column("SELECT total FROM purchase_returns WHERE id = $1", loose), 55000);
  // NULL and not 0: without a purchase order there is no credited amount to record, which differs
  // from a credit of nothing.
  EXPECT_TRUE(pool().query("SELECT credit_cost FROM purchase_returns WHERE id = $1", {loose})[0].is_null(0));
  EXPECT_DOUBLE_EQ(position(p, w).quantity, 8);
  expect_replayed(p, w);
}

// ---- lists and details ----

TEST(Returns, ListsSearchSortAndPaging) {
  const auto [w, c, p] = shop("Hàng danh sách", "cái", "Nguyễn Thị Ánh Tuyết");
  stock_in(p, w, 10, 1000);
  std::vector<std::string> ids;
  // The prices are neither rising nor falling, so the order of creation, the ascending sort and
  // the descending sort each put a different return first. All three share one date, which leaves
  // the number to decide the default order.
  for (double price : {3000.0, 1000.0, 2000.0})
    ids.push_back(created_id(post_sr(
        sale_return(w, line(p, 1, price), on_order("customer_id", c) + R"(,"note":"ghi chú 'trả'")", kD1 + 5 * kDay))));
  const auto list = [&](const std::string& q) { return api("GET", "/api/sale-returns?" + q, "", token()); };
  // The search text has no accents or capitals and must still find "Ánh Tuyết".
  auto found = parse_json(list("search=anh%20tuyet").body);
  EXPECT_EQ(num(found, "total"), 3);
  EXPECT_EQ(num(parse_json(list("search=%27tr%E1%BA%A3%27").body), "total"), 3);  // a quote in the text
  const auto by_total = parse_json(list("search=anh%20tuyet&sort_by=total&sort_dir=desc").body);
  const auto& rows = by_total.find("data")->as_array();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(num(rows[0], "total"), 3000);
  EXPECT_EQ(num(rows[2], "total"), 1000);
  // List rows carry null for items, so a client has to open the detail to get the lines and must
  // not read the null as an empty return.
  EXPECT_TRUE(rows[0].find("items")->is_null());
  const auto ascending = parse_json(list("search=anh%20tuyet&sort_by=total&sort_dir=DESC").body);
  // The direction is matched exactly: "DESC" in capitals is not recognised and the list comes out
  // ascending, with 1,000 first.
  EXPECT_EQ(num(ascending.find("data")->as_array()[0], "total"), 1000);
  // Not in the allow-list: newest date first, then the higher number.
  const auto fallback = parse_json(list("search=anh%20tuyet&sort_by=note").body);
  EXPECT_EQ(str(fallback.find("data")->as_array()[0], "id"), ids[2]);

  struct Page {
    std::string query;
    std::size_t rows;
    double page, limit;
  };
  // A negative limit becomes 0 and gives no rows, a limit above 100 becomes 100, and a negative
  // page becomes 1. The largest 64-bit page must still answer 200 with an empty list, so computing
  // the offset must not overflow. The total stays 3 on every page, whatever the rows shown.
  const Page pages[] = {{"limit=-5", 0, 1, 0}, {"limit=500&page=-3", 3, 1, 100}, {"limit=2&page=2", 1, 2, 2},
                        {"limit=2&page=9223372036854775807", 0, 9223372036854775807.0, 2}};
  for (const auto& pg : pages) {
    auto r = list("search=anh%20tuyet&" + pg.query);
    ASSERT_EQ(r.status, 200) << pg.query << " " << r.body;
    auto v = parse_json(r.body);
    EXPECT_EQ(v.find("data")->as_array().size(), pg.rows) << pg.query;
    EXPECT_EQ(num(v, "total"), 3) << pg.query;
    EXPECT_EQ(num(v, "page"), pg.page) << pg.query;
    EXPECT_EQ(num(v, "limit"), pg.limit) << pg.query;
  }
  // Both bounds equal the returns' own date, which shows that each of them is inclusive. A range
  // that ends before it starts is no error and finds nothing.
  EXPECT_EQ(num(parse_json(list("from_date=" + std::to_string(kD1 + 5 * kDay) +
                                "&to_date=" + std::to_string(kD1 + 5 * kDay) + "&search=anh%20tuyet")
                               .body),
                "total"),
            3);
  EXPECT_EQ(num(parse_json(list("from_date=2&to_date=1").body), "total"), 0);
  EXPECT_EQ(api("GET", "/api/sale-returns/khong-co", "", token()).status, 404);
  EXPECT_EQ(error_of(api("GET", "/api/purchase-returns/khong-co", "", token())), "Không tìm thấy phiếu trả hàng NCC");
}

TEST(Returns, DetailInfersUnitAndWarehouseFromTheLedger) {
  const auto [w, c, p] = shop("Bia", "lon", "Khách suy đơn vị");
  add_unit(p, "Thùng", 24);
  stock_in(p, w, 100, 1000);
  const auto id = created_id(post_sr(sale_return(w, line(p, 2, 24000, R"(,"unit":"Thùng")"), on_order("customer_id", c))));
  // A blank unit stands for an older line that did not record one. The 2 cases were booked as 48
  // cans, and 48 ÷ 2 = 24 matches "Thùng", so the detail can work the unit out.
  pool().query("UPDATE sale_return_items SET unit = ' ' WHERE sale_return_id = $1", {id});
  auto items = data_of(api("GET", "/api/sale-returns/" + id, "", token())).find("items")->as_array();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(str(items[0], "unit"), "Thùng");
  EXPECT_EQ(str(items[0], "warehouse_id"), w);
  EXPECT_EQ(num(items[0], "vat_pct"), 0);
  // A total that no unit explains shows the base unit.
  pool().query("UPDATE inventory_movements SET quantity = 30 WHERE ref_id = $1", {id});
  items = data_of(api("GET", "/api/sale-returns/" + id, "", token())).find("items")->as_array();
  // 30 ÷ 2 = 15 cans per piece fits no declared unit, so the detail falls back to "lon" instead of
  // choosing the nearest match.
  EXPECT_EQ(str(items[0], "unit"), "lon");
}

// ---- backfill of older lines ----

TEST(Returns, BackfillSettlesUnitsOnlyWhenOneAnswerFits) {
  const auto w = make_warehouse(unique_name("Kho bản cũ "));
  const auto c = customer("Khách bản cũ");
  const auto p = make_product("Tất", "chiếc");
  add_unit(p, "đôi", 2);
  add_unit(p, "bộ ba", 3);
  stock_in(p, w, 100, 1000);
  // With units of 1, 2 and 3 pieces, these two lines are chosen so that more than one pair of
  // units can give the same sum: 1 × 3 + 2 × 1 = 5 and 1 × 1 + 2 × 2 = 5.
  const auto two_lines = line(p, 1, 3000, R"(,"unit":"bộ ba")") + "," + line(p, 2, 1000);
  // Movements of 3 and 2: only (bộ ba, chiếc) matches them one by one.
  const auto settled = created_id(post_sr(sale_return(w, two_lines, on_order("customer_id", c))));
  // One movement of 5: (bộ ba, chiếc) and (chiếc, đôi) both fit the sum.
  const auto ambiguous = created_id(post_sr(sale_return(w, two_lines, on_order("customer_id", c))));
  for (const auto& id : {settled, ambiguous})
    pool().query("UPDATE sale_return_items SET unit = NULL WHERE sale_return_id = $1", {id});
  // Leaves a single movement for two lines, as if both had been booked together. Setting it to 5
  // keeps the total right but loses how it was split, and with it the evidence for the units.
  pool().query("DELETE FROM inventory_movements WHERE id = (SELECT MIN(id) FROM inventory_movements WHERE ref_id = $1)",
               {ambiguous});
  pool().query("UPDATE inventory_movements SET quantity = 5 WHERE ref_id = $1", {ambiguous});

  db::backfill_return_line_units(pool());
  const auto units = [&](const std::string& id) {
    // Sorted by quantity, so the line of 1 comes first and the line of 2 second. A missing unit
    // reads as an empty string.
    std::vector<std::string> out;
    for (auto row : pool().query("SELECT COALESCE(unit, '') FROM sale_return_items WHERE sale_return_id = $1 ORDER BY "
                                 "quantity",
                                 {id}))
      out.push_back(row.str(0));
    return out;
  };
  EXPECT_EQ(units(settled), (std::vector<std::string>{"bộ ba", "chiếc"}));
  // Where two answers fit, both lines stay without a unit. A wrong guess would be worse than none,
  // because the next edit would undo the wrong number of pieces.
  EXPECT_EQ(units(ambiguous), (std::vector<std::string>{"", ""}));
  // Running it again changes nothing: settled lines keep their units and ambiguous ones stay open,
  // so the backfill may be repeated freely.
  db::backfill_return_line_units(pool());
  EXPECT_EQ(units(settled), (std::vector<std::string>{"bộ ba", "chiếc"}));
  EXPECT_EQ(units(ambiguous), (std::vector<std::string>{"", ""}));

  auto refused = put("sale-returns", ambiguous, sale_return(w, line(p, 1, 1000), on_order("customer_id", c)));
  // An edit begins by undoing the old lines, which needs their units, so it is refused with every
  // unclear line named. A delete is still accepted below and is the way out that the message
  // offers.
  EXPECT_EQ(refused.status, 400);
  const auto no = pool().query("SELECT return_no FROM sale_returns WHERE id = $1", {ambiguous})[0].str(0);
  EXPECT_EQ(error_of(refused), "Phiếu " + no + " lập ở bản cũ: không xác định được đơn vị tính của dòng " + code_of(p) +
                                   " – Tất (SL 1), " + code_of(p) +
                                   " – Tất (SL 2) (phiếu có nhiều dòng cùng mặt hàng nhưng khác đơn vị). Sửa phiếu "
                                   "này có thể làm lệch tồn kho nên bị chặn — hãy xoá phiếu rồi lập lại với đúng đơn "
                                   "vị.");
  EXPECT_EQ(del("sale-returns", ambiguous).status, 200);
}

// ---- concurrency ----

TEST(Returns, TwoReturnsOfOneOrderNeverExceedWhatWasSold) {
  const auto [w, c, p] = shop("Hàng song song", "cái", "Khách song song");
  stock_in(p, w, 50, 1000);
  for (int round = 0; round < 3; ++round) {
    // Each round sells 4 and lets two returns of 3 compete. Either one fits alone, but together
    // they are 6, so both would pass if each read the returned quantity before the other had
    // saved.
    const auto o = sell(c, w, order_line(p, 4, 5000));
    std::atomic<int> ok{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i)
      threads.emplace_back([&] {
        // The threads just count successes; the checks come after both have been joined. Which of
        // the two wins is left open.
        if (post_sr(sale_return(w, line(p, 3, 5000), on_order("sale_order_id", o))).status == 200) ++ok;
      });
    for (auto& t : threads) t.join();
    EXPECT_EQ(ok.load(), 1);
    // The ledger is summed over all returns of the order, so a losing save that left goods behind
    // would show here even if its answer was a refusal. One return of 3 also leaves the order at
    // 20,000 - 15,000 = 5,000.
    EXPECT_DOUBLE_EQ(column("SELECT COALESCE(SUM(m.quantity), 0) FROM inventory_movements m JOIN sale_returns r ON "
                            "r.id = m.ref_id WHERE r.sale_order_id = $1",
                            o),
                     3);
    EXPECT_EQ(sale_order(o).total, 5000);
  }
  expect_replayed(p, w);
}

TEST(Returns, ADeleteRacingAnEditLeavesTheSurvivorsFigures) {
  const auto [w, c, p] = shop("Hàng đua", "cái", "Khách đua");
  stock_in(p, w, 50, 1000);
  for (int round = 0; round < 4; ++round) {
    const auto o = sell(c, w, order_line(p, 4, 10000, R"(,"vat_pct":10)"));
    const auto id = created_id(post_sr(sale_return(w, line(p, 2, 10000), on_order("sale_order_id", o))));
    // The answers of both calls are ignored, because either order is allowed: the edit may come
    // first and its result be deleted, or the delete may come first and the edit find nothing.
    std::thread edit([&] { put("sale-returns", id, sale_return(w, line(p, 1, 10000), on_order("sale_order_id", o))); });
    std::thread remove([&] { del("sale-returns", id); });
    edit.join();
    remove.join();
    const bool survived = count("SELECT COUNT(*) FROM sale_returns WHERE id = $1", id) == 1;
    // What is expected depends on the return that is still stored, if there is one. After an edit
    // to one piece it would be 11,000, leaving 33,000 on the order; after the delete it is 0 and
    // the order is back at 44,000.
    const double returned = survived ? column("SELECT total FROM sale_returns WHERE id = $1", id) : 0;
    const auto figures = sale_order(o);
    EXPECT_EQ(figures.total, 44000 - returned) << round;
    // Revenue and VAT must still add up to the total. If both calls undid the same return, or one
    // worked from figures read before the other saved, the parts would drift from the whole.
    EXPECT_EQ(figures.revenue + figures.vat_total, figures.total) << round;
  }
  // Checked once after all rounds: a return undone twice or left half deleted in any of them would
  // still separate the position from its ledger here.
  expect_replayed(p, w);
}

}  // namespace
}  // namespace korvani::test::returns_test
