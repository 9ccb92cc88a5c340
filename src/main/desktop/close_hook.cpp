#include "desktop/close_hook.h"

#include <thread>

namespace korvani::desktop {

bool on_close_requested(const std::shared_ptr<CloseTarget>& window, UpdateFlags& flags,
                        std::chrono::milliseconds watchdog_delay) {
  if (!flags.pending.load()) return false;
  // The swap makes sure two close requests arriving together hold at most one.
  if (flags.close_held.exchange(true)) return false;
  if (!window->emit_install_update()) {
    window->destroy();
    return true;
  }
  std::thread(update_watchdog, window, watchdog_delay).detach();
  return true;
}

void update_watchdog(std::shared_ptr<CloseTarget> window, std::chrono::milliseconds delay) {
  std::this_thread::sleep_for(delay);
  window->destroy();
}

}  // namespace korvani::desktop
