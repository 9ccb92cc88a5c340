#include "server/reports/month_close_fold.h"

#include <cmath>
#include <limits>

#include "server/db/pool.h"
#include "server/stock/ledger.h"

namespace korvani::reports {
namespace {

using stock::kReplayZero;
using stock::ReplayState;

// A month with nothing on hand at its start and nothing bought in it keeps its sale costs.
constexpr double kMonthlyTotalFloor = 1e-7;
constexpr std::int64_t kEndOfTime = std::numeric_limits<std::int64_t>::max();

PairKey pair_of(const std::string& product, const std::string& warehouse, bool company) {
  return {product, company ? std::string() : warehouse};
}

}  // namespace

void add_opening(std::map<PairKey, PairFigures>& openings, const StockPosition& p, bool company) {
  if (!p.lot.empty() || std::fabs(p.quantity) < kReplayZero) return;
  auto& o = openings[pair_of(p.product_id, p.warehouse_id, company)];
  o.quantity += p.quantity;
  o.value += p.quantity * p.avg_cost;
}

std::optional<double> pair_average(const std::map<PairKey, PairFigures>& openings, const MonthlyInputs& in,
                                   const PairKey& pair) {
  PairFigures opening, received;
  if (auto it = openings.find(pair); it != openings.end() && it->second.quantity > kReplayZero) opening = it->second;
  if (auto it = in.receipts.find(pair); it != in.receipts.end()) received = it->second;
  const double total = opening.quantity + received.quantity;
  if (!(total > kMonthlyTotalFloor)) return std::nullopt;
  const double average = (opening.value + received.value) / total;
  if (!std::isfinite(average) || average < 0) return std::nullopt;
  return average;
}

std::optional<StockPosition> rebuilt_position(const StockPosition& p, bool company, const MonthlyAverages& averages) {
  if (!p.lot.empty() || !averages.count(pair_of(p.product_id, p.warehouse_id, company))) return std::nullopt;
  StockPosition r = p;
  if (std::fabs(r.quantity) < kReplayZero) r.quantity = 0.0;
  return r;
}

namespace {

// The averages decided so far. A sold pair's average is decided once, as soon as its opening is
// known.
struct AverageBook {
  const MonthlyInputs& in;
  MonthlyClosing& out;
  std::set<PairKey> decided;

  void decide(const std::map<PairKey, PairFigures>& openings, const PairKey& pair) {
    if (!in.sold.count(pair) || !decided.insert(pair).second) return;
    if (auto average = pair_average(openings, in, pair)) out.averages[pair] = *average;
  }
  // The sold pairs that no position opened: nothing was on hand.
  void decide_rest() {
    for (const auto& pair : in.sold) decide({}, pair);
  }
};

stock::StockKey key_of(const StockPosition& p) { return {p.product_id, p.warehouse_id, p.lot}; }

StockEvent month_anchor(const StockPosition& at, std::int64_t month_end, double cost) {
  StockEvent e;
  e.kind = StockEventKind::anchor;
  e.anchor_cost = cost;
  e.product_id = at.product_id;
  e.warehouse_id = at.warehouse_id;
  e.lot = at.lot;
  e.time = month_end;
  return e;
}

// Where a replay stands against the two instants the closing looks at: the last second before
// the month and the month's last second. Each is looked at once, when the first event after it
// comes or the replay ends, before that event changes anything.
class Instants {
 public:
  explicit Instants(const ClosingSpan& month) : opening_at_(month.start - 1), closing_at_(month.end - 1) {}
  template <class Opening, class Closing>
  void pass(std::int64_t time, Opening&& opening, Closing&& closing) {
    if (stage_ == 0 && time > opening_at_) {
      stage_ = 1;
      opening();
    }
    if (stage_ == 1 && time > closing_at_) {
      stage_ = 2;
      closing();
    }
  }
  void reset() { stage_ = 0; }
  std::int64_t closing_at() const { return closing_at_; }

