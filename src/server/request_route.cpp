/*
 * Keeps borrowed pointers in a thread-local slot; scopes must end on the thread that opened them,
 * innermost first, before the strings are destroyed.
 */
#include "server/request_route.h"

#include <utility>

namespace korvani {
namespace {
thread_local RequestRouteScope::Fields t_route;
}

std::string current_request_route() {
  if (!t_route.method) return {};
  return *t_route.method + " " + *t_route.path;
}

RequestRouteScope::RequestRouteScope(const std::string& method, const std::string& path)
    : previous_(std::exchange(t_route, Fields{&method, &path})) {}

RequestRouteScope::~RequestRouteScope() { t_route = previous_; }

}  // namespace korvani
