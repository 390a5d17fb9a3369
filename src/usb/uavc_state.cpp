// The webcam settings record and the transmit wrapper the media streams send through.
#include <algorithm>
#include <cstring>
#include <iterator>

#include "sim/soc/regs.h"
#include "src/comsvc/bootparam.h"
#include "src/comsvc/printk.h"
#include "src/fio/fwprog.h"
#include "src/iav/dsp_boot.h"
#include "src/mw/mw_stream_usb.h"
#include "src/usb/uavc.h"
#include "src/usb/udc.h"
#include "src/usb/usbdev_core.h"

namespace {

// The one settings record that the functions below share; the media streams read it too, through
// the table at the end.
uavc_state_t g_state;
// Used by uavc_tx when the caller passes a timeout of 0.
constexpr uint32_t TX_DEFAULT_TIMEOUT = 200;
constexpr uint32_t VIDEO_STOPPED = 1u << 0, VIDEO_SWITCH1 = 1u << 1, VIDEO_SWITCH2 = 1u << 2;
constexpr uint32_t AUDIO_STOPPED = 1u << 0, AUDIO_SWITCH16 = 1u << 16;
constexpr uint32_t DSP_VERSION_OFFSET = 0x20, DSP_DATE_OFFSET = 0x24;

// A stream word's bit is set while its switch is off.
int running(uint32_t word, uint32_t bit) { return (word & bit) ? 0 : 1; }
// Changes only the given bit, with the sense reversed: word 3 with bit 1 switched on becomes 2,
// and switching it off again gives 3.
void switch_to(uint32_t& word, uint32_t bit, int on) { word = on ? word & ~bit : word | bit; }

} // namespace

// Hands out the record itself, so a write through the reference takes effect at once and skips the
// log lines of the status functions.
uavc_state_t& uavc_state() { return g_state; }

void uavc_state_init()
{
    // The sensor serial has to survive a new start of the class, so it is set aside before the
    // record is cleared and put back afterwards.
    uint32_t serial[std::size(g_state.sensor_serial)];
    std::copy(std::begin(g_state.sensor_serial), std::end(g_state.sensor_serial), serial);
    // Clears everything, including the device status, the error report and the timeout count. The
    // defaults have to come after this line or they would be lost.
    g_state = {};
    std::copy(std::begin(serial), std::end(serial), g_state.sensor_serial);
    g_state.mjpeg_quality = 50;
    g_state.triple25_c = 2;
    g_state.ain_volume = 1;
    constexpr uint32_t ctl19_defaults[] = {1, 2, 1, 2};
    std::copy(std::begin(ctl19_defaults), std::end(ctl19_defaults), g_state.ctl19_words);
    g_state.audio_stream_word = AUDIO_STOPPED | AUDIO_SWITCH16; // stopped
    // Sets bits 0 and 1, giving 3. The third switch bit stays clear, so
    // uavc_is_video_stream_bit2_on reports 1 from the start.
    g_state.video_stream_word = VIDEO_STOPPED | VIDEO_SWITCH1;  // stopped
    std::fill(std::begin(g_state.aaa_switches), std::end(g_state.aaa_switches), 1u);
    g_state.cfa_noise_filter = {{1, 12, 18, 12}, {650, 650, 650}};
    g_state.ctl41_block[0] = 1;
    g_state.job4b.ready = 1;
    g_state.job_reserved = 1;
    uac_fu_reset();
    const char* cmdline = bootparam_get_cmdline();
    // The partition is 0 only when the whole command line is exactly "pri"; a missing or longer
    // one gives 1.
    g_state.boot_partition = cmdline && std::strcmp(cmdline, "pri") == 0 ? 0 : 1;
    g_state.ctl42_block.word = 0;
    get_tim(&g_state.start_time);
}

void uavc_device_status_set(uint32_t mask)
{
    g_state.device_status |= mask;
    // Logs the whole status after the change, not just the bits passed in.
    printk("[UAVC] device status = 0x%X.", unsigned(g_state.device_status));
}

void uavc_device_status_clear(uint32_t mask)
{
    g_state.device_status &= ~mask;
    printk("[UAVC] device status = 0x%X.", unsigned(g_state.device_status));
}

