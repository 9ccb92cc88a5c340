/*
 * Translates the relay's JSON messages into structs and writes replies back as JSON, with bodies
 * in strict Base64. A request can be read from one complete text or fed to the reader in pieces of
 * any size. In the second case a small scanner finds the start of the body's string, the body is
 * decoded as it arrives, and the text on both sides is set aside. That kept text, with an empty
 * body between its halves, goes through the same parse as a complete request, so both ways apply
 * the same rules. The finish call comes last, when the text has ended.
 */
#include "server/tunnel/frames.h"

#include <array>
#include <cstdint>

#include <nlohmann/json.hpp>

#include "server/json_text.h"

namespace korvani::tunnel {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Inverts kAlphabet at compile time, indexed by unsigned byte value: 'A' gives 0 and '/' gives 63.
// Every other byte, '=' included, gives -1, whose sign bit lets the decoders test several
// characters with one OR.
constexpr std::array<std::int8_t, 256> make_decode_table() {
  std::array<std::int8_t, 256> table{};
  for (auto& v : table) v = -1;
  for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  return table;
}
constexpr auto kDecode = make_decode_table();

using Json = nlohmann::json;

// Parses one JSON object, noting whether a key of `known` appeared twice at its top level
// (the parser itself would silently keep the last value).
std::optional<Json> parse_frame_object(std::string_view text, std::initializer_list<std::string_view> known) {
  bool repeated = false;
  std::vector<std::string> seen;
  // Depth 1 means a key of the outermost object, so a repeat inside a nested value is not counted.
  // Returning true keeps every element in the result.
  auto note_keys = [&](int depth, Json::parse_event_t event, Json& parsed) {
    if (event == Json::parse_event_t::key && depth == 1) {
      const auto& key = parsed.get_ref<const std::string&>();
      bool is_known = false;
      for (auto k : known) is_known = is_known || k == key;
      if (is_known) {
        for (const auto& s : seen) repeated = repeated || s == key;
        seen.push_back(key);
      }
    }
    return true;
  };
  Json value = Json::parse(text.begin(), text.end(), note_keys, /*allow_exceptions=*/false);
  if (value.is_discarded() || !value.is_object() || repeated) return std::nullopt;
  return value;
}

// The pointer refers into `object`, so callers copy the string while their Json still lives. A
// missing key and a non-string value both give null.
const std::string* string_member(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

// Writes the (size + 2) / 3 * 4 characters of the encoding at `o`.
void base64_encode_into(std::string_view bytes, char* o) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3, o += 4) {
    // Three bytes make one 24-bit number, cut into four 6-bit indexes: "Man" is 0x4D616E, which
    // gives 19, 22, 5, 46 and so "TWFu".
    const std::uint32_t n = (std::uint32_t{p[i]} << 16) | (std::uint32_t{p[i + 1]} << 8) | p[i + 2];
    o[0] = kAlphabet[n >> 18];
    o[1] = kAlphabet[(n >> 12) & 63];
    o[2] = kAlphabet[(n >> 6) & 63];
    o[3] = kAlphabet[n & 63];
  }
  const auto rest = bytes.size() - i;
  if (rest > 0) {
    // Missing bytes count as zero bits: "Ma" gives 0x4D6100, so the indexes are 19, 22 and 4,
    // written "TWE=".
    const std::uint32_t n = (std::uint32_t{p[i]} << 16) | (rest == 2 ? std::uint32_t{p[i + 1]} << 8 : 0);
    o[0] = kAlphabet[n >> 18];
    o[1] = kAlphabet[(n >> 12) & 63];
    o[2] = rest == 2 ? kAlphabet[(n >> 6) & 63] : '=';
    o[3] = '=';
  }
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
  std::string out((bytes.size() + 2) / 3 * 4, '=');
  base64_encode_into(bytes, out.data());
  return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  if (text.empty()) return std::string();
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  // The length is at least 4 here, so both reads are in bounds. "TWE=" has one '=' and yields 4 /
  // 4 * 3 - 1 = 2 bytes.
  const std::size_t padding = p[text.size() - 1] != '=' ? 0 : p[text.size() - 2] == '=' ? 2 : 1;
  std::string out(text.size() / 4 * 3 - padding, '\0');
  char* o = out.data();
  const std::size_t whole = text.size() - (padding ? 4 : 0);  // quanta without padding
  // A character outside the alphabet (an early '=' included) has the sign bit set: collected
  // and judged once at the end, which keeps the loop free of branches.
  int outside = 0;
  for (std::size_t i = 0; i < whole; i += 4, o += 3) {
    const auto a = kDecode[p[i]], b = kDecode[p[i + 1]], c = kDecode[p[i + 2]], d = kDecode[p[i + 3]];
    outside |= a | b | c | d;
    const std::uint32_t n = (std::uint32_t(a) << 18) | (std::uint32_t(b) << 12) | (std::uint32_t(c) << 6) | std::uint32_t(d);
    o[0] = static_cast<char>(n >> 16);
    o[1] = static_cast<char>(n >> 8);
    o[2] = static_cast<char>(n);
  }
  if (outside < 0) return std::nullopt;
  if (padding) {
    const auto* q = p + whole;
    // With two '=' the third character is known to be padding, so zero takes its place. A '=' in
    // the first two places still gives -1, which refuses "A===".
    const auto a = kDecode[q[0]], b = kDecode[q[1]], c = padding == 1 ? kDecode[q[2]] : std::int8_t{0};
    if ((a | b | c) < 0) return std::nullopt;
    const std::uint32_t n = (std::uint32_t(a) << 18) | (std::uint32_t(b) << 12) | (std::uint32_t(c) << 6);
    // The bits after the last whole byte must be zero: one encoding per byte sequence.
    if ((padding == 1 && (n & 0xFF)) || (padding == 2 && (n & 0xFFFF))) return std::nullopt;
    o[0] = static_cast<char>(n >> 16);
    if (padding == 1) o[1] = static_cast<char>(n >> 8);
  }
  return out;
}

