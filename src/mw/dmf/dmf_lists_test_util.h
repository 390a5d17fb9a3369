// The DCF up on the card in drive D: for the tests of the print orders, the index stores and the
// date lists (inside a harness task).
#pragma once

#include <gtest/gtest.h>

#include "src/fio/ff_names.h"
#include "src/fio/fs_test_util.h"
#include "src/mw/dmf/dcf.h"
#include "src/mw/dmf/dmf.h"
#include "src/mw/mw_async_op.h"
#include "src/mw/mw_cmd.h"
#include "src/mw/mw_sys.h"

namespace dmflists {

inline const dcf_create_args_t DCF_ARGS{nullptr, u"DCIM", u"MEDIA", u"TAVO"};

// The DCF registered under every id word and one instance of vrtype for D: (not initialised yet,
// so a caller can configure it first).
inline void register_dcf_on_d(uint32_t vrtype)
{
    dmf_front_reset();
    dcf_reset();
    for (mw_dmf_reg_t& w : dcf_id_word) {
        w.id = MW_DMF_ID_NONE;
        ASSERT_EQ(mw_dmf_cmd(MW_DMF_REGISTER, reinterpret_cast<mw_arg_t>(&dcf_dmf_ops), reinterpret_cast<mw_arg_t>(&w)), 0);
    }
    const mw_dmf_inst_t inst{u'D', vrtype, 0, &DCF_ARGS};
    uint32_t index = 0;
    ASSERT_EQ(mw_dmf_cmd(DMF_CMD_CREATE_INST, reinterpret_cast<mw_arg_t>(&inst), reinterpret_cast<mw_arg_t>(&index)), 0);
}

// The recorders' and editors' card: one mixed DCF instance on D:, initialised, every media kind
// bound to it.
inline void start_dcf_for_media()
{
    register_dcf_on_d(DMF_VR_MIXED);
    if (::testing::Test::HasFatalFailure())
        return;
    ASSERT_EQ(mw_dmf_cmd(DCF_INIT_DRIVE_WAIT, 0, reinterpret_cast<mw_arg_t>(u"D:")), 0);
    for (uint32_t& b : dmf_vrtype_map)
        b = DMF_BIND_DCF;
}

// Storage booted, the DCF registered, one instance of vrtype for D: and its drive initialised
// (waiting for the whole card); cfg, when given, and extra configuration flags before the
// initialisation.
inline void start_dcf(uint32_t vrtype, const dcf_config_t* cfg = nullptr, uint32_t extra_flags = 0)
{
    fstest::boot_storage();
    mw_registry_clear();
    mw_sys_reset();
    ASSERT_EQ(mw_async_op_init(), 0);
    ff_set_all_unicode_mode(1);
    mw_set_active_drive(3);
    register_dcf_on_d(vrtype);
    if (::testing::Test::HasFatalFailure())
        return;
    if (cfg) {
        ASSERT_EQ(dcf_func(DCF_SET_CONFIG, reinterpret_cast<mw_arg_t>(cfg)), 0);
    }
    if (extra_flags) {
        dcf_config_t now{};
        ASSERT_EQ(dcf_func(DCF_GET_CONFIG, reinterpret_cast<mw_arg_t>(&now)), 0);
        now.flags |= extra_flags;
        ASSERT_EQ(dcf_func(DCF_SET_CONFIG, reinterpret_cast<mw_arg_t>(&now)), 0);
    }
    ASSERT_EQ(mw_dmf_cmd(DCF_INIT_DRIVE_WAIT, 0, reinterpret_cast<mw_arg_t>(u"D:")), 0);
}

} // namespace dmflists
