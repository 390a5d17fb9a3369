// The standard per-unit controls: the camera terminal (none offered), the processing unit's
// picture values and the audio feature unit's mute, volume and mid. Each value lands in the
// settings record and the application hears of it by a message.
#include <algorithm>

#include "src/comsvc/app_msg.h"
#include "src/comsvc/printk.h"
#include "src/usb/uavc.h"

namespace {

void put16(uint8_t* p, uint32_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}
// The bytes are joined as unsigned first and only then cast, so the top bit becomes the sign: 00
// ff gives 0xff00, which is -256.
int16_t get_s16(const uint8_t* p) { return int16_t(uint16_t(p[0] | p[1] << 8)); }

// An answer of size bytes built in the response buffer: the host's length, never more.
void answer(const uavc_unit_req_t& req, const uint8_t* resp, uint32_t resp_size, uint32_t size)
{
    // The host may ask for fewer bytes than the control has and then gets only the leading ones; a
    // wLength of 64 for a two-byte control still sends two.
    const uint32_t n = std::min<uint32_t>({req.length, size, resp_size});
    uavc_reply({req.request, req.value, req.index, uint16_t(n), req.data}, resp, resp_size, n);
}

// A SET_CUR carries exactly the control's size; anything else is refused.
bool set_len_ok(const uavc_unit_req_t& req, uint32_t size, const char* control)
{
    // A missing data stage is refused like a wrong length, so callers may read size bytes from
    // req.data once this returns true. On false the endpoint is already stalled, and the caller
    // must return without replying again.
    if (req.length == size && req.data)
        return true;
    printk("%s(): wLength should be %d, not %d.", control, int(size), int(req.length));
    uavc_ep0_stall();
    return false;
}

// ---- processing unit ----
struct pu_control_t {
    uint8_t selector;
    const char* name;
    int16_t min, max, res, def;
    // The member pointer lets pu_control serve every row. The record holds 32 bits, while the
    // value travels as a signed 16-bit word.
    int32_t uavc_state_t::*field;
    uint32_t message;
};
// Columns after the name are min, max, res and def, then the record field and the message posted
// after a change. A new row needs no other code, as uvc_pu_dispatch searches this table by
// selector.
constexpr pu_control_t PU_CONTROLS[] = {
    {2, "uvc_pu_process_brightness_control", -256, 256, 1, 0, &uavc_state_t::brightness, 0xf100000e},
    {3, "uvc_pu_process_contrast_control", 0, 256, 1, 64, &uavc_state_t::contrast, 0xf1000010},
    {6, "uvc_pu_process_hue_control", -128, 128, 1, 0, &uavc_state_t::hue, 0xf1000011},
    {7, "uvc_pu_process_saturation_control", 0, 256, 1, 64, &uavc_state_t::saturation, 0xf100000d},
    {8, "uvc_pu_process_sharpness_control", 0, 5, 1, 0, &uavc_state_t::sharpness, 0xf100000c},
};
constexpr uint8_t PU_LAST_SELECTOR = 18;

// Each path ends in exactly one answer: data through answer(), an empty status reply, or a stall.
// GET requests put their value in v and leave the switch for the shared two-byte reply; the other
// cases return on their own.
void pu_control(const pu_control_t& c, const uavc_unit_req_t& req, uint8_t* resp, uint32_t resp_size)
{
    int32_t v = 0;
    switch (req.bRequest()) {
    case UVC_SET_CUR: {
        if (!set_len_ok(req, 2, c.name))
            return;
        const int16_t in = get_s16(req.data);
        // Outside the announced range is a request error, as the video class has it.
        if (in < c.min || in > c.max) {
            printk("%s() : value %d outside %d..%d.", c.name, int(in), int(c.min), int(c.max));
            uavc_ep0_stall();
            return;
        }
        // The field is written before the message goes out, so a receiver that reads the record
        // finds the new value. A refused request has returned by now and changes nothing.
        uavc_state().*c.field = in;
        hmsg_snd(c.message);
        uavc_ep0_send(nullptr, 0);
        return;
    }
    case UVC_GET_CUR: v = uavc_state().*c.field; break;
    case UVC_GET_MIN: v = c.min; break;
    case UVC_GET_MAX: v = c.max; break;
    case UVC_GET_RES: v = c.res; break;
    case UVC_GET_DEF:
        if (c.selector == 3)
            printk("Contrast Control : GET_DEF.");
        v = c.def;
        break;
    case UVC_GET_INFO:
        // In the video class, bit 0 of GET_INFO means GET is supported and bit 1 means SET is; 3
        // is both.
        resp[0] = 3;
        answer(req, resp, resp_size, 1);
        return;
    default:
        printk("%s() : Unknown bRequest = 0x%X", c.name, unsigned(req.bRequest()));
        uavc_ep0_stall();
        return;
    }
    // Negative values survive the unsigned cast because only the low 16 bits are sent: -256 goes
    // out as 00 ff.
    put16(resp, uint32_t(v));
    answer(req, resp, resp_size, 2);
}

// ---- audio feature unit ----
struct fu_state_t {
    // Mute is kept apart from the level, so unmuting brings back the last volume set, even one
    // that arrived while muted.
    uint8_t mute, mid;
    uint16_t level;
};
fu_state_t g_fu;

// Both mute and volume changes come through here, so the recorded input volume always follows the
// pair: 0 while muted, otherwise the level. Update g_fu before calling.
void fu_apply_volume()
{
    uavc_state().ain_volume = g_fu.mute ? 0 : uint8_t(g_fu.level);
    hmsg_snd(UAVC_MSG_AUDIO_VOLUME);
}

void fu_mute(const uavc_unit_req_t& req, uint8_t* resp, uint32_t resp_size)
{
    constexpr const char* NAME = "uac_fu_process_mute_control";
    if (req.bRequest() == UVC_SET_CUR) {
        if (!set_len_ok(req, 1, NAME))
            return;
        // Any nonzero byte counts as mute and is stored as 1, so GET_CUR answers only 0 or 1.
        g_fu.mute = req.data[0] ? 1 : 0;
        fu_apply_volume();
        uavc_ep0_send(nullptr, 0);
    } else if (req.bRequest() == UVC_GET_CUR) {
        resp[0] = g_fu.mute;
        answer(req, resp, resp_size, 1);
    } else {
        printk("%s() : Unknown bRequest = 0x%X", NAME, unsigned(req.bRequest()));
        uavc_ep0_stall();
    }
}

void fu_volume(const uavc_unit_req_t& req, uint8_t* resp, uint32_t resp_size)
{
    constexpr const char* NAME = "uac_fu_process_volume_control";
    uint32_t v = 0;
    switch (req.bRequest()) {
    case UVC_SET_CUR: {
        if (!set_len_ok(req, 2, NAME))
            return;
        // 1/256 dB steps: the whole decibels from -128 to 127 spread over levels 0 to 64.
        const int db = get_s16(req.data) >> 8;
        // The division truncates toward zero and 32 is the level for 0 dB. For example, 0xf600 is
        // -10 dB, -640 / 254 gives -2, and the level is 30. The ends give -32 + 32 = 0 and 32 + 32
        // = 64, so the sum can't go negative.
        g_fu.level = uint16_t(db * 64 / 254 + 32);
        fu_apply_volume();
        uavc_ep0_send(nullptr, 0);
        return;
    }
    case UVC_GET_CUR: v = g_fu.level; break;
    // As signed words, 0x8000 and 0x7fff shift down to -128 and 127, the two ends of the
    // conversion in SET_CUR.
    case UVC_GET_MIN: v = 0x8000; break;
    case UVC_GET_MAX: v = 0x7fff; break;
    case UVC_GET_RES: v = 0x0001; break;
    default:
        printk("%s() : Unknown bRequest = 0x%X", NAME, unsigned(req.bRequest()));
        uavc_ep0_stall();
        return;
    }
    put16(resp, v);
    answer(req, resp, resp_size, 2);
}

void fu_mid(const uavc_unit_req_t& req, uint8_t* resp, uint32_t resp_size)
{
    uint8_t v = 0;
    switch (req.bRequest()) {
    case UVC_SET_CUR:
        if (!set_len_ok(req, 1, "uac_fu_process_mid_control"))
            return;
        // The value is only kept for GET_CUR: no record field is written and no message is posted.
        g_fu.mid = req.data[0];
        printk("                mid = 0x%X.", unsigned(g_fu.mid));
        uavc_ep0_send(nullptr, 0);
        return;
    case UVC_GET_CUR: v = g_fu.mid; break;
    // 0x80 and 0x7f are the signed byte range, -128 to 127.
    case UVC_GET_MIN: v = 0x80; break;
    case UVC_GET_MAX: v = 0x7f; break;
    case UVC_GET_RES: v = 1; break;
    default:
        printk("uac_fu_process_volume_control() : Unknown bRequest = 0x%X", unsigned(req.bRequest()));
        uavc_ep0_stall();
        return;
    }
    resp[0] = v;
    answer(req, resp, resp_size, 1);
}

} // namespace

