/*
 * Keeps what the simulated sensor looks at: the current scene, the light that overrides its own,
 * and the shake, lens, gyro and sensor settings laid over it. Setters change one thing and end in
 * changed(), which hands a callback the whole setup as text from state(); restore() reads such
 * text back line by line. On each query light() starts from the scene's light and layers source,
 * level and flicker over it. Start times are stored on the run's clock, stage time plus base_, so
 * queries add base_ before comparing. The probe log, when open, takes one line a record on that
 * same clock.
 */
#include "sim/world/scene_stage.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace sim {
namespace {

// Keeps no state and ignores the time, so a band can be painted in any order without prepare().
class chart_scene final : public scene {
public:
    scene_light light(sim_time) const override
    {
        // Takes the first entry of LIGHT_SOURCES, so reordering that table changes the chart's own
        // light.
        return scene_light_for_gains(1.0, LIGHT_SOURCES[0].r_gain, LIGHT_SOURCES[0].b_gain);
    }
    void render(sim_time t, int w, int h, std::span<uint8_t> rgb) override { render_rows(t, w, h, 0, h, rgb); }
    bool banded() const override { return true; }
    bool still() const override { return true; }
    void render_rows(sim_time, int w, int h, int y0, int y1, std::span<uint8_t> rgb) override
    {
        // A buffer too small for the full picture is left untouched, even if the band asked for
        // would fit.
        if (w <= 0 || h <= 0 || rgb.size() < size_t(w) * size_t(h) * 3)
            return;
        for (int y = std::max(y0, 0); y < std::min(y1, h); ++y) {
            const int row = std::min(CHART_ROWS - 1, y * CHART_ROWS / h);
            uint8_t* p = rgb.data() + size_t(y) * size_t(w) * 3;
            for (int c = 0; c < CHART_COLS; ++c) {
                // Only the patch's columns are used; the row comes from y. Neighbouring patches
                // share an edge, so the spans cover the full width with no gap.
                const chart_rect r = chart_patch_rect(row * CHART_COLS + c, w, h);
                const chart_patch& k = CHART_PATCHES[size_t(row * CHART_COLS + c)];
                for (int x = r.x0; x < r.x1; ++x)
                    p[3 * x] = k.r, p[3 * x + 1] = k.g, p[3 * x + 2] = k.b;
            }
        }
    }
};

// Borrowed, not owned: setting it neither keeps a stage alive nor deletes the one before.
scene_stage* g_current = nullptr;

// Numbers every scene a stage shows, across all stages, so no two scenes ever share one.
uint64_t next_generation()
{
    // Atomic, so stages on different threads still draw different numbers. Counting starts at 1,
    // which leaves 0 free.
    static std::atomic<uint64_t> count{0};
    return ++count;
}

// What the sensor sees through a diffuser over the lens: the same reflectance everywhere, lit by
// whatever lights the scene (the lens's own falloff then is all that varies across the picture).
class flat_field final : public scene {
public:
    static constexpr uint8_t LEVEL = 200;
    void render(sim_time, int w, int h, std::span<uint8_t> rgb) override { paint(w, 0, h, rgb); }
    scene_light light(sim_time) const override { return {}; }
    bool banded() const override { return true; }
    bool still() const override { return true; }
    int fixed_rows(int, int h) const override { return h; }
    void render_rows(sim_time, int w, int, int y0, int y1, std::span<uint8_t> rgb) override { paint(w, y0, y1, rgb); }

private:
    static void paint(int w, int y0, int y1, std::span<uint8_t> rgb)
    {
        // The end is cut to the buffer, so a short buffer is filled as far as it goes, where the
        // chart would paint nothing. An empty band, or one starting past the end, writes nothing.
        const size_t from = size_t(y0) * size_t(w) * 3, to = std::min(rgb.size(), size_t(y1) * size_t(w) * 3);
        if (from < to)
            std::fill(rgb.begin() + std::ptrdiff_t(from), rgb.begin() + std::ptrdiff_t(to), LEVEL);
    }
};

} // namespace

// Exact, case-sensitive match. The result points into the table, so the caller must not free it;
// an unknown name gives null.
const light_source* light_source_named(std::string_view name)
{
    for (const light_source& s : LIGHT_SOURCES)
        if (s.name == name)
            return &s;
    return nullptr;
}

// Patches count along the rows from the top left, and x1 and y1 are exclusive. Multiplying before
// dividing spreads the remainder and makes one patch's end the next one's start: six columns over
// 100 pixels would have edges 0, 16, 33, 50, 66, 83, 100.
chart_rect chart_patch_rect(int k, int w, int h)
{
    const int c = k % CHART_COLS, r = k / CHART_COLS;
    return {c * w / CHART_COLS, r * h / CHART_ROWS, (c + 1) * w / CHART_COLS, (r + 1) * h / CHART_ROWS};
}

