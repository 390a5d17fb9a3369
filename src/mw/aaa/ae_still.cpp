// Still exposure: the settled EV index of a still picture turned into the exposure of the capture,
// with the iris, a flicker-safe shutter, the gain-to-shutter preference, the flash exposure and
// power, a manual ISO, the gain limit of very dark scenes and bracketing.
#include <algorithm>

#include "src/comsvc/printk.h"
#include "src/mw/aaa/aaa_scales.h"
#include "src/mw/aaa/ae.h"
#include "src/mw/aaa/ae_state.h"

namespace {

// Rows run from the highest threshold down, and the first one strictly below the flash value is
// taken. The correction is added to the gain index, where a larger index means less gain.
struct flash_row_t {
    int16_t threshold;
    uint16_t power; // only the low byte counts
    int16_t correction;
};
constexpr flash_row_t FLASH_TABLE[] = {
    {233, 1, 0}, {195, 1, -4}, {166, 2, 22}, {145, 2, 26}, {128, 2, 18}, {110, 3, 6}, {95, 3, 4}, {80, 3, 0},
};

const ae_sensor_t& sensor() { return ae_sensor_cached(); }
// Shutter steps worth one gain step, for example 128 / 16 = 8. Callers divide by it, so it is held
// to at least 1.
int32_t ratio()
{
    return std::max<int32_t>(sensor().sht_per_ev / std::max<uint16_t>(sensor().agc_per_ev, 1), 1);
}
// Flicker period and the 1/240 s (1/200 s) index of the mains frequency in force.
int32_t period_index() { return ae_status().mains == 1 ? sensor().t120 : sensor().t100; }
// A mains value other than 1 is treated as 50 Hz, here and for the full period.
int32_t half_period_index() { return ae_status().mains == 1 ? sensor().t240 : sensor().t200; }

// Signed 32-bit copy of the record: the trades between time and gain may pass below zero midway,
// which the record's unsigned fields would wrap. store() saturates on the way back.
struct work_t {
    int32_t sht, agc, iris, dgain;
};
work_t load(const ae_info_t& r) { return {r.sht, r.agc, r.iris, r.dgain}; }
uint16_t u16(int32_t v) { return uint16_t(std::clamp<int32_t>(v, 0, 0xffff)); }
void store(const work_t& w, ae_info_t* r)
{
    r->sht = u16(w.sht);
    r->agc = u16(w.agc);
    r->iris = u16(w.iris);
    r->dgain = u16(w.dgain);
}

// Cuts without compensating, so the trades between shutter and gain must be finished by now. Each
// upper bound is raised to the lower one when they cross, because std::clamp needs them in order.
void clamp_limits(ae_info_t* r)
{
    const ae_state_t& s = ae_st();
    r->agc = std::clamp(r->agc, s.agc_min_cur, std::max(s.agc_min_cur, s.agc_max));
    r->sht = std::clamp(r->sht, s.sht_min_cur, std::max(s.sht_min_cur, s.sht_max));
    r->iris = std::clamp(r->iris, s.iris_limits[0], std::max(s.iris_limits[0], s.iris_limits[1]));
    ae_set_iso(r);
}

// Very dark scenes at the longest shutter: less gain, the noise being worse than the darkness.
void dark_still_limit(ae_info_t* r, bool conditional)
{
    const ae_state_t& s = ae_st();
    const uint16_t b = s.brightest;
    const unsigned quarter = ae_program_steps_per_ev() / 4;
    if (conditional && !ae_params().dark_still)
        return;
    if (b >= 30 || r->sht >= s.sht_min_cur + quarter)
        return;
    // Share of the remaining room, in twentieths: a brightest value of 5 gives 20, the whole way
    // to agc_max, while 29 gives 1.
    const int32_t k = b < 11 ? 20 : 30 - b;
    const int32_t room = int32_t(s.agc_max) - r->agc;
    if (room > 0)
        r->agc = u16(r->agc + room * k / 20);
}

// The table is indexed by the shutter, so this must follow the last shutter change. Outside its
// range, or without a table, the digital gain stays as it was.
void fine_gain(ae_info_t* r)
{
    const ae_state_t& s = ae_st();
    if (s.fine_table && r->sht >= s.fine_start && r->sht < s.fine_start + s.fine_len)
        r->dgain = uint16_t(s.fine_table[r->sht - s.fine_start]);
}

} // namespace

