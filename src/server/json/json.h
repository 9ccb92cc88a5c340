// Reading request bodies and query strings into typed records, and writing answers.
//
// A record describes itself with a field table; one reader and one writer serve them all:
//
//   struct RefreshRequest {
//     std::string refresh_token;
//     static constexpr auto fields = json::fields(
//         "RefreshRequest", json::req("refresh_token", &RefreshRequest::refresh_token));
//   };
//   auto body = json::read_body<RefreshRequest>(req);     // throws http::Rejection
//   auto query = json::read_query<AuditLogQuery>(req);    // throws http::Rejection
//   std::string text = json::write_sorted(record);        // answer text, keys in byte order
//
// Field kinds follow the member type: std::string, bool, double, std::int64_t, std::int32_t,
// std::optional of these, std::vector of kinds, other described records, json::Value and
// json::Patch<T> (absent, null and a value kept apart).
// Presence: req (key must come), opt (absent or null: none; the positional form still needs
// the element), opt_def (as opt, and the positional form may end before it), def (absent or
// left off: the default; null refused). A field may accept one second key: .alias("allowed").
// A list may keep only its first items: .at_most(n) (see Field::at_most).
// Bounds are declared on the field and checked as it is read, refused with AppError BadRequest
// naming the field: .money(), .quantity(), .factor(), .percent() for doubles, .key_text() for
// texts that the database indexes (codes, unit names, keys, lot codes, document numbers).
// Every reader refuses U+0000 in text, and a body reader refuses anything but white space
// after the value ("trailing characters").
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "server/error.h"
#include "server/http.h"
#include "server/json/value.h"

namespace korvani::json {

enum class Presence : std::uint8_t { required, optional, optional_defaulted, defaulted };

// The range a number from outside must keep, declared once on its field: money amounts and
// prices within ±1e15, quantities within ±1e12, conversion factors within [1e-9, 1e9],
// percentages within ±1000, every one finite. With these bounds no sum of stored rows can
// overflow. A percentage's own range (0 to 100, or what its document allows) is its handler's,
// with that document's text; the reader keeps out only what no slip of a percentage reaches.
// A finite factor of 0 or below passes the bound: the unit rule of its handler refuses it with
// the unit's name.
enum class NumberBound : std::uint8_t { none, money, quantity, factor, percent };
struct NumberRange {
  double low, high;
};
// The values a bound admits, both ends included; none admits every double.
NumberRange number_bound_range(NumberBound bound);
// The text a number outside its bound is refused with, naming the field `label`.
std::string number_bound_refusal(NumberBound bound, std::string_view label);
// Texts that the database indexes (codes, unit names, keys, lot codes, document numbers) are
// held to kMaxKeyTextChars characters, well under what an index entry can take.
enum class TextBound : std::uint8_t { none, key };
inline constexpr std::size_t kMaxKeyTextChars = 255;

// A field of an edit record that tells "not sent" (keep), null (clear) and a value (set) apart.
template <class T>
struct Patch {
  enum class State : std::uint8_t { not_sent, cleared, set };
  State state = State::not_sent;
  T value{};

  bool sent() const { return state != State::not_sent; }
  bool cleared() const { return state == State::cleared; }
  bool is_set() const { return state == State::set; }
  friend bool operator==(const Patch&, const Patch&) = default;
};

// A reading error in the JSON reader's own words. what() is the message, followed by
// " at line L column C" when read from text; the path (entries[2].can_edit) is kept apart.
struct ReadError : std::exception {
  bool syntax = false;  // malformed JSON, as opposed to JSON that does not fit the record
  std::string message;
  std::string path;
  std::size_t line = 0;
  std::size_t column = 0;
  bool positioned = false;
  std::string full;  // message with its position

