// What the SD host controller sees of a card: commands on the CMD line with their replies, data
// blocks on the DAT lines, busy on DAT0, and the supply. The host model knows no card kinds; the
// card models (memory cards, SDIO cards) answer as their state machines say.
//
// A socket holds at most one card and the mechanical write-protect tab; it tells its listener
// (the host controller) when a card goes in or out. The board's two sockets outlive machines: a
// card stays in its socket across a reset, and each machine's host controller is handed them.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "sim/machine/clock.h"

namespace sim {

// The shape of a reply as it arrives on the CMD line.
enum class sd_reply_kind : uint8_t {
    none,    // the card stayed silent (illegal command, wrong address, no power)
    short48, // R1, R1b, R5, R6, R7: index and CRC are valid
    ocr48,   // R3, R4: index field all ones, CRC field all ones (not a CRC)
    long136, // R2: 120 bits of CID or CSD with their own CRC
};

struct sd_reply {
    sd_reply_kind kind = sd_reply_kind::none;
    uint32_t payload = 0;         // bits 39..8 of a 48-bit reply
    std::array<uint32_t, 4> r2{}; // bits 127..0 of CID/CSD, r2[0] = bits 31..0
    bool bad_crc = false;         // the reply arrived with a broken CRC (injected fault)
    sim_time busy = 0;            // DAT0 held low this long after the reply (R1b)
    bool starts_data = false;     // the command opened a data phase (read or write)
};

// The bus as the host drives it while data moves.
struct sd_bus {
    unsigned width = 1;    // data lines: 1, 4 or 8
    uint32_t clock_hz = 0; // SD clock
};

enum class sd_data_result : uint8_t {
    ok,
    crc_error, // the block (or its CRC status token) arrived broken
    timeout,   // the card sent nothing (no start bit / no CRC status)
};

class sd_slot_card {
public:
    virtual ~sd_slot_card() = default;

    virtual const char* kind_name() const = 0;
    // One command as it completes on the CMD line, at the bus settings in force.
    virtual sd_reply command(unsigned index, uint32_t arg, const sd_bus& bus) = 0;
    // The next block of an open read data phase; blk.size() is the host's block size.
    virtual sd_data_result read_block(std::span<uint8_t> blk, const sd_bus& bus) = 0;
    // The next block of an open write data phase; *busy is how long the card then holds DAT0.
    virtual sd_data_result write_block(std::span<const uint8_t> blk, const sd_bus& bus, sim_time* busy) = 0;
    // Time from a read command's reply to its first data block.
    virtual sim_time read_access_time() const = 0;
    // The supply: on at the given voltage in millivolts, or off (millivolts 0).
    virtual void power(uint32_t millivolts) = 0;
};

class sd_socket {
public:
    // Called with true when a card went in, false when it came out.
    using listener = std::function<void(bool present)>;

    sd_socket() = default;
    sd_socket(const sd_socket&) = delete;
    sd_socket& operator=(const sd_socket&) = delete;

    sd_slot_card* card() const { return card_.get(); }
    bool present() const { return card_ != nullptr; }
    bool write_protected() const { return protect_; }

    // Puts a card in (a card already there comes out first) / takes it out.
    void insert(std::unique_ptr<sd_slot_card> card);
    std::unique_ptr<sd_slot_card> eject();
    void set_protect(bool on) { protect_ = on; }

    void set_listener(listener l) { listener_ = std::move(l); }

private:
    std::unique_ptr<sd_slot_card> card_;
    bool protect_ = false;
    listener listener_;
};

// The board's sockets: 0 the SD socket, 1 the SDIO socket.
inline constexpr unsigned SD_SOCKETS = 2;
std::array<sd_socket, SD_SOCKETS>& sd_sockets();

} // namespace sim
