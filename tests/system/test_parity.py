"""The comparison of the real kernel's story with the simulated handset's, on made-up runs:
it must let the programs' threads interleave, and catch everything else. It says nothing
about the simulated handset itself; the scenarios' runs do."""

import sys
import unittest
from pathlib import Path

sys.dont_write_bytecode = True  # nothing of the run lands in the source tree
sys.path.insert(0, str(Path(__file__).resolve().parent))

import parity  # noqa: E402
from model import Scenario, Step  # noqa: E402
from scenarios import KEY_REPEATS  # noqa: E402

SCENARIO = Scenario("example", steps=[Step("unplugged", after=["OC: main loop starts"])])


def journal(*lines):
    """A simulated handset's journal: (thread, record) pairs and marks."""
    out = []
    for line in lines:
        if isinstance(line, str):
            out.append(f"1.000 @0 mark {line}")
        else:
            out.append(f'1.000 @{line[0]} kmsg "<3>{line[1]}"')
    return "\n".join(out + ["2.000 @2 poweroff"])


def real(*records):
    story = parity.guest_story(SCENARIO, list(records), ["reboot: Power down"], "guest-shutdown")
    return parity.compare(SCENARIO, story, parity.sim_story(SCENARIO, SIM))


SIM = journal((0, "OC: a"), (0, "OC: main loop starts"), (1, "OC: x"), (1, "OC: y"),
              "unplugged", (2, "OC: got an battery uevent"))


class CompareTest(unittest.TestCase):
    def test_threads_interleave_freely_but_each_keeps_its_order(self):
        self.assertEqual(real("OC: x", "OC: a", "OC: y", "OC: main loop starts", "SYSTEST: unplugged",
                              "OC: got an battery uevent"), [])
        self.assertEqual(len(real("OC: a", "OC: main loop starts", "OC: y", "OC: x", "SYSTEST: unplugged",
                                  "OC: got an battery uevent")), 1)

    def test_a_record_missing_added_or_across_a_step_is_a_difference(self):
        for records in [("OC: a", "OC: main loop starts", "OC: x", "SYSTEST: unplugged",
                         "OC: got an battery uevent"),
                        ("OC: a", "OC: main loop starts", "OC: x", "OC: y", "OC: y",
                         "SYSTEST: unplugged", "OC: got an battery uevent"),
                        ("OC: a", "OC: main loop starts", "OC: x", "SYSTEST: unplugged", "OC: y",
                         "OC: got an battery uevent")]:
            with self.subTest(records=records):
                failures = real(*records)
                self.assertTrue(failures)
                self.assertIn("real kernel", failures[0])

    def test_the_end_and_its_reason_are_compared(self):
        records = ["OC: a", "OC: main loop starts", "OC: x", "OC: y", "SYSTEST: unplugged",
                   "OC: got an battery uevent"]
        story = parity.guest_story(SCENARIO, records,
                                   ["reboot: Restarting system with command 'oem-33'"], "guest-reset")
        failures = parity.compare(SCENARIO, story, parity.sim_story(SCENARIO, SIM))
        self.assertEqual(len(failures), 1)
        self.assertIn("('restart', 'oem-33')", failures[0])

    def test_held_keys_leave_out_their_times_and_repeat_counts_only(self):
        keys = Scenario("keys", program="keywatch", differences=[KEY_REPEATS])
        down, repeat = ("DK: PowerKey down! Start long press 1000(ms) detecting...",
                        "DK: Unknown key event detected!e.type=1, e.code=116, e.value=2")
        sim = parity.sim_story(keys, "\n".join(
            f'1.000 @0 kmsg "<6>{r}"' for r in
            [down, repeat, "DK: PowerKey hold 250 ms)", repeat, "DK: PowerKey hold 290 ms)",
             "DK: PowerKey up! (held 300 ms)"]))
        for records, differ in [([down, repeat, "DK: PowerKey hold 259 ms)", "DK: PowerKey up! (held 297 ms)"], False),
                                ([down, "DK: PowerKey up! (held 297 ms)"], True),
                                ([repeat, "DK: PowerKey up! (held 297 ms)"], True)]:
            with self.subTest(records=records):
                story = parity.guest_story(keys, records, [], "time-out")
                story.end = sim.end
                self.assertEqual(bool(parity.compare(keys, story, sim)), differ)


def guest(*records):
    """The guest's story from (time, record) pairs, powered off."""
    return parity.guest_story(SCENARIO, [r for _, r in records], ["reboot: Power down"],
                              "guest-shutdown", [t for t, _ in records])


CLOCK_BEHIND = 0.25  # how far the helper's clock runs behind the kernel log's


def helper(time, text, at=None, within=None):
    """A helper's report written at `time` (kernel-log clock) of something seen at `at`."""
    def clock(seconds):
        return round((seconds - CLOCK_BEHIND) * 1e6)
    seen = f" at={clock(at)}" if at is not None else ""
    seen += f" within={round(within * 1e6)}" if within is not None else ""
    return time, f"SYSTEST: {text}{seen} @{clock(time)}"


def page(number, at):
    """The report of the number-th flip, seen at `at` to 5 ms."""
    offset = 480 * (number % 2)
    return helper(at + 0.01, f"page {number} shown yoffset={offset} stride=1280 yres=480 bpp=16", at, 0.005)


def sim_lines(*lines):
    return parity.sim_story(SCENARIO, "\n".join(lines + ("9.000 @0 poweroff",)))


START = ['0.000 @0 kmsg "<3>OC: a"', '0.000 @0 kmsg "<3>OC: main loop starts"',
         '0.000 @1 kmsg "<3>OC: x"', '0.000 @1 kmsg "<3>OC: y"', "1.000 @0 mark unplugged"]