  ReadError(bool syntax, std::string message, std::string path, bool positioned, std::size_t line,
            std::size_t column);
  const char* what() const noexcept override { return full.c_str(); }
  // "path: message at line L column C", or without "path: " at the top level.
  std::string with_path() const;
};

// ---- field tables ----

namespace detail {
template <class T>
constexpr bool is_number_type() {
  return std::is_same_v<T, double> || std::is_same_v<T, std::optional<double>> || std::is_same_v<T, Patch<double>>;
}
template <class T>
constexpr bool is_text_type() {
  return std::is_same_v<T, std::string> || std::is_same_v<T, std::optional<std::string>> ||
         std::is_same_v<T, Patch<std::string>>;
}
template <class T>
struct is_vector : std::false_type {};
template <class T>
struct is_vector<std::vector<T>> : std::true_type {};

}  // namespace detail

template <class R, class M, class D = std::nullptr_t>
struct Field {
  using record_type = R;
  using member_type = M;
  std::string_view name;
  std::string_view second_name;
  Presence presence;
  M R::*member;
  D default_value{};  // nullptr_t: the member type's own empty value
  NumberBound number_bound = NumberBound::none;
  TextBound text_bound = TextBound::none;
  std::size_t max_items = 0;  // 0: the list keeps every item

  constexpr Field alias(std::string_view key) const {
    Field f = *this;
    f.second_name = key;
    return f;
  }
  // Bounded numbers: a value outside the kind's range is refused with a 400 naming the field.
  constexpr Field money() const { return bounded(NumberBound::money); }
  constexpr Field quantity() const { return bounded(NumberBound::quantity); }
  constexpr Field factor() const { return bounded(NumberBound::factor); }
  constexpr Field percent() const { return bounded(NumberBound::percent); }
  // An indexed text: longer than kMaxKeyTextChars characters is refused with a 400.
  constexpr Field key_text() const {
    static_assert(detail::is_text_type<M>(), "only a text field is an indexed text");
    Field f = *this;
    f.text_bound = TextBound::key;
    return f;
  }
  // A list whose handler refuses more than n items: it keeps its first n + 1, and the items
  // after those are read and checked as the others are, then dropped. However long the list
  // sent, its record stays the size of n + 1 items, while size() > n still tells the handler
  // to refuse it, in its own words and at its own step, after the same checks as a list kept whole.
  constexpr Field at_most(std::size_t n) const {
    static_assert(detail::is_vector<M>::value, "only a list field is capped");
    Field f = *this;
    f.max_items = n;
    return f;
  }

