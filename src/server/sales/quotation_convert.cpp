// POST /api/quotations/:id/convert: one quotation becomes one sale order at the quoted prices.
// Conversion only reads and builds the creation request; sale order creation writes the order
// and marks the quotation converted in one transaction, so of two conversions at once only
// the first commits.
#include <algorithm>
#include <cmath>

#include "server/access/authenticate.h"
#include "server/app_state.h"
#include "server/db/pool.h"
#include "server/db/settings.h"
#include "server/error.h"
#include "server/json/json.h"
#include "server/sales/create.h"
#include "server/sales/quotation_rules.h"
#include "server/sales/routes.h"
#include "server/stock/blockers.h"
#include "server/text.h"
#include "server/time.h"

namespace korvani::sales {
namespace {

namespace rec = api::sales;
using json::Value;

// One stored quotation line with what its product says about lots. lot_row goes to
// missing_lot_labels, and its code also names the line in the split refusals.
struct QuotationLine {
  std::string id;
  std::string product_id;
  std::string unit;
  double quantity = 0;
  double unit_price = 0;
  double discount_pct = 0;
  double discount_amount = 0;
  double vat_pct = 0;
  std::int32_t sort_order = 0;
  QuotationLotRow lot_row;
};

// Part of a line's quantity taken from one lot; within a line each lot appears once, since repeats
// are summed.
struct LotShare {
  std::string lot;
  double quantity = 0;
};

// The pointer refers into body, so it is valid only while body lives; a body that is no object has
// no members.
const Value* member(const Value& body, std::string_view key) { return body.is_object() ? body.find(key) : nullptr; }

// A member of another type reads as absent and is not refused.
std::optional<std::string> text_member(const Value& body, std::string_view key) {
  const auto* v = member(body, key);
  if (v && v->is_string()) return v->as_string();
  return std::nullopt;
}

// The lots a line is split over, in the order each lot first appears; none when nothing is kept.
std::optional<std::vector<LotShare>> line_allocation(const Value* line_lots, const QuotationLine& line, std::size_t i) {
  // The split is looked up by the line's id first, then by its position counted from 0. The first
  // line is thus found under "0", though its messages call it "Dòng 1".
  const Value* entry = nullptr;
  if (line_lots && line_lots->is_object()) {
    entry = line_lots->find(line.id);
    if (!entry) entry = line_lots->find(std::to_string(i));
  }
  if (!entry || !entry->is_array()) return std::nullopt;
  const auto n = std::to_string(i + 1);
  const auto code = line.lot_row.code.value_or("");
  std::vector<LotShare> shares;
  for (const auto& element : entry->as_array()) {
    std::string lot;
    double qty = 0;
    if (element.is_object()) {
      if (const auto* v = element.find("lot_serial"); v && v->is_string()) lot = trimmed(v->as_string());
      if (const auto* v = element.find("quantity"); v && v->is_number()) qty = v->as_f64();
    }
    // A row with neither lot nor quantity is an unfilled entry and is skipped, as is an element
    // that is no object. A quantity without a lot, or a lot without a positive quantity, is
    // refused below.
    if (lot.empty() && std::fabs(qty) < 1e-9) continue;
    if (lot.empty()) throw AppError::bad_request("Dòng " + n + " (" + code + "): có phần số lượng chưa chọn lô.");
    if (!std::isfinite(qty) || !(qty > 0))
      throw AppError::bad_request("Dòng " + n + " (" + code + "): số lượng của lô " + lot + " phải lớn hơn 0.");
    // Repeated lots are merged into their first entry: A 2, B 3, A 1 becomes A 3, B 3.
    auto same = std::find_if(shares.begin(), shares.end(), [&](const LotShare& s) { return s.lot == lot; });
    if (same != shares.end())
      same->quantity += qty;
    else
      shares.push_back({lot, qty});
  }
  // When every row was skipped the line counts as not split, so a lot chosen for its product can
  // still apply.
  if (shares.empty()) return std::nullopt;
  double sum = 0;
  for (const auto& s : shares) sum += s.quantity;
  // The tolerance absorbs floating-point error in the sum, as when 0.1 + 0.2 is compared with 0.3;
  // a real difference from the quoted quantity is refused.
  if (std::fabs(sum - line.quantity) > 1e-6)
    throw AppError::bad_request("Dòng " + n + " (" + code + "): tổng số lượng các lô (" + format_money(sum) +
                                ") phải bằng số lượng trên báo giá (" + format_money(line.quantity) + ").");
  return shares;
}

// Carries the quoted terms over for the whole line. For a split line the caller then replaces the
// quantity, lot and discount amount, while the unit price and both percentages stay the same on
// each share.
rec::CreateSaleItemRequest quotation_sale_item(const QuotationLine& line, const std::string& warehouse) {
  rec::CreateSaleItemRequest item;
  item.product_id = line.product_id;
  item.unit = line.unit;
  item.quantity = line.quantity;
  item.unit_price = line.unit_price;
  item.discount_pct = line.discount_pct;
  item.discount_amount = line.discount_amount;
  item.vat_pct = line.vat_pct;
  item.sort_order = line.sort_order;
  item.warehouse_id = warehouse;
  return item;
}

// The LEFT JOIN keeps a line whose product row is gone; it then counts as not tracked by lot and
// has no code or name. Ordering by id after sort_order keeps positions stable, which matters
// because a split may be keyed by position.
std::vector<QuotationLine> read_lines(db::Executor& ex, const std::string& id) {
  std::vector<QuotationLine> out;
  std::int32_t position = 0;
  for (auto row : ex.run("SELECT qi.id, qi.product_id, qi.unit, qi.quantity, qi.unit_price, qi.discount_pct, "
                         "qi.discount_amount, qi.vat_pct, qi.sort_order, COALESCE(p.track_lot_serial, FALSE), p.code, "
                         "p.name FROM quotation_items qi LEFT JOIN products p ON p.id = qi.product_id WHERE "
                         "qi.quotation_id = $1 ORDER BY qi.sort_order, qi.id",
                         {id})) {
    QuotationLine line;
    line.id = row.str(0);
    line.product_id = row.str(1);
    line.unit = row.str(2);
    line.quantity = row.f64(3);
    line.unit_price = row.f64(4);
    line.discount_pct = row.f64(5);
    line.discount_amount = row.f64(6);
    line.vat_pct = row.f64(7);
    // A line stored without a sort order takes its position in the result, counted from 0.
    line.sort_order = row.opt_i64(8) ? static_cast<std::int32_t>(*row.opt_i64(8)) : position;
    line.lot_row = {row.opt_bool(9).value_or(false), line.product_id, row.opt_str(10), row.opt_str(11)};
    out.push_back(std::move(line));
    ++position;
  }
  return out;
}

// Checks run from the quotation to its lines: already converted, expired, warehouse, lines, lots.
// This function itself only reads before the final call, so a refusal before it leaves the
// quotation as it was.
CreatedSale convert_quotation(const AppState& app, const std::string& user, const std::string& id, const Value& body) {
  auto& pool = *app.pool;
  auto head = pool.query("SELECT quote_no, customer_id, employee_id, warehouse_id, status, valid_until, "
                         "converted_sale_id FROM quotations WHERE id = $1",
                         {id});
  if (head.empty()) throw AppError::not_found("Báo giá không tồn tại");
  const auto h = head[0];
  const auto quote_no = h.str(0);
  const auto stored_status = h.str(4);
  const auto valid_until = h.opt_i64(5);
  // Tested before expiry, so a converted quotation is reported as converted even when its validity
  // has also passed. The refusal links the sale order when the join finds it; otherwise it is a
  // plain conflict.
  if (stored_status == "converted") {
    auto sale = pool.query("SELECT so.id, so.order_no FROM quotations q JOIN sale_orders so ON so.id = "
                           "q.converted_sale_id WHERE q.id = $1",
                           {id});
    if (sale.empty()) throw AppError::conflict("Báo giá đã được chuyển sang đơn bán trước đó");
    throw AppError::blocked("Báo giá đã được chuyển sang đơn bán [" + sale[0].str(1) + "] trước đó",
                            {stock::make_doc_ref("sale", sale[0].str(0), sale[0].str(1))});
  }
  // Expiry is worked out from the stored status, the validity date and the current time, not read
  // from the stored status alone.
  if (effective_quotation_status(stored_status, valid_until, unix_now()) == "expired") {
    std::string until;
    if (valid_until)
      if (auto date = business_date(*valid_until)) until = format_day_month_year(*date);
    // Only a JSON true confirms; the text "true" or the number 1 does not.
    const auto* confirm = member(body, "confirm_expired");
    const bool confirmed = confirm && confirm->is_bool() && confirm->as_bool();
    // Comes before the confirmation test because with the setting off an expired quotation is
    // refused even when the client confirmed.
    if (!db::get_config_flag(pool, "quotation_expired_confirm", true))
      throw AppError::conflict("Báo giá " + quote_no + " đã hết hạn (hiệu lực đến " + until +
                               "). Hãy gia hạn ngày hiệu lực của báo giá hoặc lập báo giá mới rồi mới chuyển thành "
                               "đơn bán.");
    if (!confirmed)
      throw AppError::needs_confirm("quotation_expired",
                                    "Báo giá " + quote_no + " đã hết hạn (hiệu lực đến " + until +
                                        "). Đơn sẽ theo ĐÚNG giá trên báo giá cũ — bấm xác nhận để vẫn chuyển, hoặc "
                                        "gia hạn / lập báo giá mới nếu giá đã đổi.");
  }
  const auto customer_id = h.str(1);
  const auto employee_id = h.opt_str(2);
  const auto quoted_warehouse = h.opt_str(3);
  std::string warehouse;
  // A warehouse sent by the client wins over the quoted one, and blank text counts as not sent.
  // The choice applies to the order header and to each item.
  if (auto sent = text_member(body, "warehouse_id"); sent && !trimmed(*sent).empty())
    warehouse = *sent;
  else if (quoted_warehouse && !trimmed(*quoted_warehouse).empty())
    warehouse = *quoted_warehouse;
  else
    throw AppError::bad_request("Cần chọn kho xuất hàng");

  const auto lines = read_lines(pool, id);
  if (lines.empty()) throw AppError::bad_request("Báo giá không có dòng nào để chuyển");
  const auto* lots = member(body, "lots");
  // Two ways to choose lots: "lots" maps a product id to one lot, "line_lots" maps a line to its
  // shares. A "lots" that is no object counts as nothing chosen.
  if (lots && !lots->is_object()) lots = nullptr;
  const auto* line_lots = member(body, "line_lots");

  // allocations, has_split and lot_rows run parallel to lines, one entry per line at the same
  // index; skipping a line in one of them would pair lots with the wrong line.
  std::vector<std::optional<std::vector<LotShare>>> allocations;
  std::vector<bool> has_split;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    allocations.push_back(line_allocation(line_lots, lines[i], i));
    has_split.push_back(allocations.back().has_value());
  }
  std::vector<QuotationLotRow> lot_rows;
  for (const auto& line : lines) lot_rows.push_back(line.lot_row);
  // The split flags and the per-product choices go in together, so that the labels of all lines
  // still lacking a lot can be named in one refusal.
  const auto missing = missing_lot_labels(lot_rows, has_split, lots);
  if (!missing.empty()) {
    std::string joined;
    for (const auto& label : missing) joined += (joined.empty() ? "" : ", ") + label;
    throw AppError::bad_request("Báo giá " + quote_no + " có hàng theo dõi theo lô chưa chọn lô: " + joined +
                                ". Hãy chọn lô khi chuyển, hoặc lập đơn bán từ màn Bán hàng để chọn lô.");
  }

