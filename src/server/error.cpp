#include "server/error.h"

#include <pqxx/except>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

#include "server/json_text.h"
#include "server/logging.h"

namespace korvani {
namespace {

constexpr std::string_view kInternalText = "Lỗi máy chủ nội bộ, vui lòng thử lại hoặc báo kỹ thuật";
constexpr std::string_view kDeadlockText = "Có thao tác khác đang lưu cùng lúc, vui lòng thử lại";
// Refusals of the database that are the request's fault: a value too large for an index
// (54000) or a reference to a row that does not exist or is still referenced (23503). The
// handlers check both beforehand; these answer whatever slips past, without a 500.
constexpr std::string_view kTooLargeText = "Dữ liệu gửi lên quá dài hoặc vượt giới hạn cho phép";
constexpr std::string_view kReferenceText =
    "Dữ liệu tham chiếu không hợp lệ: bản ghi liên quan không tồn tại hoặc đang được sử dụng";
constexpr std::string_view kUnavailableText =
    "Cơ sở dữ liệu đang tạm ngưng để khởi động lại, vui lòng thử lại sau giây lát";
constexpr std::string_view kBusyText = "Máy chủ đang bận, vui lòng thử lại sau giây lát";
constexpr std::string_view kOutcomeUnknownText =
    "Mất kết nối cơ sở dữ liệu đúng lúc đang lưu — chưa rõ thao tác đã được lưu hay chưa. Vui lòng tải lại để kiểm "
    "tra trước khi làm lại.";
constexpr std::string_view kPanicText = "Báo cáo lỗi dữ liệu — đã chặn để app không sập. Báo kỹ thuật.";

void append_chain(std::vector<ErrorLink>& out, const std::exception_ptr& e) {
  if (!e) return;
  auto clean = [](std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
  };
  try {
    std::rethrow_exception(e);
  } catch (const Error& err) {
    out.insert(out.end(), err.links().begin(), err.links().end());
  } catch (const AppError& err) {
    if (err.internal_error()) {
      const auto& links = err.internal_error()->links();
      out.insert(out.end(), links.begin(), links.end());
    } else {
      out.push_back({err.debug(), std::nullopt});
    }
  } catch (const pqxx::sql_error& err) {
    std::optional<std::string> state;
    if (!err.sqlstate().empty()) state = err.sqlstate();
    out.push_back({clean(err.what()), std::move(state)});
  } catch (const pqxx::deadlock_detected& err) {
    // The client library reports these rollbacks without their code: restore it.
    out.push_back({clean(err.what()), std::string("40P01")});
  } catch (const pqxx::serialization_failure& err) {
    out.push_back({clean(err.what()), std::string("40001")});
  } catch (const pqxx::statement_completion_unknown& err) {
    out.push_back({clean(err.what()), std::string("40003")});
  } catch (const pqxx::too_many_connections& err) {
    out.push_back({clean(err.what()), std::string("53300")});
  } catch (const pqxx::broken_connection& err) {
    // A connection that could not be made, or that the server ended.
    out.push_back({clean(err.what()), std::string("08006")});
  } catch (const pqxx::in_doubt_error& err) {
    // The connection broke during COMMIT: nobody knows whether the transaction took.
    out.push_back({clean(err.what()), std::string("08007")});
  } catch (const std::exception& err) {
    out.push_back({clean(err.what()), std::nullopt});
  } catch (...) {
    out.push_back({"unknown error", std::nullopt});
  }
}

}  // namespace

std::vector<ErrorLink> error_chain(const std::exception_ptr& e) {
  std::vector<ErrorLink> out;
  append_chain(out, e);
  return out;
}

Error::Error(std::string message, std::optional<std::string> sqlstate) {
  links_.push_back({std::move(message), std::move(sqlstate)});
}

Error Error::from_current() {
  auto chain = error_chain(std::current_exception());
  if (chain.empty()) return Error("unknown error");
  Error e(chain.front().text, chain.front().sqlstate);
  e.links_ = std::move(chain);
  return e;
}

Error Error::with_cause(std::string message, const std::exception_ptr& cause) {
  Error e(std::move(message));
  append_chain(e.links_, cause);
  return e;
}

Error Error::with_cause(std::string message, std::string cause_text) {
  Error e(std::move(message));
  e.links_.push_back({std::move(cause_text), std::nullopt});
  return e;
}

Error Error::with_current_cause(std::string message) {
  return with_cause(std::move(message), std::current_exception());
}

std::string Error::debug() const {
  std::string out = links_.front().text;
  if (links_.size() == 1) return out;
  out += "\n\nCaused by:";
  for (std::size_t i = 1; i < links_.size(); ++i) {
    out += "\n    ";
    if (links_.size() > 2) out += std::to_string(i - 1) + ": ";
    out += links_[i].text;
  }
  return out;
}

bool Error::outcome_unknown() const { return has_sqlstate("08007") || has_sqlstate("40003"); }

bool Error::pool_timed_out() const {
  for (const auto& link : links_) {
    if (!link.sqlstate && link.text == kPoolTimeoutText) return true;
  }
  return false;
}

bool Error::database_unavailable() const {
  for (const auto& link : links_) {
    if (!link.sqlstate) continue;
    const auto& s = *link.sqlstate;
    // Connection exceptions; the server shutting down, crashed or still starting; no free slot.
    if (s.rfind("08", 0) == 0 || s == "57P01" || s == "57P02" || s == "57P03" || s == "53300") return true;
  }
  return false;
}

bool Error::has_sqlstate(std::string_view code) const {
  for (const auto& link : links_) {
    if (link.sqlstate && *link.sqlstate == code) return true;
  }
  return false;
}

bool Error::is_deadlock() const { return has_sqlstate("40P01"); }

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// "wrote only N of M bytes": a write that the system cut short, which PostgreSQL reports without
// the system's words when the call itself returned no error, as a filling disk does.
bool says_short_write(std::string_view text) {
  constexpr std::string_view kHead = "wrote only ";
  for (auto at = text.find(kHead); at != std::string_view::npos; at = text.find(kHead, at + 1)) {
    auto rest = text.substr(at + kHead.size());
    std::size_t i = 0;
    while (i < rest.size() && is_digit(rest[i])) ++i;
    if (i == 0 || !rest.substr(i).starts_with(" of ")) continue;
    i += 4;
    const std::size_t digits = i;
    while (i < rest.size() && is_digit(rest[i])) ++i;
    if (i > digits && rest.substr(i).starts_with(" bytes")) return true;
  }
  return false;
}

// The disk-full code written out, as a tool's verbose error ("ERROR:  53100: …") or a log line
// ("SQLSTATE 53100") gives it; a bare number elsewhere in a text says nothing.
bool names_disk_full_code(std::string_view text) {
  constexpr std::string_view kCode = "53100";
  for (auto at = text.find(kCode); at != std::string_view::npos; at = text.find(kCode, at + 1)) {
    const auto before = text.substr(0, at);
    const auto after = text.substr(at + kCode.size());
    if (!after.empty() && is_digit(after.front())) continue;
    if (before.ends_with("SQLSTATE ") || before.ends_with("SQLSTATE: ") || before.ends_with("sqlstate ")) return true;
    if (after.starts_with(":") && (before.ends_with(":  ") || before.ends_with(": "))) return true;
  }
  return false;
}

// PostgreSQL's "could not write …" on its line, unless the line gives a reason of the system's
// that is no lack of room (a closed pipe, a refused permission, a read-only or failing disk):
// a write that PostgreSQL reports with no reason (the relation cache's init file, a FATAL on
// connect) or a short one is a disk that filled.
bool says_unwritten(std::string_view text) {
  static const std::vector<std::string> other_reasons = [] {
    std::vector<std::string> out;
    for (int e : {EPIPE, EACCES, EPERM, EROFS, EIO, EBADF, EINVAL, ENOENT}) out.emplace_back(std::strerror(e));
    return out;
  }();
  constexpr std::string_view kPhrase = "could not write";
  for (auto at = text.find(kPhrase); at != std::string_view::npos; at = text.find(kPhrase, at + 1)) {
    auto line = text.substr(at);
    line = line.substr(0, line.find('\n'));
    bool other = false;
    for (const auto& reason : other_reasons) other = other || line.find(reason) != std::string_view::npos;
    if (!other) return true;
  }
  return false;
}

}  // namespace