void uvc_it_dispatch(const uavc_unit_req_t& req, uint8_t*, uint32_t)
{
    // The camera terminal offers no control.
    const uint8_t s = req.selector();
    if (s == 0 || s == 12 || s > 17)
        printk("Unknown Control Selector(0x%X)", unsigned(s));
    // Every request is stalled whatever its selector; the check above only decides whether it is
    // logged. Selector 5, for example, is refused silently.
    uavc_ep0_stall();
}

void uvc_pu_dispatch(const uavc_unit_req_t& req, uint8_t* resp, uint32_t resp_size)
{
    for (const pu_control_t& c : PU_CONTROLS) {
        if (c.selector == req.selector()) {
            pu_control(c, req, resp, resp_size);
            return;
        }
    }
    if (req.selector() == 0 || req.selector() > PU_LAST_SELECTOR)
        printk("Unknown PU Control Selector(0x%X)", unsigned(req.selector()));
    // Selectors up to 18 without a table row, such as 4, are stalled without a log line.
    uavc_ep0_stall();
}

void uac_fu_dispatch(const uavc_unit_req_t& req, uint8_t* resp, uint32_t resp_size)
{
    switch (req.selector()) {
    case 1: fu_mute(req, resp, resp_size); return;
    case 2: fu_volume(req, resp, resp_size); return;
    case 4: fu_mid(req, resp, resp_size); return;
    default:
        printk("Unknown Control Selector(0x%X)", unsigned(req.selector()));
        uavc_ep0_stall();
        return;
    }
}

