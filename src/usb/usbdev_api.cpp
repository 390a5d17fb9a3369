// The framework's calling surface for class drivers.
#include <cstdio>
#include <cstring>

#include "sim/soc/regs.h"
#include "src/comsvc/cpu_support.h"
#include "src/comsvc/printk.h"
#include "src/usb/udc.h"
#include "src/usb/usb_class.h"
#include "src/usb/usbdev_internal.h"

using namespace usbdev;

namespace {

// Posts a request and, outside "udc_drv_tsk", waits for its completion bit.
int request(uint8_t code, unsigned pipe, FLGPTN bit)
{
    // The driver task cannot wait for an event it has to run itself. Its requests are posted with
    // p2 = 1, which makes signal() leave the completion bit alone, and the call returns before the
    // operation has run.
    const bool self = usbdev_in_drv_task();
    if (usbdev_post(code, pipe, self ? 1 : 0) != 0)
        return -1;
    if (!self) {
        FLGPTN got = 0;
        if (wai_flg(st().flg_req, bit, TWF_ORW, &got) != E_OK)
            return -1;
        // clr_flg keeps the bits in its mask, so ~bit clears this bit alone and leaves other
        // callers' completions in the shared flag.
        clr_flg(st().flg_req, ~bit);
    }
    return 0;
}

int check_state()
{
    uint16_t state = 0;
    usbdev_get_state(&state);
    if (!(state & USB_STATE_ATTACHED))
        return USB_ERR_DETACHED;
    if (state & USB_STATE_SUSPENDED) {
        const int r = usbdev_remote_wakeup();
        if (r != 0)
            return r;
    }
    return 0;
}

int submit(usb_xfer_req_t* req, uint8_t code)
{
    if (!req)
        return USB_ERR_NULL;
    if (req->pipe > 7)
        return USB_ERR_PIPE;
    // A send of length 0 may come without a buffer; a receive (code 2) needs one whatever its
    // length.
    if (!req->buffer && (req->length || code == 2))
        return USB_ERR_NULL;
    if (!usbdev_running())
        return USB_ERR_DETACHED;
    dcache_clean_inv_all();
    const int s = check_state();
    if (s != 0)
        return s;
    // The slot has to exist before the event is posted: start_send and start_recv return at once
    // when the pipe has no active slot.
    const int r = usbdev_slot_register(req->pipe, req);
    if (r != 0)
        return r;
    if (udc_get_speed() == 0)
        dly_tsk(1);
    return usbdev_post(code, req->pipe, 1);
}

int wait(usb_xfer_req_t* req, uint8_t code)
{
    if (!req)
        return USB_ERR_NULL;
    req->flag = st().flg_xfer;
    // One bit per pipe, so pipe 3 waits on 0x8. The mask just keeps the shift in range; submit
    // still rejects a pipe above 7.
    req->pattern = 1u << (req->pipe & 7);
    const int r = submit(req, code);
    if (r != 0)
        return r;
    FLGPTN got = 0;
    // usbdev_slot_complete sets this bit for time-outs and aborts too, so a return of 0 means the
    // transfer ended, and the outcome is in the request's status.
    if (wai_flg(req->flag, req->pattern, TWF_ORW, &got) != E_OK)
        return -1;
    clr_flg(req->flag, ~req->pattern);
    return 0;
}

} // namespace

int usbdev_send(usb_xfer_req_t* req) { return submit(req, 1); }

void usbdev_control_stall()
{
    // The framework's event that arms the control pipe for the next setup packet.
    constexpr uint8_t ARM_SETUP = 20;
    usbdev_ep_stall(0, 1);
    usbdev_ep_stall(1, 1);
    // No status stage follows to re-arm the control pipe, so the next setup packet needs it armed
    // here (the framework's own event, run in its task).
    usbdev_post(ARM_SETUP, 0, 0);
}

int usbdev_transfer(bool in, unsigned pipe, uint8_t* buffer, uint32_t length, uint32_t* actual, uint32_t timeout_ms)
{
    // The slot keeps pointers to these two locals, so the frame must last until completion writes
    // them. Not for the driver task, which would block itself before running the transfer.
    uint8_t status = 0;
    uint32_t moved = 0;
    usb_xfer_req_t r{};
    r.pipe = uint8_t(pipe);
    r.buffer = buffer;
    r.length = length;
    r.status = &status;
    r.actual = &moved;
    if (timeout_ms) {
        r.flags = USB_XF_TIMEOUT;
        r.timeout = timeout_ms;
    }
    const int rc = in ? USBSendWait(&r) : USBRecvWait(&r);
    if (rc == 0 && actual)
        *actual = moved;
    // A receive that ends on a short packet has completed: the length is the host's.
    return rc == 0 && (status == USB_XS_DONE || status == USB_XS_SHORT) ? 0 : -1;
}
int usbdev_recv(usb_xfer_req_t* req) { return submit(req, 2); }
int USBSendWait(usb_xfer_req_t* req) { return wait(req, 1); }

