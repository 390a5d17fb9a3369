// The print service: the system's one console and log print.
//
// printk formats a line under the CPU lock, appends it with CR LF to the core memory log (a ring
// of text in DRAM that the shell's dmesg and a debugger read) and wakes "print_daemon_task",
// which hands new text to the UART driver when console output is on. The daemon also turns the
// video DSP's log records (the DSP memory log) into lines of the core log.
#pragma once

#include <cstdarg>
#include <cstdint>

#include "sim/kernel/itron.h"
#include "src/comsvc/task_name.h"

inline constexpr uint32_t PRINTK_CORE_LOG_SIZE = 0x20000;
inline constexpr uint32_t PRINTK_LINE_TABLE_SIZE = 1024;
inline constexpr uint32_t PRINTK_BUF_SIZE = 1024;
inline constexpr uint32_t PRINTK_DSP_RECORDS = 4096;
inline constexpr uint32_t PRINTK_DSP_RECORD_SIZE = 32;
inline constexpr PRI PRINTK_DAEMON_PRI = 96;
inline constexpr SIZE PRINTK_DAEMON_STACK = 512;
inline constexpr TMO PRINTK_DAEMON_PERIOD = 500;  // ms between looks without a wake-up

// Sets up the memory logs and starts the daemon; later calls do nothing. From a context that
// cannot wait (before the kernel dispatches, a handler, CPU locked) only the memory logs are set
// up, and the daemon starts at the next call from a task.
void printk_init();
// Ends the daemon and forgets the service's state, so that the next printk_init starts afresh
// (a test running on a new machine). The memory logs keep their text.
void printk_shutdown();

// Both return the number of bytes stored in the log (text, plus CR LF for printk); 0 for a null fmt.
// Callable from tasks and handlers. A message is cut at 1021 characters (printk) or 1023
// (printk_nonl) so that it fits the format buffer with its line end.
int printk(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
int vprintk(const char* fmt, va_list ap) __attribute__((format(printf, 1, 0)));
int printk_nonl(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
int vprintk_nonl(const char* fmt, va_list ap) __attribute__((format(printf, 1, 0)));
// Prints fmt coloured by level when level <= the print level; the length of the message part, or 0.
int printk_level(uint32_t level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
int printk_set_level(uint32_t level);

// Writes all text not yet output to UART 0, synchronously, whatever the console switch says.
// For the halt paths, where the daemon will never run again.
void printk_flush();

void printk_rtos_mesg_on();
void printk_rtos_mesg_off();
void printk_dsp_mesg_on();
void printk_dsp_mesg_off();
void printk_get_mesg_state(uint32_t* rtos, uint32_t* dsp);

// Load addresses of the three DSP images (as the DSP sees them), for resolving the DSP's formats.
void printk_set_dsp_bases(uint32_t code, uint32_t mdxf, uint32_t memd);
void printk_get_dsp_bases(uint32_t* code, uint32_t* mdxf, uint32_t* memd);

// The last lines of the core log: from start (the n-th last printed line) to end (the current end
// of text), in the ring [ring_start, ring_end).
struct printk_core_win_t {
    const char* start;
    const char* end;
    const char* ring_start;
    const char* ring_end;
};
// Number of lines walked back (stops at an unused line-table entry); -1 before printk_init.
int printk_get_core_lmsg(int n, printk_core_win_t* win);

// The last records of the DSP log: from first (n - 1 records before the read position) to cur
// (the read position), in the ring [ring_first, ring_last], with the three image bases.
struct printk_dsp_win_t {
    const uint8_t* first;
    const uint8_t* cur;
    const uint8_t* ring_first;
    const uint8_t* ring_last;
    uint32_t code;
    uint32_t mdxf;
    uint32_t memd;
};
// Number of records walked back (n - 1, at most the ring's size - 1); -1 before printk_init.
int printk_get_dsp_lmsg(int n, printk_dsp_win_t* win);

// A consumer of raw DSP log records, called by the daemon for every new record.
using printk_dsp_listener_fn = void (*)(void* arg, const uint8_t* record, uint32_t size);
int printk_dsp_listener_register(printk_dsp_listener_fn fn, void* arg);
// Removes the listener (its arg is returned in *arg) and hands fn every record not consumed yet.
int printk_dsp_listener_drain(printk_dsp_listener_fn fn, void** arg);

// Formats one DSP log record into buf (PRINTK_BUF_SIZE bytes) with the given image bases;
// the length of the text (0 for an empty record).
int printk_fmt_dsp_lmsg(char* buf, const uint8_t* record, uint32_t code, uint32_t mdxf, uint32_t memd);

// Entry of "print_daemon_task"; exinf is the creator's task ID.
void print_daemon_task(VP_INT exinf);
