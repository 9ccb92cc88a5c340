/*
 * Replays stock movements and month-end cost anchors into period summaries and positions at a
 * date. Feeds merge the anchors into the ordered ledger stream, and folds keep one running state
 * at a time, closing a row when the key or product changes. In company scope lotted stock is still
 * replayed per product, warehouse and lot, while the unlotted stock of a product shares one
 * average over its warehouses. The vector functions and the streaming ones drive the same folds
 * and replay, so both need events grouped by key and in time order within it.
 */
#include "server/reports/stock_replay.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <utility>

#include "server/db/pool.h"
#include "server/stock/keys.h"
#include "server/stock/ledger.h"

namespace korvani::reports {
namespace {

using stock::kReplayZero;
using stock::ReplayState;

bool same_key(const StockEvent& a, const StockEvent& b) {
  return a.product_id == b.product_id && a.warehouse_id == b.warehouse_id && a.lot == b.lot;
}

// A quantity within kReplayZero of zero, and its value, show as 0.
std::pair<double, double> shown(double quantity, double avg_cost) {
  if (std::fabs(quantity) < kReplayZero) return {0.0, 0.0};
  return {quantity, quantity * avg_cost};
}

// The anchor takes its place in time from its month end. No seq is set, so anchors of one month
// end tie in company_event_before and keep the order they were given in.
StockEvent anchor_event(const StockEvent& of, const stock::CostAnchor& a) {
  StockEvent e;
  e.kind = StockEventKind::anchor;
  e.anchor_cost = a.avg_cost;
  e.product_id = of.product_id;
  e.warehouse_id = of.warehouse_id;
  e.lot = of.lot;
  e.time = a.month_end;
  return e;
}

// The movement's figures on an event that already carries its names.
void set_movement(StockEvent& e, const stock::LedgerMove& m) {
  e.kind = StockEventKind::movement;
  e.anchor_cost = 0;
  e.quantity = m.quantity;
  e.unit_cost = m.unit_cost;
  e.time = m.date;
  e.seq = m.seq;
  e.is_in = m.inbound;
  e.is_transfer = stock::is_transfer_ref_type(m.ref_type);
}

}  // namespace

void KeyEventFeed::add(const stock::LedgerMove& m) {
  if (!open_ || m.product_id != event_.product_id || m.warehouse_id != event_.warehouse_id || m.lot != event_.lot) {
    // The old key's remaining anchors must go out before event_ takes the new names, because
    // anchor_event copies the names from event_.
    emit_anchors(std::numeric_limits<std::int64_t>::max());
    event_.product_id = m.product_id;
    event_.warehouse_id = m.warehouse_id;
    event_.lot = m.lot;
    // Anchors are looked up only when a movement opens the key, so a position with anchors but no
    // movements produces no events.
    key_anchors_ = nullptr;
    if (auto it = anchors_.find({m.product_id, m.warehouse_id, m.lot}); it != anchors_.end())
      key_anchors_ = &it->second;
    next_anchor_ = 0;
    open_ = true;
  }
  // Only anchors dated before this movement go out now. For movements at 10, 20 and 30 and a month
  // end at 20, the sink sees 10, 20, the anchor, then 30.
  emit_anchors(m.date);
  set_movement(event_, m);
  sink_(event_);
}

// Flushes the anchors after the last movement. Without this call the last key would miss them, as
// the other keys are flushed by the start of the next one.
void KeyEventFeed::finish() {
  emit_anchors(std::numeric_limits<std::int64_t>::max());
  open_ = false;
}

void KeyEventFeed::emit_anchors(std::int64_t before_time) {
  if (!open_ || !key_anchors_) return;
  for (; next_anchor_ < key_anchors_->size(); ++next_anchor_) {
    const auto& a = (*key_anchors_)[next_anchor_];
    if (a.month_end > as_of_) continue;  // read in month order, so nothing later is due either
    // An anchor dated exactly at before_time waits, since a month-end cost applies after the
    // movements of that same moment. next_anchor_ stays on it for the next call.
    if (a.month_end >= before_time) return;
    sink_(anchor_event(event_, a));
  }
}

namespace {

// The company-wide replay of one product's unlotted events, fed in the order of
// company_event_before: one quantity and average over every warehouse (transfers only move
// quantity between warehouses), anchors of one month end weighted by the positive stock of their
// warehouses. `before` sees each event (and each anchor of a run with the average from before
// the run) before it changes anything.
bool company_event_before(const StockEvent* a, const StockEvent* b) {
  // At equal times a movement precedes an anchor, and seq orders movements among themselves. Two
  // anchors of one time compare equal, which is why the sorts using this must be stable.
  if (a->time != b->time) return a->time < b->time;
  if (a->kind != b->kind) return a->kind == StockEventKind::movement;
  return a->seq < b->seq;
}

// The warehouse quantities belong to the caller and are only referenced here, so that `before` can
// read them as they stood just before each event. The map must outlive the replay.
template <class Before>
class CompanyGroupReplay {
 public:
  CompanyGroupReplay(std::map<std::string, double>& warehouses, Before before)
      : warehouses_(warehouses), before_(std::move(before)) {}

