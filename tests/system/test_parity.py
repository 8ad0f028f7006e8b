"""The comparison of the real kernel's story with the simulated handset's: it must let the
programs' threads interleave, and catch everything else."""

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


if __name__ == "__main__":
    unittest.main()
