#include "server/tunnel/frames.h"

#include <array>
#include <cstdint>

#include <nlohmann/json.hpp>

#include "server/json_text.h"

namespace korvani::tunnel {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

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
    const std::uint32_t n = (std::uint32_t{p[i]} << 16) | (std::uint32_t{p[i + 1]} << 8) | p[i + 2];
    o[0] = kAlphabet[n >> 18];
    o[1] = kAlphabet[(n >> 12) & 63];
    o[2] = kAlphabet[(n >> 6) & 63];
    o[3] = kAlphabet[n & 63];
  }
  const auto rest = bytes.size() - i;
  if (rest > 0) {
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

std::string write_ws_response(const WsResponse& response) {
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
  out.resize(at + (response.body.size() + 2) / 3 * 4);
  base64_encode_into(response.body, out.data() + at);
  out += "\"}";
  return out;
}

}  // namespace korvani::tunnel
