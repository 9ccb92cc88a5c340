/*
 * Streams pg_dump's output to a sink with the secret rows taken out. The process delivers pieces
 * of any length; DumpSecretFilter joins them into lines, judges each line and passes the kept
 * bytes on unchanged. The filter remembers which COPY block it is in, so it must see the dump from
 * its start, in order, and be finished once at the end. The other entry points wrap this path: one
 * collects the stream in a string, one filters a dump already in memory, and one finds the program
 * and connection from the application state.
 */
#include "server/backup/dump.h"

#include <cerrno>
#include <cstring>

#include "server/app_state.h"
#include "server/db/data_dir.h"
#include "server/db/pool.h"
#include "server/db/roles.h"
#include "server/error.h"
#include "server/files.h"
#include "server/process.h"
#include "server/text.h"

namespace fs = std::filesystem;

namespace korvani::backup {
namespace {

// Keys of the settings table that never leave the running database.
constexpr std::string_view kSecretKeys[] = {"jwt_secret"};
// Standard error is shown to the log shortened to this many characters.
constexpr std::size_t kErrorChars = 2000;

bool is_secret_key(std::string_view field) {
  for (auto key : kSecretKeys)
    if (field == key) return true;
  return false;
}

// The line as text to judge: invalid UTF-8 replaced, trailing CR and LF removed. Dumps are
// valid UTF-8 almost always, so the copy is only made when a byte needs replacing.
std::string_view test_text(std::string_view line, std::string& scratch) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (is_valid_utf8(line)) return line;
  // The repaired text lives in `scratch`, so the returned view holds only until the next call. It
  // serves for judging alone; the sink gets the original bytes.
  scratch.clear();
  for (std::size_t i = 0; i < line.size();) append_utf8(scratch, next_code_point(line, i));
  return scratch;
}

// First whitespace-separated word, leading "public." prefixes and surrounding quotes removed.
std::string_view table_name(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    // next_code_point moves `i` past the character, so its start is kept to step back to.
    std::size_t at = i;
    if (!is_unicode_space(next_code_point(text, i))) {
      i = at;
      break;
    }
  }
  std::size_t begin = i, end = text.size();
  while (i < text.size()) {
    std::size_t at = i;
    if (is_unicode_space(next_code_point(text, i))) {
      end = at;
      break;
    }
  }
  // For `public."app_config" (key, value)` the word is `public."app_config"`, which the loops
  // below cut down to `app_config`. The prefix has to go first, as the quote stands behind it.
  std::string_view word = text.substr(begin, end - begin);
  while (word.starts_with("public.")) word.remove_prefix(7);
  while (!word.empty() && word.front() == '"') word.remove_prefix(1);
  while (!word.empty() && word.back() == '"') word.remove_suffix(1);
  return word;
}

// `end` moves only past a non-blank character, so blanks inside the text stay and trailing ones
// fall away. Text of blanks alone gives an empty view.
std::string_view strip_blank(std::string_view s) {
  std::size_t i = 0, begin = 0, end = 0;
  bool seen = false;
  while (i < s.size()) {
    std::size_t at = i;
    if (is_unicode_space(next_code_point(s, i))) continue;
    if (!seen) begin = at;
    seen = true;
    end = i;
  }
  return seen ? s.substr(begin, end - begin) : std::string_view();
}

// Zero-based place of the column "key" in a COPY header's column list; 0 when not found.
std::size_t key_column(std::string_view after_copy) {
  // For `app_config (value, "key") FROM stdin;` the list is `value, "key"` and the result is 1.
  auto open = after_copy.find('(');
  if (open == std::string_view::npos) return 0;
  auto close = after_copy.find(')', open + 1);
  if (close == std::string_view::npos) return 0;
  std::string_view list = after_copy.substr(open + 1, close - open - 1);
  std::size_t index = 0;
  while (true) {
    auto comma = list.find(',');
    // After the last comma `comma` is npos, and substr then takes the rest of the list.
    std::string_view item = strip_blank(list.substr(0, comma));
    while (!item.empty() && item.front() == '"') item.remove_prefix(1);
    while (!item.empty() && item.back() == '"') item.remove_suffix(1);
    if (item == "key") return index;
    if (comma == std::string_view::npos) return 0;
    list.remove_prefix(comma + 1);
    ++index;
  }
}

