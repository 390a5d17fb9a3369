// A card holding the built OSD resources (fonts, strings and bitmaps in its resource folder),
// inserted before each test, so the graphics module loads them as the camera does, and taken out
// after it; inside the task, the display and graphics modules come up on an OSD buffer with the
// application's layout, as the camera starts them.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "src/app/app_osd.h"
#include "src/app/app_osd_layout.h"
#include "src/fio/fs_test_util.h"
#include "src/mw/mw_cmd.h"
#include "src/ui/gfx_module.h"
#include "src/ui/gfx_test_bring_up.h"

#ifdef OSD_PAL
// The OSD palette as the resource builder reads it (index, red, green, blue, alpha a line), for
// the tests that turn a screen's indexes into colours.
inline void read_palette(uint8_t* rgb, uint8_t* alpha)
{
    std::ifstream f(OSD_PAL);
    std::string line;
    while (std::getline(f, line)) {
        int i, r, g, b, a;
        if (!line.empty() && line[0] != '#' && std::sscanf(line.c_str(), "%d %d %d %d %d", &i, &r, &g, &b, &a) == 5 &&
            i >= 0 && i < 256) {
            rgb[3 * i] = uint8_t(r), rgb[3 * i + 1] = uint8_t(g), rgb[3 * i + 2] = uint8_t(b);
            alpha[i] = uint8_t(a);
        }
    }
}
#endif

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
        gfx_test_bring_up();
        if (::testing::Test::HasFatalFailure())
            return;
        gfx_attach_osd(0, osd);
        ASSERT_EQ(app_osd_gui_init(GFX_SRC_DIR), 0);
    }

#ifdef OSD_PAL
    // The graphics drawing the application's layout into a buffer of its own, with the built
    // palette and the first language: the screen the applets' tests start from.
    static void bring_up_app_screen()
    {
        static uint8_t rgb[768], alpha[256];
        static std::vector<uint8_t> px(size_t(OSD_LAYOUT_W) * OSD_LAYOUT_H);
        read_palette(rgb, alpha);
        bring_up_graphics({{px.data(), OSD_LAYOUT_W, OSD_LAYOUT_H, OSD_LAYOUT_W}, rgb, alpha});
        if (::testing::Test::HasFatalFailure())
            return;
        ASSERT_EQ(mw_graphics_cmd(GFX_SET_LANGUAGE, 0, 0), 0);
    }
#endif

private:
    std::string image_;
};

