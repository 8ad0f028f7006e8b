// The simulated handset's injected faults and its mutexes, seen through the boundary.
#include <fcntl.h>
#include <linux/fb.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/kernel.h"
#include "sim/sim.h"
#include "tests/support/sim_fixture.h"

namespace {

using test::SimTest;

class SimFaults : public SimTest {
protected:
    // Clears error_ first so a message left by an earlier refused scenario is never read as this
    // one's; the tests take 0 as accepted and -1 as refused.
    int scenario(const std::string& text)
    {
        error_.clear();
        return sim::run_scenario_text(text, error_);
    }
    // What each of `count` reads of a fresh descriptor on `path` gave: the bytes, or the errno's name.
    std::vector<std::string> reads(const std::string& path, int count)
    {
        std::vector<std::string> results;
        for (int i = 0; i < count; ++i) {
            // Each iteration opens, reads and closes on its own, so every read is a separate call
            // for a fault's nth= and times= counts.
            int fd = sys_open(path.c_str(), O_RDONLY);
            // Only 16 bytes are read, so longer contents come back cut; "12345" fits whole.
            char buffer[16];
            ssize_t got = sys_read(fd, buffer, sizeof buffer);
            // errno is taken right after the read and before sys_close, which could overwrite it.
            results.push_back(got < 0 ? sim::errno_name(errno) : std::string(buffer, static_cast<size_t>(got)));
            sys_close(fd);
        }
        return results;
    }
    // What each write of `text` to `path` took: the byte count, or the errno's name.
    std::vector<std::string> writes(const std::string& path, const std::string& text, int count)
    {
        std::vector<std::string> results;
        for (int i = 0; i < count; ++i) {
            int fd = sys_open(path.c_str(), O_WRONLY);
            // A short write shows as a smaller count: "6789" under "short write 2" gives "2".
            ssize_t took = sys_write(fd, text.data(), text.size());
            results.push_back(took < 0 ? sim::errno_name(errno) : std::to_string(took));
            sys_close(fd);
        }
        return results;
    }
    // Holds the reason for the last refused scenario line, which the assertions print.
    std::string error_;
};

TEST_F(SimFaults, NthAndTimesCountTheMatchingCallsFromTheLine)
{
    file("/sys/a", "12345");
    file("/sys/b", "6");
    // An attribute's read never waits: a signal's EINTR cannot reach it, and is not counted.
    ASSERT_EQ(scenario("fault read EINTR /sys/a\nfault read EIO /sys/a nth=2 times=2\nshort write 2 /sys/b times=always"), 0)
        << error_;
    // Writing "6" takes its one byte: a short write of 2 leaves texts of two bytes or fewer whole,
    // and the journal below lists no fault for these two writes.
    EXPECT_EQ(writes("/sys/b", "6", 2), (std::vector<std::string>{"1", "1"}));
    // nth=2 times=2: read 1 passes, reads 2 and 3 fail with EIO, and then the fault is spent; the
    // EINTR line never shows.
    EXPECT_EQ(reads("/sys/a", 5), (std::vector<std::string>{"12345", "EIO", "EIO", "12345", "12345"}));
    EXPECT_EQ(writes("/sys/b", "6789", 2), (std::vector<std::string>{"2", "2"}));
    // A bare heal-faults drops every earlier fault before the new open fault is set.
    ASSERT_EQ(scenario("heal-faults\nfault open ENOENT times=always"), 0) << error_;
    // The file still exists; only the injected fault makes the open fail.
    EXPECT_EQ(sys_open("/sys/b", O_RDONLY), -1);
    EXPECT_EQ(errno, ENOENT);
    std::vector<std::string> faults;
    // The journal has one "fault" line per injected failure, in call order; the unreached EINTR
    // and the uncut writes add none.
    for (const test::JournalLine& line : journal().of_kind("fault")) faults.push_back(line.text);
    EXPECT_EQ(faults, (std::vector<std::string>{"read /sys/a EIO", "read /sys/a EIO", "write /sys/b short 2",
                                                "write /sys/b short 2", "open /sys/b ENOENT"}));
}

TEST_F(SimFaults, FaultsTheKernelCannotGiveAreRefusedWithTheReasonAndTheUsage)
{
    // Each reason is matched as a substring, so the full message may carry more, such as the list
    // of errnos allowed.
    const std::vector<std::pair<std::string, std::string>> refused = {
        {"fault open ENOBUFS", "open never fails with ENOBUFS (it can give: ENOENT EACCES"},
        {"fault poll EINTR times=always", "EINTR for good is never given"},
        {"fault mutex_lock EINVAL", "a lock of a valid default mutex cannot fail"},
        {"fault gettimeofday EFAULT /dev/x", "gettimeofday is about no path"},
        {"short ioctl 4", "only a write can come short"},
        {"short read 4 /sys/a", "only a write can come short"},
        {"fault read", "wrong number of words for fault; usage: fault CALL ERRNO [PATH]"},
        {"at 5 fault open ENOBUFS /sys/a", "line 1: fault: open never fails with ENOBUFS"},
        {"fault open ENOENT nth=0", "bad nth=0"},
        {"fault open ENOENT times=sometimes", "bad times=sometimes"},
        {"fault open ENOENT /sys/a nth=2 nth=3", "unexpected word nth=3"},
        {"fault ioctl EIO /dev/tty0 request=FROBNICATE", "unknown request FROBNICATE"},
        {"fault read EIO /sys/a request=KDSETMODE", "only an ioctl has a request"},
        {"heal-faults read /sys/a times=2", "a heal takes CALL, PATH and request= only"},
    };
    for (const auto& [line, reason] : refused) {
        EXPECT_EQ(scenario(line), -1) << line;
        EXPECT_NE(error_.find(reason), std::string::npos) << line << ": " << error_;
    }
    // These forms are accepted: an errno given as a number, a request given in hex, and a heal
    // naming a request by its name.
    EXPECT_EQ(scenario("fault read 5 /sys/a\nfault open EINTR /dev/input/event0 times=3\n"
                       "fault ioctl EIO /dev/tty0 request=0x4b3a\nheal-faults ioctl /dev/tty0 request=KDSETMODE"),
              0)
        << error_;
    // What the swarm writes, the simulator reads back as it is.
    for (const char* text : {"fault ioctl EIO /dev/graphics/fb0 request=FBIOBLANK nth=2 times=always",
                             "short write 3 /sys/a times=4", "heal-faults read inotify", "heal-faults"}) {
        // Split, parse and print must give back the exact text, so option order and spelling
        // survive the round trip.
        sim::FaultLine line;
        std::vector<std::string> words;
        ASSERT_EQ(sim::split_words(text, words, error_), 0);
        ASSERT_EQ(sim::parse_fault_line(words, line, error_), 0) << text << ": " << error_;
        EXPECT_EQ(sim::fault_line_text(line), text);
    }
}

TEST_F(SimFaults, AnIoctlFaultFailsItsRequestOnlyUntilHealed)
{
    ASSERT_EQ(scenario("framebuffer 8x8\n"
                       "fault ioctl EIO /dev/graphics/fb0 request=FBIOBLANK times=always\n"
                       "fault ioctl EINVAL /dev/graphics/fb0 request=FBIOPUT_VSCREENINFO times=always"),
              0)
        << error_;
    const int fd = sys_open("/dev/graphics/fb0", O_RDWR);
    fb_var_screeninfo var{};
    // The GET request has no fault, so it succeeds; a fault matches only the request it names.
    EXPECT_EQ(sys_ioctl(fd, FBIOGET_VSCREENINFO, &var), 0);
    EXPECT_EQ(sys_ioctl_value(fd, FBIOBLANK, FB_BLANK_POWERDOWN), -1);
    EXPECT_EQ(errno, EIO);
    // The heal names only FBIOBLANK, so the FBIOPUT_VSCREENINFO fault still fails below.
    ASSERT_EQ(scenario("heal-faults ioctl /dev/graphics/fb0 request=FBIOBLANK"), 0) << error_;
    EXPECT_EQ(sys_ioctl_value(fd, FBIOBLANK, FB_BLANK_POWERDOWN), 0);
    EXPECT_EQ(sys_ioctl(fd, FBIOPUT_VSCREENINFO, &var), -1);
    EXPECT_EQ(errno, EINVAL);
    sys_close(fd);
    std::vector<std::string> lines;
    // Keeps fault lines and fb-* lines in journal order; the 4 in the blank lines is
    // FB_BLANK_POWERDOWN from linux/fb.h.
    for (const test::JournalLine& line : journal().journal)
        if (line.kind == "fault" || line.kind.rfind("fb-", 0) == 0) lines.push_back(line.kind + " " + line.text);
    EXPECT_EQ(lines, (std::vector<std::string>{"fault ioctl /dev/graphics/fb0 request=FBIOBLANK EIO", "fb-blank-failed 4",
                                               "fb-blank 4", "fault ioctl /dev/graphics/fb0 request=FBIOPUT_VSCREENINFO EINVAL",
                                               "fb-put-failed xres=8 yres=8 yres_virtual=8 yoffset=0 bpp=16"}));
}

// A lock that can never be had ends the run and says who waits for what.
TEST_F(SimFaults, LockWaitsThatCanNeverEndAreDeadlocks)
{
    // These are static so that the lambda below, which captures nothing, can still use them.
    static pthread_mutex_t first = SYS_MUTEX_INITIALIZER;
    static pthread_mutex_t second = SYS_MUTEX_INITIALIZER;
    // A default mutex locked twice by the same thread can never be had, so the run ends and names
    // the waiter and the holder.
    EXPECT_DEATH(
        {
            sys_mutex_lock(&first);
            sys_mutex_lock(&first);
        },
        "ended in-process: deadlock main waits mutex1 held by main");
    // Lock-order cycle: main holds first, the thread takes second, and after sys_sleep(1) main
    // asks for second while the thread asks for first.
    EXPECT_DEATH(
        {
            sys_mutex_lock(&first);
            pthread_t thread;
            sys_thread_create(&thread, nullptr,
                              [](void*) -> void* {
                                  // The thread takes the locks in the opposite order to main,
                                  // which closes the cycle.
                                  sys_mutex_lock(&second);
                                  sys_mutex_lock(&first);
                                  return nullptr;
                              },
                              nullptr);
            sys_sleep(1);
            sys_mutex_lock(&second);
        },
        "ended in-process: deadlock main waits mutex2 held by thread1; thread1 waits mutex1 held by main");
}

}  // namespace
