// Fuzzes the picture loader with arbitrary file contents.
//
// The kernel boundary here serves one file, the fuzzer's input, in short reads of varying
// size; every open must be matched by a close.
#include <fcntl.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "chargescreen/screen/image.h"
#include "common/kernel.h"

namespace {

struct InputFile {
    const uint8_t* data = nullptr;
    size_t size = 0;
    size_t offset = 0;
    size_t read_limit = 1;
    int open_count = 0;
};

InputFile input;
constexpr int INPUT_FD = 3;

uint32_t big_endian(const uint8_t* bytes)
{
    return uint32_t{bytes[0]} << 24 | uint32_t{bytes[1]} << 16 | uint32_t{bytes[2]} << 8 | bytes[3];
}

}  // namespace

int sys_open(const char*, int, mode_t)
{
    if (input.open_count != 0) {
        errno = EMFILE;
        return -1;
    }
    ++input.open_count;
    input.offset = 0;
    return INPUT_FD;
}

ssize_t sys_read(int fd, void* buf, size_t count)
{
    if (fd != INPUT_FD || input.open_count != 1) abort();
    size_t take = input.size - input.offset;
    if (take > count) take = count;
    if (take > input.read_limit) take = input.read_limit;
    memcpy(buf, input.data + input.offset, take);
    input.offset += take;
    return static_cast<ssize_t>(take);
}

int sys_close(int fd)
{
    if (fd != INPUT_FD || input.open_count != 1) abort();
    --input.open_count;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Pictures of many megapixels are fine for the loader but only slow the fuzzer down.
    if (size >= 24 && big_endian(data + 12) == 0x49484452 /* IHDR */ &&
        uint64_t{big_endian(data + 16)} * big_endian(data + 20) > (uint64_t{1} << 22)) {
        return -1;
    }
    input.data = data;
    input.size = size;
    input.read_limit = size == 0 ? 1 : 1 + data[size - 1] * 97u;

    Surface* surface = reinterpret_cast<Surface*>(&input);
    const int code = load_image("fuzz", &surface);
    if (input.open_count != 0) abort();  // the file was left open
    if (code != 0) {
        if (surface != nullptr || code < -8) abort();
        return 0;
    }
    if (surface == nullptr || surface->version != 32 || surface->stride != static_cast<int32_t>(surface->width) ||
        surface->pixels != reinterpret_cast<uint8_t*>(surface) + 32 ||
        (surface->format != RGBA8888 && surface->format != RGBX8888)) {
        abort();
    }
    // Every pixel is readable, and an RGBX picture is opaque.
    unsigned fourth = 255;
    for (size_t i = 0; i < size_t{surface->width} * surface->height; ++i) fourth &= surface->pixels[i * 4 + 3];
    if (surface->format == RGBX8888 && fourth != 255) abort();
    free(surface);
    return 0;
}
