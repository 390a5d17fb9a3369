// Frame synchronisation: the video-input hook that starts each frame, the frame wait of the
// per-frame steps, the Digital Zoom task, and the slow shutter carried through its transition.
#include <algorithm>
#include <cstring>

#include "src/comsvc/printk.h"
#include "src/iav/iav.h"
#include "src/mw/image/img_stab.h"
#include "src/mw/image/img_still_seq.h"
#include "src/mw/image/img_api.h"
#include "src/mw/image/img_dzoom.h"
#include "src/mw/image/img_sync.h"
#include "src/peripheral/intc/irq_manager.h"
#include "src/peripheral/lens/lens.h"
#include "src/peripheral/sensor/ov2710.h"

namespace {

img_frame_sync_t g_sync;

struct slowshutter_state_t {
    uint8_t cur_rate, gain_div, sensor_id, len_change;
    uint16_t count, length_code, apply_frame, sht_diff;
};
struct slowshutter_req_t {
    uint8_t active, group, target, previous, factor, first, running, gain_pending, kept, settled;
    uint16_t gain_value;
    uint32_t start_frame;
};
slowshutter_state_t ss;
slowshutter_req_t req{.active = 0, .group = 0, .target = 0, .previous = 0, .factor = 1, .first = 0, .running = 0,
                      .gain_pending = 0, .kept = 0, .settled = 1, .gain_value = 0, .start_frame = 0};

constexpr uint32_t MW_REC_SLOWSHUTTER = 0xba00202eu;
constexpr uint32_t MW_REC_SLOWSHUTTER_RESET = 0xba00202du;
// The recorder hands both to every active pipeline; the pipe argument names none, the record
// travels as the parameter.
constexpr mw_arg_t REC_EVERY_PIPE = 0;

// The slow-shutter factor of a native rate and a wanted one; 0 for a pair without one, 0xff for
// a native rate without a table (the factor stays).
uint8_t factor_of(uint16_t native, uint8_t rate)
{
    struct Row {
        uint16_t native;
        uint8_t rate, factor;
    };
    static constexpr Row ROWS[] = {
        {60, 60, 1}, {60, 30, 2}, {60, 15, 4}, {60, 8, 8}, {60, 4, 16}, {30, 60, 1}, {30, 30, 1},
        {30, 15, 2}, {30, 8, 4},  {30, 4, 8},  {50, 50, 1}, {50, 25, 2}, {50, 12, 4}, {50, 6, 8},
        {50, 3, 16}, {25, 50, 1}, {25, 25, 1}, {25, 12, 2}, {25, 6, 4},  {25, 3, 8},
    };
    if (native != 60 && native != 30 && native != 50 && native != 25)
        return 0xff;
    for (const Row& r : ROWS)
        if (r.native == native && r.rate == rate)
            return r.factor;
    return 0;
}

// The shortest shutter index (the longest exposure) that still fits a frame at the rate: the
// sensor's thresholds for 60, 50, 30, 25 and 15 frames a second, an EV's worth of steps more
// for each halving below 15.
uint16_t longest_shutter(const ov2710_agc_config_t& cfg, uint8_t rate)
{
    const struct {
        uint8_t rate;
        uint16_t index;
    } FITS[] = {{60, cfg.idx_60hz}, {50, cfg.idx_50hz}, {30, cfg.idx_30hz}, {25, cfg.idx_25hz}, {15, cfg.idx_15hz}};
    for (const auto& f : FITS)
        if (rate >= f.rate)
            return f.index;
    int index = cfg.idx_15hz;
    for (unsigned r = 15; r > rate && index > int(cfg.steps_per_ev); r /= 2)
        index -= cfg.steps_per_ev;
    return uint16_t(index);
}

// The frame length changes at the apply frame: a shutter longer than the new frame allows is cut
// to the longest that fits, and the gain rises by what the cut took (the configuration's gain
// step width is the shutter steps a gain step makes up).
void compensate_exposure()
{
    ov2710_agc_config_t cfg{};
    ov2710_get_agc_config(&cfg);
    uint16_t w = 0;
    ov2710_get_shutter_index(&w);
    const uint16_t v = std::max(w, longest_shutter(cfg, req.target));
    ov2710_set_shutter_time(0, v);
    ss.sht_diff = uint16_t(v - w);
    ss.gain_div = uint8_t(cfg.field8 ? ss.sht_diff / cfg.field8 : 0);
    if (ss.gain_div == 0)
        return;
    uint16_t agc = 0;
    ov2710_get_agc_index(&agc);
    ov2710_set_agc_index(std::max(1, int(agc) - int(ss.gain_div)));
}

void tell_recorder()
{
    const uint8_t rec[2] = {req.active, req.factor};
    mw_recorder_cmd(MW_REC_SLOWSHUTTER, REC_EVERY_PIPE, reinterpret_cast<mw_arg_t>(rec));
}

} // namespace

