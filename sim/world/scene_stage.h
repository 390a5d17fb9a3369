// What stands in front of the lens as the world's words set it: the road, the test chart or the
// video file the camera was started with, and the light on it. The light is the scene's own
// (the road's follows the day) until a light word takes it over:
//   light lux L              L lux from now on (100000 lux = the road's full daylight)
//   light ramp L1 L2 SECONDS from L1 to L2 lux, linearly, over SECONDS from now, then L2
//   light source NAME        the illuminant's colour: D65, A, F or shade
//   light scene              the scene's own light again (a flicker stays)
//   light flicker 50|60 [D]  the light hangs on 50 or 60 Hz mains: it ripples at 100 or 120 Hz
//                            with depth D (0 < D <= 1, default 1: a bare lamp, whose light
//                            follows the square of the current), each sensor row taking the
//                            ripple over its own exposure window (sim/dsp/dsp_flicker.h)
//   light flicker off        a steady light again
// A level, a colour and a flicker set this way hold over a change of scene.
//
// The probe: one line a frame with what the frame was taken under and developed with, written
// by the DSP model (the probe_record below) while a probe file is open.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sim/world/scene.h"

namespace sim {

inline constexpr double FULL_DAYLIGHT_LUX = 100000;

// The mains a light may hang on and how deep its ripple may go.
inline constexpr double FLICKER_DEPTH_DEFAULT = 1.0;
struct light_flicker {
    int mains_hz = 0; // 50 or 60
    double depth = FLICKER_DEPTH_DEFAULT;
};
// True for a flicker a word may ask for: 50 or 60 Hz mains, 0 < depth <= 1.
bool light_flicker_valid(const light_flicker& f);

// The illuminants a light word names, by the white-balance preset gains (Q10, green 1024) that
// bring a grey card under them back to grey.
struct light_source {
    std::string_view name;
    unsigned r_gain, b_gain;
};
inline constexpr std::array<light_source, 4> LIGHT_SOURCES = {{
    {"D65", 1750, 1400},
    {"A", 1000, 2175},
    {"F", 1250, 1825},
    {"shade", 1825, 1250},
}};
const light_source* light_source_named(std::string_view name);

// The test chart: CHART_COLS x CHART_ROWS flat patches filling the picture, row by row; patch k
// covers columns [c w / CHART_COLS, (c + 1) w / CHART_COLS) and rows likewise (c = k % CHART_COLS,
// r = k / CHART_COLS), so a 12 x 8 grid of tiles over the whole picture puts 2 x 2 tiles on every
// patch. Values are linear reflectances (255 = a perfect white): colours of the usual colour
// checker, then a grey row with the 18 % grey card.
struct chart_patch {
    std::string_view name;
    uint8_t r, g, b;
};
inline constexpr int CHART_COLS = 6, CHART_ROWS = 4;
inline constexpr int CHART_GREY_CARD = 21;
inline constexpr std::array<chart_patch, CHART_COLS * CHART_ROWS> CHART_PATCHES = {{
    {"dark skin", 44, 22, 15},     {"light skin", 138, 78, 57},   {"blue sky", 31, 50, 86},
    {"foliage", 24, 38, 14},       {"blue flower", 60, 55, 112},  {"bluish green", 35, 130, 103},
    {"orange", 171, 53, 6},        {"purplish blue", 20, 27, 97}, {"moderate red", 136, 26, 32},
    {"purple", 29, 12, 38},        {"yellow green", 86, 128, 13}, {"orange yellow", 190, 93, 7},
    {"blue", 10, 12, 78},          {"green", 16, 76, 17},         {"red", 109, 9, 12},
    {"yellow", 204, 146, 3},       {"magenta", 127, 24, 77},      {"cyan", 1, 60, 91},
    {"white", 229, 229, 226},      {"neutral 8", 147, 147, 147},  {"neutral 6.5", 90, 90, 90},
    {"grey card", 46, 46, 46},     {"neutral 3.5", 23, 23, 23},   {"black", 9, 9, 9},
}};
static_assert(CHART_PATCHES[CHART_GREY_CARD].name == "grey card");

struct chart_rect {
    int x0, y0, x1, y1; // [x0, x1) x [y0, y1)
};
chart_rect chart_patch_rect(int k, int w, int h);

// The chart, lit by full daylight.
std::unique_ptr<scene> scene_chart();

// What a frame was taken under and developed with (the DSP model fills it).
struct probe_record {
    uint64_t frame = 0;
    sim_time time = 0;
    double lux = 0;          // the light's level in lux
    scene_light light;       // level (1.0 = full daylight) and colour
    double exposure = 0;     // shutter x analog gain against the reference (dsp_exposure.h)
    double r = 1, g = 1, b = 1; // white-balance gains with the digital gain folded in
    double pedestal = 0;     // the sensor's black pedestal (14-bit units)
    std::array<int, 4> offsets{}; // the video input's four offsets (signed)
    uint32_t saturated = 0;  // statistics sums of the frame that stopped at 0xffff
    std::array<uint32_t, 4> window{}; // the video input's window: first and last column and row
    // With the chart in front of the lens: each patch's mean of the linear R, G, B the statistics
    // sum (14-bit, after the offsets, white balance and digital gain); empty otherwise.
    std::vector<std::array<double, 3>> patches;
};
// The probe file's heading line and one frame's line (no newline).
std::string probe_heading();
std::string probe_line(const probe_record& r);

// The built-in scenes a word names ("chart", "road"), as `scene` in a script and `--scene` take them.
inline bool scene_word(std::string_view word) { return word == "chart" || word == "road"; }

// The most defective sites a sensor is given.
inline constexpr uint32_t SENSOR_DEFECTS_MAX = 1000000;

// The camera shaking on its mount: it turns to and fro about both axes by up to `deg` degrees,
// `hz` times a second (a sine across and a cosine up and down, so the picture goes round a small
// circle). The fixed lens takes LENS_FIELD_DEG across the widest field the sensor reads; a turn
// of a degrees moves the picture by tan(a) / (2 tan(LENS_FIELD_DEG / 2)) of that field's width.
inline constexpr double LENS_FIELD_DEG = 90;
inline constexpr double SHAKE_DEG_MAX = 10, SHAKE_HZ_MAX = 100;
struct camera_shake {
    double deg = 0, hz = 0;
    bool on() const { return deg > 0 && hz > 0; }
};
// True for a shake a word may ask for (0 0 stops it).
bool camera_shake_valid(const camera_shake& s);
// The turn at t seconds after the shake began, in degrees (x across, y down).
struct shake_turn {
    double x = 0, y = 0;
};
shake_turn camera_shake_turn(const camera_shake& s, double seconds);
// A turn as a move of the picture in shares of the widest field's width and height (h_over_w:
// that field's height over its width): the picture content moves the other way.
shake_turn camera_shake_share(const shake_turn& turn, double h_over_w);

class scene_stage final : public scene {
public:
    explicit scene_stage(std::unique_ptr<scene> first = nullptr); // null: the road
    ~scene_stage() override;

