// The TS demuxer on hostile files: a stream from ffmpeg's mpegts muxer on the camera's PIDs, then
// cut, desynchronised, with lengths that do not fit their packet, a program map whose descriptors
// run past its section, and no video at all. Each plays without a read out of range (make
// test-san) and raises the error flag where nothing can be played. Then streams with B pictures:
// forward trick play at each kind of speed, decoded by ffmpeg, and the sound resumed at a time.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "src/iav/decfifo.h"
#include "src/mw/fmt/fmt_feed.h"
#include "src/mw/fmt/fmt_stream.h"
#include "src/mw/fmt/testutil/fmt_fixture.h"
#include "src/mw/fmt/ts/tsdemux_rig.h"
#include "src/mw/fmt/ts/tsmux.h"
#include "tests/support/clip_check.h"

namespace fx = fmt_fixture;

namespace {

using bytes = std::vector<uint8_t>;

bytes ffmpeg_ts()
{
    const std::string f = fx::temp_path("hostile_base.ts");
    const std::string cmd = "ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc=size=160x120:rate=30 -f lavfi "
                            "-i sine=frequency=800:sample_rate=48000 -map 0:v -map 1:a -c:a aac -b:a 24k -t 0.5 "
                            "-c:v libx264 -bf 0 -g 15 -keyint_min 15 -sc_threshold 0 -pix_fmt yuv420p -x264-params "
                            "aud=1 -f mpegts -mpegts_pmt_start_pid 0x100 -streamid 0:0x1011 -streamid 1:0x1100 " +
                            f + " < /dev/null";
    EXPECT_EQ(fx::sh(cmd), "");
    const std::string s = fx::read_file(f);
    fx::sh("rm -f " + f);
    return {s.begin(), s.end()};
}

uint16_t pid_of(const bytes& b, size_t k) { return uint16_t((b[k * 188 + 1] & 0x1f) << 8 | b[k * 188 + 2]); }

// The packet numbers of a PID (only those starting a unit when pusi).
std::vector<size_t> packets_of(const bytes& b, uint16_t pid, bool pusi)
{
    std::vector<size_t> out;
    for (size_t k = 0; (k + 1) * 188 <= b.size(); ++k)
        if (b[k * 188] == 0x47 && pid_of(b, k) == pid && (!pusi || (b[k * 188 + 1] & 0x40)))
            out.push_back(k);
    return out;
}

} // namespace

TEST(fmt_tsdemux, hostile_streams_play_what_they_can_and_read_nothing_out_of_range)
{
    struct hostile_case {
        const char* name;
        void (*spoil)(bytes&);
        bool error;    // the error flag, nothing fed
        bool plays;    // pictures fed
    };
    // clang-format off
    const hostile_case cases[] = {
        {"as written", [](bytes&) {}, false, true},
        {"truncated mid-packet", [](bytes& b) { b.resize(b.size() / 2 + 77); }, false, true},
        {"first sync byte lost", [](bytes& b) { b[0] = 0x00; }, true, false},
        {"sync lost in the middle", [](bytes& b) {
            for (size_t k : packets_of(b, TS_PID_VIDEO, false)) if (k > 10 && k % 3 == 0) b[k * 188] = 0x46; }, false, true},
        {"adaptation length 200", [](bytes& b) {
            for (size_t k : packets_of(b, TS_PID_VIDEO, false)) if (k > 20 && k % 2) { b[k * 188 + 3] |= 0x30; b[k * 188 + 4] = 200; } },
         false, true},
        {"audio PES length 3", [](bytes& b) {
            for (size_t k : packets_of(b, TS_PID_AUDIO, true)) { b[k * 188 + 8] = 0; b[k * 188 + 9] = 3; } }, false, true},
        {"video PES header length past the packet", [](bytes& b) {
            for (size_t k : packets_of(b, TS_PID_VIDEO, true)) { const size_t at = k * 188 + 4 + ((b[k * 188 + 3] & 0x20) ? 1 + b[k * 188 + 4] : 0); if (at + 8 < b.size()) b[at + 8] = 0xff; } },
         true, false},
        {"program map descriptors past the section", [](bytes& b) {
            for (size_t k : packets_of(b, TS_PID_PMT, true)) { b[k * 188 + 5 + 12 + 3] = 0xf3; b[k * 188 + 5 + 12 + 4] = 0xff; } },
         true, false},
        {"no video PES", [](bytes& b) {
            for (size_t k : packets_of(b, TS_PID_VIDEO, false)) { b[k * 188 + 1] = 0x1f; b[k * 188 + 2] = 0xff; } }, true, false},
        {"empty", [](bytes& b) { b.clear(); }, true, false},
    };
    // clang-format on
    const bytes base = ffmpeg_ts();
    ASSERT_GT(base.size(), 188u * 20);
    std::vector<tsdemux_rig_result> got;
    fx::run("tsdemux_hostile", [&] {
        const int vobj = fx::decoder_object(IAVOBJ_VID_DEC, 1u << 20, 64);
        const int aobj = fx::decoder_object(IAVOBJ_AUD_DEC, 256u << 10, 64);
        for (const hostile_case& c : cases) {
            bytes b = base;
            c.spoil(b);
            got.push_back(tsdemux_rig_play(b, vobj, aobj));
        }
    });
    ASSERT_EQ(got.size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(got[i].open, 0);
        EXPECT_EQ(got[i].err != 0, cases[i].error);
        EXPECT_EQ(got[i].fed > 0, cases[i].plays) << got[i].fed;
    }
    // Undamaged, every picture of the half second is fed.
    EXPECT_EQ(got[0].fed, 15u);
}