  void add(const StockEvent& e) {
    if (e.kind == StockEventKind::anchor) {
      // Anchors are held back until the whole run of one month end is known, because their
      // weighted average needs all of them. A later month end or a movement closes the run.
      if (!run_.empty() && run_.back().time != e.time) take_run();
      run_.push_back(e);
      return;
    }
    take_run();
    // The order matters: `before` must see the old quantities and average, as the summary takes
    // its opening figures from them.
    before_(e, s_.avg_cost);
    warehouses_[e.warehouse_id] += e.is_in ? e.quantity : -e.quantity;
    // A transfer changes the two warehouses but not the company state: its out and in legs would
    // cancel in quantity, and its unit cost must not enter the average.
    if (!e.is_transfer) apply_stock_event(s_, e);
  }

  // Takes the pending run, so it belongs after the last anchor of a month end. Another anchor of
  // the same time added later would start a run of its own and be weighted alone.
  ReplayState finish() {
    take_run();
    return s_;
  }

 private:
  void take_run() {
    if (run_.empty()) return;
    double weighted = 0, weight = 0, last = 0;
    const double avg_before = s_.avg_cost;
    for (const StockEvent& a : run_) {
      before_(a, avg_before);
      auto it = warehouses_.find(a.warehouse_id);
      // A warehouse without movements so far, or one below zero, gets no weight, so it cannot pull
      // the average.
      const double w = it == warehouses_.end() ? 0.0 : std::max(it->second, 0.0);
      weighted += a.anchor_cost * w;
      weight += w;
      last = a.anchor_cost;
    }
    // With 30 units anchored at 4.00 and 10 at 6.00, the average becomes (120 + 60) / 40 = 4.50.
    // If the anchored warehouses hold nothing positive while the company does, the last anchor's
    // cost is used. Without company stock the average stays as it was.
    if (s_.quantity > kReplayZero) s_.avg_cost = weight > kReplayZero ? weighted / weight : last;
    run_.clear();
  }

  std::map<std::string, double>& warehouses_;
  Before before_;
  ReplayState s_;
  std::vector<StockEvent> run_;  // anchors of one month end, not yet taken
};

template <class Before>
ReplayState replay_company_group(std::vector<const StockEvent*>& group, std::map<std::string, double>& warehouses,
                                 Before&& before) {
  // Stable, so anchors of one month end keep their incoming order; that order decides which one is
  // the last in take_run.
  std::stable_sort(group.begin(), group.end(), company_event_before);
  CompanyGroupReplay replay(warehouses, std::forward<Before>(before));
  for (const StockEvent* e : group) replay.add(*e);
  return replay.finish();
}

void add_amounts(StockSummaryRow& into, const StockSummaryRow& row) {
  into.opening_qty += row.opening_qty;
  into.opening_value += row.opening_value;
  into.in_qty += row.in_qty;
  into.in_value += row.in_value;
  into.out_qty += row.out_qty;
  into.out_value += row.out_value;
  into.closing_qty += row.closing_qty;
  into.closing_value += row.closing_value;
}

// The key a fold is on: its names, and whether an event starts another key.
struct CurrentKey {
  StockEvent names;  // the names only
  bool open = false;
  bool is_new(const StockEvent& e) const { return !open || !same_key(e, names); }
  void enter(const StockEvent& e) {
    names.product_id = e.product_id;
    names.warehouse_id = e.warehouse_id;
    names.lot = e.lot;
    open = true;
  }
};

// summarize_by_key as a fold over events in stream order: one key's running state at a time.
class KeySummaryFold {
 public:
  KeySummaryFold(std::int64_t from, std::int64_t to) : from_(from), to_(to) {}

