#include "server/router.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>

#include "server/body_gate.h"
#include "server/error.h"
#include "server/logging.h"
#include "server/request_route.h"
#include "server/static_assets.h"
#include "server/text.h"

namespace korvani {

struct Router::Node {
  std::map<std::string, std::unique_ptr<Node>, std::less<>> literals;
  std::string capture_name;
  std::unique_ptr<Node> capture;
  std::vector<const Route*> methods;
  std::string allow;  // the methods as a 405 names them, built once
};

namespace {

std::vector<std::string_view> split_segments(std::string_view path) {
  std::vector<std::string_view> out;
  if (path.empty() || path.front() != '/') return out;
  path.remove_prefix(1);
  while (true) {
    auto slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

}  // namespace

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = hex_digit_value(text[i + 1]), lo = hex_digit_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

Router::Router(std::vector<Route> routes) : routes_(std::move(routes)), root_(std::make_unique<Node>()) {
  for (const auto& route : routes_) {
    auto segments = split_segments(route.pattern);
    if (segments.empty()) throw std::invalid_argument("route pattern must start with '/': " + std::string(route.pattern));
    Node* node = root_.get();
    for (auto seg : segments) {
      if (!seg.empty() && seg.front() == ':') {
        auto name = std::string(seg.substr(1));
        if (name.empty()) throw std::invalid_argument("empty capture in " + std::string(route.pattern));
        if (!node->capture) {
          node->capture = std::make_unique<Node>();
          node->capture_name = name;
        } else if (node->capture_name != name) {
          throw std::invalid_argument("conflicting capture names in " + std::string(route.pattern));
        }
        node = node->capture.get();
      } else {
        auto& child = node->literals[std::string(seg)];
        if (!child) child = std::make_unique<Node>();
        node = child.get();
      }
    }
    for (const Route* existing : node->methods) {
      if (existing->method == route.method)
        throw std::invalid_argument("route listed twice: " + std::string(route.method) + " " +
                                    std::string(route.pattern));
    }
    node->methods.push_back(&route);
  }
  // Every path's Allow text, so that matching a request builds none.
  auto build_allow = [](auto& self, Node& node) -> void {
    if (!node.methods.empty()) {
      std::vector<std::string_view> names;
      for (const Route* r : node.methods) names.push_back(r->method);
      if (std::find(names.begin(), names.end(), "GET") != names.end()) names.push_back("HEAD");
      std::sort(names.begin(), names.end());
      for (std::size_t i = 0; i < names.size(); ++i) {
        if (i) node.allow += ',';
        node.allow += names[i];
      }
    }
    for (auto& [_, child] : node.literals) self(self, *child);
    if (node.capture) self(self, *node.capture);
  };
  build_allow(build_allow, *root_);
}

Router::~Router() = default;
Router::Router(Router&&) noexcept = default;

Router::Match Router::match(std::string_view method, std::string_view raw_path) const {
  Match result;
  if (raw_path.empty() || raw_path.front() != '/') return result;

  // Captures seen on the way down: the name stays in the tree, the text in the path.
  std::vector<std::pair<const std::string*, std::string_view>> captures;
  // Depth-first over the segments of `rest` (the path after a '/'), literal before capture, so
  // that a literal route wins at its position while a path that only the capture completes
  // still reaches its route.
  auto walk = [&captures](auto& self, const Node* node, std::string_view rest, bool done) -> const Node* {
    if (done) return node->methods.empty() ? nullptr : node;
    const auto slash = rest.find('/');
    const std::string_view seg = rest.substr(0, slash);
    const bool last = slash == std::string_view::npos;
    const std::string_view next = last ? std::string_view{} : rest.substr(slash + 1);
    if (auto it = node->literals.find(seg); it != node->literals.end()) {
      if (const Node* found = self(self, it->second.get(), next, last)) return found;
    }
    if (node->capture && !seg.empty()) {
      captures.emplace_back(&node->capture_name, seg);
      if (const Node* found = self(self, node->capture.get(), next, last)) return found;
      captures.pop_back();
    }
    return nullptr;
  };
  const Node* node = walk(walk, root_.get(), raw_path.substr(1), false);
  if (!node) return result;

  result.path_found = true;
  std::string_view wanted = method == "HEAD" ? std::string_view("GET") : method;
  for (const Route* r : node->methods)
    if (r->method == wanted) result.route = r;
  result.allow = node->allow;
  result.params.reserve(captures.size());
  for (auto& [name, raw] : captures) result.params.emplace_back(*name, percent_decode(raw));
  return result;
}

namespace {

constexpr std::string_view kVary = "origin, access-control-request-method, access-control-request-headers";

void add_cors_headers(http::Response& res) {
  res.set_header("Access-Control-Allow-Origin", "*");
  res.set_header("Vary", std::string(kVary));
}

bool is_api_path(std::string_view path) { return path == "/api" || path.substr(0, 5) == "/api/"; }

}  // namespace

Pipeline::Pipeline(Router router, std::shared_ptr<const AppState> app, std::vector<Layer> layers,
                   std::vector<HeadGuard> head_guards, HeadCheck sender_check)
    : router_(std::move(router)),
      app_(std::move(app)),
      layers_(std::move(layers)),
      head_guards_(std::move(head_guards)),
      sender_check_(sender_check) {}

std::optional<http::Response> Pipeline::refuse_from_head(http::Request& req) const {
  const RequestRouteScope scope(req.method, req.path);
  auto match = router_.match(req.method, req.path);
  if (!match.route) return std::nullopt;  // answered without reading the body anyway
  std::optional<http::Response> refused;
  try {
    req.params = match.params;
    for (HeadGuard guard : head_guards_) {
      if ((refused = guard(req, *app_))) break;
    }
    const HeadCheck check = match.route->head_check ? match.route->head_check : sender_check_;
    if (!refused && check) check(req, *app_);
  } catch (const std::exception& e) {
    try {
      refused = answer_current_exception();
    } catch (...) {
      refused = handle_panic(e.what());
    }
  } catch (...) {
    refused = handle_panic("panic");
  }
  req.params.clear();  // dispatch matches again once the body is here
  if (refused) add_cors_headers(*refused);
  return refused;
}

http::Response Pipeline::run_layers(std::size_t index, http::Request& req, const BodySource& body) const {
  if (index == layers_.size()) return dispatch(req, body);
  // Two pointers: small enough for the function object to hold without an allocation.
  struct Rest {
    std::size_t index;
    const BodySource& body;
  } rest{index + 1, body};
  Next next = [this, &rest](http::Request& r) { return run_layers(rest.index, r, rest.body); };
  try {
    return layers_[index](req, *app_, next);
  } catch (...) {
    return answer_current_exception();  // a layer's refusal or internal error; crashes go on up
  }
}

http::Response Pipeline::handle(http::Request& req, const BodySource& body) const {
  // Log lines far below (the pool's) name the request they happened in.
  const RequestRouteScope route(req.method, req.path);
  try {
    // Trace: one span per request; client errors are not failures, server errors are. The
    // span's text is only built when a line is written.
    auto span = [&req] {
      return "request{method=" + req.method + " uri=" + req.path + (req.query.empty() ? "" : "?" + req.query) +
             " version=" + req.version + "}: ";
    };
    const bool tracing = log::enabled(log::kHttpTrace, log::Level::debug);
    auto started = std::chrono::steady_clock::now();
    if (tracing) log::debug(log::kHttpTrace, span() + "started processing request");

    http::Response res;
    if (req.method == "OPTIONS") {
      res.status = 200;
      res.set_header("Access-Control-Allow-Origin", "*");
      res.set_header("Access-Control-Allow-Methods", "*");
      res.set_header("Access-Control-Allow-Headers", "*");
      res.set_header("Vary", std::string(kVary));
    } else {
      res = run_layers(0, req, body);
      add_cors_headers(res);
    }

    // A 503 is the database server being away, which the answer's own WARN has already told:
    // a pause that its supervisor ends, not a failure to report twice.
    const bool failed = res.status >= 500 && res.status <= 599 && res.status != 503;
    if (!tracing && !failed) return res;
    auto ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
    char latency[32];
    std::snprintf(latency, sizeof latency, "%.3f ms", ms);
    if (tracing)
      log::debug(log::kHttpTrace, span() + "finished processing request latency=" + latency +
                                      " status=" + std::to_string(res.status));
    if (failed)
      log::error(log::kHttpTrace, span() + "response failed classification=Status code: " +
                                      std::to_string(res.status) + " latency=" + latency);
    return res;
  } catch (const std::exception& e) {
    return handle_panic(e.what());
  } catch (...) {
    return handle_panic("panic");
  }
}

http::Response Pipeline::dispatch(http::Request& req, const BodySource& body) const {
  auto match = router_.match(req.method, req.path);
  if (!match.path_found) {
    if (is_api_path(req.path)) {
      return AppError::not_found("Không tìm thấy API " + req.method + " " + req.path).into_response();
    }
    return serve_static_asset(req.path);
  }
  if (!match.route) {
    http::Response res;
    res.status = 405;
    res.set_header("Allow", match.allow);
    return res;
  }
  const Route& route = *match.route;
  // Captures are ids, keys and file names: a text that no database column can hold is
  // refused here, for every route, before any handler looks at it.
  for (const auto& [name, value] : match.params) {
    if (!is_valid_utf8(value))
      return AppError::bad_request("Tham số đường dẫn `" + name + "` không hợp lệ: không phải văn bản UTF-8")
          .into_response();
    if (value.find('\0') != std::string::npos)
      return AppError::bad_request("Tham số đường dẫn `" + name + "` không hợp lệ: chứa ký tự U+0000")
          .into_response();
  }
  req.params = std::move(match.params);
  req.body_limit = route.body_limit;
  // A large body read as one text comes into memory, and is parsed, only with a place at the
  // gate; it lets go of its bytes with the place, whatever the connection does next.
  const bool large =
      route.body == BodyKind::Json && body.arrived > kLargeBodyBytes && body.arrived <= route.body_limit;
  const std::optional<LargeBodyGate::Place> place = large ? large_body_gate().enter() : std::nullopt;
  struct LetGo {
    http::Request& req;
    bool large;
    ~LetGo() {
      if (large) std::string().swap(req.body);
    }
  } let_go{req, large};
  std::string error;
  BodyRead read = BodyRead::Ok;
  try {
    if (large && !place) throw http::Rejection(503, std::string(kBodyBusyText));
    if (body.read) read = body.read(route.body_limit, req, error);
  } catch (const http::Rejection& refused) {
    auto res = http::Response::text(refused.status, refused.text);
    if (refused.status == 503) res.set_header("Retry-After", "1");
    return res;
  } catch (...) {
    return answer_current_exception();  // a write that waited too long in its lane, answered as a handler's error
  }
  switch (read) {
    case BodyRead::Ok: break;
    case BodyRead::TooLarge:
      if (route.body != BodyKind::Multipart)
        return http::Response::text(413, "Failed to buffer the request body: length limit exceeded");
      req.body_over_limit = true;
      break;
    case BodyRead::Failed:
      if (route.body != BodyKind::Multipart) return http::Response::text(400, "Failed to buffer the request body: " + error);
      req.body_error = error;  // an upload answers a broken form itself, after its own checks
      break;
  }
  try {
    return route.handler(req, *app_);
  } catch (...) {
    return answer_current_exception();  // programming faults go on up to the crash layer
  }
}

}  // namespace korvani
