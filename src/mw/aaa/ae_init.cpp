// AE initialisation: the sensor's capabilities, the mains frequency of the anti-flicker programs,
// the program rebuild when anything they depend on changed, a valid EV index for the current
// exposure, and the targets and limits. Also the AE's records and the tuning side's accessors.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>

#include "src/comsvc/printk.h"
#include "src/mw/aaa/aaa_scales.h"
#include "src/mw/aaa/ae.h"
#include "src/mw/aaa/ae_state.h"
#include "src/peripheral/lens/lens.h"
#include "src/peripheral/sensor/ov2710.h"

namespace {

ae_config_t g_cfg;
ae_status_t g_status;
ae_params_t g_params;
ae_face_result_t g_faces;
ae_state_t g_st;
ae_sensor_t g_sensor;
bool g_override_set = false;
ae_sensor_t g_override;

// Fine digital gain of a sensor model: the gain that makes up for the line-quantised shutter of
// the shortest times. The tables follow a shutter that starts exactly on `lines` lines at `start`
// and loses a line whenever the wanted time falls below the next whole line.
struct fine_t {
    uint16_t start, len;
    std::array<uint32_t, 576> table;
};
fine_t make_fine(uint16_t start, uint16_t len, double lines, std::array<uint32_t, 6> head)
{
    fine_t f{start, len, {}};
    for (unsigned i = 0; i < len && i < f.table.size(); i++) {
        const double wanted = lines * std::exp2(-double(i) / 128);
        const double got = std::max(std::floor(wanted + 1e-9), 1.0);
        f.table[i] = i < head.size() ? head[i] : uint32_t(std::lround(1024.0 * wanted / got));
    }
    return f;
}
const fine_t& fine_for(uint8_t model)
{
    static const fine_t none{0, 0, {}};
    static const fine_t m4 = make_fine(1600, 448, 46, {1024, 1041, 1036, 1030, 1025, 1041});
    static const fine_t m13 = make_fine(800, 224, 46, {1024, 1040, 1032, 1024, 1024, 1042});
    static const fine_t m17 = make_fine(1600, 576, 29, {1024, 1047, 1045, 1043, 1041, 1039});
    static const fine_t m23 = make_fine(1600, 448, 46, {1024, 1040, 1035, 1029, 1024, 1046});
    static const fine_t m27 = make_fine(1600, 448, 25, {1024, 1061, 1055, 1050, 1044, 1038});
    static const fine_t m28 = make_fine(1728, 320, 34, {1024, 1050, 1044, 1038, 1033, 1027});
    switch (model) {
    case 4:
    case 7:
        return m4;
    case 13:
        return m13;
    case 17:
        return m17;
    case 23:
        return m23;
    case 27:
        return m27;
    case 28:
        return m28;
    default:
        return none;
    }
}

ae_sensor_t read_drivers()
{
    ae_sensor_t s{};
    ov2710_mode_status_t ms{};
    ov2710_get_mode_status(&ms);
    s.fps = ms.native_fps & 0xff;
    ov2710_vin_cfg_t vin{};
    ov2710_get_vin_config(&vin);
    s.model = vin.defaults[1];
    ov2710_agc_config_t ac{};
    ov2710_get_agc_config(&ac);
    s.shutter_count = ac.shutter_steps;
    s.sht_per_ev = ac.steps_per_ev;
    s.t240 = ac.idx_120hz, s.t200 = ac.idx_100hz, s.t120 = ac.idx_60hz, s.t100 = ac.idx_50hz;
    s.t60 = ac.idx_30hz, s.t50 = ac.idx_25hz, s.t30 = ac.idx_15hz, s.t4 = ac.idx_half_second;
    s.agc_cfg0 = ac.shutter_steps, s.agc_cfg1 = ac.steps_per_ev;
    ov2710_gain_range_t gr{};
    ov2710_get_status(&gr);
    s.agc_per_ev = gr.steps_per_octave;
    s.agc_max = gr.index_max;
    s.agc_min = std::max<uint16_t>(gr.index_min, 1); // index 0 is refused by the sensor
    lens_info_t li{};
    lens_get_info(&li);
    s.iris_kind = li.iris_range ? 1 : 0;
    s.iris_second = 0;
    s.iris_mode = 0;
    s.iris_per_ev = li.iris_double;
    return s;
}

uint16_t ev_shift(uint16_t ev, int by) { return uint16_t(std::clamp(int(ev) + by, 0, 0xffff)); }

} // namespace

