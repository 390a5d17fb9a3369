#include "tests/support/clip_check.h"

#include "tests/support/card_partition.h"
#include "tests/support/shared_folder.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <sstream>

namespace camtest {
namespace {

namespace fs = std::filesystem;

// A file's bytes, at most max of them from its start, read in one go: clips run to hundreds of
// megabytes, and a byte at a time through a stream iterator costs a test seconds.
std::string file_head(const std::string& file, size_t max = SIZE_MAX)
{
    std::string bytes;
    std::ifstream f(file, std::ios::binary | std::ios::ate);
    if (!f)
        return bytes;
    const auto size = static_cast<size_t>(std::max<std::streamoff>(0, f.tellg()));
    bytes.resize(std::min(size, max));
    f.seekg(0);
    f.read(bytes.data(), std::streamsize(bytes.size()));
    bytes.resize(size_t(std::max<std::streamsize>(0, f.gcount())));
    return bytes;
}

double number(const std::string& s)
{
    char* end = nullptr;
    const double v = std::strtod(s.c_str(), &end);
    return end == s.c_str() ? 0 : v;
}

std::string trimmed(std::string s)
{
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r'))
        s.pop_back();
    return s;
}

// ffprobe's flat output: `streams.stream.0.codec_name="h264"` lines into a map without quotes.
std::map<std::string, std::string> flat(const std::string& out)
{
    std::map<std::string, std::string> m;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        const size_t eq = line.find('=');
        if (eq == std::string::npos)
            continue;
        std::string v = line.substr(eq + 1);
        if (v.size() >= 2 && v.front() == '"' && v.back() == '"')
            v = v.substr(1, v.size() - 2);
        m[line.substr(0, eq)] = v;
    }
    return m;
}

// mediainfo and ffprobe round differently; more than this is a different reading of the file.
constexpr double DURATION_AGREEMENT_S = 0.1;

// What read_clip asks mediainfo, one line a stream of each kind behind its letter: the general
// duration (ms), the picture streams' and the sound streams' formats. Written once a process.
const std::string& mediainfo_template()
{
    static const std::string path = [] {
        const char* dir = std::getenv("TEST_TMPDIR");
        const std::string p = std::string(dir && *dir ? dir : "/tmp") + "/clip_check_mediainfo_" +
                              std::to_string(::getpid()) + ".txt";
        std::ofstream(p) << "General;G%Duration%\\n\nVideo;V%Format%\\n\nAudio;A%Format%\\n\n";
        return p;
    }();
    return path;
}

} // namespace

command_result run(const std::string& cmd)
{
    command_result r;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p)
        return r;
    std::array<char, 4096> buf{};
    for (size_t n; (n = std::fread(buf.data(), 1, buf.size(), p)) > 0;)
        r.out.append(buf.data(), n);
    r.ok = ::pclose(p) == 0;
    return r;
}

double picture_ssim(const std::string& a, const std::string& a_filters, const std::string& b,
                    const std::string& b_filters)
{
    const command_result r = run("ffmpeg -nostats -i " + quoted(a) + " -i " + quoted(b) + " -lavfi " +
                                 quoted("[0:v]" + a_filters + "[a];[1:v]" + b_filters + "[b];[a][b]ssim") +
                                 " -frames:v 1 -f null - 2>&1");
    const size_t at = r.out.find("All:");
    return at == std::string::npos ? -1 : std::atof(r.out.c_str() + at + 4);
}

void pictures_at(const std::vector<picture_seek>& seeks, const std::string& filters)
{
    if (seeks.empty())
        return;
    std::string inputs, outputs;
    std::error_code ec;
    for (size_t i = 0; i < seeks.size(); ++i) {
        fs::remove(seeks[i].png, ec);
        char at[32];
        std::snprintf(at, sizeof at, "%.6f", seeks[i].at);
        // One decoding thread an input: a picture or two from the key frame before it, where frame
        // threads only add their start-up.
        inputs += std::string(" -threads 1 -ss ") + at + " -i " + quoted(seeks[i].clip);
        outputs += " -map " + std::to_string(i) + ":v:0 -frames:v 1 -vf " + quoted(filters) + " " + quoted(seeks[i].png);
    }
    run("ffmpeg -nostdin -v error -y" + inputs + outputs + " 2>&1");
}

