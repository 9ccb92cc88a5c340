// Rows moved from one database to another without SQL text of either side: a text COPY out of
// one transaction streamed straight into a text COPY of the other, so that the receiving
// table's own column types parse every value and no table is ever held in memory.
#pragma once

#include <cstdint>
#include <string_view>

namespace korvani::db {

class Tx;

class RowTransfer {
 public:
  // Copies the rows of `table` (an SQL name) in `from` into `table` in `into`, the columns
  // `columns` (SQL names joined by ", ") on both sides; gives the bytes moved. Throws
  // korvani::Error with the SQLSTATE of the side that failed; either transaction is then
  // aborted or its connection broken, never left in the middle of a COPY.
  static std::uint64_t copy_table(Tx& from, Tx& into, std::string_view table, std::string_view columns);
};

}  // namespace korvani::db