img_frame_sync_t& img_sync() { return g_sync; }

void img_sync_reset()
{
    g_sync = img_frame_sync_t{};
    g_sync.eis_kind = 0xff;
    ss = slowshutter_state_t{};
    req = slowshutter_req_t{};
    req.factor = 1;
    req.settled = 1;
}

ID img_make_flag()
{
    const T_CFLG cflg{.flgatr = TA_WMUL | TA_CLR, .iflgptn = 0};
    const ER_ID id = acre_flg(&cflg);
    return id > 0 ? id : 0;
}

uint32_t img_ms_now()
{
    SYSTIM t{};
    get_tim(&t);
    return uint32_t(systim_to_ms(t));
}

void img_vin_hook(uintptr_t)
{
    g_sync.last_vin_ms = img_ms_now();
    if (g_sync.dzoom_flag > 0)
        iset_flg(g_sync.dzoom_flag, 1);
    irq_ack(IAV_VIN_LINE, img_vin_hook);
}

void img_frame_flag_set()
{
    if (g_sync.frame_flag > 0)
        set_flg(g_sync.frame_flag, 1);
}
void img_frame_flag_clear()
{
    if (g_sync.frame_flag > 0)
        clr_flg(g_sync.frame_flag, ~FLGPTN(1));
}

int img_wait_vdsp()
{
    const uint32_t now = img_ms_now();
    if (g_sync.last_wait_ms != 0 && now - g_sync.last_wait_ms < 5) {
        g_sync.last_wait_ms = now;
        printk("**** skip one VDSP ***** time:%d", int(now));
        return 0;
    }
    loc_cpu();
    const bool stale = g_sync.last_vdsp_ms > g_sync.last_vin_ms + 8;
    if (stale && g_sync.frame_flag > 0)
        clr_flg(g_sync.frame_flag, ~FLGPTN(1));
    unl_cpu();
    FLGPTN p = 0;
    if (g_sync.frame_flag > 0)
        wai_flg(g_sync.frame_flag, 1, TWF_ORW, &p);
    g_sync.last_wait_ms = img_ms_now();
    return 1;
}

void img_dzoom_task(VP_INT)
{
    g_sync.dzoom_running = 1;
    while (g_sync.dzoom_running) {
        FLGPTN p = 0;
        if (wai_flg(g_sync.dzoom_flag, 1, TWF_ORW, &p) != E_OK)
            continue;
        img_frame_flag_set();
        if (img_eis_get_status() != 0 && g_sync.eis_flag > 0)
            set_flg(g_sync.eis_flag, 1);
        img_dzoom_frame_step();
        img_3a_recovery();
        img_preflash_step();
    }
    ext_tsk();
}

