// The driver starts of the display devices and the video decoder.
#include "src/comsvc/printk.h"
#include "src/peripheral/lcd/ili8961.h"
#include "src/peripheral/tve/dve.h"
#include "src/peripheral/vdec/adv7403.h"
#include "src/peripheral/vout/vout_dev.h"

int vdec_drv_init()
{
    adv7403_register();
    return 0;
}

int lcd_drv_init()
{
    *lcd_header_word(1) = 0;
    ili8961_register();
    char name[VOUT_DEV_NAME_LEN + 1] = {};
    lcd_device_name(0, name, sizeof name);
    printk("lcd_drv_init(): device name = %s", name);
    return 0;
}

int tve_drv_init()
{
    dve_register();
    return 0;
}
