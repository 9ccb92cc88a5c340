/*
 * Reads stock movements in replay order and folds them into a quantity and a moving average,
 * correcting the average to the snapshots of locked months on the way. Reads for one position or
 * product date and sort the rows in memory, while the stream has the database apply the same dates
 * and order and hands rows over one by one. Both paths flip reversals and pass amounts through
 * sound_movement, so the replays see the same kind of row. The recompute functions store the
 * result in inventory and delete the row of a position without movements. A replay depends on
 * order, so the sort in memory and the SQL orderings must change together.
 */
#include "server/stock/ledger.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <limits>
#include <set>
#include <stdexcept>
#include <utility>

#include "server/db/binary_cursor.h"
#include "server/db/pool.h"
#include "server/error.h"
#include "server/ids.h"
#include "server/logging.h"
#include "server/stock/cost_mode.h"
#include "server/stock/db_step.h"
#include "server/text.h"
#include "server/time.h"

namespace korvani::stock {
namespace {

// The only aliases that reach the SQL text.
constexpr std::array<std::string_view, 4> kAliases = {"inventory_movements", "m", "im", "mv"};

// The alias is joined into SQL text and cannot be bound as a parameter, so a name outside the
// fixed list throws instead of reaching a query.
std::string checked_alias(std::string_view alias) {
  for (auto a : kAliases)
    if (a == alias) return std::string(alias);
  throw std::invalid_argument("unknown movement alias");
}

// ref_type -> the document date that dates its movements; types not listed date by created_at.
struct DateBranch {
  std::string_view ref_type;
  std::string_view column;  // empty: opening stock, dated before everything
  std::string_view table;
};
// Both the in-memory dating and the SQL builders walk this table, so a new kind added here is
// dated alike in both. Disposal and adjustment reversals take their document's date; a kind such
// as sale_reverse is not listed and falls back to created_at.
constexpr std::array<DateBranch, 13> kDateBranches = {{
    {"opening", "", ""},
    {"opening_reverse", "", ""},
    {"disposal_reverse", "disposal_date", "stock_disposals"},
    {"adjustment_reverse", "adjust_date", "stock_adjustments"},
    {"sale", "order_date", "sale_orders"},
    {"purchase", "order_date", "purchase_orders"},
    {"sale_return", "return_date", "sale_returns"},
    {"purchase_return", "return_date", "purchase_returns"},
    {"transfer", "transfer_date", "stock_transfers"},
    {"disposal", "disposal_date", "stock_disposals"},
    {"adjustment", "adjust_date", "stock_adjustments"},
    {"consignment", "consign_date", "consignment_outs"},
    {"consignment_return", "return_date", "consignment_returns"},
}};

// In LIKE an underscore matches any character, hence the escape. A NULL kind is read as empty
// text, which makes the test false rather than NULL.
std::string reversal_test(const std::string& a) {
  return "COALESCE(" + a + ".ref_type, '') LIKE '%\\_reverse' ESCAPE '\\'";
}

constexpr double kTiny = 1e-6;

// Seventeen significant digits let a double be read back exactly, so a bound written into SQL is
// the same number that the C++ checks use.
std::string decimal_text(double d) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%.17g", d);
  return buf;
}

double round_half_away(double x) { return std::round(x); }

// Days since 1 January 1970 in the Gregorian calendar. For that day itself, era is 4, yoe 369, doy
// 306 and doe 135080, and 4 * 146097 + 135080 - 719468 is 0.
std::int64_t days_from_civil(std::int64_t y, std::int64_t m, std::int64_t d) {
  // Years are counted from March, so January and February belong to the year before and a leap day
  // falls at the year's end, where it shifts no other month.
  y -= m <= 2;
  // Integer division rounds toward zero; the 399 makes it round down for negative years, which
  // keeps yoe within 0 to 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// Anchors read from the database come without such snapshots (add_anchor); one handed in by a
// caller is judged the same way.
void take_anchor(const CostAnchor& a, ReplayState& s) {
  // Without stock on hand there is nothing to revalue, and the next inflow sets the average by
  // itself.
  if (s.quantity > kReplayZero && std::isfinite(a.avg_cost)) s.avg_cost = a.avg_cost;
}

// The index j belongs to the caller and only moves forward, so rows and anchors are walked once
// and both must be in ascending order. The comparison is strict: a movement dated at the very last
// second of a month is replayed before that month's anchor. With anchors at 100 and 200, a row
// dated 150 applies the first alone.
template <class Row>
void apply_anchors_before(std::int64_t date, const std::vector<CostAnchor>& anchors, std::size_t& j,
                          ReplayState& s) {
  while (j < anchors.size() && anchors[j].month_end < date) {
    take_anchor(anchors[j], s);
    ++j;
  }
}

// Months that were locked after the last movement still set the final average.
void apply_remaining_anchors(const std::vector<CostAnchor>& anchors, std::size_t j, ReplayState& s) {
  for (; j < anchors.size(); ++j) take_anchor(anchors[j], s);
}

inline void step(ReplayState& s, const LedgerRow& r) {
  s = apply_cost_movement(r.inbound ? "in" : "out", s.quantity, s.avg_cost, r.quantity, r.unit_cost);
}

}  // namespace

void add_anchor(std::vector<CostAnchor>& to, std::int64_t year, std::int64_t month, std::optional<double> avg_cost) {
  const double cost = avg_cost.value_or(0);
  // A missing average becomes a cost of 0, while one that is not finite adds no anchor. Entries go
  // to the back, so callers must feed months in ascending order.
  if (std::isfinite(cost)) to.push_back({month_end_ts(year, month), cost});
}

namespace {

std::vector<CostAnchor> anchors_from(const db::Result& r, int year_col) {
  std::vector<CostAnchor> out;
  out.reserve(r.size());
  for (auto row : r) add_anchor(out, row.i64(year_col), row.i64(year_col + 1), row.opt_f64(year_col + 2));
  return out;
}

// The id is used when the row is inserted; an existing row keeps its own. The COALESCE in the
// conflict target lets a NULL lot meet the stored unlotted row, which plain NULLs would not do.
constexpr std::string_view kUpsertPosition =
    "INSERT INTO inventory (id, product_id, warehouse_id, lot_serial, quantity, avg_cost) VALUES ($1, $2, $3, $4, "
    "$5, $6) ON CONFLICT(product_id, warehouse_id, COALESCE(lot_serial, '')) DO UPDATE SET quantity = $5, "
    "avg_cost = $6";

// One movement as stored; the business date and order are resolved here rather than in SQL,
// so the ledger read costs about as much as reading its rows (the database sorts in the C
// collation, which is the byte order used below).
struct RawMove {
  std::int64_t date = 0;
  std::int64_t created_at = 0;
  bool reversal = false;
  // The direction as stored, before a reversal is flipped; the replay order sorts on this one.
  bool written_in = false;
  double quantity = 0;
  double unit_cost = 0;
  std::string ref_type;
  std::string ref_id;
  std::string id;
  std::string warehouse_id;
  std::string product_id;  // read by the whole-ledger reader only
  std::string lot;         // read by the whole-ledger reader only; "" = no lot
};

// The replay order of the ledger: business date, document, ordinary rows before reversals,
// stored outs before ins, creation time, id.
std::string text_array(const std::vector<const std::string*>& items) {
  // Builds a PostgreSQL array literal. Each item is quoted, so commas, braces and the word NULL
  // inside an id stay plain text, and quotes and backslashes are escaped: the ids a and b"c become
  // {"a","b\"c"}.
  std::string out = "{";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ',';
    out += '"';
    for (char c : *items[i]) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  return out + "}";
}

// Business dates of the movements: opening kinds at 0, catalogued kinds by their document's
// date (one query per kind present), everything else by created_at.
void resolve_dates(db::Executor& ex, std::vector<RawMove>& moves) {
  for (const auto& b : kDateBranches) {
    // The views and pointers below refer to strings inside moves, so the vector must not be
    // resized or its ids changed while they are in use. The set keeps an id shared by many lines
    // from being sent more than once.
    std::set<std::string_view> seen;
    std::vector<const std::string*> ids;
    for (const auto& m : moves)
      if (m.ref_type == b.ref_type && seen.insert(m.ref_id).second) ids.push_back(&m.ref_id);
    if (ids.empty()) continue;
    if (b.column.empty()) {
      for (auto& m : moves)
        if (m.ref_type == b.ref_type) m.date = 0;
      continue;
    }
    // Column and table names come from the constant table above; the ids travel as a bound
    // parameter.
    auto r = ex.run("SELECT id, " + std::string(b.column) + " FROM " + std::string(b.table) +
                        " WHERE id = ANY($1::text[]) AND " + std::string(b.column) + " IS NOT NULL",
                    {text_array(ids)});
    std::map<std::string, std::int64_t> found;
    for (auto row : r) found.emplace(row.str(0), row.i64(1));
    for (auto& m : moves) {
      if (m.ref_type != b.ref_type) continue;
      auto it = found.find(m.ref_id);
      // A document that is missing or has no date leaves the movement at created_at, which
      // read_move put there.
      if (it != found.end()) m.date = it->second;
    }
  }
}

// True for the opening kinds too: they have no document to look up but still need resolve_dates to
// set their date to 0.
bool dated_by_document(std::string_view ref_type) {
  for (const auto& b : kDateBranches)
    if (b.ref_type == ref_type) return true;
  return false;
}

// The columns every ledger read starts with: created_at, movement_type, quantity, unit_cost,
// ref_type, ref_id, id.
void read_move(const db::Row& row, RawMove& m) {
  m.created_at = row.i64(0);
  m.date = m.created_at;
  m.written_in = row.view(1) == "in";
  m.quantity = row.f64(2);
  m.unit_cost = row.f64(3);
  m.ref_type = row.str(4);
  m.ref_id = row.str(5);
  m.id = row.str(6);
  m.reversal = m.ref_type.ends_with("_reverse");
  // Bounds are applied as the row is read, before any sorting or replay, so later arithmetic
  // starts from finite numbers. The id must be set by now, since a repair names it in the log.
  const auto sound = sound_movement(m.quantity, m.unit_cost, m.id);
  m.quantity = sound.quantity;
  m.unit_cost = sound.unit_cost;
}

// Reads the position's movements (the product's unlotted ones of every warehouse when
// `company`), dates them and puts them in replay order.
std::vector<RawMove> read_ordered(db::Executor& ex, std::string_view product_id, std::string_view warehouse_id,
                                  std::optional<std::string_view> lot_serial, bool company,
                                  std::optional<std::int64_t> until) {
  // The movements and their documents' dates are read in several statements: on the pool they
  // run in one read-only snapshot, so a commit in between cannot mix two states of the ledger.
  if (auto* pool = dynamic_cast<db::Pool*>(&ex)) {
    // The isolation level has to be set before the transaction's first query. The call then
    // repeats on the transaction, which is not a pool, so it goes straight on to the reading.
    auto tx = pool->begin();
    tx.exec("SET TRANSACTION ISOLATION LEVEL REPEATABLE READ, READ ONLY");
    return read_ordered(tx, product_id, warehouse_id, lot_serial, company, until);
  }
  auto r = company ? ex.run(
                         "SELECT created_at, movement_type, quantity, unit_cost, COALESCE(ref_type, ''), "
                         "COALESCE(ref_id, ''), id, warehouse_id FROM inventory_movements WHERE product_id = $1 AND "
                         "COALESCE(lot_serial, '') = ''",
                         {product_id})
                   : ex.run(
                         "SELECT created_at, movement_type, quantity, unit_cost, COALESCE(ref_type, ''), "
                         "COALESCE(ref_id, ''), id FROM inventory_movements WHERE product_id = $1 AND warehouse_id = "
                         "$2 AND COALESCE(lot_serial, '') = COALESCE($3, '')",
                         {product_id, warehouse_id, lot_serial});
  std::vector<RawMove> moves(r.size());
  for (std::size_t i = 0; i < r.size(); ++i) {
    read_move(r[i], moves[i]);
    if (company) moves[i].warehouse_id = r[i].str(7);
  }
  bool any_dated = false;
  for (const auto& m : moves) any_dated = any_dated || dated_by_document(m.ref_type);
  if (any_dated) resolve_dates(ex, moves);
  // The cut-off comes after dating because it is about the business date: a movement created later
  // but dated by an earlier document must stay in.
  if (until) std::erase_if(moves, [&](const RawMove& m) { return m.date > *until; });
  std::sort(moves.begin(), moves.end(), replay_before<RawMove>);
  return moves;
}

// A reversal is replayed as its original direction with a negative quantity, so it takes back
// exactly its own value. After 10 at 100 and 10 at 120 the average is 110; reversing the second is
// an inflow of -10 at 120, and (2200 - 1200) / 10 restores 100. A reversed outflow returns the
// quantity and leaves the average as it is.
void to_ledger_row(const RawMove& m, LedgerRow& out) {
  out.date = m.date;
  out.inbound = m.reversal ? !m.written_in : m.written_in;
  out.quantity = m.reversal ? -m.quantity : m.quantity;
  out.unit_cost = m.unit_cost;
}

// The conditions of `filter` on the movements of `alias`, its values appended to `params`.
std::string ledger_filter_sql(const LedgerFilter& filter, std::string_view alias, db::Params& params) {
  const std::string a = checked_alias(alias);
  // Starting from TRUE lets each condition be added with AND and keeps the text valid when the
  // filter is empty. Placeholders are numbered from the size of params, so values that are already
  // there keep their numbers.
  std::string sql = "TRUE";
  if (filter.product_id) {
    params.emplace_back(*filter.product_id);
    sql += " AND " + a + ".product_id = $" + std::to_string(params.size());
  }
  if (filter.warehouse_id) {
    params.emplace_back(*filter.warehouse_id);
    sql += " AND " + a + ".warehouse_id = $" + std::to_string(params.size());
  }
  if (filter.unlotted_only) sql += " AND COALESCE(" + a + ".lot_serial, '') = ''";
  if (filter.lotted_only) sql += " AND COALESCE(" + a + ".lot_serial, '') <> ''";
  return sql;
}

// The movements that pass `filter` dated at most `until`, each with its business date `d` as
// resolve_dates gives it (opening kinds 0, catalogued kinds their document's date when it has
// one, every other movement its created_at) and the replay order's keys, for the alias x.
std::string dated_ledger_sql(const LedgerFilter& filter, std::int64_t until, db::Params& params) {
  std::string undated;
  for (const auto& b : kDateBranches)
    if (b.column.empty()) undated += std::string(undated.empty() ? "'" : ", '") + std::string(b.ref_type) + "'";
  // The left join keeps movements whose document is missing, and COALESCE then gives them
  // created_at. A movement type of NULL counts as an outflow, as it does when rows are read
  // singly.
  std::string sql =
      "(SELECT m.product_id, m.warehouse_id, COALESCE(m.lot_serial, '') AS lot, COALESCE(m.movement_type = 'in', "
      "FALSE) AS written_in, m.quantity, m.unit_cost, COALESCE(m.ref_type, '') AS ref_type, COALESCE(m.ref_id, '') AS "
      "ref_id, m.id, m.created_at, CASE WHEN m.ref_type IN (" +
      undated + ") THEN 0::BIGINT ELSE COALESCE(doc.d, m.created_at) END AS d FROM inventory_movements m LEFT JOIN (" +
      dated_documents_sql() + ") doc ON doc.ref_type = m.ref_type AND doc.id = m.ref_id WHERE " +
      ledger_filter_sql(filter, "m", params) + ") x";
  // Appended after the filter's values, which the text above has already numbered.
  params.emplace_back(until);
  return sql + " WHERE x.d <= $" + std::to_string(params.size());
}

// One movement can shift the average of the whole product, so the new average goes to the unlotted
// rows of every warehouse first. The quantity is rewritten for the requested warehouse alone;
// other warehouses keep theirs until they are recomputed.
ReplayState recompute_company(db::Tx& tx, std::string_view product_id, std::string_view warehouse_id) {
  auto replay = company_replay(tx, product_id);
  detail::db_step("recompute_company: đồng bộ giá các kho", [&] {
    tx.exec("UPDATE inventory SET avg_cost = $2 WHERE product_id = $1 AND COALESCE(lot_serial, '') = ''",
            {product_id, replay.avg_cost});
  });
  auto it = replay.by_warehouse.find(std::string(warehouse_id));
  // No unlotted movement touches this warehouse, so its row goes, even though the product may have
  // stock elsewhere.
  if (it == replay.by_warehouse.end()) {
    detail::db_step("recompute_company: xoá dòng mồ côi", [&] {
      tx.exec("DELETE FROM inventory WHERE product_id = $1 AND warehouse_id = $2 AND COALESCE(lot_serial, '') = ''",
              {product_id, warehouse_id});
    });
    return {};
  }
  detail::db_step("recompute_company: ghi tồn", [&] {
    tx.exec(
        "INSERT INTO inventory (id, product_id, warehouse_id, lot_serial, quantity, avg_cost) VALUES ($1, $2, $3, "
        "NULL, $4, $5) ON CONFLICT(product_id, warehouse_id, COALESCE(lot_serial, '')) DO UPDATE SET quantity = $4, "
        "avg_cost = $5",
        {new_ulid(), product_id, warehouse_id, it->second, replay.avg_cost});
  });
  return {it->second, replay.avg_cost};
}

}  // namespace

// The SQL counterpart of resolve_dates for a single row. A missing document or a NULL date makes
// the CASE NULL, and the outer COALESCE then gives created_at.
std::string movement_effective_date_sql(std::string_view alias) {
  const std::string a = checked_alias(alias);
  std::string out = "COALESCE(CASE " + a + ".ref_type";
  for (const auto& b : kDateBranches) {
    out += " WHEN '";
    out += b.ref_type;
    out += "' THEN ";
    if (b.column.empty())
      out += "0::BIGINT";
    else
      out += "(SELECT " + std::string(b.column) + " FROM " + std::string(b.table) + " WHERE id = " + a + ".ref_id)";
  }
  out += " ELSE NULL END, " + a + ".created_at)";
  return out;
}

// Gives the dated kinds as one relation keyed by kind and id, so a long ledger can join its
// documents once instead of running a lookup for each movement. The opening kinds are left out,
// having no table.
std::string dated_documents_sql() {
  std::string docs;
  for (const auto& b : kDateBranches) {
    if (b.column.empty()) continue;
    docs += std::string(docs.empty() ? "" : " UNION ALL ") + "SELECT '" + std::string(b.ref_type) +
            "'::TEXT AS ref_type, id, " + std::string(b.column) + " AS d FROM " + std::string(b.table);
  }
  return docs;
}

bool is_undated_ref_type(std::string_view ref_type) {
  for (const auto& b : kDateBranches)
    if (b.ref_type == ref_type) return b.column.empty();
  return false;
}

// The same flip that to_ledger_row makes in memory: a stored outflow of 10 that is a reversal
// reads as an inflow of -10.
DirectionSql movement_direction_sql(std::string_view alias) {
  const std::string a = checked_alias(alias);
  const std::string rev = reversal_test(a);
  return {"CASE WHEN " + rev + " THEN (CASE WHEN " + a + ".movement_type = 'in' THEN 'out' ELSE 'in' END) ELSE " + a +
              ".movement_type END",
          "CASE WHEN " + rev + " THEN -" + a + ".quantity ELSE " + a + ".quantity END"};
}

// These keys have to match the ORDER BY in stream_ledger. The direction used is the stored one,
// not the flipped one, and the id at the end settles ties, so the order is the same on every run.
std::string movement_replay_order_sql(std::string_view alias) {
  const std::string a = checked_alias(alias);
  return movement_effective_date_sql(a) + ", COALESCE(" + a + ".ref_id, ''), CASE WHEN " + reversal_test(a) +
         " THEN 1 ELSE 0 END, CASE WHEN " + a + ".movement_type = 'in' THEN 1 ELSE 0 END, " + a + ".created_at, " + a +
         ".id";
}

bool is_transfer_ref_type(std::string_view ref_type) {
  return ref_type == "transfer" || ref_type == "transfer_reverse";
}

std::int64_t month_end_ts(std::int64_t year, std::int64_t month) {
  // A month that cannot be turned into a date ends later than ordinary movements, so its anchor
  // takes effect at the finish of a replay or is dropped by a cut-off.
  constexpr std::int64_t kUnformed = std::numeric_limits<std::int64_t>::max() - 1;
  // The calendar range dates are formed in; checked first so that year + 1 cannot overflow.
  if (year < -262144 || year > 262143 || month < 0) return kUnformed;
  std::int64_t y = year, m = month + 1;
  if (month >= 12) {
    y = year + 1;
    m = 1;
  }
  if (y > 262143) return kUnformed;
  // The end of a month is the first moment of the next one in business time, less a second. For
  // January 1970 the next month starts on day 31, giving 31 * kSecondsPerDay -
  // kBusinessOffsetSeconds - 1.
  return days_from_civil(y, m, 1) * kSecondsPerDay - kBusinessOffsetSeconds - 1;
}

double round_cost(double cost) {
  if (!std::isfinite(cost)) return 0;
  const double whole = round_half_away(cost);
  // Keeps four decimals, so 12.3456789 becomes 12.3457. A cost within a millionth of a whole
  // number takes that number directly; very large doubles are whole already and so avoid the
  // multiplication by 10000, which could overflow.
  double out = std::fabs(cost - whole) < kTiny ? whole : round_half_away(cost * 10000) / 10000;
  if (out == 0) out = 0;  // no negative zero
  return out;
}

namespace {

// The moving-average rule itself, on values that the caller has made finite.
ReplayState moving_average_in_finite(double quantity, double average, double in_quantity, double in_value) {
  ReplayState out{quantity + in_quantity, 0};
  // Stock at or below zero has no value worth averaging, so the inflow sets the price: 10 units at
  // 50 arriving on -3 leave 7 at 50, not a blend with the old average.
  if (quantity <= kReplayZero && in_quantity > 0) {
    out.avg_cost = in_value / in_quantity;
  } else if (out.quantity > 0) {
    // The ordinary case: 10 at 100 plus 5 worth 650 give 1650 / 15, or 110. The result is not
    // rounded, so rounding errors do not build up over a long ledger.
    out.avg_cost = (quantity * average + in_value) / out.quantity;
  } else {
    // Reached when a negative inflow uses up the stock: reversing 10 with 10 on hand leaves
    // quantity 0 and the former average, rounded, where a division would be by zero.
    out.avg_cost = round_cost(in_quantity > 0 ? in_value / in_quantity : average);
  }
  return out;
}

// The average of a stock that holds more value than a double can (a quantity of the old,
// unbounded ledger times its average), worked out in the wider type; 0 when even that fails.
double wide_average(long double quantity, long double average, long double in_value, long double total) {
  const long double avg = (quantity * average + in_value) / total;
  const double out = static_cast<double>(avg);
  return std::isfinite(out) ? out : 0;
}

}  // namespace

ReplayState moving_average_in(double quantity, double average, double in_quantity, double in_value) {
  // What no sum can hold is counted as nothing: an inflow of no value, a stock left as it was.
  if (!std::isfinite(in_value)) in_value = 0;
  if (!std::isfinite(quantity + in_quantity)) return {quantity, average};
  ReplayState out = moving_average_in_finite(quantity, average, in_quantity, in_value);
  // The sum of values can overflow even though each quantity and cost is finite. The wider type is
  // tried just when there is stock to divide by; otherwise the average becomes 0.
  if (!std::isfinite(out.avg_cost))
    out.avg_cost = out.quantity > 0 ? wide_average(quantity, average, in_value, out.quantity) : 0;
  return out;
}

ReplayState apply_cost_movement(std::string_view direction, double quantity, double average, double signed_quantity,
                                double unit_cost) {
  // Any direction other than "in" is an outflow. An outflow leaves at the current average, so its
  // own unit cost is ignored, and the quantity may go below zero.
  if (direction == "in") return moving_average_in(quantity, average, signed_quantity, signed_quantity * unit_cost);
  const double left = quantity - signed_quantity;
  if (!std::isfinite(left)) return {quantity, average};
  return {left, average};
}

SoundMovement sound_movement(double quantity, double unit_cost, std::string_view movement_id) {
  SoundMovement out{quantity, unit_cost, false};
  // A quantity that is not finite voids the whole movement, cost included. One that is finite but
  // beyond the bound is kept and loses its cost instead, so the count of goods survives while the
  // value cannot overflow.
  if (!std::isfinite(quantity)) {
    out.quantity = 0;
    out.unit_cost = 0;
    out.repaired = true;
  }
  if (!std::isfinite(unit_cost) || std::fabs(unit_cost) > kLedgerMaxUnitCost ||
      std::fabs(out.quantity) > kLedgerMaxQuantity) {
    // Dropping a cost that was already 0 changes nothing, so it is neither marked as repaired nor
    // logged.
    out.repaired = out.repaired || unit_cost != 0;
    out.unit_cost = 0;
  }
  if (out.repaired)
    log::warn(log::kDb, "Stock movement " + std::string(movement_id) +
                            " holds a quantity or unit cost beyond the ledger's bounds (quantity " +
                            decimal_text(quantity) + ", unit cost " + decimal_text(unit_cost) +
                            "); replayed with quantity " + decimal_text(out.quantity) + " and unit cost 0");
  return out;
}

// PostgreSQL orders NaN above every other number, so the test fails for NaN as well as for values
// beyond the bound.
std::string within_bound_sql(std::string_view column, double bound) {
  return "ABS(" + std::string(column) + ") <= " + decimal_text(bound) + "::FLOAT8";
}

std::string movement_value_sql(std::string_view alias) {
  const std::string a = checked_alias(alias);
  // The bounds are checked before the multiplication, so out-of-range rows add 0 to a sum instead
  // of an overflow error. A NULL amount also falls to the ELSE branch.
  return "(CASE WHEN " + within_bound_sql(a + ".quantity", kLedgerMaxQuantity) + " AND " +
         within_bound_sql(a + ".unit_cost", kLedgerMaxUnitCost) + " THEN " + a + ".quantity * " + a +
         ".unit_cost ELSE 0 END)";
}

// Rows must come in ascending business date: the anchor index never goes back, so a late row from
// an earlier month would be priced after that month's anchor.
void AnchoredReplay::add(const LedgerRow& row) {
  apply_anchors_before<LedgerRow>(row.date, *anchors_, next_, state_);
  step(state_, row);
}

ReplayState AnchoredReplay::finish() {
  apply_remaining_anchors(*anchors_, next_, state_);
  // Marks the anchors as used up, so finishing again does not apply them a second time.
  next_ = anchors_->size();
  // Sums of doubles leave residues, as 0.1 + 0.2 - 0.3 does; a quantity that close to zero is
  // stored as 0. The average is kept.
  if (std::fabs(state_.quantity) < kReplayZero) state_.quantity = 0;
  return state_;
}

ReplayState replay_anchored(const std::vector<LedgerRow>& rows, const std::vector<CostAnchor>& anchors) {
  AnchoredReplay replay(anchors);
  for (const auto& r : rows) replay.add(r);
  return replay.finish();
}

void CompanyAnchoredReplay::add(const LedgerRow& row, std::string_view warehouse_id, std::string_view ref_type) {
  apply_anchors_before<LedgerRow>(row.date, *anchors_, next_, state_);
  // The member string is reused as the map key, which spares building a new string for each row
  // when its capacity is enough.
  warehouse_.assign(warehouse_id);
  auto it = out_.by_warehouse.try_emplace(warehouse_, 0.0).first;
  // A reversed row has a negative quantity, so the same sign rule undoes it. The entry is created
  // even if the quantity ends at 0, which tells a warehouse with movements from one without.
  it->second += row.inbound ? row.quantity : -row.quantity;
  // A transfer of 5 from one warehouse to another changes both quantities above but not what the
  // company owns, so the company quantity and average skip it.
  if (!is_transfer_ref_type(ref_type)) step(state_, row);
}

CompanyReplay CompanyAnchoredReplay::finish() {
  apply_remaining_anchors(*anchors_, next_, state_);
  next_ = anchors_->size();
  for (auto& [wh, q] : out_.by_warehouse)
    if (std::fabs(q) < kReplayZero) q = 0;
  if (std::fabs(state_.quantity) < kReplayZero) state_.quantity = 0;
  out_.total = state_.quantity;
  out_.avg_cost = state_.avg_cost;
  // The result is moved out rather than copied, so the warehouse quantities can be taken once; a
  // further call would not give them again.
  return std::move(out_);
}

CompanyReplay replay_company(const std::vector<CompanyLedgerRow>& rows, const std::vector<CostAnchor>& anchors) {
  CompanyAnchoredReplay replay(anchors);
  for (const auto& r : rows) replay.add(r, r.warehouse_id, r.ref_type);
  return replay.finish();
}

std::vector<LedgerRow> ledger_rows(db::Executor& ex, std::string_view product_id, std::string_view warehouse_id,
                                   std::optional<std::string_view> lot_serial, std::optional<std::int64_t> until) {
  return detail::db_step("ledger_rows: đọc sổ chuyển động", [&] {
    auto moves = read_ordered(ex, product_id, warehouse_id, lot_serial, false, until);
    std::vector<LedgerRow> out(moves.size());
    for (std::size_t i = 0; i < moves.size(); ++i) to_ledger_row(moves[i], out[i]);
    return out;
  });
}

std::vector<CostAnchor> period_anchors(db::Executor& ex, std::string_view product_id, std::string_view warehouse_id,
                                       std::optional<std::string_view> lot_serial) {
  return detail::db_step("period_anchors: đọc bản chụp kỳ khoá", [&] {
    auto r = ex.run(
        "SELECT s.period_year, s.period_month, s.avg_cost FROM period_inventory_snapshot s JOIN period_locks pl ON "
        "pl.period_year = s.period_year AND pl.period_month = s.period_month WHERE s.product_id = $1 AND "
        "s.warehouse_id = $2 AND COALESCE(s.lot_serial, '') = COALESCE($3, '') ORDER BY s.period_year, "
        "s.period_month",
        {product_id, warehouse_id, lot_serial});
    return anchors_from(r, 0);
  });
}

std::map<StockKey, std::vector<CostAnchor>> all_period_anchors(db::Executor& ex) {
  return detail::db_step("all_period_anchors: đọc bản chụp kỳ khoá", [&] {
    auto r = ex.run(
        "SELECT s.product_id, s.warehouse_id, COALESCE(s.lot_serial, ''), s.period_year, s.period_month, s.avg_cost "
        "FROM period_inventory_snapshot s JOIN period_locks pl ON pl.period_year = s.period_year AND "
        "pl.period_month = s.period_month ORDER BY s.period_year, s.period_month");
    std::map<StockKey, std::vector<CostAnchor>> out;
    // Ordered by month over all positions, the rows of each single position also arrive in month
    // order, as the anchors require.
    for (auto row : r) add_anchor(out[{row.str(0), row.str(1), row.str(2)}], row.i64(3), row.i64(4), row.opt_f64(5));
    return out;
  });
}

std::vector<CostAnchor> company_anchors(db::Executor& ex, std::string_view product_id) {
  return detail::db_step("company_anchors", [&] {
    auto r = ex.run(
        "SELECT s.period_year, s.period_month, COALESCE(SUM(GREATEST(s.quantity,0) * s.avg_cost) / "
        "NULLIF(SUM(GREATEST(s.quantity,0)), 0), MAX(s.avg_cost), 0) FROM period_inventory_snapshot s JOIN "
        "period_locks pl ON pl.period_year = s.period_year AND pl.period_month = s.period_month WHERE s.product_id = "
        "$1 AND COALESCE(s.lot_serial, '') = '' GROUP BY s.period_year, s.period_month ORDER BY s.period_year, "
        "s.period_month",
        {product_id});
    return anchors_from(r, 0);
  });
}

CompanyReplay company_replay(db::Executor& ex, std::string_view product_id, std::optional<std::int64_t> until) {
  auto rows = detail::db_step("company_replay: đọc sổ", [&] {
    auto moves = read_ordered(ex, product_id, {}, std::nullopt, true, until);
    std::vector<CompanyLedgerRow> out(moves.size());
    for (std::size_t i = 0; i < moves.size(); ++i) {
      to_ledger_row(moves[i], out[i]);
      // Moved after to_ledger_row, which does not read these strings, so nothing is needed from
      // the raw row afterwards.
      out[i].warehouse_id = std::move(moves[i].warehouse_id);
      out[i].ref_type = std::move(moves[i].ref_type);
    }
    return out;
  });
  auto anchors = company_anchors(ex, product_id);
  // Without this, finish would apply months that end after the cut-off and give a past date a
  // later average.
  if (until) std::erase_if(anchors, [&](const CostAnchor& a) { return a.month_end > *until; });
  return replay_company(rows, anchors);
}

ReplayState recompute_stock_cost(db::Tx& tx, std::string_view product_id, std::string_view warehouse_id,
                                 std::optional<std::string_view> lot_serial) {
  // A blank lot is treated as no lot, and the reset below makes it NULL in the queries and in the
  // stored row. Only unlotted stock can take the company average; lotted stock goes on to the
  // replay of its own position in either scope.
  const bool lotted = lot_serial && !trimmed(*lot_serial).empty();
  if (!lotted) {
    lot_serial.reset();
    if (is_company_cost_scope(tx)) return recompute_company(tx, product_id, warehouse_id);
  }
  auto rows = ledger_rows(tx, product_id, warehouse_id, lot_serial);
  // With no movement left, the row is deleted rather than set to 0, so inventory holds no
  // positions that the ledger does not know.
  if (rows.empty()) {
    detail::db_step("recompute_stock_cost: xoá dòng tồn mồ côi", [&] {
      tx.exec(
          "DELETE FROM inventory WHERE product_id = $1 AND warehouse_id = $2 AND COALESCE(lot_serial, '') = "
          "COALESCE($3, '')",
          {product_id, warehouse_id, lot_serial});
    });
    return {};
  }
  auto s = replay_anchored(rows, period_anchors(tx, product_id, warehouse_id, lot_serial));
  detail::db_step("recompute_stock_cost: ghi lại tồn/giá vốn", [&] {
    tx.exec(kUpsertPosition, {new_ulid(), product_id, warehouse_id, lot_serial, s.quantity, s.avg_cost});
  });
  return s;
}

void recompute_stock_cost_for_keys(db::Tx& tx, const KeySet& keys) {
  for (const auto& k : keys)
    recompute_stock_cost(tx, k.product_id, k.warehouse_id,
                         k.lot_serial.empty() ? std::nullopt : std::optional<std::string_view>(k.lot_serial));
}

void recompute_stock_cost_locked(db::Tx& tx, const KeySet& keys) {
  if (keys.empty()) return;
  // Taken before the first read, so no document that locks its keys can add movements between the
  // replay and the write. An empty set returns earlier and never blocks anyone.
  lock_whole_ledger(tx);
  recompute_stock_cost_for_keys(tx, keys);
}

void lock_whole_ledger(db::Tx& tx) {
  // The exclusive form of the key that documents hold shared: it waits for those under way and
  // holds back new ones until this transaction ends.
  detail::db_step([&] { tx.exec("SELECT pg_advisory_xact_lock(hashtextextended($1, 7432))", {kWholeLedgerKey}); });
}

KeySet positions_with_movements(db::Executor& ex, const char* context) {
  return detail::db_step(context, [&] {
    auto r = ex.run(
        "SELECT DISTINCT product_id, warehouse_id, COALESCE(lot_serial, '') FROM inventory_movements");
    KeySet out;
    for (auto row : r) out.insert({row.str(0), row.str(1), row.str(2)});
    return out;
  });
}


std::vector<LedgerMove> read_ledger(db::Executor& ex, const LedgerFilter& filter, std::int64_t until) {
  // Several statements: on the pool they run in one read-only snapshot, as read_ordered's do.
  if (auto* pool = dynamic_cast<db::Pool*>(&ex)) {
    // The same arrangement as in read_ordered: the second call gets a transaction, so the
    // recursion goes one level deep.
    auto tx = pool->begin();
    detail::db_step([&] { tx.exec("SET TRANSACTION ISOLATION LEVEL REPEATABLE READ, READ ONLY"); });
    return read_ledger(tx, filter, until);
  }
  return detail::db_step("read_ledger: đọc sổ chuyển động", [&] {
    db::Params params;
    const std::string sql =
        "SELECT created_at, movement_type, quantity, unit_cost, COALESCE(ref_type, ''), COALESCE(ref_id, ''), id, "
        "warehouse_id, product_id, COALESCE(lot_serial, '') FROM inventory_movements WHERE " +
        ledger_filter_sql(filter, "inventory_movements", params);
    auto r = ex.run(sql, params);
    std::vector<RawMove> moves(r.size());
    bool any_dated = false;
    for (std::size_t i = 0; i < r.size(); ++i) {
      auto row = r[i];
      auto& m = moves[i];
      read_move(row, m);
      m.warehouse_id = row.str(7);
      m.product_id = row.str(8);
      m.lot = row.str(9);
      any_dated = any_dated || dated_by_document(m.ref_type);
    }
    if (any_dated) resolve_dates(ex, moves);
    std::erase_if(moves, [&](const RawMove& m) { return m.date > until; });
    // One replay rank over every row read, so replays across keys (the company average over
    // every warehouse of a product) restore the same order a single key replays in.
    std::vector<std::uint32_t> order(moves.size());
    // Indexes are sorted instead of the rows, which spares moving their strings twice and lets the
    // rank be written back by original position.
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = static_cast<std::uint32_t>(i);
    std::sort(order.begin(), order.end(),
              [&](std::uint32_t a, std::uint32_t b) { return replay_before(moves[a], moves[b]); });
    std::vector<std::int64_t> seq(moves.size());
    // Ranks start at 1 and span the whole result, not one position.
    for (std::size_t i = 0; i < order.size(); ++i) seq[order[i]] = static_cast<std::int64_t>(i + 1);
    // The second sort groups by position and uses the rank inside it: rows ranked A1, B2, A3 come
    // out as A1, A3, B2, so a caller can go back to the common order by sorting on seq.
    std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
      const auto& x = moves[a];
      const auto& y = moves[b];
      if (int c = x.product_id.compare(y.product_id)) return c < 0;
      if (int c = x.warehouse_id.compare(y.warehouse_id)) return c < 0;
      if (int c = x.lot.compare(y.lot)) return c < 0;
      return seq[a] < seq[b];
    });
    std::vector<LedgerMove> out(moves.size());
    for (std::size_t i = 0; i < order.size(); ++i) {
      auto& m = moves[order[i]];
      auto& o = out[i];
      to_ledger_row(m, o);
      o.seq = seq[order[i]];
      o.product_id = std::move(m.product_id);
      o.warehouse_id = std::move(m.warehouse_id);
      o.lot = std::move(m.lot);
      o.ref_type = std::move(m.ref_type);
    }
    return out;
  });
}

