// A piece of the start that needs a deep stack runs on a thread of its own, which the caller
// waits for. std::thread cannot choose its stack size, so the thread is made through pthreads.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

namespace korvani::desktop {

// The stack the shell's configuration is built on: 8 MiB.
inline constexpr std::size_t kConfigThreadStack = 8u * 1024u * 1024u;

// Runs `work` on a new thread with a stack of `stack_bytes` and waits for it to end. Nothing
// when the thread ran, else why it could not be created. An exception that leaves `work` is
// the caller's to catch inside `work`; one that escapes ends the process as on any thread.
std::optional<std::string> run_joined_with_stack(std::size_t stack_bytes, const std::function<void()>& work);

// The stack size of the calling thread as the system reports it (0 when it cannot tell).
std::size_t current_thread_stack_size();

}  // namespace korvani::desktop
