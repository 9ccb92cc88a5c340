/*
 * Renders the route table as one Markdown text, with a row for each route and a count at the end.
 * route_list_markdown sorts pointers to the routes, then builds each row with right_text, which
 * asks the permission layer, and size_text, which words the body limit. Nothing here keeps state
 * or writes output; the caller prints the string.
 */
#include "route_list.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <string_view>
#include <tuple>

#include "server/access/permission_layer.h"

namespace korvani {
namespace {

// A method outside the list ranks 4, the end position, and so sorts after DELETE on the same path.
int method_rank(std::string_view method) {
  constexpr std::array<std::string_view, 4> kOrder{"GET", "POST", "PUT", "DELETE"};
  const auto it = std::find(kOrder.begin(), kOrder.end(), method);
  return static_cast<int>(it - kOrder.begin());
}

// 2 MiB, 64 KiB, or the bytes when neither divides.
std::string size_text(std::size_t bytes) {
  constexpr std::size_t kKiB = 1024;
  // The larger unit is tried first, and only exact multiples use it: 1572864 bytes is not a whole
  // number of MiB and becomes "1536 KiB", while 1500 stays "1500 bytes".
  if (bytes % (kKiB * kKiB) == 0) return std::to_string(bytes / (kKiB * kKiB)) + " MiB";
  if (bytes % kKiB == 0) return std::to_string(bytes / kKiB) + " KiB";
  return std::to_string(bytes) + " bytes";
}

// The permission layer judges the request's path; a pattern's captures are single segments, and
// no rule looks into one, so the pattern is judged as any path it matches would be.
std::string right_text(const Route& route) {
  // The feature comes first because the right is looked up within it; a route without a feature
  // gets a dash and no second lookup.
  const auto feature = access::feature_for_request(route.method, route.pattern);
  if (!feature) return "—";
  const auto right = access::right_for_request(route.method, route.pattern, *feature);
  return "`" + std::string(*feature) + "`: `" + std::string(right.column) + "`";
}

}  // namespace

std::string route_list_markdown(const std::vector<Route>& routes) {
  // Pointers spare copying the routes and leave the caller's order alone; they hold only while the
  // caller's vector is unchanged.
  std::vector<const Route*> sorted;
  sorted.reserve(routes.size());
  for (const auto& r : routes) sorted.push_back(&r);
  std::sort(sorted.begin(), sorted.end(), [](const Route* a, const Route* b) {
    return std::tuple(a->pattern, method_rank(a->method)) < std::tuple(b->pattern, method_rank(b->method));
  });
  // This text is part of the compared document, so changing a word here means regenerating
  // docs/routes.md as well.
  std::string out =
      "# The API's routes\n"
      "\n"
      "Generated from the route table by `korvani-server --routes`; the test `route_list` fails when\n"
      "this file and the table differ. Regenerate it with\n"
      "`./build/korvani-server --routes > docs/routes.md`.\n"
      "\n"
      "- Right: the feature and the right of the role's permission row that a caller needs for the\n"
      "  route (`allowed` to view or use, `can_add`, `can_edit`, `can_delete`); the roles owner and\n"
      "  admin hold every right. \"—\": the permission layer asks for none, and the handler's own\n"
      "  check decides (most need a signed-in caller; signing in, the first owner's registration and\n"
      "  the health check need none, and some routes are for owner and admin alone).\n"
      "- HEAD is answered by the GET route of a path; OPTIONS by the CORS layer.\n"
      "- Body limit: past it the request is answered 413 before the handler runs (a multipart\n"
      "  upload's handler answers it itself).\n"
      "\n"
      "| Method | Path | Right | Body limit |\n"
      "|---|---|---|---|\n";
  for (const Route* r : sorted) {
    std::string limit = size_text(r->body_limit);
    if (r->body == BodyKind::Multipart) limit += ", multipart form";
    out += "| " + std::string(r->method) + " | `" + std::string(r->pattern) + "` | " + right_text(*r) + " | " + limit +
           " |\n";
  }
  out += "\n" + std::to_string(routes.size()) + " routes.\n";
  return out;
}

}  // namespace korvani
