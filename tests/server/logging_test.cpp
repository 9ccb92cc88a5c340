/*
 * Tests which log lines pass the filter and whether written lines carry colour codes. The filter
 * cases set a directive string and then ask whether a target and level are enabled, without
 * writing anything. The output cases point the standard error descriptor at a temporary file, log
 * one line and read it back. Filter, output destination, environment and descriptor all belong to
 * the whole process, so the tests put back the default filter, and the helper returns standard
 * error to its former descriptor.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "server/logging.h"

namespace korvani::log::logging_test {
namespace {

TEST(LogFilter, DefaultsAndDirectives) {
  struct Case {
    std::string filter, target;
    Level level;
    bool shown;
  };
  // The "dbx" row shows that a directive for "db" does not reach a target whose name merely begins
  // with the same letters. In the malformed rows, "korvani_desktop=debug" is valid by itself, yet
  // debug stays hidden there, which shows that no part of the value is kept. "\xff" never occurs
  // in UTF-8, and "\xc3" needs a continuation byte, which '(' is not.
  const Case cases[] = {
      {"", "korvani_desktop::server::db", Level::info, true},
      {"", "korvani_desktop::server::db", Level::debug, false},
      {"", "korvani_desktop::server::http", Level::debug, true},
      {"warn", "korvani_desktop::server::http", Level::debug, false},
      {"warn", "korvani_desktop::server::db", Level::warn, true},
      {"warn", "korvani_desktop::server::db", Level::info, false},
      {"korvani_desktop::server::db=debug", "korvani_desktop::server::db", Level::debug, true},
      {"korvani_desktop::server::db=debug", "korvani_desktop::server::dbx", Level::debug, false},
      {"korvani_desktop::server::db=debug", "korvani_desktop::server", Level::info, false},
      {"korvani_desktop::server::db=debug", "korvani_desktop::server", Level::error, true},
      {"info,korvani_desktop::server::http=warn", "korvani_desktop::server::http", Level::debug, false},
      {"info,korvani_desktop::server::http=warn", "korvani_desktop", Level::info, true},
      {"off", "korvani_desktop", Level::error, false},
      // Other programs' and libraries' targets stay quiet by default.
      {"", "hyper::client", Level::info, false},
      {"", "korvani_desktop", Level::debug, false},
      // One directive that does not parse: the whole value gives way to the default.
      {"korvani_desktop=debug,korvani_desktop::server::db=loud", "korvani_desktop", Level::debug, false},
      {"korvani_desktop=debug,korvani_desktop::server::db=loud", "korvani_desktop::server::http", Level::debug, true},
      {"korvani_desktop=debug,=info", "korvani_desktop", Level::info, true},
      {"korvani_desktop=debug,=info", "korvani_desktop", Level::debug, false},
      // A value that is not valid UTF-8 counts as none.
      {"korvani_desktop=debug,\xff", "korvani_desktop", Level::debug, false},
      {"korvani_desktop=debug,\xff", "korvani_desktop", Level::info, true},
      {"\xc3(", "korvani_desktop::server::http", Level::debug, true},
      {"\xc3(", "hyper::client", Level::error, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("'" + c.filter + "' " + c.target);
    set_filter(c.filter);
    EXPECT_EQ(enabled(c.target, c.level), c.shown);
  }
  set_filter("");
}

TEST(LogFilter, NoColorOnlyWhenSetToSomething) {
  EXPECT_TRUE(colours_wanted(nullptr));
  EXPECT_TRUE(colours_wanted(""));
  EXPECT_FALSE(colours_wanted("1"));
  EXPECT_FALSE(colours_wanted("0"));
}

// What one line written to standard error looks like when standard error is a file, as when
// the log is piped to one, with NO_COLOR as given (nullopt: unset).
std::string line_written_to_a_file(const std::optional<std::string>& no_color) {
  const char* before = std::getenv("NO_COLOR");
  // Copied into a string because the setenv or unsetenv below may invalidate the pointer from
  // getenv.
  const std::optional<std::string> saved_env = before ? std::optional<std::string>(before) : std::nullopt;
  if (no_color)
    ::setenv("NO_COLOR", no_color->c_str(), 1);
  else
    ::unsetenv("NO_COLOR");
  set_filter("");
  std::FILE* file = std::tmpfile();
  std::fflush(stderr);
  // Keeps a second descriptor on the real standard error, since the dup2 that follows closes the
  // original number.
  const int saved_fd = ::dup(STDERR_FILENO);
  ::dup2(::fileno(file), STDERR_FILENO);
  set_output(Output::standard_error);  // the destination is opened afresh, NO_COLOR read again
  info(kApp, "piped line");
  // Must come before the descriptor is switched back, or text still buffered would go to the real
  // standard error and be missing from the file.
  std::fflush(stderr);
  ::dup2(saved_fd, STDERR_FILENO);
  ::close(saved_fd);
  set_output(Output::standard_error);
  if (saved_env)
    ::setenv("NO_COLOR", saved_env->c_str(), 1);
  else
    ::unsetenv("NO_COLOR");
  std::string text;
  // The duplicated descriptor shares its file offset with this stream, so after the write the
  // position is at the end and reading has to start over.
  std::rewind(file);
  for (int c; (c = std::fgetc(file)) != EOF;) text.push_back(static_cast<char>(c));
  std::fclose(file);
  return text;
}

TEST(LogOutput, ColoursInAFileUnlessNoColorIsSet) {
  struct Case {
    std::optional<std::string> no_color;
    bool colours;
  };
  const Case cases[] = {{std::nullopt, true}, {"", true}, {"1", false}, {"0", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.no_color ? "NO_COLOR='" + *c.no_color + "'" : "NO_COLOR unset");
    const std::string line = line_written_to_a_file(c.no_color);
    // Also guards the check below: an empty capture contains no escape code and would otherwise
    // pass the two cases that expect none.
    EXPECT_NE(line.find("korvani_desktop: piped line"), std::string::npos) << line;
    // ESC followed by '[' opens a terminal colour sequence, so finding it anywhere in the line
    // counts as coloured.
    EXPECT_EQ(line.find("\x1b[") != std::string::npos, c.colours) << line;
  }
}

}  // namespace
}  // namespace korvani::log::logging_test
