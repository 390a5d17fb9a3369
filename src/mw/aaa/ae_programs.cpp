// AE exposure programs: the two programs that turn an EV index into shutter, AGC, iris and
// digital gain for one mains frequency, built from the sensor's gain lists and the maximum-gain
// settings, and the conversion of an EV index into an exposure record.
#include <algorithm>

#include "src/comsvc/printk.h"
#include "src/mw/aaa/aaa_scales.h"
#include "src/mw/aaa/ae.h"
#include "src/mw/aaa/ae_state.h"
#include "src/mw/aaa/flicker_detect.h"

namespace {

// Gain positions: 1/S-EV steps of total gain, the least gain at the top position b.
inline constexpr unsigned GAIN_POSITIONS = 1400;
// Both arrays are indexed by gain position, from 0 (most gain) up to the base position (least
// gain). A larger AGC value means less gain, and a digital gain of 1024 is unity.
struct stage_t {
    std::array<uint16_t, GAIN_POSITIONS> agc, dgain;
};
// Working storage for one build. ae_build_gain_extension fills stage, base and limit,
// build_segments fills sht and pos, and build_programs turns them into g_prog. In sht a zero marks
// an index the program does not cover.
struct build_t {
    std::array<stage_t, 4> stage;
    std::array<std::array<uint16_t, AE_PROGRAM_SIZE>, 2> sht, pos; // the segment lists
    uint16_t base;
    // The lowest gain position each stage may use, so a smaller number allows more gain. It is 0
    // for the stage with the largest dB total.
    std::array<int32_t, 4> limit;
};

ae_program_t g_prog[2];
ae_layout_t g_layout;
build_t g_build;

ae_state_t& st() { return ae_st(); }

// Anything outside 9 to 36 dB, including an unset 0, becomes the full 36 dB. Digital gain differs:
// 0 is kept and means none.
int clamp_db_agc(uint16_t db) { return db < 9 || db > 36 ? 36 : db; }
int clamp_db_dgain(uint16_t db) { return db > 24 ? 24 : db; }

// The sensor's gain at n steps (of 1/S EV) above its least gain. Sensor tables: whole AGC steps,
// the remainder made up by digital gain; unity lists: the position itself with unity gain.
struct gain_t {
    uint16_t agc, dgain;
};
gain_t sensor_gain(bool unity, unsigned n, unsigned position, unsigned S)
{
    if (unity)
        return {uint16_t(position), 1024};
    const ae_sensor_t& s = ae_sensor_cached();
    const unsigned per = std::max<unsigned>(s.agc_per_ev, 1);
    const unsigned span = s.agc_max > s.agc_min ? s.agc_max - s.agc_min : 0;
    // With S 128, 16 AGC steps per EV and n 20, whole is 2, which covers 16 of the 20 steps. The
    // remaining 4 become entry 4 of the 1/128-EV digital gain table.
    const unsigned whole = std::min(n * per / S, span);
    const unsigned rest = n - whole * S / per; // 1/S-EV steps the AGC cannot give
    const unsigned k = std::min(rest * 128 / S, AE_K128);
    return {uint16_t(s.agc_max - whole), uint16_t(ae_up_128()[k])};
}

// Positions p..q of a list get shutter t and the gain positions a, a + 1, ...
struct segments_t {
    std::array<uint16_t, AE_PROGRAM_SIZE>& sht;
    std::array<uint16_t, AE_PROGRAM_SIZE>& pos;
    int len;
    int base;
    void run(int p, int q, int t, int a) const
    {
        // The gain position is counted from p even if p is negative, so cutting off the front of a
        // run does not shift its exposures. Entries written by an earlier run are overwritten.
        for (int i = std::max(p, 0); i <= q && i < len && i < int(AE_PROGRAM_SIZE); i++) {
            sht[unsigned(i)] = uint16_t(t);
            pos[unsigned(i)] = uint16_t(std::clamp(a + (i - p), 0, base));
        }
    }
    // Continues after the gain segment: each index moves the time index up by one, which is a
    // shorter time, while the gain stays at the least-gain position.
    void shutter(int from, int l1, int l2) const
    {
        for (int i = 0; i < l2 && l1 + i < int(AE_PROGRAM_SIZE); i++) {
            sht[unsigned(l1 + i)] = uint16_t(from + i);
            pos[unsigned(l1 + i)] = uint16_t(base);
        }
    }
};

constexpr int16_t STEP_128_30[14] = {1, 2, 6, 16, 32, 48, 72, -1, -2, -6, -16, -32, -48, -72};
constexpr int16_t STEP_128[14] = {1, 2, 4, 12, 24, 48, 72, -1, -2, -4, -12, -24, -48, -72};
constexpr int16_t STEP_OTHER[14] = {1, 1, 2, 3, 4, 6, 8, -1, -1, -1, -2, -3, -4, -5};

// Only the last two digits of codes such as 1030 or 2050 matter here, or the last three for 100
// and 120. At resolutions other than 128, codes for 30 and 50 share the common step table but
// double the speed of the last entry in each direction.
void step_tables(unsigned code, unsigned S)
{
    ae_state_t& s = st();
    const unsigned r = code % 1000;
    const bool r30 = r == 30 || r == 50;
    const int16_t* step = S == 128 ? (r30 ? STEP_128_30 : STEP_128) : STEP_OTHER;
    std::copy(step, step + 14, s.step.begin());
    s.speed.fill(1);
    if (S != 128 && r30)
        s.speed[6] = s.speed[13] = 2;
    s.tol_near = S == 128 ? 4 : 2;
    s.tol_far = S == 128 ? 32 : 8;
}

// The segment lists of both programs for one frame-rate code, their lengths and the floors.
void build_segments(unsigned code, int b, const std::array<int32_t, 4>& l, int S)
{
    const ae_sensor_t& sn = ae_sensor_cached();
    const int N = sn.shutter_count;
    // One EV is S time indices, so subtracting S doubles the time: index 978 for 1/50 s gives 850
    // for 1/25 s at S 128.
    const int t25 = sn.t50 - S;
    for (unsigned p = 0; p < 2; p++) {
        // The runs write only the indices they cover, so leftovers from the last build would
        // otherwise fill what must be holes.
        g_build.sht[p].fill(0);
        g_build.pos[p].fill(0);
    }
    int L1 = 0, L2 = 0;
    uint16_t fh = 0, fn = 0, fs = 0;
    // L1 and L2 are captured by reference and read at each call. They must be set before the first
    // run in a case, or the list length is 0 and the run writes nothing.
    auto prog = [&](unsigned p) { return segments_t{g_build.sht[p], g_build.pos[p], L1 + L2, b}; };
    const int S2 = S / 2, S32 = 3 * S / 2;
    switch (code) {
    case 30:
    case 25: {
        const bool c30 = code == 30;
        const int tA = c30 ? sn.t60 : sn.t50, tB = c30 ? sn.t240 : sn.t200, tC = c30 ? sn.t30 : t25,
                  tD = c30 ? sn.t120 : sn.t100;
        // h is where the shorter time takes over at its own gain limit. With S 128 and both limits
        // at 100, h is 128: the shorter time starts one EV further on at the same gain position,
        // so exposure stays continuous. The min keeps h at S or more.
        const int u = std::min(l[2], l[1]), h = l[1] + S - u;
        L1 = (b - l[1]) + 2 * S + h + 1;
        L2 = N - tB - 1;
        prog(0).run(h, h + b - l[1], tA, l[1]);
        prog(0).run(h + b - l[1] + S2 + 1, L1 - 1, tB, b - S32 + 1);
        prog(0).shutter(tB + 1, L1, L2);
        // The longer time runs half an EV past h, where program 0 has already begun. This overlap
        // lets the current program carry on across the boundary instead of flipping between the
        // two at one index.
        prog(1).run(0, h + S2 - 1, tC, u);
        prog(1).run(b - l[1] + h - S2 + 2, b - l[1] + h + S, tD, b - S32 + 1);
        fh = fn = uint16_t(h);
        break;
    }
    case 50: {
        const int u = std::min(l[2], l[1]), h = l[1] + S - u;
        L1 = (b - l[1]) + S + h + 1;
        L2 = N - sn.t200 - 1;
        prog(0).run(h, h + b - l[1], sn.t100, l[1]);
        prog(1).run(0, h + S2 - 1, sn.t50, u);
        prog(1).run(b - l[1] + h - S2 + 1, L1 - 1, sn.t200, b - S32 + 1);
        prog(1).shutter(sn.t200 + 1, L1, L2);
        fh = fn = uint16_t(h);
        break;
    }
    case 60:
    case 100: {
        // The scheme has two handovers here: h is where the middle time starts and k + h where the
        // shortest of the three starts. The chained min calls never give a longer time less
        // maximum gain than a shorter one.
        const int m = std::min(l[1], l[0]), k = l[0] + S - m, u = std::min(l[2], m), h = m + S - u;
        if (code == 60) {
            L1 = (b - l[0]) + S + k + h + 1;
            L2 = N - sn.t240 - 1;
            prog(0).run(0, h + S2 - 1, sn.t30, u);
            prog(0).run(k + h, k + h + b - l[0], sn.t120, l[0]);
            prog(1).run(h, k + h + S2 - 1, sn.t60, m);
            prog(1).run(b - l[0] + k + h - S2 + 1, L1 - 1, sn.t240, b - S32 + 1);
            prog(1).shutter(sn.t240 + 1, L1, L2);
        } else {
            L1 = (b - l[0]) + k + h + 1;
            L2 = N - sn.t200 - 1;
            prog(0).run(0, h + S2 - 1, sn.t50, u);
            prog(0).run(k + h, L1 - 1, sn.t200, l[0]);
            prog(0).shutter(sn.t200 + 1, L1, L2);
            prog(1).run(h, k + h + S2 - 1, sn.t100, m);
        }
        // Half rate may go down to the middle time, native rate only to the start of the shortest
        // one. floor_slow stays 0, which opens the whole program.
        fh = uint16_t(h);
        fn = uint16_t(k + h);
        break;
    }
    // Both programs are identical and have no holes in their range, so the floors can stay at 0.
    case 120:
        L1 = b - l[3] + 1;
        L2 = N - sn.t240 - 1;
        for (unsigned p = 0; p < 2; p++) {
            prog(p).run(0, L1 - 1, sn.t240, l[3]);
            prog(p).shutter(sn.t240 + 1, L1, L2);
        }
        break;
    default: {
        const unsigned r = code % 1000;
        int t = -1, lim = 0;
        switch (r) {
        case 15: t = sn.t30, lim = l[2]; break;
        case 25: t = sn.t50, lim = l[2]; break;
        case 30: t = sn.t60, lim = l[1]; break;
        case 50: t = sn.t100, lim = l[1]; break;
        case 60: t = sn.t120, lim = l[0]; break;
        case 100: t = sn.t200, lim = l[0]; break;
        default: break;
        }
        // An unrecognised code leaves both lengths at 0, so both programs consist entirely of
        // holes.
        if (t < 0 || (code / 1000 != 1 && code / 1000 != 2))
            break;
        // Codes 1000 and up hold the time fixed and vary only gain; codes 2000 and up vary only
        // the time at least gain.
        if (code / 1000 == 1) {
            L1 = b - lim + 1;
            for (unsigned p = 0; p < 2; p++)
                prog(p).run(0, L1 - 1, t, lim);
        } else {
            L2 = N - t - 1;
            for (unsigned p = 0; p < 2; p++)
                prog(p).shutter(t, 0, L2);
        }
        break;
    }
    }
    // L1 is limited first and L2 gets what is left, so their sum never exceeds the program arrays
    // that build_programs walks.
    L1 = std::clamp(L1, 0, int(AE_PROGRAM_SIZE));
    L2 = std::clamp(L2, 0, int(AE_PROGRAM_SIZE) - L1);
    g_layout.l1 = uint16_t(L1);
    g_layout.l2 = uint16_t(L2);
    g_layout.floor_half = fh;
    g_layout.floor_native = fn;
    g_layout.floor_slow = fs;
    step_tables(code, unsigned(S));
    ae_state_t& s = st();
    s.settle[0] = s.settle[1] = s.settle[2] = 0;
    const uint16_t fps = ae_status().fps;
    // Restarts at the last index of the gain segment, and only when the frame rate differs from
    // the previous build. last_build_fps must therefore be updated after this test.
    if (fps != s.last_build_fps && (ae_cfg().start_mode == 1 || fps == 120 || fps == 240))
        ae_params().restart_ev = uint16_t(L1 > 0 ? L1 - 1 : 0);
    s.last_build_fps = fps;
}

// Shutter, AGC, iris and digital gain of both programs from the segment lists and the stage tables.
void build_programs(int S)
{
    const ae_sensor_t& sn = ae_sensor_cached();
    const uint16_t fps = ae_status().fps;
    const uint16_t iris = sn.iris_kind == 1 && sn.iris_second == 0 ? 1 : 0;
    const int L1 = g_layout.l1, L2 = g_layout.l2;
    for (unsigned p = 0; p < 2; p++) {
        ae_program_t& pr = g_prog[p];
        pr.sht.fill(0), pr.agc.fill(0), pr.iris.fill(0), pr.dgain.fill(0);
        pr.count = AE_PROGRAM_SIZE;
        pr.steps_per_ev = uint8_t(S);
        for (int i = 0; i < L1 + L2; i++) {
            const uint16_t t = g_build.sht[p][unsigned(i)];
            if (!t)
                continue; // a hole
            // The order of these tests matters, as the first match wins. Larger time indices are
            // shorter times, so at 30 frames 1/60 s takes stage 1 and 1/30 s stage 2.
            unsigned k;
            if (i >= L1)
                k = 0; // the shutter segment runs at the least gain
            else if (fps == 120)
                k = 3;
            else if (fps == 60 && t >= sn.t120)
                k = 0;
            else if (t >= sn.t60)
                k = 1;
            else
                k = 2; // 1/60 s and longer (the longest times sit at the dark end)
            const unsigned pos = i >= L1 ? g_build.base : g_build.pos[p][unsigned(i)];
            pr.sht[unsigned(i)] = t;
            pr.agc[unsigned(i)] = g_build.stage[k].agc[pos];
            pr.dgain[unsigned(i)] = g_build.stage[k].dgain[pos];
            pr.iris[unsigned(i)] = iris;
        }
    }
    // Time index plus gain position minus EV index is the same along a run: 978 + 0 - 0 and 978 +
    // 5 - 5 both give 978. The first filled entry therefore gives one number for the layout's
    // exposure offset.
    g_layout.anchor = 0;
    for (int i = 0; i < L1 + L2; i++) {
        const unsigned p = g_build.sht[0][unsigned(i)] ? 0 : 1;
        if (g_build.sht[p][unsigned(i)]) {
            g_layout.anchor = g_build.sht[p][unsigned(i)] + (i >= L1 ? g_build.base : g_build.pos[p][unsigned(i)]) - i;
            break;
        }
    }
    const int last = std::max(L1 + L2 - 1, 0);
    g_layout.ev_min = 0;
    g_layout.ev_max_still = uint16_t(last);
    // Stops two EV short of the shortest time when the shutter segment is long enough, which is
    // 256 indices at S 128. ev_max_still keeps the full range.
    g_layout.ev_max = uint16_t(L2 > 2 * S ? last - 2 * S : last);
    ae_set_program_steps_per_ev(uint8_t(S));
}

// The range check comes first so an index past the arrays counts as a hole and is never read.
bool hole(unsigned p, unsigned e) { return e >= AE_PROGRAM_SIZE || g_prog[p].sht[e] == 0; }
// Copies without checking, so callers must make sure the entry is not a hole. Fields other than
// these four keep their values.
void read_entry(unsigned p, unsigned e, ae_info_t* r)
{
    r->sht = g_prog[p].sht[e];
    r->agc = g_prog[p].agc[e];
    r->iris = g_prog[p].iris[e];
    r->dgain = g_prog[p].dgain[e];
}

} // namespace

