/*
 * Finds the delay at which a mechanical-shutter still matches the brightness of an electronic one,
 * by measuring, comparing and stepping. mshutter_cal_run takes one electronic reference, then
 * repeats mechanical measurements through mshutter_cal_capture, moving the delay between them.
 * Each measurement averages FRAMES stills, and one_still reduces a still to the sum of a sparse
 * sample window. Stills come through g_source, and the delay in force is shared through g_delay.
 * The request's area carries the inputs in and the result out, so the inputs are read before it is
 * cleared.
 */
#include "src/mw/image/img_mshutter_cal.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>

#include "sim/kernel/itron.h"
#include "sim/soc/regs.h"
#include "src/comsvc/printk.h"
#include "src/fio/ff.h"
#include "src/fio/ff_names.h"
#include "src/fio/le_bytes.h"
#include "src/mw/image/img_api.h"
#include "src/mw/image/img_state.h"
#include "src/mw/mw_api_rec.h"
#include "src/peripheral/lens/lens.h"
#include "src/peripheral/sensor/ov2710.h"

namespace {

constexpr uint8_t LENS_CAP_MSHUTTER = 0x04;
constexpr uint32_t CAPTURE_ELECTRONIC = 0x40021, CAPTURE_MECHANICAL = 0x40031;
constexpr TMO CAPTURE_RETRY_MS = 80;
// The recorder answers a busy raw capture again and again only when it is stuck: after this many
// tries the measurement ends as a failure instead of holding the calibration for ever.
constexpr int CAPTURE_TRIES = 250;
constexpr TMO SETTLE_MS = 2000;
constexpr int FRAMES = 3;
constexpr int MAX_MEASUREMENTS = 20;
constexpr unsigned LAST_STEP = 4;
// STEP and THRESHOLD_PCT are read with the same index k: while the brightness difference is at or
// above THRESHOLD_PCT[k], the delay moves by STEP[k]. LAST_STEP must stay the last index of both,
// and its threshold is also the final tolerance.
constexpr std::array<int, 5> STEP = {800, 500, 200, 100, 50};
constexpr std::array<uint32_t, 5> THRESHOLD_PCT = {30, 15, 10, 5, 1};
constexpr uint16_t STATUS_SUCCESS = 1, STATUS_FAILURE = 2;
constexpr uint8_t STILL_EXPOSURE = 4;
constexpr uint32_t SENSOR_SETTING_RAW = 2;

#define MSC "[~* M.SHUTTER CAL.*~] "

// Copy of the delay last given to the lens driver. It is the base for the next step and goes into
// logs, file names and the result, so change it through set_delay to keep both equal.
uint16_t g_delay = 0;

int recorder_take(uint32_t rec[4]) { return VMP_rec_cmd_2002_201c(rec); }
int recorder_release() { return VMP_rec_cmd_201d(); }
constexpr mshutter_raw_source_t RECORDER = {.take = recorder_take, .release = recorder_release};
const mshutter_raw_source_t* g_source = &RECORDER;

void set_delay(uint16_t d)
{
    g_delay = d;
    lens_set_mshutter_delay(d);
}

// What a capture changes and gives back after each still.
struct saved_state_t {
    img_aaa_enables_t enables;
    int16_t black[4];
};

saved_state_t save_state()
{
    saved_state_t s{};
    s.enables = img_state().enables;
    img_get_black_level(s.black);
    return s;
}

void restore_state(const saved_state_t& s)
{
    img_set_aaa_enables(&s.enables);
    img_set_black_level(s.black);
}

// Writes the whole picture at two bytes per sample. The delay is part of the mechanical name, so
// stills taken at different delays get different files. A file that cannot be opened is skipped
// and the measurement goes on.
void save_raw(int kind, uint32_t w, uint32_t h, uint16_t shutter, int f, const uint16_t* raw)
{
    char name[64];
    if (kind == MSHUTTER_MECHANICAL)
        std::snprintf(name, sizeof name, "%c:\\M_%ux%u_sht%d_delay%d_%d.raw", 'd', unsigned(w), unsigned(h), shutter,
                      g_delay, f);
    else
        std::snprintf(name, sizeof name, "%c:\\E_%ux%u_sht%d_%d.raw", 'd', unsigned(w), unsigned(h), shutter, f);
    ff_file_t* file = ff_fopen(name, "w");
    if (!file)
        return;
    ff_fwrite(raw, 1, w * h * 2, file);
    ff_fclose(file);
}

// One still of the kind: its window sum, or -1 when no raw picture came.
int64_t one_still(int kind, int save, const ae_info_t* exposure, uint32_t w, uint32_t h, int f,
                  const mshutter_window_t& win)
{
    // Both kinds of still run with the automatic controls off, the same exposure and zero black
    // levels, so that the shutter is what differs between their sums. The caller puts the settings
    // back, also after a failed still.
    const img_aaa_enables_t off{};
    img_set_aaa_enables(&off);
    img_store_exposure_info(STILL_EXPOSURE, exposure);
    const int16_t zero[4] = {};
    img_set_black_level(zero);
    uint32_t rec[4] = {kind == MSHUTTER_MECHANICAL ? CAPTURE_MECHANICAL : CAPTURE_ELECTRONIC, 0, 0, 0};
    int tries = 0;
    // Only -1 is asked again. With 250 tries and a wait after all but the last, giving up takes at
    // least 249 * 80 ms, about 20 s.
    while (g_source->take(rec) == -1) {
        if (++tries >= CAPTURE_TRIES) {
            printk(MSC "no raw picture from the recorder");
            return -1;
        }
        dly_tsk(CAPTURE_RETRY_MS);
        // The source can write to rec, so the capture flags are set afresh before the next try.
        rec[0] = kind == MSHUTTER_MECHANICAL ? CAPTURE_MECHANICAL : CAPTURE_ELECTRONIC;
    }
    // The picture's address comes from the recorder: it must lie, whole, inside the DRAM.
    const size_t bytes = size_t(w) * h * 2;
    int64_t sum = -1;
    if (bytes != 0 && dram_contains(rec[1], bytes)) {
        const auto* first = static_cast<const uint16_t*>(dram_virt(rec[1]));
        if (save == 1)
            save_raw(kind, w, h, exposure->sht, f, first);
        sum = int64_t(mshutter_cal_window_sum({first, size_t(w) * h}, w, h, win));
    } else {
        printk(MSC "raw picture at 0x%x outside the memory", rec[1]);
    }
    // Reached with a usable picture or a bad address alike, and only after the samples have been
    // saved and summed, as they are read in place.
    g_source->release();
    return sum;
}

} // namespace