ae_config_t& ae_cfg() { return g_cfg; }
ae_status_t& ae_status() { return g_status; }
ae_params_t& ae_params() { return g_params; }
ae_face_result_t& ae_face_result() { return g_faces; }
ae_state_t& ae_st() { return g_st; }

ae_sensor_t ae_sensor() { return g_override_set ? g_override : read_drivers(); }
void ae_sensor_override(const ae_sensor_t* rec)
{
    g_override_set = rec != nullptr;
    if (rec)
        g_override = *rec;
}
const ae_sensor_t& ae_sensor_cached() { return g_sensor; }
void ae_sensor_cache(const ae_sensor_t& s) { g_sensor = s; }

void ae_params_sync()
{
    const img_state_t& s = img_state();
    g_params.scene = s.ae_cfg.ctrl[0];
    g_params.flicker_setting = s.ae_cfg.ctrl[1] <= 2 ? s.ae_cfg.ctrl[1] : 2;
    g_params.metering = s.ae_cfg.ctrl[2] & 3;
    g_params.slow_rate = s.ae_cfg.slowshutter_fps;
    g_params.slow_enable = s.ae_cfg.slowshutter_fps ? 1 : 0;
    g_params.ev_bias = int16_t(s.tuning16);
    // The bracketing of a burst: the option record's count of shots, then one bias a shot. A
    // single shot without a bias is no bracketing, so the plain still exposure (with its flash)
    // stays in charge.
    const uint8_t count = std::min<uint8_t>(s.rec_opt[0], std::size(g_params.bracket_offset));
    std::memcpy(g_params.bracket_offset, &s.rec_opt[1], sizeof g_params.bracket_offset);
    g_params.bracket_count = count;
    g_params.bracket_enable = count > 1 || (count == 1 && g_params.bracket_offset[0] != 0) ? 1 : 0;
}

