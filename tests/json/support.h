// Helpers of the JSON engine tests: requests as the router hands them over, and the
// outcome of reading one.
#pragma once

#include <optional>
#include <string>

#include "server/http.h"
#include "server/json/json.h"

namespace korvani::json::testing {

inline http::Request json_request(std::string body, std::optional<std::string> content_type = "application/json") {
  http::Request req;
  req.method = "POST";
  req.path = "/api/test";
  if (content_type) req.headers.emplace_back("Content-Type", *content_type);
  req.body = std::move(body);
  return req;
}

struct Outcome {
  int status = 200;  // 200: the record was read
  std::string text;  // the rejection text
};

template <class R>
Outcome read_outcome(const http::Request& req, R* out = nullptr) {
  try {
    R rec = read_body<R>(req);
    if (out) *out = std::move(rec);
    return {};
  } catch (const http::Rejection& r) {
    return {r.status, r.text};
  }
}

template <class R>
Outcome read_outcome(std::string body, R* out = nullptr) {
  return read_outcome<R>(json_request(std::move(body)), out);
}

// The text of the reading error of a record read from the parsed body, or "" when it reads.
template <class R>
std::string value_error(const std::string& body, R* out = nullptr) {
  try {
    R rec = from_value<R>(parse(body));
    if (out) *out = std::move(rec);
    return "";
  } catch (const ReadError& e) {
    return e.what();
  }
}

inline const std::string kMismatch = "Failed to deserialize the JSON body into the target type: ";
inline const std::string kMalformed = "Failed to parse the request body as JSON: ";

}  // namespace korvani::json::testing
