// A 3-JPEG file's thumbnail larger than the place its first pass kept: the place cannot grow (the
// screennail's segments follow it), so the thumbnail is coded again, coarser each time, until it
// fits. A file then never carries an empty place where its thumbnail should be.
#include <algorithm>
#include <cstring>

#include "src/comsvc/printk.h"
#include "src/iav/iav_obj.h"
#include "src/mw/fmt/exif/exif_mux.h"
#include "src/mw/fmt/exif/jpeg_recode.h"
#include "src/mw/fmt/fmt_stream.h"
#include "src/mw/mw_services.h"

namespace {

// The scales of the quantisation tables tried, in percent, finest first.
constexpr uint32_t COARSER_PERCENT[] = {150, 200, 300, 400, 600, 800, 1600};
// A thumbnail's bitstream is read whole into memory; a longer one is no thumbnail.
constexpr uint32_t THM_READ_MAX = 1u << 20;

uint32_t be16(const uint8_t* p) { return uint32_t(p[0]) << 8 | p[1]; }

// The segments of a baseline picture from its SOI up to its scan; false for anything else.
bool find_segments(const uint8_t* p, uint32_t n, jpeg_pic_info_t& pic, jpeg_seg_info_t& seg)
{
    pic = jpeg_pic_info_t{};
    seg = jpeg_seg_info_t{};
    pic.size = n;
    if (n < 4 || p[0] != 0xff || p[1] != 0xd8)
        return false;
    for (uint32_t at = 2; at + 4 <= n;) {
        const uint8_t marker = p[at + 1];
        const uint32_t len = be16(p + at + 2), pos = at + 4;
        if (p[at] != 0xff || len < 2 || uint64_t(at) + 2 + len > n)
            return false;
        switch (marker) {
        case 0xdb:
            if (seg.dqt_count == std::size(seg.dqt_pos))
                return false;
            seg.dqt_pos[seg.dqt_count] = pos;
            seg.dqt_len[seg.dqt_count++] = uint16_t(len);
            break;
        case 0xc4:
            if (seg.dht_count == std::size(seg.dht_pos))
                return false;
            seg.dht_pos[seg.dht_count] = pos;
            seg.dht_len[seg.dht_count++] = uint16_t(len);
            break;
        case 0xc0:
            if (len < 11)
                return false;
            seg.sof_pos = pos;
            seg.sof_len = uint16_t(len);
            pic.height = be16(p + pos + 1);
            pic.width = be16(p + pos + 3);
            pic.h_samp = p[pos + 7] >> 4;
            pic.v_samp = p[pos + 7] & 0x0f;
            break;
        case 0xdd:
            if (len < 4)
                return false;
            seg.dri_pos = pos;
            seg.dri_len = uint16_t(len);
            pic.restart_interval = be16(p + pos);
            break;
        case 0xda:
            seg.sos_pos = pos;
            seg.sos_len = uint16_t(len);
            return seg.sof_pos != 0;
        default:
            // Application segments and comments are passed over; any other frame is not baseline.
            if (marker < 0xe0 && marker != 0xfe)
                return false;
        }
        at += 2 + len;
    }
    return false;
}

} // namespace

uint32_t fmt_exifmux_thumbnail_to_fit(const fmt_image_t* rec, const bits_info_t& thm, uint32_t place, void** block,
                                      const uint8_t** out)
{
    *block = nullptr;
    *out = nullptr;
    const uint32_t bits = bits_info_len(thm);
    const uint32_t ring = rec->bits_end > rec->bits_start ? rec->bits_end - rec->bits_start : 0;
    if (bits < 4 || bits > ring || bits > THM_READ_MAX)
        return 0;
    // One block: the re-coder's ring, the place's worth of output, the bitstream read whole.
    const uint32_t size = JPEG_COARSER_RING + place + bits;
    void* b = nullptr;
    if (mw_mpl_get(1, &b, nullptr, size) != 0 || !b) {
        printk("fmt_exifmux_process(): no memory to code the thumbnail again");
        return 0;
    }
    *block = b;
    auto* work = static_cast<uint8_t*>(b);
    uint8_t* dst = work + JPEG_COARSER_RING;
    uint8_t* src = dst + place;
    jpeg_pic_info_t pic;
    jpeg_seg_info_t seg;
    if (fmt_ring_read(src, bits, thm.start_addr, rec->bits_start, rec->bits_end) == FMT_RING_BAD ||
        !find_segments(src, bits, pic, seg))
        return 0;
    for (const uint32_t percent : COARSER_PERCENT) {
        const int32_t n = jpeg_recode_coarser(src, pic, seg, percent, work, JPEG_COARSER_RING, dst, place);
        if (n > 0) {
            printk("fmt_exifmux_process(): thumbnail 0x%x coded again with its tables at %u%%: 0x%x",
                   unsigned(bits - EXIF_RECODE_SHRINK), unsigned(percent), unsigned(n));
            *out = dst;
            return uint32_t(n);
        }
    }
    return 0;
}
