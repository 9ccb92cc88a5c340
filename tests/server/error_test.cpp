/*
 * Checks how a failure becomes an HTTP answer and a log line. An error reaches its response either
 * through AppError::into_response or as an exception that escaped a handler and is judged by
 * answer_current_exception. In both ways the chain of causes decides the status, so many cases
 * bury the telling error under outer messages. Log lines are captured afresh for each case, since
 * the level and opening words are part of what is promised. The judgement of a full disk, the
 * debug texts and the answer to a panic are also tested on their own.
 */
#include <gtest/gtest.h>
#include <pqxx/except>

#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

#include "server/error.h"
#include "server/logging.h"
#include "support/log_capture.h"

namespace korvani::error_test {
namespace {

using test::LogCapture;

// The answer of a handler from which `error` escaped.
http::Response answer_of(const std::exception_ptr& error) {
  // The error is thrown again because answer_current_exception takes no argument: it judges the
  // exception being handled, so it has to run inside the catch block.
  try {
    std::rethrow_exception(error);
  } catch (...) {
    return answer_current_exception();
  }
}

TEST(AppErrorBody, EachVariantAnswersItsStatusAndBody) {
  struct Case {
    AppError error;
    int status;
    std::string body;
  };
  // Bodies are compared as whole strings, so the order of the keys counts too. Conflict,
  // needs_confirm and blocked share status 409, and a client tells them apart by "code", which a
  // plain conflict lacks. A blocked answer keeps "refs" even when the list is empty.
  const Case cases[] = {
      {AppError::bad_request("Sai"), 400, R"({"error":"Sai","message":"Sai"})"},
      {AppError::unauthorized("Chưa đăng nhập"), 401, R"({"error":"Chưa đăng nhập","message":"Chưa đăng nhập"})"},
      {AppError::forbidden("Cấm"), 403, R"({"error":"Cấm","message":"Cấm"})"},
      {AppError::not_found("Không tìm thấy"), 404, R"({"error":"Không tìm thấy","message":"Không tìm thấy"})"},
      {AppError::conflict("Đã đổi \"x\""), 409, R"({"error":"Đã đổi \"x\"","message":"Đã đổi \"x\""})"},
      {AppError::needs_confirm("lot_expired", "Lô hết hạn"), 409,
       R"({"code":"lot_expired","error":"Lô hết hạn","message":"Lô hết hạn"})"},
      {AppError::blocked("Bị chặn", {}), 409,
       R"({"code":"blocked_by_docs","error":"Bị chặn","message":"Bị chặn","refs":[]})"},
      {AppError::blocked("Bị chặn", {{"sale", "01H", "BH-202501-0001"}}), 409,
       R"({"code":"blocked_by_docs","error":"Bị chặn","message":"Bị chặn","refs":[{"doc_type":"sale","id":"01H","no":"BH-202501-0001"}]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto res = c.error.into_response();
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, c.body);
    EXPECT_EQ(res.header("Content-Type").value_or(""), "application/json");
  }
}

TEST(AppErrorBody, ClientRefusalsWriteNoLogLine) {
  // The capture has to exist before the answers are made. A refusal the client can act on is
  // ordinary traffic and would only bury real faults in the log.
  LogCapture capture;
  AppError::not_found("x").into_response();
  AppError::needs_confirm("c", "m").into_response();
  EXPECT_TRUE(capture.lines().empty());
}

// Gives an error whose outermost message is "Failed to save" and whose innermost cause carries
// SQLSTATE 40P01, PostgreSQL's code for a deadlock.
Error deadlock_chain(int depth) {
  // The deadlock sits `depth` links below the outermost message.
  Error inner("deadlock detected", std::string("40P01"));
  std::exception_ptr cause = std::make_exception_ptr(inner);
  // Starts at 1 because the outer error returned below is itself one link. Depth 1 adds no layer;
  // depth 3 gives "Failed to save", "layer 2", "layer 1", then the deadlock.
  for (int i = 1; i < depth; ++i) cause = std::make_exception_ptr(Error::with_cause("layer " + std::to_string(i), cause));
  return Error::with_cause("Failed to save", cause);
}

TEST(AppErrorBody, DeadlockAnywhereInTheChainIsARetryableConflict) {
  // Depth 1 puts the code directly under the outer message; 2 and 3 fail if only the nearest cause
  // is looked at.
  for (int depth : {1, 2, 3}) {
    SCOPED_TRACE(depth);
    LogCapture capture;
    auto res = AppError::internal(deadlock_chain(depth)).into_response();
    EXPECT_EQ(res.status, 409);
    EXPECT_EQ(res.body,
              R"({"error":"Có thao tác khác đang lưu cùng lúc, vui lòng thử lại","message":"Có thao tác khác đang lưu cùng lúc, vui lòng thử lại"})");
    // The warning names the outermost message, which tells what was being saved. The check after
    // it makes sure that the same failure is not also logged as an internal error.
    EXPECT_TRUE(capture.starts("Deadlock (40P01) — trả 409 thử lại: Failed to save", log::Level::warn));
    EXPECT_FALSE(capture.starts("Internal error", log::Level::error));
  }
}

TEST(AppErrorBody, OtherDatabaseErrorsAnswerTheFixedTextAndKeepTheCauseInTheLog) {
  LogCapture capture;
  // 23505 is a unique violation. It gets no special answer at this level, so it stands for the
  // database errors that end as a plain 500.
  Error e = Error::with_cause("Failed to insert", std::make_exception_ptr(Error(
      "duplicate key value violates unique constraint \"customers_code_key\"", std::string("23505"))));
  auto res = AppError::internal(e).into_response();
  EXPECT_EQ(res.status, 500);
  // The constraint's name belongs to the schema and must not reach the client.
  EXPECT_EQ(res.body.find("customers_code_key"), std::string::npos);
  EXPECT_NE(res.body.find("Lỗi máy chủ nội bộ, vui lòng thử lại hoặc báo kỹ thuật"), std::string::npos);
  EXPECT_TRUE(capture.starts("Internal error: Failed to insert", log::Level::error));
}

TEST(AppErrorBody, RefusalsThatAreTheRequestsFaultAnswer400WithoutTheCause) {
  struct Case {
    std::string sqlstate, cause, text;
  };
  // 54000 is a program limit exceeded and 23503 a foreign key violation. Both come from the data
  // sent, so they answer 400 instead of 500. The body is compared whole, which also proves that no
  // index, table or constraint name slips into it.
  const Case cases[] = {
      {"54000", "index row size 3000 exceeds btree version 4 maximum 2704 for index \"customers_code_key\"",
       "Dữ liệu gửi lên quá dài hoặc vượt giới hạn cho phép"},
      {"23503", "insert or update on table \"products\" violates foreign key constraint \"products_group_fkey\"",
       "Dữ liệu tham chiếu không hợp lệ: bản ghi liên quan không tồn tại hoặc đang được sử dụng"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sqlstate);
    LogCapture capture;
    Error e = Error::with_cause("Failed to save", std::make_exception_ptr(Error(c.cause, c.sqlstate)));
    auto res = AppError::internal(e).into_response();
    EXPECT_EQ(res.status, 400);
    EXPECT_EQ(res.body, "{\"error\":\"" + c.text + "\",\"message\":\"" + c.text + "\"}");
    // The two codes have different opening words in the log, so the expected line is chosen by the
    // code of the case.
    EXPECT_TRUE(capture.starts(c.sqlstate == "54000" ? "Database limit (54000) — trả 400: Failed to save"
                                                     : "Foreign key (23503) — trả 400: Failed to save",
                               log::Level::warn));
    EXPECT_FALSE(capture.starts("Internal error", log::Level::error));
  }
}

TEST(AppErrorBody, DatabaseErrorClassifiedBySqlstateFromTheClientLibrary) {
  LogCapture capture;
  http::Response res;
  try {
    // The test passes no SQLSTATE by hand: the library's own exception type has to be enough to be
    // recognised as a deadlock.
    throw pqxx::deadlock_detected("ERROR:  deadlock detected\n");
  } catch (...) {
    res = answer_current_exception();
  }
  EXPECT_EQ(res.status, 409);
}

// While the database server is away (ended, restarting, recovering) requests answer 503
// with a text that says so, never the internal-error 500; a COMMIT whose connection broke
// says that its outcome is unknown.
TEST(AppErrorBody, ALostDatabaseIsAPause503NotAFault) {
  const std::string away = "Cơ sở dữ liệu đang tạm ngưng để khởi động lại, vui lòng thử lại sau giây lát";
  // Only the opening of the text, which the checks below match as a prefix. It differs from the
  // other one because the commit may have gone through, and plain advice to retry could lead to
  // saving twice.
  const std::string unknown = "Mất kết nối cơ sở dữ liệu đúng lúc đang lưu";
  struct Case {
    const char* name;
    std::exception_ptr error;
    std::string text;
  };
  // The outage shows itself in different ways: by exception type alone for a broken connection, by
  // SQLSTATE for 57P03 (not yet accepting connections) and 57P01 (session ended by the server), or
  // as a cause below another message. All of them have to lead to the same pause.
  const Case cases[] = {
      {"connection refused", std::make_exception_ptr(pqxx::broken_connection("connection to server failed")), away},
      {"server starting up",
       std::make_exception_ptr(pqxx::sql_error("FATAL:  the database system is starting up", "", "57P03")), away},
      {"server ended the session",
       std::make_exception_ptr(pqxx::sql_error("FATAL:  terminating connection", "", "57P01")), away},
      {"too many connections", std::make_exception_ptr(pqxx::too_many_connections("sorry, too many clients")), away},
      {"broken during commit", std::make_exception_ptr(pqxx::in_doubt_error("lost connection during COMMIT")),
       unknown},
      {"wrapped in a cause",
       std::make_exception_ptr(
           Error::with_cause("next_document_number", std::make_exception_ptr(pqxx::broken_connection("gone")))),
       away},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture capture;
    const auto res = answer_of(c.error);
    EXPECT_EQ(res.status, 503);
    // Searching backwards from position 0 can match at the very start only, so this is a "starts
    // with" check. It leaves room for words after the expected text.
    EXPECT_EQ(res.body.rfind("{\"error\":\"" + c.text, 0), 0u) << res.body;
    EXPECT_NE(res.body.find("\"message\":\"" + c.text), std::string::npos) << res.body;
    // Tells the client to wait a second before it tries again.
    EXPECT_EQ(res.header("Retry-After"), "1");
    EXPECT_TRUE(capture.starts("Database unavailable — trả 503: ", log::Level::warn));
    EXPECT_FALSE(capture.starts("Internal error", log::Level::error));
  }
}

// A write that found the disk full answers 507 with a text that says so, whether PostgreSQL
// refused (53100) or a file the program writes found no room; other failures stay 500.
TEST(AppErrorBody, AFullDiskIsSaidAsSuch) {
  const std::string full = "Ổ đĩa đầy, không ghi được dữ liệu. Hãy giải phóng dung lượng ổ đĩa rồi thử lại.";
  struct Case {
    const char* name;
    std::exception_ptr error;
    int status;
  };
  // ENOSPC and EDQUOT both mean that there is no room, while EACCES is an ordinary failure. 53200,
  // out of memory, shares its class 53 with 53100, so judging by the class alone would be wrong. A
  // refused connection that names the init file answers 507 although a broken connection is
  // otherwise 503: the full disk has to be judged first.
  const Case cases[] = {
      {"database refusal",
       std::make_exception_ptr(pqxx::sql_error("ERROR:  could not extend file \"base/1/2\"", "", "53100")), 507},
      {"file write", std::make_exception_ptr(std::system_error(ENOSPC, std::generic_category(), "write /d/a.tmp")), 507},
      {"quota", std::make_exception_ptr(std::system_error(EDQUOT, std::generic_category(), "write /d/a.tmp")), 507},
      {"wrapped file write",
       std::make_exception_ptr(Error::with_cause(
           "Không ghi được file sao lưu",
           std::make_exception_ptr(std::system_error(ENOSPC, std::generic_category(), "write /d/b.tmp")))),
       507},
      {"another file failure",
       std::make_exception_ptr(std::system_error(EACCES, std::generic_category(), "write /d/a.tmp")), 500},
      {"another resource", std::make_exception_ptr(pqxx::sql_error("ERROR:  out of memory", "", "53200")), 500},
      // A short write carries no code once a tool has reported it: its words say enough.
      {"a dump that found no room",
       std::make_exception_ptr(Error("pg_dump lỗi (mã Some(1)): pg_dump: error: connection to server at \"127.0.0.1\", "
                                     "port 5433 failed: FATAL:  could not write init file")),
       507},
      {"a connection refused at its start for lack of room",
       std::make_exception_ptr(pqxx::broken_connection("connection to server failed: FATAL:  could not write init file")),
       507},
      {"a short write in a tool's words",
       std::make_exception_ptr(Error::with_cause(
           "Khôi phục dừng", std::string("ERROR:  could not extend file \"base/16384/16390\": wrote only 4096 of 8192 "
                                          "bytes at block 12"))),
       507},
      {"a connection that broke", std::make_exception_ptr(pqxx::broken_connection("server closed the connection")), 503},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture capture;
    const auto res = answer_of(c.error);
    EXPECT_EQ(res.status, c.status) << res.body;
    // Compares two truths: the text about the disk is there exactly when the status is 507, so a
    // 500 or 503 that blamed the disk would fail as well.
    EXPECT_EQ(res.body.find(full) != std::string::npos, c.status == 507) << res.body;
  }
}

// Every form in which the system or PostgreSQL says a write found no room is judged the disk's,
// whoever reports it; texts that only look like one are not.
TEST(DiskFullJudgement, EveryFormOfAFullDiskIsTheDisks) {
  struct Case {
    const char* text;
    bool full;
  };
  // A failed write without a reason counts as a full disk, but one that names another reason, such
  // as a broken pipe, does not. Such a reason does not cancel a match on another line, as the init
  // file row shows. "wrote only" needs both byte counts, and 53100 has to stand as a code: neither
  // a number of rows nor the start of 531000 will do.
  const Case cases[] = {
      {"write /d/a.tmp: No space left on device", true},
      {"write /d/a.tmp: Disk quota exceeded", true},
      {"ERROR:  could not extend file \"base/16384/16390\": No space left on device", true},
      {"ERROR:  could not extend file \"base/16384/16390\": wrote only 4096 of 8192 bytes at block 12", true},
      {"PANIC:  could not write to file \"pg_wal/xlogtemp.123\": wrote only 0 of 8192 bytes", true},
      {"wrote only 4096 of 8192 bytes", true},
      {"ERROR:  could not write block 7 of temporary file", true},
      {"FATAL:  could not write init file", true},
      {"pg_dump: error: could not write to output file: No space left on device", true},
      {"ERROR:  could not write to file \"base/pgsql_tmp/t1\"", true},
      {"pg_dump: error: could not write to output file: Broken pipe", false},
      {"ERROR:  could not write to file \"x\": Permission denied", false},
      {"ERROR:  could not write to file \"x\": Input/output error\nFATAL:  could not write init file", true},
      {"ERROR:  53100: could not extend file \"base/1/2\"", true},
      {"psql:restore.sql:12: ERROR:  53100: disk full", true},
      {"failed with SQLSTATE 53100", true},
      {"ERROR:  out of memory", false},
      {"wrote only some of the bytes", false},
      {"wrote only 4096 of the bytes", false},
      {"inserted 53100 rows", false},
      {"ERROR:  531000: not a code", false},
      {"server closed the connection unexpectedly", false},
      {"ERROR:  permission denied for table customers", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The same verdict is asked for in three ways: of the bare text, of an error that has it as
    // its cause, and of an exception pointer whose own message it is. The three must not drift
    // apart.
    EXPECT_EQ(mentions_disk_full(c.text), c.full);
    EXPECT_EQ(Error::with_cause("outer", std::string(c.text)).disk_full(), c.full);
    EXPECT_EQ(is_disk_full(std::make_exception_ptr(Error(c.text))), c.full);
  }
  // The code itself, wherever it is carried.
  EXPECT_TRUE(is_disk_full(std::make_exception_ptr(pqxx::sql_error("ERROR:  anything", "", "53100"))));
  // Here the code is an errno two levels down, inside an AppError, so the search has to go through
  // the wrapper as well as the chain.
  EXPECT_TRUE(is_disk_full(std::make_exception_ptr(AppError::internal(
      Error::with_cause("Khôi phục", std::make_exception_ptr(std::system_error(ENOSPC, std::generic_category(), "w")))))));
  // A null pointer holds no error and answers false. It must be tested for first, as rethrowing a
  // null exception_ptr is undefined.
  EXPECT_FALSE(is_disk_full(nullptr));
}

TEST(ErrorDebugForm, CausesAreIndentedAndNumberedWhenSeveral) {
  struct Case {
    Error error;
    std::string text;
  };
  // A single cause stands unnumbered under the heading; from two on they are counted from 0, the
  // nearest first. The outermost message is not part of the count.
  const Case cases[] = {
      {Error("alone"), "alone"},
      {Error::with_cause("outer", std::string("inner")), "outer\n\nCaused by:\n    inner"},
      {Error::with_cause("outer", std::make_exception_ptr(Error::with_cause("middle", std::string("inner")))),
       "outer\n\nCaused by:\n    0: middle\n    1: inner"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.error.debug(), c.text);
  }
}

TEST(AppErrorDebugForm, VariantsShowTheirFields) {
  // Texts are shown quoted with their inner quotes escaped, so the end of a message stays clear in
  // a log line. A variant with one text uses parentheses, those with several fields name them in
  // braces.
  EXPECT_EQ(AppError::bad_request("Thiếu \"tên\"").debug(), R"(BadRequest("Thiếu \"tên\""))");
  EXPECT_EQ(AppError::needs_confirm("negative_balance", "Âm").debug(),
            R"(NeedsConfirm { code: "negative_balance", message: "Âm" })");
  EXPECT_EQ(AppError::blocked("B", {{"sale", "1", "BH"}}).debug(),
            R"(Blocked { message: "B", refs: [DocRef { doc_type: "sale", id: "1", no: "BH" }] })");
}

TEST(HandlePanic, AnswersTheFixedTextAndThePanicMessage) {
  LogCapture capture;
  // Unlike the other answers, "error" and "message" differ here: the first holds the fixed text
  // for the user, the second the panic's own words. The log line carries those words too, at error
  // level.
  auto res = handle_panic("index out of range");
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(res.body,
            R"({"error":"Báo cáo lỗi dữ liệu — đã chặn để app không sập. Báo kỹ thuật.","message":"index out of range"})");
  EXPECT_TRUE(capture.starts("Handler panicked (contained, server stays up): index out of range", log::Level::error));
}

}  // namespace
}  // namespace korvani::error_test
