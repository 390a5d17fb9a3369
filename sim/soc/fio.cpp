/*
 * Models a NAND flash controller with its register block and DMA data port, plus the select
 * register that also routes the pins to the SD interface. Short commands run from the command
 * register, while page reads and programs start from the select register and move their bytes
 * through dma_pull or dma_push. A read collects its pages before the port opens; a program fills
 * its buffer first and then writes the pages. Both kinds of work set busy_, wait on the clock
 * event in ev_ and end in finish_after, which latches the status and raises the interrupts. The
 * command control word must be written first, since it supplies the high address bits and the ECC
 * and spare choices.
 */
#include "sim/soc/fio.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <span>

#include "sim/soc/nand_ecc.h"

namespace sim {
namespace {

constexpr uint32_t TIMING_WORDS = 6;
// The bits of int_status_ that hold the command interrupt line up.
constexpr uint32_t EVENT_BITS = 0x7;
constexpr uint32_t SECTOR = 512;

} // namespace

// Empty handles are fine: the code tests each one before using it.
fio_model::fio_model() : fio_model(fio_handles{}) {}

fio_model::fio_model(fio_handles handles) : h_(std::move(handles)) {}

// The pending callback captures this, so it must not outlive the model.
fio_model::~fio_model() { clock_cancel(ev_); }

uint32_t fio_model::read32(uint32_t off)
{
    // An offset in this range that is not a multiple of 4 falls through to the bus fault.
    if (off >= FIO_TIMING0 && off <= FIO_TIMING5 && off % 4 == 0)
        return timing_[(off - FIO_TIMING0) / 4];
    switch (off) {
    case FIO_CONTROL: return control_;
    case FIO_INT_STATUS: return int_status_;
    case FIO_SELECT: return select_;
    case FIO_DMA_ADDR: return dma_addr_;
    case FIO_DMA_STATUS: return dma_status_;
    case FIO_CMD_CTRL: return cmd_ctrl_;
    case FIO_CMD: return cmd_;
    case FIO_NAND_STATUS: return nand_status_;
    case FIO_NAND_ID: return nand_id_;
    case FIO_COPY_DEST: return copy_dest_;
    case FIO_REG_150: return reg150_;
    case FIO_REG_1D0: return reg1d0_;
    case FIO_REG_24C: return reg24c_;
    }
    bus_fault(*this, "read of an undefined register", off, 0);
}

void fio_model::write32(uint32_t off, uint32_t v)
{
    if (off >= FIO_TIMING0 && off <= FIO_TIMING5 && off % 4 == 0) {
        timing_[(off - FIO_TIMING0) / 4] = v;
        return;
    }
    switch (off) {
    case FIO_CONTROL: control_ = v; return;
    case FIO_SELECT: write_select(v); return;
    case FIO_DMA_ADDR: dma_addr_ = v; return;
    // A write of any value acknowledges the DMA event and drops its line; the value itself is kept
    // for reading back.
    case FIO_DMA_STATUS:
        dma_status_ = v;
        dma_event_ = false;
        update_lines();
        return;
    // The port is attached as soon as the control word is written, ahead of the command or
    // transfer it prepares. finish_after detaches it again.
    case FIO_CMD_CTRL:
        cmd_ctrl_ = v;
        set_port(true);
        return;
    case FIO_CMD:
        cmd_ = v;
        command(v);
        return;
    case FIO_COPY_DEST: copy_dest_ = v; return;
    // This register and the next two each acknowledge one event bit. The write itself clears the
    // bit, whatever the value.
    case FIO_REG_150:
        reg150_ = v;
        int_status_ &= ~FIO_INT_NAND_DONE;
        update_lines();
        return;
    case FIO_REG_1D0:
        reg1d0_ = v;
        int_status_ &= ~2u;
        update_lines();
        return;
    case FIO_REG_24C:
        reg24c_ = v;
        int_status_ &= ~4u;
        update_lines();
        return;
    case FIO_INT_STATUS:
    case FIO_NAND_STATUS:
    case FIO_NAND_ID: bus_fault(*this, "write to a read-only register", off, v);
    }
    bus_fault(*this, "write to an undefined register", off, v);
}

// Returns the SD slot the pins lead to, 0 or 1, or -1 while they are routed elsewhere.
int fio_model::sd_routed_slot() const
{
    if (((select_ & FIO_SELECT_MASK) >> FIO_SELECT_SHIFT) != FIO_SELECT_SD)
        return -1;
    return (control_ & FIO_CONTROL_SDIO) ? 1 : 0;
}

void fio_model::write_select(uint32_t v)
{
    if (v & FIO_DMA_START) {
        if (v & FIO_SELECT_MASK)
            bus_fault(*this, "NAND transfer started with the pins routed to another interface", FIO_SELECT, v);
        start_transfer(v);
        return;
    }
    if (busy_ && (v & FIO_SELECT_MASK))
        bus_fault(*this, "pins routed away from the NAND controller during a command", FIO_SELECT, v);
    // The start bit stays set until finish_after clears it, so a plain write during a transfer
    // cannot make it look finished.
    select_ = v | (select_ & FIO_DMA_START);
}

uint64_t fio_model::byte_address(uint32_t low) const
{
    // The high part is widened before the shift; a high field of 1 with low 0x800 gives
    // 0x100000800.
    return uint64_t(cmd_ctrl_ >> FIO_CC_ADDR_HIGH_SHIFT) << 32 | low;
}

// The chip answering at a byte address: the board populates bank 0 only; the banks the control
// word enables beyond it float.
nand_device* fio_model::chip_at(uint64_t addr, const char* what, uint32_t offset, uint32_t value)
{
    // With a text in what, a missing chip is a bus fault, and callers then use the result without
    // a null test. With nullptr the call is a probe, and the caller handles a null result.
    nand_device* chip = h_.nand ? h_.nand->chip() : nullptr;
    if (chip && addr < chip->geometry().main_bytes())
        return chip;
    if (what)
        bus_fault(*this, what, offset, value);
    return nullptr;
}

void fio_model::command(uint32_t v)
{
    if (busy_)
        bus_fault(*this, "NAND command while the controller is busy", FIO_CMD, v);
    // The low four bits are the command and the rest is the address, so 0x20013 is command 3 at
    // 0x20010.
    const uint32_t code = v & 0xf;
    const uint64_t addr = byte_address(v & ~0xfu);
    const bool wp = h_.write_protect && h_.write_protect();
    // Set before the chip is looked at. The paths below that return without finish_after, because
    // the chip has no power, leave the controller busy with no completion interrupt.
    busy_ = true;
    switch (code) {
    case FIO_NAND_RESET: {
        nand_device* chip = chip_at(0, nullptr, 0, 0);
        if (chip && !chip->powered())
            return; // the chip lost its supply: nothing answers any more
        const sim_time t = chip ? chip->reset() : 0;
        finish_after(FIO_NAND_CMD_TIME + t, false, chip ? chip->status() : 0);
        return;
    }
    case FIO_NAND_READ_ID: {
        nand_device* chip = chip_at(addr, nullptr, 0, 0);
        if (chip && !chip->powered())
            return;
        nand_id_ = chip ? chip->id_word() : 0; // a floating bus reads 0
        finish_after(FIO_NAND_CMD_TIME, false, chip ? chip->status() : 0);
        return;
    }
    case FIO_NAND_READ_STATUS: {
        nand_device* chip = chip_at(addr, nullptr, 0, 0);
        if (chip && !chip->powered())
            return;
        finish_after(FIO_NAND_CMD_TIME, false, chip ? chip->status() : 0);
        return;
    }
    case FIO_NAND_ERASE: {
        nand_device* chip = chip_at(addr, "erase with no chip at the address", FIO_CMD, v);
        if (!chip->powered())
            return;
        const nand_geometry g = chip->geometry();
        // With 2048-byte pages and 64 pages per block, a block is 0x20000 bytes and address
        // 0x40000 falls in block 2.
        const uint32_t block = uint32_t(addr / (uint64_t(g.page_size) * g.pages_per_block));
        const sim_time t = chip->erase_block(block, wp);
        // Tested again because the supply can go during the erase itself; the command then does
        // not complete.
        if (!chip->powered())
            return;
        finish_after(FIO_NAND_CMD_TIME + t, false, chip->status());
        return;
    }
    case FIO_NAND_COPY_BACK: {
        if (!(cmd_ctrl_ & FIO_CC_COPY_BACK))
            bus_fault(*this, "copy-back without the copy-back bit in the command control word", FIO_CMD_CTRL,
                      cmd_ctrl_);
        nand_device* chip = chip_at(addr, "copy-back with no chip at the source address", FIO_CMD, v);
        // Called for its check alone. The destination is the plain 32-bit register value; the high
        // bits from the control word apply to the source.
        chip_at(copy_dest_, "copy-back with no chip at the destination address", FIO_COPY_DEST, copy_dest_);
        if (!chip->powered())
            return;
        const uint32_t page = chip->geometry().page_size;
        const uint32_t src = uint32_t(addr / page), dst = copy_dest_ / page;
        if (!chip->copy_back_allowed(src, dst))
            bus_fault(*this, "copy-back between pages of different planes", FIO_COPY_DEST, copy_dest_);
        const sim_time t = chip->copy_back(src, dst, wp);
        if (!chip->powered())
            return;
        finish_after(FIO_NAND_CMD_TIME + t, false, chip->status());
        return;
    }
    case FIO_NAND_READ:
    case FIO_NAND_PROGRAM:
        bus_fault(*this, "page reads and programs start from the DMA control word, not the command word",
                  FIO_CMD, v);
    }
    bus_fault(*this, "unknown NAND command", FIO_CMD, v);
}

// Checks the whole request before changing any state, then records it in xfer_. A non-null
// xfer_chip_ marks a transfer in progress for dma_pull and dma_push.
void fio_model::start_transfer(uint32_t control)
{
    if (busy_)
        bus_fault(*this, "NAND transfer started while the controller is busy", FIO_SELECT, control);
    const uint32_t len = control & FIO_DMA_LEN_MASK;
    if (len == 0)
        bus_fault(*this, "NAND transfer of no bytes", FIO_SELECT, control);
    const uint64_t addr = byte_address(dma_addr_);
    nand_device* chip = chip_at(addr, "NAND transfer with no chip at the address", FIO_DMA_ADDR, dma_addr_);
    const nand_geometry g = chip->geometry();

    transfer x;
    x.program = (control & FIO_DMA_TO_FLASH) != 0;
    x.spare = (cmd_ctrl_ & FIO_CC_SPARE) != 0;
    // Reads and programs have separate two-bit area fields. ECC runs when it is enabled, the field
    // names the area, and that area is the one being transferred.
    const uint32_t area = (cmd_ctrl_ >> (x.program ? FIO_CC_PROG_AREA_SHIFT : FIO_CC_READ_AREA_SHIFT)) & 3;
    const bool ecc = (cmd_ctrl_ & FIO_CC_ECC) != 0;
    x.main_ecc = ecc && !x.spare && (area & FIO_CC_AREA_MAIN);
    x.spare_ecc = ecc && x.spare && (area & FIO_CC_AREA_SPARE);
    x.first_row = uint32_t(addr / g.page_size);
    // The column comes from the page size even for spare transfers: with 2048-byte pages, 0x1010
    // is row 2, column 16, meaning byte 16 of that row's spare area. A column can therefore lie
    // beyond the spare area, which the next check refuses.
    x.column = uint32_t(addr % g.page_size);
    const uint32_t area_size = x.spare ? g.spare_size : g.page_size;
    if (x.column >= area_size)
        bus_fault(*this, "NAND transfer starts past the end of the spare area", FIO_DMA_ADDR, dma_addr_);
    // Rounds up to whole rows: column 1024 and 2048 bytes with a 2048-byte area give 5119 / 2048,
    // so 2 rows.
    const uint64_t rows = (uint64_t(x.column) + len + area_size - 1) / area_size;
    if (x.first_row + rows > g.pages())
        bus_fault(*this, "NAND transfer runs past the end of the chip", FIO_SELECT, control);
    if (x.main_ecc || x.spare_ecc) {
        const auto layout = nand_ecc_layout_for(g.page_size, g.spare_size);
        if (!layout)
            bus_fault(*this, "ECC on a page geometry the controller cannot check", FIO_CMD_CTRL, cmd_ctrl_);
        // A code covers a complete sector or spare group, so a partial one could not be checked or
        // generated.
        const uint32_t unit = x.main_ecc ? SECTOR : layout->group_size;
        if (x.column % unit || len % unit)
            bus_fault(*this, "ECC transfer not in whole sectors or spare groups", FIO_SELECT, control);
    }
    x.data.assign(len, 0xff);

    busy_ = true;
    select_ = control;
    xfer_ = std::move(x);
    xfer_chip_ = chip;
    if (!chip->powered())
        return;
    if (!xfer_.program) {
        read_pages(*chip);
        return;
    }
    xfer_.port_open = true;
    if (h_.dma_ready)
        h_.dma_ready();
}

// The pages go through the chip's page register into the controller's buffer (with the ECC engine
// checking them on the way); the DMA engine may pull once they are all there.
void fio_model::read_pages(nand_device& chip)
{
    const nand_geometry g = chip.geometry();
    // May be empty for an unusual geometry. It is dereferenced only in the ECC branches, and
    // start_transfer has already refused ECC without a layout.
    const auto layout = nand_ecc_layout_for(g.page_size, g.spare_size);
    const uint32_t area_size = xfer_.spare ? g.spare_size : g.page_size;
    std::vector<uint8_t> raw(g.raw_page());
    sim_time busy = FIO_NAND_CMD_TIME;
    uint32_t row = xfer_.first_row, col = xfer_.column;
    // Only the first row starts at the column, later ones at 0. In the example of 2048 bytes from
    // column 1024, each of the two rows gives 1024 bytes.
    for (size_t pos = 0; pos < xfer_.data.size(); ++row, col = 0) {
        const uint32_t n = uint32_t(std::min<size_t>(area_size - col, xfer_.data.size() - pos));
        busy += chip.read_page(row, raw) + sim_time(n) * FIO_NAND_BYTE_TIME;
        uint8_t* spare = raw.data() + g.page_size;
        if (xfer_.main_ecc) {
            for (uint32_t off = col; off < col + n; off += SECTOR) {
                // The check bytes of each sector sit in its own spare group; offset 1024 is sector
                // 2 and uses the third group.
                const uint8_t* check = spare + (off / SECTOR) * layout->group_size + layout->main_check;
                auto r = nand_ecc_correct_512(std::span<uint8_t, SECTOR>(raw.data() + off, SECTOR),
                                              std::span<const uint8_t, 3>(check, 3));
                // One bad unit marks the whole transfer, but the remaining pages are still read.
                // Repairs are made in raw, so the copy below picks up corrected bytes.
                xfer_.ecc_failed |= r == nand_ecc_result::uncorrectable;
            }
        }
        if (xfer_.spare_ecc) {
            for (uint32_t off = col; off < col + n; off += layout->group_size) {
                auto r = nand_ecc_correct_3(std::span<uint8_t, 3>(spare + off + layout->spare_data, 3),
                                            std::span<const uint8_t, 2>(spare + off + layout->spare_check, 2));
                xfer_.ecc_failed |= r == nand_ecc_result::uncorrectable;
            }
        }
        const uint8_t* from = (xfer_.spare ? spare : raw.data()) + col;
        std::memcpy(xfer_.data.data() + pos, from, n);
        pos += n;
    }
    const uint8_t status = chip.status();
    ev_ = clock_in(busy, [this, status] {
        ev_ = 0;
        nand_status_ = status;
        xfer_.port_open = true;
        if (h_.dma_ready)
            h_.dma_ready();
    });
}

// All the data is in: the pages are programmed one after the other; the first that fails ends
// the transfer with the chip's fail bit.
void fio_model::program_pages()
{
    // The first wait is the time for the bytes to enter the chip; the programming time is added up
    // below and passed to finish_after.
    ev_ = clock_in(sim_time(xfer_.data.size()) * FIO_NAND_BYTE_TIME, [this] {
        ev_ = 0;
        nand_device& chip = *xfer_chip_;
        const nand_geometry g = chip.geometry();
        const auto layout = nand_ecc_layout_for(g.page_size, g.spare_size);
        const uint32_t area_size = xfer_.spare ? g.spare_size : g.page_size;
        const bool wp = h_.write_protect && h_.write_protect();
        std::vector<uint8_t> raw(g.raw_page());
        sim_time busy = 0;
        uint32_t row = xfer_.first_row, col = xfer_.column;
        for (size_t pos = 0; pos < xfer_.data.size(); ++row, col = 0) {
            const uint32_t n = uint32_t(std::min<size_t>(area_size - col, xfer_.data.size() - pos));
            // Programming can only turn ones into zeros, so 0xff leaves the bytes outside this
            // transfer as they are on the flash.
            std::fill(raw.begin(), raw.end(), uint8_t(0xff));
            uint8_t* spare = raw.data() + g.page_size;
            std::memcpy((xfer_.spare ? spare : raw.data()) + col, xfer_.data.data() + pos, n);
            if (xfer_.main_ecc) {
                for (uint32_t off = col; off < col + n; off += SECTOR) {
                    uint8_t code[3];
                    nand_ecc_512(std::span<const uint8_t, SECTOR>(raw.data() + off, SECTOR), code);
                    uint8_t* check = spare + (off / SECTOR) * layout->group_size + layout->main_check;
                    // The sector code is stored inverted. read_pages hands the stored bytes
                    // unchanged to nand_ecc_correct_512, so both sides must keep the same form.
                    for (unsigned i = 0; i < 3; ++i)
                        check[i] = uint8_t(~code[i]);
                }
            }
            if (xfer_.spare_ecc) {
                for (uint32_t off = col; off < col + n; off += layout->group_size)
                    nand_ecc_3(std::span<const uint8_t, 3>(spare + off + layout->spare_data, 3),
                               std::span<uint8_t, 2>(spare + off + layout->spare_check, 2));
            }
            busy += chip.program_page(row, raw, wp);
            if (!chip.powered())
                return; // cut mid-program: the transfer never ends
            pos += n;
            if (chip.status() & NAND_STATUS_FAIL)
                break;
        }
        finish_after(busy, true, chip.status());
    });
}

// Common end of commands and transfers. with_dma adds the DMA status and event and discards the
// transfer, so ecc_failed has to be read before xfer_ is reset.
void fio_model::finish_after(sim_time busy, bool with_dma, uint32_t status)
{
    ev_ = clock_in(busy, [this, with_dma, status] {
        ev_ = 0;
        busy_ = false;
        nand_status_ = status;
        set_port(false);
        if (with_dma) {
            dma_status_ = FIO_DMA_ST_DONE | (xfer_.ecc_failed ? FIO_DMA_ST_READ_ERR : 0);
            dma_event_ = true;
            select_ &= ~FIO_DMA_START;
            xfer_ = transfer{};
            xfer_chip_ = nullptr;
        }
        // Comes last so that the interrupt callbacks find the controller idle; it also drives the
        // DMA line from the dma_event_ set above.
        raise_events(FIO_INT_NAND_DONE);
    });
}

size_t fio_model::dma_pull(uint32_t addr, uint8_t* buf, size_t len)
{
    if (addr != FIO_DATA_PORT)
        bus_fault(*this, "DMA from an address that is not the data port", FIO_SELECT, addr);
    if (xfer_chip_ && xfer_.program)
        bus_fault(*this, "DMA reads the data port during a NAND program", FIO_SELECT, select_);
    if (!xfer_chip_ || !xfer_.port_open)
        return 0; // nothing read yet: the channel waits for the port
    // A request beyond the end is cut short: at position 2000 of 2048, asking for 128 bytes
    // returns 48.
    const size_t n = std::min(len, xfer_.data.size() - xfer_.pos);
    std::memcpy(buf, xfer_.data.data() + xfer_.pos, n);
    xfer_.pos += n;
    if (xfer_.pos == xfer_.data.size()) {
        xfer_.port_open = false;
        // nand_status_ already holds the chip's status, latched when the port opened.
        finish_after(0, true, nand_status_);
    }
    return n;
}

size_t fio_model::dma_push(uint32_t addr, const uint8_t* buf, size_t len)
{
    if (addr != FIO_DATA_PORT)
        bus_fault(*this, "DMA to an address that is not the data port", FIO_SELECT, addr);
    if (xfer_chip_ && !xfer_.program)
        bus_fault(*this, "DMA writes the data port during a NAND read", FIO_SELECT, select_);
    if (!xfer_chip_ || !xfer_.port_open)
        return 0;
    const size_t n = std::min(len, xfer_.data.size() - xfer_.pos);
    std::memcpy(xfer_.data.data() + xfer_.pos, buf, n);
    xfer_.pos += n;
    if (xfer_.pos == xfer_.data.size()) {
        // Closing the port first makes later pushes return 0, so the buffer stays fixed while
        // program_pages works from it.
        xfer_.port_open = false;
        program_pages();
    }
    return n;
}

void fio_model::raise_events(uint32_t bits)
{
    int_status_ |= bits;
    update_lines();
}

void fio_model::set_port(bool on)
{
    // attach_port hears about changes only, so repeated control word writes do not attach the port
    // twice.
    if (on == port_on_)
        return;
    port_on_ = on;
    if (h_.attach_port)
        h_.attach_port(on);
}

// Both lines are levels worked out from the stored state, so this must follow every change to
// int_status_ or dma_event_.
void fio_model::update_lines()
{
    if (h_.cmd_irq)
        h_.cmd_irq((int_status_ & EVENT_BITS) != 0);
    if (h_.dma_irq)
        h_.dma_irq(dma_event_);
}

} // namespace sim