void ae_apply_iris(ae_info_t* rec)
{
    const ae_sensor_t& sn = sensor();
    if (sn.iris_kind != 1 || sn.iris_mode != 0 || sn.iris_per_ev == 0)
        return;
    const int32_t iris = sn.iris_pos + sn.iris_offset;
    // The shutter index moves against the iris offset: an offset of one iris EV lowers it by
    // sht_per_ev, doubling the time.
    rec->sht = u16(rec->sht + (int32_t(sn.iris_pos) - iris) * sn.sht_per_ev / sn.iris_per_ev);
    rec->iris = u16(iris);
}

void ae_iris_flicker_limit(ae_info_t* rec)
{
    ae_apply_iris(rec);
    const ae_state_t& s = ae_st();
    work_t w = load(*rec);
    const int32_t q = ratio();
    const int32_t L = period_index();
    // A lower index is a longer time. With the period at 1106, shutter 1000 and gain 90 become
    // 1106 and 90 - 106 / 8 = 77.
    if (w.sht < L) {
        w.agc -= (L - w.sht) / q;
        w.sht = L;
    }
    if (w.agc < s.agc_max) {
        // The preference is in tenths of the gain still to be given back. With 5, gain 36 and a
        // limit of 96, 30 steps move and the shutter index drops by 240. This follows the period
        // limit, so the time may exceed the period again.
        const uint8_t pref = ae_params().gain_to_shutter;
        const int32_t p = pref > 10 ? 0 : pref;
        const int32_t d = p * (s.agc_max - w.agc) / 10;
        w.agc += d;
        w.sht -= d * q;
    }
    if (w.sht < s.sht_min_cur) {
        w.agc -= (s.sht_min_cur - w.sht) / q;
        w.sht = s.sht_min_cur;
    }
    // The gain floor comes last and may push the shutter below its own floor; clamp_limits() later
    // cuts that.
    if (w.agc < s.agc_min_cur) {
        w.sht -= (s.agc_min_cur - w.agc) * q;
        w.agc = s.agc_min_cur;
    }
    store(w, rec);
}

void ae_flicker_quantize(ae_info_t* rec)
{
    const ae_state_t& s = ae_st();
    const int32_t P = period_index(), E = sensor().sht_per_ev, A = sensor().agc_per_ev, q = ratio();
    const int32_t H = half_period_index();
    const int32_t lo = s.agc_min_cur, hi = s.agc_max;
    work_t w = load(*rec);
    // A time between two whole powers of two of the flicker period: down to the shorter one.
    for (int32_t k = 0; k <= 3; k++) {
        const int32_t u = P - k * E;
        if (u < 1)
            break;
        // Strict bounds leave a time already on a step alone. At 60 Hz, 960 lies between 884 and
        // 1012, so it becomes 1012 and the gain index drops by 52 / 8 = 6.
        if (u < w.sht && w.sht < u + E) {
            w.agc -= (u + E - w.sht) / q;
            w.sht = u + E;
            break;
        }
    }
    // Too much gain is wanted: lengthen by whole EVs, which keeps the shutter on its flicker
    // steps. With a floor of 1, gain -10 at shutter 1012 becomes 6 at 884. What is left at the
    // longest step goes into the shutter unquantised.
    if (w.agc < lo) {
        const int32_t u = H - 4 * E;
        while (w.agc < lo && w.sht > u)
            w.agc += A, w.sht -= E;
        if (w.agc < lo) {
            w.sht -= (lo - w.agc) * q;
            w.agc = lo;
        }
    } else if (w.agc > hi) {
        // Too little gain is wanted: shorten by whole EVs up to the half period, then by any
        // amount beyond it.
        while (w.agc > hi && w.sht < H)
            w.agc -= A, w.sht += E;
        if (w.agc > hi) {
            w.sht += (w.agc - hi) * q;
            w.agc = hi;
        }
    } else {
        // Spare gain is traded for time, but not past the half period H. With H 1268 and limit 96,
        // shutter 1600 and gain 40 go to 1344 and 72; spending the rest would give 1152, so it
        // stops at 1268 with gain 82.
        while (w.agc <= hi - A && w.sht >= H + E)
            w.agc += A, w.sht -= E;
        if (w.sht > H && w.agc < hi) {
            const int32_t s2 = w.sht - (hi - w.agc) * q;
            if (s2 < H) {
                w.sht = H;
                w.agc = hi - (H - s2) / q;
            } else {
                w.agc = hi;
                w.sht = s2;
            }
        }
    }
    store(w, rec);
}

