/*
 * Serves the web UI from the table of files built into the program. serve_static_asset cleans the
 * request path and asks find_embedded_asset, which searches the sorted table and sets the type and
 * caching headers. A path that names no file gets index.html instead, and 404 is left for a table
 * without that page.
 */
#include "server/static_assets.h"

#include <algorithm>
#include <cctype>
#include <string>

namespace korvani {
namespace {

struct MediaType {
  std::string_view extension;
  std::string_view type;
};

// The extensions a web build produces; anything else is served as raw bytes.
constexpr MediaType kMediaTypes[] = {
    {"css", "text/css"},          {"gif", "image/gif"},         {"htm", "text/html"},
    {"html", "text/html"},        {"ico", "image/x-icon"},      {"jpeg", "image/jpeg"},
    {"jpg", "image/jpeg"},        {"js", "text/javascript"},    {"json", "application/json"},
    {"map", "application/json"},  {"mjs", "text/javascript"},   {"png", "image/png"},
    {"svg", "image/svg+xml"},     {"ttf", "font/ttf"},          {"txt", "text/plain"},
    {"wasm", "application/wasm"}, {"webmanifest", "application/manifest+json"},
    {"webp", "image/webp"},       {"woff", "application/font-woff"}, {"woff2", "font/woff2"},
};

// Looks only at the last path segment, so the dot in "v1.2/readme" does not count as an extension.
// "app.min.JS" gives "js" and so text/javascript.
std::string_view media_type_for(std::string_view path) {
  auto slash = path.rfind('/');
  auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  std::string ext(name.substr(dot + 1));
  // The unsigned char parameter matters: std::tolower is undefined for the negative values a plain
  // char can hold.
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  for (const auto& m : kMediaTypes) {
    if (m.extension == ext) return m.type;
  }
  return "application/octet-stream";
}

}  // namespace

std::optional<http::Response> find_embedded_asset(std::string_view path) {
  std::string wanted(path);
  std::replace(wanted.begin(), wanted.end(), '\\', '/');
  auto files = embedded_files();
  // lower_bound gives the first entry not below the wanted path, which may be a different file, so
  // equality is tested afterwards. The search relies on the table being in byte order.
  auto it = std::lower_bound(files.begin(), files.end(), wanted,
                             [](const EmbeddedFile& f, const std::string& p) { return f.path < p; });
  if (it == files.end() || it->path != wanted) return std::nullopt;

  http::Response res;
  res.status = 200;
  res.headers.emplace_back("Content-Type", std::string(media_type_for(path)));
  // Files under assets/ are named by their content, so they never change under a name.
  res.headers.emplace_back("Cache-Control", path.substr(0, 7) == "assets/"
                                                ? "public, max-age=31536000, immutable"
                                                : "no-cache");
  res.static_body = it->content;
  return res;
}

http::Response serve_static_asset(std::string_view raw_path) {
  // Both an empty path and "/" end up empty after the slashes are removed, and so go straight to
  // index.html.
  auto path = raw_path.empty() ? std::string_view("/") : raw_path;
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  if (!path.empty()) {
    if (auto hit = find_embedded_asset(path)) return std::move(*hit);
  }
  // A path such as "/orders/5" that matches no embedded file gets the page with status 200, not a
  // redirect or an error.
  if (auto index = find_embedded_asset("index.html")) {
    index->set_header("Content-Type", "text/html");
    index->set_header("Cache-Control", "no-cache");
    return std::move(*index);
  }
  http::Response res;
  res.status = 404;
  res.body = "404 Not Found";
  return res;
}

// A fixed text that reads no database or app state, so it shows only that the process answers
// requests.
http::Response health_check() { return http::Response::json(200, R"({"status":"ok","version":"0.1.0"})"); }

}  // namespace korvani
