#include "desktop/shell_page.h"

namespace korvani::desktop {

#ifdef KORVANI_DESKTOP_TEST_PAGE
const char* const kShellTestPage = KORVANI_DESKTOP_TEST_PAGE;
#else
const char* const kShellTestPage = nullptr;
#endif

}  // namespace korvani::desktop