int USBRecvWait(usb_xfer_req_t* req)
{
    const int r = wait(req, 2);
    // Cache lines read while the controller was writing are stale, so they are dropped before the
    // caller looks at the buffer.
    dcache_clean_inv_all();
    return r;
}

int usbdev_ep_abort(unsigned pipe)
{
    if (pipe > 7)
        return USB_ERR_PIPE;
    // Outside the driver task the FIFO is flushed before the waiter is woken; inside it the flush
    // is just queued and follows the completion below.
    if (usbdev_running())
        request(3, pipe, RC_ABORT);
    usbdev_slot_complete(pipe, USB_XS_ABORTED);
    return 0;
}

int usbdev_ep_stall(unsigned pipe, int set)
{
    if (pipe > 7)
        return USB_ERR_PIPE;
    return request(set ? 5 : 6, pipe, RC_STALL);
}

int usbdev_ep_flush(unsigned pipe)
{
    if (pipe > 7)
        return USB_ERR_PIPE;
    return request(4, pipe, RC_FLUSH);
}

int usbdev_remote_wakeup()
{
    state_t& s = st();
    if (!(s.dev_state & USB_STATE_ATTACHED))
        return USB_ERR_DETACHED;
    const uint8_t* cfg = s.set[udc_get_speed() == 1 ? 1 : 2];
    if (!cfg)
        return USB_ERR_RANGE;
    // Bit 5 of bmAttributes in the configuration descriptor: 0xA0 passes, 0x80 gives
    // USB_ERR_NO_WAKEUP.
    if (!(cfg[7] & 0x20))
        return USB_ERR_NO_WAKEUP;
    return request(7, 0, RC_WAKEUP);
}

int usbdev_get_state(uint16_t* state)
{
    if (!state)
        return USB_ERR_NULL;
    // Inside the driver task, or with none running, the cable is read here; otherwise event 8 has
    // the task refresh the bit while this caller waits.
    if (usbdev_in_drv_task() || !usbdev_running()) {
        const bool cable = udc_cable_status();
        st().dev_state = uint16_t(cable ? st().dev_state | USB_STATE_ATTACHED : st().dev_state & ~USB_STATE_ATTACHED);
    } else {
        request(8, 0, RC_STATE);
    }
    *state = st().dev_state;
    return 0;
}

int usbdev_get_config(uint8_t* out5)
{
    if (!out5)
        return USB_ERR_NULL;
    // Event 9 changes nothing. Waiting for it lets the events queued earlier run first, so a
    // pending configuration change is included.
    if (usbdev_running())
        request(9, 0, RC_CONFIG);
    const state_t& s = st();
    out5[0] = s.config;
    out5[1] = 0;
    std::memcpy(out5 + 2, s.alt, 3);
    return 0;
}

int usbdev_start(const uint8_t* const* descriptors)
{
    if (usbdev_init(descriptors) != 0)
        return -1;
    usb_class_mgr_enable();
    if (udc_cable_status())
        writel(0x60006404, readl(0x60006404) | 1u);
    return 0;
}

int usbdev_run()
{
    // The class callbacks and manager must stand before usbdev_create connects the device, since
    // bus events can arrive from then on.
    if (usb_class_mgr_install_callbacks() != 0 || usb_class_mgr_create() != 0)
        return -1;
    return usbdev_create() == 0 ? 0 : -1;
}

int usbdev_register_class(const udf_class_info_t* info)
{
    if (!info || !info->start || !info->stop)
        return -1;
    return udf_class_register_info(info);
}

int usbdev_set_class_callback(int cls, int slot, usb_cb_fn fn) { return usb_class_set_callback(cls, slot, fn); }

int usbdev_set_stack_callback(int slot, usb_cb_fn fn)
{
    if (slot < 0 || slot >= USB_CB_SLOTS)
        return USB_ERR_RANGE;
    if (!fn)
        return USB_ERR_NULL;
    st().cb[slot] = fn;
    return 0;
}

int usbdev_set_msos_desc(const uint8_t* str, uint32_t str_len, const uint8_t* compat, uint32_t compat_len,
                         const uint8_t* props, uint32_t props_len)
{
    if (str_len != 0x12 || !str) {
        printk("[ERROR]MicroSoft OS Descriptor Length must be : 0x%x", 0x12);
        return -1;
    }
    // The pointers are kept, not the bytes, so the three blocks must stay in place while the
    // device uses them.
    st().msos = msos_t{.enabled = 1, .string = str, .compat = compat, .compat_len = compat_len, .props = props,
                       .props_len = props_len};
    return 0;
}

int usbdev_add_descriptor(uint16_t type, uint16_t length, const uint8_t* data)
{
    if (length >= 64)
        return -2;
    for (extra_desc_t& e : st().extra) {
        // Length 0 marks a free entry; the first one found takes a copy, so the caller's data may
        // go afterwards.
        if (e.length)
            continue;
        e.type = type;
        e.length = length;
        std::memcpy(e.data, data, length);
        return 0;
    }
    return -1;
}

const char* usbdev_get_version_string()
{
    static char text[64];
    std::snprintf(text, sizeof text, "PrUSB: %s %s", "Aug 11 2010", "16:50:01");
    return text;
}
