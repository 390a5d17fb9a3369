// The webcam's control tasks: the class-request callback hands the setup packet to
// "uavc_ctrl_tsk", which takes the data stage and routes the request by its entity to one of six
// unit tasks; one request is in a unit at a time. Also SET_INTERFACE, which starts and stops
// streaming.
#include <algorithm>
#include <cstring>

#include "src/comsvc/app_msg.h"
#include "src/comsvc/printk.h"
#include "src/comsvc/task_name.h"
#include "src/usb/uavc.h"
#include "src/usb/usbdev_core.h"

namespace {

// Carries a control request from the USB callback to a unit task and its answer back to the host.
// uavc_setup_received copies the packet into g_core and sets device_flag; ctrl_task wakes, and
// serve_request fills the shared request and posts the shared message to a unit's mailbox. The
// unit task runs its dispatch function and sets class_flag, which lets the control task go on.
// That wait is what allows a single request and message to be reused. uavc_task_init creates
// whatever object is absent, and uavc_teardown deletes them and resets their IDs.
constexpr ID NOT_CREATED = E_NOID;
constexpr PRI TASK_PRI = 10;
constexpr SIZE TASK_STACK = 4096;
constexpr FLGPTN DEVICE_REQUEST = 1, CLASS_REQUEST = 2;
// Each table row's resp_size must stay within VENDOR_RESPONSE, because that is the size of every
// unit's resp buffer.
constexpr uint32_t SMALL_RESPONSE = 64, VENDOR_RESPONSE = 1540, EP0_MPS = 64;

// The header has to stay first: the mailbox hands back a T_MSG pointer, and unit_task casts it to
// this type. The kernel passes the address and makes no copy, so the message must stay untouched
// until the unit has read it.
struct uavc_unit_msg_t {
    T_MSG header;
    uavc_request_t* request;
};

using dispatch_fn = void (*)(const uavc_unit_req_t& req, uint8_t* resp, uint32_t resp_size);

struct unit_desc_t {
    const char* task;
    const char* mbx;
    const char* started;
    const char* ended; // null: ends silently
    const char* received;
    dispatch_fn dispatch;
    uint32_t resp_size;
};

// These values index UNIT_TABLE and g_core.unit, are what uavc_route returns, and reach each task
// as its exinf, so the table rows must keep this order.
enum : int { UNIT_IT, UNIT_PU, UNIT_VXU, UNIT_OC, UNIT_UXU, UNIT_FU, UNITS };

constexpr unit_desc_t UNIT_TABLE[UNITS] = {
    {"uvc_it_control", "UVC Input Terminal", "Start to run UVC it control task", "UVC it control task terminated.",
     "Received UVC IT mailbox message", uvc_it_dispatch, SMALL_RESPONSE},
    {"uvc_pu_control", "UVC Processing Unit", "Start to run UVC pu control task", "UVC pu control task terminated.",
     nullptr, uvc_pu_dispatch, SMALL_RESPONSE},
    {"uavc_xu_control", "UAVC eXtension Unit", "Start to run xu control task", nullptr, nullptr, uavc_vxu_dispatch,
     VENDOR_RESPONSE},
    {"uvc_oc_control", "UVC Other Control", "Start to run UVC oc control task", "UVC oc control task terminated.",
     "Received UVC OC mailbox message", uvc_oc_dispatch, SMALL_RESPONSE},
    {"uvc_xu_control", "UVC eXtension Unit", "Start to run UVC xu control task", "uvc xu control task terminated.",
     nullptr, uvc_xu_dispatch, SMALL_RESPONSE},
    {"uac_fu_control", "UAC feature Unit", "Start to run UAC FU control task", "UAC FU control task terminated.",
     nullptr, uac_fu_dispatch, SMALL_RESPONSE},
};
// Start and stop orders.
constexpr int START_ORDER[UNITS] = {UNIT_IT, UNIT_PU, UNIT_VXU, UNIT_OC, UNIT_UXU, UNIT_FU};
// Each unit has to appear once in both orders. One left out here would keep its task and mailbox
// after uavc_teardown.
constexpr int STOP_ORDER[UNITS] = {UNIT_VXU, UNIT_UXU, UNIT_IT, UNIT_PU, UNIT_OC, UNIT_FU};

// done holds the ID of the shared class flag while the unit is started. req and resp live here, so
// the 1540-byte response does not use up the task's 4096-byte stack.
struct unit_t {
    ID tsk = NOT_CREATED, mbx = NOT_CREATED, done = NOT_CREATED;
    uavc_unit_req_t req{};
    uint8_t resp[VENDOR_RESPONSE]{};
};

struct core_t {
    uint8_t setup[8];
    uavc_request_t request;
    uavc_unit_msg_t msg;
    ID ctrl = NOT_CREATED, device_flag = NOT_CREATED, class_flag = NOT_CREATED;
    unit_t unit[UNITS];
};
core_t g_core;
uint8_t g_zero_word[4];

int send(const uint8_t* buffer, uint32_t length, bool zlp)
{
    uint8_t status = 0;
    uint32_t actual = 0;
    usb_xfer_req_t r{};
    r.pipe = 1;
    // Without a buffer at most four bytes go out, whatever length was asked: 10 becomes 4, and 0
    // stays 0 for a bare status stage.
    if (!buffer) {
        buffer = g_zero_word;
        length = std::min<uint32_t>(length, sizeof g_zero_word);
    }
    r.buffer = const_cast<uint8_t*>(buffer);
    r.length = length;
    r.status = &status;
    r.actual = &actual;
    // A transfer of length 0 is itself the zero-length packet; with zlp set, one follows the data
    // to mark its end.
    r.flags = (length == 0 || zlp) ? USB_XF_ZLP : 0;
    USBSendWait(&r);
    return 0;
}

// Receives an OUT data stage; returns the bytes the host sent (more than length when it sent more).
uint32_t recv(uint8_t* buffer, uint32_t length)
{
    uint8_t status = 0;
    uint32_t actual = 0;
    usb_xfer_req_t r{};
    r.pipe = 0;
    r.buffer = buffer ? buffer : g_zero_word;
    r.length = buffer ? length : std::min<uint32_t>(length, sizeof g_zero_word);
    r.status = &status;
    r.actual = &actual;
    USBRecvWait(&r);
    return actual;
}

void unit_task(VP_INT exinf)
{
    const int u = int(exinf);
    const unit_desc_t& d = UNIT_TABLE[u];
    unit_t& me = g_core.unit[u];
    printk("%s", d.started);
    for (;;) {
        T_MSG* m = nullptr;
        // The receive fails when the mailbox is deleted under the waiting task, which then ends
        // itself. unit_stop terminates the task first, so an ordinary stop does not come through
        // here.
        if (rcv_mbx(me.mbx, &m) != E_OK || !m) {
            if (d.ended)
                printk("%s", d.ended);
            return;
        }
        const uavc_request_t* rq = reinterpret_cast<uavc_unit_msg_t*>(m)->request;
        me.req = {rq->request, rq->value, rq->index, rq->length, rq->data};
        if (d.received)
            printk("%s", d.received);
        d.dispatch(me.req, me.resp, d.resp_size);
        // The flag releases serve_request, so it is set only after the dispatch function has
        // returned. A dispatch that blocks holds up the requests for the other units too.
        if (me.done == NOT_CREATED)
            printk("[UVCOC] request_done_flag is E_NOID.");
        else
            set_flg(me.done, CLASS_REQUEST);
    }
}

// Creates only what is absent, so a repeated start keeps the running task and its mailbox. The
// mailbox comes first because TA_ACT makes the task ready at creation, and its first step is to
// wait on that mailbox.
void unit_start(int u, ID done)
{
    const unit_desc_t& d = UNIT_TABLE[u];
    unit_t& me = g_core.unit[u];
    me.done = done;
    if (me.mbx == NOT_CREATED) {
        const T_CMBX c{.mbxatr = 0, .maxmpri = 5, .mprihd = nullptr};
        const ER_ID id = acre_mbx(&c);
        if (id > 0)
            me.mbx = id;
        else
            printk("[Error] %s mailbox fails to create", d.mbx);
    }
    if (me.tsk == NOT_CREATED) {
        const T_CTSK t{.tskatr = TA_HLNG | TA_ACT, .exinf = VP_INT(u), .task = unit_task, .itskpri = TASK_PRI,
                       .stksz = TASK_STACK, .stk = nullptr};
        const ER_ID id = acre_tsk(&t);
        if (id < 0) {
            printk("[Error] Fail to creat %s.", d.task);
        } else {
            me.tsk = id;
            set_task_name(id, d.task);
        }
    }
}

// A task must be dormant before del_tsk, hence ter_tsk first. The mailbox goes after the task that
// waits on it, and the reset IDs let a later unit_start create both anew.
void unit_stop(int u)
{
    unit_t& me = g_core.unit[u];
    me.done = NOT_CREATED;
    if (me.tsk != NOT_CREATED) {
        ter_tsk(me.tsk);
        del_tsk(me.tsk);
        me.tsk = NOT_CREATED;
    }
    if (me.mbx != NOT_CREATED) {
        del_mbx(me.mbx);
        me.mbx = NOT_CREATED;
    }
}

void serve_request()
{
    core_t& c = g_core;
    const usb_setup_t s = usb_setup_parse(c.setup);
    const uint8_t type = s.bmRequestType;
    // Catches types with none of the device-to-host, class and interface bits, such as 0x00 or
    // 0x40, and answers them with an empty packet. 0x21 and 0xA1 pass on to a unit.
    if (!(type & (0x80 | 0x20 | 0x01))) {
        send(nullptr, 0, false);
        return;
    }
    // The type goes in the low byte and the request code in the high byte: type 0x21 with code
    // 0x01 gives 0x0121. uavc_reply later tests bit 0x80 of this value for the direction.
    c.request.request = uint16_t(type | s.bRequest << 8);
    c.request.value = s.wValue;
    c.request.index = s.wIndex;
    c.request.length = s.wLength;
    if (type == 0x21 && s.wLength) {
        // The data area bounds what a host may send; a stage that is not what it announced is
        // refused, so the host does not take a dropped request for an applied one.
        if (s.wLength > UAVC_DATA_SIZE) {
            printk("[UAVC] data stage of %u bytes exceeds the %u-byte area.", unsigned(s.wLength),
                   unsigned(UAVC_DATA_SIZE));
            uavc_ep0_stall();
            return;
        }
        const uint32_t got = recv(c.request.data, s.wLength);
        if (got != s.wLength) {
            printk("[UAVC] data stage of %u bytes, %u announced.", unsigned(got), unsigned(s.wLength));
            uavc_ep0_stall();
            return;
        }
    }
    // The high byte of wIndex is the entity and the low byte the interface: 0x0500 selects entity
    // 5 and so UNIT_PU.
    const int u = uavc_route(uint8_t(s.wIndex >> 8));
    // With no mailbox no unit would ever set class_flag, and the wait below would not end.
    if (c.unit[u].mbx == NOT_CREATED) {
        uavc_ep0_stall();
        return;
    }
    c.msg.request = &c.request;
    snd_mbx(c.unit[u].mbx, &c.msg.header);
    FLGPTN got = 0;
    wai_flg(c.class_flag, CLASS_REQUEST, TWF_ANDW, &got);
    // clr_flg ANDs the pattern with 0. A completion bit left over would end the next wait at once,
    // and c.request could be overwritten while a unit still reads it.
    clr_flg(c.class_flag, 0);
}

void ctrl_task(VP_INT)
{
    printk("Start to run uavc control task");
    for (;;) {
        FLGPTN got = 0;
        if (wai_flg(g_core.device_flag, DEVICE_REQUEST, TWF_ANDW, &got) != E_OK)
            return;
        clr_flg(g_core.device_flag, 0);
        serve_request();
    }
}

ID create_flag(const char* name)
{
    // TA_CLR makes the kernel clear the pattern when a wait is satisfied, so one set releases one
    // wait.
    const T_CFLG c{.flgatr = TA_CLR, .iflgptn = 0};
    const ER_ID id = acre_flg(&c);
    if (id > 0)
        return id;
    printk("[Error] %s Flag fails to create", name);
    return NOT_CREATED;
}

} // namespace

