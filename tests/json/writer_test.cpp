// Writing answers: number and text forms, null for none, key order.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "server/json/json.h"

namespace korvani::json::writer_test {
namespace {

// A small record that is only written. Its fields table binds each JSON key to a member, and the
// order of that table is the order write follows, so reordering the entries changes the expected
// texts below.
struct Unit {
  std::string id;
  double conversion_factor = 0;
  bool is_base = false;
  static constexpr auto fields = json::fields("Unit", json::out("id", &Unit::id),
                                              json::out("conversion_factor", &Unit::conversion_factor),
                                              json::out("is_base", &Unit::is_base));
};

// Mixes the kinds of member that are written differently: plain text, optionals that may be empty,
// a flag, 64-bit integers, an optional double and a nested list of records.
struct Warehouse {
  std::string id;
  std::string code;
  std::string name;
  std::optional<std::string> address;
  std::optional<std::string> manager_id;
  std::optional<std::string> manager_name;
  bool is_active = true;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  std::optional<double> balance;
  std::vector<Unit> units;
  // A member missing from this table would not be written, so a new member needs an entry here as
  // well as a declaration above.
  static constexpr auto fields = json::fields(
      "Warehouse", json::out("id", &Warehouse::id), json::out("code", &Warehouse::code),
      json::out("name", &Warehouse::name), json::out("address", &Warehouse::address),
      json::out("manager_id", &Warehouse::manager_id), json::out("manager_name", &Warehouse::manager_name),
      json::out("is_active", &Warehouse::is_active), json::out("created_at", &Warehouse::created_at),
      json::out("updated_at", &Warehouse::updated_at), json::out("balance", &Warehouse::balance),
      json::out("units", &Warehouse::units));
};

// Wraps the number in a Value first, so the double form is tested without a record around it.
std::string number_text(double d) { return write(Value(d)); }

// Doubles keep a fraction or an exponent, so 100 becomes 100.0, while an integer Value stays bare,
// as 2 does at the end.
TEST(WriterNumbers, ShortestFormWithFractionAndExponentThresholds) {
  struct Case {
    double value;
    const char* text;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // Plain notation holds up to just below 1e16 and down to 0.00001; 1e16 and 1e-6 are the first to
  // use an exponent. The digits are the fewest that read back to the same double. Negative zero
  // keeps its sign. JSON has no form for NaN or the infinities, so they become null.
  const Case cases[] = {
      {250000, "250000.0"},
      {100, "100.0"},
      {0, "0.0"},
      {-0.0, "-0.0"},
      {0.1, "0.1"},
      {0.3, "0.3"},
      {-1234.5, "-1234.5"},
      {1e15, "1000000000000000.0"},
      {9999999999999998, "9999999999999998.0"},
      {1e16, "1e16"},
      {1.5e17, "1.5e17"},
      {123456789012345680, "1.2345678901234568e17"},
      {0.00001, "0.00001"},
      {0.000012345, "0.000012345"},
      {1e-6, "1e-6"},
      {1e-7, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e308"},
      {std::nan(""), "null"},
      {inf, "null"},
      {-inf, "null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Compares texts rather than parsed numbers, since -0.0 and 0.0 are equal as doubles and the
    // lost sign would go unnoticed.
    EXPECT_EQ(number_text(c.value), c.text);
  }
  EXPECT_EQ(write(Value(std::numeric_limits<std::int64_t>::min())), "-9223372036854775808");
  // This value doesn't fit a signed 64-bit integer, so it shows that unsigned values keep their
  // full range.
  EXPECT_EQ(write(Value(std::numeric_limits<std::uint64_t>::max())), "18446744073709551615");
  EXPECT_EQ(write(Value(2)), "2");
}

TEST(WriterText, EscapesAndMalformedUtf8) {
  struct Case {
    std::string in;
    std::string out;
  };
  // The UTF-8 bytes of U+FFFD, the replacement character that takes the place of malformed input.
  const std::string r = "\xEF\xBF\xBD";
  // The control-character row gives its length, because the string would otherwise end at its
  // first byte, a zero. The literal with \xFF is split so that the b is not taken as another hex
  // digit. The slash and the 0x7f byte are written as they are. After a bad byte, reading goes on
  // with the next valid character.
  const Case cases[] = {
      {"plain", "\"plain\""},
      {"a\"b\\c/d", R"("a\"b\\c/d")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"Kho H\xC3\xA0 N\xE1\xBB\x99i \xF0\x9F\x93\xA6", "\"Kho H\xC3\xA0 N\xE1\xBB\x99i \xF0\x9F\x93\xA6\""},
      {"a\xFF" "b", "\"a" + r + "b\""},
      {"\xC3", "\"" + r + "\""},
      {"\xE1\xBA" "b", "\"" + r + "b\""},          // a cut sequence is one replacement
      {"\xF0\x9F\x98", "\"" + r + "\""},
      {"\xED\xA0\x80", "\"" + r + r + r + "\""},  // an encoded surrogate is not UTF-8
      {"\xC0\xAF", "\"" + r + r + "\""},
      {"\xE1\xBA\xA1\xFF\xE1\xBA\xA1", "\"\xE1\xBA\xA1" + r + "\xE1\xBA\xA1\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.out);
    EXPECT_EQ(write(Value(c.in)), c.out);
  }
}

// Covers two ways to null: address and manager_id are never set, while balance is set but holds
// NaN. The two timestamps differ by one, so swapped keys would show.
Warehouse sample() {
  Warehouse w;
  w.id = "01HX";
  w.code = "KHO1";
  w.name = "Kho chính";
  w.manager_name = "An";
  w.created_at = 1717200000;
  w.updated_at = 1717200001;
  w.balance = std::nan("");
  w.units = {{"u1", 12, false}};
  return w;
}

TEST(WriterRecords, EveryFieldWrittenInEitherOrder) {
  // Empty optionals are written as null and not left out, so a reader finds the same keys in each
  // warehouse.
  EXPECT_EQ(write(sample()),
            R"({"id":"01HX","code":"KHO1","name":"Kho chính","address":null,"manager_id":null,"manager_name":"An",)"
            R"("is_active":true,"created_at":1717200000,"updated_at":1717200001,"balance":null,)"
            R"("units":[{"id":"u1","conversion_factor":12.0,"is_base":false}]})");
  // Sorting reaches into nested records too: in the unit, conversion_factor now comes before id.
  EXPECT_EQ(write_sorted(sample()),
            R"({"address":null,"balance":null,"code":"KHO1","created_at":1717200000,"id":"01HX","is_active":true,)"
            R"("manager_id":null,"manager_name":"An","name":"Kho chính",)"
            R"("units":[{"conversion_factor":12.0,"id":"u1","is_base":false}],"updated_at":1717200001})");
}

TEST(WriterRecords, ValuesTakeAddedKeysInOrder) {
  // Turning a record into a Value gives up the order of its fields table. Keys are sorted, so
  // allocate_to_orders lands after address although it is added last.
  Value v = to_value(sample());
  v.set("lines", Value::array());
  v.set("allocate_to_orders", Value(Value::Array{Value("o1")}));
  v.erase("units");
  EXPECT_EQ(write(v),
            R"({"address":null,"allocate_to_orders":["o1"],"balance":null,"code":"KHO1","created_at":1717200000,)"
            R"("id":"01HX","is_active":true,"lines":[],"manager_id":null,"manager_name":"An","name":"Kho chính",)"
            R"("updated_at":1717200001})");
  // The later of two equal keys wins: message ends as "x".
  EXPECT_EQ(write(Value::object({{"message", "Đã xoá"}, {"deleted", true}, {"message", "x"}})),
            R"({"deleted":true,"message":"x"})");
}

TEST(WriterRecords, Envelopes) {
  // The envelope sorts its own keys and those of the rows, so each unit starts with
  // conversion_factor, unlike in write.
  std::vector<Unit> rows = {{"a", 1, true}, {"b", 0.5, false}};
  EXPECT_EQ(write_list_envelope(rows, 12, 2, 2),
            R"({"data":[{"conversion_factor":1.0,"id":"a","is_base":true},)"
            R"({"conversion_factor":0.5,"id":"b","is_base":false}],"limit":2,"page":2,"total":12})");
  // An empty list still gives an array, not null.
  EXPECT_EQ(write_data_list(std::vector<Unit>{}), R"({"data":[]})");
  EXPECT_EQ(write_data(Unit{"a", 2, false}), R"({"data":{"conversion_factor":2.0,"id":"a","is_base":false}})");
}

}  // namespace
}  // namespace korvani::json::writer_test