GUEST_START = [(5.0, "OC: a"), (5.0, "OC: main loop starts"), (5.0, "OC: x"), (5.0, "OC: y"),
               (6.0, "SYSTEST: unplugged")]


class DeviceFilesAndPagesTest(unittest.TestCase):
    def test_a_file_that_keeps_less_than_the_kernels_is_a_difference(self):
        sim = sim_lines(*START, '2.000 @2 write /sys/class/leds/amber/off_timer "0 0"',
                        '2.000 @2 holds /sys/class/leds/amber/off_timer "0"')
        real = guest(*GUEST_START, helper(7.0, 'write /sys/class/leds/amber/off_timer "0 0"', at=7.0))
        failures = parity.compare(SCENARIO, real, sim)
        self.assertEqual(len(failures), 1)
        self.assertIn("/sys/class/leds/amber/off_timer held", failures[0])
        self.assertIn("'0 0'", failures[0])

    def test_each_flip_is_compared_by_its_page_and_pixels(self):
        sim = sim_lines(*START, "2.000 @0 fb-page yoffset=480 page=1", "2.000 @0 frame one.png",
                        "3.000 @0 fb-page yoffset=0 page=0", "3.000 @0 frame two.png")
        self.assertEqual([(p.text, p.where) for p in sim.pages], [("1", "one.png"), ("0", "two.png")])
        real = guest(*GUEST_START, page(1, 7.0))
        self.assertEqual(parity.compare_pages(real, sim)[0],
                         ["the real kernel flipped pages 1 times, the simulated handset 2 times"])
        real = guest(*GUEST_START, page(1, 7.0), page(3, 8.0))
        self.assertIn("flip 2 showed page 1 on the real kernel, page 0", parity.compare_pages(real, sim)[0][0])
        real = guest(*GUEST_START, page(1, 7.0), page(2, 8.0))
        for shown, image in zip(real.pages + sim.pages, [b"A", b"B", b"A", b"C"]):
            shown.image = image
        self.assertIn("flip 2 (page 0) showed other pixels", parity.compare_pages(real, sim)[0][0])


class TimingTest(unittest.TestCase):
    SIM = START + ["1.000 @0 fb-page yoffset=480 page=1", "1.000 @0 frame f.png", '1.000 @3 kmsg "<3>OC: tack"',
                   '2.000 @0 write /sys/x "1"', '2.000 @0 holds /sys/x "1"',
                   '2.000 @3 kmsg "<3>OC: tick"', '2.000 @4 kmsg "<3>OC: tick"', '2.500 @3 kmsg "<3>OC: tock"',
                   "3.000 @0 fb-page yoffset=0 page=0", "3.000 @0 frame g.png", '3.000 @3 kmsg "<3>OC: tuck"']

    def timing(self, write=8.0, stalls=(), tuck=9.0):
        records = list(GUEST_START) + [
            page(1, 7.0), helper(write + 0.002, 'write /sys/x "1"', at=write), page(2, write + 1.04),
            (7.0, "OC: tack"), (8.0, "OC: tick"), (8.0, "OC: tick"), (8.5, "OC: tock"), (tuck, "OC: tuck")]
        records += [helper(since + 0.02, f"stall from={round((since - CLOCK_BEHIND) * 1e6)} "
                                         f"to={round((to - CLOCK_BEHIND) * 1e6)}")
                    for since, to in stalls]
        timing = []
        failures = parity.compare(SCENARIO, guest(*sorted(records)), sim_lines(*self.SIM), timing)
        return failures, {(i.start, i.end): why for i, why in timing}

    def test_a_pass_the_same_length_on_both_passes_and_one_10_percent_short_fails(self):
        failures, timing = self.timing()
        self.assertEqual(failures, [])
        self.assertIsNone(timing[("the flip to page 1", "the write of '1' to /sys/x")])
        failures, _ = self.timing(write=8.11)
        self.assertIn("differs by more than 5%", " ".join(failures))
        self.assertIn("real kernel 1.110 s ± 5 ms", " ".join(failures))

    def test_a_stall_near_an_end_may_lengthen_an_interval_but_never_shorten_it(self):
        self.assertEqual(self.timing(write=8.11, stalls=[(8.0, 8.09)])[0], [])
        self.assertTrue(self.timing(write=7.89, stalls=[(7.8, 7.88)])[0])
        self.assertTrue(self.timing(write=8.11, stalls=[(7.5, 7.58)])[0])  # mid-sleep
        # Begun just before the wake-up was due, it held the wake-up back by all its length.
        self.assertEqual(self.timing(write=8.2, stalls=[(7.98, 8.18)])[0], [])

    def test_what_is_not_timed_and_why(self):
        _, timing = self.timing()
        self.assertIn("ends in a page flip", timing[("the write of '1' to /sys/x", "the flip to page 0")])
        # Two threads logged "OC: tick": neither record is one thread's for certain.
        self.assertNotIn(("record 'OC: tick'", "record 'OC: tock'"), timing)
        self.assertIn("another thread could have written", timing[("record 'OC: tack'", "record 'OC: tock'")])
        self.assertIsNone(timing[("record 'OC: tock'", "record 'OC: tuck'")])
        failures, _ = self.timing(tuck=8.9)
        self.assertIn("from record 'OC: tock' to record 'OC: tuck': real kernel 0.400 s", " ".join(failures))

    def test_plain_records_lose_the_helpers_times_and_stalls(self):
        records = [helper(1.0, 'write /sys/x "1"', at=0.99)[1], helper(1.0, "stall from=1 to=2")[1],
                   helper(1.0, "pages copied 3")[1]]
        self.assertEqual(parity.plain(records), ['SYSTEST: write /sys/x "1"', "SYSTEST: pages copied 3"])


if __name__ == "__main__":
    unittest.main()
