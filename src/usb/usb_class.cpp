// The class table, the class start glue, device information and the class manager.
#include "src/usb/usb_class.h"

#include "src/usb/sic_transport.h"

#include <algorithm>
#include <cstring>

#include "src/comsvc/mempool.h"
#include "src/comsvc/printk.h"
#include "src/comsvc/task_name.h"
#include "src/usb/msc.h"
#include "src/usb/uavc.h"
#include "src/usb/usb_aaa.h"
#include "src/usb/usb_bitstream.h"
#include "src/usb/usb_simple.h"
#include "src/usb/udc.h"

namespace {

// ---- class table ----
// Rows without a start handler keep their options and names; starting them is refused with -1.
usb_class_entry_t g_table[] = {
    {1, 0, "Mass Storage", 0x15, 0, mw_usb_msc_class_start, mw_usb_msc_class_stop},
    {2, 0, "AAA", 0x02, 0xfff0, usb_aaa_class_start, usb_aaa_class_stop},
    {3, 0, "BITSTREAM", 0x0a, 0xfff0, usb_bitstream_class_start, nullptr},
    {5, 0, "SIMPLE", 0x00, 0, usb_simple_class_start, nullptr},
    {7, 0, "Tavrolinx Video", 0x03, 0xfe00, uavc_class_start, uavc_class_stop},
    {4, 0, "PictBridge", 0x01, 0, sic_class_start, sic_class_stop},
    {8, 1, "ISO", 0x00, 0, usb_iso_class_start, nullptr},
};

usb_class_entry_t* row(int number)
{
    for (usb_class_entry_t& r : g_table)
        if (r.number == number)
            return &r;
    return nullptr;
}

// ---- device information ----
constexpr const char* STATIC_STRINGS[] = {"Tavrolinx", "Storage", "123456789ABC", "TAVO", "v1.0", "", "PictBridge", "Video"};
// Compares addresses, not text: an equal string stored elsewhere does not count as static. It
// works because make_info takes its strings from STATIC_STRINGS, so the defaults are recognised
// later and never handed to rel_mpl.
bool is_static(const char* s)
{
    for (const char* t : STATIC_STRINGS)
        if (s == t)
            return true;
    return false;
}

usb_dev_info_t make_info(uint16_t pid, const char* product)
{
    usb_dev_info_t i{};
    // The lengths for manufacturer and serial are written by hand and must match their strings (9
    // and 12 characters), since usbclass_apply_device_info cuts a string at its stored length. The
    // fields not set here, release among them, stay zero.
    i.vid = 0x7a31;
    i.pid = pid;
    i.lang = 0x0409;
    i.manufacturer = STATIC_STRINGS[0];
    i.manufacturer_len = 9;
    i.product = product;
    i.product_len = uint32_t(std::strlen(product));
    i.serial = STATIC_STRINGS[2];
    i.serial_len = 12;
    i.max_power = 2;
    i.attributes = 0xc0;
    return i;
}
usb_dev_info_t g_info[3] = {make_info(0x1000, STATIC_STRINGS[1]), make_info(0x0006, STATIC_STRINGS[6]),
                            make_info(0x0007, STATIC_STRINGS[7])};

// Only classes 1, 4 and 7 have a record; for other numbers the null makes the setter do nothing
// and usbclass_apply_device_info return -1.
usb_dev_info_t* info_of(int cls)
{
    switch (cls) {
    case 1: return &g_info[0];
    case 4: return &g_info[1];
    case 7: return &g_info[2];
    default: return nullptr;
    }
}

// ---- class manager ----
constexpr uint32_t RING = 1024;
constexpr PRI MNG_PRI = 36;
constexpr SIZE MNG_STACK = 1024;
enum : uint32_t { EV_ATTACH = 1, EV_DETACH = 2, EV_SET_CONFIG = 3, EV_SET_INTERFACE = 4, EV_STOP = 5, EV_RESET = 6 };

// State of the class manager. The index into cls, state and cb is the order of registration, not
// the class number of g_table. r and w are the ring's read and write positions, and the ring is
// empty when they are equal. A zero tsk means that there is no manager, and post then drops
// events.
struct mgr_t {
    udf_class_info_t cls[USB_CLASS_DRIVERS];
    uint32_t state[USB_CLASS_DRIVERS];
    int count;
    uint8_t config, alt;
    uint32_t ring[RING];
    uint32_t w, r;
    uint8_t set_config[8], set_interface[8];
    ID tsk, sem;
    uint32_t enabled;
    usb_cb_fn cb[USB_CLASS_DRIVERS][USB_CB_SLOTS];
};
mgr_t g_mgr;

void class_cb(int i, int slot, uintptr_t arg)
{
    if (usb_cb_fn f = g_mgr.cb[i][slot])
        f(arg);
}

// Reaches registered drivers only: a callback set for an index at or above count stays silent
// until a driver is registered there.
void all_cb(int slot, uintptr_t arg)
{
    for (int i = 0; i < g_mgr.count; ++i)
        class_cb(i, slot, arg);
}

void start_class(int i)
{
    const int r = g_mgr.cls[i].start();
    if (r == 0) {
        g_mgr.state[i] = USB_CLASS_RUNNING;
        udc_hmsg(USB_HMSG_CLASS_STARTED);
    } else {
        // A class that did not start is not running: the next matching configuration tries again.
        printk("[usb] class driver start failed: %d", r);
        g_mgr.state[i] = USB_CLASS_STOPPED;
    }
}

// The class counts as stopped even when its stop fails, so a later matching configuration can
// start it again; only the notification to the controller depends on success.
void stop_class(int i)
{
    const int r = g_mgr.cls[i].stop();
    if (r == 0)
        udc_hmsg(USB_HMSG_CLASS_STOPPED);
    else
        printk("[usb] class driver terminate failed: %d", r);
    g_mgr.state[i] = USB_CLASS_STOPPED;
}

void handle(uint32_t ev)
{
    mgr_t& m = g_mgr;
    switch (ev) {
    // Classes get the fixed values 4 for attach and 0 for detach, whatever nonzero argument the
    // framework passed to fan_attach.
    case EV_ATTACH: all_cb(USB_CB_ATTACH, 4); break;
    case EV_DETACH:
        // Only drivers with flag bit 0 are stopped by a detach; the others stay running. The stops
        // come before the callbacks, so a callback already sees the new states.
        for (int i = 0; i < m.count; ++i)
            if (m.state[i] == USB_CLASS_RUNNING && (m.cls[i].flags & 1))
                stop_class(i);
        all_cb(USB_CB_ATTACH, 0);
        break;
    case EV_SET_CONFIG: {
        const usb_setup_t r = usb_setup_parse(m.set_config);
        // Classes of other configurations are stopped before any new one starts, so the old and
        // new drivers do not overlap. With wValue 0, each running class whose config is not 0
        // stops. The cast to uint8_t keeps a config above 127 comparable where char is signed.
        for (int i = 0; i < m.count; ++i)
            if (m.state[i] == USB_CLASS_RUNNING && uint8_t(m.cls[i].config) != r.wValue)
                stop_class(i);
        // Only drivers for interface 0, alternate setting 0 start here. One registered with alt 1
        // waits for a SET_INTERFACE. A class already running in this configuration is left alone,
        // so a repeated request does not restart it.
        for (int i = 0; i < m.count; ++i)
            if (m.state[i] != USB_CLASS_RUNNING && uint8_t(m.cls[i].config) == r.wValue && m.cls[i].alt == 0 &&
                m.cls[i].iface == 0)
                start_class(i);
        m.config = uint8_t(r.wValue);
        m.alt = 0;
        all_cb(USB_CB_SET_CONFIGURATION, reinterpret_cast<uintptr_t>(m.set_config));
        break;
    }
    case EV_SET_INTERFACE: {
        const usb_setup_t r = usb_setup_parse(m.set_interface);
        // A running class survives only if both its interface (wIndex) and its alternate setting
        // (wValue) match. For example, wIndex 0 and wValue 1 stop the alt 0 driver of interface 0,
        // and the next loop starts its alt 1 driver if that belongs to the current configuration.
        for (int i = 0; i < m.count; ++i)
            if (m.state[i] == USB_CLASS_RUNNING && !(uint8_t(m.cls[i].iface) == r.wIndex && m.cls[i].alt == r.wValue))
                stop_class(i);
        for (int i = 0; i < m.count; ++i)
            if (m.state[i] != USB_CLASS_RUNNING && uint8_t(m.cls[i].config) == m.config &&
                uint8_t(m.cls[i].iface) == r.wIndex && m.cls[i].alt == r.wValue)
                start_class(i);
        m.alt = uint8_t(r.wValue);
        all_cb(USB_CB_SET_INTERFACE, reinterpret_cast<uintptr_t>(m.set_interface));
        break;
    }
    case EV_STOP:
        for (int i = 0; i < m.count; ++i)
            if (m.state[i] == USB_CLASS_RUNNING)
                stop_class(i);
        // Signalled only after the last stop has returned, so usb_class_mgr_stop cannot delete
        // this task in the middle of a driver's stop.
        sig_sem(m.sem);
        slp_tsk();
        break;
    case EV_RESET: all_cb(USB_CB_RESET, 0); break;
    default: break;
    }
}

void mgr_task(VP_INT)
{
    for (;;) {
        if (slp_tsk() != E_OK)
            return;
        // Drains the whole ring on each wakeup, including events posted while handle runs. Wakeups
        // left over from those posts just find the ring empty. Only this task advances r while the
        // manager runs, so the read side takes no lock.
        while (g_mgr.r != g_mgr.w) {
            const uint32_t ev = g_mgr.ring[g_mgr.r];
            g_mgr.r = (g_mgr.r + 1) % RING;
            handle(ev);
        }
    }
}

void post(uint32_t ev)
{
    mgr_t& m = g_mgr;
    if (!m.tsk)
        return;
    // With the CPU locked, storing the event and moving w are one step, so two posters cannot take
    // the same slot. The wakeup follows the store, so the task finds the event when it runs.
    loc_cpu();
    m.ring[m.w] = ev;
    m.w = (m.w + 1) % RING;
    unl_cpu();
    wup_tsk(m.tsk);
}

// Framework callbacks: the ones that start or stop classes go to the manager's task, the others
// reach every registered class at once.
void fan_attach(uintptr_t a) { post(a ? EV_ATTACH : EV_DETACH); }
void fan_reset(uintptr_t) { post(EV_RESET); }
void fan_set_config(uintptr_t a)
{
    // The request is copied because handle reads it later, in the manager's task, after this
    // callback has returned and its buffer may have been reused.
    std::memcpy(g_mgr.set_config, reinterpret_cast<const uint8_t*>(a), 8);
    post(EV_SET_CONFIG);
}
void fan_set_interface(uintptr_t a)
{
    std::memcpy(g_mgr.set_interface, reinterpret_cast<const uint8_t*>(a), 8);
    post(EV_SET_INTERFACE);
}
// Runs the class callbacks directly in the caller's context, not in the manager's task, so they
// can arrive while the manager is starting or stopping a class.
template <int SLOT>
void fan(uintptr_t a)
{
    all_cb(SLOT, a);
}
// The position is the framework's slot number, so the order must not change. Slots 3, 4, 10 and 12
// go through the manager's queue.
constexpr usb_cb_fn FAN[USB_CB_SLOTS] = {
    fan<0>, fan<1>, fan<2>, fan_attach, fan_reset, fan<5>, fan<6>, fan<7>, fan<8>,
    fan<9>, fan_set_config, fan<11>, fan_set_interface, fan<13>, fan<14>, fan<15>, fan<16>, fan<17>,
};

} // namespace

