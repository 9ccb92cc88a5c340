#include "server/http_server.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "server/http_loop.h"
#include "server/logging.h"

namespace korvani {

namespace transport {

// A connection counts itself in its loop, which the sweep walks and which closes the rest at stop.
Conn::Conn(Loop& l, Admission a) : loop(l), admission(std::move(a)) {
  loop.conns.insert(this);
}

Conn::~Conn() { loop.conns.erase(this); }

Admission::Admission(Admission&& other) noexcept
    : counts_(std::exchange(other.counts_, nullptr)),
      peer_(std::move(other.peer_)),
      share_(std::move(other.share_)),
      place_(std::move(other.place_)) {}

Admission& Admission::operator=(Admission&& other) noexcept {
  if (this != &other) {
    release();
    counts_ = std::exchange(other.counts_, nullptr);
    peer_ = std::move(other.peer_);
    share_ = std::move(other.share_);
    place_ = std::move(other.place_);
  }
  return *this;
}

Admission::~Admission() { release(); }

void Admission::release() {
  if (counts_ && place_) counts_->release(peer_, *place_);
  counts_ = nullptr;
}

// The desktop window's and the tunnel forwarder's address: the one peer with an allowance of
// its own.
constexpr std::string_view kLoopbackPeer = "127.0.0.1";

// 127.0.0.1 holds at most its own allowance, the network at most the rest of the global count:
// together never more than the global count, and neither can take the other's room. Within
// either, a full share makes room by closing a connection that waits (see ConnectionCounts).
Admission ConnectionCounts::admit(const std::string& peer, Loop& loop, std::shared_ptr<Place>& evicted) {
  const bool loopback = peer == kLoopbackPeer;
  const std::size_t loopback_room = std::min(limits_.max_loopback_connections, limits_.max_connections);
  const std::size_t network_share = limits_.max_connections - loopback_room;
  Admission a;
  std::lock_guard lock(mutex_);
  auto it = per_peer_.find(peer);
  const std::size_t held = it == per_peer_.end() ? 0 : it->second.open;
  if (loopback) {
    if (held >= loopback_room && (it == per_peer_.end() || !(evicted = take_place(it->second)))) return a;
  } else {
    if (held >= limits_.max_connections_per_peer) return a;
    if (network_open_ >= network_share && !(evicted = place_for(held))) return a;
  }
  if (it == per_peer_.end()) {
    it = per_peer_.emplace(peer, Peer{0, loopback ? nullptr : std::make_shared<BodyShare>(), {}}).first;
  }
  auto place = std::make_shared<Place>();
  place->loop = &loop;
  place->at = it->second.places.insert(it->second.places.end(), place);
  ++it->second.open;
  if (!loopback) ++network_open_;
  a.counts_ = this;
  a.peer_ = peer;
  a.share_ = it->second.share;
  a.place_ = std::move(place);
  return a;
}

std::shared_ptr<Place> ConnectionCounts::take_place(Peer& holder) {
  for (Stage waiting : {Stage::Idle, Stage::Head}) {
    for (auto& place : holder.places) {
      Stage expected = waiting;
      if (place->stage.load(std::memory_order_relaxed) != waiting ||
          !place->stage.compare_exchange_strong(expected, Stage::Evicted, std::memory_order_acq_rel))
        continue;
      auto taken = place;  // the list's own reference goes with the erase
      taken->counted = false;
      holder.places.erase(taken->at);
      --holder.open;  // the newcomer's own holder (127.0.0.1) takes it back at once; another keeps more
      return taken;
    }
  }
  return nullptr;
}

std::shared_ptr<Place> ConnectionCounts::place_for(std::size_t held) {
  // The holders that could spare a place, the largest first: an address whose connections are
  // all Busy gives none, and the next one is asked.
  std::vector<std::pair<std::size_t, Peer*>> holders;
  for (auto& [address, p] : per_peer_)
    if (address != kLoopbackPeer && p.open >= held + 2) holders.emplace_back(p.open, &p);
  std::sort(holders.begin(), holders.end(), [](const auto& x, const auto& y) { return x.first > y.first; });
  for (auto& [open, p] : holders) {
    if (auto place = take_place(*p)) {
      --network_open_;
      return place;
    }
  }
  return nullptr;
}

void ConnectionCounts::release(const std::string& peer, Place& place) {
  std::lock_guard lock(mutex_);
  if (!place.counted) return;  // evicted: its place was taken from the counts then
  place.counted = false;
  if (peer != kLoopbackPeer) --network_open_;
  auto it = per_peer_.find(peer);
  if (it == per_peer_.end()) return;
  it->second.places.erase(place.at);
  if (--it->second.open == 0) per_peer_.erase(it);
}

}  // namespace transport

// Named one by one: a using-directive would reach the files built with this one in a unity batch.
namespace asio = transport::asio;
using transport::Admission;
using transport::Clock;
using transport::ConnectionCounts;
using transport::Conn;
using transport::Loop;
using transport::Shared;
using transport::start_http1;
using transport::tcp;

namespace {

constexpr int kBacklog = 1024;
// The allocator's arenas: threads share a few instead of one each per core. A request's
// memory is freed when it is answered, but each arena keeps the pages it once used, scattered
// between the blocks still in use, and with a score of worker and loop threads the server's
// resident size crept up with every request and never came back.
constexpr int kMallocArenas = 2;
// Free pages inside the arenas go back to the system once the workers have been idle for a
// sweep after a burst, and at least every so many worker jobs (about one a request) under
// steady load.
constexpr std::uint64_t kTrimEveryJobs = 2000;
// After the process ran out of descriptors, accepting waits this long before it tries again.
constexpr auto kAcceptPause = std::chrono::milliseconds(100);

// Many open connections need many descriptors: take what the hard limit allows.
void raise_descriptor_limit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);
  }
}

