/*
 * Runs a callable on a pthread with a chosen stack size and blocks until it ends, turning pthread
 * error numbers into text.
 */
#include "desktop/start_thread.h"

#include <pthread.h>

#include <cstring>

namespace korvani::desktop {
namespace {

// pthread_create passes only a void pointer, so this turns it back into the caller's function; the
// join keeps that function alive long enough.
void* run_thread_work(void* work) {
  (*static_cast<const std::function<void()>*>(work))();
  return nullptr;
}

std::string thread_failure(const char* what, int error) { return std::string(what) + ": " + std::strerror(error); }

}  // namespace

std::optional<std::string> run_joined_with_stack(std::size_t stack_bytes, const std::function<void()>& work) {
  pthread_attr_t attributes;
  if (int e = pthread_attr_init(&attributes)) return thread_failure("pthread_attr_init", e);
  // pthread calls return their error instead of setting errno; keeping it in e lets the attributes
  // be destroyed on success and failure alike.
  int e = pthread_attr_setstacksize(&attributes, stack_bytes);
  pthread_t thread{};
  if (e == 0) e = pthread_create(&thread, &attributes, run_thread_work, const_cast<std::function<void()>*>(&work));
  pthread_attr_destroy(&attributes);
  if (e) return thread_failure("cannot create the configuration thread", e);
  if (int j = pthread_join(thread, nullptr)) return thread_failure("cannot wait for the configuration thread", j);
  return std::nullopt;
}

std::size_t current_thread_stack_size() {
  pthread_attr_t attributes;
  if (pthread_getattr_np(pthread_self(), &attributes)) return 0;
  std::size_t size = 0;
  if (pthread_attr_getstacksize(&attributes, &size)) size = 0;
  pthread_attr_destroy(&attributes);
  return size;
}

}  // namespace korvani::desktop
