/*
 * Checks the router's path matching and percent decoding. One table of overlapping literal and
 * captured routes is queried with many requests, and each answer is compared by whether the path
 * exists, the pattern chosen, the captured values and the allowed methods. Further tests cover
 * tables the constructor refuses and escapes that cannot be decoded.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "server/router.h"

namespace korvani::router_test {
namespace {

http::Response nothing(const http::Request&, const AppState&) { return {}; }

// Pairs such as customers/import and customers/:id, or products/:id/image and
// products/images/:filename, can fit the same path, which gives the literal-first rule something
// to decide.
std::vector<Route> fixture_routes() {
  return {
      {"GET", "/api/customers/:id", nothing},      {"PUT", "/api/customers/:id", nothing},
      {"DELETE", "/api/customers/:id", nothing},   {"POST", "/api/customers/import", nothing},
      {"GET", "/api/accounts/negative-cash", nothing}, {"GET", "/api/accounts/:id", nothing},
      {"POST", "/api/products/:id/image", nothing}, {"GET", "/api/products/images/:filename", nothing},
      {"DELETE", "/api/products/:id/units/:unit_id", nothing}, {"GET", "/api/sales/customer-info/:id", nothing},
      {"POST", "/api/sales/:id/confirm-warehouse", nothing}, {"GET", "/api/sales", nothing},
      {"POST", "/api/sales", nothing},
  };
}

// The literal wins before the method is considered: GET /api/customers/import finds only the POST
// route and does not fall back to :id. Captures are decoded after the path is split, so a%20b%2Fc
// stays one segment and becomes "a b/c".
TEST(RouterMatch, LiteralSegmentsWinOverCapturesAndCapturesAreDecoded) {
  Router router(fixture_routes());
  struct Case {
    std::string method, path;
    std::string pattern;  // empty: no route for the method
    bool path_found;
    std::vector<std::pair<std::string, std::string>> params;
    // Sorted and comma-joined, with HEAD added wherever GET exists. It is filled on a successful
    // match too, and empty when the path is unknown.
    std::string allow;
  };
  const Case cases[] = {
      {"GET", "/api/customers/abc", "/api/customers/:id", true, {{"id", "abc"}}, "DELETE,GET,HEAD,PUT"},
      {"GET", "/api/customers/import", "", true, {}, "POST"},
      {"GET", "/api/accounts/negative-cash", "/api/accounts/negative-cash", true, {}, "GET,HEAD"},
      {"GET", "/api/accounts/a%20b%2Fc", "/api/accounts/:id", true, {{"id", "a b/c"}}, "GET,HEAD"},
      {"POST", "/api/products/images/image", "", true, {}, "GET,HEAD"},
      {"DELETE", "/api/products/abc/units/xyz", "/api/products/:id/units/:unit_id", true,
       {{"id", "abc"}, {"unit_id", "xyz"}}, "DELETE"},
      {"GET", "/api/sales/customer-info/abc", "/api/sales/customer-info/:id", true, {{"id", "abc"}}, "GET,HEAD"},
      {"POST", "/api/sales/abc/confirm-warehouse", "/api/sales/:id/confirm-warehouse", true, {{"id", "abc"}}, "POST"},
      {"HEAD", "/api/sales", "/api/sales", true, {}, "GET,HEAD,POST"},
      {"PATCH", "/api/sales", "", true, {}, "GET,HEAD,POST"},
      {"GET", "/api/sales/", "", false, {}, ""},
      {"GET", "/api/customers//", "", false, {}, ""},
      {"GET", "api/sales", "", false, {}, ""},
      {"GET", "/API/sales", "", false, {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    auto m = router.match(c.method, c.path);
    EXPECT_EQ(m.path_found, c.path_found);
    EXPECT_EQ(m.route ? std::string(m.route->pattern) : std::string(), c.pattern);
    if (m.route) {
      EXPECT_EQ(m.params, c.params);
    }
    EXPECT_EQ(m.allow, c.allow);
  }
}

TEST(RouterMatch, MalformedTablesAreRefused) {
  EXPECT_THROW(Router({{"GET", "/a", nothing}, {"GET", "/a", nothing}}), std::invalid_argument);
  // The two routes differ in method but name the same capture differently, which is refused just
  // like an exact duplicate.
  EXPECT_THROW(Router({{"GET", "/a/:id", nothing}, {"PUT", "/a/:key", nothing}}), std::invalid_argument);
  EXPECT_THROW(Router({{"GET", "a", nothing}}), std::invalid_argument);
}

TEST(PercentDecode, InvalidEscapesStayAsTheyAre) {
  // %41 becomes A, while %2x and the final lone % lack two hex digits and pass through.
  EXPECT_EQ(percent_decode("a%41%2x%"), "aA%2x%");
  EXPECT_EQ(percent_decode("%e1%BA%A1"), "\xe1\xba\xa1");
  EXPECT_EQ(percent_decode("a+b"), "a+b");
}

}  // namespace
}  // namespace korvani::router_test
