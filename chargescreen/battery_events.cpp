#include "chargescreen/battery_events.h"

#include <linux/netlink.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "chargescreen/battery_status.h"
#include "common/attr_files.h"
#include "common/battery_attrs.h"
#include "common/kernel.h"
#include "common/leds.h"

int uevent_fd = -1;

namespace {

constexpr int UEVENT_BUFFER_SIZE = 64 * 1024;
constexpr std::string_view BATTERY_DEVPATH = "power_supply/battery";

// Case-insensitive search of `needle` in the first `length` bytes of `text`.
bool contains_ignoring_case(const char* text, size_t length, std::string_view needle)
{
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (needle.size() > length) return false;
    for (size_t start = 0; start + needle.size() <= length; ++start) {
        size_t i = 0;
        while (i < needle.size() && lower(text[start + i]) == lower(needle[i])) ++i;
        if (i == needle.size()) return true;
    }
    return false;
}

}  // namespace

bool uevent_names_battery(const char* message, size_t count)
{
    const size_t header_length = strnlen(message, count);
    return contains_ignoring_case(message, header_length, BATTERY_DEVPATH);
}

int uevent_init()
{
    int fd = sys_socket(PF_NETLINK, SOCK_DGRAM, NETLINK_KOBJECT_UEVENT);
    if (fd < 0) return 0;
    int size = UEVENT_BUFFER_SIZE;
    sys_setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
    struct sockaddr_nl address {};
    address.nl_family = AF_NETLINK;
    address.nl_pad = 0;
    address.nl_pid = static_cast<__u32>(sys_getpid());
    address.nl_groups = 0xFFFFFFFFu;
    if (sys_bind(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof address) < 0) {
        sys_close(fd);
        return 0;
    }
    uevent_fd = fd;
    return fd > 0 ? 1 : 0;
}

// A poll that reports input, or an error, is followed by a receive: the receive is what
// clears a pending socket error. When the kernel's queue for the socket overflows, poll
// reports POLLERR and the receive fails once with ENOBUFS; the events in between are lost.
int uevent_receive(char* buffer, int length)
{
    bool poll_failed = false;
    for (;;) {
        struct pollfd entry {};
        entry.fd = uevent_fd;
        entry.events = POLLIN;
        int ready = sys_poll(&entry, 1, -1);
        if (ready < 0) {
            // A first failure is retried at once (a uevent waiting stays queued); from the
            // second in a row a second apart, never spinning on a poll that keeps failing.
            if (errno != EINTR && poll_failed) sys_sleep(1);
            poll_failed = errno != EINTR;
            continue;
        }
        poll_failed = false;
        if (ready == 0) continue;
        if ((entry.revents & (POLLIN | POLLERR)) == 0) {
            sys_sleep(1);  // hang-up or an invalid descriptor: nothing to receive, do not spin
            continue;
        }
        ssize_t count = sys_recv(uevent_fd, buffer, static_cast<size_t>(length), 0);
        if (count > 0) return static_cast<int>(count);
        if (count < 0 && errno == ENOBUFS) return 0;
    }
}

void* uevent_thread_routine(void*)
{
    kernel_log(3, "<3>OC: uevent_thread_routine starts.");
    if (!uevent_init()) {
        kernel_log(3, "<3>OC: uevent_init failed.");
        return nullptr;
    }
    // The kernel sends a uevent only to the sockets bound when it happens: a change
    // announced between the first update on the main thread and this bind (a charger
    // pulled during start-up) reached no one. One more update catches up with it.
    catch_up_battery_status();
    char message[1024];
    for (;;) {
        int count = uevent_receive(message, sizeof message - 1);
        if (count == 0) {  // events were lost: catch up with the battery's present state
            catch_up_battery_status();
            continue;
        }
        if (uevent_names_battery(message, static_cast<size_t>(count))) {
            kernel_log(3, "<3>OC: got an battery uevent");
            update_battery_status();
        }
    }
}

void* ledupdate_thread_routine(void*)
{
    kernel_log(3, "<3>OC: ledupdate_thread_routine starts.ui_ctrl_status=%d",
               static_cast<int>(ui_ctrl_status));
    char text[32];
    if (read_attr(BATT_VOL_NOW_PATH, text, sizeof text) <= 0) {
        kernel_log(3, "<3>OC: read batt_vol_now failed, thread exit");
        return nullptr;
    }
    if (allow_bootup) {
        kernel_log(3, "<3>OC: allow bootup, thread exit");
        return nullptr;
    }
    for (;;) {
        if (read_attr(BATT_VOL_NOW_PATH, text, sizeof text) <= 0) {
            kernel_log(3, "<3>OC: read batt_vol_now failed, leave led update loop");
            return nullptr;
        }
        sys_mutex_lock(&update_status_lock);
        battery_status.voltage = attr_to_int(text);
        const int old_status = ui_ctrl_status;
        const int new_status = compute_ui_ctrl_status(battery_status);
        ui_ctrl_status = new_status;
        if (old_status == CHARGING_DIE && new_status == CHARGING_CHARGING) {
            kernel_log(3, "<3>OC: change led status to charging from die");
            set_led_status(new_status);
        }
        if (allow_bootup) {
            sys_mutex_unlock(&update_status_lock);
            kernel_log(3, "<3>OC: leave led update loop, allow bootup=%d, ui_ctrl_status=%d",
                       static_cast<int>(allow_bootup), static_cast<int>(ui_ctrl_status));
            return nullptr;
        }
        sys_mutex_unlock(&update_status_lock);
        sys_sleep(3);
        kernel_log(3, "<3>OC: voltage now=%d mV < boot_up_thr=%d mV",
                   static_cast<int>(battery_status.voltage), get_boot_up_voltage());
    }
}
