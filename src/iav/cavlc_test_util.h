// Test helpers: H.264 syntax written by hand (parameter sets, slice headers, macroblock bits)
// into NAL units with emulation prevention.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "src/iav/cavld.h"

namespace cavlc_test {

// The player-side decoder in its own work area, with room for `out_words` words of records; its
// state (parameter sets, references) carries from one access unit to the next.
struct cavld_rig {
    std::vector<uint64_t> work = std::vector<uint64_t>(CAVLD_WORK_SIZE / 8);
    std::vector<uint32_t> words;
    cavld_ctx_t c{};

    explicit cavld_rig(size_t out_words) : words(out_words) {
        c.work = reinterpret_cast<uint8_t*>(work.data());
        c.work_size = CAVLD_WORK_SIZE;
        c.out_buf = words.data();
        c.out_buf_size = static_cast<uint32_t>(words.size() * 4);
        cavld_setup_work(c);
        cavld_init(c);
    }
    cavld_rig(const cavld_rig&) = delete;
    cavld_rig& operator=(const cavld_rig&) = delete;

    // Decodes one access unit into the start of the record area; true when the decoder took it
    // (else `c.errors` says why).
    bool decode(std::vector<uint8_t>& au) {
        c.au_start = au.data();
        c.au_end = au.data() + au.size() - 1;
        c.read = au.data();
        c.out = words.data();
        return cavld_decode(c) == 0;
    }
    std::span<const uint32_t> records() const { return {words.data(), static_cast<size_t>(c.out - words.data())}; }
    // The records with each word's four bytes high first, the order the DSP reads them in.
    std::vector<uint8_t> record_bytes() const {
        std::vector<uint8_t> b;
        for (const uint32_t w : records())
            for (int k = 24; k >= 0; k -= 8) b.push_back(static_cast<uint8_t>(w >> k));
        return b;
    }
};

class bits {
public:
    bits& u(uint32_t v, int n) {
        for (int i = n - 1; i >= 0; --i) bit_.push_back(i >= 32 ? 0 : (v >> i) & 1);
        return *this;
    }
    bits& ue(uint32_t v) {
        const uint32_t x = v + 1;
        int len = 0;
        while ((x >> len) > 1) ++len;
        u(0, len);
        return u(x, len + 1);
    }
    bits& se(int32_t v) { return ue(v > 0 ? 2 * static_cast<uint32_t>(v) - 1 : 2 * static_cast<uint32_t>(-v)); }
    size_t size() const { return bit_.size(); }
    // The NAL unit: start code, header byte, payload with rbsp trailing bits and emulation
    // prevention.
    std::vector<uint8_t> nal(uint8_t header, bool trailing = true) const {
        std::vector<uint8_t> b = {0, 0, 0, 1, header};
        std::vector<uint8_t> rbsp;
        std::vector<uint8_t> v = bit_;
        if (trailing) v.push_back(1);
        while (v.size() % 8) v.push_back(0);
        for (size_t i = 0; i < v.size(); i += 8) {
            uint8_t x = 0;
            for (int k = 0; k < 8; ++k) x = static_cast<uint8_t>((x << 1) | v[i + k]);
            rbsp.push_back(x);
        }
        int zeros = 0;
        for (uint8_t x : rbsp) {
            if (zeros >= 2 && x <= 3) {
                b.push_back(3);
                zeros = 0;
            }
            b.push_back(x);
            zeros = x ? 0 : zeros + 1;
        }
        return b;
    }

private:
    std::vector<uint8_t> bit_;
};

// A Baseline SPS (id 0, frame_num 4 bits, POC type 2) of w x h macroblocks.
inline std::vector<uint8_t> sps(uint32_t w, uint32_t h) {
    bits b;
    b.u(66, 8).u(0xc0, 8).u(30, 8).ue(0).ue(0).ue(2).ue(2).u(0, 1).ue(w - 1).ue(h - 1).u(1, 1).u(1, 1).u(0, 1).u(0, 1);
    return b.nal(0x67);
}

inline std::vector<uint8_t> pps(uint32_t refs, uint32_t slice_groups_minus1 = 0) {
    bits b;
    b.ue(0).ue(0).u(0, 1).u(0, 1).ue(slice_groups_minus1);
    if (slice_groups_minus1) b.ue(0);  // slice_group_map_type, nothing more
    b.ue(refs - 1).ue(0).u(0, 1).u(0, 2).se(0).se(0).se(0).u(1, 1).u(0, 1).u(0, 1);
    return b.nal(0x68);
}

// Slice header of a non-IDR reference picture (nal_ref_idc 2) for the SPS and PPS above.
inline bits slice_header(uint32_t slice_type, uint32_t first_mb = 0, uint32_t refs_override = 0) {
    bits b;
    b.ue(first_mb).ue(slice_type).ue(0).u(1, 4);
    if (slice_type % 5 == 0) {
        b.u(refs_override ? 1 : 0, 1);
        if (refs_override) b.ue(refs_override - 1);
        b.u(0, 1);  // no reordering
    }
    b.u(0, 1);      // no adaptive marking
    b.se(0).ue(0).se(0).se(0);
    return b;
}

inline void append(std::vector<uint8_t>& to, const std::vector<uint8_t>& v) { to.insert(to.end(), v.begin(), v.end()); }

} // namespace cavlc_test