// Keeps the pointer, not a copy, so the source must outlive its use here.
void mshutter_cal_set_raw_source(const mshutter_raw_source_t* source) { g_source = source ? source : &RECORDER; }

// Start at 17.5 % of each dimension, with 15 % as many samples. The even start and the stride of 2
// keep to one colour site. For 1920x1088, x starts at 336 and 288 samples end at column 910; y
// starts at 190 with 163 lines.
mshutter_window_t mshutter_cal_window(uint32_t w, uint32_t h)
{
    auto even_up = [](uint32_t v) { return (v + 1) & ~1u; };
    return {even_up(w * 35 / 200), even_up(h * 35 / 200), w * 30 / 200, h * 30 / 200};
}

uint64_t mshutter_cal_window_sum(std::span<const uint16_t> raw, uint32_t w, uint32_t h, const mshutter_window_t& win)
{
    if (win.pixels == 0 || win.lines == 0)
        return 0;
    // The last sample is 2 * (count - 1) after the start, hence the zero check first; 64 bits keep
    // the sum from wrapping. In a picture 101 wide, start 18 with 50 pixels reaches column 116 and
    // gives 0.
    const uint64_t last_x = uint64_t(win.start_x) + 2 * (uint64_t(win.pixels) - 1);
    const uint64_t last_y = uint64_t(win.start_y) + 2 * (uint64_t(win.lines) - 1);
    if (last_x >= w || last_y >= h || raw.size() < size_t(w) * h)
        return 0;
    uint64_t sum = 0;
    for (uint32_t j = 0; j < win.lines; ++j) {
        const uint16_t* row = raw.data() + size_t(win.start_y + 2 * j) * w + win.start_x;
        for (uint32_t i = 0; i < win.pixels; ++i)
            sum += row[2 * i];
    }
    return sum;
}

