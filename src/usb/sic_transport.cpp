// The still-image class transport: a management task following the bus, a bulk-out receiver
// rebuilding containers by their length, a bulk-in and an interrupt-in sender, and a control task
// for the class requests; all report to the PTP task through its mailbox.
#include "src/usb/sic_transport.h"

#include <cstring>

#include "src/comsvc/printk.h"
#include "src/usb/pb_client.h"
#include "src/usb/pd_isys.h"
#include "src/usb/pd_port.h"
#include "src/usb/sic_rx.h"
#include "src/usb/sic_status.h"
#include "src/usb/udc.h"
#include "src/usb/usb_class.h"
#include "src/usb/usbdev_core.h"

namespace {

// ---- descriptors of the still-image function ------------------------------------------------------

constexpr uint32_t CONFIG_LEN = 39;

// The two speeds differ only in bulk packet size and interrupt interval. The size is stored low
// byte first: 512 gives 0x00, 0x02. The parts add up to 9 + 9 + 7 + 7 + 7 = 39, which must match
// CONFIG_LEN, as that is also the total length the host reads.
template <uint16_t MPS, uint8_t INTERVAL>
struct sic_config {
    uint8_t b[CONFIG_LEN] = {
        9, 2, CONFIG_LEN, 0, 1, 1, 0, 0xc0, 2,              // configuration
        9, 4, 0, 0, 3, 6, 1, 1, 0,                          // interface 0: still image, PTP
        7, 5, 0x81, 2, uint8_t(MPS), uint8_t(MPS >> 8), 0,  // bulk IN
        7, 5, 0x01, 2, uint8_t(MPS), uint8_t(MPS >> 8), 0,  // bulk OUT
        7, 5, 0x82, 3, 64, 0, INTERVAL,                     // interrupt IN (events)
    };
};

uint8_t g_dev[18] = {18, 1, 0x00, 0x02, 0, 0, 0, 64, 0x31, 0x7a, 0x06, 0x00, 0x00, 0x00, 1, 2, 3, 1};
// High speed gives the interval as an exponent, 2^(8-1) = 128 microframes of 125 us or 16 ms; full
// speed counts 1 ms frames, so 16 means the same time there.
sic_config<512, 8> g_cfg_hs;
sic_config<64, 16> g_cfg_fs;
uint8_t g_qual[10] = {10, 6, 0x00, 0x02, 0, 0, 0, 64, 1, 0};
const uint8_t* g_list[9];

// Not stopped on detach: the service sees the printer go (Disconnected) and takes it back on the next
// configuration; the class is stopped when the applet releases it.
constexpr udf_class_info_t PB_RECORD = {1, 0, 6, 1, 1, pb_class_start, pb_class_stop, 0, 0};

// ---- transport state ----------------------------------------------------------------------------

constexpr unsigned PIPE_CTRL_OUT = 0, PIPE_CTRL_IN = 1, PIPE_BULK_OUT = 2, PIPE_BULK_IN = 3, PIPE_INTR_IN = 5;
constexpr uint32_t RECV_BYTES = 1536;   // whole packets, more than a 1036-byte container
constexpr uint32_t STORE_BYTES = 1024;  // the most of a data phase that is kept
constexpr PRI SIC_PRI = 110, SIC_MNG_PRI = 109;
constexpr SIZE SIC_STACK = 2048;

constexpr FLGPTN MNG_ATTACH = 0x01, MNG_DETACH = 0x02, MNG_SUSPEND = 0x04, MNG_SET_CONFIG = 0x10, MNG_RESET = 0x20;
constexpr FLGPTN CTRL_REQUEST = 0x100;

enum task_index { T_INTR, T_SEND, T_BULK, T_MNG, T_CTRL, T_COUNT };

// State shared by the tasks and the callbacks. While the transport runs, attached and gate_held
// are changed by mng_task alone; gate_held starts true because SIC_Start creates the semaphore
// empty, which keeps bulk_task waiting until a configuration is set. on_class_request fills setup
// for ctrl_task. The buffers, once taken, are kept until SIC_Stop.
struct transport_t {
    ID task[T_COUNT] = {};
    ID mng_flag = 0, ctrl_flag = 0, gate = 0;
    bool attached = false, gate_held = true, transfer_tasks = false;
    uint8_t setup[8] = {};
    sic_stalls_t stalls{};
    uint8_t* recv_raw = nullptr;  // the receive buffer's block; the buffer is its first 32-byte boundary
    uint8_t* recv_buf = nullptr;
    uint8_t* store = nullptr;
    // The senders' bounce buffers: 0 "SendBulk", 1 "SendIntr".
    sic_bounce_t bounce[2] = {{nullptr, nullptr, 0, SIC_BOUNCE_ALIGN}, {nullptr, nullptr, 0, SIC_BOUNCE_ALIGN}};
};
transport_t g;



bool ep_halted(void*, unsigned index) { return udc_is_stalled(index) != 0; }
int ep_stall(void*, unsigned index, int set) { return usbdev_ep_stall(index, set); }
constexpr sic_ep_ops_t EP_OPS{ep_halted, ep_stall, nullptr};

// Takes over body in any case: the message carries it away or it is released here, so callers must
// not touch it afterwards.
void post(uint32_t code, void* body)
{
    pd_msg_t* m = pd_msg_new(code, body);
    if (!m) {
        pd_mem_rel(body);
        return;
    }
    if (ISYS_SendToSlot(PD_SLOT_PTP, m) != 0)
        pd_msg_release(m);
}

void post_error(uint32_t code, uint32_t error)
{
    auto* w = static_cast<uint32_t*>(pd_mem_get(sizeof(uint32_t)));
    if (w)
        *w = error;
    post(code, w);
}

// Folds two results into one: a failed call returns its own code, a completed transfer with a bad
// status returns that status negated. A short transfer counts as success, so callers must compare
// actual with what they asked for.
int transfer(bool in, unsigned pipe, uint8_t* buf, uint32_t length, uint32_t* actual, uint16_t flags = 0)
{
    uint8_t status = 0;
    *actual = 0;
    usb_xfer_req_t r{};
    r.pipe = uint8_t(pipe);
    r.buffer = buf;
    r.length = length;
    r.status = &status;
    r.actual = actual;
    r.flags = flags;
    const int rc = in ? USBSendWait(&r) : USBRecvWait(&r);
    if (rc != 0)
        return rc;
    return status == USB_XS_DONE || status == USB_XS_SHORT ? 0 : -status;
}

uint32_t start_transfer_tasks();

// ---- tasks ------------------------------------------------------------------------------------------

void mng_task(VP_INT)
{
    for (;;) {
        FLGPTN got = 0;
        if (wai_flg(g.mng_flag, MNG_ATTACH | MNG_DETACH | MNG_SUSPEND | MNG_SET_CONFIG | MNG_RESET, TWF_ORW, &got) != E_OK)
            return;
        if (got & MNG_ATTACH) {
            if (!g.attached) {
                post(TRS_DEVICE_CONNECT, nullptr);
                g.attached = true;
            }
        } else if (got & (MNG_RESET | MNG_DETACH)) {
            // bulk_task holds the gate during a receive, so this waits for that receive to return
            // and then keeps the next from starting. gate_held lets a detach after a reset skip
            // the wait; with the gate already taken, a second wai_sem would block this task for
            // good.
            if (!g.gate_held) {
                wai_sem(g.gate);
                g.gate_held = true;
            }
            if (g.attached) {
                post(TRS_DEVICE_DISCONNECT, nullptr);
                g.attached = false;
            }
        } else if (got & MNG_SET_CONFIG) {
            if (!g.transfer_tasks) {
                if (start_transfer_tasks() != 0)
                    post_error(TRS_ERROR, SIC_ERR_TASK);
            } else if (g.attached) {
                post(TRS_DEVICE_DISCONNECT, nullptr);
            }
            post(TRS_DEVICE_CONNECT, nullptr);
            g.attached = true;
            // The gate opens after the connect is posted, so the connect is in the PTP mailbox
            // ahead of the first container received.
            if (g.gate_held) {
                sig_sem(g.gate);
                g.gate_held = false;
            }
        } else if (got & MNG_SUSPEND) {
            auto* r = static_cast<sic_class_req_t*>(pd_mem_get(sizeof(sic_class_req_t)));
            if (r)
                *r = {1, 0x10, 0, {}};
            post(TRS_TRANS_DEPEND, r);
        }
    }
}

void bulk_task(VP_INT)
{
    static sic_rx rx({g.store, STORE_BYTES});
    // The static object is built only on the task's first run. After SIC_Stop and a new start
    // g.store may be another block, so the assignment binds rx to it and drops any half-built
    // container.
    rx = sic_rx({g.store, STORE_BYTES});
    for (;;) {
        uint32_t got = 0;
        wai_sem(g.gate);
        const int rc = transfer(false, PIPE_BULK_OUT, g.recv_buf, RECV_BYTES, &got);
        sig_sem(g.gate);
        if (rc == USB_ERR_BUSY)
            continue;
        if (rc != 0 || got == 0) {
            // Detached, reset or nothing yet: whatever was half received is gone.
            rx.reset();
            dly_tsk(rc == 0 ? 0 : 1);
            continue;
        }
        bool bad = false;
        rx.feed(
            {g.recv_buf, got},
            [](const sic_container_t& c) {
                // The payload points into g.store, which the next container overwrites, perhaps
                // one from this same transfer, so its bytes are copied. An empty payload leaves
                // data null, which transport_message reads as length 0.
                auto* r = static_cast<sic_recv_t*>(pd_mem_get(sizeof(sic_recv_t)));
                if (!r)
                    return;
                *r = {c.hdr, uint32_t(c.payload.size()), c.overflow, nullptr};
                if (!c.payload.empty()) {
                    r->data = static_cast<uint8_t*>(pd_mem_get(uint32_t(c.payload.size())));
                    if (!r->data) {
                        pd_mem_rel(r);
                        return;
                    }
                    std::memcpy(r->data, c.payload.data(), c.payload.size());
                }
                if (pd_debug(0x100))
                    printk("[SIC] %s:\t0x%04x 0x%08x %d", c.hdr.type == 1 ? "Command" : "Data", c.hdr.code,
                           c.hdr.transaction, c.hdr.length);
                pd_msg_t* m = pd_msg_new(TRS_DATA_RECV, r);
                // On failure the blocks go back one by one; the message goes through pd_mem_rel
                // because pd_msg_release would release r a second time.
                if (!m || ISYS_SendToSlot(PD_SLOT_PTP, m) != 0) {
                    pd_mem_rel(r->data);
                    pd_mem_rel(r);
                    pd_mem_rel(m);
                }
            },
            [&bad](uint32_t error) {
                bad = true;
                if (error != SIC_ERR_EMPTY)
                    post_error(TRS_ERROR, error);
            });
        if (bad)
            usbdev_ep_flush(PIPE_BULK_OUT);
    }
}

constexpr sic_mem_ops_t PD_MEM{pd_mem_get, pd_mem_rel};
// A sender's bounce buffer that could not be had.
constexpr uint32_t SIC_ERR_NO_BOUNCE = 1;

// Writes one request: header and bytes in one transfer, a zero-length packet after the last piece
// when it fills whole packets. A header and its bytes are put together in the sender's bounce
// buffer; bytes alone go out where they lie, unless they are off an 8-byte boundary.
uint32_t write_request(unsigned pipe, const sic_send_req_t& r, sic_bounce_t& bounce)
{
    // A header with 500 bytes makes one transfer of 512. A total of 0 skips the write, and with
    // end set sends just the zero-length packet.
    const uint32_t total = (r.has_hdr ? SIC_HDR_BYTES : 0) + r.length;
    uint32_t sent = 0;
    if (total) {
        uint8_t* out = r.data;
        if (r.has_hdr || reinterpret_cast<uintptr_t>(r.data) % SIC_BOUNCE_ALIGN != 0) {
            out = sic_bounce_take(bounce, total, PD_MEM);
            if (!out)
                return SIC_ERR_NO_BOUNCE;
            if (r.has_hdr)
                sic_hdr_put(r.hdr, out);
            if (r.length)
                std::memcpy(out + (r.has_hdr ? SIC_HDR_BYTES : 0), r.data, r.length);
        }
        const bool trace = pd_debug(0x80);
        // pipe is a framework index here, but sic_pipe_name wants the table's number, where IntrIn
        // is 4 and not 5.
        const char* name = sic_pipe_name(pipe == PIPE_INTR_IN ? 4 : pipe);
        if (trace)
            printk("[SIC] Write: %s %d", name, int(total));
        const int rc = transfer(true, pipe, out, total, &sent);
        if (trace && rc == 0 && sent != total)
            printk("[SIC] Write: only %d (%d)", int(sent), int(total));
        if (trace)
            printk("[SIC] Write: errCode = %08x", unsigned(rc));
        if (rc != 0)
            return rc == USB_ERR_DETACHED ? SIC_ERR_NOT_ATTACHED : uint32_t(rc);
        if (sent != total)
            return SIC_ERR_SHORT;
    }
    // A piece without end gets no zero-length packet, since that would tell the host the data is
    // over while more is to come. The packet size is asked for on each write because it depends on
    // the bus speed.
    if (r.end && pipe != PIPE_CTRL_IN && sic_needs_zlp(total, uint16_t(udc_get_ep_maxpacket(pipe)))) {
        uint32_t zlp = 0;
        if (transfer(true, pipe, nullptr, 0, &zlp, USB_XF_ZLP) != 0 || zlp != 0)
            return SIC_ERR_ZLP;
    }
    return 0;
}

// One body for two tasks: exinf 1 serves the bulk mailbox, 0 the interrupt one. The bulk mailbox
// also takes the control answers from sic_handle_class_request, so the pipe follows from the
// message code and not from the task. Each task has its own bounce buffer, so neither overwrites a
// block the other is sending.
void send_task(VP_INT exinf)
{
    const bool bulk = exinf != 0;
    ISYS_RegisterSlot(bulk ? PD_SLOT_SIC_SEND : PD_SLOT_SIC_INTR);
    sic_bounce_t& bounce = g.bounce[bulk ? 0 : 1];
    for (;;) {
        pd_msg_t* m = nullptr;
        if (const uint32_t st = ISYS_Receive(&m, TMO_FEVR)) {
            post_error(TRS_ERROR, st);
            dly_tsk(1);
            continue;
        }
        const uint32_t code = m->code;
        auto* r = static_cast<sic_send_req_t*>(m->body);
        const unsigned pipe = code == TRS_SEND_DATA ? PIPE_BULK_IN : code == TRS_SEND_EVENT ? PIPE_INTR_IN : PIPE_CTRL_IN;
        uint32_t st = r ? write_request(pipe, *r, bounce) : SIC_ERR_MISSING;
        // The data hangs off the body and must go first; r is no longer valid after
        // pd_msg_release.
        if (r)
            pd_mem_rel(r->data);
        pd_msg_release(m);
        if (st)
            post_error(pipe == PIPE_BULK_IN ? TRS_ERROR_SEND_OPE : TRS_ERROR, st);
        else if (pipe == PIPE_BULK_IN)
            post(TRS_DATA_SEND_COMPLETE, nullptr);
        else if (pipe == PIPE_INTR_IN)
            post(TRS_EVENT_SEND_COMPLETE, nullptr);
    }
}

// Acknowledges a host-to-device control request with the zero-length status stage.
void control_status_stage()
{
    udc_ep_control(1, 5);
    udc_rx_dma_enable(0);
}

void ctrl_task(VP_INT)
{
    for (;;) {
        FLGPTN got = 0;
        if (wai_flg(g.ctrl_flag, CTRL_REQUEST, TWF_ORW, &got) != E_OK)
            return;
        const usb_setup_t s = usb_setup_parse(g.setup);
        auto* r = static_cast<sic_class_req_t*>(pd_mem_get(sizeof(sic_class_req_t)));
        if (!r) {
            post_error(TRS_ERROR, SIC_ERR_MEMORY);
            continue;
        }
        *r = {0, sic_class_request(s.bRequest), s.wLength, {}};
        if (r->code < 0) {
            // Not a still-image request: the control endpoint stalls before any stage.
            usbdev_ep_stall(PIPE_CTRL_OUT, 1);
            usbdev_ep_stall(PIPE_CTRL_IN, 1);
            udc_rx_dma_enable(0);
            pd_mem_rel(r);
            continue;
        }
        // Bit 7 clear means host to device. A request the other way, such as GetDevStatus, gets no
        // status stage here; sic_handle_class_request queues its answer.
        const bool out = (s.bmRequestType & 0x80) == 0;
        if (out && s.wLength) {
            // The data stage: exactly wLength bytes, or the request is refused; a host that sends
            // another length never keeps this task waiting.
            auto* buf = static_cast<uint8_t*>(pd_mem_get(64));
            uint32_t n = 0;
            // A length over 64 or a missing buffer starts no transfer; the -1 leads into the
            // refusal below, reported as SIC_ERR_RECV.
            const int rc = buf && s.wLength <= 64 ? transfer(false, PIPE_CTRL_OUT, buf, s.wLength, &n) : -1;
            if (rc != 0 || n != s.wLength) {
                usbdev_ep_stall(PIPE_CTRL_OUT, 1);
                usbdev_ep_stall(PIPE_CTRL_IN, 1);
                udc_rx_dma_enable(0);
                pd_mem_rel(buf);
                pd_mem_rel(r);
                post_error(TRS_ERROR, rc == USB_ERR_DETACHED ? SIC_ERR_NOT_ATTACHED : SIC_ERR_RECV);
                continue;
            }
            std::memcpy(r->data, buf, n < 6 ? n : 6);
            pd_mem_rel(buf);
            control_status_stage();
        } else if (out) {
            control_status_stage();
        }
        post(TRS_TRANS_DEPEND, r);
    }
}

// ---- class-event callbacks: they only set flag bits or copy the setup packet ---------------------

void on_attach(uintptr_t arg) { set_flg(g.mng_flag, (arg & 0x04) ? MNG_ATTACH : MNG_DETACH); }
void on_suspend(uintptr_t) { set_flg(g.mng_flag, MNG_SUSPEND); }
void on_set_config(uintptr_t) { set_flg(g.mng_flag, MNG_SET_CONFIG); }
void on_reset(uintptr_t) { set_flg(g.mng_flag, MNG_RESET); }
void on_class_request(uintptr_t arg)
{
    // The flag bit carries no data, so the packet must be in g.setup before ctrl_task can wake.
    std::memcpy(g.setup, reinterpret_cast<const uint8_t*>(arg), 8);
    set_flg(g.ctrl_flag, CTRL_REQUEST);
}
void on_clear_feature(uintptr_t) { g.stalls = {}; }

// Returns 0 on failure, which the callers test for. act_tsk can let the task run before this
// returns, so whatever the task uses must be ready before the call.
ID make_task(TASK_FP fn, VP_INT arg, PRI pri, const char* name)
{
    const T_CTSK t{.tskatr = TA_HLNG, .exinf = arg, .task = fn, .itskpri = pri, .stksz = SIC_STACK, .stk = nullptr};
    const ER_ID id = acre_tsk(&t);
    if (id <= 0)
        return 0;
    if (pd_debug(0x80))
        printk("[SIC] SICSYS_CreateTask (%s)", name);
    set_task_name(id, name);
    act_tsk(id);
    return id;
}

void end_task(ID& id)
{
    if (id <= 0)
        return;
    // del_tsk accepts only a dormant task, so the task is terminated first.
    ter_tsk(id);
    del_tsk(id);
    id = 0;
}

ID make_flag()
{
    const T_CFLG f{.flgatr = TA_TFIFO | TA_WMUL | TA_CLR, .iflgptn = 0};
    const ER_ID id = acre_flg(&f);
    return id > 0 ? id : 0;
}

// Called by mng_task while transfer_tasks is false. The buffers come before the tasks, as
// bulk_task uses them as soon as it runs, and blocks from an earlier attempt are kept.
// transfer_tasks turns true only when all three tasks exist.
uint32_t start_transfer_tasks()
{
    g.stalls = {};
    if (!g.recv_raw) {
        g.recv_raw = static_cast<uint8_t*>(pd_mem_get(RECV_BYTES + 32));
        // An address 12 past a 32-byte boundary gets (32 - 12) & 31 = 20 added; one on a boundary
        // gets 32 & 31 = 0. The 32 spare bytes cover the shift.
        g.recv_buf = g.recv_raw ? g.recv_raw + ((32 - (reinterpret_cast<uintptr_t>(g.recv_raw) & 31)) & 31) : nullptr;
    }
    if (!g.store)
        g.store = static_cast<uint8_t*>(pd_mem_get(STORE_BYTES));
    if (!g.recv_buf || !g.store)
        return SIC_ERR_MEMORY;
    if (!(g.task[T_BULK] = make_task(bulk_task, 0, SIC_PRI, "PD_SIC_BULK")) ||
        !(g.task[T_SEND] = make_task(send_task, 1, SIC_PRI, "PD_SIC_SEND")) ||
        !(g.task[T_INTR] = make_task(send_task, 0, SIC_PRI, "PD_SIC_INTR")))
        return SIC_ERR_TASK;
    g.transfer_tasks = true;
    return 0;
}

} // namespace

