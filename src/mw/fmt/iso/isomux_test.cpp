// The MP4, MOV and 3GP muxers on a card: H.264 made by ffmpeg's x264 (the encoder's frame form:
// delimiter, parameter sets, SEI, one slice, 4-byte start codes), AAC and IMA ADPCM frames, text
// samples every 100 ms; the files checked with ffprobe, ffmpeg, mediainfo and fsck.fat.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "src/fio/ff.h"
#include "src/fio/fs_test_util.h"
#include "src/iav/iav_obj.h"
#include "src/mw/dmf/mw_index.h"
#include "src/mw/fmt/iso/isomux.h"
#include "src/mw/fmt/testutil/fmt_fixture.h"
#include "src/mw/mw_api_ids.h"
#include "src/mw/mw_stream_test_util.h"
#include "src/mw/mw_sys.h"
#include "src/mw/mw_test_util.h"
#include "src/peripheral/rtc/rtc.h"

namespace fx = fmt_fixture;

namespace {

using bytes = std::vector<uint8_t>;

std::string iso_dir()
{
    static const std::string d = [] {
        const std::string p = fx::temp_path("iso");
        fx::sh("mkdir -p " + p);
        return p;
    }();
    return d;
}

bytes iso_file_bytes(const std::string& path)
{
    const std::string s = fx::read_file(path);
    return {s.begin(), s.end()};
}

void write_file(const std::string& path, const std::string& data)
{
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(data.data(), 1, data.size(), f);
    std::fclose(f);
}

// ---- H.264 from x264, re-framed as the encoder delivers it ----

struct au_t {
    bytes b;          // AUD, [SPS, PPS], SEI..., slice: 4-byte start codes
    uint32_t type;    // 1 IDR, 2 I, 3 P, 4 B
    uint32_t disp;    // display index
};
struct video_t {
    std::vector<au_t> aus;
    std::string raw;  // the Annex B file as x264 wrote it
};

struct bitreader {
    const uint8_t* p;
    size_t n, bit = 0;
    uint32_t ue()
    {
        int z = 0;
        while (z < 32 && !read1())
            ++z;
        uint32_t v = 0;
        for (int i = 0; i < z; ++i)
            v = v << 1 | read1();
        return (1u << z) - 1 + v;
    }
    uint32_t read1()
    {
        const uint32_t v = bit / 8 < n ? (p[bit / 8] >> (7 - bit % 8)) & 1 : 0;
        ++bit;
        return v;
    }
};

std::vector<bytes> split_nals(const bytes& s)
{
    std::vector<bytes> out;
    size_t i = 0, start = std::string::npos;
    while (i + 3 <= s.size()) {
        if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
            if (start != std::string::npos) {
                size_t end = i;
                while (end > start && s[end - 1] == 0)
                    --end;
                out.emplace_back(s.begin() + long(start), s.begin() + long(end));
            }
            start = i + 3;
            i += 3;
        } else {
            ++i;
        }
    }
    if (start != std::string::npos && start < s.size())
        out.emplace_back(s.begin() + long(start), s.end());
    return out;
}

const video_t& video(uint32_t fps_num, uint32_t fps_den, uint32_t m, uint32_t gop, uint32_t frames,
                     uint16_t width = 320, uint16_t height = 180, const std::string& x264 = "")
{
    static std::map<std::string, video_t> cache;
    const std::string size = std::to_string(width) + "x" + std::to_string(height);
    const std::string key = std::to_string(fps_num) + "_" + std::to_string(fps_den) + "_" + std::to_string(m) +
                            "_" + std::to_string(gop) + "_" + std::to_string(frames) + "_" + size +
                            (x264.empty() ? "" : "_lossless");
    if (auto it = cache.find(key); it != cache.end())
        return it->second;
    video_t& v = cache[key];
    const std::string cmd = "ffmpeg -v error -y -f lavfi -i testsrc2=size=" + size + ":rate=" + std::to_string(fps_num) +
                            "/" + std::to_string(fps_den) + " -frames:v " + std::to_string(frames) +
                            " -pix_fmt yuv420p -c:v libx264 -preset veryfast -x264-params "
                            "aud=1:repeat-headers=1:scenecut=0:b-adapt=0:b-pyramid=none:open-gop=0:threads=1:"
                            "slices=1:bframes=" +
                            std::to_string(m - 1) + ":keyint=" + std::to_string(gop) +
                            ":min-keyint=" + std::to_string(gop) + x264 + " -f h264 $OUT";
    const camtest::made_file made = camtest::made_once(cmd, ".264");
    EXPECT_EQ(made.out, "") << cmd;
    v.raw = made.path;
    // Display order of each coded picture.
    const camtest::command_result probed = camtest::output_once(
        "ffprobe -v error -show_entries frame=coded_picture_number -of csv=p=0 " + v.raw + " 2>&1");
    EXPECT_TRUE(probed.ok) << probed.out;
    const std::string& order = probed.out;
    std::vector<uint32_t> disp_of;
    {
        std::istringstream in(order);
        std::string line;
        uint32_t d = 0;
        std::map<uint32_t, uint32_t> m2;
        while (std::getline(in, line))
            if (!line.empty())
                m2[uint32_t(std::stoul(line))] = d++;
        for (auto& [c, dd] : m2)
            disp_of.push_back(dd);
    }
    const std::vector<bytes> nals = split_nals(iso_file_bytes(v.raw));
    const uint8_t sc[4] = {0, 0, 0, 1};
    au_t cur{};
    bool have = false;
    for (const bytes& n : nals) {
        const uint32_t t = n[0] & 0x1f;
        if (t == 9) {
            if (have)
                v.aus.push_back(cur);
            cur = au_t{};
            have = true;
        }
        cur.b.insert(cur.b.end(), sc, sc + 4);
        cur.b.insert(cur.b.end(), n.begin(), n.end());
        if (t == 5) {
            cur.type = 1;
        } else if (t == 1) {
            bitreader br{n.data() + 1, n.size() - 1};
            br.ue();
            const uint32_t st = br.ue() % 5;
            cur.type = st == 2 ? 2 : st == 1 ? 4 : 3;
        }
    }
    if (have)
        v.aus.push_back(cur);
    EXPECT_EQ(v.aus.size(), disp_of.size());
    for (size_t i = 0; i < v.aus.size() && i < disp_of.size(); ++i)
        v.aus[i].disp = disp_of[i];
    return v;
}

// ---- audio ----