// The entity numbers match the unit and terminal IDs in the class descriptors, so the two must
// change together. Entity 0, the interface itself, goes to UNIT_OC.
int uavc_route(uint8_t entity)
{
    switch (entity) {
    case 1: return UNIT_IT;
    case 5: return UNIT_PU;
    case 9: return UNIT_FU;
    case 10:
    case 11:
    case 12: return UNIT_UXU;
    case 0xf0: return UNIT_VXU;
    default: return UNIT_OC;
    }
}

int uavc_task_init()
{
    core_t& c = g_core;
    // The flags must exist before the control task, which starts at once and would return if its
    // first wai_flg failed. A request that comes before the units are started is stalled for lack
    // of a mailbox.
    if (c.device_flag == NOT_CREATED)
        c.device_flag = create_flag("Device Request");
    if (c.class_flag == NOT_CREATED)
        c.class_flag = create_flag("Class Request");
    if (c.ctrl == NOT_CREATED) {
        const T_CTSK t{.tskatr = TA_HLNG | TA_ACT, .exinf = 0, .task = ctrl_task, .itskpri = TASK_PRI,
                       .stksz = TASK_STACK, .stk = nullptr};
        const ER_ID id = acre_tsk(&t);
        if (id < 0) {
            printk("[Error] Fail to creat %s.", "uavc_ctrl_tsk");
        } else {
            c.ctrl = id;
            set_task_name(id, "uavc_ctrl_tsk");
        }
    }
    uavc_state_init();
    for (int u : START_ORDER)
        unit_start(u, c.class_flag);
    hmsg_snd(UAVC_MSG_CONTROL_READY);
    return 0;
}

