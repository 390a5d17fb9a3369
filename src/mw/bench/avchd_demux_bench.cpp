// The AVCHD demuxer on a 1080p30 clip of ten minutes (pre-coded H.264 and 48 kHz stereo AC-3,
// recorded by the AVCHD muxer onto a simulated card): normal play of the whole clip into the
// decoder's rings, the decoder off (the rings emptied after every call), in CPU time. In the same
// run ffmpeg copies the video out of the same clip (`-map 0:v -c copy -f h264`). One BENCH line.
// ENV: AVCHD_DEMUX_BENCH_SECONDS, the clip's length (a multiple of 10).
#include <cstdio>
#include <cstdlib>
#include <string>

#include <unistd.h>

#include "src/iav/decfifo.h"
#include "src/mw/bench/bench_streams.h"
#include "src/mw/fmt/ts/avchd_clpi.h"
#include "src/mw/fmt/ts/avchd_demux.h"
#include "src/mw/fmt/ts/tsmux.h"

namespace fx = fmt_fixture;
using namespace bench_streams;

namespace {

constexpr double TARGET = 1.5;
constexpr uint32_t FPS = 30, GOP = 30, CHUNK_SECONDS = 10;

struct play_result {
    double cpu = 0;
    uint32_t fed = 0, audio = 0;
    bool ok = false;
};

// Normal play of the clip on the card, 30 pictures a call.
play_result play(const char* name)
{
    play_result res;
    fmt_movie_t mv{};
    const std::u16string path = fx::card_path(name);
    std::copy(path.begin(), path.end(), mv.fname);
    const mw_stream_ops_t* ops = mwst::ops_of(mw_impl_ids().fio_stream_id);
    mw_stream_t* clip = mw_stream_ctx_alloc();
    mw_stream_t* info = mw_stream_ctx_alloc();
    mv.p_source = {ops, clip};
    mv.p_idx = {ops, info};
    const int vobj = fx::decoder_object(IAVOBJ_VID_DEC, 8u << 20, 64);
    const int aobj = fx::decoder_object(IAVOBJ_AUD_DEC, 1u << 20, 256);
    fx::attach_video(mv, vobj);
    mv.abits = uint32_t(aobj);
    mv.aring_base = iavobj_get_bits_start(aobj);
    mv.aring_limit = iavobj_get_bits_limit(aobj) + 1;
    mv.atype = FMT_ATYPE_AC3;
    ctx_format_t* ctx = fmt_ctx_get();
    ctx->ctx_type = mv.kind;
    ctx->rec = &mv;
    uint32_t rd = iavobj_get_bits_wp(vobj);
    double t0 = cpu_now();
    int r = fmt_avchddemux.open(ctx);
    res.cpu += cpu_now() - t0;
    for (int calls = 0; r == 0 && calls < 1000000; ++calls) {
        t0 = cpu_now();
        const int n = fmt_avchddemux.process(ctx, FMT_OP_FORWARD, 30, 0);
        res.cpu += cpu_now() - t0;
        if (n > 0)
            res.fed += uint32_t(n);
        // The decoder's side, not timed: both rings emptied.
        const uint32_t wp = iavobj_get_bits_wp(vobj);
        const uint32_t size = mv.vring_limit - mv.vring_base;
        iavobj_dsp_update_bits_rp(vobj, (wp + size - rd) % size);
        rd = wp;
        while (iavobj_get_desc_rp(aobj)) {
            ++res.audio;
            iavobj_update_desc_rp(aobj);
        }
        iavobj_flush_buffer(aobj);
        decfifo_reset();
        if (mv.err || (mv.vdts == MAX_TIMESTAMP && n <= 0))
            break;
    }
    res.ok = r == 0 && mv.err == 0 && mv.vdts == MAX_TIMESTAMP;
    if (r == 0)
        fmt_avchddemux.close(ctx);
    fmt_ctx_release(ctx);
    mw_stream_ctx_free(clip);
    mw_stream_ctx_free(info);
    return res;
}

} // namespace

int main()
{
    const uint32_t seconds = bench_seconds("AVCHD_DEMUX_BENCH_SECONDS", CHUNK_SECONDS, 600);
    const std::string dir = "/tmp/avchd_demux_bench_" + std::to_string(getpid());
    const streams st = make_streams(dir, seconds, CHUNK_SECONDS, FPS, GOP, "8M");
    std::string ac3_path;
    const std::vector<bytes> ac3 = st.ok ? make_ac3(dir, seconds + 1, ac3_path) : std::vector<bytes>{};
    if (!st.ok || ac3.empty()) {
        std::printf("avchd_demux_bench: could not make the streams\n");
        std::system(("rm -rf " + dir).c_str());
        return 1;
    }
    movie_plan m2{&fmt_avchdmux, "MUX.MTS", AVCHD_EP_BUF_BYTES, seconds, FPS, GOP, 60, 20, 8000000 + 192000, true};
    m2.ac3 = true;
    m2.tmp_name = "MUX.TMP";
    mux_result rec;
    play_result pl;
    fx::options o;
    o.card_sectors = 4u << 20; // 2 GiB, FAT32
    fx::run("avchd_demux_bench", [&] {
        rec = record_movie(m2, st.chunk, ac3, "");
        if (rec.ok)
            pl = play("MUX.MTS");
    }, o);
    const std::string card = fx::card_image();
    const std::string movie = dir + "/MUX.MTS";
    const bool got = rec.ok && fx::sh("mcopy -o -n -i " + card + " ::MUX.MTS " + movie).empty();
    std::remove(card.c_str());
    const double c0 = children_cpu();
    const bool ff_ok =
        got && std::system(("ffmpeg -nostdin -v error -y -i " + movie + " -map 0:v -c copy -f h264 /dev/null").c_str()) == 0;
    const double ff = children_cpu() - c0;
    const bool ok = rec.ok && pl.ok && ff_ok && pl.fed == rec.frames;
    if (!ok)
        std::printf("avchd_demux_bench: recorded %d (%u frames), played %d (%u frames), ffmpeg %d\n", int(rec.ok),
                    unsigned(rec.frames), int(pl.ok), unsigned(pl.fed), int(ff_ok));
    line("avchd_demux", "-i F.MTS -map 0:v -c copy -f h264", pl.cpu, ff, ok, TARGET);
    std::printf("avchd_demux_bench: %u pictures and %u sound frames fed from %u s of clip\n", unsigned(pl.fed),
                unsigned(pl.audio), unsigned(seconds));
    std::system(("rm -rf " + dir).c_str());
    return ok ? 0 : 1;
}
