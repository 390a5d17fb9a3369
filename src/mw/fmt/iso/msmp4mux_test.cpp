// Profile MP4 recordings checked with the PC tools (ffprobe, ffmpeg, mediainfo, AtomicParsley):
// libx264 video and ffmpeg's AAC fed through encoder objects as the DSP delivers them, the tail
// cut at the last key-frame snapshot, silent audio to the end of the video, and recordings cut by
// a power loss at the card, rebuilt on a fresh machine.
#include "src/mw/fmt/iso/msmp4mux.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "sim/board/sd_card.h"
#include "sim/kernel/itron.h"
#include "sim/soc/sd_slot.h"
#include "src/fio/fs_test_util.h"
#include "src/fio/fw_layout.h"
#include "src/fio/fw_part.h"
#include "src/fio/fwfmt/fw_build.h"
#include "src/fio/fwprog.h"
#include "src/fio/nand/nand_access.h"
#include "src/fio/nand/nand_ram_chip.h"
#include "src/fio/romfs.h"
#include "src/mw/dmf/mw_index.h"
#include "src/mw/fmt/iso/isomux.h"
#include "src/mw/fmt/iso/msmp4mux_int.h"
#include "src/mw/fmt/testutil/fmt_cut_driver.h"
#include "src/mw/fmt/testutil/fmt_fixture.h"
#include "src/mw/mw_api_ids.h"
#include "src/mw/mw_stream_test_util.h"
#include "src/mw/mw_sys.h"
#include "tests/support/core_log_lines.h"

namespace {

using namespace fmt_fixture;
using bytes = std::vector<uint8_t>;

constexpr uint32_t GOP = 15;
const std::u16string MOVIE = u"D:\\TAVO0001.MP4";

// --- the coded streams -------------------------------------------------------------------------

std::vector<bytes> annexb_units(const std::string& s)
{
    std::vector<bytes> units;
    size_t i = 0, start = std::string::npos;
    const auto close_unit = [&](size_t end) {
        if (start == std::string::npos)
            return;
        while (end > start && s[end - 1] == 0)
            --end;
        units.emplace_back(s.begin() + std::ptrdiff_t(start), s.begin() + std::ptrdiff_t(end));
    };
    while (i + 3 <= s.size()) {
        if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
            close_unit(i);
            start = i + 3;
            i += 3;
        } else {
            ++i;
        }
    }
    close_unit(s.size());
    return units;
}

// The pictures a case records: the movie record's rate (90 kHz ticks vscale / vrate), the same
// rate for ffmpeg, frames per GOP and between reference pictures (M), the picture size, and
// ffmpeg options of its own (a rate cap for the larger pictures).
struct video_spec {
    uint32_t vrate = 30000, vscale = 1001;
    const char* rate = "30000/1001";
    uint32_t m = 1, gop = GOP;
    uint16_t width = 640, height = 360;
    const char* extra = "";
    uint32_t coded = 300; // pictures ffmpeg codes (the recording takes the first ones)
    double vdelta() const { return 90000.0 * vscale / vrate; }
};

struct video_t {
    std::string raw;            // the Annex B file
    std::vector<frame> frames;  // as the encoder delivers them: every unit behind a 4-byte start code
    std::vector<std::string> md5; // decoded frames
};

// What a command reading only fixtures made once prints, kept for every test of the build.
std::string kept_output(const std::string& cmd)
{
    const camtest::command_result r = camtest::output_once(cmd + " 2>&1");
    EXPECT_TRUE(r.ok) << cmd << "\n" << r.out;
    return r.out;
}

