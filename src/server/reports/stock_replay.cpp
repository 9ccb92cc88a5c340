#include "server/reports/stock_replay.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <utility>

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

// The company-wide replay of one product's unlotted events: one quantity and average over every
// warehouse (transfers only move quantity between warehouses), anchors of one month end weighted
// by the positive stock of their warehouses. `before` sees each event (and each anchor of a run
// with the average from before the run) before it changes anything.
template <class Before>
ReplayState replay_company_group(std::vector<const StockEvent*>& group, std::map<std::string, double>& warehouses,
                                 Before&& before) {
  std::stable_sort(group.begin(), group.end(), [](const StockEvent* a, const StockEvent* b) {
    if (a->time != b->time) return a->time < b->time;
    if (a->kind != b->kind) return a->kind == StockEventKind::movement;
    return a->seq < b->seq;
  });
  ReplayState s;
  for (std::size_t i = 0; i < group.size();) {
    const StockEvent& e = *group[i];
    if (e.kind == StockEventKind::movement) {
      before(e, s.avg_cost);
      warehouses[e.warehouse_id] += e.is_in ? e.quantity : -e.quantity;
      if (!e.is_transfer) apply_stock_event(s, e);
      ++i;
      continue;
    }
    double weighted = 0, weight = 0, last = 0;
    const double avg_before = s.avg_cost;
    for (; i < group.size() && group[i]->kind == StockEventKind::anchor && group[i]->time == e.time; ++i) {
      const StockEvent& a = *group[i];
      before(a, avg_before);
      auto it = warehouses.find(a.warehouse_id);
      const double w = it == warehouses.end() ? 0.0 : std::max(it->second, 0.0);
      weighted += a.anchor_cost * w;
      weight += w;
      last = a.anchor_cost;
    }
    if (s.quantity > kReplayZero) s.avg_cost = weight > kReplayZero ? weighted / weight : last;
  }
  return s;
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

std::vector<StockEvent> lotted_copy(const std::vector<StockEvent>& events) {
  std::vector<StockEvent> out;
  for (const auto& e : events)
    if (!e.lot.empty()) out.push_back(e);
  return out;
}

}  // namespace

std::vector<StockEvent> load_stock_events(db::Executor& ex, const StockEventFilter& filter, std::int64_t as_of) {
  auto moves = stock::read_ledger(ex, {filter.product_id, filter.warehouse_id, filter.unlotted_only}, as_of);
  const auto anchors = stock::all_period_anchors(ex);
  std::vector<StockEvent> out;
  out.reserve(moves.size());
  for (std::size_t i = 0; i < moves.size();) {
    std::size_t end = i + 1;
    while (end < moves.size() && moves[end].product_id == moves[i].product_id &&
           moves[end].warehouse_id == moves[i].warehouse_id && moves[end].lot == moves[i].lot)
      ++end;
    const std::vector<stock::CostAnchor>* key_anchors = nullptr;
    if (auto it = anchors.find({moves[i].product_id, moves[i].warehouse_id, moves[i].lot}); it != anchors.end())
      key_anchors = &it->second;
    std::size_t next_anchor = 0;
    auto emit_anchors = [&](std::int64_t before_time, const StockEvent& of) {
      if (!key_anchors) return;
      for (; next_anchor < key_anchors->size(); ++next_anchor) {
        const auto& a = (*key_anchors)[next_anchor];
        if (a.month_end > as_of) continue;  // read in month order, so nothing later is due either
        if (a.month_end >= before_time) return;
        out.push_back(anchor_event(of, a));
      }
    };
    for (; i < end; ++i) {
      auto& m = moves[i];
      StockEvent e;
      e.product_id = std::move(m.product_id);
      e.warehouse_id = std::move(m.warehouse_id);
      e.lot = std::move(m.lot);
      e.quantity = m.quantity;
      e.unit_cost = m.unit_cost;
      e.time = m.date;
      e.seq = m.seq;
      e.is_in = m.inbound;
      e.is_transfer = stock::is_transfer_ref_type(m.ref_type);
      emit_anchors(e.time, e);
      out.push_back(std::move(e));
    }
    // A copy: the anchors are appended to the vector the last event lives in.
    const StockEvent last_of_key = out.back();
    emit_anchors(std::numeric_limits<std::int64_t>::max(), last_of_key);
  }
  return out;
}

