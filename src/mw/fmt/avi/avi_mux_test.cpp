// The AVI muxer: the header lists' layout byte for byte in memory, and whole recordings on a card
// (H.264 from the DSP model's encoder, AAC or IMA ADPCM, 0 to 2 data tracks, an extension RIFF)
// checked with ffprobe and ffmpeg against the coded stream and the file's own standard indexes.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "sim/kernel/itron.h"
#include "src/mw/bench/bench_streams.h"
#include "src/mw/dmf/mw_index.h"
#include "src/mw/fmt/avi/avi_layout.h"
#include "src/mw/fmt/fmt_test_stream.h"
#include "src/mw/fmt/testutil/fmt_fixture.h"
#include "src/mw/mw_api_ids.h"
#include "src/mw/mw_services.h"
#include "src/mw/mw_stream_test_util.h"
#include "src/mw/mw_sys.h"
#include "tests/support/core_log_lines.h"

namespace avimux_test {

namespace fx = fmt_fixture;
using bytes = std::vector<uint8_t>;

uint32_t le32(const bytes& b, size_t at)
{
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}
std::string cc(const bytes& b, size_t at) { return std::string(b.begin() + long(at), b.begin() + long(at) + 4); }

// The chunks of a list body [from, to): "id" or "LIST:type" with the body's size, nested lists
// walked. A chunk that runs past its parent, or an odd offset, ends the walk with "bad".
void walk(const bytes& b, size_t from, size_t to, std::vector<std::pair<std::string, uint32_t>>& out)
{
    for (size_t at = from; at < to;) {
        if (at % 2 || at + 8 > to) {
            out.push_back({"bad", uint32_t(at)});
            return;
        }
        const std::string id = cc(b, at);
        const uint32_t size = le32(b, at + 4);
        if (at + 8 + size > to) {
            out.push_back({"bad", uint32_t(at)});
            return;
        }
        if (id == "LIST" || id == "RIFF") {
            out.push_back({id + ":" + cc(b, at + 8), size});
            if (cc(b, at + 8) != "movi")
                walk(b, at + 12, at + 8 + size, out);
        } else {
            out.push_back({id, size});
        }
        at += 8 + size + (size & 1);
    }
}

struct header_case {
    const char* name;
    bool video, audio;
    uint32_t misc;
    uint16_t mode;
    bool inam, isft;
    uint32_t hdrl, info;
    std::vector<std::pair<std::string, uint32_t>> chunks; // the video strl's (empty: no check)
};

const header_case HEADERS[] = {
    {"video_audio", true, true, 0, 1, false, false, 558, 306,
     {{"strh", 56}, {"strf", 40}, {"vprp", 68}, {"JUNK", 24}, {"indx", 40}}},
    {"video_only_interlaced", true, false, 0, 2, false, false, 396, 306,
     {{"strh", 56}, {"strf", 40}, {"vprp", 100}, {"indx", 40}}},
    {"video_audio_two_data_inam", true, true, 2, 1, true, false, 558 + 248, 328, {}},
    {"video_one_data_isft", true, false, 1, 1, false, true, 396 + 124, 318, {}},
    {"video_audio_both_texts", true, true, 1, 1, true, true, 558 + 124, 340, {}},
};

TEST(fmt_avimux_layout, header_lists_have_their_fixed_sizes_and_order)
{
    for (const header_case& hc : HEADERS) {
        SCOPED_TRACE(hc.name);
        fmt_movie_t mv{};
        mv.vtype = hc.video ? 1 : 0;
        mv.width = mv.disp_w = 1920;
        mv.height = mv.disp_h = 1080;
        mv.vrate = 30000, mv.vscale = 1001, mv.mode = hc.mode;
        mv.vcfno = 300;
        if (hc.audio) {
            mv.atype = FMT_ATYPE_AAC, mv.srate = 48000, mv.channels = 2, mv.frmsz_a = 1024, mv.acfno = 470;
        }
        mv.misc_n = hc.misc;
        for (uint32_t i = 0; i < hc.misc; ++i)
            mv.misc[i].fourcc = 0x67707320u, mv.misc[i].mdelta = 9000;
        std::snprintf(mv.date_text, sizeof mv.date_text, "2026-12-16");
        std::snprintf(mv.time_text, sizeof mv.time_text, "14:05:09");
        ctx_fmt_avimux_t c{};
        c.inam_en = hc.inam, c.isft_en = hc.isft;
        std::memcpy(c.inam, "CAR CAMERA 1..", 14);
        std::memcpy(c.isft, "V1.0", 4);
        c.info_size = fmt_avimux_info_size(hc.inam, hc.isft);
        ASSERT_EQ(c.info_size, hc.info);
        const uint32_t streams = (hc.video ? 1 : 0) + (hc.audio ? 1 : 0);
        for (uint32_t i = 0; i < hc.misc; ++i)
            c.misc_id[i] = fmt_avimux_misc_id(streams, i, mv.misc[i].fourcc);
        fmtst::vec_stream s;
        const fmt_avimux_out_t out{&fmtst::vec_stream_ops, &s.ctx};
        const int h = fmt_avimux_init_header(&mv, out, streams, c.info_size);
        ASSERT_EQ(fmt_avimux_write_header(&mv, &c, out, uint32_t(h - 8), 300, 0), 0);
        const bytes& b = s.data;
        ASSERT_EQ(b.size(), size_t(h));
        EXPECT_EQ(cc(b, 0), "RIFF");
        EXPECT_EQ(cc(b, 8), "AVI ");
        EXPECT_EQ(cc(b, 12), "LIST");
        EXPECT_EQ(le32(b, 16), hc.hdrl);
        std::vector<std::pair<std::string, uint32_t>> ch;
        walk(b, 12, b.size(), ch);
        for (const auto& [id, size] : ch)
            EXPECT_NE(id, "bad") << size << " " << cc(b, size) << le32(b, size + 4);
        std::map<std::string, int> seen;
        for (const auto& [id, size] : ch)
            ++seen[id];
        EXPECT_EQ(seen["LIST:strl"], int(streams + hc.misc));
        EXPECT_EQ(seen["LIST:odml"], hc.video ? 1 : 0);
        EXPECT_EQ(seen["INAM"], hc.inam ? 1 : 0);
        EXPECT_EQ(seen["ISFT"], hc.isft ? 1 : 0);
        EXPECT_EQ(seen["indx"], int(streams + hc.misc));
        EXPECT_EQ(ch.back().first, "LIST:movi");
        // The INFO list: its size, and the texts by value.
        const size_t info_at = 20 + hc.hdrl;
        EXPECT_EQ(cc(b, info_at + 8), "INFO");
        EXPECT_EQ(le32(b, info_at + 4) + 8, hc.info);
        if (hc.inam) {
            EXPECT_NE(std::string(b.begin(), b.end()).find("CAR CAMERA 1.."), std::string::npos);
        }
        if (!hc.chunks.empty()) {
            const size_t strl = 20 + 4 + 64;
            EXPECT_EQ(le32(b, strl + 4), 272u);
            std::vector<std::pair<std::string, uint32_t>> v;
            walk(b, strl + 12, strl + 8 + 272, v);
            EXPECT_EQ(v, hc.chunks);
            EXPECT_EQ(cc(b, strl + 12 + 8 + 4), "H264"); // the handler
        }
        for (uint32_t i = 0; i < hc.misc; ++i) {
            const std::string id(reinterpret_cast<const char*>(&c.misc_id[i]), 4);
            EXPECT_EQ(id, std::string("0") + char('0' + streams + i) + "gp");
        }
    }
}

TEST(fmt_avimux_layout, context_image_keeps_the_texts_by_value)
{
    ctx_fmt_avimux_t c{};
    c.inam_en = c.isft_en = 1;
    std::memcpy(c.inam, "NAME OF CAMERA", 14);
    std::memcpy(c.isft, "FW12", 4);
    c.kcfno = 7, c.vid_cur = 0x1800, c.misc_cur[1] = 0x9000, c.ext_start = 12345, c.vdelta_q24 = 3003ull << 24;
    uint8_t image[AVI_IDX_CTX_SIZE];
    fmt_avimux_ctx_image_put(c, image);
    std::memset(c.inam, 0, 14); // what a restart leaves of anything not in the image
    ctx_fmt_avimux_t back{};
    ASSERT_EQ(fmt_avimux_ctx_image_get(image, back), 0);
    EXPECT_EQ(std::string(back.inam, 14), "NAME OF CAMERA");
    EXPECT_EQ(std::string(back.isft, 4), "FW12");
    EXPECT_EQ(back.kcfno, 7u);
    EXPECT_EQ(back.vid_cur, 0x1800u);
    EXPECT_EQ(back.misc_cur[1], 0x9000u);
    EXPECT_EQ(back.ext_start, 12345u);
    EXPECT_EQ(back.vdelta_q24, 3003ull << 24);
    image[0] ^= 1;
    EXPECT_EQ(fmt_avimux_ctx_image_get(image, back), -1);
}

// ---- recordings ----

struct rec_case {
    const char* name;
    fx::sound audio;
    int texts;
    uint32_t riff_mb;   // 0: no limit
    uint32_t bitrate;
    int seconds;
    uint16_t cut_ms = 0; // the tail cut
    bool at_open = false; // the header written at open
    // Ticks the data tracks' first samples come after the first picture. Later than an IDR period,
    // a key frame's group never has its data samples before the next key frame comes: each
    // period's sync point is then the one just before that key frame, and without it nothing would
    // be rebuildable until a full index block.
    uint32_t text_late = 0;
};

const rec_case RECORDINGS[] = {
    {"aac_gps", fx::sound::aac, 1, 0, 1000000, 3},
    {"no_audio", fx::sound::none, 0, 0, 1000000, 2},
    {"ima_two_tracks", fx::sound::ima_adpcm, 2, 0, 1000000, 2},
    {"aac_avix", fx::sound::aac, 1, 1, 6000000, 3},
    {"pcm", fx::sound::pcm, 0, 0, 1000000, 2},
    {"ac3_gps", fx::sound::ac3, 1, 0, 1000000, 2},
    {"aac_gps_tail_cut", fx::sound::aac, 1, 0, 1000000, 3, 700},
    {"aac_header_at_open", fx::sound::aac, 0, 0, 1000000, 2, 0, true},
    {"ima_avix_header_at_open", fx::sound::ima_adpcm, 0, 1, 6000000, 3, 0, true},
    {"video_only_header_at_open_tail_cut", fx::sound::none, 0, 0, 1000000, 3, 700, true},
    {"aac_gps_text_late", fx::sound::aac, 1, 0, 1000000, 2, 0, false, 63000}, // 0.7 s, the period 0.5 s
};

struct recorded {
    std::string host;
    uint32_t vcfno = 0, acfno = 0;
    uint32_t mcfno[2] = {};
    size_t coded = 0;
    uint32_t imaged = 0; // video entries the index file's images count before close
    std::vector<std::vector<uint8_t>> frames;
    std::vector<std::vector<uint8_t>> sound;
};

recorded record(const rec_case& rc)
{
    recorded res;
    fx::options o;
    o.card_sectors = 256 * 1024;
    const std::string name = "AVI_" + std::string(rc.name) + ".AVI";
    fx::run(std::string("avimux_") + rc.name, [&] {
        ASSERT_TRUE(fx::start_camera());
        if (rc.riff_mb) {
            ASSERT_EQ(fmt_avimux.set(nullptr, MW_FMT_SET_AVI_RIFF_LIMIT_MB, rc.riff_mb), 0);
        }
        ASSERT_EQ(fmt_avimux.set(nullptr, MW_FMT_SET_AVI_CUT_MSEC, rc.cut_ms), 0);
        ASSERT_EQ(fmt_avimux.set(nullptr, MW_FMT_SET_AVI_HDR_AT_CLOSE, rc.at_open ? 0 : 1), 0);
        fx::recording_options ro;
        ro.audio = rc.audio;
        ro.text_tracks = rc.texts;
        ro.bitrate = rc.bitrate;
        ro.sound_seconds = 4;
        fx::recording rec(ro);
        void* idx_buf = nullptr;
        ASSERT_EQ(mw_mpl_get(1, &idx_buf, nullptr, AVI_IDX_BUF_SIZE), 0);
        fmt_movie_t mv{};
        rec.fill_card_movie(mv, name, idx_buf);
        for (int i = 0; i < rc.texts; ++i) {
            mv.misc[i].fourcc = 0x67707320u; // "gps "
            mv.misc[i].mpts = rc.text_late;
        }
        mv.cut_enable = 1;
        mv.rdbuf_enable = 1;
        ctx_format_t* ctx = fx::movie_context(mv);
        ASSERT_NE(ctx, nullptr);
        ASSERT_EQ(fmt_avimux.open(ctx), 0) << testing::PrintToString(core_log_tail(20));
        rec.start();
        int r = 0;
        bool stopped = false;
        for (int waited = 0;; waited += 20) {
            r = fmt_avimux.process(ctx, 5, 0, 0);
            rec.release_taken(mv);
            if (r == -6 || r == -1 || r <= -3)
                break;
            if (!stopped && waited >= rc.seconds * 1000) {
                rec.stop();
                stopped = true;
            }
            ASSERT_LT(waited, rc.seconds * 1000 + 10000) << "no end";
            dly_tsk(20);
        }
        ASSERT_EQ(r, -6) << testing::PrintToString(core_log_tail(20));
        // What a rebuild would find if the power went now: the images in the index file.
        uint8_t image[AVI_IDX_CTX_SIZE];
        ASSERT_GE(idx_temp_ops.read(static_cast<ctx_index_t*>(mv.idx), AVI_IDX_CTX_AT, sizeof image, image), 0);
        ctx_fmt_avimux_t img{};
        ASSERT_EQ(fmt_avimux_ctx_image_get(image, img), 0);
        EXPECT_EQ(img.snap_written, 1);
        res.imaged = (img.vid_cur - img.vid_start) / 8;
        ASSERT_EQ(fmt_avimux.close(ctx), 0) << testing::PrintToString(core_log_tail(20));
        EXPECT_EQ(mv.err, 0u);
        res.vcfno = mv.vcfno, res.acfno = mv.acfno;
        for (int i = 0; i < rc.texts; ++i)
            res.mcfno[i] = mv.misc[i].mcfno;
        res.frames = rec.coded();
        res.sound = rec.audio_frames();
        fmt_ctx_release(ctx);
        mv.p_source.ops->close(mv.p_source.ctx);
        mw_stream_ctx_free(mv.p_source.ctx);
        mw_index_free_context(static_cast<ctx_index_t*>(mv.idx));
        if (rc.riff_mb)
            fmt_avimux.set(nullptr, MW_FMT_SET_AVI_RIFF_LIMIT_MB, 0xffffffffu);
        fmt_avimux.set(nullptr, MW_FMT_SET_AVI_CUT_MSEC, 0);
        fmt_avimux.set(nullptr, MW_FMT_SET_AVI_HDR_AT_CLOSE, 1);
    }, o);
    res.host = fx::temp_path(name);
    fx::sh("rm -f " + res.host + " && mcopy -n -i " + fx::card_image() + " ::" + name + " " + res.host);
    return res;
}

std::vector<std::string> lines(const std::string& s)
{
    std::vector<std::string> out;
    std::istringstream in(s);
    for (std::string l; std::getline(in, l);)
        if (!l.empty())
            out.push_back(l);
    return out;
}

// The entries of a standard index chunk at `at`: {file position of the data, size}.
std::vector<std::pair<uint64_t, uint32_t>> ix_entries(const bytes& b, size_t at)
{
    std::vector<std::pair<uint64_t, uint32_t>> e;
    const uint32_t n = le32(b, at + 12);
    const uint64_t base = le32(b, at + 20) | uint64_t(le32(b, at + 24)) << 32;
    for (uint32_t k = 0; k < n; ++k)
        e.push_back({base + le32(b, at + 32 + 8 * k), le32(b, at + 36 + 8 * k) & 0x7fffffffu});
    return e;
}

// What one run of ffprobe reads of a file: its streams ("codec,type", in their order), each
// stream's packets ("size,pos,flags", in the file's order) and any other line it printed.
struct probed {
    std::vector<std::string> streams;
    std::vector<std::vector<std::string>> packets;
    std::string complaints;
    std::vector<std::string> packets_of(const std::string& type) const
    {
        for (size_t i = 0; i < streams.size() && i < packets.size(); ++i)
            if (streams[i].size() > type.size() && streams[i].compare(streams[i].size() - type.size() - 1, std::string::npos,
                                                                      "," + type) == 0)
                return packets[i];
        return {};
    }
};

probed probe(const std::string& f)
{
    probed p;
    const std::string out =
        fx::sh("ffprobe -v error -show_entries stream=codec_name,codec_type:packet=stream_index,size,pos,flags -of csv " + f + " 2>&1");
    for (const std::string& l : lines(out)) {
        if (l.rfind("stream,", 0) == 0) {
            p.streams.push_back(l.substr(7));
            continue;
        }
        const size_t comma = l.find(',', 7);
        if (l.rfind("packet,", 0) != 0 || comma == std::string::npos) {
            p.complaints += l + "\n";
            continue;
        }
        const auto index = size_t(std::stoul(l.substr(7, comma - 7)));
        if (index >= 16) {
            p.complaints += l + "\n";
            continue;
        }
        if (p.packets.size() <= index)
            p.packets.resize(index + 1);
        p.packets[index].push_back(l.substr(comma + 1));
    }
    p.packets.resize(std::max(p.packets.size(), p.streams.size()));
    return p;
}

TEST(fmt_avimux, recordings_play_in_any_player_and_index_every_chunk)
{
    for (const rec_case& rc : RECORDINGS) {
        SCOPED_TRACE(rc.name);
        const recorded r = record(rc);
        if (testing::Test::HasFatalFailure())
            return;
        const std::string f = r.host;
        ASSERT_GT(r.vcfno, 10u);
        // An image at every IDR: a power cut before close loses at most the last IDR period.
        EXPECT_GE(r.imaged + 15, r.frames.size());
        EXPECT_LE(r.imaged, r.frames.size());
        // One ffprobe reads the streams and every packet (a complaint on the way is a fault of the
        // file), and one ffmpeg decodes it all and writes the pictures' MD5s: each tool starts once.
        const probed p = probe(f);
        EXPECT_EQ(p.complaints, "");
        const std::string md5_file = f + ".framemd5";
        EXPECT_EQ(fx::sh("ffmpeg -nostdin -v error -xerror -i " + f + " -map 0:v -f framemd5 -y " + md5_file +
                         " -map 0:v -map 0:a? -f null - 2>&1"),
                  "");
        const std::string s = fx::read_file(f);
        const bytes b(s.begin(), s.end());
        // Every chunk at an even offset inside its list, the RIFFs covering the file.
        std::vector<std::pair<std::string, uint32_t>> top;
        walk(b, 0, b.size(), top);
        for (const auto& [id, size] : top)
            EXPECT_NE(id, "bad") << size;
        int riffs = 0;
        for (const auto& [id, size] : top)
            riffs += id.rfind("RIFF:", 0) == 0;
        EXPECT_EQ(riffs, rc.riff_mb ? 2 : 1);
        // The streams.
        const std::vector<std::string>& types = p.streams;
        std::vector<std::string> want = {"h264,video"};
        if (rc.audio == fx::sound::aac)
            want.push_back("aac,audio");
        if (rc.audio == fx::sound::ima_adpcm)
            want.push_back("adpcm_ima_wav,audio");
        if (rc.audio == fx::sound::pcm)
            want.push_back("pcm_s16le,audio");
        if (rc.audio == fx::sound::ac3)
            want.push_back("ac3,audio");
        for (int i = 0; i < rc.texts; ++i)
            want.push_back("unknown");
        ASSERT_EQ(types.size(), want.size()) << fx::sh("ffprobe -v error -show_streams " + f);
        for (size_t i = 0; i < want.size(); ++i)
            EXPECT_EQ(types[i].find(want[i]), 0u) << types[i];
        // The video: every frame the encoder coded, in order (up to the cut), and the counts in the
        // header.
        if (rc.cut_ms) {
            // Whole groups worth the cut and the partial group at the end: here M = 1, so one
            // group more than the 20.98 frames of 700 ms at 30000/1001, rounded down.
            EXPECT_EQ(r.vcfno + 21, r.frames.size());
        } else {
            EXPECT_EQ(r.vcfno, r.frames.size());
        }
        const std::vector<std::string> pk = p.packets_of("video");
        ASSERT_EQ(pk.size(), size_t(r.vcfno));
        // ix00 (right after the movi code) lists the packets ffprobe reads, at their positions.
        // Each stream's super index points at its standard index: right behind the movi code with
        // the header written at close, behind the data with the header written at open.
        const size_t movi = s.find("movi");
        ASSERT_NE(movi, std::string::npos);
        const auto indx_at = [&](size_t n) {
            size_t at = 0;
            for (size_t i = 0; i <= n && at != std::string::npos; ++i)
                at = s.find("indx", i ? at + 4 : 0);
            return at == std::string::npos ? size_t(0) : size_t(le32(b, at + 32));
        };
        const size_t ix00 = indx_at(0);
        ASSERT_EQ(cc(b, ix00), "ix00");
        if (!rc.at_open) {
            EXPECT_EQ(ix00, movi + 4);
        }
        EXPECT_EQ(le32(b, ix00 + 20), movi) << "the base offset is the movi code's";
        const auto ix = ix_entries(b, ix00);
        ASSERT_EQ(ix.size(), size_t(r.vcfno));
        for (size_t k = 0; k < ix.size(); ++k) {
            std::istringstream in(pk[k]);
            std::string size, pos;
            std::getline(in, size, ',');
            std::getline(in, pos, ',');
            EXPECT_EQ(std::stoull(pos), ix[k].first) << k;
            EXPECT_EQ(ix[k].first % 2, 0u);
            // The chunk holds the coded frame and its zero fill.
            const bytes& fr = r.frames[k];
            ASSERT_EQ(ix[k].second, (fr.size() + 3) / 4 * 4) << k;
            EXPECT_TRUE(std::equal(fr.begin(), fr.end(), b.begin() + long(ix[k].first))) << k;
        }
        const size_t dmlh = s.find("dmlh");
        ASSERT_NE(dmlh, std::string::npos);
        EXPECT_EQ(le32(b, dmlh + 8), r.vcfno);
        EXPECT_EQ(fx::sh("mediainfo --Inform='Video;%FrameCount%' " + f), std::to_string(r.vcfno) + "\n");
        // The decoded pictures are the coded stream's.
        {
            std::string coded;
            for (uint32_t k = 0; k < r.vcfno; ++k)
                coded.append(r.frames[k].begin(), r.frames[k].end());
            const std::string es = f + ".h264";
            std::ofstream(es, std::ios::binary).write(coded.data(), std::streamsize(coded.size()));
            const std::string want_md5 = fx::sh("ffmpeg -nostdin -v error -f h264 -i " + es + " -f framemd5 - 2>&1 | grep -v '^#' | cut -d, -f6");
            const std::string got_md5 = fx::sh("grep -v '^#' " + md5_file + " | cut -d, -f6");
            EXPECT_EQ(lines(got_md5).size(), size_t(r.vcfno));
            EXPECT_TRUE(got_md5 == want_md5) << "the pictures are not the coded ones";
            std::remove(es.c_str());
            std::remove(md5_file.c_str());
        }
        // The audio and data tracks: one packet per frame or sample.
        if (rc.audio != fx::sound::none) {
            // ix01 behind ix00 lists the audio packets ffprobe reads, at their positions. Its sizes
            // are the frames' own; ffprobe reads the chunk's, which holds the frame and its fill
            // to a multiple of 4.
            const size_t at = indx_at(1);
            ASSERT_EQ(cc(b, at), "ix01");
            const auto ax = ix_entries(b, at);
            ASSERT_EQ(ax.size(), size_t(r.acfno));
            const std::vector<std::string> ap = p.packets_of("audio");
            ASSERT_EQ(ap.size(), ax.size());
            for (size_t k = 0; k < ax.size(); ++k) {
                std::istringstream in(ap[k]);
                std::string size, pos;
                std::getline(in, size, ',');
                std::getline(in, pos, ',');
                EXPECT_EQ(std::stoull(pos), ax[k].first) << k;
                EXPECT_EQ(std::stoull(size), (ax[k].second + 3) / 4 * 4) << k;
                ASSERT_LT(k, r.sound.size());
                ASSERT_EQ(ax[k].second, r.sound[k].size()) << k;
                EXPECT_TRUE(std::equal(r.sound[k].begin(), r.sound[k].end(), b.begin() + long(ax[k].first))) << k;
            }
        }
        for (int i = 0; i < rc.texts; ++i) {
            EXPECT_GT(r.mcfno[i], 0u);
            const int index = (rc.audio == fx::sound::none ? 1 : 2) + i;
            EXPECT_EQ(p.packets[size_t(index)].size(), size_t(r.mcfno[i]));
        }
    }
}

// A recording past a full block of video (1024) and of sound entries (1024 AAC frames, 21 s),
// the encoders bypassed as in the benchmark: every packet ffmpeg reads back is one that was fed,
// at its size, so the entries of each block after the first reach the index whole however
// the sync points before the block's end wrote its head.
TEST(fmt_avimux, entries_past_a_full_index_block_are_all_indexed)
{
    namespace bs = bench_streams;
    constexpr uint32_t SECONDS = 40, FPS = 30;
    const std::string dir = fx::temp_path("avi_blocks");
    const bs::streams st = bs::make_streams(dir, SECONDS, 10, FPS, FPS, "200k", "160x96");
    ASSERT_TRUE(st.ok);
    bs::mux_result mux;
    fx::options o;
    o.card_sectors = 128 * 1024;
    fx::run("avimux_blocks", [&] {
        const bs::movie_plan plan{&fmt_avimux, "BLOCKS.AVI", AVI_IDX_BUF_SIZE, SECONDS, FPS, FPS, 60, 20, 200000 + 128000,
                                  true};
        mux = bs::record_movie(plan, st.chunk, st.aac, "");
    }, o);
    ASSERT_TRUE(mux.ok);
    const std::string f = dir + "/blocks.avi";
    ASSERT_EQ(fx::sh("mcopy -n -i " + fx::card_image() + " ::BLOCKS.AVI " + f + " 2>&1"), "");
    std::remove(fx::card_image().c_str());
    EXPECT_EQ(fx::sh("ffmpeg -nostdin -v error -xerror -i " + f + " -map 0:v -map 0:a -c copy -f null - 2>&1"), "");
    const auto sizes = [&](const char* stream) {
        return lines(fx::sh("ffprobe -v error -select_streams " + std::string(stream) +
                            " -show_entries packet=size -of csv=p=0 " + f));
    };
    const std::vector<std::string> v = sizes("v"), a = sizes("a");
    ASSERT_EQ(v.size(), size_t(SECONDS * FPS));
    for (size_t k = 0; k < v.size(); ++k)
        ASSERT_EQ(std::stoul(v[k]), (st.chunk[k % st.chunk.size()].b.size() + 3) / 4 * 4) << "picture " << k;
    ASSERT_GT(a.size(), size_t(1024 + 100));
    for (size_t k = 0; k < a.size(); ++k)
        ASSERT_EQ(std::stoul(a[k]), (st.aac[k].size() + 3) / 4 * 4) << "sound frame " << k;
    fx::sh("rm -rf " + dir);
}

} // namespace avimux_test

