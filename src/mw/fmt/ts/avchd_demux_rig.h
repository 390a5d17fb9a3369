// Test support: an AVCHD clip and its clip information held in memory, played through the AVCHD
// demuxer as a player drives it (normal play, seeks, I-picture scans both ways, the thumbnail,
// the end of stream), with what each call fed the decoder taken out of its rings. Shared by the
// demuxer's tests and its fuzz target.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "src/iav/decfifo.h"
#include "src/iav/iav_obj.h"
#include "src/mw/fmt/fmt_stream.h"
#include "src/mw/fmt/fmt_test_stream.h"
#include "src/mw/fmt/ts/avchd_demux.h"

class avchd_rig {
  public:
    avchd_rig(std::span<const uint8_t> mts, std::span<const uint8_t> cpi, int vobj, int aobj)
        : vobj_(vobj), aobj_(aobj)
    {
        mts_.data.assign(mts.begin(), mts.end());
        cpi_.data.assign(cpi.begin(), cpi.end());
        mv.fname[0] = u'x', mv.fname[1] = u'.', mv.fname[2] = u'M', mv.fname[3] = u'T', mv.fname[4] = u'S';
        mv.p_source = {&fmtst::vec_stream_ops, &mts_.ctx};
        mv.p_idx = {&fmtst::vec_stream_ops, &cpi_.ctx};
        mv.vbits = uint32_t(vobj);
        mv.vring_base = iavobj_get_bits_start(vobj);
        mv.vring_limit = iavobj_get_bits_limit(vobj) + 1;
        mv.abits = uint32_t(aobj);
        mv.aring_base = iavobj_get_bits_start(aobj);
        mv.aring_limit = iavobj_get_bits_limit(aobj) + 1;
        mv.atype = FMT_ATYPE_AC3;
        rd_ = iavobj_get_bits_wp(vobj);
        open_result = fmt_avchddemux.open(&ctx_);
    }
    ~avchd_rig()
    {
        if (open_result == 0)
            fmt_avchddemux.close(&ctx_);
        take();
    }
    avchd_rig(const avchd_rig&) = delete;
    avchd_rig& operator=(const avchd_rig&) = delete;

    // One process call; what it fed the video ring lands in video, its audio frames in audio.
    int process(uint32_t mode, uint64_t arg = 0)
    {
        video.clear();
        const int r = fmt_avchddemux.process(&ctx_, mode, mw_arg_t(uint32_t(arg)), mw_arg_t(uint32_t(arg >> 32)));
        take();
        return r;
    }
    fmt_avchddemux_ctx_t* inst() const { return static_cast<fmt_avchddemux_ctx_t*>(ctx_.inst); }

    fmt_movie_t mv{};
    int open_result = -1;
    std::vector<uint8_t> video;
    std::vector<std::vector<uint8_t>> audio; // every audio frame fed, in order
    std::vector<uint32_t> audio_types;

  private:
    void take()
    {
        const uint32_t wp = iavobj_get_bits_wp(vobj_);
        const uint32_t size = mv.vring_limit - mv.vring_base;
        const uint32_t n = size ? (wp + size - rd_) % size : 0;
        if (n) {
            const size_t at = video.size();
            video.resize(at + n);
            fmt_ring_read(video.data() + at, n, rd_, mv.vring_base, mv.vring_limit);
            iavobj_dsp_update_bits_rp(vobj_, n);
            rd_ = wp;
        }
        decfifo_reset();
        while (const bits_info_t* d = iavobj_get_desc_rp(aobj_)) {
            std::vector<uint8_t> b(bits_info_len(*d));
            if (!b.empty() && mv.aring_limit > mv.aring_base && bits_info_len(*d) <= mv.aring_limit - mv.aring_base)
                fmt_ring_read(b.data(), uint32_t(b.size()), d->start_addr, mv.aring_base, mv.aring_limit);
            audio.push_back(std::move(b));
            audio_types.push_back(d->len_type & 0xff);
            iavobj_update_desc_rp(aobj_);
        }
        iavobj_flush_buffer(aobj_);
    }

    fmtst::vec_stream mts_, cpi_;
    ctx_format_t ctx_{FMT_KIND_MOVIE, &mv, nullptr};
    int vobj_, aobj_;
    uint32_t rd_ = 0;
};

struct avchd_rig_result {
    int open = -1;
    uint32_t err = 0, fed = 0, scanned = 0;
};

// The player's run over a clip: normal play to the end, seeks, scans, the thumbnail, the end.
inline avchd_rig_result avchd_rig_play(std::span<const uint8_t> mts, std::span<const uint8_t> cpi, int vobj, int aobj)
{
    avchd_rig_result r;
    avchd_rig p(mts, cpi, vobj, aobj);
    r.open = p.open_result;
    if (r.open != 0)
        return r;
    for (int i = 0; i < 2000; ++i) {
        const int n = p.process(FMT_OP_FORWARD, 8);
        if (n > 0)
            r.fed += uint32_t(n);
        if (p.mv.err || (p.mv.vdts == MAX_TIMESTAMP && n <= 0))
            break;
    }
    r.err = p.mv.err;
    const uint32_t N = p.mv.N ? p.mv.N : 1;
    const auto scan = [&](uint32_t mode) {
        for (int i = 0; i < 50; ++i) {
            const int n = p.process(mode, 4);
            if (n > 0)
                r.scanned += uint32_t(n);
            if (n <= 0 || p.mv.vdts == MAX_TIMESTAMP)
                break;
        }
    };
    p.process(FMT_OP_SEEK_FWD, 9000);
    p.process(FMT_OP_FORWARD, 4);
    p.process(FMT_OP_AUDIO_FROM, 30000);
    p.process(FMT_OP_FORWARD, 4);
    scan(AVCHDDEMUX_SCAN_FWD | N);
    p.process(FMT_OP_SEEK_BWD, 900000);
    scan(AVCHDDEMUX_SCAN_BWD | N);
    p.process(FMT_OP_SEEK_FWD, 0);
    scan(AVCHDDEMUX_SCAN_FWD | (2 * N));
    p.process(AVCHDDEMUX_SYNC_FWD);
    p.process(AVCHDDEMUX_SYNC_BWD);
    scan(AVCHDDEMUX_SCAN_BWD | (2 * N));
    p.process(FMT_OP_THUMB, 45000);
    p.process(FMT_OP_FEED_EOS);
    return r;
}
