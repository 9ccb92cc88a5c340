#include "server/http_server.h"

#include <fcntl.h>
#include <sys/socket.h>

#include <httplib.h>

#include <cerrno>
#include <charconv>
#include <limits>
#include <system_error>

#include "server/router.h"

namespace korvani {
namespace {

// Enough workers that idle keep-alive connections of the browsers on the network never
// starve a request; each connection holds a worker while it is open.
constexpr std::size_t kWorkers = 64;
constexpr int kBacklog = 128;
// How much of a refused body is read and dropped before the connection is simply closed.
constexpr std::size_t kMaxDrain = 8 * 1024 * 1024;

bool is_chunked(const httplib::Request& req) {
  auto te = req.get_header_value("Transfer-Encoding");
  return te.find("chunked") != std::string::npos;
}

std::optional<std::size_t> content_length(const httplib::Request& req) {
  if (!req.has_header("Content-Length")) return std::nullopt;
  auto text = req.get_header_value("Content-Length");
  std::size_t value = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || p != text.data() + text.size()) return std::numeric_limits<std::size_t>::max();
  return value;
}

http::Request to_request(const httplib::Request& in) {
  http::Request out;
  out.method = in.method;
  const auto& target = in.target;
  auto q = target.find('?');
  out.path = target.substr(0, q);
  if (q != std::string::npos) out.query = target.substr(q + 1);
  out.version = in.version;
  for (const auto& [name, value] : in.headers) out.headers.emplace_back(name, value);
  out.peer_ip = in.remote_addr;
  out.peer_port = in.remote_port;
  return out;
}

void send(const http::Response& in, httplib::Response& out) {
  out.status = in.status;
  std::string content_type;
  for (const auto& [name, value] : in.headers) {
    if (http::iequals(name, "Content-Type")) {
      content_type = value;
      continue;
    }
    out.set_header(name, value);
  }
  if (!in.body.empty() || in.static_body.empty()) {
    out.body = in.body;
    if (!content_type.empty()) out.set_header("Content-Type", content_type);
    return;
  }
  // Embedded files go out straight from the program's image.
  auto bytes = in.static_body;
  out.set_content_provider(
      bytes.size(), content_type.empty() ? "application/octet-stream" : content_type,
      [bytes](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
        return sink.write(bytes.data() + offset, length);
      });
}

}  // namespace

struct HttpServer::Impl {
  std::shared_ptr<const Pipeline> pipeline;
  httplib::Server server;
  int listen_fd = -1;
  int port = -1;

  void answer(const httplib::Request& req, httplib::Response& res, const BodySource& body) {
    auto request = to_request(req);
    auto response = pipeline->handle(request, body);
    send(response, res);
  }
};

HttpServer::HttpServer(std::shared_ptr<const Pipeline> pipeline) : impl_(std::make_unique<Impl>()) {
  impl_->pipeline = std::move(pipeline);
  auto& srv = impl_->server;
  auto* impl = impl_.get();
  srv.new_task_queue = [] { return new httplib::ThreadPool(kWorkers); };
  srv.set_payload_max_length(std::numeric_limits<std::size_t>::max());  // limits are per route, ours
  srv.set_keep_alive_timeout(5);
  // Answers go out as a head and a body: without this the body waits for the client's
  // delayed acknowledgement of the head, tens of milliseconds on every kept-alive request.
  srv.set_tcp_nodelay(true);
  srv.set_socket_options([impl](socket_t fd) {
    int yes = 1;
    // Address reuse lets a restart bind while old connections linger; port sharing with a
    // second instance is never wanted.
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    impl->listen_fd = fd;
  });

  // Requests without a body to stream (GET, HEAD, OPTIONS) come here. Their bodies are
  // never used; a large one is refused before it is read.
  srv.set_pre_routing_handler([impl](const httplib::Request& req, httplib::Response& res) {
    if (req.method == "POST" || req.method == "PUT" || req.method == "PATCH" || req.method == "DELETE")
      return httplib::Server::HandlerResponse::Unhandled;
    auto length = content_length(req);
    if (is_chunked(req) || (length && *length > kDefaultBodyLimit)) {
      res.status = 413;
      res.set_content("Failed to buffer the request body: length limit exceeded", "text/plain; charset=utf-8");
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });

  auto without_body = [impl](const httplib::Request& req, httplib::Response& res) {
    BodySource none;
    impl->answer(req, res, none);
  };
  srv.Get(".*", without_body);
  srv.Options(".*", without_body);
  srv.Delete(".*", without_body);

  auto with_body = [impl](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
    BodySource source;
    source.read = [&](std::size_t limit, http::Request& out, std::string& error) {
      // A refused body is still read off the connection (up to a bound) and dropped, so the
      // client receives the refusal instead of a reset connection.
      const std::size_t drain_until = limit > kMaxDrain ? limit : limit + kMaxDrain;
      if (auto length = content_length(req); length && *length > drain_until) {
        res.set_header("Connection", "close");
        return BodyRead::TooLarge;
      }
      std::size_t received = 0;
      bool over = false;
      auto take = [&](std::string& into, const char* data, std::size_t size) {
        received += size;
        if (received > limit) {
          over = true;
          if (!into.empty()) std::string().swap(into);  // nothing past the limit is kept
          return received <= drain_until;
        }
        into.append(data, size);
        return true;
      };
      bool ok;
      if (req.is_multipart_form_data()) {
        ok = reader(
            [&](const httplib::MultipartFormData& header) {
              out.parts.push_back({header.name, header.filename, header.content_type, {}});
              return true;
            },
            [&](const char* data, std::size_t size) {
              if (out.parts.empty()) return false;
              bool more = take(out.parts.back().data, data, size);
              if (over && out.over_limit_part < 0) out.over_limit_part = static_cast<int>(out.parts.size()) - 1;
              return more;
            });
      } else {
        ok = reader([&](const char* data, std::size_t size) { return take(out.body, data, size); });
      }
      if (over) {
        out.body.clear();
        for (auto& part : out.parts) part.data.clear();
        if (received > drain_until) res.set_header("Connection", "close");
        return BodyRead::TooLarge;
      }
      if (!ok) {
        error = "error reading a body from connection";
        return BodyRead::Failed;
      }
      return BodyRead::Ok;
    };
    impl->answer(req, res, source);
  };
  srv.Post(".*", with_body);
  srv.Put(".*", with_body);
  srv.Patch(".*", with_body);
  srv.Delete(".*", with_body);
}

HttpServer::~HttpServer() { stop(); }

void HttpServer::bind(const std::string& host, int port) {
  errno = 0;
  bool ok = port == 0 ? (impl_->port = impl_->server.bind_to_any_port(host)) > 0
                      : impl_->server.bind_to_port(host, port);
  if (!ok) {
    int err = errno ? errno : EADDRNOTAVAIL;
    throw std::system_error(err, std::system_category());
  }
  if (port != 0) impl_->port = port;
  // The library listens with a short queue; bursts of new connections need more.
  if (impl_->listen_fd >= 0) ::listen(impl_->listen_fd, kBacklog);
}

int HttpServer::port() const { return impl_->port; }

bool HttpServer::serve() { return impl_->server.listen_after_bind(); }

void HttpServer::stop() {
  if (impl_->server.is_running()) impl_->server.stop();
}

}  // namespace korvani
