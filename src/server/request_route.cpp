#include "server/request_route.h"

#include <utility>

namespace korvani {
namespace {
thread_local std::string t_route;
}

const std::string& current_request_route() { return t_route; }

RequestRouteScope::RequestRouteScope(std::string_view method, std::string_view path) : previous_(std::move(t_route)) {
  t_route.clear();
  t_route.reserve(method.size() + 1 + path.size());
  t_route.append(method).append(" ").append(path);
}

RequestRouteScope::~RequestRouteScope() { t_route = std::move(previous_); }

}  // namespace korvani
