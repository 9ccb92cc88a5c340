// The request and response as the router, the layers and the handlers see them.
// Kept free of the HTTP library so that handlers compile without it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvani::access {
struct VerifiedCaller;
}

namespace korvani {

// The body limit of a route that sets none of its own.
inline constexpr std::size_t kDefaultBodyLimit = 2 * 1024 * 1024;
// A request body is read past this many bytes only once its route's sender check passed on
// the head; the routes that take no token (signing in, the first owner, renewing a token, the
// health check) have it as their limit, and so has a request that no route takes.
inline constexpr std::size_t kUnjudgedBodyLimit = 64 * 1024;
// The answer (503, with Retry-After) to a body the server has no room for at the moment.
inline constexpr std::string_view kBodyBusyText = "Máy chủ đang nhận quá nhiều dữ liệu, vui lòng thử lại sau giây lát";

}  // namespace korvani

namespace korvani::http {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// A request body that arrived in a file instead of memory: unnamed from its creation (no other
// process can open it, nothing is left behind by any outcome, a crash included), gone when its
// last holder lets go. Written by the connection that receives the body, then only read.
class StagedFile {
 public:
  // A new empty file in `dir`; throws std::system_error when none can be made there.
  static std::shared_ptr<StagedFile> create(const std::string& dir);
  ~StagedFile();
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;

  // Appends at the end; false when the write failed (`error()` tells why), and then for good.
  bool append(const char* data, std::size_t size);
  std::uint64_t size() const { return size_; }
  int error() const { return error_; }
  // Copies `size` bytes from `at` into `out`; false when they cannot be read.
  bool read_at(std::uint64_t at, char* out, std::size_t size) const;
  // The bytes [at, at + size) as a read-only view of the file mapped into memory: its pages
  // are the file's, read from the disk when first touched and given back by the system under
  // pressure, never a copy. The mapping lasts as long as this object; empty when it failed.
  std::string_view view(std::uint64_t at, std::uint64_t size) const;

 private:
  explicit StagedFile(int fd) : fd_(fd) {}
  int fd_ = -1;
  std::uint64_t size_ = 0;
  int error_ = 0;
  mutable std::once_flag mapped_once_;
  mutable const char* map_ = nullptr;
  mutable std::size_t map_size_ = 0;
};

// One part of a multipart/form-data body.
struct FormPart {
  std::string name;
  std::string filename;
  std::string content_type;
  std::string data;  // the part's bytes, unless they stayed in the staged body
  // A large part of a body that arrived in a staging file keeps its bytes there.
  std::shared_ptr<const StagedFile> file;
  std::uint64_t file_at = 0;
  std::uint64_t file_size = 0;

  // The part's bytes wherever they lie: `data`, or a view of its place in the staged body.
  std::string_view bytes() const;
  std::size_t size() const { return file ? static_cast<std::size_t>(file_size) : data.size(); }
};

// ASCII case-insensitive comparison, as header names compare.
bool iequals(std::string_view a, std::string_view b);

// Reserves room for a body of `size` bytes in one allocation. A buffer of several MB is asked
// to be backed by huge pages: every first touch of fresh memory is a page fault, costly on a
// virtual machine above all, and one huge page takes the place of 512 small ones. The hint
// costs no memory the buffer would not take when filled.
void reserve_body(std::string& body, std::size_t size);

struct Request {
  std::string method;   // as received: "GET", "POST", ...
  std::string path;     // the raw path, not percent-decoded; the router matches this
  std::string query;    // the raw query string, without the '?'
  std::string version;  // "HTTP/1.1"
  HeaderList headers;   // in arrival order, names as sent
  std::string body;     // at most the route's body limit
  std::vector<FormPart> parts;  // a multipart/form-data body arrives here instead of `body`
  // Set when the body ran past the route's limit; only routes that read a multipart
  // upload see such a request (the others answer 413 before the handler runs).
  bool body_over_limit = false;
  // For multipart uploads: the form part that was arriving when the limit was passed (-1: none
  // yet), and the reader's error when the form could not be read at all.
  int over_limit_part = -1;
  std::optional<std::string> body_error;
  std::size_t body_limit = 0;
  std::string peer_ip;
  int peer_port = 0;
  // Path captures of the matched route, percent-decoded, in pattern order.
  std::vector<std::pair<std::string, std::string>> params;
  // The caller as the access layer found it for this request (its token checked, its account
  // read), so that the handler behind it checks neither a second time.
  std::shared_ptr<const access::VerifiedCaller> verified_caller;

  // First header of that name, compared without regard to case.
  std::optional<std::string_view> header(std::string_view name) const;
  // A path capture by name; empty when the route has none of that name.
  std::string_view param(std::string_view name) const;
};

// Where a streamed answer's producer writes its body, piece by piece.
class BodySink {
 public:
  virtual ~BodySink() = default;
  // Hands one piece to the connection; waits while the client is too far behind, so that a
  // large body never piles up in memory. False once the client is gone or stopped reading: the
  // producer should return, nothing more is sent.
  virtual bool write(std::string_view bytes) = 0;
};

// Makes a streamed body on the worker thread, after the head went out. What it throws cuts the
// answer off (the connection, or the HTTP/2 stream, is reset without the body's end), so that
// the client never takes an incomplete body for a whole one.
using BodyProducer = std::function<void(BodySink&)>;

struct Response {
  int status = 200;
  HeaderList headers;
  std::string body;
  // Long-lived bytes sent as the body without a copy (the embedded web UI); used when
  // `body` is empty.
  std::string_view static_body;
  // A body of unknown length made while it is sent (chunked over HTTP/1.1, DATA frames over
  // HTTP/2); when set, `body` and `static_body` are not sent.
  BodyProducer producer;

  // Replaces every header of that name.
  void set_header(std::string_view name, std::string value);
  std::optional<std::string_view> header(std::string_view name) const;

  static Response json(int status, std::string body);
  static Response text(int status, std::string body);  // text/plain; charset=utf-8
  static Response streamed(int status, std::string content_type, BodyProducer producer);
};

// A request refused by an input reader (body, query) before the handler runs:
// answered as plain text, never as the JSON error body.
struct Rejection : std::exception {
  int status;
  std::string text;
  Rejection(int status, std::string text) : status(status), text(std::move(text)) {}
  const char* what() const noexcept override { return text.c_str(); }
};

}  // namespace korvani::http
