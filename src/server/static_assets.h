// The web UI's files, compiled into the program, and the answers that serve them.
#pragma once

#include <optional>
#include <span>
#include <string_view>

#include "server/http.h"

namespace korvani {

struct EmbeddedFile { std::string_view path; std::string_view content; };
std::span<const EmbeddedFile> embedded_files();   // sorted by path, byte order

// The answer for one embedded file (relative path, "/" separators), or nothing.
std::optional<http::Response> find_embedded_asset(std::string_view path);
// The fallback for every request no route takes: the named file, else index.html.
http::Response serve_static_asset(std::string_view raw_path);
// GET /api/health.
http::Response health_check();

}  // namespace korvani
