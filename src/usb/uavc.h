// The webcam function ("uavc"): its three personalities (vendor bulk webcam, USB Video Class 1.0
// camera, USB Audio Class 1.0 microphone), the control tasks that answer the host's class
// requests, the streaming negotiation, and the settings record the host's controls write.
#pragma once

#include <cstdint>

#include "sim/kernel/itron.h"

// ---- personalities and the class row ----------------------------------------------------------
void uavc_select_pccam();
void uavc_select_proprietary();
void uavc_select_uvc();
void uavc_select_uac();
// The boot option "webcam": "uvc", "uac", anything else the proprietary mode.
void uavc_select_by_option(const char* option);
uint8_t uavc_get_teardown_flag();
uint8_t uavc_is_uvc_mode();
uint8_t uavc_is_uac_mode();
// The descriptor list the class start installs.
const uint8_t** uavc_current_set();
int uavc_class_start();
int uavc_class_stop();
// Back to power-on: default set, teardown flag 1, no mode (tests start a new machine).
void uavc_class_reset();

// ---- control tasks and request routing -------------------------------------------------------
inline constexpr uint8_t UVC_SET_CUR = 0x01, UVC_GET_CUR = 0x81, UVC_GET_MIN = 0x82, UVC_GET_MAX = 0x83,
                         UVC_GET_RES = 0x84, UVC_GET_LEN = 0x85, UVC_GET_INFO = 0x86, UVC_GET_DEF = 0x87;
inline constexpr uint32_t UAVC_DATA_SIZE = 2048;
inline constexpr uint32_t UAVC_MSG_STREAM_START = 0xf1000006, UAVC_MSG_STREAM_STOP = 0xf1000007,
                          UAVC_MSG_CONTROL_READY = 0xf1000041, UAVC_MSG_ENCODE_CHANGED = 0xf1000003,
                          UAVC_MSG_MJPEG_QUALITY = 0xf100001f;

// The request block shared by the units.
struct uavc_request_t {
    uint8_t data[UAVC_DATA_SIZE];
    uint16_t request; // bmRequestType low byte, bRequest high byte
    uint16_t value, index, length;
};
// A unit's own copy of the request header, and the buffer its answers are built in.
struct uavc_unit_req_t {
    uint16_t request, value, index, length;
    const uint8_t* data;
    uint8_t bRequest() const { return uint8_t(request >> 8); }
    uint8_t selector() const { return uint8_t(value >> 8); }
    uint8_t iface() const { return uint8_t(index); }
    uint8_t entity() const { return uint8_t(index >> 8); }
};

int uavc_task_init();
int uavc_task_terminate();
int uavc_teardown();
void uavc_setup_received(uintptr_t setup);
void uavc_set_interface(uintptr_t setup);
int uavc_ep0_send(const uint8_t* buffer, uint32_t length);
int uavc_ep0_recv(uint8_t* buffer, uint32_t length);
// Refuses the request: both halves of endpoint 0 stall until the next setup packet.
void uavc_ep0_stall();
// The data stage of a GET answer built in a buffer of buffer_size bytes, dev_len of them the
// answer: the host's wLength bytes, cut at the buffer's end.
int uavc_reply(const uavc_unit_req_t& req, const uint8_t* buffer, uint32_t buffer_size, uint32_t dev_len);
// The unit that answers an entity ID (index into the unit table; tests read it).
int uavc_route(uint8_t entity);

// ---- the interface-level unit: power mode, error code, probe and commit ------------------------
struct uvc_stream_params_t {
    uint16_t bmHint;
    uint8_t bFormatIndex, bFrameIndex;
    uint32_t dwFrameInterval;
    uint16_t wKeyFrameRate, wPFrameRate, wCompQuality, wCompWindowSize, wDelay;
    uint32_t dwMaxVideoFrameSize, dwMaxPayloadTransferSize;
};
inline constexpr uint32_t UVC_PROBE_LEN = 26;
void uvc_stream_params_pack(const uvc_stream_params_t& p, uint8_t* out);
uvc_stream_params_t uvc_stream_params_unpack(const uint8_t* in);
// Checks a block against the formats, frames and intervals offered, then applies it to CUR.
// Returns 0, or -1 (CUR unchanged) when a field names what the camera does not offer.
int probe_control(const uint8_t* block);
const uvc_stream_params_t& uvc_stream_cur();
void uvc_stream_params_reset();
void uvc_oc_dispatch(const uavc_unit_req_t& req, uint8_t* resp, uint32_t resp_size);

// ---- camera terminal, processing unit, audio feature unit ----------------------------------------
inline constexpr uint32_t UAVC_MSG_AUDIO_VOLUME = 0xf100002f;
void uvc_it_dispatch(const uavc_unit_req_t& req, uint8_t* resp, uint32_t resp_size);
void uvc_pu_dispatch(const uavc_unit_req_t& req, uint8_t* resp, uint32_t resp_size);
void uac_fu_dispatch(const uavc_unit_req_t& req, uint8_t* resp, uint32_t resp_size);
// The video-class extension unit: 3A switches, video system, versions, application mode, reboot.
void uvc_xu_dispatch(const uavc_unit_req_t& req, uint8_t* resp, uint32_t resp_size);
// The vendor extension unit (entity 0xf0): versions, serials, encoder, picture, audio, clock,
// jobs and a bounded memory access for host tools.
void uavc_vxu_dispatch(const uavc_unit_req_t& req, uint8_t* resp, uint32_t resp_size);
// Mute, mid and volume level back to 0 (done with each initialisation of the record).
void uac_fu_reset();

