#include "bench/allocation_counter.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<long long> gAllocations{0};
std::atomic<pid_t> gCountedThread{0};

bool Counted() {
  const pid_t only = gCountedThread.load(std::memory_order_relaxed);
  return only == 0 || only == static_cast<pid_t>(syscall(SYS_gettid));
}

}  // namespace

namespace allocation_counter {

long long Count() { return gAllocations.load(); }

void CountOnlyThread(pid_t tid) { gCountedThread.store(tid); }

}  // namespace allocation_counter

// g++ sees the malloc/free pair behind new/delete and takes it for a
// mismatch once they are inlined into a caller.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void* operator new(std::size_t size) {
  if (Counted()) gAllocations.fetch_add(1, std::memory_order_relaxed);
  if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
  throw std::bad_alloc();
}
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
