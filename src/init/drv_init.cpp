// The driver start-up, in the order the drivers depend on each other.
#include "src/comsvc/rct/rct.h"
#include "src/peripheral/adc/adc.h"
#include "src/init/init.h"
#include "src/peripheral/dma/dma.h"
#include "src/peripheral/gpio/gpio.h"
#include "src/peripheral/hostport/hport.h"
#include "src/peripheral/i2c/idc.h"
#include "src/peripheral/intc/irq_manager.h"
#include "src/peripheral/ir/ir.h"
#include "src/peripheral/peri_task/peri_task.h"
#include "src/peripheral/pwm/pwm.h"
#include "src/peripheral/spi/spi.h"
#include "src/peripheral/uart/uart.h"
#include "src/comsvc/printk.h"
#include "src/peripheral/gps/gps_mgr.h"
#include "src/peripheral/gsensor/dmtard07.h"
#include "src/peripheral/rtc/rtc.h"
#include "src/peripheral/vout/vout_chan.h"
#include "src/peripheral/vout/vout_dev.h"
#include "src/peripheral/acodec/aucodec.h"
#include "src/peripheral/hdmi/hdmi.h"
#include "src/comsvc/shell/tavsh_test_peri.h"

// Runs on main_task as the "drivers" step, which has no gate, so no word on the boot command line
// holds it back. The steps after it count on it: the shell's console calls go to the UART set up
// here.
void drv_init_all()
{
    rct_init();
    irq_manager_init();
    peri_task_init();
    dma_init();
    vout_init();
    gpio_init();
    uart_init();
    idc_init();
    hport_tx_init();
    stepper_init();
    spi_init();
    adc_init();
    ir_init();
    pwm_init();
    dmtard07_init();
    // Must come before the storage step, whose file-system clock callback reads the time through
    // rtc_get_time.
    rtc_init();
    vdec_drv_init();
    vout_drv_init();
    lcd_drv_init();
    tve_drv_init();
    vout_dev3_drv_init();
    aucodec_create_adda_flag();
    aucodec_register_ops();
    hdmi_drv_init();
    gps_mgr_init();
    // Opening goes through the manager, so it has to stay behind gps_mgr_init.
    gps_mgr_open(GPS_PROGIN_NAME);
    peri_test_cmds_init();
}
