// The middleware USB class front: one class at a time for the applets, and the mass-storage
// drive export (which drives the host sees, taken from the camera and given back).
#include <cstring>

#include "src/comsvc/mempool.h"
#include "src/comsvc/printk.h"
#include "src/comsvc/rct/rct.h"
#include "src/fio/scardmgr.h"
#include "src/init/start_hooks.h"
#include "src/mw/mw_cmd.h"
#include "src/usb/msc.h"
#include "src/usb/udc.h"
#include "src/usb/usb_aaa.h"
#include "src/usb/usb_bitstream.h"
#include "src/usb/usb_simple.h"
#include "src/usb/usb_desc.h"
#include "src/usb/usb_class.h"
#include "src/usb/usbdev_core.h"

namespace {

// usable() serves a drive to the host only when ST_PRESENT is set and ST_KEPT is clear.
// card_handler changes only the first bit, while the give and take calls change only the second.
constexpr uint32_t ST_PRESENT = 1, ST_KEPT = 2;
constexpr uint32_t ATTR_CDROM = 1, ATTR_REMOVABLE = 2, ATTR_WP = 4;

// slot is the number the card manager knows the drive by. It equals index except for drive 13,
// which maps to slot 25, so card manager calls go through slot_of().
struct drive_rec_t {
    uint32_t index, slot, state, attr;
};

// State shared by the whole front. running holds the started class number, with 0 for none. The
// first count entries of list are the exported drives in mount order, and locked keeps them fixed
// between class start and class stop.
struct front_t {
    int running;
    uint8_t default_valid = 1;
    ID sem;
    drive_rec_t drive[MSC_DRIVES];
    uint8_t default_sel[MSC_DRIVES];
    // Each entry points either to a literal from make_front or to a block of memory pool 1 filled
    // by msc_set_lun_info.
    const char* lun_info[MSC_DRIVES][4];
    uint8_t locked;
    uint8_t count;
    uint32_t initialised;
    int list[MSC_DRIVES];
    int hs_enable = 1;
};

front_t make_front()
{
    front_t f{};
    f.default_valid = 1;
    f.hs_enable = 1;
    for (int i = 0; i < MSC_DRIVES; ++i) {
        f.drive[i] = {uint32_t(i), uint32_t(i == 13 ? 25 : i), 0, ATTR_REMOVABLE};
        f.lun_info[i][0] = "TAVO";
        f.lun_info[i][1] = "Storage";
        f.lun_info[i][2] = "v1.0";
        f.lun_info[i][3] = "";
    }
    // Drives 2 and 3 are exported on the first mass-storage start, unless msc_clear_mount_table
    // has cleared default_valid before it.
    f.default_sel[2] = f.default_sel[3] = 1;
    return f;
}
front_t g = make_front();

bool valid(int drive) { return drive >= 0 && drive < MSC_DRIVES; }
int slot_of(int drive) { return int(g.drive[drive].slot); }

// ---- the drive operations handed to the class ----
int usable(int drive)
{
    // A present card has state 1 and gives 1. Once the camera keeps it the state is 3 and the
    // answer is 0, so op_read, op_write and op_status return -1 without reaching the card manager.
    const uint32_t s = g.drive[drive].state;
    return (s & ST_PRESENT) && !(s & ST_KEPT) ? 1 : 0;
}
int op_read(int drive, uint8_t* buf, uint32_t block, uint32_t count)
{
    return usable(drive) ? scardmgr_read_sector(slot_of(drive), buf, block, count) : -1;
}
int op_write(int drive, const uint8_t* buf, uint32_t block, uint32_t count)
{
    return usable(drive) ? scardmgr_write_sector(slot_of(drive), buf, block, count) : -1;
}
int op_status(int drive, void* rec)
{
    return usable(drive) ? scardmgr_get_status(slot_of(drive), static_cast<scardmgr_status_t*>(rec)) : -1;
}
void op_lock(int)
{
    // sem is 0 while the class is not initialised. The lock then does nothing, which lets the give
    // and take calls work before the first start.
    if (g.sem)
        wai_sem(g.sem);
}
void op_unlock(int)
{
    if (g.sem)
        sig_sem(g.sem);
}
constexpr msc_drive_ops_t OPS = {op_read, op_write, op_status, usable, op_lock, op_unlock};

// ---- descriptors of the mass-storage function ----
uint8_t g_dev[18] = {18, 1, 0x00, 0x02, 0, 0, 0, 64, 0x31, 0x7a, 0x00, 0x10, 0x00, 0x00, 1, 2, 3, 1};
// The two configurations differ only in bulk packet size: 512 bytes at high speed and 64 at full
// speed, as USB 2.0 requires.
usb_bulk_pair_config<512, 0x08, 0x06, 0x50> g_cfg_hs;
usb_bulk_pair_config<64, 0x08, 0x06, 0x50> g_cfg_fs;
uint8_t g_qual[10] = {10, 6, 0x00, 0x02, 0, 0, 0, 64, 1, 0};
const uint8_t* g_list[9];

int msc_class_start_cb() { return msc_start_tasks(); }
int msc_class_stop_cb() { return msc_stop_tasks(); }
constexpr udf_class_info_t MSC_RECORD = {1, 0, 0x08, 0x06, 0x50, msc_class_start_cb, msc_class_stop_cb, 0, 1};

} // namespace

