// The gyro site: the capture set-up written into the site's record, the measurement asked of the
// image pipeline, and the result told with the record's figures. The sensitivity comes first (a
// shaker table); the zero rate is measured at rest only once it is known.
#include <cstdio>

#include "src/mw/calib/cal.h"
#include "src/mw/image/img_gyro_cal.h"
#include "src/mw/image/img_stab.h"
#include "src/mw/mw_api_sensor.h"

namespace {

// Runs one step of the gyro calibration on a 256-byte record of little-endian words kept in the
// site's own area. The set-up words go in first, the measurement, reached through a replaceable
// table of functions, works on that same record, and its figures are then read back for the screen
// text and the result. What is already done travels in the result's flags, which the caller loads
// from the stored status beforehand, because the zero-rate step depends on an earlier sensitivity
// step.
constexpr size_t TEXT_ROOM = 160;
constexpr uint16_t STEP_SENSE = 0, STEP_ZERO = 1;
constexpr uint16_t RECORD_BYTES = 256;

// Built byte by byte, so neither alignment nor the processor's byte order matters. Word 3 is bytes
// 12 to 15, and the bytes 2e 09 00 00 read as 0x092e, which is 2350.
uint32_t word(std::span<const uint8_t> rec, unsigned i)
{
    const size_t at = 4 * size_t(i);
    return uint32_t(rec[at]) | uint32_t(rec[at + 1]) << 8 | uint32_t(rec[at + 2]) << 16 | uint32_t(rec[at + 3]) << 24;
}
void set_word(std::span<uint8_t> rec, unsigned i, uint32_t v)
{
    for (unsigned b = 0; b < 4; ++b)
        rec[4 * size_t(i) + b] = uint8_t(v >> (8 * b));
}

bool board_gyro() { return gyro_get_info().present != 0; }
// The pipeline's measurement: the record's size and address.
int pipeline_measure(uint16_t step, std::span<uint8_t> record)
{
    // The size sent is fixed, so the span must hold at least RECORD_BYTES; cal_proc_gyro checks
    // that before it calls.
    img_gyro_request_t req{RECORD_BYTES, record.data()};
    return VMP_simg_cmd_8d3(step, reinterpret_cast<mw_arg_t>(&req)) == 0 ? 0 : -1;
}
constexpr cal_gyro_ops_t PIPELINE_OPS{board_gyro, pipeline_measure};
const cal_gyro_ops_t* g_ops = &PIPELINE_OPS;

void show(int rval, const char* ok_text, const char* ng_text, std::initializer_list<uint32_t> values,
          cal_result_t* result)
{
    const uint32_t* v = values.begin();
    const size_t n = values.size();
    char text[TEXT_ROOM] = {};
    const char* form = rval == 0 ? ok_text : ng_text;
    // The format must have as many %d as there are values: one, two or four, since the last branch
    // reads four. The cast shows a word of 0xffffffff as -1.
    if (n == 1)
        std::snprintf(text, sizeof text, form, int(v[0]));
    else if (n == 2)
        std::snprintf(text, sizeof text, form, int(v[0]), int(v[1]));
    else
        std::snprintf(text, sizeof text, form, int(v[0]), int(v[1]), int(v[2]), int(v[3]));
    cal_show_text(rval == 0 ? 0 : -1, text);
    cal_set_reason(result, rval == 0 ? CAL_OK : CAL_ERR_NORMAL, values);
}

} // namespace

void cal_set_gyro_ops(const cal_gyro_ops_t* ops) { g_ops = ops ? ops : &PIPELINE_OPS; }

int cal_proc_gyro(const uint16_t params[CAL_PARAMS], cal_result_t* result)
{
    const std::span<uint8_t> rec = cal_site_data(CAL_SITE_GYRO);
    if (rec.size() < RECORD_BYTES)
        return -1;
    const uint16_t step = params[0];
    set_word(rec, GYRO_REC_DURATION, params[1] & 0xff);
    set_word(rec, GYRO_REC_FREQ, params[2] & 0xff);
    set_word(rec, GYRO_REC_AMPL, params[3] & 0xff);
    if (!g_ops->present()) {
        cal_set_reason(result, CAL_ERR_NO_GYRO, {});
        return -1;
    }
    // The flag may come from an earlier run, through the stored status that cal_run_site puts into
    // the flags.
    if (step == STEP_ZERO && !(result->flags & CAL_GYRO_SENSE)) {
        cal_show_text(-1, "Gyro shake calibration isn't done!!!");
        cal_set_reason(result, CAL_ERR_GYRO_ORDER, {});
        return -1;
    }
    const int rval = g_ops->measure(step, rec.first(RECORD_BYTES));
    if (step == STEP_ZERO) {
        show(rval, "[OK]Gyro Calibration: Mean_X:%d, Mean_Y:%d, Std_X:%d, Std_Y:%d",
             "[NG]Gyro Calibration: Mean_X:%d, Mean_Y:%d, Std_X:%d, Std_Y:%d",
             {word(rec, GYRO_REC_MEAN_X), word(rec, GYRO_REC_MEAN_Y), word(rec, GYRO_REC_STD_X), word(rec, GYRO_REC_STD_Y)},
             result);
        if (rval == 0)
            result->flags |= CAL_GYRO_ZERO;
    } else if (step == STEP_SENSE && word(rec, GYRO_REC_FREQ) == 0) {
        show(rval, "[OK]Gyro Calibration: Sense_X:%d, Sense_Y:%d", "[NG]Gyro Calibration: Sense_X:%d, Sense_Y:%d",
             {word(rec, GYRO_REC_SENSE_X), word(rec, GYRO_REC_SENSE_Y)}, result);
        if (rval == 0)
            result->flags |= CAL_GYRO_SENSE;
    } else if (step == STEP_SENSE) {
        // With a non-zero frequency a run covers one axis, and the record's axis word, read after
        // the measurement, tells which.
        const bool y = word(rec, GYRO_REC_AXIS) == 1;
        show(rval, y ? "[OK]Gyro Calibration: Sense_Y:%d" : "[OK]Gyro Calibration: Sense_X:%d",
             y ? "[NG]Gyro Calibration: Sense_Y:%d" : "[NG]Gyro Calibration: Sense_X:%d",
             {word(rec, y ? GYRO_REC_SENSE_Y : GYRO_REC_SENSE_X)}, result);
        if (rval == 0) {
            result->flags |= y ? CAL_GYRO_SENSE_Y : CAL_GYRO_SENSE_X;
            // Two single-axis runs, in either order, count as one full sensitivity step: the
            // second finds the other axis's bit already set.
            if ((result->flags & (CAL_GYRO_SENSE_X | CAL_GYRO_SENSE_Y)) == (CAL_GYRO_SENSE_X | CAL_GYRO_SENSE_Y))
                result->flags |= CAL_GYRO_SENSE;
        }
    } else {
        cal_set_reason(result, rval == 0 ? CAL_OK : CAL_ERR_NORMAL, {});
    }
    if ((result->flags & (CAL_GYRO_SENSE | CAL_GYRO_ZERO)) == (CAL_GYRO_SENSE | CAL_GYRO_ZERO))
        result->flags |= CAL_GYRO_COMPLETE;
    return rval;
}
