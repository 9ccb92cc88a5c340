/*
 * Starts the shop server in a fixed order: the database first, then the login state and audit
 * clean-up that need its pool, then the shared AppState, the request pipeline and last the bound
 * port. Server holds what must stay alive, and start() hands it out only once the port is bound. A
 * step that throws ends the start, and the half-built Server is released on the way out. Requests
 * are served only when the caller goes on to serve(), as start_server does.
 */
#include "server/server.h"

#include <charconv>
#include <cstdint>
#include <system_error>

#include "server/access/authenticate.h"
#include "server/access/passwords.h"
#include "server/access/permission_layer.h"
#include "server/app_state.h"
#include "server/audit/audit_layer.h"
#include "server/audit/audit_store.h"
#include "server/auth_service.h"
#include "server/backup/backup_tasks.h"
#include "server/boot_progress.h"
#include "server/db/data_dir.h"
#include "server/db/embedded_server.h"
#include "server/db/pool.h"
#include "server/db/supervisor.h"
#include "server/error.h"
#include "server/http_server.h"
#include "server/logging.h"
#include "server/relay_mark.h"
#include "server/restore/media.h"
#include "server/restore/own_server.h"
#include "server/router.h"
#include "server/routes.h"
#include "server/stock/inbound_cost.h"
#include "server/stock/scope_switch.h"
#include "server/write_gate.h"

namespace korvani {
namespace {

struct Address {
  std::string host;
  int port = 0;
};

Address parse_address(const std::string& text) {
  auto colon = text.rfind(':');
  Address a;
  if (colon == std::string::npos || colon == 0) throw Error("invalid socket address syntax: " + text);
  a.host = text.substr(0, colon);
  auto digits = std::string_view(text).substr(colon + 1);
  // from_chars stops at the first character that is no digit, so the end pointer must be checked
  // too: "80x" parses as 80 but is refused. An empty port gives an error code, and a minus sign is
  // accepted, hence the range check.
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), a.port);
  if (ec != std::errc() || p != digits.data() + digits.size() || a.port < 0 || a.port > 65535)
    throw Error("invalid socket address syntax: " + text);
  return a;
}

}  // namespace

std::unique_ptr<Server> Server::start(const ServerOptions& options) {
  std::unique_ptr<Server> server(new Server());
  set_boot_progress(3, "Chuẩn bị máy chủ…");
  db::DatabaseHooks hooks;
  hooks.remove_restore_leftovers = restore::remove_leftover_scratch_servers;
  hooks.clean_leftovers = backup::clean_backup_leftovers;
  hooks.finish_interrupted = [](db::Pool& pool) { restore::finish_restore_media(pool, db::data_dir()); };
  hooks.on_ready = backup::start_auto_backup_task;
  hooks.migration_rules.infer_fee_in_cost = stock::infer_fee_in_cost;
  hooks.migration_rules.hash_password = [](std::string_view password) { return access::hash_password(password); };
  hooks.migration_rules.switch_cost_scope = [](db::Pool& pool, std::string_view text, std::int64_t now) {
    try {
      stock::switch_cost_scope(pool, text, now);
    } catch (const AppError& e) {
      // Joins the texts of the error chain from first to last: links "a" and "b" give "a: b".
      // Without an internal error the reason stays empty.
      std::string why;
      if (e.internal_error())
        for (const auto& link : e.internal_error()->links()) why += (why.empty() ? "" : ": ") + link.text;
      log::warn(log::kDb, "Đổi phạm vi giá vốn theo bản lưu cài đặt lỗi, giữ phạm vi cũ: " + why);
      // Logging does not swallow the failure; the same AppError goes on to the caller.
      throw;
    }
  };
  auto database = db::start_database(hooks);
  // Stored before the later steps that can throw, so the Server already shares ownership of the
  // supervisor if one of them does.
  server->supervisor_ = database.supervisor;
  log::info(log::kServer, "PostgreSQL running on port " + std::to_string(database.port));

  set_boot_progress(85, "Chuẩn bị đăng nhập…");
  auto auth = AuthService::load_or_create(*database.pool);
  audit::purge_old_audit_logs(*database.pool);

  set_boot_progress(95, "Khởi động dịch vụ…");
  relay_mark();  // this run's mark for the tunnel's forwarded requests, made before any request
  auto app = std::make_shared<AppState>();
  app->pool = database.pool;
  app->auth = auth;
  // A restore brings the database to the current shape with the very run of this start.
  app->migration_rules = std::make_shared<const db::MigrationRules>(hooks.migration_rules);
  server->app_ = app;
  auto pipeline = std::make_shared<const Pipeline>(Router(all_routes()), app,
                                                   std::vector<Layer>{write_gate_layer, access::permission_middleware, audit::audit_middleware},
                                                   std::vector<HeadGuard>{access::permission_refusal},
                                                   access::require_signed_in_sender);

  auto address = parse_address(options.listen);
  log::info(log::kServer, "API server listening on http://" + options.listen);
  HttpLimits limits;
  limits.staging_dir = db::data_dir().string();  // large uploads are staged on the shop's own disk
  server->http_ = std::make_unique<HttpServer>(pipeline, limits);
  try {
    server->http_->bind(address.host, address.port);
    // Read back after bind, because a listen port of 0 lets the system choose. server->app_ points
    // to the same object, so app() shows the real port as well.
    app->listen_port = server->http_->port();
  } catch (const std::system_error& e) {
    throw Error(std::string(e.what()) + " (os error " + std::to_string(e.code().value()) + ")");
  }
  set_boot_progress(100, "Sẵn sàng");
  return server;
}

// Defaulted here because deleting http_ needs the complete HttpServer type, which the header only
// declares. Members go in reverse order: the listener, the app state, then the supervisor.
Server::~Server() = default;

bool Server::serve() { return http_->serve(); }
void Server::stop() { http_->stop(); }
int Server::port() const { return http_->port(); }

void start_server(const ServerOptions& options) {
  // The server lives in this local, so the listener and its share of the supervisor are released
  // when the function leaves, normally or by the throw.
  auto server = Server::start(options);
  if (!server->serve()) throw Error("HTTP server stopped serving");
}

}  // namespace korvani