 private:
  std::int64_t opening_at_, closing_at_;
  int stage_ = 0;
};

// The closing of every position replayed by itself (every position in the warehouse scope, the
// lotted ones in the company scope), over events in key order: each key's running state alone.
class KeyClosingFold {
 public:
  explicit KeyClosingFold(AverageBook& book)
      : book_(book), in_(book.in), out_(book.out), instants_(book.in.month) {}

  void add(const StockEvent& e) {
    if (!open_ || e.product_id != at_.product_id || e.warehouse_id != at_.warehouse_id || e.lot != at_.lot) {
      finish();
      at_.product_id = e.product_id;
      at_.warehouse_id = e.warehouse_id;
      at_.lot = e.lot;
      s_ = {};
      moved_ = false;
      instants_.reset();
      open_ = true;
    }
    pass(e.time);
    apply_stock_event(s_, e);
    moved_ = moved_ || e.kind == StockEventKind::movement;
  }

  void finish() {
    if (!open_) return;
    pass(kEndOfTime);
    if (moved_)
      if (auto r = rebuilt_position(here(), in_.company, out_.averages)) out_.rebuilt[key_of(*r)] = std::move(*r);
    open_ = false;
  }

 private:
  StockPosition here() const { return {at_.product_id, at_.warehouse_id, at_.lot, s_.quantity, s_.avg_cost}; }

  void pass(std::int64_t time) {
    instants_.pass(
        time,
        [&] {
          // In the warehouse scope an unlotted position is its pair.
          if (in_.company || !at_.lot.empty()) return;
          std::map<PairKey, PairFigures> opening;
          if (moved_) add_opening(opening, here(), false);
          book_.decide(opening, pair_of(at_.product_id, at_.warehouse_id, false));
        },
        [&] {
          if (!moved_) return;
          auto row = snapshot_position(here(), in_.company, out_.averages);
          if (!row) return;
          // The snapshot anchors the rebuild after every movement of the month.
          apply_stock_event(s_, month_anchor(*row, instants_.closing_at(), row->avg_cost));
          out_.snapshot[key_of(*row)] = std::move(*row);
        });
  }

  AverageBook& book_;
  const MonthlyInputs& in_;
  MonthlyClosing& out_;
  Instants instants_;
  StockPosition at_;  // the key's names
  ReplayState s_;
  bool moved_ = false;
  bool open_ = false;
};

// The closing of one product's unlotted stock in the company scope: one replay over every
// warehouse, fed in company order.
class CompanyClosingFold {
 public:
  CompanyClosingFold(AverageBook& book, const std::string& product)
      : book_(book), out_(book.out), product_(product), instants_(book.in.month) {}

  void add(const StockEvent& e) {
    pass(e.time);
    replay_.add(e);
  }

  void finish() {
    pass(kEndOfTime);
    const auto s = replay_.settle();
    for (const auto& [warehouse, quantity] : replay_.warehouses())
      if (auto r = rebuilt_position({product_, warehouse, "", quantity, s.avg_cost}, true, out_.averages))
        out_.rebuilt[key_of(*r)] = std::move(*r);
  }

 private:
  void pass(std::int64_t time) {
    instants_.pass(
        time,
        [&] {
          const auto s = replay_.settle();
          std::map<PairKey, PairFigures> opening;
          for (const auto& [warehouse, quantity] : replay_.warehouses())
            add_opening(opening, {product_, warehouse, "", quantity, s.avg_cost}, true);
          book_.decide(opening, pair_of(product_, "", true));
        },
        [&] {
          const auto s = replay_.settle();
          std::vector<StockEvent> anchors;
          const bool repriced = out_.averages.count(pair_of(product_, "", true)) > 0;
          for (const auto& [warehouse, quantity] : replay_.warehouses()) {
            auto row = snapshot_position({product_, warehouse, "", quantity, s.avg_cost}, true, out_.averages);
            if (!row) continue;
            if (repriced) anchors.push_back(month_anchor(*row, instants_.closing_at(), row->avg_cost));
            out_.snapshot[key_of(*row)] = std::move(*row);
          }
          // One run of the month end's anchors, in warehouse order, after every movement of the month.
          for (const auto& a : anchors) replay_.add(a);
        });
  }