bool mentions_disk_full(std::string_view text) {
  static const std::string no_space = std::strerror(ENOSPC), quota = std::strerror(EDQUOT);
  if (text.find(no_space) != std::string_view::npos || text.find(quota) != std::string_view::npos) return true;
  // The system's words as they read in English whatever the program's own locale, and
  // PostgreSQL's for a file that could not grow.
  constexpr std::string_view kPhrases[] = {"No space left on device", "Disk quota exceeded", "could not extend file"};
  for (auto phrase : kPhrases)
    if (text.find(phrase) != std::string_view::npos) return true;
  return says_unwritten(text) || says_short_write(text) || names_disk_full_code(text);
}

bool Error::disk_full() const {
  if (has_sqlstate("53100")) return true;
  for (const auto& link : links_)
    if (mentions_disk_full(link.text)) return true;
  return false;
}

bool is_disk_full(const std::exception_ptr& e) {
  return e && Error::with_cause("", e).disk_full();
}

std::string serialize_doc_refs(const std::vector<DocRef>& refs) {
  std::string out = "[";
  for (std::size_t i = 0; i < refs.size(); ++i) {
    if (i) out += ',';
    out += "{\"doc_type\":" + json_quote(refs[i].doc_type) + ",\"id\":" + json_quote(refs[i].id) +
           ",\"no\":" + json_quote(refs[i].no) + "}";
  }
  out += ']';
  return out;
}

