// A relayed message forwarded as its parts arrive, so that a long body is judged by the local
// server from its head, as any client's is, and never held whole here.
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include <poll.h>
#include <sys/socket.h>

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>

#include "server/error.h"
#include "server/http.h"
#include "server/http_server.h"
#include "server/text.h"
#include "server/tunnel/forward.h"
#include "server/tunnel/forward_local.h"
#include "server/tunnel/frames.h"
#include "server/tunnel/message_pipe.h"
#include "server/visitor_address.h"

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

// What all forwarders together may hold at the local server of requests it has not judged yet
// (kMaxForwardsInFlight bodies of at most kHeldRelayBody), and their connections, stay far
// below what the server keeps for 127.0.0.1: the desktop window's requests always find room.
static_assert(kMaxForwardsInFlight * kHeldRelayBody <= kUnjudgedBodyShare / 16);
static_assert(kMaxForwardsInFlight + kMaxIdleLocalConnections <= kMaxLoopbackConnections / 16);

constexpr std::string_view kBusyText = "Máy chủ đang bận, vui lòng thử lại sau giây lát";

// The answer the forwarder gives itself to a request it does not send: the local server's
// own form of a refusal.
WsResponse own_refusal(const std::string& id, int status, std::string_view text) {
  HeaderPairs headers = {{"content-type", "text/plain; charset=utf-8"}};
  if (status == 503) headers.emplace_back("retry-after", "1");
  return WsResponse{id, status, std::move(headers), std::string(text)};
}

std::optional<std::string_view> last_field(const HeaderPairs& headers, std::string_view name) {
  std::optional<std::string_view> last;
  for (const auto& [n, value] : headers)
    if (http::iequals(n, name)) last = value;
  return last;
}

// The visitor a relayed request comes from, as the relay states it; the visitors of a relay that
// states none share one share.
std::string visitor_of(const WsRequest& request) {
  return relayed_visitor_address(last_field(request.headers, "cf-connecting-ip"),
                                 last_field(request.headers, "x-forwarded-for"))
      .value_or("");
}

// The visitor's length for the body, when it states one plain length and no transfer coding.
// It frames nothing: the local server only judges it from the head, as it would a client's.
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

// The staged bytes of all forwarders, against kRelayStagingBudget.
std::atomic<std::uint64_t> staged_bytes{0};

// A body staged on the disk while its message is read, until its head comes. Its room is
// charged as it grows and given back when it goes.
class RelayStage {
 public:
  explicit RelayStage(const std::string& dir) : dir_(dir.empty() ? std::filesystem::temp_directory_path().string() : dir) {}
  ~RelayStage() { staged_bytes -= charged_; }
  RelayStage(const RelayStage&) = delete;
  RelayStage& operator=(const RelayStage&) = delete;

  // Appends decoded bytes; once there is no room (or the disk fails) the rest is dropped, and
  // refusal() tells what to answer.
  void append(const std::string& bytes) {
    if (refusal_ || bytes.empty()) return;
    try {
      if (!file_) file_ = http::StagedFile::create(dir_);
    } catch (const std::system_error&) {
      refusal_ = 507;
      return;
    }
    if (staged_bytes.fetch_add(bytes.size()) + bytes.size() > kRelayStagingBudget) {
      staged_bytes -= bytes.size();
      return drop(503);
    }
    charged_ += bytes.size();
    std::error_code ec;
    const auto room = std::filesystem::space(dir_, ec);
    if (ec || room.available < kStagingFreeReserve + bytes.size() || !file_->append(bytes.data(), bytes.size()))
      return drop(507);
  }
  std::optional<int> refusal() const { return refusal_; }
  std::shared_ptr<http::StagedFile> file() const { return file_; }

 private:
  void drop(int status) {
    refusal_ = status;
    file_.reset();
    staged_bytes -= charged_;
    charged_ = 0;
  }
  std::string dir_;
  std::shared_ptr<http::StagedFile> file_;
  std::uint64_t charged_ = 0;
  std::optional<int> refusal_;
};

MessagePipe::Take next_part(MessagePipe& pipe, std::string& part, bool& last) {
  for (;;) {
    auto got = pipe.take(part, last);
    if (got != MessagePipe::Take::Nothing) return got;
    pipe.wait();
  }
}

