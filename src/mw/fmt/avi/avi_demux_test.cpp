// The AVI demuxer on a card: camera movies recorded by the AVI muxer from the DSP model's encoder
// parsed and played as the player will (the video fed to the decoder ring decodes, with ffmpeg,
// to the movie's own pictures; audio and data samples come out as recorded), seeks and trick play
// feeding the frames the navigation expects, an ffmpeg AVI refused, and broken files refused with
// their message, unchanged, without a crash or a hang.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "sim/kernel/itron.h"
#include "src/comsvc/printk.h"
#include "src/iav/decfifo.h"
#include "src/iav/iav_obj.h"
#include "src/mw/dmf/mw_index.h"
#include "src/mw/fmt/avi/avi_demux.h"
#include "src/mw/fmt/avi/avi_layout.h"
#include "src/mw/fmt/testutil/fmt_fixture.h"
#include "src/mw/mw_api_ids.h"
#include "src/mw/mw_services.h"
#include "src/mw/mw_stream_test_util.h"
#include "src/mw/mw_test_util.h"
#include "tests/support/core_log_lines.h"

namespace avidemux_test {

namespace fx = fmt_fixture;
using bytes = std::vector<uint8_t>;

uint32_t le32_at(const std::string& f, size_t at)
{
    return uint32_t(uint8_t(f[at])) | uint32_t(uint8_t(f[at + 1])) << 8 | uint32_t(uint8_t(f[at + 2])) << 16 |
           uint32_t(uint8_t(f[at + 3])) << 24;
}
void put_le32(std::string& f, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        f[at + size_t(i)] = char(v >> (8 * i));
}
uint32_t be32_at(const std::string& f, size_t at)
{
    return uint32_t(uint8_t(f[at])) << 24 | uint32_t(uint8_t(f[at + 1])) << 16 | uint32_t(uint8_t(f[at + 2])) << 8 |
           uint8_t(f[at + 3]);
}
void put_be32(std::string& f, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        f[at + size_t(i)] = char(v >> (24 - 8 * i));
}

// The nth occurrence of a four-character code in the file (the header's come first).
size_t find_cc(const std::string& f, const char* cc, int nth = 0)
{
    size_t at = f.find(cc);
    while (at != std::string::npos && nth-- > 0)
        at = f.find(cc, at + 4);
    return at;
}

std::string host_dir()
{
    static const std::string d = [] {
        const std::string p = fx::temp_path("avidemux");
        fx::sh("mkdir -p " + p);
        return p;
    }();
    return d;
}

void write_host(const std::string& path, const std::string& data)
{
    std::ofstream f(path, std::ios::binary);
    f.write(data.data(), std::streamsize(data.size()));
}

// ---- camera movies ----

struct rec_case {
    const char* name;
    fx::sound audio;
    int texts;
    uint16_t M, N;
    uint32_t idr_interval;
    uint32_t ms;
    bool header_at_open = false;
    uint32_t thm_reserve = 0; // bytes of the reserved thumbnail chunk
};

struct recorded {
    std::string file; // the movie's bytes
    std::string host; // kept on the host for ffmpeg
    std::vector<bytes> audio, text[2];
    bool ok = false;
};

recorded record(const rec_case& rc)
{
    recorded res;
    fx::options o;
    o.card_sectors = 128 * 1024;
    const std::string name = "REC.AVI";
    fx::run(std::string("avidemux_rec_") + rc.name, [&] {
        ASSERT_TRUE(fx::start_camera());
        if (rc.header_at_open) {
            ASSERT_EQ(fmt_avimux.set(nullptr, MW_FMT_SET_AVI_HDR_AT_CLOSE, 0), 0);
        }
        ASSERT_EQ(fmt_avimux.set(nullptr, MW_FMT_SET_AVI_THM_RESERVE, rc.thm_reserve), 0);
        fx::recording_options ro;
        ro.M = rc.M;
        ro.N = rc.N;
        ro.idr_interval = rc.idr_interval;
        ro.audio = rc.audio;
        ro.srate = rc.audio == fx::sound::ima_adpcm ? 32000 : 48000;
        ro.channels = rc.audio == fx::sound::ima_adpcm ? 1 : 2;
        ro.text_tracks = rc.texts;
        ro.width = 320;
        ro.height = 180;
        ro.bitrate = 400000;
        ro.sound_seconds = 8;
        fx::recording rec(ro);
        ASSERT_TRUE(fx::record_card_movie(&fmt_avimux, rec, name, rc.ms, AVI_IDX_BUF_SIZE, [&](fmt_movie_t& mv) {
            for (int i = 0; i < rc.texts; ++i)
                mv.misc[i].fourcc = 0x67707320u; // "gps "
        }));
        res.audio = rec.audio_frames();
        for (int i = 0; i < rc.texts; ++i)
            res.text[i] = rec.text_records(i);
        if (rc.header_at_open)
            fmt_avimux.set(nullptr, MW_FMT_SET_AVI_HDR_AT_CLOSE, 1);
        res.ok = true;
    }, o);
    if (!res.ok)
        return res;
    res.file = mwst::card_file(fx::card_image(), name);
    res.host = host_dir() + "/" + rc.name + ".avi";
    write_host(res.host, res.file);
    return res;
}

// ---- the player's side ----

struct fed_t {
    std::string video;                // the bytes of the video ring in order
    std::vector<fx::fed_block> audio; // descriptors
    std::vector<fx::fed_block> text[2];
};

// A movie opened as the player opens it: the decoder objects attached, both streams on the file.
class player {
  public:
    explicit player(const std::string& file, uint32_t video_ring = 4u << 20)
    {
        vobj_ = fx::decoder_object(IAVOBJ_VID_DEC, video_ring, 64);
        aobj_ = fx::decoder_object(IAVOBJ_AUD_DEC, 1u << 20, 64);
        tobj_[0] = fx::decoder_object(IAVOBJ_EXT1, 64u << 10, 64);
        tobj_[1] = fx::decoder_object(IAVOBJ_EXT2, 64u << 10, 64);
        const std::u16string path = fx::card_path(file);
        std::copy(path.begin(), path.end(), mv.fname);
        const mw_stream_ops_t* ops = mwst::ops_of(mw_impl_ids().fio_stream_id);
        mv.p_source = {ops, mw_stream_ctx_alloc()};
        mv.p_idx = {ops, mw_stream_ctx_alloc()};
        fx::attach_video(mv, vobj_);
        mv.abits = uint32_t(aobj_);
        mv.aring_base = iavobj_get_bits_start(aobj_);
        mv.aring_limit = iavobj_get_bits_limit(aobj_) + 1;
        fx::attach_misc(mv, 0, tobj_[0], 0);
        fx::attach_misc(mv, 1, tobj_[1], 0);
        rd_ = iavobj_get_bits_wp(vobj_);
        ctx_ = fmt_ctx_get();
        ctx_->ctx_type = FMT_KIND_MOVIE;
        ctx_->rec = &mv;
        open_result = fmt_avidemux.open(ctx_);
    }
    ~player()
    {
        if (ctx_ && open_result == 0)
            fmt_avidemux.close(ctx_);
        fmt_ctx_release(ctx_);
        mw_stream_ctx_free(mv.p_source.ctx);
        mw_stream_ctx_free(mv.p_idx.ctx);
        for (int o : {vobj_, aobj_, tobj_[0], tobj_[1]})
            iavobj_delete(o);
    }
    player(const player&) = delete;
    player& operator=(const player&) = delete;

