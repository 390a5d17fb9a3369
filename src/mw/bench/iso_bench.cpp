// The MP4 muxer and its rebuild after a power cut on a minute of 1080p30 H.264 and 48 kHz stereo
// AAC, the encoders bypassed: pre-coded frames are put into the encoder objects as the DSP and the
// sound encoder leave them, and the muxer writes them to a simulated card with its sync at every
// IDR. Beside it, in the same run and in CPU time, ffmpeg muxes the same streams
// (`-c copy -f mp4`) and copies the rebuilt movie (`-i F -c copy`). The finished movie is then
// played through the ISO demuxer into the decoder objects (beside ffmpeg reading it, `-c copy -f
// null`); a 2 GB movie recorded the same way is divided in the middle by the ISO editor (beside
// ffmpeg copying both halves). Prints four BENCH lines; `iso_bench iso_divide` only the last.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

#include "src/iav/decfifo.h"
#include "src/iav/iav_obj.h"
#include "src/mw/dmf/mw_index.h"
#include "src/mw/fmt/fmt_media.h"
#include "src/mw/fmt/iso/iso_demux.h"
#include "src/mw/fmt/iso/iso_edit.h"
#include "src/mw/fmt/iso/isomux.h"
#include "src/mw/fmt/testutil/fmt_fixture.h"
#include "src/mw/fmt/testutil/fmt_rebuild.h"
#include "src/mw/mw_api_ids.h"
#include "src/mw/mw_cmd.h"
#include "src/mw/mw_stream_test_util.h"
#include "src/mw/mw_sys.h"
#include "src/mw/bench/bench_streams.h"
#include "tests/support/bench_cpu.h"

namespace fx = fmt_fixture;

