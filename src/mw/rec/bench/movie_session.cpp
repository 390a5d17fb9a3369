/*
 * Records one movie on the simulated camera and reports picture count, wall time, and the number
 * and size of the MP4 files on the card. record() does its work inside the fixture's run: audio,
 * DSP, file naming and recorder come up in turn, configure() fills the first movie instance, and
 * movie_run hands that instance's settings to the encoders and the mux manager. The instance is
 * the shared state, so it must be configured before movie_run copies from it. Failures travel as
 * text in the result's error, where an empty string means success.
 */
#include "src/mw/rec/bench/movie_session.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <sstream>
#include <string>

#include "sim/board/microphone.h"
#include "sim/dsp/dsp_model.h"
#include "sim/dsp/dsp_picture.h"
#include "sim/kernel/harness.h"
#include "sim/kernel/itron.h"
#include "sim/soc/soc.h"
#include "src/comsvc/mqueue.h"
#include "src/comsvc/rct/rct.h"
#include "src/fio/ff_names.h"
#include "src/fio/fs_test_util.h"
#include "src/iav/dsp_boot.h"
#include "src/iav/iav_api.h"
#include "src/iav/iav_msg.h"
#include "src/iav/iav_obj.h"
#include "src/mw/audio/audio_sys.h"
#include "src/mw/dmf/dcf.h"
#include "src/mw/dmf/dmf.h"
#include "src/mw/dmf/mw_index.h"
#include "src/mw/fmt/testutil/fmt_fixture.h"
#include "src/mw/image/img_api.h"
#include "src/mw/mw_api_ids.h"
#include "src/mw/mw_cmd.h"
#include "src/mw/mw_services.h"
#include "src/mw/mw_sys.h"
#include "src/mw/rec/rec_av.h"
#include "src/mw/rec/rec_mmgr.h"
#include "src/peripheral/acodec/aucodec.h"
#include "src/peripheral/dma/dma.h"
#include "src/peripheral/i2c/idc.h"
#include "tests/support/core_log_lines.h"

namespace fx = fmt_fixture;

