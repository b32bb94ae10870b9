#pragma once
// Test builds only: a faster clock for the end-to-end runs of the program.
// With SWL_TEST_TIME_SCALE=N set (a whole number from 1 to 1000), the
// program's own waits pass N times faster: the watch loop's clock (its quiet
// time, rescans, periodic passes and retry pause) and the time-outs of its
// sync-server client, the periods of the three background loops, and the
// self-update's idle wait. Everything else (the server's link interval, the
// waits of a busy state.json, the other clients' time-outs) keeps its time.
// Release builds compile none of it and keep every specified time.

#ifdef SWL_TESTING

#include <chrono>

#include "stridewell_app/main.hpp"

namespace stridewell_app::test_clock {

// N, or 1 when the variable is unset or holds anything else.
unsigned scale();

// The real time to wait for `wait` of the program's time.
std::chrono::nanoseconds real(std::chrono::nanoseconds wait);

// Shortens the waits of `options` (its loop sleep and its watch loop) by
// scale(); leaves them as they are at 1.
void shorten(startup::Options& options);

}  // namespace stridewell_app::test_clock

#endif