// Builds the parts in the order they depend on each other: semaphore and flags, the tasks that
// wait on them, then the callbacks that set the flag bits. The transfer tasks are left to mng_task
// at the first configuration. A failure is undone through SIC_Stop.
uint32_t SIC_Start()
{
    g = {};
    const T_CSEM c{.sematr = TA_TFIFO, .isemcnt = 0, .maxsem = 1};
    const ER_ID gate = acre_sem(&c);
    g.gate = gate > 0 ? gate : 0;
    g.mng_flag = make_flag();
    g.ctrl_flag = make_flag();
    if (!g.gate || !g.mng_flag || !g.ctrl_flag) {
        SIC_Stop();
        return SIC_ERR_FLAG;
    }
    g.task[T_MNG] = make_task(mng_task, 0, SIC_MNG_PRI, "PD_SIC_MNG");
    g.task[T_CTRL] = make_task(ctrl_task, 0, SIC_MNG_PRI, "PD_SIC_CTRL");
    if (!g.task[T_MNG] || !g.task[T_CTRL]) {
        SIC_Stop();
        return SIC_ERR_TASK;
    }
    usbdev_set_class_callback(0, USB_CB_ATTACH, on_attach);
    usbdev_set_class_callback(0, USB_CB_SUSPEND, on_suspend);
    usbdev_set_class_callback(0, USB_CB_SET_CONFIGURATION, on_set_config);
    usbdev_set_class_callback(0, USB_CB_RESET, on_reset);
    usbdev_set_class_callback(0, USB_CB_CLASS, on_class_request);
    usbdev_set_class_callback(0, USB_CB_CLEAR_FEATURE, on_clear_feature);
    // The service starts from the host's SET_CONFIGURATION: the configuration is already set.
    uint8_t cfg[5] = {};
    if (usbdev_get_config(cfg) == 0 && cfg[0])
        set_flg(g.mng_flag, MNG_SET_CONFIG);
    return 0;
}

