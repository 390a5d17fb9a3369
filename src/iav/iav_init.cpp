// The DSP interface's start-up and its heartbeat: the three frame interrupts, the two service
// tasks and the command-window cyclic handler.
#include "src/iav/iav.h"

#include <cstring>
#include <iterator>

#include "sim/kernel/itron.h"
#include "src/comsvc/mempool.h"
#include "src/comsvc/printk.h"
#include "src/comsvc/task_name.h"
#include "src/iav/cavlc_enc_service.h"
#include "src/iav/dsp_boot.h"
#include "src/iav/dsp_cmd_block.h"
#include "src/iav/iav_api.h"
#include "src/iav/iav_obj.h"
#include "src/iav/dsp_cmd.h"
#include "src/iav/iav_msg.h"
#include "src/iav/iav_state.h"
#include "src/iav/iav_vout.h"
#include "src/peripheral/intc/irq_manager.h"
#include "src/peripheral/intc/vic.h"

// Shared by the interrupt handlers, the two service tasks and the cyclic handler; iav_init resets
// it.
iav_state_t iav_state;
iav_op_mode_t iav_op_mode;
iav_task_t iav_task;

namespace {

constexpr uint32_t STACK_SIZE = 4096;
constexpr RELTIM WINDOW_PERIOD_MS = 4;
// Indexed by the number given to iav_cmd_param_buf: 0 to 2 have 512 bytes, 3 to 10 have 2048 and
// 11 has 128. Changing the order changes the size a caller gets.
constexpr uint32_t PARAM_BUF_SIZES[] = {512, 512, 512, 2048, 2048, 2048, 2048, 2048, 2048, 2048, 2048, 128};
uint8_t* param_bufs[std::size(PARAM_BUF_SIZES)];
ID vout_flg[2];

bool encoding() { return iav_op_mode.operation_mode == IAV_ENCODE_MODE; }
bool decoding() { return iav_op_mode.operation_mode == IAV_DECODE_MODE; }

// Per-frame work on the encode side, and half of the mode switch. Leaving encode mode starts here
// and is completed by iav_dec_isr; leaving decode mode starts there and is completed here.
void iav_vdsp_isr(uintptr_t)
{
    if (iav_state.wait_for_encode) {
        // While a switch is pending, the first result word decides the mode. Each interrupt polls
        // it until the DSP reports encode mode.
        iav_op_mode.operation_mode = iav_result_first_word();
        if (iav_op_mode.operation_mode == IAV_ENCODE_MODE) {
            iav_state.mode_change = 0;
            iav_state.wait_for_encode = 0;
            iav_result_restart();
            iav_msg_copies_reset(false, true);
            iav_zero_counters();
            // Signalled last, so a task woken by the flag finds the result queue, message copies
            // and counters already reset.
            iset_flg(dsp_mode_flag(), DSP_MODE_EVT_CHANGED);
        }
    }
    // The branch above has cleared mode_change, so a switch just completed does not start the
    // opposite one in the same interrupt.
    if (iav_state.mode_change && !iav_state.wait_for_decode && encoding()) {
        iav_result_mark_first_word();
        iav_state.wait_for_decode = 1;
        iset_flg(iav_task.vdsp_flg, IAV_VDSP_EVT);
    }
    ++iav_state.vdsp_isr_count;
    // Moves timing state 1 to 2, at once if the timer command was taken and otherwise on the
    // second interrupt: the first sets skip, the next clears it and advances.
    if (iav_state.timing_state == 1) {
        if (iav_state.timer_cmd_taken) {
            iav_state.timing_state = 2;
        } else if (!iav_state.skip) {
            iav_state.skip = 1;
        } else {
            iav_state.skip = 0;
            iav_state.timing_state = 2;
        }
        if (iav_state.timing_state == 2)
            iav_state.timing_passed = 1;
    }
    // During a switch to decode the command ring is still flushed, but the task is not woken for
    // messages.
    if (encoding() && !iav_state.wait_for_decode) {
        dsp_cmd_ring_flush(0);
        iset_flg(iav_task.vdsp_flg, IAV_VDSP_EVT);
    } else if (iav_state.wait_for_decode) {
        dsp_cmd_ring_flush(0);
    }
    const uint32_t now = iav_tick();
    // The unsigned difference stays right when the tick counter wraps.
    iav_msg_log(1, iav_msg_switch[0], "vdsp %d, delta %d", int(now), int(now - iav_state.last_vdsp_tick));
    iav_state.last_vdsp_tick = now;
    // Reopens command sending for the new frame; iav_cmd_window_cyc closes it once the window has
    // run out.
    if (encoding() && (iav_state.timing_state < 2 || iav_state.timing_passed)) {
        dsp_cmd_enable();
        dsp_cmd_tmp_flush();
    }
    irq_ack(IAV_VDSP_LINE, iav_vdsp_isr);
}

void iav_dec_isr(uintptr_t)
{
    // With output 0 detached the interrupt is only acknowledged, so a switch to decode mode cannot
    // complete until it is attached.
    if (iav_vout_is_attached(0)) {
        if (iav_state.wait_for_decode) {
            iav_op_mode.operation_mode = iav_result_first_word();
            if (iav_op_mode.operation_mode == IAV_DECODE_MODE) {
                iav_state.mode_change = 0;
                iav_state.wait_for_decode = 0;
                iav_result_restart();
                iav_msg_copies_reset(true, false);
                iav_zero_counters();
                iset_flg(dsp_mode_flag(), DSP_MODE_EVT_CHANGED);
                // Needed here because the vdsp interrupt enables commands only in encode mode.
                dsp_cmd_enable();
            }
        }
        if (iav_state.mode_change && !iav_state.wait_for_encode && decoding()) {
            iav_result_mark_first_word();
            iav_state.wait_for_encode = 1;
            iset_flg(iav_task.dec_flg, IAV_DEC_EVT);
        }
        ++iav_state.dec_isr_count;
        if (decoding() && !iav_state.wait_for_encode) {
            dsp_cmd_ring_flush(0);
            iset_flg(iav_task.dec_flg, IAV_DEC_EVT);
        }
        iloc_cpu();
        iav_vout_service(0);
        iunl_cpu();
        // Keeps commands flowing while the DSP changes over. The flush above excludes this case,
        // so the ring is flushed once per interrupt.
        if (iav_state.wait_for_encode)
            dsp_cmd_ring_flush(0);
    }
    irq_ack(IAV_DEC_LINE, iav_dec_isr);
}

void iav_vin_isr(uintptr_t)
{
    ++iav_state.vin_isr_count;
    dsp_sample_vin_field();
    irq_ack(IAV_VIN_LINE, iav_vin_isr);
}

// Reloads the countdown before starting the cyclic handler, and records that it runs so the vdsp
// task can stop it at the next frame.
void window_start()
{
    iav_state.window_countdown = iav_state.window_length;
    sta_cyc(iav_state.window_cyc_id);
    iav_state.window_timer_running = 1;
}

// Runs once per vdsp event: stops the previous frame's window timer, decides from the timing state
// whether to open a new window, then handles the encode message.
void iav_vdsp_task(VP_INT)
{
    iav_task.vdsp_running = 1;
    while (iav_task.vdsp_running) {
        FLGPTN p = 0;
        if (wai_flg(iav_task.vdsp_flg, IAV_VDSP_EVT, TWF_ORW, &p) != E_OK)
            continue;
        if (iav_state.window_timer_running) {
            stp_cyc(iav_state.window_cyc_id);
            iav_state.window_timer_running = 0;
        }
        switch (iav_state.timing_state) {
        case 0:
        case 1:
            if (encoding())
                window_start();
            break;
        // State 3 lets one frame pass without a window. The next event, in state 4, opens one and
        // returns to state 0, provided the DSP is encoding.
        case 3:
            iav_state.timing_state = 4;
            break;
        case 4:
            if (encoding()) {
                window_start();
                iav_state.timing_state = 0;
            }
            break;
        default:
            break;
        }
        if (encoding()) {
            ++iav_state.enc_msgs;
            iav_enc_msg_handler(0, 0);
        }
    }
}

void iav_vout(VP_INT)
{
    iav_task.dec_running = 1;
    while (iav_task.dec_running) {
        FLGPTN p = 0;
        if (wai_flg(iav_task.dec_flg, IAV_DEC_EVT, TWF_ORW, &p) != E_OK)
            continue;
        if (decoding()) {
            ++iav_state.dec_msgs;
            iav_dec_msg_handler();
        }
    }
}

// Counts the window down by the 4 ms period, stopping at 1, and closes command sending at 1. A
// length of 11 goes 11, 7, 3, 1, so the third call closes it. A countdown of 0 means already
// closed and does nothing.
void iav_cmd_window_cyc(VP_INT)
{
    if (iav_state.window_countdown > 1) {
        iav_state.window_countdown = iav_state.window_countdown > 4 ? iav_state.window_countdown - 4 : 1;
    }
    if (iav_state.window_countdown == 1) {
        // From timing state 2 on, the countdown still ends but commands stay enabled.
        if (iav_state.timing_state < 2)
            dsp_cmd_disable();
        iav_state.window_countdown = 0;
    }
}

ID make_flag(ATR atr)
{
    const T_CFLG c{.flgatr = atr, .iflgptn = 0};
    return acre_flg(&c);
}

ID make_task(const char* name, TASK_FP fn, PRI pri)
{
    // TA_ACT starts the task as soon as it is created, so whatever it waits on must exist by then.
    // The null stack leaves the allocation to the kernel.
    const T_CTSK c{.tskatr = TA_HLNG | TA_ACT, .exinf = 0, .task = fn, .itskpri = pri, .stksz = STACK_SIZE,
                   .stk = nullptr};
    const ID id = acre_tsk(&c);
    if (id > 0)
        set_task_name(id, name);
    return id;
}

} // namespace

