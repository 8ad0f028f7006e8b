/*
 * Holds what the charging screen shows and draws it. The show functions take screen_lock, set the
 * picture, the percent sign and up to three digit surfaces in the shared state, then redraw the
 * whole screen and flip. screen_print writes text to standard output and, on a large enough
 * display, redraws as well. ui_init must run first to open the display and load every picture into
 * the two tables; ui_reset frees them and clears the state.
 */
#include "chargescreen/screen/composer.h"

#include <pthread.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "chargescreen/screen/display.h"
#include "chargescreen/screen/draw.h"
#include "chargescreen/screen/image.h"
#include "chargescreen/screen/screen_cpu.h"
#include "common/kernel.h"

namespace {

// The load_image code for a picture without a header: logged to stderr only, not printed on
// screen.
constexpr int HEADER_MISSING = -2;
constexpr int MIN_PRINT_WIDTH = 10;
constexpr int MIN_PRINT_HEIGHT = 18;

// Where the picture sits; each shift steps centre, left, right, then centre again.
enum Placement { CENTRE = 0, LEFT_EDGE = 1, RIGHT_EDGE = 2 };
enum Slot { HUNDREDS = 0, TENS = 1, ONES = 2 };

// The pictures: loaded once by ui_init, kept for the life of the process.
Surface* screen_images[SCREEN_IMAGE_COUNT];
// Each set holds the digit pictures indexed by digit value, plus the percent sign at PERCENT_SIGN;
// the set is chosen by colour.
Surface* digit_sets[DIGIT_SET_COUNT][DIGIT_SET_SIZE];

struct ScreenState {
    const Surface* current_image = nullptr;
    const Surface* current_percent_sign = nullptr;
    const Surface* digit_slots[3] = {};  // hundreds, tens, ones
    int shift_flag = 0;
    int placement = CENTRE;
    bool print_redraws = false;
};
ScreenState screen;

// Guards the screen state, the drawing context and the flip.
pthread_mutex_t screen_lock = SYS_MUTEX_INITIALIZER;

// Holds screen_lock for one scope and releases it on every return path.
class ScreenLock {
public:
    ScreenLock() { sys_mutex_lock(&screen_lock); }
    ~ScreenLock() { sys_mutex_unlock(&screen_lock); }
    ScreenLock(const ScreenLock&) = delete;
    ScreenLock& operator=(const ScreenLock&) = delete;
};

// The whole screen from the state; screen_lock held.
void screen_redraw()
{
    const int W = display_width();
    const int H = display_height();
    draw_set_color(0, 0, 0, 255);
    draw_fill(0, 0, W, H);

    // A shift advances placement before drawing, so each shifted redraw moves the picture to the
    // next position.
    if (screen.shift_flag == 1) screen.placement = (screen.placement + 1) % 3;

    const Surface* image = screen.current_image;
    const int iw = surface_width(image);
    const int ih = surface_height(image);
    if (image != nullptr) {
        // Example: W 480, iw 400 gives x 40 when centred, 0 at the left edge, 80 at the right.
        int x = (W - iw) / 2;
        if (screen.placement == LEFT_EDGE) x = 0;
        if (screen.placement == RIGHT_EDGE) x = W - iw;
        draw_blit(image, 0, 0, iw, ih, x, (H - ih) / 2);
    }

    const Surface* ones = screen.digit_slots[ONES];
    const Surface* sign = screen.current_percent_sign;
    if (sign == nullptr || ones == nullptr) return;
    const int s = surface_width(ones);
    const int d = surface_height(ones);
    const int p = surface_width(sign);
    // Room for three digits and the sign, whatever the number of digits shown.
    const int block = 3 * s + p;
    // The digit block is centred on the screen, or on the picture when the picture is at an edge.
    // With W 480, iw 400, s 30 and p 40 (block 130), left is 175 centred, 135 at the left and 215
    // at the right.
    int left = (W - block) / 2;
    if (screen.placement == LEFT_EDGE) left = (iw - block) / 2;
    if (screen.placement == RIGHT_EDGE) left = W - (iw + block) / 2;
    // The digits sit directly below the vertically centred picture.
    const int top = (H + ih) / 2;
    draw_blit(sign, 0, 0, p, d, left + 3 * s, top);
    // Right-aligned against the sign: ones, tens, hundreds, up to the first empty slot.
    int x = left + 3 * s;
    for (int slot = ONES; slot >= HUNDREDS; --slot) {
        const Surface* digit = screen.digit_slots[slot];
        if (digit == nullptr) break;
        x -= s;
        draw_blit(digit, 0, 0, s, d, x, top);
    }
}

void redraw_and_flip()
{
    screen_redraw();
    display_flip();
}

}  // namespace

