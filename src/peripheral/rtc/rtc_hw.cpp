// The power controller's counter: set, read, alarm, and the flash-mode correction offset.
#include <array>
#include <string_view>

#include "sim/soc/regs.h"
#include "src/comsvc/bootparam.h"
#include "src/comsvc/printk.h"
#include "src/peripheral/rtc/rtc.h"

namespace {

constexpr uint32_t RTC_STATUS_BIT = 1u << 1;
constexpr uint32_t PTB_OFFSET_LOW = 0x302;
constexpr uint32_t PTB_OFFSET_HIGH = 0x38a;

// offset counts only while offset_valid is set. It is kept as unsigned bits and cast back to
// int32_t where it is added.
struct rtc_drv_t {
    uint32_t flash_mode;
    uint32_t offset; // flash-mode correction, seconds (signed)
    uint32_t offset_valid;
};

rtc_drv_t drv;
// Only the pointer is kept, so the table given to rtc_set_ptb_ops must stay alive as long as the
// driver may use it.
const rtc_ptb_ops_t* ptb_ops = nullptr;

// Sleeps through dly_tsk between the two writes, so the functions that load the counter need task
// context.
void strobe()
{
    writel(RTC_STROBE, 1);
    dly_tsk(1);
    writel(RTC_STROBE, 0);
}

void update_unlock()
{
    writel(RTC_UPDATE0, RTC_UPDATE_KEY);
    writel(RTC_UPDATE1, RTC_UPDATE_KEY);
    writel(RTC_UPDATE2, RTC_UPDATE_KEY);
}

// The counter without the alarm flag; the second of two reads is the one used.
uint32_t counter_now()
{
    (void)readl(RTC_TIME_NOW);
    return readl(RTC_TIME_NOW) & ~RTC_ALARM_ARMED;
}

int ptb_read(std::array<uint8_t, RTC_PTB_SIZE>& block)
{
    // Absent operations count as a failed read with -1, so callers need only one error path.
    const int er = ptb_ops && ptb_ops->read ? ptb_ops->read(block.data()) : -1;
    if (er < 0)
        printk("rtc: ptb read failed (%d)!", er);
    // Positive results are folded to 0; callers test for a negative value only.
    return er < 0 ? er : 0;
}

} // namespace

void rtc_set_ptb_ops(const rtc_ptb_ops_t* ops)
{
    ptb_ops = ops;
    // Another set of operations may reach another block, so the offset is read afresh at the next
    // flash-mode reading.
    drv.offset_valid = 0;
}

int32_t rtc_ptb_get_offset(const uint8_t* b)
{
    // Each byte is widened before its shift; as a plain int, a high byte of 0x80 or more shifted
    // by 24 would run into the sign bit.
    const uint32_t v = uint32_t(b[PTB_OFFSET_LOW]) | uint32_t(b[PTB_OFFSET_LOW + 1]) << 8 |
                       uint32_t(b[PTB_OFFSET_HIGH]) << 16 | uint32_t(b[PTB_OFFSET_HIGH + 1]) << 24;
    return int32_t(v);
}

void rtc_ptb_put_offset(uint8_t* b, int32_t offset)
{
    const uint32_t v = uint32_t(offset);
    b[PTB_OFFSET_LOW] = uint8_t(v);
    b[PTB_OFFSET_LOW + 1] = uint8_t(v >> 8);
    b[PTB_OFFSET_HIGH] = uint8_t(v >> 16);
    b[PTB_OFFSET_HIGH + 1] = uint8_t(v >> 24);
}

void rtc_mode_init()
{
    drv.offset_valid = 0;
    const char* mode = bootparam_get_value("rtc", 0);
    // A missing parameter or any text other than "flash" selects the mode without a correction
    // offset.
    drv.flash_mode = mode && std::string_view(mode) == "flash";
    printk(drv.flash_mode ? "rtc in flash mode" : "rtc in pwc mode");
}

