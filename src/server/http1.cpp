// One HTTP/1.1 connection on its loop thread: reads and parses heads and bodies, hands each
// request to a worker, writes the answers in order. Between requests it holds no read buffer.
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <limits>
#include <span>
#include <optional>

#include "server/http_loop.h"
#include "server/router.h"

namespace korvani::transport {
namespace {

namespace bhttp = boost::beast::http;
using error_code = boost::system::error_code;

constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
// After an answer that ends the connection, what the client still sends is read and dropped
// for this long, so that the answer is not lost to a reset.
constexpr auto kLingerTime = std::chrono::seconds(2);
constexpr std::size_t kKeepBufferCapacity = 4096;
// A worker that sent a kept-alive answer whole waits this long for the same connection's next
// request before it leaves the connection to its loop: a client that sends its requests one
// after another then wakes one thread per request, not the loop thread and then a worker.
constexpr auto kWorkerLinger = std::chrono::microseconds(500);
constexpr std::size_t kWorkerReadBytes = 16 * 1024;

// A streamed body goes chunked, or over HTTP/1.0 until the connection closes.
std::string response_head(const http::Response& res, std::size_t body_size, bool keep_alive, bool http10,
                          bool streamed = false) {
  std::string head;
  head.reserve(256);
  head += "HTTP/1.1 ";
  head += std::to_string(res.status);
  head += ' ';
  head += reason_phrase(res.status);
  head += "\r\n";
  bool has_type = false;
  for (const auto& [name, value] : res.headers) {
    if (http::iequals(name, "Content-Length") || http::iequals(name, "Connection") ||
        http::iequals(name, "Transfer-Encoding"))
      continue;
    if (http::iequals(name, "Content-Type")) has_type = true;
    head += name;
    head += ": ";
    head += value;
    head += "\r\n";
  }
  if (!has_type && res.body.empty() && !res.static_body.empty()) head += "Content-Type: application/octet-stream\r\n";
  if (streamed) {
    if (!http10) head += "Transfer-Encoding: chunked\r\n";
  } else if (res.status >= 200 && res.status != 204 && res.status != 304) {
    head += "Content-Length: ";
    head += std::to_string(body_size);
    head += "\r\n";
  }
  if (!keep_alive) {
    head += "Connection: close\r\n";
  } else if (http10) {
    head += "Connection: keep-alive\r\n";
  }
  head += "\r\n";
  return head;
}

class Http1 final : public Conn, public std::enable_shared_from_this<Http1> {
 public:
  Http1(Loop& loop, tcp::socket socket, Admission admission)
      : Conn(loop, std::move(admission)), sock_(std::move(socket)) {}

  void start() {
    error_code ec;
    sock_.set_option(tcp::no_delay(true), ec);  // answers go out as head and body: no delayed-ACK stall
    sock_.non_blocking(true, ec);
    auto remote = sock_.remote_endpoint(ec);
    if (ec) return close_now();
    peer_ip_ = remote.address().to_string();
    peer_port_ = remote.port();
    deadline = Clock::now() + loop.shared.limits.head_timeout;
    head_started_ = true;
    process();
  }

  void expire() override {
    // A worker that is handing the connection back set this deadline a moment ago: looked at
    // again on the next sweep, once the loop owns the connection.
    if (on_worker_.load(std::memory_order_acquire) > 0) {
      deadline = Clock::now();
      return;
    }
    if (state_ != State::Handling && state_ != State::CheckingSender) close_now();
  }

  // Its place went to a newcomer while it waited for a request: it closes now, or once a
  // worker that looks for its next request lets go of it (expire puts it off until then).
  void evict() override { expire(); }

 private:
  // CheckingSender: a worker judges from the head the sender of a body for a route that takes a
  // token, and the body waits unread in the socket meanwhile.
  enum class State { Head, CheckingSender, Body, Handling, Writing, Streaming, Lingering, Closed };

  void arm_read() {
    if (inline_) {  // a worker is looking at the head: the loop takes the connection over
      bailed_ = true;
      return;
    }
    if (reading_ || state_ == State::Closed) return;
    reading_ = true;
    sock_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](const error_code& ec) {
      self->reading_ = false;
      if (ec) return self->close_now();
      self->on_readable();
    });
  }