namespace rec_bench {

namespace {

mw_arg_t arg(const void* p) { return reinterpret_cast<mw_arg_t>(p); }

// cmd() sends its commands to this pipe, and recorder_up() fails unless the pipe it creates gets
// this number.
constexpr uint32_t PIPE = 1;
int cmd(mw_cmd_t code, mw_arg_t param) { return mw_recorder_cmd(code, PIPE, param); }

// The frame-rate code of 29.97 pictures a second, and its tick at the movie time scale.
constexpr uint8_t RATE_2997 = 1;
// 180000 / 6006 = 29.97 pictures a second.
constexpr uint32_t TIME_SCALE = 180000, TICK_2997 = 6006;

constexpr uint32_t VIDEO_DESCRIPTORS = 2048;
// The largest file size the recorder takes, as the application sets it: a muxer without a size
// limit would end its file at every IDR.
constexpr uint32_t SIZE_LIMIT_MB = 3750;
constexpr uint32_t BUFFER_SECONDS = 8;
constexpr uint32_t BITS_ALIGN = 8192; // the DSP's bitstream buffers are whole 8 KB blocks
constexpr uint32_t AUDIO_FRAMES_A_SECOND = 48; // 48000 / 1024, rounded up

// Stands in as the application's event callback, since the session waits on time and on the mux
// pool and not on events.
void ignore_event(hmsg_t) {}

const dcf_create_args_t DCF_ARGS{nullptr, u"DCIM", u"MEDIA", u"TAVO"};

// The audio path as start-up leaves it (storage and the interrupt manager are up already).
void audio_up()
{
    rct_init();
    dma_init();
    idc_init();
    aucodec_register_ops();
    audio_start();
}

// File names by the DCF on D:, an index store for the muxer.
bool naming_up(int32_t& idx_id)
{
    mw_set_active_drive(3);
    idx_temp_forget();
    mw_index_reset_contexts();
    if (mw_index_cmd(MW_INDEX_REGISTER, arg(&idx_temp_ops), arg(&idx_id)) != 0)
        return false;
    ff_set_own_unicode_mode(FF_MODE_ALWAYS);
    dmf_front_reset();
    dcf_reset();
    for (mw_dmf_reg_t& w : dcf_id_word) {
        w.id = MW_DMF_ID_NONE;
        if (mw_dmf_cmd(MW_DMF_REGISTER, arg(&dcf_dmf_ops), arg(&w)) != 0)
            return false;
    }
    const mw_dmf_inst_t inst{u'D', DMF_VR_MIXED, 0, &DCF_ARGS};
    uint32_t index = 0;
    if (mw_dmf_cmd(DMF_CMD_CREATE_INST, arg(&inst), arg(&index)) != 0 ||
        mw_dmf_cmd(DCF_INIT_DRIVE_WAIT, 0, arg(u"D:")) != 0)
        return false;
    // Each entry of the map is bound to the DCF, so no file type is left with another naming
    // scheme.
    for (uint32_t& b : dmf_vrtype_map)
        b = DMF_BIND_DCF;
    return true;
}

// The core and the movie kind with its one pipeline, as start-up registers them.
bool recorder_up()
{
    mw_rec_core_reset();
    mw_rec_av_reset();
    if (mw_recorder_cmd(MW_RECORDER_REGISTER, arg(&mw_rec_core_ops.head), 0) != 0)
        return false;
    // Both numbers start at -1 and are checked after registration, because the rest of the session
    // relies on them: kind 0 here and the pipe number in cmd().
    int32_t kind = -1, pipe = -1;
    if (mw_recorder_cmd(MW_REC_KIND_REGISTER, arg(&mw_rec_av_ops.head), arg(&kind)) != 0 || kind != 0)
        return false;
    return mw_recorder_cmd(MW_REC_CREATE_PIPE, 0, arg(&pipe)) == 0 && pipe == int32_t(PIPE);
}

// The application's settings through the kind's commands: sound and video, MP4 on the card by the
// asynchronous stream, split mode 3 at the length limit, the largest size limit, the bit rate, 1080
// lines at 29.97.
bool configure(rec_av_inst_t& a, const session_options& opt, int32_t idx_id)
{
    const mw_impl_ids_t& ids = mw_impl_ids();
    const char16_t ext[5] = u"MP4";
    struct {
        uint32_t kind, format_id, stream_id;
        const char16_t* name;
    } format{1, uint32_t(ids.mp4_mux_id), 0, ext};
    // The stream id stands in the second and fourth words, the same asynchronous stream in both.
    const uint32_t stream[4] = {1, uint32_t(ids.aio_stream_id), 0, uint32_t(ids.aio_stream_id)};
    struct {
        uint8_t mode, stream;
        uint16_t h2;
        // The maximum is one and a half times the average and the minimum half of it: 12000000
        // gives 18000000 and 6000000.
        uint32_t average, maximum, minimum;
    } rate{1, 0, 0, opt.bitrate, opt.bitrate / 2 * 3, opt.bitrate / 2};
    const uint8_t index[2] = {uint8_t(idx_id), 0};
    const struct {
        rec_gop_req_t gop;
        uint8_t stream;
    } gop{{0, opt.M, opt.N, opt.idr_distance}, 0};
    struct {
        uint32_t type, width, height, aspect;
        uint8_t b16, stream;
    } size{1, opt.width, opt.height, 2, 0, 0};
    // The chain stops at the first command that answers other than 0, and the settings after it
    // are not sent.
    if (cmd(0xba002001u, opt.sound ? REC_ENC_AV : REC_ENC_VIDEO_ONLY) != 0 || cmd(0xba002015u, arg(&format)) != 0 || cmd(0xba002020u, arg(stream)) != 0 ||
        cmd(0xba00200fu, 3) != 0 || cmd(0xba002086u, opt.length_limit_s) != 0 || cmd(0xba00201fu, SIZE_LIMIT_MB) != 0 ||
        cmd(0xba00207fu, arg(index)) != 0 || cmd(0xba00200du, arg(&rate)) != 0 || cmd(0xba00201eu, arg(&gop)) != 0)
        return false;
    // The size goes first and the direct writes to the instance follow, so that the values written
    // below are the ones that stand.
    cmd(0xba00200au, arg(&size));
    // 1080 lines at 29.97 from the sensor, whatever the preview geometry made of the size.
    a.venc_cfg[0].vin_frame_rate = a.venc_cfg[0].vout_frame_rate = RATE_2997;
    a.venc_cfg[1].vin_frame_rate = RATE_2997;
    a.movie_cfg[0].time_scale = TIME_SCALE;
    a.movie_cfg[0].tick = TICK_2997;
    video_preproc_t& vpp = *a.vin_cfg;
    // This field takes the plain number 30, unlike the encoder configurations above, which take
    // the rate code.
    vpp.vin_frame_rate = 30;
    vpp.vidcap_w = vpp.main_w = vpp.encode_w = vpp.preview_w = opt.width;
    vpp.vidcap_h = vpp.main_h = vpp.encode_h = vpp.preview_h = opt.height;
    // The buffers as the application sizes them: 8 s of each stream, the unsaved-data threshold
    // at three quarters.
    const uint32_t vbits = (std::max<uint32_t>(opt.bitrate, 1000000) / 8 * BUFFER_SECONDS) & ~(BITS_ALIGN - 1);
    // Rates under 1000000 count as 1000000, and the size is rounded down to whole blocks. At
    // 12000000 bits a second, 8 s are 12000000 bytes, cut to 1464 blocks or 11993088 bytes, with
    // the threshold at 8994816. The descriptors take 2048 * 16 = 32768.
    const uint32_t video[7] = {0, vbits, vbits / 4 * 3, VIDEO_DESCRIPTORS * 16, 0, 3, 0};
    const uint32_t aframes = AUDIO_FRAMES_A_SECOND * BUFFER_SECONDS;
    // 48 * 8 = 384 frames, times the frame size that the command answers, rounded down to whole 8
    // KB blocks. The frame size is asked for only now, after the encode type and the other
    // settings have been sent.
    const uint32_t abits = (aframes * uint32_t(cmd(0xba002066u, 0))) & ~(BITS_ALIGN - 1);
    const uint32_t audio[7] = {2, abits, abits / 4 * 3, aframes * 16, 0, 1, 0};
    cmd(0xba002061u, arg(audio));
    cmd(0xba002061u, arg(video));
    // The answers of the two buffer commands are not looked at; the sizes found in the instance
    // show whether both were taken.
    return a.video_size.bits_size == vbits && a.audio_size.bits_size == abits;
}

// The kernel's system time cut to 32 bits. Callers use only differences, which unsigned
// subtraction keeps right across one wrap.
uint32_t now_ms()
{
    SYSTIM t{};
    get_tim(&t);
    return uint32_t(systim_to_ms(t));
}

// The set-up, start and stop of the movie state handler's preview -> record -> preview path.
struct movie_run {
    rec_av_inst_t& a;
    rec_setup_req_t req{};
    rec_start_req_t start{};
    rec_stop_req_t stop{};
    mw_mmgr_inst_t* mux = nullptr;

