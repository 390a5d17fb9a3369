// CAVLC playback on the DSP's side: each access unit of the decode-side stream (parameter sets,
// the slice header, the size marker, the macroblock records, the closing words) is turned into
// the encode-side records, written back as a CAVLC slice by the model's own writer and decoded by
// libavcodec like any other picture. A unit that is not in that form is refused with an error
// count and skipped up to its closing words; it never stops the model.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "sim/dsp/cavlc_records.h"
#include "sim/dsp/cavlc_slice_writer.h"
#include "sim/dsp/dsp_decode.h"
#include "sim/dsp/dsp_fifo.h"

namespace sim {
namespace {

// The most of the ring looked at for one unit: the ARM's decoder writes at most 128 KB a picture.
constexpr uint32_t UNIT_LOOK_BYTES = 1u << 20;

} // namespace

std::vector<uint32_t> dsp_decoder::ring_words(uint32_t max_bytes) const
{
    const uint32_t n = std::min(available(), max_bytes) & ~3u;
    std::vector<uint8_t> bytes(n);
    const uint32_t first = std::min(n, size_ - rd_);
    if (first)
        std::memcpy(bytes.data(), dsp_dram(base_ + rd_, first), first);
    if (n > first)
        std::memcpy(bytes.data() + first, dsp_dram(base_, n - first), n - first);
    std::vector<uint32_t> w(n / 4);
    for (size_t i = 0; i < w.size(); ++i) {
        const uint8_t* p = bytes.data() + 4 * i;
        w[i] = uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
    }
    return w;
}

dsp_decoder::stream_kind dsp_decoder::detect_stream() const
{
    if (available() < 8)
        return stream_kind::unknown;
    if (rd_ % 4 || size_ % 4)
        return stream_kind::h264;
    // The ARM's copy reverses each word's bytes, so the ring holds the stream's own byte order
    // and a unit starts with a start code.
    if (ring_words(4)[0] != 1)
        return stream_kind::h264;
    size_t len = 0;
    switch (dsp::cavlc_decode_unit_extent(ring_words(UNIT_LOOK_BYTES), size_ / 4, len)) {
    case dsp::cavlc_unit_scan::whole:
        return stream_kind::cavlc;
    case dsp::cavlc_unit_scan::broken:
        return stream_kind::h264;
    case dsp::cavlc_unit_scan::partial:
        break;
    }
    return stream_kind::unknown;
}

void dsp_decoder::cavlc_refuse(const std::string& why, uint32_t skip_bytes)
{
    char where[48];
    std::snprintf(where, sizeof where, " at 0x%x", base_ + rd_);
    log_("dsp: cavlc playback: access unit refused" + std::string(where) + ": " + why);
    rd_ = (rd_ + skip_bytes) % size_;
    ++short_;
    ++rep_.total_errors;
    rep_.error_status = 1;
    if (pics_)
        --pics_;
    rep_.read_pos = base_ + rd_;
}

void dsp_decoder::cavlc_frame()
{
    const std::vector<uint32_t> w = ring_words(UNIT_LOOK_BYTES);
    size_t len = 0;
    const dsp::cavlc_unit_scan scan = w.size() < 2 ? dsp::cavlc_unit_scan::partial
                                                   : dsp::cavlc_decode_unit_extent(w, size_ / 4, len);
    if (scan == dsp::cavlc_unit_scan::partial) {
        // Whole units go straight to the decoder, so their pictures are out already; what
        // waits is a unit left half-written while nothing more comes, and it is dropped. The
        // decoder keeps its state: the player may go on after a pause.
        if (w.empty() || ++idle_ < END_IDLE_FRAMES)
            return;
        cavlc_refuse("cut short", available());
        idle_ = 0;
        return;
    }
    idle_ = 0;
    if (scan == dsp::cavlc_unit_scan::broken) {
        // On to the next closing words (start word, zero word), or past all that is there.
        size_t j = 1;
        while (j + 1 < w.size() && !(w[j] == 1 && w[j + 1] == 0))
            ++j;
        cavlc_refuse("not a decode-side unit", j + 1 < w.size() ? uint32_t(j + 2) * 4 : available());
        return;
    }
    dsp::cavlc_picture_records rec;
    std::vector<uint8_t> unit;
    std::string why;
    if (!dsp::cavlc_records_from_decode(std::span<const uint32_t>(w.data(), len), rec, why) ||
        !dsp::cavlc_stream_from_records(rec, cavlc_, unit, why)) {
        cavlc_refuse(why, uint32_t(len * 4));
        return;
    }
    uint32_t errors = 0;
    dec_.decode_unit(unit, [this](int w, int h) { deliver(w, h); }, errors);
    fed_ = true;
    rd_ = uint32_t((rd_ + len * 4) % size_);
    if (pics_)
        --pics_;
    rep_.total_errors += errors;
    rep_.error_status = errors ? 1 : 0;
    rep_.read_pos = base_ + rd_;
}

} // namespace sim
