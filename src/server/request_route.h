// The request a thread is serving, as "METHOD /path", for log lines written far below the
// router (the pool names the request that misused it). Empty outside a request.
#pragma once

#include <string>

namespace korvani {

std::string current_request_route();

// Sets the thread's current request for its lifetime; the previous one comes back after it.
// It keeps the request's own fields, read only when a line is written, so serving a request
// costs no copy of them.
class RequestRouteScope {
 public:
  RequestRouteScope(const std::string& method, const std::string& path);
  ~RequestRouteScope();
  RequestRouteScope(const RequestRouteScope&) = delete;
  RequestRouteScope& operator=(const RequestRouteScope&) = delete;

  struct Fields {
    const std::string* method = nullptr;
    const std::string* path = nullptr;
  };

 private:
  Fields previous_;
};

}  // namespace korvani
