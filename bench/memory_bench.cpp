// The server's own resident memory (its database server not counted) under a long run of mixed
// requests: sales, purchases and customers created, lists and details read, from several
// clients at once so that the request workers all take part. After a warm-up, the resident
// size is printed after each 10,000 requests: it should settle (the last figure within 10 % of
// the first) and stay below 64 MB.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "server/db/pool.h"
#include "server/ids.h"
#include "server/json/json.h"
#include "live_bench.h"
#include "shop_seed.h"
#include "support/raw_socket.h"
#include "support/server_process.h"

namespace {

using namespace korvani;

std::unique_ptr<test::LiveServer> server;
std::string token;
const std::string& kWarehouse = bench::kShopWarehouse;
const std::string& kCustomer = bench::kShopCustomer;
const std::string& kSupplier = bench::kShopSupplier;
constexpr int kProducts = 20;
constexpr int kClients = 8;
constexpr int kWarmUp = 3000;
constexpr int kRound = 10000;
constexpr int kRounds = 3;
constexpr std::int64_t kDate = 1893456000;

void seed(db::Pool& pool) {
  bench::seed_shop_warehouse(pool);
  bench::seed_shop_customer(pool);
  bench::seed_shop_supplier(pool);
  bench::seed_shop_products(pool, {.count = kProducts, .opening_stock = true});
}

std::string lines(int first) {
  std::string items;
  for (int k = 0; k < 3; ++k)
    items += std::string(k ? "," : "") + R"({"product_id":")" + bench::shop_product((first + k) % kProducts) +
             R"(","unit":"cái","quantity":1,"unit_price":1000})";
  return items;
}

// The n-th request of the mix: one in four a write.
test::HttpCall request(long n) {
  const std::vector<std::pair<std::string, std::string>> headers = {{"Content-Type", "application/json"},
                                                                    {"Authorization", "Bearer " + token}};
  const int i = static_cast<int>(n % kProducts);
  switch (n % 12) {
    case 0:
      return {"POST", "/api/sales",
              R"({"customer_id":")" + kCustomer + R"(","warehouse_id":")" + kWarehouse + R"(","order_date":)" +
                  std::to_string(kDate) + R"(,"items":[)" + lines(i) + "]}",
              headers};
    case 4:
      return {"POST", "/api/purchases",
              R"({"supplier_id":")" + kSupplier + R"(","warehouse_id":")" + kWarehouse + R"(","order_date":)" +
                  std::to_string(kDate) + R"(,"items":[)" + lines(i) + "]}",
              headers};
    case 8:
      return {"POST", "/api/customers", R"({"name":"Khách )" + std::to_string(n) + R"(","phone":"09)" +
                                            std::to_string(10000000 + n % 90000000) + R"("})",
              headers};
    case 1:
    case 7: return {"GET", "/api/products?limit=20&search=bench", "", headers};
    case 2:
    case 9: return {"GET", "/api/sales?limit=20", "", headers};
    case 3: return {"GET", "/api/purchases?limit=20", "", headers};
    case 5: return {"GET", "/api/customers?limit=50", "", headers};
    case 6: return {"GET", "/api/products/" + bench::shop_product(i), "", headers};
    case 10: return {"GET", "/api/dashboard/stats", "", headers};
    default: return {"GET", "/api/inventory/on-hand?limit=20", "", headers};
  }
}

// Sends `count` requests of the mix from kClients clients; gives the number that did not answer 2xx.
long run_requests(long from, long count) {
  std::atomic<long> next{from}, failed{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c)
    clients.emplace_back([&] {
      for (long n; (n = next.fetch_add(1)) < from + count;) {
        auto r = server->process().call(request(n));
        if (r.status < 200 || r.status > 299) {
          if (failed.fetch_add(1) < 5)
            std::fprintf(stderr, "request %ld answered %d: %s\n", n, r.status, r.body.substr(0, 200).c_str());
        }
      }
    });
  for (auto& t : clients) t.join();
  return failed.load();
}

double status_mb(const char* key) {
  return static_cast<double>(test::proc_status(server->process().pid(), key)) / 1024.0;
}
double rss_mb() { return status_mb("VmRSS"); }

void MixedRequestsResidentMemory(benchmark::State& state) {
  for (auto _ : state) {
    long failed = run_requests(0, kWarmUp);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const double warm = rss_mb();
    std::printf("after warm-up (%d requests): server RSS %.1f MB\n", kWarmUp, warm);
    std::vector<double> rss;
    for (int round = 1; round <= kRounds; ++round) {
      failed += run_requests(kWarmUp + static_cast<long>(round - 1) * kRound, kRound);
      std::this_thread::sleep_for(std::chrono::seconds(1));
      rss.push_back(rss_mb());
      std::printf("after %d requests: server RSS %.1f MB (heap and stacks %.1f MB, program files %.1f MB)\n",
                  round * kRound, rss.back(), status_mb("RssAnon"), status_mb("RssFile"));
      std::fflush(stdout);
    }
    state.counters["rss_first_mb"] = rss.front();
    state.counters["rss_last_mb"] = rss.back();
    state.counters["last_over_first"] = rss.back() / rss.front();
    state.counters["failed"] = static_cast<double>(failed);
    if (failed > 0) state.SkipWithError("some requests failed");
  }
}

BENCHMARK(MixedRequestsResidentMemory)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return bench::run_against_live_server(argc, argv, server, [] {
    token = bench::owner_access_token(*server);
    seed(*server->pool());
  });
}
