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
#include "src/mw/rec/rec_mux_test_world.h"
#include "src/mw/rec/rec_test_harness.h"

namespace fx = fmt_fixture;

namespace app_text_track_mux_test {

constexpr uint32_t TRACK_PERIOD_MS = 2000;
constexpr uint8_t EXT_TYPE_GPS = 1;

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

            mux_world::world w;
            w.start();
            ASSERT_FALSE(::testing::Test::HasFatalFailure());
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
            const rec_movie_info_t info = mux_world::info_of(rec, w.idx_id, 0, 0);
            mw_mmgr_inst_t* in = mmgr_init_movie(w.pool, &info, {&track, 1});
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
        const std::vector<std::string> files = mux_world::movies_on_card();
        ASSERT_EQ(files.size(), 1u);
        const std::string host = mux_world::host_copy(files[0], std::string("gps_track_") + c.name + ".mp4");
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