namespace {

constexpr double TARGET = 1.5, DIVIDE_TARGET = 0.1;
constexpr uint64_t DIVIDE_BYTES = 2000000000; // the divided movie
constexpr uint32_t FPS = 30, GOP = 30;
constexpr uint32_t CHUNK_SECONDS = 10, MOVIE_SECONDS = 60;
constexpr uint32_t VIDEO_LEAD = 60; // frames put ahead of the muxer (2 s, a quarter of the ring)
constexpr uint32_t PROCESS_COUNT = 20;

using namespace bench_streams;

// Records the movie into MUX.MP4 as the recorder does; just before close the card image is
// copied to cut_image (the card as a power cut there would leave it).
mux_result record(const std::vector<au_t>& chunk, const std::vector<bytes>& aac, const std::string& cut_image)
{
    const movie_plan plan{&fmt_mp4mux, "MUX.MP4", ISO_IDX_BUF_SIZE, MOVIE_SECONDS, FPS, GOP, VIDEO_LEAD, PROCESS_COUNT,
                                12000000};
    mux_result res = record_movie(plan, chunk, aac, cut_image);
    res.cpu += res.close_cpu;
    return res;
}

struct feed_result {
    double cpu = 0;
    bool ok = false;
    uint32_t frames = 0;
};

// What the decoder takes after each call: every ring and descriptor emptied (not timed).
void drain(std::initializer_list<int> objs)
{
    for (int o : objs) {
        iavobj_flush_buffer(o);
        while (iavobj_get_desc_rp(o))
            iavobj_update_desc_rp(o);
    }
    decfifo_reset();
}

// The player's normal play of the whole movie: the demuxer opened on the card file, process with
// the forward code until both streams ended; only the demuxer's calls are timed.
feed_result feed(const std::u16string& path)
{
    feed_result res;
    const int vobj = fx::decoder_object(IAVOBJ_VID_DEC, 8u << 20, 64);
    const int aobj = fx::decoder_object(IAVOBJ_AUD_DEC, 1u << 20, 64);
    fmt_movie_t mv{};
    std::copy(path.begin(), path.end(), mv.fname);
    const mw_stream_ops_t* ops = mwst::ops_of(mw_impl_ids().fio_stream_id);
    mv.p_source = {ops, mw_stream_ctx_alloc()};
    mv.p_idx = {ops, mw_stream_ctx_alloc()};
    fx::attach_video(mv, vobj);
    mv.abits = uint32_t(aobj);
    mv.aring_base = iavobj_get_bits_start(aobj);
    mv.aring_limit = iavobj_get_bits_limit(aobj) + 1;
    ctx_format_t* ctx = fmt_ctx_get();
    ctx->ctx_type = FMT_KIND_MOVIE;
    ctx->rec = &mv;
    double t0 = cpu_now();
    int r = fmt_isodemux.open(ctx);
    res.cpu += cpu_now() - t0;
    for (int calls = 0; r == 0 && calls < 1000000; ++calls) {
        t0 = cpu_now();
        r = fmt_isodemux.process(ctx, ISODEMUX_FORWARD, 8, 0);
        res.cpu += cpu_now() - t0;
        drain({vobj, aobj});
        if (r < 0 || (mv.vdts == MAX_TIMESTAMP && mv.adts == MAX_TIMESTAMP))
            break;
    }
    res.frames = mv.vno;
    res.ok = r >= 0 && mv.vdts == MAX_TIMESTAMP && mv.adts == MAX_TIMESTAMP;
    if (!res.ok)
        std::printf("iso_bench: demuxer ended with %d after %u pictures\n", r, unsigned(mv.vno));
    t0 = cpu_now();
    fmt_isodemux.close(ctx);
    res.cpu += cpu_now() - t0;
    fmt_ctx_release(ctx);
    mw_stream_ctx_free(mv.p_source.ctx);
    mw_stream_ctx_free(mv.p_idx.ctx);
    iavobj_delete(vobj);
    iavobj_delete(aobj);
    return res;
}

struct divide_result {
    double cpu = 0, ff_cpu = 0;
    bool ok = false;
};

// A 2 GB movie recorded by the muxer onto a card of its own (the same pictures repeated), divided
// in the middle by the editor; beside it ffmpeg copies both halves of the movie as a PC reads it
// off the card. The card, the movie and the halves go as soon as they are used (gigabytes each).
divide_result divide_big(const std::vector<au_t>& chunk, const std::vector<bytes>& aac, const std::string& dir)
{
    divide_result res;
    uint64_t chunk_bytes = 0;
    for (const au_t& u : chunk)
        chunk_bytes += u.b.size();
    const uint64_t per_second = chunk_bytes / CHUNK_SECONDS + 16000; // and 128 kbit/s of sound
    const auto seconds = uint32_t((DIVIDE_BYTES / per_second + CHUNK_SECONDS) / CHUNK_SECONDS * CHUNK_SECONDS);
    const movie_plan plan{&fmt_mp4mux, "BIG.MP4", ISO_IDX_BUF_SIZE, seconds, FPS, GOP, VIDEO_LEAD, PROCESS_COUNT,
                          uint32_t(per_second * 8)};
    mux_result mux;
    fx::options o;
    o.card_sectors = 1u << 23; // 4 GiB, FAT32, a sparse image
    fx::run("iso_bench_big", [&] { mux = record_movie(plan, chunk, aac, ""); }, o);
    const std::string card = fx::card_image();
    const std::string movie = dir + "/big.mp4";
    const bool got = mux.ok && fx::sh("mcopy -n -i " + card + " ::BIG.MP4 " + movie).empty();
    int divided = -1;
    if (got) {
        fx::options po;
        po.image = card;
        fx::run("iso_bench_divide", [&] {
            if (!fx::start_camera())
                return;
            const std::u16string src = fx::card_path("BIG.MP4"), left = fx::card_path("LEFT.MP4"),
                                 right = fx::card_path("RIGHT.MP4");
            const double t = cpu_now();
            divided = iso_divide(seconds / 2 * 90000, src.c_str(), left.c_str(), right.c_str());
            res.cpu = cpu_now() - t;
        }, po);
    }
    std::remove(card.c_str());
    const std::string h = std::to_string(seconds / 2), half = dir + "/half.mp4";
    const double c0 = children_cpu();
    bool ff = got && std::system(("ffmpeg -nostdin -v error -y -i " + movie + " -t " + h + " -c copy " + half).c_str()) == 0;
    std::remove(half.c_str());
    ff = ff && std::system(("ffmpeg -nostdin -v error -y -ss " + h + " -i " + movie + " -c copy " + half).c_str()) == 0;
    res.ff_cpu = children_cpu() - c0;
    std::remove(half.c_str());
    const long long size = got ? (long long)std::filesystem::file_size(movie) : 0;
    std::remove(movie.c_str());
    std::printf("iso_bench: a %.2f GB movie of %u s divided (%d)\n", double(size) / 1e9, unsigned(seconds), divided);
    res.ok = divided == 0 && ff;
    return res;
}

bool divide_line(const std::vector<au_t>& chunk, const std::vector<bytes>& aac, const std::string& dir)
{
    const divide_result div = divide_big(chunk, aac, dir);
    line("iso_divide", "-c copy (both halves)", div.cpu, div.ff_cpu, div.ok, DIVIDE_TARGET);
    return div.ok;
}

} // namespace

