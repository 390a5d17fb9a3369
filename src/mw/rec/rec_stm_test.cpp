// The state-transition task driving the movie kind on a booted camera with a card: preview,
// recording and back through the media API's recorder calls, the files players read, the
// transition table's answers and messages, the recorder's events, and a DSP that hangs while a
// recording stops.
#include "src/mw/rec/rec_stm.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "sim/dsp/dsp_model.h"
#include "sim/kernel/harness.h"
#include "sim/kernel/itron.h"
#include "src/fio/ff_names.h"
#include "src/fio/fs_test_util.h"
#include "src/iav/dsp_boot.h"
#include "src/iav/iav.h"
#include "src/iav/iav_state.h"
#include "src/iav/ucld.h"
#include "src/iav/testutil/iav_boot_fixture.h"
#include "src/comsvc/rct/rct.h"
#include "src/mw/audio/audio_sys.h"
#include "src/mw/dmf/dcf.h"
#include "src/mw/mw_resource.h"
#include "src/peripheral/acodec/aucodec.h"
#include "src/peripheral/dma/dma.h"
#include "src/peripheral/i2c/idc.h"
#include "src/mw/dmf/dmf.h"
#include "src/mw/dmf/dmf_card_test_util.h"
#include "src/mw/dmf/mw_index.h"
#include "src/mw/mw_api_ids.h"
#include "src/mw/mw_api_rec.h"
#include "src/mw/mw_api_sensor.h"
#include "src/mw/mw_register.h"
#include "src/mw/mw_services.h"
#include "src/mw/mw_sys.h"
#include "src/mw/mw_test_util.h"
#include "src/mw/rec/rec_mmgr.h"
#include "tests/support/core_log_lines.h"