const ae_program_t& ae_program(unsigned n) { return g_prog[n & 1]; }
unsigned ae_current_program() { return st().cur_prog; }
const ae_layout_t& ae_layout() { return g_layout; }

// Afterwards every index is a hole and ev_max is 0, so ae_exposure_from_ev keeps the pipeline's
// exposure values until the next build.
void ae_programs_reset()
{
    for (ae_program_t& p : g_prog)
        p.sht.fill(0), p.agc.fill(0), p.iris.fill(0), p.dgain.fill(0);
    g_layout = {};
}

// Entry point of a build. The stage tables and limits come first, then the segments that depend on
// the limits, then the programs that look up both.
void ae_build_gain_extension(uint16_t code, const ae_gain_limits_t& limits)
{
    const ae_sensor_t& sn = ae_sensor_cached();
    const int S = std::max<int>(sn.sht_per_ev, 1);
    const bool unity = !(sn.model == 4 || sn.model == 7 || sn.model == 6 || sn.model == 17 || sn.model == 23 ||
                         sn.model == 27 || sn.model == 28);
    int a[4], d[4], longest = 0;
    for (unsigned k = 0; k < 4; k++) {
        a[k] = clamp_db_agc(limits.agc_db[k]);
        d[k] = clamp_db_dgain(limits.dgain_db[k]);
        longest = std::max(longest, a[k] + d[k]);
    }
    // Six dB make one EV. At S 128 a largest total of 36 dB gives 768 steps, so b is 769.
    const int b = S * longest / 6 + 1;
    if (b >= int(GAIN_POSITIONS))
        return; // a resolution the gain lists cannot hold: the programs stay as they are
    g_build.base = uint16_t(b);
    for (unsigned k = 0; k < 4; k++) {
        stage_t& sg = g_build.stage[k];
        const int top_agc = b - S * a[k] / 6; // the position where the AGC reaches its maximum
        // Must run downwards: positions below top_agc reuse the entry at top_agc, which has to be
        // filled already.
        for (int p = b; p >= 0; p--) {
            if (p >= top_agc) {
                const gain_t g = sensor_gain(unity, unsigned(b - p), unsigned(p), unsigned(S));
                sg.agc[unsigned(p)] = g.agc;
                sg.dgain[unsigned(p)] = g.dgain;
            } else {
                // Beyond the AGC maximum the AGC value stays put and digital gain multiplies up.
                // The table is filled down to position 0 whatever the stage's digital limit; it is
                // limit[k] that keeps the segments out of the excess.
                const unsigned i = std::min(unsigned(top_agc - p) * 128 / unsigned(S), AE_K128);
                sg.agc[unsigned(p)] = sg.agc[unsigned(top_agc)];
                sg.dgain[unsigned(p)] =
                    uint16_t(std::min<uint32_t>(uint32_t(sg.dgain[unsigned(top_agc)]) * ae_up_128()[i] >> 10, 0xffff));
            }
        }
        // For b 769 and a stage of 24 dB in total this is 769 - 512 - 1 = 256.
        g_build.limit[k] = b - S * (a[k] + d[k]) / 6 - 1;
    }
    build_segments(code, b, g_build.limit, S);
    build_programs(S);
}

