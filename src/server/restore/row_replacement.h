// The rows of the copy put in place of the shop's, in one transaction of the program's own on the
// shop's pool.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace korvani::db {
class Pool;
class Tx;
struct CommitMark;
}  // namespace korvani::db

namespace korvani::restore {

// Where the transaction that writes the rows stands when it ends: not yet writing (nothing of
// the shop touched), writing (rolled back, unless its connection was lost), its commit sent
// without an answer, or committed.
enum class Commit { not_sent, writing, sent, done };

// A program table of the shop, with the columns its rows go over in (generated ones left out).
struct ShopTable {
  std::int64_t oid = 0;
  std::string name;
  std::vector<std::string> columns;
  bool partitioned = false;
};

// The program's tables in the shop's database, parents before the tables that refer to them.
std::vector<ShopTable> shop_tables(db::Tx& tx);

// The rows of the copy put in place of the shop's, in one transaction on the shop's own pool:
// every table of the program emptied and filled from the copy's table of that name, each of
// its sequences set, the sessions cleared and the kept token secret written back. Nothing but
// rows and sequence values is read from the copy, and every statement the shop runs is the
// program's own text, with the shop's own names. Gives a refusal for a copy that holds no
// table where the program has one; throws on a database failure. `commit` tells whether the
// transaction may have committed. `last` writes its own rows last in the transaction, after
// every table is filled, so that they commit with the rows and nothing replaces them.
std::optional<std::string> replace_rows(db::Pool& shop, db::Pool& copy, const std::optional<std::string>& secret,
                                        Commit& commit, db::CommitMark& mark, const std::function<bool()>& room_left,
                                        const std::function<void(db::Tx&)>& last);

}  // namespace korvani::restore
