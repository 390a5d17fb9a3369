// The gyro calibration's measurement: the four ADC channels sampled for the capture the record
// asks for, the gyro's two axes taken from them and worked into the record's figures.
#include <algorithm>
#include <array>

#include "src/comsvc/mempool.h"
#include "src/comsvc/printk.h"
#include "src/mw/image/img_gyro_cal.h"
#include "src/mw/image/img_stab.h"
#include "src/peripheral/adc/adc.h"

namespace {

// Runs one calibration step on live samples: the caller's record is unpacked into a local copy,
// the ADC channels are captured into a temporary buffer, and the step's figures are sealed and
// packed back. Since the work is done on the copy, an early return leaves the caller's record as
// it was, whereas a completed measurement is written back even when its figures fail. The set-up
// words in the record choose the capture length and the sensitivity method.
constexpr uint32_t STEP_SENSE = 0, STEP_ZERO = 1;
constexpr uint32_t RECORD_BYTES = 4 * GYRO_REC_WORDS;
// A capture is at most the duration byte's 255 s at 1 ms: four channels of 16-bit samples.
constexpr uint32_t MAX_SAMPLES = 255 * 1000;

// Going byte by byte keeps the stored order little-endian on any processor and needs no alignment
// of the record.
uint32_t rd32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
void wr32(uint8_t* p, uint32_t v)
{
    for (unsigned b = 0; b < 4; ++b)
        p[b] = uint8_t(v >> (8 * b));
}

// The samples of the four channels, released however the measurement ends.
struct capture_t {
    // What has to be released; samples is the aligned address for use and must not be passed to
    // the release.
    void* raw = nullptr;
    uint16_t* samples = nullptr;
    ~capture_t()
    {
        if (raw)
            rel_align_buf(raw, 1);
    }
};

} // namespace

gyro_cal_cfg_t gyro_cal_cfg_from(const gyro_info_t& info)
{
    // Filled by position, so the order must follow gyro_cal_cfg_t, upper limit before lower;
    // swapped neighbours of the same type would still compile.
    return {info.sense1, info.sense2, info.resolution_scale, info.divider, info.zero_rate_upper,
            info.zero_rate_lower, info.deviation_max, info.spare[0]};
}

int img_run_gyro_calibration(uint32_t step, const img_gyro_request_t* request)
{
    if (step != STEP_SENSE && step != STEP_ZERO)
        return -1;
    return gyro_cal_measure(request, step);
}

int gyro_cal_measure(const img_gyro_request_t* request, uint32_t step)
{
    if (!request || !request->record || request->size < RECORD_BYTES)
        return -1;
    const gyro_info_t info = gyro_get_info();
    if (!info.present)
        return -1;
    std::array<uint32_t, GYRO_REC_WORDS> rec{};
    for (unsigned i = 0; i < GYRO_REC_WORDS; ++i)
        rec[i] = rd32(request->record + 4 * i);

    // The stabiliser is not started again here, whichever way the function returns.
    img_eis_stop();
    const uint32_t period = std::max<uint32_t>(img_eis_adc_rate(), 1);
    const uint32_t n = gyro_cal_samples(rec[GYRO_REC_DURATION], period);
    if (n == 0 || n > MAX_SAMPLES)
        return -1;
    capture_t cap;
    void* aligned = nullptr;
    if (get_align_buf(&aligned, &cap.raw, n * ADC_NUM_CHANNELS * sizeof(uint16_t), 8, 1) != 0) {
        // Nothing was obtained, so the destructor must find no buffer to release.
        cap.raw = nullptr;
        return -1;
    }
    cap.samples = static_cast<uint16_t*>(aligned);
    adc_acq_t rings{};
    // Each channel gets its own stretch of n samples: with n = 2000, channel 3 starts at sample
    // 6000.
    for (unsigned k = 0; k < ADC_NUM_CHANNELS; ++k)
        rings.ch[k] = adc_acq_ch_t{cap.samples + size_t(k) * n, n, 0, 0};
    adc_set_rate(period);
    if (adc_add_watcher(&rings) != 0)
        return -1;
    const ER waited = adc_wait_watcher(&rings, n);
    // Removed before the result is looked at, because the watcher refers to rings and the buffer,
    // which both end with this function.
    adc_remove_watcher(&rings);
    if (waited != E_OK)
        return -1;

    // Three-bit fields can name channels up to 7, hence the range check before they index the
    // buffer.
    const unsigned cx = (info.flags >> 8) & 7, cy = (info.flags >> 12) & 7;
    if (cx >= ADC_NUM_CHANNELS || cy >= ADC_NUM_CHANNELS)
        return -1;
    const std::span<const uint16_t> x(cap.samples + size_t(cx) * n, n), y(cap.samples + size_t(cy) * n, n);
    const gyro_cal_cfg_t cfg = gyro_cal_cfg_from(info);
    bool passed = false;
    // Any step other than STEP_ZERO counts as sensitivity here; a recorded frequency of 0 selects
    // the peak method, any other the shaker method.
    if (step == STEP_ZERO) {
        passed = gyro_cal_zero_rate(x, y, cfg, rec);
    } else if (rec[GYRO_REC_FREQ] == 0) {
        passed = gyro_cal_peak(x, y, rec[GYRO_REC_DURATION], cfg, rec);
    } else {
        const gyro_shaker_result_t r =
            gyro_cal_shaker(x, y, rec[GYRO_REC_DURATION], rec[GYRO_REC_FREQ], rec[GYRO_REC_AMPL], period, cfg, rec);
        if (r.amplitude_error)
            printk("%s", GYRO_AMPLITUDE_TEXT);
        for (unsigned i = 0; i < r.double_zeros; ++i)
            printk("%s", GYRO_DOUBLE_ZERO_TEXT);
        if (r.freq_warning)
            printk("%s", GYRO_FREQ_TEXT);
        passed = r.passed;
    }
    // Must follow the step's writes, or the sum would cover the old figures.
    gyro_cal_seal(rec);
    for (unsigned i = 0; i < GYRO_REC_WORDS; ++i)
        wr32(request->record + 4 * i, rec[i]);
    return passed ? 0 : -1;
}
