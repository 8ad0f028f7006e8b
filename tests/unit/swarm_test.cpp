// The swarm's own pieces: a seed means one scenario that the simulator's grammar takes, an
// expectation goes with what it rests on, and each checker rejects a run that breaks its
// invariant and holds off only where the world took away what it rests on.
#include <gtest/gtest.h>
#include <png.h>

#include <cstdlib>
#include <filesystem>

#include "swarm/checkers/registry.h"
#include "swarm/generator.h"
#include "swarm/kmsg_grammar.h"
#include "swarm/shrinker.h"

namespace swarm {
namespace {

TEST(SwarmGenerator, ASeedGivesOneScenarioAndOnePictureSetWhateverElseRan)
{
    for (Program program : {Program::Chargescreen, Program::Keywatch}) {
        const Case first = generate(17, program, Features{});
        generate(18, program, Features{true, true, true});
        const Case again = generate(17, program, Features{});
        EXPECT_EQ(first.scenario, again.scenario);
        ASSERT_EQ(first.pictures.size(), again.pictures.size());
        for (size_t i = 0; i < first.pictures.size(); ++i)
            EXPECT_EQ(encode_picture(first.pictures[i]), encode_picture(again.pictures[i])) << first.pictures[i].name;
        EXPECT_NE(first.scenario, generate(18, program, Features{}).scenario);
    }
}

TEST(SwarmGenerator, EveryLineIsOneTheSimulatorTakesAndTheSwarmModels)
{
    for (uint64_t seed = 1; seed <= 150; ++seed) {
        const Case c = generate(seed, program_for_seed(seed, ProgramChoice::Both), Features{true, true, true});
        Scenario scenario;
        std::string error;
        ASSERT_EQ(parse_scenario(c.scenario, scenario, error), 0) << "seed " << seed << ": " << error;
        const World world(scenario, Journal{});
        EXPECT_TRUE(world.unknown_commands.empty()) << "seed " << seed << ": " << world.unknown_commands[0];
        EXPECT_GT(c.switches, 0);
    }
}

// A run read back from a hand-made scenario and journal.
class SwarmCheckers : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/swarm-test-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    Verdict verdict(const char* checker, Program program, const std::string& scenario, const std::string& journal, int status = 0,
                    const std::string& err = "")
    {
        RunOutput out;
        out.status = status;
        out.journal = journal;
        out.err = err;
        const RunRecord run(program, dir_, scenario, out);
        const Checker* c = checker_named(checker);
        EXPECT_NE(c, nullptr) << checker;
        return c == nullptr ? Verdict{} : c->check(run);
    }

    std::string dir_;
};

#define EXPECT_VERDICT(expected, ...)                                 \
    do {                                                              \
        const Verdict verdict_ = verdict(__VA_ARGS__);                \
        EXPECT_EQ(verdict_.outcome, expected) << verdict_.explanation; \
    } while (0)

constexpr const char* END = "9.000 end time-limit\n9.000 open-fds /dev/__kmsg__\n";
constexpr Outcome HOLDS = Outcome::Holds, NOT_APPLY = Outcome::DoesNotApply, BROKEN = Outcome::Broken;

// --- chargescreen, replayed by the rules ------------------------------------------------------

const std::string B = "/sys/class/power_supply/battery/";

// A battery with the charger in, each attribute as its own line of the scenario.
std::string battery_scenario(const std::string& vol = "3800", const std::string& vol_now = "3800", const std::string& cmdline = "offmode_charging")
{
    std::string s = "cmdline \"" + cmdline + "\"\nfile /sys/power/wake_lock \"\"\nfile /sys/power/wake_unlock \"\"\n";
    for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
             {"batt_state", "1"}, {"status", "Charging"}, {"health", "Good"}, {"batt_id", "1"}, {"batt_vol", vol}, {"batt_vol_now", vol_now},
             {"batt_temp", "250"}, {"capacity", "50"}, {"charging_source", "1"}, {"charging_enabled", "1"}, {"kvo_extension", "0"}})
        s += "attr " + B + name + " " + value + "\n";
    return s + "attr /sys/class/leds/amber/brightness 0\n";
}

// The main thread up to its first update: the command line, read twice, and the driver's state.
const std::string STARTUP = "0.000 @0 open /proc/cmdline r\n0.000 @0 open /proc/cmdline r\n0.000 @0 open " + B +
                            "batt_state r\n0.000 @0 kmsg \"<3>OC: driver state =1\"\n"
                            "0.000 @0 kmsg \"<3>OC: driver state ready, get initial batt_status...\"\n";

const std::string BOUND = "0.000 @2 bind netlink:uevent family=16 pid=self groups=0xffffffff\n";

