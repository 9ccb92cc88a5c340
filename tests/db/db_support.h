// Shared by the database test binaries: one live program per binary, scratch databases in its
// cluster for in-process migration runs; support/log_capture.h for the program's log lines.
#pragma once

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "server/db/pool.h"
#include "server/logging.h"
#include "support/log_capture.h"
#include "support/server_process.h"

namespace korvani::test {

// Set up by the binary's environment before any test runs.
inline LiveServer* live = nullptr;

inline std::string trim_line(std::string s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
  return s;
}

inline std::string database_url(const std::filesystem::path& data_dir, const std::string& database) {
  return "postgresql://postgres:" + trim_line(read_file(data_dir / "pg_password")) + "@127.0.0.1:" +
         trim_line(read_file(data_dir / "pg_port")) + "/" + database;
}

// The rows of a query, one line each, cells followed by "|", NULL as <null>.
inline std::string dump(Sql& sql, const std::string& query, const std::vector<std::string>& params = {}) {
  std::string out;
  for (const auto& row : sql.rows(query, params)) {
    for (const auto& c : row) out += (c ? *c : "<null>") + "|";
    out += "\n";
  }
  return out;
}

// One session on the live cluster's maintenance database for the whole binary, that makes
// and drops the scratch databases: a new server process per statement costs more here than
// the statement itself. Ended before the live program (LiveDatabase::TearDown).
inline std::unique_ptr<Sql>& admin_session() {
  static std::unique_ptr<Sql> session;
  if (!session) session = std::make_unique<Sql>(live->data_dir(), "postgres");
  return session;
}

// An empty database of its own in the live cluster, dropped at the end.
class ScratchDb {
 public:
  ScratchDb() : name_("scratch_" + std::to_string(::getpid()) + "_" + std::to_string(counter()++)) {
    // A copy of the small template's files and a checkpoint: far cheaper here than writing
    // every page of it through the WAL, the default way, and the same empty database.
    admin_session()->exec("CREATE DATABASE " + name_ + " STRATEGY FILE_COPY");
    pool_ = open_pool();
  }
  ~ScratchDb() {
    pool_->close();
    pool_.reset();
    try {
      admin_session()->exec("DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
    } catch (...) {
    }
  }
  std::shared_ptr<db::Pool> open_pool() const {
    return db::Pool::open({.url = database_url(live->data_dir(), name_), .max_connections = 4, .min_connections = 0});
  }
  db::Pool& pool() { return *pool_; }
  const std::string& name() const { return name_; }
  Sql sql() const { return Sql(live->data_dir(), name_); }

 private:
  static std::atomic<int>& counter() {
    static std::atomic<int> n{0};
    return n;
  }
  std::string name_;
  std::shared_ptr<db::Pool> pool_;
};

// The live program's data directory for this process too, so that in-process runs look for
// settings snapshots there and never under the user's home.
class LiveDatabase : public ::testing::Environment {
 public:
  void SetUp() override {
    live = new LiveServer();
    ::setenv("KORVANI_DATA_DIR", live->data_dir().c_str(), 1);
    log::init_from_env();
  }
  void TearDown() override {
    admin_session().reset();
    delete live;
    live = nullptr;
  }
};

}  // namespace korvani::test