  void on_readable() {
    if (state_ == State::Closed) return;
    error_code ec;
    std::size_t n = sock_.read_some(asio::buffer(loop.scratch), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) return arm_read();
    if (ec) return close_now();  // the peer closed: a half-received body goes nowhere
    if (state_ == State::Lingering) {
      // While a refused body still comes, the linger lasts, within its bound of bytes and time.
      drained_ += n;
      if (drained_ <= drain_allowance_) deadline = std::min(Clock::now() + kLingerTime, drain_by_);
      return arm_read();
    }
    if (pos_ == in_.size()) {
      in_.clear();
      pos_ = 0;
    } else if (pos_ > 0) {
      in_.erase(0, pos_);
      pos_ = 0;
    }
    in_.append(loop.scratch.data(), n);
    if (state_ == State::Body) deadline = std::min(Clock::now() + loop.shared.limits.stall_timeout, body_by_);
    process();
  }

  void process() {
    while (state_ == State::Head || state_ == State::Body) {
      if (state_ == State::Head ? !parse_head() : !parse_body()) return;
    }
  }

  // Moves the connection's place on; false once the place went to a newcomer: the connection
  // closes (a worker leaves that to the loop, which comes here again).
  bool keep_place(Stage to) {
    if (admission.move(to)) return true;
    if (inline_) {
      bailed_ = true;
    } else {
      close_now();
    }
    return false;
  }

  // Gives false when it must wait (for bytes, a worker, a write).
  bool parse_head() {
    std::string_view data(in_.data() + pos_, in_.size() - pos_);
    if (data.empty()) {
      if (inline_) {  // the rest of the head is for the loop to wait for
        bailed_ = true;
        return false;
      }
      release_buffer();
      arm_read();
      return false;
    }
    if (!head_started_) {
      head_started_ = true;
      deadline = Clock::now() + loop.shared.limits.head_timeout;
      if (!keep_place(Stage::Head)) return false;
    }
    if (first_) {
      if (inline_) {
        bailed_ = true;
        return false;
      }
      const std::size_t k = std::min(data.size(), kPreface.size());
      if (data.substr(0, k) == kPreface.substr(0, k)) {
        if (k < kPreface.size()) {
          arm_read();
          return false;
        }
        state_ = State::Closed;
        start_http2(loop, std::move(sock_), std::move(admission), std::string(data), peer_ip_, peer_port_,
                    deadline.load());
        return false;
      }
      first_ = false;
    }
    if (!line_checked_) {
      auto eol = data.find('\n');
      if ((eol == std::string_view::npos ? data.size() : eol) > kMaxRequestLineBytes + 1) {
        refuse(414, "URI Too Long");
        return false;
      }
      line_checked_ = eol != std::string_view::npos;
    }
    // The head is framed here, not by the parser, so that its limit is exact: the head is the
    // request line and every header field with their CRLFs, up to and including the empty
    // line's; more than kMaxHeadBytes of it is refused, kMaxHeadBytes or fewer are parsed
    // whole. (The parser bounds each piece it is handed, not the head, and let about twice the
    // limit through when the fields came in pieces.)
    const std::string_view window = data.substr(0, kMaxHeadBytes);
    const std::size_t from = head_scanned_ > 3 ? head_scanned_ - 3 : 0;
    const std::size_t end = window.find("\r\n\r\n", from);
    if (end == std::string_view::npos) {
      if (data.size() >= kMaxHeadBytes) {
        refuse(431, "Request Header Fields Too Large");
        return false;
      }
      head_scanned_ = data.size();
      arm_read();
      return false;
    }
    const std::size_t head_size = end + 4;
    if (!parser_) {
      parser_.emplace();
      parser_->header_limit(static_cast<std::uint32_t>(kMaxHeadBytes));
      parser_->body_limit(std::numeric_limits<std::uint64_t>::max());  // body limits are per route, ours
      parser_->eager(false);
    }
    error_code ec;
    std::size_t taken = 0;
    while (!ec && taken < head_size && !parser_->is_header_done()) {
      const std::size_t n = parser_->put(asio::buffer(data.data() + taken, head_size - taken), ec);
      if (n == 0 && !ec) break;
      taken += n;
    }
    pos_ += taken;
    head_scanned_ = 0;
    line_checked_ = false;
    if (ec == bhttp::error::header_limit) {
      refuse(431, "Request Header Fields Too Large");
      return false;
    }
    if (ec || !parser_->is_header_done()) {
      refuse(400, "Bad Request");
      return false;
    }
    return on_head();
  }

