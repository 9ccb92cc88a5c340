// One HTTP/2 connection (prior knowledge, plain TCP) on its loop thread, framed by nghttp2:
// each stream's request goes to a worker once its body arrived or passed its route's limit.
#include <nghttp2/nghttp2.h>

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <cstring>
#include <unordered_map>

#include "server/http2_heads.h"
#include "server/http_loop.h"
#include "server/router.h"
#include "server/text.h"

namespace korvani::transport {
namespace {

using error_code = boost::system::error_code;

constexpr std::size_t kWriteChunk = 64 * 1024;
// CONTINUATION frames after a request's HEADERS before nghttp2 takes the client for a flood
// and ends the connection: enough for a head of the whole size limit in 1 KiB pieces, which a
// slow client may send; the head time bounds how long it may take.
constexpr std::size_t kMaxContinuations = kMaxHeadBytes / 1024;

bool connection_specific(std::string_view name) {
  return http::iequals(name, "Connection") || http::iequals(name, "Keep-Alive") ||
         http::iequals(name, "Transfer-Encoding") || http::iequals(name, "Upgrade") ||
         http::iequals(name, "Proxy-Connection") || http::iequals(name, "Content-Length");
}

struct Stream {
  std::int32_t id = 0;
  Exchange ex;
  std::string authority;
  std::size_t head_bytes = 0;
  Clock::time_point head_by;  // its header block must be complete by then; max() once it is
  // Its body must be whole by then, however it trickles (or if none of it comes); max() once
  // it is, or none is to come.
  Clock::time_point body_by = Clock::time_point::max();
  int refused = 0;  // the status the transport answers by itself, 0: none
  bool dispatched = false;
  // A body for a route that takes a token waits while a worker judges its sender from the head:
  // what the stream's flow-control window let through meanwhile is held here (charged as the
  // connection's unjudged bytes), unread by the window, and the client can send no more until
  // the sender is admitted.
  bool checking_sender = false;
  bool ended = false;  // the client's side of the stream is complete
  std::string held;
  BodyCharge held_charge;  // `held`, charged as unjudged bytes of the connection
  bool length_known = false;  // its content-length, as declared
  std::uint64_t declared = 0;
  // The answer being sent.
  std::shared_ptr<http::Response> res;
  std::string_view body;
  std::size_t sent = 0;
  std::shared_ptr<BodyPipe> pipe;  // a streamed answer's body, while it is being sent
  bool streamed = false;           // the answer's length is not known: no content-length
};

class Http2 final : public Conn, public std::enable_shared_from_this<Http2> {
 public:
  Http2(Loop& loop, tcp::socket socket, Admission admission, std::string peer_ip, int peer_port)
      : Conn(loop, std::move(admission)), sock_(std::move(socket)), peer_ip_(std::move(peer_ip)), peer_port_(peer_port) {}
  ~Http2() override {
    if (session_) nghttp2_session_del(session_);
  }

