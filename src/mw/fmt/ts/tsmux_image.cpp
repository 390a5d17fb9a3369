// A TS muxer instance's image in the temporary index file: the fields a rebuild after a power cut
// needs (clock, rates, time origins, continuity counters, the clip's times and its EP map's
// counts and regions), written and read by value.
#include <cstring>

#include "src/mw/fmt/fmt_image_io.h"
#include "src/mw/fmt/ts/tsmux.h"

namespace {

constexpr uint32_t MARK = 0x5453554du; // "MUST" read little-endian
constexpr uint32_t VERSION = 1;

template <typename Io, typename Ctx, typename Count>
constexpr void visit(Io& io, Ctx& c, Count& pktcnt)
{
    io(c.slot);
    io(c.pcr); io(c.frac); io(c.packet_period_int); io(c.frac_step);
    io(c.param.ts_rate); io(c.param.start_delay_frames); io(c.param.send_ahead); io(c.param.video_rate);
    io(c.param.audio_rate); io(c.param.video_eb_size); io(c.param.audio_eb_size); io(c.param.carried);
    io(c.init_dts); io(c.vdts_ini); io(c.aorigin); io(c.av_offset); io(c.new_rec);
    io(c.par[0].cc); io(c.par[1].cc);
    io(c.tables[0].cc); io(c.tables[1].cc); io(c.tables[2].cc); io(c.tables[3].cc);
    io(pktcnt);
    io(c.clip.intime); io(c.clip.outtime); io(c.clip.ts_rec_rate);
    io(c.clip.ep.c_buffered); io(c.clip.ep.c_total); io(c.clip.ep.f_buffered); io(c.clip.ep.f_total);
    io(c.clip.ep.last_pts); io(c.clip.ep.last_spn); io(c.clip.ep.spilled);
    io(c.clip.ep.coarse_wr); io(c.clip.ep.fine_at); io(c.clip.ep.fine_wr); io(c.clip.ep.last_i_spn);
    io(c.last_vpts); io(c.vend);
}

constexpr uint32_t image_bytes()
{
    fmt_image_counter n;
    const ctx_fmt_tsmux_t c{};
    uint32_t pktcnt = 0;
    visit(n, c, pktcnt);
    return n.n + 8;
}
static_assert(image_bytes() <= TSMUX_IMAGE_SIZE);

} // namespace

void fmt_tsmux_ctx_image_put(const ctx_fmt_tsmux_t& c, uint32_t pktcnt, uint8_t (&image)[TSMUX_IMAGE_SIZE])
{
    std::memset(image, 0, sizeof image);
    fmt_image_writer w{image};
    w(MARK);
    w(VERSION);
    visit(w, c, pktcnt);
}

int fmt_tsmux_ctx_image_get(const uint8_t (&image)[TSMUX_IMAGE_SIZE], ctx_fmt_tsmux_t& c, uint32_t& pktcnt)
{
    fmt_image_reader r{image};
    uint32_t mark = 0, version = 0;
    r(mark);
    r(version);
    if (mark != MARK || version != VERSION)
        return -1;
    visit(r, c, pktcnt);
    return 0;
}