  bool on_head() {
    // From here the request is taken: no newcomer may have the connection's place any more.
    if (!keep_place(Stage::Busy)) return false;
    auto& msg = parser_->get();
    ex_ = Exchange{};
    auto& req = ex_.req;
    req.method = std::string(msg.method_string());
    auto raw_target = msg.target();
    std::string_view target(raw_target.data(), raw_target.size());
    auto q = target.find('?');
    req.path = std::string(target.substr(0, q));
    if (q != std::string_view::npos) req.query = std::string(target.substr(q + 1));
    http10_ = msg.version() == 10;
    req.version = http10_ ? "HTTP/1.0" : "HTTP/1.1";
    for (const auto& field : msg) req.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    req.peer_ip = peer_ip_;
    req.peer_port = peer_port_;
    head_request_ = req.method == "HEAD";
    keep_alive_ = parser_->keep_alive();
    ex_.limit = body_limit_for(*loop.shared.pipeline, req.method, req.path);
    ex_.holder.peer = admission.body_share();
    const auto length = parser_->content_length();
    const bool chunked = parser_->chunked();
    if (bodyless_method(req.method) && (chunked || (length && *length > kDefaultBodyLimit))) {
      refuse(413, "Failed to buffer the request body: length limit exceeded");
      return false;
    }
    // A body longer than a route takes that takes no token is not read and dropped either.
    if (length && (*length > drain_bound(ex_.limit) || (ex_.limit <= kUnjudgedBodyLimit && *length > ex_.limit))) {
      // Too long to read and drop: refused now, and the connection ends after the answer.
      ex_.over = true;
      ex_.received = static_cast<std::size_t>(*length);
      keep_alive_ = false;
      dispatch();
      return false;
    }
    if (parser_->is_done()) {
      dispatch();
      return false;
    }
    if (inline_) {  // a body: for the loop to read
      bailed_ = true;
      return false;
    }
    if (body_needs_sender(ex_, length.has_value(), length.value_or(0))) {
      check_sender();
      return false;
    }
    return begin_receiving();
  }

  // The body may come: its memory or staging file is ready, the client told to go on.
  bool begin_receiving() {
    const auto length = parser_->content_length();
    if (!begin_body(loop.shared, ex_, length.has_value(), length.value_or(0))) {
      refuse_unread(no_room_refusal(ex_, peer_ip_));
      return false;
    }
    if (!http10_) {
      auto expect = ex_.req.header("Expect");
      if (expect && http::iequals(*expect, "100-continue")) send_continue();
    }
    state_ = State::Body;
    body_by_ = Clock::now() + body_time(loop.shared.limits, ex_);
    deadline = std::min(Clock::now() + loop.shared.limits.stall_timeout, body_by_);
    return true;
  }

  // On a worker: whether the layers and the route let this sender send its body, from the head
  // alone. The loop reads nothing of the connection meanwhile.
  void check_sender() {
    state_ = State::CheckingSender;
    deadline = Clock::time_point::max();
    loop.shared.workers.post([self = shared_from_this()] {
      auto refused = self->loop.shared.pipeline->refuse_from_head(self->ex_.req);
      asio::post(self->sock_.get_executor(), [self, refused = std::move(refused)]() mutable {
        if (self->state_ != State::CheckingSender) return;  // closed meanwhile
        if (refused) return self->refuse_unread(std::move(*refused));
        sender_judged(self->loop.shared, self->ex_);
        if (self->begin_receiving()) self->process();
      });
    });
  }

