// For the re-coder's own tests and fuzz target: a picture in memory as the re-coder takes it
// (FF D8, then everything from the first marker after the APP segments) with its segment table
// and description, found by a plain marker walk. Returns false for a picture the walk cannot
// follow (no SOS, a segment past the end, more segments of a kind than the table holds).
#pragma once

#include <cstdint>
#include <vector>

#include "src/mw/fmt/exif/jpeg_recode.h"

namespace jpeg_recode_testutil {

struct picture {
    std::vector<uint8_t> bytes;
    jpeg_pic_info_t info{};
    jpeg_seg_info_t segs{};
};

inline bool load(const uint8_t* d, std::size_t n, picture& p)
{
    p = {};
    if (n < 4 || d[0] != 0xff || d[1] != 0xd8)
        return false;
    std::size_t i = 2;
    // Drop the APP segments, as the demuxer does.
    while (i + 4 <= n && d[i] == 0xff && (d[i + 1] & 0xf0) == 0xe0)
        i += 2 + std::size_t(d[i + 2] << 8 | d[i + 3]);
    if (i >= n)
        return false;
    p.bytes = {0xff, 0xd8};
    p.bytes.insert(p.bytes.end(), d + i, d + n);
    const std::vector<uint8_t>& b = p.bytes;
    std::size_t at = 2;
    while (at + 4 <= b.size()) {
        if (b[at] != 0xff) {
            ++at;
            continue;
        }
        const uint8_t m = b[at + 1];
        if (m == 0xff || m == 0xd8 || m == 0x00) {
            ++at;
            continue;
        }
        const uint16_t len = uint16_t(b[at + 2] << 8 | b[at + 3]);
        const uint32_t pos = uint32_t(at + 4);
        if (len < 2 || pos - 2 + len > b.size())
            return false;
        jpeg_seg_info_t& s = p.segs;
        switch (m) {
        case 0xdb:
            if (s.dqt_count == 3)
                return false;
            s.dqt_pos[s.dqt_count] = pos;
            s.dqt_len[s.dqt_count++] = len;
            break;
        case 0xc4:
            if (s.dht_count == 4)
                return false;
            s.dht_pos[s.dht_count] = pos;
            s.dht_len[s.dht_count++] = len;
            break;
        case 0xdd:
            s.dri_pos = pos;
            s.dri_len = len;
            if (len >= 4)
                p.info.restart_interval = uint32_t(b[pos] << 8 | b[pos + 1]);
            break;
        case 0xc0:
            s.sof_pos = pos;
            s.sof_len = len;
            if (len < 11)
                return false;
            p.info.height = uint32_t(b[pos + 1] << 8 | b[pos + 2]);
            p.info.width = uint32_t(b[pos + 3] << 8 | b[pos + 4]);
            p.info.h_samp = b[pos + 7] >> 4;
            p.info.v_samp = b[pos + 7] & 0x0f;
            break;
        case 0xda:
            s.sos_pos = pos;
            s.sos_len = len;
            p.info.size = uint32_t(b.size());
            return s.sof_pos != 0;
        default:
            break;
        }
        at = pos - 2 + len;
    }
    return false;
}

} // namespace jpeg_recode_testutil