void ae_apply_manual_iso(ae_info_t* rec)
{
    const uint8_t k = ae_params().manual_iso;
    if (k < 1 || k > 8)
        return;
    const int32_t now = ae_iso_thresholds()[k - 1];
    const int32_t steps = sensor().sht_per_ev / std::max<uint16_t>(sensor().agc_per_ev, 1);
    rec->sht = u16(rec->sht - (now - rec->agc) * steps);
    rec->agc = u16(now);
    // Raising the floor makes the later clamp hold the chosen gain. ae_still_exposure() reloads
    // the floor on each call.
    ae_st().agc_min_cur = u16(now);
}

void ae_flash_exposure(ae_info_t* rec)
{
    ae_state_t& s = ae_st();
    const uint16_t sync = ae_params().flash_sync_sht;
    // The same exposure expressed as a gain index at the sync shutter: 2000 and 96 with sync 808
    // give 1192 / 8 + 96 = 245, which selects the first row.
    int32_t v = (int32_t(rec->sht) - sync) / ratio() + rec->agc;
    s.last_flash = v;
    printk("----***** flash_agc_vlu = %3d *****----", int(v));
    uint16_t power = 0;
    constexpr unsigned rows = sizeof FLASH_TABLE / sizeof FLASH_TABLE[0];
    for (unsigned i = 0; i < rows; i++) {
        s.flash_row = uint8_t(i);
        // The last row accepts whatever is left, so a power is set for every value.
        if (FLASH_TABLE[i].threshold < v || i == rows - 1) {
            power = FLASH_TABLE[i].power & 0xff;
            v += FLASH_TABLE[i].correction;
            printk("----***** flash_vlu_tmp = %3d, flash_vlu = %3d*****----", int(i), int(power));
            break;
        }
    }
    ae_params().bright_flag = 254;
    rec->agc = u16(v);
    rec->sht = sync;
    rec->flash = power;
}

uint16_t ae_flash_decision(int32_t d, const ae_info_t& cur)
{
    const uint8_t mode = ae_params().flash_mode;
    if (mode == 0)
        return 0;
    const int32_t q = ratio();
    // Brightness as a gain index at 1/60 s: with d 0, shutter 1140, gain 50 and t60 1012 it is 50
    // + 16 = 66. At or below the threshold the answer is 1; 250 is read by ae_still_exposure() as
    // no flash.
    const int32_t x = d / q + cur.agc + (int32_t(cur.sht) - sensor().t60) / q;
    if (x <= ae_st().flash_threshold)
        return 1;
    return mode == 2 ? 250 : 0;
}

