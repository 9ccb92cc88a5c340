// The media of a restore: the staged files placed in the data directory's media folders, and the
// mark that lets the next start finish a placement that a kill cut short.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "server/restore/staging.h"

namespace korvani::db {
class Pool;
}  // namespace korvani::db

namespace korvani::restore {

// The key of app_config that names the restore whose staged media wait to be placed. Written in
// the rows' own transaction, so that it is there exactly when the rows committed: a start that
// finds it finishes the placement that a kill cut short.
inline constexpr std::string_view kPendingMediaKey = "restore_media_pending";

// Moves the staged files into place, each on its own; gives the names not placed. Each name is
// the media folder, a slash and a path inside it; a way through a link is not taken, so no file
// is ever written outside the data directory's media folders. A staged file already gone was
// moved by an earlier placement of the same restore that a kill cut short: placed when a file
// stands at its name.
std::vector<std::string> place_media(const std::filesystem::path& data_dir, const std::vector<StagedFile>& staged);

// Logs the media not placed, with the first of their names.
void log_not_placed(const std::vector<std::string>& not_placed);

// The staged media's names, in the order of their staged files (0, 1, …), each ended by a NUL
// (no entry name holds one), on the disk with the files before the rows commit.
void write_staged_media_list(const std::filesystem::path& media_dir, const std::vector<StagedFile>& staged);

// The placement of a committed restore's media is done: its mark goes. Should this fail, the
// next start finds the mark and nothing left to place, and removes it.
void clear_pending_media(db::Pool& pool);

// At a start, before anything serves: places the staged media of a restore whose rows committed
// but whose program was stopped before it placed them (logging the names it could not place),
// and removes what other restores staged.
void finish_restore_media(db::Pool& pool, const std::filesystem::path& data_dir);

}  // namespace korvani::restore