std::vector<std::string> read_pages(const std::vector<std::string>& pngs, const std::string& list_file,
                                    const std::string& options)
{
    {
        std::ofstream l(list_file);
        for (const std::string& p : pngs)
            l << p << "\n";
    }
    // One thread: tesseract's OpenMP workers spin for seconds on a busy machine for a line of text.
    const std::string out = run("OMP_THREAD_LIMIT=1 tesseract " + quoted(list_file) + " - " + options + " 2>/dev/null").out;
    std::vector<std::string> pages(1);
    for (char c : out) {
        if (c == '\f')
            pages.emplace_back();
        else
            pages.back() += c;
    }
    // The last page's form feed leaves an empty page behind it.
    if (pages.size() == pngs.size() + 1 && pages.back().find_first_not_of(" \n") == std::string::npos)
        pages.pop_back();
    if (pages.size() != pngs.size())
        return {};
    for (std::string& t : pages)
        while (!t.empty() && (t.back() == '\n' || t.back() == ' '))
            t.pop_back();
    return pages;
}

std::string quoted(const std::string& s)
{
    std::string q = "'";
    for (char c : s)
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

namespace {

// The shared folder a command's result is kept in: named by an FNV-1a hash of the command, made
// anew when the test program or the tool it starts (found along PATH) is another build.
std::string kept_name(const std::string& cmd)
{
    uint64_t h = 0xcbf29ce484222325ull;
    for (unsigned char c : cmd)
        h = (h ^ c) * 0x100000001b3ull;
    char name[32];
    std::snprintf(name, sizeof name, "made_%016llx", static_cast<unsigned long long>(h));
    return name;
}

std::string tool_of(const std::string& cmd)
{
    const std::string tool = cmd.substr(0, cmd.find(' '));
    const char* path_var = std::getenv("PATH");
    std::istringstream dirs(tool.find('/') == std::string::npos && path_var ? path_var : "");
    std::error_code ec;
    for (std::string dir; std::getline(dirs, dir, ':');)
        if (fs::is_regular_file(fs::path(dir) / tool, ec))
            return (fs::path(dir) / tool).string();
    return tool;
}

} // namespace

made_file made_once(const std::string& cmd, const std::string& ext)
{
    made_file m;
    const auto folder = test_support::shared_folder(kept_name(cmd + "\n" + ext), tool_of(cmd), [&](const fs::path& dir) {
        std::string c = cmd;
        for (size_t at; (at = c.find("$OUT")) != std::string::npos;)
            c.replace(at, 4, quoted((dir / ("made" + ext)).string()));
        const command_result r = run(c + " 2>&1");
        m.out = r.out + (r.ok ? "" : "\nEXIT");
        // A word from the tool is a fault of the fixture: it is reported, not kept.
        return m.out.empty() && !fs::exists(dir / ("made" + ext)) ? std::string("\nEXIT") : m.out;
    });
    if (folder.error.empty())
        m.path = (folder.path / ("made" + ext)).string();
    else if (m.out.empty())
        m.out = folder.error;
    return m;
}

command_result output_once(const std::string& cmd)
{
    command_result r;
    const auto folder = test_support::shared_folder(kept_name(cmd), tool_of(cmd), [&](const fs::path& dir) {
        r = run(cmd);
        std::ofstream f(dir / "out", std::ios::binary);
        f.write(r.out.data(), std::streamsize(r.out.size()));
        f.close();
        return r.ok ? (f ? std::string() : "cannot keep " + (dir / "out").string()) : std::string("\nEXIT");
    });
    if (!folder.error.empty())
        return r;
    return {true, file_head((folder.path / "out").string())};
}

namespace {

uint32_t riff_le32(const std::string& b, size_t at)
{
    return uint32_t(uint8_t(b[at])) | uint32_t(uint8_t(b[at + 1])) << 8 | uint32_t(uint8_t(b[at + 2])) << 16 |
           uint32_t(uint8_t(b[at + 3])) << 24;
}

// The chunks of [from, to) back to back (each at an even offset, its pad byte skipped), lists
// walked inside: false at the first one that runs past its parent.
bool riff_chunks(const std::string& b, size_t from, size_t to, std::string& tree, int depth)
{
    for (size_t at = from; at < to;) {
        if (at % 2 || at + 8 > to)
            return false;
        const std::string id = b.substr(at, 4);
        const uint32_t size = riff_le32(b, at + 4);
        if (at + 8 + size > to)
            return false;
        if (depth == 0)
            tree += "Chunk " + id + " @ " + std::to_string(at) + " of size: " + std::to_string(size + 8) + "\n";
        if ((id == "RIFF" || id == "LIST") && (size < 4 || !riff_chunks(b, at + 12, at + 8 + size, tree, depth + 1)))
            return false;
        at += 8 + size + (size & 1);
    }
    return true;
}

} // namespace

atom_walk walk_atoms(const std::string& file)
{
    atom_walk w;
    std::string bytes = file_head(file);
    // An AVI has chunks, not boxes: the same walk, over its RIFFs.
    if (bytes.compare(0, 4, "RIFF") == 0) {
        w.ok = riff_chunks(bytes, 0, bytes.size(), w.tree, 0);
        return w;
    }
    std::string path = file;
    if (bytes.size() >= 12 && bytes.compare(4, 8, "ftypqt  ") == 0) {
        for (size_t at = 8; at + 4 <= std::min<size_t>(bytes.size(), uint8_t(bytes[3])); at += 4)
            if (bytes.compare(at, 4, "qt  ") == 0)
                bytes.replace(at, 4, "isom");
        path = file + ".isom";
        std::ofstream(path, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
    }
    const command_result r = run("AtomicParsley " + camtest::quoted(path) + " -T 2>&1");
    w.tree = r.out;
    if (path != file)
        fs::remove(path);
    // "Atom name @ offset of size: n, ends @ end" at the start of a line: a top-level box.
    uint64_t next = 0;
    bool any = false;
    std::istringstream in(w.tree);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("\xef\xbb\xbf", 0) == 0)
            line.erase(0, 3); // the tool's byte-order mark
        unsigned long long at = 0, size = 0, end = 0;
        if (line.rfind("Atom ", 0) != 0 ||
            std::sscanf(line.c_str(), "Atom %*s @ %llu of size: %llu, ends @ %llu", &at, &size, &end) != 3)
            continue;
        if (at != next || end != at + size)
            return w;
        next = end;
        any = true;
    }
    w.ok = any && r.ok && next == bytes.size();
    return w;
}