// Picks a program entry for e, folds digital gain into the gain index, then shapes one record, or
// up to five when bracketing. Returns the number written to out, which the caller must size for
// that, or 0 when the index lies outside the programs.
int ae_still_exposure(uint8_t kind, int32_t e, ae_info_t* out)
{
    ae_state_t& s = ae_st();
    ae_params_t& prm = ae_params();
    const ae_sensor_t& sn = sensor();
    const bool long_exp = prm.scene == 1 || kind == 3;
    // Set before the helpers run, since they read these floors from the shared state.
    s.sht_min_cur = long_exp ? s.sht_min_long : s.sht_min_normal;
    s.agc_min_cur = long_exp ? s.agc_min_long : s.agc_min_normal;
    const int32_t below = e < 0 ? -e : 0;
    const unsigned ev = unsigned(std::clamp<int32_t>(e, 0, ae_layout().ev_max_still));

    // The program with an entry at ev, preferring the shorter shutter.
    const ae_program_t& p0 = ae_program(0);
    const ae_program_t& p1 = ae_program(1);
    const ae_program_t* cur = &ae_program(ae_current_program());
    const ae_program_t* use = cur;
    if (ev >= AE_PROGRAM_SIZE)
        return 0;
    // A zero shutter marks a missing entry. If the chosen program has none either, the values of
    // the previous still exposure stay.
    if (cur->sht[ev] == 0)
        use = p0.sht[ev] ? &p0 : &p1;
    else if (p0.sht[ev] > cur->sht[ev])
        use = &p0;
    else if (p1.sht[ev] > cur->sht[ev])
        use = &p1;
    ae_info_t r = img_state().exp_still;
    r.ev = uint16_t(ev);
    if (use->sht[ev]) {
        r.sht = use->sht[ev];
        r.agc = use->agc[ev];
        r.iris = use->iris[ev];
        r.dgain = use->dgain[ev];
    }
    r.flash = 0;
    // Below the programs the shortfall goes into gain: -200 lowers the index by 200 * 16 / 128 =
    // 25, stopping at 1.
    if (below)
        r.agc = u16(std::max<int32_t>(r.agc - below * sn.agc_per_ev / std::max<uint16_t>(sn.sht_per_ev, 1), 1));
    if (r.dgain > 1024) {
        const auto up = ae_up_128();
        unsigned k = 0;
        while (k < up.size() && up[k] <= r.dgain)
            k++;
        // k - 1 counts 128ths of an EV, so 128 of them cost 16 gain steps.
        r.agc = u16(r.agc - int32_t(k - 1) * sn.agc_per_ev / 128);
        r.dgain = 1024;
    }
    if (ev > prm.bright_threshold)
        prm.bright_flag = 255;

    const uint16_t dec = s.flash_decision;
    if (!prm.bracket_enable) {
        const bool flash = kind == 3 || (prm.flash_mode == 2 && dec < 201) || (prm.flash_mode == 1 && dec != 0);
        if (flash) {
            ae_flash_exposure(&r);
        } else {
            ae_iris_flicker_limit(&r);
        }
        // Decisions 1 to 200 skip both steps, which would otherwise move a flash record off its
        // sync shutter.
        if (dec == 0 || dec > 200) {
            ae_flicker_quantize(&r);
            ae_apply_manual_iso(&r);
        }
        // Clamped first, because the dark limit and the fine gain both read the final shutter.
        clamp_limits(&r);
        dark_still_limit(&r, true);
        fine_gain(&r);
        out[0] = r;
        return 1;
    }
    const unsigned count = std::min<unsigned>(prm.bracket_count, 5);
    for (unsigned i = 0; i < count; i++) {
        // Each shot starts from the same base, so offsets do not add up. An offset of 32 is one
        // EV, 16 gain steps darker.
        ae_info_t b = r;
        b.agc = u16(b.agc + prm.bracket_offset[i] * sn.agc_per_ev / 32);
        ae_iris_flicker_limit(&b);
        ae_flicker_quantize(&b);
        ae_apply_manual_iso(&b);
        clamp_limits(&b);
        fine_gain(&b);
        dark_still_limit(&b, false);
        out[i] = b;
    }
    return int(count);
}
