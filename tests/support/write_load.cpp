/*
 * Drives a server with many clients at once and records how long each call took.
 * prepare_write_load() inserts the shared rows directly and buys the first stock over HTTP;
 * run_write_load() then gives each writer a thread, a random seed and a result vector of its own,
 * so that recording needs no lock. Writers edit and delete only documents they created themselves,
 * but they share products, warehouses and parties, which is where they contend. An atomic flag
 * lets the lone reader end the writers. summarize() turns the recorded calls into percentiles.
 */
#include "support/write_load.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <random>
#include <stdexcept>
#include <thread>

#include "server/db/pool.h"
#include "server/ids.h"
#include "server/json/json.h"
#include "support/server_process.h"

namespace korvani::test {
namespace {

using Clock = std::chrono::steady_clock;

std::string number(double d) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.17g", d);
  return buf;
}

struct Answer {
  int status = 0;
  std::string body;
};

// One call as the shop's caller, timed into `out` when given.
Answer call(int port, const std::string& token, const std::string& method, const std::string& path,
            const std::string& body, std::vector<WriteLoadCall>* out) {
  HttpCall c{method, path, body, {{"Authorization", "Bearer " + token}}};
  if (!body.empty()) c.headers.emplace_back("Content-Type", "application/json");
  const auto started = Clock::now();
  HttpResult r;
  try {
    // The test support's own wait for an answer, far past the server's bounds: at 30 s a write
    // that had waited out the write queue's 30 s was given up here while the server still answered
    // it (and committed it).
    r = http_call(port, std::move(c));
  } catch (...) {
    // A call without an answer becomes status 0 with an empty body rather than an exception, so a
    // writer goes on with its next call.
    r.status = 0;
  }
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
  // The entry copies the start of the body, so it has to be made before the next line moves the
  // body away.
  if (out) out->push_back({method, path, r.status, ms, r.body.substr(0, 300)});
  return {r.status, std::move(r.body)};
}

// Strings are pasted in without JSON escaping, here and in the bodies below, so ids and notes must
// hold no quotes or backslashes.
std::string item(const std::string& product, double qty, double price) {
  return R"({"product_id":")" + product + R"(","unit":"","quantity":)" + number(qty) + R"(,"unit_price":)" +
         number(price) + "}";
}

// The note member of a body ("" without a note).
std::string note_member(const std::string& note) {
  return note.empty() ? std::string() : R"(,"note":")" + note + "\"";
}

std::string purchase_body(const std::string& supplier, const std::string& product, const std::string& warehouse,
                          double qty, double price, const std::string& note = "") {
  return R"({"supplier_id":")" + supplier + R"(","warehouse_id":")" + warehouse + R"(","items":[)" +
         item(product, qty, price) + "]" + note_member(note) + "}";
}

