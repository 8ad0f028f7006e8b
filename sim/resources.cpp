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

size_t heap_bytes()
{
#ifdef SIM_SANITIZER_HEAP
    // A sanitizer's allocator stands in for the C library's, whose counts stay at zero.
    return __sanitizer_get_current_allocated_bytes();
#else
    return mallinfo2().uordblks;
#endif
}

}  // namespace sim
