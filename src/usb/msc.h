// The mass-storage class: up to fourteen drives of the camera as the logical units of one
// Bulk-Only Transport device (SCSI transparent command set), its three tasks, and the middleware
// front that chooses the drives and hands them to the class and back to the camera.
#pragma once

#include <cstdint>

#include "sim/kernel/itron.h"

inline constexpr int MSC_DRIVES = 14;

// The drive operations the mount table hands in; each takes the drive index (0-13) first.
struct msc_drive_ops_t {
    int (*read)(int drive, uint8_t* buf, uint32_t block, uint32_t count);
    int (*write)(int drive, const uint8_t* buf, uint32_t block, uint32_t count);
    int (*status)(int drive, void* status_record);
    int (*usable)(int drive);
    void (*begin)(int drive);
    void (*end)(int drive);
};

struct msc_drive_t {
    char name[64];
    char letter;
    const char* vendor;
    const char* product;
    const char* revision;
    const char* vendor_specific;
    uint32_t busy;
    SYSTIM busy_since;
    uint8_t is_cdrom;
    uint8_t removable;
    uint8_t write_protect;
    uint32_t blocks;
    uint32_t block_size;
    uint32_t status;
    uint32_t medium_type;
};

// LUN status bits.
inline constexpr uint32_t MSC_ST_PRESENT = 0x01, MSC_ST_WP = 0x04, MSC_ST_CHANGED = 0x08, MSC_ST_EJECTED = 0x10;

// ---- drive registry ----
void msc_lun_reset(const msc_drive_ops_t* ops);
int msc_drive_set_name(int drive, char letter, const char* name);
int msc_drive_set_inquiry(int drive, const char* vendor, const char* product, const char* revision, const char* vs);
int msc_drive_set_attr(int drive, int removable, int write_protect);
int msc_drive_set_cdrom(int drive, int cdrom);
int msc_drive_set_wp(int drive, int write_protect);
int msc_drive_get_busy(int drive, uint32_t* busy);
int msc_drive_get_busy_time(int drive, SYSTIM* since);
int msc_lun_add(int drive);
void msc_lun_remove_last();
void msc_lun_close();
int msc_lun_count();
uint32_t msc_lun_status(int lun);

// ---- class operations ----
int msc_start_tasks();
int msc_stop_tasks();
void msc_request_refresh();
int msc_refresh_done();
uint32_t msc_get_rw_busy();
void msc_set_cdrom_profile(int n);
const char* msc_get_version();

// ---- command hook ----
using msc_cmd_hook_fn = int (*)(const uint8_t* cb, uint8_t* status);
void msc_set_cmd_hook(msc_cmd_hook_fn hook);
void msc_get_cur_lun(uint8_t* lun);
uint32_t msc_cbw_data_len();
int msc_cbw_dir_in();
int msc_send_data(const uint8_t* buf, uint32_t len);
int msc_recv_data(uint8_t* buf, uint32_t len, uint32_t* got);
int msc_send_csw(uint8_t status);
void msc_vendor_set_sense(int ignored, uint8_t key, uint8_t asc, uint8_t ascq);

// ---- the middleware front ----
int mw_usb_start_msc();
int mw_usb_start_aaa();
int mw_usb_start_bitstream();
int mw_usb_start_simple();
int mw_usb_start_video();
int mw_usb_start_image_class();
int mw_usb_start_class6();
int mw_usb_release_class();
int mw_usb_get_class_mgr_id();
int mw_usb_get_cable_status();
int mw_usb_is_enumerated();
int mw_usb_class_running();
int mw_usb_get_speed();
int mw_usb_get_hs_enable();
void mw_usb_set_hs_enable(int on);
void mw_usb_soft_disconnect();
const char* mw_usb_get_version();
// The system module's command 0xB0000033, its result as it stands.
int mw_usb_system_cmd();

int msc_mount_drives(uint32_t mask);
uint32_t msc_mounted_drives();
int msc_mount_drive(int drive);
int msc_unmount_drive(int drive);
int msc_clear_mount_table();
int msc_set_lun_info(int drive, const char* vendor, const char* product, const char* revision, const char* vs);
int msc_set_write_protect(int drive, int on);
int msc_set_removable(int drive, int on);
int msc_set_cdrom(int drive, int on);
int msc_set_drive_wp_now(int drive, int on);
int msc_give_drive_to_camera(int drive);
int msc_take_drive_for_usb(int drive);

// The mass-storage function on the framework: device information, descriptors, class record,
// tasks (the LUNs registered before).
int mw_usb_msc_framework_start();
// The class table row's start and stop (class 1).
int mw_usb_msc_class_start();
int mw_usb_msc_class_stop();
// Forget the class's and the front's state (tests start a new machine).
void msc_reset();
void mw_usb_reset();
// The whole stack forgotten: front, class, manager, framework, controller driver.
void usb_stack_reset();
// The "usb" start step: the message table handed over, the cable monitor started, the pipes
// built, the device soft-disconnected until a class starts.
void usb_start_step();