AppError AppError::needs_confirm(std::string_view code, std::string message) {
  AppError e(Kind::NeedsConfirm, std::move(message));
  e.code_ = std::string(code);
  return e;
}

AppError AppError::blocked(std::string message, std::vector<DocRef> refs) {
  AppError e(Kind::Blocked, std::move(message));
  e.refs_ = std::move(refs);
  return e;
}

AppError AppError::internal(Error error) {
  AppError e(Kind::Internal, error.message());
  e.internal_ = std::move(error);
  return e;
}

AppError AppError::out_of_room(std::string text, Error cause) {
  AppError e(Kind::Internal, std::move(text));
  e.internal_ = Error(e.message_ + " (" + cause.debug() + ")", std::string("53100"));
  e.room_text_ = true;
  return e;
}

AppError AppError::internal_from_current() { return internal(Error::from_current()); }

std::string AppError::debug() const {
  auto quoted = [](const std::string& s) { return json_quote(s); };
  switch (kind_) {
    case Kind::BadRequest: return "BadRequest(" + quoted(message_) + ")";
    case Kind::Unauthorized: return "Unauthorized(" + quoted(message_) + ")";
    case Kind::Forbidden: return "Forbidden(" + quoted(message_) + ")";
    case Kind::NotFound: return "NotFound(" + quoted(message_) + ")";
    case Kind::Conflict: return "Conflict(" + quoted(message_) + ")";
    case Kind::NeedsConfirm:
      return "NeedsConfirm { code: " + quoted(code_) + ", message: " + quoted(message_) + " }";
    case Kind::Blocked: {
      std::string refs;
      for (std::size_t i = 0; i < refs_.size(); ++i) {
        if (i) refs += ", ";
        refs += "DocRef { doc_type: " + quoted(refs_[i].doc_type) + ", id: " + quoted(refs_[i].id) +
                ", no: " + quoted(refs_[i].no) + " }";
      }
      return "Blocked { message: " + quoted(message_) + ", refs: [" + refs + "] }";
    }
    case Kind::Internal: return "InternalError(" + (internal_ ? internal_->debug() : message_) + ")";
  }
  return message_;
}

