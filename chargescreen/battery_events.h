// The two threads that keep the battery record current: battery uevents, and the voltage
// watch of a die-battery boot.
#pragma once

extern int uevent_fd;  // the uevent socket, -1 until uevent_init succeeds

// Opens and binds the kernel's uevent socket: 1 on success, 0 otherwise.
int uevent_init();

// Waits for one uevent message and receives it into `buffer` (at most `length` bytes).
// Returns the byte count, at least 1; or 0 when the socket's queue overflowed and
// messages were lost, so that the caller can catch up by reading the state afresh.
int uevent_receive(char* buffer, int length);

void* uevent_thread_routine(void* arg);
void* ledupdate_thread_routine(void* arg);