std::string sale_body(const std::string& customer, const std::string& product, const std::string& warehouse,
                      double qty, const std::string& note = "") {
  return R"({"customer_id":")" + customer + R"(","warehouse_id":")" + warehouse + R"(","items":[)" +
         item(product, qty, 150'000) + "]" + note_member(note) + "}";
}

// One writer: a mix of the documents a shop's counter and store room save at once.
void writer(int port, const WriteLoadShop& shop, const WriteLoadOptions& options, unsigned seed,
            Clock::time_point until, const std::atomic<bool>& reader_done, std::vector<WriteLoadCall>& out) {
  std::mt19937 rng(seed);
  auto pick = [&](const std::vector<std::string>& from) -> const std::string& {
    // The list must not be empty: size() - 1 would wrap round to the largest index.
    return from[std::uniform_int_distribution<std::size_t>(0, from.size() - 1)(rng)];
  };
  auto between = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  // Ids of this writer's own documents, newest last. Only creates answered 200 add to them.
  std::vector<std::string> sales, purchases, disposals;
  // Needs a non-empty list. The id leaves the list before the delete is sent, so a delete that
  // fails is not tried again.
  auto take_last = [](std::vector<std::string>& ids) {
    std::string id = ids.back();
    ids.pop_back();
    return id;
  };
  auto stopped = [&] { return (options.stop && options.stop->load()) || reader_done.load(); };
  // Each call is recorded in `out` by call(); the creates' notes are added here.
  auto told = [&](Answer a, const std::string& marker = "") {
    // The call has already been made as the argument, so the last entry of `out` is the one for
    // this answer.
    out.back().marker = marker;
    if (options.on_answer) options.on_answer(out.back());
    if (a.status == 503 && options.rest_after_unavailable.count() > 0)
      std::this_thread::sleep_for(options.rest_after_unavailable);
    return a;
  };
  auto create_sale = [&](const std::string& product, const std::string& warehouse, int qty) {
    // The note is made before the call and recorded whatever the answer, so that a create whose
    // answer was lost can still be looked up.
    const auto marker = "tai-" + new_ulid();
    auto a = told(call(port, shop.token, "POST", "/api/sales",
                       sale_body(pick(shop.customers), product, warehouse, qty, marker), &out),
                  marker);
    if (a.status == 200) sales.push_back(answer_data_id(a.body));
  };
  auto create_purchase = [&](const std::string& product, const std::string& warehouse) {
    const auto marker = "tai-" + new_ulid();
    auto a = told(call(port, shop.token, "POST", "/api/purchases",
                       purchase_body(pick(shop.suppliers), product, warehouse, between(2, 6),
                                     50'000 + 1'000 * between(0, 20), marker),
                       &out),
                  marker);
    if (a.status == 200) purchases.push_back(answer_data_id(a.body));
  };
  for (std::size_t n = 0; n < options.max_calls_per_client && Clock::now() < until && !stopped(); ++n) {
    const auto& product = pick(shop.products);
    const auto& warehouse = pick(shop.warehouses);
    // One draw from 0 to 99 picks the action, and each bound below ends a band: under 25 creates a
    // sale, 25 to 44 edits one, 45 to 61 buys. A band that needs a document this writer lacks
    // falls through to later branches: 63 without purchases becomes a transfer, and 90 without
    // sales deletes a purchase, else a disposal, else creates a sale of one.
    const int dice = between(0, 99);
    if (options.creates_only) {
      if (dice < 60)
        create_sale(product, warehouse, between(1, 3));
      else
        create_purchase(product, warehouse);
    } else if (dice < 25 || (dice < 45 && sales.empty())) {
      // With no sale yet, draws 25 to 44 land here too, so the edit below has an id to choose and
      // between() does not get an upper bound of -1.
      create_sale(product, warehouse, between(1, 3));
    } else if (dice < 45) {
      // An edit that rewrites the order's lines: its stock goes back and out again.
      told(call(port, shop.token, "PUT", "/api/sales/" + sales[between(0, static_cast<int>(sales.size()) - 1)],
                R"({"items":[)" + item(product, between(1, 3), 160'000) + "]}", &out));
    } else if (dice < 62) {
      create_purchase(product, warehouse);
    } else if (dice < 67 && !purchases.empty()) {
      told(call(port, shop.token, "PUT", "/api/purchases/" + purchases.back(),
                R"({"items":[)" + item(product, between(2, 6), 55'000) + "]}", &out));
    } else if (dice < 77) {
      // The target is the other of the first two warehouses, so that source and target differ; the
      // shop must have at least two.
      const auto& to = shop.warehouses[0] == warehouse ? shop.warehouses[1] : shop.warehouses[0];
      told(call(port, shop.token, "POST", "/api/stock-transfers",
                R"({"items":[{"product_id":")" + product + R"(","unit":"","quantity":)" + number(between(1, 2)) +
                    R"(,"from_warehouse_id":")" + warehouse + R"(","to_warehouse_id":")" + to + R"("}]})",
                &out));
    } else if (dice < 85) {
      auto a = told(call(port, shop.token, "POST", "/api/stock-disposals",
                         R"({"warehouse_id":")" + warehouse + R"(","items":[{"product_id":")" + product +
                             R"(","quantity":1}]})",
                         &out));
      if (a.status == 200) disposals.push_back(answer_data_id(a.body));
    } else if (dice < 88) {
      // Customers pay at the counter: the receipt settles their open orders oldest first.
      told(call(port, shop.token, "POST", "/api/receipts",
                R"({"account_id":")" + shop.account + R"(","entity_id":")" + pick(shop.customers) +
                    R"(","amount":20000})",
                &out));
    } else if (dice < 89) {
      told(call(port, shop.token, "POST", "/api/payments",
                R"({"payment_type":"supplier","account_id":")" + shop.account + R"(","entity_id":")" +
                    pick(shop.suppliers) + R"(","amount":10000})",
                &out));
    } else if (dice < 92 && !sales.empty()) {
      told(call(port, shop.token, "DELETE", "/api/sales/" + take_last(sales), "", &out));
    } else if (dice < 96 && !purchases.empty()) {
      told(call(port, shop.token, "DELETE", "/api/purchases/" + take_last(purchases), "", &out));
    } else if (!disposals.empty()) {
      told(call(port, shop.token, "DELETE", "/api/stock-disposals/" + take_last(disposals), "", &out));
    } else {
      create_sale(product, warehouse, 1);
    }
    if (options.think.count() > 0) {
      // After a slow answer people wait longer before the next: at least twice what it took. A
      // machine slower than the load expects (two cores that a second suite shares) is then not
      // sent more than it answers, and the writers queue only on each other's locks.
      auto rest = std::chrono::milliseconds(between(0, 2 * static_cast<int>(options.think.count())));
      // With `think` at 100 the draw is 0 to 200 ms; a last call of 150.4 ms raises the rest to at
      // least 300 ms, the fraction cut off.
      if (!out.empty()) rest = std::max(rest, std::chrono::milliseconds(static_cast<long>(2 * out.back().ms)));
      std::this_thread::sleep_for(rest);
    }
  }
}

