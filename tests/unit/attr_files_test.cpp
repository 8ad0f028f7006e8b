/*
 * Checks the attribute file helpers against the simulated filesystem. Reading trims trailing
 * newlines and cuts the text to fit the buffer, and writing only touches files that already exist.
 * A failed open is logged to the kernel log unless the policy turns that off. The kernel log
 * device node is made, reused or refused depending on what already sits at its path. Each fixture
 * test builds files, calls a helper, then inspects the journal of simulated calls and the
 * descriptors left open.
 */
#include <fcntl.h>

#include <string>

#include "common/attr_files.h"
#include "common/battery_attrs.h"
#include "sim/sim.h"
#include "tests/support/sim_fixture.h"

namespace {

using test::SimTest;

class AttrFiles : public SimTest {
protected:
    void TearDown() override
    {
        // attr_policy is global and shared by every test, so it is reset here; otherwise the
        // silent read-write policy from the keywatch test would leak into later tests.
        attr_policy = AttrPolicy{};
        SimTest::TearDown();
    }
};

TEST_F(AttrFiles, ReadKeepsTheTextWithoutTrailingNewlines)
{
    char buffer[2048];
    file("/a", "1\n");
    EXPECT_EQ(read_attr("/a", buffer, sizeof buffer), 1);
    EXPECT_STREQ(buffer, "1");

    file("/a", "\n");
    EXPECT_EQ(read_attr("/a", buffer, sizeof buffer), 0);
    EXPECT_STREQ(buffer, "");

    file("/a", "ab\r\n\n");  // only newlines go
    // The returned length counts what is kept, so the carriage return makes it 3.
    EXPECT_EQ(read_attr("/a", buffer, sizeof buffer), 3);
    EXPECT_STREQ(buffer, "ab\r");

    file("/a", "");
    EXPECT_EQ(read_attr("/a", buffer, sizeof buffer), 0);
    EXPECT_STREQ(buffer, "");
}

TEST_F(AttrFiles, ReadOfAFileAsLongAsTheBufferLosesItsLastByte)
{
    char buffer[8];
    file("/a", "12345678");
    // An 8-byte buffer holds at most 7 text bytes next to the terminating NUL, so an 8-byte file
    // and a 12-byte file both come back as '1234567' with length 7.
    EXPECT_EQ(read_attr("/a", buffer, sizeof buffer), 7);
    EXPECT_STREQ(buffer, "1234567");
    file("/a", "123456789abc");
    EXPECT_EQ(read_attr("/a", buffer, sizeof buffer), 7);
    EXPECT_STREQ(buffer, "1234567");
}

TEST_F(AttrFiles, FailuresAreLoggedOnlyForFilesThatCannotBeOpened)
{
    open_kernel_log();
    char buffer[16];
    EXPECT_EQ(read_attr(nullptr, buffer, sizeof buffer), -1);
    EXPECT_EQ(write_attr(nullptr, "1", 1), -1);
    EXPECT_EQ(read_attr("/missing", buffer, sizeof buffer), -1);
    EXPECT_EQ(write_attr("/missing/too", "1", 1), -1);
    file("/a", "x");
    // The fault is injected after the file exists, so the open succeeds and the read fails, giving
    // -1 without a log record.
    run_lines("fault read EIO /a times=always");
    EXPECT_EQ(read_attr("/a", buffer, sizeof buffer), -1);  // opened, then unreadable
    // Null paths produce no record either; only the two paths that could not be opened appear.
    EXPECT_EQ(journal().kmsg(), (std::vector<std::string>{"<3>OC: Could not open '/missing'",
                                                          "<3>OC: Could not open '/missing/too'"}));
    // The failed read still closed its descriptor; only the kernel log stays open.
    EXPECT_EQ(open_descriptors(), std::vector<std::string>{"/dev/__kmsg__"});
}

TEST_F(AttrFiles, WriteStoresTheExactBytesIntoAnExistingFileOnly)
{
    file("/sys/x", "old value\n");
    EXPECT_EQ(write_attr("/sys/x", "12", 2), 2);
    EXPECT_EQ(contents("/sys/x"), "12");
    EXPECT_EQ(journal().writes(), (std::vector<std::pair<std::string, std::string>>{{"/sys/x", "12"}}));
    // A missing path is not created by a write; the call returns -1.
    EXPECT_EQ(write_attr("/sys/new", "1", 1), -1);
    EXPECT_EQ(contents("/sys/new"), "");  // never created
    run_lines("fault write EINVAL /sys/x times=always");
    EXPECT_EQ(write_attr("/sys/x", "3", 1), -1);
    // Even the write that failed leaves no descriptor behind.
    EXPECT_TRUE(open_descriptors().empty());
}

TEST_F(AttrFiles, KeywatchPolicyIsSilentAndOpensForReadingAndWriting)
{
    open_kernel_log();
    // These settings turn off logging of open failures and open writes with O_RDWR, which the
    // journal records as 'rw'.
    attr_policy.log_open_failures = false;
    attr_policy.write_open_flags = O_RDWR;
    char buffer[16];
    EXPECT_EQ(read_attr("/missing", buffer, sizeof buffer), -1);
    file("/sys/power/wake_lock", "");
    EXPECT_EQ(write_attr("/sys/power/wake_lock", "x", 1), 1);
    test::Journal run = journal();
    EXPECT_TRUE(run.kmsg().empty());
    auto opens = run.of_kind("open");
    ASSERT_FALSE(opens.empty());
    EXPECT_EQ(opens.back().text, "/sys/power/wake_lock rw");
}

TEST_F(AttrFiles, KernelLogWritesOneRecordPerCallCutAt511AndFiltersByLevel)
{
    open_kernel_log();
    kernel_log(3, "<3>OC: three");
    // Level 5 still passes the filter while level 6 is dropped; the '<3>' inside the text plays no
    // part in the choice.
    kernel_log(5, "<3>OC: five %d", 5);
    kernel_log(6, "<3>OC: six");
    // A 600-character message comes out as a single record of 511 bytes.
    std::string long_text(600, 'x');
    kernel_log(3, "%s", long_text.c_str());
    auto records = journal().kmsg();
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0], "<3>OC: three");
    EXPECT_EQ(records[1], "<3>OC: five 5");
    EXPECT_EQ(records[2], std::string(511, 'x'));
}

