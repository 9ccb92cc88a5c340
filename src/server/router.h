// The route table as data, path matching, and the road every request takes through the layers.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/http.h"

namespace korvani {

struct AppState;

using Handler = http::Response (*)(const http::Request&, const AppState&);

// A route's body is either read whole by the router (over the limit: 413 before the
// handler runs) or is a multipart upload, whose handler answers an over-long body itself.
enum class BodyKind { Json, Multipart };


// The handler's own refusal of its caller, judged from the request's head alone (its token,
// path and query): throws the AppError the handler would. A body larger than
// kUnjudgedBodyLimit is read only once it passed (a route without one of its own has the
// pipeline's sender check).
using HeadCheck = void (*)(const http::Request&, const AppState&);

struct Route {
  std::string_view method;   // GET, POST, PUT or DELETE
  std::string_view pattern;  // "/api/customers/:id"
  Handler handler;
  std::size_t body_limit = kDefaultBodyLimit;
  BodyKind body = BodyKind::Json;
  HeadCheck head_check = nullptr;
};

class Router {
 public:
  // Throws std::invalid_argument for a malformed pattern or a route listed twice.
  explicit Router(std::vector<Route> routes);
  ~Router();
  Router(Router&&) noexcept;

  struct Match {
    const Route* route = nullptr;             // the route for the method, HEAD served by GET
    bool path_found = false;                  // some route has this path
    std::string allow;                        // the path's methods, for 405: "GET, HEAD, POST"
    std::vector<std::pair<std::string, std::string>> params;  // percent-decoded captures
  };
  // Matches the raw (not percent-decoded) path: literal segments win over captures.
  Match match(std::string_view method, std::string_view raw_path) const;
  const std::vector<Route>& routes() const { return routes_; }

 private:
  struct Node;
  std::vector<Route> routes_;
  std::unique_ptr<Node> root_;
};

// What the connection layer supplies to read a request body lazily, within a limit.
enum class BodyRead { Ok, TooLarge, Failed };
struct BodySource {
  // Fills the request's body (or its form parts), stopping once more than `limit` bytes arrived.
  // A body that cannot be handed over at all (no memory for it now, its file unreadable)
  // throws http::Rejection, answered as it says (a 503 with Retry-After).
  std::function<BodyRead(std::size_t limit, http::Request& req, std::string& error)> read;
  // The body's bytes that arrived, kept or not: tells a large body before it is read.
  std::size_t arrived = 0;
};

// A request layer between CORS and dispatch: answers by itself or calls `next` once.
using Next = std::function<http::Response(http::Request&)>;
using Layer = http::Response (*)(http::Request& req, const AppState& app, const Next& next);
// A layer's own refusal judged from the head alone, as the layer itself would answer: the
// answer, or nothing when the layer lets the request through. May throw AppError instead.
using HeadGuard = std::optional<http::Response> (*)(http::Request& req, const AppState& app);

// Answers one request: crash containment, trace, CORS, the given layers (outermost first),
// then dispatch to the route or the embedded web UI.
class Pipeline {
 public:
  // `sender_check` judges the sender of a route that has no head check of its own.
  Pipeline(Router router, std::shared_ptr<const AppState> app, std::vector<Layer> layers = {},
           std::vector<HeadGuard> head_guards = {}, HeadCheck sender_check = nullptr);
  http::Response handle(http::Request& req, const BodySource& body) const;
  // For a request whose body may pass kUnjudgedBodyLimit, before more of it is read: the answer
  // that refuses its sender (the head guards', then its route's head check or the pipeline's
  // sender check), or nothing when the body may come. Blocks on the database: runs on a
  // worker. Every transport that hands this pipeline a request (a connection, the tunnel's
  // relayed messages) judges large bodies through this one call.
  std::optional<http::Response> refuse_from_head(http::Request& req) const;
  const Router& router() const { return router_; }

 private:
  http::Response dispatch(http::Request& req, const BodySource& body) const;
  http::Response run_layers(std::size_t index, http::Request& req, const BodySource& body) const;
  Router router_;
  std::shared_ptr<const AppState> app_;
  std::vector<Layer> layers_;
  std::vector<HeadGuard> head_guards_;
  HeadCheck sender_check_ = nullptr;
};

std::string percent_decode(std::string_view text);

}  // namespace korvani