 private:
  constexpr Field bounded(NumberBound b) const {
    static_assert(detail::is_number_type<M>(), "only a double field takes a number bound");
    Field f = *this;
    f.number_bound = b;
    return f;
  }
};

namespace detail {
// A record's fields, one base per field. Not a std::tuple: every file that includes a record
// header evaluates each table at compile time, and a tuple of a record's field types cost
// several times what the rest of the table does (about 40 ms a record of eight fields, in every
// file); an aggregate of plain bases costs a fraction of that.
template <std::size_t I, class F>
struct Slot {
  F field;
};
template <class Seq, class... Fs>
struct Slots;
template <std::size_t... I, class... Fs>
struct Slots<std::index_sequence<I...>, Fs...> : Slot<I, Fs>... {
  // fn(field0, field1, ...), in declaration order.
  template <class Fn>
  constexpr auto each(Fn&& fn) const {
    return fn(static_cast<const Slot<I, Fs>&>(*this).field...);
  }
};
}  // namespace detail

template <class R, class... Fs>
struct Table {
  std::string_view name;
  detail::Slots<std::index_sequence_for<Fs...>, Fs...> items;
};

namespace detail {
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_patch : std::false_type {};
template <class T>
struct is_patch<Patch<T>> : std::true_type {};
}  // namespace detail

template <class F, class... Fs>
constexpr auto fields(std::string_view record_name, F first, Fs... rest) {
  using R = typename F::record_type;
  static_assert((std::is_same_v<R, typename Fs::record_type> && ...), "fields of one record only");
  return Table<R, F, Fs...>{record_name, {{first}, {rest}...}};
}

template <class R, class M>
constexpr Field<R, M> req(std::string_view name, M R::*m) {
  static_assert(!detail::is_optional<M>::value && !detail::is_patch<M>::value,
                "a required field holds its value, not an optional");
  return {name, {}, Presence::required, m};
}
template <class R, class M>
constexpr Field<R, M> opt(std::string_view name, M R::*m) {
  static_assert(detail::is_optional<M>::value, "an optional field is a std::optional");
  return {name, {}, Presence::optional, m};
}
template <class R, class M>
constexpr Field<R, M> opt_def(std::string_view name, M R::*m) {
  static_assert(detail::is_optional<M>::value, "an optional field is a std::optional");
  return {name, {}, Presence::optional_defaulted, m};
}
template <class R, class M>
constexpr Field<R, M> def(std::string_view name, M R::*m) {
  return {name, {}, Presence::defaulted, m};
}
template <class R, class M, class D>
constexpr Field<R, M, D> def(std::string_view name, M R::*m, D value) {
  return {name, {}, Presence::defaulted, m, value};
}
// A field of a record that is only written.
template <class R, class M>
constexpr Field<R, M> out(std::string_view name, M R::*m) {
  return {name, {}, Presence::required, m};
}

// ---- the small internal API that the templates below drive ----

namespace detail {

// Where a record's values come from: the body text (with positions and paths) or a parsed
// value. Each call consumes what it reads; errors are thrown as ReadError.
class Source {
 public:
  enum class Shape : std::uint8_t { object, array };
  virtual ~Source() = default;
  virtual Shape begin_record(std::string_view expect_struct) = 0;
  // Object form: the next key, or false once the closing brace is consumed.
  virtual bool next_key(std::string_view& key) = 0;
  virtual void begin_value(std::string_view key) = 0;
  virtual void end_value() = 0;
  virtual void skip_value() = 0;
  // Arrays (a list, or a record in the positional form): false once ']' is consumed.
  virtual void begin_list() = 0;
  virtual bool next_element() = 0;
  virtual void end_element() = 0;
  // The positional form has filled every field: the array must end here.
  virtual void end_positional() = 0;
  virtual bool take_null() = 0;
  virtual void read_string(std::string& out) = 0;
  virtual bool read_bool() = 0;
  virtual double read_f64() = 0;
  virtual std::int64_t read_i64() = 0;
  virtual std::int32_t read_i32() = 0;
  virtual void read_value(Value& out) = 0;
  // The record being read grew by `bytes` (a list's item, a text's bytes): a source that bounds
  // what its reading may build refuses past its bound.
  virtual void built(std::size_t bytes) { (void)bytes; }
  // Where the value being read sits ("units[2].conversion_factor"), as far as the source knows.
  virtual std::string where() const = 0;
  [[noreturn]] virtual void fail(std::string message) = 0;
  [[noreturn]] virtual void fail_after_key(std::string message) = 0;
};

// What the reader and writer know of a field. The functions depend on the member's type
// only, not on the record, and reach the member at `offset` inside the record: a record type
// adds a table of data, not a set of functions, to each file that reads or writes it.
struct RecordInfo;

struct FieldInfo {
  std::string_view name;
  std::string_view second_name;
  Presence presence;
  NumberBound number_bound;
  TextBound text_bound;
  std::size_t max_items;  // 0: every item is kept
  bool number = false;  // the member holds a double (plain, optional or patched)
  // The record that the member holds, or a list or optional of (item records): null for none.
  const RecordInfo& (*nested)() = nullptr;
  std::size_t offset;
  const void* desc;
  void (*read)(Source&, void* member, const FieldInfo& field);
  void (*settle)(void* member, const void* desc);
  void (*write)(std::string& out, const void* member, bool sorted);
  void (*to_value)(Value& out, const void* member);
  bool (*query)(std::string_view text, void* member, std::string& error);

