// Exposure, gain, white balance and black level: the results of AE and AWB (or manual settings)
// carried to the sensor, the lens, the DSP and the video input.
#include <algorithm>
#include <array>
#include <cstring>

#include "src/comsvc/printk.h"
#include "src/mw/image/img_api.h"
#include "src/mw/image/img_kernel.h"
#include "src/peripheral/lens/lens.h"
#include "src/peripheral/sensor/ov2710.h"
#include "src/peripheral/vin/vin.h"

namespace {

img_state_t& S() { return img_state(); }
bool still_kind(uint8_t k) { return k == IMG_KIND_STILL; }

// The exposure delay state.
struct delay_t {
    int16_t countdown;
    uint16_t pending_count;
    uint8_t pend_sht, pend_agc, pend_iris, pend_dgain;
};
delay_t g_delay;

// A video record set while the frame step applies exposure: it waits for that step, which writes
// the shutter and, a frame later, the gains, as the sensor's latency wants them.
struct manual_t {
    uint8_t pending;
    ae_info_t rec;
};
manual_t g_manual;

void write_shutter(int mode, uint16_t v) { ov2710_set_shutter_time(mode, v); }
void write_agc(uint16_t v) { ov2710_set_agc_index(v); }
void write_iris(uint16_t v) { lens_set_iris(v); }
void write_dgain(uint16_t v) { S().dgain = v; }

// Requests the frame rate a shutter value needs.
void slow_shutter_choice(uint16_t t)
{
    ov2710_agc_config_t cfg{};
    ov2710_get_agc_config(&cfg);
    ov2710_mode_status_t st{};
    ov2710_get_mode_status(&st);
    const uint16_t f = st.current_fps;
    uint8_t rate = 0;
    if (t >= cfg.idx_60hz && f >= 60)
        rate = 60;
    else if (t >= cfg.idx_30hz && f >= 30)
        rate = 30;
    else if (t >= cfg.idx_15hz)
        rate = 15;
    if (rate)
        img_set_slowshutter(st.mode, rate);
}

void store_record(uint8_t kind, const ae_info_t& r)
{
    std::span<uint8_t> pb = img_param_block();
    if (still_kind(kind)) {
        S().exp_still = r;
        std::memcpy(pb.data() + PB_EXP_STILL, &r, sizeof r);
    } else {
        S().exp_video = r;
        std::memcpy(pb.data() + PB_EXP_VIDEO, &r, sizeof r);
    }
    S().exp_cur = r;
}

// The order of the four levels on the video input by Bayer pattern index; -1 for none.
constexpr int8_t BL_ORDER[4][4] = {{3, 2, 1, 0}, {0, 1, 2, 3}, {2, 3, 0, 1}, {1, 0, 3, 2}};

} // namespace

int img_store_exposure_info(uint8_t kind, const ae_info_t* rec)
{
    img_aaa_result_t& res = img_aaa_result();
    std::span<uint8_t> pb = img_param_block();
    if (kind == IMG_KIND_STILL_PREVIEW || kind == IMG_KIND_STILL) {
        res.exp_still[0] = *rec;
        std::memcpy(pb.data() + PB_EXP_STILL, rec, sizeof *rec);
    } else {
        res.exp = *rec;
        res.exp_apply = 1;
        std::memcpy(pb.data() + PB_EXP_VIDEO, rec, sizeof *rec);
    }
    return 0;
}

namespace {

// The shutter write's mode for a record of this kind (0 video, 1 still, 2 still with the
// capture's long-exposure flag); a video record becomes the current EV of its kind as well.
int exposure_write_mode(uint8_t kind, const ae_info_t* rec)
{
    if (kind == IMG_KIND_STILL_PREVIEW || kind == IMG_KIND_STILL)
        return (S().capture_flags & 0x10) ? 2 : 1;
    S().cur_ev = rec->ev;
    if (kind < 6)
        S().kind_ev[kind] = rec->ev;
    return 0;
}

} // namespace

int img_set_exposure_info(uint8_t kind, const ae_info_t* rec)
{
    if (!S().ae_algo)
        return -1;
    const int mode = exposure_write_mode(kind, rec);
    if (mode == 0) {
        slow_shutter_choice(rec->sht);
        // The sensor takes a shutter two frames and a gain one frame after the write: written
        // together, one frame would show the new gain with the old shutter. While the frame step
        // runs, it writes them a frame apart.
        if (img_frame_step_applies_exposure()) {
            g_manual = {1, *rec};
            store_record(kind, *rec);
            return 0;
        }
    }
    write_shutter(mode, rec->sht);
    write_agc(rec->agc);
    write_iris(rec->iris);
    write_dgain(rec->dgain);
    img_statics_t& st = img_statics();
    st.last_sht = rec->sht;
    st.last_agc = rec->agc;
    st.last_iris = rec->iris;
    st.last_dgain = rec->dgain;
    store_record(kind, *rec);
    return 0;
}