    int process(uint32_t cmd, uint64_t arg = 0)
    {
        const int r = fmt_avidemux.process(ctx_, cmd, mw_arg_t(uint32_t(arg)), mw_arg_t(uint32_t(arg >> 32)));
        take();
        return r;
    }
    // Normal play to the end of both streams (or a failure), n pictures a call.
    int play(uint32_t n = 8)
    {
        int r = 0;
        for (int calls = 0; calls < 100000; ++calls) {
            r = process(ISODEMUX_FORWARD, n);
            if (r < 0 || (mv.vdts == MAX_TIMESTAMP && mv.adts == MAX_TIMESTAMP))
                break;
        }
        return r;
    }
    void take()
    {
        const uint32_t wp = iavobj_get_bits_wp(vobj_);
        const uint32_t size = mv.vring_limit - mv.vring_base;
        const uint32_t n = (wp + size - rd_) % size;
        if (n) {
            const bytes b = fx::ring_bytes(vobj_, rd_, n);
            fed.video.append(b.begin(), b.end());
            iavobj_dsp_update_bits_rp(vobj_, n);
            rd_ = wp;
        }
        decfifo_reset();
        for (auto& d : fx::take_fed(aobj_))
            fed.audio.push_back(std::move(d));
        for (int i = 0; i < 2; ++i)
            for (auto& d : fx::take_fed(tobj_[i]))
                fed.text[i].push_back(std::move(d));
    }
    fmt_avidemux_ctx_t* file() const { return static_cast<fmt_avidemux_ctx_t*>(ctx_->inst); }
    ctx_format_t* ctx() const { return ctx_; }
    int video_object() const { return vobj_; }

    fmt_movie_t mv{};
    fed_t fed;
    int open_result = -1;

  private:
    int vobj_ = 0, aobj_ = 0, tobj_[2] = {0, 0};
    uint32_t rd_ = 0;
    ctx_format_t* ctx_ = nullptr;
};

std::vector<std::string> md5s(const std::string& cmd)
{
    std::vector<std::string> out;
    std::istringstream in(fx::sh(cmd));
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#')
            continue;
        out.push_back(line.substr(line.rfind(',') + 1));
    }
    return out;
}

// The fed video decoded by ffmpeg equals ffmpeg's decoding of the movie, picture by picture.
void expect_same_pictures(const std::string& movie_host, const std::string& fed)
{
    const std::string es = movie_host + ".fed.264";
    write_host(es, fed);
    const auto want = md5s("ffmpeg -v error -i " + movie_host + " -map 0:v -f framemd5 -");
    const auto got = md5s("ffmpeg -v error -i " + es + " -map 0:v -f framemd5 -");
    EXPECT_FALSE(want.empty());
    EXPECT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size() && i < want.size(); ++i) {
        EXPECT_EQ(got[i], want[i]) << "picture " << i;
        if (got[i] != want[i])
            break;
    }
}