// What thread @T's update does at `ms` for that battery, the state moving `from` -> `to`
// (no line when they are the same), with a die-battery threshold read when `die`.
std::string update(int thread, const std::string& ms, const std::string& voltage, int from, int to, bool die = false)
{
    const std::string at = ms + " @" + std::to_string(thread) + " ";
    std::string j = at + "open /sys/power/wake_lock w\n" + at + "write /sys/power/wake_lock \"offmode_charging\"\n";
    for (const char* name : {"batt_state", "status", "health", "batt_id", "batt_vol", "batt_temp", "capacity", "charging_source",
                             "charging_enabled", "kvo_extension"})
        j += at + "open " + B + name + " r\n";
    j += at + "kmsg \"<3>OC: batt_status:ready=1,status=1,health=1,id=1,voltage=" + voltage +
         ",temperature=250,level=50,chg_src=1,chg_en=1,kvo_extension=0\"\n";
    if (die) j += at + "open " + B + "charging_source r\n" + at + "kmsg \"<3>OC: get_boot_up_voltage charging_source:1, vol_thres: 3500\"\n";
    if (from != to) {
        j += at + "kmsg \"<3>OC: ui_ctrl_status: " + std::to_string(from) + " -> " + std::to_string(to) + "\"\n" + at +
             "open /sys/class/leds/indicator/ModeRGB rw\n";
        const bool amber = to == CHARGING_CHARGING || to == CHARGING_DIE;
        j += at + "open /sys/class/leds/amber/brightness w\n" + at + "write /sys/class/leds/amber/brightness \"" + (amber ? "1" : "0") + "\"\n";
        for (const char* attr : {"amber/blink", "amber/off_timer", "green/brightness", "green/blink", "green/off_timer"})
            j += at + "open /sys/class/leds/" + attr + " w\n" + at + "kmsg \"<3>OC: Could not open '/sys/class/leds/" + attr + "'\"\n";
    }
    return j + at + "open /sys/power/wake_unlock w\n" + at + "write /sys/power/wake_unlock \"offmode_charging\"\n";
}

TEST_F(SwarmCheckers, AnUpdateDoesWhatItsAttributesGiveAndLetsGoTheWakeLock)
{
    const std::string journal = STARTUP + update(0, "0.000", "3800", -1, 2) + BOUND;
    EXPECT_VERDICT(HOLDS, "state_follows_the_battery", Program::Chargescreen, battery_scenario(), journal + END);
    // The batt_status line must tell what the files held.
    std::string misread = journal;
    misread.replace(misread.find("voltage=3800"), 12, "voltage=3700");
    EXPECT_VERDICT(BROKEN, "state_follows_the_battery", Program::Chargescreen, battery_scenario(), misread + END);
    std::string held = journal;
    held.erase(held.rfind("0.000 @0 open /sys/power/wake_unlock"));
    held += "2.000 @0 kmsg \"<3>OC: main loop starts\"\n";
    EXPECT_VERDICT(BROKEN, "wake_lock_is_let_go", Program::Chargescreen, battery_scenario(), held + END);
    // An update cut by the run's end at its moment is no departure.
    held.erase(held.rfind("2.000"));
    EXPECT_VERDICT(HOLDS, "wake_lock_is_let_go", Program::Chargescreen, battery_scenario(), held + "0.000 end poweroff\n");
    // A read that races a change of its file (the change set off by another thread) may
    // find either text: the run is not followed further.
    const std::string raced = "after kmsg 3 attr " + B + "capacity 70\n";
    std::string racing = journal;
    racing.insert(racing.find("0.000 @0 open " + B + "charging_source"), "0.000 @1 kmsg \"<3>OC: uevent_thread_routine starts.\"\n");
    EXPECT_VERDICT(NOT_APPLY, "state_follows_the_battery", Program::Chargescreen, battery_scenario() + raced, racing + END);
}

TEST_F(SwarmCheckers, AnUpdateNoUeventAskedForKeepsABootTheDieGateAllowed)
{
    // The LED-update thread allows boot at 3600 mV "now"; the catch-up after the socket's
    // bind reads 3300 mV in "batt_vol" and must not take it back: only a battery uevent's
    // update reads the gate afresh.
    const std::string scenario = battery_scenario("3300", "3600", "offmode_charging die_battery");
    const std::string first = STARTUP + update(0, "0.000", "3300", -1, CHARGING_DIE, true);
    const std::string led = "0.000 @3 kmsg \"<3>OC: ledupdate_thread_routine starts.ui_ctrl_status=3\"\n0.000 @3 open " + B +
                            "batt_vol_now r\n0.000 @3 open " + B + "batt_vol_now r\n0.000 @3 open " + B +
                            "charging_source r\n0.000 @3 kmsg \"<3>OC: get_boot_up_voltage charging_source:1, vol_thres: 3500\"\n"
                            "0.000 @3 kmsg \"<3>OC: change led status to charging from die\"\n0.000 @3 open /sys/class/leds/indicator/ModeRGB rw\n"
                            "0.000 @3 open /sys/class/leds/amber/brightness w\n0.000 @3 write /sys/class/leds/amber/brightness \"1\"\n";
    std::string pass = led;
    for (const char* attr : {"amber/blink", "amber/off_timer", "green/brightness", "green/blink", "green/off_timer"})
        pass += std::string("0.000 @3 open /sys/class/leds/") + attr + " w\n0.000 @3 kmsg \"<3>OC: Could not open '/sys/class/leds/" + attr + "'\"\n";
    pass += "0.000 @3 kmsg \"<3>OC: leave led update loop, allow bootup=1, ui_ctrl_status=2\"\n";
    const std::string taken_back = update(2, "0.000", "3300", CHARGING_CHARGING, CHARGING_DIE, true);
    EXPECT_VERDICT(BROKEN, "state_follows_the_battery", Program::Chargescreen, scenario, first + pass + taken_back + END);
    EXPECT_VERDICT(HOLDS, "state_follows_the_battery", Program::Chargescreen, scenario,
                      first + pass + BOUND + update(2, "0.000", "3300", CHARGING_CHARGING, CHARGING_CHARGING, true) + END);
    // After a battery uevent the update may be the uevent's own.
    const std::string sent = "0.000 uevent \"change@/devices/platform/battery/power_supply/battery\\x00\"\n";
    EXPECT_VERDICT(HOLDS, "state_follows_the_battery", Program::Chargescreen, scenario, first + pass + sent + BOUND + taken_back + END);
}