struct audio_t {
    std::vector<bytes> frames;
    uint32_t frmsz = 0;
};

const audio_t& aac(uint32_t srate, uint32_t ch, double secs)
{
    static std::map<std::string, audio_t> cache;
    const std::string key = std::to_string(srate) + "_" + std::to_string(ch);
    if (auto it = cache.find(key); it != cache.end())
        return it->second;
    audio_t& a = cache[key];
    const camtest::made_file f =
        camtest::made_once("ffmpeg -v error -y -f lavfi -i sine=f=440:r=" + std::to_string(srate) + " -ac " +
                               std::to_string(ch) + " -t " + std::to_string(secs) + " -c:a aac -b:a 96k -f adts $OUT",
                           ".aac");
    EXPECT_EQ(f.out, "");
    const bytes s = iso_file_bytes(f.path);
    for (size_t i = 0; i + 7 <= s.size();) {
        const uint32_t len = (s[i + 3] & 3u) << 11 | uint32_t(s[i + 4]) << 3 | s[i + 5] >> 5;
        const uint32_t hdr = (s[i + 1] & 1) ? 7 : 9;
        if (len < hdr || i + len > s.size())
            break;
        a.frames.emplace_back(s.begin() + long(i + hdr), s.begin() + long(i + len));
        i += len;
    }
    a.frmsz = 1024;
    return a;
}

const audio_t& ima(uint32_t srate, double secs)
{
    static std::map<uint32_t, audio_t> cache;
    if (auto it = cache.find(srate); it != cache.end())
        return it->second;
    audio_t& a = cache[srate];
    const camtest::made_file f =
        camtest::made_once("ffmpeg -v error -y -f lavfi -i sine=f=440:r=" + std::to_string(srate) + " -ac 1 -t " +
                               std::to_string(secs) + " -c:a adpcm_ima_wav -f wav $OUT",
                           ".wav");
    EXPECT_EQ(f.out, "");
    const bytes s = iso_file_bytes(f.path);
    size_t at = 12;
    uint32_t block = 0;
    while (at + 8 <= s.size()) {
        const uint32_t len = s[at + 4] | s[at + 5] << 8 | s[at + 6] << 16 | uint32_t(s[at + 7]) << 24;
        if (std::memcmp(&s[at], "fmt ", 4) == 0)
            block = s[at + 8 + 12] | s[at + 8 + 13] << 8;
        if (std::memcmp(&s[at], "data", 4) == 0) {
            for (size_t i = at + 8; block && i + block <= at + 8 + len && i + block <= s.size(); i += block)
                a.frames.emplace_back(s.begin() + long(i), s.begin() + long(i + block));
            break;
        }
        at += 8 + len + (len & 1);
    }
    a.frmsz = block ? (block - 4) * 2 + 1 : 0;
    return a;
}

// ---- one recording ----

enum audio_kind { A_NONE, A_AAC48_STEREO, A_AAC44_MONO, A_IMA };

struct rec_case {
    const char* name;
    uint32_t type;            // ISOMUX_MP4, ISOMUX_MOV, ISOMUX_3GP
    uint32_t vrate, vscale;   // frame rate vrate / vscale
    uint32_t fps_num, fps_den; // the same rate for ffmpeg
    audio_kind audio;
    uint32_t texts;
    uint32_t m;
    uint32_t gop;             // frames per IDR period
    uint32_t frames;
    const char* brand;        // mediainfo's codec id of the file
    uint32_t text_delta = 9000; // 90 kHz ticks between text samples
    uint16_t width = 320, height = 180;
    const char* x264 = "";      // x264 settings of the case's own (":qp=0": large pictures)
};

const char* ext_of(uint32_t type) { return type == ISOMUX_MOV ? "MOV" : type == ISOMUX_3GP ? "3GP" : "MP4"; }
const mw_format_impl_t* fmt_of(uint32_t type)
{
    return type == ISOMUX_MOV ? &fmt_movmux : type == ISOMUX_3GP ? &fmt_3gpmux : &fmt_mp4mux;
}

void drain(int obj)
{
    while (iavobj_remove_next_frame(obj) == 0) {
    }
}

// Frames behind those an object holds, with their time stamps (the descriptor's second word); the
// last one (one byte) made the end of the stream unless more follow.
void put_stream(int obj, const std::vector<fx::frame>& frames, bool end = true)
{
    fx::put_frames(obj, frames);
    const auto before = uint32_t(iavobj_get(obj)->filled) - uint32_t(frames.size());
    for (uint32_t n = 1; n <= frames.size(); ++n) {
        bits_info_t* d = iavobj_peek_next_frame(obj, before + n);
        ASSERT_NE(d, nullptr);
        d->pts = frames[n - 1].pts;
        if (end && n == frames.size())
            d->len_type = 0xffffffu << 8;
    }
}

struct objects {
    int v = 0, a = 0, t[2] = {0, 0};
};

struct result_t {
    int open = 0, process = 0, close = 0;
    uint32_t vcfno = 0, acfno = 0, kcfno = 0, err = 0;
    uint32_t vdelta_ticks = 0;
};

// Before open: the recorder's own settings of a case (split limits, a starting time).
using tweak_fn = std::function<void(fmt_movie_t&)>;

