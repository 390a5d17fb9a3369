// A display's EDID memory as it answers on the display data channel: the 256-byte blocks at
// address 0x50 and the E-DDC segment pointer at 0x30 that selects which pair of blocks 0x50
// shows. The segment pointer lasts until the next STOP, as E-DDC has it.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "sim/soc/i2c_slave.h"

namespace sim {

inline constexpr uint8_t DDC_EDID_ADDR = 0x50;
inline constexpr uint8_t DDC_SEGMENT_ADDR = 0x30;

class ddc_edid {
public:
    ddc_edid() = default;
    ddc_edid(const ddc_edid&) = delete;
    ddc_edid& operator=(const ddc_edid&) = delete;

    // The sink's EDID (any number of 128-byte blocks); empty: no display answers.
    void set_edid(std::span<const uint8_t> bytes) { edid_.assign(bytes.begin(), bytes.end()); }
    bool present() const { return !edid_.empty(); }

    i2c_slave& data_port() { return data_chip_; }
    i2c_slave& segment_port() { return segment_chip_; }

private:
    struct data_chip final : i2c_slave {
        explicit data_chip(ddc_edid& d) : d(d) {}
        bool i2c_start(bool read) override
        {
            offset_next = !read;
            return d.present();
        }
        bool i2c_write(uint8_t byte) override
        {
            if (offset_next)
                d.offset_ = byte;
            offset_next = false;
            return true;
        }
        uint8_t i2c_read(bool) override
        {
            size_t at = size_t(d.segment_) * 256 + d.offset_++;
            return at < d.edid_.size() ? d.edid_[at] : 0xff;
        }
        void i2c_stop() override { d.segment_ = 0; }
        ddc_edid& d;
        bool offset_next = false;
    };
    struct segment_chip final : i2c_slave {
        explicit segment_chip(ddc_edid& d) : d(d) {}
        bool i2c_start(bool read) override { return !read && d.present(); }
        bool i2c_write(uint8_t byte) override
        {
            d.segment_ = byte;
            return true;
        }
        uint8_t i2c_read(bool) override { return 0xff; }
        void i2c_stop() override { d.segment_ = 0; }
        ddc_edid& d;
    };

    std::vector<uint8_t> edid_;
    uint8_t segment_ = 0;
    uint8_t offset_ = 0; // wraps within the 256-byte segment
    data_chip data_chip_{*this};
    segment_chip segment_chip_{*this};
};

} // namespace sim