TEST_F(SwarmCheckers, EveryBatteryUeventIsReadAtOnceUnlessNoSocketOrItsPollsKeepFailing)
{
    const std::string start = STARTUP + update(0, "0.000", "3800", -1, 2) +
                              "0.000 @2 bind netlink:uevent family=16 pid=self groups=0xffffffff\n" + update(2, "0.000", "3800", 2, 2);
    const std::string sent = "4.000 uevent \"change@/devices/platform/battery/power_supply/battery\\x00\"\n";
    EXPECT_VERDICT(HOLDS, "state_follows_the_battery", Program::Chargescreen, battery_scenario(), start + sent + update(2, "4.000", "3800", 2, 2) + END);
    EXPECT_VERDICT(BROKEN, "state_follows_the_battery", Program::Chargescreen, battery_scenario(), start + sent + update(2, "5.000", "3800", 2, 2) + END);
    // One failed poll is tried again at once; polls failing in a row may be a second apart.
    const std::string once = "4.000 @2 fault poll netlink:uevent ENOMEM\n";
    EXPECT_VERDICT(BROKEN, "state_follows_the_battery", Program::Chargescreen, battery_scenario(), start + sent + once + update(2, "5.000", "3800", 2, 2) + END);
    EXPECT_VERDICT(HOLDS, "state_follows_the_battery", Program::Chargescreen, battery_scenario(), start + sent + once + once + update(2, "5.000", "3800", 2, 2) + END);
    // A socket the kernel would not bind hears nothing.
    std::string unbound = start.substr(0, start.find("0.000 @2 bind")) + "0.000 @2 fault bind netlink:uevent EADDRINUSE\n";
    EXPECT_VERDICT(HOLDS, "state_follows_the_battery", Program::Chargescreen, battery_scenario(), unbound + sent + END);
    // It ends the uevent thread, which says so rather than go on.
    EXPECT_VERDICT(HOLDS, "state_follows_the_battery", Program::Chargescreen, battery_scenario(),
                   unbound + "0.000 @2 kmsg \"<3>OC: uevent_init failed.\"\n" + sent + END);
    EXPECT_VERDICT(BROKEN, "state_follows_the_battery", Program::Chargescreen, battery_scenario(), unbound + update(2, "0.000", "3800", 2, 2) + sent + END);
}

TEST_F(SwarmCheckers, ARemovalIsPoweredOffWhenTheProgramCanKnowIt)
{
    const std::string scenario = "# expect r: poweroff\n" + battery_scenario() + "at 4 attr " + B + "charging_source 0 # r\n";
    const std::string start = STARTUP + update(0, "0.000", "3800", -1, 2) +
                              "0.000 @2 bind netlink:uevent family=16 pid=self groups=0xffffffff\n";
    EXPECT_VERDICT(BROKEN, "charger_removal_powers_off", Program::Chargescreen, scenario, start + "4.000 @0 kmsg \"<3>OC: main loop starts\"\n" + END);
    // The run ended before the removal could be seen; faults made the reads fail.
    EXPECT_VERDICT(NOT_APPLY, "charger_removal_powers_off", Program::Chargescreen, scenario, start + "4.000 end restart oem-33\n");
    EXPECT_VERDICT(NOT_APPLY, "charger_removal_powers_off", Program::Chargescreen, scenario,
                      start + "4.000 @2 fault read " + B + "status EIO\n" + END);
    // An attribute read before charging_source gives nothing: the update stops there.
    EXPECT_VERDICT(NOT_APPLY, "charger_removal_powers_off", Program::Chargescreen, scenario + "at 3 remove " + B + "health\n",
                      start + "4.000 @0 kmsg \"<3>OC: main loop starts\"\n" + END);
    // Without the uevent thread's socket nothing after the first update is heard.
    std::string no_socket = start.substr(0, start.find("0.000 @2 bind")) + "0.000 @0 fault thread_create EAGAIN\n";
    EXPECT_VERDICT(NOT_APPLY, "charger_removal_powers_off", Program::Chargescreen, scenario, no_socket + "4.000 @0 kmsg \"<3>OC: main loop starts\"\n" + END);
}

