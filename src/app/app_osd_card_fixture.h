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

#include "src/app/app_osd.h"
#include "src/app/app_osd_layout.h"
#include "src/fio/fs_test_util.h"
#include "src/ui/gfx_module.h"
#include "src/ui/gfx_test_bring_up.h"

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

private:
    std::string image_;
};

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
