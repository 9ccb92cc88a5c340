// The messages that cross the relay connection: the relay's greeting, the relayed requests and
// our replies, with the strict Base64 form their bodies travel in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvani::tunnel {

using HeaderPairs = std::vector<std::pair<std::string, std::string>>;

// The relay's first message on a new connection; `type` is read but nothing depends on it.
struct WelcomeMessage {
  std::string type;
  std::string tunnel_id;
};

// One public HTTP request pushed down the tunnel.
struct WsRequest {
  std::string id;
  std::string method;
  std::string uri;
  HeaderPairs headers;
  std::string body;  // decoded bytes
};

// Our answer to one WsRequest, matched by the relay through `id`.
struct WsResponse {
  std::string id;
  int status = 0;
  HeaderPairs headers;
  std::string body;  // raw bytes; written in Base64
};

// Standard alphabet, always padded.
std::string base64_encode(std::string_view bytes);
// Strict: padding exactly where the length needs it, no stray bits in the last character,
// nothing outside the alphabet (no whitespace or line breaks). Nothing on any fault.
std::optional<std::string> base64_decode(std::string_view text);

// Exactly one JSON object (whitespace around it allowed); unknown keys skipped, a known key
// given twice, missing or of the wrong type makes the text unreadable (nothing).
std::optional<WelcomeMessage> read_welcome(std::string_view text);
std::optional<WsRequest> read_ws_request(std::string_view text);

// A relayed request read as its text arrives, so that a large body is never held whole: the
// text before the body's value is kept, the body's Base64 is decoded as it comes, and the text
// after the body is kept to be judged at the end. A text is valid as a whole exactly when
// read_ws_request reads it.
class WsRequestReader {
 public:
  // The longest text kept before the body, and after it.
  static constexpr std::size_t kMaxKeptText = 1024 * 1024;

  // Reads the next part of the text; the body's decoded bytes are appended to `body`. False
  // once the text cannot be a valid request, or keeps more than kMaxKeptText around its body.
  bool feed(std::string_view text, std::string& body);
  // Whether the body's value has begun.
  bool in_body() const { return state_ == State::Body || state_ == State::Tail; }
  // Once the body began: the request that the keys before it make (with an empty body);
  // nothing when they make none, as when a required key comes only after the body.
  std::optional<WsRequest> head() const;
  // The text ended: the request it was (its body is what `feed` gave), or nothing when it
  // was not one valid request.
  std::optional<WsRequest> finish();

 private:
  enum class State { Head, Body, Tail, Invalid };
  enum class Expect { Open, Key, Colon, Value, Literal, Next, Done };
  bool feed_head(std::string_view text, std::size_t& used);
  bool feed_body(std::string_view text, std::size_t& used, std::string& body);
  bool fail() {
    state_ = State::Invalid;
    return false;
  }

  State state_ = State::Head;
  std::string head_, tail_;
  // The head's tokens, as far as they matter for finding the body.
  Expect expect_ = Expect::Open;
  std::size_t bom_ = 0;     // bytes of a byte-order mark at the text's start
  int depth_ = 0;           // of arrays and objects inside the top-level object's values
  bool in_string_ = false;  // inside a string of the head
  bool escaped_ = false;    // after a backslash in such a string
  bool in_key_ = false;     // that string is a key of the top-level object
  std::string key_;         // that key's text, as written
  bool body_key_ = false;   // the last key was "body"
  // The body's string: an escape under way and the Base64 quantum being read.
  int escape_ = 0;          // 0: none; 1: after the backslash; 2 to 5: after \u and escape_ - 2 hex digits
  unsigned escape_code_ = 0;
  std::uint8_t quad_[4] = {};
  int quad_size_ = 0;
  int padding_ = 0;        // "=" in the quantum
  bool padded_ = false;    // the padded last quantum is complete: the Base64 text is over
};

// Compact JSON, keys in the order id, status, headers, body.
std::string write_ws_response(const WsResponse& response);

}  // namespace korvani::tunnel
