// PNG pictures decoded into Surface records with libpng's sequential reader.
//
// The file is read through the kernel boundary with a buffer of our own, handed to libpng
// by a read callback. Rows are decoded straight into the surface: 4-byte rows are used as
// libpng delivers them, 3-byte rows are widened in place to 4 bytes a pixel, and palette
// rows are read as indices into the row's last quarter and looked up in a table of
// 4-byte colours, which costs a fraction of libpng's own palette expansion.
//
// libpng's checks stay as it has them by default: every chunk's CRC-32 and zlib's Adler-32
// of the decompressed data, so that a corrupt picture fails to load (-6) rather than show.
#include "chargescreen/screen/image.h"

#include <fcntl.h>
#include <png.h>

#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "chargescreen/screen/screen_cpu.h"
#include "chargescreen/screen/vectors.h"
#include "common/kernel.h"

namespace {

constexpr const char* IMAGE_PATH = "/res/offmode_charging_images/%s.png";
constexpr size_t PATH_SIZE = 255;  // formatted length limit, terminator included
constexpr size_t SIGNATURE_SIZE = 8;
// The record takes the first 32 bytes of a picture's block; the pixels follow.
constexpr size_t RECORD_SIZE = 32;
static_assert(sizeof(Surface) <= RECORD_SIZE, "the pixels start 32 bytes into the block");

// The open picture file, read through a buffer so that libpng's many small reads
// (chunk headers, CRCs) do not each cost a system call.
struct FileReader {
    int fd = -1;
    size_t start = 0;  // unread bytes are buffer[start, end)
    size_t end = 0;
    uint8_t buffer[16384];
};

ssize_t read_some(int fd, void* dest, size_t count)
{
    for (;;) {
        ssize_t got = sys_read(fd, dest, count);
        if (got >= 0 || errno != EINTR) return got;
    }
}

// Copies up to `count` bytes into `dest`; fewer only at the end of the file or on a read
// error. Returns the number copied.
size_t reader_read(FileReader& reader, uint8_t* dest, size_t count)
{
    size_t done = 0;
    while (done < count) {
        if (reader.start == reader.end) {
            size_t wanted = count - done;
            if (wanted >= sizeof reader.buffer) {  // a large read bypasses the buffer
                ssize_t got = read_some(reader.fd, dest + done, wanted);
                if (got <= 0) break;
                done += static_cast<size_t>(got);
                continue;
            }
            ssize_t got = read_some(reader.fd, reader.buffer, sizeof reader.buffer);
            if (got <= 0) break;
            reader.start = 0;
            reader.end = static_cast<size_t>(got);
        }
        size_t take = reader.end - reader.start;
        if (take > count - done) take = count - done;
        memcpy(dest + done, reader.buffer + reader.start, take);
        reader.start += take;
        done += take;
    }
    return done;
}

void read_png_data(png_structp png, png_bytep data, size_t length)
{
    auto* reader = static_cast<FileReader*>(png_get_io_ptr(png));
    if (reader_read(*reader, data, length) != length) png_error(png, "Read Error");
}

// Widens a row of `width` 3-byte pixels at the start of `row` to 4-byte pixels with 255
// in the fourth byte, from the last pixel to the first so that no pixel is overwritten
// before it has moved. Not inlined into decode(), whose setjmp would make the compiler
// keep its vector registers in memory.
[[gnu::noinline]] void widen_row(uint8_t* row, uint32_t width)
{
    // The first three pixels' old and new bytes overlap: each pixel is read whole first.
    auto widen_pixel = [row](uint32_t at) {
        const uint8_t red = row[3 * at];
        const uint8_t green = row[3 * at + 1];
        const uint8_t blue = row[3 * at + 2];
        row[4 * at] = red;
        row[4 * at + 1] = green;
        row[4 * at + 2] = blue;
        row[4 * at + 3] = 255;
    };
    uint32_t i = width;
#if defined(__arm__)
    if (screen_uses_neon()) {
        // The pixels past the last whole group first, then the groups.
        for (; i % VECTOR_GROUP != 0; --i) widen_pixel(i - 1);
        vector_widen_groups(row, i / VECTOR_GROUP);
        i = 0;
    }
#endif
    while (i > 0) widen_pixel(--i);
}

// A palette's colours as 4-byte pixels: the palette's red, green and blue (black past its
// end, as libpng has them) and the tRNS chunk's alpha (255 past its end).
using PaletteTable = uint8_t[256][4];

void make_palette_table(png_structp png, png_infop info, PaletteTable& table)
{
    png_colorp palette = nullptr;
    int colours = 0;
    png_get_PLTE(png, info, &palette, &colours);
    png_bytep alphas = nullptr;
    int transparent = 0;
    if (png_get_valid(png, info, PNG_INFO_tRNS) != 0) png_get_tRNS(png, info, &alphas, &transparent, nullptr);
    for (int i = 0; i < 256; ++i) {
        const bool listed = palette != nullptr && i < colours;
        table[i][0] = listed ? palette[i].red : 0;
        table[i][1] = listed ? palette[i].green : 0;
        table[i][2] = listed ? palette[i].blue : 0;
        table[i][3] = alphas != nullptr && i < transparent ? alphas[i] : 255;
    }
}

// Looks up the `width` indices in the last quarter of `row` and writes their colours from
// the row's start. Pixel i's four bytes end at or before index i, so each index is read
// before it is overwritten.
void expand_palette_row(uint8_t* row, uint32_t width, const PaletteTable& table)
{
    const uint8_t* indices = row + 3 * static_cast<size_t>(width);
    for (uint32_t i = 0; i < width; ++i) memcpy(row + 4 * static_cast<size_t>(i), table[indices[i]], 4);
}

// Everything from the header on, under libpng's error return point. A libpng error
// comes back here as -6; the surface allocated so far is left in *surface for the
// caller to release. Nothing in this frame needs its value after the jump.
int decode(png_structp png, png_infop info, FileReader* reader, Surface** surface)
{
    if (setjmp(png_jmpbuf(png)) != 0) return -6;

    png_set_read_fn(png, reader, read_png_data);
    png_set_sig_bytes(png, static_cast<int>(SIGNATURE_SIZE));
    png_read_info(png, info);

    const png_uint_32 width = png_get_image_width(png, info);
    const png_uint_32 height = png_get_image_height(png, info);
    const int bit_depth = png_get_bit_depth(png, info);
    const int colour_type = png_get_color_type(png, info);
    const int channels = png_get_channels(png, info);
    const bool accepted = bit_depth == 8 && ((colour_type == PNG_COLOR_TYPE_RGB && channels == 3) ||
                                             (colour_type == PNG_COLOR_TYPE_RGBA && channels == 4) ||
                                             (colour_type == PNG_COLOR_TYPE_PALETTE && channels == 1));
    // Rows are read once each, in order: an interlaced picture would come out scrambled.
    if (!accepted || png_get_interlace_type(png, info) != PNG_INTERLACE_NONE) return -7;

    const bool palette = colour_type == PNG_COLOR_TYPE_PALETTE;
    // A transparent colour becomes an alpha channel for RGB pictures; a palette's
    // transparency goes into its table.
    if (!palette && png_get_valid(png, info, PNG_INFO_tRNS) != 0) png_set_tRNS_to_alpha(png);
    png_read_update_info(png, info);
    // What libpng will now deliver for each pixel: an index to look up, 3 bytes to widen,
    // or 4 to keep.
    const int delivered = png_get_channels(png, info);
    if ((palette ? delivered != 1 : delivered != 3 && delivered != 4) ||
        png_get_rowbytes(png, info) != static_cast<size_t>(width) * delivered) {
        return -7;
    }

    // The block's size must be representable on the phone's 32-bit address space.
    const uint64_t block = static_cast<uint64_t>(width) * 4 * height + RECORD_SIZE;
    if (block > UINT32_MAX) return -8;
    auto* image = static_cast<Surface*>(malloc(static_cast<size_t>(block)));
    if (image == nullptr) return -8;
    *surface = image;
    image->version = 32;
    image->width = width;
    image->height = height;
    image->stride = static_cast<int32_t>(width);
    image->pixels = reinterpret_cast<uint8_t*>(image) + RECORD_SIZE;
    image->format = delivered == 3 && colour_type == PNG_COLOR_TYPE_RGB ? RGBX8888 : RGBA8888;

    PaletteTable table;
    if (palette) make_palette_table(png, info, table);
    const size_t row_bytes = static_cast<size_t>(width) * 4;
    for (png_uint_32 y = 0; y < height; ++y) {
        uint8_t* row = image->pixels + y * row_bytes;
        if (palette) {
            png_read_row(png, row + 3 * static_cast<size_t>(width), nullptr);
            expand_palette_row(row, width, table);
        } else {
            png_read_row(png, row, nullptr);
            if (delivered == 3) widen_row(row, width);
        }
    }
    return 0;
}

}  // namespace