  // Expects the events of one key together and in time order. A key that comes back after another
  // one would start again from an empty state.
  void add(const StockEvent& e) {
    if (key_.is_new(e)) {
      close_key();
      key_.enter(e);
      row_ = StockSummaryRow{e.product_id, e.warehouse_id};
      s_ = {};
      opened_ = false;
    }
    // The key has already been entered here, so a key whose events all lie after to_ still gets a
    // row.
    if (e.time > to_) return;
    if (e.time >= from_) {
      if (!opened_) {
        // The opening is the state before the first event inside the period, an anchor included.
        // It must be read before apply_stock_event below changes the state.
        std::tie(row_.opening_qty, row_.opening_value) = shown(s_.quantity, s_.avg_cost);
        opened_ = true;
      }
      if (e.kind == StockEventKind::movement) {
        if (e.is_in) {
          row_.in_qty += e.quantity;
          row_.in_value += e.quantity * e.unit_cost;
        } else {
          // Only the quantity is gathered for issues; close_key derives their value.
          row_.out_qty += e.quantity;
        }
      }
    }
    apply_stock_event(s_, e);
  }

  std::vector<StockSummaryRow> finish() {
    close_key();
    return std::move(out_);
  }

 private:
  void close_key() {
    if (!key_.open) return;
    key_.open = false;
    std::tie(row_.closing_qty, row_.closing_value) = shown(s_.quantity, s_.avg_cost);
    // Nothing happened inside the period, so the opening equals the closing.
    if (!opened_) {
      row_.opening_qty = row_.closing_qty;
      row_.opening_value = row_.closing_value;
    }
    // The outgoing value is what balances the row. With an opening of 20, receipts of 40 and a
    // closing of 15 units at 3.00 = 45, it is 20 + 40 - 45 = 15. A revaluation by an anchor inside
    // the period therefore ends up here too.
    row_.out_value = row_.opening_value + row_.in_value - row_.closing_value;
    // Lots of one place follow each other in stream order, so comparing with the last row is
    // enough to add them into one.
    if (!out_.empty() && out_.back().product_id == row_.product_id && out_.back().warehouse_id == row_.warehouse_id)
      add_amounts(out_.back(), row_);
    else
      out_.push_back(std::move(row_));
  }

  std::int64_t from_, to_;
  CurrentKey key_;
  StockSummaryRow row_;
  ReplayState s_;
  bool opened_ = false;
  std::vector<StockSummaryRow> out_;
};

// One product's company-scope summary over [from, ...]: its events fed in company order, then
// one row per warehouse appended to the rows.
struct SummaryStep {
  CompanySummaryState* summary;
  const std::map<std::string, double>* warehouses;
  std::int64_t from;
  void operator()(const StockEvent& e, double avg) const {
    add_company_summary_step(*summary, e, *warehouses, avg, from);
  }
};

class CompanyProductSummary {
 public:
  explicit CompanyProductSummary(std::int64_t from)
      : replay_(warehouses_, SummaryStep{&summary_, &warehouses_, from}) {}
  // Not copyable: the replay refers to this object's own warehouses_ and summary_, and a copy
  // would go on writing into the original.
  CompanyProductSummary(const CompanyProductSummary&) = delete;
  CompanyProductSummary& operator=(const CompanyProductSummary&) = delete;

  void add(const StockEvent& e) { replay_.add(e); }

  void finish_into(const std::string& product, std::vector<StockSummaryRow>& rows) {
    // This comes first because taking the last anchors may call SummaryStep, which can open the
    // summary and fill the opening figures.
    const auto s = replay_.finish();
    for (const auto& [warehouse, quantity] : warehouses_) {
      auto& row = summary_.by_warehouse[warehouse];
      // No event fell at or after `from`, so the opening is the final quantity at the final
      // average. Each warehouse is valued at the one company average.
      if (!summary_.opened) std::tie(row.opening_qty, row.opening_value) = shown(quantity, s.avg_cost);
      std::tie(row.closing_qty, row.closing_value) = shown(quantity, s.avg_cost);
    }
    for (auto& [warehouse, row] : summary_.by_warehouse) {
      row.product_id = product;
      row.warehouse_id = warehouse;
      row.out_value = row.opening_value + row.in_value - row.closing_value;
      rows.push_back(std::move(row));
    }
  }

