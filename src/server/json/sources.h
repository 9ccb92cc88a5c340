// The two sources of record values: JSON text and parsed values (internal to the module).
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "server/json/json.h"

namespace korvani::json::detail {

// What one request body's reading may build in memory (its record's lists and texts, its parsed
// values), whatever the body: a sheet of 20,000 rows with long texts takes some 40 MiB out of
// its 20 MiB, while a small body of empty items or numbers could otherwise build a document
// several hundred times its length.
inline constexpr std::size_t kMaxBodyDocumentBytes = 64 * 1024 * 1024;

// A reading stopped at its source's bound on what it may build.
struct DocumentTooLarge : std::exception {
  const char* what() const noexcept override { return "the document read out of the text is too large"; }
};

// Reads JSON text in one pass, keeping the path of the value being read and reporting
// errors with the line and column where reading stopped. Containers read as records, lists
// or values nest at most 127 deep; values of unknown keys are skipped without recursion.
class TextSource final : public Source {
 public:
  // `allowance`: what the reading may build before it stops with DocumentTooLarge.
  explicit TextSource(std::string_view text, std::size_t allowance = std::numeric_limits<std::size_t>::max())
      : p_(text.data()), n_(text.size()), allowance_(allowance) {}

  Shape begin_record(std::string_view expect_struct) override;
  bool next_key(std::string_view& key) override;
  void begin_value(std::string_view key) override;
  void end_value() override;
  void skip_value() override;
  void begin_list() override;
  bool next_element() override;
  void end_element() override;
  void end_positional() override;
  bool take_null() override;
  void read_string(std::string& out) override;
  bool read_bool() override;
  double read_f64() override;
  std::int64_t read_i64() override;
  std::int32_t read_i32() override;
  void read_value(Value& out) override;
  std::string where() const override { return path_text(); }
  void built(std::size_t bytes) override {
    built_ += bytes;
    if (built_ > allowance_) throw DocumentTooLarge();
  }
  [[noreturn]] void fail(std::string message) override;
  [[noreturn]] void fail_after_key(std::string message) override;

  // Only white space may follow the value just read.
  void expect_end();

 private:
  struct Number {
    enum class Kind : std::uint8_t { u64, i64, f64 } kind;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double d = 0;
  };
  struct Frame {
    bool first = true;
    std::uint32_t index = 0;
  };
  // A key of the path points into the text, or, when it held escapes, into path_keys_.
  struct Segment {
    bool is_index;
    bool in_arena;
    std::uint32_t index;
    const char* key;
    std::size_t key_begin;
    std::size_t key_len;
  };

  int ws();  // skips white space; the next byte or -1 at the end
  [[noreturn]] void raise(bool syntax, std::string message, std::size_t at);
  [[noreturn]] void error(std::string message) { raise(true, std::move(message), i_); }
  [[noreturn]] void peek_error(std::string message) { raise(true, std::move(message), i_ + 1 < n_ ? i_ + 1 : n_); }
  [[noreturn]] void invalid_type(std::string_view expected);
  void open(int bracket);
  void ident(const char* rest);
  Number number(bool negative);
  Number number_tail(bool negative, std::uint64_t significand, std::size_t start, bool is_float);
  double to_double(std::size_t start, bool negative);
  std::string describe(const Number& n) const;
  // The string after its opening quote: a view into the text when it holds no escapes,
  // otherwise the unescaped bytes in buf.
  std::string_view string_body(std::string& buf);
  std::uint16_t hex4();
  void escape(std::string& buf);
  void skip_string();
  void skip_number();
  std::string path_text() const;

  const char* p_;
  std::size_t n_;
  std::size_t i_ = 0;
  std::size_t allowance_;
  std::size_t built_ = 0;
  std::vector<Frame> frames_;
  std::vector<Segment> path_;
  std::string path_keys_;
  std::string key_buf_;
  std::string skip_frames_;
};

// Reads a record out of a parsed value: keys in the value's (sorted) order, no positions.
class ValueSource final : public Source {
 public:
  explicit ValueSource(const Value& root) : cur_(&root) {}

  Shape begin_record(std::string_view expect_struct) override;
  bool next_key(std::string_view& key) override;
  void begin_value(std::string_view) override {}
  void end_value() override {}
  void skip_value() override {}
  void begin_list() override;
  bool next_element() override;
  void end_element() override {}
  void end_positional() override;
  bool take_null() override { return cur_->is_null(); }
  void read_string(std::string& out) override;
  bool read_bool() override;
  double read_f64() override;
  std::int64_t read_i64() override;
  std::int32_t read_i32() override;
  void read_value(Value& out) override { out = *cur_; }
  std::string where() const override { return {}; }  // the caller names the field
  [[noreturn]] void fail(std::string message) override;
  [[noreturn]] void fail_after_key(std::string message) override { fail(std::move(message)); }

 private:
  struct Frame {
    const Value* container;
    std::size_t next;
  };
  [[noreturn]] void invalid_type(std::string_view expected);
  std::vector<Frame> frames_;
  const Value* cur_;
};

// "integer `5`", "floating point `1.5`", "string \"x\"", "sequence", ...
std::string describe_value(const Value& v);

}  // namespace korvani::json::detail
