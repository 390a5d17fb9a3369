// One calibration run: a site's procedure or a system command, its result stored with the site
// and shown on the screen and in the log, behind the countdown of the timer handler.
#include <array>
#include <cstdio>
#include <cstring>

#include "src/comsvc/printk.h"
#include "src/mw/calib/cal.h"
#include "src/mw/calib/cal_apply.h"
#include "src/mw/mw_api_gfx.h"
#include "src/peripheral/lens/lens.h"
#include "src/ui/gfx_res.h"

namespace {

// Turns timer ticks into a calibration run and reports its outcome. When the countdown reaches
// zero, the code and parameters of the parsed script go to cal_run_command, which tries them as a
// system command first and as a site second. A site's procedure comes from a table that
// cal_procedures_init must have filled; its result is saved, formatted into one line of text, and
// sent to the screen and the log. The tables, the last result and the countdown share one state
// object.
constexpr const char* REASONS[CAL_REASONS] = {
    "Result",
    "Normal error",
    "Invalid parameters",
    "Not supported",
    "No Gyro device",
    "Too many dark pixels (1x)",
    "Too many dark pixels (2x)",
    "Too many dark pixels (4x)",
    "Too many bright pixels (1x)",
    "Too many bright pixels (2x)",
    "Too many bright pixels (4x)",
    "Compress badpixel map error",
    "Zoom step must be increasing",
    "Lighting is too strong",
    "Exceed threshold for vignette gain",
    "Exceed threshold for WB",
    "Exceed threshold for BLC",
    "Too many gray pixels in the still map",
    "Mshutter delay time cannot converge",
    "Mshutter lighting is abnormal",
    "Gyro sensitivity step must come before the zero-rate step",
};

constexpr int COUNTDOWN = 7;
constexpr size_t TEXT_ROOM = 160;
// The screen's colours of a result: the text and its outline.
constexpr uint32_t COLOUR_TEXT = 5132, COLOUR_NG = 5167, COLOUR_BUSY_TEXT = 60, COLOUR_BUSY_EDGE = 11;

struct runner_t {
    std::array<cal_proc_fn, CAL_SITES> procedures{};
    std::array<cal_apply_fn, CAL_SITES> appliers{};
    cal_result_t result{};
    int countdown = COUNTDOWN;
    bool running = false; // a procedure holds the timer's tick (the monitor waits inside it)
};
runner_t r;

// The sites without data of their own that still need no procedure.
int tilt_procedure(const uint16_t*, cal_result_t*) { return 0; }

// Widens each byte to a 16-bit character, at most 159 of them; the zeroed array supplies the
// terminator. The text replaces a string resource of the current language, or of language 0 if
// that is negative. The object is not made visible here.
void set_text(const char* text, uint32_t colour, uint32_t edge)
{
    std::array<char16_t, TEXT_ROOM> wide{};
    size_t i = 0;
    for (; text[i] && i + 1 < wide.size(); ++i)
        wide[i] = char16_t(uint8_t(text[i]));
    VMP_gfx_set_string_text(mw_arg_t(gfx_language() < 0 ? 0 : gfx_language()), CAL_STRING_RESULT,
                            reinterpret_cast<mw_arg_t>(wide.data()));
    VMP_gfx_set_obj_string(CAL_OBJ_TEXT, CAL_STRING_RESULT);
    VMP_gfx_set_obj_color(CAL_OBJ_TEXT, colour, edge);
}

void show(uint32_t obj) { VMP_gfx_show_obj(obj); }
void hide(uint32_t obj) { VMP_gfx_hide_obj(obj); }

} // namespace

// The reason code is the index into the table, so a new reason must be added at the position of
// its number; 18 gives the shutter that cannot converge.
const char* cal_reason_text(uint8_t reason) { return reason < CAL_REASONS ? REASONS[reason] : ""; }

void cal_set_reason(cal_result_t* result, uint8_t reason, std::initializer_list<uint32_t> values)
{
    result->reason = reason;
    result->count = 0;
    // The record has room for four values, and further ones are dropped.
    for (uint32_t v : values)
        if (result->count < 4)
            result->value[result->count++] = v;
}

void cal_set_site_procedure(unsigned site, cal_proc_fn fn)
{
    if (site < CAL_SITES)
        r.procedures[site] = fn;
}