 private:
  // Declared before replay_, which takes their addresses when it is constructed.
  std::map<std::string, double> warehouses_;
  CompanySummaryState summary_;
  CompanyGroupReplay<SummaryStep> replay_;
};

// One row per (product, warehouse): lotted and unlotted figures of one place add up, in the
// order of each place's first row.
std::vector<StockSummaryRow> merged_by_place(std::vector<StockSummaryRow> rows) {
  std::vector<StockSummaryRow> out;
  std::map<std::pair<std::string, std::string>, std::size_t> index;
  for (auto& row : rows) {
    auto [it, fresh] = index.emplace(std::pair{row.product_id, row.warehouse_id}, out.size());
    if (fresh)
      out.push_back(std::move(row));
    else
      add_amounts(out[it->second], row);
  }
  return out;
}

// Unlotted movements in product order (stream_ledger's by_product) turned into each product's
// company event stream: the anchors of every warehouse of the product that has movements in
// `places`, up to `as_of`, placed by company_event_before (a month end after the movements dated
// at it, anchors of one month end in warehouse order). `start` and `end` frame each product.
class CompanyEventFeed {
 public:
  using Anchors = std::map<stock::StockKey, std::vector<stock::CostAnchor>>;
  // The anchors and places are kept by reference and must outlive the feed.
  CompanyEventFeed(const Anchors& anchors, const stock::KeySet& places, std::int64_t as_of,
                   std::function<void(const std::string&)> start, std::function<void(const StockEvent&)> sink,
                   std::function<void()> end)
      : anchors_(anchors), places_(places), as_of_(as_of), start_(std::move(start)), sink_(std::move(sink)),
        end_(std::move(end)) {}

  // The previous product is finished before the new one starts, so `end` always follows the
  // `start` of the same product. The sink gets the reused event_ and must copy what it keeps.
  void add(const stock::LedgerMove& m) {
    if (!open_ || m.product_id != event_.product_id) {
      finish();
      start_product(m.product_id);
    }
    emit_anchors(m.date);
    event_.warehouse_id = m.warehouse_id;
    set_movement(event_, m);
    sink_(event_);
  }

  void finish() {
    // Makes the first call, when no product is open yet, do nothing; a stream without movements
    // thus calls neither `start` nor `end`.
    if (!open_) return;
    emit_anchors(std::numeric_limits<std::int64_t>::max());
    open_ = false;
    end_();
  }

 private:
  void start_product(const std::string& product) {
    event_.product_id = product;
    event_.lot.clear();
    pending_.clear();
    next_ = 0;
    // Starts at the product's first possible key and stops at the next product, which relies on
    // the set being ordered by product first. Lotted keys are passed over, as their anchors belong
    // to the per-key replay.
    for (auto it = places_.lower_bound({product, "", ""}); it != places_.end() && it->product_id == product; ++it) {
      if (!it->lot_serial.empty()) continue;
      auto a = anchors_.find(*it);
      if (a == anchors_.end()) continue;
      for (const auto& anchor : a->second) {
        if (anchor.month_end > as_of_) continue;
        StockEvent e;
        e.product_id = product;
        e.warehouse_id = it->warehouse_id;
        pending_.push_back(anchor_event(e, anchor));
      }
    }
    // The anchors were gathered warehouse by warehouse; sorting by time alone, and stably, keeps
    // the warehouse order within one month end.
    std::stable_sort(pending_.begin(), pending_.end(),
                     [](const StockEvent& a, const StockEvent& b) { return a.time < b.time; });
    open_ = true;
    start_(product);
  }

  void emit_anchors(std::int64_t before_time) {
    for (; next_ < pending_.size() && pending_[next_].time < before_time; ++next_) sink_(pending_[next_]);
  }

