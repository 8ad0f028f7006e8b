// Every page the panel shows after start-up is, pixel for pixel, the one the main loop
// draws for a charging state and battery level in force since the page before, and every
// page before it is black; once it draws, the main loop shows a page at least every five
// seconds, and with the display set up and the animation asked for on the command line it
// does draw. The pages are compared with a reference drawing of the swarm's own, from the
// case's pictures.
//
// The reference draws as the charging screen's rules say: a black page; the picture
// centred, or at the left or right edge after a shift; under it the percentage in cells
// the size of the ones digit, right-aligned against the percent sign; source-over
// blending with the pictures' alpha on RGB565. What the main loop passes: charging
// (and any state but full and error): the next animation frame and the level in red,
// yellow or white digits; full: frame 4 and 100 in white; error: the error picture with
// the digits of the last charging frame.
#include <algorithm>
#include <climits>
#include <optional>
#include <set>
#include <tuple>

#include "swarm/checkers/readings.h"
#include "swarm/checkers/registry.h"
#include "swarm/generator.h"
#include "swarm/pictures.h"

namespace swarm {
namespace {

constexpr int CHARGING_ERROR = 0;
constexpr int CHARGING_FULL = 1;
constexpr int FULL_FRAME = 4;
constexpr int ERROR_IMAGE = 10;
constexpr int UNKNOWN = INT_MIN;
constexpr int64_t SHIFT_AFTER_MS = 299000;  // the main loop moves the picture after 300 s of passes

using Pictures = std::vector<std::optional<RgbaImage>>;  // in load order

const RgbaImage* screen_image(const Pictures& p, int index) { return p[static_cast<size_t>(index)] ? &*p[static_cast<size_t>(index)] : nullptr; }
const RgbaImage* digit_image(const Pictures& p, int set, int entry)
{
    const size_t i = 11 + 11 * static_cast<size_t>(set == 0 ? 0 : set == 1 ? 1 : 2) + static_cast<size_t>(entry);
    return p[i] ? &*p[i] : nullptr;
}

int colour_set(int level) { return level <= 8 ? 0 : level <= 20 ? 1 : 2; }

struct Digits {
    bool shown = false;  // false until the first charging frame
    int percent = 0;
    int set = 0;
    bool operator<(const Digits& o) const { return std::tie(shown, percent, set) < std::tie(o.shown, o.percent, o.set); }
};

// What the screen remembers between frames.
struct Memory {
    int placement = 0;
    int next_frame = 0;  // -1: unknown
    Digits digits;
    int64_t since_shift_ms = 0;
    bool operator<(const Memory& o) const
    {
        return std::tie(placement, next_frame, digits, since_shift_ms) < std::tie(o.placement, o.next_frame, o.digits, o.since_shift_ms);
    }
};

struct Canvas {
    int width;
    int height;
    std::vector<uint16_t> pixels;

