// The framework's engine: the event queues, "udc_drv_tsk" with its table of 29 operations, the
// pipe slots and their time-outs ("UTMMalarmtsk"), start and stop.
#include <algorithm>
#include <cstring>
#include <iterator>

#include "sim/soc/regs.h"

#include "src/comsvc/cpu_support.h"
#include "src/comsvc/printk.h"
#include "src/comsvc/task_name.h"
#include "src/usb/udc.h"
#include "src/usb/usb_class.h"
#include "src/usb/usbdev_internal.h"

namespace usbdev {

namespace {
// The whole framework shares this one record: interrupt code, both tasks and the calling functions
// reach it through st(). Registering and ending a transfer, and posting a request or taking an
// event, change it under loc_cpu.
state_t g_state;
usbdev_busy_fn g_busy;

// A lower number is a higher priority, so the alarm task can end a timed-out transfer ahead of
// queued driver work.
constexpr PRI DRV_PRI = 35, ALARM_PRI = 34;
constexpr SIZE DRV_STACK = 2048, ALARM_STACK = 512;
constexpr FLGPTN WAKE_ISR = 0x1, WAKE_REQ = 0x2, WAKE_Q3 = 0x4;
constexpr uint32_t BUSY_POLL_TICKS = 10, BUSY_POLLS = 300;
} // namespace

state_t& st() { return g_state; }

void callback(int slot, uintptr_t arg)
{
    // Runs in the task of whoever calls it: the driver task for bus events, the stopping task for
    // usbdev_device_stop. An empty slot is ignored.
    if (slot >= 0 && slot < USB_CB_SLOTS && st().cb[slot])
        st().cb[slot](arg);
}

namespace {

// Never 0, since a limit of 0 would arm pieces of 0 bytes and the transfer would not advance.
uint32_t mps_of(unsigned pipe) { return std::max<uint32_t>(udc_ep(pipe).mps_split, 1); }

void stop_timer(unsigned pipe)
{
    state_t& s = st();
    pipe_timer_t& t = s.timer[pipe];
    if (!t.active)
        return;
    t.active = 0;
    // The cyclic handler runs while some pipe has a time-out; the last timer to go stops it. Call
    // this with the CPU locked, as the count is shared by the pipes.
    if (s.active_timers && --s.active_timers == 0 && s.cyc)
        stp_cyc(s.cyc);
}

// What is armed on a pipe is taken back, so that nothing lands in a buffer whose transfer ended.
void disarm(unsigned pipe)
{
    const udc_pipe_regs_t& r = udc_pipe(pipe);
    if (!r.ctrl || udc_ep(pipe).pipe == UDC_NO_PIPE)
        return;
    writel(r.ctrl, readl(r.ctrl) | (1u << 7));
    if (pipe & 1)
        writel(r.ctrl, readl(r.ctrl) | (1u << 1));
    else if (pipe != 0)
        udc_rx_dma_disable(pipe);
}

} // namespace

void end_all(uint8_t status)
{
    for (unsigned p = 0; p < 8; ++p)
        if (st().slot[p].active)
            usbdev_slot_complete(p, status);
}

} // namespace usbdev

using namespace usbdev;

usb_setup_t usb_setup_parse(const uint8_t* p)
{
    // Words arrive low byte first: 80 06 00 01 00 00 40 00 gives value 0x0100, index 0 and length
    // 64.
    return {p[0], p[1], uint16_t(p[2] | p[3] << 8), uint16_t(p[4] | p[5] << 8), uint16_t(p[6] | p[7] << 8)};
}

void usbdev_set_busy_query(usbdev_busy_fn fn) { g_busy = fn; }

void usbdev_reset()
{
    st() = state_t{};
    g_busy = nullptr;
}
bool usbdev_running() { return st().running; }
uint16_t usbdev_state_word() { return st().dev_state; }

bool usbdev_in_drv_task()
{
    ID me = 0;
    return st().drv_tsk && get_tid(&me) == E_OK && me == st().drv_tsk;
}