std::optional<WelcomeMessage> read_welcome(std::string_view text) {
  auto value = parse_frame_object(text, {"type", "tunnel_id"});
  if (!value) return std::nullopt;
  const auto* type = string_member(*value, "type");
  const auto* tunnel_id = string_member(*value, "tunnel_id");
  if (!type || !tunnel_id) return std::nullopt;
  return WelcomeMessage{*type, *tunnel_id};
}

std::optional<WsRequest> read_ws_request(std::string_view text) {
  auto value = parse_frame_object(text, {"id", "method", "uri", "headers", "body"});
  if (!value) return std::nullopt;
  const auto* id = string_member(*value, "id");
  const auto* method = string_member(*value, "method");
  const auto* uri = string_member(*value, "uri");
  const auto* body = string_member(*value, "body");
  auto headers = value->find("headers");
  if (!id || !method || !uri || !body || headers == value->end() || !headers->is_array()) return std::nullopt;
  WsRequest request{*id, *method, *uri, {}, {}};
  request.headers.reserve(headers->size());
  for (const auto& pair : *headers) {
    if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string()) return std::nullopt;
    request.headers.emplace_back(pair[0].get<std::string>(), pair[1].get<std::string>());
  }
  auto decoded = base64_decode(*body);
  if (!decoded) return std::nullopt;
  request.body = std::move(*decoded);
  return request;
}

namespace {

bool json_space(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// A key as written between its quotes, escapes and all, compared with "body".
bool is_body_key(const std::string& written) {
  if (written.find('\\') == std::string::npos) return written == "body";
  Json key = Json::parse("\"" + written + "\"", nullptr, /*allow_exceptions=*/false);
  return key.is_string() && key.get_ref<const std::string&>() == "body";
}

int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'f') return (c | 0x20) - 'a' + 10;
  return -1;
}

}  // namespace

// Hands the text to the current state's handler, which reports in `used` how much it took. One
// piece may cross several states, so the loop goes on with the remainder, for example from the
// head into the body and then the tail. Once the state is Invalid, no later piece is accepted.
bool WsRequestReader::feed(std::string_view text, std::string& body) {
  while (!text.empty()) {
    std::size_t used = 0;
    switch (state_) {
      case State::Invalid: return false;
      case State::Head:
        if (!feed_head(text, used)) return fail();
        break;
      case State::Body:
        if (!feed_body(text, used, body)) return fail();
        break;
      case State::Tail:
        if (tail_.size() + text.size() > kMaxKeptText) return fail();
        tail_.append(text);
        used = text.size();
        break;
    }
    text.remove_prefix(used);
  }
  return state_ != State::Invalid;
}

