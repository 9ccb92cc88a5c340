// The server's own resident memory (its database server not counted) under long runs of mixed
// requests from several clients at once, so that the request workers all take part:
// - a mix that barely grows the data (sales, purchases and customers created, lists and details
//   read): after a warm-up, the resident size is printed after each 10,000 requests; it should
//   settle (the last figure within 10 % of the first) and stay below 64 MB;
// - a write-heavy mix that grows the ledger and the documents (about 45 % writes: sales,
//   purchases, transfers, receipts, sale and purchase edits and deletes; the rest lists, the
//   stock and customer-debt reports, the dashboard, details and refusals) from kept-alive,
//   new-connection and HTTP/2 clients: after 20,000 requests the resident size should be within
//   10 % of its size after 6,000, and below 64 MiB.
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <random>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "server/db/pool.h"
#include "server/ids.h"
#include "server/json/json.h"
#include "live_bench.h"
#include "shop_seed.h"
#include "support/h2_client.h"
#include "support/raw_socket.h"
#include "support/write_load.h"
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

const std::string kSecondWarehouse = "bench_w2", kAccount = "bench_a";

void seed(db::Pool& pool) {
  bench::seed_shop_warehouse(pool);
  bench::seed_shop_customer(pool);
  bench::seed_shop_supplier(pool);
  bench::seed_shop_products(pool, {.count = kProducts, .opening_stock = true});
  pool.query("INSERT INTO warehouses (id, code, name, created_at, updated_at) VALUES ($1, $1, 'bench 2', 0, 0)",
             {kSecondWarehouse});
  pool.query("INSERT INTO accounts (id, code, name, type, opening_balance, is_active, created_at, updated_at) VALUES "
             "($1, $1, 'bench', 'cash', 0, TRUE, 0, 0)",
             {kAccount});
}