// The NAL units of an Annex B stream, each without trailing zero bytes (a chunk's zero fill and
// a start code's leading zeros are not part of the unit).
std::vector<std::string> nal_units(const std::string& s)
{
    std::vector<std::string> out;
    const std::string start("\0\0\1", 3);
    for (size_t at = s.find(start); at != std::string::npos;) {
        const size_t next = s.find(start, at + 3);
        std::string nal = s.substr(at + 3, next == std::string::npos ? std::string::npos : next - at - 3);
        while (!nal.empty() && nal.back() == 0)
            nal.pop_back();
        out.push_back(nal);
        at = next;
    }
    return out;
}

// The fed stream read back as the decoder sees it: each picture as the number of the movie's
// frame whose slice it carries (from ix00), -1 for an end-of-stream unit.
std::vector<int> fed_frames(const std::string& movie, const std::string& fed)
{
    std::map<std::string, int> slice_of;
    const size_t ix = find_cc(movie, "ix00");
    const size_t base = le32_at(movie, ix + 20);
    const uint32_t n = le32_at(movie, ix + 12);
    for (uint32_t f = 0; f < n; ++f) {
        const size_t at = base + le32_at(movie, ix + 32 + 8 * f);
        const size_t size = le32_at(movie, ix + 36 + 8 * f) & 0x7fffffffu;
        for (const std::string& nal : nal_units(movie.substr(at, size))) {
            const uint8_t type = nal.empty() ? 0 : uint8_t(nal[0]) & 0x1f;
            if (type == 1 || type == 5)
                slice_of[nal] = int(f);
        }
    }
    std::vector<int> out;
    for (const std::string& nal : nal_units(fed)) {
        const uint8_t type = nal.empty() ? 0 : uint8_t(nal[0]) & 0x1f;
        if (type == 10)
            out.push_back(-1);
        else if (type == 1 || type == 5)
            out.push_back(slice_of.count(nal) ? slice_of[nal] : -2);
    }
    return out;
}


TEST(fmt_avidemux, settings_and_names)
{
    fx::run("avidemux_settings", [] {
        EXPECT_EQ(fmt_avidemux.init(), -1);
        EXPECT_TRUE(mw_printed("TAVO avidemux fmt was initialized", 2));
        ctx_format_t ctx{};
        EXPECT_EQ(fmt_avidemux.set(nullptr, 0xb3008001u, 0), -1);
        EXPECT_EQ(fmt_avidemux.set(&ctx, 0xb3008001u, 0), -1);
        EXPECT_EQ(fmt_avidemux.get(nullptr, 0, 0), -1);
        struct name_case {
            const char16_t* name;
            int want;
        };
        for (const name_case& n : {name_case{u"d:\\a.avi", 0}, name_case{u"d:\\CLIP.AVI", 0},
                                   name_case{u"d:\\x.Avi", 0}, name_case{u"d:\\x.mp4", -1},
                                   name_case{u"d:\\noext", -1}}) {
            EXPECT_EQ(fmt_avidemux.func(FMT_FUNC_ACCEPTS, reinterpret_cast<mw_arg_t>(n.name)), n.want);
        }
        EXPECT_EQ(fmt_avidemux.func(FMT_FUNC_CAPS, 0), FMT_CAP_DEMUXER);
        EXPECT_EQ(fmt_avidemux.func(0xb3000199u, 0), -1);
        EXPECT_TRUE(mw_printed("AVIDEMUX fmt_avidemux_func() no such command 0xb3000199", 2));
        EXPECT_EQ(fmt_impl_of("avidemux"), &fmt_avidemux);
        ctx.rec = nullptr;
        EXPECT_EQ(fmt_avidemux.close(&ctx), -1);
        EXPECT_TRUE(mw_printed("fmt_avidemux_close(): p_movie = 0, might has been closed before.", 2));
    });
}