int img_eval_exposure_info(uint8_t kind, const ae_info_t* rec)
{
    if (!S().ae_algo)
        return -1;
    if (kind == IMG_KIND_STILL_PREVIEW || kind == IMG_KIND_STILL)
        return 0;
    S().cur_ev = rec->ev;
    if (kind < 6)
        S().kind_ev[kind] = rec->ev;
    if (rec->ev > img_get16(img_param_block(), PB_EV_LIMIT))
        S().slowshutter_level = 0xff;
    return 0;
}

int img_exposure_delay_step(uint8_t apply, const ae_info_t* rec)
{
    img_statics_t& st = img_statics();
    delay_t& d = g_delay;
    // A slow-shutter transition changes the frame length at its apply frame: the shutter goes
    // with it, the gains a frame later, so both land on the first frame of the new length.
    const img_slowshutter_view_t ss = img_slowshutter_view();
    // A record of zeros (none set yet) writes nothing.
    if (ss.running) {
        if (ss.count == ss.apply_frame && rec->sht) {
            write_shutter(0, rec->sht);
            st.last_sht = rec->sht;
        } else if (ss.count == ss.apply_frame + 1 && rec->agc && rec->dgain) {
            write_agc(rec->agc);
            write_dgain(rec->dgain);
            st.last_agc = rec->agc;
            st.last_dgain = rec->dgain;
        }
        d = delay_t{};
        if (rec->sht)
            S().exp_video = *rec;
        return 1;
    }
    if (apply == 0 && d.countdown < 1)
        return 0;
    if (apply == 1 && d.countdown < 1) {
        struct Item {
            uint16_t value;
            uint16_t& last;
            uint8_t& pend;
            uint8_t delay;
            bool sets;
        };
        Item items[4] = {{rec->sht, st.last_sht, d.pend_sht, st.delay_sht, true},
                         {rec->agc, st.last_agc, d.pend_agc, st.delay_agc, false},
                         {rec->iris, st.last_iris, d.pend_iris, st.delay_iris, false},
                         {rec->dgain, st.last_dgain, d.pend_dgain, st.delay_dgain, false}};
        for (Item& it : items) {
            if (it.value == it.last)
                continue;
            it.pend = 1;
            it.last = it.value;
            d.pending_count++;
            d.countdown = it.sets ? int16_t(it.delay) : std::max<int16_t>(d.countdown, it.delay);
        }
        S().exp_video = *rec;
        if (d.pending_count == 0)
            return 0;
    }
    int written = 0;
    struct Out {
        uint8_t& pend;
        uint8_t delay;
        void (*write)(uint16_t);
        uint16_t value;
    };
    Out outs[4] = {{d.pend_sht, st.delay_sht, [](uint16_t v) { write_shutter(0, v); }, st.last_sht},
                   {d.pend_agc, st.delay_agc, write_agc, st.last_agc},
                   {d.pend_iris, st.delay_iris, write_iris, st.last_iris},
                   {d.pend_dgain, st.delay_dgain, write_dgain, st.last_dgain}};
    for (Out& o : outs) {
        if (o.pend && o.delay == d.countdown) {
            o.write(o.value);
            o.pend = 0;
            written++;
            if (d.pending_count && --d.pending_count == 0)
                d.countdown = 0;
        }
    }
    if (d.countdown > 0)
        d.countdown--;
    S().exp_video = *rec;
    return written;
}

bool img_take_manual_exposure(ae_info_t* out)
{
    if (!g_manual.pending)
        return false;
    g_manual.pending = 0;
    *out = g_manual.rec;
    return true;
}

void img_exposure_reset()
{
    g_delay = delay_t{};
    g_manual = manual_t{};
}

int img_get_exposure_info(uint8_t kind, ae_info_t* out)
{
    *out = still_kind(kind) ? S().exp_still : S().exp_video;
    return 0;
}

