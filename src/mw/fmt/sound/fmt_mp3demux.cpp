// MPEG audio files: an optional ID3v2 tag, then up to 20 frame headers give the version, rate,
// channels and bit rate.
#include <cstring>

#include "src/comsvc/printk.h"
#include "src/mw/fmt/sound/fmt_auddemux.h"

namespace {

// Compared with the first 16 bytes of the file, to turn away an ASF file before the frame search
// can hit a chance sync in it.
constexpr uint8_t ASF_GUID[16] = {0x30, 0x26, 0xb2, 0x75, 0x8e, 0x66, 0xcf, 0x11,
                                  0xa6, 0xd9, 0x00, 0xaa, 0x00, 0x62, 0xce, 0x6c};
// Counted afresh in each find_frame call, unlike FMT_SCAN_BUDGET, which runs from search_start and
// ends to matter once the first frame is found.
constexpr int64_t FRAME_SEARCH = 5120;
constexpr int FRAMES_READ = 20;
// In kbit/s, used when the first frame's index is 0 or 15 and no earlier frame can lend its rate.
constexpr uint32_t FIRST_BITRATE = 48;
constexpr uint32_t NO_DURATION = 0xffffffffu;

// kbit/s by bitrate_index.
constexpr uint32_t BR_V1_L1[16] = {0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448, 0};
constexpr uint32_t BR_V1_L2[16] = {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384, 0};
constexpr uint32_t BR_V1_L3[16] = {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0};
// Serves MPEG-2 and MPEG-2.5 alike.
constexpr uint32_t BR_V2_L3[16] = {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0};

enum : uint32_t { MPEG_25 = 0, MPEG_RESERVED = 1, MPEG_2 = 2, MPEG_1 = 3 };
// The codes run against the layer numbers: 1 is Layer III and 3 is Layer I.
enum : uint32_t { LAYER_RESERVED = 0, LAYER_3 = 1, LAYER_2 = 2, LAYER_1 = 3 };

// The caller handles index 0 and 15 itself, so a table's zero is not returned. MPEG-1 Layer III
// with index 9 gives 128.
uint32_t bitrate_of(uint32_t version, uint32_t layer, uint32_t index)
{
    switch (layer) {
    case LAYER_3: return version == MPEG_1 ? BR_V1_L3[index] : BR_V2_L3[index];
    case LAYER_2: return BR_V1_L2[index];
    default: return BR_V1_L1[index];
    }
}

// The index must be 0 to 2, as the arrays have three entries; the caller handles 3 itself.
uint32_t srate_of(uint32_t version, uint32_t index)
{
    constexpr uint32_t V1[3] = {44100, 48000, 32000}, V2[3] = {22050, 24000, 16000}, V25[3] = {11025, 12000, 8000};
    return version == MPEG_1 ? V1[index] : version == MPEG_25 ? V25[index] : V2[index];
}

// Finds the next frame word from the scan position: the first one any 11-bit sync, later ones the
// reference. The frame's position, or a scan result (< 0: refused or failed, END: none left).
int64_t find_frame(fmt_scan_t& sc, bool first, uint32_t ref, uint32_t* word)
{
    // The distance limit is counted from here, so each wanted frame has its own 5120 bytes to turn
    // up in.
    const int64_t start = fmt_scan_pos(sc);
    for (;;) {
        const int64_t pos = fmt_scan_pos(sc);
        if (pos - start > FRAME_SEARCH) {
            printk("mp3demux: Cannot find syncword after searching 0x%x bytes, invalid", unsigned(pos - start));
            return FMT_SCAN_REFUSED;
        }
        // An END becomes -3 on the way out, because its own value, 1, would pass for a frame at
        // file position 1.
        const int c = fmt_chk_data_in_mem(sc, 4);
        if (c != FMT_SCAN_OK)
            return c == FMT_SCAN_END ? -3 : c;
        const uint32_t w = memstream_get_be16(&sc.m);
        // A tag is looked for only while the first frame is wanted; once that is found, "ID" is
        // just data.
        if (first && w == 0x4944) { // "ID"
            const uint32_t next = memstream_get_byte(&sc.m);
            // The four bytes checked above cover these three. The header is ten bytes long, so
            // seven more are asked for.
            if (next == '3') {
                // ID3v2: version, revision, flags, then a syncsafe size of what follows the header.
                if (fmt_chk_data_in_mem(sc, 7) != FMT_SCAN_OK)
                    return -3;
                memstream_get_be16(&sc.m);
                memstream_get_byte(&sc.m);
                uint32_t size = 0;
                // Each byte carries seven bits: 00 00 02 01 makes 2 x 128 + 1 = 257.
                for (int i = 0; i < 4; ++i)
                    size = (size << 7) | (memstream_get_byte(&sc.m) & 0x7f);
                fmt_scan_goto(sc, fmt_scan_pos(sc) + size);
                // The tag must not count against the search budget; a padded tag of 100 KB would
                // otherwise exhaust it at the next reload.
                sc.search_start = fmt_scan_pos(sc);
                // Starts the search over, so the 5120 bytes are counted from behind the tag and a
                // second tag is skipped in the same way.
                return find_frame(sc, first, ref, word);
            }
            fmt_scan_goto(sc, pos + 1);
            continue;
        }
        // 0xffe0 keeps the 11 sync bits, 0xffe6 the sync and the layer: 0xfffb and 0xfffa both
        // give 0xffe2. The version is left out of the match, so that a frame of another version is
        // found and refuses the file.
        const bool is_frame = first ? (w & 0xffe0) == 0xffe0 : (w & 0xffe6) == ref;
        if (is_frame) {
            *word = w;
            return pos;
        }
        fmt_scan_goto(sc, pos + 1);
    }
}

} // namespace

