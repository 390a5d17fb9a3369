// The photo capturer (applet 20): the still camera. It keeps the photo pipeline's preview and
// takes a photo on the two-stage shutter, the record key standing for the full press; the keys
// that pause and start the self-timer elsewhere are its zoom keys. Everything runs in the
// application task.
#pragma once

#include <cstdint>

#include "src/app/app_applet.h"
#include "src/comsvc/app_msg.h"

// The applet's first flag word: as the recorder applets'.
inline constexpr uint32_t PHOTO_CAP_BUSY = 0x001;
inline constexpr uint32_t PHOTO_CAP_STARTED = 0x002;
inline constexpr uint32_t PHOTO_CAP_ACTIVE = 0x004;
inline constexpr uint32_t PHOTO_CAP_ERROR = 0x010;
inline constexpr uint32_t PHOTO_CAP_ZOOM = 0x040;
inline constexpr uint32_t PHOTO_CAP_CAPTURE = 0x080;
inline constexpr uint32_t PHOTO_CAP_RUNNING = 0x100;
// The second.
inline constexpr uint32_t PHOTO_CAP2_CAPTURING = 0x002;
inline constexpr uint32_t PHOTO_CAP2_REQUEST = 0x010;
inline constexpr uint32_t PHOTO_CAP2_FLOCK = 0x020;
inline constexpr uint32_t PHOTO_CAP2_DZOOM = 0x080;
inline constexpr uint32_t PHOTO_CAP2_WRITING = 0x800;

struct photo_cap_state_t {
    int32_t countdown;
    int32_t last_capture; // 2 after a capture
    int32_t hook_armed;
    uint32_t capture_ms;  // kernel time of the capture command
    uint32_t done_ms;     // and of the preview after it
    uint32_t dzoom[3];
};
photo_cap_state_t& photo_cap_state();

int32_t photo_cap_on_message(hmsg_t msg);
int32_t photo_cap_start();
int32_t photo_cap_stop();
inline constexpr applet_ops_t APP_PHOTO_CAP_OPS = {photo_cap_on_message, photo_cap_start, photo_cap_stop};