TEST_F(SwarmCheckers, TheLedsShowTheStateWithTheWritesOfItsSetting)
{
    const std::string journal = STARTUP + update(0, "0.000", "3800", -1, 2);
    EXPECT_VERDICT(HOLDS, "led_writes_follow_state", Program::Chargescreen, battery_scenario(), journal + END);
    std::string blinking = journal;
    blinking.replace(blinking.find("brightness \"1\""), 14, "brightness \"0\"");
    EXPECT_VERDICT(BROKEN, "led_writes_follow_state", Program::Chargescreen, battery_scenario(), blinking + END);
    // A short write of the kernel's takes part of the text.
    std::string cut = journal;
    const std::string whole = "0.000 @0 write /sys/class/leds/amber/brightness \"1\"\n";
    cut.replace(cut.find(whole), whole.size(),
                "0.000 @0 fault write /sys/class/leds/amber/brightness short 0\n0.000 @0 write /sys/class/leds/amber/brightness \"\"\n");
    EXPECT_VERDICT(HOLDS, "led_writes_follow_state", Program::Chargescreen, battery_scenario(), cut + END);
}

// --- keywatch ----------------------------------------------------------------------------------

const std::string KEY_SCENARIO = "cmdline \"androidboot.mode=offmode_charging\"\nmkdir /dev/input\nnode /dev/input/event0 c 13 64\n";
const std::string WATCH = "0.000 @0 open /proc/cmdline r\n0.000 @0 inotify_init\n0.000 @0 inotify_add_watch /dev/input 0x300\n"
                          "0.000 @0 opendir /dev/input\n0.000 @0 open /dev/input/event0 rw\n";

TEST_F(SwarmCheckers, TheKeyRestartsWhenItsGeneratorSaysAndNeverOtherwise)
{
    const std::string release = "# expect k: restart 2.100 2.100 /dev/input/event0 2.100 release\n" + KEY_SCENARIO;
    const std::string restart = "2.100 @0 restart \"oem-88\"\n2.100 end restart oem-88\n";
    EXPECT_VERDICT(HOLDS, "power_key_restarts_as_configured", Program::Keywatch, release, WATCH + restart);
    EXPECT_VERDICT(BROKEN, "power_key_restarts_as_configured", Program::Keywatch, release, WATCH + END);
    // One failed read of the device delays nothing (the event stays queued)...
    const std::string failed = "2.100 @0 fault read /dev/input/event0 EIO\n";
    EXPECT_VERDICT(BROKEN, "power_key_restarts_as_configured", Program::Keywatch, release, WATCH + failed + "3.100 @0 restart \"oem-88\"\n3.100 end restart oem-88\n");
    // ... reads failing in a row are tried a second apart.
    EXPECT_VERDICT(HOLDS, "power_key_restarts_as_configured", Program::Keywatch, release, WATCH + failed + failed + "3.100 @0 restart \"oem-88\"\n3.100 end restart oem-88\n");
    // A rest of the polls that brings the reads' failures in a row within reach adds theirs.
    const std::string polls_then_reads = "2.000 @0 fault poll ENOMEM\n2.000 @0 fault poll ENOMEM\n3.000 @0 fault read /dev/input/event0 EIO\n3.000 @0 fault read /dev/input/event0 EIO\n";
    EXPECT_VERDICT(HOLDS, "power_key_restarts_as_configured", Program::Keywatch, release, WATCH + polls_then_reads + "4.000 @0 restart \"oem-88\"\n4.000 end restart oem-88\n");
    // Reads stay in a row until one succeeds, however long the polls' rests kept them apart.
    const std::string reads_polls_read = failed + failed + "2.200 @0 fault poll ENOMEM\n2.200 @0 fault poll ENOMEM\n3.200 @0 fault poll ENOMEM\n4.200 @0 fault read /dev/input/event0 EIO\n";
    EXPECT_VERDICT(HOLDS, "power_key_restarts_as_configured", Program::Keywatch, release, WATCH + reads_polls_read + "5.200 @0 restart \"oem-88\"\n5.200 end restart oem-88\n");
    // A device revoked (a read says ENODEV) loses what it held; the run may end first.
    EXPECT_VERDICT(NOT_APPLY, "power_key_restarts_as_configured", Program::Keywatch, release, WATCH + "2.100 @0 fault read /dev/input/event0 ENODEV\n" + END);
    // ... and one revoked before the gesture stays let go of, until it is opened again.
    const std::string revoked = WATCH + "1.000 @0 fault read /dev/input/event0 ENODEV\n";
    EXPECT_VERDICT(NOT_APPLY, "power_key_restarts_as_configured", Program::Keywatch, release, revoked + END);
    EXPECT_VERDICT(BROKEN, "power_key_restarts_as_configured", Program::Keywatch, release, revoked + "1.500 @0 open /dev/input/event0 rw\n" + END);
    EXPECT_VERDICT(NOT_APPLY, "power_key_restarts_as_configured", Program::Keywatch, release, WATCH + "2.050 end time-limit\n");
    // Polls that kept failing until the device was unplugged: its queue went with it.
    const std::string polls = "2.000 @0 fault poll EINVAL\n2.100 @0 fault poll EINVAL\n3.000 @0 fault poll EINVAL\n";
    EXPECT_VERDICT(NOT_APPLY, "power_key_restarts_as_configured", Program::Keywatch, release, WATCH + polls + "3.500 input-hangup /dev/input/event0\n" + END);
    EXPECT_VERDICT(NOT_APPLY, "power_key_restarts_as_configured", Program::Keywatch, release, WATCH + polls + "3.500 remove /dev/input/event0\n" + END);
    // Recovery mode sleeps a minute at a time; a failed read of the directory watch is
    // the only one reported.
    const std::string recovery = "# expect k: none recovery\ncmdline \"androidboot.mode=recovery\"\n";
    EXPECT_VERDICT(HOLDS, "power_key_restarts_as_configured", Program::Keywatch, recovery, "0.000 @0 open /proc/cmdline r\n0.000 @0 sleep 60\n" + std::string(END));
    EXPECT_VERDICT(BROKEN, "power_key_restarts_as_configured", Program::Keywatch, recovery, "0.000 @0 open /proc/cmdline r\n0.000 @0 sleep 59\n" + std::string(END));
    EXPECT_VERDICT(BROKEN, "power_key_restarts_as_configured", Program::Keywatch, release, WATCH + restart, 0, "could not get event, Success\n");
    // An unlinked node's device stays: while the directory watch cannot be read the program may still read it.
    const std::string none_release = "# expect k: none release\n" + KEY_SCENARIO;
    const std::string unlinked = "1.000 input-unlink /dev/input/event0\n";
    EXPECT_VERDICT(BROKEN, "power_key_restarts_as_configured", Program::Keywatch, none_release, WATCH + unlinked + restart);
    EXPECT_VERDICT(NOT_APPLY, "power_key_restarts_as_configured", Program::Keywatch, none_release, WATCH + unlinked + "1.000 @0 fault read inotify EIO\n" + restart);
    EXPECT_VERDICT(BROKEN, "power_key_restarts_as_configured", Program::Keywatch, release, WATCH + polls + END);
    // A device the program could not open gives it nothing.
    std::string unopened = WATCH + "0.000 @0 fault ioctl /dev/input/event0 EIO\n";
    EXPECT_VERDICT(NOT_APPLY, "power_key_restarts_as_configured", Program::Keywatch, release, unopened + END);
    // Without the directory watch nothing can be watched: a restart at once.
    const std::string unwatched = "0.000 @0 open /proc/cmdline r\n0.000 @0 inotify_init\n0.000 @0 fault inotify_init EMFILE\n";
    EXPECT_VERDICT(HOLDS, "power_key_restarts_as_configured", Program::Keywatch, release, unwatched + "0.000 @0 restart \"oem-88\"\n");
    EXPECT_VERDICT(BROKEN, "power_key_restarts_as_configured", Program::Keywatch, release, unwatched + END);
    // The battery gate reads the driver's state once a second.
    const std::string gate = "0.000 @0 open " + B + "batt_state r\n2.000 @0 open " + B + "batt_state r\n";
    EXPECT_VERDICT(BROKEN, "power_key_restarts_as_configured", Program::Keywatch, release, gate + WATCH + restart);
    // Files the mode comes from that a fault made unreadable: another mode may hold.
    EXPECT_VERDICT(NOT_APPLY, "power_key_restarts_as_configured", Program::Keywatch, release, "0.000 @0 fault read /proc/cmdline EIO\n" + WATCH + END);
}

