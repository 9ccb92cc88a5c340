// GET /api/reports/cogs-worksheet: one product's movements in the ledger's replay order with the
// running quantity and moving average after each, the cost of every outbound line and the rows
// at which a closed month's snapshot reset the average. Read-only.
#include <cmath>
#include <map>
#include <optional>
#include <string>

#include "server/access/authenticate.h"
#include "server/access/checks.h"
#include "server/app_state.h"
#include "server/db/pool.h"
#include "server/error.h"
#include "server/handlers/admin_tools/cost_tools.h"
#include "server/json/json.h"
#include "server/stock/cost_mode.h"
#include "server/stock/ledger.h"
#include "server/text.h"

namespace korvani::handlers {
namespace {

using json::Value;

// Quantities and differences in average up to this size count as zero, which absorbs the rounding
// left by long sums of doubles.
constexpr double kCogsPresent = 1e-9;

struct ProductWarehouseQuery {
  std::string product_id;
  std::optional<std::string> warehouse_id;
  static constexpr auto fields =
      json::fields("ProductWarehouseQuery", json::req("product_id", &ProductWarehouseQuery::product_id),
                   json::opt("warehouse_id", &ProductWarehouseQuery::warehouse_id));
};

// The document number of a movement, looked up by its kind.
struct NumberBranch {
  std::string_view ref_type, column, table;
};
constexpr NumberBranch kNumbers[] = {
    {"sale", "order_no", "sale_orders"},
    {"purchase", "order_no", "purchase_orders"},
    {"sale_return", "return_no", "sale_returns"},
    {"purchase_return", "return_no", "purchase_returns"},
    {"transfer", "transfer_no", "stock_transfers"},
    {"disposal", "disposal_no", "stock_disposals"},
    {"adjustment", "adjust_no", "stock_adjustments"},
    {"consignment", "consign_no", "consignment_outs"},
    {"consignment_return", "return_no", "consignment_returns"},
};

// The handler reads the result by position: 3 is the direction, 4 the quantity, 5 the unit cost, 7
// the effective date and 8 the document number, so the column order must stay. The ordering
// matters as much, since each row's average depends on the rows before it.
std::string movements_sql(bool by_warehouse) {
  const auto dir = stock::movement_direction_sql("m");
  // Grows by one subselect per entry: a "sale" movement reads order_no from sale_orders by its
  // ref_id. A kind not in the table gets NULL and is shown without a number.
  std::string ref_no = "CASE m.ref_type";
  for (const auto& b : kNumbers)
    ref_no += " WHEN '" + std::string(b.ref_type) + "' THEN (SELECT " + std::string(b.column) + " FROM " +
              std::string(b.table) + " WHERE id = m.ref_id)";
  ref_no += " ELSE NULL END";
  return "SELECT m.warehouse_id, w.name, COALESCE(m.lot_serial,''), " + dir.direction + ", " + dir.signed_quantity +
         ", m.unit_cost, COALESCE(m.ref_type,''), " + stock::movement_effective_date_sql("m") + ", " + ref_no +
         " FROM inventory_movements m LEFT JOIN warehouses w ON w.id = m.warehouse_id WHERE m.product_id = $1" +
         (by_warehouse ? " AND m.warehouse_id = $2" : "") + " ORDER BY " + stock::movement_replay_order_sql("m");
}

// Running state of one stock of goods that shares an average. The cursor is the index of the next
// month-end anchor not yet passed. The anchors are only pointed to, so their vector must outlive
// the replay, and the pointer must be set before the anchor loop uses it.
struct Position {
  double qty = 0;
  double avg = 0;
  std::size_t cursor = 0;
  const std::vector<stock::CostAnchor>* anchors = nullptr;
};

Value cogs_opt_text(const std::optional<std::string>& s) { return s ? Value(*s) : Value(); }

// Takes the balance columns from the position as it stands at the call, so a movement must be
// applied before its row is built.
Value row_value(const std::optional<std::int64_t>& doc_date, std::string_view ref_type,
                const std::optional<std::string>& ref_no, const std::optional<std::string>& warehouse_name,
                std::string_view lot, double qty_in,
                std::optional<double> unit_cost, double qty_out, std::optional<double> cogs_unit, double line_cogs,
                const Position& p) {
  return Value::object({{"balance_avg", p.avg},
                        {"balance_qty", p.qty},
                        {"cogs_unit", cogs_unit ? Value(*cogs_unit) : Value()},
                        {"doc_date", doc_date ? Value(*doc_date) : Value()},
                        {"line_cogs", line_cogs},
                        {"lot_serial", lot},
                        {"qty_in", qty_in},
                        {"qty_out", qty_out},
                        {"ref_no", cogs_opt_text(ref_no)},
                        {"ref_type", ref_type},
                        {"unit_cost", unit_cost ? Value(*unit_cost) : Value()},
                        {"warehouse_name", cogs_opt_text(warehouse_name)}});
}

http::Response cogs_worksheet(const http::Request& req, const AppState& app) {
  auto caller = access::authenticate_request(req, app);
  auto& pool = *app.pool;
  auto q = json::read_query<ProductWarehouseQuery>(req);
  access::require_finance_view(pool, caller.sub);
  if (trimmed(q.product_id).empty()) throw AppError::bad_request("Cần chọn sản phẩm để lập bảng tính giá vốn");
  auto product = pool.query("SELECT code, name FROM products WHERE id = $1", {q.product_id});
  if (product.empty()) throw AppError::not_found("Không tìm thấy hàng hoá");
  std::optional<std::string> filter;
  if (q.warehouse_id && !trimmed(*q.warehouse_id).empty()) {
    filter = *q.warehouse_id;
    // Without this lookup an unknown warehouse would look like one that has no movements.
    if (pool.query("SELECT 1 FROM warehouses WHERE id = $1", {*filter}).empty())
      throw AppError::not_found("Không tìm thấy kho");
  }
  const bool company = stock::is_company_cost_scope(pool);
  // With company-wide cost, movements of every warehouse shape the average, so the warehouse
  // filter cannot go into the SQL. All of them are replayed, and `shown` picks the movement rows
  // to list.
  const bool sql_filter = filter && !company;
  auto moves = sql_filter ? pool.query(movements_sql(true), {q.product_id, *filter})
                          : pool.query(movements_sql(false), {q.product_id});
  const auto anchors = stock::all_period_anchors(pool);
  // Declared outside the loop because the company position keeps a pointer to it.
  std::vector<stock::CostAnchor> company_anchors;
  if (company) company_anchors = stock::company_anchors(pool, q.product_id);

  static const std::vector<stock::CostAnchor> kNone;
  // One position per warehouse and lot, created when its first movement appears.
  std::map<std::pair<std::string, std::string>, Position> positions;
  std::optional<Position> company_position;
  Value rows = Value::array();
  double total_cogs = 0;
  for (auto m : moves) {
    const std::string warehouse_id = m.str(0);
    const auto warehouse_name = m.opt_str(1);
    const std::string lot = m.str(2);
    const bool inbound = m.view(3) == "in";
    const double quantity = m.f64(4);
    const double unit_cost = m.opt_f64(5).value_or(0);
    const std::string ref_type = m.str(6);
    const auto read_date = m.opt_i64(7);
    const std::int64_t date = read_date.value_or(0);
    // An undated kind is listed without a date, yet `date` still holds the one read and decides
    // which anchors have been passed.
    const std::optional<std::int64_t> shown_date =
        read_date && !stock::is_undated_ref_type(ref_type) ? read_date : std::nullopt;
    const auto ref_no = m.opt_str(8);

    // Goods with a lot keep a position of their own even under company-wide cost; only movements
    // without a lot share the company position.
    const bool company_row = company && lot.empty();
    const bool shown = !filter || warehouse_id == *filter;
    Position* p;
    if (company_row) {
      if (!company_position) company_position = Position{0, 0, 0, &company_anchors};
      p = &*company_position;
    } else {
      auto [it, fresh] = positions.try_emplace({warehouse_id, lot});
      // Anchors are looked up once, when the position is new. One without any gets the empty
      // static vector, so the loop below needs no null test.
      if (fresh) {
        auto a = anchors.find({q.product_id, warehouse_id, lot});
        it->second.anchors = a == anchors.end() ? &kNone : &a->second;
      }
      p = &it->second;
    }
    // Applies each anchor whose month ended before this movement. With month ends 100 and 200 and
    // a movement at 150, the first is passed and the cursor stops at the second; a movement at
    // exactly 100 still comes before the reset. This relies on the anchors being in ascending
    // order.
    while (p->cursor < p->anchors->size() && (*p->anchors)[p->cursor].month_end < date) {
      const auto& anchor = (*p->anchors)[p->cursor];
      // An anchor changes nothing when no stock is left or the average already agrees. It then
      // adds no row, but the cursor still moves past it.
      if (p->qty > kCogsPresent && std::fabs(p->avg - anchor.avg_cost) > kCogsPresent) {
        p->avg = anchor.avg_cost;
        rows.push_back(row_value(anchor.month_end, "period_lock", std::nullopt, warehouse_name, lot, 0, std::nullopt,
                                 0, std::nullopt, 0, *p));
      }
      ++p->cursor;
    }
    // Taken after the resets and before this movement, because goods going out are priced at the
    // average they leave.
    const double before = p->avg;
    if (company_row && stock::is_transfer_ref_type(ref_type)) {
      // A transfer between warehouses leaves the company's quantity and average alone, so the
      // position is not touched. Either side is listed at the current average with a line cost of
      // zero.
      if (shown) {
        const double qty_in = inbound ? quantity : 0, qty_out = inbound ? 0 : quantity;
        rows.push_back(row_value(shown_date, ref_type, ref_no, warehouse_name, lot, qty_in,
                                 qty_in > 0 ? std::optional<double>(before) : std::nullopt, qty_out,
                                 qty_out > 0 ? std::optional<double>(before) : std::nullopt, 0, *p));
      }
      continue;
    }
    if (inbound) {
      // Movements the filter hides are applied too, since later rows that are listed build on this
      // quantity and average.
      auto next = stock::apply_cost_movement("in", p->qty, p->avg, quantity, unit_cost);
      p->qty = next.quantity;
      p->avg = next.avg_cost;
      if (shown)
        rows.push_back(row_value(shown_date, ref_type, ref_no, warehouse_name, lot, quantity, unit_cost, 0,
                                 std::nullopt, 0, *p));
      continue;
    }
    // Goods going out lower the quantity and leave the average. From 10 at 5, taking out 4 leaves
    // 6 at 5, with a line cost of 4 * 5 = 20.
    p->qty -= quantity;
    if (!shown) continue;
    const double line_cogs = quantity * before;
    // A reversing line shows its cost in its row but stays out of the total. With one sale costing
    // 20 and an outbound reversal costing 8, the total is 20, so it need not equal the sum of the
    // rows.
    if (!ref_type.ends_with("_reverse")) total_cogs += line_cogs;
    rows.push_back(
        row_value(shown_date, ref_type, ref_no, warehouse_name, lot, 0, std::nullopt, quantity, before, line_cogs, *p));
  }
  auto data = Value::object({{"product_code", product[0].str(0)},
                             {"product_name", product[0].str(1)},
                             {"rows", std::move(rows)},
                             {"total_cogs", total_cogs}});
  return http::Response::json(200, json::write(Value::object({{"data", std::move(data)}})));
}

}  // namespace

std::vector<Route> cogs_worksheet_routes() {
  return {{"GET", "/api/reports/cogs-worksheet", cogs_worksheet}};
}

}  // namespace korvani::handlers