std::vector<std::string> list_clips(const std::string& card_image, const std::string& out_dir)
{
    std::vector<std::string> clips;
    fs::create_directories(out_dir);
    if (!run("MTOOLS_SKIP_CHECK=1 mcopy -s -n -i " + quoted(test_support::card_mtools_image(card_image)) + " ::DCIM " + quoted(out_dir) + " 2>&1").ok)
        return clips;
    for (const auto& e : fs::recursive_directory_iterator(out_dir)) {
        std::string ext = e.path().extension().string();
        std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return char(std::toupper(c)); });
        if (e.is_regular_file() && (ext == ".MP4" || ext == ".AVI" || ext == ".TS"))
            clips.push_back(e.path().string());
    }
    std::sort(clips.begin(), clips.end());
    return clips;
}

namespace {

// A clip's report made once for each state of its file: the cases judge one clip from several
// sides, each asking for the whole report.
struct clip_key {
    std::string path;
    uintmax_t size = 0;
    int64_t changed = 0;
    auto operator<=>(const clip_key&) const = default;
};

bool key_of(const std::string& file, clip_key& k)
{
    std::error_code ec;
    k.path = fs::absolute(file, ec).string();
    k.size = fs::file_size(file, ec);
    if (ec)
        return false;
    k.changed = int64_t(fs::last_write_time(file, ec).time_since_epoch().count());
    return !ec;
}

clip_report read_clip(const std::string& file, const pictures_out* also);

// The reports made, one for each state of a clip's file.
struct kept_reports {
    std::mutex lock;
    std::map<clip_key, clip_report> made;
};
kept_reports& kept()
{
    static kept_reports k;
    return k;
}

// A report read now, kept under k (the file as it was before the reading) unless the file was
// written while it was read: that is another file.
clip_report read_and_keep(const std::string& file, const clip_key& k, const pictures_out* also)
{
    clip_report r = read_clip(file, also);
    clip_key after;
    if (key_of(file, after) && after == k) {
        const std::lock_guard<std::mutex> hold(kept().lock);
        kept().made.insert_or_assign(k, r);
    }
    return r;
}

} // namespace

