// Start-up housekeeping of the backups folder and the hourly automatic backup task.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

namespace korvani::db {
class Pool;
}

namespace korvani::backup {

// Deletes raw dumps left by interrupted backups (they may hold secrets); never fails.
void clean_backup_leftovers(const std::filesystem::path& data_dir);

// Starts the background task once; it runs until the process ends, one round an hour.
void start_auto_backup_task(std::shared_ptr<db::Pool> pool, std::filesystem::path install_root,
                            std::string user, std::string password, std::uint16_t port);

}  // namespace korvani::backup
