// Private to the stock module and the cost tools built on it: how their statements turn failures
// into AppError values.
#pragma once

#include <type_traits>
#include <utility>

#include "server/db/pool.h"
#include "server/error.h"

namespace korvani::stock::detail {

// A failing statement becomes the internal error; business refusals pass through unchanged.
template <class F>
auto db_step(F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (const AppError&) {
    throw;
  } catch (...) {
    throw AppError::internal_from_current();
  }
}

// As db_step, with a context text that names the step in the log.
template <class F>
auto db_step(const char* context, F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (const AppError&) {
    throw;
  } catch (...) {
    throw AppError::internal(Error::with_current_cause(context));
  }
}

// A read whose failure the caller tolerates. Inside a transaction it runs in a savepoint so that
// a failed statement does not abort the caller's transaction.
template <class T, class F>
T tolerant_read(db::Executor& ex, T fallback, F&& f) noexcept {
  try {
    if (auto* tx = dynamic_cast<db::Tx*>(&ex)) return tx->savepoint([&]() -> T { return f(); });
    return f();
  } catch (...) {
    return fallback;
  }
}

}  // namespace korvani::stock::detail