TEST_F(AttrFiles, KernelLogNodeIsMadeOpenedAndRemoved)
{
    // With nothing at the path, opening makes a character node c 1 11 and the third journal entry
    // unlinks it, while kernel_log_fd stays a valid descriptor.
    EXPECT_EQ(kernel_log_open(), 0);
    EXPECT_GE(kernel_log_fd, 0);
    auto lines = journal().journal;
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[0].kind, "mknod");
    EXPECT_EQ(lines[0].text, "/dev/__kmsg__ c 1 11");
    EXPECT_EQ(lines[2].kind, "unlink");
    EXPECT_EQ(contents("/dev/__kmsg__"), "");  // gone
}

TEST_F(AttrFiles, AnExistingKernelLogNodeIsUsedAndLeftToItsOwner)
{
    {
        sim::Lock held(sim::lock());
        // The node is made beforehand with the same device numbers, so kernel_log_open finds an
        // existing device.
        ASSERT_EQ(sim::make_node("/dev/__kmsg__", 'c', 1, 11, ""), 0);
    }
    EXPECT_EQ(kernel_log_open(), 0);
    kernel_log(3, "<3>OC: hello");
    EXPECT_EQ(journal().kmsg(), std::vector<std::string>{"<3>OC: hello"});
    // The node was not made by kernel_log_open, so it is not unlinked.
    EXPECT_TRUE(journal().of_kind("unlink").empty());
    EXPECT_NE(contents("/dev/__kmsg__"), "");  // still there for the program that made it
}

TEST_F(AttrFiles, AnythingElseAtTheNodePathIsLeftAloneAndLoggingStaysOff)
{
    file("/dev/__kmsg__", "not a device");
    // A regular file at the node path makes opening fail and leaves kernel_log_fd negative, so
    // later kernel_log calls write nothing.
    EXPECT_EQ(kernel_log_open(), -1);
    EXPECT_LT(kernel_log_fd, 0);
    kernel_log(3, "<3>OC: lost");
    EXPECT_TRUE(journal().kmsg().empty());
    EXPECT_EQ(contents("/dev/__kmsg__"), "not a device");

    remove("/dev/__kmsg__");
    {
        sim::Lock held(sim::lock());
        ASSERT_EQ(sim::make_node("/dev/__kmsg__", 'c', 1, 3, ""), 0);  // /dev/null's numbers
    }
    // A character node with other device numbers is refused before any open is tried.
    EXPECT_EQ(kernel_log_open(), -1);
    EXPECT_TRUE(journal().of_kind("open").empty());
}

TEST(AttrToInt, IsLenientDecimal)
{
    // attr_to_int skips leading spaces, takes a sign, stops at the first non-digit and gives 0
    // when there are no digits; out-of-range values clamp to the int limits.
    EXPECT_EQ(attr_to_int("42"), 42);
    EXPECT_EQ(attr_to_int("  -12abc"), -12);
    EXPECT_EQ(attr_to_int("+7"), 7);
    EXPECT_EQ(attr_to_int("abc"), 0);
    EXPECT_EQ(attr_to_int(""), 0);
    EXPECT_EQ(attr_to_int("99999999999"), 2147483647);
    EXPECT_EQ(attr_to_int("-99999999999"), -2147483647 - 1);
}

}  // namespace
