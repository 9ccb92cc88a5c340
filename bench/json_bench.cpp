// Reading a request body at the default limit and writing a large list answer.
#include <benchmark/benchmark.h>

#include <optional>
#include <string>
#include <vector>

#include "server/json/json.h"
#include "server/json/records.h"

namespace {

using namespace korvani;

// Times the JSON layer in memory, with no server or network. Two benchmarks read the same body of
// nearly 2 MiB, one into a typed record and one into a generic value, so the gap between them is
// the cost of the target form. The third writes 10,000 wide rows, described by a compile-time
// field table, into one list answer. Inputs are built before the timed loops, and results are
// handed to DoNotOptimize so that the compiler can't drop the work.
struct Row {
  std::string id;
  std::string code;
  std::string name;
  std::optional<std::string> address;
  std::optional<std::string> phone;
  std::optional<std::string> email;
  std::optional<std::string> tax_code;
  std::optional<std::string> customer_group_id;
  std::optional<std::string> customer_group_name;
  double current_debt = 0;
  double credit_limit = 0;
  std::int64_t credit_days = 0;
  double opening_balance = 0;
  std::optional<std::int64_t> opening_balance_date;
  bool no_credit = false;
  std::optional<std::string> note;
  bool is_active = true;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  static constexpr auto fields = json::fields(
      "Row", json::out("id", &Row::id), json::out("code", &Row::code), json::out("name", &Row::name),
      json::out("address", &Row::address), json::out("phone", &Row::phone), json::out("email", &Row::email),
      json::out("tax_code", &Row::tax_code), json::out("customer_group_id", &Row::customer_group_id),
      json::out("customer_group_name", &Row::customer_group_name), json::out("current_debt", &Row::current_debt),
      json::out("credit_limit", &Row::credit_limit), json::out("credit_days", &Row::credit_days),
      json::out("opening_balance", &Row::opening_balance),
      json::out("opening_balance_date", &Row::opening_balance_date), json::out("no_credit", &Row::no_credit),
      json::out("note", &Row::note), json::out("is_active", &Row::is_active),
      json::out("created_at", &Row::created_at), json::out("updated_at", &Row::updated_at));
};

// A permission table of about 2 MiB, with an unknown key per entry to skip.
std::string permissions_body() {
  std::string body = R"({"entries":[)";
  // The loop stops once the body reaches 2,096,800 bytes. An entry adds at most about 150 bytes
  // with its comma and the closing adds 2, so the result stays below the 2,097,152 bytes of 2 MiB.
  for (int i = 0; body.size() < 2'097'000 - 200; ++i) {
    if (i) body += ',';
    body += R"({"role":"role_)" + std::to_string(i % 50) + R"(","feature":"ops.feature_)" + std::to_string(i) +
            R"(","allowed":true,"can_add":false,"can_edit":true,"note":{"by":"Nguyễn Văn A","at":[1717200000,2.5]}})";
  }
  body += "]}";
  return body;
}

void BM_ReadBody2MiB(benchmark::State& state) {
  http::Request req;
  req.headers.emplace_back("Content-Type", "application/json");
  req.body = permissions_body();
  for (auto _ : state) {
    auto rec = json::read_body<api::UpdatePermissionsBody>(req);
    benchmark::DoNotOptimize(rec.entries.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(req.body.size()));
}
BENCHMARK(BM_ReadBody2MiB)->Unit(benchmark::kMillisecond);

void BM_ReadBodyValue2MiB(benchmark::State& state) {
  http::Request req;
  req.headers.emplace_back("Content-Type", "application/json");
  req.body = permissions_body();
  for (auto _ : state) {
    // Reads the same bytes as the typed benchmark but without a target record, so the unknown note
    // objects are parsed into the value too.
    auto v = json::read_body_value(req);
    benchmark::DoNotOptimize(&v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(req.body.size()));
}
BENCHMARK(BM_ReadBodyValue2MiB)->Unit(benchmark::kMillisecond);

void BM_WriteListOf10000(benchmark::State& state) {
  std::vector<Row> rows(10'000);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    Row& r = rows[i];
    r.id = "01HXZ7Q8K3M4N5P6R7S8T9V" + std::to_string(i % 1000);
    r.code = "KH" + std::to_string(i);
    r.name = "Cửa hàng Minh Phát " + std::to_string(i);
    r.address = "12 Lê Lợi, Quận 1";
    r.phone = "0901234567";
    // Mixes zero, whole and fractional amounts for the number writer: i = 0 gives 0, i = 1 gives
    // 1250000.5 and i = 2 gives 2500001. The optional fields not set here stay empty, so both
    // states are written.
    r.current_debt = 1250000.5 * static_cast<double>(i % 7);
    r.credit_limit = 50000000;
    r.credit_days = 30;
    r.created_at = 1717200000 + static_cast<std::int64_t>(i);
    r.updated_at = r.created_at;
  }
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string text = json::write_list_envelope(rows, 10'000, 1, 10'000);
    bytes = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  // A plain counter holding the size of one answer, not a rate, so a change in output size can be
  // told apart from a change in speed.
  state.counters["answer_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_WriteListOf10000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
