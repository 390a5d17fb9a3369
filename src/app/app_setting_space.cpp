// How many photos and how many seconds of video still fit, and the photo quality that follows:
// 12 MB of every drive stay free for the file system and the recorder's own reserve.
#include <cstdio>

#include "src/app/app_applet.h"
#include "src/app/app_disp.h"
#include "src/app/app_pref.h"
#include "src/app/app_profile.h"
#include "src/app/app_setting.h"
#include "src/app/app_status.h"
#include "src/comsvc/printk.h"
#include "src/mw/dmf/dcf.h"
#include "src/mw/mw_api_gfx.h"
#include "src/mw/mw_api_rec.h"
#include "src/mw/mw_cmd.h"
#include "src/mw/mw_services.h"

namespace {

// Estimates what still fits on the card and sets the photo quality from it. quality_control fills
// photo_fit, the photos the free space holds, and photo_remaining, which the folder limits may
// lower further. app_set_photo_quality then spends from both counts with each automatic shot and
// gives the photos any space left over, so quality_control must have run first. The video estimate
// uses the same reserve but keeps no state.
constexpr int32_t RESERVE_KB = 0x3000;
constexpr uint32_t QUALITY[] = {0x5f, 0x5a, 0x50};
constexpr uint32_t QUALITY_AUTO = 0xff, QUALITY_LOWEST = 0x32;
constexpr uint8_t PHOTO_AUTO = 3;
constexpr uint32_t REMAINING_OBJ = 7, REMAINING_STRING = 0xe8;
constexpr uint32_t PHOTO_DMF = 0;

app_pref_t& pref() { return *sys_status.pref; }

// Stored 0, 1 and 2 mean one, two and three shots; anything higher counts as one.
int32_t count_of(uint8_t capture_count) { return capture_count <= 2 ? capture_count + 1 : 1; }

// The photos the card's folders can still take, or -1 when the file manager cannot say.
int32_t folder_room()
{
    dcf_config_t cfg{};
    const int rc = mw_dmf_cmd(0xbc000035u, PHOTO_DMF, reinterpret_cast<mw_arg_t>(&cfg));
    if (rc < 0) {
        printk("app_set_photo_quality_control(): Failed to MW_DMF_GET_CONFIG (%d)\n", rc);
        return -1;
    }
    const int32_t dirs = cfg.max_dir_num >= cfg.min_dir_num ? cfg.max_dir_num - cfg.min_dir_num + 1 : 0;
    const int32_t photos = mw_dmf_cmd(DCF_COUNT, PHOTO_DMF, 0);
    // Folder numbers are inclusive, so 100 to 999 makes 900 folders. A failed photo count is
    // negative and is taken as zero.
    const int32_t room = dirs * int32_t(cfg.max_file_num) - (photos > 0 ? photos : 0);
    return room > 0 ? room : 0;
}

int32_t quality_control(int32_t free_kb)
{
    app_pref_t& p = pref();
    if (free_kb <= RESERVE_KB || p.photo_kb == 0) {
        p.photo_fit = p.photo_remaining = 0;
        return 0;
    }
    // With 112288 KB free and photo_kb at 2000, 100000 / 2000 gives 50 photos. If folder_room then
    // fails, this new value stays while photo_remaining keeps its old one.
    p.photo_fit = uint32_t((free_kb - RESERVE_KB) / p.photo_kb);
    const int32_t room = folder_room();
    if (room < 0)
        return -1;
    p.photo_remaining = p.photo_fit < uint32_t(room) ? p.photo_fit : uint32_t(room);
    return 0;
}

} // namespace

int32_t app_get_capture_count()
{
    const int32_t n = count_of(pref().capture_count);
    printk("Set capture number %d", int(n));
    return n;
}

