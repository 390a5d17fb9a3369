// Tests of the graphics module and of what draws through it: storage, the resource manager, the
// display module on the LCD and the graphics module registered, in the order the camera starts
// them. Run inside a task; the caller then gives the module its OSD buffer or its layout.
#pragma once

#include <gtest/gtest.h>

#include "src/fio/fs_test_util.h"
#include "src/mw/mw_cmd.h"
#include "src/mw/mw_resource.h"
#include "src/mw/mw_test_util.h"
#include "src/peripheral/lcd/dummy_lcd.h"
#include "src/peripheral/vout/vout_chan.h"
#include "src/ui/display.h"
#include "src/ui/gfx_module.h"
#include "src/ui/gfx_res.h"

inline void gfx_test_bring_up()
{
    fstest::boot_storage();
    gfx_res_reset();
    mw_registry_clear();
    mw_resource_forget();
    vout_init();
    lcd_clear(0);
    dummy_lcd_register();
    ASSERT_EQ(mw_resource_cmd(MW_RESOURCE_REGISTER, reinterpret_cast<mw_arg_t>(&mw_resource_ops), 0), 0);
    ASSERT_EQ(mw_display_cmd(DISP_REGISTER, reinterpret_cast<mw_arg_t>(&d1_ops.head), 0), 0);
    ASSERT_EQ(mw_display_cmd(DISP_START, 0, 0), 0);
    ASSERT_EQ(mw_graphics_cmd(MW_GRAPHICS_REGISTER, reinterpret_cast<mw_arg_t>(&gfx_ops.head), 0), 1);
}
