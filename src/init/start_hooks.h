// System start hooks: the user-interface start, the drive sync for power-off, and the USB event
// table whose callbacks turn USB events into application messages.
#pragma once

#include <cstdint>

#include "sim/kernel/itron.h"

#include "src/usb/udc.h"

// The USB controller driver's message table: the start step's eleven operations and a null
// twelfth (the receive-FIFO report, which posts nothing).
using usb_event_fn = usb_hmsg_fn;
inline constexpr int USB_EVENT_SLOTS = USB_HMSG_SLOTS;
using usb_event_table_t = usb_hmsg_table_t;

// The callbacks, each posting its fixed application message.
const usb_event_table_t* usb_event_table();

// Links the shell's built-in commands (the button task follows with the board support).
void ui_start();
// The main task's "shell" step: the shell with its start-up script search.
void tavsh_start_step();
// Power-off sync of the two card drives; nothing to do unless the USB class manager is active.
void storage_sync_drives();
// The USB class manager's state word, as the USB layer answers it; the layer installs its query
// when it starts (until then the manager counts as inactive).
using usb_class_mgr_query_fn = int (*)();
void storage_sync_set_class_mgr_query(usb_class_mgr_query_fn fn);
// Gives the file system its clock: directory entries get the real-time clock's date and time.
void fs_clock_start();

// The application: the program that links it installs its start here before the firmware runs
// (the firmware library itself does not depend on it). The "host control" start step runs it;
// without one the step has nothing to start.
using host_control_start_fn = int32_t (*)();
void host_control_set_start(host_control_start_fn fn);
// The "host control" step: the installed start, if any.
void host_control_start();