TEST_F(SwarmCheckers, ALongPressRestartsWithinTheWaitsThatTimeIt)
{
    const std::string hold = "# expect k: restart 3.000 3.000 /dev/input/event0 2.000 long\n# expect k: hold 1000\n" + KEY_SCENARIO + "attr /proc/powerkey_debounce_ms 1000\n";
    auto press = [](const char* down, const char* up) {
        return std::string(down) + " input /dev/input/event0 1 116 1\n" + up + " input /dev/input/event0 1 116 0\n";
    };
    auto at = [](const char* ms) { return std::string(ms) + " @0 restart \"oem-88\"\n" + ms + " end restart oem-88\n"; };
    EXPECT_VERDICT(HOLDS, "power_key_restarts_as_configured", Program::Keywatch, hold, WATCH + at("3.000"));
    EXPECT_VERDICT(BROKEN, "power_key_restarts_as_configured", Program::Keywatch, hold, WATCH + at("2.900"));
    EXPECT_VERDICT(BROKEN, "power_key_restarts_as_configured", Program::Keywatch, hold, WATCH + at("3.400"));
    // A failed poll returns at once and the 500 ms waits start again from it: the complete
    // hold is seen by the next wake-up, within 500 ms.
    EXPECT_VERDICT(HOLDS, "power_key_restarts_as_configured", Program::Keywatch, hold, WATCH + "2.100 @0 fault poll EINTR\n" + at("3.450"));
    EXPECT_VERDICT(BROKEN, "power_key_restarts_as_configured", Program::Keywatch, hold, WATCH + "2.100 @0 fault poll EINTR\n" + at("3.600"));
    // A clock that cannot be read leaves the hold unknown.
    EXPECT_VERDICT(NOT_APPLY, "power_key_restarts_as_configured", Program::Keywatch, hold, WATCH + "2.500 @0 fault clock_gettime EINVAL\n" + at("2.500"));
    EXPECT_VERDICT(NOT_APPLY, "power_key_restarts_as_configured", Program::Keywatch, hold, WATCH + "1.500 @0 fault clock_gettime EINVAL\n" + at("1.600"));
    // Reads that keep failing read a press late, and the hold is timed from then: the
    // restart comes that much later, or never when the release comes first.
    const std::string failing = "2.000 @0 fault read /dev/input/event0 EIO\n2.000 @0 fault read /dev/input/event0 EIO\n";
    EXPECT_VERDICT(NOT_APPLY, "power_key_restarts_as_configured", Program::Keywatch, hold, WATCH + press("2.000", "2.500") + failing + END);
    EXPECT_VERDICT(HOLDS, "power_key_restarts_as_configured", Program::Keywatch, hold, WATCH + press("2.000", "5.000") + failing + at("4.000"));
    EXPECT_VERDICT(BROKEN, "power_key_restarts_as_configured", Program::Keywatch, hold, WATCH + press("2.000", "5.000") + failing + END);
    // A release read late lengthens the hold of a short press, up to the moment it is read.
    const std::string none = "# expect k: none long\n# expect k: hold 1000\n" + KEY_SCENARIO + "attr /proc/powerkey_debounce_ms 1000\n";
    const std::string late_release = press("1.000", "1.900") + "1.900 @0 fault read /dev/input/event0 EIO\n1.900 @0 fault read /dev/input/event0 EIO\n";
    EXPECT_VERDICT(BROKEN, "power_key_restarts_as_configured", Program::Keywatch, none, WATCH + at("2.300"));
    EXPECT_VERDICT(NOT_APPLY, "power_key_restarts_as_configured", Program::Keywatch, none, WATCH + late_release + at("2.300"));
    EXPECT_VERDICT(BROKEN, "power_key_restarts_as_configured", Program::Keywatch, none, WATCH + late_release + at("3.300"));
    EXPECT_VERDICT(BROKEN, "power_key_restarts_as_configured", Program::Keywatch, none,
                      WATCH + press("1.000", "1.900") + "1.900 @0 fault read /dev/input/event0 EIO\n" + at("2.300"));
    // So do polls that keep failing: the release waits behind their rest.
    EXPECT_VERDICT(NOT_APPLY, "power_key_restarts_as_configured", Program::Keywatch, none,
                   WATCH + press("1.500", "2.000") + "2.000 @0 fault poll ENOMEM\n2.000 @0 fault poll ENOMEM\n" + at("3.000"));
    // A release lost with a device that went while the polls failed: the hold never ends.
    EXPECT_VERDICT(NOT_APPLY, "power_key_restarts_as_configured", Program::Keywatch, none,
                   WATCH + press("1.000", "1.900") + "1.900 @0 fault poll ENOMEM\n1.900 @0 fault poll ENOMEM\n2.500 input-hangup /dev/input/event0\n" + at("4.000"));
}

