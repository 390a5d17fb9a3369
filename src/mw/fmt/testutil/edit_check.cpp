// What the editor tests share: a card image copied, an edit run in a fresh camera on it, and the
// card and its movies judged with the PC's tools (mtools, ffmpeg, ffprobe, fsck.fat).
#include "src/mw/fmt/testutil/edit_check.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <sstream>

#include "sim/board/sd_card.h"
#include "sim/soc/sd_slot.h"
#include "src/comsvc/printk.h"
#include "src/fio/fs_test_util.h"
#include "src/mw/fmt/testutil/fmt_fixture.h"
#include "src/mw/mw_api_ids.h"
#include "tests/support/core_log_lines.h"

namespace edit_check {

namespace fx = fmt_fixture;

namespace {

// The input options for a movie: the ISO demuxer's edit lists are ignored (the pictures, not the
// presentation, are compared); an AVI has none.
std::string input(const std::string& host)
{
    const bool avi = host.size() > 4 && (host.ends_with(".AVI") || host.ends_with(".avi"));
    return (avi ? std::string(" -i ") : std::string(" -ignore_editlist 1 -i ")) + host;
}

} // namespace

std::vector<std::string> md5s(const std::string& host)
{
    std::vector<std::string> out;
    std::istringstream in(fx::sh("ffmpeg -v error" + input(host) + " -map 0:v -f framemd5 -"));
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#')
            continue;
        out.push_back(line.substr(line.rfind(',') + 1));
    }
    return out;
}

std::string host_copy(const std::string& image, const std::string& name)
{
    std::string flat = name;
    std::replace(flat.begin(), flat.end(), '/', '_');
    const std::string out = image + "." + flat;
    std::filesystem::remove(out);
    fstest::mtools("mcopy -n", image, "::" + name + " " + out);
    return std::filesystem::exists(out) ? out : "";
}

std::string copy_image(const std::string& image, const std::string& tag)
{
    const std::string p = fx::temp_path(tag + ".img");
    std::filesystem::copy_file(image, p, std::filesystem::copy_options::overwrite_existing);
    return p;
}

std::vector<std::string> card_names(const std::string& image)
{
    std::vector<std::string> out;
    std::istringstream in(fstest::mtools("mdir -b", image, "::"));
    for (std::string line; std::getline(in, line);) {
        const auto slash = line.rfind('/');
        const std::string n = line.substr(slash == std::string::npos ? 0 : slash + 1);
        if (!n.empty() && n.find('.') != std::string::npos)
            out.push_back(n);
    }
    std::sort(out.begin(), out.end());
    return out;
}

std::vector<uint32_t> chain(const std::string& image, const std::string& name)
{
    std::vector<uint32_t> out;
    const std::string s = fstest::mtools("mshowfat", image, "::" + name);
    for (size_t p = s.find('<'); p != std::string::npos; p = s.find('<', p + 1)) {
        uint32_t a = 0, b = 0;
        if (std::sscanf(s.c_str() + p, "<%u-%u>", &a, &b) == 2) {
            for (uint32_t c = a; c <= b; ++c)
                out.push_back(c);
        }
    }
    return out;
}

uint32_t cluster_bytes(const std::string& image)
{
    const std::string s = fstest::mtools("minfo", image, "");
    const auto p = s.find("sectors per cluster:");
    return p == std::string::npos ? 2048 : uint32_t(std::atoi(s.c_str() + p + 20)) * 512;
}

size_t not_in(const std::set<uint32_t>& clusters, const std::set<uint32_t>& from)
{
    size_t n = 0;
    for (uint32_t c : clusters)
        n += from.count(c) ? 0 : 1;
    return n;
}

std::string fsck(const std::string& image) { return fx::sh("fsck.fat -n " + image + " 2>&1"); }
bool fsck_clean(const std::string& report)
{
    return report.find("EXIT") == std::string::npos && report.find("differences between boot sector") == std::string::npos;
}

edit_run run_call(const std::string& image, const std::string& tag, const std::function<int()>& call,
                  int64_t cut_writes, const std::function<void()>& before)
{
    edit_run out;
    out.image = copy_image(image, tag);
    fx::options o;
    o.image = out.image;
    fx::run(tag, [&] {
        ASSERT_TRUE(fx::start_camera());
        if (before)
            before();
        auto* card = dynamic_cast<sim::sd_card*>(sim::sd_sockets()[0].card());
        if (cut_writes >= 0)
            card->cut_after_writes(cut_writes);
        printk("edit check: edit");
        const uint64_t w0 = card->blocks_written();
        out.result = call();
        out.writes = card->blocks_written() - w0;
        for (const std::string& l : core_log_after("edit check: edit"))
            out.log += l + "\n";
    }, o);
    return out;
}

void discard(const edit_run& r)
{
    if (r.image.empty())
        return;
    const std::filesystem::path img(r.image);
    const std::string stem = img.filename().string();
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(img.parent_path(), ec)) {
        const std::string n = e.path().filename().string();
        if (n == stem || n.rfind(stem + ".", 0) == 0)
            std::filesystem::remove(e.path(), ec);
    }
}

edtmgr_ctx_t edit_list(const std::vector<std::string>& names, uint32_t a, uint32_t b)
{
    edtmgr_ctx_t e{};
    e.n_entries = int32_t(names.size());
    for (size_t i = 0; i < names.size() && i < EDTMGR_MAX_ENTRIES; ++i) {
        const std::u16string p = fx::card_path(names[i]);
        std::copy(p.begin(), p.end(), e.names[i]);
    }
    e.stream_id = mw_impl_ids().fio_stream_id;
    e.idx_stream_id = e.stream_id;
    e.mark_a = a;
    e.mark_b = b;
    return e;
}


probed probe(const std::string& host)
{
    probed out;
    const std::string err = host + ".err";
    std::istringstream in(fx::sh("ffmpeg -v error -xerror" + input(host) +
                                 " -map 0:v -f framemd5 - -map 0:a -f null - 2> " + err));
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line[0] != '#')
            out.md5.push_back(line.substr(line.rfind(',') + 1));
    }
    std::istringstream d(fx::sh("ffprobe -v error -show_entries stream=codec_type,duration -of csv=p=0 " + host +
                                " 2>> " + err));
    for (std::string line; std::getline(d, line);) {
        if (line.rfind("video,", 0) == 0)
            out.v = std::atof(line.c_str() + 6);
        else if (line.rfind("audio,", 0) == 0)
            out.a = std::atof(line.c_str() + 6);
    }
    out.errors = fx::read_file(err);
    return out;
}

std::string unexpected_fsck_lines(const std::string& report)
{
    static const std::regex ok("^(fsck\\.fat .*|.*: \\d+ files, \\d+/\\d+ clusters|Checking .*|Reclaimed .*"
                               "|Leaving filesystem unchanged\\.|.*unused cluster.*|\\s*$|Free cluster summary.*"
                               "|\\s*\\(should be.*\\)|.*Auto-setting.*|\\s+Auto-correcting\\.|EXIT|/\\w+\\.(MP4|MOV|AVI)"
                               "|FATs differ but appear to be intact\\.|\\s+Using first FAT\\."
                               "|\\s+File size is \\d+ bytes, cluster chain length is >? ?\\d+ bytes\\."
                               "|\\s+Truncating file to \\d+ bytes\\.)");
    std::istringstream in(report);
    std::string line, bad;
    while (std::getline(in, line))
        if (!std::regex_match(line, ok))
            bad += line + "\n";
    return bad;
}

} // namespace edit_check
