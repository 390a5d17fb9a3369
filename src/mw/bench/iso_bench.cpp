// The MP4 muxer and its rebuild after a power cut on a minute of 1080p30 H.264 and 48 kHz stereo
// AAC, the encoders bypassed: pre-coded frames are put into the encoder objects as the DSP and the
// sound encoder leave them, and the muxer writes them to a simulated card with its sync at every
// IDR. Beside it, in the same run and in CPU time, ffmpeg muxes the same streams
// (`-c copy -f mp4`) and copies the rebuilt movie (`-i F -c copy`). The finished movie is then
// played through the ISO demuxer into the decoder objects (beside ffmpeg reading it, `-c copy -f
// null`) and divided in the middle by the ISO editor (beside ffmpeg copying both halves). Prints
// four BENCH lines.
#include <cstdio>
#include <cstdlib>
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
#include "tests/support/bench_cpu.h"

namespace fx = fmt_fixture;

namespace {

constexpr double TARGET = 1.5, DIVIDE_TARGET = 0.1;
constexpr uint32_t FPS = 30, GOP = 30;
constexpr uint32_t CHUNK_SECONDS = 10, MOVIE_SECONDS = 60;
constexpr uint32_t SRATE = 48000, AAC_SAMPLES = 1024;
constexpr uint32_t VIDEO_LEAD = 60; // frames put ahead of the muxer (2 s, a quarter of the ring)
constexpr uint32_t PROCESS_COUNT = 20;

using bytes = std::vector<uint8_t>;

struct au_t {
    bytes b;
    uint32_t type; // 1 IDR, 3 P
};

// The access units of an Annex B stream without B-frames, split at their delimiters and framed
// as the encoder frames them: every NAL unit behind a 4-byte start code.
std::vector<au_t> access_units(const std::string& s)
{
    std::vector<au_t> out;
    const auto nal_at = [&](size_t i) { return s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1; };
    std::vector<std::pair<size_t, size_t>> nals; // {first byte, end}
    for (size_t i = 0; i + 3 < s.size(); ++i) {
        if (!nal_at(i))
            continue;
        if (!nals.empty()) {
            size_t end = i;
            while (end > nals.back().first && s[end - 1] == 0)
                --end;
            nals.back().second = end;
        }
        nals.push_back({i + 3, s.size()});
        i += 2;
    }
    for (const auto& [at, end] : nals) {
        const uint8_t type = uint8_t(s[at]) & 0x1f;
        if (type == 9 || out.empty())
            out.push_back({{}, 3});
        au_t& au = out.back();
        au.b.insert(au.b.end(), {0, 0, 0, 1});
        au.b.insert(au.b.end(), s.begin() + long(at), s.begin() + long(end));
        if (type == 5)
            au.type = 1;
    }
    return out;
}

// An object's last descriptor made the end of its stream.
void put_stream_end(int obj)
{
    fx::put_frames(obj, {{bytes(1), 0, 0}});
    const iavobj_t* o = iavobj_get(obj);
    if (bits_info_t* d = o ? iavobj_peek_next_frame(obj, uint32_t(o->filled)) : nullptr)
        d->len_type = 0xffffffu << 8;
}

struct mux_result {
    double cpu = 0;
    bool ok = false;
    uint32_t frames = 0;
};

// Records the movie into MUX.MP4 as the recorder does; just before close the card image is
// copied to cut_image (the card as a power cut there would leave it).
mux_result record(const std::vector<au_t>& chunk, const std::vector<bytes>& aac, const std::string& cut_image)
{
    mux_result res;
    const uint32_t total = MOVIE_SECONDS * FPS;
    const uint64_t atotal = uint64_t(MOVIE_SECONDS + 1) * SRATE / AAC_SAMPLES;
    mw_set_active_drive(3);
    idx_temp_ops.head.init();
    const int vobj = fx::encoder_object(IAVOBJ_VID_ENC, 8 << 20, 2048);
    const int aobj = fx::encoder_object(IAVOBJ_AUD_ENC, 1 << 20, 2048);
    static bytes idx_buf(ISO_IDX_BUF_SIZE);
    fmt_movie_t mv{};
    const std::u16string path = fx::card_path("MUX.MP4");
    std::copy(path.begin(), path.end(), mv.fname);
    std::copy(path.begin(), path.end(), mv.idx_fname);
    const mw_stream_ops_t* ops = mwst::ops_of(mw_impl_ids().fio_stream_id);
    mw_stream_t* sctx = mw_stream_ctx_alloc();
    mv.p_source = {ops, sctx};
    ctx_index_t ictx{};
    mv.idx_ops = &idx_temp_ops;
    mv.idx = &ictx;
    mv.idx_buf = reinterpret_cast<uintptr_t>(idx_buf.data());
    mv.vtype = 1;
    mv.width = mv.disp_w = 1920;
    mv.height = mv.disp_h = 1080;
    mv.pasp_h = mv.pasp_v = 1;
    mv.vrate = 90000;
    mv.vscale = 90000 / FPS;
    mv.M = 1;
    mv.N = GOP;
    mv.idr_interval = 1;
    mv.brate = mv.est_brate = 12000000;
    mv.speed = 1.0;
    mv.cut_enable = 1;
    mv.limit = 0x7fffffff; // KB: no size split
    fx::attach_video(mv, vobj);
    mv.atype = FMT_ATYPE_AAC;
    mv.channels = 2;
    mv.srate = SRATE;
    mv.frmsz_a = AAC_SAMPLES;
    mv.abits_per_sample = 16;
    mv.abits = uint32_t(aobj);
    mv.aring_base = iavobj_get_bits_start(aobj);
    mv.aring_limit = iavobj_get_bits_limit(aobj) + 1;

    ctx_format_t* ctx = fmt_ctx_get();
    ctx->ctx_type = mv.kind;
    ctx->rec = &mv;
    double t0 = cpu_now();
    int r = fmt_mp4mux.open(ctx);
    res.cpu += cpu_now() - t0;
    uint32_t vput = 0;
    uint64_t aput = 0;
    bool vend = false, aend = false;
    while (r == 0 || r > 0 || r == -2) {
        // The encoders' side, not timed: video up to the lead, sound a second beyond it.
        for (; vput < total && vput < mv.vcfno + VIDEO_LEAD; ++vput) {
            const au_t& u = chunk[vput % chunk.size()];
            fx::put_frames(vobj, {{u.b, (90000 + vput * (90000 / FPS)) & 0x3fffffffu, u.type}});
        }
        if (vput == total && !vend) {
            put_stream_end(vobj);
            vend = true;
        }
        for (; aput < atotal && aput * AAC_SAMPLES * FPS < (uint64_t(vput) + FPS) * SRATE; ++aput)
            fx::put_frames(aobj, {{aac[aput % aac.size()], 0, 0}});
        if (aput == atotal && !aend) {
            put_stream_end(aobj);
            aend = true;
        }
        t0 = cpu_now();
        r = fmt_mp4mux.process(ctx, FMT_OP_FORWARD, PROCESS_COUNT, 0);
        res.cpu += cpu_now() - t0;
        fx::release_taken(mv, vobj, aobj);
        if (r == -6)
            break;
    }
    res.frames = mv.vcfno;
    const uint32_t taken = mv.vcfno;
    const bool cut_ok = fx::sh("cp --sparse=always " + fx::card_image() + " " + cut_image).empty();
    t0 = cpu_now();
    const int c = fmt_mp4mux.close(ctx);
    res.cpu += cpu_now() - t0;
    res.ok = r == -6 && c == 0 && cut_ok && taken == total;
    if (!res.ok)
        std::printf("iso_bench: process %d, close %d, %u of %u frames\n", r, c, unsigned(taken), unsigned(total));
    fmt_ctx_release(ctx);
    ops->close(sctx);
    mw_stream_ctx_free(sctx);
    return res;
}

void line(const char* name, const char* tool, double ours, double theirs, bool ok, double target = TARGET)
{
    const double ratio = theirs > 0 ? ours / theirs : 0;
    std::printf("BENCH %s: %.3f s vs ffmpeg %s %.3f s = ratio %.2f, target <= %.1f: %s\n", name, ours, tool, theirs,
                ratio, target, ok && ratio <= target ? "held" : "missed");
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

} // namespace

int main()
{
    const std::string dir = "/tmp/iso_bench_" + std::to_string(getpid());
    const std::string v264 = dir + "/v.264", aac_path = dir + "/a.aac";
    bool ok = std::system(("mkdir -p " + dir).c_str()) == 0;
    // Ten seconds of closed GOPs, coded once and repeated: the stream reads as a minute.
    ok = ok && std::system(("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=1920x1080:rate=" +
                            std::to_string(FPS) + " -frames:v " + std::to_string(FPS * CHUNK_SECONDS) +
                            " -pix_fmt yuv420p -c:v libx264 -preset ultrafast -b:v 12M -x264-params "
                            "aud=1:repeat-headers=1:scenecut=0:bframes=0:open-gop=0:slices=1:keyint=" +
                            std::to_string(GOP) + ":min-keyint=" + std::to_string(GOP) + " -f h264 " + v264 +
                            ".chunk")
                               .c_str()) == 0;
    const std::vector<au_t> chunk = access_units(fx::read_file(v264 + ".chunk"));
    ok = ok && chunk.size() == FPS * CHUNK_SECONDS && chunk[0].type == 1;
    std::string cat = "cat";
    for (uint32_t i = 0; i < MOVIE_SECONDS / CHUNK_SECONDS; ++i)
        cat += " " + v264 + ".chunk";
    ok = ok && std::system((cat + " > " + v264).c_str()) == 0;
    ok = ok && std::system(("ffmpeg -nostdin -v error -y -f lavfi -i sine=f=440:r=" + std::to_string(SRATE) + ":d=" +
                            std::to_string(MOVIE_SECONDS + 1) + " -ac 2 -c:a aac -b:a 128k -f adts " + aac_path)
                               .c_str()) == 0;
    // The same sound as raw frames, as the encoder leaves them.
    std::vector<bytes> aac;
    {
        const std::string s = fx::read_file(aac_path);
        for (size_t i = 0; i + 7 <= s.size();) {
            const auto* h = reinterpret_cast<const uint8_t*>(s.data() + i);
            const size_t head = (h[1] & 1) ? 7 : 9;
            const size_t len = size_t(h[3] & 3) << 11 | size_t(h[4]) << 3 | size_t(h[5]) >> 5;
            if (len < head || i + len > s.size())
                break;
            aac.emplace_back(h + head, h + len);
            i += len;
        }
    }
    ok = ok && !aac.empty();
    if (!ok) {
        std::printf("iso_bench: could not make the streams\n");
        return 1;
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

    line("iso_mux", "-c copy -f mp4", mux.cpu, ff_mux_cpu, mux.ok && ff_mux);
    line("iso_rebuild", "-i F -c copy", reb.cpu_s, ff_copy_cpu, reb.ok && ff_copy);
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
    line("iso_demux_feed", "-c copy -f null", fed.cpu, ff_read_cpu, fed.ok && ff_read);
    std::printf("iso_bench: %u pictures fed\n", unsigned(fed.frames));

    // The movie divided in the middle on the card, and ffmpeg copying both halves.
    const uint32_t half = MOVIE_SECONDS / 2;
    double divide_cpu = 0;
    int divided = -1;
    if (have_movie) {
        fx::options po;
        po.image = card;
        fx::run("iso_bench_divide", [&] {
            if (!fx::start_camera())
                return;
            const std::u16string src = fx::card_path("MUX.MP4"), left = fx::card_path("LEFT.MP4"),
                                 right = fx::card_path("RIGHT.MP4");
            const double t = cpu_now();
            divided = iso_divide(half * 90000, src.c_str(), left.c_str(), right.c_str());
            divide_cpu = cpu_now() - t;
        }, po);
    }
    c0 = children_cpu();
    const std::string h = std::to_string(half);
    const bool ff_halves =
        have_movie &&
        std::system(("ffmpeg -nostdin -v error -y -i " + movie + " -t " + h + " -c copy " + dir + "/a.mp4").c_str()) == 0 &&
        std::system(("ffmpeg -nostdin -v error -y -ss " + h + " -i " + movie + " -c copy " + dir + "/b.mp4").c_str()) == 0;
    const double ff_halves_cpu = children_cpu() - c0;
    line("iso_divide", "-c copy (both halves)", divide_cpu, ff_halves_cpu, divided == 0 && ff_halves, DIVIDE_TARGET);

    std::system(("rm -rf " + dir).c_str());
    std::remove(card.c_str()); // a quarter of a gigabyte a run
    return mux.ok && reb.ok && ff_mux && ff_copy && fed.ok && ff_read && divided == 0 && ff_halves ? 0 : 1;
}