// Main profile, a key frame every GOP frames, closed GOPs with M - 1 B frames between the
// reference pictures. Time stamps in display order, 90 kHz.
const video_t& coded_video(const video_spec& s, uint32_t frames)
{
    static std::map<std::string, video_t> cache;
    const std::string size = std::to_string(s.width) + "x" + std::to_string(s.height);
    const std::string key = size + "_" + s.rate + "_" + std::to_string(s.m) + "_" + std::to_string(s.gop) + "_" +
                            std::to_string(frames);
    video_t& v = cache[key];
    if (!v.frames.empty())
        return v;
    const std::string b = s.m > 1 ? ":b-adapt=0:b-pyramid=none:open-gop=0" : "";
    const camtest::made_file made = camtest::made_once(
        "ffmpeg -v error -y -f lavfi -i testsrc=size=" + size + ":rate=" + s.rate + " -frames:v " +
           std::to_string(frames) + " -pix_fmt yuv420p -c:v libx264 -preset veryfast -profile:v main -bf " +
           std::to_string(s.m - 1) + " " + s.extra + " -x264-params aud=1:keyint=" + std::to_string(s.gop) +
           ":min-keyint=" + std::to_string(s.gop) + ":scenecut=0:repeat-headers=1:sliced-threads=0:threads=1" + b +
           " -f h264 $OUT",
        ".h264");
    EXPECT_TRUE(fstest::ok(made.out)) << made.out;
    v.raw = made.path;
    // Each coded picture's place in display order.
    std::vector<uint32_t> disp;
    {
        std::map<uint32_t, uint32_t> coded_at;
        uint32_t d = 0;
        std::istringstream in(kept_output("ffprobe -v error -show_entries frame=coded_picture_number -of csv=p=0 " + v.raw));
        for (std::string line; std::getline(in, line);)
            if (!line.empty())
                coded_at[uint32_t(std::stoul(line))] = d++;
        for (const auto& [coded, shown] : coded_at)
            disp.push_back(shown);
    }
    EXPECT_EQ(disp.size(), frames);
    uint32_t n = 0;
    for (const bytes& u : annexb_units(read_file(v.raw))) {
        const uint8_t type = u[0] & 0x1f;
        if (type == 9) {
            const uint32_t shown = n < disp.size() ? disp[n] : n;
            v.frames.push_back({{}, uint32_t(90000 + std::llround(shown * s.vdelta())) & 0x3fffffffu, 3});
            ++n;
        }
        if (v.frames.empty())
            continue;
        frame& f = v.frames.back();
        if (type == 5)
            f.type = 1;
        f.bytes.insert(f.bytes.end(), {0, 0, 0, 1});
        f.bytes.insert(f.bytes.end(), u.begin(), u.end());
    }
    v.md5 = md5_lines(kept_output("ffmpeg -v error -i " + v.raw + " -map 0:v -fps_mode passthrough -f framemd5 -"));
    EXPECT_EQ(v.frames.size(), frames);
    EXPECT_EQ(v.md5.size(), frames);
    return v;
}

// Raw AAC frames (ADTS headers off) of a tone.
std::vector<bytes> coded_audio(uint32_t srate, uint32_t channels, const std::string& src = "sine=frequency=440")
{
    static std::map<std::string, std::vector<bytes>> cache;
    const std::string key = src + std::to_string(srate) + "_" + std::to_string(channels);
    auto& frames = cache[key];
    if (!frames.empty())
        return frames;
    const camtest::made_file made =
        camtest::made_once("ffmpeg -v error -y -f lavfi -i " + src + ":sample_rate=" + std::to_string(srate) + " -ac " +
                               std::to_string(channels) + " -t 11 -c:a aac -b:a 128k -f adts $OUT",
                           ".aac");
    EXPECT_TRUE(fstest::ok(made.out)) << made.out;
    const std::string s = read_file(made.path);
    for (size_t i = 0; i + 7 <= s.size();) {
        const auto b = [&](size_t k) { return uint8_t(s[i + k]); };
        const uint32_t len = (uint32_t(b(3) & 3) << 11) | uint32_t(b(4)) << 3 | b(5) >> 5;
        const uint32_t head = (b(1) & 1) ? 7 : 9;
        if (len < head || i + len > s.size())
            break;
        frames.emplace_back(s.begin() + std::ptrdiff_t(i + head), s.begin() + std::ptrdiff_t(i + len));
        i += len;
    }
    return frames;
}

// --- a recording --------------------------------------------------------------------------------

struct rec_case {
    const char* name;
    uint32_t frames;       // video frames fed
    uint32_t srate = 0;    // 0: no audio
    uint32_t channels = 0;
    bool cut = false;      // cut_enable at close
    uint32_t audio_frames = ~0u; // audio frames fed (then the end marker); all: up to the video's end
    bool silent_rom = false;     // silent frames in the ROM file system
    int64_t cut_writes = -1;     // the card's supply goes after this many block writes (no close)
    video_spec v = {};
    uint8_t pano = 0;            // non-zero: the 360-panorama box with this value
};

struct rec_result {
    int close = -99;
    uint32_t vcfno_at_cut = 0; // frames written when the card lost its supply
    uint32_t acfno = 0, vcfno = 0;
};

