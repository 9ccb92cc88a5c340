/*
 * Turns the names given in --files into a GoogleTest filter and runs only the cases those files
 * define. GoogleTest first takes its own flags out of argv, then run_selected_files reads what is
 * left and groups the registered cases by the source file recorded for each. Every name must
 * resolve through file_is to exactly one of those files. Their cases then pass the caller's own
 * filter and are joined into the one RUN_ALL_TESTS obeys. A bad argument, name or clash is
 * reported on standard error and ends the run before any case starts.
 */
#include "support/file_selection.h"

#include <gtest/gtest.h>

#include <iostream>
#include <map>
#include <set>
#include <stdexcept>

namespace korvani::test {
namespace file_selection {
namespace {

// Empty pieces are dropped: "a,,b," gives "a" and "b", and an empty text gives no pieces at all.
std::vector<std::string> split(std::string_view text, char sep) {
  std::vector<std::string> parts;
  while (true) {
    const auto at = text.find(sep);
    if (!text.substr(0, at).empty()) parts.emplace_back(text.substr(0, at));
    // Must return before the prefix is removed: npos + 1 wraps to 0, and the loop would never end.
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

// GoogleTest's wildcards: '*' any run of characters, '?' one character.
bool wildcard(std::string_view pattern, std::string_view name) {
  // Greedy match with one point to fall back to: the last '*' seen (star) and the place in the
  // name where its run ends (resume). On a mismatch the run grows by one character and matching
  // restarts after the star. "a*bc" on "abbc": 'b' matches at 1, 'c' fails at 2, so resume becomes
  // 2 and "bc" matches there.
  std::size_t p = 0, n = 0, star = std::string_view::npos, resume = 0;
  while (n < name.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == name[n])) {
      ++p;
      ++n;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = n;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      n = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

// A --gtest_filter: positive patterns, then after '-' negative ones, each list
// ':'-separated; no positive pattern means all.
bool matches_filter(const std::string &filter, const std::string &name) {
  // "A.*-A.slow" splits into the positive "A.*" and the negative "A.slow". Without a dash,
  // substr(0, npos) is the whole filter.
  const auto dash = filter.find('-');
  auto positive = split(filter.substr(0, dash), ':');
  const auto negative = dash == std::string::npos ? std::vector<std::string>{} : split(filter.substr(dash + 1), ':');
  if (positive.empty()) positive.push_back("*");
  bool in = false;
  for (const auto &p : positive) in = in || wildcard(p, name);
  for (const auto &p : negative) in = in && !wildcard(p, name);
  return in;
}

// The last folder and the name: enough to tell apart files of one name in two
// folders.
std::string short_name(const std::string &path) {
  // "/src/api/auth_test.cpp" gives "api/auth_test.cpp". A slash at 0 returns early, since slash -
  // 1 would wrap around.
  const auto slash = path.rfind('/');
  if (slash == std::string::npos || slash == 0) return path;
  const auto before = path.rfind('/', slash - 1);
  return before == std::string::npos ? path : path.substr(before + 1);
}

void usage(const SelectionProgram &program, const std::map<std::string, std::vector<std::string>> &by_file) {
  std::cerr << "usage: " << program.name << " --files=NAME[,NAME...] [GoogleTest's flags]\n"
            << "  runs the cases of the named test files " << program.run_as
            << " (each CTest test names its files);\n"
               "  --gtest_list_tests alone lists every case. Files:\n";
  for (const auto &[file, cases] : by_file) {
    std::cerr << "  " << short_name(file) << " (" << cases.size() << ")\n";
  }
}

}  // namespace
}  // namespace file_selection

bool file_is(std::string_view file, std::string_view name) {
  if (name.empty()) return false;
  if (file == name) return true;
  // The character before the suffix must be a slash, so "auth_test.cpp" names "api/auth_test.cpp"
  // but not "oauth_test.cpp". The strict size comparison keeps that index from wrapping.
  return file.size() > name.size() && file.ends_with(name) && file[file.size() - name.size() - 1] == '/';
}

int run_selected_files(int argc, char **argv, const SelectionProgram &program) {
  using namespace file_selection;
  ::testing::InitGoogleTest(&argc, argv);

  std::vector<std::string> names;
  bool files_given = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.starts_with("--files=")) {
      files_given = true;
      // 8 is the length of "--files=". A repeated --files adds to the names already read.
      for (auto &name : split(arg.substr(8), ',')) names.push_back(std::move(name));
    } else {
      std::cerr << program.name << ": unknown argument " << arg << "\n";
      return 2;
    }
  }