TEST(fmt_avidemux, camera_movies_play_forward_as_recorded)
{
    // clang-format off
    const rec_case cases[] = {
        {"aac_gps",          fx::sound::aac,       1, 1, 15, 1, 3000},
        {"ima_two_tracks_m3", fx::sound::ima_adpcm, 2, 3, 15, 1, 3000},
        {"video_only_idr2",  fx::sound::none,      0, 3, 12, 2, 3000},
    };
    // clang-format on
    for (const rec_case& c : cases) {
        SCOPED_TRACE(c.name);
        const recorded clip = record(c);
        ASSERT_TRUE(clip.ok);
        fed_t fed;
        fmt_movie_t info{};
        uint8_t place = 9;
        std::vector<uint64_t> pts;
        fx::options o;
        o.files = {{"CLIP.AVI", clip.file}};
        fx::run("avidemux_play", [&] {
            player p("CLIP.AVI");
            ASSERT_EQ(p.open_result, 0);
            ASSERT_EQ(p.process(ISODEMUX_PARSE), 0) << testing::PrintToString(core_log_tail(30));
            info = p.mv;
            place = p.file()->priv_place;
            EXPECT_GE(p.play(), 0) << testing::PrintToString(core_log_tail(30));
            fed = p.fed;
            // The presentation times from the private pts table: one frame time apart in display
            // order, out of coding order where B pictures are.
            ASSERT_EQ(p.process(ISODEMUX_SEEK_FW, 0), 0);
            for (uint32_t f = 0; f < p.mv.vcfno; ++f)
                pts.push_back(isodemux_v_pts(&p.file()->nav, &p.mv, f));
            // Reopened unchanged, the parse is kept; the movie plays again the same.
            p.process(ISODEMUX_PARSE);
        }, o);
        EXPECT_EQ(info.valid, 1u);
        EXPECT_EQ(place, c.header_at_open ? 0 : 1);
        EXPECT_EQ(info.M, c.M);
        EXPECT_EQ(info.N, c.N);
        EXPECT_EQ(info.idr_interval, c.idr_interval);
        EXPECT_EQ(info.width, 320u);
        EXPECT_EQ(info.height, 180u);
        EXPECT_EQ(info.misc_n, c.texts);
        EXPECT_EQ(info.vtimescale, 90000u);
        EXPECT_EQ(info.fsize, clip.file.size());
        EXPECT_EQ(info.atype, c.audio == fx::sound::aac         ? FMT_ATYPE_AAC
                              : c.audio == fx::sound::ima_adpcm ? FMT_ATYPE_IMA_ADPCM
                                                                : FMT_ATYPE_NONE);
        EXPECT_EQ(std::string(info.date_text).size(), 10u);
        EXPECT_EQ(info.vcfno, std::stoul(fx::sh("ffprobe -v error -count_packets -select_streams v -show_entries "
                                                "stream=nb_read_packets -of csv=p=0 " + clip.host)));
        expect_same_pictures(clip.host, fed.video);
        ASSERT_EQ(pts.size(), size_t(info.vcfno));
        bool reordered = false;
        for (size_t f = 1; f < pts.size(); ++f)
            reordered = reordered || pts[f] < pts[f - 1];
        EXPECT_EQ(reordered, c.M > 1);
        std::sort(pts.begin(), pts.end());
        for (size_t f = 1; f < pts.size(); ++f)
            ASSERT_EQ(pts[f] - pts[f - 1], 3003u) << f;
        if (c.audio != fx::sound::none) {
            ASSERT_EQ(fed.audio.size(), size_t(info.acfno));
            for (size_t k = 0; k < fed.audio.size() && k < clip.audio.size(); ++k)
                ASSERT_EQ(fed.audio[k].bytes, clip.audio[k]) << "audio frame " << k;
            EXPECT_EQ(fed.audio.back().type, 1u); // the last frame carries the end mark
        }
        for (int i = 0; i < c.texts; ++i) {
            // Play ends with the video and the audio: a last sample stored behind both stays unfed.
            EXPECT_GE(fed.text[i].size() + 1, size_t(info.misc[i].mcfno)) << i;
            EXPECT_LE(fed.text[i].size(), size_t(info.misc[i].mcfno)) << i;
            for (size_t k = 0; k < fed.text[i].size() && k < clip.text[i].size(); ++k)
                EXPECT_EQ(fed.text[i][k].bytes, clip.text[i][k]) << i << " " << k;
        }
    }
}

// Another writer's AVI has no private record: the camera cannot navigate it and refuses it.
TEST(fmt_avidemux, an_ffmpeg_avi_is_not_valid)
{
    const std::string host = host_dir() + "/ffmpeg.avi";
    EXPECT_EQ(fx::sh("ffmpeg -v error -y -f lavfi -i testsrc=size=320x240:rate=30 -f lavfi -i "
                     "sine=frequency=1000:sample_rate=48000 -t 1 -c:v libx264 -g 15 -bf 0 -pix_fmt yuv420p "
                     "-c:a aac -b:a 64k -f avi " + host),
              "");
    fx::options o;
    o.files = {{"FF.AVI", fx::read_file(host)}};
    fx::run("avidemux_ffmpeg", [&] {
        player p("FF.AVI");
        ASSERT_EQ(p.open_result, 0);
        EXPECT_EQ(p.process(ISODEMUX_PARSE), -1);
        EXPECT_TRUE(mw_printed("AVI demuxer: ", 20));
        EXPECT_TRUE(mw_printed("FF.AVI is not valid", 20));
        EXPECT_EQ(p.mv.valid, 0u);
        EXPECT_EQ(p.process(ISODEMUX_FORWARD, 8), -1);
        EXPECT_EQ(p.mv.vdts, MAX_TIMESTAMP);
        EXPECT_EQ(p.mv.adts, MAX_TIMESTAMP);
        EXPECT_TRUE(p.fed.video.empty());
    }, o);
}

struct nav_case {
    const char* name;
    std::vector<std::pair<uint32_t, int>> calls; // {process code, argument: frames, or a frame whose time}
    bool time_arg_last;                          // the first call's argument is a frame number's time
    std::vector<int> want;                       // pictures fed, -1 an end of stream
};

