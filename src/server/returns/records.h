// Request, query and answer records of sale returns (TH) and purchase returns (TP).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "server/json/json.h"

namespace korvani::api::returns {

// Gives the JSON bodies of return saves and the query of a return list their C++ shape. Each
// struct pairs its members with a static `fields` table that ties a JSON key to a member and says
// whether the key is required. The write routes parse a body into one of the two Create records,
// for a create and an edit alike, and the sale save copies its items into ReturnLine before
// judging them. A new member needs its entry in the table too, or no key is tied to it.
struct CreateSaleReturnItemRequest {
  std::string product_id;
  std::optional<std::string> unit;
  // Counted in the line's own unit, and the price is per that unit: with a unit of 12 base pieces,
  // 2 at 12000 is 24 base pieces and a line total of 24000.
  double quantity = 0;
  double unit_price = 0;
  std::optional<std::string> warehouse_id;
  std::optional<std::string> lot_serial;
  // Stored only for a standalone return, where absent counts as 0; a line against an order is
  // stored with 0 whatever was sent.
  std::optional<double> vat_pct;
  static constexpr auto fields = json::fields(
      "CreateSaleReturnItemRequest", json::req("product_id", &CreateSaleReturnItemRequest::product_id).key_text(),
      json::opt("unit", &CreateSaleReturnItemRequest::unit).key_text(),
      json::req("quantity", &CreateSaleReturnItemRequest::quantity).quantity(),
      json::req("unit_price", &CreateSaleReturnItemRequest::unit_price).money(),
      json::opt("warehouse_id", &CreateSaleReturnItemRequest::warehouse_id).key_text(),
      json::opt("lot_serial", &CreateSaleReturnItemRequest::lot_serial).key_text(),
      json::opt("vat_pct", &CreateSaleReturnItemRequest::vat_pct).percent());
};

// Differs from the sale line only in its price key, cost_price.
struct CreatePurchaseReturnItemRequest {
  std::string product_id;
  std::optional<std::string> unit;
  double quantity = 0;
  double cost_price = 0;
  std::optional<std::string> warehouse_id;
  std::optional<std::string> lot_serial;
  std::optional<double> vat_pct;
  static constexpr auto fields = json::fields(
      "CreatePurchaseReturnItemRequest",
      json::req("product_id", &CreatePurchaseReturnItemRequest::product_id).key_text(),
      json::opt("unit", &CreatePurchaseReturnItemRequest::unit).key_text(),
      json::req("quantity", &CreatePurchaseReturnItemRequest::quantity).quantity(),
      json::req("cost_price", &CreatePurchaseReturnItemRequest::cost_price).money(),
      json::opt("warehouse_id", &CreatePurchaseReturnItemRequest::warehouse_id).key_text(),
      json::opt("lot_serial", &CreatePurchaseReturnItemRequest::lot_serial).key_text(),
      json::opt("vat_pct", &CreatePurchaseReturnItemRequest::vat_pct).percent());
};

struct CreateSaleReturnRequest {
  // Absent keeps the stored date on an edit and means now on a create.
  std::optional<std::int64_t> return_date;
  // Blank text counts as absent and makes the return standalone. An edit must repeat the stored
  // order's id, as a different or missing one is refused.
  std::optional<std::string> sale_order_id;
  // Needed only without an order; otherwise the order's own customer is used.
  std::optional<std::string> customer_id;
  std::string warehouse_id;
  std::vector<CreateSaleReturnItemRequest> items;
  std::optional<std::string> note;
  static constexpr auto fields = json::fields(
      "CreateSaleReturnRequest", json::opt("return_date", &CreateSaleReturnRequest::return_date),
      json::opt("sale_order_id", &CreateSaleReturnRequest::sale_order_id).key_text(),
      json::opt("customer_id", &CreateSaleReturnRequest::customer_id).key_text(),
      json::req("warehouse_id", &CreateSaleReturnRequest::warehouse_id).key_text(),
      json::req("items", &CreateSaleReturnRequest::items), json::opt("note", &CreateSaleReturnRequest::note));
};

struct CreatePurchaseReturnRequest {
  std::optional<std::int64_t> return_date;
  std::optional<std::string> purchase_order_id;
  std::optional<std::string> supplier_id;
  std::string warehouse_id;
  std::vector<CreatePurchaseReturnItemRequest> items;
  std::optional<std::string> note;
  static constexpr auto fields = json::fields(
      "CreatePurchaseReturnRequest", json::opt("return_date", &CreatePurchaseReturnRequest::return_date),
      json::opt("purchase_order_id", &CreatePurchaseReturnRequest::purchase_order_id).key_text(),
      json::opt("supplier_id", &CreatePurchaseReturnRequest::supplier_id).key_text(),
      json::req("warehouse_id", &CreatePurchaseReturnRequest::warehouse_id).key_text(),
      json::req("items", &CreatePurchaseReturnRequest::items), json::opt("note", &CreatePurchaseReturnRequest::note));
};

// No key is required and no default is set here, so the reader can tell an absent page from page
// 0.
struct ReturnListQuery {
  std::optional<std::int64_t> page;
  std::optional<std::int64_t> limit;
  std::optional<std::string> search;
  std::optional<std::int64_t> from_date;
  std::optional<std::int64_t> to_date;
  std::optional<std::string> sort_by;
  std::optional<std::string> sort_dir;
  static constexpr auto fields = json::fields(
      "ReturnListQuery", json::opt("page", &ReturnListQuery::page), json::opt("limit", &ReturnListQuery::limit),
      json::opt("search", &ReturnListQuery::search), json::opt("from_date", &ReturnListQuery::from_date),
      json::opt("to_date", &ReturnListQuery::to_date), json::opt("sort_by", &ReturnListQuery::sort_by),
      json::opt("sort_dir", &ReturnListQuery::sort_dir));
};

}  // namespace korvani::api::returns
