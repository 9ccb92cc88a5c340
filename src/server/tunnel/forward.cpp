#include "server/tunnel/forward.h"

#include "server/text.h"

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/span_body.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "server/logging.h"
#include "server/relay_mark.h"
#include "server/tunnel/forward_local.h"
#include "server/tunnel/tunnel_log.h"

namespace korvani::tunnel {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

LocalClient::LocalClient(int port, std::string staging_dir) : port_(port), staging_dir_(std::move(staging_dir)) {}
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
  return std::make_unique<Connection>();
}

void LocalClient::give_back(std::unique_ptr<Connection> connection) {
  std::lock_guard lock(mutex_);
  // Beyond the bound the connection closes as it goes: a burst of requests leaves the local
  // server no more kept connections than later requests can use.
  if (idle_.size() < kMaxIdleLocalConnections) idle_.push_back(std::move(connection));
}

std::size_t LocalClient::idle_connections() {
  std::lock_guard lock(mutex_);
  return idle_.size();
}

std::size_t LocalClient::forwards_in_flight() {
  std::lock_guard lock(mutex_);
  return in_flight_;
}

void LocalClient::forward_began() {
  std::lock_guard lock(mutex_);
  ++in_flight_;
}

void LocalClient::forward_ended() {
  std::lock_guard lock(mutex_);
  --in_flight_;
}

std::optional<LocalClient::VisitorShare> LocalClient::admit(const std::string& visitor, std::size_t bytes) {
  std::lock_guard lock(mutex_);
  auto& held = visitors_[visitor];
  if (held.requests >= kForwardsPerVisitor || held.bytes + bytes > kUnjudgedBytesPerVisitor) {
    if (held.requests == 0) visitors_.erase(visitor);
    return std::nullopt;
  }
  ++held.requests;
  held.bytes += bytes;
  return VisitorShare(*this, visitor, bytes);
}

LocalClient::VisitorShare::~VisitorShare() {
  if (!client_) return;
  std::lock_guard lock(client_->mutex_);
  auto it = client_->visitors_.find(visitor_);
  if (it == client_->visitors_.end()) return;
  it->second.bytes -= bytes_;
  if (--it->second.requests == 0) client_->visitors_.erase(it);
}