const char* usbclass_name(int number)
{
    const usb_class_entry_t* r = row(number);
    return r ? r->name : nullptr;
}

int usbclass_start(int number)
{
    usb_class_entry_t* r = row(number);
    if (!r || !r->start)
        return -1;
    printk("Initialize USB %s Class", r->name);
    // The options are set before the start handler runs, so that the controller is brought up with
    // this row's settings. Code that calls a start handler directly has to apply them itself.
    usbclass_apply_options(number);
    return r->start();
}

int usbclass_generic_start(const uint8_t* const* set, const udf_class_info_t* record)
{
    if (usbdev_start(set) != 0)
        return -1;
    // The driver is registered before the framework runs, so it is already known when the host
    // selects a configuration.
    if (usbdev_register_class(record) != 0)
        return -1;
    return usbdev_run();
}

void usbclass_apply_options(int number)
{
    const usb_class_entry_t* r = row(number);
    if (!r)
        return;
    udc_options_t o = udc_options();
    // Cleared first so that nothing carries over from the class used before. The isochronous
    // branch sets only the layout and leaves chunk_size as it was.
    o.sb_out = o.sb_in = o.wait_in_token = o.chunk = 0;
    if (r->layout == 1) {
        o.layout = 2;
    } else {
        // Bits 0 to 4 of options are layout, chunk, sb_out, wait_in_token and sb_in. BITSTREAM's
        // 0x0a sets chunk and wait_in_token, with chunk_size 0xfff0 from its row; Mass Storage's
        // 0x15 sets layout, sb_out and sb_in, and with chunk clear it gets the default 0xfff0.
        o.layout = r->options & 1;
        o.chunk = (r->options >> 1) & 1;
        o.chunk_size = o.chunk ? r->chunk : 0xfff0;
        o.sb_out = (r->options >> 2) & 1;
        o.wait_in_token = (r->options >> 3) & 1;
        o.sb_in = (r->options >> 4) & 1;
    }
    udc_set_options(o);
}

