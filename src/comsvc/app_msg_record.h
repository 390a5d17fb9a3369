// The application message record, shared by the queue (app_msg.cpp) and its timers
// (app_timer.cpp). Not for other modules.
#pragma once

#include "src/comsvc/app_msg.h"

struct hmsg_timer_slot_t {
    uint32_t in_use;
    int16_t cyc_id;
};

struct hmsg_record_t {
    int16_t dtq_id;
    int16_t sem_id;
    void* dtq_area;
    hmsg_timer_slot_t timers[HMSG_TIMERS];
};

hmsg_record_t& hmsg_record();
// Marks every timer slot free (the queue's start-up).
void hmsg_timers_clear();