namespace forwarding {
namespace {

constexpr int kMaxRedirects = 10;
// The head of one of our own server's answers is a few hundred bytes; this only bounds a broken one.
constexpr std::uint32_t kMaxAnswerHead = 1u << 20;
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

std::optional<std::string> field_of(const Fields& fields, std::string_view name) {
  for (const auto& [n, v] : fields)
    if (n == name) return v;
  return std::nullopt;
}

// A later value of a name already seen joins the values before it.
void add_grouped(Fields& fields, std::string name, std::string value) {
  auto at = fields.end();
  for (auto it = fields.begin(); it != fields.end(); ++it)
    if (it->first == name) at = it + 1;
  fields.insert(at, {std::move(name), std::move(value)});
}

// One exchange on the connection. The failure's description, or nothing; `nothing_back` tells
// that no answer had begun, `keep` that the connection may carry the next one.
std::optional<std::string> exchange(LocalClient::Connection& c, int port, const Outgoing& out, Answer& answer,
                                    bool& nothing_back, bool& keep) {
  beast::error_code ec;
  nothing_back = true;
  keep = false;
  if (auto failure = connect_local(c, port)) return failure;
  bhttp::request<bhttp::span_body<const char>> req;
  req.method_string(out.method);
  req.target(out.target);
  req.version(11);
  for (const auto& [name, value] : out.fields) req.insert(name, value);
  req.set(bhttp::field::host, "127.0.0.1:" + std::to_string(port));
  req.body() = {out.body.data(), out.body.size()};
  // A length for every body, and for the empty one of the methods that carry one.
  if (!out.body.empty() || out.method == "POST" || out.method == "PUT" || out.method == "PATCH")
    req.content_length(out.body.size());
  bhttp::write(c.socket, req, ec);
  if (ec) return ec.message();
  return read_answer(c, out.method, answer, nothing_back, keep);
}

// One exchange with a kept connection, or a new one. A kept connection that the server closed
// meanwhile fails before any answer began: the exchange is made once more on a new one.
std::optional<std::string> send(LocalClient& client, const Outgoing& out, Answer& answer) {
  for (int attempt = 0;; ++attempt) {
    auto connection = client.take();
    // Only connections that carried an exchange are kept open: the server may have closed one since.
    const bool was_used = connection->socket.is_open();
    bool nothing_back = true, keep = false;
    auto failure = exchange(*connection, client.port(), out, answer, nothing_back, keep);
    if (!failure) {
      if (keep) client.give_back(std::move(connection));  // else it closes as it goes
      return std::nullopt;
    }
    // The connection is in an unknown state: it is not reused.
    if (!(was_used && nothing_back && attempt == 0)) return failure;
    answer = Answer{};
  }
}

}  // namespace

WsResponse failure_reply(const std::string& id, const std::string& description) {
  log::error(kTunnelLog, "Local forward error: " + description);
  return WsResponse{id, 502, {{"content-type", "text/plain"}}, "Local server error: " + description};
}

std::string sending_failure(int port, const std::string& target, const std::string& why) {
  return "error sending request for url (http://127.0.0.1:" + std::to_string(port) + target + "): " + why;
}

std::optional<std::string> connect_local(LocalClient::Connection& c, int port) {
  if (c.socket.is_open()) return std::nullopt;
  beast::error_code ec;
  c.socket.connect({net::ip::address_v4::loopback(), static_cast<unsigned short>(port)}, ec);
  if (ec) return ec.message();
  return std::nullopt;
}

std::optional<std::string> read_answer(LocalClient::Connection& c, const std::string& method, Answer& answer,
                                       bool& nothing_back, bool& keep, bool* interim) {
  beast::error_code ec;
  nothing_back = true;
  keep = false;
  for (;;) {
    bhttp::response_parser<bhttp::string_body> parser;
    // Bodies travel whole, however large. (An empty limit would read as "none allowed" in the
    // length checks of this Beast version, so the largest one stands for none.)
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    parser.header_limit(kMaxAnswerHead);
    if (method == "HEAD") parser.skip(true);
    bhttp::read_header(c.socket, c.buffer, parser, ec);
    if (ec) return ec.message();
    const int status = static_cast<int>(parser.get().result_int());
    // An interim answer (a "100 Continue" to a relayed Expect field) is not the answer.
    if (status >= 100 && status < 200 && status != 101) {
      if (interim) {
        *interim = true;
        return std::nullopt;
      }
      continue;
    }
    nothing_back = false;
    // The body lands in a string sized from the answer's length when it states one, so that a
    // large download is not copied again at every growth.
    if (auto length = parser.content_length(); length && *length <= kMaxReservedBody)
      parser.get().body().reserve(static_cast<std::size_t>(*length));
    bool body_read = true;
    if (!parser.is_done()) {
      bhttp::read(c.socket, c.buffer, parser, ec);
      body_read = !ec;
    }
    auto& res = parser.get();
    answer.status = status;
    for (const auto& field : res) {
      const auto name = field.name_string();
      const auto value = field.value();
      add_grouped(answer.fields, ascii_lower({name.data(), name.size()}), std::string(value.data(), value.size()));
    }
    // A body that could not be read to its end is no body: the status and fields still go back.
    if (body_read) answer.body = std::move(res.body());
    keep = body_read && res.keep_alive();
    return std::nullopt;
  }
}

std::optional<WsResponse> build_outgoing(const WsRequest& request, Outgoing& out) {
  if (!valid_origin_form(request.uri))
    return failure_reply(request.id, "builder error: the request target must be a path beginning with \"/\"");
  out.method = std::string(local_method(request.method));
  out.target = request.uri;
  bool has_accept = false;
  for (const auto& [name, value] : request.headers) {
    auto name_lower = ascii_lower(name);
    if (removed_request_field(name_lower)) continue;
    if (!valid_field_name(name)) return failure_reply(request.id, "builder error: invalid HTTP header name");
    if (!valid_field_value(value)) return failure_reply(request.id, "builder error: failed to parse header value");
    has_accept = has_accept || name_lower == "accept";
    out.fields.emplace_back(std::move(name_lower), value);
  }
  if (!has_accept) out.fields.emplace_back("accept", "*/*");
  // Tells the local server that this request's forwarding headers are the relay's.
  out.fields.emplace_back(std::string(kRelayMarkHeader), relay_mark());
  return std::nullopt;
}

WsResponse reply_for(const std::string& id, Outgoing out, Answer answer, LocalClient& client) {
  for (int redirects = 0;; ++redirects) {
    const auto location = field_of(answer.fields, "location");
    const bool repeats_body = answer.status == 307 || answer.status == 308;
    // A body sent on as it arrived is gone: a redirect that would repeat it is the answer.
    if (is_redirect(answer.status) && location && !(repeats_body && out.body_streamed)) {
      if (auto target = local_redirect_target(*location, client.port())) {
        if (redirects + 1 > kMaxRedirects)
          return failure_reply(id, "error following redirect for url (http://127.0.0.1:" +
                                       std::to_string(client.port()) + out.target + "): too many redirects");
        // 301, 302 and 303 go on without the body, as a GET unless they were a GET or a HEAD;
        // 307 and 308 repeat the request as it was.
        if (!repeats_body) {
          if (out.method != "GET" && out.method != "HEAD") out.method = "GET";
          out.body.clear();
          out.body_streamed = false;
          std::erase_if(out.fields, [](const auto& field) {
            return field.first == "content-type" || field.first == "content-encoding";
          });
        }
        out.target = *target;
        answer = Answer{};
        if (auto failure = send(client, out, answer))
          return failure_reply(id, sending_failure(client.port(), out.target, *failure));
        continue;
      }
    }
    WsResponse reply{id, answer.status, {}, std::move(answer.body)};
    reply.headers.reserve(answer.fields.size());
    for (auto& [name, value] : answer.fields)
      reply.headers.emplace_back(std::move(name), visible_ascii_or_tab(value) ? std::move(value) : std::string());
    return reply;
  }
}

}  // namespace forwarding

std::string_view local_method(std::string_view method) {
  for (std::string_view known : {"GET", "POST", "PUT", "DELETE", "PATCH", "HEAD", "OPTIONS"})
    if (method == known) return known;
  return "GET";
}

WsResponse forward_relay_request(WsRequest request, LocalClient& client) {
  using namespace forwarding;
  Outgoing out;
  if (auto failure = build_outgoing(request, out)) return std::move(*failure);
  out.body = std::move(request.body);
  Answer answer;
  if (auto failure = send(client, out, answer))
    return failure_reply(request.id, sending_failure(client.port(), out.target, *failure));
  return reply_for(request.id, std::move(out), std::move(answer), client);
}

}  // namespace korvani::tunnel
