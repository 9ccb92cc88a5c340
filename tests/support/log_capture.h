// Collects the log lines the program writes while it lives (the logger's one
// observer).
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "server/logging.h"

namespace korvani::test {

class LogCapture {
 public:
  struct Line {
    std::string target;
    log::Level level;
    std::string text;
  };
  LogCapture() {
    log::set_observer([this](std::string_view target, log::Level level, std::string_view text) {
      std::lock_guard lock(mutex_);
      lines_.push_back({std::string(target), level, std::string(text)});
    });
  }
  ~LogCapture() { log::set_observer(nullptr); }
  LogCapture(const LogCapture &) = delete;
  LogCapture &operator=(const LogCapture &) = delete;

  std::vector<Line> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  // The texts of one level's lines, in the order written.
  std::vector<std::string> texts(log::Level level) const {
    std::vector<std::string> out;
    for (const auto &l : lines())
      if (l.level == level) out.push_back(l.text);
    return out;
  }
  int count(const std::string &text_prefix, log::Level level) const {
    int n = 0;
    for (const auto &l : lines())
      if (l.level == level && l.text.rfind(text_prefix, 0) == 0) ++n;
    return n;
  }
  // Whether a line of this level starts with `text_prefix`.
  bool starts(const std::string &text_prefix, log::Level level) const { return count(text_prefix, level) > 0; }
  bool has(const std::string &exact, log::Level level) const {
    for (const auto &l : lines())
      if (l.level == level && l.text == exact) return true;
    return false;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Line> lines_;
};

}  // namespace korvani::test
