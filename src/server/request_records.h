// Every request record of the API that lives in a record header, and the item records their
// lists hold, in one list: the place where a check over all of them (every number bounded, for
// one) finds them. A new request record is added here beside its header's neighbours.
#pragma once

#include <span>
#include <string_view>

#include "server/json/json.h"

namespace korvani::api {

struct RequestRecordEntry {
  const json::detail::RecordInfo& (*info)();
  // A parsed value read into a fresh record, as the handlers do (throws what they would see).
  void (*read_value)(const json::Value& value);
  // A body text read into a fresh record, as the body readers do.
  void (*read_body)(std::string_view body);
};

std::span<const RequestRecordEntry> request_records();

}  // namespace korvani::api
