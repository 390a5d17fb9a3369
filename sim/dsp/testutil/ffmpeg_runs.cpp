/*
 * Runs media tools through the shell and cuts their text down to picture checksums. One helper
 * builds an encoding command that the caller runs; others take the checksums ffmpeg computes, from
 * a file or from bytes in memory, and md5_of hashes a decoded picture for comparison with them.
 * Failures travel as text in the output, not as exceptions.
 */
#include "sim/dsp/testutil/ffmpeg_runs.h"
#include "tests/support/file_bytes.h"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>

#include <stdlib.h>
#include <unistd.h>

extern "C" {
#include <libavutil/md5.h>
#include <libavutil/mem.h>
}

namespace dsp_test {

std::string run_tool(const std::string& cmd)
{
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p)
        return "FAILED";
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    // A command that ran but exited with an error keeps its output, behind the prefix.
    if (pclose(p) != 0)
        out = "FAILED: " + out;
    return out;
}

std::vector<uint8_t> read_file(const std::string& path)
{
    return test_support::file_bytes<std::vector<uint8_t>>(path);
}

std::string x264_baseline_command(const std::string& source, int frames, const std::string& x264,
                                  const std::string& file)
{
    return "ffmpeg -v error -y -f lavfi -i " + source + " -frames:v " + std::to_string(frames) +
           " -pix_fmt yuv420p -c:v libx264 -coder 0 -profile:v baseline -x264-params threads=1:" + x264 +
           " -f h264 " + file + " 2>&1";
}

std::vector<std::string> frame_md5s(const std::string& file)
{
    std::vector<std::string> md5;
    std::istringstream lines(run_tool("ffmpeg -v error -i " + file + " -f framemd5 -"));
    // The checksum is the last field of a line: in "0, 0, 0, 1, 3110400, ab12" the step of 2 skips
    // the last comma and its space.
    for (std::string l; std::getline(lines, l);)
        if (!l.empty() && l[0] != '#')
            md5.push_back(l.substr(l.rfind(',') + 2));
    return md5;
}

std::string frame_md5_lines(const std::vector<uint8_t>& stream)
{
    char file[] = "/tmp/dsp_framemd5_XXXXXX";
    const int fd = mkstemp(file);
    if (fd < 0)
        return "FAILED: no scratch file\n";
    // mkstemp has already created the file, so only its name is needed from here. The temporary
    // stream below closes at the end of its statement, which puts all bytes in the file before
    // ffmpeg opens it.
    close(fd);
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(stream.data()), std::streamsize(stream.size()));
    const std::string s = run_tool("ffmpeg -v error -err_detect explode -f h264 -i " + std::string(file) +
                                   " -f framemd5 - 2>&1");
    std::remove(file);
    std::string lines;
    size_t at = 0;
    while (at < s.size()) {
        size_t e = s.find('\n', at);
        // A last line without a newline ends at the text's end; at then passes the size and the
        // loop stops.
        if (e == std::string::npos)
            e = s.size();
        if (s[at] != '#')
            lines += s.substr(at, e - at) + "\n";
        at = e + 1;
    }
    return lines;
}

std::string md5_of(const sim::dsp_picture& p)
{
    AVMD5* m = av_md5_alloc();
    av_md5_init(m);
    av_md5_update(m, p.y.data(), p.y.size());
    av_md5_update(m, p.u.data(), p.u.size());
    av_md5_update(m, p.v.data(), p.v.size());
    uint8_t d[16];
    av_md5_final(m, d);
    av_free(m);
    // 32 digits and the terminator; each snprintf's own terminator is overwritten by the next
    // pair.
    char hex[33];
    for (int i = 0; i < 16; ++i)
        std::snprintf(hex + 2 * i, 3, "%02x", d[i]);
    return hex;
}

} // namespace dsp_test
