// The resource manager: operation sets, waiting, refusals, status changes.
#include "src/mw/mw_resource.h"

#include <gtest/gtest.h>

#include "sim/kernel/harness.h"
#include "src/comsvc/comsvc.h"
#include "src/mw/mw_test_util.h"

namespace mw_resource_test {

// Drives the resource manager through its command front inside a simulated kernel task, then
// checks results, recorded owners and printed messages. Each case calls start() first for a fresh
// table, because the manager's record is global and would carry over from the case before. The
// short time-out lets a request for a held resource fail quickly instead of hanging the case.
constexpr TMO SHORT = 50;

int req(uint32_t op) { return mw_resource_cmd(MW_RES_REQUEST, op, SHORT); }
int rel(uint32_t op) { return mw_resource_cmd(MW_RES_RELEASE, op, 0); }
int owner(uint32_t id)
{
    // A command that answered 0 without writing the owner would show up as 0xdead. Operation codes
    // come back negative, so the cases compare against int(code).
    uint32_t out = 0xdead;
    return mw_resource_cmd(MW_RES_GET_OWNER, reinterpret_cast<mw_arg_t>(&id), reinterpret_cast<mw_arg_t>(&out)) == 0
               ? int(out)
               : -1;
}

// The old record must be forgotten before registering, since mw_resource_init() refuses a table
// that is already initialized.
void start()
{
    comsvc_init();
    mw_registry_clear();
    mw_resource_forget();
    ASSERT_EQ(mw_resource_cmd(MW_RESOURCE_REGISTER, reinterpret_cast<mw_arg_t>(&mw_resource_ops), 0), 0);
}

TEST(mw_resource, operations_take_and_free_their_sets)
{
    sim::run_in_task([] {
        start();
        EXPECT_EQ(mw_resource_mgr().count, 10);
        EXPECT_EQ(owner(0x16), 1);
        // Still capture and sound need a running movie recording.
        EXPECT_EQ(req(MW_RES_OP_STILL_IN_MOVIE), -1);
        EXPECT_EQ(req(MW_RES_OP_SOUND_BESIDE_MOVIE), -1);
        // Still the initial owner, so the refusal came before any semaphore was taken.
        EXPECT_EQ(owner(0x10), 1);
        ASSERT_EQ(req(MW_RES_OP_MOVIE_REC), 0);
        for (uint32_t id : {0x02u, 0x04u, 0x0au})
            EXPECT_EQ(owner(id), int(MW_RES_OP_MOVIE_REC)) << id;
        EXPECT_EQ(req(MW_RES_OP_STILL_IN_MOVIE), 0);
        EXPECT_EQ(owner(0x10), int(MW_RES_OP_STILL_IN_MOVIE));
        EXPECT_EQ(rel(MW_RES_OP_STILL_IN_MOVIE), 0);
        EXPECT_EQ(owner(0x10), 0);
        EXPECT_EQ(rel(MW_RES_OP_MOVIE_REC), 0);
        EXPECT_EQ(owner(0x04), 0);
        // Releasing what is free is refused with the category.
        ASSERT_EQ(req(MW_RES_OP_DSP), 0);
        EXPECT_EQ(rel(MW_RES_OP_DSP), 0);
        EXPECT_EQ(rel(MW_RES_OP_DSP), -1);
        // The message prints the category in hex: 0x16 >> 1 is 11, or b.
        EXPECT_TRUE(mw_printed("MW_RESOURCE_LIBERATE: b Not occupied yet", 2));
        // One past the last operation code; 0xb8007fff below is one before the first.
        EXPECT_EQ(req(0xb8008009), -1);
        EXPECT_TRUE(mw_printed("MWRES REQUEST: Unknown Operation", 2));
        EXPECT_EQ(rel(0xb8007fff), -1);
        EXPECT_TRUE(mw_printed("MWRES_LIBERATE: Unknown Operation", 2));
    });
}

TEST(mw_resource, a_held_resource_times_out_a_second_request)
{
    sim::run_in_task([] {
        start();
        ASSERT_EQ(req(MW_RES_OP_PHOTO_PLAY), 0);
        // 0x04, 0x0a and 0x12 are held and time out, while 0x08, 0x0e and 0x10 are granted despite
        // the -1.
        EXPECT_EQ(req(MW_RES_OP_VIDEO_PLAY), -1);
        EXPECT_TRUE(mw_printed("mw_res_request: Request timeout", 10));
        // The caller releases the whole set, which frees the shared resources as well.
        rel(MW_RES_OP_VIDEO_PLAY);
        // Passes only if all six semaphores are back at 1.
        EXPECT_EQ(req(MW_RES_OP_VIDEO_PLAY), 0);
    });
}

TEST(mw_resource, status_and_table_limits)
{
    sim::run_in_task([] {
        start();
        uint32_t id = 0x16;
        ASSERT_EQ(req(MW_RES_OP_DSP), 0);
        EXPECT_EQ(mw_resource_set_status(&id, MW_RES_DISABLED), -1);
        EXPECT_TRUE(mw_printed("is occupied. Release it first.", 2));
        // The resource has to be free before its status may change.
        ASSERT_EQ(rel(MW_RES_OP_DSP), 0);
        EXPECT_EQ(mw_resource_set_status(&id, 2), -1);
        EXPECT_EQ(mw_resource_set_status(&id, MW_RES_DISABLED), 0);
        EXPECT_TRUE(mw_printed("mw_resource_set_status: status DISABLED", 2));
        EXPECT_EQ(req(MW_RES_OP_DSP), -1);
        EXPECT_TRUE(mw_printed("mw_resource_request: resource disabled", 2));
        uint32_t status = 9;
        EXPECT_EQ(mw_resource_cmd(MW_RES_GET_STATUS, reinterpret_cast<mw_arg_t>(&id), reinterpret_cast<mw_arg_t>(&status)), 0);
        EXPECT_EQ(status, MW_RES_DISABLED);
        uint32_t none = 0x40;
        EXPECT_EQ(mw_res_get_owner(&none), -1);
        EXPECT_TRUE(mw_printed("mw_res_get_owner: No such resource 40", 2));
        // Category 12 does not exist; duplicates are refused; the table holds 32.
        mw_resource_desc_t d{.id = 0x18, .owner = 1, .status = 1};
        EXPECT_EQ(mw_resource_add(&d), -1);
        EXPECT_TRUE(mw_printed("mw_resource_add: No such resource category", 2));
        d.id = 0x04;
        EXPECT_EQ(mw_resource_add(&d), -1);
        // Each id keeps the low byte 0x02, so all fall in category 1 while staying distinct. From
        // 10 entries it takes 22 rounds, 0x102 to 0x1602, to reach 32.
        for (uint32_t i = 0; mw_resource_mgr().count < MW_RES_ENTRIES; ++i) {
            d.id = 0x102 + 0x100 * i;
            ASSERT_EQ(mw_resource_add(&d), 0);
        }
        // Not used by the loop, so only the full table can refuse it.
        d.id = 0x7f02;
        EXPECT_EQ(mw_resource_add(&d), -1);
        EXPECT_TRUE(mw_printed("mw_resource_add: Too many resources", 2));
        EXPECT_EQ(mw_resource_init(), -1);
        EXPECT_TRUE(mw_printed("mw_resource_init: Already initialized", 2));
    });
}

} // namespace mw_resource_test