int main(int argc, char** argv)
{
    const bool divide_only = argc > 1 && std::string(argv[1]) == "iso_divide";
    const std::string dir = "/tmp/iso_bench_" + std::to_string(getpid());
    // Ten seconds of closed GOPs, coded once and repeated: the stream reads as a minute.
    const streams st = make_streams(dir, MOVIE_SECONDS, CHUNK_SECONDS, FPS, GOP, "12M");
    if (!st.ok) {
        std::printf("iso_bench: could not make the streams\n");
        return 1;
    }
    const std::vector<au_t>& chunk = st.chunk;
    const std::vector<bytes>& aac = st.aac;
    const std::string &v264 = st.v264, &aac_path = st.aac_path;
    if (divide_only) {
        const bool ok = divide_line(chunk, aac, dir);
        std::system(("rm -rf " + dir).c_str());
        return ok ? 0 : 1;
    }

    const std::string cut_image = dir + "/cut.img";
    mux_result mux;
    fx::options o;
    o.card_sectors = 2u << 20; // 1 GiB, FAT32
    fx::run("iso_bench", [&] { mux = record(chunk, aac, cut_image); }, o);
    const std::string card = fx::card_image();
    const fx::rebuild_result reb =
        mux.ok ? fx::rebuild_cut_movie(cut_image, fx::card_path("MUX.MP4"), "iso_bench_rebuild") : fx::rebuild_result{};
    if (mux.ok && !reb.ok)
        std::printf("iso_bench: %s\n", reb.error.c_str());

    double c0 = children_cpu();
    const bool ff_mux = std::system(("ffmpeg -nostdin -v error -y -framerate " + std::to_string(FPS) + " -i " + v264 +
                                     " -i " + aac_path + " -c copy -f mp4 " + dir + "/ff.mp4")
                                        .c_str()) == 0;
    const double ff_mux_cpu = children_cpu() - c0;
    // The rebuilt movie as a PC reads it off the card.
    const std::string rebuilt = dir + "/rebuilt.mp4";
    const bool got = reb.ok && fx::sh("mcopy -n -i " + cut_image + " ::MUX.MP4 " + rebuilt).empty();
    c0 = children_cpu();
    const bool ff_copy =
        got && std::system(("ffmpeg -nostdin -v error -y -i " + rebuilt + " -c copy -f mp4 " + dir + "/ff2.mp4").c_str()) == 0;
    const double ff_copy_cpu = children_cpu() - c0;

    line("iso_mux", "-c copy -f mp4", mux.cpu, ff_mux_cpu, mux.ok && ff_mux, TARGET);
    line("iso_rebuild", "-i F -c copy", reb.cpu_s, ff_copy_cpu, reb.ok && ff_copy, TARGET);
    std::printf("iso_bench: %u frames muxed, %u rebuilt\n", unsigned(mux.frames), unsigned(reb.frames));

    // The finished movie played through the demuxer, and read by ffmpeg.
    const std::string movie = dir + "/mux.mp4";
    const bool have_movie = mux.ok && fx::sh("mcopy -n -i " + card + " ::MUX.MP4 " + movie).empty();
    feed_result fed;
    if (have_movie) {
        fx::options po;
        po.image = card;
        fx::run("iso_bench_feed", [&] {
            if (fx::start_camera())
                fed = feed(fx::card_path("MUX.MP4"));
        }, po);
    }
    c0 = children_cpu();
    const bool ff_read =
        have_movie && std::system(("ffmpeg -nostdin -v error -y -i " + movie + " -c copy -f null -").c_str()) == 0;
    const double ff_read_cpu = children_cpu() - c0;
    line("iso_demux_feed", "-c copy -f null", fed.cpu, ff_read_cpu, fed.ok && ff_read, TARGET);
    std::printf("iso_bench: %u pictures fed\n", unsigned(fed.frames));

    std::system(("rm -rf " + movie).c_str());
    std::remove(card.c_str()); // a quarter of a gigabyte a run
    const bool divided = divide_line(chunk, aac, dir);

    std::system(("rm -rf " + dir).c_str());
    return mux.ok && reb.ok && ff_mux && ff_copy && fed.ok && ff_read && divided ? 0 : 1;
}
