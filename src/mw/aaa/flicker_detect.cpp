// Anti-flicker detection: the engine over the frames' top-row luma, the detector's switch and
// status, and the AE loop's state machine around it.
#include "src/mw/aaa/flicker_detect.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "src/comsvc/printk.h"
#include "src/mw/aaa/ae.h"
#include "src/mw/image/img_state.h"

namespace {

// Takes one luma value a frame, the mean of the top AE tiles, through two recursive filters and
// compares how strongly each responds to choose 50 or 60 Hz. The AE step turns the detector on
// when the picture is suitable, polls a copy of its status and turns it off after an answer, a
// timeout or a still capture. The frame call feeds the engine in between. Both sides meet in the
// file's two globals, so turning the detector off also clears the engine for the next measurement.
constexpr int TAPS = 7;          // coefficients a filter
constexpr int OUTPUTS = 9;       // stored outputs a filter, summed into its energy
constexpr int WARM_UP = TAPS - 1; // samples taken before the filters run
constexpr uint32_t BLOCK = 25;    // frames a decision block
constexpr uint32_t BLOCKS_BEFORE_DECISION = 4;
constexpr double ENERGY_LEVEL = 70.0;
constexpr double ENERGY_RATIO = 1.1;
constexpr double SCALE = 65536.0; // the denominators' first value
constexpr unsigned TOP_ROW_TILES = 12;

// Filter A passes what a 120 Hz ripple leaves in the frame sequence, filter B a 100 Hz one.
struct coefficients {
    std::array<double, TAPS> a, b;
};
// Each row holds the denominator a, then the numerator b. Both numerators sum to zero (14 - 43 +
// 43 - 14), so a constant luma cancels out and a swing remains.
constexpr std::array<coefficients, 2> FILTERS = {{
    {{65536, 305404, 654963, 806950, 602279, 258246, 50963}, {14, 0, -43, 0, 43, 0, -14}},
    {{65536, 190009, 366630, 413202, 341903, 165231, 53147}, {8, 0, -25, 0, 25, 0, -8}},
}};

struct filter_state {
    coefficients c;
    std::array<double, TAPS> y;       // output history, aligned with the samples
    std::array<double, OUTPUTS> out;  // the last outputs, oldest first
};

struct detector {
    uint8_t result = 0;
    // samples counts the frames taken since the last reset and also serves as the slot index
    // during warm-up.
    uint32_t samples = 0, blocks = 0;
    std::array<double, TAPS> x{};
    std::array<filter_state, 2> f{};
};

detector g_det;
flicker_status_t g_status;

// The result by the sensor mode's frame rate r when the energies do not decide it.
uint8_t default_hz(unsigned r) { return r == 30 || r == 60 ? 60 : 50; }

uint8_t decide(double ea, double eb, unsigned r)
{
    if (r == 25) {
        if (ea == 0 || eb == 0)
            return default_hz(r);
        if (ea / eb >= ENERGY_RATIO)
            return 60;
        if (eb / ea >= ENERGY_RATIO)
            return 50;
        return default_hz(r);
    }
    if (ea > ENERGY_LEVEL && eb < ENERGY_LEVEL)
        return 60;
    if (ea < ENERGY_LEVEL && eb > ENERGY_LEVEL)
        return 50;
    return default_hz(r);
}

double top_row_mean()
{
    const img_state_t& st = img_state();
    uint32_t sum = 0;
    for (unsigned i = 0; i < TOP_ROW_TILES; i++)
        sum += st.tile_y[i];
    // Dividing as double keeps fractions: a sum of 1201 gives about 100.08, so a swing of less
    // than one luma step still reaches the filters.
    return sum / double(TOP_ROW_TILES);
}

bool still_capture()
{
    uint8_t kind = 0, sub = 0;
    uint16_t flags = 0;
    img_get_pipeline_mode(&kind, &sub, &flags);
    return kind == IMG_KIND_STILL || kind == IMG_KIND_STILL_PREVIEW || sub == IMG_KIND_PREFLASH;
}

// The found frequency goes to the programs: the AE is built again for it.
void reinit_ae(uint8_t state)
{
    // The state is stored before ae_init so that the AE is initialised with the new state in
    // place.
    ae_cfg().flicker_state = state;
    ae_init();
}

} // namespace