// Goes from producer to consumer: the control task first, so nothing more is posted, then the
// units, then the flags they used. IDs already reset are skipped, so a second call deletes nothing
// and returns 0.
int uavc_teardown()
{
    core_t& c = g_core;
    uavc_abort_pipes();
    if (c.ctrl != NOT_CREATED) {
        ter_tsk(c.ctrl);
        del_tsk(c.ctrl);
        c.ctrl = NOT_CREATED;
    }
    for (int u : STOP_ORDER)
        unit_stop(u);
    for (ID* f : {&c.device_flag, &c.class_flag}) {
        if (*f != NOT_CREATED) {
            del_flg(*f);
            *f = NOT_CREATED;
        }
    }
    return 0;
}

int uavc_task_terminate()
{
    // With the flag at 0, as the UVC, UAC and proprietary selectors leave it, the tasks stay alive
    // and the call still reports success.
    if (uavc_get_teardown_flag() != 1) {
        printk("[UAVC] uavc_task_terminate(): don't terminate all tasks in PCCAM mode.");
        return 0;
    }
    printk("uavc_task_terminate(): terminate all tasks.");
    uavc_abort_pipes();
    return uavc_teardown();
}

void uavc_setup_received(uintptr_t setup)
{
    std::memset(g_core.setup, 0, sizeof g_core.setup);
    // The control task parses the packet later in its own context, so the copy must be complete
    // before the flag is set.
    std::memcpy(g_core.setup, reinterpret_cast<const uint8_t*>(setup), sizeof g_core.setup);
    if (g_core.device_flag != NOT_CREATED)
        set_flg(g_core.device_flag, DEVICE_REQUEST);
    else
        uavc_ep0_stall();
}

