/*
 * Talks to the update server over HTTP or HTTPS and hands back a package only when its signature
 * verifies. check_for_update fetches the JSON manifest and turns it into an offer when its version
 * is higher; download_update takes such an offer, fetches its url and checks the bytes against the
 * configured key. Both go through get, which opens a new connection for each request, blocks until
 * the whole body is in memory and leaves judging the HTTP status to its caller. Failures to
 * connect or read come out of get as std::runtime_error.
 */
#include "desktop/updater.h"

// Only the parts used: Beast's and Asio's umbrella headers bring in several times as much.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/ssl/stream_base.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <nlohmann/json.hpp>
#include <chrono>
#include <stdexcept>

#include "desktop/commands.h"
#include "desktop/update_check.h"

namespace korvani::desktop {
namespace {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

// 1 GiB. It caps every answer, the manifest as well as the package, because the body is held in
// memory whole.
constexpr std::size_t kMaxPackage = std::size_t{1} << 30;

struct Url {
  bool tls = false;
  std::string host, port, target;
};

Url parse_url(const std::string& url) {
  Url u;
  std::string rest;
  if (url.rfind("https://", 0) == 0) {
    u.tls = true;
    rest = url.substr(8);
  } else if (url.rfind("http://", 0) == 0) {
    rest = url.substr(7);
  } else {
    throw std::runtime_error("Địa chỉ cập nhật không hợp lệ: " + url);
  }
  auto slash = rest.find('/');
  std::string authority = rest.substr(0, slash);
  u.target = slash == std::string::npos ? "/" : rest.substr(slash);
  auto colon = authority.rfind(':');
  u.host = colon == std::string::npos ? authority : authority.substr(0, colon);
  u.port = colon == std::string::npos ? (u.tls ? "443" : "80") : authority.substr(colon + 1);
  if (u.host.empty()) throw std::runtime_error("Địa chỉ cập nhật không hợp lệ: " + url);
  return u;
}

struct Answer {
  int status = 0;
  std::string body;
};

// One template serves the plain and the TLS stream. It sends a GET and reads the answer whatever
// its status; redirects are not followed, so a 302 reaches the caller as it is.
template <typename Stream>
Answer exchange(Stream& stream, const Url& u, const DownloadProgress& progress) {
  http::request<http::empty_body> req{http::verb::get, u.target, 11};
  req.set(http::field::host, u.host);
  req.set(http::field::user_agent, "korvani-desktop/" + std::string(kAppVersion));
  http::write(stream, req);
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  // Replaces Beast's default limit for responses, 8 MB. A body past the limit makes the read
  // throw, which get turns into its connection error.
  parser.body_limit(kMaxPackage);
  // The header is read on its own so that the total is known before the first progress report. An
  // answer without Content-Length, such as a chunked one, leaves the total empty.
  http::read_header(stream, buffer, parser);
  std::optional<std::size_t> total;
  if (auto length = parser.content_length()) total = static_cast<std::size_t>(*length);
  ProgressPacer pacer;
  while (!parser.is_done()) {
    // Reads piece by piece rather than in one call, which gives the pacer a chance to report
    // between reads.
    http::read_some(stream, buffer, parser);
    const std::size_t done = parser.get().body().size();
    if (progress && pacer.due(done, total, parser.is_done(), ProgressPacer::Clock::now())) progress(done, total);
  }
  return {static_cast<int>(parser.get().result_int()), std::move(parser.get().body())};
}

Answer get(const std::string& url, const DownloadProgress& progress = {}) {
  const Url u = parse_url(url);
  try {
    asio::io_context io;
    asio::ip::tcp::resolver resolver(io);
    auto endpoints = resolver.resolve(u.host, u.port);
    if (!u.tls) {
      beast::tcp_stream stream(io);
      stream.expires_after(std::chrono::minutes(10));
      stream.connect(endpoints);
      return exchange(stream, u, progress);
    }
    asio::ssl::context ctx(asio::ssl::context::tls_client);
    ctx.set_default_verify_paths();
    ctx.set_verify_mode(asio::ssl::verify_peer);
    beast::ssl_stream<beast::tcp_stream> stream(io, ctx);
    // Names the host in the TLS handshake, so a server with several sites can pick the right
    // certificate; it must be set before the handshake.
    SSL_set_tlsext_host_name(stream.native_handle(), u.host.c_str());
    // verify_peer alone accepts a valid certificate for another name; this callback also ties the
    // certificate to the host asked for.
    stream.set_verify_callback(asio::ssl::host_name_verification(u.host));
    beast::get_lowest_layer(stream).expires_after(std::chrono::minutes(10));
    beast::get_lowest_layer(stream).connect(endpoints);
    stream.handshake(asio::ssl::stream_base::client);
    return exchange(stream, u, progress);
  } catch (const boost::system::system_error& e) {
    throw std::runtime_error("Không kết nối được máy chủ cập nhật: " + std::string(e.what()));
  }
}

// The search goes on after the inserted text, so a replacement that contains the placeholder
// cannot loop for ever.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

}  // namespace

bool ProgressPacer::due(std::size_t done, std::optional<std::size_t> total, bool last, Clock::time_point now) {
  bool due = last;
  // With a total of 200 bytes, 1 byte is 0 % and gives no report, 2 bytes are 1 % and do. A total
  // of 0 counts as 100 %, which also avoids dividing by zero.
  if (total) {
    // The total is the server's word: wide enough that done * 100 never wraps, and a count at
    // or past the total shows 100 %.
    const int percent = done >= *total ? 100 : static_cast<int>(static_cast<unsigned __int128>(done) * 100 / *total);
    due = due || percent != percent_;
    percent_ = percent;
  } else {
    // With no total, the first read is due at once, since there is no earlier report to measure
    // the interval from.
    due = due || !reported_ || now - at_ >= interval_;
  }
  if (due) {
    reported_ = true;
    at_ = now;
  }
  return due;
}

std::string manifest_url(const UpdateConfig& config, std::string_view current_version) {
  std::string url = config.endpoint;
  replace_all(url, "{{target}}", "linux");
  replace_all(url, "{{arch}}", "x86_64");
  replace_all(url, "{{current_version}}", current_version);
  return url;
}

std::string critical_check_url(const UpdateConfig& config) {
  const Url u = parse_url(config.endpoint);
  // A port that is the scheme's default is left out, so https with 443 gives a bare host while
  // 8443 stays in the address.
  std::string port = u.port == (u.tls ? "443" : "80") ? "" : ":" + u.port;
  return std::string(u.tls ? "https://" : "http://") + u.host + port + "/api/v1/updater/check";
}

std::optional<UpdateOffer> check_for_update(const UpdateConfig& config, std::string_view current_version) {
  Answer answer = get(manifest_url(config, current_version));
  if (answer.status == 204) return std::nullopt;
  if (answer.status != 200)
    throw std::runtime_error("Máy chủ cập nhật trả lời mã " + std::to_string(answer.status));
  // Parsing without exceptions gives a discarded value for bad JSON. That is no object, so the
  // fields below come out empty and the manifest is refused as invalid.
  auto manifest = nlohmann::json::parse(answer.body, nullptr, false);
  auto text = [&](const char* key) {
    auto it = manifest.is_object() ? manifest.find(key) : manifest.end();
    return it != manifest.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  UpdateOffer offer{text("version"), text("url"), text("signature"), text("notes")};
  // Notes may be missing. The other three must be non-empty strings, even when the version would
  // turn out not to be newer.
  if (offer.version.empty() || offer.url.empty() || offer.signature.empty())
    throw std::runtime_error("Thông tin cập nhật không hợp lệ");
  if (!is_newer_version(offer.version, current_version)) return std::nullopt;
  return offer;
}

std::string download_update(const UpdateConfig& config, const UpdateOffer& offer, const DownloadProgress& progress) {
  Answer answer = get(offer.url, progress);
  if (answer.status != 200)
    throw std::runtime_error("Tải gói cập nhật thất bại: mã " + std::to_string(answer.status));
  if (!verify_update_package(answer.body, offer.signature, config.public_key))
    throw std::runtime_error(std::string(kBadSignatureText));
  // A member of a local is not moved on its own; without std::move the whole package would be
  // copied.
  return std::move(answer.body);
}

}  // namespace korvani::desktop
