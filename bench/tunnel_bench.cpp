// A 25 MiB download through the tunnel (relay → supervisor → local server → reply → relay,
// Base64 both ways) against the same download straight from the local server.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <thread>

#include <sys/resource.h>

#include <httplib.h>

#include "server/tunnel/frames.h"
#include "server/tunnel/tunnel.h"
#include "tunnel/test_relay.h"

namespace {

using namespace std::chrono_literals;

// Times one attachment fetched in two ways from a local server that runs in this process. The
// direct benchmark uses an HTTP client, while the other plays the relay's part: it sends a request
// frame over the session and decodes the reply. Both share one Setup, built on first use and
// before the timed loop, and both count raw attachment bytes, so Base64's extra third doesn't
// flatter the tunnel's rate.
constexpr std::size_t kAttachmentBytes = 25 * 1024 * 1024;

long peak_rss_kib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

struct Setup {
  httplib::Server server;
  int port = 0;
  std::thread thread;
  std::string attachment;
  std::unique_ptr<korvani::test::TestRelay> relay;
  std::shared_ptr<korvani::test::RelaySession> session;

  Setup() : attachment(kAttachmentBytes, '\0') {
    // Only the low byte of the shifted product is kept: i = 1 gives 0x9E and i = 2 gives 0x3C.
    for (std::size_t i = 0; i < attachment.size(); ++i) attachment[i] = static_cast<char>((i * 2654435761u) >> 24);
    server.Get("/api/attachments/a1/download", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(attachment, "application/pdf");
    });
    port = server.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(5ms);
    relay = std::make_unique<korvani::test::TestRelay>();
    ::setenv("KORVANI_RELAY_URL", relay->url().c_str(), 1);
    relay->set_greeting("bench");
    korvani::tunnel::start_tunnel(port);
    session = relay->next_session();
  }
  ~Setup() {
    // The tunnel stops first, while the local server behind it is still up. Stopping the server
    // then lets listen_after_bind return, and the thread must be joined before its destructor
    // runs, or the program would terminate.
    korvani::tunnel::stop_tunnel();
    server.stop();
    thread.join();
  }
};

Setup& setup() {
  static Setup s;
  return s;
}

void BM_DirectDownload(benchmark::State& state) {
  auto& s = setup();
  httplib::Client client("127.0.0.1", s.port);
  client.set_keep_alive(true);
  for (auto _ : state) {
    auto res = client.Get("/api/attachments/a1/download");
    if (!res || res->body.size() != kAttachmentBytes) state.SkipWithError("download failed");
    benchmark::DoNotOptimize(res->body.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<long>(kAttachmentBytes));
}

void BM_TunnelDownload(benchmark::State& state) {
  auto& s = setup();
  // The peak covers the whole process and never falls, so the growth counter shows only what this
  // call adds above every earlier peak.
  const long before = peak_rss_kib();
  int n = 0;
  for (auto _ : state) {
    const auto id = "d" + std::to_string(++n);
    s.session->send_text(R"({"id":")" + id +
                         R"(","method":"GET","uri":"/api/attachments/a1/download","headers":[],"body":""})");
    auto reply = s.session->next_text(60s);
    if (!reply) {
      state.SkipWithError("no reply");
      break;
    }
    // What a relay does with the reply: take the body (the last key of a compact object) and
    // decode it.
    const auto at = reply->rfind(R"("body":")") + 8;
    // The offset skips the 8 characters of the key and opening quote, and the 2 taken off the
    // length are the closing quote and brace. In {"id":"d1","body":"QUJD"}, 25 characters long, at
    // is 19 and 25 - 19 - 2 leaves the 4 characters QUJD.
    auto body = korvani::tunnel::base64_decode(std::string_view(*reply).substr(at, reply->size() - at - 2));
    if (!body || body->size() != kAttachmentBytes) state.SkipWithError("wrong body");
  }
  state.SetBytesProcessed(state.iterations() * static_cast<long>(kAttachmentBytes));
  state.counters["peak_rss_MiB"] = static_cast<double>(peak_rss_kib()) / 1024.0;
  state.counters["peak_rss_growth_MiB"] = static_cast<double>(peak_rss_kib() - before) / 1024.0;
}

BENCHMARK(BM_DirectDownload)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_TunnelDownload)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
