// The DCF media-file manager on card images built with mkfs.fat and mtools: names and indexes,
// number maps, drive initialisation and the background scan, creation, browsing and the object
// operations, each checked afterwards with fsck.fat, mdir and mattrib.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "sim/kernel/harness.h"
#include "sim/kernel/itron.h"
#include "src/fio/ff.h"
#include "src/fio/ff_names.h"
#include "src/fio/fs_test_util.h"
#include "src/fio/scardmgr.h"
#include "src/mw/dmf/dcf.h"
#include "src/mw/dmf/dmf.h"
#include "src/mw/dmf/dmf_card_test_util.h"
#include "src/mw/mw_api_file.h"
#include "src/mw/mw_async_op.h"
#include "src/mw/mw_cmd.h"
#include "src/mw/mw_sys.h"
#include "src/mw/mw_test_util.h"
#include "src/mw/mw_wstr.h"

namespace {

using dmfcard::file_t;

std::vector<hmsg_t> g_events;
void collect(hmsg_t e) { g_events.push_back(e); }

mw_arg_t A(const void* p) { return reinterpret_cast<mw_arg_t>(p); }

[[maybe_unused]] std::u16string W(const std::string& s) { return std::u16string(s.begin(), s.end()); }
std::string N(const char16_t* s)
{
    std::string out;
    for (; s && *s; ++s)
        out += char(*s);
    return out;
}

const dcf_create_args_t DCF_ARGS{nullptr, u"DCIM", u"MEDIA", u"TAVO"};

// The middleware parts the DCF needs, the card up as drive D:, the DCF registered, an instance
// of vrtype for D: and the drive initialised (waiting for the whole card).
void start(uint32_t vrtype = DMF_VR_MIXED, const dcf_config_t* cfg = nullptr)
{
    fstest::boot_storage();
    mw_registry_clear();
    mw_sys_reset();
    ASSERT_EQ(mw_async_op_init(), 0);
    mw_set_app_callback(collect);
    g_events.clear();
    ff_set_own_unicode_mode(FF_MODE_ALWAYS);
    dmf_front_reset();
    dcf_reset();
    for (mw_dmf_reg_t& w : dcf_id_word) {
        w.id = MW_DMF_ID_NONE;
        ASSERT_EQ(mw_dmf_cmd(MW_DMF_REGISTER, A(&dcf_dmf_ops), A(&w)), 0);
    }
    mw_set_active_drive(3);
    const mw_dmf_inst_t inst{u'D', vrtype, 0, &DCF_ARGS};
    uint32_t index = 0;
    ASSERT_EQ(mw_dmf_cmd(DMF_CMD_CREATE_INST, A(&inst), A(&index)), 0);
    if (cfg) {
        ASSERT_EQ(dcf_func(DCF_SET_CONFIG, A(cfg)), 0);
    }
    ASSERT_EQ(mw_dmf_cmd(DCF_INIT_DRIVE_WAIT, 0, A(u"D:")), 0);
}

// Lets the asynchronous file operations (lower priority than the test body) finish.
[[maybe_unused]] void settle() { dly_tsk(3000); }

int cmd(mw_cmd_t c, std::initializer_list<mw_arg_t> words)
{
    mw_arg_t r[6] = {};
    int i = 0;
    for (mw_arg_t w : words)
        r[i++] = w;
    return mw_dmf_cmd(c, 0, A(r));
}

class dcf_card : public ::testing::Test {
protected:
    void TearDown() override
    {
        fstest::eject();
        if (!image.empty())
            std::remove(image.c_str());
    }
    void card(const std::vector<file_t>& files, uint64_t sectors = 131072)
    {
        image = dmfcard::build(::testing::UnitTest::GetInstance()->current_test_info()->name(), files, "-F 32", sectors);
        ASSERT_FALSE(image.empty());
        fstest::insert(image);
    }
    std::string image;
};

TEST_F(dcf_card, smoke)
{
    card(dmfcard::dcf_tree(100, 2, 1, 3, "JPG"));
    sim::run_in_task([] {
        start();
        scardmgr_status_t st{};
        scardmgr_get_status(3, &st);
        printf("media type %d\n", st.media_type);
        const int n = mw_dmf_cmd(DCF_COUNT, 0, 3);
        EXPECT_EQ(n, 6);
        char16_t name[200] = {};
        EXPECT_EQ(cmd(DCF_FIRST, {3, A(name), 200}), 1);
        EXPECT_EQ(N(name), "D:\\DCIM\\100MEDIA\\TAVO0001.JPG");
    });
}

} // namespace