namespace {

// ---- streams with B pictures ----

// Three seconds of 160x120 at 30 pictures a second with B pictures (M - 1 between references, open
// GOPs of gop_n(M): after the first GOP each starts I B B P in file order, its B pictures leaning
// on the GOP before) and 48 kHz AC-3 a frame a PES as the camera writes it, muxed half a second
// ahead of the pictures, from libx264 and ffmpeg's mpegts muxer on the camera's PIDs.
uint32_t gop_n(uint32_t M) { return M == 4 ? 16 : 15; }

std::string b_movie_path(uint32_t M)
{
    const std::string n = std::to_string(gop_n(M));
    const camtest::made_file f = camtest::made_once(
        "ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc=size=160x120:rate=30 -f lavfi -i "
        "sine=frequency=800:sample_rate=48000 -map 0:v -map 1:a -t 3 -c:v libx264 -pix_fmt yuv420p -x264-params "
        "aud=1:bframes=" + std::to_string(M - 1) + ":b-adapt=0:b-pyramid=none:open-gop=1:keyint=" + n + ":min-keyint=" + n +
        ":scenecut=0 -c:a ac3 -b:a 96k -ac 2 -f mpegts -pes_payload_size 0 -audio_preload 500000 -mpegts_pmt_start_pid 0x100 -streamid "
        "0:0x1011 -streamid 1:0x1100 $OUT < /dev/null",
        ".ts");
    EXPECT_EQ(f.out, "");
    return f.path;
}

// The movie with the program map the camera writes in place of ffmpeg's (its GOP fields: M, N,
// IDR interval 1), as the demuxer takes its GOP structure from there.
bytes with_camera_pmt(const std::string& path, uint32_t M)
{
    const std::string s = fx::read_file(path);
    bytes b(s.begin(), s.end());
    fmt_movie_t mv{};
    mv.vtype = 1;
    mv.mode = 1;
    mv.width = 160;
    mv.height = 120;
    mv.vrate = 90000;
    mv.vscale = 3000;
    mv.M = uint16_t(M);
    mv.N = uint16_t(gop_n(M));
    mv.idr_interval = 1;
    mv.atype = FMT_ATYPE_AC3;
    mv.srate = 48000;
    mv.channels = 2;
    const ctx_fmt_tsmux_t inst{};
    uint8_t sec[180] = {};
    const uint32_t n = tsmux_pmt_section(&mv, &inst, sec, sizeof sec - 4);
    fmt_ts_put_be32(sec + n, fmt_crc32_mpeg2(sec, int32_t(n)));
    for (size_t k : packets_of(b, TS_PID_PMT, true)) {
        uint8_t* p = b.data() + k * 188;
        p[3] = uint8_t(0x10 | (p[3] & 0x0f));
        p[4] = 0;
        std::copy(sec, sec + n + 4, p + 5);
        std::fill(p + 9 + n, p + 188, 0xff);
    }
    return b;
}

std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (!line.empty() && line[0] != '#')
            out.push_back(line);
    return out;
}

