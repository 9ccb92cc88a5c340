// The plain-SQL dump of the program's database that every backup starts from, held in memory
// and always without the token secret and the sessions.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace korvani {
struct AppState;
namespace db {
class Pool;
}
}  // namespace korvani

namespace korvani::backup {

// A connection as the owner role, the one every dump and restore runs as.
struct ConnectionParams {
  std::string port;
  std::string user;
  std::string password;
  std::string database;
};

// pg_port of the data directory (trimmed), the owner role with its password (derived from
// pg_password) and the pool's database name.
// Throws the I/O or database error.
ConnectionParams pg_connection_params(db::Pool& pool);

// The fixed arguments of every dump, the options after them; the password only in PGPASSWORD.
std::vector<std::string> pg_dump_arguments(const std::filesystem::path& program, std::string_view port,
                                           std::string_view user, std::string_view database,
                                           const std::vector<std::string>& options);

using DumpSink = std::function<void(std::string_view)>;

// Runs pg_dump and hands its output, filtered as strip_dump_secrets does, to `sink` while the
// dump runs; gives the number of bytes handed over. Throws as run_pg_dump does; what the sink
// received before a failure is no dump and must be thrown away.
std::uint64_t stream_pg_dump(const std::filesystem::path& program, std::string_view port, std::string_view user,
                             std::string_view password, std::string_view database,
                             const std::vector<std::string>& options, const DumpSink& sink);

// Runs pg_dump and gives its output filtered by strip_dump_secrets. Throws korvani::Error:
// "Không chạy được pg_dump" (with the cause) or "pg_dump lỗi (mã Some(N)): <stderr>".
std::string run_pg_dump(const std::filesystem::path& program, std::string_view port, std::string_view user,
                        std::string_view password, std::string_view database,
                        const std::vector<std::string>& options);

// The embedded server's pg_dump on the program's own database as the owner role, streamed to
// `sink`; gives its length. Every failure is an internal AppError carrying its cause.
std::uint64_t stream_database_dump(const AppState& app, const std::vector<std::string>& options,
                                   const DumpSink& sink);

// Drops the settings row of the token secret and every session row from a dump, whether the
// dump holds them as COPY data or as INSERT lines. Pure; running it twice changes nothing.
std::string strip_dump_secrets(std::string_view dump);

// The same filter over a dump that arrives in pieces (a line may be cut between two pieces).
class DumpSecretFilter {
 public:
  using Sink = std::function<void(std::string_view)>;
  // Hands the kept bytes of every complete line to `sink`; a cut line waits for its rest.
  void feed(std::string_view piece, const Sink& sink);
  // The last line, when the dump did not end with a line feed.
  void finish(const Sink& sink);

 private:
  enum class State { outside, settings, sessions };
  bool keep_line(std::string_view line);
  State state_ = State::outside;
  std::size_t key_index_ = 0;
  std::string partial_;
  std::string scratch_;
};

}  // namespace korvani::backup
