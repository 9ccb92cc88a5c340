// The server start-up task: database, token secret, router, listener, serving.
#pragma once

#include <memory>
#include <string>

namespace korvani {

struct AppState;
class HttpServer;
namespace db {
class ServerSupervisor;
}

struct ServerOptions {
  std::string listen = "0.0.0.0:44000";  // host:port; port 0 picks a free one (tests)
};

// A server that has passed every start-up step and holds its listener.
class Server {
 public:
  // Runs the start-up steps in order, publishing the boot progress; throws korvani::Error.
  static std::unique_ptr<Server> start(const ServerOptions& options = {});
  ~Server();

  // Serves until stop(); false when serving failed.
  bool serve();
  void stop();
  int port() const;
  const AppState& app() const { return *app_; }

 private:
  Server() = default;
  std::shared_ptr<db::ServerSupervisor> supervisor_;  // outlives the listener and the handlers
  std::shared_ptr<const AppState> app_;
  std::unique_ptr<HttpServer> http_;
};

// start() then serve(), for the program entries; throws korvani::Error on any failure.
void start_server(const ServerOptions& options = {});

}  // namespace korvani
