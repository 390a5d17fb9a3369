// The video-output block at 0x60008000: the on-chip digital video encoder (DVE) registers at
// 0x80-0x1bc and 0x400 up, the output channel's registers from 0x400 (control and timing, windows,
// background, digital output format, the TV window words, colour-space conversion, CLUT and
// cursor).
//
// The registers are plain words. The control word at 0x400 also tells the clock routines whether
// the output runs: a reset (bit 31) completes at once and reads back as running (bit 30), unless
// the board holds the block so that its reset never completes. While the output runs interlaced
// (bit 30 and bits 24-25 set) each field raises the field interrupt and flips the field identity.
// Every write is kept in a trace (offset, value) so tests can hold a driver's register sequence
// against the tables it programs.
#pragma once

#include <array>
#include <cstdint>
#include <utility>
#include <vector>

#include "sim/machine/clock.h"
#include "sim/soc/bus.h"
#include <functional>

namespace sim {

inline constexpr uint32_t VOUT_BASE = 0x60008000;
inline constexpr uint32_t VOUT_SIZE = 0x1000;

enum vout_reg : uint32_t {
    // Digital video encoder.
    DVE_FIRST = 0x080,        // subcarrier and encoder words 0x80-0x1bc
    DVE_LAST = 0x1bc,
    // Output channel.
    VOUT_STATUS = 0x400,      // control: bit 31 reset, bit 30 run, bit 29 restart, bit 4 TV path off
    VOUT_FIELD = 0x404,       // r: status (bit 5 CLUT write ready)
    VOUT_FRAME_SIZE = 0x408,  // (columns-1) << 16 | (lines-1)
    VOUT_HSYNC = 0x40c,       // start bits 0-11, end bits 16-27
    VOUT_VSYNC_TOP = 0x410,   // start bits 0-14, end bits 16-30
    VOUT_VSYNC_BOTTOM = 0x414,
    VOUT_ACTIVE_START = 0x418, // x bits 0-11, y bits 16-27
    VOUT_ACTIVE_END = 0x41c,
    VOUT_BACKGROUND = 0x428,  // luma << 16 | Cb << 8 | Cr
    VOUT_DIGITAL_FMT = 0x430, // digital output control
    VOUT_TV_MODE = 0x434,     // TV-output mode
    VOUT_FRAME_LINES2 = 0x49c, // bottom-field lines - 1
    VOUT_CHANNEL_LAST = 0x4b0,
    VOUT_TV_WINDOW = 0x660,   // three words 0x660-0x668
    VOUT_CSC1_MATRIX = 0x66c, // six words, then three clamps at 0x684
    VOUT_CSC1_CLAMP = 0x684,
    VOUT_CSC2_MATRIX = 0x690,
    VOUT_CSC2_CLAMP = 0x6a8,
    VOUT_CSC_LAST = 0x6b0,
    VOUT_CLUT_FIRST = 0x800,  // CLUT 0x800-0xbfc, cursor 0xc00-0xc8c
    VOUT_CURSOR_LAST = 0xc8c,
};
inline constexpr uint32_t VOUT_CTRL_RESET = 1u << 31;
inline constexpr uint32_t VOUT_CTRL_RUN = 1u << 30;
inline constexpr uint32_t VOUT_STATUS_CLUT_READY = 1u << 5;
inline constexpr uint32_t VOUT_CTRL_INTERLACED = 3u << 24;
// The field interrupt shares its line with the DSP's video-input interrupt.
inline constexpr unsigned VOUT_FIELD_LINE = 2;
// One field of a 59.94 fields-a-second output.
inline constexpr sim_time VOUT_FIELD_PERIOD = 16683333 * NS;

struct vout_handles {
    std::function<void()> field_irq;          // one edge pair on the field interrupt line
    std::function<void(bool odd)> field_id;   // the field-identity bit the core reads
};

class vout_model final : public bus_device {
public:
    vout_model() = default;
    explicit vout_model(vout_handles h) : h_(std::move(h)) {}
    ~vout_model() override;
    const char* name() const override { return "vout"; }
    uint32_t read32(uint32_t offset) override;
    void write32(uint32_t offset, uint32_t value) override;

    // Test and board side: what the control word reads (the clock routines' running test).
    void set_status(uint32_t status) { regs_[VOUT_STATUS / 4] = status; }
    // Board side: a block whose reset never completes (bit 30 stays clear).
    void hang_reset(bool on) { hang_ = on; }
    uint64_t fields() const { return fields_; }
    uint32_t reg(uint32_t offset) const { return regs_.at(offset / 4); }
    // Every write since power-on or the last take, in order.
    const std::vector<std::pair<uint32_t, uint32_t>>& trace() const { return trace_; }
    std::vector<std::pair<uint32_t, uint32_t>> trace_take();

private:
    static bool defined(uint32_t offset);
    bool field_running() const;
    void arm_field();
    void field();

    vout_handles h_;
    bool hang_ = false;
    bool odd_ = false;
    uint64_t fields_ = 0;
    event_id field_event_ = 0;
    sim_time field_due_ = 0;

    std::array<uint32_t, VOUT_SIZE / 4> regs_{}; // the output is off at power-on
    std::vector<std::pair<uint32_t, uint32_t>> trace_;
};

} // namespace sim
