// The muxer context's 1024-byte image in the index temporary file, written and read by value: one
// list of fields in a fixed order, little-endian, so that the rebuild in a new process (another
// build, another host layout) reads what the recording wrote. No address is written.
#include <cstring>

#include "src/mw/fmt/fmt_image_io.h"
#include "src/mw/fmt/iso/isomux.h"

namespace {

constexpr uint32_t MARK = 0x4f534943u; // "CISO" read little-endian
constexpr uint32_t VERSION = 1;

using writer = fmt_image_writer;
using reader = fmt_image_reader;

// Every field that survives a power cut, in image order.
template <typename Io, typename Ctx>
constexpr void visit(Io& io, Ctx& c)
{
    io(c.slot); io(c.in_use);
    io(c.cut_gop); io(c.align); io(c.maker_ver_major); io(c.maker_ver_minor); io(c.maker_size);
    io(c.udta_size); io(c.cut_msec); io(c.text_mode);
    io(c.gop_start);
    io(c.ckpt.acfno); io(c.ckpt.ano); io(c.ckpt.vcfno); io(c.ckpt.vno); io(c.ckpt.kcfno); io(c.ckpt.kidx_n);
    io(c.ckpt.misc_idx_n); io(c.ckpt.misc_count); io(c.ckpt.cur); io(c.ckpt.misc_size_cur);
    io(c.ckpt.misc_off_cur);
    io(c.sps_len); io(c.sps); io(c.pps_len); io(c.pps); io(c.sps_pad); io(c.pps_pad);
    io(c.ctime); io(c.mtime);
    io(c.kcfno); io(c.kidx_n); io(c.idx_flushed); io(c.snap_written);
    io(c.astsd_size); io(c.astsz_size);
    io(c.rgn_start); io(c.misc_size_start); io(c.misc_off_start);
    io(c.cur); io(c.misc_size_cur); io(c.misc_off_cur);
    io(c.stts_alt); io(c.moov_size); io(c.inserted); io(c.data_start); io(c.inserting); io(c.type);
    io(c.idx_end);
}

constexpr uint32_t HEAD = 8; // mark and version

} // namespace

void fmt_isomux_ctx_image_put(const ctx_fmt_isomux_t& ctx, uint8_t (&image)[ISO_IDX_CTX_SIZE])
{
    std::memset(image, 0, sizeof image);
    writer w{image};
    w(MARK);
    w(VERSION);
    visit(w, ctx);
}

int fmt_isomux_ctx_image_get(const uint8_t (&image)[ISO_IDX_CTX_SIZE], ctx_fmt_isomux_t& ctx)
{
    reader r{image};
    uint32_t mark = 0, version = 0;
    r(mark);
    r(version);
    if (mark != MARK || version != VERSION)
        return -1;
    visit(r, ctx);
    return 0;
}

// The image must fit its 1024 bytes.
namespace {
using counter = fmt_image_counter;
constexpr uint32_t image_bytes()
{
    counter c;
    const ctx_fmt_isomux_t ctx{};
    visit(c, ctx);
    return c.n + HEAD;
}
static_assert(image_bytes() <= ISO_IDX_CTX_SIZE);
} // namespace
