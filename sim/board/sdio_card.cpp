/*
 * Answers a host's commands as a state machine, from idle through ready and standby to command and
 * transfer, over registers held in arrays. CMD53 only records the direction, address, unit size
 * and unit count; read_block or write_block then moves one unit per call and returns the card to
 * the command state after the last. Both, like CMD52, go through read_reg and write_reg. A card
 * without power, or a command that does not fit the state, gives an empty reply.
 */
#include "sim/board/sdio_card.h"

namespace sim {
namespace {

constexpr uint32_t SDIO_OCR = 0x00ff8000u;
constexpr uint8_t R5_ILLEGAL = 0x40, R5_FUNCTION = 0x02, R5_RANGE = 0x01;

} // namespace

// The count is held to 1..7 because CMD5 reports it, and CMD52 and CMD53 select a function, in
// three bits.
sdio_card::sdio_card(unsigned functions, sim_time init_time)
    : functions_(functions < 1 ? 1 : functions > 7 ? 7 : functions), init_time_(init_time)
{
    // Common CIS: manufacturer, function id, function extension (block size 512, 25 MHz), end.
    cis_ = {0x20, 4, 0x9f, 0x9f, 0x01, 0x00, 0x21, 2, 0x0c, 0x00, 0x22, 4, 0x00, 0x00, 0x02, 0x32, 0xff};
    // Filled here and not in reset(), so function RAM keeps its contents over a power cycle,
    // unlike the CCCR and FBR.
    for (unsigned f = 1; f <= functions_; ++f)
        ram_[f].assign(SDIO_FUNC_RAM, 0);
    reset();
}

void sdio_card::reset()
{
    state_ = st::idle;
    init_started_ = false;
    rca_ = 0;
    selected_ = false;
    cccr_ = {};
    cccr_[0x00] = 0x32; // CCCR 3.0 layout... SDIO 3.0 / format 2
    cccr_[0x01] = 0x02;
    cccr_[0x08] = 0x03; // direct commands during transfers, multi-block
    cccr_[0x09] = uint8_t(SDIO_CIS_BASE);
    cccr_[0x0a] = uint8_t(SDIO_CIS_BASE >> 8);
    cccr_[0x0b] = uint8_t(SDIO_CIS_BASE >> 16);
    for (unsigned f = 1; f <= functions_; ++f) {
        fbr_[f] = {};
        fbr_[f][0x00] = 0x01; // standard UART interface
        const uint32_t cis = SDIO_FUNC_CIS_BASE + (f - 1) * 0x100;
        fbr_[f][0x09] = uint8_t(cis);
        fbr_[f][0x0a] = uint8_t(cis >> 8);
        fbr_[f][0x0b] = uint8_t(cis >> 16);
    }
}

void sdio_card::power(uint32_t millivolts)
{
    if (millivolts < 2700) {
        if (powered_) {
            powered_ = false;
            off_at_ = clock_now();
        }
        return;
    }
    if (powered_)
        return;
    // A dip shorter than 1 ms keeps the state and registers; a longer one, or the first power-up,
    // starts from idle.
    if (!ever_ || clock_now() - off_at_ >= 1 * MS)
        reset();
    powered_ = ever_ = true;
}

// function must be at most functions_: the RAM of an absent function is an empty vector, and the
// last line would index past it. Callers check this first. Addresses with nothing behind them read
// as 0.
uint8_t sdio_card::read_reg(unsigned function, uint32_t addr) const
{
    if (function == 0) {
        if (addr < 0x100)
            return cccr_[addr];
        if (addr < 0x800) {
            const unsigned f = addr >> 8;
            return f <= functions_ ? fbr_[f][addr & 0xff] : 0;
        }
        if (addr >= SDIO_CIS_BASE && addr < SDIO_CIS_BASE + cis_.size())
            return cis_[addr - SDIO_CIS_BASE];
        if (addr >= SDIO_FUNC_CIS_BASE && addr < SDIO_FUNC_CIS_BASE + 0x100 * functions_) {
            static constexpr uint8_t func_cis[] = {0x21, 2, 0x01, 0x00, 0xff};
            const uint32_t off = (addr - SDIO_FUNC_CIS_BASE) & 0xff;
            return off < sizeof func_cis ? func_cis[off] : 0;
        }
        return 0;
    }
    return addr < SDIO_FUNC_RAM ? ram_[function][addr] : 0;
}

uint8_t sdio_card::peek(unsigned function, uint32_t addr) const
{
    return function <= functions_ ? read_reg(function, addr) : 0;
}

void sdio_card::write_reg(unsigned function, uint32_t addr, uint8_t value)
{
    if (function == 0) {
        switch (addr) {
        case 0x02: cccr_[0x02] = value; cccr_[0x03] = value; break; // enabling makes ready
        case 0x04:
        case 0x07:
        case 0x10:
        case 0x11:
        case 0x13: cccr_[addr] = value; break;
        case 0x06: break; // abort / reset: nothing in flight to abort
        default:
            if (addr >= 0x100 && addr < 0x800 && (addr >> 8) <= functions_ &&
                ((addr & 0xff) == 0x10 || (addr & 0xff) == 0x11))
                fbr_[addr >> 8][addr & 0xff] = value;
        }
        return;
    }
    if (addr < SDIO_FUNC_RAM)
        ram_[function][addr] = value;
}

// Bits 4 and 5 of the flags carry the state at the time of the call, so a caller changes state_
// first: an accepted CMD53 answers 0x2000, a CMD52 read of 0xab in the command state 0x10ab.
sd_reply sdio_card::r5(uint8_t flags, uint8_t data) const
{
    const uint8_t io_state = state_ == st::trn ? 2 : state_ == st::cmd ? 1 : 0;
    sd_reply r;
    r.kind = sd_reply_kind::short48;
    r.payload = (uint32_t(flags | (io_state << 4)) << 8) | data;
    return r;
}

sd_reply sdio_card::command(unsigned index, uint32_t arg, const sd_bus& bus)
{
    if (!powered_)
        return {};
    // CMD52 and CMD12 leave an open transfer alone; a new CMD53 closes it here and so passes its
    // own state check below.
    if (state_ == st::trn && index != 52 && index != 12)
        state_ = st::cmd; // the previous extended transfer is over
    sd_reply r;
    switch (index) {
    case 5:
        if (state_ != st::idle && state_ != st::ready)
            return {};
        // A zero voltage window is only an inquiry. The first nonzero one starts the timer and
        // later ones do not restart it; the host polls until bit 31 is set. With one function the
        // ready reply is 0x90ff8000.
        if ((arg & 0x00ffffffu) != 0 && !init_started_) {
            init_started_ = true;
            ready_at_ = clock_now() + init_time_;
        }
        if (init_started_ && clock_now() >= ready_at_)
            state_ = st::ready;
        r.kind = sd_reply_kind::ocr48;
        r.payload = (state_ == st::ready ? 1u << 31 : 0) | (functions_ << 28) | SDIO_OCR;
        return r;
    case 3:
        if (state_ != st::ready && state_ != st::stby)
            return {};
        rca_ = 0x0001;
        state_ = st::stby;
        r.kind = sd_reply_kind::short48;
        r.payload = (uint32_t(rca_) << 16) | (3u << 9);
        return r;
    case 7:
        if ((arg >> 16) == rca_ && rca_ != 0 && state_ == st::stby) {
            state_ = st::cmd;
            selected_ = true;
            r.kind = sd_reply_kind::short48;
            r.payload = 3u << 9;
            return r;
        }
        if ((arg >> 16) != rca_ && (state_ == st::cmd || state_ == st::trn)) {
            state_ = st::stby;
            selected_ = false;
        }
        return {};
    case 52: {
        if (state_ != st::cmd && state_ != st::trn)
            return {};
        const bool write = arg >> 31;
        const unsigned f = (arg >> 28) & 7;
        const bool raw = (arg >> 27) & 1;
        const uint32_t addr = (arg >> 9) & 0x1ffff;
        if (f > functions_)
            return r5(R5_FUNCTION, 0);
        if (write)
            write_reg(f, addr, uint8_t(arg));
        // The register is read after the write, so a raw write returns what was really stored: for
        // a register that ignores writes, its old value. A plain write answers 0.
        return r5(0, (!write || raw) ? read_reg(f, addr) : 0);
    }
    case 53: {
        if (state_ != st::cmd)
            return {};
        const unsigned f = (arg >> 28) & 7;
        if (f > functions_)
            return r5(R5_FUNCTION, 0);
        if (f == 0 && (arg >> 31))
            return r5(R5_RANGE, 0);
        const bool block = (arg >> 27) & 1;
        const uint32_t count = arg & 0x1ff;
        xf_func_ = f;
        xf_write_ = arg >> 31;
        xf_incr_ = (arg >> 26) & 1;
        xf_addr_ = (arg >> 9) & 0x1ffff;
        if (block) {
            // The block size is low byte first: 0x00, 0x02 give 512. A reset clears it, so block
            // mode is refused until the host sets it.
            const uint8_t* bs = f == 0 ? &cccr_[0x10] : &fbr_[f][0x10];
            xf_unit_ = bs[0] | (bs[1] << 8);
            xf_units_ = count;
            if (xf_unit_ == 0 || count == 0)
                return r5(R5_RANGE, 0);
        } else {
            // The nine-bit count cannot hold 512, so 0 stands for it.
            xf_unit_ = count == 0 ? 512 : count;
            xf_units_ = 1;
        }
        state_ = st::trn;
        r = r5(0, 0);
        r.starts_data = true;
        return r;
    }
    case 0:
    case 12: return {};
    default: return {};
    }
    (void)bus;
    (void)R5_ILLEGAL;
}

sd_data_result sdio_card::read_block(std::span<uint8_t> blk, const sd_bus& bus)
{
    if (!powered_ || state_ != st::trn || xf_write_ || xf_units_ == 0)
        return sd_data_result::timeout;
    if (blk.size() != xf_unit_)
        return sd_data_result::crc_error;
    // A wrong bus width or a clock above 25 MHz still fills the block and uses up the unit, and
    // shows only in the result.
    const bool bus_ok = bus.width == ((cccr_[0x07] & 3) == 2 ? 4u : 1u) && bus.clock_hz <= 25'000'000u;
    for (size_t i = 0; i < blk.size(); ++i)
        blk[i] = read_reg(xf_func_, xf_addr_ + (xf_incr_ ? uint32_t(i) : 0));
    if (xf_incr_)
        xf_addr_ += xf_unit_;
    if (--xf_units_ == 0)
        state_ = st::cmd;
    return bus_ok ? sd_data_result::ok : sd_data_result::crc_error;
}

sd_data_result sdio_card::write_block(std::span<const uint8_t> blk, const sd_bus& bus, sim_time* busy)
{
    *busy = 0;
    if (!powered_ || state_ != st::trn || !xf_write_ || xf_units_ == 0)
        return sd_data_result::timeout;
    // Checked before the first store, so a refused block changes no register and leaves the
    // address and count as they were.
    if (blk.size() != xf_unit_ || bus.clock_hz > 25'000'000u ||
        bus.width != ((cccr_[0x07] & 3) == 2 ? 4u : 1u))
        return sd_data_result::crc_error;
    for (size_t i = 0; i < blk.size(); ++i)
        write_reg(xf_func_, xf_addr_ + (xf_incr_ ? uint32_t(i) : 0), blk[i]);
    if (xf_incr_)
        xf_addr_ += xf_unit_;
    if (--xf_units_ == 0)
        state_ = st::cmd;
    return sd_data_result::ok;
}

} // namespace sim
