// The recorder's encoder set-up chosen by the application: GOP structure, smart-VBR rate control
// from the bit-rate table, the loop-recording split, the second stream, pre-recording and the
// interval capture of time-lapse.
#include <array>

#include "src/app/app_applet.h"
#include "src/app/app_disp.h"
#include "src/app/app_mw.h"
#include "src/app/app_pref.h"
#include "src/app/app_status.h"
#include "src/comsvc/bootparam.h"
#include "src/comsvc/printk.h"
#include "src/mw/mw_api_rec.h"
#include "src/mw/mw_api_sensor.h"
#include "src/mw/mw_cmd.h"
#include "src/mw/rec/rec_core.h"

namespace {

constexpr uint32_t RESOLUTIONS = 28;
constexpr uint32_t CHOICES = 3;
// Mbit/s in tenths by resolution and rate-control choice (0 best quality).
constexpr std::array<std::array<uint16_t, CHOICES>, RESOLUTIONS> BITRATE_TENTHS{{
    {40, 40, 40},    {150, 120, 100}, {120, 100, 80}, {150, 120, 100}, {150, 120, 100}, {120, 100, 80},
    {150, 120, 100}, {120, 90, 60},   {80, 60, 40},   {80, 60, 40},    {40, 30, 20},    {7, 6, 5},
    {80, 60, 40},    {50, 40, 30},    {40, 30, 20},   {7, 6, 5},       {120, 100, 80},  {120, 100, 80},
    {120, 100, 80},  {120, 100, 80},  {120, 90, 60},  {80, 60, 40},    {40, 30, 20},    {7, 6, 5},
    {7, 6, 5},       {40, 30, 20},    {50, 40, 30},   {60, 50, 40},
}};

constexpr uint8_t REC_PREVIEW = 1, REC_PRERECORD = 2, REC_RECORDING = 3;
constexpr uint32_t RC_SMART_VBR = 3;
constexpr uint32_t DEFAULT_AVERAGE = 4000000;

struct gop_t {
    uint8_t type, m, n, idr;
};

// The split field is the code stored in pref().split. Zero seconds means the row has no time
// limit, so app_set_split sends only the mode and the size.
struct split_row_t {
    uint8_t split;
    uint32_t mode, seconds, size_mb;
};
constexpr split_row_t SPLITS[] = {
    {0x00, 0, 0, 3750},   {0x01, 2, 0, 950},    {0x02, 2, 0, 1900},   {0x03, 2, 0, 3750},
    {0xF1, 3, 60, 3750},  {0xF2, 3, 120, 3750}, {0xF3, 3, 180, 3750}, {0xF4, 3, 240, 3750},
    {0xF5, 3, 300, 3750}, {0xFA, 3, 600, 3750}, {0xFF, 3, 900, 3750},
};
// Taken for a stored code that no row has, such as 0x42: one-minute files. Its split field is not
// compared with anything.
constexpr split_row_t SPLIT_OTHER{0, 3, 60, 3750};

struct interval_t {
    const char* value;
    uint8_t split;
};
// Tested in this order.
constexpr interval_t INTERVALS[] = {{"15min", 0xFF}, {"10min", 0xFA}, {"5min", 0xF5}, {"4min", 0xF4},
                                    {"3min", 0xF3},  {"2min", 0xF2},  {"1min", 0xF1}, {"off", 0x00}};

constexpr uint32_t APP_TYPE_CAR = 2;

app_pref_t& pref() { return *sys_status.pref; }

int send_gop(const gop_t& g) { return VMP_rec_cmd_201e(g.type, g.m, g.n, g.idr); }

// app_set_gop_structure and app_prerecord both ask this, so the short GOP and the CAVLC choice
// apply to the same resolutions.
bool fast_core_small_res()
{
    const uint32_t res = pref().video_resolution;
    return sys_status.decode_fast_core && (res == 11 || res == 15);
}

const split_row_t& split_row(uint8_t split)
{
    for (const split_row_t& r : SPLITS)
        if (r.split == split)
            return r;
    return SPLIT_OTHER;
}

} // namespace

// A resolution outside the table gives 0, which app_rc_qmode_selector replaces with its 4 Mbit/s
// default. An unknown choice takes column 0.
uint32_t app_bitrate_tenths(uint32_t res, uint32_t choice)
{
    if (res >= RESOLUTIONS)
        return 0;
    return BITRATE_TENTHS[res][choice < CHOICES ? choice : 0];
}

int32_t app_set_gop_structure()
{
    const app_pref_t& p = pref();
    // The preset goes out first and the resolution may override it below, so the last command
    // wins: gop_simple 0 at resolution 25 sends (4, 32, 128), then (7, 49, 196). With the simple
    // menu, a value other than 0 or 1 sends no preset and the recorder keeps its GOP.
    if (sys_status.adv_menu == 0) {
        if (p.gop_simple == 0)
            send_gop({0, 4, 32, 128});
        else if (p.gop_simple == 1)
            send_gop({1, 3, 15, 60});
    } else {
        // Here gop_simple is passed on as the GOP type itself, with the three tuning bytes as M, N
        // and the IDR interval, unchecked against any range.
        send_gop({p.gop_simple, p.enc_tune_1e[0], p.enc_tune_1e[1], p.enc_tune_1e[2]});
    }
    const uint32_t res = p.video_resolution;
    if (fast_core_small_res()) {
        send_gop({1, 1, 8, 32});
    } else if (res == 25 || res == 26 || res == 27) {
        printk("High frame-rate mode. Set GOP structure (7, 49, 196)");
        send_gop({1, 7, 49, 196});
    } else if (res == 2) {
        send_gop({1, 1, 8, 32});
    }
    return 0;
}

