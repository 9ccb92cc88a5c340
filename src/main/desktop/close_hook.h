// What the window does when the user closes it while a downloaded update waits: the first
// such close is held once and the page is told to install; a watchdog closes it later.
#pragma once

#include <chrono>
#include <memory>

#include "desktop/commands.h"

namespace korvani::desktop {

// The window as the close hook sees it. destroy() may be called from any thread.
class CloseTarget {
 public:
  virtual ~CloseTarget() = default;
  // Sends the install event to the page; false when it could not be sent.
  virtual bool emit_install_update() = 0;
  virtual void destroy() = 0;
};

inline constexpr std::chrono::milliseconds kWatchdogDelay{30000};

// Called on a close request; true when the close is held (the window must stay).
bool on_close_requested(const std::shared_ptr<CloseTarget>& window, UpdateFlags& flags,
                        std::chrono::milliseconds watchdog_delay = kWatchdogDelay);

// The watchdog's body: sleep, then destroy the window.
void update_watchdog(std::shared_ptr<CloseTarget> window, std::chrono::milliseconds delay);

}  // namespace korvani::desktop
