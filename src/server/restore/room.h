// The room a restore takes on the data directory's disk: asked before each step that writes
// much, and watched while it writes, so that the shop's own server always keeps its reserve.
#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace korvani {
class AppError;
namespace db {
class Pool;
}
}  // namespace korvani

namespace korvani::restore {

// The room a load may take on the data directory's disk: before it, the dump's size this many
// times (its rows, their indexes and the load's WAL take about twice the text) with the empty
// cluster's own and the reserve beside; while it runs, the load ends when less than the
// reserve is left, which the shop's own server keeps for its WAL and checkpoints.
inline constexpr std::uint64_t kLoadRoomFactor = 3;
inline constexpr std::uint64_t kLoadRoomReserve = 64ull << 20;
inline constexpr std::uint64_t kEmptyClusterRoom = 64ull << 20;
// The row copy stops this much before the reserve: what it already sent, and what the shop's
// server writes of it after the watch looked (its bulk writes' ring of buffers), still land.
inline constexpr std::uint64_t kRowsInFlight = 16ull << 20;
inline constexpr std::uint64_t kWatchedRoom = kLoadRoomReserve + kRowsInFlight;
// A B-tree entry's own bytes beside its key (its header, its line pointer and alignment), and
// how full a sorted build leaves the leaf pages, for the room of an index the copy did not build.
inline constexpr int kIndexEntryOverhead = 16;
inline constexpr int kIndexLeafFillPercent = 90;
// How much of the safety dump is written between two looks at the free room.
inline constexpr std::uint64_t kRoomWatchedEvery = 1ull << 20;

// A step of the restore that found the disk full blames no archive: the answer says the disk
// is full.
inline constexpr std::string_view kStoppedForRoom = "Khôi phục dừng vì ổ đĩa đầy";
void refuse_if_disk_full(const std::exception_ptr& e);

// The answer of a restore that its room check refused before a step: how much the step needs
// and how much is free. Answered as every full disk is (507).
AppError room_refusal(std::uint64_t needed, std::uint64_t free_bytes, const std::string& why);

// The answer of a restore whose watch stopped a step as the free room fell below `kept`.
AppError stopped_for_room(std::uint64_t free_bytes, std::uint64_t kept, const std::string& why);

// The bytes free to the program on the disk of `folder`; nothing when the disk cannot be asked.
std::optional<std::uint64_t> free_disk_bytes(const std::filesystem::path& folder);

// The room the copy's rows take in the shop: the copy's tables with their indexes, and the reserve.
std::uint64_t rows_room_needed(db::Pool& copy);

// The room the load of a dump of `dump_bytes` asks for before it starts.
std::uint64_t load_room_needed(std::uint64_t dump_bytes);

// The test build lets a test turn the room check before the row copy off, to see the row copy's
// own watch stop it.
bool rows_room_check_off_for_tests();

}  // namespace korvani::restore
