// What the program takes back of a loaded copy before any step of its own works there: the
// settings the file gave its role and its database, the extension the schema makes, and the
// expressions of the file that the program's own statements would evaluate (CHECK constraints,
// column defaults, generated columns, domains); and the one deadline of the steps in the copy.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

namespace korvani::db {
class Pool;
}  // namespace korvani::db

namespace korvani::restore {

class ScratchServer;

// As the copy's superuser, once psql has ended: every default the file set for a role, a
// database or a role in a database is reset, and the schema's own extension is made again from
// its script (whatever the file added to it or took from it goes with the old one). Throws.
void take_back_copy(const ScratchServer& server);

// The expressions of the shop's schema, as the catalog shows them: what a copy may keep.
struct ShopExpressions {
  std::set<std::string> checks;                   // table, name and definition of each CHECK
  std::map<std::string, std::string> defaults;    // table and column: the kind and a plain one's expression
  std::set<std::string> domains;                  // each domain: its name, type, default, checks
};
ShopExpressions shop_expressions(db::Pool& shop);

// In the copy, before the migration run: each CHECK constraint and column default that the shop's
// schema does not have is dropped (a default the shop has for that column takes the place of the
// file's) and each generated column becomes a plain one, with a log line each; a domain the
// shop's schema does not have is refused, the refusal naming it. Throws on a database failure.
std::optional<std::string> clear_file_expressions(db::Pool& copy, const ShopExpressions& shop);

// The end of the steps in the copy (the load's own bound): when it comes before finish(), the
// copy's server is ended, so that the step then running fails, and passed() says why.
class CopyDeadline {
 public:
  CopyDeadline(ScratchServer& server, std::chrono::steady_clock::time_point at);
  ~CopyDeadline();
  CopyDeadline(const CopyDeadline&) = delete;
  CopyDeadline& operator=(const CopyDeadline&) = delete;
  // The steps it covers are done; it ends nothing from now on.
  void finish();
  bool passed() const { return passed_; }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  bool done_ = false;
  std::atomic<bool> passed_{false};
  std::thread watcher_;
};

}  // namespace korvani::restore
