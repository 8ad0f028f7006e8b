// The alarm driver "/dev/alarm": a misc character device, here 10, 60 (misc devices share
// major 10; the phone's driver gets a dynamic minor). It serves the two requests that
// chargescreen sends: set (an alarm type and an 8-byte record of 32-bit seconds and
// nanoseconds) and wait. The scenario fires the armed alarms (a signal that interrupts
// the wait, or an error of it, is a fault of the wait request: "fault ioctl EINTR
// /dev/alarm request=ALARM_WAIT"); with "alarm-device rtc" the RTC alarms also fire by
// themselves when the wall clock reaches their time, as the phone's RTC makes them.
#include <fcntl.h>
#include <linux/ioctl.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <deque>

#include "sim/sim.h"

namespace sim {
namespace {

constexpr unsigned MISC_MAJOR = 10;
constexpr unsigned ALARM_MINOR = 60;
constexpr unsigned ALARM_TYPE_COUNT = 5;
constexpr unsigned ALARM_RTC_WAKEUP = 0;
constexpr unsigned ALARM_RTC = 1;
constexpr unsigned CMD_WAIT = 1;
constexpr unsigned CMD_SET = 2;
constexpr unsigned SET_RECORD_SIZE = 8;  // the phone's 32-bit timespec

struct AlarmDriver {
    uint32_t armed = 0;  // one bit per alarm type
    std::deque<uint32_t> fired;  // what the next waits return: masks of fired alarm types
    bool rtc = false;    // the RTC alarms fire at their wall-clock time
    uint64_t settings[ALARM_TYPE_COUNT] = {};  // counts the sets of each type: a newer set replaces an older
};

AlarmDriver& driver()
{
    static auto* instance = new AlarmDriver;
    return *instance;
}

std::string hex(unsigned long value)
{
    char text[24];
    snprintf(text, sizeof text, "0x%lx", value);
    return text;
}

void add_fired(uint32_t mask)
{
    driver().fired.push_back(mask);
    state_changed();
}

// The RTC fires the alarm of `type` set at `when` (wall-clock nanoseconds), unless it has
// been set again or cancelled by then.
void fire_at_wall_time(unsigned type, int64_t when)
{
    AlarmDriver& d = driver();
    const uint64_t setting = ++d.settings[type];
    const int64_t wall_at_start = wall_ns() - elapsed_ns();
    schedule(std::max<int64_t>(when - wall_at_start, elapsed_ns()), [type, setting] {
        AlarmDriver& now = driver();
        if (now.settings[type] != setting || (now.armed & (1u << type)) == 0) return;
        journal("alarm-fire", "mask=" + hex(1u << type) + " rtc");
        now.armed &= ~(1u << type);
        add_fired(1u << type);
    });
}

class AlarmDevice : public Handle {
public:
    // As the driver does when its file is released: the alarms set through it are cancelled.
    ~AlarmDevice() override { driver().armed &= ~armed_here_; }

    int ioctl(Lock& held, unsigned long request, uintptr_t arg) override
    {
        const unsigned number = _IOC_NR(request);
        const unsigned command = number & 0xf;
        const unsigned type = number >> 4;
        if (_IOC_TYPE(request) != 'a' || type >= ALARM_TYPE_COUNT) return unknown(request);
        if (command == CMD_WAIT && _IOC_DIR(request) == _IOC_NONE && _IOC_SIZE(request) == 0) return wait(held, request);
        if (command == CMD_SET && _IOC_DIR(request) == _IOC_WRITE && _IOC_SIZE(request) == SET_RECORD_SIZE)
            return set(type, arg);
        return unknown(request);
    }

    // A wait refused as it is asked for is still a wait the program asked for.
    void ioctl_failed(unsigned long request, uintptr_t, int error) override
    {
        if (_IOC_TYPE(request) == 'a' && (_IOC_NR(request) & 0xf) == CMD_WAIT) journal("alarm-wait", "");
        refused(request, error);
    }

private:
    static void refused(unsigned long request, int error)
    {
        journal("alarm-ioctl-failed", hex(request) + " " + strerror(error));
    }

    int unknown(unsigned long request)
    {
        journal("alarm-ioctl-unknown", hex(request));
        errno = EINVAL;
        return -1;
    }

    int set(unsigned type, uintptr_t arg)
    {
        if ((flags & O_ACCMODE) == O_RDONLY) {  // the driver changes alarms only for writers
            journal("alarm-set-refused", "read-only descriptor");
            errno = EPERM;
            return -1;
        }
        if (arg == 0) {
            errno = EFAULT;
            return -1;
        }
        int32_t record[2];
        memcpy(record, reinterpret_cast<const void*>(arg), sizeof record);
        journal("alarm-set", "type=" + std::to_string(type) + " sec=" + std::to_string(record[0]) +
                                 " nsec=" + std::to_string(record[1]));
        driver().armed |= 1u << type;
        armed_here_ |= 1u << type;
        if (driver().rtc && (type == ALARM_RTC_WAKEUP || type == ALARM_RTC))
            fire_at_wall_time(type, int64_t{record[0]} * NS_PER_SECOND + record[1]);
        return 0;
    }

    int wait(Lock& held, unsigned long request)
    {
        journal("alarm-wait", "");
        AlarmDriver& d = driver();
        if (int error = wait_in_call(held, [&d] { return !d.fired.empty(); }, -1)) {
            refused(request, error);
            errno = error;
            return -1;
        }
        const uint32_t mask = d.fired.front();
        d.fired.pop_front();
        return static_cast<int>(mask);
    }

    uint32_t armed_here_ = 0;
};

}  // namespace

void register_alarm()
{
    register_device('c', MISC_MAJOR, [](const std::string&, const Node& node, int, int& error) -> std::unique_ptr<Handle> {
        if (node.minor != ALARM_MINOR) {
            error = ENXIO;
            return nullptr;
        }
        auto handle = std::make_unique<AlarmDevice>();
        handle->host_fd = placeholder_fd();
        return handle;
    });

    register_command("alarm-device", [](const Args& args, std::string& error) {
        driver().rtc = args.size() == 2;
        if (make_node("/dev/alarm", 'c', MISC_MAJOR, ALARM_MINOR, "") != 0) {
            error = std::string("cannot make /dev/alarm: ") + strerror(errno);
            return -1;
        }
        return 0;
    });
    register_command("alarm-fire", [](const Args&, std::string&) {
        AlarmDriver& d = driver();
        if (d.armed == 0) {
            journal("alarm-fire", "nothing armed");
            return 0;
        }
        journal("alarm-fire", "mask=" + hex(d.armed));
        add_fired(d.armed);
        d.armed = 0;
        return 0;
    });
}

}  // namespace sim
