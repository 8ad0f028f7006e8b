// The swarm's own pieces: a seed means one scenario, the fault rules keep to the syntax,
// and each checker rejects a run that breaks its invariant.
#include <gtest/gtest.h>
#include <png.h>

#include <cstdlib>
#include <filesystem>

#include "swarm/checkers/registry.h"
#include "swarm/generator.h"
#include "swarm/kmsg_grammar.h"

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

TEST(SwarmGenerator, EveryLineIsOneTheSwarmModelsAndEveryFaultLineKeepsToItsSyntax)
{
    for (uint64_t seed = 1; seed <= 150; ++seed) {
        const Case c = generate(seed, program_for_seed(seed, ProgramChoice::Both), Features{true, true, true});
        Scenario scenario;
        std::string error;
        ASSERT_EQ(parse_scenario(c.scenario, scenario, error), 0) << error;
        const World world(scenario, Journal{});
        EXPECT_TRUE(world.unknown_commands.empty()) << "seed " << seed << ": " << world.unknown_commands[0];
        for (const Line& line : scenario.lines) {
            if (line.words[0] != "fault" && line.words[0] != "short") continue;
            std::string why;
            EXPECT_TRUE(valid_fault_line(line.words, why)) << line.text << ": " << why;
        }
        EXPECT_GT(c.switches, 0);
    }
}

TEST(SwarmGenerator, FaultLinesAreRefusedWhenTheKernelCouldNotFailSo)
{
    auto valid = [](const std::string& line) {
        std::vector<std::string> words;
        split_words(line, words);
        std::string why;
        return valid_fault_line(words, why);
    };
    EXPECT_TRUE(valid("fault read EIO /dev/input/event0 nth=2 times=3"));
    EXPECT_TRUE(valid("fault poll EINTR times=3"));
    EXPECT_TRUE(valid("short write 3 /dev/__kmsg__"));
    EXPECT_FALSE(valid("fault read EADDRINUSE"));   // not an errno of read
    EXPECT_FALSE(valid("fault frobnicate EIO"));    // no such call
    EXPECT_FALSE(valid("fault open ENOENT nth=0"));
    EXPECT_FALSE(valid("fault open ENOENT times=sometimes"));
    EXPECT_FALSE(valid("short poll 3"));            // poll transfers no bytes
    EXPECT_FALSE(valid("fault poll EINTR times=always"));  // no signal comes for ever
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

    Verdict verdict(const char* checker, Program program, const std::string& scenario, const std::string& journal,
                    int status = 0)
    {
        RunOutput out;
        out.status = status;
        out.journal = journal;
        const RunRecord run(program, dir_, scenario, out);
        const Checker* c = checker_named(checker);
        EXPECT_NE(c, nullptr) << checker;
        return c == nullptr ? Verdict{} : c->check(run);
    }

    std::string dir_;
};

constexpr const char* END = "9.000 end time-limit\n9.000 open-fds /dev/__kmsg__\n";

TEST_F(SwarmCheckers, ABusyLoopAndARunWithNoThreadLeftAreNoProperEnds)
{
    EXPECT_FALSE(verdict("ran_to_a_proper_end", Program::Keywatch, "", "3.000 end busy-loop\n", 3).holds);
    EXPECT_FALSE(verdict("ran_to_a_proper_end", Program::Chargescreen, "", "3.000 end idle\n").holds);
    EXPECT_FALSE(verdict("ran_to_a_proper_end", Program::Chargescreen, "", "3.000 end restart oem-88\n").holds);
    EXPECT_TRUE(verdict("ran_to_a_proper_end", Program::Chargescreen, "", END).holds);
    EXPECT_FALSE(verdict("scenario_is_accepted", Program::Chargescreen, "", "1.000 scenario-error line 3: no\n").holds);
}

TEST_F(SwarmCheckers, KernelLogLinesMustComeFromTheProgramsFormats)
{
    const std::string good = "0.000 kmsg \"<3>OC: ui_ctrl_status: -1 -> 2\"\n";
    EXPECT_TRUE(verdict("kernel_log_lines_are_the_programs_own", Program::Chargescreen, "", good + END).holds);
    EXPECT_FALSE(verdict("kernel_log_lines_are_the_programs_own", Program::Keywatch, "", good + END).holds);
    EXPECT_FALSE(verdict("kernel_log_lines_are_the_programs_own", Program::Chargescreen, "",
                         "0.000 kmsg \"<3>OC: ui_ctrl_status: -1 -> 2x\"\n" + std::string(END)).holds);
}

