// The simple class: "usb_simple_tsk" keeps a 16 KB store the host writes and reads back behind a
// 16-byte header, "usb_simple_ctrl_tsk" answers vendor control requests from a 256-byte buffer and
// logs each on the console.
#include "src/usb/usb_simple.h"

#include <cstring>

#include "sim/kernel/itron.h"
#include "src/comsvc/mempool.h"
#include "src/comsvc/printk.h"
#include "src/comsvc/task_name.h"
#include "src/usb/usb_class.h"
#include "src/usb/usbdev_core.h"
#include "src/usb/vendor_class_desc.h"

namespace {

constexpr PRI SIMPLE_PRI = 10;
constexpr SIZE SIMPLE_STACK = 1024;
constexpr unsigned PIPE_CTRL_OUT = 0, PIPE_CTRL_IN = 1, PIPE_OUT = 2, PIPE_IN = 3;
constexpr uint32_t PACKET = 512;
constexpr FLGPTN VENDOR_REQUEST = 1;

struct simple_t {
    ID task = 0, ctrl_task = 0, flag = 0;
    void* raw = nullptr;
    uint8_t* data = nullptr; // the store, then a packet for the header
    uint32_t running = 0;
    uint8_t setup[8]{};
    uint8_t header[SIMPLE_HEADER_BYTES]{};
    uint8_t ctrl[SIMPLE_CTRL_BYTES]{};
    uint32_t empty = 1;
};
simple_t g;

constexpr udf_class_info_t SIMPLE_RECORD = {1, 0, 0, 0, 0, usb_simple_start, usb_simple_stop, 0, 1};
constexpr uint32_t BLOCK_BYTES = SIMPLE_DATA_BYTES + PACKET;

uint32_t le32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
void put32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = uint8_t(v >> (8 * i));
}
uint8_t* header_packet() { return g.data + SIMPLE_DATA_BYTES; }

// One transfer: the transfer status (0 when the call itself failed); *actual the bytes moved.
uint8_t transfer(bool in, unsigned pipe, uint8_t* buffer, uint32_t length, uint32_t* actual, bool zlp = false)
{
    uint8_t status = 0;
    uint32_t moved = 0;
    usb_xfer_req_t r{};
    r.pipe = uint8_t(pipe);
    r.buffer = buffer;
    r.length = length;
    r.status = &status;
    r.actual = &moved;
    if (zlp)
        r.flags = USB_XF_ZLP;
    const int rc = in ? USBSendWait(&r) : USBRecvWait(&r);
    if (actual)
        *actual = moved;
    return rc == 0 ? status : 0;
}
bool completed(uint8_t status) { return status == USB_XS_DONE || status == USB_XS_SHORT; }

// The response header after a data phase; "Response failed" when it did not all go.
void respond(uint32_t op, uint32_t length)
{
    uint8_t* h = header_packet();
    put32(h, SIMPLE_MAGIC);
    put32(h + 4, op);
    put32(h + 8, length);
    put32(h + 12, SIMPLE_CHECK);
    uint32_t sent = 0;
    if (!completed(transfer(true, PIPE_IN, h, SIMPLE_HEADER_BYTES, &sent)) || sent < SIMPLE_HEADER_BYTES)
        printk("Response failed");
}

// One header from the host and its data phase; false when the bulk OUT pipe broke.
bool serve_header()
{
    uint32_t got = 0;
    // A whole packet is asked for, so that a header of the wrong length arrives whole.
    const uint8_t status = transfer(false, PIPE_OUT, header_packet(), PACKET, &got);
    if (status == 0)
        printk("USBRecvWait failed");
    if (status == USB_XS_ABORTED)
        return true;
    if (!completed(status)) {
        printk("error in receiving");
        return false;
    }
    if (got != SIMPLE_HEADER_BYTES)
        return true;
    std::memcpy(g.header, header_packet(), SIMPLE_HEADER_BYTES);
    if (le32(g.header) != SIMPLE_MAGIC && le32(g.header + 12) != SIMPLE_CHECK)
        return true;
    const uint32_t op = le32(g.header + 4), length = le32(g.header + 8);
    if (length > SIMPLE_DATA_BYTES) {
        printk("You request too much data");
        return true;
    }
    if (op == SIMPLE_OP_READ) {
        if (g.empty) {
            printk("No data in buffer now");
            return true;
        }
        uint32_t sent = 0;
        transfer(true, PIPE_IN, g.data, length, &sent);
        if (sent != length)
            printk("Send failed %d/%d", int(sent), int(length));
        respond(SIMPLE_OP_WRITE, length);
    } else if (op == SIMPLE_OP_WRITE) {
        uint32_t moved = 0;
        const uint8_t s = transfer(false, PIPE_OUT, g.data, length, &moved);
        if (s == 0)
            printk("USBRecvWait failed");
        else if (!completed(s))
            printk("error in receiving");
        if (moved != length)
            printk("Recv failed %d/%d", int(moved), int(length));
        respond(SIMPLE_OP_READ, length);
        g.empty = 0;
    }
    return true;
}