  // Every case by the file that defines it; a full name two files define could
  // not be selected apart.
  std::map<std::string, std::vector<std::string>> by_file;
  std::map<std::string, std::string> file_of;
  auto &unit = *::testing::UnitTest::GetInstance();
  for (int i = 0; i < unit.total_test_suite_count(); ++i) {
    const auto *suite = unit.GetTestSuite(i);
    for (int j = 0; j < suite->total_test_count(); ++j) {
      const auto *info = suite->GetTestInfo(j);
      const std::string full = std::string(info->test_suite_name()) + "." + info->name();
      const std::string file = info->file();
      // emplace leaves an existing entry alone, so `at` then shows the file that was seen first
      // for this full name.
      auto [at, fresh] = file_of.emplace(full, file);
      if (!fresh && at->second != file) {
        std::cerr << program.name << ": " << full << " is defined by " << at->second << " and by " << file
                  << "; give one of them another name\n";
        return 1;
      }
      by_file[file].push_back(full);
    }
  }

  if (!files_given) {
    // No filter has been set at this point, so the listing covers the whole program unless the
    // caller passed a filter.
    if (GTEST_FLAG_GET(list_tests)) return RUN_ALL_TESTS();
    usage(program, by_file);
    return 2;
  }
  if (names.empty()) {
    std::cerr << program.name << ": --files names no file\n";
    usage(program, by_file);
    return 2;
  }

  std::vector<std::string> selected;
  for (const auto &name : names) {
    // The keys of by_file are distinct paths, so a second entry here means two real files share
    // the ending, as "auth_test.cpp" does for "api/auth_test.cpp" and "web/auth_test.cpp".
    std::set<std::string> found;
    for (const auto &[file, cases] : by_file) {
      if (file_is(file, name)) found.insert(file);
    }
    if (found.empty()) {
      std::cerr << program.name << ": no case of this program is defined in a file named " << name << "\n";
      usage(program, by_file);
      return 1;
    }
    if (found.size() > 1) {
      std::cerr << program.name << ": " << name << " names more than one file; give more of its path\n";
      return 1;
    }
    const auto &cases = by_file[*found.begin()];
    // A file named twice puts its cases in twice. That only repeats patterns in the filter; each
    // case still runs once.
    selected.insert(selected.end(), cases.begin(), cases.end());
  }

  const std::string given = GTEST_FLAG_GET(filter);
  std::string filter;
  for (const auto &full : selected) {
    // "*" is GoogleTest's default filter and lets every case through, so matching is skipped for
    // it.
    if (given != "*" && !matches_filter(given, full)) continue;
    filter += (filter.empty() ? "" : ":") + full;
  }
  // Nothing left after the caller's own filter: run nothing (an empty list
  // would mean all).
  GTEST_FLAG_SET(filter, filter.empty() ? std::string("-*") : filter);

  // Called even when the filter has left no case. Only std::invalid_argument becomes a message and
  // status 1; any other exception leaves this function.
  if (program.before_run) {
    try {
      program.before_run(names);
    } catch (const std::invalid_argument &e) {
      std::cerr << program.name << ": " << e.what() << "\n";
      return 1;
    }
  }
  return RUN_ALL_TESTS();
}

}  // namespace korvani::test
