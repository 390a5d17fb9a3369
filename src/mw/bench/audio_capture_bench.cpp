// 60 s of 48 kHz stereo from the microphone through the audio input and encoder blocks (AAC-LC
// 128 kbit/s, then AC-3 192 kbit/s), the frames taken off the bitstream object as a muxer would,
// beside ffmpeg encoding the same PCM single-threaded in the same run, both in CPU time. Prints
// one BENCH line per codec.
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "sim/board/microphone.h"
#include "sim/kernel/harness.h"
#include "sim/soc/soc.h"
#include "src/iav/iav_audio.h"
#include "src/iav/iav_obj.h"
#include "src/mw/audio/audio_api.h"
#include "src/mw/audio/audio_test_util.h"
#include "tests/support/bench_cpu.h"

namespace {

constexpr double SECONDS = 60;
constexpr double TARGET = 1.5;

struct codec_run {
    const char* name;
    uint8_t type;
    uint32_t bitrate;
    const char* ffmpeg_codec;
};

// CPU seconds of the capture and encoding; frames coded into *frames.
double ours(const codec_run& c, uint32_t* frames)
{
    double spent = 0;
    sim::run_in_task([&] {
        if (audio_test_bring_up() != 0)
            return;
        sim::microphone mic(sim::harness_soc().i2s());
        mic.tone(1000, -20);
        const int obj = iavobj_create(audio_enc_max_frame_bytes(c.type) * 64, 16 * 64);
        audio_enc_cfg_t cfg{};
        cfg.codec_type = c.type;
        cfg.sample_rate = 48000;
        cfg.enc_option = 't';
        cfg.in_channels = 2;
        cfg.in_param = c.bitrate;
        cfg.ac3_bitrate = c.bitrate;
        cfg.iav_obj = uint32_t(obj);
        cfg.pcm_channels = 2;
        if (iav_audio_encode_setup(&cfg) != 0)
            return;
        const double t0 = cpu_now();
        iav_audio_encode_start();
        for (int ms = 0; ms < int(SECONDS * 1000); ms += 200) {
            dly_tsk(200);
            while (iavobj_get_desc_rp(obj)) {
                ++*frames;
                iavobj_update_desc_rp(obj);
            }
        }
        iav_audio_encode_stop();
        audio_enc_wait_stopped();
        spent = cpu_now() - t0;
        audio_enc_close();
    });
    return spent;
}

} // namespace

int main()
{
    const std::string dir = "/tmp/audio_capture_bench_" + std::to_string(getpid());
    const std::string pcm = dir + "/in.s16";
    bool ok = std::system(("mkdir -p " + dir).c_str()) == 0 &&
              std::system(("ffmpeg -v error -y -f lavfi -i sine=f=1000:d=60:sample_rate=48000 -af volume=-20dB -ac 2 "
                           "-f s16le " + pcm).c_str()) == 0;
    const codec_run runs[] = {{"aac", 0x20, 128000, "aac -b:a 128k"}, {"ac3", 0x50, 192000, "ac3 -b:a 192k"}};
    int status = ok ? 0 : 1;
    for (const codec_run& c : runs) {
        uint32_t frames = 0;
        const double mine = ours(c, &frames);
        const double c0 = children_cpu();
        const bool ran = ok && std::system(("ffmpeg -v error -threads 1 -f s16le -ar 48000 -ac 2 -i " + pcm +
                                            " -c:a " + c.ffmpeg_codec + " -f null -").c_str()) == 0;
        const double theirs = children_cpu() - c0;
        const double ratio = theirs > 0 ? mine / theirs : 0;
        const bool good = ran && frames > 0;
        std::printf("BENCH audio_capture_encode_%s: %.3f s vs ffmpeg -threads 1 %.3f s = ratio %.2f, target <= %.1f: %s\n",
                    c.name, mine, theirs, ratio, TARGET, good && ratio <= TARGET ? "held" : "missed");
        if (!good)
            status = 1;
    }
    std::system(("rm -rf " + dir).c_str());
    return status;
}