// ---- pipe slots ----------------------------------------------------------------------------------
int usbdev_slot_register(unsigned pipe, usb_xfer_req_t* req)
{
    state_t& s = st();
    slot_t& sl = s.slot[pipe];
    // Polls instead of waiting, so a second request on a busy pipe fails at once. The semaphore
    // taken here is given back by usbdev_slot_complete.
    if (s.pipe_sem[pipe] && pol_sem(s.pipe_sem[pipe]) != E_OK)
        return USB_ERR_BUSY;
    loc_cpu();
    if (sl.active) {
        unl_cpu();
        if (s.pipe_sem[pipe])
            sig_sem(s.pipe_sem[pipe]);
        return USB_ERR_BUSY;
    }
    // The request is copied, so its structure may go after this call; the buffer and the status
    // and actual pointers must last until the transfer ends.
    sl = slot_t{.active = 1, .buffer = req->buffer, .remaining = req->length, .actual = 0, .flags = req->flags,
                .timeout = req->timeout, .flag = req->flag, .pattern = req->pattern, .status = req->status,
                .actual_out = req->actual};
    if (sl.status)
        *sl.status = USB_XS_DONE;
    if (sl.flags & USB_XF_TIMEOUT) {
        pipe_timer_t& t = s.timer[pipe];
        // A time-out of 0 with the flag set reuses the pipe's last value, at first
        // USB_DEFAULT_TIMEOUT.
        if (req->timeout)
            t.reload = req->timeout;
        t.remaining = t.reload;
        if (!t.active) {
            t.active = 1;
            if (s.active_timers++ == 0 && s.cyc)
                sta_cyc(s.cyc);
        }
    }
    unl_cpu();
    return 0;
}

usb_xfer_req_t* usbdev_slot_active(unsigned pipe)
{
    // The slot is the framework's own copy: callers only learn whether a transfer is active.
    return st().slot[pipe & 7].active ? reinterpret_cast<usb_xfer_req_t*>(&st().slot[pipe & 7]) : nullptr;
}

void usbdev_slot_complete(unsigned pipe, uint8_t status)
{
    state_t& s = st();
    slot_t& sl = s.slot[pipe & 7];
    loc_cpu();
    // The driver task, the alarm task and an aborting caller can all get here for one transfer.
    // The first finds the slot active and clears it; the others leave without a second signal.
    if (!sl.active) {
        unl_cpu();
        return;
    }
    stop_timer(pipe);
    const slot_t done = sl;
    sl = slot_t{};
    unl_cpu();
    // A transfer cut short may still be armed; it is taken back before the waiter wakes and reuses
    // the buffer.
    if (status != USB_XS_DONE && status != USB_XS_SHORT)
        disarm(pipe);
    if (done.status)
        *done.status = status;
    if (done.actual_out)
        *done.actual_out = done.actual;
    // Set after status and actual, because the waiter may read them as soon as it runs.
    if (done.flag)
        set_flg(done.flag, done.pattern);
    if (s.pipe_sem[pipe])
        sig_sem(s.pipe_sem[pipe]);
}

void usbdev_abort_all(uint8_t status) { end_all(status); }

// ---- event queues ----------------------------------------------------------------------------------
void usbdev_isr_post(uint8_t code)
{
    state_t& s = st();
    if (s.dev_state & USB_STATE_QUEUE_FULL) {
        // Full: the oldest unread event gives way.
        s.q1_r = (s.q1_r + 1) % Q1_SIZE;
        // The overflow bit makes the driver task run resync() after its current event, since the
        // dropped code may have been a transfer's completion.
        s.dev_state = uint16_t((s.dev_state & ~USB_STATE_QUEUE_FULL) | USB_STATE_QUEUE_OVERFLOW);
    }
    s.q1[s.q1_w] = code;
    s.q1_w = (s.q1_w + 1) % Q1_SIZE;
    // Equal indices mean empty or full, and this bit tells which. With a full ring at 3, the read
    // index moves to 4, the code goes into 3, the write index becomes 4 and the ring is full
    // again.
    if (s.q1_w == s.q1_r)
        s.dev_state |= USB_STATE_QUEUE_FULL;
}

void usbdev_isr_wake()
{
    if (st().flg_wake)
        iset_flg(st().flg_wake, WAKE_ISR);
}

void usbdev_state_suspended(bool on)
{
    uint16_t& w = st().dev_state;
    w = uint16_t(on ? w | USB_STATE_SUSPENDED : w & ~USB_STATE_SUSPENDED);
}

void usbdev_clear_config() { st().config = 0; }

