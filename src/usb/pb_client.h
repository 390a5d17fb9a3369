// The print client: starts and stops the PictBridge service as the still-image class driver's
// start and stop handlers, and turns the service's callbacks into console lines and the print
// applet's messages.
#pragma once

#include <cstdint>

// Application messages of the printer's events.
inline constexpr uint32_t PB_MSG_CONNECTED = 0x91000, PB_MSG_DISCONNECTED = 0x91001, PB_MSG_PRINTABLE = 0x91002,
                          PB_MSG_PRINT_END = 0x91003, PB_MSG_ERROR = 0x91004, PB_MSG_JOB_STATUS = 0x91005,
                          PB_MSG_RESET_DONE = 0x91006, PB_MSG_DEVICE_STATUS = 0x91007;

// The class driver's handlers; both always return 0.
int pb_class_start();
int pb_class_stop();
// Between a successful start and its stop.
bool pb_client_started();
// The printer's last job status since the start: pages printed of their total, images printed.
struct pb_job_progress_t {
    uint16_t pages_printed, pages_total, images_printed;
};
// False before the printer told any.
bool pb_client_job_progress(pb_job_progress_t* out);
// "SUCCESS" or the last result as "%08x".
const char* pb_client_result_text();
// The text of a service error code (negative engine codes, or the layer bits of a code).
const char* pb_error_text(int32_t code);