// The address a peer is counted under: an IPv4 peer reached over an IPv6 socket counts as itself.
std::string peer_address(const asio::ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped())
    return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).to_string();
  return address.to_string();
}

}  // namespace

struct HttpServer::Impl {
  Shared shared;
  std::vector<std::unique_ptr<Loop>> loops;
  std::vector<std::unique_ptr<asio::steady_timer>> sweepers;
  std::unique_ptr<tcp::acceptor> acceptor;
  std::unique_ptr<asio::steady_timer> accept_pause;
  std::size_t next_loop = 0;
  int port = -1;
  std::mutex mutex;
  bool running = false;
  bool stopped = false;

  std::uint64_t trimmed_at = 0;   // worker jobs finished at the last trim
  std::uint64_t seen_at = 0;      // worker jobs finished at the previous sweep

  // On the first loop's sweep: hands free memory back after a burst (see kTrimEveryJobs).
  void trim_after_burst() {
    const std::uint64_t finished = shared.workers.finished();
    const bool quiet = finished == seen_at && shared.workers.idle();
    seen_at = finished;
    if (finished == trimmed_at || (!quiet && finished - trimmed_at < kTrimEveryJobs)) return;
    trimmed_at = finished;
    ::malloc_trim(0);
  }

  void sweep(std::size_t index) {
    auto& timer = *sweepers[index];
    timer.expires_after(shared.limits.sweep_every);
    timer.async_wait([this, index](const boost::system::error_code& ec) {
      if (ec) return;
      if (index == 0) {
        trim_after_burst();
        shared.writes.expire_waiting();
      }
      auto& loop = *loops[index];
      const auto now = Clock::now();
      std::vector<Conn*> expired;
      for (Conn* c : loop.conns)
        if (c->deadline.load(std::memory_order_relaxed) <= now) expired.push_back(c);
      for (Conn* c : expired)
        if (loop.conns.count(c)) {
          c->deadline = Clock::time_point::max();
          c->expire();
        }
      sweep(index);
    });
  }

  void accept() {
    auto& target = *loops[next_loop];
    next_loop = (next_loop + 1) % loops.size();
    acceptor->async_accept(target.ctx, [this, &target](const boost::system::error_code& ec, tcp::socket socket) {
      if (ec == asio::error::operation_aborted || !acceptor->is_open()) return;
      if (ec) {
        // Out of descriptors or memory: accepting again at once would spin; wait a little.
        if (ec == asio::error::no_descriptors || ec.value() == ENFILE || ec == asio::error::no_buffer_space ||
            ec == asio::error::no_memory) {
          log::warn(log::kServer, "accepting a connection failed: " + ec.message());
          accept_pause->expires_after(kAcceptPause);
          accept_pause->async_wait([this](const boost::system::error_code& e) {
            if (!e) accept();
          });
          return;
        }
        accept();
        return;
      }
      Admission admission;
      std::shared_ptr<transport::Place> evicted;
      boost::system::error_code peer_ec;
      const auto remote = socket.remote_endpoint(peer_ec);
      if (!peer_ec) admission = shared.connections.admit(peer_address(remote.address()), target, evicted);
      if (evicted) {
        // The newcomer has its place already; the connection that gave it up closes on its loop.
        asio::post(evicted->loop->ctx, [evicted] {
          if (auto conn = evicted->conn.lock()) conn->evict();
        });
      }
      if (!ConnectionCounts::admitted(admission)) {
        boost::system::error_code ignored;
        socket.close(ignored);  // over its peer's cap or the global one (or gone already): closed at once
      } else {
        asio::post(target.ctx, [&target, s = std::move(socket), a = std::move(admission)]() mutable {
          start_http1(target, std::move(s), std::move(a));
        });
      }
      accept();
    });
  }
};

