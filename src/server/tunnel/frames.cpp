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

}  // namespace

std::string base64_encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t n = (p[i] << 16) | (p[i + 1] << 8) | p[i + 2];
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  const auto rest = bytes.size() - i;
  if (rest == 1) {
    const std::uint32_t n = p[i] << 16;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    const std::uint32_t n = (p[i] << 16) | (p[i + 1] << 8);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += '=';
  }
  return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    std::size_t padding = 0;
    if (last && p[i + 3] == '=') padding = p[i + 2] == '=' ? 2 : 1;
    std::uint32_t n = 0;
    for (std::size_t k = 0; k < 4 - padding; ++k) {
      const auto v = kDecode[p[i + k]];
      if (v < 0) return std::nullopt;  // '=' before the end lands here too
      n |= static_cast<std::uint32_t>(v) << (18 - 6 * k);
    }
    // The bits after the last whole byte must be zero: one encoding per byte sequence.
    if ((padding == 1 && (n & 0xFF)) || (padding == 2 && (n & 0xFFFF))) return std::nullopt;
    out += static_cast<char>((n >> 16) & 0xFF);
    if (padding < 2) out += static_cast<char>((n >> 8) & 0xFF);
    if (padding < 1) out += static_cast<char>(n & 0xFF);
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
  std::string out = "{\"id\":";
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
  out += base64_encode(response.body);
  out += "\"}";
  return out;
}

}  // namespace korvani::tunnel