int usbdev_post(uint8_t code, uintptr_t p1, uintptr_t p2)
{
    state_t& s = st();
    // The semaphore exists from usbdev_create until the stop, so a post outside that span returns
    // -1. The call may wait, so it is not for interrupt handlers.
    if (!s.req_sem || wai_sem(s.req_sem) != E_OK)
        return -1;
    loc_cpu();
    s.q2[s.q2_w] = {code, p1, p2};
    s.q2_w = (s.q2_w + 1) % Q2_SIZE;
    unl_cpu();
    set_flg(s.flg_wake, WAKE_REQ);
    sig_sem(s.req_sem);
    return 0;
}

int usbdev_release_request_sem()
{
    state_t& s = st();
    const ER r = pol_sem(s.req_sem);
    // Whether the poll took a free semaphore or found it held, the count is 0 here and the signal
    // makes it 1.
    if (r == E_OK || r == E_TMOUT) {
        sig_sem(s.req_sem);
        return 0;
    }
    return r;
}

namespace {

// Takes one event: queue 1 first, then queue 2. EV_NONE when both are empty.
q2_entry_t take_event()
{
    state_t& s = st();
    q2_entry_t e{EV_NONE, 0, 0};
    loc_cpu();
    if (s.q1_r != s.q1_w || (s.dev_state & USB_STATE_QUEUE_FULL)) {
        e.code = s.q1[s.q1_r];
        s.q1_r = (s.q1_r + 1) % Q1_SIZE;
        s.dev_state &= uint16_t(~USB_STATE_QUEUE_FULL);
    } else if (s.q2_r != s.q2_w) {
        e = s.q2[s.q2_r];
        s.q2_r = (s.q2_r + 1) % Q2_SIZE;
    }
    unl_cpu();
    return e;
}

void signal(uintptr_t p2, FLGPTN bit)
{
    // Nobody waits when p2 is 1. A bit set then would stay in the flag and let a later wait on it
    // return too early.
    if (p2 != 1 && st().flg_req)
        set_flg(st().flg_req, bit);
}

// ---- the transfer engine ----
// The slot of a pipe with a transfer in flight, or none.
slot_t* active_slot(unsigned pipe) { return pipe < 8 && st().slot[pipe].active ? &st().slot[pipe] : nullptr; }

// What one arming of a bulk pipe moves: 32 packets, or one chunk in chunk mode.
uint32_t bulk_limit(unsigned pipe) { return udc_options().chunk ? udc_options().chunk_size : 32 * mps_of(pipe); }

void start_send(unsigned pipe)
{
    state_t& s = st();
    slot_t* slot = active_slot(pipe);
    if (!slot)
        return;
    slot_t& sl = *slot;
    const udc_pipe_regs_t& r = udc_pipe(pipe);
    // One piece per call; in_done comes back for the next. With 512-byte packets and no chunk
    // mode, 40000 bytes on pipe 3 go as 16384, 16384 and 7232.
    if (sl.remaining) {
        uint32_t limit = mps_of(pipe);
        if (pipe == 3)
            limit = bulk_limit(pipe);
        else if (pipe == 7)
            limit = 16 * mps_of(pipe);
        const uint32_t n = std::min(sl.remaining, limit);
        int started;
        if (pipe == 1) {
            // Control replies go out of the pipe's own data area, a packet at a time.
            std::memcpy(dram_virt(r.data), sl.buffer, n);
            started = udc_tx_start(pipe, r.data, n);
        } else {
            started = udc_tx_start(pipe, dram_phys(sl.buffer), n);
            if (pipe == 7)
                started = 1;
        }
        // If nothing was started the counters stay, so the next call offers the same bytes again.
        if (started) {
            sl.buffer += n;
            sl.actual += n;
            sl.remaining -= n;
        }
        return;
    }
    if (sl.flags & USB_XF_ZLP) {
        sl.flags &= uint16_t(~USB_XF_ZLP);
        udc_tx_start(pipe, r.data, 0);
        if (udc_ep(pipe).in_deferred)
            sl.flags |= USB_XF_ZLP;
        return;
    }
    // Reached when the last piece and any closing empty packet are out. On pipe 1 that ends the
    // control data stage, so the control pipe is armed for the next setup packet.
    usbdev_slot_complete(pipe, USB_XS_DONE);
    if (pipe == 1) {
        udc_ep0_arm_setup();
        s.data_stage = 0;
    }
}

void start_recv(unsigned pipe)
{
    slot_t* slot = active_slot(pipe);
    if (!slot)
        return;
    slot_t& sl = *slot;
    const udc_pipe_regs_t& r = udc_pipe(pipe);
    if (!sl.remaining) {
        if (sl.flags & USB_XF_ZLP) {
            sl.flags &= uint16_t(~USB_XF_ZLP);
            udc_rx_start(pipe, r.data, 0);
            return;
        }
        usbdev_slot_complete(pipe, USB_XS_DONE);
        return;
    }
    // Pipes 0 and 4 receive one packet into the pipe's own area and out_done copies it; the others
    // write straight into the caller's buffer, bounded by what is still wanted.
    if (pipe == 0 || pipe == 4) {
        udc_rx_start(pipe, r.data, std::min(sl.remaining, mps_of(pipe)));
    } else if (pipe == 2) {
        udc_rx_start(pipe, dram_phys(sl.buffer), std::min(sl.remaining, bulk_limit(pipe)));
    } else {
        udc_rx_start(pipe, dram_phys(sl.buffer), sl.remaining);
    }
}

// BNA and host errors: reported, and the transfer ends as timed out so that its waiter returns.
bool dma_error(unsigned pipe)
{
    const udc_pipe_regs_t& r = udc_pipe(pipe);
    const uint32_t status = readl(r.status);
    const bool bna = status & (1u << 7), he = status & (1u << 9);
    if (!bna && !he)
        return false;
    writel(r.status, status & ((1u << 7) | (1u << 9)));
    if (bna) {
        printk("[USB]:BNA error in EP %d", int(pipe));
        udc_rx_dma_enable(0);
    }
    if (he)
        printk("[USB]:HE error in EP %d", int(pipe));
    usbdev_slot_complete(pipe, USB_XS_TIMEOUT);
    return true;
}

void out_done(unsigned pipe)
{
    state_t& s = st();
    const udc_pipe_regs_t& r = udc_pipe(pipe);
    if (dma_error(pipe))
        return;
    if (pipe == 0) {
        // Goes on only if the top four bits of the first descriptor word read 8: 2 in bits 31 and
        // 30, the finished pattern resync() tests for sends, and 0 in bits 29 and 28.
        const uint32_t w = udc_desc_word(r.head, 0);
        if ((w & (0xfu << 28)) != (0x8u << 28))
            return;
    }
    slot_t& sl = s.slot[pipe];
    if (!sl.active)
        return;
    const uint32_t got = udc_rx_received(pipe);
    if (got != 0xffffffffu) {
        // Limits the copy to what the caller asked for: with 10 bytes wanted and 64 received, 10
        // are copied, remaining drops to 0 and actual grows by 64.
        const uint32_t taken = std::min(got, sl.remaining);
        if (pipe == 0 || pipe == 4)
            std::memcpy(sl.buffer, dram_virt(r.data), taken);
        sl.buffer += taken;
        // More than asked for is counted, so that the caller sees a transfer that does not fit.
        sl.actual += got;
        sl.remaining -= taken;
    }
    auto finish = [&](uint8_t status) {
        if (pipe == 2) {
            udc_reset_out_ring(pipe);
            udc_rx_dma_enable(0);
        }
        usbdev_slot_complete(pipe, status);
    };
    if (!sl.remaining) {
        if (sl.flags & USB_XF_ZLP) {
            sl.flags &= uint16_t(~USB_XF_ZLP);
            udc_rx_start(pipe, r.data, 0);
            return;
        }
        finish(USB_XS_DONE);
        return;
    }
    // What a completely filled arming brings. Without chunk mode, pipe 2 with 512-byte packets
    // needs 16384 bytes to go on; fewer, with bytes still wanted, is a short packet and ends the
    // transfer. Pipe 6 goes on after any valid count.
    const uint32_t full = pipe == 2 ? bulk_limit(pipe) : mps_of(pipe);
    if (got != 0xffffffffu && (pipe == 6 || got >= full)) {
        start_recv(pipe);
        return;
    }
    finish(USB_XS_SHORT);
}

void in_done(unsigned pipe)
{
    if (dma_error(pipe))
        return;
    if (pipe == 7)
        writel(udc_pipe(7).status, 1u << 6);
    start_send(pipe);
}

void op_stop(uintptr_t p2)
{
    state_t& s = st();
    udc_irq_mask(0xfff00000u, 0);
    udc_soft_disconnect();
    s.running = 0;
    signal(p2, RC_STOP);
    // Parks the task after the answer, so it takes no more events before delete_objects terminates
    // it.
    slp_tsk();
}

void op_device_state(uintptr_t p2)
{
    state_t& s = st();
    const uint16_t w = udc_get_status_word();
    (void)w;
    const bool cable = udc_cable_status();
    if (cable) {
        s.dev_state |= USB_STATE_ATTACHED;
    } else {
        s.dev_state &= uint16_t(~USB_STATE_ATTACHED);
    }
    signal(p2, RC_STATE);
}

void op_bus_reset()
{
    state_t& s = st();
    // A reset without a cable is handled as a detach. In both cases the transfers end before the
    // callbacks run, so their waiters already have a final status.
    if (udc_cable_status()) {
        end_all(USB_XS_RESET);
        udc_bus_reset_task();
        s.dev_state = uint16_t((s.dev_state & ~USB_STATE_SUSPENDED) | USB_STATE_RESET_SEEN | USB_STATE_ATTACHED);
        callback(USB_CB_RESET, 0);
        callback(USB_CB_ATTACH, 4);
    } else {
        end_all(USB_XS_DETACHED);
        s.dev_state &= uint16_t(~USB_STATE_ATTACHED);
        callback(USB_CB_ATTACH, 0);
    }
}

void run_event(const q2_entry_t& e)
{
    state_t& s = st();
    const unsigned pipe = unsigned(e.p1);
    switch (e.code) {
    case 0: op_stop(e.p2); break;
    case 1: start_send(pipe); break;
    case 2: start_recv(pipe); break;
    // Abort and flush do the same work but answer with their own bits, so a waiter for one is not
    // woken by the other.
    case 3:
        if (pipe < 8)
            _flush_fifo(pipe, 0);
        signal(e.p2, RC_ABORT);
        break;
    case 4:
        if (pipe < 8)
            _flush_fifo(pipe, 0);
        signal(e.p2, RC_FLUSH);
        break;
    case 5:
        if (pipe < 8)
            _stall_endpoint(pipe);
        signal(e.p2, RC_STALL);
        break;
    case 6:
        if (pipe < 8)
            udc_clear_stall(pipe);
        signal(e.p2, RC_STALL);
        break;
    case 7: signal(e.p2, RC_WAKEUP); break;
    case 8: op_device_state(e.p2); break;
    case 9: signal(e.p2, RC_CONFIG); break;
    case 10: callback(USB_CB_ATTACH, 4); break;
    case 11:
        end_all(USB_XS_DETACHED);
        s.dev_state &= uint16_t(~USB_STATE_ATTACHED);
        callback(USB_CB_ATTACH, 0);
        break;
    case 12: apply_hw_set_config(); break;
    case 13: apply_hw_set_interface(); break;
    case 14: break;
    case 15: op_bus_reset(); break;
    case 16:
        s.dev_state |= USB_STATE_SUSPENDED;
        callback(USB_CB_SUSPEND, 2);
        break;
    case 17:
        s.dev_state &= uint16_t(~USB_STATE_SUSPENDED);
        udc_sof_task();
        break;
    case 18: udc_enum_done_task(); break;
    case 19: handle_setup(); break;
    case 20:
        udc_ep0_arm_setup();
        s.data_stage = 0;
        break;
    // The pipe is the code less 21: 23 is a finished receive on pipe 2, 24 a finished send on pipe
    // 3.
    case 21: case 23: case 25: case 27: out_done(e.code - 21u); break;
    case 22: case 24: case 26: case 28: in_done(e.code - 21u); break;
    default: break;
    }
}

// Events the full interrupt queue lost: the transfers in flight are looked at again, and those
// the controller has finished are completed as their lost events would have done.
void resync()
{
    state_t& s = st();
    loc_cpu();
    // Cleared before the scan, so an overflow during it sets the bit again and brings another
    // pass. Locked because the interrupt side changes the same word.
    s.dev_state &= uint16_t(~USB_STATE_QUEUE_OVERFLOW);
    unl_cpu();
    for (unsigned p = 0; p < 8; ++p) {
        if (!s.slot[p].active || udc_ep(p).pipe == UDC_NO_PIPE)
            continue;
        const uint32_t last = udc_pipe(p).last;
        const bool done = (p & 1) ? (udc_desc_word(last, 0) & (3u << 30)) == (2u << 30)
                                  : p != 0 && udc_rx_received(p) != 0xffffffffu;
        if (done)
            run_event({uint8_t(21 + p), p, 1});
    }
}

void drv_task(VP_INT)
{
    state_t& s = st();
    for (;;) {
        for (q2_entry_t e = take_event(); e.code != EV_NONE; e = take_event()) {
            run_event(e);
            if (s.dev_state & USB_STATE_QUEUE_OVERFLOW)
                resync();
        }
        FLGPTN got = 0;
        if (wai_flg(s.flg_wake, WAKE_ISR | WAKE_REQ | WAKE_Q3, TWF_ORW, &got) != E_OK)
            return;
        // Clears the bits this wake-up saw. An event posted just before the clear is not lost,
        // because the queues are read again before the next wait.
        clr_flg(s.flg_wake, ~got);
    }
}

void tick(VP_INT)
{
    state_t& s = st();
    for (pipe_timer_t& t : s.timer) {
        // Runs in a cyclic handler, so it just marks: an active timer at 0 is the expired state
        // alarm_task looks for, and it counts no further.
        if (t.active && t.remaining && --t.remaining == 0)
            iset_flg(s.flg_alarm, 1);
    }
}

void alarm_task(VP_INT)
{
    state_t& s = st();
    for (;;) {
        FLGPTN got = 0;
        if (wai_flg(s.flg_alarm, 1, TWF_ORW, &got) != E_OK)
            return;
        // Cleared before the scan, so a timer that runs out meanwhile sets the bit again.
        clr_flg(s.flg_alarm, ~FLGPTN(1));
        // Every timer that ran out is served, not only the first.
        for (unsigned p = 0; p < 8; ++p) {
            if (s.timer[p].active && s.timer[p].remaining == 0)
                usbdev_slot_complete(p, USB_XS_TIMEOUT);
        }
    }
}

void delete_objects()
{
    state_t& s = st();
    auto del = [](ID& id, ER (*fn)(ID)) {
        // ID 0 means not created. Skipping and zeroing it lets this run after a partial create,
        // and twice.
        if (id)
            fn(id);
        id = 0;
    };
    if (s.drv_tsk) {
        // A task must be terminated before del_tsk accepts it. The tasks go first because they
        // wait on the flags deleted below.
        ter_tsk(s.drv_tsk);
        del(s.drv_tsk, del_tsk);
    }
    if (s.alarm_tsk) {
        ter_tsk(s.alarm_tsk);
        del(s.alarm_tsk, del_tsk);
    }
    for (ID& id : s.pipe_sem)
        del(id, del_sem);
    del(s.req_sem, del_sem);
    del(s.flg_wake, del_flg);
    del(s.flg_alarm, del_flg);
    del(s.flg_xfer, del_flg);
    del(s.flg_req, del_flg);
    if (s.cyc) {
        stp_cyc(s.cyc);
        del(s.cyc, del_cyc);
    }
}

} // namespace