TEST_F(SwarmCheckers, ARemovalAnnouncedBeforeTheSocketIsBoundIsCaught)
{
    const std::string scenario =
        "battery status=Charging health=Good batt_id=1 batt_vol=3800 batt_temp=1 capacity=50 charging_source=1 charging_enabled=1\n"
        "after kmsg 2 battery charging_source=0\n"
        "after kmsg 2 uevent \"change@/devices/platform/battery/power_supply/battery\"\n";
    const std::string update =
        "0.000 open /sys/power/wake_lock w\n"
        "0.000 open /sys/class/power_supply/battery/capacity r\n"
        "0.000 open /sys/class/power_supply/battery/charging_source r\n"
        "0.000 kmsg \"<3>OC: ui_ctrl_status: -1 -> 2\"\n"
        "0.000 open /sys/power/wake_unlock w\n";
    const std::string lost = update +
                             "0.000 kmsg \"<3>OC: main loop starts\"\n"
                             "0.000 uevent \"change@/devices/platform/battery/power_supply/battery\\x00\"\n"
                             "0.000 bind netlink:uevent family=16 pid=self groups=0xffffffff\n" + END;
    EXPECT_FALSE(verdict("charger_removal_powers_off", Program::Chargescreen, scenario, lost).holds);
    // Seen, but the update that read the charger's absence went on running.
    const std::string ignored = update + "0.000 kmsg \"<3>OC: main loop starts\"\n0.000 uevent \"change@/devices/platform/battery/power_supply/battery\\x00\"\n" +
                                "0.000 open /sys/power/wake_lock w\n0.000 open /sys/class/power_supply/battery/capacity r\n"
                                "0.000 open /sys/class/power_supply/battery/charging_source r\n0.000 open /sys/power/wake_unlock w\n" + END;
    EXPECT_FALSE(verdict("charger_removal_powers_off", Program::Chargescreen, scenario, ignored).holds);
}

TEST_F(SwarmCheckers, LedWritesMustBeTheStatesOwnAndEndOnTheLastState)
{
    const std::string scenario = "attr /sys/class/leds/amber/brightness 0\nattr /sys/class/leds/amber/blink 0\n";
    const std::string charging = "0.000 kmsg \"<3>OC: ui_ctrl_status: -1 -> 2\"\n"
                                 "0.000 write /sys/class/leds/amber/brightness \"1\"\n"
                                 "0.000 write /sys/class/leds/amber/blink \"0\"\n"
                                 "0.000 kmsg \"<3>OC: Could not open '/sys/class/leds/amber/off_timer'\"\n"
                                 "0.000 kmsg \"<3>OC: Could not open '/sys/class/leds/green/brightness'\"\n"
                                 "0.000 kmsg \"<3>OC: Could not open '/sys/class/leds/green/blink'\"\n"
                                 "0.000 kmsg \"<3>OC: Could not open '/sys/class/leds/green/off_timer'\"\n";
    EXPECT_TRUE(verdict("led_writes_follow_state", Program::Chargescreen, scenario, charging + END).holds);
    std::string blinking = charging;
    blinking.replace(blinking.find("blink \"0\""), 9, "blink \"1\"");
    EXPECT_FALSE(verdict("led_writes_follow_state", Program::Chargescreen, scenario, blinking + END).holds);
    EXPECT_FALSE(verdict("led_writes_follow_state", Program::Chargescreen, scenario,
                         charging + "5.000 kmsg \"<3>OC: ui_ctrl_status: 2 -> 1\"\n" + END).holds);
}

TEST_F(SwarmCheckers, AnUpdateSettlesOnTheStateItsAttributesGiveAndLetsGoTheWakeLock)
{
    const auto update = [](const char* voltage, const std::string& change, bool unlock = true) {
        return std::string("1.000 write /sys/power/wake_lock \"offmode_charging\"\n"
                           "1.000 kmsg \"<3>OC: batt_status:ready=1,status=1,health=1,id=1,voltage=") +
               voltage + ",temperature=25,level=50,chg_src=1,chg_en=1,kvo_extension=0\"\n"
                         "1.000 kmsg \"<3>OC: get_boot_up_voltage charging_source:1, vol_thres: 3500\"\n" +
               change + (unlock ? "1.000 write /sys/power/wake_unlock \"offmode_charging\"\n" : "");
    };
    const std::string to_die = "1.000 kmsg \"<3>OC: ui_ctrl_status: -1 -> 3\"\n";
    EXPECT_TRUE(verdict("state_follows_the_battery", Program::Chargescreen, "", update("3499", to_die) + END).holds);
    // At the boot-up voltage itself the phone may boot.
    EXPECT_FALSE(verdict("state_follows_the_battery", Program::Chargescreen, "", update("3500", to_die) + END).holds);
    EXPECT_FALSE(verdict("state_follows_the_battery", Program::Chargescreen, "",
                         update("3499", to_die) + update("3600", "") + END).holds);
    EXPECT_TRUE(verdict("wake_lock_is_let_go", Program::Chargescreen, "", update("3499", to_die) + END).holds);
    EXPECT_FALSE(verdict("wake_lock_is_let_go", Program::Chargescreen, "", update("3499", to_die, false) + END).holds);
    EXPECT_FALSE(verdict("wake_lock_is_let_go", Program::Chargescreen, "",
                         update("3499", to_die, false) + update("3499", "") + END).holds);
}