// COPY text separates fields by tabs and escapes a tab inside a value, so a raw tab is a border.
// Index 1 of a row a, b, c gives b. A row with too few fields gives an empty view, which matches
// no secret key.
std::string_view field_at(std::string_view row, std::size_t index) {
  for (std::size_t i = 0; i < index; ++i) {
    auto tab = row.find('\t');
    if (tab == std::string_view::npos) return {};
    row.remove_prefix(tab + 1);
  }
  return row.substr(0, row.find('\t'));
}

// The key is looked for with its quotes anywhere in the line, so the order of the columns does not
// matter.
bool insert_holds_secret(std::string_view text) {
  for (auto key : kSecretKeys) {
    std::string quoted = "'" + std::string(key) + "'";
    if (text.find(quoted) != std::string_view::npos) return true;
  }
  return false;
}

// Counts characters, not bytes, so a multi-byte character is never cut in half: 3000 two-byte
// characters become 2000 characters in 4000 bytes.
std::string shortened_error(const std::string& bytes) {
  std::string out;
  std::size_t chars = 0;
  for (std::size_t i = 0; i < bytes.size() && chars < kErrorChars; ++chars)
    append_utf8(out, next_code_point(bytes, i));
  return out;
}

std::string read_trimmed(const fs::path& path) {
  // Cleared so that an older error is not reported as the cause; EIO stands in when the read sets
  // none.
  errno = 0;
  auto text = read_text_file(path);
  if (!text) throw Error::with_cause("Không đọc được " + path.string(), std::strerror(errno ? errno : EIO));
  return trimmed(*text);
}

}  // namespace

// Judges one whole line and moves the state. A data row does not name its table, so its meaning
// comes from the COPY header before it. The header and the closing line are kept even for the
// sessions table, which leaves a valid block without rows.
bool DumpSecretFilter::keep_line(std::string_view line) {
  std::string_view text = test_text(line, scratch_);
  if (state_ == State::outside) {
    if (text.starts_with("COPY ")) {
      auto after = text.substr(5);
      auto table = table_name(after);
      if (table == "app_config") {
        state_ = State::settings;
        // The column's place comes from this header, so the rows are read correctly whatever the
        // column order.
        key_index_ = key_column(after);
      } else if (table == "local_sessions") {
        state_ = State::sessions;
      }
    } else if (text.starts_with("INSERT INTO ")) {
      auto table = table_name(text.substr(12));
      if (table == "local_sessions") return false;
      // An INSERT line names its own table and is judged alone, without changing the state.
      if (table == "app_config") return !insert_holds_secret(text);
    }
    return true;
  }
  // Tested before the row rules, or the end of a dropped block would be dropped too. A data row
  // cannot look like this, because COPY doubles a backslash in a value.
  if (text == "\\.") {
    state_ = State::outside;
    return true;
  }
  if (state_ == State::sessions) return false;
  return !is_secret_key(field_at(text, key_index_));
}

// Between calls `partial_` holds the start of a line whose line feed has not come yet. Pieces
// "ab\ncd" and "ef\n" are judged as the lines "ab\n" and "cdef\n". The views given to the sink
// point into `piece` or `partial_`, so the sink must use them before it returns.
void DumpSecretFilter::feed(std::string_view piece, const Sink& sink) {
  if (!partial_.empty()) {
    auto lf = piece.find('\n');
    if (lf == std::string_view::npos) {
      partial_.append(piece);
      return;
    }
    partial_.append(piece.substr(0, lf + 1));
    piece.remove_prefix(lf + 1);
    if (keep_line(partial_)) sink(partial_);
    partial_.clear();
  }
  // Runs of kept lines go to the sink in one piece.
  std::size_t run = 0, at = 0;
  // `run` is the start of the kept bytes not yet handed over, `at` the start of the next line.
  // With three lines of 10 bytes and the middle one dropped, the sink gets bytes 0 to 10 and then
  // 20 to 30.
  while (at < piece.size()) {
    auto lf = piece.find('\n', at);
    if (lf == std::string_view::npos) break;
    auto line = piece.substr(at, lf + 1 - at);
    if (!keep_line(line)) {
      if (at > run) sink(piece.substr(run, at - run));
      run = lf + 1;
    }
    at = lf + 1;
  }
  if (at > run) sink(piece.substr(run, at - run));
  partial_.append(piece.substr(at));
}

// Clears the held line but not the COPY state, so one filter serves one dump.
void DumpSecretFilter::finish(const Sink& sink) {
  if (!partial_.empty() && keep_line(partial_)) sink(partial_);
  partial_.clear();
}