// An encoder object with the frames fed so far that the muxer has not yet taken.
struct feeder {
    int obj = 0;
    uint32_t pending = 0;
    void put(const frame& f)
    {
        put_frames(obj, {f});
        ++pending;
        iavobj_peek_next_frame(obj, pending)->pts = f.pts;
    }
    void end()
    {
        const bits_info_t d{0, 0, iavobj_get_bits_start(obj), 0xffffff00u};
        iavobj_put_frame_desc(obj, &d);
        ++pending;
        iavobj_peek_next_frame(obj, pending)->pts = 0;
    }
    // The recorder gives back what the muxer took, oldest first.
    void drop_taken()
    {
        while (pending > 0) {
            bits_info_t* d = iavobj_peek_next_frame(obj, 1);
            if (!d || d->pts != IAVOBJ_TAKEN_PTS)
                return;
            iavobj_remove_next_frame(obj);
            --pending;
        }
    }
};

void use_card_d()
{
    // What a power cut left behind in this process is gone on a real machine.
    fmt_isomux_forget();
    fmt_msmp4mux_reset();
    ASSERT_EQ(fmt_msmp4mux.init(), 0);
    const int32_t drive = 'D' - 'A';
    ASSERT_EQ(VMP_system_cmd(MW_SYS_SET_ACTIVE, reinterpret_cast<mw_arg_t>(&drive), 0), 0);
    idx_temp_forget();
    mw_index_reset_contexts();
    int32_t id = -1;
    ASSERT_EQ(mw_index_cmd(MW_INDEX_REGISTER, reinterpret_cast<mw_arg_t>(&idx_temp_ops), reinterpret_cast<mw_arg_t>(&id)), 0);
}

void put_silent_frames_in_rom(const bytes& frame48)
{
    nand_lock_init();
    fw_nand_layout() = {};
    fw_part_reset();
    romfs_reset();
    std::vector<fwfmt::bytes> imgs(fwfmt::FW_IMG_COUNT);
    imgs[fwfmt::FW_IMG_ROM] = fwfmt::partition_image(fwfmt::romfs_image({{"2_48k.aac", frame48}}), {});
    const fwfmt::bytes file = fwfmt::firmware_file(imgs);
    ASSERT_EQ(fwprog_from_source(fw_src_memory(file.data(), file.size()), nullptr, nullptr), 0);
    ASSERT_EQ(romfs_init(), 0);
}

void fill_movie(fmt_movie_t& m, const rec_case& c, bytes& idx_buf)
{
    m = fmt_movie_t{};
    std::copy(MOVIE.begin(), MOVIE.end(), m.fname);
    std::copy(MOVIE.begin(), MOVIE.end(), m.idx_fname);
    m.p_source = {mwst::ops_of(mw_impl_ids().fio_stream_id), mw_stream_ctx_alloc()};
    m.idx_ops = &idx_temp_ops;
    m.idx = mw_index_alloc_context();
    m.idx_buf = reinterpret_cast<uintptr_t>(idx_buf.data());
    m.limit = 1u << 30;
    m.est_brate = m.brate = 4000000;
    m.vtype = 1;
    m.atype = c.srate ? uint32_t(FMT_ATYPE_AAC) : 0u;
    m.srate = c.srate;
    m.channels = c.channels;
    m.M = uint16_t(c.v.m);
    m.N = uint16_t(c.v.gop);
    m.idr_interval = 1;
    m.width = m.disp_w = c.v.width;
    m.height = m.disp_h = c.v.height;
    m.vrate = c.v.vrate;
    m.vscale = c.v.vscale;
    m.speed = 1.0;
    m.cut_enable = c.cut ? 1 : 0;
}

