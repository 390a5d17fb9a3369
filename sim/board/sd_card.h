// Memory cards for the SD socket: SDSC (CSD version 1, byte addresses), SDHC/SDXC (CSD version 2,
// sector addresses) and MMC (CMD1 start-up, extended CSD, bus test, SWITCH), backed by an image
// file. The card runs the SD state machine (idle, ready, ident, stby, tran, data, rcv, prg, dis,
// ina; btst for MMC): a command its state does not allow is ignored and flagged as illegal in the
// next response, as cards do.
//
// The card keeps its data lines and clock honest: a data phase at a bus width the card was not
// switched to, or at a clock above its speed mode, arrives as CRC errors. Faults can be injected
// for the next commands or blocks.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sim/board/sd_image.h"
#include "sim/soc/sd_slot.h"

namespace sim {

enum class sd_card_kind : uint8_t { sdsc, sdhc, mmc };

struct sd_card_options {
    sd_card_kind kind = sd_card_kind::sdhc;
    bool answers_cmd8 = true;       // false: an SD 1.x card (SDSC only)
    bool high_speed = true;         // SD high-speed function / MMC 52 MHz
    unsigned mmc_lines = 8;         // data lines an MMC card has (1, 4 or 8)
    sim_time init_time = 20 * MS;   // power-up busy seen by ACMD41 / CMD1
    sim_time read_access = 100 * US;
    sim_time write_busy = 250 * US; // programming time of a single-block write
    // Busy between the blocks of a multi-block write: the card buffers the run and programs it
    // as it streams, so a recorder's sequential writes keep up with the speed class its status
    // reports (class 10 in high-speed mode: 10 MB/s and more).
    sim_time stream_busy = 20 * US;
    sim_time r1b_busy = 20 * US;    // busy after CMD7, CMD12 (read), SWITCH
    bool instant = false;           // no access or programming time (benchmarks)
};

// The speed class an SD card's status reports: code 4 is class 10, at least 10 MB/s written in
// high-speed mode.
inline constexpr uint8_t SD_STATUS_SPEED_CLASS = 4;
inline constexpr uint64_t SD_SPEED_CLASS_BYTES_PER_S = 10'000'000;

// Card status bits (R1).
inline constexpr uint32_t SD_ST_OUT_OF_RANGE = 1u << 31;
inline constexpr uint32_t SD_ST_ADDRESS_ERROR = 1u << 30;
inline constexpr uint32_t SD_ST_BLOCK_LEN_ERROR = 1u << 29;
inline constexpr uint32_t SD_ST_ERASE_SEQ_ERROR = 1u << 28;
inline constexpr uint32_t SD_ST_ERASE_PARAM = 1u << 27;
inline constexpr uint32_t SD_ST_COM_CRC_ERROR = 1u << 23;
inline constexpr uint32_t SD_ST_ILLEGAL_COMMAND = 1u << 22;
inline constexpr uint32_t SD_ST_ERROR = 1u << 19;
inline constexpr uint32_t SD_ST_SWITCH_ERROR = 1u << 7;
inline constexpr uint32_t SD_ST_READY_FOR_DATA = 1u << 8;
inline constexpr uint32_t SD_ST_APP_CMD = 1u << 5;

enum class sd_state : uint8_t { idle, ready, ident, stby, tran, data, rcv, prg, dis, btst, ina };
const char* sd_state_name(sd_state s);

// Injectable faults; each applies to the next `count` matching events.
enum class sd_fault : uint8_t {
    reply_crc,     // the next reply arrives with a broken CRC (the card did execute it)
    no_reply,      // the card ignores the next command (the host times out)
    data_crc,      // the next data block arrives (or is acknowledged) with a CRC error
    data_timeout,  // the card sends nothing for the next read block
    long_busy,     // the next block write keeps the card busy for long_busy_time
};

class sd_card final : public sd_slot_card {
public:
    // The card takes over the image; its size gives the capacity.
    sd_card(std::unique_ptr<sd_image> image, const sd_card_options& opt);

    const char* kind_name() const override;
    sd_reply command(unsigned index, uint32_t arg, const sd_bus& bus) override;
    sd_data_result read_block(std::span<uint8_t> blk, const sd_bus& bus) override;
    sd_data_result write_block(std::span<const uint8_t> blk, const sd_bus& bus, sim_time* busy) override;
    sim_time read_access_time() const override { return opt_.instant ? 0 : opt_.read_access; }
    void power(uint32_t millivolts) override;