std::string lines(int first, int count = 3) {
  std::string items;
  for (int k = 0; k < count; ++k)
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

// The write-heavy mix. Each client keeps the sales and purchases it saved, to edit and delete
// them; the kind of a request follows its number, one in twenty of each kind. An HTTP/2 client
// sends several at once, so edits and details take the oldest document and deletes the newest,
// never the same one.
enum class Transport : std::uint8_t { kept_alive, new_connection, http2 };

struct MixClient {
  Transport transport = Transport::kept_alive;
  std::unique_ptr<httplib::Client> kept;
  std::vector<std::string> sales, purchases;
  std::mt19937 rng;
};

struct MixCall {
  test::HttpCall call;
  bool refusal = false;  // answered 4xx on purpose
  std::vector<std::string>* saved_into = nullptr;
};

// Lines per sale and purchase of the write-heavy mix: each save adds this many movements, so the
// ledger grows by tens of thousands of movements over the run.
constexpr int kMixLines = 8;

MixCall write_heavy_request(long n, MixClient& client) {
  const std::vector<std::pair<std::string, std::string>> headers = {{"Content-Type", "application/json"},
                                                                    {"Authorization", "Bearer " + token}};
  const int i = static_cast<int>(client.rng() % kProducts);
  const std::string date = std::to_string(kDate + static_cast<std::int64_t>(n % 500) * 3600);
  auto document = [&](const char* path, const char* party_field, const std::string& party,
                      std::vector<std::string>& saved) -> MixCall {
    return {{"POST", path,
             "{\"" + std::string(party_field) + R"(":")" + party + R"(","warehouse_id":")" + kWarehouse +
                 R"(","order_date":)" + date + R"(,"items":[)" + lines(i, kMixLines) + "]}",
             headers},
            false, &saved};
  };
  auto sale = [&] { return document("/api/sales", "customer_id", kCustomer, client.sales); };
  auto purchase = [&] { return document("/api/purchases", "supplier_id", kSupplier, client.purchases); };
  auto take = [](std::vector<std::string>& ids) {
    std::string id = ids.back();
    ids.pop_back();
    return id;
  };
  switch (n % 20) {
    case 0:
    case 1: return sale();
    case 2: return purchase();
    case 3:
      return {{"POST", "/api/stock-transfers",
               R"({"transfer_date":)" + date + R"(,"items":[{"product_id":")" + bench::shop_product(i) +
                   R"(","unit":"cái","quantity":1,"from_warehouse_id":")" + kWarehouse + R"(","to_warehouse_id":")" +
                   kSecondWarehouse + R"("}]})",
               headers}};
    case 4:
      return {{"POST", "/api/receipts",
               R"({"account_id":")" + kAccount + R"(","entity_id":")" + kCustomer + R"(","amount":1000})", headers}};
    case 5:
      if (client.sales.empty()) return sale();
      return {{"PUT", "/api/sales/" + client.sales.front(), R"({"items":[)" + lines(i + 1, kMixLines) + "]}",
               headers}};
    case 6:
      if (client.purchases.empty()) return purchase();
      return {{"PUT", "/api/purchases/" + client.purchases.front(), R"({"items":[)" + lines(i + 2, kMixLines) + "]}",
               headers}};
    case 7:
      if (client.sales.size() < 2) return sale();
      return {{"DELETE", "/api/sales/" + take(client.sales), "", headers}};
    case 8:
      if (client.purchases.size() < 2) return purchase();
      return {{"DELETE", "/api/purchases/" + take(client.purchases), "", headers}};
    case 9: return {{"GET", "/api/sales?limit=20", "", headers}};
    case 10: return {{"GET", "/api/purchases?limit=20", "", headers}};
    case 11: return {{"GET", "/api/products?limit=20&search=bench", "", headers}};
    case 12: return {{"GET", "/api/reports/inventory", "", headers}};
    case 13: return {{"GET", "/api/reports/customer-debt", "", headers}};
    case 14: return {{"GET", "/api/dashboard/stats", "", headers}};
    case 15:
      if (client.sales.empty()) return {{"GET", "/api/customers?limit=50", "", headers}};
      return {{"GET", "/api/sales/" + client.sales.front(), "", headers}};
    case 16:
      if (client.purchases.empty()) return {{"GET", "/api/customers?limit=50", "", headers}};
      return {{"GET", "/api/purchases/" + client.purchases.front(), "", headers}};
    case 17:  // a sale of a product that does not exist
      return {{"POST", "/api/sales",
               R"({"customer_id":")" + kCustomer + R"(","warehouse_id":")" + kWarehouse +
                   R"(","items":[{"product_id":"khong-co","unit":"cái","quantity":1,"unit_price":1}]})",
               headers},
              true};
    case 18: return {{"GET", "/api/sales/khong-co", "", headers}, true};
    default: return {{"GET", "/api/customers?limit=50", "", headers}};
  }
}

test::HttpResult kept_alive_call(httplib::Client& client, const test::HttpCall& call) {
  httplib::Headers headers;
  std::string type;
  for (const auto& [k, v] : call.headers) {
    if (k == "Content-Type")
      type = v;
    else
      headers.emplace(k, v);
  }
  httplib::Result r = call.method == "GET"    ? client.Get(call.path, headers)
                      : call.method == "POST" ? client.Post(call.path, headers, call.body, type)
                      : call.method == "PUT"  ? client.Put(call.path, headers, call.body, type)
                                              : client.Delete(call.path, headers);
  test::HttpResult out;
  if (!r) return out;
  out.status = r->status;
  out.body = r->body;
  return out;
}

std::vector<MixClient> mix_clients() {
  std::vector<MixClient> out(kClients);
  for (int c = 0; c < kClients; ++c) {
    auto& client = out[static_cast<std::size_t>(c)];
    client.transport = c % 4 == 3 ? Transport::http2 : c % 4 == 2 ? Transport::new_connection : Transport::kept_alive;
    client.rng.seed(7919u * static_cast<unsigned>(c + 1));
    if (client.transport == Transport::kept_alive) {
      client.kept = std::make_unique<httplib::Client>("127.0.0.1", server->port());
      client.kept->set_keep_alive(true);
      client.kept->set_read_timeout(60);
    }
  }
  return out;
}