int mw_usb_msc_framework_start()
{
    // The steps stop at the first failure and undo nothing here. mw_usb_msc_class_start sees the
    // non-zero result and calls mw_usb_msc_class_stop to clean up.
    g_list[0] = g_dev;
    g_list[1] = g_cfg_hs.b;
    g_list[2] = g_cfg_fs.b;
    g_list[3] = g_qual;
    g_list[4] = g_list[5] = g_list[6] = g_list[7] = nullptr;
    g_list[8] = nullptr;
    if (usbclass_apply_device_info(1, g_list) != 0)
        return -1;
    // The setting is inverted, since the controller call asks for full speed to be forced. It is
    // read here, so a change made while the class runs waits for the next start.
    udc_set_force_fs(g.hs_enable ? 0 : 1);
    if (usbdev_start(g_list) != 0)
        return -1;
    if (usbdev_register_class(&MSC_RECORD) != 0)
        return -1;
    msc_request_refresh();
    return usbdev_run();
}

namespace {

// Slots are unique in the drive table, so the search ends at the first match. Event 1 marks a card
// present and event 2 marks it gone.
void card_handler(int slot, int event)
{
    for (drive_rec_t& d : g.drive) {
        if (int(d.slot) != slot)
            continue;
        if (event == 1) {
            d.state |= ST_PRESENT;
            // A card put into a drive the camera keeps is only recorded as present. Its camera
            // mount is left alone.
            if (d.state & ST_KEPT)
                return;
            scardmgr_status_t st{};
            if (scardmgr_get_status(slot, &st) < 0 || !st.present)
                return;
            const int32_t t = st.media_type;
            // Only these media types are unmounted from the camera on insertion. ST_PRESENT stays
            // set for the others as well.
            if (t != 1 && t != 4 && t != 6 && t != 11 && t != 12)
                return;
            scardmgr_unmount(slot);
        } else if (event == 2) {
            // ST_KEPT survives removal, so the next card in this slot still belongs to the camera.
            d.state &= ~ST_PRESENT;
        }
        return;
    }
}

// Lets one class run at a time. With class 1 running, a start of class 2 prints its refusal,
// returns -1 and leaves running at 1. A null refusal makes the same check silently.
int start_class(int number, const char* refusal)
{
    if (g.running) {
        if (refusal)
            printk("%s", refusal);
        return -1;
    }
    // A class that did not start is reported, not taken for running.
    const int r = usbclass_start(number);
    if (r == 0)
        g.running = number;
    return r;
}

// Tells the default literals from pool blocks, so that msc_set_lun_info does not hand a literal to
// rel_mpl. A default text changed in make_front must be changed here too.
bool is_static_info(const char* s)
{
    return s && (!std::strcmp(s, "TAVO") || !std::strcmp(s, "Storage") || !std::strcmp(s, "v1.0") || !s[0]);
}

} // namespace

