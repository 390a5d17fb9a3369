// The playback-capture kind as the start-up registers it: one instance, the commands that fill
// its file settings and capture record, and the kind's fixed answers. (Captures themselves are
// taken from a playing movie in src/mw/player/play_capture_test.cpp.)
#include "src/mw/rec/rec_pbcap.h"

#include <gtest/gtest.h>

#include <array>

#include "sim/kernel/harness.h"
#include "src/comsvc/comsvc.h"
#include "src/mw/mw_api_ids.h"
#include "src/mw/mw_api_rec.h"
#include "src/mw/mw_register.h"
#include "src/mw/mw_test_util.h"
#include "src/mw/rec/rec_params.h"

namespace rec_pbcap_test {

// Both tests call this inside a simulated task. The common services come up before the
// registration, and the returned reference is the live instance, so a test sees each command's
// effect on its fields directly.
rec_pbcap_inst_t& started()
{
    comsvc_init();
    mw_register_all();
    return *rec_pbcap_at(0);
}

// Commands go through the general recorder entry with the pipeline number the registration gave
// the kind, so the dispatch to the kind is tested along with its command table.
int cmd(mw_cmd_t code, mw_arg_t param)
{
    return mw_recorder_cmd(code, mw_arg_t(mw_impl_ids().pbcapture_recorder), param);
}

// Only the address travels in the argument, so the record must live until the command returns.
template <typename T>
mw_arg_t arg(const T& rec)
{
    return reinterpret_cast<mw_arg_t>(&rec);
}

TEST(rec_pbcap, one_instance_its_records_and_the_kinds_fixed_answers)
{
    sim::run_in_task([] {
        const rec_pbcap_inst_t& p = started();
        EXPECT_EQ(p.in_use, 1);
        EXPECT_EQ(p.pipe, mw_impl_ids().pbcapture_recorder);
        EXPECT_EQ(p.state, REC_STATE_IDLE);
        // These two are assertions, because the lines below read through both pointers.
        ASSERT_NE(p.mux_pool, nullptr);
        ASSERT_NE(p.capture_rec, nullptr);
        EXPECT_EQ(p.mux_pool->rec.pipe, p.pipe) << "the mux manager's events reach the kind's pipeline";
        // The expected table comes from the same quality helper, so the comparison checks which
        // quality the start-up chose, before any command has rebuilt the table.
        uint8_t q95[128];
        mw_jpeg_qtable_from_quality(q95, REC_PBCAP_INIT_QUALITY);
        EXPECT_EQ(std::memcmp(p.capture_rec->enc.table, q95, sizeof q95), 0);
        // Registration has already taken the one instance, so another create finds no free place,
        // whatever pipeline number it brings.
        EXPECT_EQ(mw_rec_pbcap_ops.create(9), -1);
        EXPECT_TRUE(mw_printed("TAVO pbcapture_recorder has too many instances", 3));
        EXPECT_EQ(mw_pbcapture_recorder_init(), -1);
        EXPECT_TRUE(mw_printed("mw_plyrphoto_init: Already initialized", 3));
        // The same code is taken by set and refused by get: the two answers are fixed and do not
        // mirror each other.
        EXPECT_EQ(mw_rec_pbcap_ops.set(0, 0xba002001u, 1), 0);
        EXPECT_EQ(mw_rec_pbcap_ops.get(0, 0xba002001u, 0), -1);
        EXPECT_EQ(mw_rec_pbcap_ops.release(7), -1);
        EXPECT_TRUE(mw_printed("TAVO pbcapture private_context of recorder has NULL", 3));
        EXPECT_EQ(cmd(REC_GET_STATE, 0), REC_STATE_IDLE);
    });
}

// The file settings are taken for output 6 only; the capture record is copied (the caller's
// record may go) with the table rebuilt for quality 85 and the bound kept.
TEST(rec_pbcap, commands_fill_the_file_settings_and_the_capture_record)
{
    sim::run_in_task([] {
        rec_pbcap_inst_t& p = started();
        // Both cases run on the same instance, the refused one first. Its wanted format of 0
        // therefore shows that a refusal leaves the field untouched, before the second case stores
        // 17.
        struct file_case {
            const char* name;
            uint32_t output;
            int result;
            uint32_t want_format;
        };
        constexpr file_case FILES[] = {{"another_output", 1, -1, 0}, {"the_capture_output", 6, 0, 17}};
        for (const file_case& f : FILES) {
            SCOPED_TRACE(f.name);
            // The extension has six units, one more than the instance keeps, so the later check on
            // the name sees the cut.
            const vmp_rec_file_t file{f.output, 17, 0, u"THMXYZ"};
            EXPECT_EQ(cmd(REC_PBCAP_SET_FILE, arg(file)), f.result);
            EXPECT_EQ(p.format_id, f.want_format);
            const vmp_rec_stream_t stream{f.output, 23, 0, 0};
            EXPECT_EQ(cmd(REC_PBCAP_SET_STREAM, arg(stream)), f.result);
            EXPECT_EQ(p.stream, f.result == 0 ? 23u : 0u);
        }
        EXPECT_EQ(std::u16string(p.name), u"THMXY") << "five code units of the extension";
        EXPECT_EQ(cmd(REC_PBCAP_SET_KIND, 2), 0);
        EXPECT_EQ(p.capture_kind, REC_PBCAP_INTO_FILE);
        EXPECT_EQ(cmd(REC_PBCAP_SET_SOURCE, 1), 0);
        EXPECT_EQ(p.capture_source, 1);

        {
            // The inner block ends the record's life before the checks below, so they can pass
            // only on values the instance holds itself.
            rec_pbcap_params_t in{};
            in.cap_w = 1280, in.cap_h = 720, in.mode = 1, in.thm_w = 160, in.thm_h = 120, in.border = 15;
            in.fill[0] = 0, in.fill[1] = 128, in.fill[2] = 128;
            in.path = u"D:\\DCIM\\100MEDIA\\TAVO0001.MP4";
            in.frame = 0xc0100000u;
            EXPECT_EQ(cmd(REC_PBCAP_SET_CAPTURE, arg(in)), 0);
        }
        const rec_pbcap_capture_t& c = *p.capture_rec;
        EXPECT_EQ(c.main_w, 1280);
        EXPECT_EQ(c.main_h, 720);
        EXPECT_EQ(c.enc.src_w, 1280);
        EXPECT_EQ(c.enc.src_addr, 0xc0100000u);
        EXPECT_EQ(c.enc.thm_w, 160);
        EXPECT_EQ(c.enc.thm_h, 120);
        EXPECT_EQ(c.structure, 1u);
        EXPECT_EQ((std::array<uint8_t, 3>{c.enc.b[0], c.enc.b[1], c.enc.b[2]}), (std::array<uint8_t, 3>{0, 128, 128}));
        EXPECT_EQ(std::u16string(c.name), u"D:\\DCIM\\100MEDIA\\TAVO0001.MP4");
        // The parameters carry no size bound. With this value, make_object in the pipe is limited
        // by the DSP pool's free space and its own cap alone.
        EXPECT_EQ(c.largest, 0x7fffffffu);
        uint8_t q85[128];
        mw_jpeg_qtable_from_quality(q85, REC_PBCAP_QUALITY);
        EXPECT_EQ(std::memcmp(c.enc.table, q85, sizeof q85), 0);
        // The record is replaced only with both locks given back afterwards.
        EXPECT_EQ(recorder_wait_flags(REC_FLG_THM_ENCODE | REC_FLG_THM_QTABLE, 0), 0);
        // The wait above had a zero timeout, so both flags had to be up already; they are raised
        // again to leave the locks free.
        recorder_set_flags(REC_FLG_THM_ENCODE | REC_FLG_THM_QTABLE);
        // A zero parameter stands for no record at all and is refused.
        EXPECT_EQ(cmd(REC_PBCAP_SET_CAPTURE, 0), -1);
        EXPECT_EQ(cmd(0xba002001u, 0), -1) << "a command the kind does not take";
    });
}

} // namespace rec_pbcap_test
