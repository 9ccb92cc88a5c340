// Request, query and answer records of the stock documents: write-offs, transfers, opening
// stocks, stocktakes, lot edits and the whole-unit list. Field order is the order of the positional (array) form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "server/json/json.h"

namespace korvani::api::inventory {

// ---- units whose base quantities must be whole ----

struct UpsertRequest {
  // The required name leads, so in array form it sits at index 0 and the note at index 1. The data
  // members must stay above fields, because the initializer of a static member can only name
  // members already declared.
  std::string unit_name;
  std::optional<std::string> note;
  // The strings are the names callers send, separate from the C++ names: renaming a member leaves
  // the JSON alone, while editing a string changes what callers must write. Swapping the two
  // entries would swap the array positions.
  static constexpr auto fields = json::fields("UpsertRequest", json::req("unit_name", &UpsertRequest::unit_name).key_text(),
                                              json::opt("note", &UpsertRequest::note));
};

// ---- write-offs ----

struct DisposalItemDto {
  // A line is complete with a product and a quantity. In array form product_id is at index 0 and
  // warehouse_id at index 4, so a field inserted in the middle would shift the later ones for
  // callers who send arrays; a new one belongs at the end.
  std::string product_id;
  double quantity = 0;
  std::optional<std::string> lot_serial;
  std::optional<std::string> unit;
  std::optional<std::string> warehouse_id;
  static constexpr auto fields = json::fields(
      "DisposalItemDto", json::req("product_id", &DisposalItemDto::product_id),
      json::req("quantity", &DisposalItemDto::quantity).quantity(), json::opt("lot_serial", &DisposalItemDto::lot_serial).key_text(),
      json::opt("unit", &DisposalItemDto::unit).key_text(), json::opt_def("warehouse_id", &DisposalItemDto::warehouse_id));
};

// The warehouse is optional both here and on the lines, so a request that names none still fits
// the record. Whether that will do has to be settled after reading.
struct CreateDisposalRequest {
  std::optional<std::string> warehouse_id;
  std::optional<std::string> reason;
  std::optional<std::string> note;
  // Optional rather than zero by default, so a date left out can be told from a date of 0.
  std::optional<std::int64_t> disposal_date;
  std::vector<DisposalItemDto> items;
  static constexpr auto fields = json::fields(
      "CreateDisposalRequest", json::opt_def("warehouse_id", &CreateDisposalRequest::warehouse_id),
      json::opt("reason", &CreateDisposalRequest::reason), json::opt("note", &CreateDisposalRequest::note),
      json::opt("disposal_date", &CreateDisposalRequest::disposal_date),
      json::req("items", &CreateDisposalRequest::items));
};

// Nothing here is required, so an empty query fits. The record carries two text fields, q and
// search, and two ways to page, offset and page; it does not say which one counts when both are
// sent.
struct StockDisposalListQuery {
  std::optional<std::string> q;
  // The two bounds are independent options, so a range can be left open at either end.
  std::optional<std::int64_t> from;
  std::optional<std::int64_t> to;
  std::optional<std::int64_t> limit;
  std::optional<std::int64_t> offset;
  std::optional<std::int64_t> page;
  std::optional<std::string> search;
  static constexpr auto fields = json::fields(
      "StockDisposalListQuery", json::opt("q", &StockDisposalListQuery::q),
      json::opt("from", &StockDisposalListQuery::from), json::opt("to", &StockDisposalListQuery::to),
      json::opt("limit", &StockDisposalListQuery::limit), json::opt("offset", &StockDisposalListQuery::offset),
      json::opt("page", &StockDisposalListQuery::page), json::opt("search", &StockDisposalListQuery::search));
};

// ---- transfers ----

struct CreateTransferItemRequest {
  // Unlike a write-off line, a transfer line must name its unit, which is why this is a plain
  // string and not an optional.
  std::string product_id;
  std::string unit;
  double quantity = 0;
  std::optional<std::string> lot_serial;
  // Each line can carry its own pair of warehouses, so the lines of one transfer need not share a
  // route.
  std::optional<std::string> from_warehouse_id;
  std::optional<std::string> to_warehouse_id;
  static constexpr auto fields = json::fields(
      "CreateTransferItemRequest", json::req("product_id", &CreateTransferItemRequest::product_id),
      json::req("unit", &CreateTransferItemRequest::unit).key_text(), json::req("quantity", &CreateTransferItemRequest::quantity).quantity(),
      json::opt("lot_serial", &CreateTransferItemRequest::lot_serial).key_text(),
      json::opt_def("from_warehouse_id", &CreateTransferItemRequest::from_warehouse_id),
      json::opt_def("to_warehouse_id", &CreateTransferItemRequest::to_warehouse_id));
};

// Only the lines are required. The array form puts items at index 3, ahead of the note at index 4,
// unlike a write-off, where items comes last.
struct CreateStockTransferRequest {
  std::optional<std::int64_t> transfer_date;
  std::optional<std::string> from_warehouse_id;
  std::optional<std::string> to_warehouse_id;
  std::vector<CreateTransferItemRequest> items;
  std::optional<std::string> note;
  static constexpr auto fields = json::fields(
      "CreateStockTransferRequest", json::opt("transfer_date", &CreateStockTransferRequest::transfer_date),
      json::opt_def("from_warehouse_id", &CreateStockTransferRequest::from_warehouse_id),
      json::opt_def("to_warehouse_id", &CreateStockTransferRequest::to_warehouse_id),
      json::req("items", &CreateStockTransferRequest::items), json::opt("note", &CreateStockTransferRequest::note));
};

// The warehouse filters reuse the names of the transfer's header fields but are marked opt here,
// not opt_def as in the create request.
struct StockTransferListQuery {
  std::optional<std::int64_t> page;
  std::optional<std::int64_t> limit;
  std::optional<std::string> search;
  std::optional<std::string> from_warehouse_id;
  std::optional<std::string> to_warehouse_id;
  std::optional<std::int64_t> from_date;
  std::optional<std::int64_t> to_date;
  // Sort column and direction are plain text at this level; the record sets no list of accepted
  // values.
  std::optional<std::string> sort_by;
  std::optional<std::string> sort_dir;
  static constexpr auto fields = json::fields(
      "StockTransferListQuery", json::opt("page", &StockTransferListQuery::page),
      json::opt("limit", &StockTransferListQuery::limit), json::opt("search", &StockTransferListQuery::search),
      json::opt("from_warehouse_id", &StockTransferListQuery::from_warehouse_id),
      json::opt("to_warehouse_id", &StockTransferListQuery::to_warehouse_id),
      json::opt("from_date", &StockTransferListQuery::from_date), json::opt("to_date", &StockTransferListQuery::to_date),
      json::opt("sort_by", &StockTransferListQuery::sort_by), json::opt("sort_dir", &StockTransferListQuery::sort_dir));
};

// An answer line, built with json::out entries instead of req or opt. It repeats the transfer's
// id, so a line can be tied to its document even when taken out of the list.
struct StockTransferItemRecord {
  std::string id;
  std::string transfer_id;
  std::string product_id;
  // Name and code are optional while product_id is not, so a line can still be returned when those
  // texts are absent.
  std::optional<std::string> product_name;
  std::optional<std::string> product_code;
  std::string unit;
  double quantity = 0;
  std::optional<std::string> lot_serial;
  // The line's warehouses may be absent, whereas StockTransferRecord has plain strings for its two
  // ids. Code that reads a line has to handle the empty case.
  std::optional<std::string> from_warehouse_id;
  std::optional<std::string> from_warehouse_name;
  std::optional<std::string> to_warehouse_id;
  std::optional<std::string> to_warehouse_name;
  static constexpr auto fields = json::fields(
      "StockTransferItemRecord", json::out("id", &StockTransferItemRecord::id),
      json::out("transfer_id", &StockTransferItemRecord::transfer_id),
      json::out("product_id", &StockTransferItemRecord::product_id),
      json::out("product_name", &StockTransferItemRecord::product_name),
      json::out("product_code", &StockTransferItemRecord::product_code),
      json::out("unit", &StockTransferItemRecord::unit), json::out("quantity", &StockTransferItemRecord::quantity),
      json::out("lot_serial", &StockTransferItemRecord::lot_serial),
      json::out("from_warehouse_id", &StockTransferItemRecord::from_warehouse_id),
      json::out("from_warehouse_name", &StockTransferItemRecord::from_warehouse_name),
      json::out("to_warehouse_id", &StockTransferItemRecord::to_warehouse_id),
      json::out("to_warehouse_name", &StockTransferItemRecord::to_warehouse_name));
};

// The header always holds both warehouse ids, but their names, the note and the creator may be
// absent.
struct StockTransferRecord {
  std::string id;
  std::string transfer_no;
  std::int64_t transfer_date = 0;
  std::string from_warehouse_id;
  std::optional<std::string> from_warehouse_name;
  std::string to_warehouse_id;
  std::optional<std::string> to_warehouse_name;
  std::optional<std::string> note;
  std::optional<std::string> created_by;
  std::int64_t created_at = 0;
  // The optional around the vector keeps "no list given" apart from "a list with no lines", so a
  // transfer can be returned without saying anything about its lines.
  std::optional<std::vector<StockTransferItemRecord>> items;
  static constexpr auto fields = json::fields(
      "StockTransferRecord", json::out("id", &StockTransferRecord::id),
      json::out("transfer_no", &StockTransferRecord::transfer_no),
      json::out("transfer_date", &StockTransferRecord::transfer_date),
      json::out("from_warehouse_id", &StockTransferRecord::from_warehouse_id),
      json::out("from_warehouse_name", &StockTransferRecord::from_warehouse_name),
      json::out("to_warehouse_id", &StockTransferRecord::to_warehouse_id),
      json::out("to_warehouse_name", &StockTransferRecord::to_warehouse_name),
      json::out("note", &StockTransferRecord::note), json::out("created_by", &StockTransferRecord::created_by),
      json::out("created_at", &StockTransferRecord::created_at), json::out("items", &StockTransferRecord::items));
};

// ---- opening stocks ----

struct UpsertOpeningStockRequest {
  // There is no header with lines here: one request describes one stock, so product and warehouse
  // are both required on the record itself.
  std::string product_id;
  std::string warehouse_id;
  double quantity = 0;
  // Required even when the stock cost nothing: the caller sends 0 explicitly. The initial zero
  // only gives the member a defined value before reading.
  double unit_cost = 0;
  std::optional<std::string> lot_serial;
  std::optional<std::string> unit;
  std::optional<std::int64_t> expires_at;
  static constexpr auto fields = json::fields(
      "UpsertOpeningStockRequest", json::req("product_id", &UpsertOpeningStockRequest::product_id),
      json::req("warehouse_id", &UpsertOpeningStockRequest::warehouse_id),
      json::req("quantity", &UpsertOpeningStockRequest::quantity).quantity(),
      json::req("unit_cost", &UpsertOpeningStockRequest::unit_cost).money(),
      json::opt("lot_serial", &UpsertOpeningStockRequest::lot_serial).key_text(),
      json::opt_def("unit", &UpsertOpeningStockRequest::unit).key_text(),
      json::opt_def("expires_at", &UpsertOpeningStockRequest::expires_at));
};

// Every filter is optional. The order of entries differs from the other list queries, with the
// warehouse first and page and limit last, so array positions cannot be carried over from them.
struct OpeningStockListQuery {
  std::optional<std::string> warehouse_id;
  std::optional<std::string> product_id;
  std::optional<std::string> sort_by;
  std::optional<std::string> sort_dir;
  std::optional<std::string> search;
  std::optional<std::int64_t> page;
  std::optional<std::int64_t> limit;
  static constexpr auto fields = json::fields(
      "OpeningStockListQuery", json::opt("warehouse_id", &OpeningStockListQuery::warehouse_id),
      json::opt("product_id", &OpeningStockListQuery::product_id),
      json::opt("sort_by", &OpeningStockListQuery::sort_by), json::opt("sort_dir", &OpeningStockListQuery::sort_dir),
      json::opt("search", &OpeningStockListQuery::search), json::opt("page", &OpeningStockListQuery::page),
      json::opt("limit", &OpeningStockListQuery::limit));
};

// ---- stocktakes ----

struct AdjustmentItemDto {
  // One counted line. The stocktake save hands product, lot, warehouse, unit and count to
  // take_in_lines, and keeps unit_cost aside until it knows whether the caller may see costs.
  std::string product_id;
  // The quantity found, not the difference. With 10 on the books, a count of 7 books 3 out and a
  // count of 12 books 2 in. Zero is valid and means nothing was found; negative or non-finite
  // counts are refused.
  double actual_qty = 0;
  std::optional<std::string> lot_serial;
  std::optional<std::string> unit;
  std::optional<std::string> warehouse_id;
  // Counts only for a surplus; a shortage leaves at the books' average. An explicit 0 is used as
  // the cost, while an absent value lets surplus_cost choose. A negative or non-finite value is
  // refused even from a caller whose cost would be ignored.
  std::optional<double> unit_cost;
  static constexpr auto fields = json::fields(
      "AdjustmentItemDto", json::req("product_id", &AdjustmentItemDto::product_id),
      json::req("actual_qty", &AdjustmentItemDto::actual_qty).quantity(), json::opt("lot_serial", &AdjustmentItemDto::lot_serial),
      json::opt("unit", &AdjustmentItemDto::unit), json::opt_def("warehouse_id", &AdjustmentItemDto::warehouse_id),
      json::opt_def("unit_cost", &AdjustmentItemDto::unit_cost).money());
};

// Serves both a new stocktake and an edit. On an edit it replaces the stored content as a whole:
// lines not repeated here are dropped, and the stored note is overwritten even when no note is
// sent.
struct CreateAdjustmentRequest {
  // When absent or blank, the header takes the warehouse of the first line.
  std::optional<std::string> warehouse_id;
  std::optional<std::string> note;
  // When absent, a new stocktake is dated now and an edited one keeps its stored date.
  std::optional<std::int64_t> adjust_date;
  // The vector may arrive empty; prepare_lines refuses that before anything is read from it.
  std::vector<AdjustmentItemDto> items;
  static constexpr auto fields = json::fields(
      "CreateAdjustmentRequest", json::opt_def("warehouse_id", &CreateAdjustmentRequest::warehouse_id),
      json::opt("note", &CreateAdjustmentRequest::note), json::opt("adjust_date", &CreateAdjustmentRequest::adjust_date),
      json::req("items", &CreateAdjustmentRequest::items));
};

// The first seven fields match StockDisposalListQuery in name and order; the two extra ones follow
// at the end, at indexes 7 and 8, so the shared positions agree.
struct StockAdjustmentListQuery {
  std::optional<std::string> q;
  std::optional<std::int64_t> from;
  std::optional<std::int64_t> to;
  std::optional<std::int64_t> limit;
  std::optional<std::int64_t> offset;
  std::optional<std::int64_t> page;
  std::optional<std::string> search;
  std::optional<std::string> on_hand_warehouse_id;
  std::optional<std::int64_t> as_of;
  static constexpr auto fields = json::fields(
      "StockAdjustmentListQuery", json::opt("q", &StockAdjustmentListQuery::q),
      json::opt("from", &StockAdjustmentListQuery::from), json::opt("to", &StockAdjustmentListQuery::to),
      json::opt("limit", &StockAdjustmentListQuery::limit), json::opt("offset", &StockAdjustmentListQuery::offset),
      json::opt("page", &StockAdjustmentListQuery::page), json::opt("search", &StockAdjustmentListQuery::search),
      json::opt("on_hand_warehouse_id", &StockAdjustmentListQuery::on_hand_warehouse_id),
      json::opt("as_of", &StockAdjustmentListQuery::as_of));
};

// Product and warehouse are required because a cost is asked for one stock; lot and date only
// narrow the question.
struct SuggestCostQuery {
  std::string product_id;
  std::string warehouse_id;
  std::optional<std::string> lot_serial;
  std::optional<std::int64_t> as_of;
  static constexpr auto fields = json::fields(
      "SuggestCostQuery", json::req("product_id", &SuggestCostQuery::product_id),
      json::req("warehouse_id", &SuggestCostQuery::warehouse_id),
      json::opt("lot_serial", &SuggestCostQuery::lot_serial), json::opt("as_of", &SuggestCostQuery::as_of));
};

// ---- lot edits ----

struct RenameLotBody {
  // The body holds just the new name. Which lot is to be renamed is not part of it and has to come
  // from elsewhere in the request.
  std::string new_lot;
  static constexpr auto fields = json::fields("RenameLotBody", json::req("new_lot", &RenameLotBody::new_lot));
};

// A product alone is enough, so a reader of this record must handle a query without a lot.
struct LotStatusQuery {
  std::string product_id;
  std::optional<std::string> lot_serial;
  static constexpr auto fields = json::fields("LotStatusQuery", json::req("product_id", &LotStatusQuery::product_id),
                                              json::opt("lot_serial", &LotStatusQuery::lot_serial));
};

}  // namespace korvani::api::inventory