std::vector<int> range(int from, int to)
{
    std::vector<int> v;
    for (int f = from; f <= to; ++f)
        v.push_back(f);
    return v;
}
std::vector<int> cat(std::vector<int> a, const std::vector<int>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A camera movie of 30000/1001 frames a second, a key frame every 15 (M 1): what each way of
// playing feeds, as the ISO demuxer's navigation model expects.
TEST(fmt_avidemux, seeks_and_trick_play_feed_the_frames_the_navigation_expects)
{
    const recorded clip = record({"nav", fx::sound::aac, 1, 1, 15, 1, 2300});
    ASSERT_TRUE(clip.ok);
    const int V = int(le32_at(clip.file, find_cc(clip.file, "ix00") + 12));
    ASSERT_GE(V, 61);
    std::vector<int> keys_eos, back15;
    for (int k = 0; k < V; k += 15)
        keys_eos.insert(keys_eos.end(), {k, -1});
    for (int k = 45; k >= 0; k -= 15)
        back15.insert(back15.end(), {k, -1});
    const uint32_t FW = 1u << 16, BW = 2u << 16;
    constexpr int END = 100000; // a frame far past the end
    // clang-format off
    const std::vector<nav_case> cases = {
        {"x1 whole",            {{ISODEMUX_FORWARD, 8}}, false, cat(range(0, V - 1), {-1})},
        {"seek 0",              {{ISODEMUX_SEEK_FW, 0}, {ISODEMUX_FORWARD, 8}}, true, cat(range(0, V - 1), {-1})},
        {"seek to a key frame", {{ISODEMUX_SEEK_FW, 30}, {ISODEMUX_FORWARD, 8}}, true, cat(range(30, V - 1), {-1})},
        {"seek inside a group", {{ISODEMUX_SEEK_FW, 37}, {ISODEMUX_FORWARD, 8}}, true, cat(range(45, V - 1), {-1})},
        {"seek to the last frame", {{ISODEMUX_SEEK_FW, V - 1}, {ISODEMUX_FORWARD, 8}}, true,
         (V - 1) % 15 == 0 ? std::vector<int>{V - 1, -1} : std::vector<int>{-1}},
        {"seek past the end",   {{ISODEMUX_SEEK_FW, END}, {ISODEMUX_FORWARD, 8}}, true,
         (V - 1) % 15 == 0 ? std::vector<int>{V - 1, -1} : std::vector<int>{-1}},
        {"x15",                 {{FW | 15, 8}}, false, keys_eos},
        {"back x15",            {{ISODEMUX_SEEK_BW, 50}, {ISODEMUX_PREV_ANCHOR, 15}, {BW | 15, 8}}, true, back15},
        {"back x30",            {{ISODEMUX_SEEK_BW, 50}, {ISODEMUX_PREV_ANCHOR, 30}, {BW | 30, 8}}, true,
                                {45, -1, 15, -1}},
        {"back x2",             {{ISODEMUX_SEEK_BW, 50}, {ISODEMUX_PREV_ANCHOR, 2}, {BW | 2, 8}}, true,
                                {45, 60, -1, 30, 45, -1, 15, 30, -1, 0, 15, -1, 0, -1}},
    };
    // clang-format on
    fx::options o;
    o.files = {{"NAV.AVI", clip.file}};
    std::vector<std::vector<int>> got(cases.size());
    fx::run("avidemux_nav", [&] {
        // Each frame's presentation time, as the window holds it.
        std::vector<uint64_t> pts;
        {
            player p("NAV.AVI");
            ASSERT_EQ(p.process(ISODEMUX_PARSE), 0) << testing::PrintToString(core_log_tail(30));
            ASSERT_EQ(p.process(ISODEMUX_SEEK_FW, 0), 0);
            for (int f = 0; f < V; ++f)
                pts.push_back(isodemux_v_pts(&p.file()->nav, &p.mv, uint32_t(f)));
        }
        const auto time_of = [&](int f) { return f >= V ? pts.back() + 90000 * 100 : pts[size_t(f)]; };
        for (size_t i = 0; i < cases.size(); ++i) {
            SCOPED_TRACE(cases[i].name);
            player p("NAV.AVI");
            ASSERT_EQ(p.process(ISODEMUX_PARSE), 0);
            for (size_t k = 0; k < cases[i].calls.size(); ++k) {
                const auto [cmd, a] = cases[i].calls[k];
                const uint64_t arg = k == 0 && cases[i].time_arg_last ? time_of(a) : uint64_t(a);
                if (k + 1 < cases[i].calls.size()) {
                    EXPECT_GE(p.process(cmd, arg), 0);
                    continue;
                }
                // The last call is repeated as a player repeats it, until the video has ended.
                for (int calls = 0; calls < 400 && p.mv.vdts != MAX_TIMESTAMP; ++calls)
                    ASSERT_GE(p.process(cmd, arg), 0) << testing::PrintToString(core_log_tail(10));
            }
            got[i] = fed_frames(clip.file, p.fed.video);
        }
        // Where a time search lands: on the frame within half a frame time, or the last one.
        for (const auto& [f, want] : std::vector<std::pair<int, int>>{{37, 37}, {30, 30}, {0, 0}, {V - 1, V - 1},
                                                                     {END, V - 1}}) {
            player p("NAV.AVI");
            ASSERT_EQ(p.process(ISODEMUX_PARSE), 0);
            EXPECT_EQ(p.process(ISODEMUX_SEEK_FW, time_of(f)), 0);
            EXPECT_EQ(p.mv.vno, uint32_t(want)) << f;
        }
        // Thumbnails: the first frame for 0, the key frame at or before a time; each whole in the
        // ring, on its own.
        const size_t ix = find_cc(clip.file, "ix00");
        const auto chunk = [&](int f) {
            const size_t at = le32_at(clip.file, ix + 20) + le32_at(clip.file, ix + 32 + 8 * size_t(f));
            return clip.file.substr(at, le32_at(clip.file, ix + 36 + 8 * size_t(f)) & 0x7fffffffu);
        };
        for (const auto& [f, key] : std::vector<std::pair<int, int>>{{0, 0}, {37, 30}, {15, 15}}) {
            player p("NAV.AVI");
            ASSERT_EQ(p.process(ISODEMUX_PARSE), 0);
            EXPECT_EQ(p.process(ISODEMUX_THUMB, f == 0 ? 0 : time_of(f)), 0) << f;
            const std::string want = chunk(key);
            EXPECT_EQ(p.mv.first_vsize, want.size()) << f;
            // Without CABAC the frame waits at the write position, which stays on a 32-byte step.
            const uint32_t wp = iavobj_get_bits_wp(p.video_object());
            EXPECT_EQ((wp - p.mv.vring_base) % 32, 0u) << f;
            const bytes got = p.mv.cabac == 1 ? bytes(p.fed.video.begin(), p.fed.video.end())
                                              : fx::ring_bytes(p.video_object(), wp, uint32_t(want.size()));
            EXPECT_NE(std::string(got.begin(), got.end()).find(want), std::string::npos) << f;
        }
        // Audio fed again from a time after a pause: from the frame after that time, 50 frames
        // or up to the last, as recorded.
        for (const int f : {30, V - 3}) {
            player p("NAV.AVI");
            ASSERT_EQ(p.process(ISODEMUX_PARSE), 0);
            const uint64_t t = time_of(f);
            ASSERT_EQ(p.process(ISODEMUX_RESUME_A, t), 0) << f;
            const uint32_t first = uint32_t(double(t - p.mv.adts_off) / p.mv.adelta + 1.0);
            const size_t want = std::min<size_t>(51, p.mv.acfno - first);
            ASSERT_EQ(p.fed.audio.size(), want) << f;
            for (size_t k = 0; k < want; ++k)
                ASSERT_EQ(p.fed.audio[k].bytes, clip.audio[first + k]) << f << " " << k;
        }
        // At 29.97 frames a second successive times differ by 3003 ticks.
        for (int f = 1; f < V; ++f)
            ASSERT_EQ(pts[size_t(f)] - pts[size_t(f) - 1], 3003u) << f;
    }, o);
    for (size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(got[i], cases[i].want) << cases[i].name << testing::PrintToString(got[i]);
}

// ---- broken files ----

struct broken_case {
    const char* name;
    std::function<void(std::string&)> mutate;
    bool refused_by_parse; // else refused when played
    const char* message;   // null: a file at a bound's edge, which plays
    uint32_t video_ring = 4u << 20;
};

// The payload of the nth chunk with that code.
size_t body(const std::string& f, const char* cc, int nth = 0) { return find_cc(f, cc, nth) + 8; }

// The INFO list replaced by `depth` lists one inside the other, the innermost holding a JUNK chunk.
void nest_lists(std::string& f, int depth)
{
    const size_t info = find_cc(f, "INFO") - 8;
    const uint32_t size = le32_at(f, info + 4);
    for (int j = 0; j < depth; ++j) {
        const size_t at = info + 12 * size_t(j);
        f.replace(at, 4, "LIST");
        put_le32(f, at + 4, size - 12 * uint32_t(j));
        f.replace(at + 8, 4, "nest");
    }
    const size_t junk = info + 12 * size_t(depth);
    f.replace(junk, 4, "JUNK");
    put_le32(f, junk + 4, size - 12 * uint32_t(depth) - 4);
    std::fill(f.begin() + long(junk) + 8, f.begin() + long(info) + 8 + long(size), '\0');
}

// Every bound of the parse and of the index windows, one broken file each: "invalid" (by the
// parse or when played), the message said, every later call -1 with both streams ended, the file
// on the card unchanged; a file at a bound's edge plays.
TEST(fmt_avidemux, broken_files_are_refused_with_their_message)
{
    // 1.4 s: the last GOP holds about a dozen pictures whatever the card's write timing adds or
    // takes, so "last GOP too long" (N set to 1) always has a GOP of more than one to find.
    const recorded clip = record({"broken_base", fx::sound::aac, 2, 1, 15, 1, 1400});
    ASSERT_TRUE(clip.ok);
    const std::string& base = clip.file;
    const auto tavo = [](const std::string& f) { return find_cc(f, "TAVO"); };
    const auto keys = [&](const std::string& f) { return be32_at(f, tavo(f) + 40); };
    const auto pts_entry = [&](const std::string& f, uint32_t i) { return tavo(f) + 48 + 4 * size_t(keys(f)) + 4 * i; };
    const auto ix_entry = [](const std::string& f, const char* ix, uint32_t i) { return find_cc(f, ix) + 32 + 8 * size_t(i); };
    const auto word = [](std::function<size_t(const std::string&)> at, uint32_t v) {
        return [at, v](std::string& f) { put_le32(f, at(f), v); };
    };
    const char* not_inside = "is not inside its list, invalid";
    // clang-format off
    const std::vector<broken_case> cases = {
        {"RIFF size 0",          word([](const std::string&) { return size_t(4); }, 0), true, not_inside},
        {"hdrl past the RIFF",   word([](const std::string&) { return size_t(16); }, 0x7ffffff0u), true, not_inside},
        {"strh past its strl",   word([](const std::string& f) { return find_cc(f, "strh") + 4; }, 0x10000), true, not_inside},
        {"video rate 0",         word([](const std::string& f) { return body(f, "strh") + 24; }, 0), true, "rate or scale 0"},
        {"video scale 0",        word([](const std::string& f) { return body(f, "strh") + 20; }, 0), true, "rate or scale 0"},
        {"audio rate 0",         word([](const std::string& f) { return body(f, "strh", 1) + 24; }, 0), true, "rate or scale out of range"},
        {"audio channels 0",     [](std::string& f) { f[body(f, "strf", 1) + 2] = 0; f[body(f, "strf", 1) + 3] = 0; }, true, "no channels"},
        {"PCM of 4 bits",        [](std::string& f) { const size_t a = body(f, "strf", 1); f[a] = 1; f[a + 1] = 0; f[a + 14] = 4; f[a + 15] = 0; },
         true, "PCM of fewer than 8 bits"},
        {"three data tracks",    [](std::string& f) { f.replace(body(f, "strh", 1), 4, "dats"); }, true, "more than 2 data tracks"},
        {"data duration 0",      word([](const std::string& f) { return body(f, "strh", 2) + 20; }, 0), true, "sample duration 0"},
        {"M 0",                  [&](std::string& f) { f[tavo(f) + 9] = 0; }, true, "GOP or rate out of range"},
        {"private rate 0",       [&](std::string& f) { put_be32(f, tavo(f) + 20, 0); }, true, "GOP or rate out of range"},
        {"K 0",                  [&](std::string& f) { put_be32(f, tavo(f) + 40, 0); }, true, "key-frame table out of range"},
        {"K past the record",    [&](std::string& f) { put_be32(f, tavo(f) + 40, 0x10000000u); }, true, "key-frame table out of range"},
        {"key frames falling",   [&](std::string& f) { put_be32(f, tavo(f) + 48, 1); }, true, "key frames out of order"},
        {"a key past the frames", [&](std::string& f) { put_be32(f, tavo(f) + 48, 0x00ffffffu); }, false, "out of order, invalid"},
        {"last GOP too long",    [&](std::string& f) { f[tavo(f) + 10] = 1; }, true, "The last GOP's frame number exceeds N * idr_interval, invalid"},
        {"no private record",    [&](std::string& f) { f[tavo(f) + 3] = 'X'; }, true, "is not valid"},
        {"INFO entry past its list", word([](const std::string& f) { return find_cc(f, "ICRD") + 4; }, 0x1000), true, "boxsz<(size+8)"},
        {"lists nested 8 deep",  [](std::string& f) { nest_lists(f, 8); }, true, "lists nested too deep, invalid"},
        {"lists nested 7 deep play", [](std::string& f) { nest_lists(f, 7); }, false, nullptr},
        {"video index past the file", [](std::string& f) { put_le32(f, body(f, "indx") + 24, uint32_t(f.size() - 40)); },
         true, "video index past the file"},
        {"data index past the file", [](std::string& f) { put_le32(f, body(f, "indx", 2) + 24, uint32_t(f.size() - 8)); },
         true, "misc[0] index past the file"},
        {"video entry past the end", [&](std::string& f) { put_le32(f, ix_entry(f, "ix00", 5), uint32_t(f.size())); },
         false, "detect video offset error"},
        {"video entry size 0",   [&](std::string& f) { put_le32(f, ix_entry(f, "ix00", 0) + 4, 0); }, false, "detect video size error"},
        {"video entries falling", [&](std::string& f) { put_le32(f, ix_entry(f, "ix00", 3), le32_at(f, ix_entry(f, "ix00", 2))); },
         false, "detect video offset error"},
        {"audio frame past its piece", [&](std::string& f) { put_le32(f, ix_entry(f, "ix01", 1) + 4, 5000); }, false,
         "detect audio size error"},
        {"data entry past the end", [&](std::string& f) { put_le32(f, ix_entry(f, "ix02", 2), 0x7ffffff0u); }, false,
         "detect misc[0] offset error"},
        {"unknown chunk in movi", [](std::string& f) { f.replace(find_cc(f, "ix00"), 4, "xx00"); }, true, "met unknown tag"},
        {"a frame before movi",  [&](std::string& f) { f.replace(f.rfind("JUNK", tavo(f)), 4, "00dc"); }, true, "Incomplete clip"},
        {"key frame far from its time", [&](std::string& f) { put_be32(f, pts_entry(f, 15), be32_at(f, pts_entry(f, 15)) + 900000); },
         false, "exceeds bounding check"},
        {"frame larger than the ring", [](std::string&) {}, false, "does not fit the video ring", 4096},
    };
    // clang-format on
    fx::options o;
    std::vector<std::string> names, files;
    for (size_t i = 0; i < cases.size(); ++i) {
        std::string f = base;
        cases[i].mutate(f);
        names.push_back("B" + std::to_string(i) + ".AVI");
        files.push_back(f);
        o.files.push_back({names.back(), f});
    }
    fx::run("avidemux_broken", [&] {
        for (size_t i = 0; i < cases.size(); ++i) {
            const broken_case& c = cases[i];
            SCOPED_TRACE(c.name);
            const std::string marker = "-- broken " + std::to_string(i);
            printk("%s", marker.c_str());
            player p(names[i], c.video_ring);
            ASSERT_EQ(p.open_result, 0);
            const int parse = p.process(ISODEMUX_PARSE);
            if (!c.message) {
                EXPECT_EQ(parse, 0) << testing::PrintToString(core_log_tail(10));
                EXPECT_GE(p.play(), 0) << testing::PrintToString(core_log_tail(10));
                EXPECT_EQ(p.mv.vdts, MAX_TIMESTAMP);
                continue;
            }
            if (c.refused_by_parse) {
                EXPECT_EQ(parse, -1);
                EXPECT_EQ(p.mv.valid, 0u);
            } else {
                EXPECT_EQ(parse, 0) << testing::PrintToString(core_log_tail(10));
                EXPECT_EQ(p.play(), -1);
            }
            bool said = false;
            for (const std::string& l : core_log_after(marker))
                said = said || l.find(c.message) != std::string::npos;
            EXPECT_TRUE(said) << c.message << testing::PrintToString(core_log_tail(12));
            // Every later call answers -1 with both streams ended, whatever the mode.
            for (const uint32_t cmd : {uint32_t(ISODEMUX_FORWARD), uint32_t(ISODEMUX_SEEK_BW), (2u << 16) | 15u}) {
                EXPECT_EQ(p.process(cmd, 8), -1);
                EXPECT_EQ(p.mv.vdts, MAX_TIMESTAMP);
                EXPECT_EQ(p.mv.adts, MAX_TIMESTAMP);
            }
        }
    }, o);
    const std::string image = fx::card_image();
    for (size_t i = 0; i < cases.size(); ++i)
        EXPECT_TRUE(mwst::card_file(image, names[i]) == files[i]) << cases[i].name << ": the file changed";
}

// The reserved thumbnail chunk: its picture fed whole; a length past the chunk keeps no
// thumbnail; one larger than the ring is refused, not wrapped over itself.
TEST(fmt_avidemux, the_stored_thumbnail_is_fed_whole_or_refused)
{
    const recorded clip = record({"thumb", fx::sound::aac, 0, 1, 15, 1, 1200, false, 8192});
    ASSERT_TRUE(clip.ok);
    const size_t thm = clip.file.find("\xa9thm");
    ASSERT_NE(thm, std::string::npos);
    ASSERT_EQ(le32_at(clip.file, thm + 4), 8192u - 8);
    struct thumb_case {
        const char* name;
        uint32_t len;
        uint32_t ring;
        int result;
        size_t fed; // picture bytes found in the ring
    };
    const thumb_case cases[] = {
        {"fed whole", 1000, 4u << 20, 0, 1000},
        {"past its chunk", 8192 - 8 - 3, 4u << 20, 0, 0},
        {"larger than the ring", 8000, 4096, -1, 0},
    };
    fx::options o;
    std::vector<std::string> files;
    for (size_t i = 0; i < std::size(cases); ++i) {
        std::string f = clip.file;
        put_le32(f, thm + 8, cases[i].len);
        for (size_t k = 0; k < 8000; ++k)
            f[thm + 12 + k] = char(1 + k % 251);
        files.push_back(f);
        o.files.push_back({"T" + std::to_string(i) + ".AVI", f});
    }
    fx::run("avidemux_thumb", [&] {
        for (size_t i = 0; i < std::size(cases); ++i) {
            const thumb_case& c = cases[i];
            SCOPED_TRACE(c.name);
            player p("T" + std::to_string(i) + ".AVI", c.ring);
            ASSERT_EQ(p.process(ISODEMUX_PARSE), 0) << testing::PrintToString(core_log_tail(20));
            EXPECT_EQ(p.mv.thm_size, 8192u);
            EXPECT_EQ(p.mv.thm_len, c.result < 0 || c.fed ? c.len : 0u);
            EXPECT_EQ(p.process(ISODEMUX_THUMB, MAX_TIMESTAMP), c.result);
            if (c.result < 0) {
                EXPECT_TRUE(mw_printed("does not fit the video ring, invalid", 10));
                EXPECT_EQ(p.mv.vdts, MAX_TIMESTAMP);
            }
            const std::string want = files[i].substr(thm + 12, c.fed);
            EXPECT_EQ(c.fed != 0, p.fed.video.find(want) != std::string::npos && !want.empty());
        }
    }, o);
}

} // namespace avidemux_test