// The local request of one long message. Its body goes chunked as the parts come, or, when it
// was staged whole before its head came, from the file with its real length: a length the
// visitor stated never frames it. A visitor's length is still shown to the local server first,
// alone with the head, so that it refuses a body longer than its route takes (or a sender
// without the right) before any of it is read, as it would for a client of its own.
class StreamedRequest {
 public:
  StreamedRequest(MessagePipe& pipe, LocalClient& client, WsRequestReader& reader, std::string body,
                  std::shared_ptr<http::StagedFile> staged = nullptr)
      : pipe_(pipe), client_(client), reader_(reader), body_(std::move(body)), staged_(std::move(staged)) {}

  std::optional<WsResponse> run(const WsRequest& head);

 private:
  // Writes the head: with `length`, or chunked. With `expect`, asks the server to judge the
  // head before any body.
  std::optional<std::string> send_head(std::optional<std::uint64_t> length, bool expect);
  // Shows the visitor's length to the local server with the head alone: its refusal, when it
  // refuses from the head; nothing when it would take the body (the trial is then dropped,
  // before any byte of the body, and nothing of it ran).
  std::optional<WsResponse> judge_declared(std::uint64_t length);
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
  void stop_message() {
    if (!ended_) pipe_.stop_taking();
  }

  MessagePipe& pipe_;
  LocalClient& client_;
  WsRequestReader& reader_;
  std::string id_;
  Outgoing out_;
  std::unique_ptr<LocalClient::Connection> connection_ = std::make_unique<LocalClient::Connection>();
  std::string body_;  // decoded, not yet framed
  std::shared_ptr<http::StagedFile> staged_;  // the whole body, when it was staged
  std::uint64_t staged_at_ = 0;               // what of it went to body_
  std::string wire_;  // framed, not yet written
  std::size_t wire_at_ = 0;
  bool ended_ = false;       // the message's last part was read
  bool judged_ = false;      // and it was a valid request
  bool terminated_ = false;  // the last chunk is framed
  bool broken_ = false;      // a write failed
  bool unreadable_ = false;  // the staged body could not be read back
};

std::optional<std::string> StreamedRequest::send_head(std::optional<std::uint64_t> length, bool expect) {
  if (auto why = connect_local(*connection_, client_.port())) return why;
  bhttp::request<bhttp::empty_body> req;
  req.method_string(out_.method);
  req.target(out_.target);
  req.version(11);
  for (const auto& [name, value] : out_.fields)
    if (!(expect && name == "expect")) req.insert(name, value);
  req.set(bhttp::field::host, "127.0.0.1:" + std::to_string(client_.port()));
  if (expect) req.set(bhttp::field::expect, "100-continue");
  if (length) req.content_length(*length);
  else req.chunked(true);
  bhttp::request_serializer<bhttp::empty_body> serializer(req);
  beast::error_code ec;
  bhttp::write_header(connection_->socket, serializer, ec);
  if (ec) return ec.message();
  return std::nullopt;
}

std::optional<WsResponse> StreamedRequest::judge_declared(std::uint64_t length) {
  if (auto why = send_head(length, true)) return failure(*why);
  Answer answer;
  bool nothing_back = true, keep = false, interim = false;
  auto why = read_answer(*connection_, out_.method, answer, nothing_back, keep, &interim);
  abandon();
  connection_ = std::make_unique<LocalClient::Connection>();
  if (why) return failure(*why);
  if (interim) return std::nullopt;
  return reply_for(id_, std::move(out_), std::move(answer), client_);
}

void StreamedRequest::fill_wire() {
  if (wire_at_ < wire_.size()) return;
  wire_.clear();
  wire_at_ = 0;
  if (staged_ && body_.empty() && staged_at_ < staged_->size()) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(kMaxUnsent, staged_->size() - staged_at_));
    body_.resize(n);
    if (!staged_->read_at(staged_at_, body_.data(), n)) {
      body_.clear();
      unreadable_ = true;
      return;
    }
    staged_at_ += n;
  }
  const std::size_t n = judged_ ? body_.size() : (body_.empty() ? 0 : body_.size() - 1);
  if (n > 0) {
    if (!staged_) {
      char size[24];
      const int len = std::snprintf(size, sizeof size, "%zx\r\n", n);
      wire_.append(size, static_cast<std::size_t>(len));
    }
    wire_.append(body_, 0, n);
    if (!staged_) wire_ += "\r\n";
    body_.erase(0, n);
  }
  if (judged_ && body_.empty() && !staged_ && !terminated_) {
    wire_ += "0\r\n\r\n";
    terminated_ = true;
  }
}

