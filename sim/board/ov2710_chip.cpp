#include "sim/board/ov2710_chip.h"

#include <algorithm>

namespace sim {

namespace {
enum : uint16_t {
    R_SYSTEM_CTRL = 0x3008, // bit 7 software reset (self-clearing), bit 6 power down
    R_CHIP_ID_H = 0x300a,
    R_CHIP_ID_L = 0x300b,
    R_PLL_MULT = 0x3011,
    R_GROUP = 0x3212,
    R_EXPO_H = 0x3500,
    R_EXPO_M = 0x3501,
    R_EXPO_L = 0x3502,
    R_GAIN_A = 0x350a,
    R_GAIN_B = 0x350b,
    R_DUMMY_H = 0x350c,
    R_DUMMY_L = 0x350d,
    R_HTS_H = 0x380c,
    R_HTS_L = 0x380d,
    R_VTS_H = 0x380e,
    R_VTS_L = 0x380f,
};
} // namespace

ov2710_chip::ov2710_chip(std::function<uint32_t()> xclk_hz) : xclk_hz_(std::move(xclk_hz))
{
    regs_[R_CHIP_ID_H] = 0x27;
    regs_[R_CHIP_ID_L] = 0x10;
    regs_[R_SYSTEM_CTRL] = 0x42; // powered down until the first reset
    regs_[R_PLL_MULT] = 0x28;
    regs_[R_HTS_H] = 0x09;
    regs_[R_HTS_L] = 0x74;
    regs_[R_VTS_H] = 0x04;
    regs_[R_VTS_L] = 0x50;
}

ov2710_chip::~ov2710_chip() { clock_cancel(frame_event_); }

bool ov2710_chip::i2c_start(bool read)
{
    if (!read)
        address_bytes_ = 0;
    return true;
}

bool ov2710_chip::i2c_write(uint8_t byte)
{
    if (address_bytes_ < 2) {
        pointer_ = uint16_t(address_bytes_ == 0 ? byte << 8 : (pointer_ & 0xff00) | byte);
        ++address_bytes_;
        return true;
    }
    store(pointer_++, byte);
    return true;
}

uint8_t ov2710_chip::i2c_read(bool) { return regs_[pointer_++]; }

void ov2710_chip::i2c_stop() {}

void ov2710_chip::store(uint16_t r, uint8_t v)
{
    if (r == R_CHIP_ID_H || r == R_CHIP_ID_L)
        return; // read-only
    if (r == R_GROUP) {
        regs_[r] = v;
        if ((v & 0xf0) == 0x00) {
            group_hold_ = true;
        } else if ((v & 0xf0) == 0x10) {
            // end of the group's writes; they wait for the launch
        } else if ((v & 0xf0) == 0xa0) {
            group_hold_ = false;
            for (auto [hr, hv] : held_)
                apply(hr, hv);
            held_.clear();
        }
        return;
    }
    if (group_hold_)
        held_.emplace_back(r, v);
    else
        apply(r, v);
}

void ov2710_chip::apply(uint16_t r, uint8_t v)
{
    writes_.emplace_back(r, v);
    if (r == R_SYSTEM_CTRL) {
        regs_[r] = uint8_t(v & ~0x80); // the reset completes at once and clears its bit
        const bool run = !(v & 0x40);
        if (run && !frame_event_ && xclk_hz_() != 0) {
            frame_event_ = clock_in(frame_period(), [this] { frame_start(); });
            streaming_since_ = clock_now();
        }
        if (!run && frame_event_) {
            clock_cancel(frame_event_);
            frame_event_ = 0;
        }
        return;
    }
    regs_[r] = v;
}

uint32_t ov2710_chip::exposure_regs() const
{
    return (uint32_t(regs_[R_EXPO_H] & 0x0f) << 16 | uint32_t(regs_[R_EXPO_M]) << 8 | regs_[R_EXPO_L]) >> 4;
}

uint64_t ov2710_chip::pixel_hz() const { return uint64_t(xclk_hz_()) * (regs_[R_PLL_MULT] & 0x3f) / 12; }

sim_time ov2710_chip::frame_period() const
{
    const uint64_t hts = uint64_t(regs_[R_HTS_H]) << 8 | regs_[R_HTS_L];
    const uint64_t lines = (uint64_t(regs_[R_VTS_H]) << 8 | regs_[R_VTS_L]) + (uint64_t(regs_[R_DUMMY_H]) << 8 | regs_[R_DUMMY_L]);
    const uint64_t hz = pixel_hz();
    if (hz == 0 || hts == 0 || lines == 0)
        return 1 * SEC; // a sensor without a usable timing still moves on, slowly
    return hts * lines * SEC / hz;
}

void ov2710_chip::frame_start()
{
    // This frame takes the exposure latched a frame ago and the gain written since the last
    // start; the exposure written since then is latched for the next frame.
    exposure_now_ = exposure_next_;
    exposure_next_ = exposure_regs();
    gain_a_now_ = regs_[R_GAIN_A];
    gain_b_now_ = regs_[R_GAIN_B];
    const uint32_t hts = uint32_t(regs_[R_HTS_H]) << 8 | regs_[R_HTS_L];
    const uint32_t lines = (uint32_t(regs_[R_VTS_H]) << 8 | regs_[R_VTS_L]) + (uint32_t(regs_[R_DUMMY_H]) << 8 | regs_[R_DUMMY_L]);
    // A frame integrates no longer than it lasts: a longer exposure needs longer frames (dummy
    // lines), which is what slow shutter gives it.
    frames_.push_back({frame_number_++, clock_now(), std::min(exposure_now_, lines), gain_a_now_, gain_b_now_, hts, lines});
    if (frames_.size() > 4096)
        frames_.erase(frames_.begin(), frames_.begin() + 2048); // a long run keeps its recent frames
    frame_event_ = clock_in(frame_period(), [this] { frame_start(); });
    if (frame_listener_)
        frame_listener_();
}

std::vector<ov2710_frame> ov2710_chip::frames_take()
{
    std::vector<ov2710_frame> f;
    f.swap(frames_);
    return f;
}

std::vector<std::pair<uint16_t, uint8_t>> ov2710_chip::writes_take()
{
    std::vector<std::pair<uint16_t, uint8_t>> w;
    w.swap(writes_);
    return w;
}

} // namespace sim
