/*
 * Picks the car recorder's split interval, hands the storage monitor the matching reserve, and
 * judges whether a card can hold loops of that length. One table drives this: its order decides
 * the choice, and its rows give the minutes and the reserve. A start clears the shared record,
 * chooses, then sets the reserve, while a refresh repeats only the choice and contacts the monitor
 * only when the interval changed. The chosen interval lives outside the cleared record, so both
 * build on the previous choice. The loop_rec helpers at the end wrap the kernel, monitor and file
 * manager calls.
 */
#include "src/app/app_loop_rec.h"

#include <array>
#include <cstring>

#include "sim/kernel/itron.h"

#include "src/app/app_loop_internal.h"
#include "src/app/app_pref.h"
#include "src/app/app_status.h"
#include "src/comsvc/bootparam.h"
#include "src/comsvc/printk.h"
#include "src/app/app_disp.h"
#include "src/fio/ff.h"
#include "src/mw/fmt/fmt_media.h"
#include "src/mw/mw_api_file.h"
#include "src/mw/mw_api_player.h"
#include "src/mw/mw_monitor.h"
#include "src/mw/mw_register.h"

rec_car_video_t rec_car_video{};

namespace {

// In the order the choice tries them: a preference of 5 minutes wins over "interval"="15min",
// which wins over a preference of 1 minute.
constexpr std::array<split_row_t, 7> SPLIT_ROWS = {{
    {SPLIT_5MIN, "5min", 5, 0x7d000},
    {SPLIT_15MIN, "15min", 15, 0x177000},
    {SPLIT_10MIN, "10min", 10, 0xfa000},
    {SPLIT_4MIN, "4min", 4, 0x64000},
    {SPLIT_3MIN, "3min", 3, 0x64000},
    {SPLIT_2MIN, "2min", 2, 0x64000},
    {SPLIT_1MIN, "1min", 1, 0x32000},
}};

// The storage monitor's slot among the monitors the middleware's start-up registered.
constexpr int STORAGE_MONITOR_WORD = 1;
constexpr uint32_t MON_RESERVE = 0xb100800du;
constexpr uint32_t MON_ACTIVE = 0xb1008016u;

// Kept across starts: a preference that names no row leaves it as it was.
uint32_t g_split_interval = SPLIT_OFF;

const split_row_t* row_of(uint32_t split)
{
    for (const split_row_t& r : SPLIT_ROWS)
        if (r.code == split)
            return &r;
    return nullptr;
}

} // namespace

std::span<const split_row_t> rec_car_split_table() { return SPLIT_ROWS; }

// Tests the bits and not the table, so 0xf7 counts as a loop although it has no row; its minutes
// are then 0 and its reserve the default.
bool rec_car_loop_on(uint32_t split) { return (split & 0xf0u) == 0xf0u; }

uint32_t rec_car_split_minutes(uint32_t split)
{
    const split_row_t* r = row_of(split);
    return r ? r->minutes : 0;
}

uint32_t rec_car_reserve_kb(uint32_t split)
{
    const split_row_t* r = row_of(split);
    return r ? r->reserve_kb : REC_CAR_DEFAULT_RESERVE_KB;
}

uint32_t rec_car_choose_split(uint32_t current, uint8_t pref_split, rec_car_option_fn has_option)
{
    const rec_car_option_fn has = has_option ? has_option : bootparam_exists;
    for (const split_row_t& r : SPLIT_ROWS)
        if (has("interval", r.param) == 1 || pref_split == r.code)
            return r.code;
    // Reached only when no row matched, so a preference that names a row beats "interval"="off":
    // 0xf5 with "off" still gives SPLIT_5MIN.
    if (has("interval", "off") == 1 || pref_split == 0)
        return SPLIT_OFF;
    return current;
}

uint32_t rec_car_split_interval() { return g_split_interval; }

uint32_t rec_car_refresh_split()
{
    const uint8_t pref = sys_status.pref ? sys_status.pref->split : 0x01;
    const uint32_t split = rec_car_choose_split(g_split_interval, pref, nullptr);
    if (split != g_split_interval) {
        g_split_interval = split;
        rec_car_set_monitor_reserve(split);
    }
    return g_split_interval;
}

void rec_car_set_monitor_reserve(uint32_t split)
{
    const uint32_t kb = rec_car_reserve_kb(split);
    loop_rec::set_storage_monitor(MON_RESERVE, kb);
    printk("MW_MONITOR_RESERVED_SIZE = %dMB for split_interval = 0x%02X", int(kb / 1024), unsigned(split));
    loop_rec::set_storage_monitor(MON_ACTIVE, 1);
}

uint32_t rec_car_video_start(int32_t recorded_seconds)
{
    rec_car_video = rec_car_video_t{};
    // Without a preference record every row's code fails to match and the boot parameter alone
    // decides (an unknown code keeps the interval).
    const uint8_t pref = sys_status.pref ? sys_status.pref->split : 0x01;
    // The choice must follow the reset above and precede the header: with the loop off, the header
    // keeps the zeros of the reset.
    g_split_interval = rec_car_choose_split(g_split_interval, pref, nullptr);
    if (rec_car_loop_on(g_split_interval)) {
        rec_car_video.head[0] = 0;
        rec_car_video.head[1] = recorded_seconds;
        rec_car_video.head[2] = rec_car_video.head[3] = rec_car_video.head[4] = -1;
        rec_car_video.archive_step = 0;
    }
    // Sent even when the interval is unchanged, unlike in rec_car_refresh_split, so each start
    // replaces whatever reserve the monitor held.
    rec_car_set_monitor_reserve(g_split_interval);
    return g_split_interval;
}

