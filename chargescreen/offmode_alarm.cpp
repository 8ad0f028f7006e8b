#include "chargescreen/offmode_alarm.h"

// Not built yet: the thread ends at once.
void* offalarm_thread_routine(void*) { return nullptr; }
