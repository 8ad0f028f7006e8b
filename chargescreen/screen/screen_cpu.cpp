#include "chargescreen/screen/screen_cpu.h"

#include <sys/auxv.h>

#include "common/kernel.h"
#include "common/relaxed.h"

namespace {

// HWCAP_NEON of the ARM kernel (asm/hwcap.h, which only ARM builds have).
constexpr unsigned long NEON = 1ul << 12;
#if defined(HWCAP_ARM_NEON)
static_assert(NEON == HWCAP_ARM_NEON, "the ARM kernel's NEON bit");
#endif

struct ScreenCpu {
    Relaxed<bool> has_neon{false};  // as the kernel reported it
    Relaxed<bool> plain{false};     // forced by a test
};

ScreenCpu cpu;

}  // namespace

void screen_cpu_init() { cpu.has_neon = (sys_getauxval(AT_HWCAP) & NEON) != 0; }

bool screen_uses_neon() { return cpu.has_neon && !cpu.plain; }

void screen_force_plain(bool plain) { cpu.plain = plain; }
