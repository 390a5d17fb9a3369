#include "src/app/app_card.h"
#include "src/app/app_disp.h"
#include "src/app/app_msg.h"
#include "src/app/app_power_key.h"
#include "src/app/app_status.h"
#include "src/app/app_timer.h"
#include "src/app/app_usb.h"
#include "src/comsvc/printk.h"
#include "src/fio/scardmgr.h"
#include "src/usb/msc.h"

namespace {

constexpr hmsg_t HMSG_USB_RESET = 0x00030002u;
// Drives of the mass-storage table: the internal drive, the SD card, the read-only drive and the
// second card.
constexpr int DRIVE_NAND = 0, DRIVE_SD = 3, DRIVE_RO = 6, DRIVE_SD2 = 8;
constexpr uint32_t SLOT_NAND = 0, SLOT_SD = 3, SLOT_SD2 = 8;
// An internal drive above this many bytes is asked for a second time.
constexpr uint64_t NAND_SECOND_ENTRY_BYTES = 0x1ffffff;
// The card slots handed back to the camera, in the order they are probed again.
constexpr uint32_t REMOUNT_SLOTS[] = {3, 8, 4, 11, 2};

int32_t count = 0;

applet_t& self() { return *app_applet_table[APP_MSC]; }
bool running() { return (self().flags & APPLET_RUNNING) != 0; }
bool current() { return app_cur_index == APP_MSC; }

// The slot's presence byte; null for a slot the camera does not use.
const uint8_t* slot_presence(uint32_t slot)
{
    uint8_t* presence = nullptr;
    uint8_t* changed = nullptr;
    uint32_t number = 0;
    return app_get_slot_status(slot, &presence, &changed, &number) >= 0 ? presence : nullptr;
}
bool slot_present(uint32_t slot)
{
    const uint8_t* p = slot_presence(slot);
    return p && *p;
}

uint64_t nand_bytes()
{
    scardmgr_status_t st{};
    if (scardmgr_get_status(SLOT_NAND, &st) < 0)
        return 0;
    return uint64_t(st.sectors) * st.sector_size;
}

void each_mounted_drive(int (*fn)(int))
{
    const uint32_t mask = msc_mounted_drives();
    for (int d = 0; d < MSC_DRIVES; ++d)
        if (mask & (1u << d))
            fn(d);
}

void build_mount_table()
{
    const bool card = slot_present(SLOT_SD);
    if (!card) {
        msc_set_removable(DRIVE_SD, 1);
        msc_unmount_drive(DRIVE_SD);
    }
    msc_set_write_protect(DRIVE_RO, 1);
    msc_set_removable(DRIVE_RO, 0);
    if (card)
        msc_set_removable(DRIVE_SD, 1);
    msc_clear_mount_table();
    msc_mount_drive(DRIVE_RO);
    msc_mount_drive(DRIVE_NAND);
    if (card)
        msc_mount_drive(DRIVE_SD);
    // The front keeps one entry a drive and refuses this one: a host that saw the same medium as
    // two units would cache and write its file system twice over.
    if (nand_bytes() > NAND_SECOND_ENTRY_BYTES)
        msc_mount_drive(DRIVE_NAND);
    if (slot_presence(SLOT_SD2))
        msc_mount_drive(DRIVE_SD2);
}

int release_class()
{
    if (mw_usb_get_class_mgr_id() == 0)
        return 0;
    return mw_usb_release_class();
}

void restart_class()
{
    release_class();
    mw_usb_start_msc();
}

void give_cards_back()
{
    for (uint32_t slot : REMOUNT_SLOTS)
        app_card_probe_slot(slot);
    if (app_card_check_nand_storage() < 0)
        app_card_probe_slot(0);
}

void cable_removed()
{
    applet_t& a = self();
    app_usb_cable_note(a);
    if (sys_status.pending_applet != 0)
        return;
    const int32_t back = app_usb_return_applet(true);
    if (back < 0)
        app_power_off_now();
    else
        a.switch_fn(back);
}

} // namespace

int32_t msc_handler_count() { return count; }