void apply_stock_event(ReplayState& state, const StockEvent& event) {
  if (event.kind == StockEventKind::anchor) {
    if (state.quantity > kReplayZero) state.avg_cost = event.anchor_cost;
    return;
  }
  // The ledger's own step, so that the report and the stored positions agree on every movement.
  state = stock::apply_cost_movement(event.is_in ? "in" : "out", state.quantity, state.avg_cost, event.quantity,
                                     event.unit_cost);
}

std::vector<StockPosition> replay_positions(const std::vector<StockEvent>& events, std::int64_t as_of) {
  std::vector<StockPosition> out;
  for (std::size_t i = 0; i < events.size();) {
    ReplayState s;
    const StockEvent& first = events[i];
    bool any = false;
    for (; i < events.size() && same_key(events[i], first); ++i) {
      if (events[i].time > as_of) continue;
      apply_stock_event(s, events[i]);
      any = any || events[i].kind == StockEventKind::movement;
    }
    if (any) out.push_back({first.product_id, first.warehouse_id, first.lot, s.quantity, s.avg_cost});
  }
  return out;
}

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
    std::erase_if(group, [&](const StockEvent* e) { return e->time > as_of; });
    std::map<std::string, double> warehouses;
    auto s = replay_company_group(group, warehouses, [](const StockEvent&, double) {});
    for (const auto& [warehouse, quantity] : warehouses) out.push_back({product, warehouse, "", quantity, s.avg_cost});
  }
  return out;
}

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
  std::vector<StockSummaryRow> out;
  for (std::size_t i = 0; i < events.size();) {
    const StockEvent& first = events[i];
    StockSummaryRow row{first.product_id, first.warehouse_id};
    ReplayState s;
    bool opened = false;
    for (; i < events.size() && same_key(events[i], first); ++i) {
      const StockEvent& e = events[i];
      if (e.time > to) continue;
      if (e.time >= from) {
        if (!opened) {
          std::tie(row.opening_qty, row.opening_value) = shown(s.quantity, s.avg_cost);
          opened = true;
        }
        if (e.kind == StockEventKind::movement) {
          if (e.is_in) {
            row.in_qty += e.quantity;
            row.in_value += e.quantity * e.unit_cost;
          } else {
            row.out_qty += e.quantity;
          }
        }
      }
      apply_stock_event(s, e);
    }
    std::tie(row.closing_qty, row.closing_value) = shown(s.quantity, s.avg_cost);
    if (!opened) {
      row.opening_qty = row.closing_qty;
      row.opening_value = row.closing_value;
    }
    row.out_value = row.opening_value + row.in_value - row.closing_value;
    if (!out.empty() && out.back().product_id == row.product_id && out.back().warehouse_id == row.warehouse_id)
      add_amounts(out.back(), row);
    else
      out.push_back(std::move(row));
  }
  return out;
}

void add_company_summary_step(CompanySummaryState& summary, const StockEvent& event,
                              const std::map<std::string, double>& warehouse_qty, double company_avg,
                              std::int64_t from) {
  if (event.time < from) return;
  if (!summary.opened) {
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
    std::map<std::string, double> warehouses;
    CompanySummaryState summary;
    auto s = replay_company_group(group, warehouses, [&](const StockEvent& e, double avg) {
      add_company_summary_step(summary, e, warehouses, avg, from);
    });
    for (const auto& [warehouse, quantity] : warehouses) {
      auto& row = summary.by_warehouse[warehouse];
      if (!summary.opened) std::tie(row.opening_qty, row.opening_value) = shown(quantity, s.avg_cost);
      std::tie(row.closing_qty, row.closing_value) = shown(quantity, s.avg_cost);
    }
    for (auto& [warehouse, row] : summary.by_warehouse) {
      row.product_id = product;
      row.warehouse_id = warehouse;
      row.out_value = row.opening_value + row.in_value - row.closing_value;
      rows.push_back(std::move(row));
    }
  }
  // One row per (product, warehouse): lotted and unlotted figures of one place add up.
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

}  // namespace korvani::reports
