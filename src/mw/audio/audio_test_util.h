// The camera as far as audio needs it, for the audio tests and benchmarks: the services, the
// drivers on the audio path, the DSP interface's objects and the audio service itself. Runs in a
// kernel task of a fresh machine (sim::run_in_task).
#pragma once

#include "src/comsvc/comsvc.h"
#include "src/comsvc/printk.h"
#include "src/comsvc/rct/rct.h"
#include "src/iav/iav.h"
#include "src/mw/audio/audio_sys.h"
#include "src/peripheral/acodec/aucodec.h"
#include "src/peripheral/dma/dma.h"
#include "src/peripheral/gpio/gpio.h"
#include "src/peripheral/i2c/idc.h"
#include "src/peripheral/intc/irq_manager.h"

// 0, or -1 when the DSP interface cannot start.
inline int audio_test_bring_up()
{
    printk_shutdown();
    printk_init();
    comsvc_init();
    rct_init();
    irq_manager_init();
    dma_init();
    gpio_init();
    idc_init();
    aucodec_register_ops();
    if (iav_init(IDSP_RAM_START, IDSP_RAM_SIZE, IAV_BITS_FIFO_SIZE) != 0)
        return -1;
    audio_start();
    return 0;
}