    // Buffer sizes, the encode type and other plain values are copied here, while the
    // configurations go in as pointers. The object must therefore be built after configure(), and
    // the instance must outlive it.
    explicit movie_run(rec_av_inst_t& inst) : a(inst)
    {
        req.vpp = a.vin_cfg;
        req.secondary = a.secondary_size;
        req.setup[0] = &a.venc_cfg[0];
        req.enc[0] = &a.enc_param[0];
        req.info[0] = &a.movie_cfg[0];
        req.audio = a.audio_cfg;
        req.fade = a.fade_cfg;
        req.jpeg = a.piv_jpeg;
        req.jpeg_enable = a.piv_jpeg_enable;
        req.calib_cb = a.calib_cb;
        req.video_bits_size = a.video_size.bits_size;
        req.video_desc_size = a.video_size.desc_size;
        req.audio_bits_size = a.audio_size.bits_size;
        req.audio_desc_size = a.audio_size.desc_size;
        req.vui_enable = a.vui_enable;
        req.encode_type = a.encode_type;
        req.cavlc = uint8_t(a.cavlc);
        req.avsync_monitor = -1;
        // start and stop both point at the instance's encoding field, so the two requests work on
        // the same state.
        start = {&a.movie_cfg[0], &a.enc_param[0], nullptr, a.vin_cfg, a.mctf_cfg, a.mctf_on, 0,
                 a.video_size.threshold, &a.encoding, a.encode_type, 0};
        stop = {&a.movie_cfg[0], a.fade_cfg, a.vin_cfg, &a.venc_cfg[0], a.audio_cfg, a.encode_type, &a.encoding,
                REC_STOP_NORMAL, uint8_t(a.cavlc), 0, -1, -1};
    }

    // Returns an empty string on success, or else the step that failed; the steps after a failure
    // are not run.
    std::string begin()
    {
        if (set_video_preproc(a.vin_cfg) != 0)
            return "video preprocessing refused";
        if (rec_setup_encoders(&req) != 0)
            return "encoder set-up failed";
        mux = mmgr_init_movie(a.mux_pool, &a.movie_cfg[0], {});
        if (!mux)
            return "no movie context";
        // The start message is queued before the encoders are started, so it stands ahead of
        // anything that their output may cause to be queued.
        snd_mqueue(mw_mmgr_queue_id, MMGR_MSG_START, 0, 0);
        if (rec_start_encoders(&start) != 0)
            return "encoder start failed";
        return "";
    }

