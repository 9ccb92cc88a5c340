// The program of the API tests. Every test file of tests/api is linked into this one program
// (one link, and in the Test build the files compile in unity groups), yet each file still runs
// on a server of its own with the settings it states, as when each was a program of its own:
// a run names the files whose cases it runs (support/file_selection.h), and CTest runs the
// program once per test. Without --files the program lists its files and fails: they want
// servers with different settings, which one run cannot give them all.
//
//   korvani_api_tests --files=auth_test.cpp [GoogleTest's flags]
//   korvani_api_tests --files=sale_edits_test.cpp,quotations_test.cpp
#include "api/api_support.h"
#include "support/file_selection.h"

int main(int argc, char** argv) {
  return korvani::test::run_selected_files(
      argc, argv,
      {.name = "korvani_api_tests", .run_as = "on one server", .before_run = korvani::test::use_live_server_of});
}
