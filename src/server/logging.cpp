#include "server/logging.h"

#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <optional>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "server/text.h"

namespace korvani::log {
namespace {

struct Directive {
  std::string target;  // empty: every target
  Level level;
};

struct State {
  std::shared_mutex mutex;
  std::vector<Directive> directives;
  // The most verbose level any directive lets through (-1 before the filter is read): a line
  // below it is refused without taking the lock, which every request's trace check would
  // otherwise contend for.
  std::atomic<int> most_verbose{-1};
  Observer observer;
  int observer_calls = 0;  // calls of the observer under way, outside the lock
  std::condition_variable_any observer_idle;
  std::shared_ptr<spdlog::logger> sink;
  Output output = Output::standard_error;
};

State& state() {
  static State s;
  return s;
}

std::optional<Level> parse_level(std::string_view text) {
  static const std::pair<std::string_view, Level> names[] = {
      {"trace", Level::trace}, {"debug", Level::debug}, {"info", Level::info},
      {"warn", Level::warn},   {"error", Level::error}, {"off", Level::off}};
  for (const auto& [name, level] : names) {
    if (text.size() == name.size() &&
        std::equal(text.begin(), text.end(), name.begin(),
                   [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; }))
      return level;
  }
  return std::nullopt;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// A target matches a directive when it equals it or continues it with "::".
bool target_matches(std::string_view target, std::string_view prefix) {
  if (prefix.empty()) return true;
  if (target.substr(0, prefix.size()) != prefix) return false;
  return target.size() == prefix.size() || target.substr(prefix.size(), 2) == "::";
}

std::shared_ptr<spdlog::logger> make_sink(Output output) {
  // Whatever the destination: a log piped to a file or a viewer keeps its colours unless the
  // user asks for none.
  const auto mode = colours_wanted(std::getenv("NO_COLOR")) ? spdlog::color_mode::always : spdlog::color_mode::never;
  spdlog::drop("korvani");
  auto logger = output == Output::standard_output ? spdlog::stdout_color_mt("korvani", mode)
                                                  : spdlog::stderr_color_mt("korvani", mode);
  logger->set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %^%l%$ %v", spdlog::pattern_time_type::utc);
  logger->set_level(spdlog::level::trace);
  logger->flush_on(spdlog::level::trace);
  return logger;
}

}  // namespace

void set_filter(std::string_view text) {
  // Without a filter (or with one that is not valid text or does not parse whole): info for the
  // program, debug for the HTTP trace, nothing of other targets. A filter given replaces all of
  // it; what it does not name shows errors only.
  const std::vector<Directive> defaults = {
      {"", Level::off}, {std::string(kApp), Level::info}, {std::string(kHttpTrace), Level::debug}};
  std::vector<Directive> parsed;
  if (!is_valid_utf8(text)) text = {};
  if (trim(text).empty()) {
    parsed = defaults;
  } else {
    parsed = {{"", Level::error}};
  }
  while (!text.empty()) {
    auto comma = text.find(',');
    auto item = trim(text.substr(0, comma));
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    if (item.empty()) continue;
    auto eq = item.find('=');
    if (eq == std::string_view::npos) {
      if (auto level = parse_level(item)) {
        parsed.push_back({"", *level});
      } else {
        parsed.push_back({std::string(item), Level::trace});  // a bare target turns it fully on
      }
    } else if (auto level = parse_level(trim(item.substr(eq + 1)));
               level && !trim(item.substr(0, eq)).empty()) {
      parsed.push_back({std::string(trim(item.substr(0, eq))), *level});
    } else {
      parsed = defaults;  // one bad directive: the whole value is ignored
      break;
    }
  }
  auto& s = state();
  std::unique_lock lock(s.mutex);
  int most_verbose = static_cast<int>(Level::off);
  for (const auto& d : parsed) most_verbose = std::min(most_verbose, static_cast<int>(d.level));
  s.directives = std::move(parsed);
  s.most_verbose.store(most_verbose, std::memory_order_release);
}

bool colours_wanted(const char* no_color) { return no_color == nullptr || *no_color == '\0'; }

void set_output(Output output) {
  auto& s = state();
  std::unique_lock lock(s.mutex);
  s.output = output;
  s.sink.reset();  // the next line opens the new destination
}

void init_from_env() {
  const char* env = std::getenv("KORVANI_LOG");
  set_filter(env ? env : "");
}

bool enabled(std::string_view target, Level level) {
  auto& s = state();
  const int most_verbose = s.most_verbose.load(std::memory_order_acquire);
  if (most_verbose >= 0 && static_cast<int>(level) < most_verbose) return false;
  std::shared_lock lock(s.mutex);
  if (s.directives.empty()) {
    lock.unlock();
    init_from_env();
    lock.lock();
  }
  const Directive* best = nullptr;
  for (const auto& d : s.directives) {
    if (target_matches(target, d.target) && (!best || d.target.size() >= best->target.size())) best = &d;
  }
  return best && level >= best->level && level != Level::off;
}

void write(std::string_view target, Level level, std::string_view text) {
  if (!enabled(target, level)) return;
  auto& s = state();
  Observer observer;
  std::shared_ptr<spdlog::logger> sink;
  {
    std::unique_lock lock(s.mutex);
    if (!s.sink) s.sink = make_sink(s.output);
    sink = s.sink;
    observer = s.observer;
    if (observer) ++s.observer_calls;
  }
  static const spdlog::level::level_enum levels[] = {spdlog::level::trace, spdlog::level::debug,
                                                     spdlog::level::info, spdlog::level::warn,
                                                     spdlog::level::err};
  sink->log(levels[static_cast<int>(level)], "{}: {}", target, text);
  if (!observer) return;
  // Counted until it returns, so that replacing the observer waits for calls still running.
  struct Done {
    State& s;
    ~Done() {
      std::unique_lock lock(s.mutex);
      if (--s.observer_calls == 0) s.observer_idle.notify_all();
    }
  } done{s};
  observer(target, level, text);
}

void set_observer(Observer observer) {
  auto& s = state();
  std::unique_lock lock(s.mutex);
  s.observer = std::move(observer);
  // A call of the old observer may still run on another thread: whoever owns it may go once
  // this returns.
  s.observer_idle.wait(lock, [&] { return s.observer_calls == 0; });
}

std::string_view level_name(Level level) {
  static const std::string_view names[] = {"TRACE", "DEBUG", "INFO", "WARN", "ERROR", "OFF"};
  return names[static_cast<int>(level)];
}

}  // namespace korvani::log
