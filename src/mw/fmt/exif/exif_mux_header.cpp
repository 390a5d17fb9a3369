// The header of one picture: the sizes of its IFDs and value area, the two buffers they are built
// in, SOI, APP13 and the APP1 start with every IFD; and the DSP's JPEG bitstream re-arranged into
// the file (one DQT and one DHT segment, its own SOI and APP0 left out).
#include <algorithm>
#include <cstring>

#include "src/comsvc/printk.h"
#include "src/mw/fmt/exif/exif_mux.h"
#include "src/mw/mw_services.h"

namespace {

// The next multiple of 1024 strictly above x.
constexpr uint32_t kb(uint32_t x) { return ((x >> 10) + 1) * 1024; }

uint32_t out_of_line_size(const exifmux_tag_t& r)
{
    const uint32_t unit = tiff_type_size(r.type);
    uint64_t size = exifmux_value_size(r.type, r.count);
    if (unit == 0) {
        printk("fmt_exifmux_calc_needed_size() detected error type %d", int(r.type));
        size = r.count;
    }
    return size > 4 ? uint32_t(size) : 0;
}

bool gps_written()
{
    const exifmux_tag_t* p = exifmux_find_tag(EXIF_T_IFD0, 0x8825);
    return p && p->state != EXIF_TAG_OFF;
}

// Enabled rows and their out-of-line bytes.
void count_table(exif_table_id t, uint16_t* n, uint32_t* bytes)
{
    const uint32_t version = exifmux_exif_version();
    *n = 0;
    for (const exifmux_tag_t& r : exifmux_table(t)) {
        if (r.state == EXIF_TAG_OFF)
            continue;
        if (t == EXIF_T_EXIF && exifmux_needs_0230(r.tag) && version < EXIF_VERSION_0230)
            continue;
        ++*n;
        *bytes += out_of_line_size(r);
        if (t == EXIF_T_EXIF && r.tag == 0xA005)
            *bytes += 30; // the interoperability IFD
    }
}

// The DSP bitstream's fixed layout: the pieces kept, in order, as {offset, length}; the last
// piece runs from 609 to the end.
struct piece_t {
    uint32_t offset, length;
};
constexpr piece_t LEAD[] = {{24, 65}, {93, 86}};
constexpr piece_t TABLES[] = {{181, 29}, {214, 179}, {397, 29}, {430, 179}};
constexpr uint32_t SOS_OFFSET = 609;

} // namespace

uint32_t fmt_exifmux_calc_needed_size(const fmt_image_t*, bool with_thumbnail)
{
    exifmux_state_t& st = exifmux_state();
    st.iptc_size = 0;
    st.iptc_pad = 0;
    if (st.iptc_count) {
        uint32_t a = 30;
        for (const exifmux_tag_t& r : exifmux_table(EXIF_T_IPTC))
            if (r.state != EXIF_TAG_OFF)
                a += r.count + 5;
        st.iptc_pad = a & 1;
        a += st.iptc_pad;
        if (a - 2 >= 65536) {
            printk("exifmux: IPTC_SIZE 0x%x exceeds the limit of APP13, IPTC box will not be put!", a - 2);
            st.iptc_pad = 0;
        } else {
            st.iptc_size = a;
        }
    }
    uint32_t ext = 0, ext1 = 0;
    count_table(EXIF_T_IFD0, &st.n_ifd0, &ext);
    count_table(EXIF_T_EXIF, &st.n_exif, &ext);
    st.n_gps = 0;
    const bool gps = gps_written();
    if (gps)
        count_table(EXIF_T_GPS, &st.n_gps, &ext);
    count_table(EXIF_T_IFD1, &st.n_ifd1, &ext1);
    const uint32_t ifd_bytes =
        20 + (12 * st.n_ifd0 + 6) + (12 * st.n_exif + 6) + (gps ? 12 * st.n_gps + 6 : 0);
    st.ifd_bytes = uint16_t(ifd_bytes);
    st.ext_bytes = uint16_t(std::min<uint32_t>(ext, 0xFFFF));
    st.ifd1_bytes = uint16_t(12 * st.n_ifd1 + 6);
    st.ifd1_ext_bytes = uint16_t(std::min<uint32_t>(ext1, 0xFFFF));
    uint32_t data = 0;
    if (with_thumbnail) {
        st.hdr_size = kb(ifd_bytes + st.ifd1_bytes + st.iptc_size) - st.iptc_size;
        data = kb(ext + ext1);
    } else {
        st.hdr_size = kb(ifd_bytes + st.iptc_size) - st.iptc_size;
        data = kb(ext);
    }
    // A value area of 64 KB or more has no 16-bit size: it is left empty, and the whole, which
    // no APP1 segment can hold, tells the caller to write no header of it.
    st.data_size = data > 0xFFFF ? 0 : uint16_t(data);
    return st.hdr_size + data;
}

