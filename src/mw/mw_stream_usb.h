// The USB class streams' way to the webcam function: the calls of the video and audio class that
// pccam and usbvideo make. The webcam function hands its table over when it starts; until then
// the pipes are not ready and every send fails.
#pragma once

#include <cstdint>

#include "src/mw/mw_stream.h"

struct mw_usb_webcam_ops_t {
    int (*get_mjpeg_frame_rate)();
    void (*clear_device_status)(uint32_t bits);
    void (*set_device_status)(uint32_t bits);
    int (*check_device_status)(uint32_t bits);
    int (*video_pipe_ready)();
    int (*audio_pipe_ready)();
    int (*get_video_format)();
    int (*get_payload_mode)();
    int (*tx)(int pipe, const void* data, uint32_t len, uint32_t timeout);
    int (*tx_pipe3)(const void* data, uint32_t len);
    void (*abort_endpoints)(); // endpoints 3, 5 and 2
};

void mw_stream_usb_attach_webcam(const mw_usb_webcam_ops_t* ops);

extern const mw_stream_ops_t mw_stream_pccam_ops;
extern const mw_stream_ops_t mw_stream_usbvideo_ops;
extern const mw_stream_ops_t mw_stream_usbmjpeg_ops;
void mw_stream_usb_reset();

// The pccam frame record set with MW_STREAM_CUSTOM_PARAM before each write (argument words).
enum : int {
    PCCAM_FRAME_TYPE = 0,
    PCCAM_FRAME_PTS = 2,
    PCCAM_FRAME_DATA = 4,
    PCCAM_FRAME_RING_BASE = 5,
    PCCAM_FRAME_RING_LIMIT = 6,
};
enum : uint32_t { PCCAM_AUDIO = 0, PCCAM_NOTHING = 1, PCCAM_MJPEG = 2 };
inline constexpr uint32_t PCCAM_SEND_BYTES = 102400;
// The webcam's video format code of the uncompressed (YUY2) stream: pictures at the committed
// rate, each the DSP's picture in YUY2.
inline constexpr int PCCAM_FORMAT_YUY2 = 2;
// The raw H.264 format code: the recorder's elementary stream, written as it comes without a
// frame record, each write sent to the video class as one picture's payloads.
inline constexpr int PCCAM_FORMAT_H264 = 12;
inline constexpr hmsg_t PCCAM_EVT_TX_FAIL = 0xf1000007u;
