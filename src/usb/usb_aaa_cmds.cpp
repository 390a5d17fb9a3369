// The tuning commands: one handler per row of the command table. Most rows are a get (the block
// fetched and sent on pipe 3), a set (the block received on pipe 2 and handed on), an action with
// no data phase or a reserved row answered with the echo. Blocks go on the wire in little-endian
// byte order, field by field; a size the host announces is trusted only as far as the area it
// reaches.
#include <algorithm>
#include <array>
#include <cstring>

#include "sim/kernel/itron.h"
#include "sim/soc/regs.h"
#include "src/comsvc/app_msg.h"
#include "src/comsvc/memmap.h"
#include "src/iav/iav_msg.h"
#include "src/mw/aaa/adj.h"
#include "src/mw/aaa/awb.h"
#include "src/mw/image/img_api.h"
#include "src/mw/image/img_bpc_maps.h"
#include "src/mw/mw_cmd.h"
#include "src/peripheral/lens/lens.h"
#include "src/peripheral/sensor/ov2710.h"
#include "src/usb/usb_aaa.h"

namespace {

img_state_t& S() { return img_state(); }

constexpr uint8_t SEL_STILL = 4;
constexpr uint32_t ENC_OP_RJPEG = 5;
constexpr uint32_t PROTOCOL_VERSION = 2;
constexpr uint32_t PROTOCOL_INFO[2] = {0x00020004u, 1};
constexpr unsigned WB_PRESETS = 25;
constexpr uint8_t RESAMPLER_MAX = 20;

// ---- byte order ----
constexpr auto put16 = aaa_put16;
constexpr auto get16 = aaa_get16;
constexpr auto put32 = aaa_put32;

// Records of 16-bit words (ae_info_t, black levels, matrices, the sensor's records), word by word.
template <size_t N>
void words_out(const uint16_t (&w)[N], std::span<uint8_t> out)
{
    for (size_t i = 0; i < N && 2 * i + 1 < out.size(); ++i)
        put16(out, 2 * i, w[i]);
}
template <class T>
void record_out(const T& rec, std::span<uint8_t> out)
{
    static_assert(sizeof(T) % 2 == 0);
    uint16_t w[sizeof(T) / 2];
    std::memcpy(w, &rec, sizeof rec);
    words_out(w, out);
}
template <class T>
T record_in(std::span<const uint8_t> in)
{
    static_assert(sizeof(T) % 2 == 0);
    uint16_t w[sizeof(T) / 2];
    for (size_t i = 0; i < std::size(w); ++i)
        w[i] = get16(in, 2 * i);
    T rec;
    std::memcpy(&rec, w, sizeof rec);
    return rec;
}
void tile_out(const img_aaa_tile_t& t, std::span<uint8_t> out)
{
    const uint16_t w[8] = {t.col_start, t.row_start, t.tile_width, t.tile_height, t.cols, t.rows, t.pix_max, t.pix_min};
    words_out(w, out);
    out[16] = t.rgb_shift;
    out[17] = t.y_shift;
    out[18] = t.min_max_shift;
    out[19] = t.pad;
}
void af_tile_out(const img_af_tile_t& t, std::span<uint8_t> out)
{
    const uint16_t w[8] = {t.col_start, t.row_start, t.tile_width, t.tile_height, t.cols, t.rows, t.active_width,
                           t.active_height};
    words_out(w, out);
    out[16] = t.focus_shift;
    out[17] = t.y_shift;
    put16(out, 18, t.strength);
}
void tone_out(const img_tone_curve_t& c, std::span<uint8_t> out)
{
    for (unsigned i = 0; i < IMG_TONE_ENTRIES; ++i) {
        put16(out, 2 * i, c.r[i]);
        put16(out, 2 * (IMG_TONE_ENTRIES + i), c.g[i]);
        put16(out, 2 * (2 * IMG_TONE_ENTRIES + i), c.b[i]);
    }
    std::copy(std::begin(c.tail), std::end(c.tail), out.begin() + 6 * IMG_TONE_ENTRIES);
}
img_tone_curve_t tone_in(std::span<const uint8_t> in)
{
    img_tone_curve_t c{};
    for (unsigned i = 0; i < IMG_TONE_ENTRIES; ++i) {
        c.r[i] = get16(in, 2 * i);
        c.g[i] = get16(in, 2 * (IMG_TONE_ENTRIES + i));
        c.b[i] = get16(in, 2 * (2 * IMG_TONE_ENTRIES + i));
    }
    std::copy_n(in.begin() + 6 * IMG_TONE_ENTRIES, 4, c.tail);
    return c;
}

// ---- replies and data phases ----
int ok(aaa_reply_t r)
{
    aaa_reply_bytes_ok(r);
    return 0;
}
int fail(aaa_reply_t r)
{
    aaa_reply_bytes_fail(r);
    return AAA_HANDLER_FAIL;
}
int done(aaa_reply_t r, bool good) { return good ? ok(r) : fail(r); }

// The fixed size of the command's data block: the last size its row announces.
uint32_t block_size(uint32_t code)
{
    const aaa_cmd_entry_t* e = aaa_cmd_lookup(code);
    return e && e->count ? e->sizes[e->count - 1] : 0;
}
// Whole packets of a receive.
uint32_t whole_packets(uint32_t n) { return (n + 511) & ~511u; }

bool send_block(uint8_t* at, uint32_t n)
{
    uint32_t got = 0;
    return aaa_send(AAA_PIPE_IN, at, n, &got) == 0 && got == n;
}
// The class's pipe completes a receive at each packet: a block comes packet by packet until it is
// whole or a short packet ends it. Every packet size is a multiple of 64, so a packet always fits
// in what is left of the block's whole packets.
constexpr uint32_t PACKET_UNIT = 64;
bool recv_block(uint8_t* at, uint32_t n)
{
    uint32_t total = 0;
    while (total < n) {
        uint32_t got = 0;
        if (aaa_recv(AAA_PIPE_OUT, at + total, whole_packets(n) - total, &got) != 0 || got == 0)
            return false;
        total += got;
        if (got % PACKET_UNIT != 0)
            break; // a short packet
    }
    return total == n;
}

uint8_t sel_of(const aaa_cmd_block_t& c) { return uint8_t(c.argument); }

// A get: the block fetched into the data buffer and sent. A fetch that fails still sends the block
// the host waits for, as zeros, but the reply says it failed: zeros are no reading.
using fetch_fn = int (*)(uint8_t sel, std::span<uint8_t> out);
template <fetch_fn F>
int get(const aaa_cmd_block_t& c, aaa_reply_t r)
{
    const uint32_t n = block_size(c.code);
    uint8_t* buf = aaa_data_buffer();
    if (!buf || n > AAA_DATA_BYTES)
        return fail(r);
    const std::span<uint8_t> out(buf, n);
    std::fill(out.begin(), out.end(), 0);
    const bool fetched = F(sel_of(c), out) == 0;
    if (!fetched)
        std::fill(out.begin(), out.end(), 0);
    return done(r, send_block(buf, n) && fetched);
}

// A set: the block received and handed to its target.
using apply_fn = int (*)(uint8_t sel, std::span<const uint8_t> in);
template <apply_fn A>
int set(const aaa_cmd_block_t& c, aaa_reply_t r)
{
    const uint32_t n = block_size(c.code);
    uint8_t* buf = aaa_data_buffer();
    if (!buf || whole_packets(n) > AAA_DATA_BYTES)
        return fail(r);
    if (!recv_block(buf, n))
        return fail(r);
    return done(r, A(sel_of(c), std::span<const uint8_t>(buf, n)) == 0);
}

int act_ok(const aaa_cmd_block_t&, aaa_reply_t r) { return ok(r); }
int echo(const aaa_cmd_block_t& c, aaa_reply_t r)
{
    aaa_reply_bytes_echo(c, r);
    return 0;
}
int refuse(const aaa_cmd_block_t&, aaa_reply_t r) { return fail(r); }
// 0x020f: the reply of the command before goes out again.
int keep_reply(const aaa_cmd_block_t&, aaa_reply_t) { return 0; }

// ---- group 0: raw data and memory ----
// An area of DRAM that a host's byte count reaches into: the count must stay inside it.
bool inside(uint32_t addr, uint32_t n, uint32_t area, uint32_t area_size)
{
    return addr >= area && n <= area_size && addr - area <= area_size - n;
}
bool in_dsp_area(uint32_t addr, uint32_t n) { return inside(addr, n, MEM_DSP_START, MEM_DSP_SIZE); }

int upload(const aaa_cmd_block_t& c, aaa_reply_t r)
{
    const uint32_t n = c.sizes[0];
    uint8_t* area = aaa_upload_area();
    if (!area || whole_packets(n) > AAA_UPLOAD_BYTES)
        return fail(r);
    return done(r, recv_block(area, n));
}

int capture_ready(const aaa_cmd_block_t&, aaa_reply_t r)
{
    return done(r, iav_get_enc_op_mode() == ENC_OP_RJPEG && iav_get_enc_state() == 0);
}

// n bytes from a DSP address, when they lie inside the DSP's memory.
bool send_dsp(uint32_t addr, uint32_t n)
{
    if (addr == 0 || !in_dsp_area(addr, n))
        return false;
    auto* p = static_cast<uint8_t*>(dram_virt(addr));
    return p && send_block(p, n);
}

int raw_picture(const aaa_cmd_block_t& c, aaa_reply_t r)
{
    uint32_t addr = 0, pitch = 0, w = 0, h = 0;
    // 16-bit samples, the pitch counted in samples.
    if (iav_get_raw_pic_info(&addr, &pitch, &w, &h) != 0 || uint64_t(c.sizes[0]) > 2ull * pitch * h)
        return fail(r);
    return done(r, send_dsp(addr, c.sizes[0]));
}

int preview_planes(const aaa_cmd_block_t& c, aaa_reply_t r)
{
    uint32_t y = 0, uv = 0, pitch = 0;
    // Both planes are checked before either moves: a luma plane refused after the host has been
    // told nothing would hand it the chroma bytes as luma, and a failed luma is no success.
    if (iav_get_preview_yuv_info(&y, &uv, &pitch) != 0 || y == 0 || uv == 0 || !in_dsp_area(y, c.sizes[0]) ||
        !in_dsp_area(uv, c.sizes[1]))
        return fail(r);
    const bool luma = send_dsp(y, c.sizes[0]);
    return done(r, send_dsp(uv, c.sizes[1]) && luma);
}

int dump_out(const aaa_cmd_block_t& c, aaa_reply_t r)
{
    uint8_t* area = aaa_dump_area();
    if (!area || c.sizes[0] > AAA_DUMP_BYTES)
        return fail(r);
    return done(r, send_block(area, c.sizes[0]));
}

// ---- group 1: system information and adjustment tables ----
int version(uint8_t, std::span<uint8_t> out) { return out[0] = uint8_t(PROTOCOL_VERSION), 0; }

// Two 4-byte blocks; also the answer to the special code 0x53.
int protocol_info(const aaa_cmd_block_t&, aaa_reply_t r)
{
    uint8_t* buf = aaa_data_buffer();
    if (!buf)
        return fail(r);
    bool sent = true;
    for (uint32_t w : PROTOCOL_INFO) {
        put32(std::span<uint8_t>(buf, 4), 0, w);
        sent = send_block(buf, 4) && sent;
    }
    return done(r, sent);
}

int vin_summary(uint8_t, std::span<uint8_t> out)
{
    img_vin_summary_t v{};
    if (img_get_sensor_vin_summary(&v) != 0)
        return -1;
    out[0] = v.first;
    put16(out, 2, v.max_width);
    put16(out, 4, v.max_height);
    put16(out, 6, v.zero);
    std::copy(std::begin(v.bytes), std::end(v.bytes), out.begin() + 8);
    return 0;
}

// The mode record with the sizes the host develops with: the window the sensor reads, the capture
// inside it and the preview's line pitch.
int mode_info(uint8_t, std::span<uint8_t> out)
{
    if (img_fill_sensor_mode_info(out.data()) != 0)
        return -1;
    img_vin_window_t w{};
    if (img_get_vin_window_record(&w) == 0) {
        put16(out, 8, w.win_width);
        put16(out, 10, w.win_height);
        put16(out, 16, w.cap_width);
        put16(out, 18, w.cap_height);
    }
    uint32_t y = 0, uv = 0, pitch = 0;
    if (iav_get_preview_yuv_info(&y, &uv, &pitch) == 0)
        put16(out, 20, uint16_t(pitch));
    return 0;
}

int sensor_status(uint8_t, std::span<uint8_t> out)
{
    ov2710_gain_range_t g{};
    if (ov2710_get_status(&g) != 0)
        return -1;
    record_out(g, out);
    return 0;
}

int adj_kind(uint8_t arg) { return arg == 0 ? ADJ_KIND_VIDEO : ADJ_KIND_STILL; }
int adj_get(uint8_t arg, std::span<uint8_t> out)
{
    const adj_table_t& t = adj_table(adj_kind(arg));
    std::copy_n(t.bytes, out.size(), out.begin());
    return 0;
}
// The row counts are checked as a loaded ADJ file's are: a count past the table's rows would put
// bytes of other data in use.
int adj_set(uint8_t arg, std::span<const uint8_t> in)
{
    const uint8_t noise = in[ADJ_OFF_NOISE_COUNT], tone = in[ADJ_OFF_TONE_COUNT];
    if (noise < 1 || noise > ADJ_NOISE_ROWS || tone < 1 || tone > ADJ_TONE_ROWS)
        return -1;
    adj_table_t& t = adj_table(adj_kind(arg));
    std::copy(in.begin(), in.end(), t.bytes);
    return 0;
}

// The host's raw picture lies in the upload area, whatever addresses its descriptor names.
int raw_input(uint8_t, std::span<const uint8_t> in)
{
    const uint8_t* area = aaa_upload_area();
    if (!area)
        return -1;
    uint32_t w[IMG_RAW_INPUT_WORDS];
    for (unsigned i = 0; i < IMG_RAW_INPUT_WORDS; ++i)
        w[i] = aaa_get32(in, 4 * i);
    w[2] = w[3] = dram_phys(area);
    return img_set_raw_input_info(w);
}

int post_message(const aaa_cmd_block_t& c, aaa_reply_t r)
{
    hmsg_snd(hmsg_t(c.argument));
    return ok(r);
}

int dsp_dump(const aaa_cmd_block_t&, aaa_reply_t r)
{
    // The image DSP's configuration area is what the DSP would dump: the area's first bytes.
    if (uint8_t* area = aaa_dump_area())
        if (const auto* p = static_cast<const uint8_t*>(dram_virt(MEM_DSP_START)))
            std::memcpy(area, p, AAA_DUMP_BYTES);
    return ok(r);
}

// The iris as the tuning host sees it: present when the lens has an iris range; its indices run
// from the open iris (lowest) to the smallest (highest).
struct iris_t {
    uint8_t present;
    uint16_t range, highest, lowest;
};
iris_t iris_of_lens()
{
    lens_info_t info{};
    lens_get_info(&info);
    return {uint8_t(info.iris_range ? 1 : 0), info.iris_range, info.iris_smallest, info.iris_open};
}
int lens_info_get(uint8_t, std::span<uint8_t> out)
{
    const iris_t iris = iris_of_lens();
    out[0] = iris.present;
    out[1] = 0; // one lens
    put16(out, 2, iris.range);
    put16(out, 4, iris.highest);
    put16(out, 6, iris.lowest);
    return 0;
}

int agc_config(uint8_t, std::span<uint8_t> out)
{
    ov2710_agc_config_t a{};
    if (ov2710_get_agc_config(&a) != 0)
        return -1;
    record_out(a, out);
    return 0;
}

// ---- group 2: 3A statistics, lens and exposure ----
int enables_get(uint8_t, std::span<uint8_t> out)
{
    const img_aaa_enables_t& e = S().enables;
    const uint8_t b[8] = {e.ae, e.awb, e.af, e.auto_adjust, e.ae_mode, e.awb_mode, e.af_mode, e.spare};
    std::copy(std::begin(b), std::end(b), out.begin());
    return 0;
}
int enables_set(uint8_t, std::span<const uint8_t> in)
{
    const img_aaa_enables_t e{in[0], in[1], in[2], in[3], in[4], in[5], in[6], in[7]};
    // The pipeline's 3A-active byte follows the three algorithm switches (the setter's own rule).
    return img_set_aaa_enables(&e);
}
int tiles_get(uint8_t, std::span<uint8_t> out) { return tile_out(S().ae_tile_video, out), 0; }
int af_tiles_get(uint8_t sel, std::span<uint8_t> out)
{
    return af_tile_out(sel == 2 ? S().af_tile_still_preview : S().af_tile_other, out), 0;
}
int stats_get(uint8_t, std::span<uint8_t> out)
{
    if (!S().stat_block)
        return -1;
    std::copy_n(S().stat_block, out.size(), out.begin());
    return 0;
}
int stat_debug_get(uint8_t, std::span<uint8_t> out)
{
    std::copy_n(S().stat_debug, out.size(), out.begin());
    return 0;
}
int stat_debug_set(uint8_t, std::span<const uint8_t> in)
{
    img_set_aaa_stat_debug(in.data());
    return 0;
}
// A preset the table does not hold is refused: the host hears that nothing changed.
int wb_preset(const aaa_cmd_block_t& c, aaa_reply_t r)
{
    return done(r, c.argument < WB_PRESETS && img_set_wb_preset(c.argument) == 0);
}
int gain_get(uint8_t, std::span<uint8_t> out)
{
    uint16_t v = 0;
    if (ov2710_get_gain_value(&v) != 0)
        return -1;
    return put16(out, 0, v), 0;
}
int gain_set(uint8_t, std::span<const uint8_t> in) { return ov2710_set_gain_value(get16(in, 0)) == 0 ? 0 : -1; }
template <mw_cmd_t CODE>
int sensor_block_set(uint8_t, std::span<const uint8_t> in)
{
    uint8_t rec[8];
    std::copy_n(in.begin(), sizeof rec, rec);
    return mw_img_sensor_cmd(CODE, reinterpret_cast<mw_arg_t>(rec), 0) < 0 ? -1 : 0;
}
// The lens's status records in the layout the tuning host reads (32-bit words on their 4-byte
// boundaries).
int zoom_status_get(uint8_t, std::span<uint8_t> out)
{
    lens_zoom_status_t z{};
    if (lens_get_zoom_status(&z) != 0)
        return -1;
    put16(out, 0, z.focal_length);
    put32(out, 4, z.curr_point);
    put16(out, 8, z.curr_speed);
    put16(out, 10, z.motor_status);
    out[12] = z.pi_level;
    return 0;
}
int focus_status_get(uint8_t, std::span<uint8_t> out)
{
    lens_focus_status_t f{};
    if (lens_get_focus_status(&f) != 0)
        return -1;
    const uint32_t points[5] = {f.curr_point, f.far_point, f.near_point, f.mid_point, f.macro_point};
    for (size_t i = 0; i < 5; ++i)
        put32(out, 4 * i, points[i]);
    put16(out, 20, f.curr_speed);
    put16(out, 22, f.motor_status);
    out[24] = f.pi_level;
    return 0;
}
int iris_set(uint8_t, std::span<const uint8_t> in)
{
    const iris_t iris = iris_of_lens();
    const uint32_t v = aaa_get32(in, 0);
    if (!iris.present || v < iris.lowest || v > iris.highest)
        return -1;
    return lens_set_iris(int(v)) < 0 ? -1 : 0;
}
const ae_info_t& exposure_of(uint8_t sel) { return sel == SEL_STILL ? S().exp_still : S().exp_video; }
int exposure_get(uint8_t sel, std::span<uint8_t> out) { return record_out(exposure_of(sel), out), 0; }
int exposure_set(uint8_t sel, std::span<const uint8_t> in)
{
    const ae_info_t e = record_in<ae_info_t>(in);
    return img_set_exposure_info(sel, &e);
}

// ---- group 3: image filters and correction ----
int black_get(uint8_t, std::span<uint8_t> out)
{
    int16_t b[4] = {};
    if (img_get_black_level(b) != 0)
        return -1;
    return record_out(b, out), 0;
}
int black_set(uint8_t, std::span<const uint8_t> in)
{
    const std::array<int16_t, 4> b = record_in<std::array<int16_t, 4>>(in);
    return img_set_black_level(b.data());
}
int bpc_strength_get(uint8_t sel, std::span<uint8_t> out)
{
    const int group = img_bad_pixel_group(sel);
    if (group < 0 || unsigned(group) >= BPC_GROUPS)
        return -1;
    return out[0] = img_bpc_maps().strength[group][0], 0;
}
int bpc_strength_set(uint8_t sel, std::span<const uint8_t> in)
{
    return img_set_bad_pixel_correction_strength(sel, in[0]);
}
int wb_gain_get(uint8_t sel, std::span<uint8_t> out)
{
    img_wb_gain_t g{};
    if (mw_img_sensor_cmd(0xb6000867u, sel, reinterpret_cast<mw_arg_t>(&g)) < 0)
        return -1;
    return record_out(g, out), 0;
}
// A block handed to a sensor image command of the selected pipeline.
template <mw_cmd_t CODE, class T, T (*FROM)(std::span<const uint8_t>)>
int sensor_sel_set(uint8_t sel, std::span<const uint8_t> in)
{
    const T rec = FROM(in);
    return mw_img_sensor_cmd(CODE, sel, reinterpret_cast<mw_arg_t>(&rec)) < 0 ? -1 : 0;
}
// The vignette record of a pipeline and, when it is on, its four gain tables: each table is read or
// written only where the record's address leaves a whole table inside DRAM.
constexpr uint32_t VIG_RECORD_BYTES = 24;
uint8_t* vig_plane(uint32_t addr)
{
    return dram_contains(addr, IMG_VIG_PLANE_SIZE) ? static_cast<uint8_t*>(dram_virt(addr)) : nullptr;
}
img_vignette_t vignette_of(uint8_t sel)
{
    img_vignette_t v{};
    img_get_vignette(sel == SEL_STILL ? IMG_KIND_STILL : IMG_KIND_VIDEO, &v);
    return v;
}
int vig_get(const aaa_cmd_block_t& c, aaa_reply_t r)
{
    uint8_t* buf = aaa_data_buffer();
    if (!buf)
        return fail(r);
    const img_vignette_t v = vignette_of(sel_of(c));
    const std::span<uint8_t> out(buf, VIG_RECORD_BYTES);
    const uint8_t head[8] = {v.enable, v.tile_size, v.cols, v.rows, v.lookup_shift, v.spare[0], v.spare[1], v.spare[2]};
    std::copy(std::begin(head), std::end(head), out.begin());
    for (size_t i = 0; i < 4; ++i)
        put32(out, 8 + 4 * i, v.plane[i]);
    if (!send_block(buf, VIG_RECORD_BYTES))
        return fail(r);
    if (!v.enable)
        return ok(r);
    for (uint32_t plane : v.plane) {
        const uint8_t* p = vig_plane(plane);
        if (p)
            std::memcpy(buf, p, IMG_VIG_PLANE_SIZE);
        else
            std::memset(buf, 0, IMG_VIG_PLANE_SIZE);
        if (!send_block(buf, IMG_VIG_PLANE_SIZE))
            return fail(r);
    }
    return ok(r);
}
// The record the host sends is taken in and set aside: the stored record stays, and its tables
// take the host's gains when it is on.
int vig_set(const aaa_cmd_block_t& c, aaa_reply_t r)
{
    uint8_t* buf = aaa_data_buffer();
    if (!buf || !recv_block(buf, VIG_RECORD_BYTES))
        return fail(r);
    const uint8_t sel = sel_of(c);
    const img_vignette_t v = vignette_of(sel);
    if (v.enable) {
        for (uint32_t plane : v.plane) {
            if (!recv_block(buf, IMG_VIG_PLANE_SIZE))
                return fail(r);
            if (uint8_t* p = vig_plane(plane))
                std::memcpy(p, buf, IMG_VIG_PLANE_SIZE);
        }
    }
    return done(r, img_set_vignette_compensation(sel, &v) == 0);
}

int rgb2rgb_get(uint8_t sel, std::span<uint8_t> out)
{
    return record_out(sel == SEL_STILL ? S().rgb2rgb_still : S().rgb2rgb_video, out), 0;
}
int tone_get(uint8_t sel, std::span<uint8_t> out) { return tone_out(sel == SEL_STILL ? S().tone_still : S().tone_video, out), 0; }
int rgb2yuv_get(uint8_t sel, std::span<uint8_t> out)
{
    return record_out(sel == SEL_STILL ? S().rgb2yuv_still : S().rgb2yuv_video, out), 0;
}
int adjust_get(uint8_t, std::span<uint8_t> out) { return record_out(S().adjust, out), 0; }
int adjust_set(uint8_t, std::span<const uint8_t> in)
{
    const img_picture_adjust_t a = record_in<img_picture_adjust_t>(in);
    return img_set_picture_adjust(&a);
}
// Byte records of the image state, read as they stand and written through their setters.
template <size_t N>
int bytes_out(const uint8_t (&src)[N], std::span<uint8_t> out)
{
    std::copy_n(src, std::min(N, out.size()), out.begin());
    return 0;
}
int sharp_get(uint8_t, std::span<uint8_t> out) { return bytes_out(S().luma_sharp, out); }
int sharp_set(uint8_t, std::span<const uint8_t> in) { return img_set_luma_sharpness(in.data()); }
int cfa_get(uint8_t, std::span<uint8_t> out) { return bytes_out(S().cfa_nf, out); }
int cfa_set(uint8_t, std::span<const uint8_t> in) { return img_set_cfa_noise_filter(in.data()); }
int dgain_sat_get(uint8_t, std::span<uint8_t> out) { return put16(out, 0, S().dgain_sat), 0; }
int dgain_sat_set(uint8_t, std::span<const uint8_t> in) { return img_set_dgain_sat(get16(in, 0)); }
int median_get(uint8_t, std::span<uint8_t> out) { return out[0] = S().chroma_median, 0; }
int median_set(uint8_t, std::span<const uint8_t> in) { return img_set_chroma_median(in[0]); }
int luma_dir_get(uint8_t, std::span<uint8_t> out) { return out[0] = S().luma_dir, 0; }
int luma_dir_set(uint8_t, std::span<const uint8_t> in) { return img_set_luma_dir(in[0]); }
int resampler_get(uint8_t, std::span<uint8_t> out) { return bytes_out(S().resampler, out); }
int resampler_set(uint8_t, std::span<const uint8_t> in)
{
    if (in[0] > RESAMPLER_MAX || in[1] > RESAMPLER_MAX)
        return -1;
    return img_set_main_resampler_bw(in.data());
}
int leakage_get(uint8_t, std::span<uint8_t> out) { return bytes_out(S().cfa_leakage, out); }

template <class T>
T matrix_in(std::span<const uint8_t> in)
{
    return record_in<T>(in);
}

// ---- the handlers by group and id ----
constexpr aaa_handler_t GROUP0[] = {act_ok, upload, capture_ready, raw_picture, preview_planes, dump_out};
constexpr aaa_handler_t GROUP1[] = {
    get<version>,  protocol_info, get<vin_summary>, get<mode_info>,  get<sensor_status>, get<adj_get>, set<adj_set>,
    act_ok,        post_message,  set<raw_input>,   dsp_dump,        get<agc_config>,    get<lens_info_get>};
constexpr aaa_handler_t GROUP2[] = {
    get<enables_get>,    set<enables_set>,  get<tiles_get>,    get<af_tiles_get>, echo,
    get<stats_get>,      get<stat_debug_get>, set<stat_debug_set>, wb_preset,      get<gain_get>,
    set<gain_set>,       get<zoom_status_get>, set<sensor_block_set<0xb6000896u>>, get<focus_status_get>,
    set<sensor_block_set<0xb600089du>>,     keep_reply,        set<iris_set>,     echo,
    echo,                echo,              echo,              echo,              echo,
    get<exposure_get>,   set<exposure_set>};
constexpr aaa_handler_t GROUP3[] = {
    get<black_get>,     set<black_set>,
    get<bpc_strength_get>, set<bpc_strength_set>,
    get<wb_gain_get>,   set<sensor_sel_set<0xb6000866u, img_wb_gain_t, matrix_in<img_wb_gain_t>>>,
    vig_get,            vig_set,
    get<rgb2rgb_get>,   set<sensor_sel_set<0xb600082bu, img_rgb2rgb_t, matrix_in<img_rgb2rgb_t>>>,
    get<tone_get>,      set<sensor_sel_set<0xb600082cu, img_tone_curve_t, tone_in>>,
    get<rgb2yuv_get>,   set<sensor_sel_set<0xb600082du, img_rgb2yuv_t, matrix_in<img_rgb2yuv_t>>>,
    get<adjust_get>,    set<adjust_set>,
    get<sharp_get>,     set<sharp_set>,
    echo,               echo,
    get<cfa_get>,       set<cfa_set>,
    get<dgain_sat_get>, set<dgain_sat_set>,
    get<median_get>,    set<median_set>,
    get<luma_dir_get>,  set<luma_dir_set>,
    get<resampler_get>, set<resampler_set>,
    get<leakage_get>,   refuse};

constexpr std::span<const aaa_handler_t> HANDLERS[AAA_GROUPS] = {GROUP0, GROUP1, GROUP2, GROUP3};
static_assert(std::size(GROUP0) == AAA_GROUP_ENTRIES[0] && std::size(GROUP1) == AAA_GROUP_ENTRIES[1] &&
              std::size(GROUP2) == AAA_GROUP_ENTRIES[2] && std::size(GROUP3) == AAA_GROUP_ENTRIES[3]);

} // namespace

aaa_handler_t aaa_cmd_handler(uint32_t code)
{
    const uint32_t group = (code >> 8) & 0xf, id = code & 0xff;
    if (group >= AAA_GROUPS || id >= HANDLERS[group].size())
        return refuse;
    return HANDLERS[group][id];
}