  void start(std::string received, Clock::time_point first_head_by) {
    nghttp2_session_callbacks* cbs = nullptr;
    nghttp2_session_callbacks_new(&cbs);
    nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, &Http2::on_begin_headers);
    nghttp2_session_callbacks_set_on_header_callback(cbs, &Http2::on_header);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &Http2::on_frame_recv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &Http2::on_data_chunk);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &Http2::on_stream_close);
    nghttp2_session_callbacks_set_on_frame_send_callback(cbs, &Http2::on_frame_send);
    // The stream windows open as the body is taken, not as it arrives: a body whose sender is
    // being checked gets no more than its first window's worth.
    nghttp2_option* options = nullptr;
    nghttp2_option_new(&options);
    nghttp2_option_set_no_auto_window_update(options, 1);
    nghttp2_option_set_max_continuations(options, kMaxContinuations);
    int rv = nghttp2_session_server_new2(&session_, cbs, this, options);
    nghttp2_option_del(options);
    nghttp2_session_callbacks_del(cbs);
    if (rv != 0) return close_now();
    const nghttp2_settings_entry settings[] = {
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kMaxConcurrentStreams},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<std::uint32_t>(kMaxHeadBytes)},
    };
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings));
    first_head_by_ = first_head_by;
    deadline = first_head_by_;
    pending_ = std::move(received);
    arm_read();
    flush();
  }

  // A request head that is late ends its own stream only; the connection's other requests go
  // on. The connection's own times (its first head, a stalled write, idle, stalled streams)
  // end the connection.
  void expire() override {
    const auto now = Clock::now();
    if (first_head_by_ <= now || (writing_ && write_by_ <= now)) return close_now();
    bool reset = false;
    for (auto& [id, stream] : streams_) {
      if (stream->head_by > now && body_late(*stream) > now) continue;
      stream->head_by = stream->body_by = Clock::time_point::max();
      nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
      reset = true;
    }
    if (!reset) return close_now();
    update_deadline();
    flush();
    arm_read();
  }

  // Its place went to a newcomer while no request of it was taken and nothing of an answer
  // was left to send.
  void evict() override { close_now(); }

 private:
  static Http2& self(void* user) { return *static_cast<Http2*>(user); }

  // When the stream's body is late: never while it is judged or handled, or once it is whole.
  static Clock::time_point body_late(const Stream& s) {
    return s.dispatched || s.ended || s.checking_sender ? Clock::time_point::max() : s.body_by;
  }

  Stream* find(std::int32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second.get();
  }

  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    auto& c = self(user);
    auto s = std::make_shared<Stream>();
    s->id = frame->hd.stream_id;
    s->ex.req.version = "HTTP/2.0";
    s->ex.req.peer_ip = c.peer_ip_;
    s->ex.req.peer_port = c.peer_port_;
    s->ex.holder.peer = c.admission.body_share();
    s->ex.holder.connection = c.share_;
    s->head_by = Clock::now() + c.loop.shared.limits.head_timeout;
    c.streams_.emplace(s->id, std::move(s));
    c.update_deadline();
    return 0;
  }

  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                       const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* user) {
    auto& c = self(user);
    Stream* s = c.find(frame->hd.stream_id);
    if (!s || s->dispatched || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    std::string_view n(reinterpret_cast<const char*>(name), namelen);
    std::string_view v(reinterpret_cast<const char*>(value), valuelen);
    s->head_bytes += namelen + valuelen + 32;
    if (s->head_bytes > kMaxHeadBytes || c.heads_.oversized(s->id)) s->refused = 431;
    if (s->refused) return 0;
    auto& req = s->ex.req;
    if (n == ":method") {
      req.method = std::string(v);
    } else if (n == ":path") {
      if (v.size() > kMaxRequestLineBytes) {
        s->refused = 414;
        return 0;
      }
      auto q = v.find('?');
      req.path = std::string(v.substr(0, q));
      if (q != std::string_view::npos) req.query = std::string(v.substr(q + 1));
    } else if (n == ":authority") {
      s->authority = std::string(v);
    } else if (!n.empty() && n.front() != ':') {
      req.headers.emplace_back(std::string(n), std::string(v));
    }
    return 0;
  }

  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto& c = self(user);
    if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
    Stream* s = c.find(frame->hd.stream_id);
    if (!s) return 0;
    const bool end = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
      // The request is taken from here: an evicted connection ends instead.
      if (!c.admission.move(Stage::Busy)) return NGHTTP2_ERR_CALLBACK_FAILURE;
      s->head_by = Clock::time_point::max();
      c.first_head_by_ = Clock::time_point::max();
      c.on_head(*s, end);
    }
    if (end) s->ended = true;
    if (end && !s->dispatched && !s->checking_sender) c.dispatch(*s);
    return 0;
  }

  void on_head(Stream& s, bool end) {
    auto& req = s.ex.req;
    if (!s.authority.empty() && !req.header("Host")) req.headers.insert(req.headers.begin(), {"host", s.authority});
    if (s.refused) {
      respond(s, std::make_shared<http::Response>(refusal(
                     s.refused, s.refused == 414 ? "URI Too Long" : "Request Header Fields Too Large", peer_ip_)));
      return;
    }
    s.ex.limit = body_limit_for(*loop.shared.pipeline, req.method, req.path);
    auto length = req.header("Content-Length");
    std::size_t declared = 0;
    if (length) {
      for (char ch : *length) {
        if (ch < '0' || ch > '9' || declared > (std::size_t(-1) - 9) / 10) {
          declared = std::size_t(-1);
          break;
        }
        declared = declared * 10 + static_cast<std::size_t>(ch - '0');
      }
    }
    if (length && bodyless_method(req.method) && declared > kDefaultBodyLimit) {
      respond(s, std::make_shared<http::Response>(
                     refusal(413, "Failed to buffer the request body: length limit exceeded", peer_ip_)));
      return;
    }
    if (length && declared > s.ex.limit) {
      s.ex.over = true;
      s.ex.received = declared;
      dispatch(s);
    }
    s.length_known = length.has_value();
    s.declared = declared;
    if (s.dispatched || end) return;
    s.body_by = Clock::now() + body_time(loop.shared.limits, s.ex);
    if (body_needs_sender(s.ex, s.length_known, s.declared)) {
      check_sender(s);
    } else if (!begin_body(loop.shared, s.ex, s.length_known, s.declared)) {
      respond(s, std::make_shared<http::Response>(no_room_refusal(s.ex, peer_ip_)));
    }
  }

  // On a worker: whether the layers and the route let this sender send its body, judged from
  // the head; the stream's data waits in `held` (one window at most) meanwhile.
  void check_sender(Stream& s) {
    s.checking_sender = true;
    ++handling_;
    auto stream = streams_.at(s.id);
    loop.shared.workers.post([self = shared_from_this(), stream] {
      auto refused = self->loop.shared.pipeline->refuse_from_head(stream->ex.req);
      asio::post(self->sock_.get_executor(), [self, stream, refused = std::move(refused)]() mutable {
        --self->handling_;
        stream->checking_sender = false;
        if (self->closed_ || !self->find(stream->id)) return self->update_deadline();  // reset meanwhile
        self->sender_checked(*stream, std::move(refused));
        self->update_deadline();
        self->flush();
        self->arm_read();  // what the stream held is the connection's room again
      });
    });
  }

  void sender_checked(Stream& s, std::optional<http::Response> refused) {
    std::string held = std::move(s.held);
    s.held_charge.release();
    if (s.dispatched) return;  // refused meanwhile, for want of room for what it held
    if (refused) {
      // Answered on its stream, which is then reset: nothing more of its body is taken.
      return respond(s, std::make_shared<http::Response>(std::move(*refused)));
    }
    sender_judged(loop.shared, s.ex);
    if (!begin_body(loop.shared, s.ex, s.length_known, s.declared))
      return respond(s, std::make_shared<http::Response>(no_room_refusal(s.ex, peer_ip_)));
    nghttp2_session_consume_stream(session_, s.id, held.size());
    take_data(s, held.data(), held.size());
    if (s.ended && !s.dispatched) dispatch(s);
  }

  // Body bytes the stream's window already counts as taken.
  void take_data(Stream& s, const char* data, std::size_t len) {
    if (s.dispatched || len == 0) return;
    if (!keep_body(loop.shared, s.ex, data, len)) {
      std::string().swap(s.ex.body);
      s.ex.charge.release();
      return respond(s, std::make_shared<http::Response>(no_room_refusal(s.ex, peer_ip_)));
    }
    // Refused as the frames arrive: the answer goes out while the rest is dropped.
    if (s.ex.over) dispatch(s);
  }

  static int on_data_chunk(nghttp2_session* session, std::uint8_t, std::int32_t id, const std::uint8_t* data,
                           std::size_t len, void* user) {
    auto& c = self(user);
    // The connection's window always reopens: one stream's wait never holds the others.
    nghttp2_session_consume_connection(session, len);
    Stream* s = c.find(id);
    if (s && s->checking_sender) {
      if (s->dispatched) return 0;  // refused while judged: dropped
      // Bytes nobody judged yet: within the connection's share of unjudged bytes, which its
      // reads keep to; past the whole share (only when limits were lowered), refused.
      if (!s->held_charge.cover(c.loop.shared.body_budget, s->ex.holder, false, s->held.size() + len)) {
        std::string().swap(s->held);
        s->held_charge.release();
        c.respond(*s, std::make_shared<http::Response>(no_room_refusal(s->ex, c.peer_ip_)));
        return 0;
      }
      s->held.append(reinterpret_cast<const char*>(data), len);
      return 0;
    }
    nghttp2_session_consume_stream(session, id, len);
    if (s) c.take_data(*s, reinterpret_cast<const char*>(data), len);
    return 0;
  }

  static int on_stream_close(nghttp2_session*, std::int32_t id, std::uint32_t, void* user) {
    auto& c = self(user);
    if (Stream* s = c.find(id); s && s->pipe) s->pipe->cancel();
    c.streams_.erase(id);
    c.update_deadline();
    return 0;
  }

  // Once an answer is complete while the client is still sending, the stream ends for good.
  static int on_frame_send(nghttp2_session* session, const nghttp2_frame* frame, void*) {
    if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
        (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) &&
        nghttp2_session_get_stream_remote_close(session, frame->hd.stream_id) == 0) {
      nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, frame->hd.stream_id, NGHTTP2_NO_ERROR);
    }
    return 0;
  }

  void dispatch(Stream& s) {
    if (s.dispatched) return;
    s.dispatched = true;
    ++handling_;
    auto stream = streams_.at(s.id);
    const bool write = takes_write_lane(stream->ex.req);
    auto job = [self = shared_from_this(), stream, write](bool admitted) {
      stream->ex.wait_over = !admitted;
      auto res = std::make_shared<http::Response>(run_exchange(*self->loop.shared.pipeline, stream->ex, self->loop.shared.body_budget));
      if (write && admitted) self->loop.shared.writes.done();
      // A streamed body is made here, after its head went out; the request counts as handled
      // until the body is made, the producer having its own bound on a client that reads nothing.
      http::BodyProducer producer = std::move(res->producer);
      res->producer = nullptr;
      std::shared_ptr<BodyPipe> pipe;
      stream->streamed = static_cast<bool>(producer);
      if (producer && stream->ex.req.method != "HEAD") pipe = self->make_pipe(stream->id);
      asio::post(self->sock_.get_executor(), [self, stream, res = std::move(res), pipe]() mutable {
        if (!pipe) --self->handling_;
        self->update_deadline();
        if (self->closed_ || !self->find(stream->id)) {  // the stream was reset meanwhile
          if (pipe) pipe->cancel();
          stream.reset();  // its body's charges go before the reads may go on
          return self->arm_read();
        }
        self->respond(*stream, std::move(res), std::move(pipe));
        stream.reset();
        self->flush();
        self->arm_read();
      });
      if (!pipe) return;
      produce_body(std::move(producer), *pipe, self->loop.shared.streams);
      asio::post(self->sock_.get_executor(), [self] {
        --self->handling_;
        self->update_deadline();
      });
    };
    // A write waits in the write lane, holding no worker, until it may run.
    if (write) return loop.shared.writes.submit(std::move(job));
    loop.shared.workers.post([job = std::move(job)] { job(true); });
  }

  static ssize_t read_body(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                           std::uint32_t* flags, nghttp2_data_source* source, void*) {
    auto& s = *static_cast<Stream*>(source->ptr);
    std::size_t n = std::min(length, s.body.size() - s.sent);
    std::memcpy(buf, s.body.data() + s.sent, n);
    s.sent += n;
    if (s.sent == s.body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }

  std::shared_ptr<BodyPipe> make_pipe(std::int32_t id) {
    std::weak_ptr<Http2> weak = shared_from_this();
    return std::make_shared<BodyPipe>(loop.shared.limits.stall_timeout, [weak, id, executor = sock_.get_executor()] {
      asio::post(executor, [weak, id] {
        auto self = weak.lock();
        if (!self || self->closed_ || !self->find(id)) return;
        nghttp2_session_resume_data(self->session_, id);
        self->flush();
      });
    });
  }

  // Frames what the producer made so far; waits (deferred) while it makes more, and resets the
  // stream when it failed, so that the body never ends as if complete.
  static ssize_t read_streamed(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                               std::uint32_t* flags, nghttp2_data_source* source, void*) {
    auto& s = *static_cast<Stream*>(source->ptr);
    std::size_t n = 0;
    const auto end = s.pipe->take(reinterpret_cast<char*>(buf), length, n);
    if (end == BodyPipe::End::Failed || end == BodyPipe::End::Cancelled) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    if (end == BodyPipe::End::Done) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      s.pipe.reset();
    } else if (n == 0) {
      return NGHTTP2_ERR_DEFERRED;
    }
    return static_cast<ssize_t>(n);
  }

  void respond(Stream& s, std::shared_ptr<http::Response> res, std::shared_ptr<BodyPipe> pipe = nullptr) {
    s.dispatched = true;
    s.pipe = std::move(pipe);
    s.res = std::move(res);
    const auto& r = *s.res;
    s.body = r.body.empty() ? r.static_body : std::string_view(r.body);
    if (s.ex.req.method == "HEAD") s.body = {};
    const std::string_view full = r.body.empty() ? r.static_body : std::string_view(r.body);
    std::vector<std::string> store;
    store.reserve(2 * r.headers.size() + 6);
    std::vector<nghttp2_nv> nva;
    auto add = [&](std::string name, std::string value) {
      store.push_back(std::move(name));
      store.push_back(std::move(value));
      auto& n = store[store.size() - 2];
      auto& v = store.back();
      nva.push_back({reinterpret_cast<std::uint8_t*>(n.data()), reinterpret_cast<std::uint8_t*>(v.data()), n.size(),
                     v.size(), NGHTTP2_NV_FLAG_NONE});
    };
    add(":status", std::to_string(r.status));
    bool has_type = false;
    for (const auto& [name, value] : r.headers) {
      if (connection_specific(name)) continue;
      if (http::iequals(name, "Content-Type")) has_type = true;
      add(ascii_lower(name), value);
    }
    if (!has_type && r.body.empty() && !r.static_body.empty()) add("content-type", "application/octet-stream");
    const bool streamed = static_cast<bool>(s.pipe);
    if (r.status >= 200 && r.status != 204 && r.status != 304 && !s.streamed)
      add("content-length", std::to_string(full.size()));
    nghttp2_data_provider provider{};
    provider.source.ptr = &s;
    provider.read_callback = streamed ? &Http2::read_streamed : &Http2::read_body;
    nghttp2_submit_response(session_, s.id, nva.data(), nva.size(),
                            s.body.empty() && !streamed ? nullptr : &provider);
  }

  // Hands the client's bytes to nghttp2 through the header filter, a slice at a time: what the
  // filter makes of a read stays within a few times kFilteredBatch whatever the read held.
  bool feed(const char* data, std::size_t size) {
    static constexpr std::size_t kFilteredBatch = 64 * 1024;
    thread_local std::string filtered;  // loop thread: used up before the next read
    filtered.clear();
    std::string_view in(data, size);
    while (!in.empty()) {
      const auto slice = in.substr(0, HeadBlockFilter::kFeedSlice);
      in.remove_prefix(slice.size());
      heads_.feed(slice, filtered);
      if (filtered.size() < kFilteredBatch && !in.empty()) continue;
      auto rv = nghttp2_session_mem_recv(session_, reinterpret_cast<const std::uint8_t*>(filtered.data()), filtered.size());
      heads_.settle();  // nghttp2 has read every block that ended in these bytes
      filtered.clear();
      if (rv < 0) {
        close_now();
        return false;
      }
    }
    if (filtered.capacity() > 4 * kFilteredBatch) std::string().swap(filtered);
    return true;
  }

  // Reads no more than the connection's unjudged bytes may still grow by: every body byte of a
  // read may be one nobody judged. At its cap the connection is not read (its client waits, held
  // by TCP) until a judgement, an answer or a reset lets some of it go; each of those reads on.
  void arm_read() {
    if (reading_ || closed_) return;
    if (!pending_.empty()) {
      const bool fed = feed_pending();
      if (closed_) return;
      update_deadline();
      flush();
      if (!fed) return;
    }
    if (loop.shared.body_budget.unjudged_room(*share_) == 0) return;
    reading_ = true;
    sock_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](const error_code& ec) {
      self->reading_ = false;
      if (ec || self->closed_) return self->close_now();
      const std::size_t room = self->loop.shared.body_budget.unjudged_room(*self->share_);
      if (room == 0) return;  // taken meanwhile: read on once some is let go
      error_code rec;
      std::size_t n =
          self->sock_.read_some(asio::buffer(self->loop.scratch.data(), std::min(room, self->loop.scratch.size())), rec);
      if (rec == asio::error::would_block || rec == asio::error::try_again) return self->arm_read();
      if (rec) return self->close_now();
      if (!self->feed(self->loop.scratch.data(), n)) return;
      self->update_deadline();
      self->flush();
      self->arm_read();
    });
  }

  // What the connection's first read held past the preface goes to nghttp2 as a read would,
  // within the connection's room; false while some of it waits for room.
  bool feed_pending() {
    while (!pending_.empty()) {
      const std::size_t room = loop.shared.body_budget.unjudged_room(*share_);
      if (room == 0) return false;
      const std::size_t n = std::min(room, pending_.size());
      if (!feed(pending_.data(), n)) return false;
      pending_.erase(0, n);
    }
    std::string().swap(pending_);
    return true;
  }

  void flush() {
    if (writing_ || closed_) return;
    out_.clear();
    sending_ = true;
    while (out_.size() < kWriteChunk) {
      const std::uint8_t* data = nullptr;
      auto n = nghttp2_session_mem_send(session_, &data);
      if (n < 0) {
        sending_ = false;
        return close_now();
      }
      if (n == 0) break;
      out_.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
    }
    sending_ = false;
    if (out_.empty()) {
      if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) close_now();
      if (out_.capacity() > kWriteChunk) std::string().swap(out_);
      update_deadline();
      return;
    }
    writing_ = true;
    write_by_ = Clock::now() + loop.shared.limits.stall_timeout;
    update_deadline();
    asio::async_write(sock_, asio::buffer(out_), [self = shared_from_this()](const error_code& ec, std::size_t) {
      self->writing_ = false;
      if (ec) return self->close_now();
      self->flush();
      self->arm_read();  // a stream whose answer went out let its bytes go
    });
  }

  // Idle with no stream open: closed after the keep-alive time, as for HTTP/1.1. Streams
  // whose requests stall (no frame for the stall time, nothing being handled) end it too. A
  // request head keeps the head time from its first frame, however the frames trickle in, and
  // so does the connection until its first request head is complete; a write keeps the stall
  // time. Heads stay timed while requests are handled.
  void update_deadline() {
    auto next = Clock::time_point::max();
    if (writing_) {
      next = write_by_;
    } else if (handling_ == 0) {
      next = Clock::now() + (streams_.empty() ? loop.shared.limits.keep_alive_idle : loop.shared.limits.stall_timeout);
    }
    next = std::min(next, first_head_by_);
    // Idle only once nothing of an answer is left to frame or write; Head while no request
    // head is complete, or only heads still arriving are open.
    bool taken = handling_ > 0 || ((writing_ || sending_) && first_head_by_ == Clock::time_point::max());
    for (const auto& [id, stream] : streams_) {
      next = std::min({next, stream->head_by, body_late(*stream)});
      taken = taken || stream->head_by == Clock::time_point::max();
    }
    deadline = next;
    // An evicted connection is closed by its loop soon; only a complete head must not go on.
    admission.move(taken                                                          ? Stage::Busy
                   : streams_.empty() && first_head_by_ == Clock::time_point::max() ? Stage::Idle
                                                                                    : Stage::Head);
  }

  void close_now() {
    if (closed_) return;
    closed_ = true;
    for (auto& [id, stream] : streams_)
      if (stream->pipe) stream->pipe->cancel();
    error_code ignored;
    sock_.close(ignored);
  }

  tcp::socket sock_;
  std::string peer_ip_;
  int peer_port_;
  nghttp2_session* session_ = nullptr;
  std::unordered_map<std::int32_t, std::shared_ptr<Stream>> streams_;
  std::string out_;
  std::string pending_;  // read while the connection spoke HTTP/1.1, not yet handed to nghttp2
  HeadBlockFilter heads_;
  std::shared_ptr<BodyShare> share_ = std::make_shared<BodyShare>();  // its streams' bodies
  Clock::time_point write_by_ = Clock::time_point::max();  // the write under way must end by then
  int handling_ = 0;  // requests on the workers
  // Until a first request head is complete, the connection keeps the head time from its start.
  Clock::time_point first_head_by_ = Clock::time_point::max();  // max() once a head is complete
  bool writing_ = false;
  bool sending_ = false;  // framing what goes out next: a stream closed meanwhile may still have bytes to send
  bool reading_ = false;
  bool closed_ = false;
};

}  // namespace

void start_http2(Loop& loop, tcp::socket socket, Admission admission, std::string received, std::string peer_ip,
                 int peer_port, Clock::time_point first_head_by) {
  auto conn = std::make_shared<Http2>(loop, std::move(socket), std::move(admission), std::move(peer_ip), peer_port);
  conn->admission.held_by(conn);
  conn->start(std::move(received), first_head_by);
}

}  // namespace korvani::transport
