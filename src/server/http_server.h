// Serves a Pipeline over HTTP/1.1 on one TCP address.
#pragma once

#include <memory>
#include <string>

namespace korvani {

class Pipeline;

class HttpServer {
 public:
  explicit HttpServer(std::shared_ptr<const Pipeline> pipeline);
  ~HttpServer();
  // Opens the listener; throws std::system_error with the operating system's error.
  void bind(const std::string& host, int port);
  int port() const;
  // Serves until stop(); returns false when serving failed.
  bool serve();
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace korvani
