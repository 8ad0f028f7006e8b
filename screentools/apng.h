// Animated PNG files (APNG) of pictures of the simulated panel: a browser plays them.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "sim/screenshot.h"

namespace sim {

// An animation that loops for ever, built picture by picture. Only the picture before and
// the compressed frames are kept, so long runs need little memory.
class Animation {
public:
    // The next picture, shown for `milliseconds`; all must have one size. A picture shown
    // for no time is left out, one equal to the picture before only lengthens it, and each
    // later frame stores just the rectangle in which it differs. 0, or -1 with `error` set.
    int add(const Picture& picture, int milliseconds, std::string& error);
    int frames() const { return static_cast<int>(frames_.size()); }
    int write(const std::string& path, std::string& error) const;

private:
    struct Frame {
        int x, y, w, h;
        std::string deflated;          // the rectangle's filtered rows
        int64_t milliseconds;
        std::array<uint8_t, 3> origin;  // the pixel at (0, 0), for frames that only wait
    };
    Picture last_;
    std::vector<Frame> frames_;
};

}  // namespace sim
