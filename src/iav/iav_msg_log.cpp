// The iav message log: a trace of command traffic and frame interrupts, kept only once the
// shell has asked for it, echoed to the console on request even before.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "sim/soc/regs.h"
#include "src/comsvc/mempool.h"
#include "src/comsvc/printk.h"
#include "src/iav/dsp_cmd.h"

uint8_t iav_msg_switch[2];

namespace {

iav_msg_log_t log_state;

void put_byte(uint8_t b)
{
    *log_state.wp = b;
    // end is the last byte of the buffer, not one past it, so that byte is still written before wp
    // goes back to base and the oldest text is overwritten.
    log_state.wp = log_state.wp == log_state.end ? log_state.base : log_state.wp + 1;
    ++log_state.used;
}

} // namespace

const iav_msg_log_t& iav_msg_log_state() { return log_state; }

int iav_msg_init()
{
    void* aligned = nullptr;
    void* raw = nullptr;
    // A repeated call keeps the buffer from the first one and clears it, so the trace starts
    // afresh.
    if (log_state.base == nullptr) {
        if (get_align_buf(&aligned, &raw, IAV_MSG_LOG_SIZE, 32, 0) != 0 || !aligned) {
            printk("loacte 0x%x byte non-cache memory for iav msg failed", IAV_MSG_LOG_SIZE);
            return -1;
        }
        log_state.base = static_cast<uint8_t*>(aligned);
    }
    std::memset(log_state.base, 0, IAV_MSG_LOG_SIZE);
    log_state.wp = log_state.base;
    log_state.end = log_state.base + IAV_MSG_LOG_SIZE - 1;
    log_state.used = 0;
    printk("iav_msg.base at 0x%x size 0x%x", unsigned(dram_phys(log_state.base)), IAV_MSG_LOG_SIZE);
    return 0;
}

int iav_msg_log(int newline, int echo, const char* fmt, ...)
{
    char rec[256];
    va_list ap;
    va_start(ap, fmt);
    const int n = std::vsnprintf(rec, sizeof rec, fmt, ap);
    va_end(ap);
    // vsnprintf returns the untruncated length, so strlen gives what rec really holds: at most 255
    // characters.
    const size_t len = n < 0 ? 0 : std::strlen(rec);
    if (len) {
        if (echo)
            printk("%s", rec);
        if (!log_state.base)
            return -1;
        for (size_t i = 0; i < len; ++i)
            put_byte(uint8_t(rec[i]));
    }
    if (newline && log_state.base)
        put_byte('\n');
    // put_byte counts on past the buffer size once the ring has wrapped; the clamp makes used the
    // number of valid trace bytes.
    if (log_state.used > IAV_MSG_LOG_SIZE)
        log_state.used = IAV_MSG_LOG_SIZE;
    return 0;
}