uint32_t mshutter_cal_capture(int kind, int save, const ae_info_t* exposure)
{
    if (save == 1)
        ff_set_unicode_mode(TSK_SELF, 1);
    ov2710_vin_cfg_t vin{};
    ov2710_get_vin_config(&vin);
    const uint32_t w = vin.max_width, h = vin.max_height;
    const mshutter_window_t win = mshutter_cal_window(w, h);
    printk(MSC "cal_luma_region: {start_x, start_y, #of_pixel, #of_line} = {%d, %d, %d, %d}", int(win.start_x),
           int(win.start_y), int(win.pixels), int(win.lines));
    // Taken once before the first still, because one_still overwrites these settings.
    const saved_state_t saved = save_state();
    const uint32_t setting[5] = {SENSOR_SETTING_RAW, w, h, vin.bytes[0], vin.bytes[1]};
    std::array<uint64_t, FRAMES> sums{};
    bool ok = true;
    // One failed still ends the loop and makes the mean 0, rather than averaging fewer frames.
    for (int f = 0; f < FRAMES && ok; ++f) {
        if (g_source == &RECORDER)
            VMP_rec_cmd_200a(setting);
        const int64_t s = one_still(kind, save, exposure, w, h, f, win);
        ok = s >= 0;
        sums[size_t(f)] = ok ? uint64_t(s) : 0;
        restore_state(saved);
    }
    const uint64_t mean = ok ? (sums[0] + sums[1] + sums[2]) / FRAMES : 0;
    printk(MSC "frame = {0x%x, 0x%x, 0x%x}, average = 0x%x", unsigned(sums[0]), unsigned(sums[1]), unsigned(sums[2]),
           unsigned(mean));
    // Clamped so that a large sum cannot wrap into a small, dark-looking value.
    return uint32_t(std::min<uint64_t>(mean, UINT32_MAX));
}