  void* member(void* rec) const { return static_cast<char*>(rec) + offset; }
  const void* member(const void* rec) const { return static_cast<const char*>(rec) + offset; }
};

struct RecordInfo {
  std::string_view name;
  std::vector<FieldInfo> fields;
  std::string expect_struct;  // "struct X"
  std::string expect_length;  // "struct X with N elements"
  std::vector<std::string> key_texts;          // "\"key\":" per field
  std::vector<std::uint16_t> sorted_order;     // field indices by key bytes
  void finish();
};

void read_record(Source& src, const RecordInfo& info, void* rec);
void write_record(std::string& out, const RecordInfo& info, const void* rec, bool sorted);
Value record_to_value(const RecordInfo& info, const void* rec);

void write_string(std::string& out, std::string_view s);
void write_f64(std::string& out, double d);
void write_i64(std::string& out, std::int64_t i);
void write_u64(std::string& out, std::uint64_t u);
void write_value(std::string& out, const Value& v);

// Throw AppError BadRequest, naming the field, for a number or text outside its bound.
void check_number_bound(const Source& src, std::string_view field, NumberBound bound, double value);
void check_text_bound(const Source& src, std::string_view field, TextBound bound, std::string_view text);

template <class M>
const auto* bounded_member(const M& m) {
  if constexpr (is_optional<M>::value)
    return m ? &*m : nullptr;
  else if constexpr (is_patch<M>::value)
    return m.is_set() ? &m.value : nullptr;
  else
    return &m;
}

bool query_string(std::string_view text, std::string& out, std::string& error);
bool query_bool(std::string_view text, bool& out, std::string& error);
bool query_i64(std::string_view text, std::int64_t& out, std::string& error);
bool query_i32(std::string_view text, std::int32_t& out, std::string& error);

std::string_view checked_body(const http::Request& req);  // throws http::Rejection
void read_body_record(std::string_view body, const RecordInfo& info, void* rec);
void read_text_record(std::string_view text, const RecordInfo& info, void* rec);
void read_value_record(const Value& v, const RecordInfo& info, void* rec);
void read_query_record(std::string_view query, const RecordInfo& info, void* rec);

template <class T>
concept Described = requires { T::fields.items; };

template <class T>
struct Kind;

template <class T>
const RecordInfo& record_info();

template <>
struct Kind<std::string> {
  static void read(Source& s, std::string& m) { s.read_string(m); }
  static void write(std::string& out, const std::string& m, bool) { write_string(out, m); }
  static Value to_value(const std::string& m) { return Value(m); }
  static bool query(std::string_view t, std::string& m, std::string& e) { return query_string(t, m, e); }
};
template <>
struct Kind<bool> {
  static void read(Source& s, bool& m) { m = s.read_bool(); }
  static void write(std::string& out, bool m, bool) { out += m ? "true" : "false"; }
  static Value to_value(bool m) { return Value(m); }
  static bool query(std::string_view t, bool& m, std::string& e) { return query_bool(t, m, e); }
};
template <>
struct Kind<double> {
  static void read(Source& s, double& m) { m = s.read_f64(); }
  static void write(std::string& out, double m, bool) { write_f64(out, m); }
  static Value to_value(double m) { return Value(m); }
};
template <class I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool>)
struct Kind<I> {
  static void read(Source& s, I& m) {
    static_assert(std::is_signed_v<I> && (sizeof(I) == 8 || sizeof(I) == 4),
                  "integers are read as i64 or i32");
    if constexpr (sizeof(I) == 8)
      m = static_cast<I>(s.read_i64());
    else
      m = static_cast<I>(s.read_i32());
  }
  static void write(std::string& out, I m, bool) {
    if constexpr (std::is_signed_v<I>)
      write_i64(out, static_cast<std::int64_t>(m));
    else
      write_u64(out, static_cast<std::uint64_t>(m));
  }
  static Value to_value(I m) { return Value(m); }
  static bool query(std::string_view t, I& m, std::string& e) {
    static_assert(std::is_signed_v<I> && (sizeof(I) == 8 || sizeof(I) == 4),
                  "query integers are i64 or i32");
    if constexpr (sizeof(I) == 8) {
      std::int64_t v = 0;
      if (!query_i64(t, v, e)) return false;
      m = static_cast<I>(v);
    } else {
      std::int32_t v = 0;
      if (!query_i32(t, v, e)) return false;
      m = static_cast<I>(v);
    }
    return true;
  }
};
template <>
struct Kind<Value> {
  static void read(Source& s, Value& m) { s.read_value(m); }
  static void write(std::string& out, const Value& m, bool) { write_value(out, m); }
  static Value to_value(const Value& m) { return m; }
};
template <class T>
struct Kind<std::optional<T>> {
  static void read(Source& s, std::optional<T>& m) {
    if (s.take_null()) {
      m.reset();
      return;
    }
    T v{};
    Kind<T>::read(s, v);
    m = std::move(v);
  }
  static void write(std::string& out, const std::optional<T>& m, bool sorted) {
    if (m)
      Kind<T>::write(out, *m, sorted);
    else
      out += "null";
  }
  static Value to_value(const std::optional<T>& m) { return m ? Kind<T>::to_value(*m) : Value(); }
  static bool query(std::string_view t, std::optional<T>& m, std::string& e)
    requires requires(T& v, std::string& err) { Kind<T>::query(t, v, err); }
  {
    T v{};
    if (!Kind<T>::query(t, v, e)) return false;
    m = std::move(v);
    return true;
  }
};
template <class T>
struct Kind<Patch<T>> {
  static void read(Source& s, Patch<T>& m) {
    if (s.take_null()) {
      m.state = Patch<T>::State::cleared;
      m.value = T{};
      return;
    }
    Kind<T>::read(s, m.value);
    m.state = Patch<T>::State::set;
  }
  static void write(std::string& out, const Patch<T>& m, bool sorted) {
    if (m.is_set())
      Kind<T>::write(out, m.value, sorted);
    else
      out += "null";
  }
  static Value to_value(const Patch<T>& m) { return m.is_set() ? Kind<T>::to_value(m.value) : Value(); }
};
template <class T>
struct Kind<std::vector<T>> {
  // Items past the first `keep` are read as the others are, and dropped.
  static void read(Source& s, std::vector<T>& m, std::size_t keep = std::numeric_limits<std::size_t>::max()) {
    m.clear();
    s.begin_list();
    while (s.next_element()) {
      T v{};
      Kind<T>::read(s, v);
      if (m.size() < keep) {
        s.built(sizeof(T));
        m.push_back(std::move(v));
      }
      s.end_element();
    }
  }
  static void write(std::string& out, const std::vector<T>& m, bool sorted) {
    out += '[';
    bool first = true;
    for (const auto& v : m) {
      if (!first) out += ',';
      first = false;
      Kind<T>::write(out, v, sorted);
    }
    out += ']';
  }
  static Value to_value(const std::vector<T>& m) {
    Value::Array a;
    a.reserve(m.size());
    for (const auto& v : m) a.push_back(Kind<T>::to_value(v));
    return Value(std::move(a));
  }
};
template <Described T>
struct Kind<T> {
  static void read(Source& s, T& m) { read_record(s, record_info<T>(), &m); }
  static void write(std::string& out, const T& m, bool sorted) { write_record(out, record_info<T>(), &m, sorted); }
  static Value to_value(const T& m) { return record_to_value(record_info<T>(), &m); }
};

template <class T>
concept QueryKind = requires(std::string_view t, T& v, std::string& e) { Kind<T>::query(t, v, e); };

// The functions of every field whose member is an M.
template <class M>
struct MemberOps {
  static void read(Source& s, void* member, const FieldInfo& f) {
    M& m = *static_cast<M*>(member);
    if constexpr (is_vector<M>::value) {
      if (f.max_items) {
        Kind<M>::read(s, m, f.max_items + 1);
        return;
      }
    }
    Kind<M>::read(s, m);
    if constexpr (is_number_type<M>()) {
      if (f.number_bound != NumberBound::none)
        if (const double* v = bounded_member(m)) check_number_bound(s, f.name, f.number_bound, *v);
    } else if constexpr (is_text_type<M>()) {
      if (f.text_bound != TextBound::none)
        if (const std::string* v = bounded_member(m)) check_text_bound(s, f.name, f.text_bound, *v);
    }
  }
  static void clear(void* member, const void*) { *static_cast<M*>(member) = M{}; }
  static void write(std::string& out, const void* member, bool sorted) {
    Kind<M>::write(out, *static_cast<const M*>(member), sorted);
  }
  static void to_value(Value& out, const void* member) { out = Kind<M>::to_value(*static_cast<const M*>(member)); }
  static bool query(std::string_view t, void* member, std::string& e) {
    return Kind<M>::query(t, *static_cast<M*>(member), e);
  }
};

// The described record inside a member type (itself, or the element of a list or optional).
template <class M>
struct NestedRecord {
  using type = void;
};
template <Described T>
struct NestedRecord<T> {
  using type = T;
};
template <class T>
struct NestedRecord<std::optional<T>> : NestedRecord<T> {};
template <class T>
struct NestedRecord<std::vector<T>> : NestedRecord<T> {};
template <class T>
struct NestedRecord<Patch<T>> : NestedRecord<T> {};

// A field's entry. It depends on the member's type and its default's type only, not on the
// record: one instantiation serves that kind of field in every record of the file.
template <class M, class D>
FieldInfo make_field_info(std::string_view name, std::string_view second_name, Presence presence,
                          NumberBound number_bound, TextBound text_bound, std::size_t max_items, std::size_t offset,
                          const D* default_value) {
  FieldInfo fi{};
  fi.name = name;
  fi.second_name = second_name;
  fi.presence = presence;
  fi.number_bound = number_bound;
  fi.text_bound = text_bound;
  fi.max_items = max_items;
  fi.number = is_number_type<M>();
  if constexpr (!std::is_void_v<typename NestedRecord<M>::type>) fi.nested = &record_info<typename NestedRecord<M>::type>;
  fi.offset = offset;
  fi.desc = default_value;
  fi.read = &MemberOps<M>::read;
  if constexpr (std::is_same_v<D, std::nullptr_t>) {
    fi.settle = &MemberOps<M>::clear;
  } else {
    fi.settle = [](void* member, const void* d) { *static_cast<M*>(member) = M(*static_cast<const D*>(d)); };
  }
  fi.write = &MemberOps<M>::write;
  fi.to_value = &MemberOps<M>::to_value;
  if constexpr (QueryKind<M>) fi.query = &MemberOps<M>::query;
  return fi;
}

template <class T>
const RecordInfo& record_info() {
  static const RecordInfo info = [] {
    RecordInfo ri;
    ri.name = T::fields.name;
    const T probe{};
    // Where each member sits, measured on a value-initialised record.
    const auto* base = reinterpret_cast<const char*>(&probe);
    T::fields.items.each([&](const auto&... f) {
      (ri.fields.push_back(make_field_info<typename std::decay_t<decltype(f)>::member_type>(
           f.name, f.second_name, f.presence, f.number_bound, f.text_bound, f.max_items,
           static_cast<std::size_t>(reinterpret_cast<const char*>(&(probe.*f.member)) - base), &f.default_value)),
       ...);
    });
    ri.finish();
    return ri;
  }();
  return info;
}

template <class T>
constexpr bool query_record() {
  return T::fields.items.each([](const auto&... f) { return (QueryKind<typename std::decay_t<decltype(f)>::member_type> && ...); });
}

}  // namespace detail

