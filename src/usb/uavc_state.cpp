// The webcam settings record and the transmit wrapper the media streams send through.
#include <algorithm>
#include <cstring>
#include <iterator>

#include "src/comsvc/printk.h"
#include "src/mw/mw_stream_usb.h"
#include "src/usb/uavc.h"
#include "src/usb/udc.h"
#include "src/usb/usbdev_core.h"

namespace {

uavc_state_t g_state;
constexpr uint32_t TX_DEFAULT_TIMEOUT = 200;

} // namespace

uavc_state_t& uavc_state() { return g_state; }

void uavc_state_init()
{
    uint32_t serial[std::size(g_state.sensor_serial)];
    std::copy(std::begin(g_state.sensor_serial), std::end(g_state.sensor_serial), serial);
    g_state = {};
    std::copy(std::begin(serial), std::end(serial), g_state.sensor_serial);
    g_state.mjpeg_quality = 50;
    g_state.ain_volume = 1;
    std::fill(std::begin(g_state.aaa_switches), std::end(g_state.aaa_switches), 1u);
    uac_fu_reset();
    g_state.audio_stream_word = 1u | 1u << 16; // stopped
    g_state.video_stream_word = 1u | 1u << 1;  // stopped
    get_tim(&g_state.start_time);
}

void uavc_device_status_set(uint32_t mask)
{
    g_state.device_status |= mask;
    printk("[UAVC] device status = 0x%X.", unsigned(g_state.device_status));
}

void uavc_device_status_clear(uint32_t mask)
{
    g_state.device_status &= ~mask;
    printk("[UAVC] device status = 0x%X.", unsigned(g_state.device_status));
}

int uavc_device_status_test(uint32_t mask) { return (g_state.device_status & mask) == mask ? 1 : 0; }
int uavc_is_video_stream_on() { return (g_state.video_stream_word & 1) ? 0 : 1; }
int uavc_is_audio_stream_on() { return (g_state.audio_stream_word & 1) ? 0 : 1; }

// A stream's bit 0 is set while it is stopped.
void uavc_set_video_stream_on(int on)
{
    g_state.video_stream_word = on ? g_state.video_stream_word & ~1u : g_state.video_stream_word | 1u;
}
void uavc_set_audio_stream_on(int on)
{
    g_state.audio_stream_word = on ? g_state.audio_stream_word & ~1u : g_state.audio_stream_word | 1u;
}

uint32_t uavc_fw_version_get(uint32_t index)
{
    if (index >= std::size(g_state.fw_version)) {
        printk("[UAVC] firmware version index(%d) >= %d.", int(index), int(std::size(g_state.fw_version)));
        return 0;
    }
    return g_state.fw_version[index];
}

void uavc_error_report(uint32_t code, uint32_t arg, const char* text)
{
    g_state.error_code = code;
    g_state.error_arg = arg;
    if (!text)
        return;
    const size_t n = ::strnlen(text, sizeof g_state.error_text);
    std::memcpy(g_state.error_text, text, n);
    g_state.error_text[std::min(n, sizeof g_state.error_text - 1)] = 0;
}

int uavc_rx(unsigned pipe, uint8_t* buffer, uint32_t length, uint32_t* actual)
{
    uint8_t status = 0;
    uint32_t got = 0;
    usb_xfer_req_t r{};
    r.pipe = uint8_t(pipe);
    r.buffer = buffer;
    r.length = length;
    r.status = &status;
    r.actual = &got;
    const int rc = USBRecvWait(&r);
    if (rc == 0 && actual)
        *actual = got;
    return status == USB_XS_DONE ? 0 : -1;
}

void uavc_flush_fifos()
{
    if (uavc_is_uvc_mode() || uavc_is_uac_mode()) {
        printk("[UAVC] don't flush usb FIFO under UVC/UAC mode.");
        return;
    }
    _flush_fifo(3, 1);
    _flush_fifo(5, 1);
}

int uavc_tx(unsigned pipe, const uint8_t* buffer, uint32_t length, uint32_t* actual, uint32_t timeout)
{
    uint8_t status = 0;
    uint32_t done = 0;
    usb_xfer_req_t r{};
    r.pipe = uint8_t(pipe);
    r.buffer = const_cast<uint8_t*>(buffer);
    r.length = length;
    r.status = &status;
    r.actual = &done;
    r.flags = uint16_t(USB_XF_TIMEOUT | (length == 0 ? USB_XF_ZLP : 0));
    r.timeout = timeout ? timeout : TX_DEFAULT_TIMEOUT;
    const int rc = USBSendWait(&r);
    if (rc == 0 && actual)
        *actual = done;
    else if (rc != 0)
        printk("USBSendWait() return 0x%X.", unsigned(rc));
    if (status == USB_XS_DONE)
        return 0;
    if (status == USB_XS_TIMEOUT)
        printk("uavc_tx : timeout(%d).", int(++g_state.tx_timeouts));
    else
        printk("USBSendWait() return status = 0x%X", unsigned(status));
    return -1;
}

int uavc_tx_pipe3(const uint8_t* buffer, uint32_t length) { return uavc_tx(3, buffer, length, nullptr, 0); }
int uavc_tx_pipe3_timeout(const uint8_t* buffer, uint32_t length, uint32_t timeout)
{
    return uavc_tx(3, buffer, length, nullptr, timeout);
}

void uavc_abort_pipes()
{
    usbdev_ep_abort(3);
    usbdev_ep_abort(5);
    usbdev_ep_abort(2);
}

namespace {

// The media streams' way to the webcam: the payload mode is the interface state (2 video-class
// streaming, 3 audio-class streaming).
const mw_usb_webcam_ops_t UAVC_OPS = {
    .get_mjpeg_frame_rate = [] { return int(g_state.frame_rate); },
    .clear_device_status = uavc_device_status_clear,
    .set_device_status = uavc_device_status_set,
    .check_device_status = [](uint32_t bits) { return uavc_device_status_test(bits); },
    .video_pipe_ready = uavc_is_video_stream_on,
    .audio_pipe_ready = uavc_is_audio_stream_on,
    .get_video_format = [] { return int(g_state.encode_type); },
    .get_payload_mode = [] { return int(g_state.iface_state); },
    .tx = [](int pipe, const void* data, uint32_t len, uint32_t timeout) {
        return uavc_tx(unsigned(pipe), static_cast<const uint8_t*>(data), len, nullptr, timeout);
    },
    .tx_pipe3 = [](const void* data, uint32_t len) { return uavc_tx_pipe3(static_cast<const uint8_t*>(data), len); },
    .abort_endpoints = uavc_abort_pipes,
};

} // namespace

void uavc_attach_streams() { mw_stream_usb_attach_webcam(&UAVC_OPS); }