// ---- class control ----
int mw_usb_start_msc() { return start_class(1, "Please stop running class before start MSC class"); }
int mw_usb_start_aaa() { return start_class(2, "Please stop running class before start AAA class"); }
int mw_usb_start_bitstream() { return start_class(3, nullptr); }
int mw_usb_start_simple() { return start_class(5, nullptr); }
int mw_usb_start_video() { return start_class(7, nullptr); }
int mw_usb_start_image_class() { return start_class(4, nullptr); }
int mw_usb_start_class6() { return g.running ? -1 : 0; }

int mw_usb_release_class()
{
    if (!g.running)
        return -1;
    usbdev_device_stop();
    udc_soft_disconnect();
    // Returning -2 leaves running set and the PHY on, so the release can be called again.
    if (udc_is_enumerated()) {
        printk("Release failed");
        return -2;
    }
    rct_usb_phy_off();
    // usbclass_stop needs the class number, so running is cleared only afterwards.
    usbclass_stop(g.running);
    g.running = 0;
    return 0;
}

int mw_usb_get_class_mgr_id() { return g.running; }
int mw_usb_get_cable_status() { return udc_cable_status() ? 1 : 0; }
int mw_usb_is_enumerated() { return udc_is_enumerated(); }
int mw_usb_class_running() { return usb_class_mgr_running(); }
int mw_usb_get_speed()
{
    const int s = udc_get_speed();
    return s == 2 ? -1 : s;
}
int mw_usb_get_hs_enable() { return g.hs_enable; }
void mw_usb_set_hs_enable(int on) { g.hs_enable = on ? 1 : 0; }
void mw_usb_soft_disconnect() { udc_soft_disconnect(); }
const char* mw_usb_get_version() { return usbdev_get_version_string(); }
int mw_usb_system_cmd() { return VMP_system_cmd(0xb0000033u, 0, 0); }

// ---- drive selection ----
int msc_mount_drive(int drive)
{
    if (!valid(drive))
        return -1;
    // The table is locked while the class runs, because mw_usb_msc_class_stop walks the same list
    // to give the drives back.
    if (g.locked) {
        printk("[msc] mount table is locked...");
        return -1;
    }
    if (g.count >= MSC_DRIVES) {
        printk("[msc] mount table is full...");
        return -1;
    }
    scardmgr_slot_info_t info{};
    if (scardmgr_get_slot_info(slot_of(drive), &info) < 0) {
        printk("[msc] drive %d is not valid...", drive);
        return -1;
    }
    // A drive listed twice would be added as two logical units over one card.
    for (int i = 0; i < g.count; ++i)
        if (g.list[i] == drive) {
            printk("[msc] drive %d has mounted...", drive);
            return -1;
        }
    g.list[g.count++] = drive;
    return 0;
}

int msc_unmount_drive(int drive)
{
    if (!valid(drive))
        return -1;
    if (g.locked) {
        printk("[msc] mount table is locked...");
        return -1;
    }
    for (int i = 0; i < g.count; ++i) {
        if (g.list[i] != drive)
            continue;
        // Closes the gap and keeps the order: unmounting 3 from {2, 3, 5} leaves {2, 5} with count
        // 2.
        for (int j = i + 1; j < g.count; ++j)
            g.list[j - 1] = g.list[j];
        --g.count;
        return 0;
    }
    printk("[msc] drive %d is not mounted...", drive);
    return -1;
}

