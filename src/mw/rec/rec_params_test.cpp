// The encoder parameter records: every record's defaults, the setters' rules (GOP, bit rates and
// their packing, fades, audio types), the frame-rate codes, the VBR calibration rows, the JPEG
// quality tables, and a setter whose lock bit another task holds past the time-out.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <utility>

#include "sim/kernel/harness.h"
#include "sim/kernel/itron.h"
#include "src/comsvc/printk.h"
#include "src/mw/rec/rec_core.h"
#include "src/mw/rec/rec_params.h"
#include "tests/support/core_log_lines.h"

namespace {

// A task with the recorder's event flag made as the core makes it (all low 24 bits set).
void in_recorder(const std::function<void()>& body)
{
    // The lock setters wait on an event flag, which only a task may do, so the body runs inside
    // one and not on the bare test thread.
    sim::run_in_task([&] {
        // A set bit means a free lock, so starting from REC_FLG_INIT leaves every lock available.
        // TA_WMUL lets more than one task wait on the flag at once.
        const T_CFLG c{.flgatr = TA_WMUL, .iflgptn = REC_FLG_INIT};
        // acre_flg returns a positive ID or a negative error code. The assertion on it leaves the
        // lambda before the body runs, so no test goes on without a flag.
        const ER_ID id = acre_flg(&c);
        ASSERT_GT(id, 0);
        // The reset comes before the flag ID is stored; the other way round it would wipe the ID,
        // and every later lock call would use the wrong flag.
        mw_rec_core() = mw_rec_core_t{};
        mw_rec_core().flag = int16_t(id);
        // 50 differs from the 40 that the encode defaults write, so a test can tell a value taken
        // from the core from a default.
        mw_rec_core().res_rate_min = 50;
        body();
    });
}

// Reads the pattern with ref_flg, which neither waits nor clears, so looking at the locks does not
// change them. If the call failed, the zeroed record would give 0 and the lock checks would not
// pass.
FLGPTN flag_now()
{
    T_RFLG r{};
    ref_flg(ID(mw_rec_core().flag), &r);
    return r.flgptn;
}

// The whole line must be equal, not just a part of it, so a changed number in a message makes the
// check fail. Callers print the marker just before the call whose output they want to find.
bool logged(const std::string& marker, const std::string& line)
{
    const auto l = core_log_after(marker);
    return std::find(l.begin(), l.end(), line) != l.end();
}

// Both values are widened to 64 bits so that one table can hold fields of different sizes. Signed
// fields are cast to uint8_t in the table first, or a negative value would be sign-extended.
struct default_case {
    const char* field;
    uint64_t got;
    uint64_t want;
};

// Runs every defaults function on records that start with other values, then compares the results
// field by field from one table. A new default needs a row here to be covered.
TEST(rec_params, every_record_starts_at_its_defaults)
{
    in_recorder([] {
        h264_enc_setup_t s;
        // With 0xa5 in every byte, a field that the defaults function skips shows up even where
        // the expected value is 0. The next two records are filled the same way.
        std::memset(&s, 0xa5, sizeof s);
        h264_enc_param_t e;
        std::memset(&e, 0xa5, sizeof e);
        rec_audio_enc_cfg_t a;
        std::memset(&a, 0xa5, sizeof a);
        mctf_strength_t m{};
        // The frame counts start non-zero because the JPEG defaults must clear them, while the
        // control bytes must survive; the rows "fade in cleared" and "fade control kept" check the
        // two sides.
        video_fade_t fade{{1, 2}, 30, 40};
        jpeg_enc_cfg_t piv{}, second{}, mjpeg{};
        // 7 is neither of the expected results, 1 for the primary and 0 for the secondary, so both
        // words must really be written.
        uint32_t piv_on = 7, second_on = 7;
        dsp_mjpeg_capture_t cap{1, 2, 3, 4};
        dsp_video_preproc_t vpp{};
        // The defaults overwrite these three fields, but leave the encode width alone. The 1280
        // below is there to prove that the function does not clear the whole record.
        vpp.input_format = 1;
        vpp.sensor_id = 2;
        vpp.keep_states = 3;
        vpp.encode_w = 1280;
        ASSERT_EQ(rec_h264_setup_defaults(&s), 0);
        ASSERT_EQ(rec_h264_encode_defaults(&e), 0);
        ASSERT_EQ(rec_audio_config_defaults(&a), 0);
        ASSERT_EQ(rec_mctf_defaults(&m), 0);
        const rec_jpeg_defaults_req_t jr{&fade, &piv, &piv_on, &second, &second_on};
        ASSERT_EQ(rec_jpeg_config_defaults(&jr), 0);
        ASSERT_EQ(rec_still_jpeg_defaults(&cap, &mjpeg), 0);
        ASSERT_EQ(rec_vpp_defaults(&vpp), 0);
        const h264_rate_control_t rc = rec_unpack_rate_control(s.rate_control);
        // These reference tables come from the same function that the defaults are expected to
        // match, so the rows prove only which quality is used. The numbers themselves are pinned
        // in the JPEG quality test.
        uint8_t q85[128], q95[128];
        mw_jpeg_qtable_from_quality(q85, 85);
        mw_jpeg_qtable_from_quality(q95, 95);
        // The values are copied when the table is built, so it has to come after all the defaults
        // calls. The vbr_cntl word 0x30323232 unpacks to calibration 50, second byte 50, minimum
        // 50 percent and maximum 96/64, which is 1.5 times the average. The VUI word 0x000c is the
        // two overscan bits, without REC_VUI_ENABLE.
        const default_case cases[] = {
            {"mode", s.mode, 1},
            {"M", s.M, 4},
            {"N", s.N, 32},
            {"quality", s.quality, 100},
            {"average_bitrate", s.average_bitrate, 15000000},
            {"vbr_cntl", s.vbr_cntl, 0x30323232},
            {"vbr_setting", rc.vbr_setting, 1},
            {"allow_I_adv", rc.allow_I_adv, 0},
            {"cpb_buf_idc", rc.cpb_buf_idc, 1},
            {"en_panic_rc", rc.en_panic_rc, 0},
            {"cpb_cmp_idc", rc.cpb_cmp_idc, 0},
            {"fast_rc_idc", rc.fast_rc_idc, 0},
            {"target_storage_space", s.target_storage_space, 0},
            {"vin_frame_rate", s.vin_frame_rate, 3},
            {"vout_frame_rate", s.vout_frame_rate, 3},
            {"frame_sync", s.frame_sync, 0},
            {"initial_fade_in_gain", s.initial_fade_in_gain, 0},
            {"final_fade_out_gain", s.final_fade_out_gain, 0},
            {"audio_in_freq", s.audio_in_freq, 0},
            {"idr_interval", s.idr_interval, 4},
            {"cpb_user_size", s.cpb_user_size, 0},
            {"h264_obj", s.h264_obj, 0},
            {"start_encode_frame_no", e.start_encode_frame_no, 0xffffffff},
            {"encode_duration", e.encode_duration, 0xffffffff},
            {"is_flush", e.is_flush, 1},
            {"flags", e.sony_avc, 0},
            {"enable_slow_shutter", e.enable_slow_shutter, 0},
            {"res_rate_min", e.res_rate_min, 40},
            {"alpha", uint8_t(e.alpha), 0},
            {"beta", uint8_t(e.beta), 0},
            {"en_loop_filter", e.en_loop_filter, 2},
            {"max_upsampling_rate", e.max_upsampling_rate, 2},
            {"slow_shutter_upsampling_rate", e.slow_shutter_upsampling_rate, 1},
            {"frame_cropping_flag", e.frame_cropping_flag, 0},
            {"crop left", e.frame_crop_left_offset, 0},
            {"crop right", e.frame_crop_right_offset, 1440},
            {"crop top", e.frame_crop_top_offset, 0},
            {"crop bottom", e.frame_crop_bottom_offset, 1080},
            {"num_reorder_frames", e.num_reorder_frames, 1},
            {"log2_max_mv_length_horizontal", e.log2_max_mv_length_horizontal, 0},
            {"log2_max_mv_length_vertical", e.log2_max_mv_length_vertical, 0},
            {"au_type", e.au_type, 0},
            {"aspect_ratio_idc", e.aspect_ratio_idc, 1},
            {"vui flags", e.vui_flags, 0x000c},
            {"video_format", e.video_format, 5},
            {"colour_primaries", e.colour_primaries, 1},
            {"transfer_characteristics", e.transfer_characteristics, 1},
            {"matrix_coefficients", e.matrix_coefficients, 1},
            {"mjpeg height", e.height_mjpeg_h264_simultaneous, 0},
            {"mjpeg width", e.width_mjpeg_h264_simultaneous, 0},
            {"I_IDR_sp_rc_handle_mask", e.I_IDR_sp_rc_handle_mask, 12},
            {"IDR_QP_adj_str", e.IDR_QP_adj_str, 10},
            {"IDR_class_adj_limit", e.IDR_class_adj_limit, 3},
            {"I_QP_adj_str", e.I_QP_adj_str, 8},
            {"I_class_adj_limit", e.I_class_adj_limit, 3},
            {"firstGOPstartB", e.firstGOPstartB, 1},
            {"audio raw_mode", a.raw_mode, 0},
            {"audio type", a.encoder_type, 0x20},
            {"audio rate", a.sample_rate, 48000},
            {"audio input rate", a.in_sample_rate, 48000},
            {"audio output rate", a.out_sample_rate, 48000},
            {"audio channels byte", a.channels, 0},
            {"audio input channels", a.in_channels, 2},
            {"audio output channels", a.out_channels, 2},
            {"audio codec param", a.codec_param, 0},
            {"audio ac3 mode", a.ac3_mode, 2},
            {"audio bit rate", a.bitrate, 192000},
            {"audio ac3 byte", a.ac3_byte, 0},
            {"audio ac3 settings 0-3", uint64_t(a.ac3_settings[0] | a.ac3_settings[1] | a.ac3_settings[2] | a.ac3_settings[3]), 0},
            {"audio ac3 setting 4", a.ac3_settings[4], 1},
            {"audio fade in", a.fade_in_ms, 10},
            {"audio fade out", a.fade_out_ms, 10},
            {"audio tail", a.tail, 5},
            {"audio object", a.audio_obj, 0},
            {"fade in cleared", fade.fade_in_frames, 0},
            {"fade out cleared", fade.fade_out_frames, 0},
            {"fade control kept", fade.ctrl[0], 1},
            {"piv control", uint64_t(piv.unused0) << 16 | uint64_t(piv.unused1) << 8 | piv.chroma_format, 0x000001},
            {"piv enable", piv_on, 1},
            {"piv quality 85", uint64_t(std::equal(q85, q85 + 128, piv.quant_matrix)), 1},
            {"piv frame rate", piv.frame_rate, 30},
            {"piv object", piv.jpeg_obj, 0xffffffff},
            {"second control", uint64_t(second.unused0) << 16 | uint64_t(second.unused1) << 8 | second.chroma_format, 0},
            {"second enable", second_on, 0},
            {"second quality 85", uint64_t(std::equal(q85, q85 + 128, second.quant_matrix)), 1},
            {"second object", second.jpeg_obj, 0xffffffff},
            {"mjpeg control", mjpeg.chroma_format, 1},
            {"mjpeg quality 95", uint64_t(std::equal(q95, q95 + 128, mjpeg.quant_matrix)), 1},
            {"mjpeg frame rate", mjpeg.frame_rate, 30},
            {"mjpeg object", mjpeg.jpeg_obj, 0},
            {"mjpeg capture cleared", cap.start_encode_frame_no | cap.encode_duration, 0},
            {"vpp input_format", vpp.input_format, 0xff},
            {"vpp sensor_id", vpp.sensor_id, 0},
            {"vpp keep_states", vpp.keep_states, 0},
            {"vpp encode width kept", vpp.encode_w, 1280},
        };
        // EXPECT and not ASSERT, so one run names every field that is off.
        for (const default_case& c : cases)
            EXPECT_EQ(c.got, c.want) << c.field;
        const uint8_t mctf[18] = {0x40, 0x6e, 0xaa, 0xd2, 6, 6, 8, 8, 50, 50, 45, 40, 8, 0x20, 0x27, 0x2e, 0x36, 0};
        EXPECT_EQ(0, std::memcmp(m.v, mctf, 18));
        // Every lock taken was given back.
        EXPECT_EQ(flag_now() & REC_FLG_INIT, REC_FLG_INIT);
    });
}

// Accepted requests must round N and the IDR interval and rewrite the buffer settings; refused
// ones must return -1 and leave the record as it was.
TEST(rec_params, gop_requests_round_and_switch_the_buffer_settings)
{
    // For a refused request the expected fields repeat the start values set in the loop, which is
    // how the table says "unchanged".
    struct gop_case {
        const char* name;
        rec_gop_req_t req;
        int result;
        uint8_t M, N;
        uint32_t idr_interval;
        uint8_t quality;
        uint32_t cpb_user_size;
        uint8_t panic, cmp, fast;
    };
    // N goes down to a multiple of M, and the IDR interval is the distance divided by that N: for
    // M 3, N 16 and distance 40, N becomes 15 and the interval 40 / 15 = 2. Except where it is 0,
    // quality is the place of M in the list shifted left by 5, plus 4: M 4 is third, so 3 << 5 | 4
    // = 100, and M 3 has no place, so just 4.
    const gop_case cases[] = {
        {"M 3 is not in the list; N and IDR round down", {0, 3, 16, 40}, 0, 3, 15, 2, 4, 0, 0, 0, 0},
        {"type 1 has quality 0", {1, 2, 8, 32}, 0, 2, 8, 4, 0, 0, 0, 0, 0},
        {"M 4 is the list's third", {0, 4, 32, 128}, 0, 4, 32, 4, 3 << 5 | 4, 0, 0, 0, 0},
        {"M 16 is the list's fifth", {3, 16, 32, 64}, 0, 16, 32, 2, 5 << 5 | 4, 0, 0, 0, 0},
        {"type 2 with M 1 switches the CPB on", {2, 1, 15, 30}, 0, 1, 15, 2, 0, 15000000, 1, 1, 2},
        {"type 0 with M 1 keeps it off", {0, 1, 15, 30}, 0, 1, 15, 2, 1 << 5 | 4, 0, 0, 0, 0},
        {"an IDR distance below N gives 0", {0, 2, 10, 9}, 0, 2, 10, 0, 2 << 5 | 4, 0, 0, 0, 0},
        {"M 0 is refused", {0, 0, 15, 30}, -1, 9, 9, 9, 9, 9, 3, 3, 9},
        {"N below M is refused", {0, 4, 3, 30}, -1, 9, 9, 9, 9, 9, 3, 3, 9},
    };
    in_recorder([&] {
        for (const gop_case& c : cases) {
            SCOPED_TRACE(c.name);
            h264_enc_setup_t s{};
            // No accepted row expects a 9 in these fields, so a leftover 9 means that the setter
            // did not write the field.
            s.M = s.N = s.quality = 9;
            s.idr_interval = 9;
            s.cpb_user_size = 9;
            // The starting word has a non-zero value in every part, each within its bit width, so
            // the setter must clear the parts it owns and not merely OR new bits in.
            s.rate_control = rec_pack_rate_control({.vbr_setting = 2, .allow_I_adv = 1, .cpb_buf_idc = 5,
                                                    .en_panic_rc = 3, .cpb_cmp_idc = 3, .fast_rc_idc = 9});
            ASSERT_EQ(rec_set_gop(&c.req, &s), c.result);
            EXPECT_EQ(s.M, c.M);
            EXPECT_EQ(s.N, c.N);
            EXPECT_EQ(s.idr_interval, c.idr_interval);
            EXPECT_EQ(s.quality, c.quality);
            EXPECT_EQ(s.cpb_user_size, c.cpb_user_size);
            const h264_rate_control_t rc = rec_unpack_rate_control(s.rate_control);
            EXPECT_EQ(rc.en_panic_rc, c.panic);
            EXPECT_EQ(rc.cpb_cmp_idc, c.cmp);
            EXPECT_EQ(rc.fast_rc_idc, c.fast);
            // The other parts of the word stay.
            EXPECT_EQ(rc.vbr_setting, 2);
            EXPECT_EQ(rc.allow_I_adv, 1);
            // This part is the exception to the rule above: an accepted request of any listed type
            // replaces the 5 by 1, and a refused one leaves the 5.
            EXPECT_EQ(rc.cpb_buf_idc, c.result == 0 ? 1 : 5);
        }
    });
}

// One request feeds three records: the set-up record takes the rates as asked, the movie
// information takes the limits after adjustment, and the encode record takes the core's minimum.
TEST(rec_params, bit_rates_fill_the_records_and_keep_max_at_or_above_the_average)
{
    // The line is the log message expected for the case; null means that the log is not checked.
    struct brate_case {
        const char* name;
        rec_brate_req_t req;
        uint32_t avg, min, max;
        uint32_t cbp;
        const char* line;
    };
    // Mode 1 ignores the requested limits and sets both to the average, with no buffer rate. The
    // buffer rate is 9/8 of a bit rate, in thousands: mode 3 takes the maximum, 12000000 x 9 / 8 /
    // 1000 = 13500, and mode 2 the average, 8000000 x 9 / 8 / 1000 = 9000.
    const brate_case cases[] = {
        {"constant rate", {1, 0, 8000000, 12000000, 4000000}, 8000000, 8000000, 8000000, 0, nullptr},
        {"mode 3 keeps its limits", {3, 0, 8000000, 12000000, 4000000}, 8000000, 4000000, 12000000, 13500,
         "VBR min=4000000 avg=8000000 max=12000000"},
        {"mode 2 buffers by the average", {2, 0, 8000000, 12000000, 4000000}, 8000000, 4000000, 12000000, 9000,
         nullptr},
        {"a maximum below the average is raised", {3, 0, 8000000, 6000000, 9000000}, 8000000, 9000000, 8000000,
         6750, "max_brate 6000000 < average_bitrate 8000000. be set equal"},
        {"a minimum above the average is lowered", {3, 0, 8000000, 9000000, 8500000}, 8000000, 8000000, 9000000,
         10125, "min_brate 8500000 > average_bitrate 8000000. be set equal"},
    };
    in_recorder([&] {
        for (const brate_case& c : cases) {
            SCOPED_TRACE(c.name);
            h264_enc_setup_t s{};
            h264_enc_param_t e{};
            rec_movie_info_t info{};
            // Starts non-zero because the setter must clear it; a zeroed record would hide a
            // missing write.
            s.target_storage_space = 77;
            // The word does not match the requested limits on purpose. It must reach the set-up
            // record bit for bit, while the limits in the movie information come from the request.
            const uint32_t word = 0x12345678;
            const rec_video_brate_arg_t arg{&info, &e, &s, c.req, &word, -1};
            printk("-- mark brate");
            ASSERT_EQ(rec_set_video_bitrate(&arg), 0);
            EXPECT_EQ(rec_unpack_rate_control(s.rate_control).vbr_setting, c.req.mode);
            EXPECT_EQ(s.vbr_cntl, word);
            EXPECT_EQ(s.average_bitrate, c.req.average);
            EXPECT_EQ(s.target_storage_space, 0u);
            EXPECT_EQ(s.vbr_cbp_rate, c.cbp);
            // The encode record was zeroed, so this 50 can only have come from the core record
            // that in_recorder prepared.
            EXPECT_EQ(e.res_rate_min, 50);
            EXPECT_EQ(info.brate_mode, c.req.mode);
            EXPECT_EQ(info.avg_brate, c.avg);
            EXPECT_EQ(info.min_brate, c.min);
            EXPECT_EQ(info.max_brate, c.max);
            if (c.line) {
                EXPECT_TRUE(logged("-- mark brate", c.line));
            }
        }
    });
    // The application's packed word: maximum in 1/64 of the average, minimum in percent.
    EXPECT_EQ(rec_vbr_cntl_max(8000000, 0x30323232), 12000000u);
    // 0x32 in bits 16-22 is 50 percent, and half of 8000000 is 4000000. The bits above must be
    // masked off first, or the maximum would be counted in.
    EXPECT_EQ(rec_vbr_cntl_min(8000000, 0x30323232), 4000000u);
    // The reverse direction: 96 << 23 gives 0x30000000, and the three values of 50 fill the lower
    // bytes as 0x323232.
    EXPECT_EQ(rec_vbr_cntl_pack(50, 50, 50, 96), 0x30323232u);
    // 511 is the largest value that the nine-bit field holds, just under 8 times the average:
    // 63875000 here. Above an average of about 8.4 million the product no longer fits 32 bits,
    // which is why the helper multiplies in 64.
    EXPECT_EQ(rec_vbr_cntl_max(8000000, rec_vbr_cntl_pack(0, 0, 0, 0x1ff)), uint32_t(8000000ull * 511 / 64));
    // Both low bytes are all ones to show that they do not leak into the percentage.
    EXPECT_EQ(rec_vbr_cntl_min(8000000, rec_vbr_cntl_pack(0xff, 0xff, 100, 0)), 8000000u);
}

// Fade times arrive in milliseconds. The video record stores them as frames at the stream's output
// rate, and the audio record keeps the milliseconds.
TEST(rec_params, fades_count_frames_at_the_stream_rate)
{
    struct fade_case {
        uint16_t rate_code;
        uint16_t ms;
        uint16_t frames;
    };
    // Frame counts are cut, not rounded: code 3 is 59.94 frames a second, so 1000 ms gives 59, and
    // code 120 for 500 ms also gives 59.94, cut to 59. Code 25 is exact, so 2000 ms gives 50. A
    // time of 0 gives no frames.
    const fade_case cases[] = {{3, 1000, 59}, {1, 1000, 29}, {25, 2000, 50}, {1, 0, 0}, {120, 500, 59}};
    in_recorder([&] {
        for (const fade_case& c : cases) {
            SCOPED_TRACE(c.rate_code);
            h264_enc_setup_t s{};
            s.vout_frame_rate = c.rate_code;
            video_fade_t f{};
            rec_audio_enc_cfg_t a{};
            const rec_fade_req_t in{&s, &f, &a, 0x100, c.ms};
            ASSERT_EQ(rec_set_fade_in(&in), 0);
            // The fade-out gets twice the time and another gain, so swapping the in and out fields
            // would be noticed.
            const rec_fade_req_t out{&s, &f, &a, 0x80, uint16_t(c.ms * 2)};
            ASSERT_EQ(rec_set_fade_out(&out), 0);
            EXPECT_EQ(s.initial_fade_in_gain, 0x100);
            EXPECT_EQ(s.final_fade_out_gain, 0x80);
            EXPECT_EQ(f.fade_in_frames, c.frames);
            // Worked out from the doubled time and not as twice the fade-in count, since the cut
            // comes last: at code 1, 2000 ms is 59 frames, while twice 29 would be 58.
            EXPECT_EQ(f.fade_out_frames, uint16_t(double(c.ms * 2) / 1000.0 * rec_frame_rate_lut(c.rate_code)));
            EXPECT_EQ(a.fade_in_ms, c.ms);
            EXPECT_EQ(a.fade_out_ms, c.ms * 2);
        }
        // Each fade setter takes three locks, so a bit missing here means that one of them was not
        // given back.
        EXPECT_EQ(flag_now() & REC_FLG_INIT, REC_FLG_INIT);
    });
}

// Follows an audio type from the request into the recorder's record and on into the encoder's own,
// then does the same for the defaults, the framing letters, the AC-3 fields and raw PCM.
TEST(rec_params, audio_types_give_frame_samples_muxer_tags_and_their_copies)
{
    struct type_case {
        uint32_t type;
        uint16_t samples;
        uint32_t tag;
        uint8_t codec_param;
    };
    // The last two rows are types without a REC_AUDIO_ constant. Both fall back to 1024 samples,
    // but they differ in the tag: type 0 gets 1, and 0x30 gets 0xff.
    const type_case cases[] = {
        {0x20, 1024, 0xff, 'r'}, {0x21, 1024, 0xff, 'r'}, {0x22, 1024, 0xff, 'r'}, {0x50, 1536, 0x2000, 0},
        {0x60, 2041, 0x11, 0},   {0x70, 240, 1, 0},       {0, 1024, 1, 0},         {0x30, 1024, 0xff, 0},
    };
    in_recorder([&] {
        for (const type_case& c : cases) {
            SCOPED_TRACE(c.type);
            EXPECT_EQ(rec_audio_samples_per_frame(c.type), c.samples);
            EXPECT_EQ(rec_audio_mux_tag(c.type), c.tag);
            rec_audio_enc_cfg_t a{};
            // Every request carries 'r', yet only the three AAC types are expected to store it;
            // for the others the field has to be 0.
            const rec_audio_req_t r{c.type, 'r', 44100, 1};
            ASSERT_EQ(rec_set_audio(&r, &a), 0);
            EXPECT_EQ(a.encoder_type, c.type);
            EXPECT_EQ(a.codec_param, c.codec_param);
            // The single rate and channel count of the request fan out to the general, input and
            // output fields, which have to agree after this call.
            EXPECT_EQ(a.sample_rate, 44100u);
            EXPECT_EQ(a.in_sample_rate, 44100u);
            EXPECT_EQ(a.out_sample_rate, 44100u);
            EXPECT_EQ(a.channels, 1);
            EXPECT_EQ(a.in_channels, 1);
            EXPECT_EQ(a.out_channels, 1);
            // The encoder's own record: AAC as raw frames for the muxers' own configuration.
            const audio_enc_cfg_t enc = rec_audio_encoder_cfg(a);
            EXPECT_EQ(enc.codec_type, c.type);
            EXPECT_EQ(enc.sample_rate, 44100u);
            EXPECT_EQ(enc.in_channels, 1);
            EXPECT_EQ(enc.pcm_channels, 1);
            if (c.codec_param) {
                EXPECT_EQ(enc.enc_option, 'r');
            }
        }
        rec_audio_enc_cfg_t a{};
        ASSERT_EQ(rec_audio_config_defaults(&a), 0);
        const audio_enc_cfg_t aac = rec_audio_encoder_cfg(a);
        // The default codec_param is 0, so this shows that zero is passed to the encoder as raw
        // framing.
        EXPECT_EQ(aac.enc_option, 'r');
        // The framing the encoder writes: the sound menu's audio types 1 (ADTS) and 2 (ADIF) as
        // the encoder's letters, a letter as it is.
        for (const auto& [param, letter] : {std::pair<uint8_t, uint8_t>{1, 't'}, {2, 'a'}, {'t', 't'}, {'l', 'l'}}) {
            SCOPED_TRACE(int(param));
            // Works on a copy so that the shared record keeps its defaults for the AC-3 checks
            // below.
            rec_audio_enc_cfg_t framed = a;
            framed.codec_param = param;
            EXPECT_EQ(rec_audio_encoder_cfg(framed).enc_option, letter);
        }
        EXPECT_EQ(aac.ac3_bitrate, 0u) << "the AC-3 bytes are the AC-3 encoder's alone";
        // Only the type changes. The bit rate of 192000 was in the record all along, and it now
        // reaches the encoder because the type is AC-3.
        a.encoder_type = 0x50;
        const audio_enc_cfg_t ac3 = rec_audio_encoder_cfg(a);
        EXPECT_EQ(ac3.ac3_bitrate, 192000u);
        EXPECT_EQ(ac3.ac3_mode, 2);
        // The defaults put their 1 at ac3_settings[4], and it arrives at index 5 of the encoder's
        // array, so the two arrays do not line up index by index.
        EXPECT_EQ(ac3.ac3_settings[5], 1);
        EXPECT_EQ(ac3.fade_in, 10);
        const rec_audio_raw_req_t raw{32000, 7, 9};
        ASSERT_EQ(rec_set_audio_raw(&raw, &a), 0);
        EXPECT_EQ(a.raw_mode, 1);
        EXPECT_EQ(a.encoder_type, 0xf0);
        // The record holds a pointer to the descriptor words and not the words themselves, so it
        // is checked before the comparison reads through it.
        ASSERT_NE(a.raw_desc, nullptr);
        // The request's values land at fixed places: a (7) in word 3, the sample rate in word 4
        // and b (9) in word 6.
        const uint32_t want[7] = {4, 0xf0, 0xff, 7, 32000, 0x800, 9};
        EXPECT_TRUE(std::equal(want, want + 7, a.raw_desc));
    });
}

// The codes are looked up in two ways, as frames a second and as a time scale with a tick, and a
// code outside the table must still give a usable rate.
TEST(rec_params, frame_rate_codes_and_their_time_bases)
{
    struct rate_case {
        uint32_t code;
        double fps;
        uint32_t scale, tick, tick_interlaced;
    };
    // Scale divided by tick is the movie's rate: 180000 / 6006 is 29.97. For a plain code the tick
    // is the scale divided by the code and cut, so 127 gives 1417 out of 1417.3. The two lookups
    // are pinned separately: code 120 gives 119.88 frames a second, but its time base gives 360000
    // / 3000 = 120.
    const rate_case cases[] = {
        {0, 30000.0 / 1001, 180000, 6006, 6006},   {1, 30000.0 / 1001, 180000, 6006, 6006},
        {2, 60000.0 / 1001, 180000, 3003, 3003},   {3, 60000.0 / 1001, 180000, 3003, 3003},
        {120, 120000.0 / 1001, 360000, 3000, 3000}, {180, 180000.0 / 1001, 180000, 1000, 1000},
        {240, 240000.0 / 1001, 180000, 750, 750},   {300, 300000.0 / 1001, 180000, 600, 600},
        // PAL interlaced (720 x 576 i 25): a field pair a sample, 25 of them a second.
        {25, 25, 180000, 7200, 7200},                {50, 50, 180000, 3600, 3600},
        {127, 127, 180000, 1417, 1417},
    };
    in_recorder([&] {
        for (const rate_case& c : cases) {
            SCOPED_TRACE(c.code);
            EXPECT_DOUBLE_EQ(rec_frame_rate_lut(c.code), c.fps);
            const rec_time_base_t p = rec_time_base(c.code, 1);
            EXPECT_EQ(p.time_scale, c.scale);
            EXPECT_EQ(p.tick, c.tick);
            // In all these rows mode 2 gives the same tick as mode 1; the separate column keeps
            // that equality under test.
            EXPECT_EQ(rec_time_base(c.code, 2).tick, c.tick_interlaced);
        }
        printk("-- mark rate");
        // An unsupported code is not an error to the caller: it is logged and treated as 59.94
        // frames a second.
        EXPECT_DOUBLE_EQ(rec_frame_rate_lut(130), 60000.0 / 1001);
        EXPECT_TRUE(logged("-- mark rate", "rec_frame_rate_lut: Unsupported frame rate"));
        h264_enc_setup_t s{};
        s.vout_frame_rate = 130;
        // The set-up record goes through the same lookup by its output rate code, so it gets the
        // same fallback.
        EXPECT_DOUBLE_EQ(rec_get_frame_rate(&s), 60000.0 / 1001);
    });
}

// A row has to fit the size, the rate code and the GOP shape together; the result is a whole
// number worked out from that row's coefficients.
TEST(rec_params, vbr_calibration_takes_the_first_fitting_row)
{
    struct calib_case {
        const char* name;
        rec_vbr_calib_req_t req;
        uint32_t want;
    };
    // (a x P + b x rate) x c x 1e-8, P the pixels a second.
    const calib_case cases[] = {
        {"1080 at 29.97, M 1 N 8 (third row)", {1920, 1088, 1, 8000000, 1, 8, 4}, 222},
        {"848x480 at 59.94 (second row, c 1.2)", {848, 480, 3, 6000000, 3, 15, 4}, 46},
        {"720x576 at 25", {720, 576, 25, 4000000, 3, 15, 4}, 43},
        {"320x240 at 119.88", {320, 240, 120, 2000000, 7, 49, 4}, 8},
        {"1280x720 at 50, b below zero", {1280, 720, 50, 10000000, 3, 15, 4}, 88},
    };
    in_recorder([&] {
        // The count is stored beside the rows and not derived from them, so it must be changed
        // together with the table.
        EXPECT_EQ(rec_vbr_calib_table.count, 24u);
        for (const calib_case& c : cases) {
            SCOPED_TRACE(c.name);
            EXPECT_EQ(rec_calc_vbr_calibration(&c.req), c.want);
        }
        // The size and rate exist in the table, as the first case shows, but not with M 1 and N
        // 15, so the search must fail on the GOP alone.
        const rec_vbr_calib_req_t none{1920, 1088, 1, 8000000, 1, 15, 4};
        printk("-- mark calib");
        // Without a fitting row the function still returns a value. The test pins only that it is
        // below 255, not what it is.
        EXPECT_LT(rec_calc_vbr_calibration(&none), 255u);
        EXPECT_TRUE(logged("-- mark calib", "!!!@@@rec_calc_vbr_calibration: Cannot find fitting data; width: 1920, "
                                            "height: 1088, frate: 0x1, GOP(M,N,Idr_interval) 1 15 4"));
    });
}

// Goes through both ends of the quality range and the points where the scaling is easy to check by
// hand.
TEST(rec_params, jpeg_quality_scales_the_annex_k_tables)
{
    in_recorder([] {
        uint8_t t[128];
        // The coarsest end: every scaled entry passes the top of a byte and has to stop at 255
        // instead of wrapping.
        mw_jpeg_qtable_from_quality(t, 0);
        EXPECT_TRUE(std::all_of(t, t + 128, [](uint8_t v) { return v == 255; }));
        // The finest end: scaling brings the entries down to nothing, and they must be held at 1,
        // because a quantiser step of 0 would be a division by zero.
        mw_jpeg_qtable_from_quality(t, 100);
        EXPECT_TRUE(std::all_of(t, t + 128, [](uint8_t v) { return v == 1; }));
        // At quality 50 the scale is 100 percent, so the Annex K numbers come out unchanged and
        // can be compared directly.
        mw_jpeg_qtable_from_quality(t, 50);
        // Zig-zag order: the luminance table's first row and column interleaved, then chrominance.
        const uint8_t luma_head[6] = {16, 11, 12, 14, 12, 10};
        const uint8_t chroma_head[6] = {17, 18, 18, 24, 21, 24};
        EXPECT_TRUE(std::equal(luma_head, luma_head + 6, t));
        EXPECT_TRUE(std::equal(chroma_head, chroma_head + 6, t + 64));
        // Zig-zag order ends at the bottom right corner of the block, so the last entry of each
        // half is the 99 found there.
        EXPECT_EQ(t[63], 99);
        EXPECT_EQ(t[127], 99);
        mw_jpeg_qtable_from_quality(t, 75);
        EXPECT_EQ(t[0], 8);  // (50 x 16 + 50) / 100
        EXPECT_EQ(t[1], 6);  // (50 x 11 + 50) / 100
        mw_jpeg_qtable_from_quality(t, 10);
        // (500 x 16 + 50) / 100 = 80, still within a byte. The corner entry of 99 would become
        // 495, so the next check expects it to be held at 255.
        EXPECT_EQ(t[0], 80); // scale 500
        EXPECT_EQ(t[63], 255);
    });
}

// Another task holds a lock bit past the time-out: the setter says so, refuses, leaves its record
// as it was and gives back the bits it did take.
TEST(rec_params, a_lock_held_past_the_time_out_leaves_the_record_alone)
{
    // The operation gets all four records whichever it uses, so one loop can check that none of
    // them changed.
    struct held_case {
        const char* name;
        FLGPTN held;
        std::function<int(h264_enc_setup_t&, h264_enc_param_t&, rec_audio_enc_cfg_t&, video_fade_t&)> op;
    };
    // The requests are valid ones, so the -1 can only come from the lock. Where a setter takes
    // several locks, a later one is held, so that earlier ones have already been taken and must be
    // given back.
    const held_case cases[] = {
        {"GOP", REC_FLG_H264_SETUP,
         [](h264_enc_setup_t& s, h264_enc_param_t&, rec_audio_enc_cfg_t&, video_fade_t&) {
             const rec_gop_req_t g{0, 1, 15, 30};
             return rec_set_gop(&g, &s);
         }},
        {"bit rate, second lock", REC_FLG_ENC_PARAM,
         [](h264_enc_setup_t& s, h264_enc_param_t& e, rec_audio_enc_cfg_t&, video_fade_t&) {
             static rec_movie_info_t info{};
             static const uint32_t word = 1;
             const rec_video_brate_arg_t arg{&info, &e, &s, {3, 0, 1000000, 2000000, 500000}, &word, -1};
             return rec_set_video_bitrate(&arg);
         }},
        {"deblocking", REC_FLG_ENC_PARAM,
         [](h264_enc_setup_t&, h264_enc_param_t& e, rec_audio_enc_cfg_t&, video_fade_t&) {
             const rec_deblock_req_t d{0, -3, 3};
             return rec_set_deblocking(&d, &e);
         }},
        {"audio", REC_FLG_AUDIO_CFG,
         [](h264_enc_setup_t&, h264_enc_param_t&, rec_audio_enc_cfg_t& a, video_fade_t&) {
             const rec_audio_req_t r{0x50, 0, 32000, 1};
             return rec_set_audio(&r, &a);
         }},
        {"fade in, last of three locks", REC_FLG_AUDIO_CFG,
         [](h264_enc_setup_t& s, h264_enc_param_t&, rec_audio_enc_cfg_t& a, video_fade_t& f) {
             const rec_fade_req_t r{&s, &f, &a, 7, 500};
             return rec_set_fade_in(&r);
         }},
        {"encode defaults", REC_FLG_ENC_PARAM,
         [](h264_enc_setup_t&, h264_enc_param_t& e, rec_audio_enc_cfg_t&, video_fade_t&) {
             return rec_h264_encode_defaults(&e);
         }},
    };
    in_recorder([&] {
        for (const held_case& c : cases) {
            SCOPED_TRACE(c.name);
            h264_enc_setup_t s;
            // A fill that no request here would write, so any store into a record shows up in the
            // comparison at the end.
            std::memset(&s, 0x5a, sizeof s);
            h264_enc_param_t e;
            std::memset(&e, 0x5a, sizeof e);
            rec_audio_enc_cfg_t a;
            std::memset(&a, 0x5a, sizeof a);
            video_fade_t f{{1, 1}, 0x5a5a, 0x5a5a};
            const h264_enc_setup_t s0 = s;
            const h264_enc_param_t e0 = e;
            const rec_audio_enc_cfg_t a0 = a;
            // The fill would leave a meaningless rate code for the fade case, so a valid one is
            // put in. The snapshot used for comparison is therefore taken after this line.
            s.vout_frame_rate = 1;
            const h264_enc_setup_t s1 = s;
            // The bit stays taken by someone else.
            recorder_clear_flags(c.held);
            printk("-- mark held");
            SYSTIM t0{}, t1{};
            get_tim(&t0);
            EXPECT_EQ(c.op(s, e, a, f), -1);
            get_tim(&t1);
            // Checks that the setter really waited out the time-out instead of giving up at once
            // when it found the bit missing.
            EXPECT_GE(systim_to_ms(t1) - systim_to_ms(t0), REC_LOCK_TIMEOUT_MS);
            char line[64];
            // The message must name the held bit alone, so a setter with several locks has to wait
            // for them one by one and not as a combined mask.
            std::snprintf(line, sizeof line, "recorder_wait_flags: timeout waiting %x", unsigned(c.held));
            EXPECT_TRUE(logged("-- mark held", line));
            EXPECT_EQ(0, std::memcmp(&s, &s1, sizeof s));
            EXPECT_EQ(0, std::memcmp(&e, &e0, sizeof e));
            EXPECT_EQ(0, std::memcmp(&a, &a0, sizeof a));
            EXPECT_EQ(f.fade_in_frames, 0x5a5a);
            (void)s0;
            // Only the held bit is missing: what the setter took on the way is back.
            EXPECT_EQ(flag_now() & REC_FLG_INIT, REC_FLG_INIT & ~c.held);
            // All the cases share one flag, so the bit goes back here; otherwise the next case
            // would start with two locks missing.
            recorder_set_flags(c.held);
        }
    });
}

} // namespace