TEST_F(SwarmCheckers, APageBeforeTheMainLoopMustBeBlack)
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
    EXPECT_FALSE(verdict("frames_show_the_state", Program::Chargescreen, "framebuffer 4x2\nscreenshots frames\n",
                         "0.000 fb-page xres=4 yres=2 yres_virtual=2 yoffset=0 bpp=16 page=0\n0.000 frame frames/frame-0001.png\n" +
                             std::string(END)).holds);
}

TEST_F(SwarmCheckers, OnlyTheProgramsLongLivedDescriptorsStayOpen)
{
    EXPECT_TRUE(verdict("descriptors_and_heap_stay_bounded", Program::Chargescreen, "",
                        "9.000 open-fds /dev/__kmsg__ /dev/tty0 /dev/graphics/fb0 netlink:uevent\n").holds);
    EXPECT_FALSE(verdict("descriptors_and_heap_stay_bounded", Program::Chargescreen, "",
                         "9.000 open-fds /dev/__kmsg__ /sys/class/power_supply/battery/status\n").holds);
    EXPECT_FALSE(verdict("descriptors_and_heap_stay_bounded", Program::Chargescreen, "until 90\n",
                         "1.000 resources heap=1000 fds=3\n30.000 resources heap=1000 fds=3\n60.000 resources heap=9000 fds=3\n"
                         "90.000 resources heap=90000 fds=3\n").holds);
}

TEST_F(SwarmCheckers, AReleaseOfThePowerKeyInReleaseModeMustRestart)
{
    const std::string scenario = "cmdline \"androidboot.mode=offmode_charging\"\nmkdir /dev/input\nnode /dev/input/event0 c 13 64\n";
    const std::string watch = "0.000 open /proc/cmdline r\n0.000 inotify_init\n0.000 inotify_add_watch /dev/input 0x300\n"
                              "0.000 opendir /dev/input\n0.000 open /dev/input/event0 rw\n"
                              "2.000 input /dev/input/event0 1 116 1\n2.100 input /dev/input/event0 1 116 0\n";
    EXPECT_FALSE(verdict("power_key_restarts_as_configured", Program::Keywatch, scenario, watch + END).holds);
    EXPECT_TRUE(verdict("power_key_restarts_as_configured", Program::Keywatch, scenario,
                        watch + "2.100 restart \"oem-88\"\n2.100 end restart oem-88\n").holds);
    // A press of 300 ms is not a long press of 1000.
    EXPECT_FALSE(verdict("power_key_restarts_as_configured", Program::Keywatch, scenario + "attr /proc/powerkey_debounce_ms 1000\n",
                         "0.000 open /proc/powerkey_debounce_ms r\n" + watch.substr(0, watch.rfind("2.100")) +
                             "2.300 input /dev/input/event0 1 116 0\n2.300 restart \"oem-88\"\n").holds);
}

TEST_F(SwarmCheckers, TheAlarmArmedIsTheEarliestLaterThanTheClockLessFifteenSeconds)
{
    const std::string scenario = "wallclock 1200\npartition mmcblk0p8 userdata\n"
                                 "partition-file userdata misc/offalarm \"1000,2000,\"\n"
                                 "partition-file userdata misc/offalarm_snooze \"1500\"\nalarm-device\n";
    const std::string journal = "0.000 open /proc/emmc r\n0.000 mount /dev/block/mmcblk0p8 /offalarm ext4 1\n"
                                "0.000 open /offalarm/misc/offalarm r\n0.000 open /offalarm/misc/offalarm_snooze r\n"
                                "0.000 umount /offalarm 0\n0.000 open /dev/alarm rw\n";
    EXPECT_TRUE(verdict("offmode_alarm_is_armed_and_fires", Program::Chargescreen, scenario,
                        journal + "0.000 alarm-set type=0 sec=1500 nsec=0\n" + END).holds);
    EXPECT_FALSE(verdict("offmode_alarm_is_armed_and_fires", Program::Chargescreen, scenario,
                         journal + "0.000 alarm-set type=0 sec=2000 nsec=0\n" + END).holds);
    EXPECT_FALSE(verdict("offmode_alarm_is_armed_and_fires", Program::Chargescreen, scenario,
                         journal + "0.000 alarm-set type=0 sec=1500 nsec=0\n0.000 alarm-wait\n4.000 alarm-fire mask=0x1\n" + END).holds);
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