// Loads the counter and, in flash mode, stores in the partition table how far the counter then
// differs from the wanted time. A negative result can come after the counter has already been
// loaded, as the flash steps follow it.
int rtc_hw_set_time(const rtc_tm_t* tm)
{
    if (tm == nullptr)
        return -1;
    const rtc_time_t seconds = rtc_tm_to_sec(tm);
    update_unlock();
    // Zero is loaded and strobed first, then the real count with a strobe of its own.
    writel(RTC_TIME_LOAD, 0);
    strobe();
    writel(RTC_TIME_LOAD, rtc_sec_to_counter(seconds));
    strobe();
    if (drv.flash_mode) {
        // The whole block is read first, because the write puts the whole block back and only the
        // four offset bytes may change.
        std::array<uint8_t, RTC_PTB_SIZE> block{};
        if (int er = ptb_read(block); er < 0)
            return er;
        // Wanted time minus the time the counter now gives: if 1002 was asked for and the counter
        // reads 1000, the offset is 2, and a later reading adds it again.
        const int32_t offset = int32_t(seconds - rtc_counter_to_sec(counter_now()));
        rtc_ptb_put_offset(block.data(), offset);
        const int er = ptb_ops->write ? ptb_ops->write(block.data()) : -1;
        if (er < 0) {
            printk("rtc: ptb write failed (%d)!", er);
            return er;
        }
        drv.offset = uint32_t(offset);
        drv.offset_valid = 1;
    }
    return 0;
}

int rtc_hw_get_time(rtc_tm_t* tm)
{
    if (tm == nullptr)
        return -1;
    rtc_time_t seconds = rtc_counter_to_sec(counter_now());
    if (drv.flash_mode) {
        // The block is read only until an offset is known; later readings use the copy in memory.
        if (!drv.offset_valid) {
            std::array<uint8_t, RTC_PTB_SIZE> block{};
            if (int er = ptb_read(block); er < 0)
                return er;
            drv.offset = uint32_t(rtc_ptb_get_offset(block.data()));
            drv.offset_valid = 1;
        }
        // The cast restores the sign: 0xfffffffe must take off 2 seconds, not add 4294967294.
        seconds += int32_t(drv.offset);
    }
    rtc_sec_to_tm_offset(&seconds, 0, tm);
    return 0;
}

int rtc_hw_set_alarm(const rtc_tm_t* tm)
{
    if (tm == nullptr)
        return -1;
    const rtc_time_t seconds = rtc_tm_to_sec(tm);
    const uint32_t now = counter_now();
    // An alarm for the present second is accepted; only an earlier one is refused, before any
    // register is written.
    if (seconds < rtc_counter_to_sec(now)) {
        printk("SET ALARM TIME FAILED!!");
        return -1;
    }
    update_unlock();
    writel(RTC_ALARM_LOAD, 0);
    writel(RTC_TIME_LOAD, 0);
    strobe();
    writel(RTC_ALARM_LOAD, rtc_sec_to_counter(seconds));
    // now was read before zero was loaded, so the count goes on from it and not from 0. The flag
    // in the same word marks the alarm as set.
    writel(RTC_TIME_LOAD, now | RTC_ALARM_ARMED);
    strobe();
    return 0;
}

int rtc_hw_get_alarm(rtc_tm_t* tm)
{
    if (tm == nullptr)
        return -1;
    const uint32_t alarm = readl(RTC_ALARM_NOW);
    // Read raw, since counter_now would mask out the flag tested next.
    const uint32_t current = readl(RTC_TIME_NOW);
    // An alarm that has already passed is reported as not set, even with the flag still there.
    if (!(current & RTC_ALARM_ARMED) || rtc_counter_to_sec(current) > rtc_counter_to_sec(alarm)) {
        printk("NOT SET ALARM TIME!!");
        return -1;
    }
    const rtc_time_t seconds = rtc_counter_to_sec(alarm);
    rtc_sec_to_tm_offset(&seconds, 0, tm);
    return 0;
}

int rtc_hw_status() { return (readl(RTC_STATUS) & RTC_STATUS_BIT) ? 1 : 0; }
