// The orders CSV as a streamed answer, through real sockets against the real program: a large
// file arrives whole and byte for byte over HTTP/1.1 (chunked, and close-delimited for
// HTTP/1.0) and HTTP/2; a failure after the first bytes went out cuts the file off, so that no
// client takes it for complete. The failure is a real one: the database session that reads the
// rows is ended while the client holds the server back by reading nothing.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <string>
#include <thread>

#include "api/api_support.h"
#include "server/db/pool.h"
#include "support/h2_client.h"

namespace korvani::test::streamed_csv_test {
namespace {

KORVANI_LIVE_SERVER();

// More than the kernel's socket buffers hold, so that a client that reads nothing holds the
// server back.
constexpr int kOrders = 100000;
// 10 Mar 2041 01:00 at UTC+07:00; order i is stamped i seconds later, the 11th from 23 hours on.
constexpr std::int64_t kBase = 2246464800;
const std::string kRange = "from_date=" + std::to_string(kBase) + "&to_date=" + std::to_string(kBase + kOrders);
const std::string kPath = "/api/reports/sales-by-employee.csv?" + kRange;
const std::string kHeader =
    "\xEF\xBB\xBFSố ĐH,Ngày,Mã KH,Tên KH,NV Sales,Tiền hàng,Chiết khấu,Doanh thu,VAT,Tổng,Đã thu,Còn lại,Trạng thái\n";

// The orders: three customers whose names need quoting, a formula guard or nothing; one seller
// and every fourth order without one. The file, as it must arrive, built here line by line.
const std::string& expected_file() {
  static const std::string file = [] {
    pool().query("INSERT INTO customers (id, code, name, created_at, updated_at) VALUES ('sc0', 'KL0', 'Khách, "
                 "\"Một\"', 0, 0), ('sc1', 'KL1', '=Khách hai', 0, 0), ('sc2', 'KL2', 'Khách ba', 0, 0)");
    pool().query("INSERT INTO warehouses (id, code, name, created_at, updated_at) VALUES ('sw', 'SW', 'Kho', 0, 0)");
    pool().query("INSERT INTO local_users (id, username, password_hash, full_name, role, created_at) VALUES ('su', "
                 "'nv.luong', 'x', 'Nhân viên luồng', 'sales', 0)");
    pool().query(
        "INSERT INTO sale_orders (id, order_no, order_date, customer_id, employee_id, warehouse_id, subtotal, "
        "discount_total, revenue, vat_total, total, paid, remaining, status, created_at, updated_at) SELECT 'so' || g, "
        "'SL' || lpad(g::TEXT, 6, '0'), $1::BIGINT + g, 'sc' || (g % 3), CASE WHEN g % 4 = 3 THEN NULL ELSE 'su' END, "
        "'sw', g + 0.5, 0, g, 0, g, 0, g, 'pending', 0, 0 FROM generate_series(0, $2 - 1) g",
        {kBase, kOrders});
    const char* names[] = {"\"Khách, \"\"Một\"\"\"", "'=Khách hai", "Khách ba"};
    auto line = [&](int i) {
      char no[16];
      std::snprintf(no, sizeof no, "SL%06d", i);
      const std::string n = std::to_string(i);
      // The subtotal i + 0.5 rounds to the even neighbour.
      const std::string subtotal = std::to_string(i % 2 == 0 ? i : i + 1);
      return std::string(no) + (i < 23 * 3600 ? ",10/03/2041,KL" : ",11/03/2041,KL") + std::to_string(i % 3) + "," + names[i % 3] + "," +
             (i % 4 == 3 ? "" : "Nhân viên luồng") + "," + subtotal + ",0," + n + ",0," + n + ",0," + n +
             ",pending\n";
    };
    std::string out = kHeader;
    for (int pass = 0; pass < 2; ++pass)  // the seller's orders newest first, then those without seller
      for (int i = kOrders - 1; i >= 0; --i)
        if ((i % 4 == 3) == (pass == 1)) out += line(i);
    return out;
  }();
  return file;
}

std::string auth() { return "Authorization: Bearer " + owner().access_token + "\r\n"; }

// A client socket with a small receive buffer, so that a client that stops reading holds the
// server back soon.
int small_window_socket(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int size = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void send_all(int fd, const std::string& bytes) {
  for (std::size_t sent = 0; sent < bytes.size();) {
    auto n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    ASSERT_GT(n, 0);
    sent += static_cast<std::size_t>(n);
  }
}

// Reads until `done` says enough, the peer ends the connection (closed or reset) or time is up.
// Gives whether the peer ended it.
template <class Done>
bool read_into(int fd, std::string& out, Done done, std::chrono::seconds wait = std::chrono::seconds(60)) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  char buf[65536];
  while (!done(out) && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    auto n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return true;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return false;
}

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// A chunked body taken apart: the data, the number of chunks, whether the last chunk came, and
// what followed it.
struct Dechunked {
  std::string data;
  int chunks = 0;
  bool complete = false;
  bool malformed = false;
  std::string rest;
};
Dechunked dechunk(std::string_view wire) {
  Dechunked d;
  std::size_t pos = 0;
  for (;;) {
    auto eol = wire.find("\r\n", pos);
    if (eol == std::string_view::npos) return d;
    std::size_t size = 0;
    const auto line = wire.substr(pos, eol - pos);
    auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), size, 16);
    if (ec != std::errc() || end != line.data() + line.size() || line.empty()) {
      d.malformed = true;
      return d;
    }
    if (size == 0) {
      d.complete = wire.substr(eol + 2, 2) == "\r\n";
      if (d.complete) d.rest = std::string(wire.substr(eol + 4));
      return d;
    }
    if (eol + 2 + size + 2 > wire.size()) {
      d.data.append(wire.substr(eol + 2));  // the piece that arrived of a cut chunk
      return d;
    }
    d.data.append(wire.substr(eol + 2, size));
    ++d.chunks;
    pos = eol + 2 + size + 2;
  }
}

struct Head {
  std::string head;  // lower-cased
  std::string body;
};
Head split_head(const std::string& wire) {
  auto end = wire.find("\r\n\r\n");
  if (end == std::string::npos) return {lower(wire), ""};
  return {lower(wire.substr(0, end + 2)), wire.substr(end + 4)};
}

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

TEST(StreamedCsv, ALargeFileArrivesWholeOverEveryFraming) {
  const auto& expected = expected_file();
  ASSERT_GT(expected.size(), 8u * 1024 * 1024);

  // HTTP/1.1: chunked, more than one chunk, and the connection serves the next request after it.
  {
    int fd = connect_loopback(live().port());
    ASSERT_GE(fd, 0);
    send_all(fd, "GET " + kPath + " HTTP/1.1\r\nHost: t\r\n" + auth() + "\r\nGET /api/health HTTP/1.1\r\nHost: t\r\n" +
                     "Connection: close\r\n\r\n");
    std::string wire;
    EXPECT_TRUE(read_into(fd, wire, [](const std::string&) { return false; }));
    ::close(fd);
    auto [head, body] = split_head(wire);
    EXPECT_TRUE(starts_with(head, "http/1.1 200 ok\r\n")) << head;
    EXPECT_NE(head.find("\r\ntransfer-encoding: chunked\r\n"), std::string::npos) << head;
    EXPECT_EQ(head.find("content-length"), std::string::npos) << head;
    EXPECT_NE(head.find("\r\ncontent-type: text/csv; charset=utf-8\r\n"), std::string::npos) << head;
    EXPECT_NE(head.find("\r\ncontent-disposition: attachment; filename=\"sales_by_employee_"), std::string::npos);
    EXPECT_NE(head.find("\r\naccess-control-allow-origin: *\r\n"), std::string::npos) << head;
    auto d = dechunk(body);
    EXPECT_TRUE(d.complete);
    EXPECT_FALSE(d.malformed) << body.substr(std::min(body.size(), d.data.size()), 200);
    EXPECT_GT(d.chunks, 1);
    EXPECT_TRUE(d.data == expected) << d.data.size() << " bytes of " << expected.size();
    EXPECT_TRUE(starts_with(d.rest, "HTTP/1.1 200 OK\r\n")) << d.rest.substr(0, 200);
  }

  // HTTP/1.0: no chunks; the body ends with the connection.
  {
    int fd = connect_loopback(live().port());
    ASSERT_GE(fd, 0);
    send_all(fd, "GET " + kPath + " HTTP/1.0\r\n" + auth() + "\r\n");
    std::string wire;
    EXPECT_TRUE(read_into(fd, wire, [](const std::string&) { return false; }));
    ::close(fd);
    auto [head, body] = split_head(wire);
    EXPECT_TRUE(starts_with(head, "http/1.1 200 ok\r\n")) << head;
    EXPECT_EQ(head.find("transfer-encoding"), std::string::npos) << head;
    EXPECT_EQ(head.find("content-length"), std::string::npos) << head;
    EXPECT_TRUE(body == expected) << body.size() << " bytes of " << expected.size();
  }

  // HTTP/2: DATA frames under flow control, with a small answer on the same connection.
  {
    auto results = h2_calls(live().port(), {{"GET", kPath, {}, {{"Authorization", "Bearer " + owner().access_token}}},
                                            {"GET", "/api/health", {}, {}}});
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0].status, 200);
    EXPECT_EQ(results[0].reset_code, 0u);
    EXPECT_FALSE(results[0].header("content-length"));
    EXPECT_EQ(results[0].header("content-type").value_or(""), "text/csv; charset=utf-8");
    EXPECT_TRUE(results[0].body == expected) << results[0].body.size() << " bytes of " << expected.size();
    EXPECT_EQ(results[1].status, 200);
  }

  // HEAD: the head alone.
  auto head = http_call(live().port(), {"HEAD", kPath, {}, {{"Authorization", "Bearer " + owner().access_token}}});
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
}