    void blit(const RgbaImage* src, int w, int h, int dx, int dy)
    {
        if (src == nullptr) return;
        for (int y = 0; y < std::min(h, src->height); ++y) {
            const int ty = dy + y;
            if (ty < 0 || ty >= height) continue;
            for (int x = 0; x < std::min(w, src->width); ++x) {
                const int tx = dx + x;
                if (tx < 0 || tx >= width) continue;
                const uint8_t* s = &src->pixels[(static_cast<size_t>(y) * src->width + x) * 4];
                uint16_t& d = pixels[static_cast<size_t>(ty) * width + tx];
                const int f = s[3] + (s[3] >> 7);
                auto mix = [f](int target, int source) { return (target * (256 - f) + source * f) >> 8; };
                const int r = mix(d >> 11, s[0] >> 3);
                const int g = mix((d >> 5) & 0x3f, s[1] >> 2);
                const int b = mix(d & 0x1f, s[2] >> 3);
                d = static_cast<uint16_t>(r << 11 | g << 5 | b);
            }
        }
    }
};

std::vector<uint16_t> reference_frame(const Pictures& pictures, int width, int height, int image, const Digits& digits, int placement)
{
    Canvas c{width, height, std::vector<uint16_t>(static_cast<size_t>(width) * height, 0)};
    const RgbaImage* picture = screen_image(pictures, image);
    const int iw = picture ? picture->width : 0;
    const int ih = picture ? picture->height : 0;
    if (picture != nullptr) {
        const int x = placement == 0 ? (width - iw) / 2 : placement == 1 ? 0 : width - iw;
        c.blit(picture, iw, ih, x, (height - ih) / 2);
    }
    if (!digits.shown) return c.pixels;
    const RgbaImage* slots[3] = {nullptr, nullptr, nullptr};  // hundreds, tens, ones
    const int p = digits.percent;
    if (p <= 9) {
        slots[2] = digit_image(pictures, digits.set, p < 0 ? 0 : p);
    } else if (p >= 100) {
        slots[0] = digit_image(pictures, digits.set, 1);
        slots[1] = digit_image(pictures, digits.set, 0);
        slots[2] = digit_image(pictures, digits.set, 0);
    } else {
        slots[1] = digit_image(pictures, digits.set, p / 10);
        slots[2] = digit_image(pictures, digits.set, p % 10);
    }
    const RgbaImage* sign = digit_image(pictures, digits.set, 10);
    if (sign == nullptr || slots[2] == nullptr) return c.pixels;
    const int s = slots[2]->width;
    const int d = slots[2]->height;
    const int block = 3 * s + sign->width;
    const int left = placement == 0 ? (width - block) / 2 : placement == 1 ? (iw - block) / 2 : width - (iw + block) / 2;
    const int top = (height + ih) / 2;
    c.blit(sign, sign->width, d, left + 3 * s, top);
    int x = left + 3 * s;
    for (int slot = 2; slot >= 0 && slots[slot] != nullptr; --slot) {
        x -= s;
        c.blit(slots[slot], s, d, x, top);
    }
    return c.pixels;
}

std::string describe(int image, const Digits& digits, int placement)
{
    std::string text = picture_names()[static_cast<size_t>(image)];
    if (digits.shown) text += " with " + std::to_string(digits.percent) + " % in " + (digits.set == 0 ? "red" : digits.set == 1 ? "yellow" : "white");
    if (placement != 0) text += placement == 1 ? " at the left edge" : " at the right edge";
    return text;
}

// Whether the display can work as the scenario set it up (the frames must then come).
bool display_should_work(const World& w)
{
    const World::Framebuffer& fb = w.framebuffer;
    if (!fb.present || w.console_graphics_fails || (fb.keeps_depth && fb.bpp != 16)) return false;
    for (const auto& [at, step] : fb.failures)
        if (at == 0 && step != "blank") return false;
    const int64_t smem = fb.smem >= 0 ? fb.smem : int64_t{2} * fb.height * fb.line * fb.bpp / 8;
    if (int64_t{2} * fb.height * fb.line * 2 > smem) return false;
    for (const char* path : {"/dev/graphics/fb0", "/dev/tty0"})
        if (w.ever_fails(path, "open") || w.ever_fails(path, "ioctl")) return false;
    return true;
}

}  // namespace

Verdict frames_show_the_state(const RunRecord& run)
{
    if (run.program != Program::Chargescreen) return not_applicable("chargescreen only");
    const Journal& j = run.journal;
    const World& w = run.world;
    if (fault_hit(run, {}, {"/dev/graphics/fb0", "/dev/tty0", "/res/"}) || fault_hit(run, {"mmap"}, {}))
        return not_applicable("faults hit the display or the pictures");

    Pictures pictures(picture_names().size());
    if (!w.pictures_dir.empty())
        for (size_t i = 0; i < pictures.size(); ++i) {
            const std::string phone = "/res/offmode_charging_images/" + picture_names()[i] + ".png";
            if (w.ever_fails(phone, "open") || w.ever_fails(phone, "read")) continue;
            RgbaImage image;
            if (read_usable_picture(run.dir + "/" + w.pictures_dir + "/" + picture_names()[i] + ".png", image))
                pictures[i] = image;
        }

    const size_t main_start = first_update_end(j);
    const StateTrace states = state_trace(j);
    const std::vector<std::pair<size_t, int>> levels = level_trace(run);
    const bool silenced = kernel_log_silenced(run);
    std::set<Memory> memories = {Memory{}};
    size_t previous = main_start;
    int64_t last_flip_ms = main_start < j.size() ? j[main_start].ms : 0;
    int frame_number = 0;
    size_t flips = 0;
    for (size_t i = 0; i < j.size(); ++i) {
        const Entry& e = j[i];
        const bool flip = e.kind == "fb-page" || e.kind == "fb-put-failed" || e.kind == "fb-put-refused";
        if (e.kind == "frame") ++frame_number;
        if (i < main_start) {
            if (e.kind != "frame") continue;
            Page page;
            std::string error;
            if (read_screenshot(run.dir + "/" + e.text, page, error) != 0) return Verdict{false, "unreadable screenshot: " + error};
            if (std::any_of(page.pixels.begin(), page.pixels.end(), [](uint16_t p) { return p != 0; }))
                return Verdict{false, "frame " + std::to_string(frame_number) + " at " + seconds_text(e.ms) + " s, before the main loop, is not black"};
            continue;
        }
        if (!flip) continue;
        ++flips;
        if (e.ms - last_flip_ms > 5001)
            return Verdict{false, "the main loop drew nothing from " + seconds_text(last_flip_ms) + " s to " + seconds_text(e.ms) + " s"};
        last_flip_ms = e.ms;
        if (silenced) continue;

        // What was in force since the page before: the states and levels the main loop may have read.
        std::set<int> window_states = {states.at(previous)};
        for (const auto& [at, state] : states.changes)
            if (at > previous && at <= i) window_states.insert(state);
        // The LED-update thread's loop sets the die state without a log line; the state
        // stays so until the next logged change.
        size_t logged = 0;
        for (const auto& [at, state] : states.changes)
            if (at <= previous) logged = at;
        if (states.loop_runs(logged, i)) window_states.insert(3);
        for (const StateTrace::Early& early : states.early)
            if (early.from <= i && early.to > previous) window_states.insert(early.state);
        std::set<int> window_levels;
        int level = 0;
        for (const auto& [at, value] : levels) {
            if (at <= previous) level = value;
            else if (at <= i) window_levels.insert(value);
        }
        window_levels.insert(level);
        std::set<int> level_choices;
        for (int l : window_levels) {
            if (l != UNKNOWN) level_choices.insert(l);
            else for (int v = -1; v <= 101; ++v) level_choices.insert(v);
        }

        const Entry* shot = i + 1 < j.size() && j[i + 1].kind == "frame" ? &j[i + 1] : nullptr;
        Page page;
        std::string error;
        if (shot != nullptr && read_screenshot(run.dir + "/" + shot->text, page, error) != 0)
            return Verdict{false, "unreadable screenshot: " + error};
        if (shot != nullptr && (page.width != w.framebuffer.line || page.height != w.framebuffer.height))
            return Verdict{false, "the panel shows " + std::to_string(page.width) + "x" + std::to_string(page.height) +
                                      " pixels, but the framebuffer's lines hold " + std::to_string(w.framebuffer.line) + "x" +
                                      std::to_string(w.framebuffer.height)};
        std::set<Memory> next;
        std::string expected_text;
        for (const Memory& m : memories) {
            std::vector<int> placements = {m.placement};
            if (e.ms - m.since_shift_ms >= SHIFT_AFTER_MS) placements.push_back((m.placement + 1) % 3);
            for (int state : window_states) {
                struct Option {
                    int image;
                    Digits digits;
                    int next_frame;
                };
                std::vector<Option> options;
                if (state == CHARGING_FULL) {
                    options.push_back({FULL_FRAME, Digits{true, 100, 2}, m.next_frame});
                } else if (state == CHARGING_ERROR) {
                    options.push_back({ERROR_IMAGE, m.digits, m.next_frame});
                } else {
                    for (int frame = 0; frame < 10; ++frame) {
                        if (m.next_frame >= 0 && frame != m.next_frame) continue;
                        for (int l : level_choices) options.push_back({frame, Digits{true, l, colour_set(l)}, (frame + 1) % 10});
                    }
                }
                for (const Option& o : options)
                    for (int placement : placements) {
                        Memory after{placement, o.next_frame, o.digits, placement == m.placement ? m.since_shift_ms : e.ms};
                        if (shot == nullptr) {  // the page switch failed: anything the rules allow may have been drawn
                            after.next_frame = state == CHARGING_FULL || state == CHARGING_ERROR ? m.next_frame : -1;
                            next.insert(after);
                            continue;
                        }
                        if (expected_text.empty()) expected_text = describe(o.image, o.digits, placement);
                        if (reference_frame(pictures, page.width, page.height, o.image, o.digits, placement) == page.pixels)
                            next.insert(after);
                    }
            }
        }
        if (next.empty()) {
            std::string states_text;
            for (int s : window_states) states_text += (states_text.empty() ? "" : ", ") + std::to_string(s);
            // The screenshot follows the page's flip: it is the next frame.
            return Verdict{false, "frame " + std::to_string(frame_number + 1) + " at " + seconds_text(e.ms) +
                                      " s shows nothing the main loop may draw for state " + states_text + " (such as " +
                                      expected_text + ")"};
        }
        // Many matches at once: what is not known stays open.
        if (next.size() > 64) {
            std::set<Memory> merged;
            for (Memory m : next) {
                m.next_frame = -1;
                merged.insert(m);
            }
            next = merged;
        }
        memories = next;
        previous = i;
    }
    // With the display set up and the animation on, the main loop draws from its first pass.
    const std::optional<std::string> first = [&]() -> std::optional<std::string> {
        for (size_t i = 0; i < j.size(); ++i)
            if (j[i].kind == "open" && j[i].text.rfind("/proc/cmdline ", 0) == 0) {
                for (size_t k = i + 1; k < j.size(); ++k)
                    if (j[k].kind == "open" && j[k].text.rfind("/proc/cmdline ", 0) == 0) return w.read_opened("/proc/cmdline", k, 2048);
                break;
            }
        return std::nullopt;
    }();
    const bool animation = first && (first->find("enable_zcharge=1") != std::string::npos || first->find("enable_zcharge=3") != std::string::npos);
    if (animation && display_should_work(w) && main_start < j.size() && flips == 0 && j.back().ms > j[main_start].ms + 6000)
        return Verdict{false, "the display was set up, but the main loop showed no frame"};
    if (flips > 0 && j.back().ms - last_flip_ms > 5001 && j.back().kind != "end")
        return Verdict{false, "the main loop stopped drawing at " + seconds_text(last_flip_ms) + " s"};
    if (silenced) return Verdict{true, "only the pages' timing: the kernel log is silenced"};
    return Verdict{true, std::to_string(flips) + " main-loop pages and " + std::to_string(frame_number) + " screenshots held"};
}

}  // namespace swarm
