// The gate of the large request bodies: a place for each of its places, then a wait that a place
// let go ends, or that runs out.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <utility>

#include "server/body_gate.h"

namespace korvani::body_gate_test {
namespace {

TEST(LargeBodyGate, PlacesThenAWaitThatAFreedPlaceEnds) {
  LargeBodyGate full(2, std::chrono::milliseconds(0));
  auto first = full.enter();
  auto second = full.enter();
  ASSERT_TRUE(first && second);
  EXPECT_FALSE(full.enter()) << "no place is free and the wait is over at once";
  second.reset();
  EXPECT_TRUE(full.enter()) << "a place let go is free again";

  // A body that waits takes the place let go while it waits, however long the wait may be.
  LargeBodyGate gate(1, std::chrono::minutes(10));
  std::optional<LargeBodyGate::Place> held = gate.enter();
  ASSERT_TRUE(held);
  auto waiting = std::async(std::launch::async, [&] { return gate.enter().has_value(); });
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  held.reset();
  EXPECT_TRUE(waiting.get());
}

}  // namespace
}  // namespace korvani::body_gate_test