  bool parse_body() {
    std::string_view data(in_.data() + pos_, in_.size() - pos_);
    if (data.empty()) {
      arm_read();
      return false;
    }
    auto& body = parser_->get().body();
    body.data = loop.scratch.data();
    body.size = loop.scratch.size();
    body.more = true;
    error_code ec;
    std::size_t n = parser_->put(asio::buffer(data.data(), data.size()), ec);
    pos_ += n;
    const std::size_t got = loop.scratch.size() - body.size;
    if (ec == bhttp::error::need_buffer) ec = {};
    if (got > 0 && !keep_body(loop.shared, ex_, loop.scratch.data(), got)) {
      refuse_unread(no_room_refusal(ex_, peer_ip_));
      return false;
    }
    if (ex_.over && ex_.limit <= kUnjudgedBodyLimit) {
      // Past a route that takes no token: answered now, the rest is dropped while it lingers.
      keep_alive_ = false;
      dispatch();
      return false;
    }
    if (ec == bhttp::error::need_more) {
      arm_read();
      return false;
    }
    if (ec) {
      refuse(400, "Bad Request");
      return false;
    }
    if (parser_->is_done()) {
      dispatch();
      return false;
    }
    if (ex_.received > drain_bound(ex_.limit)) {
      keep_alive_ = false;
      dispatch();
      return false;
    }
    if (n == 0 && got == 0) {
      arm_read();
      return false;
    }
    return true;
  }

  void dispatch() {
    state_ = State::Handling;
    deadline = Clock::time_point::max();
    parser_.reset();
    // While the request is handled the loop does nothing on this socket, so the worker may
    // send the answer itself: one thread hop fewer before the client has it.
    direct_ = !continuing_;
    if (inline_) return;  // parsed on the worker that answered the one before: handled there
    on_worker_.fetch_add(1, std::memory_order_relaxed);
    keep_ = shared_from_this();
    // A plain pointer (the connection is kept alive by `keep_`): the job fits in the function
    // object without an allocation.
    if (takes_write_lane(ex_.req)) return to_write_lane();
    loop.shared.workers.post([c = this] { c->handle_on_worker(); });
  }

  // A write waits in the write lane, holding no worker, until it may run (or waited too long).
  void to_write_lane() {
    loop.shared.writes.submit([c = this](bool admitted) {
      c->lane_ = admitted ? Lane::Admitted : Lane::WaitedTooLong;
      c->handle_on_worker();
    });
  }

  // On a worker thread, while the loop leaves the connection alone.
  void handle_on_worker() {
    auto self = std::move(keep_);
    for (;;) {
      ex_.wait_over = lane_ == Lane::WaitedTooLong;
      http::Response res = run_exchange(*loop.shared.pipeline, ex_, loop.shared.body_budget);
      if (lane_ == Lane::Admitted) loop.shared.writes.done();
      lane_ = Lane::None;
      if (res.producer) {
        // The loop takes the connection back when the stream begins; the body is made here,
        // against the pipe only.
        on_worker_.fetch_sub(1, std::memory_order_release);
        return stream(std::make_shared<http::Response>(std::move(res)));
      }
      std::string_view body = res.body.empty() ? res.static_body : std::string_view(res.body);
      auto head = response_head(res, body.size(), keep_alive_, http10_);
      if (head_request_) body = {};
      const std::size_t sent = direct_ ? send_now(sock_.native_handle(), head, body) : 0;
      if (sent == head.size() + body.size() && keep_alive_ && pos_ == in_.size()) {
        // All of it went out and no further request is waiting in the buffer: the connection
        // waits for its next request from here, without a round through the loop thread. Once
        // the wait is armed the loop may run this connection at once, so nothing of it is
        // touched after that but the atomic count.
        finish_exchange();
        release_buffer();
        switch (next_on_worker()) {
          case NextRequest::Here:
            if (!takes_write_lane(ex_.req)) continue;
            keep_ = std::move(self);  // still counted as on a worker while it waits
            return to_write_lane();
          case NextRequest::ForTheLoop:
            asio::post(sock_.get_executor(), [self = std::move(self)] {
              self->on_worker_.fetch_sub(1, std::memory_order_relaxed);
              self->process();
            });
            return;
          case NextRequest::NotYet: break;
        }
        arm_read();
        on_worker_.fetch_sub(1, std::memory_order_release);
        return;
      }
      asio::post(sock_.get_executor(), [self = std::move(self), res = std::make_shared<http::Response>(std::move(res)),
                                        head = std::move(head), sent]() mutable {
        self->on_worker_.fetch_sub(1, std::memory_order_relaxed);
        self->write(std::move(head), std::move(res), sent);
      });
      return;
    }
  }

