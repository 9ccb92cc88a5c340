#include <gtest/gtest.h>

#include "server/boot_progress.h"

namespace korvani::boot_progress_test {
namespace {

// One binary of its own: the progress is process-wide and starts untouched here.
TEST(BootProgress, StartsWaitingAndTheReaderSeesEachStep) {
  EXPECT_EQ(boot_progress_json(), "[0,\"Đang chuẩn bị…\"]");
  set_boot_progress(85, "Chuẩn bị đăng nhập…");
  auto now = get_boot_progress();
  EXPECT_EQ(now.percent, 85);
  EXPECT_EQ(now.message, "Chuẩn bị đăng nhập…");
  EXPECT_EQ(boot_progress_json(), "[85,\"Chuẩn bị đăng nhập…\"]");
}

}  // namespace
}  // namespace korvani::boot_progress_test
