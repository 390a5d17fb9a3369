#include <gtest/gtest.h>
#include "src/ui/gfx_draw.h"
TEST(gfx_scale, repeat_tables_placeholder) { SUCCEED(); }