    // What is in front of the lens: a scene, or the one a word names ("chart", "road").
    void show(std::unique_ptr<scene> s);
    bool show_word(std::string_view word);
    bool chart_shown() const { return chart_ && !decoder_shown() && !cover_; }

    // The light (now: the simulated time the word takes effect).
    void set_lux(double lux);
    void ramp_lux(double from, double to, sim_time now, sim_time duration);
    void set_source(const light_source& s);
    void own_light();
    // A flicker (light_flicker_valid) or none (nullopt: a steady light).
    void set_flicker(std::optional<light_flicker> f);
    std::optional<light_flicker> flicker() const { return flicker_; }
    // The sensor behind the lens: its defective sites (a count, half hot and half dead, placed by
    // the seed; 0 for none), stamped on every raw capture.
    struct defects {
        uint32_t count = 0, seed = 0;
    };
    void set_sensor_defects(defects d);
    defects sensor_defects() const { return defects_; }
    // The lens: the share of the light it loses toward the picture's corners (0 to 0.9; nullopt
    // until a word says, the machine's own lens then), and a diffuser over it (on: the sensor sees
    // a flat, evenly lit field instead of the scene). Both kept over the run's stages.
    // A lens that loses more than nine tenths of the light at its corners is a broken one.
    static constexpr double LENS_SHADING_MAX = 0.9;
    void set_lens_shading(double k);
    std::optional<double> lens_shading() const { return shading_; }
    void set_lens_cover(bool on);
    bool lens_covered() const { return cover_; }
    // The camera's shake (camera_shake_valid; 0 0 stops it), beginning at now.
    void set_shake(camera_shake s, sim_time now);
    camera_shake shake() const { return shake_; }
    // The camera's turn at the simulated time t (nothing while it does not shake).
    shake_turn shake_at(sim_time t) const;
    // How fast the camera turns at t, in degrees a second about each axis (what a gyro on it reads).
    shake_turn turn_rate_at(sim_time t) const;
    // A gyro fitted to the camera's board (world word `gyro fit`): kept over the run's stages as the
    // scene is, for each stage's board to wire.
    void fit_gyro();
    bool gyro_fitted() const { return gyro_; }
    double lux(sim_time t) const { return light(t).level * FULL_DAYLIGHT_LUX; }

