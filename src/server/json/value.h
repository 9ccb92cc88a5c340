// A parsed JSON value: what handlers read by hand before reading a record out of it,
// and what answers are composed from. Objects keep their keys in ascending byte order
// and hold one value per key, so the text written from a value is in a stable order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace korvani::json {

class Value {
 public:
  enum class Type : std::uint8_t { null, boolean, uint, sint, real, string, array, object };
  using Array = std::vector<Value>;
  using Member = std::pair<std::string, Value>;
  using Object = std::vector<Member>;  // sorted by key, keys unique

  Value() noexcept {}
  Value(std::nullptr_t) noexcept {}
  Value(bool b) noexcept : type_(Type::boolean) { u_.b = b; }
  template <class I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool>)
  Value(I i) noexcept {
    if constexpr (std::is_signed_v<I>) {
      if (i < 0) {
        type_ = Type::sint;
        u_.i = static_cast<std::int64_t>(i);
        return;
      }
    }
    type_ = Type::uint;
    u_.u = static_cast<std::uint64_t>(i);
  }
  Value(double d) noexcept : type_(Type::real) { u_.d = d; }
  Value(const char* s) : Value(std::string_view(s)) {}
  Value(std::string_view s) : type_(Type::string) { u_.s = new std::string(s); }
  Value(std::string s) : type_(Type::string) { u_.s = new std::string(std::move(s)); }
  Value(Array a) : type_(Type::array) { u_.a = new Array(std::move(a)); }

  static Value array() { return Value(Array{}); }
  static Value object() {
    Value v;
    v.type_ = Type::object;
    v.u_.o = new Object();
    return v;
  }
  // Builds an object from key/value pairs; a later pair replaces an earlier one of the same key.
  static Value object(std::initializer_list<Member> members);
  static Value object(Object members);

  Value(const Value& other);
  Value(Value&& other) noexcept : type_(other.type_), u_(other.u_) { other.type_ = Type::null; }
  Value& operator=(const Value& other);
  Value& operator=(Value&& other) noexcept;
  ~Value() { release(); }

  Type type() const noexcept { return type_; }
  bool is_null() const noexcept { return type_ == Type::null; }
  bool is_bool() const noexcept { return type_ == Type::boolean; }
  bool is_number() const noexcept { return type_ == Type::uint || type_ == Type::sint || type_ == Type::real; }
  // An integer that fits in 64 signed bits (an unsigned one above that range does not).
  bool is_i64() const noexcept;
  bool is_string() const noexcept { return type_ == Type::string; }
  bool is_array() const noexcept { return type_ == Type::array; }
  bool is_object() const noexcept { return type_ == Type::object; }

  bool as_bool() const noexcept { return u_.b; }                 // is_bool() only
  std::uint64_t as_u64() const noexcept { return u_.u; }         // Type::uint only
  std::int64_t as_i64() const noexcept;                          // is_i64() only
  double as_f64() const noexcept;                                // is_number() only
  const std::string& as_string() const noexcept { return *u_.s; }
  const Array& as_array() const noexcept { return *u_.a; }
  Array& as_array() noexcept { return *u_.a; }
  const Object& as_object() const noexcept { return *u_.o; }

  // Object access. find() gives nullptr when the key is absent or this is no object.
  const Value* find(std::string_view key) const noexcept;
  // Inserts null under a new key; turns a null value into an empty object first.
  Value& operator[](std::string_view key);
  void set(std::string_view key, Value v) { (*this)[key] = std::move(v); }
  bool erase(std::string_view key);
  // Array append; turns a null value into an empty array first.
  void push_back(Value v);

  std::size_t size() const noexcept;  // elements or members; 0 for scalars

  friend bool operator==(const Value& a, const Value& b) noexcept;

 private:
  void release() noexcept;
  Type type_ = Type::null;
  union U {
    bool b;
    std::uint64_t u;
    std::int64_t i;
    double d;
    std::string* s;
    Array* a;
    Object* o;
  } u_{};
};

}  // namespace korvani::json