void uavc_set_interface(uintptr_t setup)
{
    const usb_setup_t s = usb_setup_parse(reinterpret_cast<const uint8_t*>(setup));
    printk("---- set interface to %d, alternate setting = %d ----", int(s.wIndex), int(s.wValue));
    if (!uavc_is_uvc_mode() && !uavc_is_uac_mode()) {
        printk("[UAVC] Not in UVC mode, do nothing.");
        return;
    }
    uavc_state_t& st = uavc_state();
    // Alternate setting 0 has no streaming endpoint, so selecting it means stop. It brings back
    // the state saved at the start: a state of 1 becomes 2 for video and returns to 1 here.
    if (s.wValue == 0) {
        uavc_set_video_stream_on(0);
        uavc_set_audio_stream_on(0);
        st.iface_state = st.iface_state_saved;
        ++st.stream_closes;
        hmsg_snd(UAVC_MSG_STREAM_STOP);
        return;
    }
    st.iface_state_saved = st.iface_state;
    if (uavc_is_uvc_mode()) {
        st.iface_state = 2;
        uavc_set_video_stream_on(1);
    } else {
        st.iface_state = 3;
        uavc_set_audio_stream_on(1);
    }
    hmsg_snd(UAVC_MSG_STREAM_START);
}

int uavc_ep0_send(const uint8_t* buffer, uint32_t length) { return send(buffer, length, false); }

int uavc_ep0_recv(uint8_t* buffer, uint32_t length)
{
    recv(buffer, length);
    return 0;
}

void uavc_ep0_stall() { usbdev_control_stall(); }

int uavc_reply(const uavc_unit_req_t& req, const uint8_t* buffer, uint32_t buffer_size, uint32_t dev_len)
{
    // Tested before the direction, so a host-to-device request without data gets its empty status
    // packet and is not stalled.
    if (req.length == 0) {
        printk("USB host expects no data in.");
        return send(nullptr, 0, false);
    }
    // A host-to-device request has sent its data; only the status stage is left, which carries
    // none: a control that can only answer such a request refuses it.
    if (!(req.request & 0x80)) {
        printk("[UAVC] request 0x%X sent data to a control that only answers: stalled.", unsigned(req.bRequest()));
        uavc_ep0_stall();
        return -1;
    }
    // dev_len only decides the warnings; the amount sent depends on req.length and buffer_size.
    if (req.length < dev_len)
        printk("[Warning] USB host expects data(%d) less than device(%d).", int(req.length), int(dev_len));
    else if (req.length > dev_len)
        printk("[Warning] USB host expects data(%d) more than device(%d).", int(req.length), int(dev_len));
    // Never past the buffer: a longer request gets what the buffer holds, ended by a short packet.
    const uint32_t n = std::min<uint32_t>(req.length, buffer_size);
    // The extra empty packet is needed only when the answer falls short of the request and fills
    // whole packets. For 256 bytes asked and 128 held, 128 is two full packets, so one follows; 26
    // bytes already end in a short packet.
    return send(buffer, n, n < req.length && n % EP0_MPS == 0);
}