std::string strip_dump_secrets(std::string_view dump) {
  std::string out;
  // The filter only leaves lines out, so the result never outgrows the input.
  out.reserve(dump.size());
  DumpSecretFilter filter;
  auto append = [&](std::string_view kept) { out.append(kept); };
  filter.feed(dump, append);
  filter.finish(append);
  return out;
}

ConnectionParams pg_connection_params(db::Pool& pool) {
  auto dir = db::data_dir();
  ConnectionParams params;
  params.port = read_trimmed(dir / "pg_port");
  params.user = std::string(db::kOwnerRole);
  params.password = db::owner_password(read_trimmed(dir / "pg_password"));
  // Asking the pool makes the dump read the same database the pool is connected to.
  params.database = pool.query("SELECT current_database()::TEXT")[0].str(0);
  return params;
}

std::vector<std::string> pg_dump_arguments(const fs::path& program, std::string_view port, std::string_view user,
                                           std::string_view database, const std::vector<std::string>& options) {
  // Plain format (`-F p`) is required, because the filter reads SQL text line by line.
  std::vector<std::string> argv = {program.string(), "-h", "127.0.0.1", "-p", std::string(port),
                                   "-U", std::string(user), "-d", std::string(database),
                                   "-F", "p", "--no-owner", "--no-privileges",
                                   // The program keeps no large object: one in the database is
                                   // none of its data, and is never carried into a backup.
                                   "--no-blobs",
                                   // Nor comments: the only one is the extension's, which is
                                   // the superuser's to set and no restoring role could write.
                                   "--no-comments"};
  argv.insert(argv.end(), options.begin(), options.end());
  return argv;
}

std::uint64_t stream_pg_dump(const fs::path& program, std::string_view port, std::string_view user,
                             std::string_view password, std::string_view database,
                             const std::vector<std::string>& options, const DumpSink& sink) {
  DumpSecretFilter filter;
  std::uint64_t handed = 0;
  // Counts what passed the filter, not what pg_dump wrote.
  auto counted = [&](std::string_view kept) {
    handed += kept.size();
    sink(kept);
  };
  ProcessOptions run;
  // Never as root: as the database server's account, which reaches no file of root's.
  run.drop_root = true;
  // Keeps pg_dump's messages out of the dump and ready for the error text below.
  run.separate_error = true;
  run.extra_env = {{"PGPASSWORD", std::string(password)}, {"PGOPTIONS", std::string(db::kSearchPathOption)}};
  // Remembers that the sink or filter threw, so the handler below can tell that from a program
  // that could not be run.
  std::exception_ptr sink_failure;
  run.on_output = [&](std::string_view piece) {
    try {
      filter.feed(piece, counted);
    } catch (...) {
      sink_failure = std::current_exception();
      throw;
    }
  };
  ProcessResult result;
  try {
    result = run_process(pg_dump_arguments(program, port, user, database, options), run);
  } catch (...) {
    if (sink_failure) throw;  // the consumer's own failure, not the program's
    throw Error::with_current_cause("Không chạy được pg_dump");
  }
  if (result.exit_code != 0) {
    // Exit code 1 is shown as "Some(1)", an end by signal as "None".
    std::string code = result.signal != 0 ? "None" : "Some(" + std::to_string(result.exit_code) + ")";
    throw Error("pg_dump lỗi (mã " + code + "): " + shortened_error(result.error_output));
  }
  // Only after a clean exit: a last line without a line feed may be a cut one when the program
  // failed.
  filter.finish(counted);
  return handed;
}

std::string run_pg_dump(const fs::path& program, std::string_view port, std::string_view user,
                        std::string_view password, std::string_view database,
                        const std::vector<std::string>& options) {
  std::string dump;
  // On failure the exception leaves before the return, so the caller never gets a partial dump.
  stream_pg_dump(program, port, user, password, database, options, [&](std::string_view p) { dump.append(p); });
  return dump;
}

std::uint64_t stream_database_dump(const AppState& app, const std::vector<std::string>& options,
                                   const DumpSink& sink) {
  try {
    auto program = db::pg_tool_path("pg_dump");
    auto params = pg_connection_params(*app.pool);
    return stream_pg_dump(program, params.port, params.user, params.password, params.database, options, sink);
  } catch (const AppError&) {
    // An AppError passes unchanged; anything else, the sink's own failure included, is wrapped as
    // an internal one.
    throw;
  } catch (...) {
    throw AppError::internal_from_current();
  }
}

}  // namespace korvani::backup
