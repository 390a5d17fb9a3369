// The colour sites' procedures: white-balance gains measured under a reference light, and black
// levels measured with the lens covered, both through the image pipeline's sensor commands.
#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "src/comsvc/printk.h"
#include "src/fio/le_bytes.h"
#include "sim/kernel/itron.h"
#include "src/mw/aaa/adj.h"
#include "src/mw/calib/cal.h"
#include "src/mw/image/img_state.h"
#include "src/mw/mw_api_sensor.h"

namespace {

// Runs two calibrations by the same pattern: save the pipeline settings that would disturb the
// measurement, change them, wait, measure through a sensor command, judge the figures against a
// tolerance, then put the settings back. An accepted result goes into the site's data area, and
// the outcome is left in the caller's result and the log. Black levels are also written into the
// adjustment tables, by a routine that works from any stored area and so serves the built-in
// defaults too.
mw_arg_t A(const void* p) { return reinterpret_cast<mw_arg_t>(p); }

// ---- White balance -----------------------------------------------------------------------------
constexpr uint8_t ERR_WB = 15, ERR_BLC = 16;
constexpr uint8_t LIGHT_TEST = 0, LIGHT_LOW = 1, LIGHT_HIGH = 2;
// The two lights are calibrated in separate runs, so each has its own bit; WB_BOTH_DONE replaces
// the pair and is not combined with it.
constexpr uint8_t WB_LOW_DONE = 4, WB_HIGH_DONE = 2, WB_BOTH_DONE = 1;
constexpr uint16_t UNITY = 1024;
// The request is one light byte, three measured 16-bit gains from byte 1 and three reference gains
// from byte 7: 1 + 6 + 6 = 13.
constexpr size_t WB_REQUEST = 13, WB_RECORD = 24, AE_CFG = 24;
constexpr uint8_t FLICKER_50HZ = 2, FLICKER_60HZ = 1;
constexpr TMO WB_SETTLE_MS = 1000;
constexpr size_t TEXT_ROOM = 160;

// Parameters (the script's numbers after the site name).
enum : unsigned { P_LIGHT, P_REF_R, P_REF_B, P_TOL_R, P_TOL_B, P_MAINS };

// The subtraction wraps at 16 bits and is read as signed: 1490 against 1500 gives 65526, which is
// -10.
int16_t diff16(uint16_t a, uint16_t b) { return int16_t(uint16_t(a - b)); }

} // namespace

int cal_proc_wb(const uint16_t params[CAL_PARAMS], cal_result_t* result)
{
    const uint8_t asked = uint8_t(params[P_LIGHT]);
    // Values other than 1 and 2 become a test run, which reports the gains without judging or
    // storing them.
    const uint8_t light = asked == LIGHT_LOW || asked == LIGHT_HIGH ? asked : LIGHT_TEST;
    std::array<uint8_t, WB_REQUEST> rq{};
    rq[0] = light;
    put_le16(&rq[7], params[P_REF_R]);
    put_le16(&rq[9], UNITY);
    put_le16(&rq[11], params[P_REF_B]);

    std::array<uint8_t, AE_CFG> kept_ae{};
    VMP_simg_cmd_859(A(kept_ae.data()));
    std::array<uint8_t, AE_CFG> ae = kept_ae;
    // Only this byte of the configuration changes; a mains value other than 50, 0 included,
    // selects 60 Hz.
    ae[0] = uint8_t(params[P_MAINS]) == 50 ? FLICKER_50HZ : FLICKER_60HZ;
    VMP_simg_cmd_858(A(ae.data()));
    std::array<uint8_t, WB_RECORD> kept_wb{};
    // Read before measuring, because the measurement changes this record and a rejected one has to
    // be undone.
    VMP_simg_cmd_86a(A(kept_wb.data()));

    dly_tsk(WB_SETTLE_MS);
    // The measurement is the pipeline's white-balance calibration (0x828); 0x82a is the
    // noise-filter level and would measure nothing.
    const int measured = VMP_simg_cmd_828(A(rq.data()));
    dly_tsk(WB_SETTLE_MS);
    // The command writes its gains into the request buffer, so they can be read only after it
    // returns.
    const uint16_t r = get_le16(&rq[1]), b = get_le16(&rq[5]);

    char text[TEXT_ROOM] = {};
    int rval = 0;
    const char* tag = light == LIGHT_LOW ? "LCT" : light == LIGHT_HIGH ? "HCT" : "Test";
    if (measured != 0) {
        std::snprintf(text, sizeof text, "[NG]Unknown Error");
        cal_set_reason(result, CAL_ERR_NORMAL, {});
        rval = -1;
    } else if (light == LIGHT_TEST) {
        std::snprintf(text, sizeof text, "[OK]WB Calibration: (Test)RGain/BGain:%d/%d", int(r), int(b));
        cal_set_reason(result, CAL_OK, {light, r, b});
    } else if (std::abs(diff16(r, params[P_REF_R])) <= int(params[P_TOL_R]) &&
               std::abs(diff16(b, params[P_REF_B])) <= int(params[P_TOL_B])) {
        // The tolerance is inclusive: 930 against 900 with 30 passes, 931 does not. The record is
        // read back from the pipeline, so the area holds what is in use.
        VMP_simg_cmd_86a(A(cal_site_data(CAL_SITE_WB).data()));
        // Once both are done, repeating one light must not add its bit to the 1. A first low run
        // gives 4, a high run then makes 6, and the next step turns that into 1.
        if (result->flags != WB_BOTH_DONE)
            result->flags |= light == LIGHT_LOW ? WB_LOW_DONE : WB_HIGH_DONE;
        if (result->flags == (WB_LOW_DONE | WB_HIGH_DONE))
            result->flags = WB_BOTH_DONE;
        std::snprintf(text, sizeof text, "[OK]WB Calibration: (%s)RGain/BGain:%d/%d", tag, int(r), int(b));
        cal_set_reason(result, CAL_OK, {light, r, b});
    } else {
        std::snprintf(text, sizeof text, "[NG]WB Calibration: (%s)RGain/BGain:%d/%d", tag, int(r), int(b));
        VMP_simg_cmd_869(A(kept_wb.data()));
        cal_set_reason(result, ERR_WB, {light, r, b});
        rval = -1;
    }
    // Reached on success and failure alike, so the anti-flicker choice never outlasts the run.
    VMP_simg_cmd_858(A(kept_ae.data()));
    printk("%s", text);
    return rval;
}

