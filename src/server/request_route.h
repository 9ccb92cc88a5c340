// The request a thread is serving, as "METHOD /path", for log lines written far below the
// router (the pool names the request that misused it). Empty outside a request.
#pragma once

#include <string>
#include <string_view>

namespace korvani {

const std::string& current_request_route();

// Sets the thread's current request for its lifetime; the previous one comes back after it.
class RequestRouteScope {
 public:
  RequestRouteScope(std::string_view method, std::string_view path);
  ~RequestRouteScope();
  RequestRouteScope(const RequestRouteScope&) = delete;
  RequestRouteScope& operator=(const RequestRouteScope&) = delete;

 private:
  std::string previous_;
};

}  // namespace korvani