// Clears mute, mid and level only. The recorded input volume stays as it was until the next mute
// or volume SET_CUR, and no message is posted.
void uac_fu_reset() { g_fu = {}; }

// ---- UVC extension unit (entities 10 to 12) ----
namespace {

struct xu_control_t {
    uint8_t selector;
    const char* name;
    // size is the exact SET_CUR length and the length of the value replies; info is the GET_INFO
    // answer, with bit 0 for GET and bit 1 for SET.
    uint8_t size, info;
    uint32_t min, max, def; // little-endian words of size bytes
    bool has_def;
    // Called only after the length check, so data holds at least size bytes.
    void (*set)(const uint8_t* data);
    uint32_t (*get)();
};

// n may be at most 4, since a larger count would shift past the 32-bit word.
uint32_t get_le(const uint8_t* p, uint32_t n)
{
    uint32_t v = 0;
    for (uint32_t i = 0; i < n; ++i)
        v |= uint32_t(p[i]) << (8 * i);
    return v;
}

void xu_set_aaa(const uint8_t* d)
{
    // Bit i drives switch i, so 0x05 turns on switches 0 and 2 and clears 1 and 3. Bits above the
    // fourth are dropped.
    const uint32_t v = get_le(d, 4);
    for (int i = 0; i < 4; ++i)
        uavc_state().aaa_switches[i] = (v >> i) & 1;
    hmsg_snd(0xf1000014);
}
uint32_t xu_get_aaa()
{
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i)
        v |= (uavc_state().aaa_switches[i] ? 1u : 0u) << i;
    return v;
}
void xu_set_video_system(const uint8_t* d)
{
    // Too large a value is clamped and accepted here, unlike the processing unit's controls, which
    // stall. The compare is unsigned, so 0xffffffff also becomes 1.
    uint32_t v = get_le(d, 4);
    if (v > 1) {
        printk("[Warning] video system(%d) > 1, set to 1.", int(v));
        v = 1;
    }
    uavc_state().video_system = uint8_t(v);
    hmsg_snd(0xf1000004);
}
uint32_t xu_get_video_system() { return uavc_state().video_system; }
void xu_set_app(const uint8_t* d)
{
    uavc_state().uavc_app = d[0];
    hmsg_snd(0xf1000040);
}
uint32_t xu_get_app() { return uavc_state().uavc_app; }
void xu_reboot(const uint8_t*) { hmsg_snd(0xf1000000); }
// Fills the get slot of a control with nothing to read, because xu_control calls c.get without a
// null check.
uint32_t xu_zero() { return 0; }

