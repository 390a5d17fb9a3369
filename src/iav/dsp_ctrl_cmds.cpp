/*
 * Builds and queues the mode reset, timer mode and chip select commands, and runs the switch into
 * timer mode. Each sender fills a cleared block, hands it to the queue, keeps the answer in
 * dsp_cmd_sender_state and logs the fields if cmd_log is on and the put succeeded.
 * set_video_timer_mode checks the operating mode, sends the timer command and then, unless no_wait
 * is set, sleeps until the DSP mode flag reports the change.
 */
#include "src/iav/dsp_ctrl_cmds.h"

#include <cstring>

#include "sim/kernel/itron.h"
#include "src/comsvc/printk.h"
#include "src/iav/dsp_boot.h"
#include "src/iav/dsp_cmd.h"
#include "src/iav/iav.h"
#include "src/iav/iav_msg.h"
#include "src/iav/iav_poll.h"
#include "src/iav/iav_state.h"

dsp_cmd_sender_state_t dsp_cmd_sender_state;

namespace {

void put_u32(dsp_cmd_t& c, uint32_t off, uint32_t v) { std::memcpy(reinterpret_cast<uint8_t*>(&c) + off, &v, 4); }

dsp_cmd_t block(uint32_t code)
{
    dsp_cmd_t c{};
    c.cmd_code = code;
    return c;
}

} // namespace

void dsp_cmd_log_enable(int on) { dsp_cmd_sender_state.cmd_log = on ? 1 : 0; }
void idsp_cmd_log_enable(int on) { dsp_cmd_sender_state.idsp_log = on ? 1 : 0; }
// Returns exactly 0 or 1, because the queue's count line compares it with 1.
int dsp_cmd_log_is_on() { return dsp_cmd_sender_state.cmd_log || dsp_cmd_sender_state.idsp_log ? 1 : 0; }

int dsp_cmd_reset_operation()
{
    const dsp_cmd_t c = block(DSP_CMD_MODE_RESET);
    // Length 4 sends the code alone; the final 1 makes dsp_cmd_ring_put drop what is queued and
    // refuse further ring puts until a flush reopens the ring.
    dsp_cmd_sender_state.last_result = dsp_cmd_ring_put(0, &c, 4, 1);
    if (dsp_cmd_sender_state.last_result >= 0 && dsp_cmd_sender_state.cmd_log) {
        printk("reset operation command");
        printk("DSP_LOG: cmd_code = 0x%X", unsigned(c.cmd_code));
    }
    return dsp_cmd_sender_state.last_result;
}

int dsp_cmd_vin_timer_mode(const uint8_t* record)
{
    dsp_cmd_t c = block(0x1008);
    c.payload[0] = record[0];
    // Goes straight into the command area when there is room; 1 means it was queued for later, and
    // still counts as success.
    const int r = dsp_cmd_put_direct(&c, 8);
    dsp_cmd_sender_state.last_result = r;
    if (r == 1)
        printk("timer mode cmd is delayed by one sync");
    if (r >= 0 && dsp_cmd_sender_state.cmd_log) {
        printk("vin timer mode command");
        printk("DSP_LOG: cmd_code = 0x%X", unsigned(c.cmd_code));
        printk("DSP_LOG: timer_scaler = 0x%X", unsigned(c.payload[0]));
    }
    return r;
}

int dsp_cmd_chip_select(int chip_type)
{
    // A negative type is refused before anything is queued or last_result is touched.
    if (chip_type < 0)
        return -1;
    dsp_cmd_t c = block(0x1009);
    // Only the low byte is sent: 0x105 goes out as 5.
    put_u32(c, 4, uint32_t(chip_type) & 0xff);
    const bool def = dsp_default_cmd_mode() != 0;
    if (dsp_cmd_sender_state.cmd_log)
        printk("%s chip select command", def ? "[default_cmd]:" : "#");
    dsp_cmd_sender_state.last_result = def ? dsp_default_cmd_put(&c, 8) : dsp_cmd_ring_put(0, &c, 8, 0);
    if (dsp_cmd_sender_state.last_result >= 0 && dsp_cmd_sender_state.cmd_log) {
        printk("DSP_LOG: cmd_code = 0x%X", unsigned(c.cmd_code));
        printk("DSP_LOG: chip_type = 0x%X", unsigned(c.payload[0]));
    }
    return dsp_cmd_sender_state.last_result;
}

int set_video_timer_mode(const video_timer_mode_t* rec)
{
    const uint32_t op = iav_get_enc_op_mode();
    if (op == 6) {
        printk("DSP is already in timer mode");
        return 0;
    }
    if (op != 1 && op != 5) {
        printk("ERR: set_video_timer_mode API should be in VIDEO_MODE or RJPEG_MODE");
        return -1;
    }
    const uint8_t rec_bytes[1] = {rec->timer_scaler};
    const int r = dsp_cmd_vin_timer_mode(rec_bytes);
    if (rec->timer_scaler >= 1 && rec->timer_scaler <= 4)
        printk("ERR: timer_scaler %d of set_video_encode_info not supported", rec->timer_scaler);
    // A result of 1 means the command still waits in a queue, so it is recorded as not yet taken.
    iav_set_timer_cmd_taken(r == 1 ? 0 : 1);
    iav_set_timing_state(1);
    if (!rec->no_wait) {
        loc_cpu();
        iav_state.timer_mode_wait = 1;
        unl_cpu();
        printk("wait for entering timer mode");
        FLGPTN p = 0;
        iav_poll poll;
        if (!poll.wait_flg(dsp_mode_flag(), DSP_MODE_EVT_TIMER, TWF_ORW, &p))
            return -1;
        printk("entering timer mode successfully");
    }
    return r;
}