namespace {

// Rows of the ledger stream per batch: a batch of a few hundred kilobytes, large enough that a
// fetch's round trip is small beside its rows.
constexpr int kLedgerStreamBatchRows = 4096;

template <class T>
T present(const std::optional<T>& v, const char* column) {
  // NULL is refused with the column's name, since a silent default would change the balance
  // unnoticed.
  if (!v) throw Error(std::string("inventory_movements.") + column + " is NULL");
  return *v;
}

}  // namespace

void stream_ledger(db::Tx& tx, const LedgerFilter& filter, std::int64_t until, LedgerOrder order,
                   const std::function<void(const LedgerMove&)>& each) {
  db::Params params;
  const std::string from = dated_ledger_sql(filter, until, params);
  // The replay order of recompute_stock_cost, in the database's C collation (byte order).
  const std::string replay =
      "x.d, x.ref_id, x.ref_type LIKE '%\\_reverse' ESCAPE '\\', x.written_in, x.created_at, x.id";
  // The leading columns keep one replay's rows together. With neither grouping, the stream runs in
  // pure replay order across the ledger.
  const char* leading = order == LedgerOrder::by_position  ? "x.product_id, x.warehouse_id, x.lot, "
                        : order == LedgerOrder::by_product ? "x.product_id, "
                                                           : "";
  const std::string sql =
      "SELECT x.product_id, x.warehouse_id, x.lot, x.written_in, x.quantity, x.unit_cost, x.ref_type, x.id, x.d, "
      "x.ref_id FROM " +
      from + " ORDER BY " + leading + replay;
  detail::db_step("stream_ledger: đọc sổ chuyển động", [&] {
    // A name of its own per read: a read left unfinished by a refusal leaves its cursor open
    // until the transaction ends, and the next read must not meet it.
    thread_local std::uint64_t reads = 0;
    const std::string name = "ledger_stream_" + std::to_string(++reads);
    // Every row of the stream is read: planned for the whole read rather than for its first
    // tenth (the default for cursors), which would walk the position index with a look-up of
    // each movement's document, many times slower over a long ledger than a join and a sort.
    tx.exec("SET LOCAL cursor_tuple_fraction = 1");
    // One object is refilled for every row, so the callback must copy whatever it wants to keep
    // after it returns.
    LedgerMove m;
    {
      // The inner block ends the cursor object before the CLOSE below runs. Memory holds one batch
      // at a time, however long the ledger is.
      db::BinaryCursor cursor(tx, name, sql, params, kLedgerStreamBatchRows);
      while (!cursor.done()) {
        const db::BinaryRows batch = cursor.next();
        for (std::size_t i = 0; i < batch.size(); ++i) {
          m.product_id.assign(batch.text(i, 0));
          m.warehouse_id.assign(batch.text(i, 1));
          m.lot.assign(batch.text(i, 2));
          m.written_in = present(batch.boolean(i, 3), "movement_type");
          m.ref_type.assign(batch.text(i, 6));
          m.reversal = m.ref_type.ends_with("_reverse");
          m.id.assign(batch.text(i, 7));
          m.ref_id.assign(batch.text(i, 9));
          // The id is filled in before this call because the warning about a repaired movement
          // names it. A NULL unit cost counts as 0, whereas a NULL quantity is an error.
          const auto sound =
              sound_movement(present(batch.f64(i, 4), "quantity"), batch.f64(i, 5).value_or(0), m.id);
          m.date = present(batch.i64(i, 8), "date");
          m.inbound = m.reversal ? !m.written_in : m.written_in;
          m.quantity = m.reversal ? -sound.quantity : sound.quantity;
          m.unit_cost = sound.unit_cost;
          m.repaired = sound.repaired;
          // Counts from 1 in the order of delivery, so with a grouped order it is not the rank
          // across positions that read_ledger gives.
          ++m.seq;
          each(m);
        }
      }
    }
    tx.exec("CLOSE " + name);
  });
}

KeySet positions_in_ledger(db::Tx& tx, const LedgerFilter& filter, std::int64_t until) {
  return detail::db_step("positions_in_ledger: đọc vị trí tồn", [&] {
    db::Params params;
    // Built on the same dated query as the stream, so for the same filter and cut-off it names
    // exactly the positions whose movements the stream would deliver.
    const std::string sql = "SELECT DISTINCT x.product_id, x.warehouse_id, x.lot FROM " +
                            dated_ledger_sql(filter, until, params);
    KeySet out;
    for (auto row : tx.exec(sql, params)) out.insert({row.str(0), row.str(1), row.str(2)});
    return out;
  });
}

}  // namespace korvani::stock
