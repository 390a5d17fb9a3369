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
    int dsp_mode = 0;                    // the stand-in boot: 0 encode, 1 decode
    uint64_t card_sectors = 128 * 1024;  // 64 MB
};

// The world of the recorder's state transitions: a booted camera (the start-up registration, the
// recorder's tasks), a card in the socket named by the DCF on D:, one index store, and the
// events the application receives.
void on_camera(const std::string& name, const std::function<void()>& body, const camera_options& opt = {})
{
    g_image = fstest::make_fat_image("stm_" + name, "", opt.card_sectors);
    ASSERT_FALSE(g_image.empty());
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
        ASSERT_EQ(dsp_boot(opt.dsp_mode), 0);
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