  enum class NextRequest { NotYet, Here, ForTheLoop };

  // On the worker, after a kept-alive answer went out whole, while another worker is free for
  // everything else: waits a moment for the connection's next request. A whole head without a
  // body is parsed here and its request handled by this worker; any other bytes (part of a
  // head, a body, what the transport refuses) go to the loop, which parses them from their
  // start as if it had read them itself.
  NextRequest next_on_worker() {
    if (!loop.shared.workers.spare()) return NextRequest::NotYet;
    const int fd = sock_.native_handle();
    pollfd p{fd, POLLIN, 0};
    const timespec wait{0, static_cast<long>(std::chrono::nanoseconds(kWorkerLinger).count())};
    if (::ppoll(&p, 1, &wait, nullptr) != 1 || !(p.revents & POLLIN)) return NextRequest::NotYet;
    thread_local std::string buffer(kWorkerReadBytes, '\0');
    const auto n = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (n <= 0) return NextRequest::NotYet;  // a close or an error: the loop's own read finds it
    in_.assign(buffer.data(), static_cast<std::size_t>(n));
    pos_ = 0;
    inline_ = true;
    bailed_ = false;
    while (state_ == State::Head && !bailed_ && parse_head()) {
    }
    inline_ = false;
    if (state_ == State::Handling && !bailed_) return NextRequest::Here;
    parser_.reset();
    ex_ = Exchange{};
    pos_ = 0;
    head_scanned_ = 0;
    line_checked_ = false;
    head_started_ = false;
    state_ = State::Head;
    return NextRequest::ForTheLoop;
  }

  // On the worker: sends the head of a streamed answer through the loop, then makes the body.
  void stream(std::shared_ptr<http::Response> res) {
    auto producer = std::move(res->producer);
    res->producer = nullptr;
    if (http10_) keep_alive_ = false;  // without chunks, the body ends with the connection
    auto head = response_head(*res, 0, keep_alive_, http10_, true);
    auto executor = sock_.get_executor();
    if (head_request_) {
      producer = nullptr;
      asio::post(executor, [self = shared_from_this(), res = std::move(res), head = std::move(head)]() mutable {
        self->write(std::move(head), std::move(res));
      });
      return;
    }
    // While the body is made, nothing else holds the connection: the pipe does, until the
    // connection lets go of the pipe at the body's end or at its close.
    auto pipe = std::make_shared<BodyPipe>(loop.shared.limits.stall_timeout, [self = shared_from_this(), executor] {
      asio::post(executor, [self] { self->pump(); });
    });
    asio::post(executor, [self = shared_from_this(), head = std::move(head), pipe]() mutable {
      self->begin_stream(std::move(head), std::move(pipe));
    });
    produce_body(std::move(producer), *pipe, loop.shared.streams);
  }

  void begin_stream(std::string head, std::shared_ptr<BodyPipe> pipe) {
    if (state_ == State::Closed) return pipe->cancel();
    state_ = State::Streaming;
    pipe_ = std::move(pipe);
    out_head_ = std::move(head);
    pump();
  }

  // Sends what the producer made so far, as one chunk; the last one follows the body's end.
  void pump() {
    if (state_ != State::Streaming || stream_writing_ || continuing_ || !pipe_) return;
    chunk_.clear();
    const auto end = pipe_->take(chunk_, BodyPipe::kStreamHighWater);
    if (end == BodyPipe::End::Failed || end == BodyPipe::End::Cancelled) return close_now();
    const bool last = end == BodyPipe::End::Done;
    static constexpr std::string_view kCrLf = "\r\n", kLastChunk = "0\r\n\r\n";
    auto& buffers = stream_buffers_;  // the write keeps a view of them until it completes
    std::size_t count = 0;
    if (!out_head_.empty()) buffers[count++] = asio::buffer(out_head_);
    if (!chunk_.empty()) {
      if (!http10_) {
        char size[20];
        const int len = std::snprintf(size, sizeof size, "%zx\r\n", chunk_.size());
        chunk_size_.assign(size, static_cast<std::size_t>(len));
        buffers[count++] = asio::buffer(chunk_size_);
      }
      buffers[count++] = asio::buffer(chunk_);
      if (!http10_) buffers[count++] = asio::buffer(kCrLf.data(), kCrLf.size());
    }
    if (last && !http10_) buffers[count++] = asio::buffer(kLastChunk.data(), kLastChunk.size());
    if (count == 0) {
      if (last) return end_stream();
      deadline = Clock::time_point::max();  // waiting for the producer, which has its own bound
      return;
    }
    stream_writing_ = true;
    deadline = Clock::now() + loop.shared.limits.stall_timeout;
    asio::async_write(sock_, std::span(buffers.data(), count),
                      [self = shared_from_this(), last](const error_code& ec, std::size_t) {
                        self->stream_writing_ = false;
                        if (ec || self->state_ == State::Closed) return self->close_now();
                        self->out_head_.clear();
                        if (last) return self->end_stream();
                        self->deadline = Clock::time_point::max();
                        self->pump();
                      });
  }