std::unique_ptr<scene> scene_chart() { return std::make_unique<chart_scene>(); }

// Must name the columns in the order probe_line() prints them: 21 fixed ones, then three a patch.
// Spaces in patch names become underscores so that a line still splits on blanks.
std::string probe_heading()
{
    std::string s = "# frame time_s lux level light_r light_g light_b exposure gain_r gain_g gain_b pedestal "
                    "offset0 offset1 offset2 offset3 saturated win_x0 win_y0 win_x1 win_y1";
    for (const chart_patch& p : CHART_PATCHES) {
        std::string n(p.name);
        std::replace(n.begin(), n.end(), ' ', '_');
        s += " " + n + "_r " + n + "_g " + n + "_b";
    }
    return s;
}

std::string probe_line(const probe_record& r)
{
    char buf[512];
    std::snprintf(buf, sizeof buf,
                  "%llu %.6f %.1f %.6f %.6f %.6f %.6f %.6f %.6f %.6f %.6f %.1f %d %d %d %d %u %u %u %u %u",
                  static_cast<unsigned long long>(r.frame), double(r.time) / double(SEC), r.lux, r.light.level,
                  r.light.r, r.light.g, r.light.b, r.exposure, r.r, r.g, r.b, r.pedestal, r.offsets[0], r.offsets[1],
                  r.offsets[2], r.offsets[3], r.saturated, r.window[0], r.window[1], r.window[2], r.window[3]);
    std::string s = buf;
    for (const auto& m : r.patches) {
        // The buffer can be reused here because its earlier text is already copied into s.
        std::snprintf(buf, sizeof buf, " %.2f %.2f %.2f", m[0], m[1], m[2]);
        s += buf;
    }
    return s;
}

scene_stage::scene_stage(std::unique_ptr<scene> first)
    : s_(first ? std::move(first) : scene_road()), flat_(std::make_unique<flat_field>()),
      generation_(next_generation())
{
}
scene_stage::~scene_stage()
{
    if (probe_)
        std::fclose(probe_);
}

void scene_stage::show(std::unique_ptr<scene> s)
{
    before_change();
    s_ = s ? std::move(s) : scene_road();
    generation_ = next_generation();
    // A chart can also arrive as a plain scene pointer, so its type is what tells.
    chart_ = dynamic_cast<chart_scene*>(s_.get()) != nullptr;
    // A scene handed over as an object has no word, so state() leaves it out and restore() cannot
    // bring it back.
    word_.clear();
    changed();
}

// Returns false for a word scene_word() refuses, keeping the present scene. Any accepted word
// other than "chart" shows the road.
bool scene_stage::show_word(std::string_view word)
{
    before_change();
    if (!scene_word(word))
        return false;
    s_ = word == "chart" ? scene_chart() : scene_road();
    generation_ = next_generation();
    chart_ = word == "chart";
    word_ = word;
    changed();
    return true;
}

void scene_stage::set_lux(double lux)
{
    // A fixed level is a ramp with equal ends and no duration, so light() gives the same lux
    // before and after its start.
    level_ = ramp{lux, lux, 0, 0};
    changed();
}

void scene_stage::ramp_lux(double from, double to, sim_time now, sim_time duration)
{
    // With base_ at 10 s and now at 2 s the ramp starts at 12 s of the run.
    level_ = ramp{from, to, now + base_, duration};
    changed();
}

void scene_stage::set_source(const light_source& s)
{
    source_ = s;
    changed();
}

// Drops the level and source overrides only; a flicker that is set goes on rippling the scene's
// own light.
void scene_stage::own_light()
{
    level_.reset();
    source_.reset();
    changed();
}

bool light_flicker_valid(const light_flicker& f)
{
    return (f.mains_hz == 50 || f.mains_hz == 60) && f.depth > 0 && f.depth <= 1;
}

void scene_stage::set_flicker(std::optional<light_flicker> f)
{
    // Invalid flicker turns flicker off rather than keeping the previous one.
    flicker_ = f && light_flicker_valid(*f) ? f : std::nullopt;
    changed();
}

void scene_stage::changed()
{
    if (on_change_)
        on_change_(state());
}