// Has to run before the first site command, as a site with an empty slot is reported as not
// supported. Tilt is left out because cal_run_site picks its procedure itself.
void cal_procedures_init()
{
    cal_set_site_procedure(CAL_SITE_WB, cal_proc_wb);
    cal_set_site_procedure(CAL_SITE_BLC, cal_proc_blc);
    cal_set_site_procedure(CAL_SITE_VIGNETTE, cal_proc_vignette);
    cal_set_site_procedure(CAL_SITE_FF, cal_proc_ff);
    cal_set_site_procedure(CAL_SITE_BADPIXEL, cal_proc_badpixel);
    cal_set_site_procedure(CAL_SITE_LSC, cal_proc_lsc);
    cal_set_site_procedure(CAL_SITE_ISO, cal_proc_iso);
    cal_set_site_procedure(CAL_SITE_AF, cal_proc_af);
    cal_set_site_procedure(CAL_SITE_GYRO, cal_proc_gyro);
    cal_set_site_procedure(CAL_SITE_IRIS, cal_proc_iris);
    cal_set_site_procedure(CAL_SITE_MSHUTTER, cal_proc_mshutter);
    cal_set_site_apply(CAL_SITE_VIGNETTE, cal_vignette_apply_area);
    cal_set_site_apply(CAL_SITE_BADPIXEL, cal_bpc_apply_area);
}

void cal_set_site_apply(unsigned site, cal_apply_fn fn)
{
    if (site < CAL_SITES)
        r.appliers[site] = fn;
}

void cal_apply_image(unsigned site, std::span<uint8_t> area)
{
    if (site < CAL_SITES && r.appliers[site])
        r.appliers[site](area);
}

void cal_apply_lens(int type, uint16_t count, std::span<const uint8_t> data)
{
    lens_set_cal_data(type, count, data.data(), uint32_t(data.size()));
}

int cal_run_site(unsigned site, const uint16_t params[CAL_PARAMS], cal_result_t* result)
{
    if (site >= CAL_SITES)
        return -1;
    uint8_t status = 0;
    cal_get_site(site, &status, nullptr);
    // A procedure gets the status stored so far, so one done in several steps, like the gyro's,
    // can add its bits to those of earlier runs.
    result->flags = status;
    if (site == CAL_SITE_ALL) {
        printk("[CAL]Unknown cal_id");
        return -1;
    }
    const cal_proc_fn fn = site == CAL_SITE_TILT ? tilt_procedure : r.procedures[site];
    if (!fn) {
        // The site's procedure is not part of this build.
        result->reason = CAL_ERR_NOT_SUPPORTED;
        result->count = 0;
        return -1;
    }
    return fn(params, result);
}

int cal_sys_command(uint8_t code, const uint16_t params[CAL_PARAMS], cal_result_t* result)
{
    // Codes with a zero high half are not system commands; the -1 makes cal_run_command go on to
    // cal_run_site.
    if ((code & 0xf0) == 0)
        return -1;
    const unsigned site = params[0] & 0xff;
    if (code == CAL_CMD_STATUS) {
        if (site >= CAL_SITES)
            return -1;
        uint8_t status = 0;
        cal_get_site(site, &status, nullptr);
        *result = cal_result_t{result->flags, CAL_OK, 2, {site, status, 0, 0}};
        return 0;
    }
    if (code == CAL_CMD_RESET) {
        if (const int rval = cal_reset_site(site); rval != 0)
            return rval;
        *result = cal_result_t{result->flags, CAL_OK, 0, {site, 0, 0, 0}};
        // The cleared site is written before the status record that describes it.
        cal_save_site(site);
        cal_save_status_record();
        return 0;
    }
    printk("[CAL]Unknown sys command");
    return -1;
}