// ---- Black level -------------------------------------------------------------------------------
namespace {

constexpr unsigned BLC_ROWS = 10, BLC_COMPARED = 5;
// Ten video levels followed by ten still levels, two bytes each: 40 bytes.
constexpr size_t BLC_RECORD = 2 * 2 * BLC_ROWS;
constexpr TMO BLC_INPUT_MS = 3000, BLC_3A_MS = 300;
// Rows the comparison leaves out take a measured row: video 5-8 from 4, 9 from 0; still 5-7
// from 4, 8 from 1, 9 from 0.
constexpr uint8_t VIDEO_FILL[BLC_ROWS] = {0, 1, 2, 3, 4, 4, 4, 4, 4, 0};
constexpr uint8_t STILL_FILL[BLC_ROWS] = {0, 1, 2, 3, 4, 4, 4, 4, 1, 0};
constexpr unsigned VIDEO_TABLES = 3;

void (*g_blc_prepare)() = nullptr;

// Byte offset of a row's black level within one table; callers add the table's own start.
size_t black_at(unsigned row) { return ADJ_OFF_NOISE + row * ADJ_NOISE_ROW + ADJ_N_BLACK; }

void print_levels(const char* name, const int16_t* v)
{
    char line[TEXT_ROOM] = {};
    // The longest line, a five-letter name and ten values of up to six characters, is 76
    // characters, so the running offset stays inside the buffer.
    size_t at = size_t(std::snprintf(line, sizeof line, "%s:", name));
    for (unsigned i = 0; i < BLC_ROWS; ++i)
        at += size_t(std::snprintf(line + at, sizeof line - at, "%s%d", i ? "\t" : " ", int(v[i])));
    printk("%s", line);
}

} // namespace

void cal_set_blc_prepare(void (*fn)()) { g_blc_prepare = fn; }

// The measured levels are whole black levels, one per gain row, so they take the rows' place in
// the tables the pipeline picks its black from by gain. Sent as the pipeline's black-level targets
// as well, they would come off a second time (its offsets are added to the rows' levels).
void cal_blc_apply_area(std::span<const uint8_t> area)
{
    if (area.size() < BLC_RECORD)
        return;
    const std::span<uint8_t> adj = img_adj_block(), adj2 = img_adj2_block();
    for (unsigned row = 0; row < BLC_ROWS; ++row) {
        const uint16_t video = get_le16(area.data() + 2 * row), still = get_le16(area.data() + 2 * (BLC_ROWS + row));
        // One measured video set serves all three video tables. Row 3, for example, comes from
        // bytes 6 and 7 of the area, and its still level from bytes 26 and 27.
        for (unsigned t = 0; t < VIDEO_TABLES; ++t)
            put_le16(adj.data() + t * ADJ_TABLE_SIZE + black_at(row), video);
        put_le16(adj2.data() + black_at(row), still);
    }
}