  void end_stream() {
    pipe_.reset();
    std::string().swap(chunk_);
    state_ = State::Writing;
    written({});
  }

  // Sends what the socket takes without waiting; gives the number of bytes sent.
  static std::size_t send_now(int fd, std::string_view head, std::string_view body) {
    iovec iov[2] = {{const_cast<char*>(head.data()), head.size()}, {const_cast<char*>(body.data()), body.size()}};
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = body.empty() ? 1 : 2;
    auto n = ::sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    return n > 0 ? static_cast<std::size_t>(n) : 0;
  }

  void refuse(int status, std::string_view text) {
    if (inline_) {  // answered by the loop, once it parsed the head again
      bailed_ = true;
      return;
    }
    if (!keep_place(Stage::Busy)) return;
    keep_alive_ = false;
    parser_.reset();
    auto res = std::make_shared<http::Response>(refusal(status, text, peer_ip_));
    auto head = response_head(*res, res->body.size(), false, http10_);
    write(std::move(head), std::move(res));
  }

  // Answers without keeping (more of) the body, and closes the connection once the client
  // stops sending. What it still sends is read and dropped, up to the bound a refused body
  // has, so that a client that sends its whole body before it reads finds the answer instead
  // of a reset.
  void refuse_unread(http::Response res) {
    keep_alive_ = false;
    drain_allowance_ = drain_bound(ex_.limit);
    parser_.reset();
    ex_ = Exchange{};
    auto answer = std::make_shared<http::Response>(std::move(res));
    auto head = response_head(*answer, answer->body.size(), false, http10_);
    write(std::move(head), std::move(answer));
  }

  void send_continue() {
    if (inline_) {
      bailed_ = true;
      return;
    }
    continuing_ = true;
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    asio::async_write(sock_, asio::buffer(kContinue.data(), kContinue.size()),
                      [self = shared_from_this()](const error_code& ec, std::size_t) {
                        self->continuing_ = false;
                        if (ec) return self->close_now();
                        if (self->queued_res_) self->write(std::move(self->queued_head_), std::move(self->queued_res_));
                        if (self->pipe_) self->pump();
                      });
  }

  // Writes the answer, less the `sent` bytes that already went out.
  void write(std::string head, std::shared_ptr<http::Response> res, std::size_t sent = 0) {
    if (state_ == State::Closed) return;
    if (continuing_) {
      queued_head_ = std::move(head);
      queued_res_ = std::move(res);
      state_ = State::Writing;
      return;
    }
    state_ = State::Writing;
    out_head_ = std::move(head);
    out_res_ = std::move(res);
    out_sent_ = sent;
    write_more();
  }

  // Writes what is left of the answer; a client that reads it slowly is given the stall time
  // for every piece, not for the whole answer.
  void write_more() {
    std::string_view first = out_head_;
    std::string_view body = out_res_->body.empty() ? out_res_->static_body : std::string_view(out_res_->body);
    if (head_request_) body = {};
    const std::size_t from_head = std::min(out_sent_, first.size());
    first.remove_prefix(from_head);
    body.remove_prefix(std::min(out_sent_ - from_head, body.size()));
    if (first.empty() && body.empty()) return written({});
    deadline = Clock::now() + loop.shared.limits.stall_timeout;
    std::array<asio::const_buffer, 2> buffers{asio::buffer(first.data(), first.size()), asio::buffer(body.data(), body.size())};
    sock_.async_write_some(buffers, [self = shared_from_this()](const error_code& ec, std::size_t n) {
      if (ec) return self->written(ec);
      self->out_sent_ += n;
      self->write_more();
    });
  }

