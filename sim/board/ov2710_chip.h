// The image sensor on I2C bus 0 (7-bit address 0x36: written at 0x6c, read at 0x6d): 16-bit
// register addresses, 8-bit data, the pointer moving with every byte of a burst.
//
// It reports its ID (0x300a/0x300b = 0x27 0x10) and keeps its register file. Once its clock runs
// and a software reset (0x3008 bit 7) has been written it streams frames on the machine clock:
// the pixel clock is the input clock x (0x3011 & 0x3f) / 12, a line is 0x380c/0x380d pixel
// clocks, a frame is 0x380e/0x380f lines plus the dummy lines of 0x350c/0x350d.
//
// Exposure and gain take effect as the sensor's pipeline does: an exposure (0x3500-0x3502, lines
// x 16) written during frame n exposes frame n + 2; a gain (0x350a/0x350b) written during frame
// n applies to frame n + 1; no frame integrates longer than its own lines (a longer exposure
// needs dummy lines). Writes between a group-hold start (0x3212 = 0x0X) and its launch
// (0x3212 = 0xaX) are held back and land together at the launch. Each frame start is kept in a
// trace with the exposure and gain that frame was taken with.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "sim/machine/clock.h"
#include "sim/soc/i2c_slave.h"

namespace sim {

inline constexpr uint8_t OV2710_ADDR7 = 0x36;

struct ov2710_frame {
    uint64_t number;
    sim_time start;
    uint32_t exposure_lines; // 0x3500-0x3502 >> 4 in force for this frame, at most its lines
    uint8_t gain_a, gain_b;  // 0x350a, 0x350b in force for this frame
    uint32_t line_length, frame_lines; // pixel clocks a line, lines a frame (with dummy lines)
};

class ov2710_chip final : public i2c_slave {
public:
    // xclk_hz gives the sensor's input clock (the clock block's sensor clock on the board).
    explicit ov2710_chip(std::function<uint32_t()> xclk_hz);
    ~ov2710_chip() override;
    ov2710_chip(const ov2710_chip&) = delete;
    ov2710_chip& operator=(const ov2710_chip&) = delete;

    bool i2c_start(bool read) override;
    bool i2c_write(uint8_t byte) override;
    uint8_t i2c_read(bool more) override;
    void i2c_stop() override;

    uint8_t reg(uint16_t r) const { return regs_[r]; }
    bool streaming() const { return frame_event_ != 0; }
    // When the streaming going on began (the simulated time of the start).
    sim_time streaming_since() const { return streaming_since_; }
    // Pixel clock in Hz and frame period from the registers in force.
    uint64_t pixel_hz() const;
    sim_time frame_period() const;
    // Frames since streaming began, in order; take also clears.
    const std::vector<ov2710_frame>& frames() const { return frames_; }
    std::vector<ov2710_frame> frames_take();
    // Every register write in order (after the group hold), as (register, value).
    std::vector<std::pair<uint16_t, uint8_t>> writes_take();
    // Called at every frame start, once the frame is in the trace: the vertical sync that paces
    // the video input behind the sensor.
    void set_frame_listener(std::function<void()> f) { frame_listener_ = std::move(f); }

private:
    void store(uint16_t r, uint8_t v);
    void apply(uint16_t r, uint8_t v);
    void frame_start();
    uint32_t exposure_regs() const;

    std::function<uint32_t()> xclk_hz_;
    std::array<uint8_t, 0x10000> regs_{};
    uint16_t pointer_ = 0;
    unsigned address_bytes_ = 0;
    bool group_hold_ = false;
    std::vector<std::pair<uint16_t, uint8_t>> held_;
    std::vector<std::pair<uint16_t, uint8_t>> writes_;
    // The exposure pipeline: latched at one frame start, in force from the next.
    uint32_t exposure_next_ = 0, exposure_now_ = 0;
    uint8_t gain_a_now_ = 0, gain_b_now_ = 0;
    event_id frame_event_ = 0;
    sim_time streaming_since_ = 0;
    uint64_t frame_number_ = 0;
    std::vector<ov2710_frame> frames_;
    std::function<void()> frame_listener_;
};

} // namespace sim