int usbdev_init(const uint8_t* const* descriptors)
{
    if (!descriptors)
        return USB_ERR_NULL;
    state_t& s = st();
    const usb_cb_fn keep[USB_CB_SLOTS] = {};
    (void)keep;
    // The record is zeroed, but objects still alive are kept (a start after a failed one).
    s.setup[0] = 0;
    s.config = 0;
    std::fill(std::begin(s.alt), std::end(s.alt), 0);
    s.dev_state = 0;
    s.status_word = 0;
    std::fill(std::begin(s.halt), std::end(s.halt), 0);
    if (sort_descriptors(descriptors) != 0)
        return 1;
    s.list = descriptors;
    udc_rearm_rx_report();
    udc_init_pipes();
    if (udc_hw_init() != 0)
        return 1;
    std::fill(std::begin(s.halt), std::end(s.halt), 0);
    udc_irq_install();
    s.initialised = 1;
    return 0;
}

int usbdev_create()
{
    state_t& s = st();
    auto task = [](TASK_FP fn, PRI pri, SIZE stack, const char* name) -> ID {
        // TA_ACT starts the task as soon as it is created, which is why the queues and slots are
        // reset before this helper is called.
        const T_CTSK t{.tskatr = TA_HLNG | TA_ACT, .exinf = 0, .task = fn, .itskpri = pri, .stksz = stack, .stk = nullptr};
        const ER_ID id = acre_tsk(&t);
        if (id > 0)
            set_task_name(id, name);
        return id > 0 ? id : 0;
    };
    auto flag = [] {
        // TA_WMUL lets several tasks wait at once, as callers share flg_req and flg_xfer on
        // different bits.
        const T_CFLG f{.flgatr = TA_TFIFO | TA_WMUL, .iflgptn = 0};
        const ER_ID id = acre_flg(&f);
        return id > 0 ? ID(id) : ID(0);
    };
    auto sem = [] {
        const T_CSEM c{.sematr = TA_TFIFO, .isemcnt = 1, .maxsem = 1};
        const ER_ID id = acre_sem(&c);
        return id > 0 ? ID(id) : ID(0);
    };
    bool ok = true;
    for (ID& id : s.pipe_sem)
        ok &= (id = sem()) != 0;
    ok &= (s.req_sem = sem()) != 0;
    ok &= (s.flg_wake = flag()) != 0;
    ok &= (s.flg_alarm = flag()) != 0;
    ok &= (s.flg_xfer = flag()) != 0;
    ok &= (s.flg_req = flag()) != 0;
    // Created stopped; usbdev_slot_register starts it with the first time-out.
    const T_CCYC c{.cycatr = TA_HLNG, .exinf = 0, .cychdr = tick, .cyctim = 1, .cycphs = 0};
    const ER_ID cyc = acre_cyc(&c);
    s.cyc = cyc > 0 ? cyc : 0;
    ok &= s.cyc != 0;
    for (unsigned p = 0; p < 8; ++p) {
        s.slot[p] = slot_t{};
        s.timer[p] = pipe_timer_t{.active = 0, .reload = USB_DEFAULT_TIMEOUT, .remaining = 0};
    }
    s.active_timers = 0;
    s.q1_w = s.q1_r = s.q2_w = s.q2_r = 0;
    s.running = 1;
    if (ok) {
        ok &= (s.drv_tsk = task(drv_task, DRV_PRI, DRV_STACK, "udc_drv_tsk")) != 0;
        ok &= (s.alarm_tsk = task(alarm_task, ALARM_PRI, ALARM_STACK, "UTMMalarmtsk")) != 0;
    }
    if (!ok) {
        s.running = 0;
        delete_objects();
        return USB_ERR_KOBJ;
    }
    // Comes after the objects are made, because the host can raise events from here on and the
    // tasks and flags must exist.
    udc_connect();
    udc_irq_line(true);
    writel(0x60006404, readl(0x60006404) | 1u);
    return 0;
}

