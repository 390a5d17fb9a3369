// The PC-camera kind as the start-up registers it: one instance, its defaults, the command table
// on its parameter blocks, and the state requests the build can answer.
#include "src/mw/rec/rec_pccam.h"

#include <gtest/gtest.h>

#include <cstring>

#include "src/mw/rec/rec_av.h"
#include "src/mw/rec/rec_mjpeg.h"

#include "sim/kernel/harness.h"
#include "src/comsvc/comsvc.h"
#include "src/mw/mw_api_ids.h"
#include "src/mw/mw_api_rec.h"
#include "src/mw/mw_register.h"
#include "src/mw/mw_test_util.h"

namespace rec_pccam_test {

mw_pccam_inst_t& started()
{
    comsvc_init();
    mw_register_all();
    return mw_pccam_instances()[0];
}

int cmd(mw_cmd_t code, mw_arg_t param)
{
    return mw_recorder_cmd(code, mw_arg_t(mw_impl_ids().pccam_recorder), param);
}

// Straight to the kind's command table: the recorder core hands some codes to every pipeline or
// reads their records itself first.
int kind(mw_cmd_t code, mw_arg_t param) { return mw_pccam_func(code, 0, param); }

TEST(rec_pccam, one_instance_with_its_defaults)
{
    sim::run_in_task([] {
        const mw_pccam_inst_t& p = started();
        EXPECT_EQ(p.in_use, 1);
        EXPECT_EQ(p.pipe, mw_impl_ids().pccam_recorder);
        EXPECT_EQ(mw_rec_pccam_ops.create(7), -1);
        EXPECT_TRUE(mw_printed("TAVO pccam_recorder has too many instances", 3));
        EXPECT_EQ(mw_pccam_recorder_init(), -1);
        EXPECT_TRUE(mw_printed("mw_pccam_recorder_init: Already initialized", 3));
        EXPECT_EQ(p.state, REC_PCCAM_IDLE);
        EXPECT_EQ(p.vui_enable, 1);
        EXPECT_EQ(p.encoding, 0);
        EXPECT_EQ(p.frame_rate, 30u);
        EXPECT_EQ(p.mjpeg_mode, 1u);
        EXPECT_EQ(p.mjpeg_stream, 0u);
        EXPECT_EQ(p.h_align, 1);
        EXPECT_EQ(p.v_align, 1);
        EXPECT_EQ(p.audio_cfg->sample_rate, 48000u);
        EXPECT_EQ(cmd(REC_GET_STATE, 0), REC_PCCAM_IDLE);
    });
}

// The two bit-rate forms: the packed word as given, or built from the three rates with the
// calibration bytes 50 and 50; nothing changes while the encoder runs.
TEST(rec_pccam, bit_rates_packed_or_built_and_left_alone_while_encoding)
{
    struct brate_packed_t {
        uint8_t mode;
        uint32_t average, vbr_cntl;
    };
    struct brate_direct_t {
        uint8_t mode, spare[3];
        uint32_t average, maximum, minimum;
    };
    sim::run_in_task([] {
        mw_pccam_inst_t& p = started();
        const brate_direct_t direct{3, {}, 4000000, 6000000, 2000000};
        EXPECT_EQ(cmd(0xba00200du, reinterpret_cast<mw_arg_t>(&direct)), 0);
        EXPECT_EQ(p.setup->vbr_cntl, 0x30323232u) << "minimum 50 %, maximum 96/64";
        EXPECT_EQ(p.vbr_range, 1);
        EXPECT_EQ(p.movie->max_brate, 6000000u);
        EXPECT_EQ(p.movie->min_brate, 2000000u);
        const brate_packed_t packed{3, 2000000, 0x40190000u}; // minimum 25 %, maximum 128/64
        EXPECT_EQ(cmd(0xba00200cu, reinterpret_cast<mw_arg_t>(&packed)), 0);
        EXPECT_EQ(p.setup->vbr_cntl, 0x40190000u);
        EXPECT_EQ(p.vbr_range, 0);
        EXPECT_EQ(p.movie->max_brate, 4000000u);
        EXPECT_EQ(p.movie->min_brate, 500000u);
        p.encoding = 1;
        EXPECT_EQ(cmd(0xba00200du, reinterpret_cast<mw_arg_t>(&direct)), 0);
        EXPECT_EQ(cmd(0xba00200cu, reinterpret_cast<mw_arg_t>(&direct)), 0);
        EXPECT_EQ(p.setup->vbr_cntl, 0x40190000u);
        EXPECT_EQ(p.vbr_range, 0);
        p.encoding = 0;
    });
}

TEST(rec_pccam, settings_reach_their_records)
{
    struct align_case {
        uint32_t bits;
        uint8_t h, v;
    };
    const align_case aligns[] = {{0x00, 1, 1}, {0x01, 2, 1}, {0x02, 0, 1}, {0x10, 1, 2}, {0x20, 1, 0}, {0x33, 1, 1}};
    sim::run_in_task([&] {
        mw_pccam_inst_t& p = started();
        for (const align_case& c : aligns) {
            EXPECT_EQ(cmd(0xba002085u, c.bits), 0);
            EXPECT_EQ(p.h_align, c.h) << c.bits;
            EXPECT_EQ(p.v_align, c.v) << c.bits;
        }
        for (mw_cmd_t i = 0; i < REC_PCCAM_MONITORS; ++i)
            EXPECT_EQ(cmd(0xba002070u + i, 20 + i), 0);
        for (uint32_t i = 0; i < REC_PCCAM_MONITORS; ++i)
            EXPECT_EQ(p.monitor[i], 20 + i);
        EXPECT_EQ(mw_pccam_func(0xba002076u, 0, 0), 20) << "the kind's own answer";
        EXPECT_EQ(cmd(0xba002001u, 2), 0);
        EXPECT_EQ(p.video_only, 2);
        const char16_t avi[] = u"AVI";
        const vmp_rec_file_t mjpeg{3, 0x77, 0, avi}, movie{1, 0x55, 0, u"MP4"}, other{2, 0x99, 0, u"MOV"};
        for (const vmp_rec_file_t* f : {&mjpeg, &movie, &other})
            EXPECT_EQ(cmd(0xba002015u, reinterpret_cast<mw_arg_t>(f)), 0);
        EXPECT_EQ(p.mjpeg_format_id, 0x77u);
        EXPECT_EQ(p.mjpeg_ext[0], u'A');
        EXPECT_EQ(p.mjpeg_ext[2], u'I');
        EXPECT_EQ(p.movie->format_id, 0x55u);
        EXPECT_EQ(p.movie->ext[1], u'P');
        const vmp_rec_stream_t mjpeg_stream{3, 9, 0, 0}, file_stream{1, 4, 0, 0};
        EXPECT_EQ(cmd(0xba002020u, reinterpret_cast<mw_arg_t>(&mjpeg_stream)), 0);
        EXPECT_EQ(cmd(0xba002020u, reinterpret_cast<mw_arg_t>(&file_stream)), 0);
        EXPECT_EQ(p.mjpeg_stream, 9u);
        EXPECT_EQ(p.movie->stream_impl, 4u);
        EXPECT_EQ(cmd(0xba00202du, 1), 0);
        EXPECT_EQ(p.preproc->preview_format & 0x80, 0x80);
        EXPECT_EQ(cmd(0xba00202du, 0), 0);
        EXPECT_EQ(p.preproc->preview_format & 0x80, 0);
        EXPECT_EQ(cmd(0xba002039u, 1), 0);
        EXPECT_EQ(p.audio_cfg->audio_input, 1);
        EXPECT_EQ(cmd(0xba002013u, 3), 0);
        EXPECT_EQ(p.preproc->image_stabilize_strength, 3);
        EXPECT_EQ(cmd(0xba0020ffu, 0), 0) << "an unknown code does nothing";
    });
}

// A change the pipeline cannot make is refused and the state stays: one streaming state to the
// other or to itself, an unknown target; the transition still ends (the next one may start) and tells
// the requester when asked. A lost sensor signal is only noted.
TEST(rec_pccam, a_state_request_it_cannot_make_is_refused_and_the_state_stays)
{
    constexpr uint32_t STATE_REQUEST = 0x40010001u, SIGNAL_DONE = 0x10000u;
    struct refused_case {
        uint8_t from;
        uint32_t target;
    };
    const refused_case cases[] = {{REC_PCCAM_MJPEG, 5}, {REC_PCCAM_H264, 6}, {REC_PCCAM_IDLE, 3},
                                  {REC_PCCAM_MJPEG, 6}, {REC_PCCAM_H264, 5}};
    sim::run_in_task([&] {
        mw_pccam_inst_t& p = started();
        for (const refused_case& c : cases) {
            SCOPED_TRACE(testing::Message() << int(c.from) << " to " << c.target);
            p.state = c.from;
            EXPECT_EQ(mw_pccam_pipe_func(STATE_REQUEST, c.target | SIGNAL_DONE, 0), -1);
            EXPECT_EQ(p.state, c.from);
            EXPECT_EQ(mw_pccam_wait_flag(0, REC_INST_DONE | REC_INST_FREE), 0);
            mw_pccam_set_flag(0, REC_INST_FREE);
        }
        p.state = REC_PCCAM_IDLE;
        EXPECT_EQ(mw_pccam_pipe_func(STATE_REQUEST, 0, 0), 0);
        EXPECT_EQ(mw_pccam_pipe_func(0x12345678u, 0, 0), -1);
        // A lost sensor signal is noted and changes nothing.
        for (uint32_t lost : {0xba00008au, 0x50000041u}) {
            EXPECT_EQ(mw_pccam_pipe_func(lost, 0, 0), 0) << std::hex << lost;
            EXPECT_TRUE(mw_printed("mw_pccam_pipe_func: sensor signal lost", 3));
            EXPECT_EQ(p.state, REC_PCCAM_IDLE);
        }
    });
}

// The capture beside H.264: its enable word and size set at any time, its start and stop only
// while a stream runs; the stop of a stream that never started (no room) signals its end at once.
TEST(rec_pccam, capture_beside_h264_and_the_stop_of_a_stream_that_never_started)
{
    struct piv_size_t {
        uint32_t enable;
        uint16_t width, height;
    };
    sim::run_in_task([] {
        mw_pccam_inst_t& p = started();
        const piv_size_t c{1, 640, 360};
        EXPECT_EQ(cmd(0xba002050u, reinterpret_cast<mw_arg_t>(&c)), 0);
        EXPECT_EQ(*p.piv_enable, 1u);
        EXPECT_EQ(p.enc->width_mjpeg_h264_simultaneous, 640);
        EXPECT_EQ(p.enc->height_mjpeg_h264_simultaneous, 360);
        // Idle: nothing to capture beside, the enable word stays.
        EXPECT_EQ(cmd(0xba002051u, 0), 0);
        EXPECT_EQ(cmd(0xba002052u, 0), 0);
        EXPECT_EQ(*p.piv_enable, 1u);
        uint8_t q95[128], q50[128];
        mw_jpeg_qtable_from_quality(q95, 95);
        mw_jpeg_qtable_from_quality(q50, 50);
        EXPECT_EQ(cmd(0xba00205au, 95), 0);
        EXPECT_EQ(std::memcmp(p.piv_jpeg->quant_matrix, q95, sizeof q95), 0);
        EXPECT_EQ(cmd(0xba002037u, 50), 0);
        EXPECT_EQ(std::memcmp(p.mjpeg_cfg->quant_matrix, q50, sizeof q50), 0);
        EXPECT_EQ(std::memcmp(p.piv_jpeg->quant_matrix, q95, sizeof q95), 0) << "the other table stays";
        mw_rec_core().space_ok = 0;
        mw_pccam_clear_flag(0, PCCAM_INST_STREAM_CLOSED);
        EXPECT_EQ(rec_stop_pccam_encoders(PCCAM_MJPEG_AV, 0, 0), 0);
        EXPECT_EQ(mw_pccam_wait_flag(0, PCCAM_INST_STREAM_CLOSED), 0);
    });
}

// The MJPEG buffers out of the largest heap block: at most 60 s of stream, the object at most
// 32 MB and in 8 KB steps, descriptors rounded up, the run-out mark never below the start.
TEST(rec_pccam, mjpeg_buffers_sized_from_the_heap)
{
    struct size_case {
        const char* name;
        uint64_t heap;
        uint32_t rate;
        uint64_t pixels;
        uint32_t a, f, required_kb;
        rec_mjpeg_sizes_t want;
    };
    // 30 x 640 x 480 with 48 sound frames of 1536 bytes a second: 4682736 bytes a second.
    const size_case cases[] = {
        {"vga_20MB", 20u << 20, 30, 640 * 480, 48, 1536, 18000,
         {44, 0x1356000, 0x1356000 - 18000 * 1024, 8192, 4 * 48 * 1536, 4 * 48 * 16, 48 * 3}},
        {"vga_40MB_capped", 40u << 20, 30, 640 * 480, 48, 1536, 18000,
         {89, 0x1ffe000, 0x1ffe000 - 18000 * 1024, 8192, 8 * 48 * 1536, 8 * 48 * 16, 48 * 7}},
        {"capped_at_60s", 4000ull << 20, 1, 16, 24, 100, 0,
         {600, 0, 0, 8192, 60 * 24 * 100, 60 * 24 * 16, 24 * 59}},
        {"capped_at_32MB", 4000ull << 20, 30, 1920 * 1080, 48, 1536, 0,
         {600, 0x1ffe000, 0x1ffe000, 32768, 60 * 48 * 1536, 60 * 48 * 16, 48 * 59}},
        {"required_above_the_object", 4u << 20, 30, 640 * 480, 48, 1536, 18000,
         {8, 0x384000, 0, 8192, 0, 0, 0}},
        {"no_heap", 0, 30, 640 * 480, 48, 1536, 0, {0, 0, 0, 0, 0, 0, 0}},
    };
    for (const size_case& c : cases) {
        SCOPED_TRACE(c.name);
        const rec_mjpeg_sizes_t s = rec_mjpeg_sizes(c.heap, c.rate, c.pixels, c.a, c.f, c.required_kb);
        EXPECT_EQ(s.tenths, c.want.tenths);
        EXPECT_EQ(s.bits, c.want.bits);
        EXPECT_EQ(s.runout, c.want.runout);
        EXPECT_EQ(s.desc, c.want.desc);
        EXPECT_EQ(s.audio_bits, c.want.audio_bits);
        EXPECT_EQ(s.audio_desc, c.want.audio_desc);
        EXPECT_EQ(s.audio_runout, c.want.audio_runout);
    }
}

// The room check before a stream: a file stream needs frames x width x height bytes (30 frames
// at 640 x 480: 18000 KB) and has none without a card; any other stream always has room.
TEST(rec_pccam, the_room_check_asks_a_second_of_pictures_of_a_file_stream_only)
{
    struct room_case {
        const char* name;
        int32_t mw_impl_ids_t::*stream;
        uint32_t space_ok;
    };
    const room_case cases[] = {
        {"file_stream_without_card", &mw_impl_ids_t::aio_stream_id, 0},
        {"memory_stream", &mw_impl_ids_t::mem_stream_id, 1},
    };
    sim::run_in_task([&] {
        mw_pccam_inst_t& p = started();
        p.preproc->encode_w = 640;
        p.preproc->encode_h = 480;
        for (const room_case& c : cases) {
            SCOPED_TRACE(c.name);
            mw_rec_core().required_kb = 0;
            EXPECT_EQ(rec_pccam_check_space(uint32_t(mw_impl_ids().*c.stream), p.preproc, 30), int(c.space_ok));
            EXPECT_EQ(mw_rec_core().space_ok, c.space_ok);
            if (!c.space_ok) {
                EXPECT_EQ(mw_rec_core().required_kb, 18000u);
                EXPECT_TRUE(mw_printed("RECORDER: Storage freespace = 0KB, min required space = 18000KB", 5));
            }
        }
    });
}

// The encoder commands the PC camera shares with the movie kind, on its own records: the
// Sony-style AVC word (with the alignment bits of the same value), the slow shutter, the video
// output switch only while encoding.
TEST(rec_pccam, encoder_words_slow_shutter_and_the_output_switch)
{
    sim::run_in_task([] {
        mw_pccam_inst_t& p = started();
        p.enc->vui_flags = REC_VUI_OVERSCAN_INFO | 0x4;
        EXPECT_EQ(cmd(0xba00207cu, 0x13), 0);
        EXPECT_EQ(p.enc->sony_avc, 0x13);
        EXPECT_EQ(p.enc->vui_flags & 0xef02, 0xef02);
        EXPECT_EQ(p.enc->vui_flags & REC_VUI_OVERSCAN_INFO, 0) << "overscan information cleared";
        EXPECT_EQ(p.enc->log2_max_mv_length_horizontal, 16);
        EXPECT_EQ(p.enc->log2_max_mv_length_vertical, 16);
        EXPECT_EQ(p.enc->au_type, 1);
        EXPECT_EQ(p.h_align, 1) << "bits 0 and 1 both set";
        EXPECT_EQ(p.v_align, 2) << "bit 4 set";
        const uint8_t slow[2] = {1, 2};
        EXPECT_EQ(kind(0xba00202eu, reinterpret_cast<mw_arg_t>(slow)), 0);
        EXPECT_EQ(p.enc->enable_slow_shutter, 1);
        EXPECT_EQ(p.enc->slow_shutter_upsampling_rate, 2);
        EXPECT_EQ(kind(0xba00202eu, 0), -1) << "no record";
        EXPECT_EQ(kind(0xba00206eu, 0), 0) << "not encoding: nothing to switch";
    });
}

// A new input format and the input's video mode on the kind's records: the size request's size
// (the VIN configuration stored with it), the mode table's size, and the stream's tick by the
// output rate; idle, so nothing reaches the DSP.
TEST(rec_pccam, input_format_and_video_mode_on_the_kind_records)
{
    sim::run_in_task([] {
        mw_pccam_inst_t& p = started();
        mw_rec_core_t& core = mw_rec_core();
        core.input_source = REC_INPUT_SENSOR;
        core.vin_mode = 0x50; // no table size: the request's stands
        const rec_size_req_t vga{0, 0, REC_ASPECT_4_3, 0, 640, 480, 1, 0, 30};
        EXPECT_EQ(kind(0xba002077u, reinterpret_cast<mw_arg_t>(&vga)), 0);
        EXPECT_EQ(p.preproc->encode_w, 640);
        EXPECT_EQ(p.preproc->encode_h, 480);
        EXPECT_EQ(p.setup->vout_frame_rate, 30);
        EXPECT_EQ(p.movie->time_scale, 180000u);
        EXPECT_EQ(p.movie->tick, 6000u);
        ASSERT_NE(core.temp_vin_config, nullptr);
        EXPECT_EQ(core.temp_vin_config->width, 640u);
        EXPECT_EQ(kind(0xba002077u, 0), -1) << "no record";

        core.vin_mode = 3; // 1280 x 720 by the mode table
        const uint8_t mode[2] = {3, 0};
        EXPECT_EQ(kind(0xba00200bu, reinterpret_cast<mw_arg_t>(mode)), 0);
        EXPECT_EQ(p.preproc->encode_w, 1280);
        EXPECT_EQ(p.preproc->encode_h, 720);
        EXPECT_EQ(p.movie->tick, rec_av_movie_tick(p.setup->vout_frame_rate));
        EXPECT_EQ(kind(0xba00205bu, 0), 0) << "the preview refitted, idle: not issued";
    });
}

// The first H.264 start's size from the VIN configuration's flags byte: the rate code without
// bit 7, progressive below code 10 by bit 0, interlaced above by bit 7; the size the
// configuration names survives the video mode, and a start with a size set keeps it.
TEST(rec_pccam, the_first_h264_start_takes_the_vin_configuration)
{
    struct vin_case {
        uint8_t flags;
        uint16_t want_rate;
        uint8_t want_mode;
    };
    const vin_case cases[] = {{0x01, 1, 1}, {0x00, 0, 2}, {0x1e, 30, 1}, {0x9e, 30, 2}, {0x81, 1, 1}};
    for (const vin_case& c : cases) {
        const rec_size_req_t r = rec_pccam_size_from_vin(rec_temp_vin_t{0, 1280, 720, REC_ASPECT_16_9, c.flags});
        EXPECT_EQ(r.out_rate, c.want_rate) << int(c.flags);
        EXPECT_EQ(r.mode, c.want_mode) << int(c.flags);
        EXPECT_EQ(r.width, 1280);
        EXPECT_EQ(r.aspect, REC_ASPECT_16_9);
    }
    sim::run_in_task([] {
        mw_pccam_inst_t& p = started();
        mw_rec_core_t& core = mw_rec_core();
        core.input_source = REC_INPUT_SENSOR;
        core.vin_mode = 3; // the mode table alone would give 1280 x 720
        *core.temp_vin_config = rec_temp_vin_t{0, 640, 480, REC_ASPECT_4_3, 0x1e};
        p.preproc->encode_h = 0;
        EXPECT_EQ(rec_pccam_first_size(p), 0);
        EXPECT_EQ(p.preproc->encode_w, 640);
        EXPECT_EQ(p.preproc->encode_h, 480);
        EXPECT_EQ(core.encode_aspect, uint32_t(REC_ASPECT_4_3));
        *core.temp_vin_config = rec_temp_vin_t{0, 320, 240, REC_ASPECT_4_3, 0x1e};
        EXPECT_EQ(rec_pccam_first_size(p), 0);
        EXPECT_EQ(p.preproc->encode_w, 640) << "a size already set stays";
    });
}

} // namespace rec_pccam_test
