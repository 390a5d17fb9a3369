#include <gtest/gtest.h>
TEST(img, builds) {}
