#include "server/tunnel/forward.h"

#include <charconv>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <httplib.h>

#include "server/logging.h"
#include "server/relay_mark.h"
#include "server/tunnel/tunnel_log.h"

namespace korvani::tunnel {

struct LocalClient::Connection {
  explicit Connection(int port) : client("127.0.0.1", port) {
    client.set_keep_alive(true);
    client.set_url_encode(false);   // the relay's target goes out byte for byte
    client.set_decompress(false);   // the body reaches the relay as the server sent it
    client.set_follow_location(false);
    // The local server is ours and answers in its own time; these only keep a dead
    // connection from holding a thread for ever (poll() takes its limit as an int of ms).
    constexpr auto kPatience = std::chrono::hours(24);
    client.set_connection_timeout(kPatience);
    client.set_read_timeout(kPatience);
    client.set_write_timeout(kPatience);
  }
  httplib::Client client;
};

LocalClient::LocalClient(int port) : port_(port) {}
LocalClient::~LocalClient() = default;

std::unique_ptr<LocalClient::Connection> LocalClient::take() {
  {
    std::lock_guard lock(mutex_);
    if (!idle_.empty()) {
      auto connection = std::move(idle_.back());
      idle_.pop_back();
      return connection;
    }
  }
  return std::make_unique<Connection>(port_);
}

void LocalClient::give_back(std::unique_ptr<Connection> connection) {
  std::lock_guard lock(mutex_);
  idle_.push_back(std::move(connection));
}

namespace {

constexpr int kMaxRedirects = 10;
// A stated length above this is not trusted for one allocation up front.
constexpr std::uint64_t kMaxReservedBody = 1ull << 30;

bool is_token_char(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

bool valid_field_name(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name)
    if (!is_token_char(c)) return false;
  return true;
}

// Field values may hold visible characters, spaces, tabs and bytes above 0x7F; never a
// control character, so no line break can smuggle in a field of its own.
bool valid_field_value(std::string_view value) {
  for (unsigned char c : value)
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  return true;
}

// The request target is sent as it came: it must be in origin form and hold nothing that
// would end the request line early.
bool valid_origin_form(std::string_view uri) {
  if (uri.empty() || uri.front() != '/') return false;
  for (unsigned char c : uri)
    if (c <= 0x20 || c >= 0x7F) return false;
  return true;
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The four fields the client writes itself, and any copy of our own mark: only this forwarder
// may set it, and a visitor who sent one must not keep it.
bool removed_request_field(const std::string& lower_name) {
  return lower_name == "host" || lower_name == "connection" || lower_name == "transfer-encoding" ||
         lower_name == "content-length" || lower_name == kRelayMarkHeader;
}

bool visible_ascii_or_tab(std::string_view value) {
  for (unsigned char c : value)
    if (!(c == '\t' || (c >= 0x20 && c <= 0x7E))) return false;
  return true;
}

WsResponse failure_reply(const std::string& id, const std::string& description) {
  log::error(kTunnelLog, "Local forward error: " + description);
  return WsResponse{id, 502, {{"content-type", "text/plain"}}, "Local server error: " + description};
}

bool is_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The target of a redirect that stays on our own server, or nothing: a redirect anywhere
// else is the answer the relay gets.
std::optional<std::string> local_redirect_target(std::string_view location, int port) {
  if (!valid_origin_form(location)) {
    const std::string own = "http://127.0.0.1:" + std::to_string(port);
    if (location.substr(0, own.size()) != own) return std::nullopt;
    auto rest = std::string(location.substr(own.size()));
    if (rest.empty() || rest[0] == '?') rest.insert(0, "/");
    if (!valid_origin_form(rest)) return std::nullopt;
    return rest;
  }
  if (location.size() >= 2 && location[1] == '/') return std::nullopt;  // "//host/…": another server
  return std::string(location);
}

}  // namespace

std::string_view local_method(std::string_view method) {
  for (std::string_view known : {"GET", "POST", "PUT", "DELETE", "PATCH", "HEAD", "OPTIONS"})
    if (method == known) return known;
  return "GET";
}

WsResponse forward_relay_request(WsRequest request, LocalClient& client) {
  if (!valid_origin_form(request.uri))
    return failure_reply(request.id, "builder error: the request target must be a path beginning with \"/\"");
  httplib::Request local;
  local.method = std::string(local_method(request.method));
  local.path = request.uri;
  bool has_accept = false;
  for (const auto& [name, value] : request.headers) {
    auto name_lower = lower(name);
    if (removed_request_field(name_lower)) continue;
    if (!valid_field_name(name)) return failure_reply(request.id, "builder error: invalid HTTP header name");
    if (!valid_field_value(value)) return failure_reply(request.id, "builder error: failed to parse header value");
    has_accept = has_accept || name_lower == "accept";
    local.headers.emplace(std::move(name_lower), value);
  }
  if (!has_accept) local.headers.emplace("accept", "*/*");
  // Tells the local server that this request's forwarding headers are the relay's.
  local.headers.emplace(std::string(kRelayMarkHeader), relay_mark());
  local.body = std::move(request.body);
  auto headers = local.headers;  // the client adds its own fields to the request it sends

  for (int redirects = 0;; ++redirects) {
    auto connection = client.take();
    local.headers = headers;
    httplib::Response answer;
    auto error = httplib::Error::Success;
    // The body lands in a string sized from the answer's length when it states one, so that a
    // large download is not copied again at every growth.
    std::string body;
    local.response_handler = [&body](const httplib::Response& head) {
      const auto stated = head.get_header_value("Content-Length");
      std::uint64_t length = 0;
      auto [end, ec] = std::from_chars(stated.data(), stated.data() + stated.size(), length);
      if (ec == std::errc() && end == stated.data() + stated.size() && length <= kMaxReservedBody)
        body.reserve(length);
      return true;
    };
    local.content_receiver = [&body](const char* data, std::size_t size, std::uint64_t, std::uint64_t) {
      body.append(data, size);
      return true;
    };
    if (!connection->client.send(local, answer, error)) {
      // The connection is in an unknown state: it is not reused.
      return failure_reply(request.id, "error sending request for url (http://127.0.0.1:" +
                                           std::to_string(client.port()) + local.path +
                                           "): " + httplib::to_string(error));
    }
    client.give_back(std::move(connection));
    if (is_redirect(answer.status) && answer.has_header("Location")) {
      if (auto target = local_redirect_target(answer.get_header_value("Location"), client.port())) {
        if (redirects + 1 > kMaxRedirects)
          return failure_reply(request.id, "error following redirect for url (http://127.0.0.1:" +
                                               std::to_string(client.port()) + local.path + "): too many redirects");
        // 301, 302 and 303 go on without the body, as a GET unless they were a GET or a HEAD;
        // 307 and 308 repeat the request as it was.
        if (answer.status == 301 || answer.status == 302 || answer.status == 303) {
          if (local.method != "GET" && local.method != "HEAD") local.method = "GET";
          local.body.clear();
          headers.erase("content-type");
          headers.erase("content-encoding");
        }
        local.path = *target;
        continue;
      }
    }
    WsResponse reply{request.id, answer.status, {}, std::move(body)};
    reply.headers.reserve(answer.headers.size());
    for (const auto& [name, value] : answer.headers)
      reply.headers.emplace_back(lower(name), visible_ascii_or_tab(value) ? value : std::string());
    return reply;
  }
}

}  // namespace korvani::tunnel