int usbclass_stop(int number)
{
    // Rows with a null stop, such as BITSTREAM and SIMPLE, return -1 here just like unknown
    // numbers.
    usb_class_entry_t* r = row(number);
    if (!r || !r->stop)
        return -1;
    printk("Finalize USB %s Class", r->name);
    return r->stop();
}

int usbclass_set_video_iso()
{
    // Rewrites the row in place, keeping its name and handlers. Layout 1 makes
    // usbclass_apply_options ignore options and chunk, so both are 0. The change counts from the
    // next time the row's options are applied.
    usb_class_entry_t* r = row(7);
    if (!r)
        return -1;
    *r = {7, 1, r->name, 0, 0, r->start, r->stop};
    return 0;
}

int usbclass_set_video_bulk()
{
    usb_class_entry_t* r = row(7);
    if (!r)
        return -1;
    *r = {7, 0, r->name, 0x03, 0xfe00, r->start, r->stop};
    return 0;
}

const usb_dev_info_t* usbclass_device_info(int cls) { return info_of(cls); }

void usbclass_set_device_info(int cls, const usb_dev_info_t* in)
{
    usb_dev_info_t* d = info_of(cls);
    if (!d || !in)
        return;
    // The new copy is made before the old string is released, so src may be the string already
    // held, as when a caller edits a record from usbclass_device_info and passes it back.
    auto replace = [](const char*& slot, uint32_t& len, const char* src) {
        const char* old = slot;
        char* copy = nullptr;
        if (src) {
            const uint32_t n = uint32_t(std::strlen(src));
            void* raw = nullptr;
            if (pget_mpl(1, n + 1, &raw) == E_OK && raw) {
                copy = static_cast<char*>(raw);
                std::memset(copy, 0, n + 1);
                std::memcpy(copy, src, n);
            }
        }
        slot = copy ? copy : src;
        len = slot ? uint32_t(std::strlen(slot)) : 0;
        if (old && old != slot && !is_static(old))
            rel_mpl(1, const_cast<char*>(old));
    };
    // A length of 0 drops the string. Any other length only says that it is present, as replace
    // measures the text again: length 3 with "Camera" still stores all 6 characters.
    const char* m = in->manufacturer_len ? in->manufacturer : nullptr;
    const char* p = in->product_len ? in->product : nullptr;
    const char* s = in->serial_len ? in->serial : nullptr;
    d->vid = in->vid;
    d->pid = in->pid;
    d->release = in->release;
    d->lang = in->lang;
    d->max_power = in->max_power;
    d->attributes = in->attributes;
    replace(d->manufacturer, d->manufacturer_len, m);
    replace(d->product, d->product_len, p);
    replace(d->serial, d->serial_len, s);
}

