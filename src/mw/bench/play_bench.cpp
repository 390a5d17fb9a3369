// A minute of 1080p30 H.264 with 48 kHz AAC played through the media API on the camera in
// process (card, demuxer, DSP decoding and showing, the sound through the audio decoder), timed
// on the wall clock from the open to the end of the stream, beside ffmpeg decoding the same clip
// on one thread (`-threads 1 -f null`). Prints one BENCH line.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "sim/kernel/itron.h"
#include "src/mw/mw_api_player.h"
#include "src/mw/mw_api_sensor.h"
#include "src/mw/player/play_fixture.h"
#include "src/mw/player/plyr_core.h"

namespace {

constexpr double TARGET = 1.5;
constexpr int SECONDS = 60, FPS = 30, GOP = 30;

double wall_now()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

} // namespace

int main()
{
    using namespace play_e2e;
    const std::string clip = make_clip("bench1080.mp4", 1920, 1080, FPS, SECONDS, GOP, true);
    double t0 = wall_now();
    sh("ffmpeg -v error -threads 1 -i " + clip + " -f null -");
    const double theirs = wall_now() - t0;
    double ours = 0;
    bool ended = false;
    options o;
    o.card_sectors = 512 * 1024;
    o.keep_planes = false;
    o.files = {{"BENCH.MP4", clip}};
    run("bench", [&] {
        set_gop_entry(clip, GOP);
        if (VMP_config(STM_PLAY, STM_VIDEO_PLYR) != 0)
            return;
        const double start = wall_now();
        if (VMP_play_open(u"D:\\BENCH.MP4", 2) != 0)
            return;
        ended = wait_event(HMSG_PLYR_EOS, (SECONDS + 10) * 1000);
        ours = wall_now() - start;
        // Every frame shown once: a stream that broke off is no result.
        ended = ended && pictures().size() == size_t(SECONDS * FPS) && count(HMSG_PLYR_FORCED_STOP) == 0;
        std::printf("play_1080p30: %zu pictures shown\n", pictures().size());
        pictures().clear();
        VMP_play_do_op(304, 0);
        VMP_config(STM_PLAY, 0);
    }, o);
    sh("rm -f " + clip);
    const double ratio = ended && theirs > 0 ? ours / theirs : 0;
    const bool held = ended && ratio <= TARGET;
    std::printf("BENCH play_1080p30: %.3f s vs ffmpeg -threads 1 -f null %.3f s = ratio %.2f, target <= %.1f: %s\n", ours,
                theirs, ratio, TARGET, held ? "held" : "missed");
    return 0;
}
