/*
 * Serialises JSON by appending to a single string passed down through the calls, so nested values
 * need no temporary strings of their own. write() walks a Value tree through write_value, which
 * recurses into arrays and objects. write_record emits a record straight from its field
 * descriptions, without building a tree, and record_to_value uses the same descriptions to build
 * one.
 */
#include <charconv>

#include "server/json/json.h"
#include "server/json/text.h"

namespace korvani::json {
namespace detail {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// 0: written as is; otherwise the short escape letter, or 'u' for \u00XX.
constexpr unsigned char escape_of(unsigned char c) {
  switch (c) {
    case '"': return '"';
    case '\\': return '\\';
    case '\b': return 'b';
    case '\f': return 'f';
    case '\n': return 'n';
    case '\r': return 'r';
    case '\t': return 't';
    default: return c < 0x20 ? 'u' : 0;
  }
}

// Filled at compile time, so write_string needs one lookup per byte. The entry 1 marks bytes from
// 0x80 up; escape_of never returns 1, so it cannot be taken for an escape letter.
struct EscapeTable {
  unsigned char v[256];
  constexpr EscapeTable() : v() {
    for (int c = 0; c < 256; ++c) v[c] = c >= 0x80 ? 1 : escape_of(static_cast<unsigned char>(c));
  }
};
constexpr EscapeTable kEscape;

}  // namespace

// Old rows and imports may hold bytes that are not UTF-8: they go out as U+FFFD rather
// than failing the answer.
void write_string(std::string& out, std::string_view s) {
  out += '"';
  const auto* u = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  // Bytes from run up to i are accepted but not yet copied. They are appended in one piece before
  // a replacement and once more after the loop, so run must move past whatever was replaced.
  std::size_t run = 0, i = 0;
  while (i < n) {
    const unsigned char e = kEscape.v[u[i]];
    if (e == 0) {
      ++i;
      continue;
    }
    if (e == 1) {  // a byte of a multi-byte sequence: check the whole sequence
      // The stretch ends at the next ASCII byte, so a sequence cut short by ASCII fails the check.
      // A valid stretch just joins the pending run.
      std::size_t j = i;
      while (j < n && u[j] >= 0x80) ++j;
      std::string_view high = s.substr(i, j - i);
      if (korvani::is_valid_utf8(high)) {
        i = j;
        continue;
      }
      out.append(s.data() + run, i - run);
      append_utf8_lossy(out, high);
      i = run = j;
      continue;
    }
    out.append(s.data() + run, i - run);
    out += '\\';
    if (e == 'u') {
      out += "u00";
      out += kHex[u[i] >> 4];
      out += kHex[u[i] & 0xF];
    } else {
      out += static_cast<char>(e);
    }
    run = ++i;
  }
  out.append(s.data() + run, n - run);
  out += '"';
}

void write_f64(std::string& out, double d) { append_json_number(out, d); }

void write_i64(std::string& out, std::int64_t i) {
  // A 64-bit integer takes at most 20 characters, sign included, so to_chars cannot run out of
  // room.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, i);
  out.append(buf, r.ptr);
}

void write_u64(std::string& out, std::uint64_t u) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, u);
  out.append(buf, r.ptr);
}

void write_value(std::string& out, const Value& v) {
  switch (v.type()) {
    case Value::Type::null: out += "null"; return;
    case Value::Type::boolean: out += v.as_bool() ? "true" : "false"; return;
    case Value::Type::uint: write_u64(out, v.as_u64()); return;
    case Value::Type::sint: write_i64(out, v.as_i64()); return;
    case Value::Type::real: write_f64(out, v.as_f64()); return;
    case Value::Type::string: write_string(out, v.as_string()); return;
    case Value::Type::array: {
      out += '[';
      bool first = true;
      for (const Value& e : v.as_array()) {
        if (!first) out += ',';
        first = false;
        write_value(out, e);
      }
      out += ']';
      return;
    }
    case Value::Type::object: {
      out += '{';
      bool first = true;
      for (const auto& [k, e] : v.as_object()) {
        if (!first) out += ',';
        first = false;
        write_string(out, k);
        out += ':';
        write_value(out, e);
      }
      out += '}';
      return;
    }
  }
}

void write_record(std::string& out, const RecordInfo& info, const void* rec, bool sorted) {
  out += '{';
  const std::size_t n = info.fields.size();
  for (std::size_t k = 0; k < n; ++k) {
    // The comma follows the output position k, while key and field must share the index i. The key
    // text goes out unescaped.
    const std::size_t i = sorted ? info.sorted_order[k] : k;
    if (k) out += ',';
    out += info.key_texts[i];
    const FieldInfo& f = info.fields[i];
    f.write(out, f.member(rec), sorted);
  }
  out += '}';
}

Value record_to_value(const RecordInfo& info, const void* rec) {
  Value::Object members;
  members.reserve(info.fields.size());
  for (std::uint16_t i : info.sorted_order) {
    const FieldInfo& f = info.fields[i];
    Value v;
    f.to_value(v, f.member(rec));
    members.emplace_back(std::string(f.name), std::move(v));
  }
  return Value::object(std::move(members));
}

}  // namespace detail

std::string write(const Value& v) {
  std::string out;
  detail::write_value(out, v);
  return out;
}

}  // namespace korvani::json