rec_result record(const rec_case& c)
{
    rec_result res;
    const video_t& v = coded_video(c.v, std::max(c.frames, c.v.coded));
    const std::vector<bytes> audio = c.srate ? coded_audio(c.srate, c.channels) : std::vector<bytes>{};
    bytes silent;
    std::optional<nand_ram_chip> chip;
    if (c.silent_rom) {
        chip.emplace();
        const std::vector<bytes> quiet = coded_audio(48000, 2, "anullsrc=channel_layout=stereo");
        silent = quiet.at(10);
        put_silent_frames_in_rom(silent);
    }
    use_card_d();
    if (c.pano) {
        EXPECT_EQ(fmt_msmp4mux.set(nullptr, MW_FMT_SET_ISO_PANO, mw_arg_t(1u << 16 | c.pano)), 0);
    }
    bytes idx_buf(MSMP4_IDX_BUF_SIZE);
    fmt_movie_t m;
    fill_movie(m, c, idx_buf);
    feeder vf{encoder_object(IAVOBJ_VID_ENC, 1u << 20, 64)};
    feeder af{c.srate ? encoder_object(IAVOBJ_AUD_ENC, 1u << 18, 128) : 0};
    attach_video(m, vf.obj);
    if (c.srate) {
        m.abits = uint32_t(af.obj);
        m.aring_base = iavobj_get_bits_start(af.obj);
        m.aring_limit = iavobj_get_bits_limit(af.obj) + 1;
    }
    sim::sd_card* card = dynamic_cast<sim::sd_card*>(sim::sd_sockets()[0].card());
    ctx_format_t* fc = fmt_ctx_get();
    fc->ctx_type = FMT_KIND_MOVIE;
    fc->rec = &m;
    EXPECT_EQ(fmt_msmp4mux.open(fc), 0);
    if (c.cut_writes >= 0)
        card->cut_after_writes(c.cut_writes);
    const double per_frame = c.srate ? c.v.vdelta() / (92160000.0 / c.srate) : 0;
    uint32_t fed_a = 0;
    const uint32_t audio_total = c.srate ? std::min<uint32_t>(c.audio_frames, uint32_t(audio.size())) : 0;
    bool audio_ended = c.srate == 0, video_ended = false;
    uint32_t fed = 0;
    for (int round = 0; round < 10000; ++round) {
        for (; fed < c.frames && vf.pending < 48; ++fed)
            vf.put(v.frames[fed]);
        if (fed == c.frames && !video_ended && vf.pending < 63) {
            vf.end();
            video_ended = true;
        }
        const auto want = uint32_t((fed + c.v.gop) * per_frame) + 2;
        for (; !audio_ended && fed_a < std::min(want, audio_total) && af.pending < 120; ++fed_a)
            af.put({audio[fed_a], uint32_t(fed_a * 1920), 0});
        if (!audio_ended && fed_a == audio_total && af.pending < 120) {
            af.end();
            audio_ended = true;
        }
        int r = 0;
        do
            r = fmt_msmp4mux.process(fc, FMT_OP_FORWARD, 0, 0);
        while (r >= 0);
        vf.drop_taken();
        if (c.srate)
            af.drop_taken();
        if (c.cut_writes >= 0 && !res.vcfno_at_cut && card->blocks_written() >= uint64_t(c.cut_writes))
            res.vcfno_at_cut = m.vcfno;
        if (r == -6)
            break;
        if (r != -2) {
            ADD_FAILURE() << "process " << r;
            break;
        }
    }
    res.vcfno = m.vcfno;
    res.acfno = m.acfno;
    if (c.cut_writes < 0) {
        res.close = fmt_msmp4mux.close(fc);
        if (res.close != 0)
            for (const std::string& l : core_log_tail(400))
                ADD_FAILURE() << l;
        m.p_source.ops->close(m.p_source.ctx);
    }
    mw_stream_ctx_free(m.p_source.ctx);
    mw_index_free_context(static_cast<ctx_index_t*>(m.idx));
    fmt_ctx_release(fc);
    return res;
}

// --- what the tools say ---------------------------------------------------------------------------

std::vector<std::string> lines(const std::string& s)
{
    std::vector<std::string> out;
    std::istringstream in(s);
    for (std::string l; std::getline(in, l);)
        if (!l.empty())
            out.push_back(l);
    return out;
}

// What ffprobe (one call, frames counted by decoding) and ffmpeg (every packet decoded, one md5
// per frame) say of a file; whatever else they print is an error.
struct probe_t {
    std::vector<std::map<std::string, std::string>> streams;
    std::string vflags;             // K or _ per video packet
    std::vector<std::string> vmd5, amd5;
    std::string errors;
    const std::map<std::string, std::string>& stream(const char* type) const
    {
        static const std::map<std::string, std::string> none;
        for (const auto& st : streams)
            if (st.at("codec_type") == type)
                return st;
        return none;
    }
    double duration(const char* type) const { return std::stod(stream(type).at("duration")); }
};

