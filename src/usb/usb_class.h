// The USB class table (one function at a time), the per-class device information written into
// the class's descriptors, and the class manager "udf_class_mng_tsk", which starts and stops the
// registered class drivers when the host selects a configuration and fans the framework's
// callbacks out to them.
#pragma once

#include <cstdint>

#include "src/usb/usbdev_core.h"

// A row of the class table.
struct usb_class_entry_t {
    uint8_t number;
    uint8_t layout; // 0 default, 1 isochronous
    const char* name;
    uint32_t options;
    uint32_t chunk;
    int (*start)();
    int (*stop)();
};

// The registration record of a class driver.
struct udf_class_info_t {
    char config;
    uint8_t alt;
    uint8_t iface_class, iface_subclass, iface_protocol;
    int (*start)();
    int (*stop)();
    char iface;
    uint32_t flags; // bit 0: stopped on detach
};

// The device information of a class (1, 4 or 7).
struct usb_dev_info_t {
    uint16_t vid, pid, release, lang;
    const char* manufacturer;
    uint32_t manufacturer_len;
    const char* product;
    uint32_t product_len;
    const char* serial;
    uint32_t serial_len;
    uint8_t max_power;
    uint8_t attributes;
    uint8_t lang_desc[4];
    uint8_t str_desc[3][256];
};

inline constexpr int USB_CLASS_DRIVERS = 4;
inline constexpr uint32_t USB_CLASS_RUNNING = 3, USB_CLASS_STOPPED = 0;

int usbclass_start(int number);
// The start of a class row without one of its own: the framework started with the set, the class
// driver registered, the framework running; -1 on the first failure.
int usbclass_generic_start(const uint8_t* const* set, const udf_class_info_t* record);
int usbclass_stop(int number);
// The controller options of a class table row.
void usbclass_apply_options(int number);
int usbclass_set_video_iso();
int usbclass_set_video_bulk();
void usbclass_set_device_info(int cls, const usb_dev_info_t* info);
// The list: device, high-speed configuration, full-speed configuration, qualifier, strings 0-3.
// Its entries 4-7 are replaced by the class's string buffers.
int usbclass_apply_device_info(int cls, const uint8_t** list);
const usb_dev_info_t* usbclass_device_info(int cls);
const char* usbclass_name(int number);

int udf_class_register_info(const udf_class_info_t* info);
int usb_class_set_callback(int cls, int slot, usb_cb_fn fn);

// The class manager.
void usb_class_mgr_enable();
// Some registered class driver installed a callback in the slot.
bool usb_class_has_callback(int slot);
int usb_class_mgr_install_callbacks();
int usb_class_mgr_create();
void usb_class_mgr_stop();
int usb_class_mgr_running();
void usb_class_mgr_clear();
// Forgets the manager and the device information (tests start a new machine).
void usb_class_reset();
// The run state of registered class i (tests read it).
uint32_t usb_class_mgr_state(int i);