namespace avimux_test {

struct text_case {
    const char* name;
    uint32_t code;
    std::string text;
    int result;
};

TEST(fmt_avimux, texts_up_to_their_field_are_taken_and_one_byte_more_keeps_the_previous)
{
    fx::run("avimux_texts", [] {
        const text_case cases[] = {
            {"inam_14", MW_FMT_SET_AVI_INAM, "ABCDEFGHIJKLMN", 0},
            {"inam_15", MW_FMT_SET_AVI_INAM, "ABCDEFGHIJKLMNO", -1},
            {"isft_4", MW_FMT_SET_AVI_ISFT, "V1.2", 0},
            {"isft_5", MW_FMT_SET_AVI_ISFT, "V1.23", -1},
            {"icmt_248", MW_FMT_SET_AVI_ICMT_ENABLE, std::string(248, 'c'), 0},
            {"icmt_249", MW_FMT_SET_AVI_ICMT_ENABLE, std::string(249, 'd'), -1},
        };
        for (const text_case& t : cases) {
            SCOPED_TRACE(t.name);
            EXPECT_EQ(fmt_avimux.set(nullptr, t.code, reinterpret_cast<mw_arg_t>(t.text.c_str())), t.result);
        }
        const fmt_avimux_cfg_t& cfg = fmt_avimux_cfg();
        EXPECT_EQ(std::string(cfg.inam, 14), "ABCDEFGHIJKLMN");
        EXPECT_EQ(std::string(cfg.isft, 4), "V1.2");
        ASSERT_NE(cfg.icmt, nullptr);
        EXPECT_EQ(std::string(cfg.icmt), std::string(248, 'c'));
        EXPECT_EQ(fmt_avimux.set(nullptr, MW_FMT_SET_AVI_ICMT_DISABLE, 0), 0);
        EXPECT_EQ(cfg.icmt, nullptr);
        EXPECT_EQ(fmt_avimux.set(nullptr, 0xb3008099u, 0), -1);
        EXPECT_EQ(fmt_avimux.func(FMT_FUNC_ACCEPTS, reinterpret_cast<mw_arg_t>(u"D:\\A.AVI")), 0);
        EXPECT_EQ(fmt_avimux.func(FMT_FUNC_ACCEPTS, reinterpret_cast<mw_arg_t>(u"D:\\A.MP4")), -1);
        fmt_avimux.set(nullptr, MW_FMT_SET_AVI_INAM_DISABLE, 0);
        fmt_avimux.set(nullptr, MW_FMT_SET_AVI_ISFT_DISABLE, 0);
    });
}

} // namespace avimux_test
