// The text track through the movie mux manager into an MP4 on the card: the extra-data service
// asks the car recorder's writer for a sample every 2 s, the samples reach the track's bitstream
// object, and the muxer writes them as the movie's "gps " data stream beside the picture and the
// sound. A user's tools then see the stream and its samples, in order, each 2 s after the last.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include "sim/kernel/harness.h"
#include "sim/kernel/itron.h"
#include "src/app/app_gps.h"
#include "src/app/app_gps_test_util.h"
#include "src/app/app_pref.h"
#include "src/app/app_status.h"
#include "src/app/app_timer.h"
#include "src/comsvc/app_msg.h"
#include "src/comsvc/mqueue.h"
#include "src/fio/ff.h"
#include "src/fio/ff_names.h"
#include "src/iav/iav_obj.h"
#include "src/mw/dmf/dcf.h"
#include "src/mw/dmf/dmf.h"
#include "src/mw/dmf/dmf_card_test_util.h"
#include "src/mw/dmf/mw_index.h"
#include "src/mw/fmt/iso/isomux.h"
#include "src/mw/fmt/testutil/fmt_fixture.h"
#include "src/mw/mw_api_ids.h"
#include "src/mw/mw_ext.h"
#include "src/mw/mw_services.h"
#include "src/mw/mw_sys.h"
#include "src/mw/rec/rec_av.h"
#include "src/mw/rec/rec_core.h"
#include "src/mw/rec/rec_mux.h"
#include "src/mw/rec/rec_params.h"
#include "src/mw/rec/rec_test_harness.h"

namespace fx = fmt_fixture;