int usbclass_apply_device_info(int cls, const uint8_t** list)
{
    usb_dev_info_t* d = info_of(cls);
    if (!d || !list)
        return -1;
    // The descriptors are patched in place through a cast, so the class's tables must be in
    // writable memory although the list is const. Values of two bytes go in low byte first, as USB
    // requires.
    auto* dev = const_cast<uint8_t*>(list[0]);
    dev[8] = uint8_t(d->vid);
    dev[9] = uint8_t(d->vid >> 8);
    dev[10] = uint8_t(d->pid);
    dev[11] = uint8_t(d->pid >> 8);
    dev[12] = uint8_t(d->release);
    dev[13] = uint8_t(d->release >> 8);
    d->lang_desc[0] = 4;
    d->lang_desc[1] = 3;
    d->lang_desc[2] = uint8_t(d->lang);
    d->lang_desc[3] = uint8_t(d->lang >> 8);
    list[4] = d->lang_desc;
    const char* strs[3] = {d->manufacturer, d->product, d->serial};
    const uint32_t lens[3] = {d->manufacturer_len, d->product_len, d->serial_len};
    for (int i = 0; i < 3; ++i) {
        uint8_t* b = d->str_desc[i];
        // An absent string keeps a valid empty descriptor in its place.
        b[0] = 2;
        b[1] = 3;
        list[5 + i] = b;
        if (!lens[i] || !strs[i]) {
            // String index 0 tells the host that the device has no such string.
            dev[14 + i] = 0;
            continue;
        }
        // 126 characters is the limit because the descriptor's length is one byte: 2 * 126 + 2 =
        // 254 still fits, and also stays inside the 256-byte buffer. "Storage" has 7 characters
        // and gives length 16.
        const uint32_t n = std::min<uint32_t>(uint32_t(::strnlen(strs[i], lens[i])), 126);
        if (d->lang == 0x0409) {
            for (uint32_t c = 0; c < n; ++c) {
                b[2 + 2 * c] = uint8_t(strs[i][c]);
                b[3 + 2 * c] = 0;
            }
            b[0] = uint8_t(2 * n + 2);
        } else {
            std::memcpy(b + 2, strs[i], n);
            b[0] = uint8_t(n + 2);
        }
        dev[14 + i] = uint8_t(i + 1);
    }
    for (int c = 1; c <= 2; ++c) {
        auto* cfg = const_cast<uint8_t*>(list[c]);
        // USB requires bit 7 of the attributes to be set. Bit 6 is the self-powered flag, which is
        // also given to the controller below so that both report the same; the default 0xc0 sets
        // it.
        cfg[7] = uint8_t(d->attributes | 0x80);
        cfg[8] = d->max_power;
    }
    udc_set_self_powered((d->attributes >> 6) & 1);
    return 0;
}