// With tables_only the edit list is not applied: every sample as the tables give it.
probe_t probe_file(const std::string& file, bool tables_only = false)
{
    probe_t p;
    const std::string edits = tables_only ? " -ignore_editlist 1" : "";
    const std::string info = sh("ffprobe -v error" + edits + " -count_frames -show_entries "
                                "stream=codec_type,nb_frames,nb_read_frames,duration,sample_rate,channels"
                                ":packet=stream_index,flags -of compact=p=1:nk=0 " + file);
    for (const std::string& l : lines(info)) {
        std::map<std::string, std::string> kv;
        std::istringstream in(l);
        std::string section, field;
        std::getline(in, section, '|');
        while (std::getline(in, field, '|')) {
            const size_t eq = field.find('=');
            if (eq != std::string::npos)
                kv[field.substr(0, eq)] = field.substr(eq + 1);
        }
        if (section == "stream" && kv.count("codec_type"))
            p.streams.push_back(kv);
        else if (section == "packet" && kv.count("flags"))
            (kv["stream_index"] == "0" ? p.vflags += kv["flags"][0] : p.vflags);
        else
            p.errors += l + "\n";
    }
    const std::string md5 = sh("ffmpeg -v error" + edits + " -i " + file + " -map 0 -fps_mode passthrough -f framemd5 -");
    for (const std::string& l : lines(md5)) {
        if (l[0] == '#')
            continue;
        const size_t comma = l.find(',');
        if (comma == std::string::npos || l.rfind(',') == comma) {
            p.errors += l + "\n";
            continue;
        }
        (l.substr(0, comma) == "0" ? p.vmd5 : p.amd5).push_back(l.substr(l.rfind(',') + 1));
    }
    return p;
}

// The frames the video track's composition table covers (the first ctts box is the video's).
uint64_t ctts_frames(const std::string& bytes)
{
    const size_t at = bytes.find("ctts");
    if (at == std::string::npos || at + 12 > bytes.size())
        return 0;
    const auto be32 = [&](size_t i) {
        return uint32_t(uint8_t(bytes[i])) << 24 | uint32_t(uint8_t(bytes[i + 1])) << 16 |
               uint32_t(uint8_t(bytes[i + 2])) << 8 | uint32_t(uint8_t(bytes[i + 3]));
    };
    uint64_t sum = 0;
    const uint32_t n = be32(at + 8);
    for (uint32_t i = 0; i < n && at + 16 + 8 * i <= bytes.size(); ++i)
        sum += be32(at + 12 + 8 * i);
    return sum;
}

// Plays without a word from ffprobe and ffmpeg, its video is the first n (~0u: any number) frames of the coded
// stream with a sync sample at every key frame, the audio (when there is some) runs to the video's
// end within one audio frame, and the tools that read boxes see the profile and walk it.
probe_t expect_plays(const std::string& file, uint32_t n, uint32_t srate = 0, uint32_t channels = 0,
                     const video_spec& vs = {})
{
    // With B frames the edit list (one frame, as the profile writes it) may hide frames at either
    // end from a player; the sample tables are what is checked.
    const probe_t p = probe_file(file, vs.m > 1);
    if (n == ~0u) // as many as there are
        n = uint32_t(p.vmd5.size());
    EXPECT_EQ(p.errors, "");
    EXPECT_EQ(p.streams.size(), srate ? 2u : 1u);
    EXPECT_EQ(p.stream("video").at("nb_frames"), std::to_string(n));
    EXPECT_EQ(p.stream("video").at("nb_read_frames"), std::to_string(n));
    std::string want;
    for (uint32_t i = 0; i < n; ++i)
        want += i % vs.gop == 0 ? 'K' : '_';
    EXPECT_EQ(p.vflags, want) << "sync samples at the key frames";
    EXPECT_EQ(ctts_frames(read_file(file)), n) << "composition entries for every frame, no more";
    const video_t& v = coded_video(vs, vs.coded);
    EXPECT_EQ(p.vmd5.size(), n);
    EXPECT_TRUE(p.vmd5.size() <= v.md5.size() && std::equal(p.vmd5.begin(), p.vmd5.end(), v.md5.begin()))
        << "decoded frames differ from the coded stream";
    if (srate) {
        EXPECT_EQ(p.stream("audio").at("sample_rate"), std::to_string(srate));
        EXPECT_EQ(p.stream("audio").at("channels"), std::to_string(channels));
        EXPECT_NEAR(p.duration("audio"), p.duration("video"), 1024.0 / srate + 1e-3);
    }
    const std::string brand = sh("mediainfo --Inform=\"General;%CodecID%\" " + file);
    EXPECT_EQ(brand.rfind("MSNV", 0), 0u) << brand;
    const atom_walk walk = walk_atoms(file);
    EXPECT_TRUE(walk.ok) << walk.tree;
    EXPECT_NE(walk.tree.find("Atom uuid"), std::string::npos) << walk.tree;
    EXPECT_NE(walk.tree.find("Atom stss"), std::string::npos) << walk.tree;
    return p;
}