TEST(StreamedCsv, AFailureBeforeTheFirstByteAnswersTheJsonError) {
  auto r = api("GET", "/api/reports/sales-by-employee.csv?from_date=x", "", owner().access_token);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.header("transfer-encoding"), std::nullopt);
  auto anonymous = api("GET", kPath);
  EXPECT_EQ(anonymous.status, 401);
  EXPECT_NE(anonymous.header("content-type").value_or("").find("application/json"), std::string::npos);
}

// Ends the database session that reads the file's rows once it waits, with its cursor open, for
// a client that reads nothing; gives whether it found one.
bool end_the_reading_session() {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  std::string seen;
  int steady = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    auto rows = pool().query(
        "SELECT pid::TEXT FROM pg_stat_activity WHERE state = 'idle in transaction' AND query LIKE 'FETCH % FROM "
        "sales_csv'");
    const std::string pid = rows.empty() ? "" : rows[0].str(0);
    steady = (!pid.empty() && pid == seen) ? steady + 1 : 0;
    seen = pid;
    if (steady >= 3) return pool().query("SELECT pg_terminate_backend($1::INT)", {pid})[0].boolean(0);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

TEST(StreamedCsv, AFailureAfterTheFirstBytesCutsTheFile) {
  const auto& expected = expected_file();
  const std::string log_line = "a streamed answer failed after its head was sent";
  const int logged_before = live().process().count_in_log(log_line);
  enum class Protocol { Http1, Http2 };
  for (auto protocol : {Protocol::Http1, Protocol::Http2}) {
    SCOPED_TRACE(protocol == Protocol::Http1 ? "HTTP/1.1" : "HTTP/2");
    std::string received;
    if (protocol == Protocol::Http1) {
      int fd = small_window_socket(live().port());
      ASSERT_GE(fd, 0);
      send_all(fd, "GET " + kPath + " HTTP/1.1\r\nHost: t\r\n" + auth() + "\r\n");
      std::string wire;
      // The head and the first bytes of the file, then nothing is read while the session ends.
      read_into(fd, wire, [](const std::string& w) {
        auto end = w.find("\r\n\r\n");
        return end != std::string::npos && w.size() > end + 4 + 100;
      });
      ASSERT_TRUE(end_the_reading_session());
      EXPECT_TRUE(read_into(fd, wire, [](const std::string&) { return false; }));
      ::close(fd);
      auto [head, body] = split_head(wire);
      EXPECT_TRUE(starts_with(head, "http/1.1 200 ok\r\n")) << head;
      auto d = dechunk(body);
      EXPECT_FALSE(d.complete);
      EXPECT_FALSE(d.malformed) << body.substr(0, 300);
      received = d.data;
    } else {
      auto results = h2_calls(live().port(),
                              {{"GET", kPath, {}, {{"Authorization", "Bearer " + owner().access_token}}}},
                              std::chrono::seconds(60), [] { ASSERT_TRUE(end_the_reading_session()); });
      ASSERT_EQ(results.size(), 1u);
      EXPECT_EQ(results[0].status, 200);
      EXPECT_EQ(results[0].reset_code, 2u);  // INTERNAL_ERROR
      received = results[0].body;
    }
    // What arrived is the true start of the file, and visibly not all of it.
    EXPECT_GT(received.size(), kHeader.size());
    EXPECT_LT(received.size(), expected.size());
    EXPECT_TRUE(starts_with(expected, received));
  }
  EXPECT_EQ(live().process().count_in_log(log_line), logged_before + 2);

  // The program goes on: the next download is whole.
  auto again = api("GET", kPath, "", owner().access_token);
  EXPECT_EQ(again.status, 200);
  EXPECT_TRUE(again.body == expected) << again.body.size() << " bytes of " << expected.size();
}

}  // namespace
}  // namespace korvani::test::streamed_csv_test
