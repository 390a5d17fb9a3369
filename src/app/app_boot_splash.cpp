// The boot splash (applet 1): the first applet the start-up opens. It shows the start-up picture
// of the resource drive for three seconds while the display comes up, lights the screen, starts
// the image input and hands over to the applet of the configured mode. A resource drive without
// the picture has nothing to show: the splash lights the screen and hands over at once, and
// leaves the video processor in the mode the recorder wants (the display and the photo player
// are set up with the picture, not at the start).
#include "src/app/app_boot_splash.h"

#include <cstdio>

#include "sim/kernel/itron.h"
#include "src/app/app_applet.h"
#include "src/app/app_card.h"
#include "src/app/app_disp.h"
#include "src/app/app_osd.h"
#include "src/app/app_setting.h"
#include "src/app/app_standins.h"
#include "src/comsvc/bsp/bsp.h"
#include "src/comsvc/printk.h"
#include "src/fio/ff_names.h"
#include "src/fio/scardmgr.h"
#include "src/mw/mw_api_player.h"
#include "src/mw/mw_api_sensor.h"

namespace {

constexpr int STM_PREVIEW = 1;
constexpr int PLAYER_STOP = 304;
constexpr mw_arg_t PIXEL_ASPECT_SQUARE = 256; // the photo pipe's pixel aspect, 8.8 fixed point
constexpr int RESOURCE_SLOT = 25;
constexpr int TRANSITION_X = 255, TRANSITION_Y = 50;
constexpr int32_t SHOW_MS[3] = {500, 500, 2000}; // before the back light, after it, then the rest

applet_t& splash() { return *app_applet_table[APP_BOOT_SPLASH]; }

// The resource drive's letter ('Z' when the card manager does not know the slot).
char resource_letter()
{
    scardmgr_slot_info_t info{};
    if (scardmgr_get_slot_info(RESOURCE_SLOT, &info) == 0 && info.letter >= 'A' && info.letter <= 'Z')
        return info.letter;
    return 'Z';
}

// The start-up picture on the screen for its three seconds; false when there is none to show.
bool show_picture()
{
    const char letter = resource_letter();
    if (app_root_file_size(letter, BOOT_SPLASH_PICTURE) <= 0)
        return false;
    char path[24];
    std::snprintf(path, sizeof path, "%c:\\%s", letter, BOOT_SPLASH_PICTURE);
    char16_t wide[24] = {};
    app_str_to_wstr(path, wide, std::size(wide) - 1);
    VMP_set_disp_device(app_select_disp_mode(app_get_disp_mode_for_res()));
    VMP_config(STM_PLAY, STM_PHOTO_PLYR);
    VMP_play_cmd_204(PIXEL_ASPECT_SQUARE);
    VMP_play_set_xy(TRANSITION_X, TRANSITION_Y);
    const bool opened = [&] {
        // The player reads the picture's header here, in this task, by its UTF-16 name.
        const ff_wide_names names;
        return VMP_play_open(wide, 0) >= 0;
    }();
    if (!opened) {
        VMP_play_set_xy(0, 0);
        return false;
    }
    dly_tsk(SHOW_MS[0]);
    bsp_lcd_backlight(1);
    dly_tsk(SHOW_MS[1]);
    dly_tsk(SHOW_MS[2]);
    VMP_play_do_op(PLAYER_STOP, 0);
    VMP_play_set_xy(0, 0);
    return true;
}

} // namespace

int32_t boot_splash_on_message(hmsg_t msg)
{
    applet_t& a = splash();
    if (!(a.flags & APPLET_ACTIVE)) {
        printk("Boot Splash handles message for other application!");
        return -1;
    }
    // Once: later start messages change nothing.
    if (msg != HMSG_BOOT_SPLASH_END || (a.flags & APPLET_RUNNING))
        return 0;
    a.flags |= APPLET_RUNNING;
    if (!show_picture())
        bsp_lcd_backlight(1);
    // The image input: the movie pipeline current and in preview, so the mode that follows
    // configures its input and encoder on it.
    VMP_config(STM_PREVIEW, STM_PIPE_AV);
    const int32_t next = app_get_start_applet();
    if (next < 0) {
        printk("boot splash: no applet can record or play here");
        return 0;
    }
    a.switch_fn(next);
    return 0;
}

int32_t boot_splash_start()
{
    applet_t& a = splash();
    a.flags |= APPLET_ROOT_INIT | APPLET_ACTIVE;
    // The switch cannot run inside this start: the tree makes the splash current after it.
    hmsg_snd(HMSG_BOOT_SPLASH_END);
    return 0;
}

int32_t boot_splash_stop() { return 0; }