int msc_mount_drives(uint32_t mask)
{
    int r = 0;
    // Bit d selects drive d, so mask 0x0C mounts drives 2 and 3. One refusal does not stop the
    // rest, and the result is -1 if at least one drive was refused.
    for (int d = 0; d < MSC_DRIVES; ++d)
        if (mask & (1u << d))
            r |= msc_mount_drive(d);
    return r;
}

uint32_t msc_mounted_drives()
{
    uint32_t m = 0;
    for (int i = 0; i < g.count; ++i)
        m |= 1u << g.list[i];
    return m;
}

int msc_clear_mount_table()
{
    if (g.locked) {
        printk("[msc] mount table is locked...");
        return -1;
    }
    g.count = 0;
    // Without this the next class start would put the default drives back into the table just
    // emptied.
    g.default_valid = 0;
    return 0;
}

// Replaces the inquiry texts that are not null. If the pool runs out it returns -1, and the texts
// already replaced in this call stay replaced. mw_usb_msc_class_start passes them on at the next
// start.
int msc_set_lun_info(int drive, const char* vendor, const char* product, const char* revision, const char* vs)
{
    if (!valid(drive))
        return -1;
    const char* in[4] = {vendor, product, revision, vs};
    for (int i = 0; i < 4; ++i) {
        if (!in[i])
            continue;
        const uint32_t n = uint32_t(std::strlen(in[i]));
        void* raw = nullptr;
        if (pget_mpl(1, n + 1, &raw) != E_OK || !raw)
            return -1;
        std::memcpy(raw, in[i], n + 1);
        const char* old = g.lun_info[drive][i];
        g.lun_info[drive][i] = static_cast<const char*>(raw);
        // The new text is already in place, so the table does not point to a released block.
        if (old && !is_static_info(old))
            rel_mpl(1, const_cast<char*>(old));
    }
    return 0;
}

namespace {
// Changes only the record, which the next class start copies into the class. Adding write protect
// to a removable drive turns attr 2 into 6.
int set_attr(int drive, uint32_t bit, int on)
{
    if (!valid(drive))
        return -1;
    g.drive[drive].attr = on ? g.drive[drive].attr | bit : g.drive[drive].attr & ~bit;
    return 0;
}
} // namespace

int msc_set_write_protect(int drive, int on) { return set_attr(drive, ATTR_WP, on); }
int msc_set_removable(int drive, int on) { return set_attr(drive, ATTR_REMOVABLE, on); }
int msc_set_cdrom(int drive, int on) { return set_attr(drive, ATTR_CDROM, on); }
// Acts on the class directly and leaves attr alone, so the next class start applies the recorded
// protection again.
int msc_set_drive_wp_now(int drive, int on) { return valid(drive) ? msc_drive_set_wp(drive, on) : -1; }

int msc_give_drive_to_camera(int drive)
{
    if (!valid(drive))
        return -1;
    op_lock(drive);
    // Set before the camera mounts the card, so usable() already refuses the host by then. With no
    // card present only the bit changes, and card_handler respects it at insertion.
    g.drive[drive].state |= ST_KEPT;
    if (g.drive[drive].state & ST_PRESENT)
        scardmgr_mount(slot_of(drive));
    op_unlock(drive);
    return 0;
}

int msc_take_drive_for_usb(int drive)
{
    if (!valid(drive))
        return -1;
    // Both steps belong under one lock: once ST_KEPT is cleared usable() can answer 1, although
    // the camera still has the card mounted.
    op_lock(drive);
    g.drive[drive].state &= ~ST_KEPT;
    if (g.drive[drive].state & ST_PRESENT)
        scardmgr_unmount(slot_of(drive));
    op_unlock(drive);
    return 0;
}

