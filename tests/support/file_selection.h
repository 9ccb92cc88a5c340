// The main() of a test program that links the test files of many former
// programs and runs the cases of only some of them per run: CTest runs it once
// per test, and each test names its files, so that a file still runs in a
// process (and, for the API tests, on a server) of its own.
//
//   PROGRAM --files=auth_test.cpp [GoogleTest's flags]
//   PROGRAM --files=sale_edits_test.cpp,quotations_test.cpp
//   PROGRAM --gtest_list_tests          (every case of every file)
//
// The cases of a file are found through the file GoogleTest records for each
// case, so no list of suite names is kept. A name that matches no file, or a
// file without cases, fails the run, and so does a full case name that two
// files define, so that no file can drop out of the suite unseen. Without
// --files the program lists its files and fails. --gtest_filter still narrows
// the selected files' cases, and GoogleTest's sharding (GTEST_TOTAL_SHARDS,
// GTEST_SHARD_INDEX) splits them.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace korvani::test {

// Whether `file` (a __FILE__ or a TestInfo::file()) is the file that `name`
// names: the same path, or a path ending in "/" + name ("auth_test.cpp",
// "api/auth_test.cpp").
bool file_is(std::string_view file, std::string_view name);

struct SelectionProgram {
  // The program's name, for its messages and usage text.
  std::string name;
  // What a run of the named files gets, for the usage text ("on one server",
  // "in one process").
  std::string run_as;
  // Called with the names of --files once the cases are chosen, before they
  // run; may throw std::invalid_argument for names that cannot run together,
  // which fails the run.
  std::function<void(const std::vector<std::string> &names)> before_run;
};

// GoogleTest's start, the choice of cases above, then RUN_ALL_TESTS(): the
// program's whole main(). Exit status 2 for a wrong command line, 1 for names
// that select no file or that clash.
int run_selected_files(int argc, char **argv, const SelectionProgram &program);

}  // namespace korvani::test
