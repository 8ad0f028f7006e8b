// The animated PNG format: the first frame is the file's ordinary image (IDAT), so that a
// viewer without animation shows it; acTL announces the frames, each frame has a control
// chunk (fcTL: its rectangle and how long it stays) and, after the first, its pixels in
// fdAT chunks. fcTL and fdAT share one sequence count from 0.
#include "screentools/apng.h"

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>

namespace sim {
namespace {

constexpr int CHANNELS = 3;  // 8-bit RGB
// A frame's delay is a 16-bit fraction of a second: longer showings become several frames.
constexpr int LONGEST_DELAY_MS = 65535;

void put32(std::string& out, uint32_t value)
{
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((value >> shift) & 0xff);
}

void put16(std::string& out, uint32_t value)
{
    out += static_cast<char>((value >> 8) & 0xff);
    out += static_cast<char>(value & 0xff);
}

void chunk(std::string& out, const char* type, const std::string& data)
{
    put32(out, static_cast<uint32_t>(data.size()));
    const size_t start = out.size();
    out.append(type, 4);
    out += data;
    const uLong crc = crc32(0, reinterpret_cast<const Bytef*>(out.data() + start), static_cast<uInt>(out.size() - start));
    put32(out, static_cast<uint32_t>(crc));
}

struct Rect {
    int x = 0, y = 0, w = 0, h = 0;
};

// The smallest rectangle holding every pixel in which the two pictures differ.
Rect changed(const Picture& before, const Picture& after)
{
    int left = after.width, right = -1, top = after.height, bottom = -1;
    for (int y = 0; y < after.height; ++y) {
        const size_t row = static_cast<size_t>(y) * after.width * CHANNELS;
        for (int x = 0; x < after.width; ++x) {
            const size_t at = row + static_cast<size_t>(x) * CHANNELS;
            if (std::equal(&after.rgb[at], &after.rgb[at] + CHANNELS, &before.rgb[at])) continue;
            left = std::min(left, x), right = std::max(right, x);
            top = std::min(top, y), bottom = std::max(bottom, y);
        }
    }
    return {left, top, right - left + 1, bottom - top + 1};
}

uint8_t paeth(int a, int b, int c)
{
    const int p = a + b - c;
    const int pa = abs(p - a), pb = abs(p - b), pc = abs(p - c);
    return static_cast<uint8_t>(pa <= pb && pa <= pc ? a : pb <= pc ? b : c);
}

// The rectangle's rows, each with the filter that leaves the smallest residuals (the usual
// heuristic), deflated.
int encode(const Picture& picture, const Rect& r, std::string& out)
{
    const size_t line = static_cast<size_t>(r.w) * CHANNELS;
    std::vector<uint8_t> raw;
    raw.reserve((line + 1) * r.h);
    std::vector<uint8_t> previous(line, 0), candidate(line);
    std::vector<uint8_t> best;
    for (int y = 0; y < r.h; ++y) {
        const uint8_t* row = &picture.rgb[(static_cast<size_t>(r.y + y) * picture.width + r.x) * CHANNELS];
        long best_cost = -1;
        uint8_t best_filter = 0;
        for (uint8_t filter = 0; filter <= 4; ++filter) {
            long cost = 0;
            for (size_t i = 0; i < line; ++i) {
                const int a = i >= CHANNELS ? row[i - CHANNELS] : 0;
                const int b = previous[i];
                const int c = i >= CHANNELS ? previous[i - CHANNELS] : 0;
                const int predicted = filter == 0 ? 0 : filter == 1 ? a : filter == 2 ? b : filter == 3 ? (a + b) / 2 : paeth(a, b, c);
                candidate[i] = static_cast<uint8_t>(row[i] - predicted);
                cost += std::abs(static_cast<int8_t>(candidate[i]));
            }
            if (best_cost < 0 || cost < best_cost) best_cost = cost, best_filter = filter, best = candidate;
        }
        raw.push_back(best_filter);
        raw.insert(raw.end(), best.begin(), best.end());
        previous.assign(row, row + line);
    }
    uLongf size = compressBound(static_cast<uLong>(raw.size()));
    std::string deflated(size, '\0');
    if (compress2(reinterpret_cast<Bytef*>(&deflated[0]), &size, raw.data(), static_cast<uLong>(raw.size()),
                  Z_BEST_COMPRESSION) != Z_OK)
        return -1;
    out = deflated.substr(0, size);
    return 0;
}

}  // namespace

int Animation::add(const Picture& picture, int milliseconds, std::string& error)
{
    if (picture.width <= 0 || picture.height <= 0 ||
        picture.rgb.size() != static_cast<size_t>(picture.width) * picture.height * CHANNELS) {
        error = "a picture without pixels";
        return -1;
    }
    if (!frames_.empty() && (picture.width != last_.width || picture.height != last_.height)) {
        error = "pictures of different sizes";
        return -1;
    }
    if (milliseconds <= 0) return 0;
    if (!frames_.empty() && picture.rgb == last_.rgb) {
        frames_.back().milliseconds += milliseconds;
        return 0;
    }
    const Rect r = frames_.empty() ? Rect{0, 0, picture.width, picture.height} : changed(last_, picture);
    Frame frame{r.x, r.y, r.w, r.h, {}, milliseconds, {picture.rgb[0], picture.rgb[1], picture.rgb[2]}};
    if (encode(picture, r, frame.deflated) != 0) {
        error = "deflate failed";
        return -1;
    }
    frames_.push_back(std::move(frame));
    last_ = picture;
    return 0;
}

int Animation::write(const std::string& path, std::string& error) const
{
    if (frames_.empty()) {
        error = "no picture is shown for any time";
        return -1;
    }
    // A showing longer than one delay can say goes on in frames that rewrite one pixel.
    struct Timed {
        const Frame* frame;
        bool waits;
        int milliseconds;
    };
    std::vector<Timed> timed;
    for (const Frame& f : frames_) {
        int64_t left = f.milliseconds;
        for (bool waits = false; left > 0; waits = true) {
            const int part = static_cast<int>(std::min<int64_t>(left, LONGEST_DELAY_MS));
            timed.push_back({&f, waits, part});
            left -= part;
        }
    }
    std::string out = "\x89PNG\r\n\x1a\n";
    std::string header;
    put32(header, static_cast<uint32_t>(last_.width));
    put32(header, static_cast<uint32_t>(last_.height));
    header += std::string("\x08\x02\x00\x00\x00", 5);  // 8-bit RGB, deflate, adaptive filters, no interlace
    chunk(out, "IHDR", header);
    std::string control;
    put32(control, static_cast<uint32_t>(timed.size()));
    put32(control, 0);  // plays for ever
    chunk(out, "acTL", control);
    uint32_t sequence = 0;
    for (size_t i = 0; i < timed.size(); ++i) {
        const Frame& f = *timed[i].frame;
        const bool waits = timed[i].waits;
        std::string fc;
        put32(fc, sequence++);
        put32(fc, static_cast<uint32_t>(waits ? 1 : f.w));
        put32(fc, static_cast<uint32_t>(waits ? 1 : f.h));
        put32(fc, static_cast<uint32_t>(waits ? 0 : f.x));
        put32(fc, static_cast<uint32_t>(waits ? 0 : f.y));
        put16(fc, static_cast<uint32_t>(timed[i].milliseconds));
        put16(fc, 1000);
        fc += '\0';  // dispose: the frame stays for the next one to draw over
        fc += '\0';  // blend: the rectangle replaces what was there
        chunk(out, "fcTL", fc);
        std::string data = f.deflated;
        if (waits) {
            Picture pixel;
            pixel.width = pixel.height = 1;
            pixel.rgb.assign(f.origin.begin(), f.origin.end());
            if (encode(pixel, {0, 0, 1, 1}, data) != 0) {
                error = "deflate failed";
                return -1;
            }
        }
        if (i == 0) {
            chunk(out, "IDAT", data);
        } else {
            std::string fd;
            put32(fd, sequence++);
            chunk(out, "fdAT", fd + data);
        }
    }
    chunk(out, "IEND", "");

    std::ofstream file(path, std::ios::binary);
    if (!file.write(out.data(), static_cast<std::streamsize>(out.size())) || !file.flush()) {
        error = path + ": cannot write";
        return -1;
    }
    return 0;
}

}  // namespace sim