int32_t app_rc_qmode_selector()
{
    // Refused once pictures are being encoded; the recorder's rate and rec_bitrate_mbps both stay
    // as they were.
    if (sys_status.rec_state == REC_PRERECORD || sys_status.rec_state == REC_RECORDING)
        return -1;
    // Tenths of Mbit/s to bit/s: 90 gives 9000000, with a maximum of 10125000 and a minimum of
    // 6750000.
    uint32_t average = app_bitrate_tenths(pref().video_resolution, pref().video_quality) * 100000u;
    if (average == 0)
        average = DEFAULT_AVERAGE;
    const uint32_t maximum = average + average / 8;
    const uint32_t minimum = average * 3 / 4;
    const auto whole = [](uint32_t bits) { return int(bits / 1000000); };
    // Cuts off rather than rounds, so 6750000 prints as 6.7.
    const auto tenth = [](uint32_t bits) { return int(bits / 100000 % 10); };
    printk("app_rc_qmode_selector ==> smart VBR %d.%d Mbps (min: %d.%d Mbps / max: %d.%d Mbps)", whole(average),
           tenth(average), whole(minimum), tenth(minimum), whole(maximum), tenth(maximum));
    // Whole Mbit/s, cut off: 0.5 Mbit/s is stored as 0. app_set_split reads this value, so the
    // rate has to be chosen before the split.
    sys_status.rec_bitrate_mbps = uint8_t(average / 1000000);
    return VMP_rec_set_rate_200d(RC_SMART_VBR, average, maximum, minimum);
}

int32_t app_set_split()
{
    app_pref_t& p = pref();
    if (p.app_type == APP_TYPE_CAR) {
        // The first option found wins and replaces the stored code; with none present the stored
        // code is used.
        for (const interval_t& i : INTERVALS) {
            if (bootparam_exists("interval", i.value)) {
                p.split = i.split;
                break;
            }
        }
    } else {
        const uint8_t rate = sys_status.rec_bitrate_mbps;
        // Rates 0 and 1 give 950 MB files, 2 gives 1900 MB, and 3 or more gives 3750 MB.
        p.split = rate < 2 ? 1 : rate == 2 ? 2 : 3;
    }
    printk("app_set_split(): sys_status.pref->split = %d", int(p.split));
    const split_row_t& r = split_row(p.split);
    VMP_rec_cmd_200f(r.mode);
    // When nothing is sent, the recorder's earlier length limit stays in its record.
    if (r.seconds)
        VMP_rec_cmd_2086(r.seconds);
    return VMP_rec_cmd_201f(r.size_mb);
}

int32_t app_set_dual_stream()
{
    switch (pref().dual_stream) {
    case 0: return mw_recorder_cmd(MW_REC_CORE_SET, 0xba00800bu, 0);
    case 1: return mw_recorder_cmd(MW_REC_CORE_SET, 0xba00800cu, 0);
    default: return -1;
    }
}

int32_t app_prerecord(uint32_t applet, int on)
{
    if (pref().pre_record == 0)
        return -1;
    if (!on) {
        if (sys_status.rec_state == REC_PRERECORD) {
            VMP_config(1, STM_PIPE_AV);
            sys_status.rec_state = REC_PREVIEW;
        }
        return 0;
    }
    // This also returns 0, so a caller learns from rec_state, not from the result, whether
    // pre-recording began.
    if (app_can_switch_now() != 1 || sys_status.rec_state != REC_PREVIEW)
        return 0;
    if (applet == 16 || applet == 17 || applet == 47) {
        VMP_simg_cmd_8a4();
        if (sys_status.disp_mode_mapped == 0)
            VMP_set_disp_device(app_vm(APP_VM_TV));
        if (bootparam_exists("thm_mode", "auto") && sys_status.fs_type == 0)
            app_rec_set_thumbnail_mode(1);
        app_rec_set_cavlc(fast_core_small_res() ? 1 : 0);
        app_set_gop_structure();
        app_rc_qmode_selector();
        app_set_split();
    } else if (applet == 18) {
        // This applet gets rate and split only; the GOP already in the recorder stays.
        app_rc_qmode_selector();
        app_set_split();
    }
    VMP_config(14, STM_PIPE_AV);
    // Set last, because app_rc_qmode_selector refuses to work in this state.
    sys_status.rec_state = REC_PRERECORD;
    return 0;
}

int32_t app_time_lapse_apply()
{
    // Only switching off is done here; any other value sends nothing.
    if (pref().time_lapse == 0)
        app_rec_cmd_2021(0);
    return 0;
}