// --- the rest --------------------------------------------------------------------------------

TEST_F(SwarmCheckers, ABusyLoopAndARunWithNoThreadLeftAreNoProperEnds)
{
    EXPECT_TRUE(verdict("ran_to_a_proper_end", Program::Keywatch, "", "3.000 end busy-loop\n", 3).broken());
    EXPECT_TRUE(verdict("ran_to_a_proper_end", Program::Chargescreen, "", "3.000 end idle\n").broken());
    EXPECT_TRUE(verdict("ran_to_a_proper_end", Program::Chargescreen, "", "3.000 end restart oem-88\n").broken());
    EXPECT_FALSE(verdict("ran_to_a_proper_end", Program::Chargescreen, "", END).broken());
    EXPECT_TRUE(verdict("scenario_is_accepted", Program::Chargescreen, "", "1.000 scenario-error line 3: no\n").broken());
}

TEST_F(SwarmCheckers, TheMainLoopSuspendsOnceEightySecondsInAndOnlyWithoutTheAnimation)
{
    const std::string idle = battery_scenario() + "attr /sys/power/state mem\n";
    const std::string loop = STARTUP + "0.000 @0 open /sys/power/wake_unlock w\n0.000 @0 kmsg \"<3>OC: main loop starts\"\n";
    auto suspend = [](const char* ms, const char* later) {
        return std::string(ms) + " @0 kmsg \"<3>OC: suspend_device\"\n" + ms + " @0 open /sys/power/state r\n" + ms + " @0 open /sys/power/state w\n" + ms +
               " @0 write /sys/power/state \"on\"\n" + later + " @0 open /sys/power/state w\n" + later + " @0 write /sys/power/state \"mem\"\n";
    };
    const std::string end = "99.000 end time-limit\n";
    EXPECT_VERDICT(HOLDS, "main_loop_paces_the_phone", Program::Chargescreen, idle, loop + suspend("80.000", "81.000") + end);
    EXPECT_VERDICT(BROKEN, "main_loop_paces_the_phone", Program::Chargescreen, idle, loop + suspend("80.000", "82.000") + end);
    EXPECT_VERDICT(BROKEN, "main_loop_paces_the_phone", Program::Chargescreen, idle, loop + suspend("88.000", "89.000") + end);
    EXPECT_VERDICT(BROKEN, "main_loop_paces_the_phone", Program::Chargescreen, battery_scenario("3800", "3800", "offmode_charging enable_zcharge=1"),
                   loop + suspend("80.000", "81.000") + end);
    EXPECT_VERDICT(HOLDS, "main_loop_paces_the_phone", Program::Chargescreen, idle, loop + "70.000 end poweroff\n");
}