// The recorder's movie record for a case: the picture, the rate, the sound and the text tracks on
// the objects, the index store and the file stream (sctx, the caller's) on the card file name.
void fill_movie(fmt_movie_t& mv, const rec_case& c, const objects& o, const audio_t* a, mw_stream_t* sctx,
                ctx_index_t& ictx, bytes& idx_buf, const std::string& name)
{
    mv = fmt_movie_t{};
    idx_buf.assign(ISO_IDX_BUF_SIZE, 0);
    const std::u16string path = fx::card_path(name);
    std::copy(path.begin(), path.end(), mv.fname);
    std::copy(std::begin(mv.fname), std::end(mv.fname), mv.idx_fname);
    mv.p_source = {mwst::ops_of(mw_impl_ids().fio_stream_id), sctx};
    mv.idx_ops = &idx_temp_ops;
    mv.idx = &ictx;
    mv.idx_buf = reinterpret_cast<uintptr_t>(idx_buf.data());
    mv.vtype = 1;
    mv.width = mv.disp_w = c.width;
    mv.height = mv.disp_h = c.height;
    mv.pasp_h = mv.pasp_v = 1;
    mv.vrate = c.vrate;
    mv.vscale = c.vscale;
    mv.M = uint16_t(c.m);
    mv.N = uint16_t(c.gop / c.m);
    mv.idr_interval = 1;
    mv.est_brate = 2000000;
    mv.brate = 2000000;
    mv.speed = 1.0;
    mv.cut_enable = 1;
    mv.max_sec = 0;
    mv.limit = 0x7fffffff; // KB: no size split
    fx::attach_video(mv, o.v);
    if (a) {
        mv.atype = c.audio == A_IMA ? FMT_ATYPE_IMA_ADPCM : FMT_ATYPE_AAC;
        mv.channels = c.audio == A_AAC48_STEREO ? 2 : 1;
        mv.srate = c.audio == A_AAC48_STEREO ? 48000 : c.audio == A_AAC44_MONO ? 44100 : 32000;
        mv.frmsz_a = uint16_t(a->frmsz);
        mv.abits_per_sample = c.audio == A_IMA ? 4 : 16;
        mv.abits = uint32_t(o.a);
        mv.aring_base = iavobj_get_bits_start(o.a);
        mv.aring_limit = iavobj_get_bits_limit(o.a) + 1;
    }
    for (uint32_t i = 0; i < c.texts; ++i) {
        fx::attach_misc(mv, i, o.t[i], FMT_FOURCC_TEXT);
        mv.misc[i].mdelta = c.text_delta;
        mv.misc[i].mpts = 0;
    }
}

// The coded pictures of a case as the encoder leaves them, with their time stamps.
std::vector<fx::frame> video_frames(const rec_case& c, const video_t& v)
{
    const double vdelta = 90000.0 * c.vscale / c.vrate;
    std::vector<fx::frame> vf;
    for (const au_t& u : v.aus)
        vf.push_back({u.b, uint32_t(90000 + std::llround(u.disp * vdelta)) & 0x3fffffff, u.type});
    return vf;
}

// Text track i's record k.
bytes text_record(uint32_t i, uint32_t k)
{
    const std::string s = "GPS " + std::to_string(i) + ":" + std::to_string(k);
    return {s.begin(), s.end()};
}

// Records the case into name on the card; the whole stream is fed before process. At a split
// request the file is ended as the recorder ends it and the next one (S0_1.MP4 after S0.MP4, ...) opened.
result_t record(const rec_case& c, const objects& o, const std::string& name, const tweak_fn& tweak = {},
                std::vector<result_t>* files = nullptr, const std::function<void()>& before_close = {})
{
    result_t res;
    const video_t& v = video(c.fps_num, c.fps_den, c.m, c.gop, c.frames, c.width, c.height, c.x264);
    const double secs = double(c.frames) * c.fps_den / c.fps_num;
    const audio_t* a = c.audio == A_AAC48_STEREO ? &aac(48000, 2, secs + 2)
                       : c.audio == A_AAC44_MONO ? &aac(44100, 1, secs + 2)
                       : c.audio == A_IMA        ? &ima(32000, secs + 2)
                                                 : nullptr;
    fmt_movie_t mv{};
    static bytes idx_buf;
    const mw_stream_ops_t* ops = mwst::ops_of(mw_impl_ids().fio_stream_id);
    mw_stream_t* sctx = mw_stream_ctx_alloc();
    ctx_index_t ictx{};
    fill_movie(mv, c, o, a, sctx, ictx, idx_buf, name);
    const auto name_file = [&](const std::string& n) {
        const std::u16string path = fx::card_path(n);
        std::fill(std::begin(mv.fname), std::end(mv.fname), u'\0');
        std::copy(path.begin(), path.end(), mv.fname);
        std::copy(std::begin(mv.fname), std::end(mv.fname), mv.idx_fname);
    };
    // The frames, the audio and the text up to the end of the video, each stream's end after it.
    const double vdelta = 90000.0 * c.vscale / c.vrate;
    std::vector<fx::frame> vf = video_frames(c, v);
    vf.push_back({bytes(1), 0, 0});
    put_stream(o.v, vf);
    if (a) {
        std::vector<fx::frame> af;
        const double adelta = 90000.0 * a->frmsz / mv.srate;
        for (size_t i = 0; i < a->frames.size() && i * adelta < (c.frames + 2) * vdelta; ++i)
            af.push_back({a->frames[i], 0, 0});
        af.push_back({bytes(1), 0, 0});
        put_stream(o.a, af);
    }
    for (uint32_t i = 0; i < c.texts; ++i) {
        std::vector<fx::frame> tf;
        for (uint32_t k = 0; double(k) * c.text_delta < (c.frames + 2) * vdelta; ++k)
            tf.push_back({text_record(i, k), 0, 0});
        tf.push_back({bytes(1), 0, 0});
        put_stream(o.t[i], tf);
    }
    ctx_format_t* ctx = fmt_ctx_get();
    ctx->ctx_type = mv.kind;
    ctx->rec = &mv;
    const mw_format_impl_t* f = fmt_of(c.type);
    if (tweak)
        tweak(mv);
    for (int part = 1;; ++part) {
        res.open = f->open(ctx);
        if (res.open != 0)
            break;
        res.process = f->process(ctx, FMT_OP_FORWARD, 0, 0);
        const bool split = res.process <= -3 && res.process >= -5;
        if (before_close)
            before_close();
        if (split) {
            // The recorder ends every track of the file before close.
            mv.vdts = mv.adts = MAX_TIMESTAMP;
        }
        res.close = f->close(ctx);
        res.vcfno = mv.vcfno;
        res.acfno = mv.acfno;
        res.kcfno = mv.limit;
        if (files)
            files->push_back(res);
        if (part > 8)
            break; // a split that repeats without end
        if (!split || res.close != 0)
            break;
        mv.vdts = 0;
        mv.adts = mv.atype ? 0 : MAX_TIMESTAMP;
        for (uint32_t i = 0; i < c.texts; ++i)
            mv.misc[i].mpts = 0;
        ops->close(sctx);
        const size_t dot = name.find('.');
        name_file(name.substr(0, dot) + "_" + std::to_string(part) + name.substr(dot));
    }
    if (res.open || (res.process != -6 && !files) || res.close)
        for (const std::string& l : core_log_tail(60))
            std::printf("log: %s\n", l.c_str());
    res.err = mv.err;
    fmt_ctx_release(ctx);
    ops->close(sctx);
    mw_stream_ctx_free(sctx);
    for (int obj : {o.v, o.a, o.t[0], o.t[1]})
        if (obj)
            drain(obj);
    return res;
}