int cal_format_result(uint8_t code, cal_result_t* result, char* out)
{
    if (result->count > 4)
        result->count = 4;
    if (code < CAL_SITES) {
        // Four values fit: the longest, (-2147483648), takes 13 characters, so 52 of the 64 bytes
        // are used at most.
        char values[4 * 16] = {};
        size_t at = 0;
        for (unsigned i = 0; i < result->count; ++i) {
            uint32_t v = 0;
            // The values start at byte 3, right behind the three single-byte fields, and so may be
            // unaligned, hence the copy. The record's layout must keep them there. Values 2350 and
            // 77777 print as (2350)(77777).
            std::memcpy(&v, reinterpret_cast<const uint8_t*>(result) + 3 + 4 * i, 4);
            at += size_t(std::snprintf(values + at, sizeof values - at, "(%d)", int32_t(v)));
        }
        // The reason decides between OK and NG, not the procedure's return value, so a procedure
        // has to set both alike.
        if (result->reason == CAL_OK)
            std::snprintf(out, TEXT_ROOM, "%s%s calibration: %s", "[OK]", cal_site_name(code), values);
        else
            std::snprintf(out, TEXT_ROOM, "%s%s calibration: %s %s", "[NG]", cal_site_name(code),
                          cal_reason_text(result->reason), values);
        return 0;
    }
    uint32_t v0 = 0, v1 = 0;
    std::memcpy(&v0, reinterpret_cast<const uint8_t*>(result) + 3, 4);
    std::memcpy(&v1, reinterpret_cast<const uint8_t*>(result) + 7, 4);
    // The first value is the site the command was about, and one out of range falls back to the
    // name of site 0.
    const char* name = cal_site_name(v0 < CAL_SITES ? v0 : 0);
    if (code == CAL_CMD_STATUS)
        std::snprintf(out, TEXT_ROOM, "[STATUS]%s: 0x%x", name, unsigned(v1));
    else if (code == CAL_CMD_RESET)
        std::snprintf(out, TEXT_ROOM, "[RESET]%s", name);
    return 0;
}

void cal_show_text(int kind, const char* text)
{
    // Other kinds go to the log alone. A shutter answer of 7, handed on by cal_proc_mshutter,
    // therefore leaves the screen as it was.
    if (kind == 0 || kind == -1) {
        set_text(text, COLOUR_TEXT, kind == 0 ? COLOUR_TEXT : COLOUR_NG);
        show(CAL_OBJ_TEXT);
        VMP_gfx_setup_osd();
    }
    // Passed as an argument, so that a percent sign in the text is not read as a format.
    printk("%s", text);
}

// Only prepares the text; the countdown shows the object later, at 1.
void cal_show_processing() { set_text("Processing......", COLOUR_BUSY_TEXT, COLOUR_BUSY_EDGE); }

int cal_run_command(uint8_t code, const uint16_t params[CAL_PARAMS], cal_result_t* result)
{
    char text[TEXT_ROOM] = {};
    *result = cal_result_t{};
    if (cal_sys_command(code, params, result) == 0) {
        cal_format_result(code, result, text);
        cal_show_text(0, text);
        return 0;
    }
    const int rval = cal_run_site(code, params, result);
    if (rval == 0) {
        // The status record is changed only after the site's data has been saved, so it does not
        // claim a result whose data was not stored.
        if (cal_save_site(code) == 0) {
            cal_set_site_result(code, result->flags, params);
            cal_save_status_record();
            cal_format_result(code, result, text);
            cal_show_text(0, text);
        }
    } else {
        cal_format_result(code, result, text);
        cal_show_text(rval, text);
        const cal_site_entry_t e = cal_status_entry(code);
        printk("[CAL]NG site %d(%s): status:%d enable:%d", int(code), cal_site_name(code < CAL_SITES ? code : 0),
               int(e.status), int(e.enable));
    }
    printk("Calibration site %s is finished", cal_site_name(code < CAL_SITES ? code : 0));
    return rval;
}

void calib_timer_tick(int32_t arg, void (*release)())
{
    // While a procedure waits, further ticks can arrive; they must neither count down nor start a
    // second run. The focus monitor never returns, so after it no other run begins.
    if (arg == 2 || r.running)
        return;
    // Starting from 7, the first tick gives 6 and the seventh gives 0, which starts the run. Ticks
    // at 4 and 2 change nothing on the screen.
    switch (--r.countdown) {
    case 6:
        hide(CAL_OBJ_COUNT_A), hide(CAL_OBJ_TEXT), hide(CAL_OBJ_COUNT_FRAME);
        cal_show_processing();
        break;
    case 5: show(CAL_OBJ_COUNT_FRAME), show(CAL_OBJ_COUNT_A), show(CAL_OBJ_COUNT_B); break;
    case 3: hide(CAL_OBJ_COUNT_B), show(CAL_OBJ_COUNT_C); break;
    case 1: hide(CAL_OBJ_COUNT_C), show(CAL_OBJ_TEXT); break;
    default: break;
    }
    if (r.countdown > 0) {
        printk("calib_timer_handler:%d", r.countdown);
        return;
    }
    printk("Calibration is beginning......");
    hide(CAL_OBJ_TEXT);
    r.running = true;
    cal_run_command(cal_script_code(), cal_script_params(), &r.result);
    r.running = false;
    // Made ready for another full countdown before the release callback, which may be null.
    r.countdown = COUNTDOWN;
    if (release)
        release();
}
