// The USB applets: the selection page offered when a PC's cable is plugged (applet 38), and the
// mass-storage applet (37) that hands the camera's drives to the PC and takes them back when the
// cable is pulled or turns out to be a charger.
#pragma once

#include <cstdint>

#include "src/app/app_applet.h"
#include "src/comsvc/app_msg.h"

// The page's objects: its title, each choice's text and bar, and the connecting notice.
inline constexpr uint32_t USB_OBJ_TITLE = 334, USB_OBJ_CONNECTING = 335;
inline constexpr uint32_t USB_OBJ_CHOICE[3] = {336, 339, 341};
inline constexpr uint32_t USB_OBJ_BAR[3] = {337, 340, 342};
inline constexpr int32_t USB_SEL_CHOICES = 3;
// Timer ticks without a key before the highlighted choice is taken.
inline constexpr int32_t USB_SEL_COUNTDOWN = 10;
inline constexpr uint32_t USB_SEL_TIMER_SLOT = 1, MSC_TIMER_SLOT = 4;
// Ticks the mass-storage applet waits for a host, then for a host that comes late.
inline constexpr int32_t MSC_HOST_TICKS = 15, MSC_CHARGER_TICKS = 200;

// The USB class state byte of the status record.
inline constexpr uint8_t USB_CLASS_NONE = 0, USB_CLASS_CHARGER_CHECK = 1, USB_CLASS_RUNNING_STATE = 2;

struct usb_sel_t {
    int32_t selected;  // 0 mass storage, 1 PC camera, 2 charger
    int32_t countdown; // timer ticks left
};
const usb_sel_t& usb_sel_state();
void usb_sel_reset();

int32_t usb_sel_on_message(hmsg_t msg);
int32_t usb_sel_start();
int32_t usb_sel_stop();
inline constexpr applet_ops_t APP_USB_SEL_OPS{usb_sel_on_message, usb_sel_start, usb_sel_stop};

// The countdowns of the mass-storage timer handlers (the tests read them).
int32_t msc_handler_count();
void msc_msg_handler(int32_t event);
void msc_charger_detection_handler(int32_t event);

int32_t msc_on_message(hmsg_t msg);
int32_t msc_start();
int32_t msc_stop();
inline constexpr applet_ops_t APP_MSC_OPS{msc_on_message, msc_start, msc_stop};

// Shared by the USB applets: the screen given over to the USB stack and given back, and the
// applet the camera returns to once the cable is gone (-1: power off).
void app_usb_screen_enter(uint32_t notice);
// The first start of the selection page or mass storage (the applet not active yet) sets the
// middleware's video player pipe.
void app_usb_first_start(const applet_t& a);
void app_usb_screen_leave();
int32_t app_usb_return_applet(bool power_off_when_pulled);

int32_t usb_image_on_message(hmsg_t msg);
int32_t usb_image_start();
int32_t usb_image_stop();
inline constexpr applet_ops_t APP_USB_IMAGE_OPS{usb_image_on_message, usb_image_start, usb_image_stop};

// The USB class the applets hold: released when one runs, and started again by start.
void app_usb_release_class();
void app_usb_restart_class(int (*start)());
// What every USB applet does alike: the display ready again, a card pulled during I/O and the jack
// and output events, kept while the applet does not run (true when msg was one of them); a pulled
// cable's note, with the applet's busy flags cleared.
bool app_usb_common_message(const applet_t& a, hmsg_t msg);
void app_usb_cable_note(applet_t& a);