std::string probe(const std::string& f, const std::string& what)
{
    std::string s = fx::sh("ffprobe -v error " + what + " -of csv=p=0 " + f);
    while (!s.empty() && (s.back() == '\n' || s.back() == ','))
        s.pop_back();
    return s;
}

std::vector<std::string> md5s(const std::string& cmd)
{
    std::vector<std::string> out;
    std::istringstream in(fx::sh(cmd));
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        out.push_back(line.substr(line.rfind(',') + 1));
    }
    return out;
}

objects make_objects()
{
    objects o;
    o.v = fx::encoder_object(IAVOBJ_VID_ENC, 8 << 20, 2048);
    o.a = fx::encoder_object(IAVOBJ_AUD_ENC, 1 << 20, 2048);
    // The text samples come through objects the fixture can fill as the extra-data service does.
    o.t[0] = fx::encoder_object(IAVOBJ_PIC_ENC, 64 << 10, 1024);
    o.t[1] = fx::encoder_object(IAVOBJ_RAW_ENC, 64 << 10, 1024);
    return o;
}

void start_index()
{
    mw_set_active_drive(3);
    idx_temp_ops.head.init();
}

// What a player and the PC tools see of a recorded case: both tools silent, the kept frames
// (up to the last GOP checkpoint) with their key frames, the coded frames unchanged, the brand,
// the sound as long as the video within one frame, one stream per text track.
void check_movie(const rec_case& c, const std::string& name, uint32_t first = 0, uint32_t kept = 0)
{
    const std::string f = iso_dir() + "/" + name;
    write_file(f, fx::card_file(name));
    const video_t& v = video(c.fps_num, c.fps_den, c.m, c.gop, c.frames, c.width, c.height, c.x264);
    if (!kept) {
        uint32_t last_key = 0;
        for (uint32_t k = 0; k < v.aus.size(); ++k)
            if (v.aus[k].type == 1 || v.aus[k].type == 2)
                last_key = k;
        kept = std::min<uint32_t>(uint32_t(v.aus.size()), last_key + c.m);
    }
    uint32_t idrs = 0;
    std::string prefix;
    for (uint32_t k = first; k < first + kept && k < v.aus.size(); ++k) {
        idrs += v.aus[k].type == 1;
        prefix.append(v.aus[k].b.begin(), v.aus[k].b.end());
    }
    write_file(f + ".264", prefix);
    // The edit list may hide B-frames at either end; the sample tables are what is checked.
    const std::string info = fx::sh("ffprobe -v error -ignore_editlist 1 -count_frames -show_entries "
                                    "stream=index,codec_type,duration,nb_read_frames:packet=stream_index,flags "
                                    "-of csv=p=0 " + f);
    std::map<std::string, std::string> streams; // "video" -> "duration,frames"
    std::map<std::string, int> keys;             // stream index -> key packets
    int texts = 0;
    std::istringstream in(info);
    for (std::string line; std::getline(in, line);) {
        ASSERT_NE(line[0], '[') << info; // a message of ffprobe
        const auto c1 = line.find(',');
        const std::string idx = line.substr(0, c1), rest = line.substr(c1 + 1);
        if (rest.rfind("K", 0) == 0)
            ++keys[idx];
        else if (rest.rfind("video,", 0) == 0 || rest.rfind("audio,", 0) == 0)
            streams[rest.substr(0, 5)] = rest.substr(6);
        else if (rest.rfind("subtitle,", 0) == 0 || rest.rfind("data,", 0) == 0)
            ++texts;
    }
    const std::string& vinfo = streams["video"];
    EXPECT_EQ(vinfo.substr(vinfo.find(',') + 1), std::to_string(kept)) << info;
    EXPECT_EQ(keys["0"], int(idrs));
    EXPECT_EQ(texts, int(c.texts)) << info;
    // One run: the file decoded whole as a player sees it (edit list kept), its video (the sample
    // tables as they stand) and the coded stream hashed frame by frame.
    const std::string md5 = fx::sh("ffmpeg -v error -i " + f + " -ignore_editlist 1 -i " + f + " -i " + f +
                                   ".264 -map 0 -c:s copy -f null - -map 1:v -f framemd5 " + f +
                                   ".a.md5 -map 2:v -f framemd5 " + f + ".b.md5");
    EXPECT_EQ(md5, "");
    EXPECT_EQ(md5s("cat " + f + ".a.md5"), md5s("cat " + f + ".b.md5"));
    EXPECT_NE(fx::sh("mediainfo --Inform='General;%CodecID%' " + f).find(c.brand), std::string::npos);
    // AtomicParsley walks the whole box tree to the file's end, a track for each stream.
    const fx::atom_walk walk = fx::walk_atoms(f);
    EXPECT_TRUE(walk.ok) << walk.tree;
    for (const char* atom : {"Atom moov", "Atom mdat", "Atom stss", "Atom stco"})
        EXPECT_NE(walk.tree.find(atom), std::string::npos) << atom << "\n" << walk.tree;
    size_t tracks = 0;
    for (size_t at = walk.tree.find("Atom trak"); at != std::string::npos; at = walk.tree.find("Atom trak", at + 1))
        ++tracks;
    EXPECT_EQ(tracks, 1 + (c.audio != A_NONE) + c.texts) << walk.tree;
    if (c.audio != A_NONE) {
        const double vd = std::atof(vinfo.c_str()), ad = std::atof(streams["audio"].c_str());
        const double aframe = c.audio == A_IMA ? 2041.0 / 32000 : 1024.0 / (c.audio == A_AAC44_MONO ? 44100 : 48000);
        EXPECT_NEAR(ad, vd, aframe + 1e-3) << info;
    }
}

} // namespace