void msc_charger_detection_handler(int32_t event)
{
    if (event != TIMER_TICK)
        return;
    --count;
    if (mw_usb_is_enumerated()) {
        printk("msc_charger_detection_handler: connect to PC");
        app_timer_unregister(MSC_TIMER_SLOT, msc_charger_detection_handler);
        if (current()) {
            each_mounted_drive(msc_take_drive_for_usb);
            sys_status.usb_active_flag = USB_CLASS_RUNNING_STATE;
        } else {
            app_cur_applet().on_message(HMSG_USB_DETECT_CONNECT);
        }
        return;
    }
    if (count > 0)
        return;
    printk("msc_charger_detection_handler: Time out. It's Charger");
    app_timer_unregister(MSC_TIMER_SLOT, msc_charger_detection_handler);
    sys_status.usb_connect = 0;
    sys_status.usb_active_flag = USB_CLASS_NONE;
    if (current() && running()) {
        msc_on_message(HMSG_USB_DETECT_REMOVE);
    } else if (mw_usb_get_class_mgr_id() != 0) {
        if (mw_usb_release_class() < 0)
            printk("Release failed");
    }
}

void msc_msg_handler(int32_t event)
{
    if (event != TIMER_TICK)
        return;
    --count;
    if (mw_usb_is_enumerated()) {
        app_timer_unregister(MSC_TIMER_SLOT, msc_msg_handler);
        return;
    }
    if (count > 0)
        return;
    printk("msc_msg_handler: back to preview and start msc_charger_detection_handler...");
    app_timer_unregister(MSC_TIMER_SLOT, msc_msg_handler);
    each_mounted_drive(msc_give_drive_to_camera);
    sys_status.usb_active_flag = USB_CLASS_CHARGER_CHECK;
    if (running())
        msc_on_message(HMSG_USB_DETECT_REMOVE);
    count = MSC_CHARGER_TICKS;
    app_timer_register(MSC_TIMER_SLOT, msc_charger_detection_handler);
}

int32_t msc_on_message(hmsg_t msg)
{
    applet_t& a = self();
    if (!(a.flags & APPLET_ACTIVE)) {
        printk("MSC handles message for other application!");
        return -1;
    }
    if (app_usb_common_message(a, msg))
        return 0;
    switch (msg) {
    case HMSG_USB_DETECT_REMOVE: cable_removed(); return 0;
    case HMSG_USB_RESET: restart_class(); return 0;
    case HMSG_APP_DEFERRED_SWITCH: sys_status.pending_applet = 0; return 0;
    default: return 0;
    }
}

int32_t msc_start()
{
    applet_t& a = self();
    app_usb_first_start(a);
    a.flags |= APPLET_ROOT_INIT | APPLET_ACTIVE;
    app_usb_screen_enter(USB_OBJ_CONNECTING);
    if (sys_status.usb_active_flag == USB_CLASS_CHARGER_CHECK) {
        // The class kept running while the camera went back to its preview.
        each_mounted_drive(msc_take_drive_for_usb);
    } else {
        build_mount_table();
        restart_class();
        app_timer_unregister(MSC_TIMER_SLOT, msc_charger_detection_handler);
        count = MSC_HOST_TICKS;
        app_timer_register(MSC_TIMER_SLOT, msc_msg_handler);
    }
    sys_status.usb_active_flag = USB_CLASS_RUNNING_STATE;
    a.flags |= APPLET_RUNNING;
    return 0;
}

int32_t msc_stop()
{
    // Stopped under a page that takes the screen for a while (the microphone jack's), the applet
    // still runs: the PC keeps the class and the drives.
    const bool running = (self().flags & APPLET_RUNNING) != 0;
    app_usb_screen_leave();
    if (sys_status.usb_active_flag == USB_CLASS_CHARGER_CHECK) {
        // Still waiting to learn whether a PC comes: the class stays until then, while the camera
        // has its cards again for the preview it goes back to.
        if (!sys_status.usb_connect) {
            release_class();
            sys_status.usb_active_flag = USB_CLASS_NONE;
        }
        give_cards_back();
        return 0;
    }
    if (!running) {
        release_class();
        sys_status.usb_active_flag = USB_CLASS_NONE;
        give_cards_back();
    }
    app_timer_unregister(MSC_TIMER_SLOT, msc_msg_handler);
    return 0;
}
