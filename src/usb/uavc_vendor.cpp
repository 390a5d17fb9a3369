// The vendor extension unit (entity 0xf0, announced by no descriptor): host tools read versions
// and serial numbers, set encoder, picture, audio and clock values, start and stop streaming and
// peek at memory through it. Every value lands in the settings record; the application hears of
// it by the control's message.
#include <algorithm>
#include <array>
#include <cstring>

#include "sim/soc/regs.h"
#include "src/comsvc/app_msg.h"
#include "src/comsvc/printk.h"
#include "src/iav/iav.h"
#include "src/peripheral/rtc/rtc.h"
#include "src/usb/uavc.h"

namespace {

constexpr uint8_t SELECTORS = 0x5a;
constexpr uint32_t CLEARED = 64;
constexpr uint32_t GAMMA_LEN = 4 + 3 * 256 * 2;
static_assert(GAMMA_LEN == 1540);

// One request as a control sees it: the data stage read only within what the host sent (a byte
// past it reads 0), the answer built little-endian in the unit's buffer.
struct xu_t {
    const uavc_unit_req_t& req;
    uint8_t* resp;
    uint32_t resp_size;

    bool set() const { return req.bRequest() == UVC_SET_CUR; }
    bool get() const { return req.bRequest() == UVC_GET_CUR; }
    uint16_t len() const { return req.length; }
    uint8_t u8(uint32_t at) const { return req.data && at < req.length ? req.data[at] : 0; }
    uint16_t u16(uint32_t at) const { return uint16_t(u8(at) | u8(at + 1) << 8); }
    uint32_t u32(uint32_t at) const { return uint32_t(u16(at)) | uint32_t(u16(at + 2)) << 16; }
    void clear(uint32_t n = CLEARED) const { std::memset(resp, 0, std::min(n, resp_size)); }
    void put8(uint32_t at, uint32_t v) const
    {
        if (at < resp_size)
            resp[at] = uint8_t(v);
    }
    void put16(uint32_t at, uint32_t v) const
    {
        put8(at, v);
        put8(at + 1, v >> 8);
    }
    void put32(uint32_t at, uint32_t v) const
    {
        put16(at, v);
        put16(at + 2, v >> 16);
    }
    void status() const { uavc_ep0_send(nullptr, 0); }
    // The host's wLength is sent, but never past what the answer holds (room, the device length
    // unless the control has more for a host that asks for it): stale bytes never leave.
    void answer(uint32_t dev_len, uint32_t room = 0) const
    {
        uavc_reply(req, resp, std::min(resp_size, std::max(dev_len, room)), dev_len);
    }
    // A request this control does not answer: refused, so the host learns at once.
    void refuse() const
    {
        printk("[UAVC] xu selector 0x%X: request 0x%X refused.", unsigned(req.selector()), unsigned(req.bRequest()));
        uavc_ep0_stall();
    }
    // GET_CUR of words: cleared, the words at 0, 4, ...
    void answer_words(std::initializer_list<uint32_t> words) const
    {
        clear();
        uint32_t at = 0;
        for (uint32_t w : words) {
            put32(at, w);
            at += 4;
        }
        answer(at);
    }
};

uavc_state_t& st() { return uavc_state(); }

void post(uint32_t message) { hmsg_snd(message); }

// The default answer: a status for SET_CUR, four zero bytes for GET_CUR.
void xu_default(const xu_t& x)
{
    if (x.set()) {
        x.status();
    } else if (x.get()) {
        x.answer_words({0});
    } else {
        x.refuse();
    }
}

// ---- word controls: one u32 of the record ------------------------------------------------------
enum class len_rule : uint8_t {
    any,          // the u32 at 0 whatever the length
    four_or_zero, // the u32 at 0 with wLength 4, else 0
    four_only,    // stored only with wLength 4
};
struct word_control_t {
    uint8_t selector;
    uint32_t uavc_state_t::*field;
    len_rule rule;
    uint32_t max; // 0: none
    uint32_t message; // 0: none
};
constexpr word_control_t WORD_CONTROLS[] = {
    {0x09, &uavc_state_t::ctl09_value, len_rule::any, 0, 0xf1000003},
    {0x0a, &uavc_state_t::ctl0a_value, len_rule::any, 0, 0xf1000003},
    {0x16, &uavc_state_t::vin_device, len_rule::any, 0, 0xf1000004},
    {0x1c, &uavc_state_t::ctl1c_value, len_rule::any, 0, 0},
    {0x24, &uavc_state_t::ctl24_value, len_rule::four_or_zero, 0, 0},
    {0x32, &uavc_state_t::ctl32_value, len_rule::any, 0, 0xf1000034},
    {0x3f, &uavc_state_t::audio_stream_word, len_rule::four_only, 0, 0},
    {0x45, &uavc_state_t::ctl45_value, len_rule::four_only, 0, 0xf1000028},
    {0x48, &uavc_state_t::ctl48_value, len_rule::four_only, 1, 0xf100002c},
    {0x49, &uavc_state_t::ctl49_value, len_rule::four_only, 0, 0xf100002d},
};

void word_control(const word_control_t& c, const xu_t& x)
{
    if (x.get()) {
        x.answer_words({st().*c.field});
        return;
    }
    if (!x.set()) {
        x.refuse();
        return;
    }
    const bool four = x.len() == 4;
    if (c.rule != len_rule::four_only || four) {
        uint32_t v = c.rule == len_rule::four_or_zero && !four ? 0 : x.u32(0);
        if (c.max && v > c.max)
            v = c.max;
        st().*c.field = v;
        if (c.message)
            post(c.message);
    }
    x.status();
}

// ---- the picture values on the host tools' 0..255 scales -----------------------------------------
uint32_t clamp255(int64_t v) { return uint32_t(std::clamp<int64_t>(v, 0, 255)); }
int32_t brightness_in(uint32_t v) { return (int32_t(clamp255(v)) - 128) * 2; }
uint32_t brightness_out(int32_t v) { return clamp255(v / 2 + 128); }
int32_t hue_in(uint32_t v) { return int32_t(clamp255(v)) - 128; }
uint32_t hue_out(int32_t v) { return clamp255(int64_t(v) + 128); }
int32_t capped_in(uint32_t v) { return int32_t(std::min<uint32_t>(v, 255)); }
uint32_t contrast_out(int32_t v) { return v > 255 ? 255 : uint32_t(v); }
uint32_t saturation_out(int32_t v) { return v > 256 ? 255 : uint32_t(v); }

struct picture_control_t {
    uint8_t selector;
    int32_t uavc_state_t::*field;
    int32_t (*in)(uint32_t);
    uint32_t (*out)(int32_t);
    int32_t fallback;
    const char* name;
    uint32_t message;
};
constexpr picture_control_t PICTURE_CONTROLS[] = {
    {0x29, &uavc_state_t::brightness, brightness_in, brightness_out, 0, "brightness", 0xf100000e},
    {0x2a, &uavc_state_t::contrast, capped_in, contrast_out, 64, "contrast", 0xf1000010},
    {0x2b, &uavc_state_t::hue, hue_in, hue_out, 0, "hue", 0xf1000011},
    {0x2c, &uavc_state_t::saturation, capped_in, saturation_out, 64, "saturation", 0xf100000d},
};

void picture_control(const picture_control_t& c, const xu_t& x)
{
    if (x.get()) {
        x.answer_words({c.out(st().*c.field)});
        return;
    }
    if (!x.set()) {
        x.refuse();
        return;
    }
    if (x.len() == 4) {
        st().*c.field = c.in(x.u32(0));
    } else {
        printk("[UAVC] Incorrect setting - default %s", c.name);
        st().*c.field = c.fallback;
    }
    post(c.message);
    x.status();
}

// ---- the controls of their own shape ---------------------------------------------------------------
void xu_sensor_serial(const xu_t& x)
{
    uint32_t* sn = st().sensor_serial;
    if (x.get()) {
        x.clear(44);
        for (uint32_t i = 0; i < 11; ++i)
            x.put32(4 * i, sn[i]);
        x.answer(44);
        return;
    }
    if (!x.set())
        return x.refuse();
    if (x.len() >= 20) {
        for (uint32_t i = 0; i < 11; ++i)
            sn[i] = x.u32(4 * i);
        printk("sensor_sn = %X-%X-%X-%X", unsigned(sn[6]), unsigned(sn[5]), unsigned(sn[4]), unsigned(sn[3]));
        printk("sensor_sn = %X-%X-%X-%X", unsigned(sn[10]), unsigned(sn[9]), unsigned(sn[8]), unsigned(sn[7]));
        post(0xf1000025);
    }
    x.status();
}

void xu_versions(const xu_t& x)
{
    uavc_fw_version_refresh();
    // Dates, versions, CRCs, each in the order bootloader, main firmware, DSP.
    constexpr uint32_t order[] = {0, 1, 2, 3, 5, 7, 4, 6, 8};
    x.clear(40);
    for (uint32_t i = 0; i < std::size(order); ++i)
        x.put32(4 * i, uavc_fw_version_get(order[i]));
    x.put32(36, st().boot_partition);
    x.answer(40);
}

// Reboot, preview, stream start and stop: any request, a zero-length packet and the message.
void xu_reboot(const xu_t& x)
{
    dly_tsk(100);
    if (x.set())
        post(0xf1000000);
    x.status();
}
void xu_preview(const xu_t& x)
{
    x.status();
    post(0xf1000001);
    printk("[UAVC] boot dsp - enable preview");
}
void xu_stream_start(const xu_t& x)
{
    x.status();
    post(UAVC_MSG_STREAM_START);
}
void xu_stream_stop(const xu_t& x)
{
    x.status();
    post(UAVC_MSG_STREAM_STOP);
}

void xu_encode_type(const xu_t& x)
{
    if (x.get())
        return x.answer_words({st().encode_type});
    if (x.set()) {
        st().encode_type = x.u8(0);
        post(UAVC_MSG_ENCODE_CHANGED);
    }
    x.status();
}

void xu_frame_rate(const xu_t& x)
{
    if (x.get())
        return x.answer_words({st().frame_rate});
    if (!x.set())
        return x.refuse();
    st().frame_rate = x.len() == 0 ? 30 : x.u32(0);
    post(0xf1000004);
    x.status();
}

void xu_mjpeg_quality(const xu_t& x)
{
    if (x.get())
        return x.answer_words({st().mjpeg_quality});
    if (!x.set())
        return x.refuse();
    uint32_t q = x.len() == 0 ? 50 : x.u32(0);
    if (q < 10) {
        printk("[UAVC] xu_mjpeg_quality(): mjpeg quality(%d) < 10, set to 10.", int(q));
        q = 10;
    } else if (q > 100) {
        printk("[UAVC] xu_mjpeg_quality(): mjpeg quality(%d) > 100, set to 100.", int(q));
        q = 100;
    }
    st().mjpeg_quality = q;
    post(UAVC_MSG_MJPEG_QUALITY);
    x.status();
}

void xu_bitrate(const xu_t& x)
{
    uint32_t* b = st().bitrate_cfg;
    if (x.get())
        return x.answer_words({b[0], b[1]});
    if (!x.set())
        return x.refuse();
    b[0] = x.len() == 0 ? 8000 : x.u32(0);
    b[1] = x.len() < 5 ? 0 : x.u32(4);
    x.status();
    post(UAVC_MSG_ENCODE_CHANGED);
    printk("set bit rate = %d, quality to %d", int(b[0]), int(b[1]));
}

void xu_encoder_group(const xu_t& x)
{
    uint32_t* w = st().ctl13_block;
    if (x.get())
        return x.answer_words({w[0], w[1]});
    if (!x.set())
        return x.refuse();
    w[0] = w[1] = w[2] = 0;
    switch (x.len()) {
    case 4: w[0] = x.u32(0); break;
    case 8: w[0] = x.u32(0), w[1] = x.u32(4), w[2] = 1; break;
    case 12: w[0] = x.u32(0), w[1] = x.u32(4), w[2] = x.u32(8); break;
    default: break;
    }
    post(UAVC_MSG_ENCODE_CHANGED);
    x.status();
}

void xu_device_status(const xu_t& x)
{
    if (x.get())
        return x.answer_words({uavc_device_status_get()});
    if (!x.set())
        return x.refuse();
    x.status();
}

void xu_encode_size(const xu_t& x)
{
    if (x.get())
        return x.answer_words({st().h264_size, st().mjpeg_size});
    if (!x.set())
        return x.refuse();
    if (st().vin_device == 0) {
        st().h264_size = x.len() == 0 ? 2 : x.u8(0);
        st().mjpeg_size = x.len() == 8 ? x.u8(4) : 0;
    } else {
        printk("[UAVC] xu_encode_size(): unsupported vin device %d.", int(st().vin_device));
    }
    x.status();
    post(0xf1000004);
    printk("set h264 size to %d, mjpeg size to %d.", int(st().h264_size), int(st().mjpeg_size));
}

void xu_osd(const xu_t& x)
{
    if (x.get())
        return x.answer_words({st().osd_enable});
    if (!x.set())
        return x.refuse();
    if (x.len() == 4) {
        st().osd_enable = x.u8(0) ? 1 : 0;
        post(st().osd_enable ? 0xf1000020 : 0xf1000021);
    } else {
        printk("[UAVC] xu_osd(): length(%d) must be 4.", int(x.len()));
    }
    x.status();
}

void xu_group19_reset(const xu_t& x)
{
    uint32_t* w = st().ctl19_words;
    if (x.get()) {
        x.clear();
        for (uint32_t i = 0; i < 4; ++i)
            x.put8(i, w[i]);
        return x.answer(4);
    }
    if (!x.set())
        return x.refuse();
    constexpr uint32_t defaults[] = {1, 2, 1, 2};
    std::copy(std::begin(defaults), std::end(defaults), w);
    post(0xf1000005);
    x.status();
}

void xu_group19_clear(const xu_t& x)
{
    if (x.get())
        return x.answer_words({st().ctl19_words[0]});
    if (!x.set())
        return x.refuse();
    st().ctl19_words[0] = 0;
    post(0xf1000005);
    x.status();
}

// NAND programming and the colour matrix are not offered: a message, then the default answer.
void xu_nand_prog(const xu_t& x)
{
    printk("[Error] xu_nand_prog(): unsupported.");
    xu_default(x);
}
void xu_cc_matrix(const xu_t& x)
{
    printk("[UAVC] xu_cc_matrix(): not supported.");
    xu_default(x);
}

void xu_switch_1d(const xu_t& x)
{
    if (x.get())
        return x.answer_words({st().switch_1d ? 0u : 1u});
    if (!x.set())
        return x.refuse();
    st().switch_1d = x.u8(0) == 0 ? 1 : 0;
    post(st().switch_1d ? 0xf1000009 : 0xf100000a);
    x.status();
}

void xu_gamma_curve(const xu_t& x)
{
    uavc_state_t& s = st();
    if (x.get()) {
        x.clear(GAMMA_LEN);
        x.put32(0, s.gamma_curve_word);
        for (uint32_t t = 0; t < 3; ++t)
            for (uint32_t i = 0; i < 256; ++i)
                x.put16(4 + 512 * t + 2 * i, s.gamma_curve[t][i]);
        return x.answer(GAMMA_LEN);
    }
    if (!x.set())
        return x.refuse();
    if (x.len() == GAMMA_LEN) {
        s.gamma_curve_word = x.u32(0);
        for (uint32_t t = 0; t < 3; ++t)
            for (uint32_t i = 0; i < 256; ++i)
                s.gamma_curve[t][i] = x.u16(4 + 512 * t + 2 * i);
        post(0xf1000031);
    } else {
        printk("xu_gamma_curve(): length should be %d, not %d.", int(GAMMA_LEN), int(x.len()));
    }
    x.status();
}

void xu_switch_21(const xu_t& x)
{
    if (x.get())
        return x.answer_words({st().ctl21_flag});
    if (!x.set())
        return x.refuse();
    st().ctl21_flag = x.u8(0) ? 1 : 0;
    post(0xf1000038);
    x.status();
}

void xu_ain_volume(const xu_t& x)
{
    if (x.get())
        return x.answer_words({st().ain_volume});
    if (!x.set())
        return x.refuse();
    if (x.len() == 4) {
        uint32_t v = x.u32(0);
        if (v > 64) {
            printk("[Warning] audio input volume(%d) > 64, set to 64.", int(v));
            v = 64;
        }
        st().ain_volume = uint8_t(v);
        post(UAVC_MSG_AUDIO_VOLUME);
    }
    x.status();
}

void xu_ain_select(const xu_t& x)
{
    uavc_state_t& s = st();
    if (x.get()) {
        x.clear();
        x.put8(0, s.ain_device);
        x.put8(1, s.ain_channel);
        x.put8(2, s.ain_gain);
        return x.answer(4);
    }
    if (!x.set())
        return x.refuse();
    if (x.len() == 4) {
        uint8_t device = x.u8(0), channel = x.u8(1);
        if (device > 1) {
            printk("ain_device(%d) can not > 1.", int(device));
            device = 0;
        }
        if (channel > 2) {
            printk("ain_channel(%d) can not > 2.", int(channel));
            channel = 0;
        }
        s.ain_device = device;
        s.ain_channel = channel;
        s.ain_gain = x.u8(2);
        printk("ain_device = %d, ain_channel = %d, ain_gain = 0x%X", int(device), int(channel), unsigned(s.ain_gain));
        post(0xf100003d);
    } else {
        printk("No data, set to default ain device");
        s.ain_device = s.ain_channel = 0;
    }
    x.status();
}

void xu_triple_25(const xu_t& x)
{
    uavc_state_t& s = st();
    if (x.get())
        return x.answer_words({s.triple25_a, s.triple25_b, s.triple25_c});
    if (!x.set())
        return x.refuse();
    if (x.len() == 12) {
        s.triple25_a = x.u32(0);
        s.triple25_b = x.u32(4);
        s.triple25_c = x.u8(8);
        post(UAVC_MSG_ENCODE_CHANGED);
    }
    x.status();
}

void xu_aout_volume(const xu_t& x)
{
    if (x.get())
        return x.answer_words({st().aout_volume});
    if (!x.set())
        return x.refuse();
    if (x.len() == 4) {
        uint32_t v = x.u32(0);
        if (v > 64) {
            printk("[Warning] audio out volume(%d) > 64, set to 64.", int(v));
            v = 64;
        }
        st().aout_volume = v;
        post(UAVC_MSG_ENCODE_CHANGED);
    }
    x.status();
}

void xu_ain_gain(const xu_t& x)
{
    if (x.get())
        return x.answer_words({st().ain_gain});
    if (!x.set())
        return x.refuse();
    if (x.len() == 4) {
        st().ain_gain = x.u8(0);
        post(UAVC_MSG_ENCODE_CHANGED);
    }
    x.status();
}

void xu_switches_28(const xu_t& x)
{
    uint32_t* a = st().aaa_switches;
    if (x.get())
        return x.answer_words({a[0], a[1], a[2]});
    if (!x.set())
        return x.refuse();
    for (uint32_t i = 0; i < 3; ++i)
        a[i] = x.len() == 12 ? (x.u32(4 * i) ? 1 : 0) : 1;
    post(0xf1000014);
    x.status();
}

void xu_sharpness(const xu_t& x)
{
    if (x.get())
        return x.answer_words({uint32_t(st().sharpness)});
    if (!x.set())
        return x.refuse();
    st().sharpness = x.len() == 4 ? int32_t(x.u32(0)) : 0;
    post(0xf100000c);
    x.status();
}

void xu_reserved_zlp(const xu_t& x) { x.status(); }

void xu_block_2f(const xu_t& x)
{
    uint32_t* b = st().ctl2f_block;
    if (x.get())
        return x.answer_words({b[0], b[1], b[2], b[3]});
    if (!x.set())
        return x.refuse();
    for (uint32_t i = 0; i < 4; ++i)
        b[i] = x.u32(4 * i);
    post(0xf1000017);
    x.status();
}

void xu_wb_shift(const xu_t& x)
{
    if (x.get())
        return x.answer_words({uint32_t(std::clamp(st().wb_shift + 16, 0, 32))});
    if (!x.set())
        return x.refuse();
    uint32_t v = 0;
    if (x.len() == 4) {
        v = x.u32(0);
        if (v > 32) {
            printk("[UAVC] white balance shift(%d) > 32, set to 32.", int(v));
            v = 32;
        }
    }
    st().wb_shift = std::clamp(int32_t(v) - 16, -16, 16);
    post(0xf1000012);
    x.status();
}

void xu_picture_set(const xu_t& x)
{
    uavc_state_t& s = st();
    if (x.get())
        return x.answer_words({brightness_out(s.brightness), contrast_out(s.contrast), hue_out(s.hue),
                               uint32_t(s.sharpness), saturation_out(s.saturation)});
    if (!x.set())
        return x.refuse();
    s.brightness = brightness_in(x.u32(0));
    post(0xf100000e);
    s.contrast = capped_in(x.u32(4));
    post(0xf1000010);
    s.hue = hue_in(x.u32(8));
    post(0xf1000011);
    const int32_t sharpness = int32_t(x.u32(12));
    if (sharpness != s.sharpness) {
        s.sharpness = sharpness;
        post(0xf100000c);
    }
    s.saturation = capped_in(x.u32(16));
    post(0xf100000d);
    x.status();
}

void xu_block_33(const xu_t& x)
{
    uint32_t* b = st().ctl33_block;
    if (x.get())
        return x.answer_words({0, b[0], b[1], b[2]});
    if (!x.set())
        return x.refuse();
    for (uint32_t i = 0; i < 3; ++i)
        b[i] = x.u32(4 + 4 * i);
    post(0xf1000018);
    x.status();
}

void xu_agc(const xu_t& x)
{
    if (x.get())
        return x.answer_words({st().agc});
    if (!x.set())
        return x.refuse();
    uint32_t v = 0;
    if (x.len() == 4) {
        v = x.u32(0);
        if (v > 127) {
            printk("[UAVC] agc value(%d) > 127, set to 127.", int(v));
            v = 127;
        }
    }
    st().agc = v;
    post(0xf1000013);
    x.status();
}

// Memory access for debugging. The host names any address; only naturally aligned accesses
// inside DRAM are made, writes only inside the DSP's working memory, so a host can neither stop
// the camera on an unclaimed register nor overwrite its heap. A refused access leaves the result
// word as it was and stalls.
uint32_t g_mem_result;

bool mem_access_ok(uint32_t addr, uint32_t width, bool write)
{
    const uint32_t bytes = width / 8;
    if (addr % bytes)
        return false;
    const uint64_t end = uint64_t(addr) + bytes;
    if (write)
        return addr >= IDSP_RAM_START && end <= uint64_t(IDSP_RAM_START) + IDSP_RAM_SIZE;
    return addr >= DRAM_PHYS_BASE && end <= uint64_t(DRAM_PHYS_BASE) + DRAM_SIZE;
}

void xu_memory(const xu_t& x)
{
    const uint8_t op = uint8_t(x.req.value);
    if (x.get()) {
        if (op != 1)
            return x.refuse();
        return x.answer_words({g_mem_result});
    }
    if (!x.set())
        return x.refuse();
    const uint32_t width = x.u32(0), addr = x.u32(4);
    if ((op != 1 && op != 2) || (width != 8 && width != 16 && width != 32)) {
        x.status();
        return;
    }
    if (!mem_access_ok(addr, width, op == 2)) {
        printk("[UAVC] xu memory %s of %d bits at 0x%X refused.", op == 2 ? "write" : "read", int(width), unsigned(addr));
        return x.refuse();
    }
    uint8_t* p = static_cast<uint8_t*>(dram_virt(addr));
    if (op == 1) {
        uint32_t v = 0;
        for (uint32_t i = 0; i < width / 8; ++i)
            v |= uint32_t(p[i]) << (8 * i);
        g_mem_result = v;
    } else {
        g_mem_result = x.u32(8);
        for (uint32_t i = 0; i < width / 8; ++i)
            p[i] = uint8_t(g_mem_result >> (8 * i));
    }
    x.status();
}

void xu_iface_state(const xu_t& x)
{
    if (x.get())
        return x.answer_words({st().iface_state});
    if (!x.set())
        return x.refuse();
    st().iface_state = x.len() == 4 ? x.u8(0) : 0;
    x.status();
}

void xu_clock(const xu_t& x)
{
    if (x.get()) {
        rtc_tm_t tm{};
        rtc_get_time(&tm);
        SYSTIM now{};
        get_tim(&now);
        x.clear();
        const uint32_t bytes[] = {uint32_t(tm.mday), uint32_t(tm.mon + 1), uint32_t(tm.year - 1900), 0,
                                  uint32_t(tm.sec), uint32_t(tm.min), uint32_t(tm.hour), 0};
        for (uint32_t i = 0; i < std::size(bytes); ++i)
            x.put8(i, bytes[i]);
        x.put32(8, now.utime);
        return x.answer(8, 12);
    }
    if (!x.set())
        return x.refuse();
    if (x.u32(0) == 0) {
        post(0xf100001b);
    } else {
        uint32_t* c = st().clock_record;
        c[0] = x.u8(2) + 1900u;
        c[1] = x.u8(1);
        c[2] = x.u8(0);
        c[3] = x.u8(6);
        c[4] = x.u8(5);
        c[5] = x.u8(4);
        post(0xf100001a);
    }
    x.status();
}

void xu_command_3d(const xu_t& x)
{
    auto& c = st().ctl3d_cmd;
    if (x.get()) {
        x.clear();
        x.put32(0, c.cmd);
        x.put32(4, c.status);
        x.put8(8, c.byte);
        x.put16(10, c.half);
        return x.answer(20);
    }
    if (!x.set())
        return x.refuse();
    if (x.len() == 20) {
        c.cmd = x.u32(0);
        c.status = uint32_t(-1);
        post(0xf1000039);
    } else {
        c.cmd = 0;
        c.status = uint32_t(-2);
    }
    x.status();
}

void xu_counter_3e(const xu_t& x)
{
    if (x.get()) {
        const uint32_t v = st().counter_3e;
        st().counter_3e = 0;
        return x.answer_words({v});
    }
    if (!x.set())
        return x.refuse();
    x.status();
}

void xu_calibrate(const xu_t& x)
{
    printk("[Error] xu_calibrate_device(): unsupported.");
    x.refuse();
}

void xu_block_41(const xu_t& x)
{
    uint32_t* b = st().ctl41_block;
    if (x.get()) {
        x.clear();
        x.put32(0, b[0]);
        x.put8(4, b[1]);
        x.put8(5, b[2]);
        x.put32(8, b[3]);
        x.put32(12, b[4]);
        return x.answer(20);
    }
    if (!x.set())
        return x.refuse();
    if (x.len() == 20) {
        b[0] = x.u32(0);
        b[1] = x.u8(4);
        b[2] = x.u8(5);
        b[3] = x.u32(8);
        b[4] = x.u32(12);
        post(0xf1000024);
    }
    x.status();
}

void xu_block_42(const xu_t& x)
{
    const auto& b = st().ctl42_block;
    if (x.get()) {
        x.clear();
        x.put32(0, b.word);
        for (uint32_t i = 0; i < 4; ++i)
            x.put8(4 + i, b.bytes4[i]);
        x.put8(8, b.bytes2[0]);
        x.put8(9, b.bytes2[1]);
        x.put32(12, b.words[0]);
        x.put32(16, b.words[1]);
        return x.answer(20);
    }
    if (!x.set())
        return x.refuse();
    x.status();
}

void xu_diagnostics(const xu_t& x)
{
    uint32_t* d = st().diag_block;
    if (x.get()) {
        x.clear();
        for (uint32_t i = 0; i < 8; ++i)
            x.put32(4 * i, d[i]);
        return x.answer(32);
    }
    if (!x.set())
        return x.refuse();
    if (x.len() == 32) {
        const uint32_t device = x.u32(0);
        if (device == 0) {
            printk("[UAVC] system diagnostics.diag_device(%d) should not be 0.", int(device));
        } else {
            d[0] = device;
            d[1] = 0;
            for (uint32_t i = 2; i < 8; ++i)
                d[i] = x.u32(4 * i);
            post(0xf1000023);
        }
    }
    x.status();
}

void xu_video_system(const xu_t& x)
{
    if (x.get())
        return x.answer_words({uavc_get_video_system()});
    if (!x.set())
        return x.refuse();
    uint32_t v = 0;
    if (x.len() == 4) {
        v = x.u32(0);
        if (v > 1) {
            printk("[Warning] video system(%d) > 1, set to 1.", int(v));
            v = 1;
        }
    }
    uavc_set_video_system(uint8_t(v));
    post(0xf1000004);
    x.status();
}

void xu_byte_46(const xu_t& x)
{
    if (x.get())
        return x.answer_words({st().ctl46_value});
    if (!x.set())
        return x.refuse();
    if (x.len() == 4) {
        st().ctl46_value = x.u8(0);
        post(0xf1000029);
    }
    x.status();
}

void xu_cfa_noise_filter(const xu_t& x)
{
    auto& f = st().cfa_noise_filter;
    if (x.get()) {
        x.clear();
        for (uint32_t i = 0; i < 4; ++i)
            x.put8(i, f.b[i]);
        for (uint32_t i = 0; i < 3; ++i)
            x.put16(4 + 2 * i, f.h[i]);
        return x.answer(10);
    }
    if (!x.set())
        return x.refuse();
    if (x.len() == 10) {
        printk("[UAVC] Set CFA Noise Filter.");
        for (uint32_t i = 0; i < 4; ++i)
            f.b[i] = x.u8(i);
        for (uint32_t i = 0; i < 3; ++i)
            f.h[i] = x.u16(4 + 2 * i);
        post(0xf100002b);
    }
    x.status();
}

void xu_block_4a(const xu_t& x)
{
    uint32_t* b = st().ctl4a_block;
    if (x.get())
        return x.answer_words({b[0], b[1], b[2], b[3]});
    if (!x.set())
        return x.refuse();
    if (x.len() == 16) {
        for (uint32_t i = 0; i < 4; ++i)
            b[i] = x.u32(4 * i);
        post(0xf100002e);
    }
    x.status();
}

void xu_job_4b(const xu_t& x)
{
    uavc_job_t& j = st().job4b;
    if (x.get()) {
        x.clear();
        x.put32(0, j.status);
        x.put16(4, j.result4);
        x.put16(6, j.result6);
        x.put32(8, j.result8);
        x.put32(12, j.result12);
        x.put32(16, j.result16);
        x.put8(20, j.result20);
        x.put16(22, j.result22);
        if (j.status == 0)
            post(0xf1000036);
        return x.answer(24);
    }
    if (!x.set())
        return x.refuse();
    if (x.len() != 8) {
        j.status = uint32_t(-2);
    } else if (j.ready == 0) {
        j.status = uint32_t(-3);
    } else {
        j.code = x.u32(0);
        j.arg = x.u8(4);
        if (j.code >= 7) {
            j.status = uint32_t(-21);
        } else {
            j.ready = 0;
            j.status = uint32_t(-1);
            post(0xf1000035);
        }
    }
    x.status();
}

void xu_job_51(const xu_t& x)
{
    uavc_state_t& s = st();
    if (x.get())
        return x.answer_words({s.job51_status});
    if (!x.set())
        return x.refuse();
    if (x.len() == 4) {
        const uint32_t v = x.u32(0);
        if (v <= 3) {
            s.job51_arg = v;
            s.job51_status = uint32_t(-1);
            post(0xf1000027);
        } else {
            s.job51_status = uint32_t(-2);
        }
    }
    x.status();
}

// Reserved selectors: a status for SET_CUR, zero bytes of the stated length for GET_CUR, and a
// refusal where nothing would be answered.
template <uint32_t GetLen, bool SetAnswered>
void xu_reserved(const xu_t& x)
{
    if (x.set() && SetAnswered)
        return x.status();
    if (x.get() && GetLen) {
        x.clear();
        return x.answer(GetLen);
    }
    x.refuse();
}

void xu_video_stream_word(const xu_t& x)
{
    if (x.get())
        return x.answer_words({st().video_stream_word});
    if (!x.set())
        return x.refuse();
    if (x.len() == 4) {
        const uint32_t v = x.u32(0);
        if (v == st().video_stream_word)
            printk("xu_video_control(): video control (%d) is the same.", int(v));
        else
            st().video_stream_word = v;
    } else {
        printk("[UAVC] [Error] xu_video_control(): length %d != 4.", int(x.len()));
    }
    x.status();
}

using control_fn = void (*)(const xu_t&);

// Index of a selector's word control, or -1.
constexpr int word_control_of(uint8_t sel)
{
    for (size_t i = 0; i < std::size(WORD_CONTROLS); ++i)
        if (WORD_CONTROLS[i].selector == sel)
            return int(i);
    return -1;
}
constexpr int picture_control_of(uint8_t sel)
{
    for (size_t i = 0; i < std::size(PICTURE_CONTROLS); ++i)
        if (PICTURE_CONTROLS[i].selector == sel)
            return int(i);
    return -1;
}

constexpr std::array<control_fn, SELECTORS> make_controls()
{
    std::array<control_fn, SELECTORS> t{};
    t[0x03] = xu_sensor_serial;
    t[0x04] = xu_versions;
    t[0x05] = xu_reboot;
    t[0x06] = xu_preview;
    t[0x07] = xu_stream_start;
    t[0x08] = xu_stream_stop;
    t[0x0b] = xu_encode_type;
    t[0x0c] = xu_frame_rate;
    t[0x0d] = xu_mjpeg_quality;
    t[0x10] = xu_bitrate;
    t[0x13] = xu_encoder_group;
    t[0x14] = xu_device_status;
    t[0x15] = xu_encode_size;
    t[0x18] = xu_osd;
    t[0x19] = xu_group19_reset;
    t[0x1a] = xu_group19_clear;
    t[0x1b] = xu_nand_prog;
    t[0x1d] = xu_switch_1d;
    t[0x1f] = xu_cc_matrix;
    t[0x20] = xu_gamma_curve;
    t[0x21] = xu_switch_21;
    t[0x22] = xu_ain_volume;
    t[0x23] = xu_ain_select;
    t[0x25] = xu_triple_25;
    t[0x26] = xu_aout_volume;
    t[0x27] = xu_ain_gain;
    t[0x28] = xu_switches_28;
    t[0x2d] = xu_sharpness;
    t[0x2e] = xu_reserved_zlp;
    t[0x2f] = xu_block_2f;
    t[0x30] = xu_wb_shift;
    t[0x31] = xu_picture_set;
    t[0x33] = xu_block_33;
    t[0x34] = xu_agc;
    t[0x38] = xu_memory;
    t[0x39] = xu_iface_state;
    t[0x3b] = xu_clock;
    t[0x3d] = xu_command_3d;
    t[0x3e] = xu_counter_3e;
    t[0x40] = xu_calibrate;
    t[0x41] = xu_block_41;
    t[0x42] = xu_block_42;
    t[0x43] = xu_diagnostics;
    t[0x44] = xu_video_system;
    t[0x46] = xu_byte_46;
    t[0x47] = xu_cfa_noise_filter;
    t[0x4a] = xu_block_4a;
    t[0x4b] = xu_job_4b;
    t[0x51] = xu_job_51;
    t[0x52] = xu_reserved<1, false>;
    t[0x53] = xu_reserved<3, true>;
    t[0x54] = xu_reserved<0, true>;
    t[0x55] = xu_reserved<1, true>;
    t[0x56] = xu_reserved<0, true>;
    t[0x57] = xu_reserved<4, true>;
    t[0x58] = xu_reserved<0, true>;
    t[0x59] = xu_video_stream_word;
    return t;
}
constexpr std::array<control_fn, SELECTORS> VENDOR_CONTROLS = make_controls();

} // namespace

void uavc_vxu_dispatch(const uavc_unit_req_t& req, uint8_t* resp, uint32_t resp_size)
{
    const xu_t x{req, resp, resp_size};
    const uint8_t sel = req.selector();
    if (const int w = word_control_of(sel); w >= 0)
        return word_control(WORD_CONTROLS[w], x);
    if (const int p = picture_control_of(sel); p >= 0)
        return picture_control(PICTURE_CONTROLS[p], x);
    if (sel < SELECTORS && VENDOR_CONTROLS[sel])
        return VENDOR_CONTROLS[sel](x);
    xu_default(x);
}