uint32_t iav_tick()
{
    SYSTIM t{};
    get_tim(&t);
    return uint32_t(systim_to_ms(t));
}

ID iav_vout_flag(unsigned vout) { return vout < 2 ? vout_flg[vout] : 0; }

namespace {
// The set-up senders' view of an object: its bits buffer's start and last byte.
int obj_bits(int id, uint32_t* start, uint32_t* limit)
{
    // An unknown id returns -1 and leaves both outputs untouched.
    const iavobj_t* o = iavobj_get(id);
    if (!o)
        return -1;
    *start = o->bits_start;
    *limit = o->bits_limit;
    return 0;
}
} // namespace

// Gives null for a number out of range and for a buffer that could not be allocated.
uint8_t* iav_cmd_param_buf(unsigned n) { return n < std::size(param_bufs) ? param_bufs[n] : nullptr; }

int iav_init(uint32_t area_base, uint32_t area_size, uint32_t bits_fifo_size)
{
    // Start from nothing, as a power-on does: no record of an earlier boot survives.
    dsp_boot_clear();
    dsp_cmdq_clear();
    iav_state = iav_state_t{};
    iav_op_mode = iav_op_mode_t{};
    iav_task = iav_task_t{};
    dsp_set_mem_layout(area_base, area_size);
    iav_msg_queue_init(0, 0, nullptr);
    iav_msg_copies_reset(true, true);
    vic_set_irq_type(IAV_VIN_LINE, VIC_TRIG_RISING);
    irq_request(IAV_VIN_LINE, 3, iav_vin_isr, 0);
    vic_set_irq_type(IAV_VDSP_LINE, VIC_TRIG_FALLING);
    irq_request(IAV_VDSP_LINE, 3, iav_vdsp_isr, 0);
    vic_set_irq_type(IAV_DEC_LINE, VIC_TRIG_RISING);
    irq_request(IAV_DEC_LINE, 3, iav_dec_isr, 0);
    irq_enable(IAV_VIN_LINE, iav_vin_isr);
    irq_enable(IAV_VDSP_LINE, iav_vdsp_isr);
    irq_enable(IAV_DEC_LINE, iav_dec_isr);
    // Each event flag is created before its task, which starts at once and waits on it.
    iav_task.vdsp_flg = make_flag(TA_WMUL | TA_CLR);
    iav_task.vdsp_tsk = make_task("iav_vdsp", iav_vdsp_task, 15);
    iav_task.dec_flg = make_flag(TA_WMUL | TA_CLR);
    iav_task.vout_tsk = make_task("iav_vout", iav_vout, 14);
    iav_task.iav_flg = make_flag(TA_WMUL | TA_CLR);
    // Created stopped, as TA_STA is not set; window_start starts it in encode mode.
    const T_CCYC cyc{.cycatr = TA_HLNG, .exinf = 0, .cychdr = iav_cmd_window_cyc, .cyctim = WINDOW_PERIOD_MS,
                     .cycphs = 0};
    iav_state.window_cyc_id = acre_cyc(&cyc);
    for (size_t i = 0; i < std::size(PARAM_BUF_SIZES); ++i) {
        void* raw = nullptr;
        void* aligned = nullptr;
        if (get_align_buf(&aligned, &raw, PARAM_BUF_SIZES[i], 32, 1) == 0)
            param_bufs[i] = static_cast<uint8_t*>(aligned);
    }
    vout_flg[0] = make_flag(TA_WMUL | TA_CLR);
    vout_flg[1] = make_flag(TA_WMUL | TA_CLR);
    iavobj_clear();
    iav_api_clear();
    // A missing pool is only logged, and the function still returns 0, so callers cannot learn of
    // it from the result.
    if (iav_mpl_init(bits_fifo_size) != 0)
        printk("iav: no bitstream buffer pool of 0x%x bytes", bits_fifo_size);
    dsp_cmd_set_obj_lookup(obj_bits);
    cavlc_task_init();
    return 0;
}