// The person at the window: reads only, in turn the health check and one sale's detail, until
// `until` has passed and it has made its calls, or `longest` has passed; then the writers stop too.
void lone_reader(int port, const WriteLoadShop& shop, const std::string& sale, const WriteLoadOptions& options,
                 Clock::time_point until, Clock::time_point longest, std::atomic<bool>& done,
                 std::vector<WriteLoadCall>& out) {
  const auto pause = options.lone_reader_pause;
  auto enough = [&] {
    const auto now = Clock::now();
    // Time alone does not end it: with a duration of 5 s and 20 calls wanted, a reader that has
    // made 12 after 5 s goes on until its twentieth, or until `longest`.
    return (now >= until && out.size() >= options.lone_reader_calls) || now >= longest;
  };
  for (bool health = true; !enough() && !(options.stop && options.stop->load()); health = !health) {
    call(port, shop.token, "GET", health ? "/api/health" : "/api/sales/" + sale, "", &out);
    std::this_thread::sleep_for(pause);
  }
  // Set however the loop ended, also after options.stop; each writer looks at it before its next
  // call.
  done = true;
}

}  // namespace

std::string answer_data_id(const std::string& body) {
  try {
    auto v = json::parse(body);
    const json::Value* data = v.find("data");
    const json::Value* id = data ? data->find("id") : nullptr;
    return id && id->is_string() ? id->as_string() : std::string();
  } catch (...) {
    return {};
  }
}