void cal_blc_apply_defaults()
{
    std::array<uint8_t, BLC_RECORD> rows{};
    const std::span<const uint8_t> video = cal_default_table(1), still = cal_default_table(4);
    if (video.size() < ADJ_TABLE_SIZE || still.size() < ADJ_TABLE_SIZE)
        return;
    // Packs the built-in levels in the stored layout, so a reset takes the same path as a
    // calibrated area.
    for (unsigned row = 0; row < BLC_ROWS; ++row) {
        std::copy_n(video.data() + black_at(row), 2, &rows[2 * row]);
        std::copy_n(still.data() + black_at(row), 2, &rows[2 * (BLC_ROWS + row)]);
    }
    cal_blc_apply_area(rows);
}

int cal_proc_blc(const uint16_t params[CAL_PARAMS], cal_result_t* result)
{
    const int tolerance = int16_t(params[0]);
    if (g_blc_prepare)
        g_blc_prepare();
    dly_tsk(BLC_INPUT_MS);
    img_aaa_enables_t kept{};
    // The enables are saved before everything is switched off, since the same structure is sent
    // back at the end.
    VMP_simg_cmd_885(A(&kept));
    dly_tsk(BLC_3A_MS);
    const img_aaa_enables_t off{};
    VMP_simg_cmd_857(A(&off));
    dly_tsk(BLC_3A_MS);

    int16_t def_video[BLC_ROWS] = {}, def_still[BLC_ROWS] = {};
    const std::span<const uint8_t> video_defaults = cal_default_table(1), still_defaults = cal_default_table(4);
    for (unsigned row = 0; row < BLC_ROWS; ++row) {
        def_video[row] = int16_t(get_le16(video_defaults.data() + black_at(row)));
        def_still[row] = int16_t(get_le16(still_defaults.data() + black_at(row)));
    }
    std::array<uint8_t, BLC_RECORD> measured{};
    const int got = VMP_simg_cmd_8b6(A(measured.data()));
    int16_t video[BLC_ROWS] = {}, still[BLC_ROWS] = {};
    for (unsigned row = 0; row < BLC_ROWS; ++row) {
        video[row] = int16_t(get_le16(&measured[2 * row]));
        still[row] = int16_t(get_le16(&measured[2 * (BLC_ROWS + row)]));
    }

    char text[TEXT_ROOM] = {};
    int rval = got == 0 ? 0 : -1;
    if (rval != 0) {
        std::snprintf(text, sizeof text, "[NG]Unknown Error");
        cal_set_reason(result, CAL_ERR_NORMAL, {});
    }
    // Stops at the first row out of tolerance, video before still. With a default of -160, a
    // measured -150 differs by 10 and fails a tolerance of 8.
    for (unsigned row = 0; rval == 0 && row < BLC_COMPARED; ++row) {
        const int dv = std::abs(def_video[row] - video[row]), ds = std::abs(def_still[row] - still[row]);
        if (dv > tolerance)
            std::snprintf(text, sizeof text, "[NG]BLC Calibration: Video[%d] BLC-Diff - %d", int(row), dv);
        else if (ds > tolerance)
            std::snprintf(text, sizeof text, "[NG]BLC Calibration: Still[%d] BLC-Diff - %d", int(row), ds);
        else
            continue;
        cal_set_reason(result, ERR_BLC, {uint32_t(dv > tolerance ? dv : ds), uint32_t(tolerance)});
        rval = -1;
    }
    if (rval == 0) {
        int16_t v[BLC_ROWS], s[BLC_ROWS];
        // Rows 0 to 4 map to themselves, so the compared values survive. If video row 4 is -154
        // and row 0 is -150, rows 5 to 8 become -154 and row 9 becomes -150.
        for (unsigned row = 0; row < BLC_ROWS; ++row)
            v[row] = video[VIDEO_FILL[row]], s[row] = still[STILL_FILL[row]];
        std::copy_n(v, BLC_ROWS, video);
        std::copy_n(s, BLC_ROWS, still);
        const std::span<uint8_t> area = cal_site_data(CAL_SITE_BLC);
        for (unsigned row = 0; row < BLC_ROWS; ++row) {
            put_le16(area.data() + 2 * row, uint16_t(video[row]));
            put_le16(area.data() + 2 * (BLC_ROWS + row), uint16_t(still[row]));
        }
        // Only an accepted measurement gets here; after a failure both the area and the tables
        // keep their earlier levels.
        cal_blc_apply_area(area);
        std::snprintf(text, sizeof text, "[OK]BLC Calibration");
        result->flags = 1;
        cal_set_reason(result, CAL_OK, {});
    }
    VMP_simg_cmd_857(A(&kept));
    // After a success these are the filled rows, after a failure the rows as read.
    print_levels("video", video);
    print_levels("still", still);
    printk("%s", text);
    return rval;
}
