// A card holding the built OSD resources (fonts, strings and bitmaps in its resource folder),
// inserted before each test, so the graphics module loads them as the camera does, and taken out
// after it.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "src/fio/fs_test_util.h"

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

private:
    std::string image_;
};
