/*
 * Runs many HTTP requests as parallel streams of one nghttp2 client session over a loopback
 * socket. h2_calls submits all requests first, then alternates between sending what the session
 * has queued and feeding it what arrives, until each open stream has closed, the connection fails
 * or the time is up. The callbacks receive the Client as nghttp2's user pointer, look up the
 * stream's Pending by id and fill in its result. Results come back in the order of the calls.
 */
#include "support/h2_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <nghttp2/nghttp2.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <map>
#include <string>

namespace korvani::test {
namespace {

// One request, its upload progress and the answer gathered so far. The session and Client::streams
// keep plain pointers to these, so the vector holding them must not grow once requests are
// submitted.
struct Pending {
  const HttpCall* call = nullptr;
  std::size_t sent = 0;
  HttpResult result;
  bool done = false;
};

struct Client {
  std::map<std::int32_t, Pending*> streams;
  // Streams submitted and not yet closed; the loop in h2_calls ends when this reaches 0.
  std::size_t open = 0;
  bool data_seen = false;
};

// HTTP/2 allows only lowercase field names. The cast to unsigned char matters because std::tolower
// is undefined for negative values.
std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// nghttp2 calls this each time it has room for body bytes, and `sent` carries the position between
// calls. A body of 40000 bytes asked for in pieces of 16384 goes out as 16384, 16384 and 7232, the
// last one with the EOF flag that lets nghttp2 end the stream.
ssize_t read_body(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length, std::uint32_t* flags,
                  nghttp2_data_source* source, void*) {
  auto& p = *static_cast<Pending*>(source->ptr);
  const auto& body = p.call->body;
  std::size_t n = std::min(length, body.size() - p.sent);
  std::memcpy(buf, body.data() + p.sent, n);
  p.sent += n;
  if (p.sent == body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
  return static_cast<ssize_t>(n);
}

int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
              const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* user) {
  auto& c = *static_cast<Client*>(user);
  auto it = c.streams.find(frame->hd.stream_id);
  // Returning 0 skips the field; a nonzero result would make nghttp2 report an error for the
  // session or stream.
  if (it == c.streams.end()) return 0;
  std::string n(reinterpret_cast<const char*>(name), namelen);
  std::string v(reinterpret_cast<const char*>(value), valuelen);
  // Plain assignment, so the final status replaces that of an interim 1xx answer.
  if (n == ":status") {
    it->second->result.status = std::stoi(v);
  } else {
    it->second->result.headers.emplace(n, v);
  }
  return 0;
}

int on_data(nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data, std::size_t len, void* user) {
  auto& c = *static_cast<Client*>(user);
  auto it = c.streams.find(id);
  if (it != c.streams.end()) it->second->result.body.append(reinterpret_cast<const char*>(data), len);
  // Only leaves a note: h2_calls runs the caller's hook later, once nghttp2_session_mem_recv has
  // returned, not from inside a callback.
  c.data_seen = true;
  return 0;
}

int on_close(nghttp2_session*, std::int32_t id, std::uint32_t error_code, void* user) {
  auto& c = *static_cast<Client*>(user);
  auto it = c.streams.find(id);
  // The check of `done` keeps `open` from being lowered twice for one stream.
  if (it != c.streams.end() && !it->second->done) {
    it->second->done = true;
    it->second->result.reset_code = error_code;
    // No status arrived before the close. A stream reset after its status keeps that status, and
    // reset_code tells of the reset.
    if (it->second->result.status == 0) it->second->result.status = -1;
    --c.open;
  }
  return 0;
}

}  // namespace

std::vector<HttpResult> h2_calls(int port, const std::vector<HttpCall>& calls, std::chrono::milliseconds timeout) {
  return h2_calls(port, calls, timeout, {});
}

std::vector<HttpResult> h2_calls(int port, const std::vector<HttpCall>& calls, std::chrono::milliseconds timeout,
                                 const std::function<void()>& on_first_data) {
  // An empty hook counts as already run, so it is never called.
  bool first_data_done = !on_first_data;
  std::vector<Pending> pending(calls.size());
  std::vector<HttpResult> out(calls.size());
  int fd = connect_loopback(port);
  if (fd < 0) {
    for (auto& r : out) r.status = -1;
    return out;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

  Client client;
  nghttp2_session_callbacks* cbs = nullptr;
  nghttp2_session_callbacks_new(&cbs);
  nghttp2_session_callbacks_set_on_header_callback(cbs, on_header);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, on_data);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, on_close);
  nghttp2_session* session = nullptr;
  nghttp2_session_client_new(&session, cbs, &client);
  // The session has its own copy of the callbacks by now.
  nghttp2_session_callbacks_del(cbs);
  // A SETTINGS frame must be the first one a client sends, so it is queued before any request.
  nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, nullptr, 0);

  const std::string authority = "127.0.0.1:" + std::to_string(port);
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const auto& call = calls[i];
    pending[i].call = &call;
    // Pseudo-header fields must come before the ordinary ones.
    std::vector<std::pair<std::string, std::string>> fields = {
        {":method", call.method}, {":path", call.path}, {":scheme", "http"}, {":authority", authority}};
    for (const auto& [k, v] : call.headers) fields.emplace_back(lower(k), v);
    if (!call.body.empty() || call.method == "POST" || call.method == "PUT")
      fields.emplace_back("content-length", std::to_string(call.body.size()));
    // These entries point into the strings of `fields`, so they are built only once that vector
    // has stopped growing. With NGHTTP2_NV_FLAG_NONE nghttp2 copies names and values, so `fields`
    // may go at the end of this turn.
    std::vector<nghttp2_nv> nva;
    for (auto& [k, v] : fields)
      nva.push_back({reinterpret_cast<std::uint8_t*>(k.data()), reinterpret_cast<std::uint8_t*>(v.data()), k.size(),
                     v.size(), NGHTTP2_NV_FLAG_NONE});
    nghttp2_data_provider provider{};
    provider.source.ptr = &pending[i];
    provider.read_callback = read_body;
    // Without a provider the HEADERS frame itself ends the stream, which is how a call with no
    // body is sent.
    auto id = nghttp2_submit_request(session, nullptr, nva.data(), nva.size(), call.body.empty() ? nullptr : &provider,
                                     nullptr);
    // A refused request gets no stream and is not counted in `open`, or the loop would wait for it
    // until the deadline.
    if (id < 0) {
      pending[i].result.status = -1;
      pending[i].done = true;
      continue;
    }
    client.streams[id] = &pending[i];
    ++client.open;
  }

  const auto deadline = std::chrono::steady_clock::now() + timeout;
  char buf[16384];
  bool broken = false;
  while (client.open > 0 && !broken && std::chrono::steady_clock::now() < deadline) {
    // The memory nghttp2 hands out is valid only until the next call on the session, so each piece
    // is sent in full before the next is asked for. 0 means nothing to send for now, for instance
    // while flow control holds the body back.
    for (;;) {
      const std::uint8_t* data = nullptr;
      auto n = nghttp2_session_mem_send(session, &data);
      if (n <= 0) break;
      std::size_t sent = 0;
      while (sent < static_cast<std::size_t>(n)) {
        auto w = ::send(fd, data + sent, static_cast<std::size_t>(n) - sent, MSG_NOSIGNAL);
        if (w <= 0) {
          broken = true;
          break;
        }
        sent += static_cast<std::size_t>(w);
      }
      if (broken) break;
    }
    // The wait is kept to 20 ms so that the deadline is checked again even when the server stays
    // silent.
    pollfd p{fd, POLLIN, 0};
    if (broken || ::poll(&p, 1, 20) <= 0) continue;
    auto r = ::recv(fd, buf, sizeof buf, 0);
    if (r <= 0) break;
    if (nghttp2_session_mem_recv(session, reinterpret_cast<const std::uint8_t*>(buf), static_cast<std::size_t>(r)) < 0)
      break;
    // No WINDOW_UPDATE goes out while the hook runs, since sending happens only at the top of this
    // loop.
    if (client.data_seen && !first_data_done) {
      first_data_done = true;
      on_first_data();
    }
  }
  nghttp2_session_del(session);
  ::close(fd);
  for (std::size_t i = 0; i < calls.size(); ++i) {
    out[i] = std::move(pending[i].result);
    // The call was cut off by the deadline or a lost connection. If its status had arrived, it
    // keeps that and whatever part of the body came.
    if (!pending[i].done && out[i].status == 0) out[i].status = -1;
  }
  return out;
}

}  // namespace korvani::test
