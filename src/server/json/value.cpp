/*
 * Implements ownership, object lookup and comparison for Value. Strings, arrays and objects live
 * on the heap and belong to one Value: copying clones them, moving hands the pointer over, and
 * release() deletes by type. Objects are vectors sorted by key without duplicates; object() sets
 * up that order, operator[] and erase() keep it, and the binary searches depend on it.
 */
#include "server/json/value.h"

#include <algorithm>
#include <iterator>
#include <limits>

namespace korvani::json {
namespace {

bool key_less(const Value::Member& a, const Value::Member& b) { return a.first < b.first; }

}  // namespace

Value Value::object(std::initializer_list<Member> members) { return object(Object(members)); }

Value Value::object(Object members) {
  // The sort must be stable: b=1, a=2, b=3 becomes a=2, b=1, b=3, so the later b comes last and
  // its value wins below.
  if (!std::is_sorted(members.begin(), members.end(), key_less))
    std::stable_sort(members.begin(), members.end(), key_less);
  // of equal keys the last one given stays
  auto out = members.begin();
  // out stands one past the last member kept. While nothing has been dropped it equals it, and the
  // member stays put rather than being moved onto itself.
  for (auto it = members.begin(); it != members.end(); ++it) {
    if (out != members.begin() && std::prev(out)->first == it->first)
      std::prev(out)->second = std::move(it->second);
    else if (out != it)
      *out++ = std::move(*it);
    else
      ++out;
  }
  members.erase(out, members.end());
  Value v;
  v.type_ = Type::object;
  v.u_.o = new Object(std::move(members));
  return v;
}

// The pointer copied from other is only borrowed until the switch replaces it with a clone. If new
// throws, the destructor does not run, so other keeps its data.
Value::Value(const Value& other) : type_(other.type_), u_(other.u_) {
  switch (type_) {
    case Type::string: u_.s = new std::string(*other.u_.s); break;
    case Type::array: u_.a = new Array(*other.u_.a); break;
    case Type::object: u_.o = new Object(*other.u_.o); break;
    default: break;
  }
}

Value& Value::operator=(const Value& other) {
  if (this != &other) {
    // The copy is finished before the old content is released, so a failed allocation leaves this
    // value unchanged, and other may be an element of this value.
    Value copy(other);
    *this = std::move(copy);
  }
  return *this;
}

Value& Value::operator=(Value&& other) noexcept {
  if (this != &other) {
    release();
    type_ = other.type_;
    u_ = other.u_;
    // other still holds the old pointer, but type null keeps its destructor from deleting it.
    other.type_ = Type::null;
  }
  return *this;
}

void Value::release() noexcept {
  switch (type_) {
    case Type::string: delete u_.s; break;
    case Type::array: delete u_.a; break;
    case Type::object: delete u_.o; break;
    default: break;
  }
  type_ = Type::null;
}

bool Value::is_i64() const noexcept {
  // 9223372036854775807 stored as uint passes; 9223372036854775808 does not.
  return type_ == Type::sint ||
         (type_ == Type::uint && u_.u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()));
}

std::int64_t Value::as_i64() const noexcept {
  return type_ == Type::sint ? u_.i : static_cast<std::int64_t>(u_.u);
}

double Value::as_f64() const noexcept {
  switch (type_) {
    case Type::uint: return static_cast<double>(u_.u);
    case Type::sint: return static_cast<double>(u_.i);
    default: return u_.d;
  }
}

const Value* Value::find(std::string_view key) const noexcept {
  if (type_ != Type::object) return nullptr;
  const Object& o = *u_.o;
  auto it = std::lower_bound(o.begin(), o.end(), key,
                             [](const Member& m, std::string_view k) { return std::string_view(m.first) < k; });
  // lower_bound finds the first key not less than the one asked for, which may be a different key
  // or the end.
  return it != o.end() && it->first == key ? &it->second : nullptr;
}

Value& Value::operator[](std::string_view key) {
  if (type_ == Type::null) *this = object();
  // Only null and object values may get here, as the union is read as an object without a check.
  // The returned reference lasts until the next insertion or removal that shifts members or makes
  // the vector grow.
  Object& o = *u_.o;
  auto it = std::lower_bound(o.begin(), o.end(), key,
                             [](const Member& m, std::string_view k) { return std::string_view(m.first) < k; });
  if (it == o.end() || it->first != key) it = o.emplace(it, std::string(key), Value());
  return it->second;
}

bool Value::erase(std::string_view key) {
  if (type_ != Type::object) return false;
  Object& o = *u_.o;
  auto it = std::lower_bound(o.begin(), o.end(), key,
                             [](const Member& m, std::string_view k) { return std::string_view(m.first) < k; });
  if (it == o.end() || it->first != key) return false;
  o.erase(it);
  return true;
}

// v is taken by value, so an element of this same array is copied before the vector can grow. Call
// it on null or an array only.
void Value::push_back(Value v) {
  if (type_ == Type::null) *this = array();
  u_.a->push_back(std::move(v));
}

std::size_t Value::size() const noexcept {
  switch (type_) {
    case Type::array: return u_.a->size();
    case Type::object: return u_.o->size();
    default: return 0;
  }
}

bool operator==(const Value& a, const Value& b) noexcept {
  // Types are compared first, so the integer 1 and the real 1.0 differ.
  if (a.type_ != b.type_) return false;
  switch (a.type_) {
    case Value::Type::null: return true;
    case Value::Type::boolean: return a.u_.b == b.u_.b;
    case Value::Type::uint: return a.u_.u == b.u_.u;
    case Value::Type::sint: return a.u_.i == b.u_.i;
    case Value::Type::real: return a.u_.d == b.u_.d;
    case Value::Type::string: return *a.u_.s == *b.u_.s;
    case Value::Type::array: return *a.u_.a == *b.u_.a;
    // Members are compared in position; since both sides are sorted, the order in which keys were
    // added has no effect. A NaN anywhere inside makes the values unequal.
    case Value::Type::object: return *a.u_.o == *b.u_.o;
  }
  return false;
}

}  // namespace korvani::json
