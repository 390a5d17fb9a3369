// Picture content through the CAVLC coder and back. A Baseline stream is decoded picture by
// picture by the player's decoder; the DSP model turns each decoded picture into the header bytes
// and macroblock records the DSP hands the coder when it encodes; the coder finishes them as a
// CAVLC picture; a second decoder, fed only the coder's pictures, must give the same records
// again. The model is written apart from the coder and the decoder, so each side checks the other.
//
// Input: H.264 Baseline behind four-byte start codes, as the player's glue hands access units to
// the decoder: parameter sets and a slice make an access unit, the slice last; up to eight.
#include <algorithm>
#include <string>
#include <vector>

#include "sim/dsp/cavlc_records.h"
#include "src/iav/cavlc_lib.h"
#include "src/iav/cavld.h"
#include "src/iav/cavlc_fuzz_units.h"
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

// The coder as the encode service runs it: set up once for the stream (its parameter sets are
// read once, from the first picture's header), then one picture at a time into one output area.
class coder {
public:
    // The coded picture, empty when the coder refused it.
    std::vector<uint8_t> code(const dsp::cavlc_picture_records& r)
    {
        header_ = r.header;
        mb_ = r.records;
        mb_.resize(mb_.size() + 64); // the coder reads ahead of the last record
        std::fill(out_.begin(), out_.end(), MARK);
        io_.hdr_base = header_.data();
        io_.hdr_limit = header_.data() + header_.size() - 1;
        io_.mb_base = mb_.data();
        io_.mb_limit = mb_.data() + mb_.size() - 1;
        io_.out_start = out_.data();
        io_.out_end = out_.data() + CODED_ROOM - 1;
        if (!set_up_) {
            cavlc_lib_setup(io_);
            set_up_ = true;
        }
        io_.frame_hdr = io_.hdr_base;
        io_.mb_rp = io_.mb_base;
        io_.out_wp = io_.out_start;
        io_.out_room = CODED_ROOM;
        cavlc_lib_code_frame(io_, uint32_t(header_.size() * 8));
        for (std::size_t i = CODED_ROOM; i < out_.size(); ++i)
            if (out_[i] != MARK)
                __builtin_trap(); // written past its room
        if (io_.lib_error || io_.enc_error || io_.out_size == 0)
            return {};
        if (io_.out_size > CODED_ROOM || io_.mb_bytes != r.records.size())
            __builtin_trap(); // took other records than the picture's
        return {out_.begin(), out_.begin() + io_.out_size};
    }

private:
    std::vector<uint8_t> header_, mb_;
    std::vector<uint8_t> out_ = std::vector<uint8_t>(CODED_ROOM + 64, MARK);
    cavlc_lib_io io_{};
    bool set_up_ = false;
};

// The coder reads a stream's parameter sets once, as one recording's never change: a unit whose
// parameter sets differ from the first ones seen starts another stream, which the round trip
// does not follow.
bool same_parameter_sets(const uint8_t* at, const uint8_t* end, std::vector<uint8_t> (&first)[2])
{
    const uint8_t* nal = nullptr;
    for (const uint8_t* p = at;; ++p) {
        const bool boundary = p >= end || cavlc_fuzz::start4(p, end);
        if (!boundary)
            continue;
        if (nal && nal < end && ((nal[0] & 0x1f) == 7 || (nal[0] & 0x1f) == 8)) {
            std::vector<uint8_t> set(nal, p < end ? p : end);
            std::vector<uint8_t>& kept = first[(nal[0] & 0x1f) - 7];
            if (kept.empty())
                kept = set;
            else if (kept != set)
                return false;
        }
        if (p >= end)
            return true;
        nal = p + 4;
        p += 3;
    }
}

} // namespace

DASHCAM_FUZZ_TARGET(cavlc_round_trip)
{
    if (size == 0)
        return 0;
    decoder source, again;
    coder enc;
    std::vector<uint8_t> sets[2];
    const uint8_t* at = data;
    for (int picture = 0; picture < 8 && at < data + size; ++picture) {
        const uint8_t* end = cavlc_fuzz::unit_end(at, data + size);
        if (!same_parameter_sets(at, end, sets))
            break;
        // The decoder rewrites the unit in place: a copy of exactly its size.
        std::vector<uint8_t> au(at, end);
        at = end;
        source.c.au_start = au.data();
        source.c.au_end = au.data() + au.size() - 1;
        source.c.read = source.c.au_start;
        source.c.out = source.words.data();
        if (cavld_decode(source.c) != 0)
            break; // what the refused unit set up may be what the next one needs
        dsp::cavlc_picture_records r;
        std::string error;
        if (!dsp::cavlc_records_from_decode(source.records(), r, error) || r.records.empty())
            break;
        std::vector<uint8_t> coded = enc.code(r);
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