void simple_task(VP_INT)
{
    while (serve_header())
        std::memset(g.header, 0, sizeof g.header);
    // A broken bulk OUT pipe ends the task; the class stop deletes it.
    for (;;)
        slp_tsk();
}

void ctrl_task(VP_INT)
{
    for (;;) {
        FLGPTN ptn = 0;
        if (wai_flg(g.flag, VENDOR_REQUEST, TWF_ORW, &ptn) != E_OK) {
            // The flag is gone: the class stopped.
            for (;;)
                slp_tsk();
        }
        const usb_setup_t s = usb_setup_parse(g.setup);
        printk("[Simple Ctrl] Vendor Request:");
        printk("bmRequestType:\t%02xh", unsigned(s.bmRequestType));
        printk("bRequest:\t%02xh", unsigned(s.bRequest));
        printk("wValue:\t\t%d", int(s.wValue));
        printk("wIndex:\t\t%d", int(s.wIndex));
        printk("wLength:\t%d", int(s.wLength));
        if (s.wLength > SIMPLE_CTRL_BYTES) {
            // More than the buffer holds: refused rather than cut.
            printk("[Simple Ctrl] wLength %d over the %d-byte buffer, stalled.", int(s.wLength), int(SIMPLE_CTRL_BYTES));
            usbdev_control_stall();
        } else if (!(s.bmRequestType & 0x80)) {
            if (s.wLength) {
                uint32_t got = 0;
                transfer(false, PIPE_CTRL_OUT, g.ctrl, s.wLength, &got);
                printk("[Simple Ctrl] Receive %d bytes.", int(got));
            }
            transfer(true, PIPE_CTRL_IN, g.ctrl, 0, nullptr, true);
        } else if (s.wLength) {
            transfer(true, PIPE_CTRL_IN, g.ctrl, s.wLength, nullptr);
            printk("[Simple Ctrl] Send %d bytes.", int(s.wLength));
        }
        printk("[Simple Ctrl] Vendor Request END");
    }
}

// The vendor-request callback (in the framework's task): the setup packet kept for the control task.
void vendor_request(uintptr_t setup)
{
    std::memcpy(g.setup, reinterpret_cast<const uint8_t*>(setup), sizeof g.setup);
    set_flg(g.flag, VENDOR_REQUEST);
}

void end_task(ID& id)
{
    if (id > 0) {
        ter_tsk(id);
        del_tsk(id);
    }
    id = 0;
}

void release()
{
    end_task(g.task);
    end_task(g.ctrl_task);
    if (g.flag > 0)
        del_flg(g.flag);
    g.flag = 0;
    if (g.raw)
        rel_align_buf(g.raw, 1);
    g.raw = nullptr;
    g.data = nullptr;
}

ER_ID make_task(TASK_FP body, ATR atr, const char* name)
{
    const T_CTSK t{.tskatr = TA_HLNG | atr, .exinf = 0, .task = body, .itskpri = SIMPLE_PRI, .stksz = SIMPLE_STACK,
                   .stk = nullptr};
    const ER_ID id = acre_tsk(&t);
    if (id > 0)
        set_task_name(id, name);
    return id;
}

} // namespace

int usb_simple_class_start() { return usbclass_generic_start(simple_class_set(), &SIMPLE_RECORD); }

int usb_simple_start()
{
    if (g.running)
        return 0;
    std::memset(g.header, 0, sizeof g.header);
    void* aligned = nullptr;
    if (get_align_buf(&aligned, &g.raw, BLOCK_BYTES, 32, 1) != 0)
        return SIMPLE_ERR;
    g.data = static_cast<uint8_t*>(aligned);
    std::memset(g.data, 0, BLOCK_BYTES);
    std::memset(g.ctrl, 0, sizeof g.ctrl);
    const T_CFLG f{.flgatr = TA_CLR, .iflgptn = 0};
    const ER_ID flag = acre_flg(&f);
    g.flag = flag > 0 ? flag : 0;
    const ER_ID task = g.flag ? make_task(simple_task, TA_ACT, "usb_simple_tsk") : ER_ID(-1);
    g.task = task > 0 ? task : 0;
    const ER_ID ctrl = g.task ? make_task(ctrl_task, 0, "usb_simple_ctrl_tsk") : ER_ID(-1);
    g.ctrl_task = ctrl > 0 ? ctrl : 0;
    if (!g.ctrl_task || act_tsk(g.ctrl_task) != E_OK ||
        usbdev_set_class_callback(0, USB_CB_VENDOR, vendor_request) != 0) {
        release();
        return SIMPLE_ERR;
    }
    g.running = 1;
    return 0;
}

int usb_simple_stop()
{
    if (!g.running)
        return 0;
    // The pipes first: a transfer a task waits on completes before its stack goes.
    usbdev_ep_abort(PIPE_IN);
    usbdev_ep_abort(PIPE_OUT);
    release();
    g.running = 0;
    return 0;
}

bool usb_simple_running() { return g.running != 0; }

void usb_simple_reset() { g = simple_t{}; }
