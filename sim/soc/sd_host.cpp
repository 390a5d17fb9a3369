/*
 * Models an SD host controller in simulated bus time. Writing the command register checks the
 * request and schedules finish_command, which asks the routed card for a reply. A data command
 * then loops through next_block and block_done_read, copying between card and DRAM, until
 * finish_data sends the optional CMD12 and busy_then_done reports completion. The running transfer
 * lives in xf_ and the pending events in cmd_ev_ and data_ev_, which a reset cancels before
 * clearing registers. Status bits pass through the enable masks, and update_irq calls out only
 * when the interrupt level changes.
 */
#include "sim/soc/sd_host.h"

#include <algorithm>
#include <cstring>

#include "sim/soc/regs.h"

namespace sim {
namespace {

// Bits on the wire around a data block: start, CRC16 per line, end.
constexpr uint64_t BLOCK_OVERHEAD_BITS = 18;
// A command and its 48-bit reply with the turn-around between them.
constexpr uint64_t CMD_BITS = 48 + 8 + 48;
// The long reply replaces the 48-bit one, so such a command takes 104 + 88 = 192 bit times.
constexpr uint64_t R2_EXTRA_BITS = 136 - 48;

} // namespace

sd_host::sd_host(sd_host_handles h) : h_(std::move(h))
{
    for (unsigned s = 0; s < 2; ++s)
        if (h_.sockets[s]) {
            h_.sockets[s]->set_listener([this, s](bool present) { socket_changed(s, present); });
            if (h_.card_detect)
                h_.card_detect(s, h_.sockets[s]->present());
        }
    apply_power();
}

// Pending events and socket listeners hold this pointer, so they must all be dropped before the
// object goes.
sd_host::~sd_host()
{
    clock_cancel(cmd_ev_);
    clock_cancel(data_ev_);
    for (sd_socket* s : h_.sockets)
        if (s)
            s->set_listener(nullptr);
}

// Without a routing callback slot 0 is on the bus. The slot output is written once a socket is
// found, even an empty one; otherwise the caller's value stays.
sd_slot_card* sd_host::card_on_bus(unsigned* slot) const
{
    const int r = h_.routed_slot ? h_.routed_slot() : 0;
    if (r < 0 || r > 1 || !h_.sockets[unsigned(r)])
        return nullptr;
    if (slot)
        *slot = unsigned(r);
    return h_.sockets[unsigned(r)]->card();
}

uint32_t sd_host::sd_clock_hz() const
{
    // Bits 0 and 2 must both be set for the card to see a clock. With a 48 MHz base, 0x0205 gives
    // 48 / (2 x 2) = 12 MHz and 0x0005 the full 48 MHz.
    if ((clock_ & 0x5) != 0x5)
        return 0;
    const uint32_t base = h_.base_clock_hz ? h_.base_clock_hz() : 48'000'000u;
    const uint32_t d = (clock_ >> 8) & 0xff;
    return d == 0 ? base : base / (2 * d);
}

sd_bus sd_host::bus() const
{
    const uint32_t hc = host_ctrl_ & 0xff;
    return sd_bus{(hc & 0x08) ? 8u : (hc & 0x02) ? 4u : 1u, sd_clock_hz()};
}

sim_time sd_host::bits_time(uint64_t bits) const
{
    const uint32_t hz = sd_clock_hz();
    if (instant_ || hz == 0)
        return 0;
    // Rounds up to a whole nanosecond, so a running clock never makes a transfer free: 104 bits at
    // 48 MHz take 2167 ns.
    return sim_time((bits * 1'000'000'000ull + hz - 1) / hz);
}

sim_time sd_host::timeout_time() const
{
    // The exponent stops at 13 + 14 = 27. With a 48 MHz timeout clock the range is therefore about
    // 171 microseconds to 2.8 seconds.
    const unsigned v = std::min<unsigned>((clock_ >> 16) & 0xf, 14);
    uint32_t tm = h_.caps & 0x3f;
    const uint64_t hz = uint64_t(tm == 0 ? 48 : tm) * ((h_.caps & 0x80) ? 1'000'000u : 1'000u);
    return sim_time(((uint64_t(1) << (13 + v)) * 1'000'000'000ull) / hz);
}

// Returns 0 when bit 0 of the power byte is clear or the capabilities lack the selected voltage. A
// power byte of 0x0f selects code 7, 3.3 V.
uint32_t sd_host::power_mv() const
{
    const uint32_t pc = (host_ctrl_ >> 8) & 0xff;
    if (!(pc & 1))
        return 0;
    switch ((pc >> 1) & 7) {
    case 7: return (h_.caps & SDH_CAP_3V3) ? 3300 : 0;
    case 6: return (h_.caps & SDH_CAP_3V0) ? 3000 : 0;
    case 5: return (h_.caps & SDH_CAP_1V8) ? 1800 : 0;
    default: return 0;
    }
}

void sd_host::apply_power()
{
    const uint32_t mv = power_mv();
    powered_ = mv != 0;
    for (sd_socket* s : h_.sockets)
        if (s && s->card())
            s->card()->power(mv);
}

void sd_host::socket_changed(unsigned slot, bool present)
{
    // The card gets its supply before the interrupt is raised, so a handler that runs at once
    // finds it powered. Removal leaves a running transfer alone; block_done_read notices the
    // missing card.
    if (present && h_.sockets[slot]->card())
        h_.sockets[slot]->card()->power(power_mv());
    raise(present ? SDH_INT_CARD_INSERT : SDH_INT_CARD_REMOVE);
    if (h_.card_detect)
        h_.card_detect(slot, present);
    if (h_.detect_edge)
        h_.detect_edge(slot);
}

uint32_t sd_host::read32(uint32_t offset)
{
    switch (offset) {
    case SDH_SDMA_ADDR: return sdma_;
    case SDH_BLOCK: return block_;
    case SDH_ARG: return arg_;
    case SDH_CMD: return cmd_;
    case SDH_RESP0:
    case SDH_RESP1:
    case SDH_RESP2:
    case SDH_RESP3: return resp_[(offset - SDH_RESP0) / 4];
    case SDH_PRESENT: {
        uint32_t v = present_;
        unsigned slot = 0;
        card_on_bus(&slot);
        const int r = h_.routed_slot ? h_.routed_slot() : 0;
        if (r >= 0 && r <= 1 && h_.sockets[unsigned(r)]) {
            sd_socket* s = h_.sockets[unsigned(r)];
            if (s->present())
                v |= SDH_PS_CARD_INSERTED | SDH_PS_CARD_STABLE | SDH_PS_CARD_DETECT;
            if (s->write_protected())
                v |= SDH_PS_WRITE_PROTECT;
        }
        v |= 0x01f00000u; // CMD and DAT lines idle high
        return v;
    }
    case SDH_HOST_CTRL: return host_ctrl_;
    // The reset bits read as 0 because software_reset finishes within the write that asks for it.
    case SDH_CLOCK: return clock_ & 0x00ffffffu;
    // The error summary is derived on each read, so it disappears once the last error bit is
    // acknowledged.
    case SDH_INT_STATUS: return normal_ | (error_ ? SDH_INT_ERROR : 0) | (error_ << 16);
    case SDH_INT_STATUS_EN: return status_en_;
    case SDH_INT_SIGNAL_EN: return signal_en_;
    case SDH_ACMD12_ERR: return acmd12_err_ | (host_ctrl2_ << 16);
    case SDH_CAPS: return h_.caps;
    case SDH_CAPS_HI: return 0;
    case SDH_MAX_CURRENT: return 0x00404040u;
    case SDH_VERSION: return 0x00020000u; // specification version 3.00
    default: bus_fault(*this, "read of an undefined register", offset, 0);
    }
}

void sd_host::write32(uint32_t offset, uint32_t value)
{
    switch (offset) {
    case SDH_SDMA_ADDR:
        sdma_ = value;
        // While a transfer is paused at a buffer boundary this write also restarts it, so the new
        // buffer must be ready beforehand.
        if (xf_.active && xf_.paused)
            dma_resume(value);
        return;
    case SDH_BLOCK:
        // The running transfer counts down and rereads this register, so changing it midway would
        // corrupt the block count and the boundary.
        if (xf_.active)
            bus_fault(*this, "block size/count written during a transfer", offset, value);
        block_ = value & 0xffff7fffu;
        return;
    case SDH_ARG: arg_ = value; return;
    case SDH_CMD: start_command(value); return;
    case SDH_HOST_CTRL: {
        const uint32_t before = host_ctrl_;
        host_ctrl_ = value & 0x0f0f0f3fu;
        // Only a change in the power byte reaches the cards; switching bus width alone does not
        // power them again.
        if (((before ^ host_ctrl_) >> 8) & 0xff)
            apply_power();
        return;
    }
    case SDH_CLOCK: {
        uint32_t clk = value & 0xff05u;
        if (clk & 1)
            clk |= 2; // the internal clock is stable at once
        clock_ = clk | (value & 0x000f0000u);
        // Runs after the store, so a full reset leaves the clock register at 0 whatever else the
        // word contained.
        if (value & 0x07000000u)
            software_reset((value >> 24) & 7);
        return;
    }
    case SDH_INT_STATUS:
        normal_ &= ~(value & 0x7fffu);
        error_ &= ~(value >> 16);
        update_irq();
        return;
    case SDH_INT_STATUS_EN:
        status_en_ = value & 0x03ff7fffu;
        // Disabling a status bit also discards an event already latched in it.
        normal_ &= status_en_;
        error_ &= status_en_ >> 16;
        update_irq();
        return;
    case SDH_INT_SIGNAL_EN:
        signal_en_ = value & 0x03ff7fffu;
        update_irq();
        return;
    case SDH_ACMD12_ERR: host_ctrl2_ = value >> 16; return;
    case SDH_FORCE_EVENT:
        acmd12_err_ |= value & 0x9f;
        raise(0, (value >> 16) & 0x3ff);
        return;
    case SDH_RESP0:
    case SDH_RESP1:
    case SDH_RESP2:
    case SDH_RESP3:
    case SDH_PRESENT:
    case SDH_CAPS:
    case SDH_CAPS_HI:
    case SDH_MAX_CURRENT:
    case SDH_VERSION: bus_fault(*this, "write to a read-only register", offset, value);
    case SDH_BUFFER: bus_fault(*this, "PIO data port used (only SDMA is wired)", offset, value);
    default: bus_fault(*this, "write to an undefined register", offset, value);
    }
}

// An event whose status enable is off is lost, not kept for later. The signal enables only decide
// whether a latched bit drives the line.
void sd_host::raise(uint32_t normal, uint32_t error)
{
    normal_ |= normal & status_en_ & 0x7fffu;
    error_ |= error & (status_en_ >> 16);
    update_irq();
}

void sd_host::update_irq()
{
    const uint32_t n = normal_ | (error_ ? SDH_INT_ERROR : 0);
    const bool level = (n & signal_en_ & 0xffffu) != 0 || (error_ & (signal_en_ >> 16)) != 0;
    if (level != line_) {
        // Updated before the callback, so a handler that acknowledges status from inside it
        // compares against the new level.
        line_ = level;
        if (h_.irq)
            h_.irq(level);
    }
}

void sd_host::cancel_command()
{
    clock_cancel(cmd_ev_);
    cmd_ev_ = 0;
    present_ &= ~SDH_PS_CMD_INHIBIT;
}

void sd_host::cancel_data()
{
    clock_cancel(data_ev_);
    data_ev_ = 0;
    xf_ = {};
    present_ &= ~(SDH_PS_DAT_INHIBIT | SDH_PS_DAT_ACTIVE | SDH_PS_READ_ACTIVE | SDH_PS_WRITE_ACTIVE);
}

// Bit 0 resets everything, bit 1 the command side and bit 2 the data side. The full reset also
// zeroes the power byte, so apply_power then tells the cards 0 mV.
void sd_host::software_reset(uint32_t bits)
{
    if (bits & 1) {
        cancel_command();
        cancel_data();
        sdma_ = block_ = arg_ = cmd_ = 0;
        resp_ = {};
        host_ctrl_ = 0;
        clock_ = 0;
        normal_ = error_ = 0;
        status_en_ = signal_en_ = 0;
        acmd12_err_ = host_ctrl2_ = 0;
        apply_power();
        update_irq();
        return;
    }
    if (bits & 2) {
        cancel_command();
        normal_ &= ~SDH_INT_CMD_DONE;
    }
    if (bits & 4) {
        cancel_data();
        normal_ &= ~(SDH_INT_XFER_DONE | SDH_INT_DMA | SDH_INT_BLOCK_GAP);
    }
    update_irq();
}

void sd_host::start_command(uint32_t value)
{
    const uint32_t mode = value & 0xffff;
    const uint32_t cmd = value >> 16;
    // An upper half of 0x123a decodes to index 18, reply type 2, CRC and index checks on, and a
    // data phase.
    const unsigned index = (cmd >> 8) & 0x3f;
    const unsigned resp_type = cmd & 3;
    const bool data = cmd & 0x20;
    if (present_ & SDH_PS_CMD_INHIBIT)
        bus_fault(*this, "command written while the command line is busy", SDH_CMD, value);
    // CMD12 is exempt because it has to go out while a transfer still holds the data lines.
    if ((data || resp_type == 3) && (present_ & SDH_PS_DAT_INHIBIT) && index != 12)
        bus_fault(*this, "data command written while the data lines are busy", SDH_CMD, value);
    if (sd_clock_hz() == 0)
        bus_fault(*this, "command written with the SD clock stopped", SDH_CMD, value);
    if (data) {
        if (!(mode & SDH_MODE_DMA))
            bus_fault(*this, "PIO data phase (only SDMA is wired)", SDH_CMD, value);
        if ((block_ & 0xfff) == 0 || (block_ & 0xfff) > 2048)
            bus_fault(*this, "data phase with a block size of 0 or above 2048", SDH_CMD, value);
        // The count becomes xf_.left, which is decremented before it is tested for 0, so starting
        // at 0 would wrap.
        if ((mode & SDH_MODE_MULTI) && (!(mode & SDH_MODE_BLOCK_COUNT) || (block_ >> 16) == 0))
            bus_fault(*this, "multi-block transfer without a block count", SDH_CMD, value);
    }
    cmd_ = value;
    present_ |= SDH_PS_CMD_INHIBIT;
    if (data || resp_type == 3)
        present_ |= SDH_PS_DAT_INHIBIT;
    if (data) {
        xf_ = {};
        xf_.active = true;
        xf_.read = mode & SDH_MODE_READ;
        xf_.auto12 = (mode & SDH_MODE_AUTO_CMD12) && (mode & SDH_MODE_MULTI);
        xf_.blksz = block_ & 0xfff;
        xf_.left = (mode & SDH_MODE_MULTI) ? (block_ >> 16) : 1;
        // From here the cursor advances on its own; later address writes move it only while the
        // transfer is paused.
        xf_.cursor = sdma_;
    }
    // Copied now because the argument register may be rewritten before the event fires.
    const uint32_t arg = arg_;
    const bool crc = cmd & 0x08, idx = cmd & 0x10;
    cmd_ev_ = clock_in(bits_time(CMD_BITS + (resp_type == 1 ? R2_EXTRA_BITS : 0)),
                       [this, index, arg, resp_type, crc, idx, data] {
                           cmd_ev_ = 0;
                           finish_command(index, arg, resp_type, crc, idx, data);
                       });
}

void sd_host::finish_command(unsigned index, uint32_t arg, unsigned resp_type, bool crc, bool idx, bool data)
{
    unsigned slot = 0;
    sd_slot_card* card = card_on_bus(&slot);
    sd_reply r = card ? card->command(index, arg, bus()) : sd_reply{};
    uint32_t err = 0;
    if (resp_type != 0) {
        if (r.kind == sd_reply_kind::none) {
            err |= SDH_ERR_CMD_TIMEOUT;
        } else {
            const bool long_reply = r.kind == sd_reply_kind::long136;
            // An OCR reply carries no valid CRC or index, so a command expecting one must be sent
            // with both checks off. A long reply is accepted only for type 1, and the other way
            // round.
            if (long_reply != (resp_type == 1) || r.bad_crc || (crc && r.kind == sd_reply_kind::ocr48))
                err |= SDH_ERR_CMD_CRC;
            if (idx && r.kind == sd_reply_kind::ocr48)
                err |= SDH_ERR_CMD_INDEX;
            if (long_reply) {
                // Bits 127..8 of the register, CRC dropped, into R0..R3.
                const auto& w = r.r2;
                // Each word shifts down a byte and takes its top byte from the next: w[0]
                // 0x11223344 and w[1] 0x55667788 give 0x88112233.
                resp_[0] = (w[0] >> 8) | (w[1] << 24);
                resp_[1] = (w[1] >> 8) | (w[2] << 24);
                resp_[2] = (w[2] >> 8) | (w[3] << 24);
                resp_[3] = w[3] >> 8;
            } else {
                resp_[0] = r.payload;
            }
        }
    }
    // The command line is released before any interrupt is raised, so a handler can issue the next
    // command straight away.
    present_ &= ~SDH_PS_CMD_INHIBIT;
    if (err) {
        if (data || resp_type == 3)
            cancel_data();
        raise(0, err);
        return;
    }
    raise(SDH_INT_CMD_DONE);
    if (data) {
        if (!r.starts_data && resp_type != 0) {
            // The card refused the data phase (its status says why): nothing comes.
            xf_.slot = slot;
            // The error is reported only after the programmed timeout; until then the data lines
            // stay busy.
            data_error(SDH_ERR_DATA_TIMEOUT, timeout_time());
            return;
        }
        xf_.slot = slot;
        present_ |= SDH_PS_DAT_ACTIVE | (xf_.read ? SDH_PS_READ_ACTIVE : SDH_PS_WRITE_ACTIVE);
        next_block();
        return;
    }
    if (resp_type == 3)
        busy_then_done(r.busy);
}

// Common end of data transfers and busy replies. Busy longer than the timeout becomes a data
// timeout, except in instant mode, where no wait is modelled.
void sd_host::busy_then_done(sim_time busy)
{
    if (!instant_ && busy > timeout_time()) {
        data_error(SDH_ERR_DATA_TIMEOUT, timeout_time());
        return;
    }
    data_ev_ = clock_in(instant_ ? 0 : busy, [this] {
        data_ev_ = 0;
        // Lines and transfer state are cleared before completion is raised, so the handler may
        // start another data command.
        present_ &= ~(SDH_PS_DAT_INHIBIT | SDH_PS_DAT_ACTIVE | SDH_PS_READ_ACTIVE | SDH_PS_WRITE_ACTIVE);
        xf_ = {};
        raise(SDH_INT_XFER_DONE);
    });
}

void sd_host::data_error(uint32_t err, sim_time after)
{
    // Replaces whatever data event was pending, so completion cannot also arrive for the failed
    // transfer.
    clock_cancel(data_ev_);
    data_ev_ = clock_in(after, [this, err] {
        data_ev_ = 0;
        cancel_data();
        raise(0, err);
    });
}

void sd_host::next_block()
{
    // A 512-byte block on four lines takes 4096 / 4 + 18 = 1042 clocks. The card's access time is
    // added only for the first block of a read.
    const uint64_t bits = uint64_t(xf_.blksz) * 8 / bus().width + BLOCK_OVERHEAD_BITS;
    sim_time t = bits_time(bits);
    if (xf_.read && xf_.first) {
        unsigned slot = 0;
        if (sd_slot_card* c = card_on_bus(&slot))
            t += instant_ ? 0 : c->read_access_time();
    }
    xf_.first = false;
    if (t == 0 && instant_) {
        // Without bus time the blocks follow each other at once: moved in a loop here rather
        // than one clock event each (the loop, not the stack, carries the next block).
        if (draining_) {
            // Reached when block_done_read, called by the loop below, asks for a further block:
            // the flag makes the loop go round again. An error, a pause or the end leaves it false
            // and the loop stops.
            another_block_ = true;
            return;
        }
        draining_ = true;
        do {
            another_block_ = false;
            block_done_read();
        } while (another_block_);
        draining_ = false;
        return;
    }
    data_ev_ = clock_in(t, [this] {
        data_ev_ = 0;
        block_done_read();
    });
}

// Handles one block in either direction, despite the name, once its bus time has passed.
void sd_host::block_done_read()
{
    unsigned slot = 0;
    sd_slot_card* card = card_on_bus(&slot);
    if (!card || slot != xf_.slot) {
        // The card went away (or the pins were taken): nothing more arrives.
        data_error(SDH_ERR_DATA_TIMEOUT, timeout_time());
        return;
    }
    // The whole block must lie in DRAM, since the card gets a raw host pointer to it.
    if (!dram_contains(xf_.cursor, xf_.blksz))
        bus_fault(*this, "SDMA address outside DRAM", SDH_SDMA_ADDR, xf_.cursor);
    uint8_t* mem = static_cast<uint8_t*>(dram_virt(xf_.cursor));
    sim_time busy = 0;
    sd_data_result res;
    // The DMA engine moves the block between the card's data lines and DRAM as it passes.
    if (xf_.read)
        res = card->read_block(std::span<uint8_t>(mem, xf_.blksz), bus());
    else
        res = card->write_block(std::span<const uint8_t>(mem, xf_.blksz), bus(), &busy);
    if (res == sd_data_result::timeout) {
        data_error(SDH_ERR_DATA_TIMEOUT, timeout_time());
        return;
    }
    if (res == sd_data_result::crc_error) {
        data_error(SDH_ERR_DATA_CRC);
        return;
    }
    // Buffers range from 4 KiB to 512 KiB. At 4 KiB, a 512-byte block from 0xc0000e00 moves the
    // cursor to 0xc0001000, a new quotient, and the transfer pauses.
    const uint32_t boundary = 4096u << ((block_ >> 12) & 7);
    const uint32_t before = xf_.cursor;
    xf_.cursor += xf_.blksz;
    --xf_.left;
    if (block_ >> 16)
        block_ = (block_ & 0xffff) | (((block_ >> 16) - 1) << 16);
    // Captures its values by copy because it may run later, from the event that ends a write's
    // busy time.
    auto go_on = [this, before, boundary] {
        // Tested before the boundary, so a transfer ending exactly on one completes without a DMA
        // interrupt.
        if (xf_.left == 0) {
            finish_data();
            return;
        }
        if (before / boundary != xf_.cursor / boundary) {
            // The SDMA buffer is used up: wait for the driver to give the next one.
            xf_.paused = true;
            // The pause flag is already set here, so a handler that writes the next address from
            // within this call resumes the transfer.
            raise(SDH_INT_DMA);
            return;
        }
        next_block();
    };
    if (!xf_.read && busy > 0) {
        if (!instant_ && busy > timeout_time()) {
            data_error(SDH_ERR_DATA_TIMEOUT, timeout_time());
            return;
        }
        data_ev_ = clock_in(instant_ ? 0 : busy, [this, go_on] {
            data_ev_ = 0;
            go_on();
        });
        return;
    }
    go_on();
}

void sd_host::dma_resume(uint32_t addr)
{
    xf_.paused = false;
    xf_.cursor = addr;
    next_block();
}

void sd_host::finish_data()
{
    if (!xf_.auto12) {
        busy_then_done(0);
        return;
    }
    data_ev_ = clock_in(bits_time(CMD_BITS), [this] {
        data_ev_ = 0;
        unsigned slot = 0;
        sd_slot_card* card = card_on_bus(&slot);
        // If the routed card is gone or sits in another slot, the empty reply is reported as a
        // CMD12 timeout, bit 1.
        sd_reply r = card && slot == xf_.slot ? card->command(12, 0, bus()) : sd_reply{};
        uint32_t e12 = 0;
        if (r.kind == sd_reply_kind::none)
            e12 |= 1u << 1;
        else if (r.kind != sd_reply_kind::short48 || r.bad_crc)
            e12 |= 1u << 2;
        if (e12) {
            acmd12_err_ = e12;
            cancel_data();
            raise(0, SDH_ERR_AUTO_CMD12);
            return;
        }
        acmd12_err_ = 0;
        // The CMD12 reply goes into the last response word, leaving the data command's own reply
        // in the first.
        resp_[3] = r.payload;
        busy_then_done(r.busy);
    });
}

} // namespace sim