clip_report check_clip(const std::string& file)
{
    clip_key k;
    if (!key_of(file, k))
        return read_clip(file, nullptr);
    {
        const std::lock_guard<std::mutex> hold(kept().lock);
        if (const auto it = kept().made.find(k); it != kept().made.end())
            return it->second;
    }
    return read_and_keep(file, k, nullptr);
}

clip_report check_clip(const std::string& file, const pictures_out& also)
{
    clip_key k;
    return key_of(file, k) ? read_and_keep(file, k, &also) : read_clip(file, &also);
}

namespace {

clip_report read_clip(const std::string& file, const pictures_out* also)
{
    clip_report r;
    r.file = file;
    const std::string f = quoted(file);

    const command_result probe = run("ffprobe -v error -show_entries "
                                     "stream=codec_type,codec_tag_string,codec_name,duration:format=duration "
                                     "-of flat " + f + " 2>&1");
    const std::map<std::string, std::string> p = flat(probe.out);
    if (!probe.ok)
        r.problems.push_back("ffprobe failed: " + probe.out);
    std::string video_codec, audio_codec;
    bool gps_track = false;
    for (int i = 0;; ++i) {
        const std::string at = "streams.stream." + std::to_string(i) + ".";
        const auto type = p.find(at + "codec_type");
        if (type == p.end())
            break;
        const std::string tag = p.count(at + "codec_tag_string") ? p.at(at + "codec_tag_string") : "";
        const std::string codec = p.count(at + "codec_name") ? p.at(at + "codec_name") : "";
        const double duration = p.count(at + "duration") ? number(p.at(at + "duration")) : 0;
        r.streams += type->second + "," + tag + "," + codec + "\n";
        if (type->second == "video" && video_codec.empty())
            video_codec = codec, r.video_duration = duration;
        else if (type->second == "audio" && audio_codec.empty())
            audio_codec = codec, r.audio_duration = duration;
        else if (type->second == "data" && tag == "gps ")
            gps_track = true;
    }
    if (p.count("format.duration"))
        r.duration = number(p.at("format.duration"));
    // An AVI's data streams carry no codec description (no strf): ffprobe names them "unknown".
    // The "gps " track is the stream header of type "dats" with that handler.
    // The stream headers stand before the first "movi" list, within the header's first megabyte.
    const std::string bytes = file_head(file, 1u << 20);
    const bool riff = bytes.compare(0, 4, "RIFF") == 0;
    // A transport stream: 188-byte packets; its "gps " tracks are named in the program map's
    // descriptors, near its start.
    const bool ts = bytes.size() >= 188 * 2 && bytes[0] == 0x47 && bytes[188] == 0x47;
    if (ts)
        gps_track = gps_track || bytes.find("gps ") != std::string::npos;
    if (riff) {
        const size_t movi = bytes.find("movi");
        const std::string head = bytes.substr(0, movi == std::string::npos ? bytes.size() : movi);
        for (size_t at = head.find("strh"); at != std::string::npos && !gps_track; at = head.find("strh", at + 4))
            gps_track = head.compare(at + 8, 8, "datsgps ") == 0;
    }
    // Any complaint at -v error is a fault of the file, even when ffprobe gets through it.
    // (A transport stream's program lists its streams first.)
    if (probe.ok && probe.out.find("streams.stream.") != 0 && probe.out.find("programs.program.") != 0)
        r.problems.push_back("ffprobe complained: " + probe.out);
    if (video_codec != "h264")
        r.problems.push_back("picture is not H.264: " + r.streams);
    if (audio_codec != "aac")
        r.problems.push_back("sound is not AAC: " + r.streams);
    if (!gps_track)
        r.problems.push_back("no \"gps \" data track: " + r.streams);
    if (r.duration <= 0)
        r.problems.push_back("no duration");

    // The pictures asked for besides are a second output of the same decoding, in their own times.
    const std::string pictures = also ? " -map 0:v:0 -vf " + quoted(also->filters) + " -vsync passthrough " +
                                            quoted(also->pattern)
                                      : std::string();
    const command_result decode = run("ffmpeg -nostdin -v error -xerror -i " + f + " -f null -" + pictures + " 2>&1");
    r.decode_errors = decode.out;
    if (!decode.ok || !decode.out.empty())
        r.problems.push_back("ffmpeg does not decode it cleanly: " + decode.out);

    // mediainfo's general duration and each picture and sound stream's format, in one run.
    std::string mi_duration;
    std::istringstream mi(run("mediainfo --Inform=" + quoted("file://" + mediainfo_template()) + " " + f).out);
    for (std::string line; std::getline(mi, line);) {
        if (line.empty())
            continue;
        const std::string value = trimmed(line.substr(1));
        if (line[0] == 'G')
            mi_duration += value;
        else if (line[0] == 'V')
            r.mi_video += value;
        else if (line[0] == 'A')
            r.mi_audio += value;
    }
    r.mi_duration = number(mi_duration) / 1000;
    if (r.mi_video != "AVC" || r.mi_audio != "AAC")
        r.problems.push_back("mediainfo reads formats " + r.mi_video + " / " + r.mi_audio);
    const atom_walk atoms = ts ? atom_walk{"", true} : walk_atoms(file);
    r.atoms = atoms.tree;
    if (!atoms.ok)
        r.problems.push_back("AtomicParsley does not walk its boxes to its end: " + atoms.tree.substr(0, 2000));
    // ffprobe's AVI duration is its longest stream's, a data track's included (a GPS sample covers
    // its interval past the last picture); mediainfo's is the pictures' and the sound's.
    // A transport stream's duration in mediainfo is its arrival clock's span, which leads the
    // pictures by the multiplexer's send-ahead: not compared.
    const double played = riff ? std::max(r.video_duration, r.audio_duration) : r.duration;
    if (!ts && std::fabs(r.mi_duration - played) > DURATION_AGREEMENT_S)
        r.problems.push_back("mediainfo's duration " + std::to_string(r.mi_duration) + " s is not ffprobe's " +
                             std::to_string(r.duration) + " s");
    return r;
}

} // namespace

