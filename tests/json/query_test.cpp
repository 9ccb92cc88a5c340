// Query strings read into query records.
#include <gtest/gtest.h>

#include "json/support.h"
#include "server/json/records.h"

namespace korvani::json::testing::query_test {
namespace {

using api::AuditLogQuery;

// Each field is optional, so a query with no keys at all reads with every member left empty. One
// integer, one text and one boolean show how each kind is taken from query text.
struct FlagQuery {
  std::optional<std::int64_t> page;
  std::optional<std::string> search;
  std::optional<bool> is_active;
  static constexpr auto fields =
      json::fields("FlagQuery", json::opt("page", &FlagQuery::page), json::opt("search", &FlagQuery::search),
                   json::opt("is_active", &FlagQuery::is_active));
};

// The zeros are only initial values, not defaults: a query without `from` or `top` is refused.
// `top` is 32 bits wide, so it overflows at values that `page` in FlagQuery would hold.
struct ReportQuery {
  std::int64_t from = 0;
  std::int32_t top = 0;
  std::optional<std::string> group;
  static constexpr auto fields = json::fields("ReportQuery", json::req("from", &ReportQuery::from),
                                              json::req("top", &ReportQuery::top), json::opt("group", &ReportQuery::group));
};

// Gives "" when the query was read and otherwise the refusal's text with the fixed prefix cut off,
// so that the tables hold only the part that varies. `out` is written on success alone and keeps
// its old content after a refusal. The status and prefix are checked here for each refusal.
template <class R>
std::string query_error(const std::string& q, R* out = nullptr) {
  try {
    R r = read_query<R>(q);
    if (out) *out = std::move(r);
    return "";
  } catch (const http::Rejection& r) {
    EXPECT_EQ(r.status, 400);
    const std::string prefix = "Failed to deserialize query string: ";
    EXPECT_EQ(r.text.substr(0, prefix.size()), prefix);
    return r.text.substr(prefix.size());
  }
}

TEST(QueryString, Values) {
  struct Case {
    const char* query;
    std::optional<std::int64_t> page;
    std::optional<std::string> search;
    std::optional<bool> is_active;
  };
  // U+FFFD in UTF-8. A decoded byte run that is not valid UTF-8 is replaced, not refused:
  // `%E1%BAx` is a cut-off three-byte character, which yields one replacement and keeps the `x`.
  const char* const fffd = "\xEF\xBF\xBD";
  // Splitting comes before decoding, and decoding before the number is read: `%2B2` becomes `+2`
  // and reads as 2. Names are decoded too (`p%61ge`), but they are matched by case, so `Page` is
  // an unknown key and is ignored, as is a repeated unknown key.
  const Case cases[] = {
      {"", {}, {}, {}},
      {"page=2&search=x", 2, "x", {}},
      {"&&page=2&", 2, {}, {}},
      {"search=", {}, "", {}},
      {"search", {}, "", {}},
      {"page=%2B2", 2, {}, {}},
      {"page=-1", -1, {}, {}},
      {"page=007", 7, {}, {}},
      {"page=-9223372036854775808", INT64_MIN, {}, {}},
      {"is_active=true", {}, {}, true},
      {"is_active=false", {}, {}, false},
      {"foo=1&foo=2&Page=3", {}, {}, {}},
      {"p%61ge=3", 3, {}, {}},
      {"search=a+b", {}, "a b", {}},
      {"search=a%2Bb", {}, "a+b", {}},
      {"search=a=b", {}, "a=b", {}},
      {"search=100%", {}, "100%", {}},
      {"search=%zz%4", {}, "%zz%4", {}},
      {"search=%E1%BA%A1", {}, "\xE1\xBA\xA1", {}},
      {"search=%FF", {}, fffd, {}},
      {"search=%E1%BAx", {}, std::string(fffd) + "x", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    FlagQuery q;
    // A fresh record per case keeps an earlier value from hiding a missing one.
    ASSERT_EQ(query_error<FlagQuery>(c.query, &q), "");
    EXPECT_EQ(q.page, c.page);
    // Comparing the optionals themselves tells `search=` (an empty text) from an absent key (no
    // text).
    EXPECT_EQ(q.search, c.search);
    EXPECT_EQ(q.is_active, c.is_active);
  }
}

TEST(QueryString, Refusals) {
  struct Case {
    const char* query;
    const char* error;
  };
  // Pairs are read from left to right and the first error wins. In `page=1&page=x` the repeat is
  // noticed before `x` is read, while in `page=x&page=1` the bad digit comes first. Likewise the
  // twenty nines overflow before the trailing `x` is reached. A raw `+` is a space, hence the
  // refusal of `page=+2`.
  const Case cases[] = {
      {"page=", "cannot parse integer from empty string"},
      {"page", "cannot parse integer from empty string"},
      {"page=abc", "invalid digit found in string"},
      {"page=1.5", "invalid digit found in string"},
      {"page=1e3", "invalid digit found in string"},
      {"page=%202", "invalid digit found in string"},
      {"page=+2", "invalid digit found in string"},
      {"page=-", "invalid digit found in string"},
      {"page=%2B", "invalid digit found in string"},
      {"page=1%2C000", "invalid digit found in string"},
      {"page=99999999999999999999", "number too large to fit in target type"},
      {"page=9223372036854775808", "number too large to fit in target type"},
      {"page=-99999999999999999999", "number too small to fit in target type"},
      {"page=99999999999999999999x", "number too large to fit in target type"},
      {"is_active=1", "provided string was not `true` or `false`"},
      {"is_active=True", "provided string was not `true` or `false`"},
      {"is_active=", "provided string was not `true` or `false`"},
      {"page=1&page=2", "duplicate field `page`"},
      {"page=1&page=x", "duplicate field `page`"},
      {"page=x&page=1", "invalid digit found in string"},
      {"search=a&search=b", "duplicate field `search`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(query_error<FlagQuery>(c.query), c.error);
  }
}

TEST(QueryString, RequiredKeysAndNarrowIntegers) {
  struct Case {
    const char* query;
    const char* error;
  };
  // Absent keys are reported in declaration order once all pairs are read: `group=g` lacks both
  // required keys and names `from`.
  const Case cases[] = {
      {"from=1&top=10", ""},
      {"top=10", "missing field `from`"},
      {"group=g", "missing field `from`"},
      {"from=1&from=2", "duplicate field `from`"},  // repeats are refused before absent keys
      {"from=1&top=2147483648", "number too large to fit in target type"},
      {"from=1&top=-2147483649", "number too small to fit in target type"},
      {"from=1&top=-2147483648", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(query_error<ReportQuery>(c.query), c.error);
  }
}

TEST(QueryString, AuditLogQueryFromTheRequest) {
  http::Request req;
  req.query = "from=100&to=200&user_id=u1&entity_type=sale&action=update&search=BH&page=2&limit=50&x=1";
  AuditLogQuery q = read_query<AuditLogQuery>(req);
  EXPECT_EQ(q.from, 100);
  EXPECT_EQ(q.to, 200);
  EXPECT_EQ(q.user_id, "u1");
  EXPECT_EQ(q.entity_type, "sale");
  EXPECT_EQ(q.action, "update");
  EXPECT_EQ(q.search, "BH");
  EXPECT_EQ(q.page, 2);
  EXPECT_EQ(q.limit, 50);

  // The same request is read again, so nothing of the first query may remain in the second record.
  req.query = "";
  AuditLogQuery none = read_query<AuditLogQuery>(req);
  EXPECT_FALSE(none.from || none.to || none.user_id || none.page || none.limit || none.search);

  req.query = "limit=ten";
  try {
    read_query<AuditLogQuery>(req);
    FAIL();
  } catch (const http::Rejection& r) {
    EXPECT_EQ(r.status, 400);
    // Compared whole, prefix included, since this reading does not go through query_error.
    EXPECT_EQ(r.text, "Failed to deserialize query string: invalid digit found in string");
  }
}

}  // namespace
}  // namespace korvani::json::testing::query_test
