// A recording's path through the DSP interface against the DSP model: preprocessing, stream
// set-up and start through the operation API, the frames the DSP writes accounted into the H.264
// object with the consumer woken at its threshold, the stream read in place, the stop with its
// end-of-stream descriptor; and the operations' gates and refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "sim/dsp/dsp_model.h"
#include "sim/kernel/harness.h"
#include "sim/soc/regs.h"
#include "src/comsvc/mqueue.h"
#include "src/comsvc/printk.h"
#include "src/iav/dsp_boot.h"
#include "src/iav/dsp_cmd.h"
#include "src/iav/dsp_dec_cmds.h"
#include "src/iav/dsp_enc_cmds.h"
#include "src/iav/iav.h"
#include "src/iav/iav_api.h"
#include "src/iav/iav_msg.h"
#include "src/iav/iav_obj.h"
#include "src/iav/testutil/iav_boot_fixture.h"
#include "tests/support/core_log_lines.h"

namespace iav_encode_test {

using iav_fixture::drain;
using iav_fixture::notice;
using iav_fixture::run_interface;

bool logged(const std::string& marker, const std::string& line)
{
    const auto l = core_log_after(marker);
    return std::find(l.begin(), l.end(), line) != l.end();
}

dsp_video_preproc_t preproc(uint16_t w, uint16_t h)
{
    dsp_video_preproc_t p{};
    p.vin_frame_rate = 30;
    p.vidcap_w = p.main_w = p.encode_w = w;
    p.vidcap_h = p.main_h = p.encode_h = h;
    p.preview_w = w;
    p.preview_h = h;
    return p;
}

dsp_h264_encode_setup_t stream(int obj)
{
    dsp_h264_encode_setup_t s{};
    s.M = 1;
    s.N = 15;
    s.average_bitrate = 1000000;
    s.idr_interval = 1;
    s.vout_frame_rate = 30;
    s.h264_obj = uint32_t(obj);
    return s;
}

TEST(iav_encode, a_stream_is_accounted_read_and_ended)
{
    run_interface([] {
        ASSERT_EQ(dsp_boot(0), 0);
        const int obj = iavobj_create(0x100000, 256 * 16);
        ASSERT_GT(obj, 0);
        const auto pre = preproc(320, 240);
        ASSERT_EQ(set_video_preproc(&pre), 0);
        const auto setup = stream(obj);
        ASSERT_EQ(iav_h264_encode_setup(&setup, 1), 0);
        EXPECT_EQ(iavobj_role_obj(IAVOBJ_VID_ENC), obj);
        const int16_t q = acre_mqueue(64);
        ASSERT_GT(q, 0);
        ASSERT_EQ(iavobj_set_notify(q, obj, 10), 0);
        const dsp_h264_encode_t enc{};
        ASSERT_EQ(iav_h264_encode(&enc, 1), 0);
        dly_tsk(1000);
        EXPECT_EQ(iav_get_enc_state(), 1u);
        EXPECT_EQ(iav_h264_encode(&enc, 1), -1); // the encoder is busy

        // The first pictures are announced at once, then one threshold's worth at a time.
        const std::vector<notice> n = drain(q);
        ASSERT_GE(n.size(), 2u);
        EXPECT_EQ(n[0].msg, 0x50000000u);
        for (size_t i = 1; i < n.size(); i++) {
            EXPECT_EQ(n[i].msg, 0x50000000u);
            EXPECT_GE(n[i].arg, 10u);
        }
        const int32_t frames = iavobj_check_avail_desc(obj);
        EXPECT_GE(frames, 25);
        EXPECT_EQ(uint32_t(frames), iav_get_total_h264_encoded());

        // Frames are read in place: an IDR first, each an access unit delimiter first, lying
        // end to end in the bits buffer.
        const iavobj_t* o = iavobj_get(obj);
        uint32_t expect_at = o->bits_start;
        for (int i = 1; i <= frames; i++) {
            const bits_info_t* d = iavobj_peek_next_frame(obj, 1);
            ASSERT_NE(d, nullptr);
            if (i == 1) {
                EXPECT_EQ(d->len_type & 0xff, 1u);
            }
            EXPECT_EQ(d->start_addr, expect_at) << i;
            const auto* p = static_cast<const uint8_t*>(dram_virt(d->start_addr));
            EXPECT_EQ(std::vector<uint8_t>(p, p + 5), (std::vector<uint8_t>{0, 0, 0, 1, 9})) << i;
            expect_at += bits_info_len(*d);
            ASSERT_EQ(iavobj_remove_next_frame(obj), 0);
        }
        EXPECT_EQ(iavobj_check_unsaved_size(obj), 0);

        // The stop waits for the end of stream; its notice comes once, after the last frames.
        printk("-- mark stop");
        const dsp_h264_encode_stop_t stop{0, 0, 1};
        ASSERT_EQ(iav_h264_encode_stop(&stop, 1), 0);
        EXPECT_EQ(iav_get_enc_state(), 0u);
        const std::vector<notice> end = drain(q);
        ASSERT_FALSE(end.empty());
        EXPECT_EQ(end.back().msg, 0x50000000u);
        EXPECT_EQ(end.back().arg, 0xffffu);
        EXPECT_EQ(std::count_if(end.begin(), end.end(), [](const notice& x) { return x.arg == 0xffff; }), 1);
        // Every frame after the last one read, then the end marker.
        int32_t left = iavobj_check_avail_desc(obj);
        ASSERT_GE(left, 1);
        const bits_info_t* last = nullptr;
        while (left-- > 0) {
            last = iavobj_peek_next_frame(obj, 1);
            if (left > 0) {
                ASSERT_EQ(iavobj_remove_next_frame(obj), 0);
            }
        }
        ASSERT_NE(last, nullptr);
        EXPECT_TRUE(bits_info_no_data(*last));
        EXPECT_EQ(last->frame_num, 0xffffffffu);
        EXPECT_EQ(iavobj_remove_next_frame(obj), 0);
        dly_tsk(200);
        EXPECT_TRUE(drain(q).empty());

        // A second recording on the same object starts from the buffer's start again.
        ASSERT_EQ(iav_h264_encode(&enc, 1), 0);
        dly_tsk(300);
        const bits_info_t* first = iavobj_peek_next_frame(obj, 1);
        EXPECT_EQ(first->start_addr, o->bits_start);
        EXPECT_EQ(first->len_type & 0xff, 1u);
        ASSERT_EQ(iav_h264_encode_stop(&stop, 1), 0);
        const std::vector<notice> again = drain(q);
        ASSERT_GE(again.size(), 2u);
        EXPECT_EQ(again.back().arg, 0xffffu);
    });
}

// A reader that does not keep up hears of it once, by the unsaved bytes it asked about or, when
// its frames are small for the bits buffer, by the descriptors running out: before the ring
// wraps over frames it has not read. A reader within both limits hears nothing.
TEST(iav_encode, a_reader_falling_behind_is_told_once_before_frames_are_overwritten)
{
    struct behind_case {
        const char* name;
        uint32_t bits, descs, unsaved_bytes;
        bool told;
    };
    const behind_case cases[] = {
        {"unsaved bytes over the parameter", 0x100000, 256, 20000, true},
        {"descriptors running out first", 0x100000, 128, 0x100000, true},
        {"within both limits", 0x100000, 256, 0x100000, false},
    };
    for (const behind_case& c : cases) {
        SCOPED_TRACE(c.name);
        run_interface([&] {
            ASSERT_EQ(dsp_boot(0), 0);
            const int obj = iavobj_create(c.bits, c.descs * 16);
            ASSERT_GT(obj, 0);
            const auto pre = preproc(320, 240);
            ASSERT_EQ(set_video_preproc(&pre), 0);
            const auto setup = stream(obj);
            ASSERT_EQ(iav_h264_encode_setup(&setup, 1), 0);
            const int16_t frames_q = acre_mqueue(256), mo_q = acre_mqueue(16);
            ASSERT_GT(frames_q, 0);
            ASSERT_GT(mo_q, 0);
            ASSERT_EQ(iavobj_set_notify(frames_q, obj, 3), 0);
            ASSERT_EQ(iavobj_set_mem_out(mo_q, obj, IAVOBJ_MO_BITS, c.unsaved_bytes), 0);
            const dsp_h264_encode_t enc{};
            ASSERT_EQ(iav_h264_encode(&enc, 1), 0);
            // Nothing is read; the notice is looked for every frame.
            std::vector<notice> told;
            int32_t filled_when_told = -1;
            for (int t = 0; t < 120 && iavobj_check_avail_desc(obj) < int32_t(c.descs) - 5; ++t) {
                dly_tsk(33);
                for (const notice& n : drain(mo_q)) {
                    told.push_back(n);
                    if (filled_when_told < 0)
                        filled_when_told = iavobj_check_avail_desc(obj);
                }
            }
            if (c.told) {
                ASSERT_EQ(told.size(), 1u);
                EXPECT_EQ(told[0].msg, 0x50000009u);
                EXPECT_LT(filled_when_told, int32_t(c.descs)) << "frames were overwritten first";
            } else {
                EXPECT_TRUE(told.empty());
            }
            const dsp_h264_encode_stop_t stop{0, 0, 1};
            EXPECT_EQ(iav_h264_encode_stop(&stop, 1), 0);
        });
    }
}

TEST(iav_encode, operations_check_records_objects_and_gates)
{
    run_interface([] {
        const int small = iavobj_create(0x3000, 1024);
        const int ok = iavobj_create(0x4000, 1024);
        const int odd_ring = iavobj_create(0x4000, 1040);
        auto s = stream(small);
        dsp_set_default_cmd_mode(1);
        EXPECT_EQ(iav_h264_encode_setup(&s, 1), -1); // 12 KB
        s.h264_obj = uint32_t(odd_ring);
        EXPECT_EQ(iav_h264_encode_setup(&s, 1), -1); // ring not a multiple of 1 KB
        s.h264_obj = uint32_t(ok);
        const dsp_h264_encode_setup_t three[3] = {s, s, s};
        EXPECT_EQ(iav_h264_encode_setup(three, 3), -1);
        s.second_sel = 2;
        EXPECT_EQ(iav_h264_encode_setup(&s, 1), -1);
        s.second_sel = 0;
        // Before boot with the default-command mode on, the set-ups collect in the default list.
        EXPECT_EQ(iav_h264_encode_setup(&s, 1), 0);
        const auto pre = preproc(320, 240);
        EXPECT_EQ(set_video_preproc(&pre), 0);
        const dsp_h264_encode_t enc[3] = {};
        EXPECT_EQ(iav_h264_encode(enc, 1), -1); // camera gate: not booted
        ASSERT_EQ(dsp_boot(0), 0);
        dsp_set_default_cmd_mode(0);
        EXPECT_EQ(iav_h264_encode(enc, 3), -1);
        EXPECT_FALSE(iav_gate_decode());
        EXPECT_EQ(set_video_trick_play(2), -1);
        const dsp_h264_decode_t dec{};
        EXPECT_EQ(iav_h264_decode(&dec), -1);
        printk("-- mark interval");
        EXPECT_EQ(start_interval_capture(3), -1);
        EXPECT_TRUE(logged("-- mark interval", "ERR: start_interval_capture API: dsp is not in interval capture mode"));
        printk("-- mark rate");
        auto bad = preproc(320, 240);
        bad.vin_frame_rate = 31;
        EXPECT_EQ(set_video_preproc(&bad), 0);
        EXPECT_TRUE(logged("-- mark rate", "ERR: wrong vin_frame_rate in set_video_preproc()"));
        EXPECT_EQ(iav_video_preproc_resend(), 0);
    });
}

// Trick play in decode mode: pause only while playing, resume and step only while paused.
TEST(iav_encode, trick_play_follows_the_playback_state)
{
    run_interface([] {
        ASSERT_EQ(dsp_boot(1), 0);
        ASSERT_TRUE(iav_gate_decode());
        const dsp_h264_decode_t dec{};
        ASSERT_EQ(iav_h264_decode(&dec), 0);
        EXPECT_EQ(set_video_trick_play(2), 0);
        printk("-- mark pause");
        EXPECT_EQ(set_video_trick_play(2), -1);
        EXPECT_TRUE(logged("-- mark pause", "ERR : PLAYBACK_PAUSE command unsuitable"));
        EXPECT_EQ(set_video_trick_play(4), 0);
        EXPECT_EQ(set_video_trick_play(3), 0);
        printk("-- mark resume");
        EXPECT_EQ(set_video_trick_play(3), -1);
        EXPECT_TRUE(logged("-- mark resume", "ERR : PLAYBACK_RESUME command unsuitable"));
        printk("-- mark mode");
        EXPECT_EQ(set_video_trick_play(9), -1);
        EXPECT_TRUE(logged("-- mark mode", "ERR : set_video_trick_play by wrong mode parameter"));
        // A decode set-up binds the chosen object: selector 0 binds the second source too.
        const int a = iavobj_create(0x4000, 1024), b = iavobj_create(0x4000, 0);
        const dsp_h264_decode_setup_t setup{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, uint32_t(a), uint32_t(b), 0};
        EXPECT_EQ(iav_h264_decode_setup(&setup), 0);
        EXPECT_EQ(iavobj_role_obj(IAVOBJ_VID_DEC), a);
        EXPECT_EQ(iavobj_role_obj(IAVOBJ_VID_DEC2), b);
        EXPECT_EQ(iav_dec_copy().h264_bits_fifo, iavobj_get_bits_start(b));
    });
}

} // namespace iav_encode_test