TEST(fmt_isomux, recordings_play_in_ffmpeg_with_every_frame_and_key_frame)
{
    // clang-format off
    const rec_case cases[] = {
        {"mp4 29.97 aac48 stereo text1 M1", ISOMUX_MP4, 30000, 1001, 30000, 1001, A_AAC48_STEREO, 1, 1, 15, 50, "avc1"},
        {"mp4 25 none M3",                  ISOMUX_MP4, 25, 1, 25, 1, A_NONE, 0, 3, 12, 40, "avc1"},
        {"mov 30 ima text2 M1",             ISOMUX_MOV, 30, 1, 30, 1, A_IMA, 2, 1, 10, 45, "qt  "},
        {"mov 59.94 aac44 mono M3",         ISOMUX_MOV, 180000, 3003, 60000, 1001, A_AAC44_MONO, 0, 3, 30, 70, "qt  "},
        {"3gp 30 aac44 mono text1 M1",      ISOMUX_3GP, 30, 1, 30, 1, A_AAC44_MONO, 1, 1, 15, 40, "3gp6"},
        {"3gp 59.94 none text2 M3",         ISOMUX_3GP, 180000, 3003, 60000, 1001, A_NONE, 2, 3, 30, 65, "3gp6"},
        {"mp4 59.94 aac48 stereo M1",       ISOMUX_MP4, 180000, 3003, 60000, 1001, A_AAC48_STEREO, 0, 1, 30, 65, "avc1"},
        {"mov 25 aac48 stereo text1 M3",    ISOMUX_MOV, 25, 1, 25, 1, A_AAC48_STEREO, 1, 3, 12, 40, "qt  "},
        // Pictures larger than the muxer gathers for one write.
        {"mp4 30 1080p lossless aac48 M1",  ISOMUX_MP4, 30, 1, 30, 1, A_AAC48_STEREO, 0, 1, 5, 11, "avc1", 9000,
         1920, 1080, ":qp=0"},
    };
    // clang-format on
    std::vector<result_t> results;
    fx::run("isomux_table", [&] {
        start_index();
        const objects o = make_objects();
        for (size_t i = 0; i < std::size(cases); ++i) {
            SCOPED_TRACE(cases[i].name);
            results.push_back(record(cases[i], o, "R" + std::to_string(i) + "." + ext_of(cases[i].type)));
            // The card stays sound after every close.
        }
    });
    ASSERT_EQ(results.size(), std::size(cases));
    EXPECT_TRUE(fstest::ok(fx::sh("fsck.fat -n " + fx::card_image()))) << fx::sh("fsck.fat -n " + fx::card_image());
    for (size_t i = 0; i < std::size(cases); ++i) {
        const rec_case& c = cases[i];
        const result_t& r = results[i];
        SCOPED_TRACE(c.name);
        EXPECT_EQ(r.open, 0);
        EXPECT_EQ(r.process, -6);
        EXPECT_EQ(r.close, 0);
        EXPECT_EQ(r.err, 0u);
        check_movie(c, "R" + std::to_string(i) + "." + ext_of(c.type));
    }
}

TEST(fmt_isomux, splits_start_with_an_idr_and_lose_or_double_no_frame)
{
    const rec_case c{"mp4 30 aac48 text1 M1", ISOMUX_MP4, 30, 1, 30, 1, A_AAC48_STEREO, 1, 1, 10, 45, "avc1"};
    struct split_case {
        const char* name;
        int code;
        tweak_fn tweak;
    };
    const split_case cases[] = {
        {"size limit", -3, [](fmt_movie_t& mv) { mv.limit = 24, mv.est_brate = 20000; }},
        {"frame limit", -4, [](fmt_movie_t& mv) { mv.max_sec = 1; }},
        // The file's times reach 32 bits at frame 10 (the first time stamp put 10 frames on).
        {"32-bit time", -5, [](fmt_movie_t& mv) { mv.first_pts = 90000 + 10 * 3000; }},
    };
    std::vector<std::vector<result_t>> files(std::size(cases));
    fx::run("isomux_split", [&] {
        start_index();
        const objects o = make_objects();
        for (size_t i = 0; i < std::size(cases); ++i) {
            SCOPED_TRACE(cases[i].name);
            record(c, o, "S" + std::to_string(i) + ".MP4", cases[i].tweak, &files[i]);
        }
    });
    EXPECT_TRUE(fstest::ok(fx::sh("fsck.fat -n " + fx::card_image())));
    const video_t& v = video(c.fps_num, c.fps_den, c.m, c.gop, c.frames, c.width, c.height, c.x264);
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        const std::vector<result_t>& fs = files[i];
        ASSERT_GE(fs.size(), 2u);
        uint32_t first = 0;
        for (size_t k = 0; k < fs.size(); ++k) {
            SCOPED_TRACE(k);
            EXPECT_EQ(fs[k].close, 0);
            EXPECT_EQ(fs[k].process, k + 1 < fs.size() ? cases[i].code : -6);
            // Each file starts with an IDR and holds whole GOPs up to the split.
            EXPECT_EQ(v.aus[first].type, 1u);
            if (k + 1 < fs.size()) {
                EXPECT_EQ(fs[k].vcfno % c.gop, 0u);
            }
            if (cases[i].code != -5 || k > 0) {
                const std::string name = "S" + std::to_string(i) + (k ? "_" + std::to_string(k) : "") + ".MP4";
                check_movie(c, name, first, fs[k].vcfno);
            }
            first += fs[k].vcfno;
        }
        // Together they hold the stream up to the last GOP's checkpoint of the last file.
        EXPECT_EQ(first, 41u);
    }
}

// The file stream keeps the muxer's position without asking the file system, and the muxer hands
// a process call's samples to the stream in buffer-fulls. The same recordings (one split by size,
// so each file is reopened) made so and with every position asked of the file system and every
// sample written on its own leave the same bytes in every file.
TEST(fmt_isomux, the_tracked_file_position_and_gathered_writes_leave_the_same_bytes)
{
    struct pos_case {
        rec_case c;
        tweak_fn tweak;
    };
    const pos_case cases[] = {
        {{"mp4 30 aac48 text1 M1 split", ISOMUX_MP4, 30, 1, 30, 1, A_AAC48_STEREO, 1, 1, 10, 45, "avc1"},
         [](fmt_movie_t& mv) { mv.limit = 24, mv.est_brate = 20000; }},
        {{"mov 30 ima text2 M3", ISOMUX_MOV, 30, 1, 30, 1, A_IMA, 2, 3, 12, 40, "qt  "}, {}},
    };
    std::vector<result_t> files[2][std::size(cases)];
    fx::run("isomux_pos", [&] {
        start_index();
        const objects o = make_objects();
        for (const bool track : {true, false}) {
            mw_stream_fio_track_pos(track);
            fmt_isomux_write_each_sample(!track);
            for (size_t i = 0; i < std::size(cases); ++i) {
                SCOPED_TRACE(cases[i].c.name);
                // Both recordings start at the same time: the files carry it.
                rtc_tm_t tm{};
                tm.year = 2031;
                tm.mon = 2;
                tm.mday = 3;
                tm.hour = 4;
                rtc_set_time(&tm);
                const std::string name = (track ? "P" : "Q") + std::to_string(i) + "." + ext_of(cases[i].c.type);
                record(cases[i].c, o, name, cases[i].tweak, &files[track][i]);
            }
        }
        mw_stream_fio_track_pos(true);
        fmt_isomux_write_each_sample(false);
    });
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].c.name);
        ASSERT_EQ(files[1][i].size(), files[0][i].size());
        EXPECT_GE(files[1][i].size(), i == 0 ? 2u : 1u);
        for (size_t k = 0; k < files[1][i].size(); ++k) {
            SCOPED_TRACE(k);
            EXPECT_EQ(files[1][i][k].close, 0);
            const std::string tail = std::to_string(i) + (k ? "_" + std::to_string(k) : "") + "." + ext_of(cases[i].c.type);
            const std::string tracked = fx::card_file("P" + tail);
            EXPECT_GT(tracked.size(), 10000u);
            EXPECT_TRUE(tracked == fx::card_file("Q" + tail)) << "P" << tail << " differs";
        }
    }
    check_movie(cases[0].c, "P0.MP4", 0, files[1][0][0].vcfno);
}

