// A relayed message forwarded as its parts arrive, so that a long body is judged by the local
// server from its head, as any client's is, and never held whole here.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include <poll.h>
#include <sys/socket.h>

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>

#include "server/text.h"
#include "server/tunnel/forward.h"
#include "server/tunnel/forward_local.h"
#include "server/tunnel/frames.h"
#include "server/tunnel/message_pipe.h"

namespace korvani::tunnel {
namespace {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using forwarding::Answer;
using forwarding::build_outgoing;
using forwarding::connect_local;
using forwarding::failure_reply;
using forwarding::Outgoing;
using forwarding::read_answer;
using forwarding::reply_for;
using forwarding::sending_failure;

// Decoded body bytes not yet taken by the local server beyond which no further part is read.
constexpr std::size_t kMaxUnsent = 256 * 1024;

// The length the visitor's request stated: one plain length field and no transfer coding.
std::optional<std::uint64_t> declared_length(const HeaderPairs& headers) {
  std::optional<std::uint64_t> length;
  for (const auto& [name, value] : headers) {
    const auto lower = ascii_lower(name);
    if (lower == "transfer-encoding") return std::nullopt;
    if (lower != "content-length") continue;
    if (length || value.empty() || value.size() > 18) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : value) {
      if (c < '0' || c > '9') return std::nullopt;
      n = n * 10 + static_cast<std::uint64_t>(c - '0');
    }
    length = n;
  }
  return length;
}

MessagePipe::Take next_part(MessagePipe& pipe, std::string& part, bool& last) {
  for (;;) {
    auto got = pipe.take(part, last);
    if (got != MessagePipe::Take::Nothing) return got;
    pipe.wait();
  }
}

// The local request of one long message: its head is out, its body goes as the parts come.
class StreamedRequest {
 public:
  StreamedRequest(MessagePipe& pipe, LocalClient& client, WsRequestReader& reader, std::string body)
      : pipe_(pipe), client_(client), reader_(reader), body_(std::move(body)), decoded_(body_.size()) {}

  std::optional<WsResponse> run(const WsRequest& head);

 private:
  std::optional<WsResponse> send_head();
  // Frames what may go out of the decoded bytes; the last byte stays back until the whole
  // message proved valid, so that the local server never gets a whole body of a text that is
  // no request.
  void fill_wire();
  std::optional<WsResponse> failure(const std::string& why) {
    return failure_reply(id_, sending_failure(client_.port(), out_.target, why));
  }
  // Cuts the body short: the local server drops a request whose body never ended.
  void abandon() {
    beast::error_code ignored;
    connection_->socket.close(ignored);
  }

