// Stock positions and period summaries at any date, rebuilt from the ledger: one ordered stream
// of movements with the cost anchors of closed months interleaved, replayed in memory in either
// cost scope. Nothing here writes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "server/stock/keys.h"
#include "server/stock/ledger.h"

namespace korvani::db {
class Tx;
}  // namespace korvani::db

namespace korvani::reports {

struct StockEventFilter {
  std::optional<std::string> product_id;
  std::optional<std::string> warehouse_id;
  bool unlotted_only = false;
};

enum class StockEventKind : std::uint8_t { movement, anchor };

struct StockEvent {
  StockEventKind kind = StockEventKind::movement;
  double anchor_cost = 0;  // anchors only: the closed month's average cost
  std::string product_id;
  std::string warehouse_id;
  std::string lot;         // "" = no lot
  double quantity = 0;     // signed, base units; 0 for anchors
  double unit_cost = 0;
  std::int64_t time = 0;   // business date; for anchors the last second of the closed month
  std::int64_t seq = 0;    // rank in the ledger's replay order, from 1; 0 for anchors
  bool is_in = false;      // effective direction "in"
  bool is_transfer = false;
};

// Movements of the ledger in position order (as stock::stream_ledger hands them by_position)
// turned into the event stream: each position's anchors of closed months up to `as_of` are
// placed before its first movement dated strictly after them, the rest after its last
// movement; a position without movements yields nothing. One event is built at a time and
// handed to `sink`.
class KeyEventFeed {
 public:
  using Anchors = std::map<stock::StockKey, std::vector<stock::CostAnchor>>;
  // `anchors` (stock::all_period_anchors) outlives the feed.
  KeyEventFeed(const Anchors& anchors, std::int64_t as_of, std::function<void(const StockEvent&)> sink)
      : anchors_(anchors), as_of_(as_of), sink_(std::move(sink)) {}
  void add(const stock::LedgerMove& m);
  void finish();

 private:
  void emit_anchors(std::int64_t before_time);

  const Anchors& anchors_;
  std::int64_t as_of_;
  std::function<void(const StockEvent&)> sink_;
  StockEvent event_;  // the current key's names and its last movement
  const std::vector<stock::CostAnchor>* key_anchors_ = nullptr;
  std::size_t next_anchor_ = 0;
  bool open_ = false;
};

// One replay step. An anchor sets the average only over positive stock.
void apply_stock_event(stock::ReplayState& state, const StockEvent& event);

struct StockPosition {
  std::string product_id;
  std::string warehouse_id;
  std::string lot;
  double quantity = 0;
  double avg_cost = 0;
};

// Warehouse scope: one position per key of the stream, in stream order. Events after `as_of`
// are left out, so one stream loaded to a late date answers every earlier date too.
std::vector<StockPosition> replay_positions(const std::vector<StockEvent>& events,
                                            std::int64_t as_of = std::numeric_limits<std::int64_t>::max());

using ProductEvents = std::pair<std::string, std::vector<const StockEvent*>>;
// The events without a lot, per product, in the order of each product's first event.
std::vector<ProductEvents> group_unlotted_by_product(const std::vector<StockEvent>& events);

// Positions at the end of the stream. In company scope lotted stock keeps its own cost and each
// product's unlotted stock carries one company-wide average in every warehouse.
std::vector<StockPosition> stock_positions_at(const std::vector<StockEvent>& events, bool company_scope,
                                              std::int64_t as_of = std::numeric_limits<std::int64_t>::max());

// The same as stock_positions_at over the whole event stream up to `as_of` loaded, position for
// position, with the ledger streamed (stock::stream_ledger).
std::vector<StockPosition> stream_stock_positions_at(db::Tx& tx, const StockEventFilter& filter, std::int64_t as_of,
                                                     bool company_scope);

// The ledger up to `as_of` streamed as an event stream (KeyEventFeed's), one event at a
// time. In the warehouse scope every position's events go to `key_event`, positions in key
// order; in the company scope the lotted positions go there, then, after `keys_done`, each
// product's unlotted events in company order (the order stock_positions_at replays them in),
// framed by `product_start` and `product_end`. `keys_done` is called once in either scope. The
// transaction runs no other statement until the call returns.
struct EventSinks {
  std::function<void(const StockEvent&)> key_event;
  std::function<void()> keys_done;
  std::function<void(const std::string&)> product_start;
  std::function<void(const StockEvent&)> product_event;
  std::function<void()> product_end;
};
void stream_stock_events(db::Tx& tx, const StockEventFilter& filter, std::int64_t as_of, bool company_scope,
                         const EventSinks& sinks);

// The company-wide replay of one product's unlotted events, fed in company order as
// stream_stock_events hands them: the replay stock_positions_at runs in company scope.
class CompanyProductReplay {
 public:
  CompanyProductReplay();
  ~CompanyProductReplay();
  CompanyProductReplay(const CompanyProductReplay&) = delete;
  CompanyProductReplay& operator=(const CompanyProductReplay&) = delete;
  void add(const StockEvent& e);
  // The company quantity and average after every event added so far.
  stock::ReplayState settle();
  // Every warehouse with a movement so far, with its quantity.
  const std::map<std::string, double>& warehouses() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The stream with one more anchor per key of `anchors` (a month just closed), placed as the
// loader places it: after every event of the key dated at or before it. Keys without
// movements get none.
std::vector<StockEvent> with_month_anchors(std::vector<StockEvent> events, std::int64_t month_end,
                                           const std::map<stock::StockKey, double>& anchors);

struct StockSummaryRow {
  std::string product_id;
  std::string warehouse_id;
  double opening_qty = 0;
  double opening_value = 0;
  double in_qty = 0;
  double in_value = 0;
  double out_qty = 0;
  double out_value = 0;  // the balancing figure: opening + in − closing
  double closing_qty = 0;
  double closing_value = 0;
};

// Opening, in, out and closing per (product, warehouse) over [from, to]; events after `to` are
// ignored. Lots of one product in one warehouse add into one row.
std::vector<StockSummaryRow> summarize_by_key(const std::vector<StockEvent>& events, std::int64_t from,
                                              std::int64_t to);
std::vector<StockSummaryRow> stock_period_summary(const std::vector<StockEvent>& events, std::int64_t from,
                                                  std::int64_t to, bool company_scope);
// The same as stock_period_summary over the whole event stream up to `to` loaded, figure for figure,
// with the ledger streamed (stock::stream_ledger): the memory it takes grows with the positions
// answered, not with the movements.
std::vector<StockSummaryRow> stream_stock_period_summary(db::Tx& tx, const StockEventFilter& filter,
                                                         std::int64_t from, std::int64_t to, bool company_scope);

// One step of the company-scope summary of a product, taken before `event` changes anything:
// opens every warehouse at the company average on the first event inside the range, then adds
// the movement into its warehouse (a transfer arrives at the company average).
struct CompanySummaryState {
  std::map<std::string, StockSummaryRow> by_warehouse;
  bool opened = false;
};
void add_company_summary_step(CompanySummaryState& summary, const StockEvent& event,
                              const std::map<std::string, double>& warehouse_qty, double company_avg,
                              std::int64_t from);

}  // namespace korvani::reports