TEST(fmt_isomux, a_clip_recorded_after_2040_keeps_its_date)
{
    const rec_case c{"mov 2045", ISOMUX_MOV, 30, 1, 30, 1, A_AAC48_STEREO, 1, 1, 10, 25, "qt  "};
    fx::run("isomux_2045", [&] {
        start_index();
        rtc_tm_t tm{};
        tm.year = 2045;
        tm.mon = 5;
        tm.mday = 1;
        tm.hour = 12;
        rtc_set_time(&tm);
        const objects o = make_objects();
        record(c, o, "Y2045.MOV");
    });
    const std::string f = iso_dir() + "/Y2045.MOV";
    write_file(f, fx::card_file("Y2045.MOV"));
    const std::string tags = probe(f, "-show_entries format_tags=creation_time:stream_tags=creation_time");
    EXPECT_NE(tags.find("2045-06-01T12:00"), std::string::npos) << tags;
    EXPECT_EQ(tags.find("19"), std::string::npos) << tags;
    EXPECT_EQ(fx::sh("ffmpeg -v error -i " + f + " -map 0 -c:s copy -f null -"), "");
}

TEST(fmt_isomux, every_idr_period_leaves_a_rebuildable_card)
{
    const rec_case c{"mp4 30 aac48 text1 M1", ISOMUX_MP4, 30, 1, 30, 1, A_AAC48_STEREO, 1, 1, 10, 45, "avc1"};
    std::string idx, movie;
    fx::run("isomux_sync", [&] {
        start_index();
        const objects o = make_objects();
        // What a power cut before close would leave: the card as it is after the last frame.
        record(c, o, "P0.MP4", {}, nullptr, [&] {
            idx = fx::card_file("P0.IDX");
            movie = fx::card_file("P0.MP4");
        });
    });
    ASSERT_GE(idx.size(), size_t(ISO_IDX_REGIONS_AT));
    uint8_t image[ISO_IDX_CTX_SIZE];
    std::memcpy(image, idx.data() + ISO_IDX_CTX_AT, sizeof image);
    ctx_fmt_isomux_t ctx{};
    ASSERT_EQ(fmt_isomux_ctx_image_get(image, ctx), 0);
    // The tables up to the last IDR's group (the IDR is frame 40, its group of M = 1 is whole once
    // frame 41 is listed, the sync comes before frame 42): five GOPs' key frames, the sound and text
    // up to it, every entry inside the movie's bytes on the card. A rebuild keeps the period that
    // IDR closed.
    const auto count = [&](int r, uint32_t e) { return (ctx.cur[r] - ctx.rgn_start[r]) / e; };
    EXPECT_EQ(count(RGN_VSIZE, 4), 42u);
    EXPECT_EQ(count(RGN_VOFF, 4), 42u);
    EXPECT_EQ(count(RGN_CTTS, 8), 42u);
    EXPECT_EQ(count(RGN_KEY, 4), 5u);
    EXPECT_EQ(ctx.kcfno, 5u);
    const uint32_t audio = count(RGN_ASIZE, 4);
    EXPECT_NEAR(audio, 42 * 3000 / 1920.0, 1.5);
    EXPECT_EQ((ctx.misc_size_cur[0] - ctx.misc_size_start[0]) / 4, 14u);
    const auto be32 = [&](uint32_t at) {
        return uint32_t(uint8_t(idx[at])) << 24 | uint32_t(uint8_t(idx[at + 1])) << 16 |
               uint32_t(uint8_t(idx[at + 2])) << 8 | uint8_t(idx[at + 3]);
    };
    const auto le32 = [&](uint32_t at) {
        uint32_t v;
        std::memcpy(&v, idx.data() + at, 4);
        return v;
    };
    const uint32_t last = ctx.rgn_start[RGN_VSIZE] + 41 * 4;
    EXPECT_LE(le32(ctx.rgn_start[RGN_VOFF] + 41 * 4) + be32(last), movie.size());
    EXPECT_LE(le32(ctx.rgn_start[RGN_AOFF] + (audio - 1) * 4) + be32(ctx.rgn_start[RGN_ASIZE] + (audio - 1) * 4),
              movie.size());
    EXPECT_EQ(be32(ctx.rgn_start[RGN_KEY] + 3 * 4), 31u);
    EXPECT_EQ(be32(ctx.rgn_start[RGN_KEY] + 4 * 4), 41u);
}