int fmt_exifmux_alloc_mem(exifmux_inst_t* in)
{
    const exifmux_state_t& st = exifmux_state();
    const uint32_t header_len = st.hdr_size + st.iptc_size, data_len = st.data_size;
    void* header = nullptr;
    void* data = nullptr;
    if (mw_mpl_get(1, &header, nullptr, header_len) != 0) {
        printk("fmt_exifmux_alloc_mem allocate fail");
        return -1;
    }
    if (mw_mpl_get(1, &data, nullptr, data_len) != 0) {
        mw_mpl_rel(1, header);
        printk("fmt_exifmux_alloc_mem allocate fail");
        return -1;
    }
    in->header = static_cast<uint8_t*>(header);
    in->data = static_cast<uint8_t*>(data);
    in->header_len = header_len;
    in->data_len = data_len;
    in->ifd = {in->header, in->header, in->header + header_len};
    in->dat = {in->data, in->data, in->data + data_len};
    std::memset(in->header, 0, header_len);
    std::memset(in->data, 0, data_len);
    return 0;
}

int fmt_exifmux_build_header(fmt_image_t* rec, uint32_t thm_len, uint32_t full_size, exifmux_inst_t* in)
{
    const exifmux_state_t& st = exifmux_state();
    exifmux_cursor_t& c = in->ifd;
    memput_be16(&c.pos, c.start, c.end, 0xFFD8);
    if (st.iptc_size) {
        static constexpr char PHOTOSHOP[18] = {'P', 'h', 'o', 't', 'o', 's', 'h', 'o', 'p', ' ',
                                               '3', '.', '0', 0,   '8', 'B', 'I', 'M'};
        memput_be16(&c.pos, c.start, c.end, 0xFFED);
        memput_be16(&c.pos, c.start, c.end, st.iptc_size - 2);
        memput_bytes(&c.pos, c.start, c.end, sizeof PHOTOSHOP, PHOTOSHOP);
        memput_be16(&c.pos, c.start, c.end, 0x0404);
        memput_be16(&c.pos, c.start, c.end, 0);
        memput_be32(&c.pos, c.start, c.end, st.iptc_size - 30);
        fmt_exifmux_put_iptc(in);
        if (st.iptc_pad)
            memput_byte(&c.pos, c.start, c.end, 0);
    }
    static constexpr char EXIF[6] = {'E', 'x', 'i', 'f', 0, 0};
    memput_be16(&c.pos, c.start, c.end, 0xFFE1);
    memput_be16(&c.pos, c.start, c.end, st.hdr_size + st.data_size + thm_len - 4);
    memput_bytes(&c.pos, c.start, c.end, sizeof EXIF, EXIF);
    memput_be16(&c.pos, c.start, c.end, TIFF_ORDER_MM);
    tiff_rw_ops.put16(&c.pos, c.start, c.end, TIFF_MAGIC);
    tiff_rw_ops.put32(&c.pos, c.start, c.end, 8);
    fmt_exifmux_put_ifd0(rec, in);
    const bool gps = gps_written();
    const uint32_t ifd1_at = 20 + 12 * (uint32_t(st.n_ifd0) + st.n_exif) + (gps ? 12 * st.n_gps + 6 : 0);
    tiff_rw_ops.put32(&c.pos, c.start, c.end, thm_len ? ifd1_at : 0);
    fmt_exifmux_put_exif_ifd(rec, full_size, in);
    if (gps) {
        fmt_exifmux_put_gps_ifd(in);
        tiff_rw_ops.put32(&c.pos, c.start, c.end, 0);
    }
    if (thm_len)
        fmt_exifmux_put_ifd1(rec, thm_len, in);
    return 0;
}

int fmt_exifmux_write_stream(fmt_image_t* rec, uint32_t size, uint32_t address)
{
    const mw_stream_ops_t* ops = rec->stream.ops;
    mw_stream_t* ctx = rec->stream.ctx;
    const uint32_t base = rec->bits_start, limit = rec->bits_end;
    // A bitstream shorter than its fixed tables, or longer than the ring that holds it, is not
    // one of the still encoder's pictures.
    bool ok = size > SOS_OFFSET && limit > base && size <= limit - base;
    const auto piece = [&](uint32_t offset, uint32_t length) {
        if (ok)
            ok = fmt_write_stream(ops, ctx, length, fmt_ring_ptr_advance(offset, address, base, limit), base, limit) ==
                 0;
    };
    if (ok)
        ok = fmt_put_be32(ops, ctx, 0xFFDB0084u) == 4;
    for (const piece_t& p : LEAD)
        piece(p.offset, p.length);
    if (ok)
        ok = fmt_put_be16(ops, ctx, 0x01A2) == 2;
    for (const piece_t& p : TABLES)
        piece(p.offset, p.length);
    piece(SOS_OFFSET, size - SOS_OFFSET);
    if (!ok) {
        printk("fmt_exifmux_write_stream(): fmt_write_stream() fail.");
        rec->error = 1;
        return -1;
    }
    return 0;
}