// What ffmpeg makes of the movie's pictures: their types in file order (from the access unit
// delimiters), presentation and decode times in file order, and each picture's MD5 in display
// order.
struct b_reference {
    std::vector<std::string> aus; // each from its delimiter on
    std::vector<uint8_t> types;
    std::vector<int64_t> pts, dts;
    std::vector<std::string> md5; // display order
    std::vector<std::string> audio_md5;
};

std::string md5_column(const std::string& line) { return line.substr(line.rfind(',') + 1); }

b_reference reference_of(const std::string& path)
{
    b_reference r;
    const std::string es = camtest::output_once("ffmpeg -v error -i " + path + " -map 0:v -c copy -f h264 -").out;
    const std::string aud("\0\0\0\x01\x09", 5);
    for (size_t at = es.find(aud); at != std::string::npos;) {
        const size_t next = es.find(aud, at + 1);
        r.aus.push_back(es.substr(at, next == std::string::npos ? std::string::npos : next - at));
        r.types.push_back(at + 5 < es.size() ? uint8_t(es[at + 5]) : 0);
        at = next;
    }
    for (const std::string& l : lines_of(camtest::output_once("ffprobe -v error -select_streams v -show_entries "
                                                              "packet=pts,dts -of csv=p=0 " + path).out)) {
        r.pts.push_back(std::stoll(l));
        r.dts.push_back(std::stoll(l.substr(l.find(',') + 1)));
    }
    for (const std::string& l : lines_of(camtest::output_once("ffmpeg -v error -i " + path + " -map 0:v -f framemd5 -").out))
        r.md5.push_back(md5_column(l));
    return r;
}

// The demuxer's view of the movie in memory as the player drives it: the decoder's rings emptied
// after every call, the pictures' bytes kept in order, the sound frames as their descriptors.
struct b_player {
    fmtst::vec_stream s;
    fmt_movie_t mv{};
    ctx_format_t ctx{FMT_KIND_MOVIE, &mv, nullptr};
    int vobj = -1, aobj = -1;
    uint32_t rd = 0;
    std::string video;
    std::vector<fx::fed_block> audio;

    explicit b_player(const bytes& file)
    {
        s.data = file;
        mv.fname[0] = u'x';
        mv.p_source = {&fmtst::vec_stream_ops, &s.ctx};
        vobj = fx::decoder_object(IAVOBJ_VID_DEC, 1u << 20, 64);
        aobj = fx::decoder_object(IAVOBJ_AUD_DEC, 256u << 10, 64);
        fx::attach_video(mv, vobj);
        mv.abits = uint32_t(aobj);
        mv.aring_base = iavobj_get_bits_start(aobj);
        mv.aring_limit = iavobj_get_bits_limit(aobj) + 1;
        rd = iavobj_get_bits_wp(vobj);
        EXPECT_EQ(fmt_tsdemux.open(&ctx), 0);
    }
    ~b_player()
    {
        fmt_tsdemux.close(&ctx);
        iavobj_delete(vobj);
        iavobj_delete(aobj);
    }
    int process(uint32_t mode, uint64_t arg)
    {
        const int r = fmt_tsdemux.process(&ctx, mode, mw_arg_t(uint32_t(arg)), mw_arg_t(uint32_t(arg >> 32)));
        const uint32_t wp = iavobj_get_bits_wp(vobj);
        const uint32_t size = mv.vring_limit - mv.vring_base;
        if (const uint32_t n = (wp + size - rd) % size) {
            const std::vector<uint8_t> b = fx::ring_bytes(vobj, rd, n);
            video.append(b.begin(), b.end());
            iavobj_dsp_update_bits_rp(vobj, n);
            rd = wp;
        }
        decfifo_reset();
        for (auto& d : fx::take_fed(aobj))
            audio.push_back(std::move(d));
        return r;
    }
    // Calls of mode until the stream ends or a call feeds nothing.
    void until_end(uint32_t mode, uint64_t count)
    {
        for (int i = 0; i < 200 && mv.vdts != MAX_TIMESTAMP; ++i) {
            const int r = process(mode, count);
            if (r <= 0)
                break;
        }
    }
};

