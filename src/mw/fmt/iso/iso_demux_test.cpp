// The ISO demuxer on a card: camera movies (MP4, MOV, profile MP4) recorded by the muxers from the
// DSP model's encoder and files of ffmpeg's x264, parsed and played as the player will: the video
// fed to the decoder ring decodes (ffmpeg) to the movie's own frames, the audio and text samples
// come out as recorded, trick play and seeks feed the frames a model of the navigation expects,
// and broken files are refused with their message.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "sim/kernel/itron.h"
#include "src/comsvc/printk.h"
#include "src/iav/decfifo.h"
#include "src/iav/iav_obj.h"
#include "src/mw/dmf/mw_index.h"
#include "src/mw/fmt/iso/iso_demux.h"
#include "src/mw/fmt/iso/isomux.h"
#include "src/mw/fmt/iso/msmp4mux.h"
#include "src/mw/fmt/testutil/fmt_fixture.h"
#include "src/mw/mw_api_ids.h"
#include "src/mw/mw_services.h"
#include "src/mw/mw_stream_test_util.h"
#include "src/mw/mw_test_util.h"
#include "tests/support/core_log_lines.h"

namespace fx = fmt_fixture;

// A namespace of its own: the test programs build their files as one unit.
namespace isodemux_test {

using bytes = std::vector<uint8_t>;

UD clock_ms()
{
    SYSTIM t{};
    get_tim(&t);
    return systim_to_ms(t);
}

std::string host_dir()
{
    static const std::string d = [] {
        const std::string p = fx::temp_path("isodemux");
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

const mw_format_impl_t* muxer_of(uint32_t type)
{
    return type == ISOMUX_MOV ? &fmt_movmux : type == ISOMUX_MSMP4 ? &fmt_msmp4mux : &fmt_mp4mux;
}

// ---- camera clips ----

struct clip_case {
    const char* name;
    uint32_t type;
    uint16_t M, N;
    uint32_t idr_interval;
    fx::sound audio;
    int texts;
    uint32_t ms; // recorded length
    uint16_t width = 320, height = 180;
};

struct clip_t {
    std::string image; // the card holding it as "CLIP.<ext>"
    std::string file;  // name on the card
    std::vector<bytes> audio, text[2];
    bool ok = false;
};

const char* clip_ext(uint32_t type) { return type == ISOMUX_MOV ? "MOV" : "MP4"; }

clip_t record_clip(const clip_case& c, const std::string& tag)
{
    clip_t out;
    out.file = std::string("CLIP.") + clip_ext(c.type);
    fx::options o;
    o.card_sectors = 128 * 1024;
    fx::run("isodemux_rec_" + tag, [&] {
        ASSERT_TRUE(fx::start_camera());
        fx::recording_options ro;
        ro.M = c.M;
        ro.N = c.N;
        ro.idr_interval = c.idr_interval;
        ro.audio = c.audio;
        ro.srate = c.audio == fx::sound::ima_adpcm ? 32000 : 48000;
        ro.channels = c.audio == fx::sound::ima_adpcm ? 1 : 2;
        ro.text_tracks = c.texts;
        ro.width = c.width;
        ro.height = c.height;
        ro.bitrate = 400000;
        ro.sound_seconds = 8;
        if (c.type == ISOMUX_MSMP4)
            ro.encode = fx::profile_mp4_encode(c.width, c.height);
        fx::recording rec(ro);
        ASSERT_TRUE(fx::record_card_movie(muxer_of(c.type), rec, out.file, c.ms,
                                          std::max(ISO_IDX_BUF_SIZE, MSMP4_IDX_BUF_SIZE)));
        out.audio = rec.audio_frames();
        for (int i = 0; i < c.texts; ++i)
            out.text[i] = rec.text_records(i);
        out.ok = true;
    }, o);
    out.image = fx::card_image();
    return out;
}

// ---- the player's side ----

struct fed_t {
    std::string video;                // the bytes of the video ring in order
    std::vector<fx::fed_block> audio; // descriptors
    std::vector<fx::fed_block> text[2];
    std::vector<int> results;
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
        open_result = fmt_isodemux.open(ctx_);
    }
    ~player()
    {
        if (ctx_ && open_result == 0)
            fmt_isodemux.close(ctx_);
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
        const int r = fmt_isodemux.process(ctx_, cmd, mw_arg_t(uint32_t(arg)), mw_arg_t(uint32_t(arg >> 32)));
        take();
        fed.results.push_back(r);
        return r;
    }
    // Normal play to the end of both streams (or a failure), n pictures a call.
    int play(uint32_t n = 8, uint32_t cmd = ISODEMUX_FORWARD)
    {
        int r = 0;
        for (int calls = 0; calls < 100000; ++calls) {
            r = process(cmd, n);
            if (r < 0 || (mv.vdts == MAX_TIMESTAMP && mv.adts == MAX_TIMESTAMP))
                break;
        }
        return r;
    }
    // What the decoder would take: the ring's new bytes, the audio and text descriptors.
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

    fmt_movie_t mv{};
    fed_t fed;
    int open_result = -1;
    fmt_isodemux_ctx_t* file() const { return static_cast<fmt_isodemux_ctx_t*>(ctx_->inst); }
    ctx_format_t* ctx() const { return ctx_; }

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

// The fed video decoded by ffmpeg equals the movie's own frames, frame by frame.
void expect_same_pictures(const std::string& movie_host, const std::string& fed)
{
    const std::string es = movie_host + ".fed.264";
    write_host(es, fed);
    const auto want = md5s("ffmpeg -v error -ignore_editlist 1 -i " + movie_host + " -map 0:v -f framemd5 -");
    const auto got = md5s("ffmpeg -v error -i " + es + " -map 0:v -f framemd5 -");
    EXPECT_FALSE(want.empty());
    EXPECT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size() && i < want.size(); ++i) {
        EXPECT_EQ(got[i], want[i]) << "picture " << i;
        if (got[i] != want[i])
            break;
    }
}

// The packets of a stream of the movie: their bytes, in order.
std::vector<std::string> packets(const std::string& movie_host, const std::string& sel)
{
    const std::string out = movie_host + "." + sel + ".pkts";
    fx::sh("ffmpeg -v error -i " + movie_host + " -map 0:" + sel + " -c copy -f data - > " + out);
    return {fx::read_file(out)};
}

void set_gop(uint16_t w, uint16_t h, uint32_t delta, uint32_t scale, uint16_t M, uint16_t N, uint16_t idr)
{
    const fmt_isodemux_gop_arg_t a{w, h, delta, scale, M, N, 0, idr};
    ASSERT_EQ(fmt_isodemux.set(nullptr, MW_FMT_SET_ISO_UDTA_INFO_PARAM, reinterpret_cast<mw_arg_t>(&a)), 0);
}

// The first video sample's duration and the track's time scale, as ffprobe reads them.
std::pair<uint32_t, uint32_t> video_timing(const std::string& host);

} // namespace isodemux_test

using namespace isodemux_test;

TEST(fmt_isodemux, settings_and_names)
{
    fx::run("isodemux_settings", [] {
        fmt_isodemux_gop_arg_t a{0xffff, 0xffff, 1001, 30000, 3, 5, 0, 1};
        for (int i = 0; i < 5; ++i)
            EXPECT_EQ(fmt_isodemux.set(nullptr, MW_FMT_SET_ISO_UDTA_INFO_PARAM, reinterpret_cast<mw_arg_t>(&a)), 0);
        EXPECT_EQ(fmt_isodemux.set(nullptr, MW_FMT_SET_ISO_UDTA_INFO_PARAM, reinterpret_cast<mw_arg_t>(&a)), -1);
        EXPECT_TRUE(mw_printed("fmt_isodemux_set(): MW_FMT_SET_ISO_UDTA_INFO_PARAM failed!!!", 2));
        EXPECT_EQ(fmt_isodemux.set(nullptr, MW_FMT_SET_ISO_THUMB_TYPE, 3), 0);
        EXPECT_EQ(fmt_isodemux_cfg().thumb_type, 2);
        EXPECT_EQ(fmt_isodemux.set(nullptr, MW_FMT_SET_ISO_THUMB_TYPE, 1), 0);
        EXPECT_EQ(fmt_isodemux_cfg().thumb_type, 1);
        ctx_format_t ctx{};
        EXPECT_EQ(fmt_isodemux.set(&ctx, MW_FMT_SET_ISO_MAP_1440, 0), -1);
        EXPECT_EQ(fmt_isodemux.set(nullptr, 0xb3008001u, 0), -1);
        EXPECT_EQ(fmt_isodemux.get(nullptr, 0, 0), -1);
        EXPECT_EQ(fmt_isodemux.init(), -1);
        EXPECT_TRUE(mw_printed("TAVO isodemux fmt was inited before", 2));
        struct name_case {
            const char16_t* name;
            int want;
        };
        for (const name_case& n : {name_case{u"d:\\a.mov", 0}, name_case{u"d:\\CLIP.MP4", 0},
                                   name_case{u"d:\\x.Mp4", 0}, name_case{u"d:\\x.3gp", -1},
                                   name_case{u"d:\\noext", -1}}) {
            EXPECT_EQ(fmt_isodemux.func(FMT_FUNC_ACCEPTS, reinterpret_cast<mw_arg_t>(n.name)), n.want);
        }
        EXPECT_EQ(fmt_isodemux.func(FMT_FUNC_CAPS, 0), FMT_CAP_DEMUXER);
        EXPECT_EQ(fmt_isodemux.func(0xb3000199u, 0), -1);
        EXPECT_TRUE(mw_printed("ISODEMUX fmt_isodemux_func() no such command 0xb3000199", 2));
        EXPECT_EQ(fmt_impl_of("isodemux"), &fmt_isodemux);
    });
}

// The display ratio from the VUI: the table's pairs as listed; square samples (or none said) of
// any other size by the picture's own shape; a size the other idcs do not list, or an idc beyond
// the table, refused with its message.
TEST(fmt_isodemux, the_aspect_ratio_comes_from_the_vui_and_square_samples_from_the_picture)
{
    struct Case {
        const char* name;
        uint32_t idc, w, h;
        int result;
        uint16_t ar_x, ar_y;
        const char* message;
    };
    // clang-format off
    const Case cases[] = {
        {"idc 1 640x480",        1,  640,  480,  0,  4, 3, nullptr},
        {"idc 1 1920x1080",      1, 1920, 1080,  0, 16, 9, nullptr},
        {"idc 3 352x240",        3,  352,  240,  0,  4, 3, nullptr},
        {"idc 14 1440x1080",    14, 1440, 1080,  0, 16, 9, nullptr},
        {"square 320x240",       1,  320,  240,  0,  4, 3, nullptr},
        {"square 848x480",       1,  848,  480,  0, 16, 9, nullptr},
        {"square 400x300",       1,  400,  300,  0,  4, 3, nullptr},
        {"square 3:2 nearer 4:3", 1, 720,  480,  0,  4, 3, nullptr},
        {"square 760x480 nearer 16:9", 1, 760, 480, 0, 16, 9, nullptr},
        {"none said 320x240",    0,  320,  240,  0,  4, 3, nullptr},
        {"none said 640x360",    0,  640,  360,  0, 16, 9, nullptr},
        {"extended SAR kept",  255,  320,  240,  0,  7, 7, nullptr},
        {"idc 2 at 1080p",       2, 1920, 1080, -1,  7, 7,
         "fmt_isodemux_get_aspect_ratio() undefined width 1920 and height 1080, aspect_ratio_idc 2"},
        {"idc 17",              17,  640,  480, -1,  7, 7, "fmt_isodemux_get_aspect_ratio() no such aspect_ratio_idc 17"},
        {"none said, no size",   0,    0,    0, -1,  7, 7, "fmt_isodemux_get_aspect_ratio() no such aspect_ratio_idc 0"},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fmt_movie_t m{};
        m.width = c.w;
        m.height = c.h;
        m.ar_x = m.ar_y = 7; // what the track header left
        EXPECT_EQ(fmt_isodemux_get_aspect_ratio(&m, c.idc), c.result);
        EXPECT_EQ(m.ar_x, c.ar_x);
        EXPECT_EQ(m.ar_y, c.ar_y);
        if (c.message) {
            EXPECT_TRUE(mw_printed(c.message, 2)) << c.message;
        }
    }
}

TEST(fmt_isodemux, camera_clips_play_forward_as_recorded)
{
    // clang-format off
    const clip_case cases[] = {
        {"mp4 M1 aac text1",        ISOMUX_MP4,   1, 15, 1, fx::sound::aac,       1, 3000},
        {"mov M3 ima text2",        ISOMUX_MOV,   3, 15, 1, fx::sound::ima_adpcm, 2, 3000},
        {"mp4 M3 idr2 none text0",  ISOMUX_MP4,   3, 12, 2, fx::sound::none,      0, 3000},
        // No maker box: the GOP from the player's table, the aspect from the SPS the DSP wrote.
        {"msmp4 M1 aac",            ISOMUX_MSMP4, 1, 15, 1, fx::sound::aac,       0, 3000, 640, 480},
        // B pictures: the GOP check reads the first M pictures of the file as I B B.
        {"msmp4 M3 aac",            ISOMUX_MSMP4, 3, 15, 1, fx::sound::aac,       0, 3000, 640, 480},
    };
    // clang-format on
    for (const clip_case& c : cases) {
        SCOPED_TRACE(c.name);
        const clip_t clip = record_clip(c, c.name[1] == 'o' ? "mov" : "mp4");
        ASSERT_TRUE(clip.ok);
        const std::string host = host_dir() + "/" + std::string(c.name).substr(0, 3) + std::to_string(c.M) +
                                 std::to_string(c.texts) + "." + clip_ext(c.type);
        write_host(host, mwst::card_file(clip.image, clip.file));
        fed_t fed;
        fmt_movie_t info{};
        fx::options o;
        o.image = clip.image;
        const bool profile = c.type == ISOMUX_MSMP4;
        const auto timing = video_timing(host);
        const uint32_t delta = timing.first, scale = timing.second;
        fx::run("isodemux_play", [&] {
            if (profile)
                set_gop(0xffff, 0xffff, delta, scale, c.M, c.N, uint16_t(c.idr_interval));
            player p(clip.file);
            ASSERT_EQ(p.open_result, 0);
            ASSERT_EQ(p.process(ISODEMUX_PARSE), 0) << testing::PrintToString(core_log_tail(30));
            info = p.mv;
            p.play();
            fed = p.fed;
        }, o);
        EXPECT_EQ(info.valid, 1u);
        EXPECT_EQ(info.M, c.M);
        EXPECT_EQ(info.N, c.N);
        EXPECT_EQ(info.idr_interval, c.idr_interval);
        EXPECT_EQ(info.width, c.width);
        EXPECT_EQ(info.is_msmp4, profile ? 1u : 0u);
        if (profile) { // 640x480 with aspect_ratio_idc 1
            EXPECT_EQ(info.ar_x, 4u);
            EXPECT_EQ(info.ar_y, 3u);
        }
        EXPECT_EQ(info.misc_n, c.texts);
        EXPECT_EQ(info.atype, c.audio == fx::sound::aac         ? FMT_ATYPE_AAC
                              : c.audio == fx::sound::ima_adpcm ? FMT_ATYPE_IMA_ADPCM
                                                                : FMT_ATYPE_NONE);
        ASSERT_FALSE(fed.results.empty());
        EXPECT_GE(fed.results.back(), 0);
        expect_same_pictures(host, fed.video);
        if (c.audio != fx::sound::none) {
            std::string got;
            for (const auto& b : fed.audio)
                got.append(b.bytes.begin(), b.bytes.end());
            EXPECT_EQ(got, packets(host, "a")[0]);
            ASSERT_FALSE(fed.audio.empty());
            EXPECT_EQ(fed.audio.back().type, 1u); // the last frame carries the end mark
        }
        for (int i = 0; i < c.texts; ++i) {
            ASSERT_FALSE(fed.text[i].empty()) << i;
            for (size_t k = 0; k < fed.text[i].size() && k < clip.text[i].size(); ++k)
                EXPECT_EQ(fed.text[i][k].bytes, clip.text[i][k]) << i << " " << k;
        }
    }
}

namespace isodemux_test {

// ---- files of another writer ----

struct ff_case {
    const char* name;
    const char* ext;
    const char* x264; // ffmpeg's video options
    uint16_t M, N;    // the GOP-table entry (0: none)
    const char* refused; // the message of a refused file, or null
    uint32_t msmp4 = 0;  // the profile variant's brand
};

// An ffmpeg movie with x264 video (and AAC sound), kept on the host: its bytes. The container is
// the one host's extension names.
std::string ffmpeg_movie(const std::string& host, const char* x264)
{
    const camtest::made_file made = camtest::made_once(
        "ffmpeg -v error -y -f lavfi -i testsrc=size=640x480:rate=30 -f lavfi -i "
        "sine=frequency=1000:sample_rate=48000 -t 2 -vf setsar=1 -c:v libx264 " +
            std::string(x264) + " -sc_threshold 0 -pix_fmt yuv420p -c:a aac -b:a 64k $OUT",
        std::filesystem::path(host).extension().string());
    EXPECT_EQ(made.out, "");
    std::error_code ec;
    std::filesystem::copy_file(made.path, host, std::filesystem::copy_options::overwrite_existing, ec);
    EXPECT_FALSE(ec) << ec.message();
    return fx::read_file(host);
}

// The first video sample's duration and the track's time scale, as ffprobe reads them.
std::pair<uint32_t, uint32_t> video_timing(const std::string& host)
{
    const std::string tb = fx::sh("ffprobe -v error -select_streams v -show_entries stream=time_base -of csv=p=0 " +
                                  host);
    const std::string d = fx::sh("ffprobe -v error -select_streams v -show_entries packet=duration -of csv=p=0 " +
                                 host + " | head -1");
    return {uint32_t(std::stoul(d)), uint32_t(std::stoul(tb.substr(tb.find('/') + 1)))};
}

// Appends a top-level box of that type and payload: no sample moves.
std::string with_box(std::string file, const char* type, const std::string& payload)
{
    const uint32_t size = uint32_t(8 + payload.size());
    const char head[8] = {char(size >> 24), char(size >> 16), char(size >> 8), char(size),
                          type[0], type[1], type[2], type[3]};
    file.append(head, 8);
    file += payload;
    return file;
}

} // namespace isodemux_test

TEST(fmt_isodemux, files_of_other_writers_play_with_a_matching_gop_entry)
{
    // clang-format off
    const ff_case cases[] = {
        {"mp4 gop15",       "MP4", "-bf 0 -g 15 -keyint_min 15",  1, 15, nullptr},
        {"mov gop10",       "MOV", "-bf 0 -g 10 -keyint_min 10",  1, 10, nullptr},
        {"mp4 profile brand", "MP4", "-bf 0 -g 15 -keyint_min 15 -brand MSNV", 1, 15, nullptr, 1},
        {"mp4 no entry",    "MP4", "-bf 0 -g 15 -keyint_min 15",  0, 0,
         "fmt_isodemux_parse_stbl_v(): Detected M == 0, invalid."},
        {"mp4 idr gap",     "MP4", "-bf 0 -g 15 -keyint_min 15",  1, 20,
         "ISODEMUX: Detected real idr gap 15 does not match user assigned idr gap 20"},
        {"mp4 last gop",    "MP4", "-bf 0 -g 15 -keyint_min 15",  1, 10,
         "The last GOP's frame number exceeds N * idr_interval, invalid"},
        // x264 codes an anchor before the B pictures of a group: not the GOP an entry of M 3 describes.
        {"mp4 M3 order",    "MP4", "-bf 2 -b_strategy 0 -x264-params b-pyramid=none -g 15 -keyint_min 15", 3, 15,
         "real gop does not match assigned gop"},
    };
    // clang-format on
    for (const ff_case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string host = host_dir() + "/ff_" + std::string(c.name).substr(0, 3) + std::to_string(c.N) +
                                 (c.msmp4 ? "p." : ".") + c.ext;
        const std::string bytes_of = ffmpeg_movie(host, c.x264);
        const auto timing = video_timing(host);
        const uint32_t delta = timing.first, scale = timing.second;
        const std::string name = std::string("FF.") + c.ext;
        fx::options o;
        o.files = {{name, bytes_of}};
        fed_t fed;
        int parse = 0;
        bool printed = false;
        fmt_movie_t info{};
        fx::run("isodemux_ff", [&] {
            if (c.M)
                set_gop(0xffff, 0xffff, delta, scale, c.M, c.N, 1);
            player p(name);
            ASSERT_EQ(p.open_result, 0);
            parse = p.process(ISODEMUX_PARSE);
            if (parse != 0 && !c.refused)
                ADD_FAILURE() << testing::PrintToString(core_log_tail(12));
            info = p.mv;
            if (c.refused) {
                printed = mw_printed(c.refused, 60);
                EXPECT_EQ(p.process(ISODEMUX_FORWARD, 8), -1);
                EXPECT_EQ(p.mv.vdts, MAX_TIMESTAMP);
                EXPECT_EQ(p.mv.adts, MAX_TIMESTAMP);
                return;
            }
            p.play();
            fed = p.fed;
        }, o);
        if (c.refused) {
            EXPECT_EQ(parse, -1);
            EXPECT_EQ(info.valid, 0u);
            EXPECT_TRUE(printed) << c.refused;
            continue;
        }
        ASSERT_EQ(parse, 0);
        EXPECT_EQ(info.M, c.M);
        EXPECT_EQ(info.N, c.N);
        EXPECT_EQ(info.vrate, 180000u);
        EXPECT_EQ(info.vscale, 6000u);
        EXPECT_EQ(info.is_msmp4, c.msmp4);
        EXPECT_EQ(info.ar_x, 4);
        EXPECT_EQ(info.ar_y, 3);
        expect_same_pictures(host, fed.video);
        std::string got;
        for (const auto& b : fed.audio)
            got.append(b.bytes.begin(), b.bytes.end());
        // ffmpeg's AAC primes one frame (1024 samples) before the movie's start, as the sound's
        // edit list says: that frame is not fed, the others at their times on the movie's clock,
        // half a picture on as the feed puts them.
        std::istringstream probed(
            fx::sh("ffprobe -v error -select_streams a -show_entries packet=pts,size -of csv=p=0 " + host));
        std::string line;
        std::vector<std::pair<int64_t, size_t>> pkts; // pts, size
        while (std::getline(probed, line)) {
            if (line.empty()) // ffprobe's line of the priming packet's side data
                continue;
            pkts.emplace_back(std::strtoll(line.c_str(), nullptr, 10),
                              size_t(std::strtoull(line.c_str() + line.find(',') + 1, nullptr, 10)));
        }
        ASSERT_GT(pkts.size(), 2u);
        EXPECT_EQ(pkts[0].first, -1024);
        EXPECT_EQ(got, packets(host, "a")[0].substr(pkts[0].second));
        ASSERT_EQ(fed.audio.size() + 1, pkts.size());
        for (size_t k = 0; k < fed.audio.size(); ++k)
            EXPECT_EQ(int64_t(fed.audio[k].pts), pkts[k + 1].first * 90000 / 48000 + 1500) << "sound frame " << k;
    }
}

// A uuid box (here XMP metadata) does not make a movie the profile variant: only the major brand
// does, and the movie plays as the standard file it is.
TEST(fmt_isodemux, the_profile_variant_is_told_by_its_brand_not_by_a_uuid_box)
{
    const std::string host = host_dir() + "/xmp.mp4";
    const std::string plain = ffmpeg_movie(host, "-bf 0 -g 15 -keyint_min 15");
    const auto timing = video_timing(host);
    const uint32_t delta = timing.first, scale = timing.second;
    static const char XMP_UUID[] = "\xbe\x7a\xcf\xcb\x97\xa9\x42\xe8\x9c\x71\x99\x94\x91\xe3\xaf\xac";
    const std::string xmp = with_box(plain, "uuid", std::string(XMP_UUID, 16) + "<x:xmpmeta/>");
    write_host(host + ".xmp.mp4", xmp);
    fx::options o;
    o.files = {{"XMP.MP4", xmp}};
    fed_t fed;
    uint32_t msmp4 = 9;
    fx::run("isodemux_xmp", [&] {
        set_gop(0xffff, 0xffff, delta, scale, 1, 15, 1);
        player p("XMP.MP4");
        ASSERT_EQ(p.process(ISODEMUX_PARSE), 0) << testing::PrintToString(core_log_tail(30));
        msmp4 = p.mv.is_msmp4;
        p.play();
        fed = p.fed;
    }, o);
    EXPECT_EQ(msmp4, 0u);
    expect_same_pictures(host + ".xmp.mp4", fed.video);
}

// The end of stream waits for an audio descriptor the decoder frees, but not for ever.
TEST(fmt_isodemux, the_end_of_stream_gives_up_on_a_full_audio_ring_after_two_seconds)
{
    const std::string host = host_dir() + "/eos.mp4";
    const std::string file = ffmpeg_movie(host, "-bf 0 -g 15 -keyint_min 15");
    const auto timing = video_timing(host);
    const uint32_t delta = timing.first, scale = timing.second;
    fx::options o;
    o.files = {{"EOS.MP4", file}};
    fx::run("isodemux_eos", [&] {
        set_gop(0xffff, 0xffff, delta, scale, 1, 15, 1);
        player p("EOS.MP4");
        ASSERT_EQ(p.process(ISODEMUX_PARSE), 0);
        // The decoder took nothing: every descriptor stays filled.
        while (bits_info_t* d = iavobj_get_desc_wp(int(p.mv.abits))) {
            d->len_type = 1u << 8;
            iavobj_update_desc_wp(int(p.mv.abits));
        }
        const UD t0 = clock_ms();
        EXPECT_EQ(fmt_isodemux.process(p.ctx(), ISODEMUX_EOS, 0, 0), -1);
        const UD waited = clock_ms() - t0;
        EXPECT_GE(waited, 2000u);
        EXPECT_LE(waited, 2100u);
        EXPECT_TRUE(mw_printed("ISODEMUX fmt_isodemux_process(): cannot feed audio eos", 4));
        EXPECT_EQ(p.mv.vdts, MAX_TIMESTAMP);
        EXPECT_EQ(p.mv.adts, MAX_TIMESTAMP);
        // With a descriptor free it feeds the empty frame with the end mark at once.
        fx::take_fed(int(p.mv.abits));
        EXPECT_EQ(fmt_isodemux.process(p.ctx(), ISODEMUX_EOS, 0, 0), 0);
        const auto fed = fx::take_fed(int(p.mv.abits));
        ASSERT_EQ(fed.size(), 1u);
        EXPECT_EQ(fed[0].bytes.size(), 0u);
        EXPECT_EQ(fed[0].type, 1u);
    }, o);
}

namespace isodemux_test {

// ---- broken files ----

uint32_t be32_at(const std::string& f, size_t at)
{
    return uint32_t(uint8_t(f[at])) << 24 | uint32_t(uint8_t(f[at + 1])) << 16 | uint32_t(uint8_t(f[at + 2])) << 8 |
           uint8_t(f[at + 3]);
}
void put32_at(std::string& f, size_t at, uint32_t v)
{
    f[at] = char(v >> 24);
    f[at + 1] = char(v >> 16);
    f[at + 2] = char(v >> 8);
    f[at + 3] = char(v);
}

// The offset of a box by its path ("moov/trak1/mdia/minf/stbl/stsz": the second trak), or npos.
size_t box_at(const std::string& f, const std::string& path)
{
    size_t start = 0, end = f.size();
    std::istringstream parts(path);
    size_t found = std::string::npos;
    for (std::string part; std::getline(parts, part, '/');) {
        const std::string type = part.substr(0, 4);
        int nth = part.size() > 4 ? std::stoi(part.substr(4)) : 0;
        found = std::string::npos;
        for (size_t at = start; at + 8 <= end;) {
            const uint32_t size = be32_at(f, at);
            if (size < 8)
                return std::string::npos;
            if (f.compare(at + 4, 4, type) == 0 && nth-- == 0) {
                found = at;
                break;
            }
            at += size;
        }
        if (found == std::string::npos)
            return found;
        start = found + 8;
        end = found + be32_at(f, found);
    }
    return found;
}

constexpr const char* VSTBL = "moov/trak/mdia/minf/stbl/";
constexpr const char* ASTBL = "moov/trak1/mdia/minf/stbl/";

struct broken_case {
    const char* name;
    std::function<void(std::string&)> mutate;
    bool refused_by_parse; // else refused when played
    const char* message;
    uint32_t video_ring = 4u << 20;
};

std::string stbl(const char* base, const char* box) { return std::string(base) + box; }

// The avcC's SPS made longer by zero bytes (trailing zeros a parser takes), every box around it
// grown and the chunk offsets behind it moved, so that only its length breaks a bound.
void grow_sps(std::string& f, uint32_t extra)
{
    const size_t stsd = box_at(f, stbl(VSTBL, "stsd"));
    const size_t avcc = f.find("avcC", stsd) - 4;
    const uint32_t sps = uint32_t(uint8_t(f[avcc + 14])) << 8 | uint8_t(f[avcc + 15]);
    for (const std::string& path : {std::string("moov"), std::string("moov/trak"), std::string("moov/trak/mdia"),
                                    std::string("moov/trak/mdia/minf"), stbl(VSTBL, "").substr(0, 24),
                                    stbl(VSTBL, "stsd")}) {
        const size_t at = box_at(f, path);
        put32_at(f, at, be32_at(f, at) + extra);
    }
    for (const size_t at : {stsd + 16, avcc})
        put32_at(f, at, be32_at(f, at) + extra);
    f[avcc + 14] = char((sps + extra) >> 8);
    f[avcc + 15] = char(sps + extra);
    f.insert(avcc + 16 + sps, std::string(extra, '\0'));
    for (const char* base : {VSTBL, ASTBL}) {
        const size_t co = box_at(f, stbl(base, "stco"));
        for (uint32_t i = 0; i < be32_at(f, co + 12); ++i)
            put32_at(f, co + 16 + 4 * i, be32_at(f, co + 16 + 4 * i) + extra);
    }
}

} // namespace isodemux_test

TEST(fmt_isodemux, broken_files_are_refused_with_their_message)
{
    const std::string host = host_dir() + "/base.mp4";
    const std::string base = ffmpeg_movie(host, "-bf 0 -g 15 -keyint_min 15 -movflags +faststart");
    const auto timing = video_timing(host);
    const uint32_t delta = timing.first, scale = timing.second;
    const auto set_box_size = [](const std::string& path, uint32_t size) {
        return [path, size](std::string& f) { put32_at(f, box_at(f, path), size); };
    };
    const auto set_word = [](const std::string& path, size_t off, uint32_t v) {
        return [path, off, v](std::string& f) { put32_at(f, box_at(f, path) + off, v); };
    };
    const auto avc1 = [](std::string& f) { return box_at(f, stbl(VSTBL, "stsd")) + 16; };
    const char* moov_msg = "box 0x6d6f6f76 of size";
    const char* trak_msg = "box 0x7472616b of size";
    const char* stbl_msg = "ISODEMUX: Detect stbl_v err when parsing.";
    // clang-format off
    const std::vector<broken_case> cases = {
        {"moov size 1",          set_box_size("moov", 1), true, moov_msg},
        {"moov size 0xffffffff", set_box_size("moov", 0xffffffffu), true, moov_msg},
        {"moov size 0",          set_box_size("moov", 0), true, moov_msg},
        {"trak size 7",          set_box_size("moov/trak", 7), true, trak_msg},
        {"trak past moov",       [](std::string& f) { put32_at(f, box_at(f, "moov/trak"), be32_at(f, box_at(f, "moov")) + 64); },
         true, trak_msg},
        {"stsz past stbl",       [](std::string& f) { put32_at(f, box_at(f, stbl(VSTBL, "stsz")), be32_at(f, box_at(f, stbl(VSTBL, "stsz"))) + 0x1000); },
         true, "Detect size == 0 || size"},
        {"avc1 past stsd",       [&](std::string& f) { put32_at(f, avc1(f), 0x10000); }, true, stbl_msg},
        {"avc1 without 0x00480000 pair", [&](std::string& f) { const size_t a = avc1(f); for (size_t at = a + 8; at + 8 < a + 86; at += 4)
                                   if (be32_at(f, at) == 0x00480000u) put32_at(f, at, 0x00470000u); }, true, stbl_msg},
        {"sps of 65 bytes",      [&](std::string& f) { const size_t c = f.find("avcC", avc1(f)) - 4; f[c + 14] = 0; f[c + 15] = 65; },
         true, stbl_msg},
        {"sps grown to 65 bytes", [](std::string& f) { grow_sps(f, 65 - (uint32_t(uint8_t(f[f.find("avcC") + 10])) << 8 |
                                                                        uint8_t(f[f.find("avcC") + 11]))); },
         true, stbl_msg},
        {"sps grown to 64 bytes plays", [](std::string& f) { grow_sps(f, 64 - (uint32_t(uint8_t(f[f.find("avcC") + 10])) << 8 |
                                                                        uint8_t(f[f.find("avcC") + 11]))); },
         false, nullptr},
        {"pps of 65 bytes",      [&](std::string& f) { const size_t c = f.find("avcC", avc1(f)) - 4;
                                   const size_t sps = uint8_t(f[c + 14]) << 8 | uint8_t(f[c + 15]); f[c + 17 + sps] = 0; f[c + 18 + sps] = 65; },
         true, stbl_msg},
        {"stsz count past box",  set_word(stbl(VSTBL, "stsz"), 16, 0x40000000u), true, stbl_msg},
        {"stco count past box",  set_word(stbl(VSTBL, "stco"), 12, 0x40000000u), true, stbl_msg},
        {"stss empty",           set_word(stbl(VSTBL, "stss"), 12, 0), true, stbl_msg},
        {"stss falling",         [](std::string& f) { const size_t s = box_at(f, stbl(VSTBL, "stss")); put32_at(f, s + 24, 2); },
         false, "out of order, invalid"},
        // Without a frame time no GOP entry can match.
        {"stts delta 0",         set_word(stbl(VSTBL, "stts"), 20, 0), true, "Detected M == 0, invalid."},
        {"mdhd time scale 0",    set_word("moov/trak/mdia/mdhd", 20, 0), true, "is not valid"},
        {"video sample size 0",  set_word(stbl(VSTBL, "stsz"), 24, 0), false, "detect video entry error"},
        {"video sample of 64 MiB", set_word(stbl(VSTBL, "stsz"), 28, 0x04000000u), false, "detect video entry error"},
        {"video offset falling", [](std::string& f) { const size_t s = box_at(f, stbl(VSTBL, "stco")); put32_at(f, s + 24, be32_at(f, s + 16)); },
         false, "detect video entry error"},
        {"last video offset past the file", [](std::string& f) { const size_t s = box_at(f, stbl(VSTBL, "stco"));
                                   put32_at(f, s + 12 + 4 * be32_at(f, s + 12), uint32_t(f.size() + 10)); }, true, "Detect stco_v err when parsing"},
        {"audio frame past its piece", set_word(stbl(ASTBL, "stsz"), 24, 5000), false, "detect audio entry error"},
        {"nal length past its sample", [](std::string& f) { const size_t s = box_at(f, stbl(VSTBL, "stco")); put32_at(f, be32_at(f, s + 20), 0x00fffff0u); },
         false, "Detected run time err when reading frame"},
        {"frame larger than the ring", [](std::string&) {}, false, "does not fit the video ring", 4096},
    };
    // clang-format on
    fx::options o;
    std::vector<std::string> names;
    for (size_t i = 0; i < cases.size(); ++i) {
        std::string f = base;
        cases[i].mutate(f);
        names.push_back("B" + std::to_string(i) + ".MP4");
        o.files.push_back({names.back(), f});
    }
    fx::run("isodemux_broken", [&] {
        set_gop(0xffff, 0xffff, delta, scale, 1, 15, 1);
        for (size_t i = 0; i < cases.size(); ++i) {
            const broken_case& c = cases[i];
            SCOPED_TRACE(c.name);
            const std::string marker = "-- broken " + std::to_string(i);
            printk("%s", marker.c_str());
            player p(names[i], c.video_ring);
            ASSERT_EQ(p.open_result, 0);
            const int parse = p.process(ISODEMUX_PARSE);
            if (!c.message) { // a file at a bound's edge plays
                EXPECT_EQ(parse, 0) << testing::PrintToString(core_log_tail(10));
                EXPECT_GE(p.play(), 0);
                EXPECT_EQ(p.mv.sps_len, 64u);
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
            // Every later call answers -1 with both streams ended.
            EXPECT_EQ(p.process(ISODEMUX_FORWARD, 8), -1);
            EXPECT_EQ(p.mv.vdts, MAX_TIMESTAMP);
            EXPECT_EQ(p.mv.adts, MAX_TIMESTAMP);
        }
    }, o);
}

namespace isodemux_test {

// ---- navigation ----

// The fed stream read back as the decoder sees it: each picture as the number of the movie's
// frame whose slice it carries, -1 for an end-of-stream unit.
std::vector<int> fed_frames(const std::string& movie, const std::string& fed)
{
    std::map<std::string, int> slice_of;
    const size_t stsz = box_at(movie, stbl(VSTBL, "stsz")), stco = box_at(movie, stbl(VSTBL, "stco"));
    const uint32_t n = be32_at(movie, stsz + 16);
    for (uint32_t f = 0; f < n; ++f) {
        size_t at = be32_at(movie, stco + 16 + 4 * f);
        const size_t end = at + be32_at(movie, stsz + 20 + 4 * f);
        while (at + 4 <= end) {
            const uint32_t len = be32_at(movie, at);
            const uint8_t type = uint8_t(movie[at + 4]) & 0x1f;
            if (type == 1 || type == 5)
                slice_of[movie.substr(at + 4, len)] = int(f);
            at += 4 + len;
        }
    }
    std::vector<int> out;
    const std::string start("\0\0\0\1", 4);
    for (size_t at = fed.find(start); at != std::string::npos;) {
        const size_t next = fed.find(start, at + 4);
        const std::string nal = fed.substr(at + 4, next == std::string::npos ? std::string::npos : next - at - 4);
        const uint8_t type = nal.empty() ? 0 : uint8_t(nal[0]) & 0x1f;
        if (type == 10)
            out.push_back(-1);
        else if (type == 1 || type == 5)
            out.push_back(slice_of.count(nal) ? slice_of[nal] : -2);
        at = next;
    }
    return out;
}

struct nav_case {
    const char* name;
    std::vector<std::pair<uint32_t, uint64_t>> calls; // {process code, argument}
    std::vector<int> want;                             // pictures fed, -1 an end of stream
};

} // namespace isodemux_test

// A 60-frame movie of 30 frames a second, an IDR every 15 (M 1): what the model of the navigation
// expects each way of playing to feed. The presentation time of frame f is (f + 1) frame times.
TEST(fmt_isodemux, seeks_and_trick_play_feed_the_frames_the_navigation_model_expects)
{
    const std::string host = host_dir() + "/nav.mp4";
    const std::string movie = ffmpeg_movie(host, "-bf 0 -g 15 -keyint_min 15 -movflags +faststart");
    const auto timing = video_timing(host);
    const uint32_t delta = timing.first, scale = timing.second;
    constexpr uint64_t D = 3000; // 90 kHz ticks a frame
    const auto at = [](int f) { return uint64_t(f + 1) * D; };
    const auto range = [](int from, int to) {
        std::vector<int> v;
        for (int f = from; f <= to; ++f)
            v.push_back(f);
        return v;
    };
    const auto cat = [](std::vector<int> a, const std::vector<int>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    const uint32_t FW = 1u << 16, BW = 2u << 16;
    // clang-format off
    const std::vector<nav_case> cases = {
        {"x1 whole",             {{ISODEMUX_FORWARD, 8}}, cat(range(0, 59), {-1})},
        {"seek 0",               {{ISODEMUX_SEEK_FW, at(0)}, {ISODEMUX_FORWARD, 8}}, cat(range(0, 59), {-1})},
        {"seek to a key frame",  {{ISODEMUX_SEEK_FW, at(30)}, {ISODEMUX_FORWARD, 8}}, cat(range(30, 59), {-1})},
        // Inside a group: the pictures before the next key frame cannot be decoded.
        {"seek inside a group",  {{ISODEMUX_SEEK_FW, at(37)}, {ISODEMUX_FORWARD, 8}}, cat(range(45, 59), {-1})},
        {"seek into the last group", {{ISODEMUX_SEEK_FW, at(50)}, {ISODEMUX_FORWARD, 8}}, {-1}},
        {"seek past the end",    {{ISODEMUX_SEEK_FW, at(500)}, {ISODEMUX_FORWARD, 8}}, {-1}},
        // Below N a P picture of level 0 plays only at x1: the key frames remain.
        {"x2",                   {{FW | 2, 8}}, {0, 15, 30, 45, -1}},
        {"x14",                  {{FW | 14, 8}}, {0, 15, 30, 45, -1}},
        // From N x idr_interval on, key frames each closed on its own, one in every speed / 15.
        {"x15",                  {{FW | 15, 8}}, {0, -1, 15, -1, 30, -1, 45, -1}},
        {"x30",                  {{FW | 30, 8}}, {0, -1, 30, -1}},
        {"x60",                  {{FW | 60, 8}}, {0, -1}},
        // Backward from the last group: at N every anchor going back, above it one in speed / 15.
        {"back x15",             {{ISODEMUX_SEEK_BW, at(50)}, {ISODEMUX_PREV_ANCHOR, 15}, {BW | 15, 8}},
                                 {45, -1, 30, -1, 15, -1, 0, -1}},
        {"back x30",             {{ISODEMUX_SEEK_BW, at(50)}, {ISODEMUX_PREV_ANCHOR, 30}, {BW | 30, 8}},
                                 {45, -1, 15, -1}},
        // Below N: groups decoded forward from an ever earlier anchor up to the anchor the group
        // before began with, each closed by an end of stream (P pictures of an M 1 movie play
        // only at x1), down to frame 0.
        {"back x2",              {{ISODEMUX_SEEK_BW, at(50)}, {ISODEMUX_PREV_ANCHOR, 2}, {BW | 2, 8}},
                                 {45, -1, 30, 45, -1, 15, 30, -1, 0, 15, -1, 0, -1}},
    };
    // clang-format on
    fx::options o;
    o.files = {{"NAV.MP4", movie}};
    std::vector<std::vector<int>> got(cases.size());
    fx::run("isodemux_nav", [&] {
        set_gop(0xffff, 0xffff, delta, scale, 1, 15, 1);
        for (size_t i = 0; i < cases.size(); ++i) {
            SCOPED_TRACE(cases[i].name);
            player p("NAV.MP4");
            ASSERT_EQ(p.process(ISODEMUX_PARSE), 0);
            for (size_t k = 0; k < cases[i].calls.size(); ++k) {
                const auto [cmd, arg] = cases[i].calls[k];
                if (k + 1 < cases[i].calls.size()) {
                    EXPECT_GE(p.process(cmd, arg), 0);
                    continue;
                }
                // The last call is repeated as a player repeats it, until the video has ended.
                for (int calls = 0; calls < 200 && p.mv.vdts != MAX_TIMESTAMP; ++calls)
                    ASSERT_GE(p.process(cmd, arg), 0) << testing::PrintToString(core_log_tail(10));
            }
            got[i] = fed_frames(movie, p.fed.video);
        }
        // Where a time search lands: on the frame within half a frame time, or the last one.
        struct land_case {
            uint64_t time;
            uint32_t vno;
        };
        for (const land_case& l : {land_case{at(37), 37}, land_case{at(37) + D / 2 - 1, 37},
                                   land_case{at(37) + D / 2 + 1, 38}, land_case{at(30), 30}, land_case{0, 0},
                                   land_case{at(500), 59}}) {
            player p("NAV.MP4");
            ASSERT_EQ(p.process(ISODEMUX_PARSE), 0);
            EXPECT_EQ(p.process(ISODEMUX_SEEK_FW, l.time), 0);
            EXPECT_EQ(p.mv.vno, l.vno) << l.time;
        }
    }, o);
    for (size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(got[i], cases[i].want) << cases[i].name << testing::PrintToString(got[i]);
}
