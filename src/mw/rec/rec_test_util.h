// What the recorder's tests share: a core made anew (its flag with every lock bit free).
#pragma once

#include <gtest/gtest.h>

#include "src/comsvc/comsvc.h"
#include "src/mw/rec/rec_core.h"

// services: start the common services (pools) first, as a bare task needs; a booted camera
// already has them.
inline void rec_test_fresh_core(bool services)
{
    if (services)
        comsvc_init();
    mw_rec_core_reset();
    ASSERT_EQ(mw_recorder_init(), 0);
}
