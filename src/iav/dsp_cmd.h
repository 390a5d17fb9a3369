// The DSP command queue: the command block shared with the microcode, the command ring that the
// frame interrupt empties into the command area once per frame, the default-command list read
// by the DSP at boot, the temporary buffer of the closed command window, direct placement for
// the command that must act at the next frame, the hold, and the iav message log.
#pragma once

#include <cstddef>
#include <cstdint>

// The 128-byte command block: the code in bits 0-15 of the first word, the fields after it.
struct dsp_cmd_t {
    uint32_t cmd_code;
    uint8_t payload[124];
};
static_assert(sizeof(dsp_cmd_t) == 128);

inline constexpr uint32_t DSP_CMD_SLOT = 128;
inline constexpr uint32_t DSP_CMD_MAX = 31;          // what the command area takes per frame
inline constexpr uint32_t DSP_CMD_AREA_SIZE = 0x1000;
inline constexpr uint32_t DSP_CMD_RING_SIZE = 4096;
inline constexpr uint32_t DSP_CMD_TMP_SIZE = 3968;   // 31 slots
inline constexpr uint32_t DSP_CMD_MODE_RESET = 0x1006;

// One command ring. Offsets name the final byte written / copied out.
struct dsp_cmd_ring_t {
    uint32_t wr;
    uint32_t rd;
    uint8_t buf[DSP_CMD_RING_SIZE];
    uint32_t size;
    uint32_t pending;
    uint8_t* area;
    uint32_t waiting;
};

// Queue initialisation with a fresh command area (every boot); 0.
int dsp_cmdq_init(uint8_t* cmd_area);
// Ring put (ring 0 only in this system): 0, or -1 (refused during a mode switch, ring full).
int dsp_cmd_ring_put(int ring, const void* cmd, uint32_t len, int reset);
// Direct placement: 0 placed, 1 queued (takes effect one frame later), -1 failure.
int dsp_cmd_put_direct(const void* cmd, uint32_t len);
int dsp_cmd_tmp_put(const void* cmd, uint32_t len);
void dsp_default_cmd_init(uint8_t* list, uint32_t slots);
int dsp_default_cmd_put(const void* cmd, uint32_t len);
// Interrupt side.
void dsp_cmd_ring_flush(int ring);
void dsp_cmd_tmp_flush();
void dsp_cmd_disable();
void dsp_cmd_enable();
int dsp_cmd_hold_begin();
int dsp_cmd_hold_end();
void dsp_cmd_area_dump();
// A new machine: the queue forgets its records.
void dsp_cmdq_clear();

// What the queue needs to know of the rest of the interface (mode change state).
bool dsp_cmd_switching();
uint32_t dsp_cmd_ring_pending(int ring);

// The iav message log: a 15360-byte text ring in the non-cached pool.
inline constexpr uint32_t IAV_MSG_LOG_SIZE = 0x3c00;
struct iav_msg_log_t {
    uint8_t* base;
    uint8_t* wp;
    uint8_t* end; // final byte
    uint32_t used;
};
int iav_msg_log(int newline, int echo, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
int iav_msg_init();
const iav_msg_log_t& iav_msg_log_state();
// The two switches of "iavinfo": vdsp messages (0) and command debug (1).
extern uint8_t iav_msg_switch[2];