// Reports 1 only when all bits of the mask are set: status 5 with mask 3 gives 0. An empty mask
// gives 1.
int uavc_device_status_test(uint32_t mask) { return (g_state.device_status & mask) == mask ? 1 : 0; }
uint32_t uavc_device_status_get() { return g_state.device_status; }

int uavc_is_video_stream_on() { return running(g_state.video_stream_word, VIDEO_STOPPED); }
int uavc_is_video_stream_bit1_on() { return running(g_state.video_stream_word, VIDEO_SWITCH1); }
int uavc_is_video_stream_bit2_on() { return running(g_state.video_stream_word, VIDEO_SWITCH2); }
int uavc_is_audio_stream_on() { return running(g_state.audio_stream_word, AUDIO_STOPPED); }
int uavc_is_audio_stream_bit16_on() { return running(g_state.audio_stream_word, AUDIO_SWITCH16); }
// Any nonzero value of on clears the stop bit; the other switches in the same word keep their
// state.
void uavc_set_video_stream_on(int on) { switch_to(g_state.video_stream_word, VIDEO_STOPPED, on); }
void uavc_set_video_stream_bit1_on(int on) { switch_to(g_state.video_stream_word, VIDEO_SWITCH1, on); }
void uavc_set_video_stream_bit2_on(int on) { switch_to(g_state.video_stream_word, VIDEO_SWITCH2, on); }
void uavc_set_audio_stream_on(int on) { switch_to(g_state.audio_stream_word, AUDIO_STOPPED, on); }
void uavc_set_audio_stream_bit16_on(int on) { switch_to(g_state.audio_stream_word, AUDIO_SWITCH16, on); }

uint8_t uavc_get_video_system() { return g_state.video_system; }
void uavc_set_video_system(uint8_t v) { g_state.video_system = v; }
uint32_t uavc_get_frame_rate() { return g_state.frame_rate; }
uint8_t uavc_get_encode_type() { return g_state.encode_type; }
uint8_t uavc_get_mjpeg_size() { return g_state.mjpeg_size; }
uint8_t uavc_get_raw_size() { return g_state.raw_size; }
uint32_t uavc_get_mjpeg_quality() { return g_state.mjpeg_quality; }
uint8_t uavc_get_ain_volume() { return g_state.ain_volume; }
uint8_t uavc_get_iface_state() { return g_state.iface_state; }
uint32_t uavc_get_stream_closes() { return g_state.stream_closes; }
void uavc_set_iface_state(uint8_t v) { g_state.iface_state = v; }
int32_t uavc_get_brightness() { return g_state.brightness; }
int32_t uavc_get_contrast() { return g_state.contrast; }
int32_t uavc_get_hue() { return g_state.hue; }
int32_t uavc_get_saturation() { return g_state.saturation; }
int32_t uavc_get_sharpness() { return g_state.sharpness; }
void uavc_set_brightness(int32_t v) { g_state.brightness = v; }
void uavc_set_contrast(int32_t v) { g_state.contrast = v; }
void uavc_set_hue(int32_t v) { g_state.hue = v; }
void uavc_set_saturation(int32_t v) { g_state.saturation = v; }
void uavc_set_sharpness(int32_t v) { g_state.sharpness = v; }

void uavc_fw_version_refresh()
{
    fwfmt::ptb_t t{};
    // A failed read is only logged. All slots are still rewritten, the partition ones from a table
    // that started out zeroed.
    if (fwprog_get_ptb(&t) < 0)
        printk("Can't get partition information from flash device.");
    const fwfmt::ptb_entry_t bld = t.entry(fwfmt::ptb_entry_of(fwfmt::PART_BLD));
    const fwfmt::ptb_entry_t pri = t.entry(fwfmt::ptb_entry_of(fwfmt::PART_PRI));
    const fwfmt::ptb_entry_t dsp = t.entry(fwfmt::ptb_entry_of(fwfmt::PART_DSP));
    // Slots 0 to 2 hold the dates of BLD, PRI and DSP. Then come pairs of version and checksum in
    // the same order: 3 and 4, 5 and 6, 7 and 8.
    uint32_t* v = g_state.fw_version;
    v[0] = bld.ver_date();
    v[3] = bld.ver_num();
    v[4] = bld.crc32();
    v[1] = pri.ver_date();
    v[5] = pri.ver_num();
    v[6] = pri.crc32();
    v[8] = dsp.crc32();
    // The DSP code carries its date and version near its start in its reserved memory.
    const auto* code = static_cast<const uint8_t*>(dram_virt(DSP_CODE_BASE));
    // Without a mapped address for the DSP code, its date and version read as 0.
    v[2] = code ? fwfmt::get32(code + DSP_DATE_OFFSET) : 0;
    v[7] = code ? fwfmt::get32(code + DSP_VERSION_OFFSET) : 0;
}

