// AC-3 files: the first sync frame (in either byte order) gives the rate, bit rate and channels.
#include <cstddef>
#include <iterator>

#include "src/comsvc/printk.h"
#include "src/mw/fmt/sound/fmt_auddemux.h"

namespace {

// The frame size code table of ATSC A/52: {frmsizecod, bit rate, words at 48, 44.1, 32 kHz, 0}.
struct frmsize_row {
    uint32_t code, bitrate, words48, words44, words32, pad;
};
constexpr frmsize_row FRMSIZE[] = {
    {0, 32000, 64, 69, 96, 0},        {1, 32000, 64, 70, 96, 0},        {2, 40000, 80, 87, 120, 0},
    {3, 40000, 80, 88, 120, 0},       {4, 48000, 96, 104, 144, 0},      {5, 48000, 96, 105, 144, 0},
    {6, 56000, 112, 121, 168, 0},     {7, 56000, 112, 122, 168, 0},     {8, 64000, 128, 139, 192, 0},
    {9, 64000, 128, 140, 192, 0},     {10, 80000, 160, 174, 240, 0},    {11, 80000, 160, 175, 240, 0},
    {12, 96000, 192, 208, 288, 0},    {13, 96000, 192, 209, 288, 0},    {14, 112000, 224, 243, 336, 0},
    {15, 112000, 224, 244, 336, 0},   {16, 128000, 256, 278, 384, 0},   {17, 128000, 256, 279, 384, 0},
    {18, 160000, 320, 348, 480, 0},   {19, 160000, 320, 349, 480, 0},   {20, 192000, 384, 417, 576, 0},
    {21, 192000, 384, 418, 576, 0},   {22, 224000, 448, 487, 672, 0},   {23, 224000, 448, 488, 672, 0},
    {24, 256000, 512, 557, 768, 0},   {25, 256000, 512, 558, 768, 0},   {26, 320000, 640, 696, 960, 0},
    {27, 320000, 640, 697, 960, 0},   {28, 384000, 768, 835, 1152, 0},  {29, 384000, 768, 836, 1152, 0},
    {30, 448000, 896, 975, 1344, 0},  {31, 448000, 896, 976, 1344, 0},  {32, 512000, 1024, 1114, 1536, 0},
    {33, 512000, 1024, 1115, 1536, 0}, {34, 576000, 1152, 1253, 1728, 0}, {35, 576000, 1152, 1254, 1728, 0},
    {36, 640000, 1280, 1393, 1920, 0}, {37, 640000, 1280, 1394, 1920, 0},
};
// The frmsizecod field is six bits wide, so the file can carry 38 to 63 as well; the parse
// compares with this row count before it indexes the table by the code.
static_assert(std::size(FRMSIZE) == 38);

// Indexed by the top three bits of the second word after crc1, so eight entries cover each
// possible value.
constexpr uint32_t ACMOD_CHANNELS[8] = {1, 1, 2, 3, 3, 4, 4, 5};

// Expects a value of at most 16 bits, as higher bits would survive the shift right: 0x770b becomes
// 0x0b77.
uint32_t swap16(uint32_t w) { return ((w & 0xff) << 8) | (w >> 8); }

} // namespace

int fmt_ac3demux_parse(fmt_sound_t* s)
{
    fmt_scan_t sc;
    if (!fmt_scan_begin(sc, s, "ac3demux"))
        return -1;
    // Stays -1 until a header has been read in full, so each break below refuses the file and
    // still passes through fmt_scan_end, which gives the block back.
    int r = -1;
    for (;;) {
        const int c = fmt_chk_data_in_mem(sc, 2);
        if (c == FMT_SCAN_END)
            printk("fmt_ac3demux_parse(): Cannot found sync word");
        if (c != FMT_SCAN_OK)
            break;
        const uint32_t sync = memstream_get_be16(&sc.m);
        // The search steps two bytes at a time and therefore finds a sync at an even file offset
        // only; with 00 0b 77 00 it sees 0x000b and 0x7700 and goes on.
        if (sync != 0x0b77 && sync != 0x770b)
            continue;
        // Lifts the search budget, so that a reload for the header itself cannot be refused.
        sc.found = true;
        const bool swapped = sync == 0x770b;
        // The scan already stands behind the sync word, hence the 2 taken off; feeding starts at
        // the sync itself.
        s->data_pos = uint32_t(fmt_scan_pos(sc) - 2);
        if (fmt_chk_data_in_mem(sc, 6) != FMT_SCAN_OK) {
            printk("fmt_ac3demux_parse(): Cannot found sync word");
            break;
        }
        // The value is not used, but its two bytes must be consumed for the next read to land on
        // the rate codes.
        memstream_get_be16(&sc.m); // crc1
        uint32_t w1 = memstream_get_be16(&sc.m);
        uint32_t w2 = memstream_get_be16(&sc.m);
        // A 0x770b sync means that the bytes of each 16-bit word are exchanged, so the two words
        // that carry fields are put right before any bits are cut out.
        if (swapped) {
            w1 = swap16(w1);
            w2 = swap16(w2);
        }
        // Top two bits the rate code, next six the frame size code: 0x1040 gives fscod 0 (48 kHz)
        // and frmsizecod 16 (128000 bit/s).
        const uint32_t fscod = w1 >> 14;
        const uint32_t frmsizecod = (w1 >> 8) & 0x3f;
        if (frmsizecod >= std::size(FRMSIZE))
            break; // not a frame size: no bit rate to time the file with
        switch (fscod) {
        case 0: s->srate = 48000; break;
        case 1: s->srate = 44100; break;
        case 2: s->srate = 32000; break;
        // The remaining code, 3, names no rate; the file is still accepted and timed, with 48000
        // assumed.
        default:
            printk("Detected fscod == %d", int(fscod));
            s->srate = 48000;
            break;
        }
        s->bitrate = FRMSIZE[frmsizecod].bitrate;
        s->channels = ACMOD_CHANNELS[w2 >> 13];
        // Bits divided by bits per millisecond: 192000 bytes at 192000 bit/s give 1536000 / 192 =
        // 8000 ms. No row has a bit rate of 0, so the division holds.
        s->duration_ms = uint32_t(double(s->fsize) * 8 / (double(s->bitrate) / 1000));
        s->atype = FMT_SND_AC3;
        r = 0;
        break;
    }
    fmt_scan_end(sc);
    return r;
}
