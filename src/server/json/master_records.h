// Request, query and answer records of the master data: products and their units, the units
// catalogue, groups, warehouses and code renaming.
// Field order is the order of the positional (array) form; do not reorder.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "server/json/json.h"

namespace korvani::api::master {

// ---- bodies ----

// One unit of a product inside a product body; every key has a default.
struct ProductUnitInput {
  // With a default on each of the four fields, {} and [] are both accepted and give an empty name,
  // factor 0 and price 0, so code that takes the list has to test the name and the factor before
  // it uses a row.
  std::string unit_name;
  // The factor bound lets a finite number of 0 or below through check_number_bound, so 0 or -2 can
  // stand here after a successful read, while 0.0000000001 is refused because it lies between 0
  // and the lower end, 1e-9.
  double conversion_factor = 0;
  // A price sent as 0 and a price left out look the same here, unlike the optional unit_price of
  // CreateProductUnitRequest.
  double unit_price = 0;
  bool is_base = false;
  // The leading text is what messages call the record, as in "expected struct ProductUnitInput";
  // it is not tied to the type name, so renaming the type means changing it by hand. Keys are
  // paired with members by member pointer, so the order of this list, not that of the members
  // above, sets the positional form.
  static constexpr auto fields = json::fields(
      "ProductUnitInput", json::def("unit_name", &ProductUnitInput::unit_name).key_text(),
      json::def("conversion_factor", &ProductUnitInput::conversion_factor).factor(),
      json::def("unit_price", &ProductUnitInput::unit_price).money(), json::def("is_base", &ProductUnitInput::is_base));
};

// In array form units is the one field that may be left off the end: 11 elements are accepted,
// while 10 fail at note with "invalid length 10, expected struct CreateProductRequest with 12
// elements". As an object, name alone is enough.
struct CreateProductRequest {
  std::optional<std::string> code;
  std::string name;
  std::optional<std::string> unit;
  // Empty when not sent, so a price of 0 stays distinct from no price. The money bound accepts
  // -1e15 to 1e15, both ends included.
  std::optional<double> default_price;
  std::optional<std::string> color;
  std::optional<std::string> product_group_id;
  std::optional<std::string> cost_method;
  std::optional<bool> track_lot_serial;
  std::optional<bool> has_expiry;
  std::optional<double> min_stock;
  std::optional<std::string> note;
  // A plain vector, so a body without units and one with [] both end as an empty list.
  // UpdateProductRequest has to tell the two apart and wraps its list in an optional.
  std::vector<ProductUnitInput> units;
  static constexpr auto fields = json::fields(
      "CreateProductRequest", json::opt("code", &CreateProductRequest::code).key_text(),
      json::req("name", &CreateProductRequest::name), json::opt("unit", &CreateProductRequest::unit).key_text(),
      json::opt("default_price", &CreateProductRequest::default_price).money(),
      json::opt("color", &CreateProductRequest::color),
      json::opt("product_group_id", &CreateProductRequest::product_group_id),
      json::opt("cost_method", &CreateProductRequest::cost_method),
      json::opt("track_lot_serial", &CreateProductRequest::track_lot_serial),
      json::opt("has_expiry", &CreateProductRequest::has_expiry),
      json::opt("min_stock", &CreateProductRequest::min_stock).quantity(), json::opt("note", &CreateProductRequest::note),
      json::def("units", &CreateProductRequest::units));
};

// Every key may be absent; an absent or null `units` leaves the unit rows alone, [] clears them.
struct UpdateProductRequest {
  // Unlike in the create body, name is optional too, so {} is a valid body and reads as a record
  // with no values set.
  std::optional<std::string> code;
  std::optional<std::string> name;
  std::optional<std::string> unit;
  std::optional<double> default_price;
  std::optional<std::string> color;
  std::optional<std::string> product_group_id;
  std::optional<std::string> cost_method;
  std::optional<bool> track_lot_serial;
  std::optional<bool> has_expiry;
  std::optional<double> min_stock;
  std::optional<std::string> note;
  std::optional<bool> is_active;
  // Three cases reach the handler: no value, an empty vector and a filled one, so test has_value()
  // before looping. As the last of 13 fields it may be missing from an array of 12; with 11
  // elements the read stops at is_active and reports invalid length 11.
  std::optional<std::vector<ProductUnitInput>> units;
  static constexpr auto fields = json::fields(
      "UpdateProductRequest", json::opt("code", &UpdateProductRequest::code).key_text(),
      json::opt("name", &UpdateProductRequest::name), json::opt("unit", &UpdateProductRequest::unit).key_text(),
      json::opt("default_price", &UpdateProductRequest::default_price).money(),
      json::opt("color", &UpdateProductRequest::color),
      json::opt("product_group_id", &UpdateProductRequest::product_group_id),
      json::opt("cost_method", &UpdateProductRequest::cost_method),
      json::opt("track_lot_serial", &UpdateProductRequest::track_lot_serial),
      json::opt("has_expiry", &UpdateProductRequest::has_expiry),
      json::opt("min_stock", &UpdateProductRequest::min_stock).quantity(), json::opt("note", &UpdateProductRequest::note),
      json::opt("is_active", &UpdateProductRequest::is_active),
      json::opt_def("units", &UpdateProductRequest::units));
};

// The array form needs all 4 places although two keys are optional: ["box",12] fails with "invalid
// length 2, expected struct CreateProductUnitRequest with 4 elements". As an object, unit_name and
// conversion_factor are enough.
struct CreateProductUnitRequest {
  std::string unit_name;
  // The 0 is just an initial value: the key is required, so a successful read has replaced it. The
  // number read may still be 0 or negative, which the factor bound leaves to the unit rule.
  double conversion_factor = 0;
  std::optional<double> unit_price;
  std::optional<bool> is_base;
  static constexpr auto fields = json::fields(
      "CreateProductUnitRequest", json::req("unit_name", &CreateProductUnitRequest::unit_name).key_text(),
      json::req("conversion_factor", &CreateProductUnitRequest::conversion_factor).factor(),
      json::opt("unit_price", &CreateProductUnitRequest::unit_price).money(),
      json::opt("is_base", &CreateProductUnitRequest::is_base));
};

// key_text sets an upper length and no lower one, so {"name":""} passes the reader and an empty
// name is left to the handler to judge.
struct UnitRequest {
  std::string name;
  static constexpr auto fields = json::fields("UnitRequest", json::req("name", &UnitRequest::name).key_text());
};

// code is declared opt_def, so the array form may stop after the name: ["Retail"] reads as that
// name with no code. With plain opt the same array would fail with invalid length 1.
struct CreateGroupRequest {
  std::string name;
  std::optional<std::string> code;
  static constexpr auto fields = json::fields("CreateGroupRequest", json::req("name", &CreateGroupRequest::name),
                                              json::opt_def("code", &CreateGroupRequest::code).key_text());
};

// No field has a default for the array form, so ["W1","Main"] fails with invalid length 2; address
// and manager_id keep their places even when there is nothing to say. As an object,
// {"name":"Main"} is enough.
struct CreateWarehouseRequest {
  std::optional<std::string> code;
  std::string name;
  std::optional<std::string> address;
  std::optional<std::string> manager_id;
  static constexpr auto fields = json::fields(
      "CreateWarehouseRequest", json::opt("code", &CreateWarehouseRequest::code).key_text(),
      json::req("name", &CreateWarehouseRequest::name), json::opt("address", &CreateWarehouseRequest::address),
      json::opt("manager_id", &CreateWarehouseRequest::manager_id));
};

// {"is_active":false} fills one member and leaves the other four empty. False is a value here, so
// code that applies the update has to ask whether the optional is filled, not whether it is true.
struct UpdateWarehouseRequest {
  std::optional<std::string> code;
  std::optional<std::string> name;
  std::optional<std::string> address;
  std::optional<std::string> manager_id;
  std::optional<bool> is_active;
  static constexpr auto fields = json::fields(
      "UpdateWarehouseRequest", json::opt("code", &UpdateWarehouseRequest::code).key_text(),
      json::opt("name", &UpdateWarehouseRequest::name), json::opt("address", &UpdateWarehouseRequest::address),
      json::opt("manager_id", &UpdateWarehouseRequest::manager_id),
      json::opt("is_active", &UpdateWarehouseRequest::is_active));
};

// The object {"new_code":"A2"} and the array ["A2"] read alike; [] gives "invalid length 0,
// expected struct RenameCodeBody with 1 element".
struct RenameCodeBody {
  std::string new_code;
  static constexpr auto fields = json::fields("RenameCodeBody", json::req("new_code", &RenameCodeBody::new_code).key_text());
};

// ---- list queries ----

struct MasterListQuery {
  // No range is declared for page or limit, so 0, negative numbers and anything else that fits 64
  // bits arrive as sent, and the code that turns them into an offset has to allow for that.
  std::optional<std::int64_t> page;
  std::optional<std::int64_t> limit;
  std::optional<std::string> search;
  std::optional<std::string> group_id;
  // query_bool takes the exact words true and false, so is_active=1 or is_active=True is refused
  // with a 400. A missing key leaves the optional empty, a third state beside the two.
  std::optional<bool> is_active;
  std::optional<bool> all;
  // Plain text as sent: the record sets no list of accepted names for sort_by or sort_dir.
  std::optional<std::string> sort_by;
  std::optional<std::string> sort_dir;
  static constexpr auto fields = json::fields(
      "MasterListQuery", json::opt("page", &MasterListQuery::page), json::opt("limit", &MasterListQuery::limit),
      json::opt("search", &MasterListQuery::search), json::opt("group_id", &MasterListQuery::group_id),
      json::opt("is_active", &MasterListQuery::is_active), json::opt("all", &MasterListQuery::all),
      json::opt("sort_by", &MasterListQuery::sort_by), json::opt("sort_dir", &MasterListQuery::sort_dir));
};

// The filters of MasterListQuery without page, limit and group_id. read_query_record ignores
// unknown keys, so a request that still sends page=2 gets no error, and the number is dropped.
struct ActiveListQuery {
  std::optional<std::string> search;
  std::optional<bool> is_active;
  std::optional<bool> all;
  std::optional<std::string> sort_by;
  std::optional<std::string> sort_dir;
  static constexpr auto fields = json::fields(
      "ActiveListQuery", json::opt("search", &ActiveListQuery::search),
      json::opt("is_active", &ActiveListQuery::is_active), json::opt("all", &ActiveListQuery::all),
      json::opt("sort_by", &ActiveListQuery::sort_by), json::opt("sort_dir", &ActiveListQuery::sort_dir));
};

struct UnitListQuery {
  std::optional<std::string> search;
  static constexpr auto fields = json::fields("UnitListQuery", json::opt("search", &UnitListQuery::search));
};

// The unit name has no key_text limit here, unlike the unit names in the request bodies.
struct SuggestedPriceQuery {
  std::optional<std::string> customer_id;
  std::optional<std::string> unit;
  static constexpr auto fields =
      json::fields("SuggestedPriceQuery", json::opt("customer_id", &SuggestedPriceQuery::customer_id),
                   json::opt("unit", &SuggestedPriceQuery::unit));
};

// ---- answers ----

struct ProductRecord {
  // code, unit and cost_method are optional in CreateProductRequest but plain here, so the code
  // that builds the answer must supply them even when the request did not.
  std::string id;
  std::string code;
  std::string name;
  std::string unit;
  double default_price = 0;
  std::optional<std::string> color;
  std::optional<std::string> product_group_id;
  // Nothing in the record ties this name to product_group_id, so code that fills one has to fill
  // the other from the same group.
  std::optional<std::string> product_group_name;
  std::string cost_method;
  bool track_lot_serial = false;
  bool has_expiry = false;
  double min_stock = 0;
  std::optional<std::string> image_filename;
  std::optional<std::string> note;
  bool is_active = true;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  static constexpr auto fields = json::fields(
      "ProductRecord", json::out("id", &ProductRecord::id), json::out("code", &ProductRecord::code),
      json::out("name", &ProductRecord::name), json::out("unit", &ProductRecord::unit),
      json::out("default_price", &ProductRecord::default_price), json::out("color", &ProductRecord::color),
      json::out("product_group_id", &ProductRecord::product_group_id),
      json::out("product_group_name", &ProductRecord::product_group_name),
      json::out("cost_method", &ProductRecord::cost_method),
      json::out("track_lot_serial", &ProductRecord::track_lot_serial),
      json::out("has_expiry", &ProductRecord::has_expiry), json::out("min_stock", &ProductRecord::min_stock),
      json::out("image_filename", &ProductRecord::image_filename), json::out("note", &ProductRecord::note),
      json::out("is_active", &ProductRecord::is_active), json::out("created_at", &ProductRecord::created_at),
      json::out("updated_at", &ProductRecord::updated_at));
};

// conversion_factor starts at 1 here, not at 0 as in the request types, so a record whose factor
// was not set stays neutral in a multiplication or a division.
struct ProductUnitRecord {
  std::string id;
  std::string product_id;
  std::string unit_name;
  double conversion_factor = 1;
  double unit_price = 0;
  bool is_base = false;
  static constexpr auto fields = json::fields(
      "ProductUnitRecord", json::out("id", &ProductUnitRecord::id),
      json::out("product_id", &ProductUnitRecord::product_id), json::out("unit_name", &ProductUnitRecord::unit_name),
      json::out("conversion_factor", &ProductUnitRecord::conversion_factor),
      json::out("unit_price", &ProductUnitRecord::unit_price), json::out("is_base", &ProductUnitRecord::is_base));
};

// The field list has 9 places with is_active at index 6; a new field put in the middle would shift
// each one after it for readers of the array form.
struct WarehouseRecord {
  std::string id;
  std::string code;
  std::string name;
  std::optional<std::string> address;
  std::optional<std::string> manager_id;
  std::optional<std::string> manager_name;
  bool is_active = true;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  static constexpr auto fields = json::fields(
      "WarehouseRecord", json::out("id", &WarehouseRecord::id), json::out("code", &WarehouseRecord::code),
      json::out("name", &WarehouseRecord::name), json::out("address", &WarehouseRecord::address),
      json::out("manager_id", &WarehouseRecord::manager_id),
      json::out("manager_name", &WarehouseRecord::manager_name), json::out("is_active", &WarehouseRecord::is_active),
      json::out("created_at", &WarehouseRecord::created_at), json::out("updated_at", &WarehouseRecord::updated_at));
};

// code may be missing, unlike in ProductRecord and WarehouseRecord; this matches
// CreateGroupRequest, which accepts a group without one.
struct GroupRecord {
  std::string id;
  std::optional<std::string> code;
  std::string name;
  std::int64_t created_at = 0;
  static constexpr auto fields =
      json::fields("GroupRecord", json::out("id", &GroupRecord::id), json::out("code", &GroupRecord::code),
                   json::out("name", &GroupRecord::name), json::out("created_at", &GroupRecord::created_at));
};

struct UnitRecord {
  std::string id;
  std::string name;
  std::int64_t created_at = 0;
  static constexpr auto fields =
      json::fields("UnitRecord", json::out("id", &UnitRecord::id), json::out("name", &UnitRecord::name),
                   json::out("created_at", &UnitRecord::created_at));
};

}  // namespace korvani::api::master