// One line a setting, and settings that are off or unset write nothing. A new line here needs a
// matching branch in restore().
std::string scene_stage::state() const
{
    std::string s = word_.empty() ? "" : "scene " + word_ + "\n";
    char line[160];
    if (level_) {
        // Seventeen significant digits bring a double back bit for bit when it is read again.
        std::snprintf(line, sizeof line, "lux %.17g %.17g %lld %lld\n", level_->from, level_->to,
                      static_cast<long long>(level_->start), static_cast<long long>(level_->duration));
        s += line;
    }
    if (source_)
        s += "source " + std::string(source_->name) + "\n";
    if (flicker_) {
        std::snprintf(line, sizeof line, "flicker %d %.17g\n", flicker_->mains_hz, flicker_->depth);
        s += line;
    }
    if (probe_)
        s += "probe " + probe_path_ + "\n";
    if (defects_.count)
        s += "defects " + std::to_string(defects_.count) + " " + std::to_string(defects_.seed) + "\n";
    if (gyro_)
        s += "gyro fit\n";
    if (shading_) {
        std::snprintf(line, sizeof line, "lens shading %.17g\n", *shading_);
        s += line;
    }
    if (cover_)
        s += "lens cover on\n";
    if (shake_.on()) {
        std::snprintf(line, sizeof line, "shake %.17g %.17g %lld\n", shake_.deg, shake_.hz,
                      static_cast<long long>(shake_start_));
        s += line;
    }
    return s;
}

// Both zero means off; one zero alone, such as 1 degree at 0 Hz, is refused.
bool camera_shake_valid(const camera_shake& s)
{
    const bool off = s.deg == 0 && s.hz == 0;
    return off || (s.deg > 0 && s.deg <= SHAKE_DEG_MAX && s.hz > 0 && s.hz <= SHAKE_HZ_MAX);
}

shake_turn camera_shake_turn(const camera_shake& s, double seconds)
{
    if (!s.on())
        return {};
    const double phase = 2 * M_PI * s.hz * seconds;
    // The view goes round a circle of radius deg that passes through no turn at time zero, so a
    // shake starts without a jump. For 1 degree at 2 Hz, 0.125 s gives (1, -1) and 0.25 s gives
    // (0, -2).
    return {s.deg * std::sin(phase), s.deg * std::cos(phase) - s.deg};
}

shake_turn camera_shake_share(const shake_turn& turn, double h_over_w)
{
    // Picture width at unit distance from the lens. Turns become shares of the picture: half of
    // LENS_FIELD_DEG sideways gives x = 0.5, and y is divided by the aspect ratio to be a share of
    // the height.
    const double across = 2 * std::tan(LENS_FIELD_DEG / 2 * M_PI / 180);
    const double x = std::tan(turn.x * M_PI / 180) / across;
    const double y = std::tan(turn.y * M_PI / 180) / across / (h_over_w > 0 ? h_over_w : 1);
    return {x, y};
}

void scene_stage::set_shake(camera_shake s, sim_time now)
{
    shake_ = camera_shake_valid(s) && s.on() ? s : camera_shake{};
    shake_start_ = now + base_;
    changed();
}

shake_turn scene_stage::shake_at(sim_time t) const
{
    if (!shake_.on())
        return {};
    return camera_shake_turn(shake_, double(t + base_ - shake_start_) / double(SEC));
}

shake_turn scene_stage::turn_rate_at(sim_time t) const
{
    if (!shake_.on())
        return {};
    // The turn's slope over a span short against any shake a word may ask for.
    constexpr sim_time H = 50 * US;
    // Near time zero the window is cut at 0 and shrinks from 100 us towards 50 us, so the slope
    // divides by the real span.
    const sim_time t0 = t > H ? t - H : 0;
    const shake_turn a = shake_at(t0), b = shake_at(t + H);
    const double span = double(t + H - t0) / double(SEC);
    return {(b.x - a.x) / span, (b.y - a.y) / span};
}

void scene_stage::fit_gyro()
{
    gyro_ = true;
    changed();
}

void scene_stage::set_lens_shading(double k)
{
    shading_ = std::clamp(k, 0.0, LENS_SHADING_MAX);
    changed();
}

void scene_stage::set_lens_cover(bool on)
{
    // Only a real change takes a new generation; repeating the same setting keeps the number.
    if (cover_ != on)
        generation_ = next_generation();
    cover_ = on;
    changed();
}

void scene_stage::set_sensor_defects(defects d)
{
    defects_ = d;
    changed();
}