int mshutter_cal_run(const lens_cal_request_t* req)
{
    // This refusal leaves the area untouched, while a lens without the shutter gets it zeroed;
    // both return the same code.
    if (!req || !req->area || req->size < MSHUTTER_CAL_AREA_MIN) {
        printk("M.shutter calibration: no room for its result");
        return MSHUTTER_CAL_NO_SHUTTER;
    }
    lens_cal_request_t& rq = const_cast<lens_cal_request_t&>(*req);
    const uint16_t shutter = get_le16(rq.area);
    const uint16_t initial = get_le16(rq.area + 2);
    const int save = rq.area[4];
    lens_info_t info{};
    lens_get_info(&info);
    int result = MSHUTTER_CAL_OK;
    uint32_t reference = 0, measured = 0;
    int n = 0, dir = 1, last_step = STEP[0];
    unsigned k = 0;
    if (!(info.lens_cap & LENS_CAP_MSHUTTER)) {
        result = MSHUTTER_CAL_NO_SHUTTER;
    } else {
        uint16_t agc = 0;
        ov2710_get_agc_index(&agc);
        // Built once, so the reference and all later stills share the same shutter index and gain.
        const ae_info_t exposure{.ev = 130, .sht = shutter, .agc = agc, .iris = 0, .dgain = 1024, .iso = 100, .flash = 0};
        reference = mshutter_cal_capture(MSHUTTER_ELECTRONIC, save, &exposure);
        printk(MSC "target = 0x%x", reference);
        set_delay(initial);
        printk(MSC "mshutter_enable_time = %d", g_delay);
        int prev_dir = 1;
        // A black reference leaves nothing to compare a still with.
        if (reference == 0)
            result = MSHUTTER_CAL_ABNORMAL;
        // The reference does not change in here, so this condition also guards the division by r
        // below; the loop ends through its breaks.
        while (reference != 0) {
            dly_tsk(SETTLE_MS);
            ++n;
            // A failed capture gives 0, which is a difference of the full reference and ends as
            // abnormal.
            measured = mshutter_cal_capture(MSHUTTER_MECHANICAL, save, &exposure);
            printk(MSC "target = 0x%x, experiment_gr = 0x%x", reference, measured);
            const uint64_t r = reference;
            const uint64_t d = measured > reference ? measured - r : r - measured;
            printk(MSC "diff_lum = %d ratio = %d delay_time:%d", int(d), int(d * 100 / r), g_delay);
            dir = measured > reference ? 1 : -1;
            bool done = false;
            // Skips the steps whose threshold is already met, without a new measurement. A still
            // 12 % too bright passes 30 and 15 but not 10, so k goes from 0 to 2 and the next step
            // is 200.
            for (;;) {
                // Checked before success, so the 21st measurement fails whatever its brightness.
                if (k > LAST_STEP || n > MAX_MEASUREMENTS) {
                    result = MSHUTTER_CAL_NO_CONVERGE;
                    done = true;
                } else if ((dir == 1 && d >= 2 * r) || (dir == -1 && d >= r / 4)) {
                    result = MSHUTTER_CAL_ABNORMAL;
                    done = true;
                } else if (d * 100 < THRESHOLD_PCT[k] * r) {
                    if (d * 100 <= THRESHOLD_PCT[LAST_STEP] * r) {
                        done = true;
                    } else {
                        ++k;
                        continue;
                    }
                }
                break;
            }
            if (done)
                break;
            // Turning back after a move up at this step size: the delay lies between the two.
            if (dir != prev_dir && last_step == STEP[k]) {
                // No smaller step is left, so this counts as success and keeps the current delay,
                // even outside the 1 % tolerance.
                if (k == LAST_STEP)
                    break;
                ++k;
            }
            last_step = dir * STEP[k];
            prev_dir = dir;
            const int next = int(g_delay) + last_step;
            // Checked before the cast, so a delay of 100 with a step of -200 ends the search
            // instead of wrapping to a huge delay.
            if (next < 0 || next > UINT16_MAX) {
                result = MSHUTTER_CAL_ABNORMAL;
                break;
            }
            set_delay(uint16_t(next));
            printk("#%d step_index:%d dir:%d curr_step:%d curr_thd:%d", n, int(k), dir, last_step,
                   int(THRESHOLD_PCT[k]));
        }
    }
    std::memset(rq.area, 0, rq.size);
    switch (result) {
    case MSHUTTER_CAL_OK:
        printk("M.shutter calibration success(%d) !!!", 1);
        printk("delay_time:%d", g_delay);
        set_delay(g_delay);
        // Layout is status, byte count of the values, then the values: one u16 here, two u32 on
        // failure. result_len adds the 4 header bytes.
        put_le16(rq.area, STATUS_SUCCESS);
        put_le16(rq.area + 2, 2);
        put_le16(rq.area + 4, g_delay);
        rq.result_len = 6;
        return 0;
    case MSHUTTER_CAL_NO_SHUTTER:
        printk("M.shutter calibration fail(%d) !!!  No M.shutter exists", result);
        return result;
    default:
        printk(result == MSHUTTER_CAL_NO_CONVERGE ? "M.shutter calibration fail(%d) !!!  Cannot converge"
                                                  : "M.shutter calibration fail(%d) !!!  Abnormal lighting",
               result);
        printk("#%d target:%d experiment:%d step_index:%d dir:%d curr_step:%d curr_thd:%d", n, int(reference),
               int(measured), int(k), dir, last_step, int(THRESHOLD_PCT[std::min(k, LAST_STEP)]));
        put_le16(rq.area, STATUS_FAILURE);
        put_le16(rq.area + 2, 8);
        put_le32(rq.area + 4, reference);
        put_le32(rq.area + 8, measured);
        rq.result_len = 12;
        return result;
    }
}