// Later rules override earlier ones: the slow-shutter setting, then sensor mode 11, and finally a
// running flicker detection, which forces the native floor.
uint16_t ae_floor()
{
    const ae_params_t& p = ae_params();
    uint16_t f = g_layout.floor_native;
    if (p.slow_enable) {
        f = g_layout.floor_slow;
        if (p.slow_rate == 60 || p.slow_rate == 50)
            f = g_layout.floor_native;
        else if (p.slow_rate == 30 || p.slow_rate == 25)
            f = g_layout.floor_half;
    }
    if (img_state().sensor_mode == 11)
        f = g_layout.floor_half;
    flicker_status_t fl{};
    flicker_detect_get_status(&fl);
    if (fl.running)
        f = g_layout.floor_native;
    return f;
}

void ae_exposure_from_ev(uint8_t mode, uint16_t ev, ae_info_t* out)
{
    ae_state_t& s = st();
    ae_status_t& status = ae_status();
    ae_params_t& prm = ae_params();
    const ae_sensor_t& sn = ae_sensor_cached();
    prm.bright_flag = 0;
    const uint16_t floor = ae_floor();
    status.clamped = 0;
    // The floor is applied after the maximum, so it wins if the two conflict. A request exactly at
    // the floor is also reported as clamped.
    unsigned e = std::min(ev, g_layout.ev_max);
    if (e <= floor) {
        e = floor;
        status.clamped = 1;
    }
    // Starting from the current video exposure means that an index which is a hole in both
    // programs keeps the old shutter and gains, with only ev updated.
    ae_info_t r = img_state().exp_video;
    r.ev = uint16_t(e);
    const unsigned cur = s.cur_prog & 1;
    if (mode == 1) {
        // Mode 1 ignores the program in use and takes the shorter time. A hole has time 0 and so
        // loses to a filled entry; equal times choose program 1.
        const unsigned p = g_prog[0].sht[e] > g_prog[1].sht[e] ? 0 : 1;
        s.cur_prog = uint8_t(p);
        if (!hole(p, e))
            read_entry(p, e, &r);
        ae_set_iso(&r);
    } else {
        if (hole(cur, e)) {
            if (!hole(0, e))
                s.cur_prog = 0;
            else if (!hole(1, e))
                s.cur_prog = 1;
            // Within one EV of the native floor the switch also sets reapply; further up only a
            // wait is set.
            if (e < unsigned(g_layout.floor_native) + sn.sht_per_ev) {
                s.wait_frames = AE_WAIT_HOLE_NEAR;
                s.reapply = 6;
            } else {
                s.wait_frames = AE_WAIT_HOLE_FAR;
            }
            if (!hole(s.cur_prog, e))
                read_entry(s.cur_prog, e, &r);
            s.pending_change = 1;
        } else {
            // Leaves the current program if its time is longer than the shortest one available at
            // the floor. The current entry is filled, so the larger time picked here cannot be a
            // hole.
            const uint16_t at_floor = std::max(g_prog[0].sht[floor], g_prog[1].sht[floor]);
            if (g_prog[cur].sht[e] < at_floor)
                s.cur_prog = uint8_t(g_prog[0].sht[e] > g_prog[1].sht[e] ? 0 : 1);
            read_entry(s.cur_prog, e, &r);
        }
        ae_set_iso(&r);
        // Dark scenes at the floor: less gain than the program asks, eased in and out an eighth
        // of an EV a frame.
        if (!ae_cfg().dark_limit_disable) {
            // A negative setting selects a tenth of the target: 16 for a target of 160.
            const int32_t thr = ae_cfg().dark_threshold >= 0 ? ae_cfg().dark_threshold : int32_t(status.target / 10);
            const int32_t eighth = std::max<int32_t>(sn.agc_per_ev / 8, 1);
            const int32_t mx = sn.agc_max;
            const int32_t b = s.brightest;
            if (e == floor && b <= thr) {
                const int32_t agc = r.agc;
                // The darker the scene, the further AGC moves towards its least-gain end. With
                // threshold 16, maximum 96 and AGC 40, a brightest tile up to 5 gives 68, up to 10
                // gives 58, and up to 16 gives 54.
                const int32_t limit = b <= thr / 3 ? (mx + agc) / 2 : b <= 2 * thr / 3 ? (mx + 2 * agc) / 3
                                                                                         : (mx + 3 * agc) / 4;
                if (agc + s.dark_offset < limit)
                    s.dark_offset += eighth;
                r.agc = uint16_t(std::min(agc + s.dark_offset, mx));
            } else if (s.dark_offset > 0) {
                // The offset is applied before it is reduced, so the first frame after the dark
                // condition ends shows no jump.
                r.agc = uint16_t(std::min<int32_t>(r.agc + s.dark_offset, mx));
                s.dark_offset = std::max<int32_t>(s.dark_offset - eighth, 0);
            }
        }
    }
    if (s.log)
        printk("ae_luma_stat=%5d,ae_target=%5d,agc=%5d,shutter=%5d,iris=%5d,dgain=%5d", int(status.luma),
               int(status.target), r.agc, r.sht, r.iris, r.dgain);
    if (e > prm.bright_threshold)
        prm.bright_flag = 255;
    // Flash hint, with a one-EV hysteresis above the threshold.
    const int32_t ratio = std::max<int32_t>(sn.sht_per_ev / std::max<uint16_t>(sn.agc_per_ev, 1), 1);
    // Expresses shutter and gain together in AGC steps relative to 1/60 s. With a ratio of 8, a
    // time 128 indices shorter adds 16. Between the two limits below, r.flash is left as it was.
    const int32_t x = (int32_t(r.sht) - sn.t60) / ratio + r.agc;
    if (x <= s.flash_threshold)
        r.flash = 1;
    else if (x > int32_t(s.flash_threshold) + sn.agc_per_ev)
        r.flash = 0;
    // Replaces the digital gain for a window of time indices. This happens after the log line,
    // which therefore shows the gain before replacement.
    if (s.fine_table && r.sht >= s.fine_start && r.sht < s.fine_start + s.fine_len)
        r.dgain = uint16_t(s.fine_table[r.sht - s.fine_start]);
    *out = r;
    // Can be set only when ae_floor returned something lower than the native floor.
    s.slow_shutter = e < g_layout.floor_native ? 1 : 0;
}
