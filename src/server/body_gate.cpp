/*
 * Counts large bodies against a fixed number of places: enter() waits a bounded time for one, and
 * destroying the Place gives it back and wakes one waiter.
 */
#include "server/body_gate.h"

namespace korvani {

std::optional<LargeBodyGate::Place> LargeBodyGate::enter() {
  std::unique_lock lock(mutex_);
  if (!freed_.wait_for(lock, wait_, [this] { return taken_ < places_; })) return std::nullopt;
  ++taken_;
  return Place(this);
}

void LargeBodyGate::leave() {
  {
    std::lock_guard lock(mutex_);
    --taken_;
  }
  freed_.notify_one();
}

LargeBodyGate::Place::~Place() {
  // A moved-from Place holds null, so each place is given back once.
  if (gate_) gate_->leave();
}

LargeBodyGate& large_body_gate() {
  static LargeBodyGate gate(kLargeBodiesAtOnce, kLargeBodyWait);
  return gate;
}

}  // namespace korvani
