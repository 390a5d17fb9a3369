/*
 * Reads single fields out of H.264 parameter sets by walking the bits in order, since
 * variable-length codes leave no fixed offsets. sps_width and pps_cabac each put a bit reader over
 * the payload, step over the fields in front and return the one they want. Past the end the reader
 * yields zeros and sets a flag that stays set, which both functions check before they give a
 * value.
 */
#include "tools/cavlc/param_sets.h"

namespace cavlc_tool {

namespace {

// Bits of a unit's payload, emulation-prevention bytes (00 00 03) stepped over; a read past the
// end marks the reader spent and yields zeros.
class rbsp_bits {
public:
    explicit rbsp_bits(std::span<const uint8_t> d) : d_(d) {}

    uint32_t bit()
    {
        if (bit_ == 0) {
            // After two zero bytes a 3 is no data: in 00 00 03 01 the reader goes from the second
            // 00 straight to 01.
            if (zeros_ >= 2 && at_ < d_.size() && d_[at_] == 3) {
                ++at_;
                zeros_ = 0;
            }
            if (at_ >= d_.size()) {
                spent_ = true;
                return 0;
            }
            cur_ = d_[at_++];
            zeros_ = cur_ == 0 ? zeros_ + 1 : 0;
            bit_ = 8;
        }
        --bit_;
        return (cur_ >> bit_) & 1;
    }
    uint32_t bits(int n)
    {
        uint32_t v = 0;
        while (n-- > 0)
            v = v << 1 | bit();
        return v;
    }
    // Exp-Golomb; more than 31 leading zeros breaks the syntax.
    uint32_t ue()
    {
        int zeros = 0;
        while (bit() == 0) {
            if (spent_ || ++zeros > 31) {
                spent_ = true;
                return 0;
            }
        }
        // Two leading zeros, as in 00101, give 3 + 1 = 4. At the limit of 31 zeros the sum still
        // fits in 32 bits.
        return zeros ? (uint32_t(1) << zeros) - 1 + bits(zeros) : 0;
    }
    int32_t se()
    {
        const uint32_t k = ue();
        // Codes 1, 2, 3, 4 map to 1, -1, 2, -2.
        return k & 1 ? int32_t((k + 1) / 2) : -int32_t(k / 2);
    }
    bool spent() const { return spent_; }

private:
    std::span<const uint8_t> d_;
    size_t at_ = 0;
    uint8_t cur_ = 0;
    int bit_ = 0;
    int zeros_ = 0;
    bool spent_ = false;
};

// The profiles whose sequence parameter sets carry the chroma format and scaling matrices.
bool high_profile(uint32_t p)
{
    for (const uint32_t h : {100u, 110u, 122u, 244u, 44u, 83u, 86u, 118u, 128u, 138u, 139u, 134u, 135u})
        if (p == h)
            return true;
    return false;
}

void skip_scaling_list(rbsp_bits& r, int size)
{
    int32_t last = 8, next = 8;
    for (int j = 0; j < size && !r.spent(); ++j) {
        // Once next is 0 the list holds no more deltas, and the remaining entries must read no
        // bits.
        if (next != 0)
            next = (last + r.se() + 256) % 256;
        last = next == 0 ? last : next;
    }
}

} // namespace

std::optional<uint32_t> sps_width(std::span<const uint8_t> payload)
{
    rbsp_bits r(payload);
    const uint32_t profile = r.bits(8);
    r.bits(16); // constraint flags, level
    r.ue();     // seq_parameter_set_id
    if (high_profile(profile)) {
        const uint32_t chroma_format = r.ue();
        if (chroma_format == 3)
            r.bit(); // separate_colour_plane_flag
        r.ue();
        r.ue();  // bit depths
        r.bit(); // qpprime_y_zero_transform_bypass_flag
        if (r.bit())
            for (int i = 0; i < (chroma_format == 3 ? 12 : 8) && !r.spent(); ++i)
                if (r.bit())
                    skip_scaling_list(r, i < 6 ? 16 : 64);
    }
    r.ue(); // log2_max_frame_num_minus4
    const uint32_t poc_type = r.ue();
    if (poc_type == 0) {
        r.ue();
    } else if (poc_type == 1) {
        r.bit();
        r.se();
        r.se();
        const uint32_t cycle = r.ue();
        if (cycle > 255)
            return std::nullopt;
        for (uint32_t i = 0; i < cycle; ++i)
            r.se();
    }
    r.ue();  // max_num_ref_frames
    r.bit(); // gaps_in_frame_num_value_allowed_flag
    const uint32_t width_mbs = r.ue() + 1;
    // A coded 119 makes 120 macroblocks, or 1920 samples. A payload that ended in any field above
    // is caught here, as those reads only gave zeros.
    if (r.spent() || width_mbs > 4096)
        return std::nullopt;
    return width_mbs * 16;
}

std::optional<bool> pps_cabac(std::span<const uint8_t> payload)
{
    rbsp_bits r(payload);
    r.ue(); // pic_parameter_set_id
    r.ue(); // seq_parameter_set_id
    const bool cabac = r.bit() != 0;
    if (r.spent())
        return std::nullopt;
    return cabac;
}

} // namespace cavlc_tool
