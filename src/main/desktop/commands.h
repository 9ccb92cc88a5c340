// The desktop window's own commands, answered in-process for the page; no GTK here, so the
// dispatcher is tested without a display.
#pragma once

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvani::desktop {

inline constexpr std::string_view kAppName = "Korvani";
inline constexpr std::string_view kAppVersion = "0.1.63";
// Names the application's own folder and its single-instance channel on the session bus.
inline constexpr std::string_view kAppIdentifier = "vn.korvani.desktop";
inline constexpr std::string_view kPlatformId = "linux-x86_64";
inline constexpr std::string_view kInstallUpdateEvent = "korvani://install-update-on-exit";

// The two update flags shared by the dispatcher and the close hook: both only ever set by an
// atomic store or swap, so a close on another thread sees the old or the new value.
struct UpdateFlags {
  std::atomic<bool> pending{false};     // a downloaded update waits for the window to close
  std::atomic<bool> close_held{false};  // the one close request this process holds was held
};
UpdateFlags& update_flags();

// What the dispatcher answers: a JSON value (ok) or an error text as a JSON string.
struct CommandAnswer {
  bool ok = false;
  std::string json;
  bool bytes = false;  // `json` is a Base64 string that the page receives as a Uint8Array
};

struct CommandContext {
  UpdateFlags* flags = &update_flags();
  // Asks the calling web view to print; empty when the call did not come from a window's
  // view. Gives the failure's text, or nothing when the request was handed over.
  std::function<std::optional<std::string>()> print_page;
  // Reads the kernel release for the WSL test (tests inject one).
  std::function<std::string()> kernel_release;
};

// Runs one command by name with its JSON object of arguments.
CommandAnswer desktop_invoke_handler(std::string_view command, std::string_view args_json,
                                     const CommandContext& context);

// True when the command may block (it then runs off the main thread).
bool command_blocks(std::string_view command);

// Hands the text to the system's opener; nothing on success, else the error text.
std::optional<std::string> open_browser(const std::string& url, bool under_wsl);
bool is_wsl_kernel(std::string_view kernel_release);
std::string current_kernel_release();

// Sets the local database aside after a failed start; nothing on success, else the error text.
std::optional<std::string> reset_local_db();

}  // namespace korvani::desktop