namespace {

std::vector<hmsg_t> g_app;
void collect(hmsg_t m) { g_app.push_back(m); }

const dcf_create_args_t DCF_ARGS{nullptr, u"DCIM", u"MEDIA", u"TAVO"};
std::string g_image;
std::string g_log;

// What a test asks of the camera it runs on.
struct camera_options {
    int dsp_mode = 0;                    // the stand-in boot: 0 encode, 1 decode, -1 none
    uint64_t card_sectors = 128 * 1024;  // 64 MB
    uint32_t fill_kb = 0;                // a file of this size on the card before it goes in
};

// The world of the recorder's state transitions: a booted camera (the start-up registration, the
// recorder's tasks), a card in the socket named by the DCF on D:, one index store, and the
// events the application receives.
void on_camera(const std::string& name, const std::function<void()>& body, const camera_options& opt = {})
{
    g_image = fstest::make_fat_image("stm_" + name, "", opt.card_sectors);
    ASSERT_FALSE(g_image.empty());
    if (opt.fill_kb) {
        const std::string filler = g_image + ".fill";
        ASSERT_TRUE(fstest::ok(fstest::run("head -c " + std::to_string(opt.fill_kb * 1024) + " /dev/zero > " + filler)));
        const std::string out = fstest::mtools("mcopy", g_image, filler + " ::FILL.BIN");
        std::remove(filler.c_str());
        ASSERT_TRUE(fstest::ok(out)) << out;
    }
    fstest::insert(g_image);
    iav_fixture::load_partition();
    sim::run_in_task([&] {
        // Storage first: its start sets the interrupt manager up afresh.
        fstest::boot_storage();
        // The audio path's drivers, the DSP interface and the audio service.
        rct_init();
        dma_init();
        idc_init();
        aucodec_register_ops();
        ucld_set_flash_ops(&iav_fixture::partition_flash);
        ucld_init();
        ASSERT_EQ(iav_init(IDSP_RAM_START, IDSP_RAM_SIZE, IAV_BITS_FIFO_SIZE), 0);
        audio_start();
        if (opt.dsp_mode >= 0) {
            ASSERT_EQ(dsp_boot(opt.dsp_mode), 0);
        }
        dly_tsk(100);
        vmp_config_reset();
        mw_resource_forget();
        // Every task names its files in UTF-16, as the camera's start-up leaves them.
        ff_set_all_unicode_mode(FF_MODE_ALWAYS);
        ASSERT_EQ(mw_register_all(), 0);
        g_app.clear();
        mw_set_app_callback(collect);
        mw_set_active_drive(3);
        int32_t idx_id = -1;
        ASSERT_EQ(mw_index_cmd(MW_INDEX_REGISTER, reinterpret_cast<mw_arg_t>(&idx_temp_ops),
                               reinterpret_cast<mw_arg_t>(&idx_id)),
                  0);
        const mw_dmf_inst_t inst{u'D', DMF_VR_MIXED, 0, &DCF_ARGS};
        uint32_t index = 0;
        ASSERT_EQ(mw_dmf_cmd(DMF_CMD_CREATE_INST, reinterpret_cast<mw_arg_t>(&inst), reinterpret_cast<mw_arg_t>(&index)), 0);
        ASSERT_EQ(mw_dmf_cmd(DCF_INIT_DRIVE_WAIT, 0, reinterpret_cast<mw_arg_t>(u"D:")), 0);
        for (uint32_t& b : dmf_vrtype_map)
            b = DMF_BIND_DCF;
        const uint8_t kind[2] = {uint8_t(idx_id), 0};
        mw_recorder_cmd(0xba00207fu, mw_impl_ids().av_recorder, reinterpret_cast<mw_arg_t>(kind));
        dly_tsk(10);
        body();
    });
    fstest::eject();
}


rec_av_inst_t& movie() { return rec_av_instances()[0]; }

// A movie as the application sets one: MP4 at the sensor's size, 29.97 frames a second, GOP M 1
// N 15, 1 Mbit/s with AAC, split mode 3 at split_s seconds.
void configure(uint32_t split_s = 0)
{
    ASSERT_GE(VMP_rec_set_mux_format(1, 3), 0);
    VMP_rec_set_rate_200c(1, 1000000, 0, 0);
    VMP_rec_cmd_201e(1, 1, 15, 1);
    VMP_rec_cmd_200f(3);
    VMP_rec_cmd_201f(3750);
    VMP_rec_cmd_2086(split_s ? split_s : 60);
    // The sensor's 29.97 frames a second: the movie kind takes no video-mode command yet, so the
    // rate its video mode would set is set on the records.
    movie().venc_cfg[0].vin_frame_rate = movie().venc_cfg[0].vout_frame_rate = 1;
    movie().movie_cfg[0].tick = 6006;
}

// The state the kind holds, after the task has had time to run what was asked.
uint8_t settle_state(uint32_t ms = 50)
{
    dly_tsk(ms);
    return movie().state;
}

std::vector<std::string> movies_on_card()
{
    std::vector<std::string> out;
    for (const std::string& p : dmfcard::mdir_all(g_image))
        if (p.size() > 4 && p.substr(p.size() - 4) == ".MP4")
            out.push_back(p.substr(2));
    std::sort(out.begin(), out.end());
    return out;
}

std::string log_tail(int n = 60)
{
    std::string out;
    for (const std::string& l : core_log_tail(n))
        out += l + "\n";
    return out;
}

std::string sh(const std::string& cmd) { return fstest::run(cmd + " 2>&1"); }

std::string host_copy(const std::string& card_path, const std::string& as)
{
    const std::string host = g_image + "." + as;
    std::remove(host.c_str());
    sh("mcopy -n -i " + g_image + " ::" + card_path + " " + host);
    return host;
}

TEST(rec_stm, the_task_starts_with_the_recorder)
{
    on_camera("task", [] {
        const rec_stm_task_t& t = rec_stm_task_record();
        EXPECT_EQ(t.ready, 1u);
        EXPECT_GT(t.task_id, 0);
        EXPECT_EQ(t.queue_id, rec_stm_get_qid());
        EXPECT_EQ(iav_state.illegal_signal_queue, ID(rec_stm_get_qid()));
        EXPECT_TRUE(mw_printed("State transition manager ready, mbx_id = "));
        T_RTSK r{};
        ASSERT_EQ(ref_tsk(t.task_id, &r), E_OK);
        EXPECT_EQ(r.tskbpri, REC_STM_TASK_PRIORITY);
    });
}

// Preview, a recording of a few seconds, back to preview and idle through VMP_config: the state
// messages in order, a file ffprobe reads as H.264 with AAC at the set size.
TEST(rec_stm, a_movie_records_to_the_card_through_the_media_api)
{
    std::vector<std::string> files;
    std::string size;
    on_camera("record", [&] {
        VMP_config(1, STM_PIPE_AV);
        configure();
        ASSERT_EQ(settle_state(500), REC_STATE_PREVIEW);
        VMP_config(5, STM_PIPE_AV);
        ASSERT_EQ(settle_state(500), REC_STATE_MRECORD) << log_tail();
        dly_tsk(4000);
        VMP_config(1, STM_PIPE_AV);
        ASSERT_EQ(settle_state(3000), REC_STATE_PREVIEW);
        VMP_config(0, STM_PIPE_AV);
        ASSERT_EQ(settle_state(1000), REC_STATE_IDLE);
        const std::vector<hmsg_t> states = {1, 5, 1, 0};
        std::vector<hmsg_t> got;
        for (hmsg_t m : g_app)
            if (m < 0x100)
                got.push_back(m);
        EXPECT_EQ(got, states);
        files = movies_on_card();
        g_log = log_tail(3000);
    });
    std::string listing;
    for (const std::string& f : files)
        listing += f + " " + sh("ffprobe -v error -show_entries format=duration,size -of csv=p=0 " + host_copy(f, "x.mp4"));
    ASSERT_EQ(files.size(), 1u) << listing << g_log;
    const std::string f = host_copy(files[0], "movie.mp4");
    const std::string info =
        sh("ffprobe -v error -show_entries stream=codec_name,width,height,sample_rate,channels -of csv=p=0 " + f);
    EXPECT_NE(info.find("h264," + size), std::string::npos) << info;
    EXPECT_NE(info.find("aac,48000,2"), std::string::npos) << info;
    const double dur = std::stod(sh("ffprobe -v error -show_entries format=duration -of csv=p=0 " + f));
    EXPECT_NEAR(dur, 4.0, 1.0);
    EXPECT_EQ(sh("ffmpeg -v error -xerror -i " + f + " -f null -"), "");
}

} // namespace