int udf_class_register_info(const udf_class_info_t* info)
{
    mgr_t& m = g_mgr;
    if (m.count >= USB_CLASS_DRIVERS) {
        printk("[USB_CLASS] udf_class_register_info(): class number(%d) > %d.", m.count, USB_CLASS_DRIVERS);
        return 0;
    }
    // The record is copied, so the caller need not keep it. The position it lands in is the cls
    // number that usb_class_set_callback and usb_class_mgr_state expect.
    m.cls[m.count] = *info;
    m.state[m.count] = USB_CLASS_STOPPED;
    ++m.count;
    return 0;
}

int usb_class_set_callback(int cls, int slot, usb_cb_fn fn)
{
    if (cls < 0 || cls >= USB_CLASS_DRIVERS || slot < 0 || slot >= USB_CB_SLOTS)
        return -1;
    g_mgr.cb[cls][slot] = fn;
    return 0;
}

void usb_class_mgr_enable() { g_mgr.enabled = 1; }

bool usb_class_has_callback(int slot)
{
    for (int i = 0; i < g_mgr.count; ++i)
        if (g_mgr.cb[i][slot])
            return true;
    return false;
}

int usb_class_mgr_install_callbacks()
{
    for (int s = 0; s < USB_CB_SLOTS; ++s)
        if (usbdev_set_stack_callback(s, FAN[s]) != 0)
            return -1;
    return 0;
}