// Also serves after a partial start, since IDs of 0 are skipped. The tasks that use the buffers
// end before those are released, and the callbacks are removed before the flags they set are
// deleted. Clearing g at the end forgets the released pointers, so a later start takes new blocks.
uint32_t SIC_Stop()
{
    end_task(g.task[T_BULK]);
    end_task(g.task[T_SEND]);
    end_task(g.task[T_INTR]);
    for (sic_bounce_t& b : g.bounce)
        sic_bounce_empty(b, PD_MEM);
    for (int cb : {USB_CB_CLASS, USB_CB_ATTACH, USB_CB_SUSPEND, USB_CB_SET_CONFIGURATION, USB_CB_RESET,
                   USB_CB_CLEAR_FEATURE})
        usbdev_set_class_callback(0, cb, nullptr);
    end_task(g.task[T_CTRL]);
    end_task(g.task[T_MNG]);
    if (g.mng_flag)
        del_flg(g.mng_flag);
    if (g.ctrl_flag)
        del_flg(g.ctrl_flag);
    if (g.gate)
        del_sem(g.gate);
    pd_mem_rel(g.recv_raw);
    pd_mem_rel(g.store);
    usbdev_release_request_sem();
    g = {};
    return 0;
}

// Queues a write: 0 means queued, not sent. The bytes are copied, so the caller may reuse its
// buffer at once. The outcome of the write reaches the PTP task later as a completion or error
// message. hdr is null for a piece without a header, and event picks the interrupt sender.
uint32_t sic_post_send(const sic_container_hdr_t* hdr, const uint8_t* bytes, uint32_t length, bool end, bool event)
{
    auto* r = static_cast<sic_send_req_t*>(pd_mem_get(sizeof(sic_send_req_t)));
    if (!r)
        return SIC_ERR_MEMORY;
    *r = {hdr != nullptr, hdr ? *hdr : sic_container_hdr_t{}, length, end, nullptr};
    if (length) {
        r->data = static_cast<uint8_t*>(pd_mem_get(length));
        if (!r->data) {
            pd_mem_rel(r);
            return SIC_ERR_MEMORY;
        }
        std::memcpy(r->data, bytes, length);
    }
    pd_msg_t* m = pd_msg_new(event ? TRS_SEND_EVENT : TRS_SEND_DATA, r);
    // Releasing the message takes r along, so r goes back on its own only when there is no
    // message; its data goes back separately in both cases.
    if (!m || ISYS_SendToSlot(event ? PD_SLOT_SIC_INTR : PD_SLOT_SIC_SEND, m) != 0) {
        pd_mem_rel(r->data);
        if (m)
            pd_msg_release(m);
        else
            pd_mem_rel(r);
        return SIC_ERR_MEMORY;
    }
    return 0;
}

