// The pre-coded streams the container benchmarks feed their muxers with, the encoders bypassed:
// ten seconds of 1080p H.264 in closed GOPs (coded once by ffmpeg, repeated to the movie's length)
// and 48 kHz stereo AAC, framed as the DSP and the sound encoder leave them in their objects.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "src/iav/iav_obj.h"
#include "src/mw/dmf/mw_index.h"
#include "src/mw/fmt/fmt_media.h"
#include "src/mw/fmt/fmt_registry.h"
#include "src/mw/fmt/testutil/fmt_fixture.h"
#include "src/mw/mw_api_ids.h"
#include "src/mw/mw_cmd.h"
#include "src/mw/mw_stream_test_util.h"
#include "src/mw/mw_sys.h"
#include "tests/support/bench_cpu.h"

namespace bench_streams {

using bytes = std::vector<uint8_t>;

struct au_t {
    bytes b;
    uint32_t type; // 1 IDR, 3 P
};

inline constexpr uint32_t SRATE = 48000, AAC_SAMPLES = 1024;

// The access units of an Annex B stream without B-frames, split at their delimiters and framed
// as the encoder frames them: every NAL unit behind a 4-byte start code.
inline std::vector<au_t> access_units(const std::string& s)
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
inline void put_stream_end(int obj)
{
    fmt_fixture::put_frames(obj, {{bytes(1), 0, 0}});
    const iavobj_t* o = iavobj_get(obj);
    if (bits_info_t* d = o ? iavobj_peek_next_frame(obj, uint32_t(o->filled)) : nullptr)
        d->len_type = 0xffffffu << 8;
}

struct streams {
    std::vector<au_t> chunk; // chunk_seconds of pictures, repeated
    std::vector<bytes> aac;  // raw AAC frames of the whole movie and a second
    std::string v264, aac_path; // the same streams as files for ffmpeg
    bool ok = false;
};

// The length a run records: the seconds the environment variable name gives, rounded down to whole
// chunks (at least one), else the bench's own length.
inline uint32_t bench_seconds(const char* name, uint32_t chunk_seconds, uint32_t otherwise)
{
    const char* env = std::getenv(name);
    const int asked = env ? std::atoi(env) : 0;
    return asked >= int(chunk_seconds) ? uint32_t(asked) / chunk_seconds * chunk_seconds : otherwise;
}

// Both streams under dir: the H.264 chunk of chunk_seconds at fps (an IDR every gop pictures, at
// the bit rate given), concatenated to seconds, and the sound of seconds + 1.
inline streams make_streams(const std::string& dir, uint32_t seconds, uint32_t chunk_seconds, uint32_t fps,
                            uint32_t gop, const char* bitrate, const char* size = "1920x1080")
{
    streams s;
    s.v264 = dir + "/v.264";
    s.aac_path = dir + "/a.aac";
    bool ok = std::system(("mkdir -p " + dir).c_str()) == 0;
    ok = ok && std::system(("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=" + std::string(size) + ":rate=" +
                            std::to_string(fps) + " -frames:v " + std::to_string(fps * chunk_seconds) +
                            " -pix_fmt yuv420p -c:v libx264 -preset ultrafast -b:v " + bitrate +
                            " -x264-params aud=1:repeat-headers=1:scenecut=0:bframes=0:open-gop=0:slices=1:keyint=" +
                            std::to_string(gop) + ":min-keyint=" + std::to_string(gop) + " -f h264 " + s.v264 +
                            ".chunk")
                               .c_str()) == 0;
    s.chunk = access_units(fmt_fixture::read_file(s.v264 + ".chunk"));
    ok = ok && s.chunk.size() == fps * chunk_seconds && s.chunk[0].type == 1;
    std::string cat = "cat";
    for (uint32_t i = 0; i < seconds / chunk_seconds; ++i)
        cat += " " + s.v264 + ".chunk";
    ok = ok && std::system((cat + " > " + s.v264).c_str()) == 0;
    ok = ok && std::system(("ffmpeg -nostdin -v error -y -f lavfi -i sine=f=440:r=" + std::to_string(SRATE) + ":d=" +
                            std::to_string(seconds + 1) + " -ac 2 -c:a aac -b:a 128k -f adts " + s.aac_path)
                               .c_str()) == 0;
    const std::string a = fmt_fixture::read_file(s.aac_path);
    for (size_t i = 0; i + 7 <= a.size();) {
        const auto* h = reinterpret_cast<const uint8_t*>(a.data() + i);
        const size_t head = (h[1] & 1) ? 7 : 9;
        const size_t len = size_t(h[3] & 3) << 11 | size_t(h[4]) << 3 | size_t(h[5]) >> 5;
        if (len < head || i + len > a.size())
            break;
        s.aac.emplace_back(h + head, h + len);
        i += len;
    }
    s.ok = ok && !s.aac.empty();
    return s;
}

// 48 kHz stereo AC-3 of seconds under dir (ac3_path), split into its frames; empty when ffmpeg or
// the framing failed.
inline std::vector<bytes> make_ac3(const std::string& dir, uint32_t seconds, std::string& ac3_path)
{
    ac3_path = dir + "/a.ac3";
    std::vector<bytes> frames;
    if (std::system(("ffmpeg -nostdin -v error -y -f lavfi -i sine=f=440:r=" + std::to_string(SRATE) + ":d=" +
                     std::to_string(seconds) + " -ac 2 -c:a ac3 -b:a 192k -f ac3 " + ac3_path)
                        .c_str()) != 0)
        return frames;
    // Frame sizes at 48 kHz: twice the bit rate in 16-bit words.
    static constexpr uint16_t KBPS[19] = {32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384, 448, 512, 576, 640};
    const std::string a = fmt_fixture::read_file(ac3_path);
    for (size_t i = 0; i + 5 <= a.size();) {
        const auto* h = reinterpret_cast<const uint8_t*>(a.data() + i);
        const uint32_t code = h[4] & 0x3f;
        if (h[0] != 0x0b || h[1] != 0x77 || (h[4] >> 6) != 0 || code / 2 >= 19)
            return {};
        const size_t len = size_t(KBPS[code / 2]) * 4;
        if (i + len > a.size())
            break;
        frames.emplace_back(h, h + len);
        i += len;
    }
    return frames;
}

struct mux_result {
    double cpu = 0;       // open and process
    double close_cpu = 0; // close
    bool ok = false;
    uint32_t frames = 0;
};

struct movie_plan {
    const mw_format_impl_t* mux;
    const char* name;      // on the card's root
    uint32_t idx_buf_size; // the muxer's index buffer
    uint32_t seconds, fps, gop;
    uint32_t video_lead;    // pictures put ahead of the muxer
    uint32_t process_count; // the process call's count
    uint32_t brate;         // the bit rate the muxer sizes its index file by
    bool async = false;     // written through the recorder's asynchronous stream, not the file stream
    bool ac3 = false;       // the sound AC-3 (frames of 1536 samples), not AAC
    const char* tmp_name = nullptr; // the temporary file of a muxer writing one through p_idx
};

// Records the movie through the muxer as the recorder does (the encoders' side not timed); just
// before close the card image is copied to cut_image (the card as a power cut there would leave
// it) unless cut_image is empty.
inline mux_result record_movie(const movie_plan& p, const std::vector<au_t>& chunk, const std::vector<bytes>& aac,
                               const std::string& cut_image)
{
    namespace fx = fmt_fixture;
    mux_result res;
    const uint32_t total = p.seconds * p.fps;
    const uint32_t asamples = p.ac3 ? 1536 : AAC_SAMPLES;
    const uint64_t atotal = uint64_t(p.seconds + 1) * SRATE / asamples;
    mw_set_active_drive(3);
    idx_temp_ops.head.init();
    const int vobj = fx::encoder_object(IAVOBJ_VID_ENC, 8 << 20, 2048);
    const int aobj = fx::encoder_object(IAVOBJ_AUD_ENC, 1 << 20, 2048);
    bytes idx_buf(p.idx_buf_size);
    fmt_movie_t mv{};
    const std::u16string path = fx::card_path(p.name);
    std::copy(path.begin(), path.end(), mv.fname);
    std::copy(path.begin(), path.end(), mv.idx_fname);
    const mw_stream_ops_t* ops = mwst::ops_of(p.async ? mw_impl_ids().aio_stream_id : mw_impl_ids().fio_stream_id);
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
    mv.vscale = 90000 / p.fps;
    mv.M = 1;
    mv.N = uint16_t(p.gop);
    mv.idr_interval = 1;
    mv.brate = mv.est_brate = p.brate;
    mv.speed = 1.0;
    mv.cut_enable = 1;
    mv.limit = 0x7fffffff; // KB: no size split
    fx::attach_video(mv, vobj);
    mw_stream_t* tmp_ctx = nullptr;
    if (p.tmp_name) {
        const std::u16string tmp = fx::card_path(p.tmp_name);
        std::fill(std::begin(mv.idx_fname), std::end(mv.idx_fname), u'\0');
        std::copy(tmp.begin(), tmp.end(), mv.idx_fname);
        tmp_ctx = mw_stream_ctx_alloc();
        mv.p_idx = {mwst::ops_of(mw_impl_ids().fio_stream_id), tmp_ctx};
    }
    mv.atype = p.ac3 ? FMT_ATYPE_AC3 : FMT_ATYPE_AAC;
    mv.channels = 2;
    mv.srate = SRATE;
    mv.frmsz_a = uint16_t(asamples);
    mv.abits_per_sample = 16;
    mv.abits = uint32_t(aobj);
    mv.aring_base = iavobj_get_bits_start(aobj);
    mv.aring_limit = iavobj_get_bits_limit(aobj) + 1;

    ctx_format_t* ctx = fmt_ctx_get();
    ctx->ctx_type = mv.kind;
    ctx->rec = &mv;
    // The asynchronous stream writes in its own task, also between the process calls: its
    // recording is timed whole, the encoders' side (putting the frames) with it.
    const double start = cpu_now();
    double t0 = start;
    int r = p.mux->open(ctx);
    res.cpu += cpu_now() - t0;
    uint32_t vput = 0;
    uint64_t aput = 0;
    bool vend = false, aend = false;
    while (r == 0 || r > 0 || r == -2) {
        for (; vput < total && vput < mv.vcfno + p.video_lead; ++vput) {
            const au_t& u = chunk[vput % chunk.size()];
            fx::put_frames(vobj, {{u.b, (90000 + vput * (90000 / p.fps)) & 0x3fffffffu, u.type}});
        }
        if (vput == total && !vend) {
            put_stream_end(vobj);
            vend = true;
        }
        // Sound a second beyond the pictures.
        for (; aput < atotal && aput * asamples * p.fps < (uint64_t(vput) + p.fps) * SRATE; ++aput)
            fx::put_frames(aobj, {{aac[aput % aac.size()], 0, 0}});
        if (aput == atotal && !aend) {
            put_stream_end(aobj);
            aend = true;
        }
        t0 = cpu_now();
        r = p.mux->process(ctx, FMT_OP_FORWARD, p.process_count, 0);
        res.cpu += cpu_now() - t0;
        fx::release_taken(mv, vobj, aobj);
        if (r == -6)
            break;
    }
    if (p.async)
        res.cpu = cpu_now() - start; // what the stream still holds goes out in close
    res.frames = mv.vcfno;
    const uint32_t taken = mv.vcfno;
    const bool cut_ok =
        cut_image.empty() || fx::sh("cp --sparse=always " + fx::card_image() + " " + cut_image).empty();
    t0 = cpu_now();
    const int c = p.mux->close(ctx);
    // The movie is closed once the stream has put its last bytes on the card: the asynchronous
    // stream's task finishes the file after the muxer's close returns.
    ops->close(sctx);
    if (p.async)
        ops->func(MW_STREAM_FN_WAIT_DONE, reinterpret_cast<mw_arg_t>(mv.fname));
    res.close_cpu = cpu_now() - t0;
    res.ok = r == -6 && c == 0 && cut_ok && taken == total;
    if (!res.ok)
        std::printf("%s: process %d, close %d, %u of %u frames\n", p.name, r, c, unsigned(taken), unsigned(total));
    fmt_ctx_release(ctx);
    mw_stream_ctx_free(sctx);
    if (tmp_ctx)
        mw_stream_ctx_free(tmp_ctx);
    return res;
}

// One BENCH line: ours against ffmpeg's, CPU seconds.
inline void line(const char* name, const char* tool, double ours, double theirs, bool ok, double target)
{
    const double ratio = theirs > 0 ? ours / theirs : 0;
    std::printf("BENCH %s: %.3f s vs ffmpeg %s %.3f s = ratio %.2f, target <= %.1f: %s\n", name, ours, tool, theirs,
                ratio, target, ok && ratio <= target ? "held" : "missed");
}

} // namespace bench_streams