int usb_class_mgr_create()
{
    mgr_t& m = g_mgr;
    if (m.tsk)
        return 0;
    // The semaphore starts empty, so the wait in usb_class_mgr_stop blocks until the manager has
    // handled EV_STOP.
    const T_CSEM c{.sematr = TA_TFIFO, .isemcnt = 0, .maxsem = 1};
    const ER_ID sem = acre_sem(&c);
    if (sem <= 0)
        return -1;
    const T_CTSK t{.tskatr = TA_HLNG | TA_ACT, .exinf = 0, .task = mgr_task, .itskpri = MNG_PRI, .stksz = MNG_STACK,
                   .stk = nullptr};
    const ER_ID tsk = acre_tsk(&t);
    if (tsk <= 0) {
        del_sem(sem);
        return -1;
    }
    set_task_name(tsk, "udf_class_mng_tsk");
    m.sem = sem;
    m.tsk = tsk;
    m.r = m.w = 0;
    return 0;
}

void usb_class_mgr_stop()
{
    mgr_t& m = g_mgr;
    if (!m.tsk)
        return;
    // Must not be called from the manager's own task, so not from a driver's start or stop that it
    // runs: the task would wait for a signal that only it can give. Events already queued are
    // handled before the stop.
    post(EV_STOP);
    wai_sem(m.sem);
    del_sem(m.sem);
    ter_tsk(m.tsk);
    del_tsk(m.tsk);
    m.sem = m.tsk = 0;
    m.r = m.w = 0;
}

int usb_class_mgr_running()
{
    for (int i = 0; i < g_mgr.count; ++i)
        if (g_mgr.state[i] == USB_CLASS_RUNNING)
            return 1;
    return 0;
}

// Forgets the drivers without calling their stop, so running ones should be stopped first through
// usb_class_mgr_stop. The task, the semaphore and the ring are left as they are.
void usb_class_mgr_clear()
{
    mgr_t& m = g_mgr;
    m.count = 0;
    for (auto& row_cb : m.cb)
        for (auto& f : row_cb)
            f = nullptr;
    for (uint32_t& s : m.state)
        s = USB_CLASS_STOPPED;
}

void usb_class_reset()
{
    // Only wipes the records: no task or semaphore is deleted and no string copy goes back to the
    // pool.
    g_mgr = mgr_t{};
    g_info[0] = make_info(0x1000, STATIC_STRINGS[1]);
    g_info[1] = make_info(0x0006, STATIC_STRINGS[6]);
    g_info[2] = make_info(0x0007, STATIC_STRINGS[7]);
    usbclass_set_video_bulk();
}

// An index out of range gives 0, the same value as USB_CLASS_STOPPED.
uint32_t usb_class_mgr_state(int i) { return i >= 0 && i < USB_CLASS_DRIVERS ? g_mgr.state[i] : 0; }