int iav_evt_set(FLGPTN bits) { return set_flg(iav_task.iav_flg, bits) == E_OK ? 0 : -1; }
// clr_flg keeps the bits that are set in its argument, hence the inversion.
int iav_evt_clear(FLGPTN bits) { return clr_flg(iav_task.iav_flg, ~bits) == E_OK ? 0 : -1; }
int iav_evt_wait(FLGPTN bits)
{
    FLGPTN p = 0;
    // Waits without a timeout until all the given bits are set. The flag has TA_CLR, so a
    // successful wait clears its other bits too.
    return wai_flg(iav_task.iav_flg, bits, TWF_ANDW, &p) == E_OK ? 0 : -1;
}

void iav_set_timing_state(uint8_t state)
{
    // Two requests are ignored: 3 from state 0, and 1 from state 2, which is where the vdsp
    // interrupt takes state 1.
    if ((state == 3 && iav_state.timing_state == 0) || (state == 1 && iav_state.timing_state == 2))
        return;
    iav_state.timing_state = state;
}

void iav_set_timer_cmd_taken(uint8_t flag) { iav_state.timer_cmd_taken = flag; }

void iav_set_cmd_window(int which, uint32_t ms)
{
    // The added 1 keeps a length of 0 ms from loading a countdown of 0, which the cyclic handler
    // takes as closed already; 0 ms becomes 1 and closes at its first call.
    if (which == 0)
        iav_state.window_length = ms + 1;
}

void iav_register_illegal_signal_queue(ID queue)
{
    iav_state.illegal_signal_queue = queue;
    printk("register illegal video signal id");
}

void iav_clear_pending_lines()
{
    vic_clear_irq(IAV_VIN_LINE);
    vic_clear_irq(IAV_DEC_LINE);
    vic_clear_irq(IAV_VDSP_LINE);
}
