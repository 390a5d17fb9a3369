// The movie recorder kind through the recorder's front: its instance and defaults, the settings
// its commands store (one table of cases), the commands with bounds and refusals, the lock bits
// its commands write under, and its instance event flag.
#include "src/mw/rec/rec_av.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>
#include <string>

#include "sim/kernel/harness.h"
#include "src/iav/testutil/iav_boot_fixture.h"
#include "src/comsvc/comsvc.h"
#include "src/comsvc/printk.h"
#include "src/comsvc/mqueue.h"
#include "src/mw/mw_services.h"
#include "src/mw/mw_test_util.h"
#include "src/peripheral/acodec/aucodec.h"

namespace {

// The command gets a bare address with no type or size, so the object must have the layout that
// command reads and must live at least until the call returns.
mw_arg_t arg(const void* p) { return reinterpret_cast<mw_arg_t>(p); }

// The number the core gives to the first pipeline created after a reset. fresh() asserts it, so a
// change in the numbering shows there and not in the commands that follow.
constexpr uint32_t PIPE = 1;

// The core and the movie kind registered with one pipeline, as start-up leaves them.
void fresh(bool services = true)
{
    // The tests that run under iav_fixture::run_booted pass false, so comsvc_init is not called a
    // second time from here in their case.
    if (services)
        comsvc_init();
    // The registry, the core and the movie kind are process-wide, so all three are emptied before
    // anything registers. The kind number 0 and the pipeline number 1 asserted below hold only
    // when no earlier registration is left over.
    mw_registry_clear();
    mw_rec_core_reset();
    mw_rec_av_reset();
    // The ASSERT macros return from the function they stand in and need it to return void, so
    // fresh hands nothing back and the tests fetch the instance through inst(). When one fails,
    // fresh ends early but the calling test goes on; its first reported failure is the one to
    // read.
    ASSERT_EQ(mw_recorder_cmd(MW_RECORDER_REGISTER, arg(&mw_rec_core_ops.head), 0), 0);
    // Both start at -1, a value neither registration may leave, so the asserted 0 and 1 can only
    // have been written by the commands.
    int32_t kind = -1, pipe = -1;
    ASSERT_EQ(mw_recorder_cmd(MW_REC_KIND_REGISTER, arg(&mw_rec_av_ops.head), arg(&kind)), 0);
    ASSERT_EQ(kind, 0);
    ASSERT_EQ(mw_recorder_cmd(MW_REC_CREATE_PIPE, 0, arg(&pipe)), 0);
    ASSERT_EQ(pipe, int32_t(PIPE));
}

// The pool holds one instance, so slot 0 is the one behind PIPE. It is returned by reference:
// tests set fields directly to bring the recorder into a state without running a real recording.
rec_av_inst_t& inst() { return rec_av_instances()[0]; }

// Goes through the recorder's front, which finds the instance by its pipeline number.
// mw_rec_av_func and the flag functions take the instance number instead, 0 here, and some tests
// call them directly to get past the front.
int cmd(mw_cmd_t code, mw_arg_t param = 0) { return mw_recorder_cmd(code, PIPE, param); }

// Looks at the instance before any command has touched it. Tests further down rely on these
// defaults when they expect a refused command to leave a value as it was.
TEST(rec_av, init_takes_the_records_and_sets_the_defaults)
{
    sim::run_in_task([] {
        fresh();
        const rec_av_inst_t& a = inst();
        EXPECT_EQ(a.in_use, 1);
        EXPECT_EQ(a.pipe, PIPE);
        EXPECT_EQ(a.state, REC_STATE_IDLE);
        // The records have different types; the casts give the braced list one element type so
        // that a single loop can go over them.
        for (const void* p : {(const void*)a.venc_cfg, (const void*)a.movie_cfg, (const void*)a.vin_cfg,
                              (const void*)a.fade_cfg, (const void*)a.enc_param, (const void*)a.piv_jpeg,
                              (const void*)a.audio_cfg, (const void*)a.secondary_size, (const void*)a.jpeg_cfg,
                              (const void*)a.still_cfg, (const void*)a.stillmem_cfg, (const void*)a.mjpeg_cfg,
                              (const void*)a.mjpeg_jpeg, (const void*)a.mctf_cfg, (const void*)a.mctf_info,
                              (const void*)a.blend, (const void*)a.ext_tracks, (const void*)a.calib_cb})
            EXPECT_NE(p, nullptr);
        EXPECT_EQ(a.vui_enable, 1);
        EXPECT_EQ(a.h_align, 1);
        EXPECT_EQ(a.v_align, 1);
        EXPECT_EQ(a.thumb_w, 160);
        EXPECT_EQ(a.thumb_h, 120);
        EXPECT_EQ(a.capture_mode, 1u);
        EXPECT_EQ(a.trick_num, 1);
        EXPECT_EQ(a.trick_den, 1);
        for (uint32_t m : a.monitor)
            EXPECT_EQ(m, 255u);
        // The whole record is compared as bytes, so a change to a single default strength fails
        // here.
        const uint8_t mctf[18] = {0xff, 0xff, 0xff, 0xff, 6, 6, 8, 8, 50, 50, 45, 40, 8, 32, 39, 46, 54, 0};
        EXPECT_EQ(std::memcmp(a.mctf_info->v, mctf, sizeof mctf), 0);
        for (int t = 0; t < REC_AV_EXT_TRACKS; ++t) {
            EXPECT_EQ(a.ext_tracks[t].ext_task, -1);
            EXPECT_EQ(a.ext_tracks[t].bits_size, 0x2000u);
            EXPECT_EQ(a.ext_tracks[t].desc_size, 0x400u);
            EXPECT_EQ(a.ext_tracks[t].type, 0);
        }
        EXPECT_EQ(a.movie_cfg[0].time_scale, 180000u);
        // The instance flag starts with only "free to start a transition".
        T_RFLG r{};
        // The pattern is compared for equality, not masked: any other bit left raised by the
        // creation fails this as well as a missing free bit.
        ASSERT_EQ(ref_flg(a.flag, &r), E_OK);
        EXPECT_EQ(r.flgptn, REC_INST_FREE);
        // One instance only.
        int32_t pipe = 0;
        // The out value starts at 0, so the -1 read back shows that a refused create writes the
        // number too, and does not leave it as the caller had it.
        EXPECT_EQ(mw_recorder_cmd(MW_REC_CREATE_PIPE, 0, arg(&pipe)), -1);
        EXPECT_EQ(pipe, -1);
        EXPECT_TRUE(mw_printed("TAVO av_recorder has too many instances", 2));
    });
}

// Checks that the creation filled the encoder records through their own default setters and tied
// the instance to the mux pool. The pool carries the same event flag and mutex as the instance and
// the core, so both sides wait on the same objects.
TEST(rec_av, init_joins_the_encoder_records_and_the_mux_manager)
{
    sim::run_in_task([] {
        fresh();
        const rec_av_inst_t& a = inst();
        // The encoder records hold their defaults, not zeros.
        for (int s = 0; s < 2; ++s) {
            EXPECT_EQ(a.venc_cfg[s].average_bitrate, 15000000u) << s;
            EXPECT_EQ(a.venc_cfg[s].vout_frame_rate, 3u) << s;
            EXPECT_NE(a.venc_cfg[s].cavlc, nullptr) << s;
            EXPECT_EQ(a.enc_param[s].encode_duration, 0xffffffffu) << s;
        }
        // Together with the time scale of 180000 this gives the default frame rate: 180000 / 3003
        // = 59.94 frames a second. The fade case in the command table counts its frames from the
        // same two numbers.
        EXPECT_EQ(a.movie_cfg[0].tick, 3003u);
        EXPECT_EQ(a.audio_cfg->sample_rate, 48000u);
        EXPECT_EQ(*a.piv_jpeg_enable, 1u);
        EXPECT_EQ(a.vin_cfg->input_format, 0xff);
        uint8_t q95[128];
        // The expected table is computed by the same function at quality 95, so this checks which
        // quality the default uses and not the table's contents.
        mw_jpeg_qtable_from_quality(q95, 95);
        EXPECT_EQ(std::memcmp(a.jpeg_cfg->quant_matrix, q95, sizeof q95), 0);
        mctf_strength_t m{};
        rec_mctf_defaults(&m);
        EXPECT_EQ(std::memcmp(a.mctf_cfg->v, m.v, sizeof m.v), 0);
        EXPECT_EQ(a.still_cfg->thm_w, REC_THM_W);
        EXPECT_EQ(*a.calib_cb, &rec_calc_vbr_calibration);
        // Every lock bit the defaults took is back.
        T_RFLG core{};
        // A lock bit that is set means the record is free. Masking with REC_FLG_INIT asks that all
        // of those bits are set and ignores the others; a default setter that kept its lock would
        // show as a missing bit.
        ASSERT_EQ(ref_flg(mw_rec_core().flag, &core), E_OK);
        EXPECT_EQ(core.flgptn & REC_FLG_INIT, REC_FLG_INIT);

        // The mux pool names this instance, and the kind's mux handler is the movie mux manager.
        ASSERT_NE(a.mux_pool, nullptr);
        EXPECT_EQ(a.mux_pool->n_movie, 2);
        EXPECT_EQ(a.mux_pool->n_image, 2);
        EXPECT_EQ(a.mux_pool->rec.pipe, PIPE);
        EXPECT_EQ(a.mux_pool->rec.inst_flag, a.flag);
        EXPECT_EQ(a.mux_pool->rec.mutex, mw_rec_core().mutex);
        EXPECT_EQ(a.mux_pool->rec.storage_mon, 255u);
        EXPECT_EQ(mw_rec_av_desc().mux->handler, &recmux_movie_func);
        // The two monitor numbers were 255 at creation; the commands must carry them on to the mux
        // pool's record, since that is the copy read back here.
        EXPECT_EQ(cmd(0xba002073, 7), 0);
        EXPECT_EQ(cmd(0xba002074, 9), 0);
        EXPECT_EQ(a.mux_pool->rec.storage_mon, 7u);
        EXPECT_EQ(a.mux_pool->rec.rate_mon, 9u);

        // The recorder's start started the mux-manager task.
        dly_tsk(5);
        // The mux-manager task has to be scheduled once before it can mark itself ready, hence the
        // short delay before this check.
        EXPECT_EQ(mw_mmgr_task_record().ready, 1u);
        EXPECT_TRUE(mw_printed("Recorder Mux Manager ready, mbxid = "));
    });
}

// What a command stores: the field read back after it.
struct Case {
    const char* name;
    mw_cmd_t code;
    // A function and not a value, so that the record is filled in when its case runs. Many records
    // share storage by type, see rec_of.
    std::function<mw_arg_t()> param;
    int result;
    // Gives back one word. Cases that watch several fields shift them into separate bits or add
    // them up, so that one comparison covers them all.
    std::function<uint32_t(const rec_av_inst_t&)> read;
    uint32_t expect;
};

// Makes the parameter of a command that takes a record. The value is copied into the lambda and
// moved to static storage when the case calls it, so the address stays valid for the command.
template <typename T>
std::function<mw_arg_t()> rec_of(T value)
{
    return [value] {
        // There is one held record for each type T, not for each case: the two-byte arrays of
        // several cases use the same memory. This works because a case calls param() right before
        // its command; two parameters of one type could not be held side by side.
        static T held;
        held = value;
        return arg(&held);
    };
}
std::function<mw_arg_t()> word(mw_arg_t v)
{
    return [v] { return v; };
}

// The kind picks the record the format goes to: 1 a movie stream, chosen by stream_id, 4 and 9 the
// third and fifth media records. Kind 3 leaves the first three media records alone, and so does
// stream 2 with both movie streams.
struct file_format_t {
    uint32_t kind, format_id, stream_id;
    // Declared as char but pointing at 16-bit characters, hence the cast of MP4_EXT at each use.
    // Null is accepted, as the cases without a name show.
    const char* name;
};
// For kind 1, sub picks the movie stream, stream goes to its stream_impl and value to its
// companion_impl. The case with sub 1 reads 5 * 100 + 8 = 508; sub 2 changes neither stream.
struct set_stream_t {
    uint32_t kind, stream, sub, value;
};
// Five units: the three letters, the literal's terminator and one more zero.
const char16_t MP4_EXT[5] = u"MP4";
// The callers' records of the encoder commands.
struct bitrate_packed_t {
    // The compiler puts average on the next 4-byte boundary, so the offsets are 0, 4, 8, 12 and
    // 13. With 8000000 and the limits 50 and 96 the stored minimum is 8000000 * 50 / 100 = 4000000
    // and the maximum 8000000 * 96 / 64 = 12000000.
    uint8_t mode;
    uint32_t average, packed;
    uint8_t b12, stream;
};
// Here the stream is the second byte, not the last, and the limits are given as rates. The command
// turns them into the packed form: 5000000 of 10000000 is 50 percent and 15000000 * 64 / 10000000
// is 96, the same word as VBR_50_150. An average of 0 cannot be divided by, and the stored word is
// then 0.
struct bitrate_direct_t {
    uint8_t mode, stream;
    uint16_t h2;
    uint32_t average, maximum, minimum;
};
// In the request {0, 1, 30, 60} the 1 becomes M and the 30 becomes N, while the 60 is stored as a
// multiple of N: 60 / 30 = 2 in idr_interval.
struct gop_cmd_t {
    rec_gop_req_t gop;
    uint8_t stream;
};
// Limits of 50 % and 96/64 of the average.
constexpr uint32_t VBR_50_150 = rec_vbr_cntl_pack(0, 0, 50, 96);

// Runs one command on a new instance and reads one stored value back. Since the defaults are
// known, a refused request can be checked as well: a rate for stream 2 leaves both averages at
// 15000000, which add up to 30000000, and a bad GOP stream leaves both N at 32.
TEST(rec_av, commands_store_their_settings)
{
    using A = const rec_av_inst_t&;
    // Some expected values are worked out. Fade in: 1000 ms at 180000 / 3003 frames a second is
    // 59.94, cut to 59. Size limit: 5000 is held to 3750 in both streams. Alignment: 0x22 gives 0
    // and 0, 0x33 gives 1 and 1, 0x11 gives 2 and 2. The packed rate for stream 1 reads 8000000
    // doubled plus 1, the 1 showing that stream 0 still has its default.
    const Case cases[] = {
        {"encode type", 0xba002001, word(2), 0, [](A a) { return a.encode_type; }, 2},
        {"capture mode", 0xba002002, word(0x10000), 0, [](A a) { return a.capture_mode; }, 0x10000},
        {"first GOP B", 0xba002004, word(1), 0, [](A a) { return a.enc_param[0].firstGOPstartB; }, 1},
        {"PIV mode", 0xba002007, word(1), 0, [](A a) { return a.enc_param[0].piv_mode_sel; }, 1},
        {"split mode 0", 0xba00200f, word(3), 0, [](A a) { return a.movie_cfg[0].split_mode; }, 3},
        {"split mode 1", 0xba00200f, word(3), 0, [](A a) { return a.movie_cfg[1].split_mode; }, 3},
        {"still count", 0xba002010, word(4), 0, [](A a) { return a.still_cfg->count; }, 4},
        {"rec limit", 0xba002011, word(77), 0, [](A a) { return a.rec_limit; }, 77},
        {"quality auto", 0xba002012, word(0xff), 0, [](A a) { return a.quality_auto; }, 1},
        {"quality fixed", 0xba002012, word(80), 0, [](A a) { return a.quality_auto; }, 0},
        {"size limit", 0xba00201f, word(1000), 0, [](A a) { return a.movie_cfg[1].size_limit_mb; }, 1000},
        {"size limit bound", 0xba00201f, word(5000), 0, [](A a) { return a.movie_cfg[0].size_limit_mb; }, 3750},
        {"size limit bound 1", 0xba00201f, word(5000), 0, [](A a) { return a.movie_cfg[1].size_limit_mb; }, 3750},
        {"file format stream 1", 0xba002015, rec_of(file_format_t{1, 9, 1, reinterpret_cast<const char*>(MP4_EXT)}),
         0, [](A a) { return a.movie_cfg[1].format_id; }, 9},
        {"file format name", 0xba002015, rec_of(file_format_t{1, 9, 0, reinterpret_cast<const char*>(MP4_EXT)}), 0,
         [](A a) { return uint32_t(a.movie_cfg[0].ext[1]); }, u'P'},
        {"file format bad stream", 0xba002015, rec_of(file_format_t{1, 9, 2, nullptr}), 0,
         [](A a) { return a.movie_cfg[0].format_id + a.movie_cfg[1].format_id; }, 0},
        {"file format kind 9", 0xba002015, rec_of(file_format_t{9, 11, 0, nullptr}), 0,
         [](A a) { return a.media[4].format_id; }, 11},
        {"file format kind 3", 0xba002015, rec_of(file_format_t{3, 11, 0, nullptr}), 0,
         [](A a) { return a.media[0].format_id + a.media[1].format_id + a.media[2].format_id; }, 0},
        {"stream sub 1", 0xba002020, rec_of(set_stream_t{1, 5, 1, 8}), 0,
         [](A a) { return a.movie_cfg[1].stream_impl * 100 + a.movie_cfg[1].companion_impl; }, 508},
        {"stream kind 4", 0xba002020, rec_of(set_stream_t{4, 5, 0, 8}), 0, [](A a) { return a.media[2].stream_id; }, 5},
        {"stream bad sub", 0xba002020, rec_of(set_stream_t{1, 5, 2, 8}), 0,
         [](A a) { return a.movie_cfg[0].stream_impl + a.movie_cfg[1].stream_impl; }, 0},
        {"interval capture", 0xba002021, word(1), 0,
         [](A a) { return a.interval_capture + a.enc_param[0].interval_capture + a.enc_param[1].interval_capture; }, 3},
        {"deinterlace", 0xba002025, word(1), 0, [](A a) { return a.deinterlace; }, 1},
        {"thumb wh", 0xba002028, rec_of(std::array<int32_t, 2>{320, 240}), 0,
         [](A a) { return uint32_t(a.thumb_w) << 16 | a.thumb_h; }, 320u << 16 | 240},
        {"no pipeline flush", 0xba00202d, word(3), 0, [](A a) { return a.vin_cfg->preview_format; }, 0x80},
        {"strengths", 0xba002033, rec_of(std::array<uint8_t, 2>{0x80, 3}), 0,
         [](A a) { return uint32_t(a.vin_cfg->noise_filter_strength) << 8 | a.vin_cfg->image_stabilize_strength; },
         0x8003},
        {"pause new file", 0xba00204a, word(1), 0, [](A a) { return a.pause_new_file; }, 1},
        {"rec thm", 0xba002040, word(1), 0, [](A a) { return a.rec_thm; }, 1},
        {"quality arg", 0xba002043, word(0x1234), 0, [](A a) { return a.quality_arg; }, 0x1234},
        {"raw flag", 0xba002045, word(1), 0, [](A a) { return a.raw_flag; }, 1},
        {"readout mode", 0xba002046, word(7), 0, [](A a) { return a.vin_cfg->sensor_readout_mode; }, 7},
        {"gblend on", 0xba002058, word(1), 0, [](A a) { return a.gblend_on; }, 1},
        {"raw mode", 0xba00205e, word(3), 0, [](A a) { return a.raw_mode; }, 3},
        {"trick", 0xba002064, rec_of(std::array<int32_t, 2>{1, 30}), 0,
         [](A a) { return uint32_t(a.trick_num) << 16 | uint32_t(a.trick_den); }, 1u << 16 | 30},
        {"thumb four swapped", 0xba002069, rec_of(std::array<int32_t, 4>{1, 2, 3, 4}), 0,
         [](A a) { return uint32_t(a.thumb_x3) << 8 | a.thumb_x4; }, 4u << 8 | 3},
        {"car surveillance", 0xba00206b, word(1), 0, [](A a) { return a.car_surveillance; }, 1},
        {"monitor 4", 0xba002074, word(9), 0, [](A a) { return a.monitor[4]; }, 9},
        {"sony avc", 0xba00207c, word(1), 0, [](A a) { return a.enc_param[0].sony_avc; }, 1},
        // The defaults' overscan-appropriate bit stays; the overscan-info bit goes.
        {"sony avc vui", 0xba00207c, word(1), 0, [](A a) { return a.enc_param[0].vui_flags; },
         0xef02u | REC_VUI_OVERSCAN_APPROPRIATE},
        {"sony avc mv", 0xba00207c, word(1), 0,
         [](A a) {
             const h264_enc_param_t& e = a.enc_param[0];
             // The two lengths and the type sit in separate bytes of the word, so the expected 16,
             // 16 and 1 cannot make up for one another.
             return uint32_t(e.log2_max_mv_length_horizontal) << 16 | e.log2_max_mv_length_vertical << 8 | e.au_type;
         },
         16u << 16 | 16u << 8 | 1},
        {"index kind", 0xba00207f, rec_of(std::array<uint8_t, 2>{2, 9}), 0,
         [](A a) { return uint32_t(a.movie_cfg[0].index_kind) << 8 | a.movie_cfg[0].index_extra; }, 0x209},
        {"prerec ms", 0xba002081, word(5000), 0, [](A a) { return a.prerec_ms; }, 5000},
        {"align left top", 0xba002085, word(0x22), 0, [](A a) { return uint32_t(a.h_align) << 8 | a.v_align; }, 0x0000},
        {"align right bottom", 0xba002085, word(0x11), 0, [](A a) { return uint32_t(a.h_align) << 8 | a.v_align; },
         0x0202},
        {"align centre", 0xba002085, word(0x33), 0, [](A a) { return uint32_t(a.h_align) << 8 | a.v_align; }, 0x0101},
        {"length limit", 0xba002086, word(30), 0, [](A a) { return a.movie_cfg[0].length_limit_s; }, 30},
        {"raw only", 0xba00208c, word(1), 0, [](A a) { return a.raw_only; }, 1},
        // Encoder records, through their setters.
        {"bitrate packed max", 0xba00200c, rec_of(bitrate_packed_t{3, 8000000, VBR_50_150, 0, 0}), 0,
         [](A a) { return a.movie_cfg[0].max_brate; }, 12000000},
        {"bitrate packed min", 0xba00200c, rec_of(bitrate_packed_t{3, 8000000, VBR_50_150, 0, 0}), 0,
         [](A a) { return a.movie_cfg[0].min_brate; }, 4000000},
        {"bitrate packed stream 1", 0xba00200c, rec_of(bitrate_packed_t{3, 8000000, VBR_50_150, 0, 1}), 0,
         [](A a) { return a.venc_cfg[1].average_bitrate << 1 | a.venc_cfg[0].average_bitrate / 15000000; }, 16000001},
        {"bitrate packed calibrate off", 0xba00200c, rec_of(bitrate_packed_t{3, 8000000, VBR_50_150, 0, 0}), 0,
         [](A a) { return a.vbr_calibrate; }, 0},
        {"bitrate bad stream", 0xba00200c, rec_of(bitrate_packed_t{3, 8000000, VBR_50_150, 0, 2}), 0,
         [](A a) { return a.venc_cfg[0].average_bitrate + a.venc_cfg[1].average_bitrate; }, 30000000},
        {"bitrate direct packs", 0xba00200d, rec_of(bitrate_direct_t{3, 0, 0, 10000000, 15000000, 5000000}), 0,
         [](A a) { return a.venc_cfg[0].vbr_cntl; }, VBR_50_150},
        {"bitrate direct calibrate", 0xba00200d, rec_of(bitrate_direct_t{3, 0, 0, 10000000, 15000000, 5000000}), 0,
         [](A a) { return uint32_t(a.vbr_calibrate) << 8 | a.movie_cfg[0].brate_mode; }, 0x103},
        {"bitrate direct zero average", 0xba00200d, rec_of(bitrate_direct_t{1, 1, 0, 0, 15000000, 5000000}), 0,
         [](A a) { return a.venc_cfg[1].vbr_cntl; }, 0},
        {"deblocking", 0xba00200e, rec_of(rec_deblock_req_t{0, -2, 3}), 0,
         [](A a) { return uint32_t(a.enc_param[0].en_loop_filter) << 16 | uint8_t(a.enc_param[0].alpha) << 8 |
                          uint8_t(a.enc_param[0].beta); }, 0x00fe03},
        {"audio rate", 0xba002016, rec_of(rec_audio_req_t{REC_AUDIO_AAC_HALF_MONO, 0, 16000, 1}), 0,
         [](A a) { return uint32_t(a.audio_cfg->encoder_type) << 24 | a.audio_cfg->sample_rate; },
         uint32_t(REC_AUDIO_AAC_HALF_MONO) << 24 | 16000},
        {"audio rate to the encoder set-up", 0xba002016, rec_of(rec_audio_req_t{REC_AUDIO_AAC_HALF_MONO, 0, 16000, 1}), 0,
         [](A a) { return a.venc_cfg[0].audio_in_freq; },
         [] { uint8_t c[2] = {}; aucodec_get_sr_config(16000, c); return uint32_t(c[0]); }()},
        {"fade in", 0xba002017, rec_of(std::array<uint16_t, 2>{7, 1000}), 0,
         [](A a) { return uint32_t(a.venc_cfg[0].initial_fade_in_gain) << 16 | a.fade_cfg->fade_in_frames; },
         7u << 16 | 59}, // one second at 59.94 frames a second
        {"fade out", 0xba002018, rec_of(std::array<uint16_t, 2>{9, 500}), 0,
         [](A a) { return uint32_t(a.venc_cfg[0].final_fade_out_gain) << 16 | a.audio_cfg->fade_out_ms; }, 9u << 16 | 500},
        {"gop stream 1", 0xba00201e, rec_of(gop_cmd_t{{0, 1, 30, 60}, 1}), 0,
         [](A a) { return uint32_t(a.venc_cfg[1].M) << 16 | a.venc_cfg[1].N << 8 | a.venc_cfg[1].idr_interval; },
         1u << 16 | 30u << 8 | 2},
        {"gop bad stream", 0xba00201e, rec_of(gop_cmd_t{{0, 1, 30, 60}, 2}), 0,
         [](A a) { return uint32_t(a.venc_cfg[0].N) << 8 | a.venc_cfg[1].N; }, 32u << 8 | 32},
        {"realtime rate needs encoding", 0xba002024, rec_of(std::array<uint32_t, 2>{4000000, 8000000}), -1,
         [](A a) { return a.encoding; }, 0},
        {"iidr adjust", 0xba002029, rec_of(std::array<uint8_t, 6>{1, 1, 2, 3, 4, 5}), 0,
         [](A a) { return uint32_t(a.enc_param[0].IDR_QP_adj_str) << 8 | a.enc_param[0].I_class_adj_limit; }, 0x0205},
        {"slow shutter", 0xba00202e, rec_of(std::array<uint8_t, 2>{1, 4}), 0,
         [](A a) { return uint32_t(a.enc_param[0].enable_slow_shutter) << 8 | a.enc_param[0].slow_shutter_upsampling_rate; },
         0x0104},
        // Codes with no effect answer 0 and change nothing.
        {"no effect", 0xba00202a, word(5), 0, [](A a) { return a.encode_type; }, 0},
        {"no effect 2083", 0xba002083, word(5), 0, [](A a) { return a.encode_type; }, 0},
    };
    // The case name is streamed into both checks, as the loop gives no other hint which row
    // failed.
    for (const Case& c : cases) {
        sim::run_in_task([&] {
            // A new instance for each row keeps the rows independent, so they can be reordered or
            // added to without one seeing what another stored.
            fresh();
            EXPECT_EQ(cmd(c.code, c.param()), c.result) << c.name;
            EXPECT_EQ(c.read(inst()), c.expect) << c.name;
        });
    }
}

// Most values are put straight into the instance and asked for through the commands, which lets
// states such as a running recording be checked without an encoder.
TEST(rec_av, commands_answer_what_they_read)
{
    sim::run_in_task([] {
        fresh();
        rec_av_inst_t& a = inst();
        a.state = REC_STATE_MRECORD;
        EXPECT_EQ(cmd(0xba002003), REC_STATE_MRECORD);
        // Ready for a still: not idle and not encoding.
        EXPECT_EQ(cmd(0xba00203f), 0);
        // The three checks cover the rule: recording state without encoding answers 0, the same
        // state while encoding -1, and idle -1 even though nothing is encoding.
        a.encoding = 1;
        EXPECT_EQ(cmd(0xba00203f), -1);
        a.state = REC_STATE_IDLE;
        a.encoding = 0;
        EXPECT_EQ(cmd(0xba00203f), -1);
        cmd(0xba002004, 1);
        EXPECT_EQ(cmd(0xba002005), 1);
        cmd(0xba002007, 1);
        EXPECT_EQ(cmd(0xba002008), 1);
        cmd(0xba00205e, 4);
        EXPECT_EQ(cmd(0xba002084), 4);
        cmd(0xba00208c, 1);
        EXPECT_EQ(cmd(0xba00208d), 1);
        // The temporary array lives until the end of this statement, long enough for the call. The
        // two reads that follow answer 9 and 2, so the command has kept the bytes and not the
        // pointer.
        cmd(0xba00207f, arg(std::array<uint8_t, 2>{2, 9}.data()));
        EXPECT_EQ(cmd(0xba002080), 9);
        EXPECT_EQ(cmd(0xba002082), 2);
        uint32_t out = 0;
        cmd(0xba00206b, 1);
        EXPECT_EQ(cmd(0xba00207e, arg(&out)), 0);
        EXPECT_EQ(out, 1u);
        EXPECT_TRUE(mw_printed("ME_REC_SET_CAR_SURVEILLANCE_MODE 1", 3));
        a.mctf_on = 1;
        EXPECT_EQ(cmd(0xba00207b), 1);
        a.piv_busy = 1;
        EXPECT_EQ(cmd(0xba002049), 1);

        // Frame rates and audio frames per block by code.
        for (auto [code, fps] : {std::pair{0, 30}, {1, 30}, {2, 60}, {3, 60}, {25, 25}}) {
            // The answer is a whole number: codes 0 and 1 both give 30, 2 and 3 both give 60, and
            // 25 stands for itself. The default code 3 answers 60 although its timing works out at
            // 59.94.
            a.venc_cfg[0].vout_frame_rate = uint16_t(code);
            EXPECT_EQ(cmd(0xba002067), fps) << code;
        }
        for (auto [type, n] : {std::pair{0x22, 24}, {0x50, 32}, {0x20, 48}, {0x70, 48}}) {
            a.audio_cfg->encoder_type = uint8_t(type);
            EXPECT_EQ(cmd(0xba002065), n) << type;
        }
        // Display aspect codes of stream 0.
        for (auto [x, y, code] : {std::tuple{16, 9, 2}, {4, 3, 1}, {3, 2, 3}, {1, 1, 4}, {5, 4, 0}}) {
            // 16:9, 4:3, 3:2 and 1:1 have a code. 5:4 has none, answers 0 and is printed; it
            // stands last in the list so that its message is there to be checked after the loop.
            a.movie_cfg[0].ar_x = uint16_t(x);
            a.movie_cfg[0].ar_y = uint16_t(y);
            EXPECT_EQ(cmd(0xba00206a), code) << x << ":" << y;
        }
        EXPECT_TRUE(mw_printed("ar_x = 5  , ar_y = 4", 2));
        // Video-mode classes.
        struct M {
            uint16_t w, h;
            uint8_t mode;
            int cls;
        };
        // The size alone does not settle the class: 720x480 is 1 in mode 2 but 3 in mode 1. The
        // heights 1080 and 1088 are both listed, with classes 4 and 6. A size without a class,
        // 640x360, answers 0xffff and not a negative value.
        for (const M& m : {M{1280, 720, 1, 5}, M{1920, 1080, 2, 4}, M{1920, 1088, 1, 6}, M{720, 480, 2, 1},
                           M{720, 480, 1, 3}, M{848, 480, 0, 3}, M{720, 576, 1, 2}, M{640, 360, 1, 0xffff}}) {
            a.vin_cfg->encode_w = m.w;
            a.vin_cfg->encode_h = m.h;
            a.venc_cfg[0].mode = m.mode;
            EXPECT_EQ(cmd(0xba002034), m.cls) << m.w << "x" << m.h << " mode " << int(m.mode);
        }
    });
}

// Setting the format of movie stream 0 also fills the media record of kind 2, both the number and
// the name. A later format for kind 9 must leave that alone, and kind 5, which was never set,
// answers 0.
TEST(rec_av, a_movie_format_also_names_the_kind_two_pictures)
{
    sim::run_in_task([] {
        fresh();
        const file_format_t mov{1, 6, 0, reinterpret_cast<const char*>(MP4_EXT)};
        EXPECT_EQ(cmd(0xba002015, arg(&mov)), 0);
        EXPECT_EQ(cmd(0xba002068, 2), 6);
        EXPECT_EQ(cmd(0xba002068, 1), 6);
        // The name is read as 16-bit characters with an explicit length of three, so this does not
        // depend on how the record is terminated.
        EXPECT_EQ(std::u16string(inst().media[0].name, 3), u"MP4");
        const file_format_t jpg{9, 11, 0, nullptr};
        cmd(0xba002015, arg(&jpg));
        EXPECT_EQ(cmd(0xba002068, 9), 11);
        EXPECT_EQ(cmd(0xba002068, 2), 6);
        EXPECT_EQ(cmd(0xba002068, 5), 0);
        const file_format_t bad{1, 6, 3, nullptr};
        cmd(0xba002015, arg(&bad));
        EXPECT_TRUE(mw_printed("MW_REC_SET_FILE_FORMAT: unsupport stream_id 3", 2));
    });
}

// Follows two tracks through registering, setting, reading and releasing. Setting a period answers
// 0 even when it was raised or refused, so the test reads the values back or looks for the message
// to tell these apart.
TEST(rec_av, extra_data_tracks_register_into_two_records)
{
    sim::run_in_task([] {
        fresh();
        rec_av_inst_t& a = inst();
        EXPECT_EQ(cmd(0xba002087, 7), 0);
        EXPECT_EQ(cmd(0xba002087, 8), 1);
        // Both in use: 0, the index of a track already in use, and nothing changes.
        EXPECT_EQ(cmd(0xba002087, 9), 0);
        EXPECT_EQ(a.ext_tracks[0].type, 7);
        EXPECT_EQ(a.ext_tracks[1].type, 8);
        // Track, state, period and parameter. The state 0x101 reads back as 1, so what lies above
        // its low byte does not reach the answer; the period 100 is raised to the least allowed,
        // 500.
        const uint32_t period[4] = {1, 0x101, 100, 42};
        EXPECT_EQ(cmd(0xba002088, arg(period)), 0);
        EXPECT_TRUE(mw_printed("MW_REC_SET_EXT_PERIOD: Period must >= 500ms", 2));
        EXPECT_EQ(cmd(0xba00208a, 1), 500);
        EXPECT_EQ(cmd(0xba002089, 1), 1);
        EXPECT_EQ(a.ext_tracks[1].param, 42u);
        const uint32_t longer[4] = {0, 1, 2000, 0};
        cmd(0xba002088, arg(longer));
        EXPECT_EQ(cmd(0xba00208a, 0), 2000);
        EXPECT_EQ(cmd(0xba00208a, 2), -1);
        EXPECT_TRUE(mw_printed("MW_REC_GET_EXT_DATA_PERIOD: No such track", 2));
        EXPECT_EQ(cmd(0xba002089, 2), -1);
        EXPECT_TRUE(mw_printed("MW_REC_GET_EXT_STATE: No such track", 2));
        cmd(0xba00208b, 0);
        EXPECT_EQ(a.ext_tracks[0].type, 0);
        // Track 0 was released just before, so the 800 is turned down with a message and the
        // period stays at the 2000 stored earlier. Releasing a track clears its type but not its
        // period.
        const uint32_t unregistered[4] = {0, 1, 800, 0};
        EXPECT_EQ(cmd(0xba002088, arg(unregistered)), 0);
        EXPECT_TRUE(mw_printed("The EXT_TRACK_id not yet register ", 2));
        EXPECT_EQ(cmd(0xba00208a, 0), 2000);
        // A track number from the caller past the records changes nothing.
        const uint32_t past[4] = {5, 1, 800, 0};
        EXPECT_EQ(cmd(0xba002088, arg(past)), 0);
        // Track 1 still held type 8 before this call and reads 0 after it: to the release command
        // 0xff is not simply a number out of range, as the 5 was to the period command above.
        cmd(0xba00208b, 0xff);
        EXPECT_EQ(a.ext_tracks[1].type, 0);
    });
}

// Registering hands out slots in order and enabling works on the slot number. pp_any sums up the
// modes: it is 1 once slot 3 has mode 2 and falls back to 0 when that slot, the only one enabled,
// is set to mode 0.
TEST(rec_av, post_processing_slots_and_modes)
{
    sim::run_in_task([] {
        fresh();
        rec_av_inst_t& a = inst();
        const rec_av_pp_fn_t fn = [](rec_av_pp_info_t*) { return 0; };
        EXPECT_EQ(cmd(0xba002053, 0), -1);
        EXPECT_TRUE(mw_printed("mw_postproc_register: impl == NULL.", 2));
        // The same function goes into each slot, so duplicates are not merged: every call takes
        // the next free one and answers its index until the slots run out.
        for (int i = 0; i < REC_AV_PP_SLOTS; ++i)
            EXPECT_EQ(cmd(0xba002053, arg(reinterpret_cast<const void*>(fn))), i);
        EXPECT_EQ(cmd(0xba002053, arg(reinterpret_cast<const void*>(fn))), -1);
        EXPECT_TRUE(mw_printed("mw_postproc_register: too many postproc functions.", 2));
        struct E {
            uint32_t id, mode;
            int result;
            const char* msg;
        };
        // The two refused requests come first; if either had been stored, pp_any would not return
        // to 0 at the end, when slot 3 alone is switched off.
        for (const E& e : {E{4, 1, -1, "MW_REC_ENABLE_POSTPROC_FUNC: Unknown postproc ID 4"},
                           E{1, 3, -1, "MW_REC_ENABLE_POSTPROC_FUNC: Unknown mode 3"}, E{3, 2, 0, nullptr}}) {
            const uint32_t p[2] = {e.id, e.mode};
            EXPECT_EQ(cmd(0xba002054, arg(p)), e.result);
            if (e.msg) {
                EXPECT_TRUE(mw_printed(e.msg, 2));
            }
        }
        EXPECT_EQ(a.pp_mode[3], 2);
        EXPECT_EQ(a.pp_any, 1);
        const uint32_t off[2] = {3, 0};
        cmd(0xba002054, arg(off));
        EXPECT_EQ(a.pp_any, 0);
    });
}

// The first word of a request is its type: 0 video, 2 audio, 3 capture, 4 an extra-data track,
// while 1 is refused. The second is the bits size, the fourth the descriptor size and, for type 4,
// the last is the track number.
TEST(rec_av, buffer_sizes_are_held_to_the_memory_there_is)
{
    // The bit buffers come from the DSP's memory: a booted DSP interface has it.
    iav_fixture::run_booted([] {
        fresh(false);
        rec_av_inst_t& a = inst();
        const int iav = mw_mpl_chk(MW_MPL_DSP);
        const int noncached = mw_mpl_chk(2);
        // The video request further down takes 0x100000 bytes, so the remaining checks make sense
        // only with more memory than that.
        ASSERT_GT(iav, 0x100000);
        EXPECT_EQ(cmd(0xba002060), iav - 0x40000);
        // 0x40000 bytes are held back in any case; with this field at 2 another 0x80000 are. It is
        // set back to 0 before the size checks, which count without that share.
        a.rec_thm_prerec = 2;
        EXPECT_EQ(cmd(0xba002060), iav - 0x40000 - 0x80000);
        a.rec_thm_prerec = 0;
        EXPECT_EQ(cmd(0xba002063), noncached);
        // Video: bits size over the IAV space answers the space, stores nothing.
        const uint32_t too_big[7] = {0, uint32_t(iav), 1, 0x1000, 0, 0, 0};
        // A request that does not fit is answered with the space there is, not with -1, so a
        // caller has to compare the answer or read the record to know that nothing was stored.
        EXPECT_EQ(cmd(0xba002061, arg(too_big)), iav - 0x40000);
        EXPECT_TRUE(mw_printed("SET_VIDEO_ENCODE_SIZE over IAV buffer", 2));
        EXPECT_EQ(a.video_size.bits_size, 0u);
        const uint32_t video[7] = {0, 0x100000, 0x80000, 0x1000, 4, 3, 0};
        EXPECT_EQ(cmd(0xba002061, arg(video)), noncached);
        EXPECT_EQ(a.video_size.bits_size, 0x100000u);
        // The record's word4 is filled from the sixth word of the request, the 3, and not from the
        // fifth, which holds 4 here to tell the two apart.
        EXPECT_EQ(a.video_size.word4, 3u);
        // Audio: held to the space the video left.
        const uint32_t audio_big[7] = {2, uint32_t(iav - 0x40000 - 0x100000 + 1), 0, 0x100, 0, 1, 0};
        // The request is one byte more than the space left: the whole, less the 0x40000 held back,
        // less the 0x100000 just given to video. The answer is that remainder, so the video size
        // is already counted.
        EXPECT_EQ(cmd(0xba002061, arg(audio_big)), iav - 0x40000 - 0x100000);
        EXPECT_TRUE(mw_printed("SET_AUDIO_ENCODE_SIZE over IAV buffer", 2));
        const uint32_t audio_desc[7] = {2, 0x1000, 0, uint32_t(noncached), 0, 1, 0};
        EXPECT_EQ(cmd(0xba002061, arg(audio_desc)), noncached);
        EXPECT_TRUE(mw_printed("SET_AUDIO_ENCODE_DESCRIPTOR_SIZE over MW_MPL_NONCACHED buffer", 2));
        // The second audio request had a bits size that fits and a descriptor size that does not.
        // The bits size is still 0, so neither is stored unless both pass.
        EXPECT_EQ(a.audio_size.bits_size, 0u);
        // Capture and extra-data tracks.
        const uint32_t capture[7] = {3, 0x20000, 7, 0x800, 0, 0, 0};
        EXPECT_EQ(cmd(0xba002061, arg(capture)), 0);
        EXPECT_EQ(a.capture_size.desc_size, 0x800u);
        const uint32_t track_past[7] = {4, 0x1000, 0, 0x100, 0, 0, 2};
        EXPECT_EQ(cmd(0xba002061, arg(track_past)), -1);
        EXPECT_TRUE(mw_printed("track amount is out of define", 2));
        const uint32_t track_free[7] = {4, 0x1000, 0, 0x100, 0, 0, 1};
        EXPECT_EQ(cmd(0xba002061, arg(track_free)), -1);
        EXPECT_TRUE(mw_printed("track id  number not yet registor", 2));
        // Two registrations are needed because tracks are handed out from 0 and the request names
        // track 1. The same request that was refused a moment ago then goes through.
        cmd(0xba002087, 1);
        cmd(0xba002087, 1);
        EXPECT_EQ(cmd(0xba002061, arg(track_free)), 0);
        EXPECT_EQ(a.ext_tracks[1].bits_size, 0x1000u);
        const uint32_t bad_type[7] = {1, 0, 0, 0, 0, 0, 0};
        EXPECT_EQ(cmd(0xba002061, arg(bad_type)), -1);
        EXPECT_TRUE(mw_printed("REC_AV_PIPE: No such BS_type!", 2));
    });
}

// A task holding a lock bit of the engine's records past the command's time-out.
void hold_bits(VP_INT bits)
{
    // The wait takes the bits by clearing them. If they cannot be had within 10 ms the task must
    // leave at once: going on would set bits that some other task has taken.
    if (recorder_wait_flags(FLGPTN(bits), 10) < 0)
        return;
    // Long enough that a command with a short time-out gives up while the bits are away. Setting
    // them afterwards is what frees the record.
    dly_tsk(3000);
    recorder_set_flags(FLGPTN(bits));
}

// Past the 10 s the encoder records' setters wait.
void hold_bits_long(VP_INT bits)
{
    if (recorder_wait_flags(FLGPTN(bits), 10) < 0)
        return;
    // Outlasts the setters' wait by one second, so the refusal comes from their time-out and not
    // from a lock that was returned in time.
    dly_tsk(REC_LOCK_TIMEOUT_MS + 1000);
    recorder_set_flags(FLGPTN(bits));
}

// These three are at namespace scope because the lock table stores their addresses as plain words.
// Their values differ from the defaults, 10000000 against 15000000, 16000 against 48000 and 15
// against 32, so a stored value can be told from an untouched one.
const bitrate_direct_t DIRECT_RATE{3, 0, 0, 10000000, 15000000, 5000000};
const rec_audio_req_t AUDIO_16K{REC_AUDIO_AAC_HALF_MONO, 0, 16000, 1};
const gop_cmd_t GOP_15{{0, 1, 15, 30}, 0};

// Each row names a lock bit, a command that writes under it and a field it changes. While another
// task holds the bit, the field must stay as it was; once the bit is back, the same command must
// change it.
TEST(rec_av, commands_refuse_while_another_task_holds_the_records)
{
    struct L {
        const char* name;
        FLGPTN bit;
        mw_cmd_t code;
        mw_arg_t value;
        std::function<uint32_t(const rec_av_inst_t&)> read;
        int refused = -1; // what the front answers: commands sent to every pipeline answer 0
        bool setter = false; // written by an encoder record's setter, which waits 10 s
    };
    // A row works only if its value differs from what the instance starts with, since the last
    // check asks for a change. The rows with 0 as the refused answer show why the field is
    // compared too: there the answer alone does not tell a refusal from success.
    const L locks[] = {
        {"split mode", REC_FLG_ENC_PARAM, 0xba00200f, 3, [](const rec_av_inst_t& a) { return a.movie_cfg[0].split_mode; }},
        {"size limit", REC_FLG_ENC_PARAM, 0xba00201f, 100,
         [](const rec_av_inst_t& a) { return a.movie_cfg[1].size_limit_mb; }},
        {"still count", REC_FLG_STILL_CFG, 0xba002010, 3, [](const rec_av_inst_t& a) { return a.still_cfg->count; }},
        {"pipeline flush", REC_FLG_PREPROC, 0xba00202d, 1,
         [](const rec_av_inst_t& a) { return uint32_t(a.vin_cfg->preview_format); }, 0},
        {"readout mode", REC_FLG_PREPROC, 0xba002046, 5,
         [](const rec_av_inst_t& a) { return a.vin_cfg->sensor_readout_mode; }},
        {"bit rate", REC_FLG_H264_SETUP, 0xba00200d, arg(&DIRECT_RATE),
         [](const rec_av_inst_t& a) { return a.venc_cfg[0].average_bitrate; }, -1, true},
        {"audio", REC_FLG_AUDIO_CFG, 0xba002016, arg(&AUDIO_16K),
         [](const rec_av_inst_t& a) { return a.audio_cfg->sample_rate; }, 0, true},
        {"gop", REC_FLG_H264_SETUP, 0xba00201e, arg(&GOP_15),
         [](const rec_av_inst_t& a) { return uint32_t(a.venc_cfg[0].N); }, 0, true},
        {"jpeg quality", REC_FLG_THM_QTABLE, 0xba002012, 20,
         [](const rec_av_inst_t& a) { return uint32_t(a.jpeg_cfg->quant_matrix[0]); }, -1, true},
    };
    for (const L& l : locks) {
        sim::run_in_task([&] {
            fresh();
            // The holder must own the bit before the command below is sent, otherwise that command
            // would find the record free and succeed.
            sim::harness_task(10, l.setter ? hold_bits_long : hold_bits, VP_INT(l.bit));
            const uint32_t before = l.read(inst());
            EXPECT_EQ(cmd(l.code, l.value), l.refused) << l.name;
            EXPECT_EQ(l.read(inst()), before) << l.name;
            // -1 means the bit is still away: a command that timed out must not set a bit it never
            // got, or it would free the record under its holder.
            EXPECT_EQ(recorder_ref_flags(l.bit), -1) << l.name;
            // Given back, the command goes through.
            dly_tsk(3000);
            // The delay covers what is left of either holder's sleep, at most about one second
            // after a setter's time-out. The call goes straight to the movie kind, as the front's
            // 0 would not prove success for the commands it sends to every pipeline.
            EXPECT_EQ(mw_rec_av_func(l.code, 0, l.value), 0) << l.name;
            EXPECT_NE(l.read(inst()), before) << l.name;
            // After a successful command the bit must be set again, which shows that the write
            // gave its lock back.
            EXPECT_EQ(recorder_ref_flags(l.bit), 0) << l.name;
        });
    }
}

// The first half checks which thumbnail sizes are taken, the second how the encoder size command
// spreads its size. The second needs a booted DSP interface, so it has a task and a fresh instance
// of its own.
TEST(rec_av, thumbnail_sizes_and_the_encode_size_reach_the_geometry)
{
    struct T {
        const char* name;
        mw_cmd_t code;
        std::array<uint32_t, 2> size;
        int result;
        uint16_t w, h;
        bool large = false; // thumbnail sizes allowed (core parameter 0xba008004)
    };
    const T cases[] = {
        {"any size taken", 0xba002027, {320, 240}, 0, 320, 240},
        {"any size, width not a multiple of 32", 0xba002027, {100, 80}, -1, 160, 120},
        {"any size, too wide", 0xba002027, {736, 480}, -1, 160, 120},
        {"without large thumbnails", 0xba002006, {320, 240}, 0, 160, 120},
        {"with large thumbnails", 0xba002006, {320, 240}, 0, 320, 240, true},
        {"with large thumbnails, bad width", 0xba002006, {100, 80}, -1, 160, 120, true},
    };
    // 320 is 10 * 32 and passes; 100 is not a multiple of 32 and fails. 736 is 23 * 32, so it is
    // refused for its width alone. Without large thumbnails the command 0xba002006 answers 0 yet
    // leaves the default 160x120, so the size has to be checked as well as the answer.
    for (const T& c : cases) {
        sim::run_in_task([&] {
            fresh();
            // Set after fresh, which resets the core and would otherwise be free to undo it.
            mw_rec_core().large_thm = c.large ? 1 : 0;
            EXPECT_EQ(cmd(c.code, arg(c.size.data())), c.result) << c.name;
            EXPECT_EQ(inst().still_cfg->thm_w, c.w) << c.name;
            EXPECT_EQ(inst().still_cfg->thm_h, c.h) << c.name;
        });
    }
    iav_fixture::run_booted([] {
        fresh(false);
        rec_av_inst_t& a = inst();
        // The stream number is the byte at offset 17, after four words and b16. Type 1 sets a
        // movie stream's size and type 2 the still picture's.
        struct config_t {
            uint32_t type, width, height, aspect;
            uint8_t b16, stream;
        };
        // Stream 2 is refused with its message; stream 0's size is the encode size and the VIN
        // configuration.
        const config_t bad{1, 1280, 720, 2, 0, 2};
        EXPECT_EQ(cmd(0xba00200a, arg(&bad)), 0);
        EXPECT_TRUE(mw_printed("MW_REC_SET_ENCODER_CONFIG: unsupport stream_id 2"));
        // The command answers 0 for the unknown stream too, so the untouched width is what shows
        // that the size was not taken.
        EXPECT_EQ(a.vin_cfg->encode_w, 0);
        const config_t hd{1, 1280, 720, 2, 0, 0};
        EXPECT_EQ(cmd(0xba00200a, arg(&hd)), 0);
        EXPECT_EQ(a.vin_cfg->encode_w, 1280);
        EXPECT_EQ(a.vin_cfg->encode_h, 720);
        // The record is reached through a pointer that is read on the next line, so a null has to
        // end the test here.
        ASSERT_NE(mw_rec_core().temp_vin_config, nullptr);
        EXPECT_EQ(mw_rec_core().temp_vin_config->width, 1280u);
        EXPECT_EQ(cmd(0xba002034), 5); // the video-mode class of 720 lines
        // Type 2: the still picture's size and aspect; the movie's sizes stay.
        const config_t still{2, 2592, 1944, 1, 0, 0};
        EXPECT_EQ(cmd(0xba00200a, arg(&still)), 0);
        EXPECT_EQ(a.still_cfg->main_w, 2592);
        EXPECT_EQ(a.still_cfg->main_h, 1944);
        EXPECT_EQ(mw_rec_core().still_aspect, 1u);
        EXPECT_EQ(a.vin_cfg->encode_w, 1280);
        // The preview update answers as the geometry does.
        EXPECT_EQ(cmd(0xba00205b), 0);
    });
}

// Pause and resume are checked in the states where they must not reach the engine: not encoding,
// stop pending and interval capture. The split request is then followed as far as the mux
// manager's queue.
TEST(rec_av, pause_resume_and_the_split_reach_the_engine_and_the_mux_manager)
{
    sim::run_in_task([] {
        fresh();
        rec_av_inst_t& a = inst();
        // Not encoding: the pause has nothing to stop and answers 0 with the out record cleared.
        uint32_t out[2] = {7, 7};
        // The out record was filled with 7 beforehand, so the zeros checked below must come from
        // the command.
        EXPECT_EQ(cmd(0xba00201b, arg(out)), 0);
        EXPECT_TRUE(mw_printed("Recorder has stop encode in pause cmd"));
        EXPECT_EQ(out[0], 0u);
        EXPECT_EQ(out[1], 0u);
        // A stopped recording is not resumed.
        a.stop_pending = 1;
        EXPECT_EQ(cmd(0xba00201a), -1);
        EXPECT_TRUE(mw_printed("Recorder has stop encode in resume_cmd"));
        // While an interval capture runs neither reaches the engine.
        a.stop_pending = 0;
        // With an interval capture active both commands answer 0, so a caller cannot tell from the
        // answer that nothing was paused or resumed.
        a.interval_active = 1;
        printk("-- interval capture running");
        EXPECT_EQ(cmd(0xba00201a), 0);
        EXPECT_EQ(cmd(0xba00201b, arg(out)), 0);
        EXPECT_TRUE(mw_printed("-- interval capture running", 1));

        // The split request reaches the mux-manager queue (the task runs below this one).
        EXPECT_EQ(cmd(0xba002090), 0);
        uint32_t code = 0;
        uintptr_t p1 = 1, p2 = 1;
        // This receive polls and does not wait, so the message must already be in the queue. It
        // also removes the message, and the mux-manager task will not see it.
        ASSERT_EQ(prcv_mqueue(mw_mmgr_queue_id, &code, &p1, &p2), 0);
        EXPECT_EQ(code, MMGR_MSG_SPLIT);
        EXPECT_EQ(p1, 0u);
        EXPECT_EQ(p2, 0u);
    });
}

// Covers the helpers of the instance's event flag by instance number, and the commands that ask
// about single bits. Referring answers 0 when the bits are raised and -1 when not, and leaves them
// as they are.
TEST(rec_av, instance_flag_waits_sets_and_refers)
{
    sim::run_in_task([] {
        fresh();
        EXPECT_EQ(mw_rec_av_refer(0, REC_INST_FREE), 0);
        EXPECT_EQ(cmd(0xba002055), -1);
        EXPECT_EQ(mw_recorder_cmd(0xba00004du, PIPE, 0), 0); // raises 0x10000
        EXPECT_EQ(mw_rec_av_refer(0, REC_AV_INST_MJPEG_DONE), 0);
        EXPECT_EQ(mw_rec_av_set_flag(0, REC_AV_INST_FIRST_PIC | REC_AV_INST_YUV_DONE), 0);
        // Two bits were raised: the first two commands now find theirs, while the third asks for
        // one that was not raised and still answers -1.
        EXPECT_EQ(cmd(0xba002055), 0);
        EXPECT_EQ(cmd(0xba002056), 0);
        EXPECT_EQ(cmd(0xba002057), -1);
        // A successful wait also takes the bits it waited for, which is why the same question
        // answers -1 on the next line. A second waiter would need them raised again.
        EXPECT_EQ(mw_rec_av_wait_flag(0, REC_AV_INST_FIRST_PIC | REC_AV_INST_YUV_DONE), 0);
        EXPECT_EQ(cmd(0xba002055), -1);
        EXPECT_EQ(mw_rec_av_clear_flag(0, REC_INST_FREE), 0);
        EXPECT_EQ(mw_rec_av_refer(0, REC_INST_FREE), -1);
        // A transition that never finishes: the wait ends after 10 s.
        SYSTIM before{}, after{};
        get_tim(&before);
        EXPECT_EQ(mw_rec_av_wait_flag(0, REC_INST_DONE), -1);
        get_tim(&after);
        // Compared for equality and not with a margin: the wait must last the full time-out,
        // neither ending early nor starting over.
        EXPECT_EQ(systim_to_ms(after) - systim_to_ms(before), UD(REC_AV_WAIT_FLAG_MS));
        // -50 is the kernel's time-out error, E_TMOUT, and the second number is the awaited bit
        // pattern in hexadecimal.
        EXPECT_TRUE(mw_printed("STM wait flag failed ErrorCode: -50 40000000", 2));
        // The quick-view hand-shake mark is on the recorder flag.
        recorder_clear_flags(REC_FLG_QUICKVIEW);
        EXPECT_EQ(cmd(0xba00204f), 0);
        EXPECT_EQ(recorder_ref_flags(REC_FLG_QUICKVIEW), 0);
        // Instance numbers past the pool.
        EXPECT_EQ(mw_rec_av_set_flag(1, 1), -1);
        // For an instance number past the pool the command function answers 0, unlike the flag
        // functions, which answer -1.
        EXPECT_EQ(mw_rec_av_func(0xba002003u, 1, 0), 0);
    });
}

// 0xba002079 switches the filter, 0xba00207b reads the state in force and 0xba00207a stores a
// strength record.
TEST(rec_av, noise_filter_switches_wait_for_the_filter_strength)
{
    sim::run_in_task([] {
        fresh();
        rec_av_inst_t& a = inst();
        EXPECT_EQ(cmd(0xba002079, 1), 0);
        EXPECT_TRUE(mw_printed("TURN ON MCTF", 2));
        EXPECT_EQ(cmd(0xba00207b), 1);
        // While encoding the switch is kept for the next start.
        a.encoding = 1;
        // The command answers 0 while encoding, but the state read back is still on. The same
        // command sent after encoding has ended switches it off.
        EXPECT_EQ(cmd(0xba002079, 0), 0);
        EXPECT_EQ(cmd(0xba00207b), 1);
        a.encoding = 0;
        EXPECT_EQ(cmd(0xba002079, 0), 0);
        EXPECT_TRUE(mw_printed("TURN OFF MCTF", 2));
        EXPECT_EQ(cmd(0xba00207b), 0);
        mctf_strength_t m{};
        // The first and the last of the 18 bytes are set, so the comparison below also notices a
        // copy that stops short.
        m.v[0] = 3;
        m.v[17] = 9;
        // Any value but 128 gives the message. The strengths are stored all the same, as the
        // comparison of the whole record shows.
        a.vin_cfg->noise_filter_strength = 5;
        EXPECT_EQ(cmd(0xba00207a, arg(&m)), 0);
        EXPECT_TRUE(mw_printed("noise_filter_strength 5 != 128 ", 2));
        EXPECT_EQ(std::memcmp(a.mctf_info, &m, sizeof m), 0);
    });
}

TEST(rec_av, pre_recording_needs_room_for_the_buffered_video)
{
    sim::run_in_task([] {
        fresh();
        rec_av_inst_t& a = inst();
        // No drive: no room at all.
        a.video_size.threshold = 4 * 1024 * 1024;
        // 8 * 1024 * 1024 bits a second is 1 MiB a second, so the threshold of 4 MiB stands for
        // four seconds of video that need room on the drive. The later 512 KiB is half a second,
        // below the one-second step, and passes without a drive.
        a.venc_cfg[0].average_bitrate = 8 * 1024 * 1024;
        EXPECT_EQ(cmd(0xba00207d), -1);
        EXPECT_TRUE(mw_printed(" MW_REC_PRECORD not premit ", 2));
        // A threshold below one second of video asks for nothing.
        a.video_size.threshold = 512 * 1024;
        EXPECT_EQ(cmd(0xba00207d), 0);
    });
}

// The set entry answers -1 even for the two codes it stores, so its result says nothing about
// success and the fields are read instead. vui_enable starts at 1, which makes the 0 a real
// change.
TEST(rec_av, set_stores_its_two_codes_and_answers_minus_one)
{
    sim::run_in_task([] {
        fresh();
        EXPECT_EQ(mw_recorder_cmd(0xba002047u, PIPE, 0), -1);
        EXPECT_EQ(inst().vui_enable, 0);
        EXPECT_EQ(mw_rec_av_set(0, 0xba002007u, 1), -1);
        EXPECT_EQ(inst().enc_param[0].piv_mode_sel, 1);
        EXPECT_EQ(mw_rec_av_get(0, 0xba002007u, 0), -1);
        // Release frees the instance for the next create and keeps its records.
        h264_enc_setup_t* const venc = inst().venc_cfg;
        // Releasing gives back the slot but not the memory behind it. The next create answers
        // instance 0 again, takes the new pipeline number 3 and must find the same encoder record,
        // not allocate another.
        EXPECT_EQ(mw_rec_av_release(0), 0);
        EXPECT_EQ(mw_rec_av_create(3), 0);
        EXPECT_EQ(inst().pipe, 3);
        EXPECT_EQ(inst().venc_cfg, venc);
    });
}

} // namespace