  const Anchors& anchors_;
  const stock::KeySet& places_;
  std::int64_t as_of_;
  std::function<void(const std::string&)> start_;
  std::function<void(const StockEvent&)> sink_;
  std::function<void()> end_;
  StockEvent event_;
  std::vector<StockEvent> pending_;  // the product's anchors in company order
  std::size_t next_ = 0;
  bool open_ = false;
};

// replay_positions as a fold over events in stream order.
class KeyPositionFold {
 public:
  explicit KeyPositionFold(std::int64_t as_of) : as_of_(as_of) {}

  // Like KeySummaryFold, needs the events of a key together and in time order.
  void add(const StockEvent& e) {
    if (key_.is_new(e)) {
      close_key();
      key_.enter(e);
      s_ = {};
      any_ = false;
    }
    if (e.time > as_of_) return;
    apply_stock_event(s_, e);
    any_ = any_ || e.kind == StockEventKind::movement;
  }

  std::vector<StockPosition> finish() {
    close_key();
    return std::move(out_);
  }

 private:
  void close_key() {
    const auto& k = key_.names;
    // A position needs at least one movement up to as_of_; anchors alone do not make one. A
    // position that came back to zero is still listed, with its unrounded quantity.
    if (key_.open && any_) out_.push_back({k.product_id, k.warehouse_id, k.lot, s_.quantity, s_.avg_cost});
    key_.open = false;
  }

