// The stock ledger replay: business order of movements, the moving-average rule, closed-month
// anchors, and the rebuild of inventory rows from the movements.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/stock/keys.h"

namespace korvani::db {
class Executor;
class Tx;
}  // namespace korvani::db

namespace korvani::stock {

// A quantity within this of zero counts as zero in the replay.
inline constexpr double kReplayZero = 1e-9;

// The largest quantity and unit cost a document writes to the ledger (the request bounds). A
// stored movement beyond them, or not finite, is left from before those bounds: the replay
// counts its cost as 0 (and a quantity that is not a number as 0), so it can neither overflow
// nor carry NaN into every later average, and the cost tools write that 0 back.
inline constexpr double kLedgerMaxQuantity = 1e12;
inline constexpr double kLedgerMaxUnitCost = 1e15;

struct SoundMovement {
  double quantity = 0;
  double unit_cost = 0;
  bool repaired = false;  // either differs from what is stored
};
// The quantity and unit cost the replay takes for a stored movement; a repaired one is logged
// as a warning that names the movement by `movement_id`.
SoundMovement sound_movement(double quantity, double unit_cost, std::string_view movement_id);
// SQL that holds when `column` lies within ±`bound`; a NaN never does (PostgreSQL orders it
// above every number).
std::string within_bound_sql(std::string_view column, double bound);
// SQL of the value (quantity × unit cost) of a movement as the replay counts it, for the alias
// `alias` of inventory_movements: 0 for a movement beyond the bounds above or not finite.
std::string movement_value_sql(std::string_view alias);

// SQL fragments for an alias of inventory_movements ("inventory_movements", "m", "im" or "mv";
// any other alias is refused with std::invalid_argument).
std::string movement_effective_date_sql(std::string_view alias);
struct DirectionSql {
  std::string direction;
  std::string signed_quantity;
};
DirectionSql movement_direction_sql(std::string_view alias);
std::string movement_replay_order_sql(std::string_view alias);
// For readers that date many movements at once: the dated documents as rows (ref_type, id, d)
// of one SELECT, and the ref_types dated 0 (opening stock); every other movement is dated by
// its created_at, as movement_effective_date_sql says.
std::string dated_documents_sql();
bool is_undated_ref_type(std::string_view ref_type);
bool is_transfer_ref_type(std::string_view ref_type);

// The replay order of two movements as a reader holds them: business date, document, plain rows
// before reverse rows, stored "out" before "in", creation time, id (texts in byte order).
template <class M>
bool replay_before(const M& a, const M& b) {
  if (a.date != b.date) return a.date < b.date;
  if (int c = a.ref_id.compare(b.ref_id)) return c < 0;
  if (a.reversal != b.reversal) return !a.reversal;
  if (a.written_in != b.written_in) return !a.written_in;
  if (a.created_at != b.created_at) return a.created_at < b.created_at;
  return a.id < b.id;
}

struct ReplayState {
  double quantity = 0;
  double avg_cost = 0;
};

// End of a month (23:59:59 at UTC+07:00 on its last day) in Unix seconds; month 12 or more
// rolls into January of the next year; a date out of range gives INT64_MAX - 1.
std::int64_t month_end_ts(std::int64_t year, std::int64_t month);
// Every unit cost written to stock: not finite → 0; within 1e-6 of a whole number → that number;
// else 4 decimals; halves away from zero, never a negative zero.
double round_cost(double cost);
ReplayState moving_average_in(double quantity, double average, double in_quantity, double in_value);
ReplayState apply_cost_movement(std::string_view direction, double quantity, double average, double signed_quantity,
                                double unit_cost);

struct LedgerRow {
  std::int64_t date = 0;
  bool inbound = false;  // the effective direction is "in"
  double quantity = 0;   // signed
  double unit_cost = 0;
};
struct CompanyLedgerRow : LedgerRow {
  std::string warehouse_id;
  std::string ref_type;
};
struct CostAnchor {
  std::int64_t month_end = 0;
  double avg_cost = 0;
};
// Adds the anchor of a closed month's snapshot, read as stored. A snapshot taken of a position
// that was not a number (before the ledger's bounds) is no anchor: every replay reads past it
// and the running average goes on.
void add_anchor(std::vector<CostAnchor>& to, std::int64_t year, std::int64_t month, std::optional<double> avg_cost);

// Replays rows over anchors from nothing (the in-memory half of a recomputation).
ReplayState replay_anchored(const std::vector<LedgerRow>& rows, const std::vector<CostAnchor>& anchors);
// The same, one row at a time, for readers that stream the ledger.
class AnchoredReplay {
 public:
  explicit AnchoredReplay(const std::vector<CostAnchor>& anchors) : anchors_(&anchors) {}
  void add(const LedgerRow& row);
  ReplayState finish();