std::string check_card(const std::string& card_image)
{
    // fsck.fat takes no offset: it checks a copy of the card's partition.
    const std::string part = card_image + ".partition";
    if (!test_support::card_partition_copy(card_image, part))
        return "cannot read the card's partition";
    const command_result r = run("fsck.fat -n " + quoted(part) + " 2>&1");
    fs::remove(part);
    return r.ok ? std::string() : (r.out.empty() ? "fsck.fat failed" : r.out);
}

} // namespace camtest

namespace camtest {
namespace {

// An unsigned Exp-Golomb number of a NAL unit's payload (emulation bytes taken as they are: the
// slice header's first two fields lie before any).
struct golomb {
    const std::string& s;
    size_t bit;
    unsigned one()
    {
        const size_t byte = bit / 8;
        const unsigned v = byte < s.size() ? (static_cast<unsigned char>(s[byte]) >> (7 - bit % 8)) & 1u : 1u;
        ++bit;
        return v;
    }
    unsigned ue()
    {
        int zeros = 0;
        while (zeros < 31 && one() == 0)
            ++zeros;
        unsigned v = 0;
        for (int i = 0; i < zeros; ++i)
            v = v << 1 | one();
        return (1u << zeros) - 1 + v;
    }
};

} // namespace

sync_report check_sync(const std::string& file)
{
    sync_report r;
    const std::string f = quoted(file);
    // The trace lists every stream's index entries; the picture stream's number is the one
    // section the same run prints on its standard output ("index=N" after "[STREAM]").
    const command_result idx = run("ffprobe -v trace -select_streams v -show_entries stream=index " + f + " 2>&1");
    struct entry {
        int stream, sample, key;
    };
    std::vector<entry> entries;
    int video = -1;
    bool in_stream = false;
    std::istringstream in(idx.out);
    for (std::string line; std::getline(in, line);) {
        if (line == "[STREAM]") {
            in_stream = true;
            continue;
        }
        if (in_stream && video < 0 && line.rfind("index=", 0) == 0) {
            video = std::atoi(line.c_str() + 6);
            continue;
        }
        // "AVIndex stream 0, sample 24, offset ..., keyframe 1"
        const size_t at = line.find("AVIndex stream ");
        if (at == std::string::npos)
            continue;
        int stream = -1, sample = -1;
        const size_t k = line.find("keyframe ");
        if (std::sscanf(line.c_str() + at, "AVIndex stream %d, sample %d,", &stream, &sample) != 2 || k == std::string::npos)
            continue;
        entries.push_back({stream, sample, std::atoi(line.c_str() + k + 9)});
    }
    if (entries.empty())
        video = -1;
    else if (video < 0) // the section not found among the trace's lines: asked on its own
        video = std::atoi(run("ffprobe -v error -select_streams v -show_entries stream=index -of csv=p=0 " + f).out.c_str());
    for (const entry& e : entries) {
        if (e.stream != video)
            continue;
        r.samples = std::max(r.samples, e.sample + 1);
        if (e.key == 1)
            r.sync_samples.push_back(e.sample);
    }
    if (video < 0) {
        r.error = "ffprobe found no video samples";
        return r;
    }
    const command_result es = run("ffmpeg -nostdin -v error -i " + f + " -map 0:v:0 -c copy -bsf:v h264_mp4toannexb -f h264 -");
    if (!es.ok) {
        r.error = "ffmpeg could not copy the video out";
        return r;
    }
    const std::string& s = es.out;
    int au = -1;
    bool idr = false, intra = false;
    const auto end_au = [&] {
        if (au < 0)
            return;
        if (idr)
            r.idr_pictures.push_back(au);
        else if (intra)
            r.other_i_pictures.push_back(au);
    };
    for (size_t i = 0; i + 3 < s.size(); ++i) {
        if (s[i] != 0 || s[i + 1] != 0 || s[i + 2] != 1)
            continue;
        const size_t at = i + 3;
        const unsigned type = static_cast<unsigned char>(s[at]) & 0x1f;
        if (type == 9) { // access unit delimiter: the next sample
            end_au();
            ++au;
            idr = intra = false;
        } else if (type == 5) {
            idr = true;
        } else if (type == 1) {
            golomb g{s, (at + 1) * 8};
            g.ue(); // first_mb_in_slice
            intra = intra || g.ue() % 5 == 2;
        }
        i = at;
    }
    end_au();
    if (au + 1 != r.samples)
        r.error = "the track holds " + std::to_string(r.samples) + " samples but " + std::to_string(au + 1) +
                  " access units";
    return r;
}

} // namespace camtest
