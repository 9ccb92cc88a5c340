// Child processes run to completion: what of their output is kept, and a watcher that ends one.
#include <gtest/gtest.h>

#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <string>

#include "server/process.h"

namespace korvani {
namespace {

TEST(RunProcess, AnOutputOfAnyLengthKeepsOnlyItsBeginningAndItsEnd) {
  // 8 MiB of 'a', then a last line: far more than is kept.
  const auto r = run_process({"/bin/sh", "-c", "head -c 8388608 /dev/zero | tr '\\0' a; echo; echo the-end"},
                             {.output_file = {}, .kept_bytes = 1024});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_LT(r.output.size(), 4096u);
  EXPECT_EQ(r.output.substr(0, 1024), std::string(1024, 'a'));
  EXPECT_NE(r.output.find("bytes left out"), std::string::npos);
  EXPECT_TRUE(r.output.ends_with("aaaa\nthe-end\n")) << r.output.substr(r.output.size() - 40);
  // A short output is kept whole.
  EXPECT_EQ(run_process({"/bin/echo", "ngắn"}).output, "ngắn\n");
}

TEST(RunProcess, DiscardedOutputKeepsTheErrorsApart) {
  const auto r = run_process({"/bin/sh", "-c", "echo out; echo err >&2"},
                             {.output_file = {}, .separate_error = true, .discard_output = true});
  EXPECT_EQ(r.output, "");
  EXPECT_EQ(r.error_output, "err\n");
}

TEST(RunProcess, AWatcherThatSaysStopEndsTheChild) {
  int asked = 0;
  const auto r = run_process({"/bin/sleep", "600"}, {.output_file = {}, .watch = [&] { return ++asked < 3; }});
  EXPECT_TRUE(r.stopped);
  EXPECT_EQ(r.signal, SIGKILL);
  EXPECT_EQ(asked, 3);
  // A child that ends by itself is never stopped.
  EXPECT_FALSE(run_process({"/bin/true"}, {.output_file = {}, .watch = [] { return true; }}).stopped);
}

// The data bound a child starts with holds for what it starts in turn; the group it is given
// is joined by the child itself (here a pipe stands for a group's process list, to see what it
// is told) before it runs.
TEST(RunProcess, AChildStartsWithinItsDataBoundAndInItsGroup) {
  constexpr std::uint64_t kBound = std::uint64_t{96} << 20;
  int group[2];
  ASSERT_EQ(::pipe(group), 0);
  const auto r = run_process({"/bin/sh", "-c", "ulimit -d; /bin/sh -c 'ulimit -d'"},
                             {.output_file = {}, .data_limit = kBound, .join_group_fd = group[1]});
  ::close(group[1]);
  char joined[8] = {};
  const auto n = ::read(group[0], joined, sizeof joined);
  ::close(group[0]);
  EXPECT_EQ(r.exit_code, 0) << r.output;
  const auto kib = std::to_string(kBound >> 10);
  EXPECT_EQ(r.output, kib + "\n" + kib + "\n");
  EXPECT_EQ(std::string(joined, n > 0 ? static_cast<std::size_t>(n) : 0), "0\n");
  // Without them the child keeps what it inherits.
  EXPECT_NE(run_process({"/bin/sh", "-c", "ulimit -d"}).output, kib + "\n");
}

}  // namespace
}  // namespace korvani