// The reset is handled before the running check, so (0, 1) clears the engine even while the
// detector is stopped.
int flicker_detect_run(int sample, int reset)
{
    // g_det starts with zero coefficients, and a filter without them would output nothing but
    // zero.
    for (size_t i = 0; i < g_det.f.size(); i++)
        g_det.f[i].c = FILTERS[i];
    if (reset == 1) {
        for (filter_state& f : g_det.f)
            f.y = {}, f.out = {};
        g_det.x = {};
        g_det.samples = g_det.blocks = 0;
        g_det.result = 0;
    }
    if (sample == 0 || g_status.running != 1)
        return 0;

    const double x = top_row_mean();
    const uint32_t n = g_det.samples;
    // The first six samples only fill the input history, with zero outputs beside them. The first
    // filtered sample thus sees a full window, and the picture's mean level does not appear as a
    // sudden step.
    if (n < WARM_UP) {
        g_det.x[n] = x;
        for (filter_state& f : g_det.f)
            f.y[n] = 0;
    } else {
        // Slot TAPS - 1 takes the newest sample; after the step the histories move down one.
        g_det.x[TAPS - 1] = x;
        for (filter_state& f : g_det.f) {
            double acc = 0;
            // Slot TAPS - 1 - k is the sample k frames back. The output loop starts at k = 1
            // because k = 0 is the value being computed; a[0] is divided out through SCALE.
            for (int k = 0; k < TAPS; k++)
                acc += f.c.b[size_t(k)] * g_det.x[size_t(TAPS - 1 - k)];
            for (int k = 1; k < TAPS; k++)
                acc -= f.c.a[size_t(k)] * f.y[size_t(TAPS - 1 - k)];
            const double y = acc / SCALE;
            f.y[TAPS - 1] = y;
            std::rotate(f.y.begin(), f.y.begin() + 1, f.y.end());
            std::rotate(f.out.begin(), f.out.begin() + 1, f.out.end());
            f.out[OUTPUTS - 1] = y;
        }
        std::rotate(g_det.x.begin(), g_det.x.begin() + 1, g_det.x.end());
    }

    // True at n = 25, 50, 75 and 100, so the fourth block ends on sample 101. The first condition
    // keeps n = 0 out, since 1 % 25 is 1 too.
    if (n + 1 >= BLOCK + 1 && (n + 1) % BLOCK == 1) {
        g_det.blocks++;
        double e[2] = {};
        for (size_t i = 0; i < g_det.f.size(); i++)
            for (double v : g_det.f[i].out)
                e[i] += std::fabs(v);
        if (g_det.blocks >= BLOCKS_BEFORE_DECISION) {
            g_det.result = decide(e[0], e[1], ae_status().fps);
            g_status.result_hz = g_det.result;
            // Stopping here freezes the answer; enabled stays set, which is how ae_flicker_step
            // recognises a finished measurement.
            g_status.running = 0;
        }
    }
    g_det.samples++;
    return 0;
}

void flicker_detect_frame()
{
    if (g_status.enabled != 1)
        return;
    if (g_status.running != 1)
        flicker_detect_run(0, 0);
    flicker_detect_run(1, 0);
}

void flicker_detect_get_status(flicker_status_t* out) { *out = g_status; }

// Turning on does not clear the histories; it relies on the preceding disable or reset having done
// so.
void flicker_detect_enable(int on)
{
    g_status.enabled = uint8_t(on);
    if (on == 0) {
        g_status.running = 0;
        g_status.result_hz = 0;
        flicker_detect_run(0, 1);
    }
    g_status.running = g_status.enabled == 1 ? 1 : 0;
}

uint8_t flicker_detect_result() { return g_det.result; }

void flicker_detect_reset()
{
    g_status.enabled = g_status.running = g_status.result_hz = 0;
    flicker_detect_run(0, 1);
}

uint8_t ae_flicker_step(uint8_t state)
{
    ae_status_t& ae = ae_status();
    flicker_status_t st{};
    flicker_detect_get_status(&st);

    // Tested first, so a capture overrides a pending restart. The request is raised once: on the
    // next frame the state is idle and the detector off.
    if (still_capture()) {
        // Measured again once the capture is over.
        if (st.enabled || state < FLICKER_IDLE) {
            flicker_restart_request() = 1;
            flicker_detect_enable(0);
            printk("\n-----------Disable anti flicker detection -----------\n");
        }
        return FLICKER_IDLE;
    }
    if (flicker_restart_request() == 1) {
        flicker_restart_request() = 0;
        // At these rates the request is consumed without a measurement.
        if (ae.fps == 120 || ae.fps == 240)
            return FLICKER_IDLE;
        reinit_ae(FLICKER_MEASURING);
        return FLICKER_MEASURING;
    }
    if (state >= FLICKER_IDLE)
        return FLICKER_IDLE;

    ae.flicker_frames++;
    if (st.enabled) {
        if (st.running) {
            // At 30 frames a second, 300 frames are allowed and the 301st gives up.
            if (ae.flicker_frames > 10u * ae.fps) {
                flicker_detect_enable(0);
                printk("\n-----------Anti flicker detection error!-----------\n");
                return FLICKER_IDLE;
            }
            return FLICKER_MEASURING;
        }
        printk("\n-----------Anti flicker : %dHz.-----------\n", int(st.result_hz));
        // The mains must be stored before reinit_ae, which builds the AE again.
        if (st.result_hz == 60 || st.result_hz == 50) {
            const uint8_t mains = st.result_hz == 60 ? 1 : 2;
            ae.mains = mains;
            flicker_mains() = mains;
        }
        flicker_detect_enable(0);
        reinit_ae(FLICKER_APPLIED);
        return FLICKER_APPLIED;
    }
    // Both bounds are strict: with a target of 100, luma 299 starts a measurement and 300 does
    // not.
    if (ae.target / 3 < ae.luma && ae.luma < 3 * ae.target) {
        printk("\n-----------Enable anti flicker detection -----------");
        flicker_detect_enable(1);
        ae.flicker_frames = 0;
        return FLICKER_MEASURING;
    }
    if (ae.flicker_frames <= 5u * ae.fps)
        return FLICKER_WAITING;
    printk("\n-----------Can't do anti flicker detection !-----------\n");
    return FLICKER_IDLE;
}

uint8_t& flicker_setting() { return img_state().ae_cfg.ctrl[1]; }
uint8_t& flicker_mains() { return ae_params().flicker; }
uint8_t& flicker_restart_request() { return ae_params().restart; }