// Follows the top-level object's keys and values just far enough to see where the value of
// "body" begins; whatever else is wrong with the text is found by read_ws_request at the end.
bool WsRequestReader::feed_head(std::string_view text, std::size_t& used) {
  auto keep = [&](std::size_t n) {
    if (head_.size() + n > kMaxKeptText) return false;
    head_.append(text.data(), n);
    return true;
  };
  // All scanner state lives in members, so a piece may end anywhere, even inside a key or after a
  // backslash, and the next one resumes there.
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (in_string_) {
      // The character after a backslash cannot close the string. In a key both characters still
      // reach key_, where is_body_key resolves them.
      if (escaped_) escaped_ = false;
      else if (c == '\\') escaped_ = true;
      else if (c == '"') {
        in_string_ = false;
        if (in_key_) {
          in_key_ = false;
          body_key_ = is_body_key(key_);
          expect_ = Expect::Colon;
        } else if (depth_ == 0) {
          expect_ = Expect::Next;
        }
        continue;
      }
      if (in_key_) key_ += static_cast<char>(c);
      continue;
    }
    // Nested values are skipped by counting brackets, without checking that each closing one
    // matches its kind. Keys in here are not collected, so only a top-level "body" can start the
    // body.
    if (depth_ > 0) {  // inside an array or object value
      if (c == '"') in_string_ = true;
      else if (c == '[' || c == '{') ++depth_;
      else if ((c == ']' || c == '}') && --depth_ == 0) expect_ = Expect::Next;
      continue;
    }
    if (expect_ == Expect::Literal) {
      if (c == ',') expect_ = Expect::Key;
      else if (c == '}') expect_ = Expect::Done;
      else if (json_space(c)) expect_ = Expect::Next;
      continue;
    }
    // head_ holds all earlier pieces, so head_.size() + i is the position in the entire text. This
    // finds the mark even when it is split between pieces; a partly matched one is refused.
    if (expect_ == Expect::Open && head_.size() + i < 3 && bom_ == head_.size() + i) {
      // A byte-order mark may open the text, as the JSON reader allows.
      if (c == static_cast<unsigned char>("\xEF\xBB\xBF"[bom_])) {
        ++bom_;
        continue;
      }
      if (bom_ > 0) return false;
    }
    if (json_space(c)) continue;
    switch (expect_) {
      case Expect::Open:
        if (c != '{') return false;
        expect_ = Expect::Key;
        break;
      case Expect::Key:
        if (c != '"') return false;
        in_string_ = in_key_ = true;
        key_.clear();
        break;
      case Expect::Colon:
        if (c != ':') return false;
        expect_ = Expect::Value;
        break;
      case Expect::Value:
        if (c == '"' && body_key_) {
          // The body's string begins: its opening quote is not kept.
          if (!keep(i)) return false;
          used = i + 1;
          state_ = State::Body;
          return true;
        }
        if (c == '"') in_string_ = true;
        else if (c == '[' || c == '{') depth_ = 1;
        else expect_ = Expect::Literal;
        break;
      case Expect::Next:
        if (c == ',') expect_ = Expect::Key;
        else if (c == '}') expect_ = Expect::Done;
        else return false;
        break;
      case Expect::Literal:
      case Expect::Done:
        return false;
    }
  }
  used = text.size();
  return keep(text.size());
}

