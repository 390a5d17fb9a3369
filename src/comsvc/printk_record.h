// The print service's one record, shared by the core-log writers (printk.cpp) and the DSP-log
// conversion (dsp_log.cpp). Not for other modules.
#pragma once

#include <cstdint>

#include "src/comsvc/printk.h"

struct print_record_t {
    uint8_t daemon_stack[PRINTK_DAEMON_STACK];
    char* core_base;
    uint32_t core_size;
    uint32_t core_rd;
    uint32_t core_wr;
    int32_t line_table[PRINTK_LINE_TABLE_SIZE];
    uint32_t line_idx;
    uint8_t* dsp_base;
    uint32_t dsp_count;
    uint32_t dsp_idx;
    uint32_t dsp_expect;
    printk_dsp_listener_fn listener;
    void* listener_arg;
    uint32_t running;
    uint32_t rtos_mesg;
    uint32_t dsp_mesg;
    uint32_t code_base;
    uint32_t mdxf_base;
    uint32_t memd_base;
    int16_t task_id;
    int16_t flag_id;
};

print_record_t& printk_record();
// True once the memory logs are set up.
bool printk_ready();

// Appends raw text to the core log without a line-table entry (the daemon's DSP lines). The
// caller holds the CPU lock.
void printk_append_locked(const char* text, uint32_t len);

// The daemon's DSP step: converts and hands out every new record of the DSP log.
void printk_dsp_poll();
