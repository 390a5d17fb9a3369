// The isochronous test class: once the host has configured the device or chosen an alternate
// setting, "usb_iso_tsk" streams a counting pattern on the isochronous IN pipe for ever.
#include <cstring>

#include "sim/kernel/itron.h"
#include "src/comsvc/mempool.h"
#include "src/comsvc/printk.h"
#include "src/comsvc/task_name.h"
#include "src/usb/udc.h"
#include "src/usb/usb_class.h"
#include "src/usb/usb_simple.h"
#include "src/usb/usbdev_core.h"
#include "src/usb/vendor_class_desc.h"

namespace {

constexpr PRI ISO_PRI = 100;
constexpr SIZE ISO_STACK = 1024;
constexpr unsigned PIPE_ISO_OUT = 6, PIPE_ISO_IN = 7;
constexpr uint32_t PATTERN_BYTES = ISO_PATTERN_WORDS * 4;
constexpr FLGPTN GO = 1;
constexpr RELTIM RETRY_TICKS = 1000;

struct iso_t {
    ID task = 0, flag = 0;
    void* raw = nullptr;
    uint8_t* pattern = nullptr;
    uint32_t running = 0;
    // The stream waits for the controller's isochronous event; not when the class is taken up
    // again for another alternate setting of a bus already in step.
    bool wait_in_step = true;
};
iso_t g;

constexpr udf_class_info_t ISO_RECORD = {1, 0, 0, 0, 0, usb_iso_start, usb_iso_stop, 0, 1};

void iso_task(VP_INT)
{
    FLGPTN ptn = 0;
    if (wai_flg(g.flag, GO, TWF_ORW, &ptn) != E_OK)
        return;
    // The stream starts once the controller's frame timing is in step with the host's frames;
    // the frame check then tracks the frame the stream starts in, for the next one to compare.
    if (g.wait_in_step) {
        udc_iso_wait_event();
        (void)udc_iso_frame_number();
        (void)udc_iso_frame_check();
    }
    for (;;) {
        uint8_t status = 0;
        uint32_t sent = 0;
        usb_xfer_req_t r{};
        r.pipe = PIPE_ISO_IN;
        r.buffer = g.pattern;
        r.length = PATTERN_BYTES;
        r.status = &status;
        r.actual = &sent;
        const int rc = USBSendWait(&r);
        if (rc == 0 && status == USB_XS_DONE)
            continue;
        printk("[ISO] send failed: %d, status 0x%x", rc, unsigned(status));
        // A detached device or a stopped framework cannot take the stream again by retrying: the
        // task waits for the next configuration or alternate setting instead of trying for ever.
        if (rc == USB_ERR_DETACHED || status == USB_XS_DETACHED || status == USB_XS_ABORTED) {
            if (wai_flg(g.flag, GO, TWF_ORW, &ptn) != E_OK)
                return;
            continue;
        }
        dly_tsk(RETRY_TICKS);
    }
}

void release()
{
    if (g.task > 0) {
        ter_tsk(g.task);
        del_tsk(g.task);
    }
    g.task = 0;
    if (g.flag > 0)
        del_flg(g.flag);
    g.flag = 0;
    if (g.raw)
        rel_align_buf(g.raw, 1);
    g.raw = nullptr;
    g.pattern = nullptr;
}

} // namespace

int usb_iso_class_start()
{
    if (usbclass_generic_start(iso_class_set(), &ISO_RECORD) != 0)
        return -1;
    if (usbdev_set_class_callback(0, USB_CB_SET_CONFIGURATION, usb_iso_configured) != 0 ||
        usbdev_set_class_callback(0, USB_CB_SET_INTERFACE, usb_iso_set_interface) != 0)
        return -1;
    return 0;
}

int usb_iso_start()
{
    if (g.running)
        return 0;
    g.wait_in_step = true;
    void* aligned = nullptr;
    if (get_align_buf(&aligned, &g.raw, PATTERN_BYTES, 32, 1) != 0)
        return SIMPLE_ERR;
    g.pattern = static_cast<uint8_t*>(aligned);
    const T_CFLG f{.flgatr = TA_WMUL | TA_CLR, .iflgptn = 0};
    const ER_ID flag = acre_flg(&f);
    if (flag <= 0) {
        printk("Create flag failed");
        release();
        return SIMPLE_ERR;
    }
    g.flag = flag;
    for (uint32_t i = 0; i < ISO_PATTERN_WORDS; ++i) {
        uint8_t* w = g.pattern + 4 * i;
        w[0] = uint8_t(i);
        w[1] = uint8_t(i >> 8);
        w[2] = uint8_t(i >> 16);
        w[3] = uint8_t(i >> 24);
    }
    const T_CTSK t{.tskatr = TA_HLNG | TA_ACT, .exinf = 0, .task = iso_task, .itskpri = ISO_PRI, .stksz = ISO_STACK,
                   .stk = nullptr};
    const ER_ID task = acre_tsk(&t);
    if (task <= 0) {
        release();
        return SIMPLE_ERR;
    }
    g.task = task;
    set_task_name(task, "usb_iso_tsk");
    g.running = 1;
    return 0;
}

int usb_iso_stop()
{
    if (!g.running)
        return 0;
    usbdev_ep_abort(PIPE_ISO_IN);
    usbdev_ep_abort(PIPE_ISO_OUT);
    release();
    g.running = 0;
    return 0;
}

bool usb_iso_running() { return g.running != 0; }

void usb_iso_reset() { g = iso_t{}; }

void usb_iso_configured(uintptr_t)
{
    if (g.flag > 0)
        set_flg(g.flag, GO);
}

void usb_iso_set_interface(uintptr_t setup)
{
    const usb_setup_t s = usb_setup_parse(reinterpret_cast<const uint8_t*>(setup));
    printk("Select alt = 0x%x", unsigned(s.wValue));
    // The class manager stops a class whose record names another alternate setting; the test
    // stream belongs to every setting of the interface, so it is taken up again here.
    if (!g.running) {
        if (usb_iso_start() != 0)
            return;
        g.wait_in_step = false;
    }
    const uint32_t mps = s.wValue == 1 ? 256 : s.wValue == 2 ? 128 : 0;
    if (mps) {
        udc_set_ep_maxpacket(PIPE_ISO_IN, mps);
        udc_set_ep_maxpacket(PIPE_ISO_OUT, mps);
        udc_program_endpoints();
    }
    if (g.flag > 0)
        set_flg(g.flag, GO);
}
