// A few threads that share a caller's loop of independent steps, for work
// that waits on the kernel step by step (one system call per entry of a
// listing, say) and gains from running on more than one core.
#pragma once

#include <cstddef>

namespace platform {

// Runs `step(i, context)` once for every i in [0, count), on the calling
// thread and on the helpers that are free, and returns once every step has
// run. A step must not throw. A helper is woken for each `minShare` steps
// beyond the caller's own `minShare` (a helper's wake-up and sleep cost some
// steps' worth of processor time): with no helper on this machine (one
// core), while another caller has the helpers, or for a count below twice
// `minShare`, the caller runs every step itself, in order.
void forEachOnHelpers(size_t count, size_t minShare, void (*step)(size_t i, void* context), void* context);

}  // namespace platform