bool rec_car_loop_fits(uint64_t capacity_kb, uint32_t split, uint32_t mbps)
{
    const uint32_t minutes = rec_car_split_minutes(split);
    // A loop code without a row has no clip length to calculate with, so it passes like a loop
    // that is off.
    if (!rec_car_loop_on(split) || minutes == 0 || mbps == 0)
        return true;
    // The rate is the encoder's average: its peaks (an eighth above) and the sound are on top.
    const uint64_t clip_kb = uint64_t(minutes) * 60 * mbps * 1000000 / 8 / 1024 * 9 / 8;
    // For 1 minute at 12 Mbps a clip is 87890 KB, or 98876 KB with the eighth; two of them and the
    // reserve of 204800 KB need 402552 KB. The 64-bit product matters: 15 minutes at 20 Mbps is
    // 18000000000 bits.
    return capacity_kb >= rec_car_reserve_kb(split) + 2 * clip_kb;
}

bool rec_car_card_holds_loop(uint32_t split)
{
    if (!rec_car_loop_on(split) || sys_status.card_state < 1)
        return true;
    ff_devinf_t dev{};
    // State 1 asks for drive 'A', 2 for 'B' and so on; states below 1 have already returned.
    if (ff_getdev('A' + sys_status.card_state - 1, &dev) < 0)
        return true;
    app_rc_qmode_selector();
    // Widened before multiplying, because the byte count of a card of 4 GiB or more does not fit
    // in 32 bits.
    const uint64_t capacity_kb = uint64_t(dev.pf.cls) * dev.pf.spc * dev.pf.bps / 1024;
    return rec_car_loop_fits(capacity_kb, split, sys_status.rec_bitrate_mbps);
}

int32_t rec_car_index_limit_restart(int32_t remain_seconds)
{
    // The 600 s minimum applies only with the loop off: 599 returns 0 and leaves the flag
    // untouched, 600 restarts. The next rec_car_video_start clears the flag with the rest of the
    // record.
    if (!rec_car_loop_on(g_split_interval) && remain_seconds < 600)
        return 0;
    rec_car_video.force_restart_record = FORCE_RESTART_RECORD_ON;
    printk(">>> rec_car_video.force_restart_record = FORCE_RESTART_RECORD_ON, split_interval = 0x%02X, "
           "remain_seconds = %d s",
           unsigned(g_split_interval), int(remain_seconds));
    return 1;
}

namespace loop_rec {

narrow_name::narrow_name(const char16_t* name)
{
    // At most 127 units are kept, leaving room for the terminator; a null name gives an empty
    // string.
    size_t n = 0;
    for (; name && name[n] && n + 1 < sizeof text; ++n)
        text[n] = name[n] < 0x80 ? char(name[n]) : '?';
    text[n] = '\0';
}

int set_storage_monitor(uint32_t code, uint32_t value)
{
    const mw_mon_set_t set = {code, value};
    return mw_monitor_cmd(MW_MON_SET_PARAM, mw_arg_t(mw_monitor_ids[STORAGE_MONITOR_WORD]),
                          reinterpret_cast<mw_arg_t>(&set));
}

bool car_recording()
{
    const applet_t& a = car_applet();
    // Both bits of 0x081 must be set, so the masked value is compared with the mask instead of
    // tested for nonzero.
    return app_cur_index == APP_CAR_RECORDER && (a.flags & 0x081u) == 0x081u && (a.flags2 & 0x001u);
}

uint32_t now_ms()
{
    SYSTIM t{};
    get_tim(&t);
    // Keeping the low 32 bits makes the count wrap after about 49.7 days; an unsigned difference
    // stays right across it, as 0x10 - 0xfffffff0 = 0x20.
    return uint32_t(t.ltime);
}

int64_t movie_size(const char16_t* name)
{
    uint32_t size = 0;
    char16_t copy[REC_CAR_NAME_UNITS] = {};
    for (int k = 0; name && name[k] && k + 1 < REC_CAR_NAME_UNITS; ++k)
        copy[k] = name[k];
    if (VMP_dmf_get_file_size(MOVIES, copy, reinterpret_cast<mw_arg_t>(&size)) < 0)
        return -1;
    // Widened from unsigned, so a size of 2 GiB or more stays positive and cannot be mistaken for
    // the -1 of a failure.
    return size;
}

int64_t movie_duration_ms(const char16_t* name)
{
    // The demuxer opens the clip by its UTF-16 name in this task.
    const wide_names wide;
    fmt_media_info_t info{};
    if (VMP_get_media_info(name, &info) < 0 || info.kind != FMT_INFO_VIDEO)
        return -1;
    return info.video.duration;
}

} // namespace loop_rec
