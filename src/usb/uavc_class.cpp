// The webcam row of the class table: which personality is presented, and its start and stop.
#include <cstring>

#include "src/usb/uavc.h"
#include "src/usb/uavc_desc.h"
#include "src/usb/usb_class.h"
#include "src/usb/usbdev_core.h"
#include "src/usb/vendor_class_desc.h"

namespace {

// Holds the one selected webcam personality and brings the USB device up or down with it. A
// selector sets the transfer type and length totals where its personality needs them, then
// select() passes the device identity to the class table and records the descriptor set and mode
// flags in g_webcam. uavc_class_start reads the set from there, so the selection has to come
// first; without one, the default set is used.
constexpr int VIDEO_CLASS = 7;

struct webcam_class_t {
    uint8_t teardown = 1;
    const uint8_t** set = uavc_default_set();
    uint8_t uvc = 0, uac = 0;
};
webcam_class_t g_webcam;

constexpr udf_class_info_t CLASS_RECORD = {1, 0, 0, 0, 0, uavc_task_init, uavc_task_terminate, 0, 1};

// The lengths leave out the terminator, so "0776" gives serial_len 4. The record keeps only
// pointers, so the strings must outlive it; the selectors pass literals.
usb_dev_info_t make_info(uint16_t pid, uint16_t release, const char* product, const char* serial, uint8_t power)
{
    usb_dev_info_t i{};
    i.vid = 0x7a31;
    i.pid = pid;
    i.release = release;
    i.lang = 0x0409;
    i.manufacturer = "Tavrolinx";
    i.manufacturer_len = uint32_t(std::strlen(i.manufacturer));
    i.product = product;
    i.product_len = uint32_t(std::strlen(product));
    i.serial = serial;
    i.serial_len = uint32_t(std::strlen(serial));
    i.max_power = power;
    i.attributes = 0x80;
    return i;
}

void select(const uint8_t** set, const usb_dev_info_t& info, uint8_t teardown, uint8_t uvc, uint8_t uac)
{
    g_webcam.set = set;
    usbclass_set_device_info(VIDEO_CLASS, &info);
    g_webcam.teardown = teardown;
    g_webcam.uvc = uvc;
    g_webcam.uac = uac;
}

} // namespace

void uavc_select_pccam()
{
    select(simple_class_pccam_set(), make_info(0x0001, 0, "IP Camera", "123456789", 50), 1, 0, 0);
}

void uavc_select_proprietary()
{
    usbclass_set_video_bulk();
    select(uavc_proprietary_set(), make_info(0x0008, 0, "WebCam", "20080811", 50), 0, 0, 0);
}

void uavc_select_uvc()
{
    usbclass_set_video_iso();
    // Writes the totals into the tables that uavc_uvc_set() points to, whose stored configuration
    // total is 0 until then.
    uvc_fix_config_lengths();
    select(uavc_uvc_set(), make_info(0x0011, 0x0200, "UVC 1.0 Device", "0776", 250), 0, 1, 0);
}

void uavc_select_uac()
{
    usbclass_set_video_iso();
    uac_fix_config_lengths();
    select(uavc_uac_set(), make_info(0x0013, 0x0200, "UAC 1.0 Device", "0221", 250), 0, 0, 1);
}

void uavc_select_by_option(const char* option)
{
    if (option && std::strcmp(option, "uvc") == 0)
        uavc_select_uvc();
    else if (option && std::strcmp(option, "uac") == 0)
        uavc_select_uac();
    else
        uavc_select_proprietary();
}

uint8_t uavc_get_teardown_flag() { return g_webcam.teardown; }
uint8_t uavc_is_uvc_mode() { return g_webcam.uvc; }
uint8_t uavc_is_uac_mode() { return g_webcam.uac; }
const uint8_t** uavc_current_set() { return g_webcam.set; }

int uavc_class_start()
{
    uavc_attach_streams();
    if (usbclass_apply_device_info(VIDEO_CLASS, g_webcam.set) != 0)
        return -1;
    if (usbdev_start(g_webcam.set) != 0)
        return -1;
    if (usbdev_register_class(&CLASS_RECORD) != 0)
        return -1;
    if (usbdev_set_class_callback(0, USB_CB_CLASS, uavc_setup_received) != 0 ||
        usbdev_set_class_callback(0, USB_CB_SET_INTERFACE, uavc_set_interface) != 0)
        return -1;
    // The run comes last, once the set is applied, the class registered and both callbacks are in
    // place.
    return usbdev_run() == 0 ? 0 : -1;
}

// Goes straight to the teardown, so the flag that uavc_task_terminate checks does not hold it
// back.
int uavc_class_stop() { return uavc_teardown(); }

void uavc_class_reset() { g_webcam = webcam_class_t{}; }
