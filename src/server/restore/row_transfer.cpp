#include "server/restore/row_transfer.h"

#include <libpq-fe.h>

#include <optional>
#include <string>

#include "server/db/pool.h"
#include "server/error.h"

namespace korvani::restore {
namespace {

// The most of the rows a copy holds in memory before it hands them on.
constexpr std::size_t kCopyBatchBytes = 1 << 20;

std::string connection_message(PGconn* conn) {
  std::string m = PQerrorMessage(conn);
  while (!m.empty() && (m.back() == '\n' || m.back() == ' ')) m.pop_back();
  return m.empty() ? std::string("the database connection failed") : m;
}

// The error a result carries, with its SQLSTATE; a lost connection as 08006.
Error result_error(PGconn* conn, PGresult* r, std::string_view what) {
  if (r == nullptr || PQstatus(conn) == CONNECTION_BAD)
    return Error(std::string(what) + ": " + connection_message(conn), std::string("08006"));
  std::string m = PQresultErrorMessage(r);
  while (!m.empty() && m.back() == '\n') m.pop_back();
  const char* state = PQresultErrorField(r, PG_DIAG_SQLSTATE);
  return Error(std::string(what) + ": " + (m.empty() ? std::string("failed") : m),
               state ? std::optional<std::string>(state) : std::nullopt);
}

// Reads a statement's results to their end; the first that is not `ok` becomes the error.
std::optional<Error> finish_results(PGconn* conn, ExecStatusType ok, std::string_view what) {
  std::optional<Error> failure;
  bool any = false;
  while (PGresult* r = PQgetResult(conn)) {
    any = true;
    if (!failure && PQresultStatus(r) != ok) failure = result_error(conn, r, what);
    PQclear(r);
    if (PQstatus(conn) == CONNECTION_BAD) break;
  }
  if (!failure && (!any || PQstatus(conn) == CONNECTION_BAD)) failure = result_error(conn, nullptr, what);
  return failure;
}

// Starts a COPY and expects the server to be ready for it.
std::optional<Error> start_copy(PGconn* conn, const std::string& sql, ExecStatusType ready, std::string_view what) {
  PGresult* r = PQexec(conn, sql.c_str());
  if (r != nullptr && PQresultStatus(r) == ready) {
    PQclear(r);
    return std::nullopt;
  }
  Error e = result_error(conn, r, what);
  if (r) PQclear(r);
  return e;
}

}  // namespace

std::uint64_t RowTransfer::copy_table(db::Tx& from, db::Tx& into, std::string_view table, std::string_view columns,
                                      CopyMode mode) {
  PGconn* src = from.native_connection();
  PGconn* dst = into.native_connection();
  const std::string list = std::string(table) + " (" + std::string(columns) + ")";
  const std::string format = mode.binary ? " (FORMAT binary)" : "";
  std::string into_options;
  if (mode.binary) into_options = "FORMAT binary";
  if (mode.freeze) into_options += std::string(into_options.empty() ? "" : ", ") + "FREEZE";
  if (!into_options.empty()) into_options = " (" + into_options + ")";
  auto broken = [&](db::Tx& tx, PGconn* c) {
    if (PQstatus(c) == CONNECTION_BAD) tx.mark_broken();
  };
  if (auto e = start_copy(dst, "COPY " + list + " FROM STDIN" + into_options, PGRES_COPY_IN, "COPY FROM")) {
    broken(into, dst);
    throw *e;
  }
  // The receiving COPY ends with an error of ours: its transaction is aborted, never half-filled.
  auto abort_into = [&](const char* why) {
    PQputCopyEnd(dst, why);
    finish_results(dst, PGRES_COMMAND_OK, "COPY FROM");
    broken(into, dst);
  };
  if (auto e = start_copy(src, "COPY " + list + " TO STDOUT" + format, PGRES_COPY_OUT, "COPY TO")) {
    broken(from, src);
    abort_into("the source of the copy failed");
    throw *e;
  }
  std::uint64_t moved = 0;
  std::optional<Error> put_failure;
  // The source gives a row at a time; the rows go on in pieces of many (a COPY's data may be cut
  // anywhere), so the receiving server reads a long run at each turn instead of being woken for
  // every few kilobytes.
  std::string batch;
  batch.reserve(kCopyBatchBytes);
  bool stopped = false;
  auto put = [&] {
    if (!put_failure && !batch.empty() && mode.keep_going && !mode.keep_going()) {
      stopped = true;
      batch.clear();
      return;
    }
    if (!put_failure && !batch.empty() && PQputCopyData(dst, batch.data(), static_cast<int>(batch.size())) != 1)
      put_failure = Error("COPY FROM: " + connection_message(dst), std::string("08006"));
    batch.clear();
  };
  while (!stopped) {
    char* buffer = nullptr;
    const int n = PQgetCopyData(src, &buffer, 0);
    if (n > 0) {
      batch.append(buffer, static_cast<std::size_t>(n));
      moved += static_cast<std::uint64_t>(n);
      PQfreemem(buffer);
      if (batch.size() >= kCopyBatchBytes) put();
      continue;
    }
    break;  // -1: the end, -2: an error; the result says which
  }
  if (!stopped) put();
  if (stopped) {
    // The source is asked to end its COPY and read to its end (the rest of what it had sent,
    // then its error); the receiving COPY ends with ours.
    if (PGcancel* cancel = PQgetCancel(src)) {
      char why[256];
      PQcancel(cancel, why, sizeof why);
      PQfreeCancel(cancel);
    }
    for (char* buffer = nullptr; PQgetCopyData(src, &buffer, 0) > 0; buffer = nullptr) PQfreemem(buffer);
    finish_results(src, PGRES_COMMAND_OK, "COPY TO");
    broken(from, src);
    abort_into("stopped: too little room left on the disk");
    throw Error("COPY " + std::string(table) + ": stopped, too little room left on the disk", std::string("53100"));
  }
  auto source_failure = finish_results(src, PGRES_COMMAND_OK, "COPY TO");
  broken(from, src);
  if (put_failure) {
    broken(into, dst);
    throw *put_failure;
  }
  if (source_failure) {
    abort_into("the source of the copy failed");
    throw *source_failure;
  }
  if (PQputCopyEnd(dst, nullptr) != 1) {
    into.mark_broken();
    throw Error("COPY FROM: " + connection_message(dst), std::string("08006"));
  }
  auto into_failure = finish_results(dst, PGRES_COMMAND_OK, "COPY FROM");
  broken(into, dst);
  if (into_failure) throw *into_failure;
  return moved;
}

}  // namespace korvani::restore
