// Streamed answers: the hand-over between a body's producer on a worker thread and the
// connection that sends it on its loop thread.
#include <cstring>

#include "server/http_transport.h"
#include "server/logging.h"

namespace korvani::transport {

BodyPipe::BodyPipe(std::chrono::milliseconds stall, std::function<void()> wake)
    : stall_(stall), wake_(std::move(wake)) {}

BodyPipe::End BodyPipe::state_locked() const {
  if (cancelled_) return End::Cancelled;
  if (failed_) return End::Failed;
  if (finished_ && offset_ == pending_.size()) return End::Done;
  return End::Open;
}

// Leaves the lock released.
void BodyPipe::wake_locked(std::unique_lock<std::mutex>& lock) {
  const bool wake = !woken_;
  woken_ = true;
  lock.unlock();
  if (wake) wake_();
}

bool BodyPipe::write(std::string_view bytes) {
  std::unique_lock lock(mutex_);
  if (cancelled_) return false;
  if (bytes.empty()) return true;
  if (offset_ == pending_.size()) {
    pending_.clear();
    offset_ = 0;
  } else if (offset_ > pending_.size() / 2) {
    pending_.erase(0, offset_);
    offset_ = 0;
  }
  pending_.append(bytes);
  // The connection takes the bytes on its loop; the producer goes on until it is far ahead.
  auto behind = [this] { return pending_.size() - offset_ > kStreamHighWater; };
  wake_locked(lock);
  lock.lock();
  while (!cancelled_ && behind()) {
    if (drained_.wait_for(lock, stall_) == std::cv_status::timeout && !cancelled_ && behind()) {
      // The client took nothing for the stall time: the answer is given up.
      cancelled_ = true;
      woken_ = false;
      wake_locked(lock);
      return false;
    }
  }
  return !cancelled_;
}

void BodyPipe::finish(bool failed) {
  std::unique_lock lock(mutex_);
  finished_ = true;
  failed_ = failed;
  woken_ = false;  // the end must reach the connection even while an earlier wake is on its way
  wake_locked(lock);
}

BodyPipe::End BodyPipe::take(std::string& out, std::size_t max) {
  std::unique_lock lock(mutex_);
  woken_ = false;
  const std::size_t n = std::min(max, pending_.size() - offset_);
  if (n > 0 && offset_ == 0 && n == pending_.size() && out.empty()) {
    out.swap(pending_);  // the usual case: everything waiting, without a copy
    pending_.clear();
  } else {
    out.append(pending_, offset_, n);
    offset_ += n;
  }
  if (offset_ == pending_.size()) {
    pending_.clear();
    offset_ = 0;
  }
  const End end = state_locked();
  lock.unlock();
  if (n > 0) drained_.notify_one();
  return end;
}

BodyPipe::End BodyPipe::take(char* buf, std::size_t max, std::size_t& taken) {
  std::unique_lock lock(mutex_);
  woken_ = false;
  taken = std::min(max, pending_.size() - offset_);
  std::memcpy(buf, pending_.data() + offset_, taken);
  offset_ += taken;
  const End end = state_locked();
  lock.unlock();
  if (taken > 0) drained_.notify_one();
  return end;
}

void BodyPipe::cancel() {
  {
    std::lock_guard lock(mutex_);
    cancelled_ = true;
    std::string().swap(pending_);
    offset_ = 0;
  }
  drained_.notify_one();
}

void OpenStreams::add(BodyPipe* pipe) {
  std::lock_guard lock(mutex_);
  if (stopping_) pipe->cancel();
  pipes_.insert(pipe);
}

void OpenStreams::remove(BodyPipe* pipe) {
  std::lock_guard lock(mutex_);
  pipes_.erase(pipe);
}

void OpenStreams::cancel_all() {
  std::lock_guard lock(mutex_);
  stopping_ = true;
  for (auto* pipe : pipes_) pipe->cancel();
}

void produce_body(http::BodyProducer producer, BodyPipe& pipe, OpenStreams& open) {
  open.add(&pipe);
  bool failed = false;
  try {
    producer(pipe);
  } catch (const std::exception& e) {
    failed = true;
    log::error(log::kServer, std::string("a streamed answer failed after its head was sent: ") + e.what());
  } catch (...) {
    failed = true;
    log::error(log::kServer, "a streamed answer failed after its head was sent");
  }
  producer = nullptr;  // its resources go back before the connection hears of the end
  open.remove(&pipe);
  pipe.finish(failed);
}

}  // namespace korvani::transport
