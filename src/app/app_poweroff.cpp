// The power is cut only once the middleware reports the drives closed; until then the applet keeps
// the camera as it is, apart from the picture and the saved state.
#include "src/app/app_poweroff.h"

#include "src/app/app_msg.h"
#include "src/app/app_pref.h"
#include "src/app/app_resource_picture.h"
#include "src/app/app_setting.h"
#include "src/app/app_standins.h"
#include "src/app/app_status.h"
#include "src/comsvc/bsp/bsp.h"
#include "src/comsvc/cpu_support.h"
#include "src/comsvc/printk.h"
#include "src/comsvc/rct/rct.h"
#include "src/fio/nvd.h"
#include "src/mw/mw_api_file.h"
#include "src/mw/mw_api_gfx.h"
#include "src/mw/mw_async_op.h"
#include "src/mw/mw_sys.h"

namespace {

constexpr uint32_t LAYER_OSD = 3;
constexpr uint32_t REBOOT_SETTLE_MS = 500;
constexpr uint32_t POWER_OFF_SOUND = 1;

applet_t& self() { return *app_applet_table[APP_POWER_OFF]; }

bool running() { return (self().flags & APPLET_RUNNING) != 0; }

// Saves the live preference record over the stored one; -1 when there is none to replace (a
// store that never held the record is not written from here).
int32_t save_preferences()
{
    if (nvd_api_get_size(APP_PREF_NVD_STORE, APP_PREF_NVD_ID) <= 0)
        return -1;
    return app_pref_store_live() < 0 ? -1 : 0;
}

void cut_power()
{
    self().flags &= ~(APPLET_RUNNING | APPLET_BUSY);
    rct_power_off();
}

[[noreturn]] void restart()
{
    printk("%s(): WARNING reboot device after changing video recording cycle to OFF ...", "poweroff_on_message");
    save_preferences();
    dly_tsk(REBOOT_SETTLE_MS);
    irq_disable_all();
    dcache_clean_all();
    rct_soft_reset();
}

} // namespace

void app_show_poweroff_picture()
{
    VMP_gfx_hide_all();
    VMP_gfx_setup_osd();
    app_play_beep(POWER_OFF_SOUND);
    app_show_resource_picture(POWER_OFF_PICTURE, nullptr);
    bsp_lcd_backlight(0);
}

int32_t poweroff_start()
{
    applet_t& a = self();
    app_show_poweroff_picture();
    a.flags |= APPLET_ROOT_INIT;
    if (!(a.flags & APPLET_ACTIVE)) {
        a.flags |= APPLET_BUSY | APPLET_ACTIVE | APPLET_RUNNING;
        app_disp_disable_layer(LAYER_OSD);
        if (mw_async_op_request(MW_AOP_FLUSH, 0, 0) < 0) {
            // Nothing will answer: close the drives here, or the camera would stay on for ever.
            printk("poweroff_start: the drives are closed without the operation manager");
            mw_flush_drives();
            hmsg_snd(MW_EVT_ASYNC_DONE);
        }
        printk("=========================");
        printk("======= Power Off =======");
        printk("=========================");
    }
    // Where the file lists stood, so the next start opens the same files.
    app_keep_file_positions();
    if (save_preferences() < 0)
        return -1;
    if (sys_status.lcd_flag == 0)
        vout_blank(0, 0);
    return 0;
}

int32_t poweroff_on_message(hmsg_t msg)
{
    if (!(self().flags & APPLET_ACTIVE)) {
        printk("PowerOff handles message for other application!");
        return -1;
    }
    switch (msg) {
    case HMSG_DC_IN_SET:
    case HMSG_DC_IN_CLR: restart();
    case MW_EVT_ASYNC_DONE:
        if (running())
            cut_power();
        return 0;
    default: return 0;
    }
}

int32_t poweroff_stop() { return 0; }