uint32_t uavc_fw_version_get(uint32_t index)
{
    // The index is unsigned, so a negative argument turns into a huge one and is caught here as
    // well. The 0 returned can't be told from a slot that holds 0.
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
    // Without a text the new code and argument are kept, and the text of the previous report
    // stays.
    if (!text)
        return;
    const size_t n = ::strnlen(text, sizeof g_state.error_text);
    std::memcpy(g_state.error_text, text, n);
    // A text that fills the buffer gives up its last character to the terminator: with 8 bytes, 8
    // characters are copied and 7 remain.
    g_state.error_text[std::min(n, sizeof g_state.error_text - 1)] = 0;
}

uint32_t uavc_rx_pipe2(uint8_t* buffer, uint32_t length)
{
    uint32_t got = 0;
    // The result code is dropped, so a return of 0 can mean an empty transfer as well as a failed
    // one.
    uavc_rx(2, buffer, length, &got);
    return got;
}

int uavc_rx(unsigned pipe, uint8_t* buffer, uint32_t length, uint32_t* actual)
{
    uint8_t status = 0;
    uint32_t got = 0;
    usb_xfer_req_t r{};
    r.pipe = uint8_t(pipe);
    r.buffer = buffer;
    r.length = length;
    // The request holds the addresses of these locals, so it must not be used once this function
    // has returned.
    r.status = &status;
    r.actual = &got;
    const int rc = USBRecvWait(&r);
    // The count is written only when the call itself succeeds, so callers should preset it, as
    // uavc_rx_pipe2 does.
    if (rc == 0 && actual)
        *actual = got;
    // The result follows the transfer status, not rc; a count may have been stored even when this
    // returns -1.
    return status == USB_XS_DONE ? 0 : -1;
}

void uavc_flush_fifos()
{
    // With the video-class or audio-class personality selected, the FIFOs are left alone and only
    // a line is logged.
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
    // The request type serves both directions and its buffer pointer is not const, hence the cast.
    r.buffer = const_cast<uint8_t*>(buffer);
    r.length = length;
    r.status = &status;
    r.actual = &done;
    // An empty send has to be flagged explicitly as a zero-length packet.
    r.flags = uint16_t(USB_XF_TIMEOUT | (length == 0 ? USB_XF_ZLP : 0));
    // 0 selects the default of 200, so a caller can't ask for a send without any wait.
    r.timeout = timeout ? timeout : TX_DEFAULT_TIMEOUT;
    const int rc = USBSendWait(&r);
    if (rc == 0 && actual)
        *actual = done;
    else if (rc != 0)
        printk("USBSendWait() return 0x%X.", unsigned(rc));
    // As in uavc_rx, the status decides the result; a bad rc is logged above but doesn't set the
    // return value itself.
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
        // The number of bytes sent is not passed on; the streams see just 0 for done or -1.
        return uavc_tx(unsigned(pipe), static_cast<const uint8_t*>(data), len, nullptr, timeout);
    },
    .tx_pipe3 = [](const void* data, uint32_t len) { return uavc_tx_pipe3(static_cast<const uint8_t*>(data), len); },
    .abort_endpoints = uavc_abort_pipes,
};

} // namespace

// The table is static, so its address stays valid for as long as the program runs. Its functions
// read the record on each call, so a changed mode or format shows without attaching again.
void uavc_attach_streams() { mw_stream_usb_attach_webcam(&UAVC_OPS); }