// Here 2 and 3 are table numbers, which for the bulk pipes equal the framework's indexes. The
// flags set along the way let a later GetDevStatus list both endpoints.
void sic_stall_bulk()
{
    sic_set_stall(g.stalls, EP_OPS, 2, 1);
    sic_set_stall(g.stalls, EP_OPS, 3, 1);
}

// Called from the PTP task. Cancel and reset act on the endpoints directly, while the status
// answer is queued to the bulk sender task, which writes it to the control pipe.
void sic_handle_class_request(const sic_class_req_t& r, uint16_t response_code)
{
    if (r.kind != 0)
        return;
    switch (r.code) {
    case 0: usbdev_ep_abort(PIPE_BULK_IN); break;
    case 1: break;
    case 2: sic_clear_all_stalls(g.stalls, EP_OPS); break;
    case 3: {
        uint8_t status[20];
        uint32_t length = 0;
        if (sic_device_status(g.stalls, EP_OPS, response_code, status, &length) != 0)
            break;
        auto* s = static_cast<sic_send_req_t*>(pd_mem_get(sizeof(sic_send_req_t)));
        auto* d = static_cast<uint8_t*>(pd_mem_get(length));
        if (!s || !d) {
            pd_mem_rel(s);
            pd_mem_rel(d);
            break;
        }
        // The host gets no more than it asked for, but the length field inside keeps the full
        // size: a wLength of 4 against a 12-byte status sends the first four bytes, which begin
        // with 12.
        std::memcpy(d, status, length);
        *s = {false, {}, uint32_t(r.w_length < length ? r.w_length : length), true, d};
        pd_msg_t* m = pd_msg_new(TRS_SEND_CONTROL, s);
        if (!m || ISYS_SendToSlot(PD_SLOT_SIC_SEND, m) != 0) {
            pd_mem_rel(d);
            if (m)
                pd_msg_release(m);
            else
                pd_mem_rel(s);
        }
        break;
    }
    default:
        usbdev_ep_stall(PIPE_CTRL_OUT, 1);
        usbdev_ep_stall(PIPE_CTRL_IN, 1);
        udc_rx_dma_enable(0);
        break;
    }
}

// Hands over the descriptors, starts the device, registers the class and runs last, when the class
// is known to the core; the first failed step before that ends it with -1. The transport's own
// tasks are made by SIC_Start, not here.
int sic_class_start()
{
    g_list[0] = g_dev;
    g_list[1] = g_cfg_hs.b;
    g_list[2] = g_cfg_fs.b;
    g_list[3] = g_qual;
    g_list[4] = g_list[5] = g_list[6] = g_list[7] = g_list[8] = nullptr;
    if (usbclass_apply_device_info(4, g_list) != 0)
        return -1;
    if (usbdev_start(g_list) != 0)
        return -1;
    if (usbdev_register_class(&PB_RECORD) != 0)
        return -1;
    return usbdev_run();
}

int sic_class_stop() { return 0; }