int load_image(const char* name, Surface** out)
{
    if (out == nullptr) return -1;
    *out = nullptr;
    if (name == nullptr) return -1;

    char path[256];
    int length = snprintf(path, PATH_SIZE, IMAGE_PATH, name);
    // A name too long for the path would open a different, shortened file name.
    if (length < 0 || static_cast<size_t>(length) >= PATH_SIZE) return -1;

    FileReader reader;
    reader.fd = sys_open(path, O_RDONLY | O_CLOEXEC);
    int result = 0;
    uint8_t signature[SIGNATURE_SIZE];
    if (reader.fd < 0) {
        result = -1;
    } else if (reader_read(reader, signature, SIGNATURE_SIZE) != SIGNATURE_SIZE) {
        result = -2;
    } else if (png_sig_cmp(signature, 0, SIGNATURE_SIZE) != 0) {
        result = -3;
    } else {
        png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
        png_infop info = png == nullptr ? nullptr : png_create_info_struct(png);
        Surface* surface = nullptr;
        if (png == nullptr) {
            result = -4;
        } else if (info == nullptr) {
            result = -5;
        } else {
            result = decode(png, info, &reader, &surface);
        }
        if (png != nullptr) png_destroy_read_struct(&png, info == nullptr ? nullptr : &info, nullptr);
        if (result == 0) {
            *out = surface;
        } else {
            free(surface);
        }
    }
    if (reader.fd >= 0) sys_close(reader.fd);
    return result;
}

const char* load_image_meaning(int code)
{
    switch (code) {
    case 0: return "loaded";
    case -1: return "cannot be opened";
    case -2: return "shorter than 8 bytes";
    case -3: return "not a PNG file";
    case -4: return "no PNG reader";
    case -5: return "no PNG information record";
    case -6: return "corrupt or truncated";
    case -7: return "unsupported kind of PNG";
    case -8: return "too large, or no memory";
    default: return "unknown result";
    }
}

int surface_width(const Surface* surface) { return surface == nullptr ? 0 : static_cast<int>(surface->width); }

int surface_height(const Surface* surface) { return surface == nullptr ? 0 : static_cast<int>(surface->height); }