int fmt_mp3demux_parse(fmt_sound_t* s)
{
    fmt_scan_t sc;
    if (!fmt_scan_begin(sc, s, "mp3demux"))
        return -1;
    int r = -1;
    // Nothing has been consumed yet, so sc.buf[0] is the first byte of the file. A file shorter
    // than 16 bytes skips the comparison and goes on to the search.
    const int c = fmt_chk_data_in_mem(sc, 16);
    if (c == FMT_SCAN_OK && std::memcmp(sc.buf, ASF_GUID, sizeof ASF_GUID) == 0) {
        printk("fmt_mp3demux_parse(): This is ASF header, reported invalid.");
        fmt_scan_end(sc);
        return -1;
    }
    if (c == FMT_SCAN_FAILED) {
        fmt_scan_end(sc);
        return -1;
    }
    // bitrate (kbit/s) and srate keep the last frame's values, which stand in for a later frame
    // that does not state its own.
    uint32_t ref = 0, version_first = 0, bitrate = 0, srate = 0;
    int frames = 0;
    for (; frames < FRAMES_READ; ++frames) {
        uint32_t w1 = 0;
        // A file that ends after at least one frame is judged by the frames it had; before the
        // first one it is refused.
        const int64_t at = find_frame(sc, frames == 0, ref, &w1);
        if (at == -3 && frames > 0)
            break; // the file ends
        if (at < 0) {
            if (at == -3)
                printk("fmt_mp3demux_parse(): Cannot found sync word");
            // With -1 neither branch behind the loop applies, so r stays -1.
            frames = -1;
            break;
        }
        // find_frame leaves the scan two bytes into the frame with four bytes checked, so the
        // second half needs no check.
        const uint32_t w2 = memstream_get_be16(&sc.m);
        const uint32_t h = (w1 << 16) | w2;
        const uint32_t version = (h >> 19) & 3;
        if (frames == 0) {
            sc.found = true;
            ref = w1 & 0xffe6;
            version_first = version;
            s->data_pos = uint32_t(at);
        } else if (version != version_first) {
            printk("mp3demux(): MPEG_Audio_version_bak %d, MPEG_Audio_version %d. Invalid", int(version_first),
                   int(version));
            frames = -1;
            break;
        }
        const uint32_t layer = (h >> 17) & 3;
        const uint32_t br_index = (h >> 12) & 15;
        // Index 0 (free format) and 15 give no rate, so the preceding frame's is taken over and
        // the frame does not count as a change of rate.
        uint32_t br = br_index == 0 || br_index == 15 ? (bitrate ? bitrate : FIRST_BITRATE)
                                                     : bitrate_of(version, layer, br_index);
        if (frames > 0 && br != bitrate)
            s->vbr = 1;
        bitrate = br;
        const uint32_t sr_index = (h >> 10) & 3;
        srate = sr_index == 3 ? (srate ? srate : 48000) : srate_of(version, sr_index);
        s->srate = srate;
        // Mode 3 is single channel; stereo, joint stereo and dual channel count as two.
        s->channels = ((h >> 6) & 3) == 3 ? 1 : 2;
        // The frame's own length: a step of 144000 x bit rate / rate lands inside the next frame of
        // the half-length MPEG-2 and 2.5 Layer III frames, where a chance sync refuses the file.
        const uint32_t padding = (h >> 9) & 1;
        const uint32_t frame_len = layer == LAYER_3 || layer == LAYER_2
                                       ? (layer == LAYER_3 && version != MPEG_1 ? 72000 : 144000) * bitrate / srate + padding
                                       : (12000 * bitrate / srate + padding) * 4;
        // Steps from the frame's start and by at least the header's four bytes, so the same header
        // cannot be found twice.
        fmt_scan_goto(sc, at + (frame_len > 4 ? frame_len : 4));
    }
    if (frames > 0 && bitrate) {
        s->bitrate = bitrate;
        // One kbit/s is one bit per millisecond, so bits divided by the rate are milliseconds:
        // 64000 bytes at 128 give 4000. The rate is the last frame's, which makes this an estimate
        // for variable-rate files.
        s->duration_ms = s->fsize > s->data_pos
                             ? uint32_t(double(s->fsize - s->data_pos) * 8 / double(bitrate))
                             : 0;
        s->atype = FMT_SND_MPEG;
        r = 0;
    } else if (frames > 0) {
        s->duration_ms = NO_DURATION;
    }
    fmt_scan_end(sc);
    return r;
}