namespace app_text_track_mux_test {

const dcf_create_args_t DCF_ARGS{nullptr, u"DCIM", u"MEDIA", u"TAVO"};
constexpr uint32_t TRACK_PERIOD_MS = 2000;
constexpr uint8_t EXT_TYPE_GPS = 1;

// The mux manager's surroundings: the index store, the DCF naming movies on D:, the recorder core
// with the movie handler as pipeline 1's mux handler, and one mux pool.
mw_mmgr_pool_t* start_mux(int32_t& idx_id)
{
    mw_set_active_drive(3);
    idx_temp_forget();
    mw_index_reset_contexts();
    EXPECT_EQ(mw_index_cmd(MW_INDEX_REGISTER, reinterpret_cast<mw_arg_t>(&idx_temp_ops),
                           reinterpret_cast<mw_arg_t>(&idx_id)),
              0);
    ff_set_own_unicode_mode(FF_MODE_ALWAYS);
    dmf_front_reset();
    dcf_reset();
    for (mw_dmf_reg_t& w : dcf_id_word) {
        w.id = MW_DMF_ID_NONE;
        EXPECT_EQ(mw_dmf_cmd(MW_DMF_REGISTER, reinterpret_cast<mw_arg_t>(&dcf_dmf_ops), reinterpret_cast<mw_arg_t>(&w)), 0);
    }
    const mw_dmf_inst_t inst{u'D', DMF_VR_MIXED, 0, &DCF_ARGS};
    uint32_t index = 0;
    EXPECT_EQ(mw_dmf_cmd(DMF_CMD_CREATE_INST, reinterpret_cast<mw_arg_t>(&inst), reinterpret_cast<mw_arg_t>(&index)), 0);
    EXPECT_EQ(mw_dmf_cmd(DCF_INIT_DRIVE_WAIT, 0, reinterpret_cast<mw_arg_t>(u"D:")), 0);
    for (uint32_t& b : dmf_vrtype_map)
        b = DMF_BIND_DCF;
    rec_harness::install(recmux_movie_func);
    dly_tsk(1);
    const T_CFLG f{.flgatr = TA_WMUL, .iflgptn = 0};
    const T_CMTX mx{.mtxatr = TA_INHERIT, .ceilpri = 0};
    mw_mmgr_pool_t* pool = mmgr_pool_create(0, 0);
    if (!pool)
        return nullptr;
    pool->rec.pipe = 1;
    pool->rec.inst_flag = int16_t(acre_flg(&f));
    pool->rec.mutex = acre_mtx(&mx);
    pool->rec.storage_mon = pool->rec.rate_mon = 0xff;
    return pool;
}

// The movie parameters of the fixture's recording, as the engine fills them for stream 0.
rec_movie_info_t movie_info(const fx::recording& rec, int32_t idx_id)
{
    const fx::recording_options& o = rec.options();
    rec_movie_info_t i{};
    i.format_id = uint32_t(mw_impl_ids().mp4_mux_id);
    const char16_t ext[5] = u"MP4";
    std::copy(std::begin(ext), std::end(ext), i.ext);
    i.brate_mode = 1;
    i.avg_brate = i.min_brate = i.max_brate = o.bitrate;
    i.size_limit_mb = 3750;
    i.audio_tag = FMT_ATYPE_AAC;
    i.audio_channels = o.channels;
    i.audio_rate = o.srate;
    i.audio_obj = uint32_t(rec.audio_object());
    i.audio_samples = uint16_t(rec.samples_per_audio_frame());
    i.video_codec = REC_CODEC_H264;
    i.mode = 1;
    i.M = o.M;
    i.N = o.N;
    i.idr_interval = o.idr_interval;
    i.ar_x = 16, i.ar_y = 9;
    i.width = o.width, i.height = o.height;
    i.time_scale = o.rate_num, i.tick = o.rate_den;
    i.video_obj = uint32_t(rec.video_object());
    i.stream_impl = i.companion_impl = uint32_t(mw_impl_ids().aio_stream_id);
    i.index_kind = uint8_t(idx_id);
    i.SAR_width = i.SAR_height = 1;
    return i;
}

std::vector<std::string> movies_on_card()
{
    std::vector<std::string> out;
    for (const std::string& p : dmfcard::mdir_all(fx::card_image()))
        if (p.size() > 4 && p.substr(p.size() - 4) == ".MP4")
            out.push_back(p.substr(2));
    std::sort(out.begin(), out.end());
    return out;
}

// A recording of 7 s: four samples, at 0, 2, 4 and 6 s of the movie. The GPS track is the "gps "
// data track whatever text mode the muxer is set to for other text tracks.
TEST(app_text_track_mux, the_movie_carries_the_samples_in_its_track)
{
    struct Case {
        const char* name;
        uint8_t text_mode;
        const char* streams; // ffprobe's codec_type,codec_tag_string of each stream
        const char* map;
    };
    const Case cases[] = {
        {"text", 1, "video,avc1\naudio,mp4a\ndata,gps \n", "0:d"},
        {"gps", 0, "video,avc1\naudio,mp4a\ndata,gps \n", "0:d"},
    };
    const std::string rmc = app_gps_test::rmc_at(1711197319, 'A');
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fx::options opt;
        opt.card_sectors = 128 * 1024;
        fx::run(std::string("gps_track_") + c.name, [&] {
            // The car recorder started, with a sentence received.
            app_init_pref();
            sys_status.pref = app_pref_live();
            hmsg_queue_init();
            app_timer_init();
            rec_car_sensor_gps_reset();
            ASSERT_EQ(rec_car_sensor_sensors_start(false), 0);
            rec_car_sensor_gps_sentence_cb(rmc.c_str(), int(rmc.size() + 1));
            ASSERT_EQ(fmt_isomux_set(nullptr, MW_FMT_SET_ISO_TEXT, c.text_mode), 0);

            int32_t idx_id = -1;
            mw_mmgr_pool_t* pool = start_mux(idx_id);
            ASSERT_NE(pool, nullptr);
            fx::recording_options ro;
            ro.width = 320, ro.height = 180;
            ro.audio = fx::sound::aac;
            ro.bitrate = 600000;
            ro.sound_seconds = 8;
            ro.text_tracks = 1;
            fx::recording rec(ro);
            // The service's first track takes its samples from the car recorder every 2 s.
            ASSERT_EQ(mw_ext_invoke(MW_EXT_SET_PRODUCER, reinterpret_cast<mw_arg_t>(&wt_text_track_producer), 0), 0);
            ASSERT_EQ(mw_ext_invoke(MW_EXT_SET_PERIOD, TRACK_PERIOD_MS, 0), 0);
            rec_av_ext_track_t track{};
            track.enable = 1;
            track.type = EXT_TYPE_GPS;
            track.period_ms = TRACK_PERIOD_MS;
            track.bsobj = reinterpret_cast<void*>(uintptr_t(rec.text_object(0)));
            const rec_movie_info_t info = movie_info(rec, idx_id);
            mw_mmgr_inst_t* in = mmgr_init_movie(pool, &info, {&track, 1});
            ASSERT_NE(in, nullptr);
            ASSERT_EQ(iavobj_set_notify(mw_mmgr_queue_id, rec.video_object(), 10), 0);
            rec.start();
            snd_mqueue(mw_mmgr_queue_id, MMGR_MSG_START, 0, 0);
            dly_tsk(7100);
            rec.stop();
            dly_tsk(1500);
            rec_car_sensor_sensors_stop();
            fmt_isomux_set(nullptr, MW_FMT_SET_ISO_TEXT, 1);
        }, opt);
        const std::vector<std::string> files = movies_on_card();
        ASSERT_EQ(files.size(), 1u);
        const std::string host = fx::temp_path(std::string("gps_track_") + c.name + ".mp4");
        std::remove(host.c_str());
        fx::sh("mcopy -n -i " + fx::card_image() + " ::" + files[0] + " " + host);
        EXPECT_EQ(fx::sh("ffprobe -v error -show_entries stream=codec_type,codec_tag_string -of csv=p=0 " + host),
                  c.streams);
        EXPECT_EQ(fx::sh("ffmpeg -v error -xerror -i " + host + " -map 0:v -map 0:a -f null -"), "");
        EXPECT_EQ(fx::sh("ffprobe -v error -select_streams " + std::string(c.map).substr(2) +
                         " -show_entries packet=pts_time -of csv=p=0 " + host),
                  "0.000000\n2.000000\n4.000000\n6.000000\n");
        // The samples, in order, are the writer's texts.
        const std::string data = fx::sh("ffmpeg -v error -i " + host + " -map " + c.map + " -c copy -f data -");
        const std::regex sample(R"(\$BEGIN([^;]*);\$TIME:(\d{10})\$END \$BEGINGSENSOR:([^;]*);\$TIME:(\d{10})\$END)");
        std::vector<long long> times;
        for (auto it = std::sregex_iterator(data.begin(), data.end(), sample); it != std::sregex_iterator(); ++it) {
            const std::smatch& m = *it;
            EXPECT_EQ(m[1].str(), rmc);
            EXPECT_EQ(m[2].str(), m[4].str());
            EXPECT_EQ(m[3].str(), "+0.00:+0.00:+0.00");
            times.push_back(std::stoll(m[2].str()));
        }
        EXPECT_EQ(times, (std::vector<long long>{180000, 360000, 540000, 720000})) << data;
        EXPECT_NE(fx::sh("mediainfo " + host).find("Duration"), std::string::npos);
        std::remove(host.c_str());
    }
}

} // namespace app_text_track_mux_test
