/*
 * Fixes at compile time, through KORVANI_DESKTOP_TEST_PAGE, whether test_hook reads the
 * environment or gives nullptr for every name, along with the matching page path.
 */
#include "desktop/shell_page.h"

#ifdef KORVANI_DESKTOP_TEST_PAGE
#include <cstdlib>
#endif

namespace korvani::desktop {

#ifdef KORVANI_DESKTOP_TEST_PAGE
const char* const kShellTestPage = KORVANI_DESKTOP_TEST_PAGE;

const char* test_hook(const char* name) {
  const char* value = std::getenv(name);
  return value && *value ? value : nullptr;
}
#else
const char* const kShellTestPage = nullptr;

const char* test_hook(const char*) { return nullptr; }
#endif

}  // namespace korvani::desktop
