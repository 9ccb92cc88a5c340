// The record rules shared by every request record: presence classes, kinds, the positional
// form, aliases, duplicates and the order of errors, read from body text and from a value.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "json/support.h"

namespace korvani::json::testing::record_rules_test {
namespace {

// The order of this list is the order of the positional form. `discount` must have a place there,
// even if null, while `lot` and `gift` may be left off the end: `["p",2,null]` reads and `["p",2]`
// is an invalid length.
struct Line {
  std::string product_id;
  double quantity = 0;
  std::optional<double> discount;
  std::optional<std::string> lot;
  bool gift = false;
  static constexpr auto fields =
      json::fields("Line", json::req("product_id", &Line::product_id), json::req("quantity", &Line::quantity),
                   json::opt("discount", &Line::discount), json::opt_def("lot", &Line::lot),
                   json::def("gift", &Line::gift));
};

// One field for each mix of presence class and kind. The messages in the tables quote its name and
// its count of 9 fields, and the positional bodies follow its order, so a field added or moved
// here changes those expectations. `fees` is the last field that a positional body must reach.
struct Doc {
  std::optional<std::int64_t> date;
  std::string customer_id;
  std::vector<Line> items;
  std::optional<std::vector<Line>> fees;
  double amount = 0;
  std::optional<std::string> line_kind;
  std::optional<std::vector<std::string>> orders;
  // Three states are told apart: key absent (not sent), null (cleared) and a number (set).
  Patch<std::int64_t> opening_date;
  std::optional<Value> cell;
  static constexpr auto fields = json::fields(
      "Doc", json::opt("date", &Doc::date), json::req("customer_id", &Doc::customer_id),
      json::req("items", &Doc::items), json::opt("fees", &Doc::fees), json::def("amount", &Doc::amount),
      json::opt_def("line_kind", &Doc::line_kind).alias("kind"), json::opt_def("orders", &Doc::orders),
      json::def("opening_date", &Doc::opening_date), json::opt_def("cell", &Doc::cell));
};

// The stated defaults differ from the members' initial values (1.5 against 0, 7 against 0), so a
// reader that merely left the members alone would be caught. `base` states no default and comes
// out false.
struct Defaults {
  std::string name;
  double factor = 0;
  bool base = false;
  std::int64_t rank = 0;
  static constexpr auto fields =
      json::fields("Defaults", json::def("name", &Defaults::name, std::string_view("unnamed")),
                   json::def("factor", &Defaults::factor, 1.5), json::def("base", &Defaults::base),
                   json::def("rank", &Defaults::rank, std::int64_t{7}));
};

// The same list, kept whole and capped: a capped list reads as the whole one does, keeping less.
struct Sheet {
  std::vector<Line> items;
  std::optional<std::string> note;
  static constexpr auto fields =
      json::fields("Sheet", json::req("items", &Sheet::items), json::opt_def("note", &Sheet::note));
};
// Apart from the cap, the fields must stay the same as Sheet's, because the test compares messages
// letter by letter. A body whose refusal quotes the record's own name would differ between the two
// and does not belong in that comparison.
struct CappedSheet {
  std::vector<Line> items;
  std::optional<std::string> note;
  static constexpr auto fields = json::fields(
      "CappedSheet", json::req("items", &CappedSheet::items).at_most(2), json::opt_def("note", &CappedSheet::note));
};

// The two errors differ in form: the text reader adds the path and the position, while a parsed
// value has neither.
struct RuleCase {
  const char* body;
  std::string text_error;   // body reader rejection (without the prefix); "" when read
  std::string value_error;  // reading from the parsed value; "" when read
};

TEST(RecordRules, BothModes) {
  // The column is that of the last character consumed, counted from 1. A scalar has been read by
  // then, so `{"customer_id":5` gives 16, but a map or sequence of the wrong kind is refused
  // before its bracket, so `"items":{}` gives 27, the colon. A repeated key is refused at the end
  // of its second name, before its value. In the positional form the tenth element is refused
  // where it starts, at 38.
  const RuleCase cases[] = {
      {R"({"customer_id":"c","items":[]})", "", ""},
      {R"({"items":[],"customer_id":"c","zzz":{"a":[1,{"b":2}]},"aaa":[[]]})", "", ""},
      // required, in declaration order; present values are read first
      {"{}", "missing field `customer_id` at line 1 column 2", "missing field `customer_id`"},
      {R"({"customer_id":"c"})", "missing field `items` at line 1 column 19", "missing field `items`"},
      {R"({"items":[{"quantity":1}],"customer_id":"c"})",
       "items[0]: missing field `product_id` at line 1 column 24", "missing field `product_id`"},
      // null: none for optional, refused for required and defaulted
      {R"({"customer_id":"c","items":[],"date":null,"fees":null,"line_kind":null})", "", ""},
      {R"({"customer_id":null,"items":[]})",
       "customer_id: invalid type: null, expected a string at line 1 column 19",
       "invalid type: null, expected a string"},
      {R"({"customer_id":"c","items":null})",
       "items: invalid type: null, expected a sequence at line 1 column 31",
       "invalid type: null, expected a sequence"},
      {R"({"customer_id":"c","items":[],"amount":null})",
       "amount: invalid type: null, expected f64 at line 1 column 43", "invalid type: null, expected f64"},
      {R"({"customer_id":"c","items":[{"product_id":"p","quantity":1,"gift":null}]})",
       "items[0].gift: invalid type: null, expected a boolean at line 1 column 70",
       "invalid type: null, expected a boolean"},
      // no kind stands in for another
      {R"({"customer_id":"c","items":[],"amount":"12"})",
       "amount: invalid type: string \"12\", expected f64 at line 1 column 43",
       "invalid type: string \"12\", expected f64"},
      {R"({"customer_id":5,"items":[]})", "customer_id: invalid type: integer `5`, expected a string at line 1 column 16",
       "invalid type: integer `5`, expected a string"},
      {R"({"customer_id":"c","items":{}})", "items: invalid type: map, expected a sequence at line 1 column 27",
       "invalid type: map, expected a sequence"},
      {R"({"customer_id":"c","items":[5]})",
       "items[0]: invalid type: integer `5`, expected struct Line at line 1 column 29",
       "invalid type: integer `5`, expected struct Line"},
      {R"({"customer_id":"c","items":[],"orders":["a",1]})",
       "orders[1]: invalid type: integer `1`, expected a string at line 1 column 45",
       "invalid type: integer `1`, expected a string"},
      // a key and its second name are one field; a value only keeps the last of a repeated key
      {R"({"customer_id":"c","items":[],"kind":"x","line_kind":"y"})",
       "duplicate field `line_kind` at line 1 column 52", "duplicate field `line_kind`"},
      {R"({"customer_id":"a","customer_id":"b","items":[]})", "duplicate field `customer_id` at line 1 column 32", ""},
      {R"({"customer_id":"c","items":[],"opening_date":null,"opening_date":1})",
       "duplicate field `opening_date` at line 1 column 64", ""},
      // the first error met: text order in the body, key order in a value
      {R"({"date":"x","customer_id":5,"items":[]})",
       "date: invalid type: string \"x\", expected i64 at line 1 column 11",
       "invalid type: integer `5`, expected a string"},
      // positional form
      {R"([null,"c",[["p",2,null,null]],null,5])", "", ""},
      {R"([1,"c",[["p",2]]])",
       "[2][0]: invalid length 2, expected struct Line with 5 elements at line 1 column 15",
       "invalid length 2, expected struct Line with 5 elements"},
      {R"([1,"c",[["p",2,null]]])", "invalid length 3, expected struct Doc with 9 elements at line 1 column 22",
       "invalid length 3, expected struct Doc with 9 elements"},
      {R"([1,"c",[]])", "invalid length 3, expected struct Doc with 9 elements at line 1 column 10",
       "invalid length 3, expected struct Doc with 9 elements"},
      {R"([1,"c",[],null])", "", ""},
      {R"([1,"c",[],null,0,null,null,null,null,"extra"])", "trailing characters at line 1 column 38",
       "invalid length 10, expected fewer elements in array"},
      {R"([1,"c",[],null,0,null,null,null,null,])", "trailing comma at line 1 column 38",
       "__syntax__"},
      {R"(["x"])", "[0]: invalid type: string \"x\", expected i64 at line 1 column 4",
       "invalid type: string \"x\", expected i64"},
      {"5", "invalid type: integer `5`, expected struct Doc at line 1 column 1",
       "invalid type: integer `5`, expected struct Doc"},
  };
  for (const RuleCase& c : cases) {
    SCOPED_TRACE(c.body);
    Outcome o = read_outcome<Doc>(c.body);
    if (c.text_error.empty()) {
      EXPECT_EQ(o.status, 200) << o.text;
    } else {
      // Cuts after the first ": " only, so a path that has its own colon, as in `customer_id:
      // invalid type`, stays in the compared text.
      EXPECT_EQ(o.text.substr(o.text.find(": ") + 2), c.text_error);
    }
    if (c.value_error == "__syntax__") continue;  // not JSON, so there is no value to read
    // The same body is parsed first and then read from the value, where keys come in sorted order:
    // with both `date` and `customer_id` wrong, the error is about `customer_id`.
    EXPECT_EQ(value_error<Doc>(c.body), c.value_error);
  }
}

// A list capped at 2 keeps 3 items at most; the items after those are read and checked all the
// same, so that every body is refused, or read, as it is without the cap.
TEST(RecordRules, ACappedListKeepsOneItemPastItsBound) {
  const std::string line = R"({"product_id":"p","quantity":1})";
  // Builds an array of `n` good lines, followed by `last` if one is given. With `n` at 6 the odd
  // item stands at index 6, well past the three that the capped list keeps.
  auto items = [&](int n, const std::string& last = "") {
    std::string out = "[";
    for (int i = 0; i < n; ++i) out += (i ? "," : "") + line;
    if (!last.empty()) out += (n ? "," : "") + last;
    return out + "]";
  };
  // Lengths below, at and past the kept count come first, then faults in an item that is not kept:
  // wrong kind, missing field, a number too large, a NUL in a text. The rest repeat the list's key
  // or break off in the middle, where skipping the surplus items unread could change the answer.
  const std::string bodies[] = {
      R"({"items":[]})",
      R"({"items":)" + items(2) + "}",
      R"({"items":)" + items(3) + "}",
      R"({"items":)" + items(7) + R"(,"note":"n"})",
      R"({"items":)" + items(6, R"({"product_id":5,"quantity":1})") + "}",
      R"({"items":)" + items(6, R"({"quantity":1})") + "}",
      R"({"items":)" + items(6, R"({"product_id":"p","quantity":1e999})") + "}",
      R"({"items":)" + items(6, R"({"product_id":"a\u0000b","quantity":1})") + "}",
      R"({"items":)" + items(6) + R"(,"note":"n","items":[]})",
      R"({"items":)" + items(6) + R"(,"note":)",
      R"({"items":[)" + line + "," + line + "," + line + "," + line,
  };
  for (const auto& body : bodies) {
    SCOPED_TRACE(body);
    Sheet whole;
    CappedSheet capped;
    const Outcome a = read_outcome<Sheet>(body, &whole);
    const Outcome b = read_outcome<CappedSheet>(body, &capped);
    // The uncapped record is the reference, so no messages are written out here and both readers
    // may change their wording together.
    EXPECT_EQ(b.status, a.status);
    EXPECT_EQ(b.text, a.text);
    // Two items stay two, and seven become three: the bound plus one, which lets a caller see that
    // the list was too long without holding all of it.
    EXPECT_EQ(capped.items.size(), std::min<std::size_t>(whole.items.size(), 3));
    EXPECT_EQ(capped.note, whole.note);
    // Read out of the parsed value, the same.
    Sheet whole_value;
    CappedSheet capped_value;
    // The capped reading has to agree here as well, since a list in a parsed value is walked
    // separately from body text.
    EXPECT_EQ(value_error<CappedSheet>(body, &capped_value), value_error<Sheet>(body, &whole_value));
    EXPECT_EQ(capped_value.items.size(), std::min<std::size_t>(whole_value.items.size(), 3));
  }
}

// What a body's reading builds is bounded: a cell of 1.5 million empty texts (4.5 MB of JSON,
// 72 MB of values) is refused as too large, as a record and as a value; half a million are read.
TEST(RecordRules, ABodyBuildsABoundedDocument) {
  // Makes a request whose `cell` holds `n` empty texts. Each costs three bytes of JSON with its
  // comma, yet a whole value once built.
  auto texts = [](std::size_t n) {
    std::string body = R"({"customer_id":"c","items":[],"cell":[)";
    for (std::size_t i = 0; i < n; ++i) body += i ? R"(,"")" : R"("")";
    http::Request req = json_request(body + "]}");
    // 16 MiB, far above the 4.5 MB of the larger body, so the refusal below cannot come from the
    // length of the text and must come from what is built.
    req.body_limit = 16u << 20;  // a route that takes large bodies
    return req;
  };
  const http::Request over = texts(1'500'000);
  const Outcome refused = read_outcome<Doc>(over);
  EXPECT_EQ(refused.status, 413);
  EXPECT_EQ(refused.text, "Failed to buffer the request body: length limit exceeded");
  try {
    (void)read_body_value(over);
    // Reached only when nothing was thrown; without it, a reading that succeeds would pass
    // unnoticed.
    ADD_FAILURE() << "read";
  } catch (const http::Rejection& r) {
    // Both ways of reading must answer alike, so the record's refusal is the expected value.
    EXPECT_EQ(r.status, refused.status);
    EXPECT_EQ(r.text, refused.text);
  }
  const http::Request within = texts(500'000);
  Doc doc;
  EXPECT_EQ(read_outcome<Doc>(within, &doc).status, 200);
  // Guards the lines below: `cell` is optional, and looking into an empty one would be undefined.
  ASSERT_TRUE(doc.cell && doc.cell->is_array());
  EXPECT_EQ(doc.cell->size(), 500'000u);
  // The result of `find` is used directly, which relies on `texts` writing the `cell` key.
  EXPECT_EQ(read_body_value(within).find("cell")->size(), 500'000u);
}

TEST(RecordRules, PresenceOutcomes) {
  // One record takes all the readings in turn, so each must replace it whole. The last check
  // depends on that: `opening_date` was set to -5 before and must be unsent again.
  Doc d;
  ASSERT_EQ(read_outcome<Doc>(R"({"customer_id":"c","items":[{"product_id":"p","quantity":2}]})", &d).status, 200);
  EXPECT_FALSE(d.date);
  EXPECT_FALSE(d.fees);
  EXPECT_EQ(d.amount, 0.0);
  EXPECT_FALSE(d.opening_date.sent());
  EXPECT_FALSE(d.cell);
  ASSERT_EQ(d.items.size(), 1u);
  EXPECT_EQ(d.items[0].quantity, 2.0);
  EXPECT_FALSE(d.items[0].gift);

  // Sent but empty differs from absent: an empty text is a valid `customer_id`, and `"fees":[]`
  // gives a list with no items where a missing key gives no list.
  ASSERT_EQ(read_outcome<Doc>(
                R"({"customer_id":"","items":[],"fees":[],"kind":"k","opening_date":null,"cell":{"b":1,"a":[]}})", &d)
                .status,
            200);
  EXPECT_EQ(d.customer_id, "");
  ASSERT_TRUE(d.fees);
  EXPECT_TRUE(d.fees->empty());
  // Sent under its second name `kind` and stored in the same member.
  EXPECT_EQ(d.line_kind, "k");
  EXPECT_TRUE(d.opening_date.cleared());
  ASSERT_TRUE(d.cell);
  // Keys are written in sorted order, not in the order they were sent.
  EXPECT_EQ(write(*d.cell), R"({"a":[],"b":1})");

  EXPECT_EQ(value_error<Doc>(R"({"customer_id":"c","items":[],"opening_date":-5})", &d), "");
  EXPECT_TRUE(d.opening_date.is_set());
  EXPECT_EQ(d.opening_date.value, -5);

  // in the positional form, a defaulted or optional-defaulted field may be left off the end
  ASSERT_EQ(read_outcome<Doc>(R"([7,"c",[],null,2.5,"kind"])", &d).status, 200);
  // Elements go by place: 7 is `date`, the null fills `fees`, 2.5 is `amount` and the last text is
  // `line_kind`. The three fields after it are left off.
  EXPECT_EQ(d.date, 7);
  EXPECT_EQ(d.amount, 2.5);
  EXPECT_EQ(d.line_kind, "kind");
  EXPECT_FALSE(d.opening_date.sent());
}

TEST(RecordRules, StatedDefaultsAndEmptyForms) {
  // With every field defaulted, an empty object and an empty array are both complete bodies and
  // give the same record.
  for (const char* body : {"{}", "[]"}) {
    SCOPED_TRACE(body);
    Defaults d;
    ASSERT_EQ(read_outcome<Defaults>(body, &d).status, 200);
    EXPECT_EQ(d.name, "unnamed");
    EXPECT_EQ(d.factor, 1.5);
    EXPECT_FALSE(d.base);
    EXPECT_EQ(d.rank, 7);
    // Read once more from the parsed value, which must fill in the same stated defaults as the
    // body text.
    EXPECT_EQ(value_error<Defaults>(body, &d), "");
    EXPECT_EQ(d.rank, 7);
  }
  Defaults d;
  // The two elements replace the first two defaults, and the fields left off the end still get
  // theirs.
  ASSERT_EQ(read_outcome<Defaults>(R"(["n",2])", &d).status, 200);
  EXPECT_EQ(d.name, "n");
  EXPECT_EQ(d.factor, 2.0);
  EXPECT_EQ(d.rank, 7);
}

// Every field is defaulted, so a body may name just the one under test. The first letters of the
// names must stay distinct, because the test picks the member by them.
struct Numbers {
  std::int64_t i = 0;
  double f = 0;
  std::int32_t small = 0;
  static constexpr auto fields = json::fields("Numbers", json::def("i", &Numbers::i), json::def("f", &Numbers::f),
                                              json::def("small", &Numbers::small));
};

TEST(RecordRules, NumberKinds) {
  struct Case {
    const char* key;
    const char* json;
    std::string error;  // "" when read
    double expect = 0;
  };
  // 2^64, one past the largest unsigned 64-bit integer and exact as a double.
  const double big = 18446744073709551616.0;
  // The kind is settled by how the number is written, before the field looks at it.
  // 9223372036854775808 still fits an unsigned integer, so it is an integer of an invalid value
  // for i64. 18446744073709551616 fits no integer and becomes floating point, an invalid type. So
  // do `5.0`, `1e2` and `-0`, whatever their value. An f64 field takes integers as well.
  const Case cases[] = {
      {"i", "5", "", 5},
      {"i", "-5", "", -5},
      {"i", "9223372036854775807", "", 9223372036854775807.0},
      {"i", "-9223372036854775808", "", -9223372036854775808.0},
      {"i", "9223372036854775808", "invalid value: integer `9223372036854775808`, expected i64"},
      {"i", "18446744073709551615", "invalid value: integer `18446744073709551615`, expected i64"},
      {"i", "18446744073709551616", "invalid type: floating point `18446744073709552000.0`, expected i64"},
      {"i", "-9223372036854775809", "invalid type: floating point `-9223372036854776000.0`, expected i64"},
      {"i", "1.5", "invalid type: floating point `1.5`, expected i64"},
      {"i", "5.0", "invalid type: floating point `5.0`, expected i64"},
      {"i", "1e2", "invalid type: floating point `100.0`, expected i64"},
      {"i", "1e-7", "invalid type: floating point `0.0000001`, expected i64"},
      {"i", "-0", "invalid type: floating point `-0.0`, expected i64"},
      {"i", "\"12\"", "invalid type: string \"12\", expected i64"},
      {"i", "true", "invalid type: boolean `true`, expected i64"},
      {"i", "[]", "invalid type: sequence, expected i64"},
      {"f", "100", "", 100},
      {"f", "-3", "", -3},
      {"f", "1.25e2", "", 125},
      {"f", "18446744073709551616", "", big},
      {"f", "1e-400", "", 0},
      {"f", "2.2250738585072014e-308", "", 2.2250738585072014e-308},
      {"f", "\"1\"", "invalid type: string \"1\", expected f64"},
      {"f", "false", "invalid type: boolean `false`, expected f64"},
      {"small", "2147483647", "", 2147483647},
      {"small", "2147483648", "invalid value: integer `2147483648`, expected i32"},
      {"small", "-2147483649", "invalid value: integer `-2147483649`, expected i32"},
  };
  for (const Case& c : cases) {
    std::string body = std::string("{\"") + c.key + "\":" + c.json + "}";
    SCOPED_TRACE(body);
    Numbers n;
    Outcome o = read_outcome<Numbers>(body, &n);
    if (c.error.empty()) {
      ASSERT_EQ(o.status, 200) << o.text;
      // Compared as doubles, which hold integers exactly only up to 2^53. The two extreme i64
      // cases therefore show that the number was accepted, not that its last digits are right.
      double got = c.key[0] == 'i' ? double(n.i) : c.key[0] == 'f' ? n.f : double(n.small);
      EXPECT_EQ(got, c.expect);
      EXPECT_EQ(value_error<Numbers>(body), "");
    } else {
      // the error stands behind the value
      const std::size_t column = std::string(c.key).size() + 4 + std::string(c.json).size() -
                                 (c.json[0] == '[' ? std::string(c.json).size() : 0);
      // Four characters surround the key: the brace, two quotes and the colon. For `{"i":1.5}`
      // that is 1 + 4 + 3 = 8, the last digit. For `[]` the value's length is taken off again,
      // leaving 5, because a sequence is refused before its bracket.
      EXPECT_EQ(o.text, kMismatch + c.key + ": " + c.error + " at line 1 column " + std::to_string(column));
      EXPECT_EQ(value_error<Numbers>(body), c.error);
    }
  }
}

TEST(RecordRules, ParsedValuesHoldNumbersByKind) {
  // Integers of zero or more are held unsigned and negative ones signed. A fraction, a negative
  // zero or an integer past the 64-bit range is held as a real.
  Value v = parse(R"([5,-5,1.0,-0,18446744073709551615,18446744073709551616])");
  const auto& a = v.as_array();
  EXPECT_EQ(a[0].type(), Value::Type::uint);
  EXPECT_EQ(a[1].type(), Value::Type::sint);
  EXPECT_EQ(a[2].type(), Value::Type::real);
  EXPECT_EQ(a[3].type(), Value::Type::real);
  // The sign bit is checked because -0.0 compares equal to 0.0, so comparing the values would not
  // show a lost sign.
  EXPECT_TRUE(std::signbit(a[3].as_f64()));
  EXPECT_EQ(a[4].as_u64(), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(a[5].type(), Value::Type::real);
}

TEST(RecordRules, TextsAreDecodedAndQuotedInMessages) {
  struct Case {
    const char* json;
    const char* text;
  };
  const Case cases[] = {
      {R"("")", ""},
      {R"(" keep  spaces ")", " keep  spaces "},
      {R"("a\"b\\c\/d\b\f\n\r\t")", "a\"b\\c/d\b\f\n\r\t"},
      {R"("\u00e9\u1EA1")", "\xC3\xA9\xE1\xBA\xA1"},
      {R"("\uD83D\uDE00")", "\xF0\x9F\x98\x80"},
      {"\"\xE1\xBA\xA1\"", "\xE1\xBA\xA1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    Line l;
    ASSERT_EQ(read_outcome<Line>(std::string(R"({"quantity":1,"product_id":)") + c.json + "}", &l).status, 200);
    EXPECT_EQ(l.product_id, c.text);
  }
  // A quoted text is escaped again for the message: quotes, line breaks, control characters and a
  // lone combining accent are spelled out, while a printable letter such as é stays as it is.
  EXPECT_EQ(value_error<Line>(R"({"product_id":"p","quantity":"a\"b\n\u0001\u00e9\u0301"})"),
            "invalid type: string \"a\\\"b\\n\\u{1}\xC3\xA9\\u{301}\", expected f64");
}

TEST(RecordRules, FromTextRefusesTrailingCharacters) {
  // Blanks around the document are allowed; only other characters after it count as trailing.
  EXPECT_EQ(from_text<Line>(R"( ["p", 1, null, null] )").product_id, "p");
  try {
    from_text<Line>(R"(["p", 1, null, null] x)");
    FAIL();
  } catch (const ReadError& e) {
    // Tells text that is not valid JSON from valid JSON of the wrong shape, as in the second
    // reading, where it is false.
    EXPECT_TRUE(e.syntax);
    EXPECT_STREQ(e.what(), "trailing characters at line 1 column 22");
  }
  try {
    from_text<Line>(R"({"product_id":"p","quantity":true})");
    FAIL();
  } catch (const ReadError& e) {
    EXPECT_FALSE(e.syntax);
    // `what()` leaves the path out, and `with_path()` puts it in front, so a caller can choose
    // either form.
    EXPECT_EQ(e.path, "quantity");
    EXPECT_STREQ(e.what(), "invalid type: boolean `true`, expected f64 at line 1 column 33");
    EXPECT_EQ(e.with_path(), "quantity: invalid type: boolean `true`, expected f64 at line 1 column 33");
  }
  EXPECT_EQ(write(parse(" [1, {\"b\":2.5}] ")), R"([1,{"b":2.5}])");
  // `parse` must reach the end of the text too, not stop after the first complete value.
  EXPECT_THROW(parse("[1] 2"), ReadError);
}

TEST(RecordRules, HandlerPrefixForValueReadingErrors) {
  const Value v = parse(R"({"items":[]})");
  try {
    // With a prefix given, a failed reading comes out as an AppError of kind BadRequest instead of
    // a ReadError. The prefix is joined as it stands, so it has to bring its own colon and space.
    from_value<Doc>(v, "Dữ liệu đơn bán không hợp lệ: ");
    FAIL();
  } catch (const AppError& e) {
    EXPECT_EQ(e.kind(), AppError::Kind::BadRequest);
    EXPECT_EQ(e.message(), "Dữ liệu đơn bán không hợp lệ: missing field `customer_id`");
  }
  try {
    from_value<Doc>(Value(5), "Dữ liệu phiếu chi không hợp lệ: ");
    FAIL();
  } catch (const AppError& e) {
    EXPECT_EQ(e.message(), "Dữ liệu phiếu chi không hợp lệ: invalid type: integer `5`, expected struct Doc");
  }
  // A successful reading makes no use of the prefix.
  Doc d = from_value<Doc>(parse(R"({"customer_id":"c","items":[],"amount":3})"), "unused: ");
  EXPECT_EQ(d.amount, 3.0);
}

}  // namespace
}  // namespace korvani::json::testing::record_rules_test
