#include <gtest/gtest.h>
TEST(hdmi, placeholder) {}