void ui_init()
{
    screen_cpu_init();
    display_open();
    // Printing redraws only on a display at least 10 wide and 18 high.
    screen.print_redraws = display_width() >= MIN_PRINT_WIDTH && display_height() >= MIN_PRINT_HEIGHT;

    auto load = [](const char* name, Surface*& entry) {
        const int code = load_image(name, &entry);
        if (code == HEADER_MISSING)
            fprintf(stderr, "I:Bitmap %s missing header\n", name);
        else if (code < 0)
            screen_print("E:Missing bitmap %s\n(Code %d)\n", name, code);
    };
    for (int i = 0; i < SCREEN_IMAGE_COUNT; ++i) load(SCREEN_IMAGE_NAMES[i], screen_images[i]);
    for (int set = 0; set < DIGIT_SET_COUNT; ++set)
        for (int i = 0; i < DIGIT_SET_SIZE; ++i) load(DIGIT_SET_NAMES[set][i], digit_sets[set][i]);
}

void screen_show_charging(int frame, int percent, int colour_set, int shift)
{
    ScreenLock held;
    screen.current_image = screen_images[frame];
    // Colour set codes other than 0 and 1, negative ones included, select set 2.
    Surface* const* set = digit_sets[colour_set == 0 ? 0 : colour_set == 1 ? 1 : 2];
    screen.current_percent_sign = set[PERCENT_SIGN];
    // Examples: 7 shows one digit, negative percentages show 0, and 57 shows 5 and 7.
    if (percent <= 9) {
        screen.digit_slots[HUNDREDS] = nullptr;
        screen.digit_slots[TENS] = nullptr;
        screen.digit_slots[ONES] = set[percent < 0 ? 0 : percent];
    } else if (percent >= 100) {
        // Anything above 100 shows as 100.
        screen.digit_slots[HUNDREDS] = set[1];
        screen.digit_slots[TENS] = set[0];
        screen.digit_slots[ONES] = set[0];
    } else {
        screen.digit_slots[HUNDREDS] = nullptr;
        screen.digit_slots[TENS] = set[percent / 10];
        screen.digit_slots[ONES] = set[percent % 10];
    }
    // shift_flag stays set until the next show call, so a print redraw in between advances
    // placement once more.
    screen.shift_flag = shift;
    redraw_and_flip();
}

void screen_show_image(int index, int shift)
{
    ScreenLock held;
    screen.shift_flag = shift;
    // Digits and sign from the last charging frame are kept and drawn with this image.
    screen.current_image = screen_images[index];
    redraw_and_flip();
}

void screen_print(const char* format, ...)
{
    char text[256];
    va_list args;
    va_start(args, format);
    // Text longer than 255 characters is cut off.
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    fputs(text, stdout);
    fflush(stdout);

    // The lock is taken only after the text is written; only the redraw needs it.
    ScreenLock held;
    if (screen.print_redraws) redraw_and_flip();
}

void ui_reset()
{
    ScreenLock held;
    for (Surface*& image : screen_images) {
        free(image);
        image = nullptr;
    }
    for (auto& set : digit_sets)
        for (Surface*& digit : set) {
            free(digit);
            digit = nullptr;
        }
    // Back to the defaults: no pictures, centre placement and no print redraws, until ui_init runs
    // again.
    screen = ScreenState{};
    display_reset();
}