  MessagePipe& pipe_;
  LocalClient& client_;
  WsRequestReader& reader_;
  std::string id_;
  Outgoing out_;
  std::optional<std::uint64_t> length_;
  std::unique_ptr<LocalClient::Connection> connection_ = std::make_unique<LocalClient::Connection>();
  std::string body_;       // decoded, not yet framed
  std::uint64_t decoded_;  // all decoded so far
  std::string wire_;       // framed, not yet written
  std::size_t wire_at_ = 0;
  bool ended_ = false;       // the message's last part was read
  bool judged_ = false;      // and it was a valid request
  bool terminated_ = false;  // the last chunk is framed
  bool broken_ = false;      // a write failed
};

std::optional<WsResponse> StreamedRequest::send_head() {
  if (auto why = connect_local(*connection_, client_.port())) return failure(*why);
  bhttp::request<bhttp::empty_body> req;
  req.method_string(out_.method);
  req.target(out_.target);
  req.version(11);
  for (const auto& [name, value] : out_.fields) req.insert(name, value);
  req.set(bhttp::field::host, "127.0.0.1:" + std::to_string(client_.port()));
  if (length_) req.content_length(*length_);
  else req.chunked(true);
  bhttp::request_serializer<bhttp::empty_body> serializer(req);
  beast::error_code ec;
  bhttp::write_header(connection_->socket, serializer, ec);
  if (ec) return failure(ec.message());
  return std::nullopt;
}

void StreamedRequest::fill_wire() {
  if (wire_at_ < wire_.size()) return;
  wire_.clear();
  wire_at_ = 0;
  const std::size_t n = judged_ ? body_.size() : (body_.empty() ? 0 : body_.size() - 1);
  if (n > 0) {
    if (!length_) {
      char size[24];
      const int len = std::snprintf(size, sizeof size, "%zx\r\n", n);
      wire_.append(size, static_cast<std::size_t>(len));
    }
    wire_.append(body_, 0, n);
    if (!length_) wire_ += "\r\n";
    body_.erase(0, n);
  }
  if (judged_ && body_.empty() && !length_ && !terminated_) {
    wire_ += "0\r\n\r\n";
    terminated_ = true;
  }
}

std::optional<WsResponse> StreamedRequest::run(const WsRequest& head) {
  id_ = head.id;
  if (auto refused = build_outgoing(head, out_)) {
    pipe_.stop_taking();
    return refused;
  }
  out_.body_streamed = true;
  length_ = declared_length(head.headers);
  if (length_ && decoded_ > *length_) {
    pipe_.stop_taking();
    return failure_reply(id_, "the relayed body is longer than its declared length");
  }
  if (auto failed = send_head()) {
    pipe_.stop_taking();
    return failed;
  }
  const int fd = connection_->socket.native_handle();
  for (;;) {
    fill_wire();
    const bool writing = wire_at_ < wire_.size() && !broken_;
    if (judged_ && !writing && body_.empty() && (length_ || terminated_)) break;
    pollfd polled[2] = {{fd, static_cast<short>(POLLIN | (writing ? POLLOUT : 0)), 0},
                        {pipe_.ready_fd(), static_cast<short>(!ended_ && body_.size() < kMaxUnsent ? POLLIN : 0), 0}};
    if (::poll(polled, 2, -1) < 0) {
      if (errno == EINTR) continue;
      abandon();
      pipe_.stop_taking();
      return failure(std::string("poll: ") + std::strerror(errno));
    }
    if (polled[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      // The local server answered before the whole body came: it refused the request from its
      // head (or the connection broke). That is the reply, and no more of the message is read.
      Answer answer;
      bool nothing_back = true, keep = false, interim = false;
      auto why = read_answer(*connection_, out_.method, answer, nothing_back, keep, &interim);
      if (!why && interim) continue;
      if (!ended_) pipe_.stop_taking();
      abandon();
      if (why) return failure(*why);
      return reply_for(id_, std::move(out_), std::move(answer), client_);
    }
    if (polled[0].revents & POLLOUT) {
      const auto n = ::send(fd, wire_.data() + wire_at_, wire_.size() - wire_at_, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) wire_at_ += static_cast<std::size_t>(n);
      else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) broken_ = true;
    }
    if (polled[1].revents & POLLIN) {
      std::string part;
      bool last = false;
      const auto got = pipe_.take(part, last);
      if (got == MessagePipe::Take::Nothing) continue;
      const std::size_t before = body_.size();
      if (got == MessagePipe::Take::Aborted || !reader_.feed(part, body_)) {
        abandon();
        pipe_.stop_taking();
        return std::nullopt;
      }
      decoded_ += body_.size() - before;
      if (length_ && decoded_ > *length_) {
        abandon();
        pipe_.stop_taking();
        return failure_reply(id_, "the relayed body is longer than its declared length");
      }
      if (last) {
        ended_ = true;
        if (!reader_.finish()) {
          abandon();
          return std::nullopt;
        }
        if (length_ && decoded_ != *length_) {
          abandon();
          return failure_reply(id_, "the relayed body is shorter than its declared length");
        }
        judged_ = true;
      }
    }
  }
  Answer answer;
  bool nothing_back = true, keep = false;
  if (auto why = read_answer(*connection_, out_.method, answer, nothing_back, keep)) return failure(*why);
  if (keep) client_.give_back(std::move(connection_));
  return reply_for(id_, std::move(out_), std::move(answer), client_);
}

}  // namespace

std::optional<WsResponse> forward_relay_message(MessagePipe& pipe, LocalClient& client) {
  WsRequestReader reader;
  std::string body;
  std::string part;
  bool last = false;
  for (;;) {
    if (next_part(pipe, part, last) == MessagePipe::Take::Aborted) return std::nullopt;
    if (!reader.feed(part, body)) {
      if (!last) pipe.stop_taking();
      return std::nullopt;
    }
    if (last) {
      auto request = reader.finish();
      if (!request) return std::nullopt;
      request->body = std::move(body);
      return forward_relay_request(std::move(*request), client);
    }
    if (reader.in_body() && body.size() > kHeldRelayBody) break;
  }
  // A long body: the head must hold the request without it.
  auto head = reader.head();
  if (!head) {
    pipe.stop_taking();
    return std::nullopt;
  }
  return StreamedRequest(pipe, client, reader, std::move(body)).run(*head);
}

}  // namespace korvani::tunnel