// ---- reading ----

// The JSON body of a request as the route's record. Refusals are thrown as http::Rejection
// with the status and plain text that the router answers: 415, 413, 400 or 422.
template <detail::Described R>
R read_body(const http::Request& req) {
  std::string_view body = detail::checked_body(req);
  R out{};
  detail::read_body_record(body, detail::record_info<R>(), &out);
  return out;
}

// For routes that take their body as optional: any refusal gives no record.
template <detail::Described R>
std::optional<R> read_optional_body(const http::Request& req) {
  try {
    return read_body<R>(req);
  } catch (const http::Rejection&) {
    return std::nullopt;
  }
}

// The JSON body as a parsed value (any JSON value), refused like a record body.
Value read_body_value(const http::Request& req);

// The version stamp an edit body carries: body["expected_updated_at"] when the body is an
// object and that value a number, a fraction truncated toward zero, beyond range saturated.
std::optional<std::int64_t> expected_updated_at_of(const Value& body);

// A record out of a parsed value; the error carries neither path nor position.
template <detail::Described R>
R from_value(const Value& v) {
  R out{};
  detail::read_value_record(v, detail::record_info<R>(), &out);
  return out;
}

// The same, for handlers that answer a reading error as BadRequest behind their own prefix
// ("Dữ liệu đơn bán không hợp lệ: "): throws AppError BadRequest with prefix + error.
template <detail::Described R>
R from_value(const Value& v, std::string_view prefix) {
  try {
    return from_value<R>(v);
  } catch (const ReadError& e) {
    std::string text(prefix);
    text += e.what();
    throw AppError::bad_request(std::move(text));
  }
}