// Appends decoded bytes to `body` and carries an unfinished quantum or escape over to the next
// piece in members. On success `used` stops just after the closing quote, or at the end of the
// piece.
bool WsRequestReader::feed_body(std::string_view text, std::size_t& used, std::string& body) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  const std::size_t base = body.size();
  body.resize(base + n / 4 * 3 + 3);  // at most what the quanta begun or completed here give
  char* o = body.data() + base;
  auto emit = [&](std::uint32_t bits, int bytes) {
    o[0] = static_cast<char>(bits >> 16);
    if (bytes > 1) o[1] = static_cast<char>(bits >> 8);
    if (bytes > 2) o[2] = static_cast<char>(bits);
    o += bytes;
  };
  // One character of the Base64 text, after the string's escapes.
  auto base64_char = [&](unsigned char c) {
    if (padded_) return false;
    if (c == '=') {
      // A '=' can stand only in the third or fourth place, since even one byte needs two
      // characters. It counts in quad_size_ but is not stored in quad_: "TQ==" ends with padding_
      // at 2 and emits 3 - 2 = 1 byte.
      if (quad_size_ < 2) return false;
      ++padding_;
      if (++quad_size_ < 4) return true;
      const std::uint32_t bits = (std::uint32_t(quad_[0]) << 18) | (std::uint32_t(quad_[1]) << 12) |
                                 (padding_ == 1 ? std::uint32_t(quad_[2]) << 6 : 0);
      // The bits after the last whole byte must be zero: one encoding per byte sequence.
      if ((padding_ == 1 && (bits & 0xFF)) || (padding_ == 2 && (bits & 0xFFFF))) return false;
      emit(bits, 3 - padding_);
      padded_ = true;
      quad_size_ = 0;
      return true;
    }
    const auto v = kDecode[c];
    if (v < 0 || padding_) return false;
    quad_[quad_size_++] = static_cast<std::uint8_t>(v);
    if (quad_size_ == 4) {
      emit((std::uint32_t(quad_[0]) << 18) | (std::uint32_t(quad_[1]) << 12) | (std::uint32_t(quad_[2]) << 6) |
               quad_[3], 3);
      quad_size_ = 0;
    }
    return true;
  };
  std::size_t i = 0;
  bool ok = true;
  while (i < n) {
    // The fast path may start only on a quantum boundary with no escape open, or its groups of
    // four would be out of step with quad_. Where it stops, one character is taken singly and the
    // loop tries again.
    if (quad_size_ == 0 && escape_ == 0 && !padding_ && !padded_) {
      // Whole quanta of plain characters, the common case; a quote, a backslash or anything
      // outside the alphabet ends the run.
      for (; i + 4 <= n; i += 4) {
        const auto a = kDecode[p[i]], b = kDecode[p[i + 1]], c = kDecode[p[i + 2]], d = kDecode[p[i + 3]];
        if ((a | b | c | d) < 0) break;
        emit((std::uint32_t(a) << 18) | (std::uint32_t(b) << 12) | (std::uint32_t(c) << 6) | std::uint32_t(d), 3);
      }
      if (i >= n) break;
    }
    const unsigned char c = p[i++];
    if (escape_ == 1) {
      if (c == 'u') {
        escape_ = 2;
        escape_code_ = 0;
        continue;
      }
      escape_ = 0;
      ok = c == '/' && base64_char(c);  // the other escapes stand for characters outside the alphabet
    } else if (escape_ > 1) {
      const int v = hex_value(c);
      ok = v >= 0;
      escape_code_ = escape_code_ * 16 + static_cast<unsigned>(v < 0 ? 0 : v);
      if (ok && ++escape_ == 6) {
        escape_ = 0;
        ok = escape_code_ < 0x80 && base64_char(static_cast<unsigned char>(escape_code_));
      }
    } else if (c == '"') {
      state_ = State::Tail;
      break;
    } else if (c == '\\') {
      escape_ = 1;
    } else {
      ok = base64_char(c);
    }
    if (!ok) break;
  }
  body.resize(static_cast<std::size_t>(o - body.data()));
  used = i;
  return ok;
}

std::optional<WsRequest> WsRequestReader::head() const {
  if (state_ == State::Head || state_ == State::Invalid) return std::nullopt;
  // head_ stops just before the value's opening quote, so an empty string and a closing brace
  // complete the object.
  return read_ws_request(head_ + "\"\"}");
}

std::optional<WsRequest> WsRequestReader::finish() {
  // Any state but Tail means the body's string was not closed or an earlier piece failed. A
  // nonzero quad_size_ means the Base64 stopped in the middle of a quantum.
  if (state_ != State::Tail || quad_size_ != 0) {
    fail();
    return std::nullopt;
  }
  // The body's own characters were judged as they came; the rest of the text is judged with
  // the body's value left empty.
  auto request = read_ws_request(head_ + "\"\"" + tail_);
  if (!request) fail();
  return request;
}

std::string write_ws_response(const WsResponse& response) {
  // For each header, 8 covers the brackets, commas and quotes. Escaped characters can make the
  // text longer than this estimate; the string then simply grows.
  std::size_t size = 64 + response.id.size() + (response.body.size() + 2) / 3 * 4;
  for (const auto& [name, value] : response.headers) size += 8 + name.size() + value.size();
  std::string out;
  out.reserve(size);  // the body dominates: one allocation, no copy on growth
  out += "{\"id\":";
  out += json_quote(response.id);
  out += ",\"status\":";
  out += std::to_string(response.status);
  out += ",\"headers\":[";
  bool first = true;
  for (const auto& [name, value] : response.headers) {
    if (!first) out += ',';
    first = false;
    out += '[';
    out += json_quote(name);
    out += ',';
    out += json_quote(value);
    out += ']';
  }
  out += "],\"body\":\"";
  const auto at = out.size();
  // The exact encoded length is made first, so the encoder writes straight into the string without
  // a temporary. Base64 characters need no JSON escaping.
  out.resize(at + (response.body.size() + 2) / 3 * 4);
  base64_encode_into(response.body, out.data() + at);
  out += "\"}";
  return out;
}

}  // namespace korvani::tunnel
