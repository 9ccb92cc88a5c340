// Every number a request record reads carries a bound: the list of number fields comes from
// the field tables themselves, so a field added later without a bound fails here.
#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <string>
#include <vector>

#include "server/error.h"
#include "server/json/json.h"
#include "server/request_records.h"

namespace korvani::json::testing::number_bounds_test {
namespace {

using detail::FieldInfo;
using detail::RecordInfo;

// The widest range each kind of number may have.
struct KindLimit {
  NumberBound bound;
  double low, high;
};
constexpr KindLimit kLimits[] = {
    {NumberBound::money, -1e15, 1e15},
    {NumberBound::quantity, -1e12, 1e12},
    {NumberBound::factor, 1e-9, 1e9},
    {NumberBound::percent, -1000, 1000},
};

const KindLimit* limit_of(NumberBound b) {
  for (const auto& l : kLimits)
    if (l.bound == b) return &l;
  return nullptr;
}

std::string label(const RecordInfo& r, const FieldInfo& f) { return std::string(r.name) + "." + std::string(f.name); }

TEST(NumberBounds, EveryNumberFieldOfEveryRequestRecordIsBoundedWithinItsKind) {
  std::size_t numbers = 0;
  for (const auto& e : api::request_records()) {
    const RecordInfo& r = e.info();
    for (const auto& f : r.fields) {
      if (!f.number) continue;
      ++numbers;
      SCOPED_TRACE(label(r, f));
      const KindLimit* limit = limit_of(f.number_bound);
      if (limit == nullptr) {
        ADD_FAILURE() << "a number without a bound";
        continue;
      }
      const NumberRange range = number_bound_range(f.number_bound);
      EXPECT_TRUE(std::isfinite(range.low) && std::isfinite(range.high));
      EXPECT_GE(range.low, limit->low);
      EXPECT_LE(range.high, limit->high);
    }
  }
  // The tables are seen at all (a field that is no longer taken for a number would pass above).
  EXPECT_GT(numbers, 40u);
}

TEST(NumberBounds, EveryRecordThatARegisteredRecordHoldsIsRegisteredToo) {
  std::set<const RecordInfo*> registered;
  for (const auto& e : api::request_records()) registered.insert(&e.info());
  for (const auto& e : api::request_records())
    for (const auto& f : e.info().fields) {
      if (f.nested) {
        EXPECT_TRUE(registered.contains(&f.nested())) << label(e.info(), f) << " holds " << f.nested().name;
      }
    }
}

std::string number_text(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.17g", v);
  return buf;
}

// The refusal of reading `{"field": v}`, as the handlers see it from a parsed value and as the
// body readers do from the text: a 400 naming the field.
void expect_refused(const api::RequestRecordEntry& e, const FieldInfo& f, double v) {
  const std::string body = "{\"" + std::string(f.name) + "\":" + number_text(v) + "}";
  SCOPED_TRACE(std::string(e.info().name) + " " + body);
  const std::string named = "`" + std::string(f.name) + "`";
  for (int from_text = 0; from_text < 2; ++from_text) {
    try {
      if (from_text)
        e.read_body(body);
      else
        e.read_value(parse(body));
      ADD_FAILURE() << "read without a refusal";
    } catch (const AppError& err) {
      EXPECT_EQ(err.kind(), AppError::Kind::BadRequest);
      EXPECT_NE(err.message().find(named), std::string::npos) << err.message();
    } catch (const std::exception& other) {
      ADD_FAILURE() << "refused otherwise: " << other.what();
    }
  }
}

TEST(NumberBounds, OutOfRangeNumbersAreRefusedNamingTheField) {
  for (const auto& e : api::request_records()) {
    for (const auto& f : e.info().fields) {
      if (!f.number) continue;
      std::vector<double> values = {1e308, -1e308, 1.0000001e15};
      if (f.number_bound == NumberBound::quantity) values.push_back(1.0000001e12);
      for (double v : values) {
        // A factor of 0 or below passes the reader: the unit rule refuses it with the unit's
        // name, which the products tests show over HTTP.
        if (f.number_bound == NumberBound::factor && v <= 0) continue;
        expect_refused(e, f, v);
      }
    }
  }
}

// The bounds leave room for what the API takes: each end of a field's range reads past the bound
// (the record may still refuse the body for what else it lacks).
TEST(NumberBounds, TheEndsOfEachRangeAreAdmitted) {
  for (const auto& e : api::request_records()) {
    for (const auto& f : e.info().fields) {
      if (!f.number) continue;
      const NumberRange range = number_bound_range(f.number_bound);
      for (double v : {range.low, range.high}) {
        const std::string body = "{\"" + std::string(f.name) + "\":" + number_text(v) + "}";
        SCOPED_TRACE(std::string(e.info().name) + " " + body);
        try {
          e.read_value(parse(body));
        } catch (const AppError& err) {
          ADD_FAILURE() << err.message();
        } catch (const ReadError&) {
        }
      }
    }
  }
}

}  // namespace
}  // namespace korvani::json::testing::number_bounds_test