int img_apply_video_exposure()
{
    ae_info_t r = S().exp_video;
    // The AE fills the record (its start runs before this, at the sensor mode's 3A start) and
    // steers it frame by frame. With the AE off, or no record, nothing steers the sensor, whose
    // exposure after its reset is zero lines (a black picture); the record the AE's start left
    // is its own starting point, not one for a fixed exposure. A fixed daylight working point
    // stands in: 1/120 s (flicker-free) at unity gain, digital gain included (an AE switched off
    // must not leave its last digital gain on the picture). The record stays the AE's.
    const bool ae_on = S().enables.ae && S().ae_algo == 1;
    if (!ae_on || r.sht == 0 || r.agc == 0 || r.dgain == 0) {
        ov2710_agc_config_t cfg{};
        ov2710_get_agc_config(&cfg);
        r.sht = cfg.idx_120hz;
        r.agc = uint16_t(OV2710_AGC_ENTRIES - 1);
        r.dgain = 1024;
    }
    write_shutter(0, r.sht);
    write_agc(r.agc);
    write_dgain(r.dgain);
    img_statics_t& st = img_statics();
    st.last_sht = r.sht;
    st.last_agc = r.agc;
    st.last_dgain = r.dgain;
    return 0;
}

int img_set_shutter(uint16_t value) { return ov2710_set_shutter_time(0, value); }
int img_set_agc(uint16_t index) { return ov2710_set_agc_index(index); }
int img_set_iris(uint32_t value) { return lens_set_iris(int(value)); }

int img_set_wb_gain(uint8_t kind, const img_wb_gain_t* g)
{
    const img_statics_t& st = img_statics();
    if (!g->r || !g->g || !g->b || !S().dgain || !st.wb_mult) {
        printk("\n------Set wb gain zero!!-------\n");
        return -1;
    }
    const int32_t global = int32_t(uint16_t(uint32_t(S().dgain) * st.wb_mult / 1024));
    const int32_t r = global * g->r / 1024;
    const int32_t gg = global * g->g / 1024;
    const int32_t b = global * g->b / 1024;
    const dsp_rgb_gain_t dsp{uint32_t(r * 64), uint32_t(gg * 64), uint32_t(gg * 64), uint32_t(b * 64)};
    if (kind == IMG_KIND_STILL)
        ik_rgb_gain(&dsp);
    else
        ik_turbo_wb_gain(&dsp);
    S().wb_cur = *g;
    std::span<uint8_t> pb = img_param_block();
    if (kind == IMG_KIND_STILL) {
        S().wb_still = *g;
        std::memcpy(pb.data() + PB_WB_STILL, g, 6);
    } else {
        S().wb_video = *g;
        std::memcpy(pb.data() + PB_WB_VIDEO, g, 6);
    }
    return 0;
}

int img_get_wb_gain(img_wb_gain_t* out)
{
    *out = S().wb_cur;
    return 0;
}

int img_set_black_level(const int16_t levels[4])
{
    const img_statics_t& st = img_statics();
    const int16_t* off = S().cur_kind == IMG_KIND_STILL ? st.bl_still : st.bl_video;
    int16_t sum[4];
    for (unsigned i = 0; i < 4; i++) {
        sum[i] = int16_t(levels[i] + off[i]);
        S().black[i] = levels[i];
    }
    const uint8_t p = S().sensor_desc[3];
    uint16_t out[4] = {};
    if (p < 4)
        for (unsigned i = 0; i < 4; i++)
            out[i] = uint16_t(sum[BL_ORDER[p][i]]);
    vin_set_offsets(out[0], out[1], out[2], out[3]);
    return 0;
}

int img_get_black_level(int16_t out[4])
{
    uint16_t v[4] = {};
    vin_get_offsets(&v[0], &v[1], &v[2], &v[3]);
    const uint8_t p = S().sensor_desc[3];
    for (unsigned i = 0; i < 4; i++)
        out[i] = 0;
    if (p < 4)
        for (unsigned i = 0; i < 4; i++)
            out[BL_ORDER[p][i]] = int16_t(v[i]);
    return 0;
}

int img_set_bl_offset(const uint8_t* record)
{
    img_statics_t& st = img_statics();
    int16_t video = 0;
    int16_t still = 0;
    std::memcpy(&video, record + 4, 2);
    std::memcpy(&still, record + 24, 2);
    for (unsigned i = 0; i < 4; i++) {
        st.bl_video[i] = video ? int16_t(video - st.bl_base[i]) : 0;
        st.bl_still[i] = video ? int16_t(still - st.bl_base[i]) : 0;
    }
    return 0;
}