 private:
  const std::vector<CostAnchor>* anchors_;
  std::size_t next_ = 0;
  ReplayState state_;
};

struct CompanyReplay {
  double total = 0;
  double avg_cost = 0;
  std::map<std::string, double> by_warehouse;
};
CompanyReplay replay_company(const std::vector<CompanyLedgerRow>& rows, const std::vector<CostAnchor>& anchors);
// The same, one row at a time (the row's warehouse and reference type beside it).
class CompanyAnchoredReplay {
 public:
  explicit CompanyAnchoredReplay(const std::vector<CostAnchor>& anchors) : anchors_(&anchors) {}
  void add(const LedgerRow& row, std::string_view warehouse_id, std::string_view ref_type);
  CompanyReplay finish();

 private:
  const std::vector<CostAnchor>* anchors_;
  std::size_t next_ = 0;
  ReplayState state_;
  CompanyReplay out_;
  std::string warehouse_;  // the look-up key, kept so that its text is not allocated per row
};

// Readers; failing statements are internal errors with a context text.
std::vector<LedgerRow> ledger_rows(db::Executor& ex, std::string_view product_id, std::string_view warehouse_id,
                                   std::optional<std::string_view> lot_serial,
                                   std::optional<std::int64_t> until = std::nullopt);
std::vector<CostAnchor> period_anchors(db::Executor& ex, std::string_view product_id, std::string_view warehouse_id,
                                       std::optional<std::string_view> lot_serial);
std::map<StockKey, std::vector<CostAnchor>> all_period_anchors(db::Executor& ex);
std::vector<CostAnchor> company_anchors(db::Executor& ex, std::string_view product_id);
CompanyReplay company_replay(db::Executor& ex, std::string_view product_id,
                             std::optional<std::int64_t> until = std::nullopt);

// Rebuilds one inventory row from its ledger; (0, 0) when the row was deleted.
ReplayState recompute_stock_cost(db::Tx& tx, std::string_view product_id, std::string_view warehouse_id,
                                 std::optional<std::string_view> lot_serial);
// For document handlers that already hold the locks of their keys.
void recompute_stock_cost_for_keys(db::Tx& tx, const KeySet& keys);

// For bulk callers (month closing, the cost-scope change, admin cost tools): takes the whole
// ledger alone (every document holds that key shared), then recomputes every key, so a bulk pass
// can never overwrite the result of a document running at the same time, in either scope, and
// needs one lock slot however many positions it covers.
void recompute_stock_cost_locked(db::Tx& tx, const KeySet& keys);
// The whole ledger alone until the transaction ends: documents in flight finish first, later ones wait.
void lock_whole_ledger(db::Tx& tx);
// Every position that has movements, with the empty text for no lot; a failure is an internal
// error that names `context`.
KeySet positions_with_movements(db::Executor& ex, const char* context = "positions_with_movements");

// A read of the whole ledger or of part of it; an absent field restricts nothing.
struct LedgerFilter {
  std::optional<std::string> product_id;
  std::optional<std::string> warehouse_id;
  bool unlotted_only = false;  // only movements without a lot (NULL or "")
  bool lotted_only = false;    // only movements with a lot
};
// One movement as the replay takes it: effective direction, signed quantity, business date.
struct LedgerMove : LedgerRow {
  std::string product_id;
  std::string warehouse_id;
  std::string lot;  // "" = no lot
  std::string ref_type;
  std::int64_t seq = 0;  // rank in the replay order over every row read, from 1
  // Filled by stream_ledger only: the movement as stored, for the tools that rewrite costs.
  std::string id;
  std::string ref_id;
  bool written_in = false;  // the stored movement_type is "in"
  bool reversal = false;
  bool repaired = false;  // stored beyond the ledger's bounds: quantity and cost as replayed (sound_movement)
};
// The movements that pass `filter` with a business date at most `until`, ordered by (product,
// warehouse, lot) and inside a key in the replay order recompute_stock_cost uses; `seq` ranks
// them in that one order across keys. Failures are internal errors; on the pool the reads run
// in one read-only snapshot.
std::vector<LedgerMove> read_ledger(db::Executor& ex, const LedgerFilter& filter, std::int64_t until);

// The same movements as read_ledger, dated and ordered by the database and handed to `each` one
// at a time from a cursor read in batches, so that a reader of the whole ledger holds one batch
// and its own per-position state, never the history. `by_position`: ordered by (product,
// warehouse, lot), inside a position in replay order; `by_product`: ordered by product, inside a
// product in replay order over every warehouse and lot; `by_replay`: the whole read in replay
// order. `seq` counts the rows from 1 in that order. The transaction runs no other statement
// until the call returns; the LedgerMove passed is valid only during its call.
enum class LedgerOrder : std::uint8_t { by_position, by_product, by_replay };
void stream_ledger(db::Tx& tx, const LedgerFilter& filter, std::int64_t until, LedgerOrder order,
                   const std::function<void(const LedgerMove&)>& each);
// The positions (empty text for no lot) that have a movement passing `filter` dated at most `until`.
KeySet positions_in_ledger(db::Tx& tx, const LedgerFilter& filter, std::int64_t until);


}  // namespace korvani::stock
