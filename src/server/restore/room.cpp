/*
 * Works out how much disk space a restore needs and turns a shortage into the error the user sees.
 * load_room_needed() estimates from the dump's size alone, while rows_room_needed() measures a
 * database that is already loaded; free_disk_bytes() gives the figure to compare either with. The
 * comparison is the caller's: room_refusal() and stopped_for_room() only log and build the error,
 * and refuse_if_disk_full() alone throws. All three errors carry the same kStoppedForRoom text
 * inside.
 */
#include "server/restore/room.h"

#include <sys/statvfs.h>

#include <algorithm>
#include <cstdlib>

#include "server/db/pool.h"
#include "server/error.h"
#include "server/logging.h"
#include "server/restore/engine.h"
#include "server/restore/load.h"

namespace fs = std::filesystem;

namespace korvani::restore {
namespace {

// Bytes as whole MB for the user: the room needed rounded up, the room free rounded down, so
// that a refusal never shows the need as met.
std::string mb_up(std::uint64_t bytes) { return std::to_string(bytes / (1u << 20) + (bytes % (1u << 20) != 0)); }

// A need of 5242881 bytes against 5242880 free reads as 6 MB against 5 MB; with both rounded down
// it would read 5 against 5.
std::string mb_down(std::uint64_t bytes) { return std::to_string(bytes / (1u << 20)); }

}  // namespace

// Returns normally for any other error, so the caller must still deal with `e` itself. The
// original exception is kept as the cause.
void refuse_if_disk_full(const std::exception_ptr& e) {
  if (is_disk_full(e)) throw AppError::internal(Error::with_cause(std::string(kStoppedForRoom), e));
}

// Returns the error for the caller to throw. `why` and the exact byte counts go to the log only;
// the user's message has whole MB.
AppError room_refusal(std::uint64_t needed, std::uint64_t free_bytes, const std::string& why) {
  log::warn(kRestoreLog, "Khôi phục dừng: " + why + " (còn " + std::to_string(free_bytes) + " bytes trống, cần " +
                             std::to_string(needed) + ")");
  return AppError::out_of_room("Ổ đĩa đầy: khôi phục cần " + mb_up(needed) + " MB trống nhưng ổ đĩa chỉ còn " +
                                   mb_down(free_bytes) +
                                   " MB. Hãy giải phóng dung lượng ổ đĩa rồi thử lại. Dữ liệu hiện tại được giữ nguyên.",
                               Error(std::string(kStoppedForRoom)));
}

// For a load already under way: `kept` is the free space that must remain for the database, not
// what the restore needs in total.
AppError stopped_for_room(std::uint64_t free_bytes, std::uint64_t kept, const std::string& why) {
  log::warn(kRestoreLog, "Khôi phục dừng: " + why + " (còn " + std::to_string(free_bytes) + " bytes trống)");
  return AppError::out_of_room("Ổ đĩa đầy: khôi phục đã dừng khi ổ đĩa chỉ còn " + mb_down(free_bytes) +
                                   " MB trống (cần giữ ít nhất " + mb_up(kept) +
                                   " MB cho CSDL). Hãy giải phóng dung lượng ổ đĩa rồi thử lại. Dữ liệu hiện tại được "
                                   "giữ nguyên.",
                               Error(std::string(kStoppedForRoom)));
}

// Nothing when the file system cannot be asked, so that the caller can tell an unknown figure from
// a full disk, which is 0.
std::optional<std::uint64_t> free_disk_bytes(const fs::path& folder) {
  struct statvfs room {};
  if (::statvfs(folder.c_str(), &room) != 0) return std::nullopt;
  // f_bavail leaves out the blocks reserved for the superuser and counts in units of f_frsize:
  // 1000 blocks of 4096 give 4096000 bytes. The cast comes first so that the product is taken in
  // 64 bits.
  return static_cast<std::uint64_t>(room.f_bavail) * room.f_frsize;
}

// Adds up the tables as they stand in the copy, the indexes still to be built, and a fixed
// reserve. For an index, a table of 1000 rows in 200000 bytes has a row width of 200; a key of one
// 8-byte column counts 8, while that column plus a text one counts 208, cut to 200. That width
// plus the entry overhead, times 1000 rows, is then scaled up by 100 over the fill percentage.
std::uint64_t rows_room_needed(db::Pool& copy) {
  auto tx = copy.begin();
  // The copy holds names that came from the file, so the catalog alone is searched and the queries
  // spell out the schema of their functions, types and operators. LOCAL ends with the transaction,
  // which leaves the pooled connection as it was.
  tx.exec_script("SET LOCAL search_path = pg_catalog;");
  // pg_total_relation_size takes in a table's indexes and TOAST data too. With no table the sum is
  // null, which COALESCE makes 0.
  const auto copied = tx.exec("SELECT COALESCE(pg_catalog.sum(pg_catalog.pg_total_relation_size(c.oid)), 0)::pg_catalog.int8 "
                              "FROM pg_catalog.pg_class c JOIN pg_catalog.pg_namespace n "
                              "ON n.oid OPERATOR(pg_catalog.=) c.relnamespace "
                              "WHERE n.nspname OPERATOR(pg_catalog.=) 'public'::pg_catalog.name "
                              "AND c.relkind OPERATOR(pg_catalog.=) 'r'::pg_catalog.\"char\"")[0]
                          .i64(0);
  // The plain indexes the copy made over no row are built in full in the shop: each is counted
  // as its table's rows (as the stand-in's build counted them) times an index entry's
  // overhead and its columns' widths, a column of no fixed width (or an expression) at most
  // the table's whole row, and the whole at the leaf pages' fill.
  const auto unbuilt =
      tx.exec("SELECT COALESCE(pg_catalog.sum(k.rows OPERATOR(pg_catalog.*) (" + std::to_string(kIndexEntryOverhead) +
              " OPERATOR(pg_catalog.+) LEAST(k.row_bytes, k.key_bytes)) OPERATOR(pg_catalog.*) 100 "
              "OPERATOR(pg_catalog./) " + std::to_string(kIndexLeafFillPercent) + "), 0)::pg_catalog.int8 FROM ("
              "SELECT GREATEST(c.reltuples, 0)::pg_catalog.numeric AS rows, r.row_bytes, "
              "pg_catalog.sum(CASE WHEN a.attlen OPERATOR(pg_catalog.>) 0 THEN a.attlen::pg_catalog.numeric "
              "ELSE r.row_bytes END) AS key_bytes "
              "FROM pg_catalog.pg_index x JOIN pg_catalog.pg_class c ON c.oid OPERATOR(pg_catalog.=) x.indrelid "
              "JOIN pg_catalog.pg_namespace n ON n.oid OPERATOR(pg_catalog.=) c.relnamespace "
              "CROSS JOIN LATERAL (SELECT pg_catalog.pg_relation_size(c.oid)::pg_catalog.numeric OPERATOR(pg_catalog./) "
              "GREATEST(c.reltuples, 1)::pg_catalog.numeric AS row_bytes) r "
              "CROSS JOIN LATERAL pg_catalog.unnest(x.indkey::pg_catalog.int2[]) AS col(attnum) "
              "LEFT JOIN pg_catalog.pg_attribute a ON a.attrelid OPERATOR(pg_catalog.=) c.oid "
              "AND a.attnum OPERATOR(pg_catalog.=) col.attnum "
              "WHERE n.nspname OPERATOR(pg_catalog.=) 'public'::pg_catalog.name "
              "AND " + std::string(kIsStandIn) + " GROUP BY x.indexrelid, c.reltuples, r.row_bytes) k")[0]
          .i64(0);
  // The transaction only read, so there is nothing to commit.
  tx.rollback();
  // Negative values are raised to 0 before the cast, since -1 as an unsigned number would become
  // an enormous need.
  return static_cast<std::uint64_t>(std::max<std::int64_t>(copied, 0)) +
         static_cast<std::uint64_t>(std::max<std::int64_t>(unbuilt, 0)) + kLoadRoomReserve;
}

// Even an empty dump needs the reserve and the room of the empty cluster. The cluster's room is
// counted here and not in rows_room_needed().
std::uint64_t load_room_needed(std::uint64_t dump_bytes) {
  return kLoadRoomFactor * dump_bytes + kLoadRoomReserve + kEmptyClusterRoom;
}

// The environment is read only in builds with the test hooks, and only the exact value "1" turns
// the check off; in other builds the answer is fixed.
bool rows_room_check_off_for_tests() {
#ifdef KORVANI_TEST_HOOKS
  const char* text = std::getenv("KORVANI_TEST_RESTORE_NO_ROOM_CHECK");
  return text && std::string_view(text) == "1";
#else
  return false;
#endif
}

}  // namespace korvani::restore
