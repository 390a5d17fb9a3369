// The boot splash (applet 1): the first applet the start-up opens. It shows no picture yet; it
// lights the screen, starts the image input and hands over to the applet of the configured mode as
// soon as the loop takes its first message.
#include "src/app/app_boot_splash.h"

#include "src/app/app_applet.h"
#include "src/app/app_disp.h"
#include "src/app/app_setting.h"
#include "src/app/app_standins.h"
#include "src/comsvc/bsp/bsp.h"
#include "src/comsvc/printk.h"
#include "src/mw/mw_api_sensor.h"

namespace {

constexpr int STM_PREVIEW = 1;

applet_t& splash() { return *app_applet_table[APP_BOOT_SPLASH]; }

} // namespace

int32_t boot_splash_on_message(hmsg_t msg)
{
    if (msg != HMSG_BOOT_SPLASH_END)
        return 0;
    bsp_lcd_backlight(1);
    // The image input: the movie pipeline current and in preview, so the mode that follows
    // configures its input and encoder on it.
    VMP_config(STM_PREVIEW, STM_PIPE_AV);
    const int32_t next = app_get_start_applet();
    if (next < 0) {
        printk("boot splash: no applet can record or play here");
        return 0;
    }
    splash().switch_fn(next);
    return 0;
}

int32_t boot_splash_start()
{
    splash().flags |= APPLET_ACTIVE | APPLET_RUNNING;
    // The switch cannot run inside this start: the tree makes the splash current after it.
    hmsg_snd(HMSG_BOOT_SPLASH_END);
    return 0;
}

int32_t boot_splash_stop() { return 0; }