http::Response AppError::into_response() const {
  int status = 500;
  std::string text = message_;
  switch (kind_) {
    case Kind::BadRequest: status = 400; break;
    case Kind::Unauthorized: status = 401; break;
    case Kind::Forbidden: status = 403; break;
    case Kind::NotFound: status = 404; break;
    case Kind::Conflict:
    case Kind::NeedsConfirm:
    case Kind::Blocked: status = 409; break;
    case Kind::Internal: {
      std::string detail = internal_ ? internal_->debug() : message_;
      if (internal_ && internal_->disk_full()) {
        // Nothing is wrong with the request or the program: the machine needs room.
        status = 507;
        if (!room_text_) text = std::string(kDiskFullText);
        log::error(log::kErrors, "Disk full — trả 507: " + detail);
      } else if (internal_ && internal_->is_deadlock()) {
        status = 409;
        text = std::string(kDeadlockText);
        log::warn(log::kErrors, "Deadlock (40P01) — trả 409 thử lại: " + detail);
      } else if (internal_ && internal_->has_sqlstate("54000")) {
        status = 400;
        text = std::string(kTooLargeText);
        log::warn(log::kErrors, "Database limit (54000) — trả 400: " + detail);
      } else if (internal_ && internal_->has_sqlstate("23503")) {
        status = 400;
        text = std::string(kReferenceText);
        log::warn(log::kErrors, "Foreign key (23503) — trả 400: " + detail);
      } else if (internal_ && internal_->pool_timed_out()) {
        // Every connection stayed busy for the pool's whole wait: a pause, not a fault.
        status = 503;
        text = std::string(kBusyText);
        log::warn(log::kErrors, "Connection pool busy — trả 503: " + detail);
      } else if (internal_ && (internal_->outcome_unknown() || internal_->database_unavailable())) {
        // The database server is away (its supervisor brings it back): a pause, not a fault.
        status = 503;
        text = std::string(internal_->outcome_unknown() ? kOutcomeUnknownText : kUnavailableText);
        log::warn(log::kErrors, "Database unavailable — trả 503: " + detail);
      } else {
        text = std::string(kInternalText);
        log::error(log::kErrors, "Internal error: " + detail);
      }
      break;
    }
  }
  std::string body = "{";
  if (kind_ == Kind::NeedsConfirm) body += "\"code\":" + json_quote(code_) + ",";
  if (kind_ == Kind::Blocked) body += "\"code\":\"blocked_by_docs\",";
  body += "\"error\":" + json_quote(text) + ",\"message\":" + json_quote(text);
  if (kind_ == Kind::Blocked) body += ",\"refs\":" + serialize_doc_refs(refs_);
  body += "}";
  auto res = http::Response::json(status, std::move(body));
  if (status == 503) res.set_header("Retry-After", "1");
  return res;
}

http::Response handle_panic(std::string_view text) {
  log::error(log::kRouter, "Handler panicked (contained, server stays up): " + std::string(text));
  return http::Response::json(
      500, "{\"error\":" + json_quote(kPanicText) + ",\"message\":" + json_quote(text) + "}");
}

http::Response answer_current_exception() {
  try {
    throw;
  } catch (const AppError& e) {
    return e.into_response();
  } catch (const http::Rejection& r) {
    if (log::enabled(log::kRouter, log::Level::trace))
      log::trace(log::kRouter, "rejecting request status=" + std::to_string(r.status) + " body=" + json_quote(r.text));
    return http::Response::text(r.status, r.text);
  } catch (const Error& e) {
    return AppError::internal(e).into_response();
  } catch (const pqxx::failure&) {
    return AppError::internal_from_current().into_response();
  } catch (const std::system_error&) {
    return AppError::internal_from_current().into_response();
  } catch (...) {
    // Anything else is a programming fault: it goes on to the crash-containing layer.
    throw;
  }
}

}  // namespace korvani