constexpr uint8_t XU_ANNOUNCED = 10; // bmControls 0x03ff
constexpr uint32_t XU_DEFAULT_LEN = 10, FW_VERSION_LEN = 40;

// Selector 3 must stay out of this table: uvc_xu_dispatch searches here first, and a row would
// hide the version table.
constexpr xu_control_t XU_CONTROLS[] = {
    {1, "uvc_xu_AE_AWB_AF_func", 4, 3, 0, 0x0f, 0x0f, true, xu_set_aaa, xu_get_aaa},
    {2, "uvc_xu_video_system", 4, 3, 0, 1, 0, true, xu_set_video_system, xu_get_video_system},
    {4, "uvc_xu_uavc_app", 1, 3, 0, 4, 0, false, xu_set_app, xu_get_app},
    {5, "uvc_xu_reboot", 1, 2, 0, 4, 0, false, xu_reboot, xu_zero},
};

// All size bytes are written before answer() shortens the reply, so resp must hold size bytes even
// when the host asks for fewer. size may be at most 4.
void xu_word(const uavc_unit_req_t& req, uint8_t* resp, uint32_t resp_size, uint32_t v, uint32_t size)
{
    for (uint32_t i = 0; i < size; ++i)
        resp[i] = uint8_t(v >> (8 * i));
    answer(req, resp, resp_size, size);
}

void xu_control(const xu_control_t& c, const uavc_unit_req_t& req, uint8_t* resp, uint32_t resp_size)
{
    switch (req.bRequest()) {
    case UVC_SET_CUR:
        if (!set_len_ok(req, c.size, c.name))
            return;
        c.set(req.data);
        uavc_ep0_send(nullptr, 0);
        return;
    case UVC_GET_CUR: xu_word(req, resp, resp_size, c.get(), c.size); return;
    case UVC_GET_MIN: xu_word(req, resp, resp_size, c.min, c.size); return;
    case UVC_GET_MAX:
        // Asking the application mode's range also puts the encoder on its MJPEG default
        // unless the application holds it (device status bit 0).
        if (c.selector == 4 && !uavc_device_status_test(1)) {
            // This read has side effects: each GET_MAX made while the bit is clear rewrites the
            // three fields and posts both messages. The fields are set first so that the receivers
            // see the complete choice.
            uavc_state_t& st = uavc_state();
            st.h264_size = 2;
            st.mjpeg_size = 7;
            st.encode_type = 1;
            hmsg_snd(UAVC_MSG_ENCODE_CHANGED);
            hmsg_snd(0xf1000001);
        }
        xu_word(req, resp, resp_size, c.max, c.size);
        return;
    case UVC_GET_RES: xu_word(req, resp, resp_size, 1, c.size); return;
    // The length itself is always a two-byte word, whatever the control's size: a four-byte
    // control answers 04 00.
    case UVC_GET_LEN: xu_word(req, resp, resp_size, c.size, 2); return;
    case UVC_GET_INFO: xu_word(req, resp, resp_size, c.info, 1); return;
    case UVC_GET_DEF:
        if (c.has_def) {
            xu_word(req, resp, resp_size, c.def, c.size);
            return;
        }
        // A control without a default is treated as an unknown request, so it is logged and
        // stalled below.
        break;
    default: break;
    }
    printk("%s() : Unknown bRequest = 0x%X", c.name, unsigned(req.bRequest()));
    uavc_ep0_stall();
}