// --- the tests ---------------------------------------------------------------------------------

TEST(msmp4mux, recordings_play_with_their_frames_key_frames_audio_and_profile)
{
    // The tail cut drops what follows the last key frame's snapshot: 100 frames keep 90. AAC at
    // 48 kHz in stereo without a cut is the recording the silent-audio and power-cut tests make.
    // Rates as the DSP gives them (90 kHz ticks per frame), B frames, the sizes whose profile
    // words differ, and the 360-panorama box.
    const auto with = [](rec_case c, const video_spec& v, uint8_t pano = 0) {
        c.v = v;
        c.pano = pano;
        return c;
    };
    struct row {
        rec_case c;
        uint32_t profile;    // the profile box's word for the picture
        uint8_t compat, level; // avcC's
    };
    const row rows[] = {
        {{"video only", 97}, 0x014D4015, 0x40, 0x15},
        {{"AAC 44.1 kHz mono, tail cut", 100, 44100, 1, true}, 0x014D4015, 0x40, 0x15},
        {with({"25 fps, M 3, AAC 48 kHz stereo", 60, 48000, 2}, {90000, 3600, "25", 3, 12, 640, 360, "", 60}), 0x014D4015, 0x40, 0x15},
        {with({"30 fps 1280x720, panorama, AAC 48 kHz stereo", 45, 48000, 2},
              {90000, 3000, "30", 1, 15, 1280, 720, "-b:v 2M -maxrate 2M -bufsize 1M", 45}, 7),
         0x014D0028, 0x00, 0x28},
        {with({"59.94 fps 640x480, M 3, tail cut", 100, 0, 0, true}, {180000, 3003, "60000/1001", 3, 30, 640, 480, "", 100}),
         0x014D401E, 0x40, 0x1E},
    };
    for (const row& r : rows) {
        const rec_case& c = r.c;
        SCOPED_TRACE(c.name);
        const std::string file = temp_path("rec.mp4");
        rec_result res;
        run("msmp4_rec", [&] {
            res = record(c);
            std::filesystem::remove(file);
            ASSERT_TRUE(fstest::ok(fstest::mtools("mcopy -n", card_image(), "::TAVO0001.MP4 " + file)));
            EXPECT_TRUE(fstest::ok(sh("fsck.fat -n " + card_image())));
            EXPECT_EQ(fstest::mtools("mdir -b", card_image(), "::"), "::/TAVO0001.MP4\n") << "the index file is gone";
        });
        ASSERT_EQ(res.close, 0);
        const uint32_t kept = c.cut ? (c.frames - 1) / c.v.gop * c.v.gop : c.frames;
        expect_plays(file, kept, c.srate, c.channels, c.v);
        const std::string b = read_file(file);
        const auto be32 = [&](size_t at) {
            return at + 4 <= b.size() ? uint32_t(uint8_t(b[at])) << 24 | uint32_t(uint8_t(b[at + 1])) << 16 |
                                            uint32_t(uint8_t(b[at + 2])) << 8 | uint8_t(b[at + 3])
                                      : 0u;
        };
        // The video profile behind the file and sound profiles: its word and the picture size.
        const size_t vprf = b.find("VPRF");
        ASSERT_NE(vprf, std::string::npos);
        EXPECT_EQ(be32(vprf + 16), r.profile);
        EXPECT_EQ(be32(vprf + 40), uint32_t(c.v.width) << 16 | c.v.height);
        const size_t avcc = b.find("avcC");
        ASSERT_NE(avcc, std::string::npos);
        EXPECT_EQ(uint8_t(b[avcc + 6]), r.compat);
        EXPECT_EQ(uint8_t(b[avcc + 7]), r.level);
        // The panorama box, the movie box's last, only when asked for, with its value last.
        const size_t mtdf = b.find("MTDF");
        EXPECT_EQ(mtdf != std::string::npos, c.pano != 0);
        if (c.pano && mtdf != std::string::npos) {
            EXPECT_EQ(be32(mtdf - 28), 95u);
            EXPECT_EQ(uint8_t(b[mtdf - 28 + 94]), c.pano);
            EXPECT_EQ(b.compare(mtdf + 16, 24, std::string("\0003\0006\0000\000-\000p\000a\000n\000o\000r\000a\000m\000a", 24)), 0);
        }
        std::filesystem::remove(file);
    }
}

