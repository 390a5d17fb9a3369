// A card holding the built OSD resources (fonts, strings and bitmaps in its resource folder),
// inserted before each test, so the graphics module loads them as the camera does, and taken out
// after it; inside the task, the display and graphics modules come up on an OSD buffer with the
// application's layout, as the camera starts them.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "src/app/app_osd.h"
#include "src/app/app_osd_layout.h"
#include "src/fio/fs_test_util.h"
#include "src/mw/mw_cmd.h"
#include "src/mw/mw_resource.h"
#include "src/mw/mw_test_util.h"
#include "src/peripheral/lcd/dummy_lcd.h"
#include "src/peripheral/vout/vout_chan.h"
#include "src/ui/display.h"
#include "src/ui/gfx_module.h"
#include "src/ui/gfx_res.h"

class osd_resource_card : public ::testing::Test {
protected:
    void SetUp() override
    {
        const std::string res = OSD_RES_DIR;
        image_ = fstest::make_fat_image(::testing::UnitTest::GetInstance()->current_test_suite()->name(), "-F 16", 65536);
        ASSERT_FALSE(image_.empty());
        ASSERT_TRUE(fstest::ok(fstest::mtools("mmd", image_, "::/resource")));
        for (const char* f : {"fonts.bin", "strings.bin", "bitmaps.bin"})
            ASSERT_TRUE(fstest::ok(fstest::mtools("mcopy", image_, res + "/" + f + " ::/resource/" + f)));
        fstest::insert(image_);
    }
    void TearDown() override
    {
        fstest::eject();
        std::remove(image_.c_str());
    }

    // Storage, the resource manager, the display module on the LCD and the graphics module drawing
    // into `osd` with the layout's objects and the card's resources.
    static void bring_up_graphics(const gfx_osd_t& osd)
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
        gfx_attach_osd(0, osd);
        ASSERT_EQ(app_osd_gui_init(GFX_SRC_DIR), 0);
    }

private:
    std::string image_;
};