// ---- the class table's mass-storage row ----
int mw_usb_msc_class_start()
{
    // Runs on the first start and again after each stop, which clears initialised.
    if (!g.initialised) {
        const T_CSEM c{.sematr = TA_TFIFO, .isemcnt = 1, .maxsem = 1};
        const ER_ID sem = acre_sem(&c);
        if (sem <= 0)
            return -1;
        g.sem = sem;
        for (drive_rec_t& d : g.drive) {
            // Drops ST_KEPT too, so no drive starts out kept by the camera. Cards already inserted
            // are found by this scan, later ones by card_handler.
            d.state = 0;
            scardmgr_status_t st{};
            if (scardmgr_get_status(int(d.slot), &st) >= 0 && st.present)
                d.state |= ST_PRESENT;
        }
        scardmgr_register_handler(card_handler);
        g.initialised = 1;
    }
    msc_lun_reset(&OPS);
    // Must come before locked is set, since msc_mount_drive refuses a locked table. A default
    // drive that was already mounted by hand is refused as a duplicate, which does no harm here.
    if (g.default_valid) {
        for (int d = 0; d < MSC_DRIVES; ++d)
            if (g.default_sel[d])
                msc_mount_drive(d);
        g.default_valid = 0;
    }
    g.locked = 1;
    for (int i = 0; i < g.count; ++i) {
        const int drive = g.list[i];
        scardmgr_slot_info_t info{};
        if (scardmgr_get_slot_info(slot_of(drive), &info) < 0) {
            printk("[msc] fail to mount %d...", drive);
            continue;
        }
        // The camera lets go of the card before the host gets it, so that the two do not use one
        // file system at once.
        if (g.drive[drive].state & ST_PRESENT)
            scardmgr_unmount(slot_of(drive));
        const uint32_t a = g.drive[drive].attr;
        msc_drive_set_name(drive, info.letter, info.name);
        msc_drive_set_inquiry(drive, g.lun_info[drive][0], g.lun_info[drive][1], g.lun_info[drive][2],
                              g.lun_info[drive][3]);
        msc_drive_set_attr(drive, (a & ATTR_REMOVABLE) ? 1 : 0, (a & ATTR_WP) ? 1 : 0);
        msc_drive_set_cdrom(drive, (a & ATTR_CDROM) ? 1 : 0);
        // Units are added in list order, which the stop relies on when it removes them from the
        // end.
        msc_lun_add(drive);
    }
    const int r = mw_usb_msc_framework_start();
    if (r != 0) {
        // A function that did not start gives its drives back at once.
        mw_usb_msc_class_stop();
        return r;
    }
    return 0;
}

int mw_usb_msc_class_stop()
{
    // Walks backwards to match msc_lun_remove_last. Presence is asked afresh from the card
    // manager, and only present cards go back to the camera.
    for (int i = g.count - 1; i >= 0; --i) {
        msc_lun_remove_last();
        const int drive = g.list[i];
        scardmgr_status_t st{};
        if (scardmgr_get_status(slot_of(drive), &st) >= 0 && st.present)
            scardmgr_mount(slot_of(drive));
    }
    msc_lun_close();
    // list and count are kept, so the next start exports the same drives unless the table is
    // changed in between.
    g.locked = 0;
    if (g.initialised) {
        scardmgr_unregister_handler(card_handler);
        del_sem(g.sem);
        // Zero is what op_lock and op_unlock test, so later calls skip the deleted semaphore.
        g.sem = 0;
        g.initialised = 0;
    }
    return 0;
}

void mw_usb_reset() { g = make_front(); }

void usb_stack_reset()
{
    mw_usb_reset();
    msc_reset();
    usb_class_reset();
    usb_aaa_reset();
    usb_bitstream_reset();
    usb_simple_reset();
    usb_iso_reset();
    usbdev_reset();
    udc_shutdown();
}

void usb_start_step()
{
    // The event table is set before monitoring starts, so it is in place for the first cable
    // event.
    udc_set_hmsg_table(usb_event_table());
    udc_start_cable_monitor();
}
