// What the process holds: the heap bytes in use, for the journal's resource samples.
#include <cstddef>

#include "sim/sim.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#if __has_include(<sanitizer/allocator_interface.h>)
#include <sanitizer/allocator_interface.h>
#else
// The sanitizers' runtime has it; GCC's copy of their headers lacks this one.
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif
#define SIM_SANITIZER_HEAP 1
#else
#include <malloc.h>
#endif

namespace sim {
namespace {

std::ptrdiff_t kernel_bytes = 0;  // lock held

size_t allocated_bytes()
{
#ifdef SIM_SANITIZER_HEAP
    // A sanitizer's allocator stands in for the C library's, whose counts stay at zero.
    return __sanitizer_get_current_allocated_bytes();
#else
    return mallinfo2().uordblks;
#endif
}

}  // namespace

size_t heap_bytes()
{
    const size_t allocated = allocated_bytes();
    const size_t held = kernel_bytes > 0 ? static_cast<size_t>(kernel_bytes) : 0;
    return allocated > held ? allocated - held : 0;
}

void count_kernel_bytes(std::ptrdiff_t change) { kernel_bytes += change; }

}  // namespace sim
