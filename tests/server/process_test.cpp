// Child processes run to completion: what of their output is kept, and a watcher that ends one.
#include <gtest/gtest.h>

#include <csignal>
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

}  // namespace
}  // namespace korvani
