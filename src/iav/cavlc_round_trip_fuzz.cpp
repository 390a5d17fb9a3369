// Picture content through the CAVLC coder and back. A Baseline stream is decoded picture by
// picture by the player's decoder; the DSP model turns each decoded picture into the header bytes
// and macroblock records the DSP hands the coder when it encodes; the coder finishes them as a
// CAVLC picture; a second decoder, fed only the coder's pictures, must give the same records
// again. The model is written apart from the coder and the decoder, so each side checks the other.
//
// Input: an access unit of H.264 Baseline (parameter sets, slices), up to eight pictures.
#include <string>
#include <vector>

#include "sim/dsp/cavlc_records.h"
#include "src/iav/cavlc_lib.h"
#include "src/iav/cavld.h"
#include "tests/support/fuzz_target.h"

namespace {

constexpr uint32_t OUT_WORDS = 0x8000;
constexpr uint32_t CODED_ROOM = 0x10000;
constexpr uint8_t MARK = 0xa5;

// A decoder with its own work area and record output, its state kept from picture to picture.
struct decoder {
    std::vector<uint64_t> work = std::vector<uint64_t>(CAVLD_WORK_SIZE / 8);
    std::vector<uint32_t> words = std::vector<uint32_t>(OUT_WORDS);
    cavld_ctx_t c{};

    decoder()
    {
        c.work = reinterpret_cast<uint8_t*>(work.data());
        c.work_size = CAVLD_WORK_SIZE;
        c.out_buf = words.data();
        c.out_buf_size = uint32_t(words.size() * 4);
        cavld_setup_work(c);
        cavld_init(c);
    }
    ~decoder() { cavld_close(c); }
    decoder(const decoder&) = delete;
    decoder& operator=(const decoder&) = delete;

    std::span<const uint32_t> records() const { return {words.data(), std::size_t(c.out - words.data())}; }
};

// The coder on one picture's records: the coded picture, empty when the coder refused them.
std::vector<uint8_t> code(const dsp::cavlc_picture_records& r)
{
    std::vector<uint8_t> header = r.header;
    std::vector<uint8_t> mb = r.records;
    mb.resize(mb.size() + 64); // the coder reads ahead of the last record
    std::vector<uint8_t> out(CODED_ROOM + 64, MARK);
    cavlc_lib_io io{};
    io.hdr_base = header.data();
    io.hdr_limit = header.data() + header.size() - 1;
    io.mb_base = mb.data();
    io.mb_limit = mb.data() + mb.size() - 1;
    io.out_start = out.data();
    io.out_end = out.data() + CODED_ROOM - 1;
    cavlc_lib_setup(io);
    io.frame_hdr = io.hdr_base;
    io.out_wp = io.out_start;
    io.out_room = CODED_ROOM;
    cavlc_lib_code_frame(io, uint32_t(header.size() * 8));
    for (std::size_t i = CODED_ROOM; i < out.size(); ++i)
        if (out[i] != MARK)
            __builtin_trap(); // written past its room
    if (io.lib_error || io.enc_error || io.out_size == 0)
        return {};
    if (io.out_size > CODED_ROOM || io.mb_bytes != r.records.size())
        __builtin_trap(); // took other records than the picture's
    out.resize(io.out_size);
    return out;
}

} // namespace

DASHCAM_FUZZ_TARGET(cavlc_round_trip)
{
    if (size == 0)
        return 0;
    std::vector<uint8_t> au(data, data + size);
    decoder source, again;
    source.c.au_start = au.data();
    source.c.au_end = au.data() + au.size() - 1;
    source.c.read = source.c.au_start;
    for (int picture = 0; picture < 8 && source.c.read <= source.c.au_end; ++picture) {
        const uint8_t* before = source.c.read;
        source.c.out = source.words.data();
        if (cavld_decode(source.c) != 0 || source.c.read <= before)
            break;
        dsp::cavlc_picture_records r;
        std::string error;
        if (!dsp::cavlc_records_from_decode(source.records(), r, error) || r.records.empty())
            break;
        std::vector<uint8_t> coded = code(r);
        if (coded.empty())
            break;
        again.c.au_start = coded.data();
        again.c.au_end = coded.data() + coded.size() - 1;
        again.c.read = again.c.au_start;
        again.c.out = again.words.data();
        // The coder's picture is standard CAVLC: its decoder takes it and gives the same records.
        if (cavld_decode(again.c) != 0)
            __builtin_trap();
        dsp::cavlc_picture_records back;
        if (!dsp::cavlc_records_from_decode(again.records(), back, error) || back.records != r.records)
            __builtin_trap();
    }
    return 0;
}
