#pragma once
// Wall time of a piece of work on the monotonic clock, for the benchmarks' side-by-side
// comparisons.
#include <chrono>

namespace quor_sys {

// Seconds that one call of `f` took.
template <class F>
double timed(F&& f) {
  auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace quor_sys
