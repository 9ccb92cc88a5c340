// The one error type of the API, the error chain behind internal failures, and their answers.
#pragma once

#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/http.h"

namespace korvani {

// One link of an error chain. A PostgreSQL server error keeps its SQLSTATE so that
// callers classify by code, never by message words.
struct ErrorLink {
  std::string text;
  std::optional<std::string> sqlstate;
};

// The message of a connection pool that found no free connection within its wait: the server
// is busy, not broken, and the request answers 503 (see pool_timed_out).
inline constexpr std::string_view kPoolTimeoutText = "pool timed out while waiting for an open connection";

// The answer (507) when a write found the disk full: PostgreSQL refused for lack of space
// (SQLSTATE 53100), or a file the program writes found none (ENOSPC, EDQUOT).
inline constexpr std::string_view kDiskFullText =
    "Ổ đĩa đầy, không ghi được dữ liệu. Hãy giải phóng dung lượng ổ đĩa rồi thử lại.";

// True when a text reports a write that found no space, the one judgement of every caller (the
// saves' answers, the backups, the restore's load): the system's own words for ENOSPC and
// EDQUOT, PostgreSQL's "could not extend file", "could not write …" (a FATAL "could not write
// init file" on connect included) and "wrote only N of M bytes", or the code 53100 written out,
// as a failed call's error, a tool's error output or PostgreSQL's log (lc_messages=C) give them.
bool mentions_disk_full(std::string_view text);

// An internal failure with its chain of causes, outermost message first.
class Error : public std::exception {
 public:
  explicit Error(std::string message, std::optional<std::string> sqlstate = std::nullopt);
  // The exception in flight (call inside a catch block) as a chain of its own.
  static Error from_current();
  // A new message with whatever exception is in flight as its cause.
  static Error with_current_cause(std::string message);
  static Error with_cause(std::string message, const std::exception_ptr& cause);
  static Error with_cause(std::string message, std::string cause_text);

  const std::string& message() const { return links_.front().text; }
  // The links behind the message, outermost first.
  std::vector<ErrorLink> causes() const { return {links_.begin() + 1, links_.end()}; }
  const char* what() const noexcept override { return links_.front().text.c_str(); }

  // The message, then a blank line, "Caused by:" and the causes, one a line, indented,
  // numbered from 0 when there are several.
  std::string debug() const;
  // True when the error or any of its causes is a PostgreSQL deadlock (SQLSTATE 40P01).
  bool is_deadlock() const;
  // True when the error or a cause is a write that found the disk full: SQLSTATE 53100, or a
  // failed call or tool whose error says so (see mentions_disk_full).
  bool disk_full() const;
  // True when the error or any of its causes carries this SQLSTATE.
  bool has_sqlstate(std::string_view code) const;
  // True when the error or a cause says the database server cannot be reached or is not
  // serving yet (connection failures, shutdown, crash recovery, start-up).
  bool database_unavailable() const;
  // True when the connection broke while a statement or COMMIT was under way.
  bool outcome_unknown() const;
  // True when the error or a cause is the connection pool's wait running out (kPoolTimeoutText).
  bool pool_timed_out() const;
  const std::vector<ErrorLink>& links() const { return links_; }

 private:
  std::vector<ErrorLink> links_;  // [0] is the error itself
};

// Flattens any exception into a chain: an Error keeps its links, a database error its SQLSTATE.
std::vector<ErrorLink> error_chain(const std::exception_ptr& e);
// True when the exception or a cause in its chain is a write that found the disk full, judged
// as Error::disk_full does.
bool is_disk_full(const std::exception_ptr& e);

struct DocRef {
  std::string doc_type;
  std::string id;
  std::string no;
};

// The JSON array of DocRef objects, in list order.
std::string serialize_doc_refs(const std::vector<DocRef>& refs);

class AppError : public std::exception {
 public:
  enum class Kind { BadRequest, Unauthorized, Forbidden, NotFound, Conflict, NeedsConfirm, Blocked, Internal };

  static AppError bad_request(std::string message) { return {Kind::BadRequest, std::move(message)}; }
  static AppError unauthorized(std::string message) { return {Kind::Unauthorized, std::move(message)}; }
  static AppError forbidden(std::string message) { return {Kind::Forbidden, std::move(message)}; }
  static AppError not_found(std::string message) { return {Kind::NotFound, std::move(message)}; }
  static AppError conflict(std::string message) { return {Kind::Conflict, std::move(message)}; }
  static AppError needs_confirm(std::string_view code, std::string message);
  static AppError blocked(std::string message, std::vector<DocRef> refs);
  static AppError internal(Error error);
  // A write that found no room, answered 507 with `text` (which says how much room it needs and
  // how much there is) in place of the general disk-full text; `cause` is logged.
  static AppError out_of_room(std::string text, Error cause);
  // The exception in flight (inside a catch block) as an internal error.
  static AppError internal_from_current();

  Kind kind() const { return kind_; }
  const std::string& message() const { return message_; }
  const std::string& code() const { return code_; }
  const std::vector<DocRef>& refs() const { return refs_; }
  const std::optional<Error>& internal_error() const { return internal_; }
  const char* what() const noexcept override { return message_.c_str(); }

  // The variant with its fields, as it is logged: BadRequest("…"), NotFound("…"), ...
  std::string debug() const;
  // Status and JSON body; internal errors are logged here and never show their cause.
  http::Response into_response() const;

 private:
  AppError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
  Kind kind_;
  std::string message_;
  std::string code_;
  std::vector<DocRef> refs_;
  std::optional<Error> internal_;
  bool room_text_ = false;
};

// The answer for a handler that crashed with an uncaught exception: 500, logged, server stays up.
// `text` is the exception's message, or "panic" when it carried none.
http::Response handle_panic(std::string_view text);

// The answer for the exception being handled (called inside a catch block): AppError and
// body/query rejections as themselves, database and I/O failures as internal errors; anything
// else is thrown on, to the crash-containing layer.
http::Response answer_current_exception();

}  // namespace korvani