int usbdev_stop()
{
    state_t& s = st();
    // The driver task would wait for its own answer and then be deleted under itself.
    if (usbdev_in_drv_task())
        return USB_ERR_IN_DRV;
    usb_class_mgr_stop();
    if (s.drv_tsk && s.running) {
        usbdev_post(0, 0, 0);
        FLGPTN got = 0;
        // Waits until op_stop has answered. The bit is not cleared, as the flag is deleted next.
        wai_flg(s.flg_req, RC_STOP, TWF_ORW, &got);
    }
    delete_objects();
    s.running = 0;
    return 0;
}

void usbdev_device_stop()
{
    state_t& s = st();
    callback(USB_CB_ATTACH, 0);
    udc_set_bus_state(UDC_BUS_DEFAULT);
    // Gives outstanding work time to finish, up to 300 polls of 10 ticks; when they run out the
    // stop goes on regardless.
    if (g_busy) {
        uint32_t i = 0;
        for (; i < BUSY_POLLS && g_busy(); ++i)
            dly_tsk(BUSY_POLL_TICKS);
        if (i == BUSY_POLLS)
            printk("[msc]R/W busy");
    }
    // Waiters must be released while their flag exists, since usbdev_stop deletes it.
    end_all(USB_XS_ABORTED);
    usbdev_stop();
    std::fill(std::begin(s.set), std::end(s.set), nullptr);
    usb_class_mgr_clear();
    udc_irq_remove();
    writel(0x60006404, readl(0x60006404) & ~(1u << 2));
    _empty_dma_fifo();
    std::fill(std::begin(s.extra), std::end(s.extra), extra_desc_t{});
    s.msos = msos_t{};
    // Callbacks, extra descriptors and the msos record are dropped with the stop, so they must be
    // registered again for the next start.
    std::fill(std::begin(s.cb), std::end(s.cb), nullptr);
    s.initialised = 0;
}