// The file-order pictures from `from` on that pick(i, d) chooses, d counted from the I picture
// before each.
std::vector<size_t> expected_pictures(const b_reference& r, size_t from, const std::function<bool(size_t, size_t)>& pick)
{
    std::vector<size_t> out;
    size_t i_at = from;
    for (size_t i = from; i < r.types.size(); ++i) {
        if (r.types[i] == 0x10)
            i_at = i;
        if (pick(i, i - i_at))
            out.push_back(i);
    }
    return out;
}

// Their MD5s in display order.
std::vector<std::string> md5s_of(const b_reference& r, const std::vector<size_t>& pictures)
{
    std::vector<int64_t> sorted = r.pts;
    std::sort(sorted.begin(), sorted.end());
    std::vector<size_t> shown;
    for (size_t i : pictures)
        if (i < r.pts.size())
            shown.push_back(size_t(std::lower_bound(sorted.begin(), sorted.end(), r.pts[i]) - sorted.begin()));
    std::sort(shown.begin(), shown.end());
    std::vector<std::string> out;
    for (size_t k : shown)
        out.push_back(k < r.md5.size() ? r.md5[k] : "?");
    return out;
}

// How many of the pictures lie in the fed bytes one after the other from their start, each
// without its delimiter, with at most a GOP header between two and an end of sequence after the
// last; SIZE_MAX when anything else is there.
size_t pictures_in(const b_reference& r, const std::vector<size_t>& pictures, const std::string& fed)
{
    size_t at = 0, n = 0;
    for (; n < pictures.size(); ++n) {
        const std::string body = r.aus.at(pictures[n]).substr(6);
        const size_t found = fed.find(body, at);
        if (found == std::string::npos || found - at > FMT_GOP_HEADER_BYTES)
            break;
        at = found + body.size();
    }
    return fed.size() - at <= FMT_EOS_NAL_BYTES ? n : SIZE_MAX;
}

std::vector<std::string> decoded_md5s(const std::string& es, const std::string& name)
{
    const std::string f = fx::temp_path(name);
    fx::write_file(f, es);
    std::vector<std::string> out;
    for (const std::string& l : lines_of(fx::sh("ffmpeg -v error -i " + f + " -f framemd5 -")))
        out.push_back(md5_column(l));
    fx::sh("rm -f " + f);
    return out;
}

size_t count_of(const std::string& hay, const std::string& needle)
{
    size_t n = 0;
    for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1))
        ++n;
    return n;
}

} // namespace