TEST_F(SwarmCheckers, TheProgramLogsItsOwnLinesUnlessItsNodeIsTaken)
{
    const std::string good = "0.000 kmsg \"<3>OC: ui_ctrl_status: -1 -> 2\"\n";
    EXPECT_VERDICT(HOLDS, "kernel_log_lines_are_the_programs_own", Program::Chargescreen, "", good + END);
    EXPECT_VERDICT(BROKEN, "kernel_log_lines_are_the_programs_own", Program::Keywatch, "", good + END);
    EXPECT_VERDICT(BROKEN, "kernel_log_lines_are_the_programs_own", Program::Chargescreen, "", "0.000 kmsg \"<3>OC: ui_ctrl_status: -1 -> 2x\"\n" + std::string(END));
    const std::string silent = "0.000 mknod /dev/__kmsg__ c 1 11\n" + std::string(END);
    EXPECT_VERDICT(BROKEN, "kernel_log_lines_are_the_programs_own", Program::Chargescreen, "", silent);
    EXPECT_VERDICT(HOLDS, "kernel_log_lines_are_the_programs_own", Program::Chargescreen, "file /dev/__kmsg__ \"no\"\n", silent);
    EXPECT_VERDICT(BROKEN, "kernel_log_lines_are_the_programs_own", Program::Chargescreen, "node /dev/__kmsg__ c 1 3\n", "0.000 @0 open /dev/__kmsg__ w\n" + std::string(END));
    // keywatch says when its command line gives it nothing.
    const std::string started = "0.000 @0 kmsg \"<6>DK: start\\n\"\n0.000 @0 open /proc/cmdline r\n";
    EXPECT_VERDICT(BROKEN, "kernel_log_lines_are_the_programs_own", Program::Keywatch, "", started + END);
    EXPECT_VERDICT(HOLDS, "kernel_log_lines_are_the_programs_own", Program::Keywatch, "", started + "0.000 @0 kmsg \"<6>DK: ERROR: read cmdline failed!\"\n" + END);
    // ... and when its battery gate finds no voltage: a single digit is one.
    const std::string voltage = "0.000 @0 open " + B + "batt_vol r\n0.000 @0 kmsg \"<6>DK: ERROR: cannot read batt_vol\"\n";
    const std::string said = started + "0.000 @0 kmsg \"<6>DK: ERROR: read cmdline failed!\"\n" + voltage + END;
    EXPECT_VERDICT(BROKEN, "kernel_log_lines_are_the_programs_own", Program::Keywatch, "file " + B + "batt_vol \"5\\n\"\n", said);
    EXPECT_VERDICT(HOLDS, "kernel_log_lines_are_the_programs_own", Program::Keywatch, "file " + B + "batt_vol \"\\n\"\n", said);
    EXPECT_VERDICT(HOLDS, "kernel_log_lines_are_the_programs_own", Program::Chargescreen, "", "0.000 fault mknod /dev/__kmsg__ EPERM\n" + silent);
}

TEST_F(SwarmCheckers, APageShownOnceTheMemoryIsMappedIsBlackUntilTheMainLoop)
{
    std::filesystem::create_directories(dir_ + "/frames");
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = 4;
    image.height = 2;
    image.format = PNG_FORMAT_RGB;
    std::vector<uint8_t> rgb(24, 0);
    rgb[5] = 255;
    ASSERT_NE(png_image_write_to_file(&image, (dir_ + "/frames/frame-0001.png").c_str(), 0, rgb.data(), 0, nullptr), 0);
    const std::string page = "0.000 fb-page xres=4 yres=2 yres_virtual=2 yoffset=0 bpp=16 page=0\n0.000 frame frames/frame-0001.png\n";
    // What the boot left shows while the mode is set, before the memory is mapped.
    EXPECT_VERDICT(HOLDS, "frames_show_the_state", Program::Chargescreen, "framebuffer 4x2\nscreenshots frames\n", page + END);
    EXPECT_VERDICT(BROKEN, "frames_show_the_state", Program::Chargescreen, "framebuffer 4x2\nscreenshots frames\n", "0.000 fb-mmap 16 0\n" + page + END);
    // Once mapped, the panel is switched to page 0 and then to the other page each time.
    const std::string flip = "0.000 fb-page xres=4 yres=2 yres_virtual=4 yoffset=2 bpp=16 page=1\n";
    EXPECT_VERDICT(BROKEN, "frames_show_the_state", Program::Chargescreen, "framebuffer 4x2\n", "0.000 fb-mmap 16 0\n" + flip + END);
}