// ---- settings record ------------------------------------------------------------------------
// Everything the host sets and the application and the media streams read: one writer per field
// at a time by protocol, each access a single aligned load or store, so no lock.
struct uavc_job_t {
    uint32_t code, arg, ready, status;
    uint16_t result4, result6;
    uint32_t result8, result12, result16;
    uint8_t result20;
    uint16_t result22;
};
struct uavc_state_t {
    uint32_t fw_version[9];
    uint32_t sensor_serial[11]; // kept across initialisations
    uint32_t ctl09_value, ctl0a_value;
    uint32_t frame_rate;
    uint8_t encode_type, h264_size, mjpeg_size, raw_size;
    uint32_t bitrate_cfg[3];
    uint32_t ctl13_block[4];
    uint32_t vin_device;
    uint32_t ctl19_words[4];
    uint8_t switch_1d;
    uint8_t ain_device, ain_channel, ain_gain, ain_volume;
    uint32_t triple25_a;
    uint8_t triple25_c;
    uint32_t triple25_b;
    uint32_t ctl24_value, aout_volume;
    uint32_t audio_stream_word;
    int32_t brightness, contrast, hue, saturation, sharpness;
    int32_t wb_shift;
    uint8_t ctl46_value;
    uint32_t app_picture_word;
    uint32_t ctl32_value;
    uint32_t ctl33_block[3], ctl2f_block[4];
    uint32_t ctl41_block[5];
    uint32_t agc;
    uint32_t ctl1c_value, ctl45_value, ctl48_value, ctl49_value;
    uint32_t aaa_switches[4];
    struct {
        uint8_t b[4];
        uint16_t h[3];
    } cfa_noise_filter;
    uint32_t ctl4a_block[4];
    uint32_t gamma_curve_word;
    uint16_t gamma_curve[3][256];
    uint32_t ctl21_flag;
    uint32_t job51_arg, job51_status;
    uavc_job_t job4b;
    uint32_t job_reserved; // set with the defaults, read by no one here
    struct {
        uint32_t cmd, status;
        uint8_t byte;
        uint16_t half;
        uint32_t words[2];
    } ctl3d_cmd;
    uint32_t mjpeg_quality;
    uint8_t iface_state, iface_state_saved;
    uint32_t osd_enable;
    uint32_t boot_partition;
    uint8_t video_system, uavc_app;
    uint32_t clock_record[6];
    struct {
        uint32_t word;
        uint8_t bytes4[4], bytes2[2];
        uint32_t words[2];
    } ctl42_block;
    SYSTIM start_time;
    uint32_t counter_3e;
    uint32_t diag_block[8];
    uint32_t device_status;
    uint32_t error_code, error_arg;
    char error_text[256];
    uint32_t video_stream_word;
    uint32_t tx_timeouts;
    // The host's stream closes (alternate setting 0) so far: the application tells the stop
    // message of a close from the stream's own (a failing transmit) by it.
    uint32_t stream_closes;
};
void uavc_state_init();
uavc_state_t& uavc_state();
void uavc_device_status_set(uint32_t mask);
void uavc_device_status_clear(uint32_t mask);
int uavc_device_status_test(uint32_t mask);
uint32_t uavc_device_status_get();
// Stream switches: on clears the bit (running), 0 sets it (stopped); the queries are 1 while clear.
int uavc_is_video_stream_on();
int uavc_is_video_stream_bit1_on();
int uavc_is_video_stream_bit2_on();
int uavc_is_audio_stream_on();
int uavc_is_audio_stream_bit16_on();
void uavc_set_video_stream_on(int on);
void uavc_set_video_stream_bit1_on(int on);
void uavc_set_video_stream_bit2_on(int on);
void uavc_set_audio_stream_on(int on);
void uavc_set_audio_stream_bit16_on(int on);
// The fields other parts read or write by name.
uint8_t uavc_get_video_system();
void uavc_set_video_system(uint8_t v);
uint32_t uavc_get_frame_rate();
uint8_t uavc_get_encode_type();
uint8_t uavc_get_mjpeg_size();
uint8_t uavc_get_raw_size();
uint32_t uavc_get_mjpeg_quality();
uint8_t uavc_get_ain_volume();
uint8_t uavc_get_iface_state();
uint32_t uavc_get_stream_closes();
void uavc_set_iface_state(uint8_t v);
int32_t uavc_get_brightness();
int32_t uavc_get_contrast();
int32_t uavc_get_hue();
int32_t uavc_get_saturation();
int32_t uavc_get_sharpness();
void uavc_set_brightness(int32_t v);
void uavc_set_contrast(int32_t v);
void uavc_set_hue(int32_t v);
void uavc_set_saturation(int32_t v);
void uavc_set_sharpness(int32_t v);
// Fills the version table from the partition table and the DSP's reserved memory.
void uavc_fw_version_refresh();
// The version table word at index 0..8; 0 after a message for any other index.
uint32_t uavc_fw_version_get(uint32_t index);
void uavc_error_report(uint32_t code, uint32_t arg, const char* text);
// One receive on the pipe: 0 when it completed, else -1; the length received when asked.
int uavc_rx(unsigned pipe, uint8_t* buffer, uint32_t length, uint32_t* actual);
// One receive on pipe 2: the length received.
uint32_t uavc_rx_pipe2(uint8_t* buffer, uint32_t length);
// Flushes the IN FIFOs of pipes 3 and 5, except in the isochronous personalities.
void uavc_flush_fifos();
int uavc_tx(unsigned pipe, const uint8_t* buffer, uint32_t length, uint32_t* actual, uint32_t timeout);
int uavc_tx_pipe3(const uint8_t* buffer, uint32_t length);
int uavc_tx_pipe3_timeout(const uint8_t* buffer, uint32_t length, uint32_t timeout);
// Pipes 3, 5 and 2, in that order.
void uavc_abort_pipes();
// Hands the transmit path and the stream state to the middleware's USB streams.
void uavc_attach_streams();
