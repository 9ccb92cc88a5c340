// The program of the unit tests: the test files that need no database server of
// their own are linked into this one program (one link, and in the Test build
// the files compile in unity groups). CTest still runs each former program's
// files as a test of its own, in a process of its own: some keep process-wide
// state (the boot progress, the log observer, the environment) that a test
// expects to find untouched.
//
//   korvani_unit_tests --files=server/text_test.cpp,server/ids_test.cpp
//   [GoogleTest's flags]
#include "support/file_selection.h"

int main(int argc, char **argv) {
  return korvani::test::run_selected_files(
      argc, argv, {.name = "korvani_unit_tests", .run_as = "in one process", .before_run = {}});
}