TEST_F(SwarmCheckers, OnlyTheProgramsLongLivedDescriptorsStayOpen)
{
    EXPECT_VERDICT(HOLDS, "descriptors_and_heap_stay_bounded", Program::Chargescreen, "", "9.000 open-fds /dev/__kmsg__ /dev/tty0 /dev/graphics/fb0 netlink:uevent\n");
    const std::string status = "9.000 open-fds /dev/__kmsg__ /sys/class/power_supply/battery/status\n";
    EXPECT_VERDICT(BROKEN, "descriptors_and_heap_stay_bounded", Program::Chargescreen, "", status);
    // A power-off ends the program wherever its other threads are.
    EXPECT_VERDICT(HOLDS, "descriptors_and_heap_stay_bounded", Program::Chargescreen, "", "9.000 end poweroff\n" + status);
    EXPECT_VERDICT(BROKEN, "descriptors_and_heap_stay_bounded", Program::Chargescreen, "until 90\n",
                      "1.000 resources heap=1000 fds=3\n30.000 resources heap=1000 fds=3\n60.000 resources heap=9000 fds=3\n90.000 resources heap=90000 fds=3\n");
    // A revoked device's descriptor goes, unless the polls that would report it failed.
    const std::string revoked = KEY_SCENARIO + "at 2 input-hangup /dev/input/event0\n";
    const std::string end = "2.000 input-hangup /dev/input/event0\n9.000 open-fds /dev/__kmsg__ inotify /dev/input/event0\n";
    EXPECT_VERDICT(BROKEN, "descriptors_and_heap_stay_bounded", Program::Keywatch, revoked, WATCH + end);
    EXPECT_VERDICT(HOLDS, "descriptors_and_heap_stay_bounded", Program::Keywatch, revoked, WATCH + "1.000 @0 fault poll ENOMEM\n" + end);
}

TEST_F(SwarmCheckers, TheAlarmArmedIsTheOneItsGeneratorChose)
{
    const std::string scenario = "# expect a: alarm 1500\nwallclock 1200\npartition mmcblk0p8 userdata\n"
                                 "partition-file userdata misc/offalarm \"1000,2000,\"\npartition-file userdata misc/offalarm_snooze \"1500\"\nalarm-device\n";
    const std::string journal = "0.000 open /proc/emmc r\n0.000 mount /dev/block/mmcblk0p8 /offalarm ext4 1\n0.000 open /dev/alarm rw\n";
    EXPECT_VERDICT(HOLDS, "offmode_alarm_is_armed_and_fires", Program::Chargescreen, scenario, journal + "0.000 alarm-set type=0 sec=1500 nsec=0\n" + END);
    EXPECT_VERDICT(BROKEN, "offmode_alarm_is_armed_and_fires", Program::Chargescreen, scenario, journal + "0.000 alarm-set type=0 sec=2000 nsec=0\n" + END);
    EXPECT_VERDICT(BROKEN, "offmode_alarm_is_armed_and_fires", Program::Chargescreen, scenario,
                      journal + "0.000 alarm-set type=0 sec=1500 nsec=0\n0.000 alarm-wait\n4.000 alarm-fire mask=0x1\n" + END);
    // A mount the kernel failed leaves the lists unknown.
    EXPECT_VERDICT(NOT_APPLY, "offmode_alarm_is_armed_and_fires", Program::Chargescreen, scenario, journal + "0.000 @1 fault mount /offalarm EIO\n" + END);
}

TEST(SwarmShrinker, AnExpectationGoesWithTheLinesItRestsOn)
{
    Case c;
    c.scenario = "# expect k: none release\ncmdline \"x\" # k\nattr /a 1\nuntil 9\n";
    // A probe that fails while the expectation is there, whatever else goes.
    const Probe probe = [](const Case& candidate, Verdict& verdict) {
        verdict = broken("x");
        return candidate.scenario.find("# expect") != std::string::npos;
    };
    const Shrunk shrunk = shrink(c, broken("x"), probe, 50);
    EXPECT_EQ(shrunk.c.scenario, "# expect k: none release\ncmdline \"x\" # k\nuntil 9\n");
}

TEST(SwarmKernelLog, TheGrammarIsTheProgramsFormatStrings)
{
    // Joined from adjacent literals in the source, and keywatch's as well.
    EXPECT_NE(format_of("<3>OC: batt_status:ready=1,status=1,health=1,id=1,voltage=3800,temperature=250,level=50,"
                        "chg_src=1,chg_en=1,kvo_extension=0"),
              nullptr);
    EXPECT_NE(format_of("<6>DK: PowerKey up! (held 1250 ms)"), nullptr);
    EXPECT_TRUE(matches_format("<3>OC: %s charging_source:%d, vol_thres: %d", "<3>OC: get_boot_up_voltage charging_source:-2, vol_thres: 3500"));
    EXPECT_FALSE(matches_format("a %d b", "a 12x b"));
    EXPECT_FALSE(matches_format("a %d", "a "));
    EXPECT_TRUE(matches_format("<3>OC: emmc path:%s\n", "<3>OC: emmc pa", true));
    EXPECT_EQ(format_of("<3>OC: something else"), nullptr);
}

}  // namespace
}  // namespace swarm