void app_set_photo_quality()
{
    app_pref_t& p = pref();
    // A fixed quality returns here, leaving both counts untouched.
    if (p.photo_quality < PHOTO_AUTO) {
        VMP_rec_cmd_2012(QUALITY[p.photo_quality]);
        return;
    }
    int32_t shots;
    if (p.aeb == 1)
        shots = 3;
    else if (p.aeb == 2)
        shots = 5;
    else if (p.aeb != 0)
        shots = 1;
    else
        shots = app_get_capture_count();
    const int32_t free_kb = mw_get_cur_freespace();
    // The space beyond the photos already promised, shared among the shots of this burst. With
    // 95288 KB free, 40 photos of 2000 KB and 3 shots, 3000 KB are left, so each shot may use 1000
    // KB more than photo_kb. The result is negative when earlier photos ran over.
    const int32_t available = (free_kb - int32_t(p.photo_kb) * int32_t(p.photo_fit) - RESERVE_KB) / shots;
    uint32_t quality = QUALITY_AUTO;
    const profile_photo_size_t* sizes = profile_call_photo_sizes();
    const uint32_t index = sys_status.photo_size_index;
    const profile_photo_size_t* size = sizes && index < PROFILE_PHOTO_SIZES ? &sizes[index] : nullptr;
    if (available + int32_t(p.photo_kb) < 1) {
        quality = QUALITY_LOWEST;
    } else if (size && size->width && size->height) {
        const uint32_t bytes = uint32_t(available + int32_t(p.photo_kb));
        // The budget is in KB, so times 8192 makes it bits, and the result is bits per pixel times
        // 4096. For 3000 KB at 4000 by 3000 that is 8388, about 2.05 bits. The 64-bit product
        // keeps large budgets from overflowing.
        const uint32_t target = uint32_t(uint64_t(bytes) * 8192 / size->width * 4096 / size->height);
        VMP_rec_cmd_2043(uint16_t(target));
    }
    VMP_rec_cmd_2012(quality);
    // Both counts stop at zero, as an unsigned subtraction would otherwise wrap to a huge number.
    p.photo_remaining = p.photo_remaining > uint32_t(shots) ? p.photo_remaining - uint32_t(shots) : 0;
    p.photo_fit = p.photo_fit > uint32_t(shots) ? p.photo_fit - uint32_t(shots) : 0;
}

int32_t app_set_photo_quality_control(uint32_t drive)
{
    // Drive 0 is A, 1 is B and so on.
    const char16_t path[] = {char16_t(u'A' + drive), u':', u'\\', 0};
    return quality_control(VMP_get_drive_freespace(path));
}

int32_t app_set_photo_quality_control_cur() { return quality_control(mw_get_cur_freespace()); }

void app_show_photo_remaining(uint32_t* out)
{
    // Hidden first, so the number stays off the screen unless the conditions below hold; the
    // caller's value is filled either way.
    VMP_gfx_hide_obj(REMAINING_OBJ);
    const uint32_t remaining = pref().photo_remaining;
    if (out)
        *out = remaining;
    // Room for the longest 32-bit number, eleven characters with its sign, and the terminator.
    char text[12];
    std::snprintf(text, sizeof text, "%d", int(remaining));
    VMP_gfx_set_string_text(REMAINING_STRING, reinterpret_cast<mw_arg_t>(text), 0);
    if (pref().photo_quality == PHOTO_AUTO && sys_status.storage_state == 2 && (app_cur_index == 17 || app_cur_index == 20)) {
        VMP_gfx_set_obj_string(REMAINING_OBJ, REMAINING_STRING);
        VMP_gfx_show_obj(REMAINING_OBJ);
    }
}

int32_t app_get_video_remain_seconds(uint32_t* out)
{
    const int32_t free_kb = mw_get_cur_freespace();
    app_rc_qmode_selector();
    uint32_t seconds = 0;
    // With 1000000 KB above the reserve at 10 Mbit/s, 8000000 / 1000 / 10 gives 800 seconds. A
    // full card or a zero bitrate leaves 0, which also avoids dividing by zero.
    if (free_kb > RESERVE_KB && sys_status.rec_bitrate_mbps != 0)
        seconds = uint32_t(uint64_t(free_kb - RESERVE_KB) * 8 / 1000 / sys_status.rec_bitrate_mbps);
    if (out)
        *out = seconds;
    printk("app_get_video_remain_seconds(): freespace = %dKB, rec_bitrate = %dMB/S, remain_seconds = %dS", int(free_kb),
           int(sys_status.rec_bitrate_mbps), int(seconds));
    return 0;
}