  rec::CreateSaleOrderRequest order;
  order.customer_id = customer_id;
  order.employee_id = employee_id;
  order.warehouse_id = warehouse;
  order.note = "Chuyển từ báo giá " + quote_no;
  // A "paid" that is not a number is ignored, leaving the request's default.
  if (const auto* paid = member(body, "paid"); paid && paid->is_number()) order.paid = paid->as_f64();
  order.payment_account_id = text_member(body, "payment_account_id");
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const auto& line = lines[i];
    // An unsplit line stays one item and takes the lot chosen for its product, so two unsplit
    // lines of one product get the same lot. A blank choice leaves the lot unset.
    if (!allocations[i]) {
      auto item = quotation_sale_item(line, warehouse);
      if (const auto* lot = lots ? lots->find(line.product_id) : nullptr; lot && lot->is_string()) {
        auto t = trimmed(lot->as_string());
        if (!t.empty()) item.lot_serial = std::move(t);
      }
      order.items.push_back(std::move(item));
      continue;
    }
    // The line's discount amount is shared by quantity; the last lot takes what is left, so
    // the shares add up to it exactly.
    double left = line.discount_amount;
    const auto& shares = *allocations[i];
    for (std::size_t k = 0; k < shares.size(); ++k) {
      auto item = quotation_sale_item(line, warehouse);
      item.quantity = shares[k].quantity;
      item.lot_serial = shares[k].lot;
      // Example: a discount of 100 on quantity 3 split over three lots of 1 gives 33, 33 and then
      // the remaining 34. Rounding the last share as well would give 33 and lose 1.
      const double share =
          k + 1 < shares.size() ? std::round(shares[k].quantity * line.discount_amount / line.quantity) : left;
      left -= share;
      item.discount_amount = share;
      order.items.push_back(std::move(item));
    }
  }
  // The confirmation flags are read from the same body, so one request can answer both the expiry
  // question above and those raised by order creation.
  return create_sale_order(app, user, read_confirm_flags(body), order, id, false);
}

// The caller is authenticated before the body is parsed, and the caller's sub is passed on as the
// user creating the order.
http::Response convert_quotation_route(const http::Request& req, const AppState& app) {
  auto caller = access::authenticate_request(req, app);
  // No body at all converts with nothing chosen.
  const auto body = trimmed(req.body).empty() ? Value() : json::read_body_value(req);
  const auto created = convert_quotation(app, caller.sub, std::string(req.param("id")), body);
  return http::Response::json(
      200, json::write(Value::object({{"data", Value::object({{"sale_order_id", created.id},
                                                              {"order_no", created.order_no}})}})));
}

}  // namespace

// The route table is the one thing visible outside this source; the rest sits in the unnamed
// namespace and is reached through the handler.
std::vector<Route> quotation_convert_routes() {
  return {{"POST", "/api/quotations/:id/convert", convert_quotation_route}};
}

}  // namespace korvani::sales