    // Inspection and test handles.
    sd_state state() const;
    uint16_t rca() const { return rca_; }
    unsigned bus_width() const { return width_; }
    bool in_high_speed() const { return hs_; }
    uint64_t capacity_sectors() const { return capacity_; }
    const std::array<uint32_t, 4>& cid() const { return cid_; }
    const std::array<uint32_t, 4>& csd() const { return csd_; }
    void inject(sd_fault f, unsigned count = 1);
    void set_long_busy_time(sim_time t) { long_busy_time_ = t; }
    void set_instant(bool on) { opt_.instant = on; }
    // The supply goes for good (the world's power cut): no block written after it reaches the
    // image, and the host cannot power the card up again.
    void lose_power();
    // A power cut seen from the card's side: after n more block writes have reached the image,
    // none does (the card still answers, as it would until the host notices the supply gone).
    // n < 0 takes the cut away. Blocks written so far, cut ones not counted.
    void cut_after_writes(int64_t n);
    uint64_t blocks_written() const { return blocks_written_; }

private:
    enum class xfer_kind : uint8_t { none, blocks_read, blocks_write, fixed_read, fixed_write, bus_test_write };

    bool is_sd() const { return opt_.kind != sd_card_kind::mmc; }
    bool block_addressed() const;
    uint32_t ocr() const;
    void reset_to_idle();
    void settle();
    void store_run(); // the image's open run to its file; an I/O error shows in the status
    bool take_fault(sd_fault f);
    sd_reply execute(unsigned index, uint32_t arg);
    sd_reply r1(uint32_t errors, sd_state at, sim_time busy = 0);
    sd_reply illegal();
    sd_reply app_command(unsigned index, uint32_t arg, sd_state at);
    sd_reply data_command(unsigned index, uint32_t arg, sd_state at);
    bool bus_ok(const sd_bus& bus, bool bus_test) const;
    bool address(uint32_t arg, uint64_t& sector, uint32_t& errors) const;
    void build_registers();
    void start_fixed_read(std::vector<uint8_t> bytes);
    sd_reply sd_switch(uint32_t arg, sd_state at);
    sd_reply mmc_switch(uint32_t arg, sd_state at);

    std::unique_ptr<sd_image> image_;
    sd_card_options opt_;
    uint64_t capacity_ = 0; // sectors as the CSD gives them
    std::array<uint32_t, 4> cid_{}, csd_{};
    std::array<uint8_t, 512> ext_csd_{};

    bool powered_ = false;
    bool supply_lost_ = false;
    uint64_t blocks_written_ = 0;
    int64_t cut_at_ = -1; // blocks_written_ after which nothing reaches the image
    sim_time power_off_at_ = 0;
    bool ever_powered_ = false;
    sd_state state_ = sd_state::idle;
    sd_state after_busy_ = sd_state::tran; // where prg ends
    sim_time busy_until_ = 0;
    uint16_t rca_ = 0;
    uint32_t status_ = 0; // pending error bits, reported by the next response
    bool app_next_ = false;
    bool cmd8_seen_ = false;
    bool init_started_ = false;
    sim_time ready_at_ = 0;
    bool ready_ = false;
    unsigned width_ = 1;
    bool hs_ = false;
    uint32_t block_len_ = 512;
    uint32_t erase_start_ = 0, erase_end_ = 0;
    bool erase_start_set_ = false, erase_end_set_ = false;
    uint32_t mmc_block_count_ = 0;

    xfer_kind xfer_ = xfer_kind::none;
    uint64_t xfer_sector_ = 0;
    uint32_t xfer_left_ = 0; // blocks, 0 = open-ended
    bool xfer_multi_ = false;
    std::vector<uint8_t> fixed_;
    bool fixed_bus_test_ = false;
    std::array<uint8_t, 2> bus_test_{};

    std::array<unsigned, 5> faults_{};
    sim_time long_busy_time_ = 3 * SEC;
};

// A card for an image: SDHC above 2 GiB, SDSC up to it. The SDHC capacity rounds down to whole
// 512 KB units and the SDSC capacity to what its CSD can express, as on real cards.
std::unique_ptr<sd_card> sd_card_for_image(std::unique_ptr<sd_image> image, sd_card_options opt = {});

} // namespace sim
