// The print service's one record, shared by the core-log writers (printk.cpp) and the DSP-log
// conversion (dsp_log.cpp). Not for other modules.
//
// The record is one of the firmware's statics, and those live in DRAM (the image's uninitialised
// data), where a debugger reads them: it sits at MEM_PRINT_RECORD with a fixed layout of 32-bit
// words, its pointers kept as physical addresses. The words are the CPU's own, little-endian as
// on the camera. What only the host has (the DSP listener, a host function) stays beside it in a
// host static.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

#include "src/comsvc/memmap.h"
#include "src/comsvc/printk.h"

struct print_record_t {
    uint8_t daemon_stack[PRINTK_DAEMON_STACK];
    uint32_t core_base;  // physical address of the core log
    uint32_t core_size;
    uint32_t core_rd;
    uint32_t core_wr;
    int32_t line_table[PRINTK_LINE_TABLE_SIZE];
    uint32_t line_idx;
    uint32_t dsp_base;  // physical address of the DSP log
    uint32_t dsp_count;
    uint32_t dsp_idx;
    uint32_t dsp_expect;
    uint32_t running;
    uint32_t rtos_mesg;
    uint32_t dsp_mesg;
    uint32_t code_base;
    uint32_t mdxf_base;
    uint32_t memd_base;
    int16_t task_id;
    int16_t flag_id;
};

// The layout a debugger reads.
static_assert(std::endian::native == std::endian::little);
static_assert(offsetof(print_record_t, daemon_stack) == 0);
static_assert(offsetof(print_record_t, core_base) == 512);
static_assert(offsetof(print_record_t, core_size) == 516);
static_assert(offsetof(print_record_t, core_rd) == 520);
static_assert(offsetof(print_record_t, core_wr) == 524);
static_assert(offsetof(print_record_t, line_table) == 528);
static_assert(offsetof(print_record_t, line_idx) == 4624);
static_assert(offsetof(print_record_t, dsp_base) == 4628);
static_assert(offsetof(print_record_t, dsp_count) == 4632);
static_assert(offsetof(print_record_t, dsp_idx) == 4636);
static_assert(offsetof(print_record_t, dsp_expect) == 4640);
static_assert(offsetof(print_record_t, running) == 4644);
static_assert(offsetof(print_record_t, rtos_mesg) == 4648);
static_assert(offsetof(print_record_t, dsp_mesg) == 4652);
static_assert(offsetof(print_record_t, code_base) == 4656);
static_assert(offsetof(print_record_t, mdxf_base) == 4660);
static_assert(offsetof(print_record_t, memd_base) == 4664);
static_assert(offsetof(print_record_t, task_id) == 4668);
static_assert(offsetof(print_record_t, flag_id) == 4670);
static_assert(sizeof(print_record_t) == MEM_PRINT_RECORD_SIZE);

// The host's part of the record.
struct print_host_t {
    printk_dsp_listener_fn listener;
    void* listener_arg;
};

// The record in DRAM.
print_record_t& printk_record();
print_host_t& printk_host();
// The two memory logs, as the record names them.
char* printk_core_ring();
uint8_t* printk_dsp_ring();
// True once the memory logs are set up.
bool printk_ready();

// Appends raw text to the core log without a line-table entry (the daemon's DSP lines). The
// caller holds the CPU lock.
void printk_append_locked(const char* text, uint32_t len);

// The daemon's DSP step: converts and hands out every new record of the DSP log.
void printk_dsp_poll();
