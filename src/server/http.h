// The request and response as the router, the layers and the handlers see them.
// Kept free of the HTTP library so that handlers compile without it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvani::access {
struct VerifiedCaller;
}

namespace korvani::http {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// One part of a multipart/form-data body.
struct FormPart {
  std::string name;
  std::string filename;
  std::string content_type;
  std::string data;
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
