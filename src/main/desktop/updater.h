// The updater the page drives: ask the build's update endpoint for a newer version, download
// its package with progress, and keep it only when its signature verifies.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace korvani::desktop {

struct UpdateConfig {
  // http(s)://host[:port]/path?query with {{target}}, {{arch}} and {{current_version}}.
  std::string endpoint;
  std::string public_key;  // Base64 Ed25519 key that signs the packages
};

struct UpdateOffer {
  std::string version;
  std::string url;
  std::string signature;
  std::string notes;
};

// The endpoint with its placeholders filled for this build and version.
std::string manifest_url(const UpdateConfig& config, std::string_view current_version);

// The update service's address where the page asks whether a version is critical: the
// endpoint's scheme and host with the path /api/v1/updater/check.
std::string critical_check_url(const UpdateConfig& config);

// A newer version offered by the endpoint, or nothing (204, or a version not newer than ours).
// Throws std::runtime_error with the reason when the endpoint cannot be asked or answers badly.
std::optional<UpdateOffer> check_for_update(const UpdateConfig& config, std::string_view current_version);

// Which reads of a download are worth a progress report. The page redraws on each one, and a
// fast link delivers thousands of reads: a report when the whole percent moves (or, with the size
// unknown, once an interval has passed since the last), and always the last read.
class ProgressPacer {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kInterval{250};
  explicit ProgressPacer(Clock::duration interval = kInterval) : interval_(interval) {}
  bool due(std::size_t done, std::optional<std::size_t> total, bool last, Clock::time_point now);

 private:
  Clock::duration interval_;
  bool reported_ = false;
  int percent_ = 0;  // of the last report; the page starts at 0 %
  Clock::time_point at_{};
};

// Downloads the package, reporting (bytes so far, total when known) as paced above; gives the
// bytes when the signature verifies, else throws std::runtime_error.
using DownloadProgress = std::function<void(std::size_t done, std::optional<std::size_t> total)>;
std::string download_update(const UpdateConfig& config, const UpdateOffer& offer, const DownloadProgress& progress);

}  // namespace korvani::desktop
