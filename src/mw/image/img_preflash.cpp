// The preflash: run by the Digital Zoom task once a frame while the pipeline meters a flash picture
// (kind 3). The strobe is made ready, one frame is let pass, the strobe fires once (timed in ticks
// on a fast core; with interrupts locked on a slow one), and the AE statistics of the flashed
// frame are kept for the pipeline core, which then takes the result (step 6).
#include <algorithm>
#include <cstring>

#include "src/comsvc/printk.h"
#include "src/comsvc/rct/rct.h"
#include "src/mw/image/img_api.h"
#include "src/mw/image/img_kernel.h"
#include "src/mw/image/img_state.h"
#include "src/mw/image/img_still_seq.h"
#include "src/mw/mw_cmd.h"
#include "src/mw/mw_sys.h"
#include "src/peripheral/ctx_lock.h"
#include "src/peripheral/gpio/gpio.h"

namespace {

constexpr uint32_t PULSE_WIDTH = 8; // the image defaults' preflash width: 100 x this busy iterations
constexpr int32_t BOARD_0303 = 0x303;
constexpr unsigned SECOND_TILE_LUMA = 12 + 4; // AE tiles of 12 bytes: g, r, y, b, two clip counts

img_preflash_trace_t g_trace;

uint32_t second_tile_luma(const uint8_t* block) { return uint32_t(block[SECOND_TILE_LUMA] | block[SECOND_TILE_LUMA + 1] << 8); }

uint32_t read_ae_luma()
{
    std::array<uint8_t, IMG_STAT_BLOCK> stat{};
    ik_read_stat(stat, img_stat_fifo());
    return second_tile_luma(stat.data());
}

// The pulse's length: a busy count, so that it does not depend on the tick.
void busy_pulse()
{
    volatile uint32_t n = 0;
    for (uint32_t i = 0; i < 100 * PULSE_WIDTH; ++i)
        n = n + 1;
}

void fire(unsigned pin)
{
    gpio_set(pin);
    busy_pulse();
    gpio_clr(pin);
    ++g_trace.pulses;
}

// Ticks from the frame to the pulse on a fast core: the board 0x303 by its still mode.
TMO fast_wait(int32_t board, uint8_t still_mode)
{
    if (board == BOARD_0303)
        return still_mode == 2 ? 35 : 30;
    return 31;
}

const char* const RULE = "------------------------------------------------------------------";

} // namespace

void img_preflash_step()
{
    img_state_t& st = img_state();
    if (st.cur_kind != IMG_KIND_PREFLASH)
        return;
    int32_t board = 0;
    VMP_system_cmd(MW_SYS_GET_PRESET, reinterpret_cast<mw_arg_t>(&board), 0);
    const unsigned pin = img_snapshot_state().strobe_gpio;
    const bool fast = rct_get_core_freq() > IMG_FAST_CORE_HZ;
    switch (st.preflash_step) {
    case 1:
        gpio_config(pin, GPIO_MODE_OUTPUT);
        gpio_clr(pin);
        st.preflash_step = 2;
        break;
    case 2: st.preflash_step = 3; break;
    case 3:
        if (fast) {
            dly_tsk(fast_wait(board, st.cur_submode));
            fire(pin);
        }
        st.preflash_step = 4;
        g_trace.luma_before[0] = read_ae_luma();
        printk("%s1 Y value before preflash %d", RULE, int(g_trace.luma_before[0]));
        break;
    case 4:
        if (!fast) {
            // A slow core: the pulse with interrupts locked, so that no task or handler stretches it.
            // (The strobe pin itself: a fixed bit of bank 0 would fire another pin.)
            ctx_cpu_lock lock;
            fire(pin);
        }
        st.preflash_step = 5;
        g_trace.luma_before[1] = read_ae_luma();
        printk("%s2 Y value before preflash %d", RULE, int(g_trace.luma_before[1]));
        break;
    case 5: {
        gpio_config(pin, GPIO_MODE_OUTPUT);
        gpio_clr(pin);
        dly_tsk(5);
        std::array<uint8_t, IMG_STAT_BLOCK> stat{};
        ik_read_stat(stat, img_stat_fifo());
        std::memcpy(g_trace.tiles.data(), stat.data(), g_trace.tiles.size());
        g_trace.luma_flashed = second_tile_luma(g_trace.tiles.data());
        printk("%s3 Y value of preflash %d", RULE, int(g_trace.luma_flashed));
        st.preflash_step = 6;
        break;
    }
    default: break;
    }
}

const img_preflash_trace_t& img_preflash_trace() { return g_trace; }
void img_preflash_reset() { g_trace = img_preflash_trace_t{}; }