TEST(fmt_isomux, settings_and_format_questions)
{
    fx::run("isomux_cfg", [] {
        fmt_isomux_cfg_t& cfg = fmt_isomux_cfg();
        // Start-up ran each type's init once; a second one is refused.
        struct init_case {
            const mw_format_impl_t* fmt;
            const char* msg;
        };
        for (const init_case& k : {init_case{&fmt_mp4mux, "TAVO mp4mux was inited before"},
                                   init_case{&fmt_movmux, "TAVO movmux was inited before"},
                                   init_case{&fmt_3gpmux, "TAVO 3gpmux was inited before"}}) {
            EXPECT_EQ(k.fmt->init(), -1);
            EXPECT_TRUE(mw_printed(k.msg, 2)) << k.msg;
        }
        EXPECT_EQ(fmt_isomux_init(9), -1);
        EXPECT_TRUE(mw_printed("ISOMUX: Unknown type, return -1.", 2));
        // User items: duplicates and a sixth change nothing; the total keeps room for the free box.
        const uint8_t data[256] = {1, 2, 3};
        struct udta_case {
            uint32_t fourcc, size;
            int result;
            uint32_t used_after;
        };
        const udta_case items[] = {
            {0x41424344, 16, 0, 24}, {0x41424344, 8, 0, 24},   {0x45464748, 200, 0, 232},
            {0x494a4b4c, 4, -1, 232},  // 232 + 12 leaves 4 bytes: no free box fits
            {0x494a4b4c, 8, 0, 248},   // exactly full: no free box
        };
        for (const udta_case& u : items) {
            const fmt_isomux_udta_req_t req{u.fourcc, u.size, data};
            EXPECT_EQ(fmt_isomux_set(nullptr, MW_FMT_SET_ISO_UDTA_ADD, reinterpret_cast<mw_arg_t>(&req)), u.result);
            EXPECT_EQ(cfg.udta_used, u.used_after);
        }
        EXPECT_EQ(fmt_isomux_set(nullptr, MW_FMT_SET_ISO_UDTA_DEL, 0x45464748), 0);
        EXPECT_EQ(fmt_isomux_set(nullptr, MW_FMT_SET_ISO_UDTA_DEL, 0x45464748), -1);
        EXPECT_EQ(cfg.udta_used, 40u);
        // Box switches: mandatory ones refused, tapt switched in both tables, other tracks ignored.
        const fmt_isomux_tag_req_t avcc{0x76, TAG_AVCC}, tapt{0x76, TAG_TAPT}, audio{0x61, TAG_TAPT};
        EXPECT_EQ(fmt_isomux_set(nullptr, MW_FMT_SET_ISO_TAG_OFF, reinterpret_cast<mw_arg_t>(&avcc)), -1);
        EXPECT_TRUE(mw_printed("isomux: Tag 14 is mandatory for mov header, cannot be disabled.", 2));
        EXPECT_EQ(fmt_isomux_set(nullptr, MW_FMT_SET_ISO_TAG_ON, reinterpret_cast<mw_arg_t>(&tapt)), 0);
        EXPECT_EQ(fmt_mp4mux_tags()[TAG_TAPT].enabled, 1);
        EXPECT_EQ(fmt_isomux_set(nullptr, MW_FMT_SET_ISO_TAG_OFF, reinterpret_cast<mw_arg_t>(&tapt)), 0);
        EXPECT_EQ(fmt_movmux_tags()[TAG_TAPT].enabled, 0);
        EXPECT_EQ(fmt_isomux_set(nullptr, MW_FMT_SET_ISO_TAG_OFF, reinterpret_cast<mw_arg_t>(&audio)), 0);
        EXPECT_EQ(fmt_isomux_get(nullptr, MW_FMT_SET_ISO_CUT_GOP, 0), -1);
        EXPECT_EQ(fmt_isomux_set(nullptr, 0xb3008001u, 0), -1);
        // The format questions.
        const auto name = [](const char16_t* n) { return reinterpret_cast<mw_arg_t>(n); };
        EXPECT_EQ(fmt_mp4mux.func(FMT_FUNC_ACCEPTS, name(u"d:\\A.mp4")), 0);
        EXPECT_EQ(fmt_movmux.func(FMT_FUNC_ACCEPTS, name(u"d:\\A.mp4")), -1);
        EXPECT_EQ(fmt_3gpmux.func(FMT_FUNC_ACCEPTS, name(u"d:\\A.3GP")), 0);
        EXPECT_EQ(fmt_mp4mux.func(FMT_FUNC_ACCEPTS, name(u"d:\\NOEXT")), -1);
        EXPECT_EQ(fmt_mp4mux.func(FMT_FUNC_CAPS, 0), FMT_CAP_MUXER);
        EXPECT_EQ(fmt_mp4mux.func(FMT_FUNC_IDX_FILES, 0), 0);
        EXPECT_EQ(fmt_mp4mux.func(0xb3000114u, 0), -1);
        EXPECT_TRUE(mw_printed("MP4MUX fmt_mp4mux_func() no such command 0xb3000114", 2));
        EXPECT_EQ(fmt_impl_of("mp4mux"), &fmt_mp4mux);
        EXPECT_EQ(fmt_impl_of("3gpmux"), &fmt_3gpmux);
        // PCM has no description in an MP4 or 3GP file: refused before anything is written. A
        // refused open keeps no context and leaves nothing to close: more refusals in a row than
        // there are contexts, each answered alike, every context free after them.
        fmt_movie_t mv{};
        mv.atype = FMT_ATYPE_PCM;
        ctx_format_t* ctx = fmt_ctx_get();
        ctx->rec = &mv;
        for (uint32_t k = 0; k <= cfg.n_ctx; ++k) {
            EXPECT_EQ(fmt_mp4mux.open(ctx), -1) << k;
            EXPECT_EQ(ctx->inst, nullptr) << k;
        }
        EXPECT_TRUE(mw_printed("audio type 0x1 not supported", 2));
        EXPECT_FALSE(mw_printed("TAVO isomux has too many instances", 20));
        for (uint32_t i = 0; i < cfg.n_ctx; ++i)
            EXPECT_EQ(cfg.pool[i].in_use, 0) << i;
        EXPECT_EQ(fmt_3gpmux.open(ctx), -1);
        EXPECT_EQ(ctx->inst, nullptr);
        EXPECT_EQ(fmt_3gpmux.close(ctx), -1); // a close after it finds nothing to close
        fmt_ctx_release(ctx);
    });
}

// The text samples of a file's first text track, each checked to be the record fed in its place
// (by its size, the record and its 2-byte length): how many there are.
uint32_t text_samples_in_order(const std::string& f)
{
    const std::string pk = fx::sh("ffprobe -v error -select_streams s -show_entries packet=size -of csv=p=0 " + f);
    std::istringstream in(pk);
    uint32_t n = 0;
    for (std::string line; std::getline(in, line); ++n)
        EXPECT_EQ(line, std::to_string(text_record(0, n).size() + 2)) << n;
    return n;
}

