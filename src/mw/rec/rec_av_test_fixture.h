// The recorder core with the movie kind and its one pipeline, fresh for each test that drives the
// kind's commands inside a running fixture.
#pragma once

#include <gtest/gtest.h>

#include "src/mw/mw_services.h"
#include "src/mw/rec/rec_av.h"

namespace rec_av_fixture {

inline mw_arg_t arg(const void* p) { return reinterpret_cast<mw_arg_t>(p); }

constexpr uint32_t PIPE = 1;
inline int cmd(mw_cmd_t code, mw_arg_t param = 0) { return mw_recorder_cmd(code, PIPE, param); }

inline void fresh()
{
    mw_rec_core_reset();
    mw_rec_av_reset();
    ASSERT_EQ(mw_recorder_cmd(MW_RECORDER_REGISTER, arg(&mw_rec_core_ops.head), 0), 0);
    int32_t kind = -1, pipe = -1;
    ASSERT_EQ(mw_recorder_cmd(MW_REC_KIND_REGISTER, arg(&mw_rec_av_ops.head), arg(&kind)), 0);
    ASSERT_EQ(mw_recorder_cmd(MW_REC_CREATE_PIPE, 0, arg(&pipe)), 0);
    ASSERT_EQ(pipe, int32_t(PIPE));
}

inline rec_av_inst_t& inst() { return rec_av_instances()[0]; }

} // namespace rec_av_fixture
