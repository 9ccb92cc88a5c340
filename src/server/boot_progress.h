// How far the start-up has come, for the boot screen.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace korvani {

struct BootProgress {
  std::uint8_t percent = 0;
  std::string message;
};

// Replaces the process-wide progress and logs "boot {}%: {}".
void set_boot_progress(std::uint8_t percent, std::string message);
// A copy of the current progress; 0 and "Đang chuẩn bị…" before the first step.
BootProgress get_boot_progress();
// The desktop command's answer: [percent,"message"].
std::string boot_progress_json();

}  // namespace korvani