TEST(msmp4mux, audio_that_ends_early_is_padded_with_silent_frames_to_the_video_end)
{
    const std::string file = temp_path("silent.mp4");
    rec_case c{"short audio", 100, 48000, 2}; // the last GOP ends mid-chunk
    c.audio_frames = 40; // under a second of the three
    c.silent_rom = true;
    rec_result res;
    run("msmp4_silent", [&] {
        res = record(c);
        ASSERT_TRUE(fstest::ok(fstest::mtools("mcopy -n", card_image(), "::TAVO0001.MP4 " + file)));
    });
    ASSERT_EQ(res.close, 0);
    const probe_t p = expect_plays(file, 100, 48000, 2);
    std::filesystem::remove(file);
    // The padding decodes to silence, one frame like the next; the tone's frames differ.
    EXPECT_GT(res.acfno, 100u);
    ASSERT_EQ(p.amd5.size(), res.acfno);
    const std::string quiet = p.amd5.back();
    EXPECT_EQ(std::count(p.amd5.begin() + 50, p.amd5.end(), quiet), std::ptrdiff_t(res.acfno - 50));
    EXPECT_EQ(std::count(p.amd5.begin(), p.amd5.begin() + 30, quiet), 0);
}

} // namespace

namespace {

// The files a card holds, by name (mdir -b of the root).
std::vector<std::string> card_names(const std::string& image)
{
    std::vector<std::string> names;
    for (const std::string& l : lines(fstest::mtools("mdir -b", image, "::"))) {
        if (l.rfind("::/", 0) == 0)
            names.push_back(l.substr(3));
    }
    return names;
}

struct rebuilt_t {
    int result = -99;
    std::string file;
    std::vector<std::pair<std::string, std::string>> left; // the card's files afterwards
    uint64_t writes = 0;                                    // block writes of the rebuild
};

// A fresh machine with the cut card's files: the images read back from the index file, then the
// rebuild.
rebuilt_t rebuild_on_fresh_machine(const std::vector<std::pair<std::string, std::string>>& files,
                                   const std::function<void(msmp4_ctx_t&)>& damage = {}, int64_t cut_writes = -1)
{
    rebuilt_t out;
    out.file = temp_path("rebuilt.mp4");
    options opt;
    opt.files = files;
    run("msmp4_rebuild", [&] {
        use_card_d();
        fmt_movie_t m{};
        ctx_index_t* idx = mw_index_alloc_context();
        ASSERT_GE(idx_temp_ops.open(idx, MOVIE.c_str(), -1), 0);
        uint8_t movie_image[FMT_MOVIE_IMAGE_SIZE];
        uint8_t ctx_image[MSMP4_CTX_IMAGE_SIZE];
        ASSERT_EQ(idx_temp_ops.read(idx, 0, sizeof movie_image, movie_image), int32_t(sizeof movie_image));
        ASSERT_EQ(idx_temp_ops.read(idx, MSMP4_CTX_IMAGE_AT, sizeof ctx_image, ctx_image), int32_t(sizeof ctx_image));
        if (fmt_movie_image_get(movie_image, m) != 0) {
            out.result = -2; // nothing the rebuild could start from: no key-frame period was synced
        } else {
            EXPECT_EQ(m.is_msmp4, 1u);
            if (damage) {
                msmp4_ctx_t c{};
                ASSERT_EQ(msmp4_ctx_image_get(ctx_image, c), 0);
                damage(c);
                msmp4_ctx_image_put(c, ctx_image);
            }
            m.idx_ops = &idx_temp_ops;
            m.idx = idx;
            m.p_source = {mwst::ops_of(mw_impl_ids().fio_stream_id), mw_stream_ctx_alloc()};
            auto* card = dynamic_cast<sim::sd_card*>(sim::sd_sockets()[0].card());
            const uint64_t before = card->blocks_written();
            if (cut_writes >= 0)
                card->cut_after_writes(cut_writes);
            out.result = fmt_msmp4mux_recover(ctx_image, &m);
            out.writes = card->blocks_written() - before;
            mw_stream_ctx_free(m.p_source.ctx);
        }
        mw_index_free_context(idx);
        std::filesystem::remove(out.file);
        ASSERT_TRUE(fstest::ok(fstest::mtools("mcopy -n", card_image(), "::TAVO0001.MP4 " + out.file)));
        if (cut_writes >= 0) {
            for (const std::string& name : card_names(card_image()))
                out.left.push_back({name, card_file(name)});
            return;
        }
        EXPECT_TRUE(fstest::ok(sh("fsck.fat -n " + card_image())));
        if (out.result == 0) {
            EXPECT_EQ(card_names(card_image()), std::vector<std::string>{"TAVO0001.MP4"}) << "the index file is gone";
        }
    }, opt);
    return out;
}

TEST(msmp4mux, a_recording_cut_by_a_power_loss_is_rebuilt_to_within_one_key_frame_period)
{
    // The card's supply goes after so many block writes from the open, during a 10 s recording.
    for (const int64_t writes : {300, 700}) {
        SCOPED_TRACE("cut after " + std::to_string(writes) + " writes");
        rec_case c{"cut", 300, 48000, 2};
        c.cut_writes = writes;
        rec_result res;
        std::vector<std::pair<std::string, std::string>> left;
        run("msmp4_cut", [&] { res = record(c); });
        for (const std::string& name : card_names(card_image()))
            left.push_back({name, card_file(name)});
        ASSERT_EQ(left.size(), 2u) << "the movie and its index file";
        ASSERT_GT(res.vcfno_at_cut, 2 * GOP);
        const std::string before = card_file("TAVO0001.MP4");

        // Damaged index files: fewer video sizes than one key-frame period, and no chunk offset
        // for a key frame after the first (no sync sample to end on): refused, the file untouched.
        if (writes == 700) {
            using damage_t = std::function<void(msmp4_ctx_t&)>;
            for (const damage_t& damage : {
                     damage_t([](msmp4_ctx_t& k) { k.c.off[MSMP4_VSIZE] = k.region[MSMP4_VSIZE] + 4 * (GOP - 1); }),
                     damage_t([](msmp4_ctx_t& k) { k.c.off[MSMP4_VCO] = k.region[MSMP4_VCO] + 4; }),
                 }) {
                const rebuilt_t r = rebuild_on_fresh_machine(left, damage);
                EXPECT_EQ(r.result, -1);
                EXPECT_EQ(read_file(r.file), before) << "a refused rebuild leaves the file as it was";
                std::filesystem::remove(r.file);
            }
        }

        const rebuilt_t r = rebuild_on_fresh_machine(left);
        ASSERT_EQ(r.result, 0);
        const std::string rebuilt = read_file(r.file);
        const probe_t p = expect_plays(r.file, ~0u, 48000, 2);
        std::filesystem::remove(r.file);
        const auto n = uint32_t(p.vmd5.size());
        // Lost: at most the key-frame period being written and a second more.
        EXPECT_GE(n + GOP + 30, res.vcfno_at_cut) << n;
        EXPECT_LT(n, res.vcfno_at_cut);
        EXPECT_EQ(n % GOP, 0u);

        // The rebuild cut short in its turn, before, during and after its cluster insertion: the
        // next rebuild gives the same file (no second insertion, no second cut).
        if (writes == 700) {
            ASSERT_GT(r.writes, 20u);
            int paths[3] = {}; // cut before the note, after it, after the insertion
            for (int64_t again = 2; again < int64_t(r.writes); again += 5) {
                SCOPED_TRACE("rebuild cut after " + std::to_string(again) + " writes");
                const rebuilt_t cut = rebuild_on_fresh_machine(left, {}, again);
                if (cut.left.size() == 1) { // only the index file's deletion was left to do
                    EXPECT_TRUE(cut.left[0].second == rebuilt);
                    continue;
                }
                ASSERT_EQ(cut.left.size(), 2u) << "the movie and its index file";
                const rebuilt_t r2 = rebuild_on_fresh_machine(cut.left);
                const std::vector<std::string> log = core_log_tail(400);
                const auto said = [&](const char* text) {
                    return std::any_of(log.begin(), log.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
                };
                ++paths[said("last try, clusters inserted") ? 2 : said("last try, clusters not inserted") ? 1 : 0];
                EXPECT_EQ(r2.result, 0);
                EXPECT_TRUE(read_file(r2.file) == rebuilt) << "a rebuild after a cut rebuild differs";
                std::filesystem::remove(r2.file);
                std::filesystem::remove(cut.file);
            }
            EXPECT_TRUE(paths[0] && paths[1] && paths[2]) << paths[0] << " " << paths[1] << " " << paths[2];
        }
    }
}

} // namespace