int img_set_ae_table_cfg(const img_ae_table_cfg_t* cfg)
{
    img_ae_table_cfg_t c = *cfg;
    for (uint16_t& v : c.max_agc_db)
        v = std::clamp<uint16_t>(v, 9, 36);
    for (uint16_t& v : c.max_dgain_db)
        v = std::min<uint16_t>(v, 24);
    c.max_agc_db[1] = std::max(c.max_agc_db[1], c.max_agc_db[0]);
    c.max_agc_db[2] = std::max(c.max_agc_db[2], c.max_agc_db[1]);
    S().ae_cfg = c;
    img_statics_t& st = img_statics();
    st.prev_ae_cfg = *cfg; // the caller's unclamped copy, for the next comparison
    return 0;
}

int img_set_awb_table(const uint8_t* table)
{
    std::memcpy(img_param_block().data() + PB_AWB_TABLE, table, 772);
    return 0;
}
int img_set_awb_mode(uint8_t mode)
{
    img_param_block()[PB_AWB_TABLE + 4] = mode;
    img_statics().last_awb_mode = mode;
    return 0;
}
uint8_t img_get_awb_mode() { return img_param_block()[PB_AWB_TABLE + 4]; }
int img_set_awb_method(uint8_t method)
{
    img_param_block()[PB_AWB_TABLE] = method;
    return 0;
}
uint8_t img_get_awb_method() { return img_param_block()[PB_AWB_TABLE]; }

int img_calc_wb_ref(img_wb_gain_t* out)
{
    uint32_t rs = 0;
    uint32_t bs = 0;
    for (unsigned t : {41u, 42u, 53u, 54u}) {
        const uint32_t r = S().tile_r[t];
        const uint32_t g = S().tile_g[t];
        const uint32_t b = S().tile_b[t];
        if (!r || !g || !b)
            continue;
        rs += g * 1024 / r;
        bs += g * 1024 / b;
    }
    *out = {uint16_t(rs / 4), 1024, uint16_t(bs / 4)};
    return 0;
}

int img_get_ev_limit(uint16_t* out)
{
    *out = img_get16(img_param_block(), PB_EV_LIMIT);
    return 0;
}

int img_set_ev_limit(uint16_t limit)
{
    img_put16(img_param_block(), PB_EV_LIMIT, limit);
    S().ev_limit_copy = limit;
    return 0;
}

int img_set_wb_ref(const uint8_t rec[10])
{
    std::memcpy(S().wb_ref, rec, sizeof S().wb_ref);
    return 0;
}

int img_get_wb_ref(uint8_t out[10])
{
    std::memcpy(out, S().wb_ref, sizeof S().wb_ref);
    return 0;
}

// The record lives in the colour block, where the stored calibration is applied at start-up: a
// copy of its own would leave the camera on uncalibrated white balance after every power-on.
int img_set_wb_cal(const uint8_t rec[24])
{
    std::copy_n(rec, CB_WB_CAL_BYTES, img_color_block().subspan<CB_WB_CAL, CB_WB_CAL_BYTES>().begin());
    return 0;
}

int img_get_wb_cal(uint8_t out[24])
{
    const auto rec = img_color_block().subspan<CB_WB_CAL, CB_WB_CAL_BYTES>();
    std::copy(rec.begin(), rec.end(), out);
    return 0;
}

// ---- The manual exposure lines and the 3A's exposure and white-balance hand-over ----

namespace {

// The EV line table the AE gave (its own data; the pipeline only reads it).
std::span<const uint16_t> g_ev_table;

// The video, still and current records, which the manual lines write alike.
std::array<ae_info_t*, 3> exposure_records() { return {&S().exp_video, &S().exp_still, &S().exp_cur}; }

} // namespace

int img_set_shutter_index(uint16_t index)
{
    img_ae_state_t& a = S().ae_state;
    const uint16_t cur = a.sht_index;
    const uint16_t idx = index > cur + 8 ? uint16_t(cur + 8) : index + 8 < cur ? uint16_t(cur - 8) : index;
    if (idx >= std::min<uint16_t>(a.sht_count, IMG_AE_SHT_LINES))
        return -1;
    a.sht_index = idx;
    const uint16_t v = a.sht[idx];
    for (ae_info_t* r : exposure_records())
        r->sht = v;
    slow_shutter_choice(v);
    write_shutter(0, v);
    img_statics().last_sht = v;
    return 0;
}

