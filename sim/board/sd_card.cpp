/*
 * Models an SD or MMC card as a state machine driven by host commands over a sector image.
 * command() puts pending writes on the file, then execute() picks the action from the command
 * index and the state the card was in. A data command only arms a transfer; read_block() and
 * write_block() then move it block by block and bring the card back to tran or prg. Programming
 * has no timer event: prg ends when a later call finds the clock past busy_until_. Errors gather
 * in status_ and reach the host with a later response.
 */
#include "sim/board/sd_card.h"

#include <algorithm>
#include <cstring>

namespace sim {
namespace {

// Status bits a response reports once and then clears.
constexpr uint32_t CLEAR_ON_READ = 0xfdf9a088u;

void put_bits(std::array<uint32_t, 4>& w, unsigned hi, unsigned lo, uint64_t v)
{
    for (unsigned b = lo; b <= hi; ++b) {
        uint32_t m = 1u << (b % 32);
        if ((v >> (b - lo)) & 1)
            w[b / 32] |= m;
        else
            w[b / 32] &= ~m;
    }
}

// The number goes into bits 12..9 of a response. The inactive state has code 15, out of sequence,
// so the enum value cannot simply be cast.
uint32_t state_code(sd_state s)
{
    switch (s) {
    case sd_state::idle: return 0;
    case sd_state::ready: return 1;
    case sd_state::ident: return 2;
    case sd_state::stby: return 3;
    case sd_state::tran: return 4;
    case sd_state::data: return 5;
    case sd_state::rcv: return 6;
    case sd_state::prg: return 7;
    case sd_state::dis: return 8;
    case sd_state::btst: return 9;
    case sd_state::ina: return 15;
    }
    return 15;
}

constexpr uint32_t CARD_SERIAL = 0x5a3c9e17u;

} // namespace

// The names are picked by the enum's numeric value, so their order must follow the declaration of
// sd_state.
const char* sd_state_name(sd_state s)
{
    static constexpr const char* names[] = {"idle", "ready", "ident", "stby", "tran", "data",
                                            "rcv",  "prg",   "dis",   "btst", "ina"};
    return names[unsigned(s)];
}

sd_card::sd_card(std::unique_ptr<sd_image> image, const sd_card_options& opt)
    : image_(std::move(image)), opt_(opt)
{
    // The high-capacity size field holds the number of 1024-sector units minus one. Below 1024
    // sectors that would be 0 - 1 and wrap, so such an image becomes a standard card.
    if (opt_.kind == sd_card_kind::sdhc && image_->sectors() < 1024)
        opt_.kind = sd_card_kind::sdsc;
    // Only a standard card keeps the caller's choice here; a high-capacity card must answer
    // command 8, and an MMC uses that index for something else.
    if (opt_.kind != sd_card_kind::sdsc)
        opt_.answers_cmd8 = opt_.kind == sd_card_kind::sdhc;
    // The registers come first because build_registers() zeroes them, while reset_to_idle()
    // patches single fields in them.
    build_registers();
    reset_to_idle();
}

const char* sd_card::kind_name() const
{
    switch (opt_.kind) {
    case sd_card_kind::sdsc: return opt_.answers_cmd8 ? "SDSC" : "SD 1.x";
    case sd_card_kind::sdhc: return "SDHC";
    case sd_card_kind::mmc: return "MMC";
    }
    return "?";
}

bool sd_card::block_addressed() const
{
    if (opt_.kind == sd_card_kind::sdhc)
        return true;
    // 4194304 sectors of 512 bytes are 2 GiB. An MMC of exactly that size still takes byte
    // addresses; one sector more and it takes sector numbers.
    return opt_.kind == sd_card_kind::mmc && image_->sectors() > 4194304;
}

uint32_t sd_card::ocr() const
{
    // MMC also sets bit 7, the low-voltage range, matching the 1650 to 1950 mV that power()
    // accepts for it.
    uint32_t v = is_sd() ? 0x00ff8000u : 0x00ff8080u;
    // Until initialization is done, bits 31 and 30 both read 0, so a host learns the addressing
    // mode only from the reply that reports ready.
    if (ready_) {
        v |= 1u << 31;
        if (block_addressed())
            v |= 1u << 30;
    }
    return v;
}

// Fills the identification and size registers from the image size and the options. It also sets
// capacity_, the limit that address() and the transfers check, which can be below the image size
// because the size fields count whole units.
void sd_card::build_registers()
{
    const uint64_t total = image_->sectors();
    cid_ = {};
    csd_ = {};
    // Identification: made-up manufacturer and a fixed serial, so the same card always
    // publishes the same RCA.
    if (is_sd()) {
        put_bits(cid_, 127, 120, 0x9f);
        put_bits(cid_, 119, 104, ('D' << 8) | 'C');
        const char name[] = "SIMSD";
        for (int i = 0; i < 5; ++i)
            put_bits(cid_, 103 - 8 * i, 96 - 8 * i, uint8_t(name[i]));
        put_bits(cid_, 63, 56, 0x10);
        put_bits(cid_, 55, 24, CARD_SERIAL);
        put_bits(cid_, 19, 12, 12); // 2012
        put_bits(cid_, 11, 8, 6);
    } else {
        put_bits(cid_, 127, 120, 0x9f);
        put_bits(cid_, 113, 112, 1); // BGA
        put_bits(cid_, 111, 104, 0x44);
        const char name[] = "SIMMMC";
        for (int i = 0; i < 6; ++i)
            put_bits(cid_, 103 - 8 * i, 96 - 8 * i, uint8_t(name[i]));
        put_bits(cid_, 55, 48, 0x10);
        put_bits(cid_, 47, 16, CARD_SERIAL);
        put_bits(cid_, 15, 8, (6 << 4) | 12);
    }
    put_bits(cid_, 0, 0, 1);

    // Size fields: CSD version 2 counts 512 KB units; version 1 (and MMC in byte mode) needs
    // (C_SIZE + 1) << (C_SIZE_MULT + 2) << READ_BL_LEN.
    unsigned bl = 9, mult = 0;
    uint32_t c_size = 0;
    if (opt_.kind == sd_card_kind::sdhc) {
        // The cap keeps the value within its 22 bits. An image of 16777300 sectors holds 16384
        // whole units, so c_size is 16383 and capacity_ is 16777216; the last 84 sectors stay out
        // of reach.
        c_size = uint32_t(std::min<uint64_t>(total / 1024, 0x400000)) - 1;
        capacity_ = uint64_t(c_size + 1) * 1024;
    } else if (block_addressed()) {
        // A sector-addressed MMC fills its old size fields with ones; the host finds the real size
        // in SEC_COUNT of the extended register below.
        c_size = 0xfff;
        mult = 7;
        capacity_ = total;
    } else {
        bool found = false;
        // Looks for the smallest unit that needs at most 4096 counts, the limit of the 12-bit size
        // field. For 4194304 sectors, b = 9 still leaves 8192 units at m = 7; b = 10 with m = 7
        // makes a unit of 1024 sectors and exactly 4096 units.
        for (unsigned b = 9; b <= 11 && !found; ++b)
            for (unsigned m = 0; m <= 7 && !found; ++m) {
                uint64_t unit = uint64_t(1) << (m + 2 + b - 9);
                if (total / unit <= 4096) {
                    bl = b;
                    mult = m;
                    found = true;
                }
            }
        // Even the largest unit, 2048 sectors, is too small, so the clamp below cuts the card to
        // 4096 * 2048 = 8388608 sectors.
        if (!found) {
            bl = 11;
            mult = 7;
        }
        uint64_t unit = uint64_t(1) << (mult + 2 + bl - 9);
        // The lower bound of 1 keeps units - 1 from wrapping when the image is smaller than one
        // unit.
        uint64_t units = std::clamp<uint64_t>(total / unit, 1, 4096);
        c_size = uint32_t(units - 1);
        capacity_ = units * unit;
        if (capacity_ > total) // smaller than one unit: a card of one unit cannot be backed
            capacity_ = total;
    }
    const unsigned structure = opt_.kind == sd_card_kind::sdhc ? 1 : (is_sd() ? 0 : 2);
    put_bits(csd_, 127, 126, structure);
    if (!is_sd())
        put_bits(csd_, 125, 122, 4); // MMC system specification 4.x
    put_bits(csd_, 119, 112, 0x0e);  // TAAC 1 ms
    put_bits(csd_, 111, 104, 0);
    // This field follows the speed mode: reset_to_idle() and sd_switch() rewrite it alone, with
    // the same two values.
    put_bits(csd_, 103, 96, hs_ ? 0x5a : 0x32);
    put_bits(csd_, 95, 84, is_sd() ? 0x535 : 0x0f5);
    put_bits(csd_, 83, 80, bl);
    put_bits(csd_, 79, 79, structure == 1 ? 0 : 1);
    // The two layouts keep the size in different places: 22 bits at 69..48 for version 2, 12 bits
    // at 73..62 plus a multiplier for the others.
    if (opt_.kind == sd_card_kind::sdhc) {
        put_bits(csd_, 69, 48, c_size);
    } else {
        put_bits(csd_, 73, 62, c_size);
        put_bits(csd_, 61, 59, 7);
        put_bits(csd_, 58, 56, 6);
        put_bits(csd_, 55, 53, 7);
        put_bits(csd_, 52, 50, 6);
        put_bits(csd_, 49, 47, mult);
    }
    put_bits(csd_, 46, 46, 1);
    put_bits(csd_, 45, 39, 0x7f);
    put_bits(csd_, 28, 26, 2);
    put_bits(csd_, 25, 22, bl);
    put_bits(csd_, 0, 0, 1);

    ext_csd_ = {};
    if (!is_sd()) {
        ext_csd_[192] = 5;                               // EXT_CSD_REV
        ext_csd_[194] = 2;                               // CSD_STRUCTURE
        ext_csd_[196] = opt_.high_speed ? 0x03 : 0x01;   // CARD_TYPE: 26 (and 52) MHz
        const uint32_t sec = uint32_t(std::min<uint64_t>(total, 0xffffffffu));
        // Least significant byte first: 0x00400001 sectors are stored as 01 00 40 00.
        for (int i = 0; i < 4; ++i)
            ext_csd_[212 + i] = uint8_t(sec >> (8 * i)); // SEC_COUNT
    }
}

// Puts the protocol state back to the start for command 0 and for a real power cycle. The image,
// capacity_, queued faults and the write cut are left alone, so they outlast a card reset.
void sd_card::reset_to_idle()
{
    state_ = sd_state::idle;
    rca_ = 0;
    status_ = 0;
    app_next_ = false;
    cmd8_seen_ = false;
    init_started_ = false;
    ready_ = false;
    width_ = 1;
    hs_ = false;
    block_len_ = 512;
    erase_start_set_ = erase_end_set_ = false;
    mmc_block_count_ = 0;
    xfer_ = xfer_kind::none;
    fixed_.clear();
    if (!is_sd()) {
        ext_csd_[183] = 0;
        ext_csd_[185] = 0;
    }
    put_bits(csd_, 103, 96, 0x32);
}

// The limit is kept as an absolute count of stored blocks. With 100 blocks written and n = 5 it
// becomes 105: five more blocks land and the next is lost. A negative n removes the limit.
void sd_card::cut_after_writes(int64_t n) { cut_at_ = n < 0 ? -1 : int64_t(blocks_written_) + n; }

void sd_card::lose_power()
{
    // Once this flag is set, power() treats every voltage as unusable, so raising the supply again
    // does not revive the card.
    supply_lost_ = true;
    power(0);
}

void sd_card::power(uint32_t millivolts)
{
    // Accepted blocks are put on the file before the supply state changes, so switching off does
    // not drop them.
    store_run();
    const bool usable = !supply_lost_ &&
                        (millivolts >= 2700 || (!is_sd() && millivolts >= 1650 && millivolts <= 1950));
    if (!usable) {
        // The time is taken only when the supply first fails; repeated calls with a low voltage do
        // not restart the measured gap.
        if (powered_) {
            powered_ = false;
            power_off_at_ = clock_now();
        }
        return;
    }
    if (powered_)
        return;
    // A supply dip shorter than the card's hold-up keeps its state; a real power cycle resets.
    if (!ever_powered_ || clock_now() - power_off_at_ >= 1 * MS)
        reset_to_idle();
    powered_ = true;
    ever_powered_ = true;
}

// Counts add up: two calls with 1 make the fault hit twice.
void sd_card::inject(sd_fault f, unsigned count) { faults_[unsigned(f)] += count; }

// Uses up one queued fault when there is one. Callers put it last in their conditions, so a block
// that already fails for another reason does not consume a fault.
bool sd_card::take_fault(sd_fault f)
{
    unsigned& n = faults_[unsigned(f)];
    if (n == 0)
        return false;
    --n;
    return true;
}

// Ends a programming phase whose time has passed. Whatever acts on state_ must call this first, or
// a finished card would still look busy.
void sd_card::settle()
{
    if (state_ == sd_state::prg && clock_now() >= busy_until_)
        state_ = after_busy_;
}

// Gives the answer settle() would lead to without storing it, so a const caller sees the right
// state.
sd_state sd_card::state() const
{
    if (state_ == sd_state::prg && clock_now() >= busy_until_)
        return after_busy_;
    return state_;
}

// Builds the status response. The state field carries the state in which the command arrived, not
// the one it leads to: a command received in tran reports 4 << 9 = 0x800. The ready bit, by
// contrast, looks at the new state_.
sd_reply sd_card::r1(uint32_t errors, sd_state at, sim_time busy)
{
    status_ |= errors;
    uint32_t v = status_ | (state_code(at) << 9);
    if (state_ != sd_state::prg && state_ != sd_state::rcv)
        v |= SD_ST_READY_FOR_DATA;
    if (app_next_)
        v |= SD_ST_APP_CMD;
    // Cleared only after v has been copied, so each of these errors appears in one response and is
    // gone from the next.
    status_ &= ~CLEAR_ON_READ;
    sd_reply r;
    r.kind = sd_reply_kind::short48;
    r.payload = v;
    r.busy = opt_.instant ? 0 : busy;
    return r;
}

// An illegal command gets no answer; the host sees the flag in the next status it receives.
sd_reply sd_card::illegal()
{
    status_ |= SD_ST_ILLEGAL_COMMAND;
    return {};
}

// A failed flush cannot be returned to the host directly, so it is left in the status for a later
// response.
void sd_card::store_run()
{
    if (!image_->flush())
        status_ |= SD_ST_ERROR;
}

sd_reply sd_card::command(unsigned index, uint32_t arg, const sd_bus& bus)
{
    // Whatever a write transfer left in the image's open run is on the file before the card does
    // anything else (a stop, a read, the next write elsewhere).
    store_run();
    sd_reply r = execute(index, arg);
    // The fault is spent only on a command that has a reply to damage; otherwise it waits for the
    // next one.
    if (r.kind != sd_reply_kind::none && take_fault(sd_fault::reply_crc))
        r.bad_crc = true;
    return r;
}

sd_reply sd_card::execute(unsigned index, uint32_t arg)
{
    // Needed before the state is read: a card whose programming time has run out must accept
    // commands as tran, not refuse them as prg.
    settle();
    if (!powered_ || state_ == sd_state::ina)
        return {};
    // The command is lost whole. This comes before app_next_ is cleared, so a host that repeats a
    // lost application command still gets it treated as one.
    if (take_fault(sd_fault::no_reply))
        return {};
    const sd_state at = state_;
    const bool app = app_next_;
    app_next_ = false;
    sd_reply r;
    static constexpr unsigned acmds[] = {6, 13, 22, 23, 41, 42, 51};
    // An index outside this list runs as the ordinary command of that number even after command
    // 55.
    if (app && is_sd() && std::find(std::begin(acmds), std::end(acmds), index) != std::end(acmds)) {
        app_next_ = true; // the ACMD's own response shows APP_CMD
        r = app_command(index, arg, at);
        app_next_ = false;
    } else {
        // An RCA of 0 never counts as a match, so command 7 with argument 0 always deselects.
        const bool addressed = (arg >> 16) == rca_ && rca_ != 0;
        switch (index) {
        case 0:
            // With this argument the command does nothing: no reply and no reset.
            if (arg == 0xf0f0f0f0u)
                break;
            reset_to_idle();
            return {};
        case 1:
            if (is_sd() || (at != sd_state::idle && at != sd_state::ready))
                return illegal();
            // A host that names voltages the card cannot use turns it inactive. An argument
            // without any voltage bits passes and starts initialization.
            if ((arg & 0x00ffff80u) != 0 && (arg & ocr() & 0x00ffff80u) == 0) {
                state_ = sd_state::ina;
                return {};
            }
            // The first request starts the initialization time; repeated ones only check whether
            // it is over.
            if (!init_started_) {
                init_started_ = true;
                ready_at_ = clock_now() + (opt_.instant ? 0 : opt_.init_time);
            }
            if (clock_now() >= ready_at_) {
                ready_ = true;
                state_ = sd_state::ready;
            }
            r.kind = sd_reply_kind::ocr48;
            r.payload = ocr();
            break;
        case 2:
            if (at != sd_state::ready)
                return illegal();
            state_ = sd_state::ident;
            r.kind = sd_reply_kind::long136;
            r.r2 = cid_;
            break;
        case 3:
            if (is_sd()) {
                if (at != sd_state::ident && at != sd_state::stby)
                    return illegal();
                // Both halves of the serial are combined: 0x5a3c ^ 0x9e17 = 0xc42b. It must not be
                // 0, or the card could never be addressed.
                rca_ = uint16_t((CARD_SERIAL >> 16) ^ CARD_SERIAL);
                state_ = sd_state::stby;
                uint32_t st = status_;
                status_ &= ~CLEAR_ON_READ;
                r.kind = sd_reply_kind::short48;
                // This reply has room for only 16 status bits, so error bits 23, 22 and 19 are
                // moved to 15, 14 and 13. st was copied before the clear, so they are still
                // present.
                r.payload = (uint32_t(rca_) << 16) | ((st >> 8) & 0x8000) | ((st >> 8) & 0x4000) |
                            ((st >> 6) & 0x2000) | (state_code(at) << 9) | SD_ST_READY_FOR_DATA;
            } else {
                if (at != sd_state::ident)
                    return illegal();
                // Here the host assigns the address, whereas an SD card publishes its own.
                rca_ = uint16_t(arg >> 16);
                state_ = sd_state::stby;
                r = r1(0, at);
            }
            break;
        case 6:
            if (at != sd_state::tran || (is_sd() && !opt_.answers_cmd8))
                return illegal();
            return is_sd() ? sd_switch(arg, at) : mmc_switch(arg, at);
        case 7:
            if (addressed) {
                if (at == sd_state::stby) {
                    state_ = sd_state::tran;
                    return r1(0, at, opt_.r1b_busy);
                }
                // Selecting a card again while it programs returns the busy time still left. If
                // the end was 900 and the clock shows 700, that is 200; at 1000 the min() makes it
                // 900 - 900 = 0 instead of a negative span.
                if (at == sd_state::dis) {
                    state_ = sd_state::prg;
                    after_busy_ = sd_state::tran;
                    return r1(0, at, busy_until_ - std::min(busy_until_, clock_now()));
                }
                return illegal();
            }
            switch (at) {
            case sd_state::tran:
            case sd_state::data:
                // Deselecting drops an open transfer; the host has to issue a new data command
                // after selecting again.
                xfer_ = xfer_kind::none;
                state_ = sd_state::stby;
                return {};
            // Programming goes on after the deselect: busy_until_ is kept for a later select.
            case sd_state::prg: state_ = sd_state::dis; after_busy_ = sd_state::stby; return {};
            case sd_state::stby:
            case sd_state::dis: return {};
            default: return illegal();
            }
        case 8:
            if (is_sd()) {
                if (at != sd_state::idle || !opt_.answers_cmd8)
                    return illegal();
                // Remembered even if the voltage code is refused, since app_command() needs it
                // before a high-capacity card may become ready. Argument 0x1aa has code 1 and is
                // echoed as 0x1aa; 0x2aa gets no reply.
                cmd8_seen_ = true;
                if (((arg >> 8) & 0xf) != 1)
                    return {};
                r.kind = sd_reply_kind::short48;
                r.payload = arg & 0xfff;
                break;
            }
            if (at != sd_state::tran)
                return illegal();
            // On MMC the same index reads the extended register as a data block.
            start_fixed_read(std::vector<uint8_t>(ext_csd_.begin(), ext_csd_.end()));
            r = r1(0, at);
            r.starts_data = true;
            break;
        case 9:
        case 10:
            if (at != sd_state::stby)
                return illegal();
            if (!addressed)
                return {};
            r.kind = sd_reply_kind::long136;
            r.r2 = index == 9 ? csd_ : cid_;
            break;
        case 12:
            // Stopping a read ends it at once; stopping a write leaves the card in prg until the
            // last block's busy time is over. A counted transfer that has ended by itself no
            // longer needs a stop and refuses it.
            if (at == sd_state::data) {
                xfer_ = xfer_kind::none;
                state_ = sd_state::tran;
                return r1(0, at, opt_.r1b_busy);
            }
            if (at == sd_state::rcv) {
                xfer_ = xfer_kind::none;
                state_ = sd_state::prg;
                after_busy_ = sd_state::tran;
                busy_until_ = std::max(busy_until_, clock_now());
                return r1(0, at, busy_until_ - clock_now());
            }
            return illegal();
        case 13:
            if (at == sd_state::idle || at == sd_state::ready || at == sd_state::ident)
                return illegal();
            if (!addressed)
                return {};
            return r1(0, at);
        case 14:
            if (is_sd() || at != sd_state::btst)
                return illegal();
            {
                std::vector<uint8_t> pat(512, 0);
                std::copy(bus_test_.begin(), bus_test_.end(), pat.begin());
                start_fixed_read(std::move(pat));
                // Must follow start_fixed_read(), which clears the flag. It lets the answer pass
                // without a width check, because the width under test has not been switched on
                // yet.
                fixed_bus_test_ = true;
            }
            r = r1(0, at);
            r.starts_data = true;
            break;
        case 15:
            if (at == sd_state::idle || at == sd_state::ready || at == sd_state::ident)
                return illegal();
            // An inactive card ignores every command, including 0; a long enough power cycle
            // brings it back.
            if (addressed)
                state_ = sd_state::ina;
            return {};
        case 16:
            if (at != sd_state::tran)
                return illegal();
            // A high-capacity card accepts any length from 1 to 512, but its data blocks stay one
            // sector long. The others take 512 only.
            if (arg == 0 || arg > 512 || (opt_.kind != sd_card_kind::sdhc && arg != 512))
                return r1(SD_ST_BLOCK_LEN_ERROR, at);
            block_len_ = arg;
            return r1(0, at);
        case 17:
        case 18:
        case 24:
        case 25: return data_command(index, arg, at);
        case 19:
            if (is_sd() || at != sd_state::tran)
                return illegal();
            state_ = sd_state::rcv;
            xfer_ = xfer_kind::bus_test_write;
            r = r1(0, at);
            r.starts_data = true;
            break;
        case 23:
            if (is_sd() || at != sd_state::tran)
                return illegal();
            // Holds for the next data command that is accepted; 0 leaves a multi-block transfer
            // open-ended.
            mmc_block_count_ = arg & 0xffff;
            return r1(0, at);
        case 32:
        case 33:
        case 35:
        case 36: {
            // SD marks its erase range with 32 and 33, MMC with 35 and 36; the other pair is
            // illegal.
            const bool mine = is_sd() ? index <= 33 : index >= 35;
            if (!mine || at != sd_state::tran)
                return illegal();
            uint64_t sector = 0;
            uint32_t err = 0;
            address(arg, sector, err);
            if (err == 0) {
                if (index == 32 || index == 35) {
                    erase_start_ = uint32_t(sector);
                    erase_start_set_ = true;
                } else {
                    erase_end_ = uint32_t(sector);
                    // An end address counts only if a start was given before it.
                    erase_end_set_ = erase_start_set_;
                }
            }
            return r1(err ? SD_ST_ERASE_PARAM | err : 0, at);
        }
        case 38: {
            if (at != sd_state::tran)
                return illegal();
            // Both marks are dropped after a failed as well as a completed erase, so the range
            // must be given again.
            if (!erase_start_set_ || !erase_end_set_ || erase_end_ < erase_start_) {
                erase_start_set_ = erase_end_set_ = false;
                return r1(SD_ST_ERASE_SEQ_ERROR, at);
            }
            // The end sector is included: 8 to 15 is 8 sectors. The busy time grows by 10 ns a
            // sector, so a million sectors add 10 ms.
            const uint64_t n = uint64_t(erase_end_) - erase_start_ + 1;
            image_->erase(erase_start_, n);
            erase_start_set_ = erase_end_set_ = false;
            const sim_time busy = opt_.instant ? 0 : opt_.write_busy + n * 10 * NS;
            state_ = sd_state::prg;
            after_busy_ = sd_state::tran;
            busy_until_ = clock_now() + busy;
            return r1(0, at, busy);
        }
        case 55:
            if (!is_sd())
                return illegal();
            // In idle the card has no address yet, so the argument is not checked there.
            if (at != sd_state::idle && !addressed)
                return {};
            app_next_ = true;
            return r1(0, at);
        default: return illegal();
        }
    }
    return r;
}

sd_reply sd_card::app_command(unsigned index, uint32_t arg, sd_state at)
{
    if (index == 41) {
        if (at != sd_state::idle)
            return illegal();
        sd_reply r;
        r.kind = sd_reply_kind::ocr48;
        const uint32_t window = arg & 0x00ffff00u;
        if (window == 0) { // an inquiry: reports the OCR, starts nothing
            r.payload = ocr();
            return r;
        }
        // No common voltage: the card goes inactive, as it does for command 1.
        if ((window & ocr()) == 0) {
            state_ = sd_state::ina;
            return {};
        }
        if (!init_started_) {
            init_started_ = true;
            ready_at_ = clock_now() + (opt_.instant ? 0 : opt_.init_time);
        }
        // A high-capacity card stays busy for a host that did not say it knows them.
        const bool host_ok = opt_.kind != sd_card_kind::sdhc || (cmd8_seen_ && (arg & (1u << 30)));
        if (clock_now() >= ready_at_ && host_ok) {
            ready_ = true;
            state_ = sd_state::ready;
        }
        r.payload = ocr();
        return r;
    }
    if (at != sd_state::tran)
        return illegal();
    switch (index) {
    case 6:
        // Codes 0 and 2 select one and four lines. The others report an error and keep the width,
        // which bus_ok() compares with the host's on each data block.
        if ((arg & 3) == 0 || (arg & 3) == 2) {
            width_ = (arg & 3) == 2 ? 4 : 1;
            return r1(0, at);
        }
        return r1(SD_ST_ERROR, at);
    case 13: {
        std::vector<uint8_t> st(64, 0);
        st[0] = width_ == 4 ? 0x80 : 0x00;
        st[8] = SD_STATUS_SPEED_CLASS;
        sd_reply r = r1(0, at);
        start_fixed_read(std::move(st));
        r.starts_data = true;
        return r;
    }
    case 22: {
        sd_reply r = r1(0, at);
        start_fixed_read(std::vector<uint8_t>(4, 0));
        r.starts_data = true;
        return r;
    }
    case 23:
    case 42: return r1(0, at);
    case 51: {
        std::vector<uint8_t> scr(8, 0);
        scr[0] = opt_.answers_cmd8 ? 0x02 : 0x01;                         // SCR 1.0, SD spec
        scr[1] = uint8_t((opt_.kind == sd_card_kind::sdhc ? 3 : 2) << 4) | 0x05; // security; 1 and 4 bits
        sd_reply r = r1(0, at);
        start_fixed_read(std::move(scr));
        r.starts_data = true;
        return r;
    }
    default: return illegal();
    }
}

// Turns a command argument into a sector and adds the reason to errors if it cannot. With byte
// addresses 4608 is sector 9, while 4609 is an address error. Only the first sector is checked;
// the block functions check the following ones.
bool sd_card::address(uint32_t arg, uint64_t& sector, uint32_t& errors) const
{
    if (block_addressed()) {
        sector = arg;
    } else {
        if (arg % SD_SECTOR != 0) {
            errors |= SD_ST_ADDRESS_ERROR;
            return false;
        }
        sector = arg / SD_SECTOR;
    }
    if (sector >= capacity_) {
        errors |= SD_ST_OUT_OF_RANGE;
        return false;
    }
    return true;
}

sd_reply sd_card::data_command(unsigned index, uint32_t arg, sd_state at)
{
    if (at != sd_state::tran)
        return illegal();
    uint64_t sector = 0;
    uint32_t errors = 0;
    if (opt_.kind == sd_card_kind::sdsc && block_len_ != 512)
        errors |= SD_ST_BLOCK_LEN_ERROR;
    address(arg, sector, errors);
    // A refused command leaves the card in tran with any preset block count intact.
    if (errors)
        return r1(errors, at);
    const bool read = index == 17 || index == 18;
    const bool multi = index == 18 || index == 25;
    xfer_ = read ? xfer_kind::blocks_read : xfer_kind::blocks_write;
    xfer_sector_ = sector;
    // 0 means no limit: the transfer runs until the host stops it.
    xfer_left_ = multi ? mmc_block_count_ : 1;
    xfer_multi_ = multi;
    mmc_block_count_ = 0;
    state_ = read ? sd_state::data : sd_state::rcv;
    sd_reply r = r1(0, at);
    r.starts_data = true;
    return r;
}

// Queues bytes that go out as one block, whose size the host must match exactly.
void sd_card::start_fixed_read(std::vector<uint8_t> bytes)
{
    fixed_ = std::move(bytes);
    fixed_bus_test_ = false;
    xfer_ = xfer_kind::fixed_read;
    state_ = sd_state::data;
}

// Checks or sets the six function groups, four argument bits each, with 0xf meaning no change.
// 0x80fffff1 sets group 0 to function 1, high speed, and keeps the rest. The 64-byte status
// answers both forms.
sd_reply sd_card::sd_switch(uint32_t arg, sd_state at)
{
    const bool set = arg >> 31;
    std::array<unsigned, 6> result{};
    bool all_ok = true;
    for (unsigned g = 0; g < 6; ++g) {
        const unsigned f = (arg >> (4 * g)) & 0xf;
        const unsigned current = g == 0 && hs_ ? 1 : 0;
        if (f == 0xf)
            result[g] = current;
        else if (f == 0 || (g == 0 && f == 1 && opt_.high_speed))
            result[g] = f;
        else {
            result[g] = 0xf;
            all_ok = false;
        }
    }
    // All or nothing: one refused group, reported as 0xf, keeps the current speed even if group 0
    // was acceptable.
    if (set && all_ok) {
        hs_ = result[0] == 1;
        put_bits(csd_, 103, 96, hs_ ? 0x5a : 0x32);
    }
    std::vector<uint8_t> st(64, 0);
    st[1] = 100; // max current, mA
    for (unsigned g = 0; g < 6; ++g) {
        const uint16_t support = uint16_t(0x8001 | (g == 0 && opt_.high_speed ? 0x0002 : 0));
        // Groups are stored from the highest down: group 5 in bytes 2 and 3, group 0 in bytes 12
        // and 13.
        st[12 - 2 * g] = uint8_t(support >> 8);
        st[13 - 2 * g] = uint8_t(support);
    }
    st[14] = uint8_t((result[5] << 4) | result[4]);
    st[15] = uint8_t((result[3] << 4) | result[2]);
    st[16] = uint8_t((result[1] << 4) | result[0]);
    st[17] = 1; // data structure version: busy status present (all clear)
    sd_reply r = r1(0, at);
    start_fixed_read(std::move(st));
    r.starts_data = true;
    return r;
}

// Handles byte writes to the bus width (183) and the timing (185). 0x03b70100 is access 3, index
// 183, value 1: four lines. A refused request changes neither setting but still goes through the
// busy phase.
sd_reply sd_card::mmc_switch(uint32_t arg, sd_state at)
{
    const unsigned access = (arg >> 24) & 3, index = (arg >> 16) & 0xff, value = (arg >> 8) & 0xff;
    uint32_t err = 0;
    if (access != 3)
        err = SD_ST_SWITCH_ERROR;
    else if (index == 183) {
        const unsigned w = value == 0 ? 1 : value == 1 ? 4 : value == 2 ? 8 : 0;
        if (w == 0 || w > opt_.mmc_lines)
            err = SD_ST_SWITCH_ERROR;
        else {
            width_ = w;
            ext_csd_[183] = uint8_t(value);
        }
    } else if (index == 185) {
        if (value > 1 || (value == 1 && !opt_.high_speed))
            err = SD_ST_SWITCH_ERROR;
        else {
            hs_ = value == 1;
            ext_csd_[185] = uint8_t(value);
        }
    } else {
        err = SD_ST_SWITCH_ERROR;
    }
    state_ = sd_state::prg;
    after_busy_ = sd_state::tran;
    busy_until_ = clock_now() + (opt_.instant ? 0 : opt_.r1b_busy);
    sd_reply r = r1(0, at, opt_.r1b_busy);
    status_ |= err; // a refused switch shows in the next status
    return r;
}

// A wrong width or a clock that is stopped or too fast for the speed mode appears to the host as a
// CRC error, not as a refused command.
bool sd_card::bus_ok(const sd_bus& bus, bool bus_test) const
{
    if (!bus_test && bus.width != width_)
        return false;
    const uint32_t max = is_sd() ? (hs_ ? 50'000'000u : 25'000'000u) : (hs_ ? 52'000'000u : 26'000'000u);
    return bus.clock_hz != 0 && bus.clock_hz <= max;
}

sd_data_result sd_card::read_block(std::span<uint8_t> blk, const sd_bus& bus)
{
    settle();
    if (!powered_ || state_ != sd_state::data)
        return sd_data_result::timeout;
    if (xfer_ == xfer_kind::fixed_read) {
        const bool ok = blk.size() == fixed_.size() && bus_ok(bus, fixed_bus_test_) && !take_fault(sd_fault::data_crc);
        std::copy_n(fixed_.begin(), std::min(blk.size(), fixed_.size()), blk.begin());
        // The transfer is over even when the block failed, so a retry needs the command again.
        xfer_ = xfer_kind::none;
        state_ = sd_state::tran;
        return ok ? sd_data_result::ok : sd_data_result::crc_error;
    }
    if (xfer_ != xfer_kind::blocks_read)
        return sd_data_result::timeout;
    // The position does not move, and the card stays in data until it is stopped or deselected.
    if (take_fault(sd_fault::data_timeout))
        return sd_data_result::timeout;
    if (xfer_sector_ >= capacity_) {
        status_ |= SD_ST_OUT_OF_RANGE;
        return sd_data_result::timeout;
    }
    std::array<uint8_t, SD_SECTOR> sec{};
    if (!image_->read(xfer_sector_, sec))
        status_ |= SD_ST_ERROR;
    std::copy_n(sec.begin(), std::min<size_t>(blk.size(), SD_SECTOR), blk.begin());
    ++xfer_sector_;
    // A counted transfer returns to tran with its last block. An open-ended one starts at 0, and
    // the first test keeps that from being decremented and wrapping.
    if (xfer_left_ != 0 && --xfer_left_ == 0) {
        xfer_ = xfer_kind::none;
        state_ = sd_state::tran;
    } else if (xfer_left_ == 0 && xfer_sector_ == capacity_) {
        // An open-ended read prefetches past the last sector before the stop arrives.
        status_ |= SD_ST_OUT_OF_RANGE;
    }
    // Checked after the position has advanced: a host that gets a CRC error must restart with the
    // address of the failed block.
    if (blk.size() != SD_SECTOR || !bus_ok(bus, false) || take_fault(sd_fault::data_crc))
        return sd_data_result::crc_error;
    return sd_data_result::ok;
}

// Takes one block from the host and reports its programming time. busy must point to a variable,
// as it is written on every path.
sd_data_result sd_card::write_block(std::span<const uint8_t> blk, const sd_bus& bus, sim_time* busy)
{
    *busy = 0;
    settle();
    if (!powered_ || state_ != sd_state::rcv)
        return sd_data_result::timeout;
    if (xfer_ == xfer_kind::bus_test_write) {
        // The card answers the pattern on the lines it has, inverted.
        const unsigned n = bus.width == 8 ? 2 : 1;
        bus_test_ = {};
        // With more lines than the card has, the answer stays all zero. Otherwise 0x5a is stored
        // as 0xa5, and an 8-line test uses two bytes.
        if (bus.width <= opt_.mmc_lines && !blk.empty())
            for (unsigned i = 0; i < n && i < blk.size(); ++i)
                bus_test_[i] = uint8_t(~blk[i]);
        xfer_ = xfer_kind::none;
        state_ = sd_state::btst;
        return sd_data_result::ok;
    }
    if (xfer_ != xfer_kind::blocks_write)
        return sd_data_result::timeout;
    // Unlike in a read, a rejected block does not advance the position, so the next good block
    // goes to the same sector.
    if (blk.size() != SD_SECTOR || !bus_ok(bus, false) || take_fault(sd_fault::data_crc))
        return sd_data_result::crc_error;
    if (xfer_sector_ >= capacity_) {
        status_ |= SD_ST_OUT_OF_RANGE;
        return sd_data_result::crc_error;
    }
    // The host still gets ok and the position moves on. blocks_written_ stops at the limit, so all
    // later blocks are lost as well.
    if (cut_at_ >= 0 && blocks_written_ >= uint64_t(cut_at_)) {
        // Cut: the block is lost.
    } else if (!image_->write(xfer_sector_, blk.first<SD_SECTOR>())) {
        status_ |= SD_ST_ERROR;
    } else {
        ++blocks_written_;
    }
    ++xfer_sector_;
    sim_time t = opt_.instant ? 0 : xfer_multi_ ? opt_.stream_busy : opt_.write_busy;
    // An injected delay replaces the normal time, even for an instant card.
    if (take_fault(sd_fault::long_busy))
        t = long_busy_time_;
    busy_until_ = clock_now() + t;
    *busy = t;
    // The last block of a counted write starts programming without a stop and is flushed here; an
    // open-ended write is flushed by the next command.
    if (xfer_left_ != 0 && --xfer_left_ == 0) {
        xfer_ = xfer_kind::none;
        state_ = sd_state::prg;
        after_busy_ = sd_state::tran;
        store_run();
    }
    return sd_data_result::ok;
}

std::unique_ptr<sd_card> sd_card_for_image(std::unique_ptr<sd_image> image, sd_card_options opt)
{
    // Above 2 GiB the card is high-capacity, otherwise standard; only a request for MMC is kept.
    // The size has to be read before the image is moved into the card.
    if (opt.kind != sd_card_kind::mmc)
        opt.kind = image->sectors() > 4194304 ? sd_card_kind::sdhc : sd_card_kind::sdsc;
    return std::make_unique<sd_card>(std::move(image), opt);
}

} // namespace sim