// Forward trick play from the second GOP at each row of speeds, B pictures leaning on the GOP
// before passed over: what was fed decodes, by ffmpeg, to exactly the pictures the speed keeps,
// and the stream ends once, with one end of sequence.
TEST(fmt_tsdemux, forward_trick_play_on_b_pictures_feeds_what_the_speed_keeps)
{
    struct trick_case {
        const char* name;
        uint32_t M;
        uint32_t first_speed, first_calls; // trick play before the speed under test (0: none)
        uint32_t speed;
        // Whether the picture d behind its I picture is fed; part 0 before the speed under test,
        // 1 in the GOP where it starts, 2 after.
        bool (*pick)(uint32_t M, size_t d, int part);
        bool decodes; // ffmpeg decodes what is fed (not pictures far apart with frame numbers missing)
    };
    // clang-format off
    const trick_case cases[] = {
        {"speed M: I and P pictures", 3, 0, 0, 3, [](uint32_t, size_t d, int) { return d % 3 == 0; }, true},
        {"speed N: I pictures", 3, 0, 0, 15, [](uint32_t, size_t d, int) { return d == 0; }, false},
        {"M 4, speed 2: I, P and the B pictures between", 4, 0, 0, 2,
         [](uint32_t, size_t d, int) { return d == 0 || (d >= 4 && (d % 4 == 0 || d % 4 == 2)); }, true},
        {"speed 1 after speed M: every picture on from the last fed", 3, 3, 1, 1,
         [](uint32_t, size_t d, int part) { return part > 0 || (d % 3 == 0 && d <= 3); }, true},
        {"speed 1 after speed N: the B pictures leaning on an unfed GOP passed over", 3, 15, 1, 1,
         [](uint32_t M, size_t d, int part) { return part == 2 || d == 0 || (part == 1 && d >= M); }, true},
    };
    // clang-format on
    struct got_t {
        std::string video;
        size_t audio = 0, first_audio = 0;
        bool ended = false, ended_early = false;
    };
    std::vector<got_t> got;
    std::vector<b_reference> refs;
    std::vector<bytes> files;
    for (const trick_case& c : cases) {
        refs.push_back(reference_of(b_movie_path(c.M)));
        files.push_back(with_camera_pmt(b_movie_path(c.M), c.M));
    }
    fx::run("tsdemux_trick", [&] {
        for (size_t i = 0; i < std::size(cases); ++i) {
            const trick_case& c = cases[i];
            b_player p(files[i]);
            p.until_end(FMT_OP_FORWARD, 8); // normal play builds the I-picture table
            EXPECT_EQ(p.mv.M, c.M);
            // To the second I picture: the demuxer's time line starts a picture before the
            // first decode time (the file opens I P B).
            const size_t second = size_t(std::find(refs[i].types.begin() + 1, refs[i].types.end(), 0x10) -
                                         refs[i].types.begin());
            const int64_t origin = refs[i].dts.at(0) - 3000;
            p.process(FMT_OP_SEEK_FWD, uint64_t(refs[i].pts.at(second) - origin + 1000));
            p.video.clear();
            p.audio.clear();
            got_t g;
            for (uint32_t k = 0; k < c.first_calls; ++k)
                p.process(TSDEMUX_SCAN_FWD | c.first_speed, 2);
            g.first_audio = p.audio.size();
            p.until_end(TSDEMUX_SCAN_FWD | c.speed, 1);
            g.ended_early = p.mv.pktcnt < files[i].size() / 188;
            g.video = p.video;
            g.audio = p.audio.size();
            g.ended = p.mv.vdts == MAX_TIMESTAMP;
            got.push_back(g);
        }
    });
    ASSERT_EQ(got.size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) {
        const trick_case& c = cases[i];
        SCOPED_TRACE(c.name);
        const b_reference& r = refs[i];
        ASSERT_EQ(r.types.size(), 90u);
        ASSERT_EQ(r.pts.size(), 90u);
        const size_t second = size_t(std::find(r.types.begin() + 1, r.types.end(), 0x10) - r.types.begin());
        // The part fed before the speed under test ends after the trick call's last picture.
        size_t split = second;
        size_t i_at = second;
        for (uint32_t fed = 0; c.first_calls && split < r.types.size() && fed < 2 * c.first_calls; ++split) {
            i_at = r.types[split] == 0x10 ? split : i_at;
            fed += c.pick(c.M, split - i_at, 0) ? 1 : 0;
        }
        const std::vector<size_t> want = expected_pictures(r, second, [&](size_t i_file, size_t d) {
            return c.pick(c.M, d, i_file < split ? 0 : i_file - d < split ? 1 : 2);
        });
        // Exactly those pictures, in file order; near the end the stream may end up to a row's
        // tail of pictures early.
        const size_t n = pictures_in(r, want, got[i].video);
        ASSERT_NE(n, SIZE_MAX);
        EXPECT_GE(n + c.M, want.size());
        EXPECT_GT(n, 3u);
        if (c.decodes) {
            // (ffmpeg may show two I pictures fed alone out of order: the order is checked above.)
            auto fed = decoded_md5s(got[i].video, "trick_" + std::to_string(i) + ".264");
            auto shown = md5s_of(r, std::vector<size_t>(want.begin(), want.begin() + long(std::min(n, want.size()))));
            std::sort(fed.begin(), fed.end());
            std::sort(shown.begin(), shown.end());
            EXPECT_EQ(fed, shown);
        }
        EXPECT_TRUE(got[i].ended);
        // The rows that keep P or B pictures end the stream once fewer than their tail remain,
        // before the file's last packet (the I pictures' row ends at the file's end: the last I
        // picture lies a GOP before it).
        EXPECT_EQ(got[i].ended_early, c.speed != 1 && c.speed != 15);
        EXPECT_EQ(count_of(got[i].video, std::string("\0\0\0\x01\x0a", 5)), 1u);
        // Trick play is pictures only; speed 1 brings the sound along.
        EXPECT_EQ(got[i].first_audio, 0u);
        EXPECT_EQ(got[i].audio > 0, c.speed == 1) << got[i].audio;
    }
}