int img_set_agc_index(uint16_t index)
{
    img_ae_state_t& a = S().ae_state;
    if (index >= std::min<uint16_t>(a.agc_count, IMG_AE_AGC_LINES))
        return -1;
    a.agc_index = index;
    const img_ae_line_t line = a.agc[index];
    write_agc(line.agc);
    write_dgain(line.dgain);
    img_statics().last_agc = line.agc;
    img_statics().last_dgain = line.dgain;
    const img_wb_gain_t wb = S().wb_video;
    img_set_wb_gain(IMG_KIND_VIDEO, &wb);
    for (ae_info_t* r : exposure_records())
        r->agc = line.agc, r->dgain = line.dgain;
    return 0;
}

int img_set_dgain(uint16_t value)
{
    write_dgain(value);
    return 0;
}

int img_get_ae_state(img_ae_state_t* out)
{
    *out = S().ae_state;
    return 0;
}

int img_set_ev_table(std::span<const uint16_t> table)
{
    g_ev_table = table;
    return 0;
}

int img_get_ev_table_head(uint8_t out[20])
{
    std::memset(out, 0, 20);
    std::memcpy(out, g_ev_table.data(), std::min<size_t>(20, g_ev_table.size_bytes()));
    return 0;
}

int img_get_cur_ev(uint16_t* ev_out, uint32_t* value_out)
{
    const uint8_t k = S().cur_kind;
    const uint16_t ev = k < 6 ? uint16_t(S().kind_ev[k]) : S().cur_ev;
    *ev_out = ev;
    *value_out = ev < g_ev_table.size() ? ov2710_shutter_time(g_ev_table[ev]) : 0;
    return 0;
}

int img_apply_exposure_sync(uint8_t kind, const ae_info_t* rec)
{
    if (!S().ae_algo)
        return -1;
    const int mode = exposure_write_mode(kind, rec);
    const img_slowshutter_view_t ss = img_slowshutter_view();
    img_statics_t& st = img_statics();
    if (!ss.running || ss.count >= ss.apply_frame) {
        write_shutter(mode, rec->sht);
        st.last_sht = rec->sht;
    }
    if (!ss.running || ss.count > ss.apply_frame) {
        write_agc(rec->agc);
        write_dgain(rec->dgain);
        st.last_agc = rec->agc;
        st.last_dgain = rec->dgain;
    }
    write_iris(rec->iris);
    st.last_iris = rec->iris;
    store_record(kind, *rec);
    return 0;
}

int img_store_wb_gain(uint8_t kind, const img_wb_gain_t* gains)
{
    img_aaa_result_t& res = img_aaa_result();
    if (kind == IMG_KIND_STILL_PREVIEW || kind == IMG_KIND_STILL) {
        res.wb_still = *gains;
    } else {
        res.wb = *gains;
        res.wb_apply = 1;
    }
    return 0;
}

int img_wb_from_tiles(uint16_t tile)
{
    const uint8_t k = S().cur_kind;
    // The per-tile values are computed on the grid of the current kind.
    const img_aaa_tile_t video = S().ae_tile_video;
    if (k == IMG_KIND_STILL)
        S().ae_tile_video = S().ae_tile_still;
    const int r = img_calc_tile_rgb();
    S().ae_tile_video = video;
    if (r != 0)
        return -1;
    const unsigned rows = S().tile_counts[0], cols = S().tile_counts[1];
    uint64_t R = 0, G = 0, B = 0;
    auto add = [&](unsigned i) { R += S().tile_r[i], G += S().tile_g[i], B += S().tile_b[i]; };
    if (tile == IMG_WB_CENTRE) {
        const unsigned r0 = rows / 2 >= 1 ? rows / 2 - 1 : 0, c0 = cols / 2 >= 1 ? cols / 2 - 1 : 0;
        for (unsigned y = r0; y <= rows / 2 + 1 && y < rows; y++)
            for (unsigned x = c0; x <= cols / 2 + 1 && x < cols; x++)
                add(y * cols + x);
    } else if (tile < S().tile_count) {
        add(tile);
    } else {
        return -1;
    }
    // A channel without light keeps unity: no gain can be told from it.
    const img_wb_gain_t g{uint16_t(R ? std::min<uint64_t>(G * 1024 / R, 0xffff) : 1024), 1024,
                          uint16_t(B ? std::min<uint64_t>(G * 1024 / B, 0xffff) : 1024)};
    return img_set_wb_gain(k, &g);
}

int img_set_flicker_cfg(const uint8_t rec[8])
{
    const bool changed = rec[0] != S().flicker[0];
    std::memcpy(S().flicker, rec, sizeof S().flicker);
    if (changed)
        img_ae_reset();
    return 0;
}

int img_get_flicker_cfg(uint8_t out[8])
{
    std::memcpy(out, S().flicker, sizeof S().flicker);
    return 0;
}