std::optional<WsResponse> StreamedRequest::run(const WsRequest& head) {
  id_ = head.id;
  if (staged_) ended_ = judged_ = true;
  if (auto refused = build_outgoing(head, out_)) {
    stop_message();
    return refused;
  }
  out_.body_streamed = true;
  if (!staged_) {
    // A stated length of 0 is not shown: the server would take the head alone for the whole
    // request.
    if (auto length = declared_length(head.headers); length && *length > 0) {
      if (auto refused = judge_declared(*length)) {
        stop_message();
        return refused;
      }
    }
  }
  if (auto why = send_head(staged_ ? std::optional<std::uint64_t>(staged_->size()) : std::nullopt, false)) {
    stop_message();
    return failure(*why);
  }
  const int fd = connection_->socket.native_handle();
  for (;;) {
    fill_wire();
    if (unreadable_) {
      abandon();
      stop_message();
      return failure("the relayed body could not be read back from its staging file");
    }
    const bool writing = wire_at_ < wire_.size() && !broken_;
    const bool all_sent = staged_ ? staged_at_ == staged_->size() : terminated_;
    if (judged_ && !writing && body_.empty() && all_sent) break;
    pollfd polled[2] = {{fd, static_cast<short>(POLLIN | (writing ? POLLOUT : 0)), 0},
                        {pipe_.ready_fd(), static_cast<short>(!ended_ && body_.size() < kMaxUnsent ? POLLIN : 0), 0}};
    if (::poll(polled, 2, -1) < 0) {
      if (errno == EINTR) continue;
      abandon();
      stop_message();
      return failure(std::string("poll: ") + std::strerror(errno));
    }
    if (polled[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      // The local server answered before the whole body came: it refused the request from its
      // head (or the connection broke). That is the reply, and no more of the message is read.
      Answer answer;
      bool nothing_back = true, keep = false, interim = false;
      auto why = read_answer(*connection_, out_.method, answer, nothing_back, keep, &interim);
      if (!why && interim) continue;
      stop_message();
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
      if (got == MessagePipe::Take::Aborted || !reader_.feed(part, body_)) {
        abandon();
        pipe_.stop_taking();
        return std::nullopt;
      }
      if (last) {
        ended_ = true;
        if (!reader_.finish()) {
          abandon();
          return std::nullopt;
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
      auto share = client.admit(visitor_of(*request), body.size());
      if (!share) return own_refusal(request->id, 503, kBusyText);
      request->body = std::move(body);
      return forward_relay_request(std::move(*request), client);
    }
    if (reader.in_body() && body.size() > kHeldRelayBody) break;
  }
  // A long body whose head came before it goes on as it arrives.
  if (auto head = reader.head()) {
    auto share = client.admit(visitor_of(*head), kHeldRelayBody);
    if (!share) {
      pipe.stop_taking();
      return own_refusal(head->id, 503, kBusyText);
    }
    return StreamedRequest(pipe, client, reader, std::move(body)).run(*head);
  }
  // Keys of the head come after the body (a relay may write its keys in any order): the body is
  // staged until the message ends and tells where it goes.
  RelayStage stage(client.staging_dir());
  stage.append(body);
  body.clear();
  while (!last) {
    if (next_part(pipe, part, last) == MessagePipe::Take::Aborted) return std::nullopt;
    if (!reader.feed(part, body)) {
      if (!last) pipe.stop_taking();
      return std::nullopt;
    }
    stage.append(body);
    body.clear();
  }
  auto request = reader.finish();
  if (!request) return std::nullopt;
  if (auto status = stage.refusal()) return own_refusal(request->id, *status, *status == 507 ? kDiskFullText : kBusyText);
  auto share = client.admit(visitor_of(*request), kHeldRelayBody);
  if (!share) return own_refusal(request->id, 503, kBusyText);
  return StreamedRequest(pipe, client, reader, {}, stage.file()).run(*request);
}

}  // namespace korvani::tunnel
