// The off-mode alarm: arms the RTC wake-up alarm for an alarm the user set before
// switching the phone off, and restarts the phone when it fires.
#pragma once

void* offalarm_thread_routine(void* arg);
