#include <gtest/gtest.h>

#include "server/logging.h"

namespace korvani::log::logging_test {
namespace {

TEST(LogFilter, DefaultsAndDirectives) {
  struct Case {
    std::string filter, target;
    Level level;
    bool shown;
  };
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

}  // namespace
}  // namespace korvani::log::logging_test
