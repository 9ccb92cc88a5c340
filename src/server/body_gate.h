// Room for the large request bodies that handlers read as one text (the imports' sheets).
// Such a body arrives in a staging file; its bytes come into memory, and the document its
// handler parses out of them is built, only while it holds a place at this gate. The body
// budget counts the bytes as they arrive; the gate bounds what reading them costs, which is the
// bytes again plus their parsed document, so that bodies sent side by side wait for each other
// instead of adding up.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>

#include "server/http_server.h"

namespace korvani {

// A body over this size is large: the transport stages it, and a handler that reads it as one
// text needs a place at the gate first.
inline constexpr std::size_t kLargeBodyBytes = kBodyStagingThreshold;
// Large bodies in memory at once. One is at most 20 MiB (the imports' limit) and its document at
// most 64 MiB (the reader's bound on what a body builds); a real sheet, which keeps its first
// 20,001 rows only, takes some 30 MB with its document. Two at once stay within 170 MiB beside
// the server's usual 30 MB, and a shop seldom sends two sheets at the same moment.
inline constexpr std::size_t kLargeBodiesAtOnce = 2;
// How long a large body waits for a place before it is answered 503 busy (Retry-After): long
// enough for the sheets sent beside it to be read and refused or taken, short enough that a
// write worker is not held while an import runs for minutes.
inline constexpr std::chrono::seconds kLargeBodyWait{10};

class LargeBodyGate {
 public:
  // A place for one body: held until its handler's answer is made.
  class Place {
   public:
    Place(Place&& other) noexcept : gate_(other.gate_) { other.gate_ = nullptr; }
    Place& operator=(Place&&) = delete;
    ~Place();

   private:
    friend class LargeBodyGate;  // only enter() hands one out
    explicit Place(LargeBodyGate* gate) : gate_(gate) {}
    LargeBodyGate* gate_;
  };

  LargeBodyGate(std::size_t places, std::chrono::milliseconds wait) : places_(places), wait_(wait) {}
  // A place, once one is free; nothing when none came free within the wait.
  std::optional<Place> enter();

 private:
  void leave();
  const std::size_t places_;
  const std::chrono::milliseconds wait_;
  std::mutex mutex_;
  std::condition_variable freed_;
  std::size_t taken_ = 0;
};

// The process's gate, with kLargeBodiesAtOnce places and kLargeBodyWait.
LargeBodyGate& large_body_gate();

}  // namespace korvani
