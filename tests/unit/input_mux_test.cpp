/*
 * Tests the input multiplexer that tracks character devices under /dev/input, checking the global
 * input_watch_set after adds, drops and directory-watch records. SetUp makes the directory in the
 * sim before init_getevet runs, and TearDown closes the watch set before the sim is torn down.
 * paths() lists entries from index 1 on, so the first entry never takes part in any comparison.
 */
#include <sys/inotify.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "keywatch/input_mux.h"
#include "sim/sim.h"
#include "tests/support/sim_fixture.h"

namespace {

using Lines = std::vector<std::string>;

class InputMux : public test::SimTest {
protected:
    void SetUp() override
    {
        SimTest::SetUp();
        {
            sim::Lock held(sim::lock());
            sim::make_dirs("/dev/input");
        }
        ASSERT_EQ(init_getevet(), 0);
    }
    void TearDown() override
    {
        close_input_watch_set();
        SimTest::TearDown();
    }
    void node(const std::string& name, unsigned minor)
    {
        sim::Lock held(sim::lock());
        // Major 13 with minor 64 plus the event number follows the Linux input numbering, e.g.
        // event10 is minor 74.
        ASSERT_EQ(sim::make_node("/dev/input/" + name, 'c', 13, minor, ""), 0);
    }
    static Lines paths()
    {
        Lines result;
        for (int i = 1; i < input_watch_set.entry_count; ++i) result.emplace_back(input_watch_set.device_paths[i]);
        return result;
    }
};

TEST_F(InputMux, DropRemovesExactlyTheFirstEntryOfThatPathAndClosesIt)
{
    node("event0", 64);
    node("event1", 65);
    node("event10", 74);
    struct input_event event {};
    // The wait lets the mux take in the three creations, so they are already in the set before the
    // explicit add.
    EXPECT_EQ(wait_key_event(&event, 100), 1);  // the three creations, then the timeout
    ASSERT_EQ(add_input_device("/dev/input/event1"), 0);  // no check for duplicates
    Lines added = paths();
    ASSERT_EQ(added.size(), 4u);
    EXPECT_EQ(added.back(), "/dev/input/event1");

    // A prefix of every path matches none, so matching is on the whole path.
    EXPECT_EQ(drop_input_device("/dev/input/event"), -1);
    // event1 is in the set twice, so two drops succeed and the third finds nothing.
    EXPECT_EQ(drop_input_device("/dev/input/event1"), 0);
    added.erase(std::find(added.begin(), added.end(), "/dev/input/event1"));
    EXPECT_EQ(paths(), added);
    EXPECT_EQ(drop_input_device("/dev/input/event1"), 0);
    EXPECT_EQ(drop_input_device("/dev/input/event1"), -1);
    EXPECT_EQ(paths(), (Lines{"/dev/input/event0", "/dev/input/event10"}));
    // The drops leave every remaining entry still asking for POLLIN.
    for (int i = 1; i < input_watch_set.entry_count; ++i) EXPECT_EQ(input_watch_set.poll_entries[i].events, POLLIN);

    Lines open = open_descriptors();
    std::sort(open.begin(), open.end());
    // The dropped descriptors were closed; sorting avoids relying on the order open_descriptors
    // reports.
    EXPECT_EQ(open, (Lines{"/dev/input/event0", "/dev/input/event10", "inotify"}));
}

// Watch records as the directory descriptor hands them over, checked against the bytes read.
class CannedRecords : public sim::Handle {
public:
    std::string bytes;
    // Copies as many canned bytes as fit in count without consuming them, so each read returns the
    // same records until bytes is replaced.
    ssize_t read(sim::Lock&, void* buf, size_t count) override
    {
        size_t n = std::min(count, bytes.size());
        memcpy(buf, bytes.data(), n);
        return static_cast<ssize_t>(n);
    }
};

// Builds one watch record: a header with wd 1 and len set to length, then the name cut or
// zero-padded to that length, e.g. "event0" at 16 gives 6 name bytes and 10 zeros, at 6 no
// terminator.
std::string record(uint32_t mask, const std::string& name, uint32_t length)
{
    inotify_event header{};
    header.wd = 1;
    header.mask = mask;
    header.len = length;
    std::string bytes(reinterpret_cast<const char*>(&header), sizeof header);
    return bytes + name.substr(0, length) + std::string(length > name.size() ? length - name.size() : 0, '\0');
}

TEST_F(InputMux, DirectoryRecordsAreTakenOnlyWithinTheBytesRead)
{
    node("event0", 64);
    node("event1", 65);
    node("event2", 66);

    auto canned = std::make_unique<CannedRecords>();
    canned->bytes = record(IN_CREATE, "", 0) +                // no name: skipped
                    record(IN_CREATE, "event0", 16) +         // padded with zero bytes
                    record(IN_CREATE, "event1", 6) +          // not terminated within its length
                    record(IN_CREATE, "event2", 64).substr(0, 40);  // cut short: ignored
    CannedRecords* raw = canned.get();
    raw->host_fd = sim::placeholder_fd();
    int fd;
    {
        sim::Lock held(sim::lock());
        fd = sim::install(std::move(canned));
    }
    // Only event0 and event1 are added: the nameless record is skipped and event2's record ends 40
    // bytes in.
    EXPECT_EQ(handle_input_dir_event(fd), 0);
    EXPECT_EQ(paths(), (Lines{"/dev/input/event0", "/dev/input/event1"}));

    raw->bytes = record(IN_DELETE, "event0", 16);
    EXPECT_EQ(handle_input_dir_event(fd), 0);
    EXPECT_EQ(paths(), (Lines{"/dev/input/event1"}));

    raw->bytes = "short";
    // Five bytes are fewer than one record header, and the handler reports that with 1.
    EXPECT_EQ(handle_input_dir_event(fd), 1);
}

}  // namespace