  AverageBook& book_;
  MonthlyClosing& out_;
  std::string product_;
  Instants instants_;
  CompanyProductReplay replay_;
};

}  // namespace

MonthlyInputs read_monthly_inputs(db::Tx& tx, const ClosingSpan& month, bool company) {
  MonthlyInputs in{month, company, {}, {}};
  for (auto row : tx.exec(
           "SELECT DISTINCT soi.product_id, COALESCE(soi.warehouse_id, so.warehouse_id, '') FROM sale_order_items soi "
           "JOIN sale_orders so ON so.id = soi.sale_order_id JOIN products p ON p.id = soi.product_id WHERE "
           "so.order_date >= $1 AND so.order_date < $2 AND p.track_lot_serial = FALSE AND COALESCE(soi.lot_serial, "
           "'') = ''",
           {month.start, month.end}))
    in.sold.insert(pair_of(row.str(0), row.str(1), company));
  if (in.sold.empty()) return in;
  // Purchases by their order date in the company scope; purchases and transfers in by their
  // business date in the warehouse scope.
  auto r = company
               ? tx.exec(
                     "SELECT m.product_id, '', COALESCE(SUM(m.quantity), 0)::FLOAT8, COALESCE(SUM(m.quantity * "
                     "m.unit_cost), 0)::FLOAT8 FROM inventory_movements m JOIN purchase_orders po ON po.id = "
                     "m.ref_id WHERE m.movement_type = 'in' AND m.ref_type = 'purchase' AND COALESCE(m.lot_serial, "
                     "'') = '' AND po.order_date >= $1 AND po.order_date < $2 GROUP BY m.product_id",
                     {month.start, month.end})
               : tx.exec(
                     // The business date of these two kinds, joined rather than looked up per row.
                     "SELECT m.product_id, m.warehouse_id, COALESCE(SUM(m.quantity), 0)::FLOAT8, "
                     "COALESCE(SUM(m.quantity * m.unit_cost), 0)::FLOAT8 FROM inventory_movements m LEFT JOIN "
                     "purchase_orders po ON m.ref_type = 'purchase' AND po.id = m.ref_id LEFT JOIN stock_transfers "
                     "st ON m.ref_type = 'transfer' AND st.id = m.ref_id WHERE m.movement_type = 'in' AND "
                     "m.ref_type IN ('purchase', 'transfer') AND COALESCE(m.lot_serial, '') = '' AND "
                     "COALESCE(po.order_date, st.transfer_date, m.created_at) >= $1 AND COALESCE(po.order_date, "
                     "st.transfer_date, m.created_at) < $2 GROUP BY m.product_id, m.warehouse_id",
                     {month.start, month.end});
  for (auto row : r) in.receipts[{row.str(0), row.str(1)}] = {row.f64(2), row.f64(3)};
  return in;
}

std::optional<StockPosition> snapshot_position(const StockPosition& p, bool company, const MonthlyAverages& averages) {
  if (!(std::fabs(p.quantity) >= kReplayZero)) return std::nullopt;
  StockPosition row = p;
  if (p.lot.empty())
    if (auto it = averages.find(pair_of(p.product_id, p.warehouse_id, company)); it != averages.end())
      row.avg_cost = it->second;
  return row;
}

MonthlyClosing stream_monthly_closing(db::Tx& tx, const MonthlyInputs& in) {
  MonthlyClosing out;
  AverageBook book{in, out, {}};
  KeyClosingFold keys(book);
  std::optional<CompanyClosingFold> product;
  stream_stock_events(tx, {}, kEndOfTime, in.company,
                      {[&](const StockEvent& e) { keys.add(e); }, [&] { keys.finish(); },
                       [&](const std::string& p) { product.emplace(book, p); },
                       [&](const StockEvent& e) { product->add(e); }, [&] { product->finish(); }});
  book.decide_rest();
  return out;
}

}  // namespace korvani::reports
