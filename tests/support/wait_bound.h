// How long a test waits for something that will happen: a line of output, a
// file, a state, a peer coming up. The one bound for every such wait, so
// that a slow or busy machine (sanitizers, a 2-core CI machine with other
// suites beside it) never fails a test that would pass on an idle one.
// A wait that succeeds ends as soon as its condition holds, so the bound
// costs nothing when all is well; it only decides how long a broken test
// takes to report.
//
// KORA7_TEST_TIME_SCALE (a positive number, default 1) multiplies it, for a
// machine slower still (an emulator, valgrind).
//
// Not for timings that are the behaviour under test (a warning within 1.5 s
// of its cause, a period, a time-out): measure those on a FakeClock or on the
// device's own time stamps.
#ifndef TESTS_SUPPORT_WAIT_BOUND_H_
#define TESTS_SUPPORT_WAIT_BOUND_H_

#include <chrono>

// Two minutes, times KORA7_TEST_TIME_SCALE.
std::chrono::milliseconds WaitBound();

// The scale itself (1 when unset or not a positive number), for bounds that
// are handed to a peer as a number (a board's run time, a tool's option).
double TestTimeScale();

#endif  // TESTS_SUPPORT_WAIT_BOUND_H_
