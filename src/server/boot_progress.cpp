/*
 * Keeps one process-wide percent and message behind a mutex, replaced as a pair and read as a
 * copy, so a reader never sees half an update.
 */
#include "server/boot_progress.h"

#include <mutex>

#include "server/json_text.h"
#include "server/logging.h"

namespace korvani {
namespace {

struct Holder {
  std::mutex mutex;
  BootProgress value{0, "Đang chuẩn bị…"};
};

Holder& holder() {
  static Holder h;  // created once, on first use, thread-safely
  return h;
}

}  // namespace

void set_boot_progress(std::uint8_t percent, std::string message) {
  // Built before the message is moved away below; it is logged once the lock is released, so
  // readers do not wait for the log.
  std::string line = "boot " + std::to_string(percent) + "%: " + message;
  {
    auto& h = holder();
    std::lock_guard lock(h.mutex);
    h.value.percent = percent;
    h.value.message = std::move(message);
  }
  log::info(log::kServer, line);
}

BootProgress get_boot_progress() {
  auto& h = holder();
  std::lock_guard lock(h.mutex);
  return h.value;
}

std::string boot_progress_json() {
  auto p = get_boot_progress();
  return "[" + std::to_string(p.percent) + "," + json_quote(p.message) + "]";
}

}  // namespace korvani
