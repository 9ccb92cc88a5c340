/*
 * Talks to a local server in raw bytes and watches how it treats its connections. A RawConnection
 * owns one descriptor, negative when there is no connection, and its reading methods work against
 * a deadline. Bytes read beyond the answers asked for wait in pending_ for the next receive or
 * responses. HeldSenders keeps many connections busy from a thread of its own, while watch_closes
 * polls a whole array of them at once. The last two functions read a process's figures from /proc.
 */
#include "support/raw_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <fstream>
#include <thread>

namespace korvani::test {

RawConnection::RawConnection(int port) : fd_(connect_loopback(port)) {}

RawConnection::RawConnection(int port, const std::string& from_address) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  sockaddr_in from{};
  from.sin_family = AF_INET;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::inet_pton(AF_INET, from_address.c_str(), &from.sin_addr) != 1 ||
      ::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      ::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0)
    close();
}

std::size_t count_closed_by_peer(const std::vector<RawConnection>& conns) {
  // Fresh marks and no wait make this a snapshot: all connections closed by now, whatever an
  // earlier call reported.
  std::vector<char> closed(conns.size(), 0);
  return watch_closes(conns.data(), conns.size(), closed, std::chrono::milliseconds(0)).size();
}

// Reports each close once: the index is returned by the call that first sees it and marked in
// `closed`, which needs at least `count` entries. A connection that was never made counts as
// closed.
std::vector<std::size_t> watch_closes(const RawConnection* conns, std::size_t count, std::vector<char>& closed,
                                      std::chrono::milliseconds wait) {
  std::vector<std::size_t> now_closed;
  std::vector<pollfd> fds;
  // Maps a poll slot back to its connection: with the second of three already closed, fds has two
  // entries and index is {0, 2}.
  std::vector<std::size_t> index;
  for (std::size_t i = 0; i < count; ++i) {
    if (closed[i]) continue;
    if (conns[i].fd_ < 0) {
      now_closed.push_back(i);
    } else {
      fds.push_back({conns[i].fd_, POLLIN, 0});
      index.push_back(i);
    }
  }
  // With a close already found there is something to report, so poll only looks and does not wait.
  const int timeout = now_closed.empty() ? static_cast<int>(wait.count()) : 0;
  if (!fds.empty() && ::poll(fds.data(), fds.size(), timeout) > 0) {
    char buf[4096];
    for (std::size_t k = 0; k < fds.size(); ++k) {
      const auto& p = fds[k];
      if (p.revents & (POLLHUP | POLLERR)) {
        now_closed.push_back(index[k]);
        continue;
      }
      if (!(p.revents & POLLIN)) continue;
      long n;
      // A close is seen only behind the data that came before it, so that data is read away first
      // and is lost to later reads. errno is consulted only when recv returned -1; would-block
      // means the connection still stands.
      while ((n = ::recv(p.fd, buf, sizeof buf, MSG_DONTWAIT)) > 0) {
      }
      if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) now_closed.push_back(index[k]);
    }
  } else if (fds.empty() && now_closed.empty() && wait.count() > 0) {
    // Nothing is left to poll, but the wait is still spent, so a caller that loops on this does
    // not spin.
    std::this_thread::sleep_for(wait);
  }
  for (auto i : now_closed) closed[i] = 1;
  return now_closed;
}