// The version table: dates, versions, CRCs of bootloader, main firmware and DSP, then a zero word.
void xu_firmware_version(const uavc_unit_req_t& req, uint8_t* resp, uint32_t resp_size)
{
    const uint8_t r = req.bRequest();
    if (r == UVC_SET_CUR) {
        // The write is acknowledged, but its data is neither checked nor stored.
        uavc_ep0_send(nullptr, 0);
        return;
    }
    if (r == UVC_GET_INFO) {
        xu_word(req, resp, resp_size, 1, 1);
        return;
    }
    if (r == UVC_GET_LEN) {
        xu_word(req, resp, resp_size, FW_VERSION_LEN, 2);
        return;
    }
    if (r == UVC_GET_RES) {
        xu_word(req, resp, resp_size, 1, 1);
        return;
    }
    if (r != UVC_GET_CUR && r != UVC_GET_MIN && r != UVC_GET_MAX && r != UVC_GET_DEF) {
        printk("uvc_xu_firmware_version() : Unknown bRequest = 0x%X", unsigned(r));
        uavc_ep0_stall();
        return;
    }
    // This fill is the whole answer for GET_MIN, GET_DEF and GET_MAX. For GET_CUR it supplies the
    // closing zero word, as the loop below writes only 9 * 4 = 36 of the 40 bytes.
    std::fill_n(resp, FW_VERSION_LEN, uint8_t(r == UVC_GET_MAX ? 0xff : 0));
    if (r == UVC_GET_CUR) {
        uavc_fw_version_refresh(); // a host reads the versions of what is on the flash now
        // The position is the slot in the reply and the entry is the word asked for: slot 4 holds
        // word 5, at bytes 16 to 19, low byte first.
        constexpr int ORDER[9] = {0, 1, 2, 3, 5, 7, 4, 6, 8}; // dates, versions, CRCs
        for (int i = 0; i < 9; ++i) {
            const uint32_t w = uavc_fw_version_get(uint32_t(ORDER[i]));
            for (int b = 0; b < 4; ++b)
                resp[4 * i + b] = uint8_t(w >> (8 * b));
        }
    }
    answer(req, resp, resp_size, FW_VERSION_LEN);
}

// Announced selectors without a control of their own: zeros, ten bytes long.
void xu_default(const uavc_unit_req_t& req, uint8_t* resp, uint32_t resp_size)
{
    switch (req.bRequest()) {
    case UVC_SET_CUR:
        if (set_len_ok(req, XU_DEFAULT_LEN, "UVC Default"))
            uavc_ep0_send(nullptr, 0);
        return;
    case UVC_GET_CUR:
    case UVC_GET_MIN:
    case UVC_GET_MAX:
    case UVC_GET_DEF:
        std::fill_n(resp, XU_DEFAULT_LEN, uint8_t(0));
        answer(req, resp, resp_size, XU_DEFAULT_LEN);
        return;
    case UVC_GET_LEN: xu_word(req, resp, resp_size, XU_DEFAULT_LEN, 2); return;
    case UVC_GET_INFO: xu_word(req, resp, resp_size, 3, 1); return;
    default:
        printk("UVC Default() : Unknown bRequest = 0x%X", unsigned(req.bRequest()));
        uavc_ep0_stall();
        return;
    }
}

} // namespace

void uvc_xu_dispatch(const uavc_unit_req_t& req, uint8_t* resp, uint32_t resp_size)
{
    // The table goes first, then selector 3, then the announced range. Selector 3 lies inside that
    // range and would get the ten zero bytes if the order changed. So 6 reaches xu_default, while
    // 0 and 11 are stalled.
    const uint8_t s = req.selector();
    for (const xu_control_t& c : XU_CONTROLS) {
        if (c.selector == s) {
            xu_control(c, req, resp, resp_size);
            return;
        }
    }
    if (s == 3)
        xu_firmware_version(req, resp, resp_size);
    else if (s >= 1 && s <= XU_ANNOUNCED)
        xu_default(req, resp, resp_size);
    else {
        printk("[UAVC] extension unit selector 0x%X is not announced.", unsigned(s));
        uavc_ep0_stall();
    }
}
