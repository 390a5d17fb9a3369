// The boot splash (applet 1): the first applet the start-up opens. It shows the start-up picture
// of the resource drive for three seconds while the display comes up, lights the screen, starts
// the image input and hands over to the applet of the configured mode. A resource drive without
// the picture has nothing to show: the splash lights the screen and hands over at once, and
// leaves the video processor in the mode the recorder wants (the display and the photo player
// are set up with the picture, not at the start).
#include "src/app/app_boot_splash.h"

#include "src/app/app_applet.h"
#include "src/app/app_resource_picture.h"
#include "src/app/app_setting.h"
#include "src/app/app_standins.h"
#include "src/comsvc/bsp/bsp.h"
#include "src/comsvc/printk.h"
#include "src/mw/mw_api_sensor.h"

namespace {

constexpr int STM_PREVIEW = 1;

applet_t& splash() { return *app_applet_table[APP_BOOT_SPLASH]; }

void light_screen() { bsp_lcd_backlight(1); }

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
    if (!app_show_resource_picture(BOOT_SPLASH_PICTURE, light_screen))
        light_screen();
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