// Requests [from, from + count) of the write-heavy mix over the clients. Gives the number that
// failed: no answer, a 5xx, or a refusal case not refused. Other 4xx answers (a delete that
// the sale's receipts block, a save that met another at once) are counted into `refused`.
long run_write_heavy(std::vector<MixClient>& clients, long from, long count, std::atomic<long>& refused) {
  std::atomic<long> next{from}, failed{0};
  constexpr long kStreams = 4;  // an HTTP/2 client sends this many requests on each connection
  auto judge = [&](long n, const MixCall& m, const test::HttpResult& r) {
    const bool refusal = r.status >= 400 && r.status < 500;
    const bool ok = m.refusal ? refusal : (r.status >= 200 && r.status < 300) || refusal;
    if (ok && refusal && !m.refusal && refused.fetch_add(1) < 5)
      std::fprintf(stderr, "request %ld (%s %s) refused with %d: %s\n", n, m.call.method.c_str(),
                   m.call.path.c_str(), r.status, r.body.substr(0, 200).c_str());
    if (!ok && failed.fetch_add(1) < 5)
      std::fprintf(stderr, "request %ld (%s %s) answered %d: %s\n", n, m.call.method.c_str(), m.call.path.c_str(),
                   r.status, r.body.substr(0, 200).c_str());
    if (ok && m.saved_into && m.call.method == "POST") {
      auto id = test::answer_data_id(r.body);
      if (!id.empty()) m.saved_into->push_back(std::move(id));
    }
  };
  std::vector<std::thread> threads;
  for (auto& client : clients)
    threads.emplace_back([&, c = &client] {
      for (;;) {
        const long want = c->transport == Transport::http2 ? kStreams : 1;
        const long first = next.fetch_add(want);
        const long last = std::min(first + want, from + count);
        if (first >= last) return;
        if (c->transport != Transport::http2) {
          auto m = write_heavy_request(first, *c);
          judge(first, m,
                c->transport == Transport::kept_alive ? kept_alive_call(*c->kept, m.call)
                                                      : server->process().call(m.call));
          continue;
        }
        std::vector<MixCall> batch;
        std::vector<test::HttpCall> calls;
        for (long n = first; n < last; ++n) {
          batch.push_back(write_heavy_request(n, *c));
          calls.push_back(batch.back().call);
        }
        const auto answers = test::h2_calls(server->port(), calls);
        for (std::size_t k = 0; k < batch.size(); ++k) judge(first + static_cast<long>(k), batch[k], answers[k]);
      }
    });
  for (auto& t : threads) t.join();
  return failed.load();
}

void WriteHeavyMixResidentMemory(benchmark::State& state) {
  constexpr long kCheckpoints[] = {2000, 6000, 8000, 14000, 20000};
  for (auto _ : state) {
    auto clients = mix_clients();
    long done = 0, failed = 0;
    std::atomic<long> refused{0};
    double at_6000 = 0, last = 0;
    const auto started = std::chrono::steady_clock::now();
    for (long checkpoint : kCheckpoints) {
      failed += run_write_heavy(clients, done, checkpoint - done, refused);
      done = checkpoint;
      std::this_thread::sleep_for(std::chrono::seconds(1));
      last = rss_mb();
      if (checkpoint == 6000) at_6000 = last;
      std::printf("write-heavy mix, after %ld requests: server RSS %.1f MB (heap and stacks %.1f MB), %.0f s\n",
                  checkpoint, last, status_mb("RssAnon"),
                  std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
      std::fflush(stdout);
    }
    state.counters["rss_6000_mb"] = at_6000;
    state.counters["rss_20000_mb"] = last;
    state.counters["last_over_6000"] = last / at_6000;
    state.counters["failed"] = static_cast<double>(failed);
    state.counters["refused_4xx"] = static_cast<double>(refused.load());
    state.counters["movements"] =
        static_cast<double>(server->pool()->query("SELECT count(*) FROM inventory_movements")[0].i64(0));
    if (failed > 0) state.SkipWithError("some requests failed");
  }
}

BENCHMARK(WriteHeavyMixResidentMemory)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return bench::run_against_live_server(argc, argv, server, [] {
    token = bench::owner_access_token(*server);
    seed(*server->pool());
  });
}
