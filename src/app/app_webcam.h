// The webcam applet (45): the camera as a USB webcam. It starts the webcam function the boot
// option "webcam" names, feeds the recorder's MJPEG with PCM (or raw H.264) to the stream while
// the host has it open, and hands the host's picture controls to the image pipeline.
#pragma once

#include <cstdint>

#include "src/app/app_applet.h"
#include "src/comsvc/app_msg.h"

// Second flag word: the recorder encodes for the host.
inline constexpr uint32_t WEBCAM2_ENCODING = 0x2;
// The recorder kind the webcam records with.
inline constexpr uint32_t WEBCAM_RECORDER_KIND = 5;
// The webcam function's device status bits the applet drives and waits for.
inline constexpr uint32_t WEBCAM_STATUS_ENCODING = 1u << 2, WEBCAM_STATUS_FRAMES = 1u << 3;
// The host's format code of raw H.264 (UVC only).
inline constexpr uint8_t WEBCAM_FORMAT_H264 = 12;
// The notice shown while the PC owns the camera.
inline constexpr uint32_t WEBCAM_OBJ_NOTICE = 338;
// Polls of the frames-flowing bit, 100 ms apart.
inline constexpr int WEBCAM_FRAME_POLLS = 100;
// How long an encoding waits, after the host closed its stream, for the host to open it again.
inline constexpr uint32_t WEBCAM_REOPEN_WAIT_MS = 1500;

// The webcam function the boot option "webcam" chose at the applet's start.
enum webcam_function_t : uint8_t { WEBCAM_PROPRIETARY, WEBCAM_UVC, WEBCAM_UAC };

// What the host chose that the running encoding was started with.
struct webcam_encoding_t {
    uint32_t frame_rate;
    uint8_t encode_type, h264_size, mjpeg_size, raw_size;
    bool operator==(const webcam_encoding_t&) const = default;
};

struct webcam_state_t {
    uint32_t recorder[6]; // word 0 the recorder kind in use, word 5 cleared on video-system changes
    bool raw_h264;        // the encoding in use is the raw H.264 path
    webcam_function_t function;
    webcam_encoding_t started_with;
    uint32_t closes_handled; // the host's stream closes counted when the encoding started or its last stop was handled
};
const webcam_state_t& webcam_state();

// The encoder window of an MJPEG or H.264 frame index: {3, width, height, 1, 30}; false for an
// index the table does not have.
bool webcam_encode_setup(uint8_t frame_index, uint32_t (&rec)[5]);
// The luma-sharpness block of the host's level (levels past the last take the last).
const uint8_t* webcam_sharpness_preset(int32_t level);
// The anti-flicker mode byte for webcam flicker mode m.
uint8_t webcam_flicker_byte(uint32_t m);

void usb_start_encode();
void usb_stop_encode();

int32_t webcam_on_message(hmsg_t msg);
int32_t webcam_start();
int32_t webcam_stop();
inline constexpr applet_ops_t APP_WEBCAM_OPS{webcam_on_message, webcam_start, webcam_stop};