    // The encoders stop; the mux manager writes what is left and closes the file.
    std::string end()
    {
        if (rec_stop_movie_recorder_bounded(&stop) != 0)
            return "encoder stop failed";
        // Taken after the encoders have stopped, so the 20 s limit covers only the mux manager's
        // writing and closing.
        const uint32_t t0 = now_ms();
        // The context goes back as the last step of the close, after the file is shut.
        const auto busy = [&] {
            // Looks at every slot of the pool, not just this run's context, so one slot still in
            // use keeps the wait going.
            return std::any_of(std::begin(a.mux_pool->movie_used), std::end(a.mux_pool->movie_used),
                               [](uint8_t u) { return u != 0; });
        };
        while (busy()) {
            if (now_ms() - t0 > 20000)
                return "the mux manager did not finish";
            // The delay gives up the processor, so the tasks that write and close the file can run
            // between two looks.
            dly_tsk(10);
        }
        return "";
    }
};

} // namespace

// The third value is the number of groups between IDR pictures: an idr_distance of 60 with N = 15
// gives 4. The division drops a remainder, and N must not be 0. 30000 / 1001 is the 29.97 rate
// that configure() sets.
movie_settings settings_of(const session_options& opt)
{
    return {opt.M, opt.N, uint32_t(opt.idr_distance / opt.N), 30000, 1001, 48000, 2};
}

session_result record(const std::string& name, const session_options& opt)
{
    session_result res;
    fx::options fo;
    fo.card_sectors = opt.card_sectors;
    fx::run(
        name,
        [&] {
            // A failure carries the camera's last lines with it.
            struct log_on_failure {
                session_result& r;
                // Runs on each way out of the lambda, early returns included. It is declared
                // before the other locals and so destroyed after them, when the error text is
                // final.
                ~log_on_failure()
                {
                    if (r.error.empty())
                        return;
                    for (const std::string& l : core_log_tail(30))
                        r.error += "\n  " + l;
                }
            } log{res};
            audio_up();
            if (dsp_boot(0) != 0) {
                res.error = "the DSP did not boot";
                return;
            }
            dly_tsk(100);
            sim::harness_dsp().set_encoder_threads(opt.encoder_threads);
            if (opt.tap)
                sim::harness_dsp().set_encode_tap([&](const sim::dsp_picture& p) { opt.tap(p.y, p.u, p.v); });
            sim::microphone mic(sim::harness_soc().i2s());
            mic.tone(opt.tone_hz, opt.tone_dbfs);
            int32_t idx_id = -1;
            if (!naming_up(idx_id)) {
                res.error = "no file naming";
                return;
            }
            mw_set_app_callback(ignore_event);
            mw_registry().img_sensor = &img_sensor_ops;
            if (!recorder_up()) {
                res.error = "the recorder did not register";
                return;
            }
            dly_tsk(5);
            rec_av_inst_t& a = rec_av_instances()[0];
            if (!configure(a, opt, idx_id)) {
                res.error = "a setting was refused";
                return;
            }
            // Built only after configure() has succeeded, because the constructor copies the
            // buffer sizes.
            movie_run run(a);
            const auto t0 = std::chrono::steady_clock::now();
            res.error = run.begin();
            if (!res.error.empty())
                return;
            // Each turn waits one second of kernel time, while the trace shows the wall time spent
            // so far.
            for (uint32_t s = 0; s < opt.seconds; ++s) {
                dly_tsk(1000);
                if (opt.trace)
                    std::fprintf(stderr, "rec_movie_bench: %u s, %u pictures, %.1f s wall\n", s + 1,
                                 iav_get_total_h264_encoded(),
                                 std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
            }
            // Copied before end(), so the image holds the card with the movie still open. Empty
            // output from cp counts as success. The result is only noted here, so that the
            // recording is still stopped and closed in the usual way.
            const bool cut_kept =
                opt.cut_image.empty() || fx::sh("cp --sparse=always " + fx::card_image() + " " + opt.cut_image).empty();
            if (opt.trace)
                std::fprintf(stderr, "rec_movie_bench: stopping\n");
            res.error = run.end();
            // A failed stop keeps its own message; the missing image is reported only when the
            // stop went well.
            if (res.error.empty() && !cut_kept)
                res.error = "the cut card image was not kept";
            if (opt.trace)
                std::fprintf(stderr, "rec_movie_bench: stopped: %s\n", res.error.c_str());
            res.wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            res.pictures = iav_get_total_h264_encoded();
            // The tap refers to the caller's options, so an empty function takes its place once
            // the recording is over.
            sim::harness_dsp().set_encode_tap(std::function<void(const sim::dsp_picture&)>{});
            res.ok = res.error.empty();
        },
        fo);
    // Set before the success check, so a caller can find and delete the image after a failed
    // session too.
    res.card_image = fx::card_image();
    if (!res.ok)
        return res;
    // mdir's lines of the movie folder: name, extension, size, date, time.
    std::istringstream dir(fstest::mtools("mdir -/", res.card_image, "::/DCIM"));
    for (std::string line; std::getline(dir, line);) {
        std::istringstream words(line);
        std::string base, ext, size;
        // Only lines whose second word is MP4 and whose third is all digits count, which leaves
        // out folders, headings and totals. A line beginning "X MP4 5000" adds one file and 5000
        // bytes.
        if (words >> base >> ext >> size && ext == "MP4" && !size.empty() &&
            std::all_of(size.begin(), size.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            ++res.files;
            res.bytes += std::stoull(size);
        }
    }
    return res;
}

} // namespace rec_bench