// Our own text, but read back from a file: each line checked, anything else left alone.
void scene_stage::restore(const std::string& text)
{
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        const std::string line = text.substr(at, end - at);
        at = end + 1;
        double from = 0, to = 0;
        long long start = 0, duration = 0;
        char name[16] = {};
        // %n stores how many characters were read and is not counted in sscanf's result. Comparing
        // it with the line's length refuses trailing text: "lux 1 2 3 4x" yields four values but
        // stops at 11 of 12 characters.
        int used = 0;
        if (line.starts_with("scene ")) {
            show_word(std::string_view(line).substr(6));
        } else if (std::sscanf(line.c_str(), "lux %lf %lf %lld %lld%n", &from, &to, &start, &duration, &used) == 4 &&
                   size_t(used) == line.size() && from >= 0 && to >= 0 && from <= 1e7 && to <= 1e7 && start >= 0 &&
                   duration >= 0) {
            // The start is already on the run's clock, so it is stored directly; ramp_lux() would
            // add base_ a second time. The shake below is restored the same way.
            level_ = ramp{from, to, sim_time(start), sim_time(duration)};
            changed();
        } else if (std::sscanf(line.c_str(), "source %15s%n", name, &used) == 1 && size_t(used) == line.size()) {
            if (const light_source* l = light_source_named(name))
                set_source(*l);
        } else if (light_flicker f; std::sscanf(line.c_str(), "flicker %d %lf%n", &f.mains_hz, &f.depth, &used) == 2 &&
                                    size_t(used) == line.size() && light_flicker_valid(f)) {
            set_flicker(f);
        } else if (defects d; std::sscanf(line.c_str(), "defects %u %u%n", &d.count, &d.seed, &used) == 2 &&
                              size_t(used) == line.size() && d.count <= SENSOR_DEFECTS_MAX) {
            set_sensor_defects(d);
        } else if (camera_shake k; std::sscanf(line.c_str(), "shake %lf %lf %lld%n", &k.deg, &k.hz, &start, &used) ==
                                          3 &&
                                      size_t(used) == line.size() && k.on() && camera_shake_valid(k) && start >= 0) {
            shake_ = k;
            shake_start_ = sim_time(start);
            changed();
        } else if (line == "gyro fit") {
            fit_gyro();
        } else if (double k = 0; std::sscanf(line.c_str(), "lens shading %lf%n", &k, &used) == 1 &&
                                 size_t(used) == line.size() && k >= 0 && k <= LENS_SHADING_MAX) {
            set_lens_shading(k);
        } else if (line == "lens cover on") {
            set_lens_cover(true);
        } else if (line.size() > 6 && line.starts_with("probe ")) {
            std::string error;
            // Appending keeps the records already logged. If the file cannot be opened the error
            // is dropped and the rest of the text is still read.
            probe_open(line.substr(6), error, true);
        }
    }
}

void scene_stage::plug_decoder(std::unique_ptr<scene> s)
{
    before_change();
    // Null unplugs it. The decoder is no part of state(), so nothing is reported.
    decoder_ = std::move(s);
}

scene_light scene_stage::light(sim_time t) const
{
    // The decoder's picture is a signal, not a lit scene: the stage's light words are the lens's.
    if (decoder_shown())
        return decoder_->light(t);
    scene_light l = s_->light(t);
    if (source_) {
        // The source replaces the colour only; the scene's level is passed through and kept.
        const scene_light c = scene_light_for_gains(l.level, source_->r_gain, source_->b_gain);
        l.r = c.r, l.g = c.g, l.b = c.b;
    }
    if (level_) {
        const ramp& k = *level_;
        t += base_;
        double lux = k.to;
        // Holds the first value before the start and the last after the end. Going from 100 to 300
        // lux over 10 s, 4 s in gives 180. A zero duration never reaches the division.
        if (t < k.start)
            lux = k.from;
        else if (t < k.start + k.duration)
            lux = k.from + (k.to - k.from) * double(t - k.start) / double(k.duration);
        l.level = lux / FULL_DAYLIGHT_LUX;
    }
    if (flicker_) {
        // A lamp peaks in both halves of the mains cycle, so 50 Hz ripples at 100 Hz.
        l.ripple_hz = 2.0 * flicker_->mains_hz;
        l.ripple_depth = flicker_->depth;
    }
    return l;
}

bool scene_stage::probe_open(const std::string& path, std::string& error, bool append)
{
    // Opened before the old log is closed, so a failure leaves the old one running.
    std::FILE* f = std::fopen(path.c_str(), append ? "a" : "w");
    if (!f) {
        error = "cannot write " + path + ": " + std::strerror(errno);
        return false;
    }
    if (probe_)
        std::fclose(probe_);
    probe_ = f;
    probe_path_ = path;
    // An appended log gets no second heading.
    if (!append) {
        std::fprintf(probe_, "%s\n", probe_heading().c_str());
        std::fflush(probe_);
    }
    changed();
    return true;
}

void scene_stage::probe_close()
{
    if (!probe_)
        return;
    std::fclose(probe_);
    probe_ = nullptr;
    changed();
}

void scene_stage::probe_write(const probe_record& r)
{
    if (!probe_)
        return;
    // Works on a copy, as only the logged time is shifted.
    probe_record run = r;
    run.time += base_; // the run's time, over its stages
    std::fprintf(probe_, "%s\n", probe_line(run).c_str());
    // Flushed at every record, so the lines survive if the process dies.
    std::fflush(probe_);
}

void scene_stage_set_current(scene_stage* s) { g_current = s; }
scene_stage* scene_stage_current() { return g_current; }

} // namespace sim