    // The probe file: a new one replaces the last (false with a message when it cannot be made);
    // append: carried on from an earlier stage of the run, without a new heading.
    bool probe_open(const std::string& path, std::string& error, bool append = false);
    void probe_close();
    bool probing() const { return probe_ != nullptr; }
    void probe_write(const probe_record& r);

    // The stage's state as text (scene, light, probe file) and back: what a later stage of the
    // same run (the firmware the bootloader starts, a power-on after a reset) takes over. Called
    // with the new state after every change.
    std::string state() const;
    void restore(const std::string& text);
    void set_on_change(std::function<void(const std::string&)> f) { on_change_ = std::move(f); }
    // Called before the scene shown is replaced or unplugged, so that whoever renders it on
    // another thread finishes first.
    void set_before_change(std::function<void()> f) { before_change_ = std::move(f); }
    // The simulated time this stage's clock started at within the run: a ramp's times are the
    // run's, so one begun by an earlier stage goes on where it was.
    void set_time_base(sim_time t) { base_ = t; }

    // The video decoder's input: a video file (null: nothing plugged). While the board takes its
    // picture from the decoder rather than the sensor (decoder_selected), the stage shows the
    // file instead of the lens's scene, as it comes: its own light, no chart.
    void plug_decoder(std::unique_ptr<scene> s);
    bool decoder_plugged() const { return decoder_ != nullptr; }
    void set_decoder_selected(std::function<bool()> f)
    {
        before_change();
        decoder_selected_ = std::move(f);
    }
    bool decoder_shown() const { return decoder_ && decoder_selected_ && decoder_selected_(); }

    scene_light light(sim_time t) const override;
    void render(sim_time t, int w, int h, std::span<uint8_t> rgb) override { cur().render(t, w, h, rgb); }
    bool banded() const override { return cur().banded(); }
    bool coarse_bands() const override { return cur().coarse_bands(); }
    void prepare(int w, int h) override { cur().prepare(w, h); }
    bool still() const override { return cur().still(); }
    int fixed_rows(int w, int h) const override { return cur().fixed_rows(w, h); }
    // A number of its own for every scene a stage shows (never the same on two stages): a still
    // picture painted under another number is not the one in front of the lens.
    uint64_t generation() const { return generation_ * 2 + (decoder_shown() ? 1 : 0); }
    void render_rows(sim_time t, int w, int h, int y0, int y1, std::span<uint8_t> rgb) override
    {
        cur().render_rows(t, w, h, y0, y1, rgb);
    }

private:
    scene& cur() const { return decoder_shown() ? *decoder_ : cover_ ? *flat_ : *s_; }
    std::unique_ptr<scene> s_;
    std::unique_ptr<scene> flat_; // what the sensor sees through the diffuser
    std::unique_ptr<scene> decoder_;
    std::function<bool()> decoder_selected_;
    uint64_t generation_ = 0;
    bool chart_ = false;
    std::string word_; // the word that chose the scene ("" for one given otherwise)
    sim_time base_ = 0;
    struct ramp {
        double from, to;
        sim_time start, duration;
    };
    std::optional<ramp> level_;          // lux over time (a fixed level is a ramp of length 0)
    std::optional<light_source> source_; // the illuminant's colour
    std::optional<light_flicker> flicker_; // the mains the light hangs on
    defects defects_;
    std::optional<double> shading_;
    bool cover_ = false;
    camera_shake shake_;
    sim_time shake_start_ = 0; // the run's time the shake began
    bool gyro_ = false;
    std::FILE* probe_ = nullptr;
    std::string probe_path_;
    std::function<void(const std::string&)> on_change_;
    std::function<void()> before_change_;
    void before_change()
    {
        if (before_change_)
            before_change_();
    }
    void changed();
};

// The stage of the machine that runs (the launcher names it; null when there is none).
void scene_stage_set_current(scene_stage* s);
scene_stage* scene_stage_current();

} // namespace sim
