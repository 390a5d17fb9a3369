/*
 * Shows one picture from the resource drive's root through the photo player and blocks the calling
 * task until it is over. The drive letter and file name become a path, which is widened to UTF-16
 * for the player. The display device, player configuration, pixel aspect and transition are set
 * before the open.
 */
#include "src/app/app_resource_picture.h"

#include <cstdio>
#include <iterator>

#include "sim/kernel/itron.h"
#include "src/app/app_card.h"
#include "src/app/app_disp.h"
#include "src/app/app_osd.h"
#include "src/fio/ff_names.h"
#include "src/fio/scardmgr.h"
#include "src/mw/mw_api_player.h"
#include "src/mw/mw_api_sensor.h"

namespace {

constexpr int RESOURCE_SLOT = 25;
constexpr int PLAYER_STOP = 304;
// 256 / 256 = 1.0, so a pixel counts as wide as it is high.
constexpr mw_arg_t PIXEL_ASPECT_SQUARE = 256; // the photo pipe's pixel aspect, 8.8 fixed point
constexpr int TRANSITION_X = 255, TRANSITION_Y = 50;
constexpr int32_t SHOW_MS[3] = {500, 500, 2000}; // before the back light, after it, then the rest

} // namespace

char app_resource_letter()
{
    scardmgr_slot_info_t info{};
    if (scardmgr_get_slot_info(RESOURCE_SLOT, &info) == 0 && info.letter >= 'A' && info.letter <= 'Z')
        return info.letter;
    return 'Z';
}

int32_t app_open_picture(const char16_t* path)
{
    // Must stay a named local: it lives until the return, so it spans the open call.
    const ff_wide_names names;
    return VMP_play_open(path, 0);
}

bool app_show_resource_picture(const char* file, void (*half_way)())
{
    const char letter = app_resource_letter();
    if (app_root_file_size(letter, file) <= 0)
        return false;
    char path[40];
    std::snprintf(path, sizeof path, "%c:\\%s", letter, file);
    char16_t wide[40] = {};
    // One unit less than the array, so the zeroed last unit still ends the string.
    app_str_to_wstr(path, wide, std::size(wide) - 1);
    VMP_set_disp_device(app_select_disp_mode(app_get_disp_mode_for_res()));
    VMP_config(STM_PLAY, STM_PHOTO_PLYR);
    VMP_play_cmd_204(PIXEL_ASPECT_SQUARE);
    VMP_play_set_xy(TRANSITION_X, TRANSITION_Y);
    if (app_open_picture(wide) < 0) {
        VMP_play_set_xy(0, 0);
        return false;
    }
    dly_tsk(SHOW_MS[0]);
    // A null half_way is allowed and skips only the call, not the waits.
    if (half_way)
        half_way();
    dly_tsk(SHOW_MS[1]);
    dly_tsk(SHOW_MS[2]);
    VMP_play_do_op(PLAYER_STOP, 0);
    VMP_play_set_xy(0, 0);
    return true;
}
