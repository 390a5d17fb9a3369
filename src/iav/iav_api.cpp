/*
 * Puts a mode check between callers and the DSP command senders for general, image and rate
 * settings, and keeps a short history of 3A buffers. Most operations test a gate, repack the
 * caller's bytes or halfwords into the sender's record where needed, and pass back the sender's
 * result. The switch to timer mode also polls the encoder's operation mode before and after its
 * command. The history is one buffer, allocated at the first push and filled slot by slot; the
 * getter hands out its physical address.
 */
#include "src/iav/iav_api.h"

#include <cstring>

#include "sim/kernel/itron.h"
#include "sim/soc/regs.h"
#include "src/comsvc/cpu_support.h"
#include "src/comsvc/mempool.h"
#include "src/iav/dsp_boot.h"
#include "src/iav/dsp_ctrl_cmds.h"
#include "src/iav/dsp_pipe_cmds.h"
#include "src/iav/dsp_tune_cmds.h"
#include "src/iav/iav_msg.h"
#include "src/iav/iav_poll.h"
#include "src/iav/iav_state.h"

namespace {

constexpr uint8_t DSP_STATUS[2] = {1, 1};
constexpr RELTIM POLL_MS = 17;
constexpr uint32_t ENC_OP_VIDEO = 1;
constexpr uint32_t ENC_OP_TIMER = 6;

// 3A history areas, by kind: four 0x480-byte blocks, four 0x140-byte blocks, then four groups
// of four 0x100-byte blocks; a 3A buffer holds them in that order.
constexpr uint32_t AAA_A_SIZE = 0x480;
constexpr uint32_t AAA_B_SIZE = 0x140;
constexpr uint32_t AAA_C_SIZE = 0x100;
constexpr uint32_t AAA_A_AREA = 0;
constexpr uint32_t AAA_B_AREA = AAA_A_AREA + IAV_AAA_HISTORY_SLOTS * AAA_A_SIZE;
constexpr uint32_t AAA_C_AREA = AAA_B_AREA + IAV_AAA_HISTORY_SLOTS * AAA_B_SIZE;
// 0x480 + 0x140 + 4 * 0x100 = 0x9c0 bytes, the size of one 3A buffer. Four of them give the 0x2700
// bytes that the assertion checks.
constexpr uint32_t AAA_SOURCE_BYTES = AAA_A_SIZE + AAA_B_SIZE + 4 * AAA_C_SIZE;
static_assert(AAA_C_AREA + IAV_AAA_HISTORY_SLOTS * 4 * AAA_C_SIZE == IAV_AAA_HISTORY_SIZE);

// A null base means nothing is allocated yet; next is the slot the coming push fills, 0 to 3.
struct aaa_history_t {
    uint8_t* base;
    unsigned next;
};
aaa_history_t history;

} // namespace

bool iav_gate_camera() { return iav_get_operation_mode() == IAV_ENCODE_MODE; }
bool iav_gate_camera_or_default() { return iav_gate_camera() || dsp_default_cmd_mode() == 1; }
bool iav_gate_decode() { return iav_get_operation_mode() == IAV_DECODE_MODE; }

void iav_get_dsp_status(uint8_t out[2])
{
    out[0] = DSP_STATUS[0];
    out[1] = DSP_STATUS[1];
}

uint32_t iav_get_chip_id() { return 0; }

int dsp_chip_select() { return dsp_cmd_chip_select(DSP_STATUS[0]); }

int iav_hd_echo_setup(const uint8_t* rec)
{
    if (!iav_gate_camera_or_default())
        return -1;
    const int r = dsp_cmd_hd_echo_setup(rec[0]);
    // The delay runs whatever the sender returned, and it blocks the calling task.
    dly_tsk(33);
    return r;
}

int iav_system_info_setup(const uint8_t* rec)
{
    const dsp_system_info_t info{rec[0], rec[1], rec[2]};
    return dsp_cmd_system_info_setup(&info);
}

int iav_sensor_repeat_frame(uint32_t value) { return iav_gate_camera() ? dsp_cmd_sensor_repeat_frame(value) : -1; }

int iav_mctf_setup(const uint8_t* rec) { return iav_gate_camera_or_default() ? dsp_cmd_mctf_strength_setup(rec) : -1; }

int iav_video_fin_fout_setup(const uint16_t* rec)
{
    if (!iav_gate_camera_or_default())
        return -1;
    const dsp_fin_fout_t r{rec[0], rec[1], rec[2]};
    return dsp_cmd_video_fin_fout_setup(&r);
}

int iav_switch_vout_in_encoding(uint32_t value)
{
    // Just the low byte reaches the command, so 0x100 is sent as 0.
    return iav_gate_camera() ? dsp_cmd_switch_vout_in_encoding(uint8_t(value)) : -1;
}

int iav_dsp_rate_control(const uint8_t* rec) { return iav_gate_camera_or_default() ? dsp_cmd_rate_control(rec[0]) : -1; }

int iav_set_video_brate(uint32_t value) { return iav_gate_camera_or_default() ? dsp_cmd_set_video_brate(value) : -1; }

int iav_timer_mode_from_video(const uint8_t* rec)
{
    if (!iav_gate_camera())
        return -1;
    iav_poll poll;
    while (iav_get_enc_op_mode() != ENC_OP_VIDEO)
        if (!poll.step(POLL_MS))
            return -1;
    const int r = dsp_cmd_vin_timer_mode(rec);
    dly_tsk(POLL_MS);
    // A -1 from here on means the command has already been sent but timer mode was not seen before
    // the poll ended.
    while (iav_get_enc_op_mode() != ENC_OP_TIMER)
        if (!poll.step(POLL_MS))
            return -1;
    return r;
}

int iav_aaa_history_push()
{
    const uint32_t src_addr = iav_get_prev_aaa_fifo();
    // Only a buffer the DSP reported inside its own area is read.
    if (src_addr == 0 || !iav_dsp_addr_ok(src_addr, AAA_SOURCE_BYTES))
        return -1;
    if (!history.base) {
        void* raw = nullptr;
        void* aligned = nullptr;
        if (get_align_buf(&aligned, &raw, IAV_AAA_HISTORY_SIZE, 32, 1) != 0)
            return -1;
        history.base = static_cast<uint8_t*>(aligned);
        history.next = 0;
    }
    const auto* src = static_cast<const uint8_t*>(dram_virt(src_addr));
    // The DSP writes this memory behind the CPU's cache, so stale lines must go before the copies
    // read it.
    inv_d_cache_region(src, AAA_SOURCE_BYTES);
    const unsigned slot = history.next;
    // Each return to slot 0 zeroes the whole area, so the history holds just the pushes made since
    // the last wrap.
    if (slot == 0)
        std::memset(history.base, 0, IAV_AAA_HISTORY_SIZE);
    // The history is grouped by kind, not by push: slot 2 puts its blocks at 0x900, 0x1480 and
    // 0x1f00.
    std::memcpy(history.base + AAA_A_AREA + slot * AAA_A_SIZE, src, AAA_A_SIZE);
    std::memcpy(history.base + AAA_B_AREA + slot * AAA_B_SIZE, src + AAA_A_SIZE, AAA_B_SIZE);
    std::memcpy(history.base + AAA_C_AREA + slot * 4 * AAA_C_SIZE, src + AAA_A_SIZE + AAA_B_SIZE, 4 * AAA_C_SIZE);
    history.next = (slot + 1) % IAV_AAA_HISTORY_SLOTS;
    return 0;
}

uint32_t iav_aaa_history_get() { return iav_gate_camera() && history.base ? dram_phys(history.base) : 0; }