// A record out of a whole JSON text (tokens, relay frames); only white space may follow it.
template <detail::Described R>
R from_text(std::string_view text) {
  R out{};
  detail::read_text_record(text, detail::record_info<R>(), &out);
  return out;
}

// A whole JSON text as a value; only white space may follow it.
Value parse(std::string_view text);

// The query string of the request as the route's query record; a refusal is thrown as
// http::Rejection 400 "Failed to deserialize query string: ...".
template <detail::Described R>
R read_query(std::string_view raw_query) {
  static_assert(detail::query_record<R>(), "query records hold texts, booleans and integers");
  R out{};
  detail::read_query_record(raw_query, detail::record_info<R>(), &out);
  return out;
}
template <detail::Described R>
R read_query(const http::Request& req) {
  return read_query<R>(std::string_view(req.query));
}

// ---- writing ----

// Keys in the record's declaration order.
template <detail::Described R>
std::string write(const R& rec) {
  std::string out;
  detail::write_record(out, detail::record_info<R>(), &rec, false);
  return out;
}
// Keys in ascending byte order, nested records too: the form in which answers go out.
template <detail::Described R>
std::string write_sorted(const R& rec) {
  std::string out;
  detail::write_record(out, detail::record_info<R>(), &rec, true);
  return out;
}
// The record as a value (objects sorted), for answers that add keys of their own.
template <detail::Described R>
Value to_value(const R& rec) {
  return detail::record_to_value(detail::record_info<R>(), &rec);
}
std::string write(const Value& v);

// {"data": record}
template <detail::Described R>
std::string write_data(const R& rec) {
  std::string out = "{\"data\":";
  detail::write_record(out, detail::record_info<R>(), &rec, true);
  out += '}';
  return out;
}
// {"data": [rows]}: the unpaged lists.
template <detail::Described R>
std::string write_data_list(const std::vector<R>& rows) {
  std::string out = "{\"data\":";
  detail::Kind<std::vector<R>>::write(out, rows, true);
  out += '}';
  return out;
}
// The paged list answer {"data": [rows], "limit", "page", "total"}.
template <detail::Described R>
std::string write_list_envelope(const std::vector<R>& rows, std::int64_t total, std::int64_t page,
                                std::int64_t limit) {
  std::string out;
  out.reserve(64 + rows.size() * 256);
  out += "{\"data\":";
  detail::Kind<std::vector<R>>::write(out, rows, true);
  out += ",\"limit\":";
  detail::write_i64(out, limit);
  out += ",\"page\":";
  detail::write_i64(out, page);
  out += ",\"total\":";
  detail::write_i64(out, total);
  out += '}';
  return out;
}

}  // namespace korvani::json