HttpServer::HttpServer(std::shared_ptr<const Pipeline> pipeline, Limits limits) : impl_(std::make_unique<Impl>()) {
  // Large buffers (long heads, bodies) always get pages of their own, handed back when they are
  // freed: by default the allocator raises this bound after each large free and then keeps
  // such buffers in its heap for good.
  ::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  ::mallopt(M_ARENA_MAX, kMallocArenas);
  impl_->shared.pipeline = std::move(pipeline);
  impl_->shared.limits = limits;
  impl_->shared.staging_dir = limits.staging_dir;
  if (impl_->shared.staging_dir.empty()) {
    std::error_code ec;
    auto tmp = std::filesystem::temp_directory_path(ec);
    impl_->shared.staging_dir = ec ? std::string("/tmp") : tmp.string();
  }
  for (unsigned i = 0; i < kLoopThreads; ++i) {
    impl_->loops.push_back(std::make_unique<Loop>(impl_->shared));
    impl_->sweepers.push_back(std::make_unique<asio::steady_timer>(impl_->loops.back()->ctx));
  }
  impl_->accept_pause = std::make_unique<asio::steady_timer>(impl_->loops[0]->ctx);
}

HttpServer::~HttpServer() {
  stop();
  // Handlers still running finish before the loops they answer on go away; streamed bodies,
  // whose clients no loop serves now, end at once, and so do the writes still waiting.
  impl_->shared.streams.cancel_all();
  impl_->shared.writes.stop();
  impl_->shared.workers.join();
  impl_->sweepers.clear();
  impl_->accept_pause.reset();
  impl_->acceptor.reset();
  impl_->loops.clear();
}

void HttpServer::bind(const std::string& host, int port) {
  raise_descriptor_limit();
  boost::system::error_code ec;
  auto address = asio::ip::make_address(host, ec);
  if (ec) throw std::system_error(EADDRNOTAVAIL, std::system_category());
  auto acceptor = std::make_unique<tcp::acceptor>(impl_->loops[0]->ctx);
  tcp::endpoint endpoint(address, static_cast<unsigned short>(port));
  acceptor->open(endpoint.protocol(), ec);
  // Address reuse lets a restart bind while old connections linger; port sharing with a
  // second instance is never wanted. Child processes never inherit the listener.
  if (!ec) ::fcntl(acceptor->native_handle(), F_SETFD, FD_CLOEXEC);
  if (!ec) acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor->bind(endpoint, ec);
  if (!ec) acceptor->listen(kBacklog, ec);
  if (ec) throw std::system_error(ec.value(), std::system_category());
  impl_->port = acceptor->local_endpoint().port();
  impl_->acceptor = std::move(acceptor);
}

int HttpServer::port() const { return impl_->port; }

bool HttpServer::serve() {
  {
    std::lock_guard lock(impl_->mutex);
    if (!impl_->acceptor || impl_->stopped) return false;
    impl_->running = true;
  }
  for (std::size_t i = 0; i < impl_->loops.size(); ++i) impl_->sweep(i);
  asio::post(impl_->loops[0]->ctx, [impl = impl_.get()] { impl->accept(); });
  std::vector<std::thread> threads;
  for (std::size_t i = 1; i < impl_->loops.size(); ++i) {
    threads.emplace_back([loop = impl_->loops[i].get()] { loop->ctx.run(); });
  }
  impl_->loops[0]->ctx.run();
  for (auto& t : threads) t.join();
  return true;
}

void HttpServer::stop() {
  std::lock_guard lock(impl_->mutex);
  if (impl_->stopped) return;
  impl_->stopped = true;
  if (impl_->acceptor) {
    asio::post(impl_->loops[0]->ctx, [impl = impl_.get()] {
      boost::system::error_code ignored;
      impl->acceptor->close(ignored);
    });
  }
  for (auto& loop : impl_->loops) loop->ctx.stop();
}

}  // namespace korvani
