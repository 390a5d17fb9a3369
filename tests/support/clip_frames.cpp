/*
 * Asks ffprobe for each video packet's time, size, position and key flag, then reads those bytes
 * from the file itself to look for IDR slices. The first failure ends the reading with error set,
 * and samples gathered before it stay in the result, so look at error first. The period is then
 * worked out from the gathered samples alone.
 */
#include "tests/support/clip_frames.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "tests/support/clip_check.h"

namespace camtest {

clip_pictures read_pictures(const std::string& file)
{
    clip_pictures out;
    // Decoding order, with each sample's place in the file (from `stco`/`stsz`).
    const command_result probe = run("ffprobe -v error -select_streams v:0 -show_entries packet=pts_time,pos,size,flags "
                                     "-of csv=p=0 " + quoted(file) + " 2>&1");
    if (!probe.ok) {
        out.error = "ffprobe: " + probe.out;
        return out;
    }
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        out.error = "cannot read " + file;
        return out;
    }
    std::istringstream lines(probe.out);
    std::vector<uint8_t> data;
    for (std::string line; std::getline(lines, line);) {
        // pts_time,size,pos,flags in the order ffprobe lists the fields of a packet.
        std::vector<std::string> f;
        std::istringstream cells(line);
        for (std::string c; std::getline(cells, c, ',');)
            f.push_back(c);
        if (f.size() < 4) {
            out.error = "ffprobe line \"" + line + "\"";
            return out;
        }
        video_sample s;
        s.pts = std::atof(f[0].c_str());
        const long long size = std::atoll(f[1].c_str()), pos = std::atoll(f[2].c_str());
        s.sync = f[3].find('K') != std::string::npos;
        // atoll gives 0 for text that is no number, so such a size stops here. The 64 MiB cap
        // keeps a broken size from driving the resize below.
        if (size <= 0 || pos < 0 || size > (64 << 20)) {
            out.error = "sample at " + f[0] + " s: size " + f[1] + " at " + f[2];
            return out;
        }
        data.resize(size_t(size));
        in.seekg(pos);
        if (!in.read(reinterpret_cast<char*>(data.data()), std::streamsize(size))) {
            out.error = "sample at " + f[0] + " s lies past the file's end";
            return out;
        }
        // The sample's NAL units, each after its 4-byte length, must fill it exactly.
        size_t at = 0;
        // A 10-byte sample starting 00 00 00 06 moves at to 4, then by 6 to 10, its end. A length
        // beyond the bytes left stops the walk short.
        while (at + 4 <= data.size()) {
            const size_t n = size_t(data[at]) << 24 | size_t(data[at + 1]) << 16 | size_t(data[at + 2]) << 8 | data[at + 3];
            at += 4;
            if (n == 0 || n > data.size() - at)
                break;
            // The low five bits of a NAL unit's first byte are its type: 0x65 gives 5, an IDR
            // slice.
            if ((data[at] & 0x1f) == 5)
                s.idr = true;
            at += n;
        }
        if (at != data.size()) {
            out.error = "sample at " + f[0] + " s is not a run of NAL units with 4-byte lengths";
            return out;
        }
        out.samples.push_back(s);
    }
    if (out.samples.empty())
        out.error = "no video samples";
    return out;
}

double longest_idr_period(const clip_pictures& p)
{
    double longest = 0, last = -1;
    std::vector<double> idr;
    for (const video_sample& s : p.samples)
        if (s.idr)
            idr.push_back(s.pts);
    // Samples come in decoding order, so times are sorted before neighbours are subtracted. IDR
    // pictures at 0, 1 and 3 s give 2; the stretch after the last one is not counted.
    std::sort(idr.begin(), idr.end());
    for (double t : idr) {
        if (last >= 0)
            longest = std::max(longest, t - last);
        last = t;
    }
    return longest;
}

} // namespace camtest