namespace {

constexpr uint32_t PIPE = 1;

UD now_ms()
{
    SYSTIM t{};
    get_tim(&t);
    return systim_to_ms(t);
}

// The state messages (below 0x100) and the events the application received since the mark.
std::vector<hmsg_t> app_since(size_t mark) { return {g_app.begin() + std::ptrdiff_t(mark), g_app.end()}; }

// A state request as the application makes it, and what the application heard back.
std::vector<hmsg_t> request(mw_cmd_t code, uint32_t settle_ms = 200)
{
    const size_t mark = g_app.size();
    mw_recorder_cmd(code, PIPE, 0);
    dly_tsk(settle_ms);
    return app_since(mark);
}

// Requests refused or answered by the table, from idle and from preview: the state they leave and
// the messages the application gets (a refused request repeats the state; the silent flag keeps a
// success quiet but not a failure).
TEST(rec_stm, the_transition_table_answers_and_reports_each_request)
{
    on_camera("table", [] {
        configure();
        struct step {
            const char* what;
            mw_cmd_t request;
            uint8_t state_after;
            std::vector<hmsg_t> heard;
        };
        const step steps[] = {
            {"idle to recording: only preview records", REC_REQ_MRECORD, REC_STATE_IDLE, {0}},
            {"idle to still capture is no transition", REC_REQ_STILL_CAPTURE, REC_STATE_IDLE, {0}},
            {"idle to preview, silent", REC_REQ_PREVIEW | REC_REQ_SILENT, REC_STATE_PREVIEW, {}},
            {"preview to preview is no transition", REC_REQ_PREVIEW, REC_STATE_PREVIEW, {1}},
            {"preview to sound recording is another kind's", REC_REQ_SOUND, REC_STATE_PREVIEW, {1}},
            {"preview to idle, silent", REC_REQ_IDLE | REC_REQ_SILENT, REC_STATE_IDLE, {}},
            {"idle to recording, silent, still refused and told", REC_REQ_MRECORD | REC_REQ_SILENT, REC_STATE_IDLE, {0}},
            {"idle to preview", REC_REQ_PREVIEW, REC_STATE_PREVIEW, {1}},
            {"preview to idle", REC_REQ_IDLE, REC_STATE_IDLE, {0}},
        };
        for (const step& s : steps) {
            SCOPED_TRACE(s.what);
            EXPECT_EQ(request(s.request), s.heard);
            EXPECT_EQ(movie().state, s.state_after);
        }
        // A player's state is refused with its message.
        rec_av_transit(7, 0, 0);
        EXPECT_TRUE(mw_printed("7 is player's state"));
        EXPECT_EQ(movie().state, REC_STATE_IDLE);
        // A waiting request returns once the transition is over, with its outcome.
        EXPECT_EQ(mw_recorder_cmd(REC_REQ_PREVIEW | REC_REQ_WAIT, PIPE, 0), 0);
        EXPECT_EQ(movie().state, REC_STATE_PREVIEW);
        EXPECT_EQ(mw_recorder_cmd(REC_REQ_MJPEG | REC_REQ_WAIT, PIPE, 0), -1);
        EXPECT_EQ(movie().state, REC_STATE_PREVIEW);
    });
}

// The recorder's events and the DSP's notices in a state: the application events they become.
TEST(rec_stm, events_become_application_events_by_state)
{
    on_camera("events", [] {
        struct ev {
            uint8_t state;
            uint32_t code;
            std::vector<hmsg_t> heard;
        };
        const ev cases[] = {
            {REC_STATE_MRECORD, REC_EV_FILE_LIMIT, {HMSG_REACH_FILE_LIMIT}},
            {REC_STATE_PREVIEW, REC_EV_FILE_LIMIT, {}},
            {REC_STATE_PREVIEW, REC_EV_SOUND_LIMIT, {HMSG_REACH_FILE_LIMIT}},
            {REC_STATE_PREVIEW, REC_EV_STORAGE_FULL, {HMSG_REC_STORAGE_FULL}},
            {7, REC_EV_STORAGE_FULL, {}},
            {REC_STATE_IDLE, REC_EV_WRITE_FAILED, {HMSG_REC_STORAGE_IO_ERROR}},
            {REC_STATE_MRECORD, REC_EV_INDEX_LIMIT, {HMSG_REACH_INDEX_LIMIT}},
            {REC_STATE_PREVIEW, REC_EV_INDEX_LIMIT, {}},
            {REC_STATE_MRECORD, REC_EV_RAW_TAKEN, {}},
            {REC_STATE_MRECORD, REC_EV_LOW_SPEED, {HMSG_REC_RUN_OUT}},
            {REC_STATE_MRECORD, REC_DSP_UNSAVED_A, {HMSG_REC_RUN_OUT}},
            {REC_STATE_MRECORD, REC_DSP_UNSAVED_C, {HMSG_REC_RUN_OUT}},
            // A sensor input has no signal to lose.
            {REC_STATE_PREVIEW, REC_EV_INPUT_LOST, {}},
        };
        for (const ev& c : cases) {
            SCOPED_TRACE(::testing::Message() << std::hex << c.code << " in state " << int(c.state));
            movie().state = c.state;
            const size_t mark = g_app.size();
            // The recorder's events come through its front, the DSP's notices straight into the queue.
            if (c.code >> 28 == 5)
                ASSERT_EQ(rec_stm_send(c.code, 0, PIPE), 0);
            else
                ASSERT_EQ(mw_recorder_cmd(c.code, 0, PIPE), 0);
            dly_tsk(20);
            std::vector<hmsg_t> heard = app_since(mark);
            EXPECT_EQ(heard, c.heard);
            EXPECT_EQ(movie().state, c.state);
        }
        movie().state = REC_STATE_IDLE;
        EXPECT_EQ(rec_av_state_handler(0xba000088u, 0, 0), -1);
        EXPECT_EQ(rec_av_state_handler(0x12345678u, 0, 0), -1);
    });
}

// A recording started and stopped three times in one run: each start finds its contexts and
// objects again and each file plays.
TEST(rec_stm, a_recording_starts_again_after_each_stop)
{
    std::vector<std::string> files;
    on_camera("again", [&] {
        configure();
        ASSERT_EQ(mw_recorder_cmd(REC_REQ_PREVIEW | REC_REQ_WAIT, PIPE, 0), 0);
        for (int i = 0; i < 3; ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(mw_recorder_cmd(REC_REQ_MRECORD | REC_REQ_WAIT, PIPE, 0), 0);
            dly_tsk(1500);
            EXPECT_EQ(mw_recorder_cmd(REC_REQ_PREVIEW | REC_REQ_WAIT, PIPE, 0), 0);
        }
        files = movies_on_card();
        EXPECT_EQ(std::count(g_app.begin(), g_app.end(), HMSG_REC_STORAGE_IO_ERROR), 0);
    });
    ASSERT_EQ(files.size(), 3u);
    for (size_t i = 0; i < files.size(); ++i) {
        const std::string f = host_copy(files[i], "again" + std::to_string(i) + ".mp4");
        const double dur = std::stod(sh("ffprobe -v error -show_entries format=duration -of csv=p=0 " + f));
        EXPECT_NEAR(dur, 1.5, 0.6) << files[i];
    }
}

// The preview takes the DSP into encoding through the resource manager, whatever the start-up
// left it in: not booted, booted to encode (the stand-in boot), or booted to decode. From each a
// recording starts, the DSP codes, and the file plays.
TEST(rec_stm, a_recording_starts_from_each_state_the_dsp_was_left_in)
{
    const struct {
        const char* name;
        int boot;
    } cases[] = {{"not_booted", -1}, {"encode", 0}, {"decode", 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        camera_options opt;
        opt.dsp_mode = c.boot;
        std::vector<std::string> files;
        on_camera(std::string("dsp_") + c.name, [&] {
            configure();
            EXPECT_EQ(iav_op_mode.operation_mode, c.boot < 0 ? IAV_NO_MODE : uint32_t(c.boot));
            ASSERT_EQ(mw_recorder_cmd(REC_REQ_PREVIEW | REC_REQ_WAIT, PIPE, 0), 0);
            EXPECT_EQ(iav_op_mode.operation_mode, IAV_ENCODE_MODE);
            ASSERT_EQ(mw_recorder_cmd(REC_REQ_MRECORD | REC_REQ_WAIT, PIPE, 0), 0) << log_tail();
            dly_tsk(1500);
            EXPECT_EQ(mw_recorder_cmd(REC_REQ_PREVIEW | REC_REQ_WAIT, PIPE, 0), 0);
            EXPECT_EQ(mw_recorder_cmd(REC_REQ_IDLE | REC_REQ_WAIT, PIPE, 0), 0);
            files = movies_on_card();
        }, opt);
        ASSERT_EQ(files.size(), 1u);
        const std::string f = host_copy(files[0], std::string("dsp_") + c.name + ".mp4");
        EXPECT_NEAR(std::stod(sh("ffprobe -v error -show_entries format=duration -of csv=p=0 " + f)), 1.5, 0.6);
        EXPECT_EQ(sh("ffmpeg -v error -xerror -i " + f + " -f null -"), "");
    }
}

// A card without room for the recording's reserve: the recording is refused with the state
// repeated, the pipeline stays in preview with nothing started, and no file is left.
TEST(rec_stm, a_full_card_refuses_the_recording)
{
    camera_options opt;
    opt.card_sectors = 8 * 1024; // 4 MB
    opt.fill_kb = 3700;
    on_camera("full", [] {
        configure();
        ASSERT_EQ(mw_recorder_cmd(REC_REQ_PREVIEW | REC_REQ_WAIT, PIPE, 0), 0);
        EXPECT_EQ(request(REC_REQ_MRECORD, 1000), std::vector<hmsg_t>{REC_STATE_PREVIEW});
        EXPECT_EQ(movie().state, REC_STATE_PREVIEW);
        EXPECT_TRUE(mw_printed("RECORDER: Storage freespace = ", 200));
        EXPECT_EQ(mw_rec_core().space_ok, 0);
        EXPECT_GT(mw_rec_core().required_kb, 0u);
        EXPECT_EQ(movie().encoding, 0);
        EXPECT_TRUE(movies_on_card().empty());
    }, opt);
}

// The DSP hangs while a movie records: the stop to idle ends within the bound (and a frame's
// polling and the close of the file written so far, which the stop waits for), forced, with the
// error event, and the pipeline is idle.
TEST(rec_stm, a_hung_dsp_leaves_the_recorder_idle_within_the_bound)
{
    on_camera("hang", [] {
        configure();
        ASSERT_EQ(mw_recorder_cmd(REC_REQ_PREVIEW | REC_REQ_WAIT, PIPE, 0), 0);
        ASSERT_EQ(mw_recorder_cmd(REC_REQ_MRECORD | REC_REQ_WAIT, PIPE, 0), 0);
        dly_tsk(2000);
        sim::harness_dsp().inject(sim::dsp_fault::hang);
        const size_t mark = g_app.size();
        const UD t0 = now_ms();
        mw_recorder_cmd(REC_REQ_IDLE, PIPE, 0);
        while (movie().state != REC_STATE_IDLE && now_ms() - t0 < 2 * REC_STM_STOP_BOUND_MS)
            dly_tsk(10);
        EXPECT_EQ(movie().state, REC_STATE_IDLE);
        EXPECT_LE(now_ms() - t0, REC_STM_STOP_BOUND_MS + 250) << log_tail();
        dly_tsk(200);
        const std::vector<hmsg_t> heard = app_since(mark);
        EXPECT_NE(std::find(heard.begin(), heard.end(), HMSG_REC_STORAGE_IO_ERROR), heard.end());
        EXPECT_NE(std::find(heard.begin(), heard.end(), hmsg_t(REC_STATE_IDLE)), heard.end());
        EXPECT_EQ(movie().encoding, 0);
    });
}

} // namespace
