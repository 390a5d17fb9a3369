// An SDIO card for the SDIO socket: CMD5 operating conditions, CMD3/CMD7 addressing, CMD52 direct
// register access and CMD53 extended access over the common registers (CCCR), the function basic
// registers (FBR), the card information structure (CIS) and a small register RAM per function.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "sim/soc/sd_slot.h"

namespace sim {

inline constexpr uint32_t SDIO_CIS_BASE = 0x1000;     // common CIS
inline constexpr uint32_t SDIO_FUNC_CIS_BASE = 0x2000; // function f's CIS at + (f - 1) * 0x100
inline constexpr size_t SDIO_FUNC_RAM = 4096;

class sdio_card final : public sd_slot_card {
public:
    explicit sdio_card(unsigned functions = 1, sim_time init_time = 5 * MS);

    const char* kind_name() const override { return "SDIO"; }
    sd_reply command(unsigned index, uint32_t arg, const sd_bus& bus) override;
    sd_data_result read_block(std::span<uint8_t> blk, const sd_bus& bus) override;
    sd_data_result write_block(std::span<const uint8_t> blk, const sd_bus& bus, sim_time* busy) override;
    sim_time read_access_time() const override { return 10 * US; }
    void power(uint32_t millivolts) override;

    uint16_t rca() const { return rca_; }
    bool selected() const { return selected_; }
    uint8_t peek(unsigned function, uint32_t addr) const;

private:
    enum class st : uint8_t { idle, ready, stby, cmd, trn };
    uint8_t read_reg(unsigned function, uint32_t addr) const;
    void write_reg(unsigned function, uint32_t addr, uint8_t value);
    sd_reply r5(uint8_t flags, uint8_t data) const;
    void reset();

    unsigned functions_;
    sim_time init_time_;
    bool powered_ = false;
    sim_time off_at_ = 0;
    bool ever_ = false;
    st state_ = st::idle;
    bool init_started_ = false;
    sim_time ready_at_ = 0;
    uint16_t rca_ = 0;
    bool selected_ = false;
    std::array<uint8_t, 256> cccr_{};
    std::array<std::array<uint8_t, 256>, 8> fbr_{};
    std::vector<uint8_t> cis_;
    std::array<std::vector<uint8_t>, 8> ram_;

    // The open CMD53 transfer.
    unsigned xf_func_ = 0;
    uint32_t xf_addr_ = 0;
    bool xf_incr_ = false, xf_write_ = false;
    uint32_t xf_unit_ = 0, xf_units_ = 0;
};

} // namespace sim