// Opens all connections and sends each its opening bytes on the caller's thread. The sending
// thread starts only after that, when conns_ and sent_ have their final size.
HeldSenders::HeldSenders(int port, const std::vector<std::pair<std::string, std::string>>& opening, std::size_t body,
                         std::string trickle, std::chrono::milliseconds every, std::function<void(RawConnection&)> keep)
    : body_(body, 'x') {
  conns_.reserve(opening.size());
  for (const auto& [from, bytes] : opening) {
    conns_.emplace_back(port, from);
    // A failed connection keeps its place in conns_; its sends just fail.
    if (!conns_.back().connected()) ++not_connected_;
    conns_.back().send(bytes);
  }
  sent_.assign(conns_.size(), 0);
  thread_ = std::thread([this, trickle = std::move(trickle), keep = std::move(keep), every] {
    auto next = std::chrono::steady_clock::now();
    while (!stopping_) {
      bool pending = false;
      for (std::size_t i = 0; i < conns_.size(); ++i) {
        if (sent_[i] >= body_.size()) continue;
        // At most 256 KiB per connection and turn, without blocking, so one slow or fast peer does
        // not hold up the others.
        const long n = conns_[i].send_some(std::string_view(body_).substr(sent_[i], 256 * 1024));
        // A connection that fails is marked as fully sent; otherwise body_sent_ would never become
        // true.
        sent_[i] = n < 0 ? body_.size() : sent_[i] + static_cast<std::size_t>(n);
        pending = pending || sent_[i] < body_.size();
      }
      if (!pending) body_sent_ = true;
      // Reading away the answers keeps the server from stalling on a full send buffer.
      for (auto& c : conns_) c.discard(std::chrono::milliseconds(0));
      if (std::chrono::steady_clock::now() >= next) {
        for (auto& c : conns_) {
          if (!trickle.empty()) c.send_some(trickle);
          if (keep) keep(c);
        }
        // Counted from the planned time, not from now, so a late turn does not shift the pace;
        // missed ticks are made up one per turn.
        next += every;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(pending ? 5 : 50));
    }
  });
}

HeldSenders::~HeldSenders() {
  // The thread uses the members, so it must be joined before they are destroyed. It notices the
  // flag at its next turn.
  stopping_ = true;
  thread_.join();
}

RawConnection::~RawConnection() { close(); }

void RawConnection::close() {
  if (fd_ >= 0) ::close(fd_);
  // Makes a second close, as from the destructor, do nothing, so a reused descriptor number is not
  // closed by mistake.
  fd_ = -1;
}