  void written(const error_code& ec) {
    out_res_.reset();
    std::string().swap(out_head_);
    if (ec || state_ == State::Closed) return close_now();
    if (!keep_alive_) {
      // Ends our side; what the client still sends is dropped until it closes too.
      error_code ignored;
      sock_.shutdown(tcp::socket::shutdown_send, ignored);
      state_ = State::Lingering;
      ex_ = Exchange{};  // its body's memory and staging file go now, not after the linger
      std::string().swap(in_);
      pos_ = 0;
      deadline = Clock::now() + kLingerTime;
      drain_by_ = Clock::now() + loop.shared.limits.stall_timeout;
      arm_read();
      return;
    }
    finish_exchange();
    process();  // a pipelined request may already be here
  }

  // Ready for the next request on a kept-alive connection.
  void finish_exchange() {
    ex_ = Exchange{};
    state_ = State::Head;
    head_started_ = false;
    admission.move(Stage::Idle);
    deadline = Clock::now() + loop.shared.limits.keep_alive_idle;
  }

  void release_buffer() {
    in_.clear();
    pos_ = 0;
    if (in_.capacity() > kKeepBufferCapacity) std::string().swap(in_);
  }

  void close_now() {
    if (state_ == State::Closed) return;
    state_ = State::Closed;
    error_code ignored;
    if (pipe_) {
      // Cut inside a streamed body: a reset, so that no client takes the part for the whole.
      pipe_->cancel();
      pipe_.reset();
      sock_.set_option(asio::socket_base::linger(true, 0), ignored);
    }
    sock_.close(ignored);
  }

  tcp::socket sock_;
  State state_ = State::Head;
  std::string peer_ip_;
  int peer_port_ = 0;
  std::string in_;
  std::size_t pos_ = 0;
  std::size_t head_scanned_ = 0;  // bytes of the head searched for its end so far
  bool line_checked_ = false;     // the request line arrived whole and within its limit
  std::optional<bhttp::request_parser<bhttp::buffer_body>> parser_;
  Exchange ex_;
  Clock::time_point body_by_;  // the body under way must be whole by then, however it trickles
  bool first_ = true;
  bool head_started_ = false;
  bool reading_ = false;
  bool keep_alive_ = true;
  // A body refused before it was read: how many of its bytes are read and dropped while the
  // connection lingers, each keeping it for the linger time more, until `drain_by_`.
  std::size_t drain_allowance_ = 0;
  std::size_t drained_ = 0;
  Clock::time_point drain_by_;
  bool http10_ = false;
  bool head_request_ = false;
  bool continuing_ = false;
  bool direct_ = false;                 // the worker may write the answer itself
  // A worker parses the head that followed its answer (next_on_worker): whatever needs the
  // loop (a wait, a write, a refusal) sets `bailed_` instead of happening.
  bool inline_ = false;
  bool bailed_ = false;
  // Workers that have the connection: one while a request is handled, and a moment longer
  // while the worker that answered hands the connection back (the loop may already have
  // passed it to the next worker then).
  std::atomic<unsigned> on_worker_{0};
  // Whether the request on the worker came through the write lane, and how.
  enum class Lane { None, Admitted, WaitedTooLong };
  Lane lane_ = Lane::None;
  std::shared_ptr<Http1> keep_;         // keeps the connection while a worker has it
  std::string out_head_;
  std::size_t out_sent_ = 0;  // bytes of the answer already written
  std::shared_ptr<http::Response> out_res_;
  std::string queued_head_;
  std::shared_ptr<http::Response> queued_res_;
  // A streamed answer being sent.
  std::shared_ptr<BodyPipe> pipe_;
  std::string chunk_;
  std::string chunk_size_;
  std::array<asio::const_buffer, 5> stream_buffers_;
  bool stream_writing_ = false;
};

}  // namespace

void start_http1(Loop& loop, tcp::socket socket, Admission admission) {
  auto conn = std::make_shared<Http1>(loop, std::move(socket), std::move(admission));
  conn->admission.held_by(conn);
  conn->start();
}

}  // namespace korvani::transport
