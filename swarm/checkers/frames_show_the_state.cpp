// Every page the panel shows after start-up is, pixel for pixel, the one the main loop
// draws for a display state and battery level in force since the page before (as the
// charger model gives them), and once the memory is mapped every page before the main
// loop is black. At its set-up the panel is blanked and woken once and switched to page 0,
// and each switch after that asks for the other page. Once it draws, the main loop shows a
// page at least every five seconds, and with the display set up and the animation asked
// for it does draw. The pages are compared with the swarm's reference drawing (pictures.h)
// of the case's pictures. What the main loop passes: charging (and any state but full and
// error): the next animation frame and the level in red, yellow or white digits; full:
// frame 4 and 100 in white; error: the error picture with the digits of the last charging
// frame.
#include <algorithm>
#include <set>
#include <tuple>

#include "swarm/checkers/charger_model.h"
#include "swarm/checkers/registry.h"
#include "swarm/generator.h"
#include "swarm/pictures.h"

namespace swarm {
namespace {

constexpr int FULL_FRAME = 4;
constexpr int ERROR_IMAGE = 10;
constexpr int64_t SHIFT_AFTER_MS = 299000;  // the main loop moves the picture after 300 s of passes

int colour_set(int level) { return level <= 8 ? 0 : level <= 20 ? 1 : 2; }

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

// Whether the display can work as the scenario set it up (the frames must then come): a
// panel that takes RGB565 and has memory for two pages, a console that goes into graphics
// mode, and no fault on either before the main loop.
bool display_should_work(const RunRecord& run, size_t main_start)
{
    const World::Framebuffer& fb = run.world.framebuffer;
    if (!fb.present || (fb.keeps_depth && fb.bpp != 16)) return false;
    const int64_t smem = fb.smem >= 0 ? fb.smem : int64_t{2} * fb.height * fb.line * fb.bpp / 8;
    return int64_t{2} * fb.height * fb.line * 2 <= smem && !fault_hit(run, {}, {"/dev/graphics/fb0", "/dev/tty0"}, 0, main_start);
}

}  // namespace

Verdict frames_show_the_state(const RunRecord& run)
{
    if (run.program != Program::Chargescreen) return does_not_apply("chargescreen only");
    const Journal& j = run.journal;
    const World& w = run.world;
    // A picture whose file a fault made unreadable fails to load: the screen lacks it.
    Pictures pictures(picture_names().size());
    if (!w.pictures_dir.empty())
        for (size_t i = 0; i < pictures.size(); ++i) {
            const std::string phone = "/res/offmode_charging_images/" + picture_names()[i] + ".png";
            RgbaImage image;
            if (!fault_hit(run, {"open", "read"}, {phone}) &&
                read_usable_picture(run.dir + "/" + w.pictures_dir + "/" + picture_names()[i] + ".png", image))
                pictures[i] = image;
        }

    const size_t unlock = find_entry(j, "open", "/sys/power/wake_unlock ");
    const size_t main_start = unlock == NONE ? j.size() : unlock + 1;
    const ChargerModel& model = charger_model(run);
    const bool known = model.unfollowed.empty() && model.departure.empty();
    std::set<Memory> memories = {Memory{}};
    size_t previous = main_start;
    int64_t last_flip_ms = main_start < j.size() ? j[main_start].ms : 0;
    int frame_number = 0;
    size_t flips = 0;
    bool mapped = false;
    for (size_t i = 0; i < j.size(); ++i) {
        const Entry& e = j[i];
        // A page switch the kernel failed shows no page, as one the driver refused.
        const bool flip = e.kind == "fb-page" || e.kind == "fb-put-failed" || e.kind == "fb-put-refused";
        if (e.kind == "frame") ++frame_number;
        if (e.kind == "fb-mmap") mapped = true;
        if (i < main_start) {
            // Once its memory is mapped, the pages are cleared before the panel shows one:
            // what the boot left there shows only while the mode is set.
            if (e.kind != "frame" || !mapped) continue;
            Page page;
            std::string error;
            if (read_screenshot(run.dir + "/" + e.text, page, error) != 0) return broken("unreadable screenshot: " + error);
            if (std::any_of(page.pixels.begin(), page.pixels.end(), [](uint16_t p) { return p != 0; }))
                return broken("frame " + std::to_string(frame_number) + " at " + at_time(e.ms) + ", before the main loop, is not black");
            continue;
        }
        if (!flip) continue;
        ++flips;
        if (e.ms - last_flip_ms > 5001) return broken("the main loop drew nothing from " + at_time(last_flip_ms) + " to " + at_time(e.ms));
        last_flip_ms = e.ms;
        if (!known) continue;

        // What was in force since the page before: the states and levels the main loop may have read.
        const std::vector<int> window_states = model.states_between(previous, i);
        const std::vector<int> level_choices = model.levels_between(previous, i);
        const Entry* shot = i + 1 < j.size() && j[i + 1].kind == "frame" ? &j[i + 1] : nullptr;
        Page page;
        std::string error;
        if (shot != nullptr && read_screenshot(run.dir + "/" + shot->text, page, error) != 0) return broken("unreadable screenshot: " + error);
        if (shot != nullptr && (page.width != w.framebuffer.line || page.height != w.framebuffer.height))
            return broken("the panel shows " + std::to_string(page.width) + "x" + std::to_string(page.height) +
                          " pixels, but the framebuffer's lines hold " + std::to_string(w.framebuffer.line) + "x" +
                          std::to_string(w.framebuffer.height));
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
                        if (expected_text.empty()) expected_text = describe_frame(o.image, o.digits, placement);
                        if (reference_frame(pictures, page.width, page.height, o.image, o.digits, placement) == page.pixels)
                            next.insert(after);
                    }
            }
        }
        if (next.empty()) {
            std::string states_text;
            for (int s : window_states) states_text += (states_text.empty() ? "" : ", ") + std::string(state_name(s));
            // The screenshot follows the page's flip: it is the next frame.
            return broken("frame " + std::to_string(frame_number + 1) + " at " + at_time(e.ms) +
                          " shows nothing the main loop may draw for " + states_text + " (such as " + expected_text + ")");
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
    // Once the memory is mapped, the panel is switched to page 0, and every switch after it
    // asks for the other page, whether or not the driver took the one before.
    int switches = 0;
    bool after_mapping = false;
    for (const Entry& e : j) {
        after_mapping = after_mapping || e.kind == "fb-mmap";
        if (!after_mapping || (e.kind != "fb-page" && e.kind != "fb-put-failed" && e.kind != "fb-put-refused")) continue;
        const std::string yoffset = "yoffset=" + std::to_string(switches % 2 * w.framebuffer.height) + " ";
        if (e.text.find(yoffset) == std::string::npos)
            return broken("page switch " + std::to_string(switches + 1) + " at " + at_time(e.ms) + " asks for " + e.text + ", not " + yoffset);
        ++switches;
    }
    // The panel is set up powered down and woken once: blank, then unblank, where it is blanked at all.
    std::vector<std::string> blanks;
    for (const Entry& e : j)
        if (e.kind == "fb-blank") blanks.push_back(e.text);
    if (!blanks.empty() && blanks != std::vector<std::string>{"4", "0"} && !fault_hit(run, {"ioctl"}, {"/dev/graphics/fb0"}))
        return broken("the panel was blanked and woken as " + std::to_string(blanks.size()) + " requests beginning " + blanks[0] + ", not 4 then 0");
    // With the display set up and the animation on, the main loop draws from its first pass.
    if (animation_asked(run) && display_should_work(run, main_start) && main_start < j.size() && flips == 0 && j.back().ms > j[main_start].ms + 6000)
        return broken("the display was set up, but the main loop showed no frame");
    if (flips > 0 && j.back().ms - last_flip_ms > 5001 && j.back().kind != "end")
        return broken("the main loop stopped drawing at " + at_time(last_flip_ms));
    if (!known) return holds("only the pages' timing: the display state is not known (" + model.unfollowed + model.departure + ")");
    return holds(std::to_string(flips) + " main-loop pages and " + std::to_string(frame_number) + " screenshots held");
}

}  // namespace swarm
