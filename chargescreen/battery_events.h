// The two threads that keep the battery record current: battery uevents, and the voltage
// watch of a die-battery boot.
#pragma once

#include <cstddef>

extern int uevent_fd;  // the uevent socket, -1 until uevent_init succeeds

// Opens and binds the kernel's uevent socket: 1 on success, 0 otherwise.
int uevent_init();

// Waits for one uevent message and receives it into `buffer` (at most `length` bytes).
// Returns the byte count, at least 1; or 0 when the socket's queue overflowed and
// messages were lost, so that the caller can catch up by reading the state afresh.
int uevent_receive(char* buffer, int length);

// Whether a uevent message of `count` bytes is the battery's: its header (action, "@",
// device path, up to the first zero byte) holds "power_supply/battery" in any letter case.
// Reads none of the bytes past `count`.
bool uevent_names_battery(const char* message, size_t count);

void* uevent_thread_routine(void* arg);
void* ledupdate_thread_routine(void* arg);
