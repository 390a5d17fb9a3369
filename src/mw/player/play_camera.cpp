/*
 * Brings the camera up in two stages: start() runs first, because lcd_on() sends its display
 * command through the middleware that start() registers. Neither stage undoes its earlier steps
 * when it returns false.
 */
#include "src/mw/player/play_camera.h"

#include "sim/kernel/itron.h"
#include "src/comsvc/rct/rct.h"
#include "src/fio/ff_names.h"
#include "src/fio/storage_start.h"
#include "src/mw/audio/audio_sys.h"
#include "src/mw/mw_api_sensor.h"
#include "src/mw/mw_register.h"
#include "src/mw/mw_resource.h"
#include "src/mw/mw_sys.h"
#include "src/peripheral/acodec/aucodec.h"
#include "src/peripheral/dma/dma.h"
#include "src/peripheral/gpio/gpio.h"
#include "src/peripheral/i2c/idc.h"
#include "src/peripheral/lcd/dummy_lcd.h"
#include "src/peripheral/vout/vout_chan.h"
#include "src/peripheral/vout/vout_dev.h"
#include "src/ui/display.h"

namespace play_camera {

namespace {
// Drive letters count from A: as 0, so D: is 3.
constexpr int DRIVE_D = 3;
}

bool start()
{
    rct_init();
    dma_init();
    gpio_init();
    idc_init();
    storage_start();
    aucodec_register_ops();
    audio_start();
    dly_tsk(3000); // the storage task brings the card up
    vmp_config_reset();
    mw_resource_forget();
    ff_set_all_unicode_mode(FF_MODE_ALWAYS);
    // Any nonzero result ends the bring-up here, before the active drive is set.
    if (mw_register_all() != 0)
        return false;
    mw_set_active_drive(DRIVE_D);
    return true;
}

bool lcd_on()
{
    vout_init();
    lcd_clear(0);
    dummy_lcd_register();
    // The && chain stops at the first nonzero result, so the video layer is enabled only once the
    // display has started and the LCD is configured.
    return mw_display_cmd(DISP_START, 0, 0) == 0 && disp_config_device(DISP_DEV_LCD, 42, 2, 0) == 0 &&
           disp_enable_layer(DISP_LAYER_VIDEO) == 0;
}

} // namespace play_camera
