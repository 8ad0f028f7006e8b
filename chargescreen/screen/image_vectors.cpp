// The picture loader's row widening with NEON. Built for NEON alone of the loader's code
// and called only when screen_uses_neon().
#include "chargescreen/screen/vectors.h"

#include <arm_neon.h>

void vector_widen_groups(uint8_t* row, uint32_t groups)
{
    // A group's 32 bytes end at or before the unmoved bytes of the groups below it.
    const uint8x8_t opaque = vdup_n_u8(255);
    for (uint32_t i = groups * VECTOR_GROUP; i > 0;) {
        i -= VECTOR_GROUP;
        const uint8x8x3_t rgb = vld3_u8(row + 3 * i);
        const uint8x8x4_t rgba = {{rgb.val[0], rgb.val[1], rgb.val[2], opaque}};
        vst4_u8(row + 4 * i, rgba);
    }
}