// Text sampled faster than half the frame rate fills its 512-entry block before the video's
// 1024: the block goes to the index file on its own instead of running over.
TEST(fmt_isomux, a_fast_text_track_keeps_every_sample)
{
    const rec_case c{"mp4 30 text 60/s", ISOMUX_MP4, 30, 1, 30, 1, A_NONE, 1, 1, 30, 330, "avc1", 1500};
    result_t r;
    fx::run("isomux_text", [&] {
        start_index();
        const objects o = make_objects();
        r = record(c, o, "T0.MP4");
    });
    EXPECT_EQ(r.process, -6);
    EXPECT_EQ(r.close, 0);
    check_movie(c, "T0.MP4");
    EXPECT_GE(text_samples_in_order(iso_dir() + "/T0.MP4"), 600u);
}

// A text track that has run dry while the video goes on: the muxer answers "no data yet" at the
// first empty record instead of scanning the object's ring to the end of its read window (with no
// frame count given, 2^31 peeks). The record consumed last stays behind in the ring marked taken;
// that is what the scan once took for a record to skip.
TEST(fmt_isomux, a_dry_text_track_answers_no_data_at_once)
{
    const rec_case c{"mp4 30 text1 M1", ISOMUX_MP4, 30, 1, 30, 1, A_NONE, 1, 1, 10, 30, "avc1"};
    result_t r;
    fx::run("isomux_dry_text", [&] {
        start_index();
        const objects o = make_objects();
        const video_t& v = video(c.fps_num, c.fps_den, c.m, c.gop, c.frames, c.width, c.height, c.x264);
        const std::vector<fx::frame> vf = video_frames(c, v);
        fmt_movie_t mv{};
        static bytes idx_buf;
        mw_stream_t* sctx = mw_stream_ctx_alloc();
        ctx_index_t ictx{};
        fill_movie(mv, c, o, nullptr, sctx, ictx, idx_buf, "D0.MP4");
        ctx_format_t* ctx = fmt_ctx_get();
        ctx->ctx_type = mv.kind;
        ctx->rec = &mv;
        ASSERT_EQ(fmt_mp4mux.open(ctx), 0);
        // Ten pictures and the first text record: the muxer takes the record and the pictures up to
        // the next text time, then waits for text. The recorder gives back what was taken.
        put_stream(o.v, std::vector<fx::frame>(vf.begin(), vf.begin() + 10), false);
        put_stream(o.t[0], {{text_record(0, 0), 0, 0}}, false);
        EXPECT_EQ(fmt_mp4mux.process(ctx, FMT_OP_FORWARD, 0, 0), -2);
        fx::release_taken(mv, o.v, 0, std::array{o.t[0]});
        ASSERT_EQ(mv.misc[0].mcfno, 1u);
        ASSERT_LT(mv.misc[0].mpts, mv.vdts) << "the text track is the next to write";
        // Nothing queued now: "no data" from the first empty record, not after a scan of the read
        // window (which would end in the missing-data complaint, or never with no count given).
        EXPECT_EQ(fmt_mp4mux.process(ctx, FMT_OP_FORWARD, 4, 0), -2);
        ASSERT_FALSE(mw_printed("no my gps data", 20)) << "the scan ran past the empty record";
        EXPECT_EQ(fmt_mp4mux.process(ctx, FMT_OP_FORWARD, 0, 0), -2);
        ASSERT_EQ(mv.misc[0].mcfno, 1u);
        // The rest arrives; the movie holds every picture and record.
        std::vector<fx::frame> rest(vf.begin() + 10, vf.end());
        rest.push_back({bytes(1), 0, 0});
        put_stream(o.v, rest);
        std::vector<fx::frame> tf;
        for (uint32_t k = 1; k * c.text_delta < (c.frames + 2) * 3000; ++k)
            tf.push_back({text_record(0, k), 0, 0});
        tf.push_back({bytes(1), 0, 0});
        put_stream(o.t[0], tf);
        r.process = fmt_mp4mux.process(ctx, FMT_OP_FORWARD, 0, 0);
        r.close = fmt_mp4mux.close(ctx);
        r.vcfno = mv.vcfno;
        fmt_ctx_release(ctx);
        mv.p_source.ops->close(sctx);
        mw_stream_ctx_free(sctx);
        for (int obj : {o.v, o.t[0]})
            drain(obj);
    });
    EXPECT_EQ(r.process, -6);
    EXPECT_EQ(r.close, 0);
    check_movie(c, "D0.MP4");
    const std::string f = iso_dir() + "/D0.MP4";
    EXPECT_GE(text_samples_in_order(f), 7u); // the kept 21 pictures' 0.7 s
}

// A file opened while its text tracks' samples keep an earlier phase (a recorder's split between
// two samples): each track's first sample is at its time, after an empty edit, and the file's box
// tree and decoding stay as for a track that starts with the picture.
TEST(fmt_isomux, a_text_track_starting_after_the_picture_keeps_its_lead)
{
    constexpr uint64_t LEAD = 45000; // 0.5 s
    // clang-format off
    const rec_case cases[] = {
        {"mp4 29.97 aac48 stereo text1 M1", ISOMUX_MP4, 30000, 1001, 30000, 1001, A_AAC48_STEREO, 1, 1, 15, 50, "avc1"},
        {"mov 30 none text2 M1",            ISOMUX_MOV, 30, 1, 30, 1, A_NONE, 2, 1, 10, 45, "qt  "},
    };
    // clang-format on
    std::vector<result_t> results;
    fx::run("isomux_lead", [&] {
        start_index();
        const objects o = make_objects();
        for (size_t i = 0; i < std::size(cases); ++i)
            results.push_back(record(cases[i], o, "L" + std::to_string(i) + "." + ext_of(cases[i].type),
                                     [](fmt_movie_t& mv) {
                                         for (uint32_t t = 0; t < mv.misc_n; ++t)
                                             mv.misc[t].mpts = mv.misc[t].mpts_ini = LEAD;
                                     }));
    });
    ASSERT_EQ(results.size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) {
        const rec_case& c = cases[i];
        SCOPED_TRACE(c.name);
        EXPECT_EQ(results[i].close, 0);
        const std::string name = "L" + std::to_string(i) + "." + ext_of(c.type);
        check_movie(c, name);
        const uint32_t first_text = c.audio == A_NONE ? 1 : 2;
        for (uint32_t t = 0; t < c.texts; ++t) {
            SCOPED_TRACE(t);
            const std::string pts = probe(iso_dir() + "/" + name, "-select_streams " + std::to_string(first_text + t) +
                                                                  " -show_entries packet=pts_time -read_intervals %+#2");
            EXPECT_EQ(pts, "0.500000\n0.600000");
        }
    }
}