int img_set_slowshutter(uint8_t group, uint8_t rate)
{
    ov2710_mode_status_t st{};
    ov2710_get_mode_status(&st);
    if (st.mode == 8 || st.mode == 9 || st.mode == 18)
        return -1;
    if (rate == ss.cur_rate)
        return 1;
    if (img_dzoom_status().running) {
        printk("Not allow slowshutter in dzoom changing");
        return 1;
    }
    printk("----- Enering img_set_slowshutter T:%d FR:%d to %d-----", int(img_ms_now()), ss.cur_rate, rate);
    if (req.running) {
        req.kept = rate;
        printk("----- Keep slowshuttter next frame = %d -----", req.kept);
        printk("----- Leaving img_set_slowshutter TIME:%d -----", int(img_ms_now()));
        return 1;
    }
    uint8_t factor = factor_of(st.native_fps, rate);
    if (factor == 0) {
        printk("Not support the frame rate");
        return -1;
    }
    if (factor == 0xff)
        factor = req.factor;
    ss.cur_rate = rate;
    req.target = rate;
    req.group = group;
    req.running = 1;
    req.first = 1;
    req.active = 1;
    req.settled = 0;
    req.factor = factor;
    uint16_t line = 0;
    uint16_t frame_len = 0;
    const uint16_t cur_len = st.half6;
    if (ov2710_calc_slowshutter(group, rate, &line, &frame_len) != 0 || ss.sensor_id == 0x1c)
        frame_len = cur_len;
    if (frame_len != cur_len) {
        ss.len_change = 1;
        ss.length_code = req.target < req.previous ? 4 : 5;
    } else {
        ss.len_change = 0;
        const uint8_t id = ss.sensor_id;
        ss.length_code = (id == 0x12 || id == 0x17 || id == 0x1b || id == 0x1c || id == 0x20) ? 2 : 3;
    }
    printk("----- Leaving img_set_slowshutter TIME:%d -----", int(img_ms_now()));
    return 0;
}

int img_slowshutter_step()
{
    if (req.running) {
        ss.count++;
    } else {
        ss.count = 0;
        if (req.kept) {
            const uint8_t k = req.kept;
            req.kept = 0;
            img_set_slowshutter(req.group, k);
        }
        return 0;
    }
    if (req.first) {
        req.first = 0;
        req.start_frame = img_state().frame_counter;
        ss.count = 1;
    }
    if (ss.count == 1) {
        tell_recorder();
        // Chosen once: after the apply frame the rate is the previous one, and a choice made
        // then would move the apply frame the exposure follows (and program the rate twice).
        if (ss.sensor_id == 11)
            ss.apply_frame = 3;
        else if (ss.len_change)
            ss.apply_frame = req.target < req.previous ? 3 : 4;
        else
            ss.apply_frame = ss.sensor_id == 0x11 ? 4 : 2;
    }
    if (ss.count == ss.apply_frame) {
        ov2710_set_slowshutter(req.group, req.target);
        if (ss.len_change)
            compensate_exposure();
        req.previous = req.target;
        if (req.gain_pending) {
            ov2710_set_gain_value(req.gain_value);
            req.gain_pending = 0;
        }
    }
    if (ss.count >= 6) {
        req.settled = 1;
        req.running = 0;
        req.start_frame = 0;
    }
    return 0;
}

int img_init_slowshutter(uint8_t)
{
    ov2710_vin_cfg_t vin{};
    ov2710_get_vin_config(&vin);
    ss.sensor_id = vin.defaults[1];
    printk("----- Enering img_init_slowshutter  TIME:%d -----", int(img_ms_now()));
    ov2710_mode_status_t st{};
    ov2710_get_mode_status(&st);
    req.active = 0;
    req.settled = 1;
    req.running = 0;
    ss.cur_rate = req.target = req.previous = uint8_t(st.native_fps);
    req.factor = 1;
    const uint8_t rec[2] = {1, 1};
    mw_recorder_cmd(MW_REC_SLOWSHUTTER, REC_EVERY_PIPE, reinterpret_cast<mw_arg_t>(rec));
    mw_recorder_cmd(MW_REC_SLOWSHUTTER_RESET, 0, 0);
    printk("----- Leaving img_init_slow_shutter TIME:%d -----", int(img_ms_now()));
    return 0;
}

int img_get_slowshutter_status(uint8_t out[7])
{
    out[0] = req.target;
    out[1] = req.running;
    out[2] = req.settled;
    std::memcpy(out + 3, &ss.count, 2);
    out[5] = uint8_t(ss.length_code);
    out[6] = 0;
    return 0;
}

img_slowshutter_view_t img_slowshutter_view()
{
    return {req.running, req.settled, req.factor, req.target, req.kept, ss.count, ss.apply_frame};
}
