// Counts the heap allocations a benchmark's code makes: the program's
// global operator new is replaced (allocation_counter.cxx, linked into the
// benchmarks that count) by one that counts before it takes the memory from
// malloc.
#pragma once

#include <sys/types.h>

namespace allocation_counter {

// Allocations counted since the program started; a benchmark takes the
// difference over what it measures.
long long Count();

// From now on only allocations of the thread `tid` count (0: every thread,
// the default).
void CountOnlyThread(pid_t tid);

}  // namespace allocation_counter