WriteLoadShop prepare_write_load(db::Pool& pool, int port, const std::string& token, std::size_t products) {
  WriteLoadShop shop;
  shop.token = token;
  const std::string tag = new_ulid();
  for (std::size_t i = 0; i < products; ++i) {
    auto id = new_ulid();
    pool.query("INSERT INTO products (id, code, name, unit, created_at, updated_at) VALUES ($1, $2, $3, 'cái', 0, 0)",
               {id, "TAI" + tag.substr(20) + std::to_string(i), "Hàng tải " + std::to_string(i)});
    shop.products.push_back(id);
  }
  for (int i = 0; i < 2; ++i) {
    auto id = new_ulid();
    pool.query("INSERT INTO warehouses (id, code, name, created_at, updated_at) VALUES ($1, $2, $3, 0, 0)",
               {id, "KT" + tag.substr(20) + std::to_string(i), "Kho tải " + std::to_string(i)});
    shop.warehouses.push_back(id);
  }
  // Several of each: a shop's counter serves many customers, and each party's documents queue
  // behind one another (its debt and credit are judged under a lock of its own).
  for (int i = 0; i < 6; ++i) {
    shop.customers.push_back(new_ulid());
    pool.query("INSERT INTO customers (id, code, name, created_at, updated_at) VALUES ($1, $1, $2, 0, 0)",
               {shop.customers.back(), "Khách tải " + std::to_string(i)});
  }
  for (int i = 0; i < 3; ++i) {
    shop.suppliers.push_back(new_ulid());
    pool.query("INSERT INTO suppliers (id, code, name, created_at, updated_at) VALUES ($1, $1, $2, 0, 0)",
               {shop.suppliers.back(), "NCC tải " + std::to_string(i)});
  }
  shop.account = new_ulid();
  pool.query("INSERT INTO accounts (id, code, name, type, opening_balance, is_active, created_at, updated_at) VALUES "
             "($1, $1, 'Quỹ tải', 'cash', 1000000000000, TRUE, 0, 0)",
             {shop.account});
  // Three products and two warehouses make six purchases of 200 each, one after another. They pass
  // no result vector, so they do not count in the measured load.
  for (const auto& p : shop.products)
    for (const auto& w : shop.warehouses) {
      auto a = call(port, token, "POST", "/api/purchases", purchase_body(shop.suppliers[0], p, w, 200, 50'000), nullptr);
      if (a.status != 200) throw std::runtime_error("the load's first purchase failed: " + a.body);
    }
  return shop;
}

WriteLoadRun run_write_load(int port, const WriteLoadShop& shop, const WriteLoadOptions& options) {
  std::vector<std::vector<WriteLoadCall>> per_client(options.clients);
  WriteLoadRun run;
  std::string sale;
  // The reader's sale exists before the writers start and is in no writer's list, so none of them
  // edits or deletes it. From here on an empty `sale` stands for no reader.
  if (options.lone_reader_pause.count() > 0) {
    auto a = call(port, shop.token, "POST", "/api/sales",
                  sale_body(shop.customers[0], shop.products[0], shop.warehouses[0], 1), nullptr);
    sale = answer_data_id(a.body);
    if (sale.empty()) throw std::runtime_error("the lone reader's sale failed: " + a.body);
  }
  const auto started = Clock::now();
  const auto until = started + options.duration;
  // A lone reader that still owes calls keeps the writers going past `until`; it stops them.
  const auto writers_until = sale.empty() ? until : started + std::max(options.duration, options.longest);
  std::atomic<bool> reader_done{false};
  {
    // Leaving this block joins the threads, so the results are read only after every thread has
    // ended, and the flag outlives its users.
    std::vector<std::jthread> clients;
    for (std::size_t i = 0; i < options.clients; ++i)
      clients.emplace_back([&, i] {
        writer(port, shop, options, 7919u * static_cast<unsigned>(i + 1), writers_until, reader_done, per_client[i]);
      });
    if (!sale.empty())
      clients.emplace_back([&] {
        lone_reader(port, shop, sale, options, until, started + std::max(options.duration, options.longest), reader_done,
                    run.reader_calls);
      });
  }
  // Taken after the join, so the last calls under way count in the time as well as in the calls.
  run.seconds = std::chrono::duration<double>(Clock::now() - started).count();
  for (auto& calls : per_client) std::move(calls.begin(), calls.end(), std::back_inserter(run.calls));
  return run;
}

LatencySummary summarize(const WriteLoadRun& run) { return summarize(run.calls, run.seconds); }

LatencySummary summarize(const std::vector<WriteLoadCall>& calls, double seconds, const std::string& path) {
  LatencySummary s;
  std::vector<double> ms;
  // The path matches by prefix whatever the method: "/api/sales" also takes in the edits and
  // deletes under "/api/sales/". Calls without an answer count too, with the time they took to
  // fail.
  for (const auto& c : calls)
    if (c.path.compare(0, path.size(), path) == 0) ms.push_back(c.ms);
  s.calls = ms.size();
  if (ms.empty()) return s;
  std::sort(ms.begin(), ms.end());
  // Picks a measured value, with no interpolation: of 10 sorted times, 0.50 gives index 5, the
  // sixth, and 0.99 gives index 9, the slowest.
  auto at = [&](double q) { return ms[std::min(ms.size() - 1, static_cast<std::size_t>(q * static_cast<double>(ms.size())))]; };
  s.p50_ms = at(0.50);
  s.p99_ms = at(0.99);
  s.max_ms = ms.back();
  s.per_second = seconds > 0 ? static_cast<double>(ms.size()) / seconds : 0;
  return s;
}

}  // namespace korvani::test