void ae_init()
{
    const ae_sensor_t sn = ae_sensor();
    const unsigned fps = sn.fps;
    // A sensor that has not reported its scales yet has no programs to build either.
    const bool scales = sn.sht_per_ev && sn.agc_per_ev && sn.agc_max && sn.shutter_count;
    if ((fps != 25 && fps != 30 && fps != 50 && fps != 60 && fps != 120 && fps != 240) || !scales) {
        printk("------------------- ae algorithm initial error !! -------------------");
        return;
    }
    ae_sensor_cache(sn);
    ae_params_sync();
    ae_config_t& cfg = g_cfg;
    ae_params_t& prm = g_params;
    g_status.fps = uint8_t(fps);
    const uint8_t s = prm.flicker_setting;
    if (s == 0 && cfg.flicker_state == 11)
        g_status.mains = fps == 25 || fps == 50 ? 2 : 1;

    const img_ae_table_cfg_t& tc = img_state().ae_cfg;
    uint16_t gains[8];
    for (unsigned k = 0; k < 4; k++)
        gains[k] = tc.max_agc_db[k], gains[4 + k] = tc.max_dgain_db[k];
    const uint8_t sensor_mode = img_state().sensor_mode;
    const bool same = s == cfg.last_flicker && fps == cfg.last_fps && sensor_mode == cfg.last_sensor_mode &&
                      g_status.mains == cfg.last_mains && std::equal(gains, gains + 8, cfg.max_gain_copy);
    if (!same || prm.force_rebuild || cfg.flicker_state == 1 || cfg.start_mode == 1) {
        prm.force_rebuild = 0;
        cfg.last_flicker = s;
        cfg.last_fps = uint8_t(fps);
        cfg.last_sensor_mode = sensor_mode;
        cfg.last_scene = prm.scene;
        std::copy(gains, gains + 8, cfg.max_gain_copy);
        const uint8_t old_mains = g_status.mains;
        unsigned code = fps;
        if (s == 0 && old_mains == 0) {
            g_status.mains = fps == 25 || fps == 50 ? 2 : 1;
            printk(g_status.mains == 2 ? "\n----------- Flicker rate : 50Hz.-----------"
                                       : "\n----------- Flicker rate : 60Hz.-----------");
        } else if (s == 1 || (s == 0 && old_mains == 1)) {
            g_status.mains = 1;
            code = fps == 50 ? 60 : fps == 25 ? 30 : fps;
            printk("\n-----------Flicker rate : 60Hz.-----------");
        } else {
            g_status.mains = 2;
            code = fps == 60 ? 100 : fps == 30 ? 50 : fps;
            printk("\n-----------Flicker rate : 50Hz.-----------");
        }
        prm.flicker = g_status.mains;
        printk("-------------Frame rate : %3d.------------\n", int(code));

        const fine_t& fine = fine_for(sn.model);
        g_st.fine_start = fine.start;
        g_st.fine_len = fine.len;
        g_st.fine_table = fine.len ? fine.table.data() : nullptr;
        const bool known = sn.model == 4 || sn.model == 6 || sn.model == 7 || sn.model == 13 || sn.model == 14 ||
                           sn.model == 17 || sn.model == 23 || sn.model == 27 || sn.model == 28;
        if (!known)
            printk("----- Use deafult AE parameters ----");
        const int32_t old_anchor = ae_layout().anchor;
        ae_gain_limits_t lim{};
        for (unsigned k = 0; k < 4; k++)
            lim.agc_db[k] = tc.max_agc_db[k], lim.dgain_db[k] = tc.max_dgain_db[k];
        ae_build_gain_extension(uint16_t(code), lim);

        // Keep the picture's brightness across a change of mains frequency: the programs' times
        // move from one flicker period to the other, and the index moves with them.
        ae_info_t& video = img_state().exp_video;
        const bool mains_changed = (cfg.last_mains == 2 && g_status.mains == 1) || (cfg.last_mains == 1 && g_status.mains == 2);
        if (mains_changed)
            video.ev = ev_shift(video.ev, old_anchor - ae_layout().anchor);

        g_st.cur_prog = 0;
        video.ev = std::max(video.ev, ae_layout().floor_native);
        ae_exposure_from_ev(1, video.ev, &video);
        cfg.last_mains = g_status.mains;
        cfg.reset_frames = 6;
    }
    if (prm.mode != cfg.last_mode) {
        cfg.last_mode = prm.mode;
        cfg.reset_frames = 6;
    }
    g_st.flash_threshold = 176;
    g_st.target_scale = prm.scene == 5 ? 384 : prm.scene == 6 ? 2048 : 1024;
    // The board's limits: the whole shutter range down to 1/4 s (1/8 s with long exposures) and
    // every AGC index the sensor takes.
    g_st.sht_min_normal = sn.t4;
    g_st.sht_min_long = uint16_t(sn.t4 > sn.sht_per_ev ? sn.t4 - sn.sht_per_ev : 0);
    g_st.sht_max = uint16_t(sn.shutter_count ? sn.shutter_count - 1 : 0);
    g_st.agc_min_normal = g_st.agc_min_long = sn.agc_min;
    g_st.agc_max = sn.agc_max;
    g_st.iris_limits[0] = g_st.iris_limits[1] = g_st.iris_limits[2] = 0;
    g_st.sht_min_cur = g_st.sht_min_normal;
    g_st.agc_min_cur = g_st.agc_min_normal;
    g_st.pending_change = 1;
}

void ae_set_test_mode(uint8_t mode, uint16_t value)
{
    g_st.test_mode = mode;
    g_st.test_value = value;
}
void ae_set_dark_threshold(int16_t value) { g_cfg.dark_threshold = value; }
void ae_get_test_value(uint16_t* value, uint16_t* threshold)
{
    *value = g_st.test_value;
    *threshold = g_params.bright_threshold;
}
void ae_dark_limit_access(int set, uint8_t* flag)
{
    if (set == 0)
        *flag = g_cfg.dark_limit_disable;
    else
        g_cfg.dark_limit_disable = *flag != 0;
}
uint8_t ae_toggle_log() { return g_st.log = g_st.log ? 0 : 1; }
uint8_t ae_log_enabled() { return g_st.log; }

void ae_reset_state()
{
    g_cfg = {}, g_status = {}, g_params = {}, g_faces = {}, g_st = {}, g_sensor = {};
    g_st.target_scale = 1024;
    g_st.flash_threshold = 176;
    g_st.last_build_fps = 0xffff;
    ae_programs_reset();
}
