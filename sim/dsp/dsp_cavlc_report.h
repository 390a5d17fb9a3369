// The DSP's side of the CAVLC results report (0x4011): in CAVLC recording the ARM codes the
// pictures and tells the DSP's rate control what each one really cost, per rate category and in
// total. The model keeps the running sums (it does not steer its encoder by them).
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace sim {

inline constexpr uint32_t CAVLC_REPORT_MAX = 6;

struct cavlc_bits_report {
    uint32_t reports = 0;                // reports taken
    uint32_t frames = 0;                 // frames they covered
    std::array<uint64_t, 4> category{};  // bits per rate category A to D, summed
    uint64_t total = 0;                  // the frames' sizes in bits, summed
    uint32_t last_total = 0;             // size of the newest reported frame
};

// Takes one 0x4011 block; false with a reason (and nothing counted) for a count of 0 or above
// the block's six entries.
bool cavlc_report_take(const uint8_t* block, cavlc_bits_report& r, std::string& why);

} // namespace sim