// The sound resumed at a time, after a pause, after trick play and a seek, and from the start:
// the first frame fed is the one that holds the time, the ones after it follow without a gap,
// each as normal play fed it (and normal play's frames are the file's, by ffmpeg); the
// resumption itself feeds the first 16 before any picture.
TEST(fmt_tsdemux, resumed_sound_starts_at_the_frame_holding_the_time)
{
    const std::string path = b_movie_path(3);
    const bytes file = with_camera_pmt(path, 3);
    std::vector<fx::fed_block> all;
    double adur = 0;
    struct resume_t {
        const char* name;
        size_t frame;       // the frame whose time (plus an offset) is asked
        uint32_t offset;
        bool seek, trick;   // a seek to the time first, trick play before it
    };
    const resume_t cases[] = {
        {"pause", 20, 1000, false, false},
        {"trick play, then a seek", 50, 2000, true, true},
        {"from the start", 0, 0, true, false},
        {"a frame's own time", 33, 0, false, false},
    };
    std::vector<std::vector<fx::fed_block>> resumed(std::size(cases));
    std::vector<uint64_t> asked(std::size(cases));
    std::vector<size_t> prefed(std::size(cases)); // frames fed by the resumption itself
    fx::run("tsdemux_resume", [&] {
        {
            b_player p(file);
            p.until_end(FMT_OP_FORWARD, 8);
            all = p.audio;
            adur = p.mv.adelta;
        }
        ASSERT_GT(all.size(), 60u);
        for (size_t i = 0; i < std::size(cases); ++i) {
            const resume_t& c = cases[i];
            b_player p(file);
            p.until_end(FMT_OP_FORWARD, 8);
            const uint64_t t = all.at(c.frame).pts + c.offset;
            asked[i] = t;
            if (c.trick) {
                p.process(FMT_OP_SEEK_FWD, 30000);
                p.process(TSDEMUX_SCAN_FWD | 3, 2);
                p.process(TSDEMUX_SCAN_FWD | 3, 2);
            }
            if (c.seek) {
                p.process(FMT_OP_SEEK_FWD, t);
            } else {
                // Paused in the middle: normal play from the table's I picture before the time.
                p.process(FMT_OP_SEEK_FWD, t);
                p.process(FMT_OP_FORWARD, 4);
            }
            p.audio.clear();
            p.process(FMT_OP_AUDIO_FROM, t);
            prefed[i] = p.audio.size();
            for (int k = 0; k < 4; ++k)
                p.process(FMT_OP_FORWARD, 8);
            resumed[i] = p.audio;
        }
    });
    ASSERT_GT(adur, 0.0);
    // Normal play's sound frames are the file's, every one.
    std::string fed_sound;
    for (const fx::fed_block& b : all)
        fed_sound.append(b.bytes.begin(), b.bytes.end());
    const std::string f = fx::temp_path("resume_fed.ac3");
    fx::write_file(f, fed_sound);
    EXPECT_EQ(fx::sh("md5sum < " + f), fx::sh("ffmpeg -v error -i " + path + " -map 0:a -c copy -f ac3 - | md5sum"));
    fx::sh("rm -f " + f);
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        const std::vector<fx::fed_block>& r = resumed[i];
        ASSERT_GE(r.size(), 10u);
        EXPECT_GE(prefed[i], 16u);
        EXPECT_LE(r[0].pts, asked[i]);
        EXPECT_GT(double(r[0].pts) + adur, double(asked[i]));
        const size_t j = cases[i].frame;
        for (size_t k = 0; k < 10 && j + k < all.size(); ++k) {
            SCOPED_TRACE(k);
            EXPECT_EQ(r[k].pts, all[j + k].pts);
            EXPECT_EQ(r[k].number, all[j + k].number);
            EXPECT_TRUE(r[k].bytes == all[j + k].bytes);
        }
    }
}