  std::int64_t as_of_;
  CurrentKey key_;
  ReplayState s_;
  bool any_ = false;
  std::vector<StockPosition> out_;
};

}  // namespace

// Calls the sinks in a fixed order: the key events, keys_done once, then start, events and end for
// each product. The product sinks are used only in company scope.
void stream_stock_events(db::Tx& tx, const StockEventFilter& filter, std::int64_t as_of, bool company_scope,
                   const EventSinks& sinks) {
  const auto anchors = stock::all_period_anchors(tx);
  const stock::LedgerFilter ledger{filter.product_id, filter.warehouse_id, filter.unlotted_only};
  auto by_key = [&](const stock::LedgerFilter& part) {
    KeyEventFeed feed(anchors, as_of, sinks.key_event);
    stock::stream_ledger(tx, part, as_of, stock::LedgerOrder::by_position,
                         [&](const stock::LedgerMove& m) { feed.add(m); });
    feed.finish();
  };
  if (!company_scope) {
    by_key(ledger);
    return sinks.keys_done();
  }
  if (!filter.unlotted_only) {
    auto lotted = ledger;
    lotted.lotted_only = true;
    by_key(lotted);
  }
  // Called even when the lotted pass was skipped. The callers assign their per-key rows here and
  // append product rows afterwards, so a later call would overwrite those.
  sinks.keys_done();
  auto unlotted = ledger;
  unlotted.unlotted_only = true;
  // Which warehouses' anchors take part depends on which unlotted positions have movements:
  // read first, and only when some unlotted position has anchors at all.
  stock::KeySet places;
  if (std::any_of(anchors.begin(), anchors.end(), [](const auto& a) { return a.first.lot_serial.empty(); }))
    places = stock::positions_in_ledger(tx, unlotted, as_of);
  CompanyEventFeed feed(anchors, places, as_of, sinks.product_start, sinks.product_event, sinks.product_end);
  stock::stream_ledger(tx, unlotted, as_of, stock::LedgerOrder::by_product,
                       [&](const stock::LedgerMove& m) { feed.add(m); });
  feed.finish();
}

namespace {

std::vector<StockEvent> lotted_copy(const std::vector<StockEvent>& events) {
  std::vector<StockEvent> out;
  for (const auto& e : events)
    if (!e.lot.empty()) out.push_back(e);
  return out;
}

}  // namespace

// The replay refers to the map beside it, so the map is declared first, and both sit on the heap
// where their addresses stay fixed.
struct CompanyProductReplay::Impl {
  std::map<std::string, double> warehouses;
  CompanyGroupReplay<void (*)(const StockEvent&, double)> replay{warehouses, [](const StockEvent&, double) {}};
};

CompanyProductReplay::CompanyProductReplay() : impl_(std::make_unique<Impl>()) {}
// Defined here because Impl must be a complete type where the unique_ptr deletes it.
CompanyProductReplay::~CompanyProductReplay() = default;
void CompanyProductReplay::add(const StockEvent& e) { impl_->replay.add(e); }
// Taking the pending run of anchors now is what the next event would do before anything else.
ReplayState CompanyProductReplay::settle() { return impl_->replay.finish(); }
const std::map<std::string, double>& CompanyProductReplay::warehouses() const { return impl_->warehouses; }

void apply_stock_event(ReplayState& state, const StockEvent& event) {
  if (event.kind == StockEventKind::anchor) {
    // An anchor changes the cost only, and only of positive stock: 10 units at 3.00 with an anchor
    // of 3.50 become 10 at 3.50, while an empty or negative position ignores it.
    if (state.quantity > kReplayZero) state.avg_cost = event.anchor_cost;
    return;
  }
  // The ledger's own step, so that the report and the stored positions agree on every movement.
  state = stock::apply_cost_movement(event.is_in ? "in" : "out", state.quantity, state.avg_cost, event.quantity,
                                     event.unit_cost);
}

std::vector<StockPosition> replay_positions(const std::vector<StockEvent>& events, std::int64_t as_of) {
  KeyPositionFold fold(as_of);
  for (const auto& e : events) fold.add(e);
  return fold.finish();
}

// Products come in order of first appearance. The groups hold pointers into `events`, and the
// index views its strings, so the vector must outlive the result and not be changed meanwhile.
std::vector<ProductEvents> group_unlotted_by_product(const std::vector<StockEvent>& events) {
  std::vector<ProductEvents> out;
  std::map<std::string_view, std::size_t> index;
  for (const auto& e : events) {
    if (!e.lot.empty()) continue;
    auto [it, fresh] = index.emplace(e.product_id, out.size());
    if (fresh) out.push_back({e.product_id, {}});
    out[it->second].second.push_back(&e);
  }
  return out;
}

std::vector<StockPosition> stock_positions_at(const std::vector<StockEvent>& events, bool company_scope,
                                              std::int64_t as_of) {
  if (!company_scope) return replay_positions(events, as_of);
  auto out = replay_positions(lotted_copy(events), as_of);
  for (auto& [product, group] : group_unlotted_by_product(events)) {
    // The company replay has no end date of its own, so later events must be removed first. A
    // group left empty adds no positions.
    std::erase_if(group, [&](const StockEvent* e) { return e->time > as_of; });
    std::map<std::string, double> warehouses;
    auto s = replay_company_group(group, warehouses, [](const StockEvent&, double) {});
    for (const auto& [warehouse, quantity] : warehouses) out.push_back({product, warehouse, "", quantity, s.avg_cost});
  }
  return out;
}

// Adds at most one anchor per key, and none for a key without events. For events at 10, 20 and 30
// and a month end of 20, the anchor lands between 20 and 30. Events of a key must be adjacent and
// in time order.
std::vector<StockEvent> with_month_anchors(std::vector<StockEvent> events, std::int64_t month_end,
                                           const std::map<stock::StockKey, double>& anchors) {
  if (anchors.empty()) return events;
  std::vector<StockEvent> out;
  out.reserve(events.size() + anchors.size());
  for (std::size_t i = 0; i < events.size();) {
    const std::size_t begin = i;
    while (i < events.size() && same_key(events[i], events[begin])) ++i;
    auto it = anchors.find({events[begin].product_id, events[begin].warehouse_id, events[begin].lot});
    std::optional<StockEvent> anchor;
    if (it != anchors.end()) anchor = anchor_event(events[begin], {month_end, it->second});
    for (std::size_t j = begin; j < i; ++j) {
      if (anchor && events[j].time > month_end) {
        out.push_back(std::move(*anchor));
        // The reset makes sure the anchor goes in once; one still set after the loop belongs
        // behind the key's last event.
        anchor.reset();
      }
      out.push_back(std::move(events[j]));
    }
    if (anchor) out.push_back(std::move(*anchor));
  }
  return out;
}

std::vector<StockSummaryRow> summarize_by_key(const std::vector<StockEvent>& events, std::int64_t from,
                                              std::int64_t to) {
  KeySummaryFold fold(from, to);
  for (const auto& e : events) fold.add(e);
  return fold.finish();
}

// Must run before the event changes the quantities or the average. There is no upper limit on time
// here, so callers leave out events after the period.
void add_company_summary_step(CompanySummaryState& summary, const StockEvent& event,
                              const std::map<std::string, double>& warehouse_qty, double company_avg,
                              std::int64_t from) {
  if (event.time < from) return;
  if (!summary.opened) {
    // The first event inside the period fixes the opening of every warehouse known so far, not
    // just its own, since they all share the average.
    for (const auto& [warehouse, quantity] : warehouse_qty) {
      auto& row = summary.by_warehouse[warehouse];
      std::tie(row.opening_qty, row.opening_value) = shown(quantity, company_avg);
    }
    summary.opened = true;
  }
  if (event.kind != StockEventKind::movement) return;
  auto& row = summary.by_warehouse[event.warehouse_id];
  if (event.is_in) {
    row.in_qty += event.quantity;
    // Stock arriving by transfer is valued at the company average, whatever unit cost it carries:
    // 5 units at an average of 4.00 bring in 20.
    row.in_value += event.quantity * (event.is_transfer ? company_avg : event.unit_cost);
  } else {
    row.out_qty += event.quantity;
  }
}

std::vector<StockSummaryRow> stock_period_summary(const std::vector<StockEvent>& events, std::int64_t from,
                                                  std::int64_t to, bool company_scope) {
  if (!company_scope) return summarize_by_key(events, from, to);
  auto rows = summarize_by_key(lotted_copy(events), from, to);
  for (auto& [product, group] : group_unlotted_by_product(events)) {
    std::erase_if(group, [&](const StockEvent* e) { return e->time > to; });
    if (group.empty()) continue;
    // CompanyProductSummary feeds the replay directly and does not sort, so company order has to
    // be set here.
    std::stable_sort(group.begin(), group.end(), company_event_before);
    CompanyProductSummary summary(from);
    for (const StockEvent* e : group) summary.add(*e);
    summary.finish_into(product, rows);
  }
  // A place can have both a lotted row and an unlotted one; they are added together only now that
  // both replays are done.
  return merged_by_place(std::move(rows));
}

// Gives the figures of stock_period_summary without holding the events in memory. `to` is passed
// as the stream's as_of, so later movements are never fed.
std::vector<StockSummaryRow> stream_stock_period_summary(db::Tx& tx, const StockEventFilter& filter,
                                                         std::int64_t from, std::int64_t to, bool company_scope) {
  KeySummaryFold fold(from, to);
  std::vector<StockSummaryRow> rows;
  std::optional<CompanyProductSummary> summary;
  std::string product;
  stream_stock_events(tx, filter, to, company_scope,
                      {[&](const StockEvent& e) { fold.add(e); }, [&] { rows = fold.finish(); },
                       [&](const std::string& p) {
                         product = p;
                         // Emplacing builds a new summary in place for each product, dropping the
                         // previous one's warehouses and opening state.
                         summary.emplace(from);
                       },
                       [&](const StockEvent& e) { summary->add(e); }, [&] { summary->finish_into(product, rows); }});
  return company_scope ? merged_by_place(std::move(rows)) : rows;
}

std::vector<StockPosition> stream_stock_positions_at(db::Tx& tx, const StockEventFilter& filter, std::int64_t as_of,
                                                     bool company_scope) {
  KeyPositionFold fold(as_of);
  std::vector<StockPosition> out;
  std::optional<CompanyProductReplay> replay;
  std::string product;
  stream_stock_events(tx, filter, as_of, company_scope,
                      {[&](const StockEvent& e) { fold.add(e); }, [&] { out = fold.finish(); },
                       [&](const std::string& p) {
                         product = p;
                         replay.emplace();
                       },
                       [&](const StockEvent& e) { replay->add(e); },
                       [&] {
                         // The last anchors have to be settled before the average is read,
                         // otherwise a month end after the last movement would be missing from the
                         // cost.
                         const auto s = replay->settle();
                         for (const auto& [warehouse, quantity] : replay->warehouses())
                           out.push_back({product, warehouse, "", quantity, s.avg_cost});
                       }});
  return out;
}

}  // namespace korvani::reports
