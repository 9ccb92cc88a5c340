// Rows moved from one database to another without SQL text of either side: a COPY out of one
// transaction streamed straight into a COPY of the other, so that no table is ever held in
// memory. In text, the receiving table's own column types parse every value; in binary, which
// the caller asks for only where both sides' columns are of the same built-in types (on
// servers of one version), the values go over without being printed and parsed again.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

namespace korvani::db {
class Tx;
}  // namespace korvani::db

namespace korvani::restore {

struct CopyMode {
  // The values go over in binary (only where both sides' columns are the same built-in types).
  bool binary = false;
  // The rows arrive frozen, as a load writes them: only for a table emptied or made in the
  // receiving transaction, which then reads them without setting their hint bits later.
  bool freeze = false;
  // Asked before each piece of rows goes on (a piece is at most a megabyte): false stops the
  // copy there, both sides' COPY ended, with an error of the disk-full code.
  std::function<bool()> keep_going;
};

class RowTransfer {
 public:
  // Copies the rows of `table` (an SQL name) in `from` into `table` in `into`, the columns
  // `columns` (SQL names joined by ", ") on both sides; gives the bytes moved. Throws
  // korvani::Error with the SQLSTATE of the side that failed; either transaction is then
  // aborted or its connection broken, never left in the middle of a COPY.
  static std::uint64_t copy_table(db::Tx& from, db::Tx& into, std::string_view table, std::string_view columns,
                                  CopyMode mode = {});
};

}  // namespace korvani::restore