bool RawConnection::send(std::string_view bytes) {
  std::size_t sent = 0;
  while (fd_ >= 0 && sent < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE that
    // would end the test program.
    auto n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return fd_ >= 0;
}

long RawConnection::send_some(std::string_view bytes) {
  if (fd_ < 0) return -1;
  const auto n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  if (n >= 0) return static_cast<long>(n);
  // 0 means the send buffer is full and the caller may try again; -1 means the connection is gone.
  return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
}

bool RawConnection::send_unless_answered(std::string_view bytes, std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  std::size_t sent = 0;
  while (fd_ >= 0 && std::chrono::steady_clock::now() < deadline) {
    // POLLOUT is asked for only while bytes remain. An idle socket is nearly always writable, so
    // poll would otherwise return at once and the loop would spin.
    pollfd p{fd_, static_cast<short>(POLLIN | (sent < bytes.size() ? POLLOUT : 0)), 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    if (p.revents & POLLIN) return true;  // the answer is there (or the close, which tells it is none)
    if (p.revents & (POLLHUP | POLLERR)) return false;
    const auto n = send_some(bytes.substr(sent));
    if (n < 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return fd_ >= 0;
}

// Reads and drops whatever arrives within `wait`. True means the connection still stood at the
// end, false that it was closed or failed.
bool RawConnection::discard(std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  char buf[16384];
  for (;;) {
    if (fd_ < 0) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd_, POLLIN, 0};
    // Clamped at 0 because a negative timeout makes poll wait forever.
    if (::poll(&p, 1, static_cast<int>(std::max<long>(0, left.count()))) <= 0) return true;
    const auto n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0) return false;
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
  }
}

// Passes on recv's own result, 0 for a close and negative for an error. kTimedOut stands for a
// passed deadline and also for a connection that is not open.
long RawConnection::read_some(char* buf, std::size_t size, std::chrono::steady_clock::time_point deadline) {
  while (fd_ >= 0 && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    return static_cast<long>(::recv(fd_, buf, size, 0));
  }
  return kTimedOut;
}

std::string RawConnection::receive(std::chrono::milliseconds wait) {
  std::string out = std::move(pending_);
  // A moved-from string has no promised content, so it is emptied explicitly.
  pending_.clear();
  auto deadline = std::chrono::steady_clock::now() + wait;
  char buf[65536];
  long n;
  while ((n = read_some(buf, sizeof buf, deadline)) > 0) out.append(buf, static_cast<std::size_t>(n));
  return out;
}

// Reads up to the deadline until `count` answers are complete, and returns fewer when time or the
// connection ends first. Bodies are measured by Content-Length alone; an answer without it is
// taken to have an empty body. Answers that arrived together are all returned, even beyond
// `count`.
std::vector<HttpResult> RawConnection::responses(std::size_t count, std::chrono::milliseconds wait) {
  std::vector<HttpResult> out;
  std::string data = std::move(pending_);
  pending_.clear();
  auto deadline = std::chrono::steady_clock::now() + wait;
  char buf[65536];
  for (;;) {
    // Takes every complete answer off the front.
    for (;;) {
      auto end = data.find("\r\n\r\n");
      if (end == std::string::npos) break;
      HttpResult r;
      std::string head = data.substr(0, end);
      // In "HTTP/1.1 200 OK" the status is the three characters from offset 9.
      r.status = std::atoi(head.substr(9, 3).c_str());
      std::size_t length = 0;
      std::size_t pos = head.find("\r\n");
      // pos stands on the line break before the next field, hence the + 2; the first one found
      // ends the status line.
      while (pos != std::string::npos && pos < head.size()) {
        auto next = head.find("\r\n", pos + 2);
        auto line = head.substr(pos + 2, (next == std::string::npos ? head.size() : next) - pos - 2);
        auto colon = line.find(':');
        if (colon != std::string::npos) {
          std::string name = line.substr(0, colon);
          for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
          std::string value = line.substr(colon + 1);
          while (!value.empty() && value.front() == ' ') value.erase(0, 1);
          if (name == "content-length") length = std::stoul(value);
          r.headers.emplace(name, value);
        }
        pos = next;
      }
      // The body is not all here yet. The head stays in `data` and is parsed again after the next
      // read.
      if (data.size() < end + 4 + length) break;
      r.body = data.substr(end + 4, length);
      data.erase(0, end + 4 + length);
      out.push_back(std::move(r));
    }
    if (out.size() >= count) break;
    auto n = read_some(buf, sizeof buf, deadline);
    if (n <= 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  pending_ = std::move(data);
  return out;
}

// Reads and drops data until the connection ends; an error such as a reset counts as closed too.
bool RawConnection::closed_by_peer(std::chrono::milliseconds wait) {
  auto deadline = std::chrono::steady_clock::now() + wait;
  char buf[4096];
  for (;;) {
    auto n = read_some(buf, sizeof buf, deadline);
    if (n == kTimedOut) return false;
    if (n <= 0) return true;
  }
}

long proc_status(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // For "VmRSS:    1234 kB" atol skips the blanks and stops at the unit, giving 1234. The colon
    // keeps a key from matching a longer one. -1 means no such process or no such key.
    if (line.rfind(key + ":", 0) == 0) return std::atol(line.c_str() + key.size() + 1);
  }
  return -1;
}

// Runs `work` while a thread samples the resident size every 10 ms, so a shorter peak can go
// unseen. The result is in kB and not negative, as the peak starts at the first reading.
long peak_rss_growth(pid_t pid, const std::function<void()>& work) {
  const long before = proc_status(pid, "VmRSS");
  std::atomic<long> peak{before};
  std::atomic<bool> done{false};
  std::thread sampler([&] {
    while (!done) {
      peak = std::max(peak.load(), proc_status(pid, "VmRSS"));
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  work();
  done = true;
  // Joined before the peak is read, so the last sample is counted.
  sampler.join();
  return peak - before;
}

}  // namespace korvani::test
