/*
 * Models the flash array's commands over an image file: an operation returns the time it takes and
 * leaves its outcome in the status byte, which the caller reads afterwards. Program and erase take
 * the same path: refusal, count, power cut, factory-bad block, worn or failing target, and last
 * the good case. The fault setters only arm sets, maps and countdowns that later commands consult
 * and use up. Once the power is gone, the commands return 0 and leave the array alone.
 */
#include "sim/board/nand_chip.h"

#include <algorithm>
#include <vector>

namespace sim {
namespace {

// Where a maker marks a bad block, in pages 0 and 1: byte 0 of each 16-byte spare group of a
// large page, byte 5 of a small page's spare.
void mark_factory_bad(nand_image& image, uint32_t block)
{
    const nand_geometry& g = image.geometry();
    std::vector<uint8_t> page(g.raw_page(), 0xff);
    if (g.spare_size == 16)
        page[g.page_size + 5] = 0x00;
    else
        for (uint32_t off = 0; off < g.spare_size; off += 16)
            page[g.page_size + off] = 0x00;
    // Writing through the image leaves the chip's counters, status and armed faults untouched.
    for (uint32_t p = 0; p < 2; ++p)
        image.program(block * g.pages_per_block + p, page);
}

} // namespace

std::unique_ptr<nand_chip> nand_chip::open(const nand_chip_config& config, std::string& error)
{
    auto chip = std::make_unique<nand_chip>(config);
    if (!chip->image_.open(config.image, config.geometry, error))
        return nullptr;
    // An image that already existed holds its marks from its creation, so they are written only
    // once.
    if (chip->image_.created()) {
        for (uint32_t b : chip->factory_bad_)
            mark_factory_bad(chip->image_, b);
    }
    return chip;
}

nand_chip::nand_chip(const nand_chip_config& config)
    : id_(config.id), timing_(config.timing), on_power_cut_(config.on_power_cut), rng_(config.seed)
{
    for (uint32_t b : config.factory_bad)
        if (b < config.geometry.blocks)
            factory_bad_.insert(b);
}

sim_time nand_chip::reset()
{
    if (!powered_)
        return 0;
    // Only the write-protect state survives, so a fail bit left by an earlier command is cleared.
    status_ = uint8_t((status_ & NAND_STATUS_WP_OFF) | NAND_STATUS_READY);
    return timing_.reset;
}

uint8_t nand_chip::status() const { return powered_ ? status_ : 0; }

sim_time nand_chip::read_page(uint32_t row, std::span<uint8_t> page)
{
    if (!powered_ || !row_ok(row)) {
        std::fill(page.begin(), page.end(), uint8_t(0xff));
        return 0;
    }
    ++reads_;
    image_.read(row, page);
    auto [first, last] = flips_.equal_range(row);
    for (auto it = first; it != last;) {
        // A flip beyond a short buffer changes nothing but still uses up one of its reads.
        if (it->second.bit / 8 < page.size())
            page[it->second.bit / 8] ^= uint8_t(1u << (it->second.bit % 8));
        // Erasing from a multimap invalidates only the erased iterator, so last stays good
        // throughout the loop.
        it = --it->second.reads == 0 ? flips_.erase(it) : std::next(it);
    }
    status_ = uint8_t((status_ & NAND_STATUS_WP_OFF) | NAND_STATUS_READY);
    return timing_.read;
}

sim_time nand_chip::program_page(uint32_t row, std::span<const uint8_t> page, bool write_protect)
{
    if (!powered_)
        return 0;
    return program_checked(row, page, write_protect);
}

// Shared by program_page and copy_back, which check the supply first, so counts, cuts and failures
// apply to both alike.
sim_time nand_chip::program_checked(uint32_t row, std::span<const uint8_t> page, bool write_protect)
{
    status_ = uint8_t(NAND_STATUS_READY | (write_protect ? 0 : NAND_STATUS_WP_OFF));
    // A protected chip ignores the command; saying so in the fail bit keeps a lost write from
    // passing for a good one.
    if (write_protect || !row_ok(row) || page.size() != image_.geometry().raw_page()) {
        status_ |= NAND_STATUS_FAIL;
        return timing_.reset;
    }
    ++programs_;
    const auto main = page.first(image_.geometry().page_size);
    if (std::any_of(main.begin(), main.end(), [](uint8_t b) { return b != 0xff; }))
        ++main_programs_;
    // Refused commands have already returned, so only programs that were counted move the
    // countdown.
    if (cut_now(cut_program_)) {
        program_partly(row, page);
        cut_power();
        return 0;
    }
    const uint32_t block = block_of(row);
    if (factory_bad_.contains(block)) {
        status_ |= NAND_STATUS_FAIL;
        return timing_.program;
    }
    auto f = fail_program_.find(row);
    if (worn_.contains(block) || f != fail_program_.end()) {
        // The count runs down even when the block is worn; at zero the entry goes, because a
        // remaining entry means failure.
        if (f != fail_program_.end() && --f->second == 0)
            fail_program_.erase(f);
        program_partly(row, page);
        status_ |= NAND_STATUS_FAIL;
        return timing_.program;
    }
    image_.program(row, page);
    return timing_.program;
}

sim_time nand_chip::erase_block(uint32_t block, bool write_protect)
{
    if (!powered_)
        return 0;
    status_ = uint8_t(NAND_STATUS_READY | (write_protect ? 0 : NAND_STATUS_WP_OFF));
    if (write_protect || !block_ok(block)) {
        status_ |= NAND_STATUS_FAIL;
        return timing_.reset;
    }
    // Counted before the outcome is known, so interrupted and failed erases are included.
    ++erases_;
    if (cut_now(cut_erase_)) {
        erase_partly(block);
        cut_power();
        return 0;
    }
    if (factory_bad_.contains(block)) {
        status_ |= NAND_STATUS_FAIL;
        return timing_.erase;
    }
    auto f = fail_erase_.find(block);
    if (worn_.contains(block) || f != fail_erase_.end()) {
        if (f != fail_erase_.end() && --f->second == 0)
            fail_erase_.erase(f);
        erase_partly(block);
        status_ |= NAND_STATUS_FAIL;
        return timing_.erase;
    }
    image_.erase(block);
    return timing_.erase;
}

sim_time nand_chip::copy_back(uint32_t src_row, uint32_t dst_row, bool write_protect)
{
    if (!powered_)
        return 0;
    std::vector<uint8_t> page(image_.geometry().raw_page());
    if (!row_ok(src_row)) {
        status_ = uint8_t(NAND_STATUS_READY | NAND_STATUS_FAIL | (write_protect ? 0 : NAND_STATUS_WP_OFF));
        return timing_.reset;
    }
    // Read straight from the image, so armed read flips are neither applied nor used up.
    image_.read(src_row, page); // the page register; nothing leaves the chip, nothing is corrected
    ++reads_;
    // With the default timing a good copy takes 25 + 200 = 225 us; if the power goes during the
    // program, only the read time is returned.
    return timing_.read + program_checked(dst_row, page, write_protect);
}

bool nand_chip::copy_back_allowed(uint32_t src_row, uint32_t dst_row) const
{
    // Planes follow block parity: rows 128 and 256 lie in blocks 2 and 4 and may pair, while row
    // 192 in block 3 may not pair with either.
    return row_ok(src_row) && row_ok(dst_row) &&
           block_of(src_row) % NAND_BOARD_PLANES == block_of(dst_row) % NAND_BOARD_PLANES;
}

void nand_chip::wear_out(uint32_t block)
{
    if (block_ok(block))
        worn_.insert(block);
}

void nand_chip::fail_program(uint32_t row, unsigned times)
{
    if (row_ok(row) && times > 0)
        fail_program_[row] += times;
}

void nand_chip::fail_erase(uint32_t block, unsigned times)
{
    if (block_ok(block) && times > 0)
        fail_erase_[block] += times;
}

void nand_chip::flip_on_read(uint32_t row, uint32_t bit, unsigned reads)
{
    if (row_ok(row) && bit / 8 < image_.geometry().raw_page() && reads > 0)
        flips_.emplace(row, flip{bit, reads});
}

void nand_chip::flip_stored(uint32_t row, uint32_t bit)
{
    const uint32_t n = image_.geometry().raw_page();
    if (!row_ok(row) || bit / 8 >= n)
        return;
    std::vector<uint8_t> page(n);
    image_.read(row, page);
    const uint8_t m = uint8_t(1u << (bit % 8));
    const bool was_set = (page[bit / 8] & m) != 0;
    // The mask must be neutral for the other bits: 0xff when programming, which clears bits, and
    // 0x00 when raising, which sets them. For a set bit 10, byte 1 becomes 0xfb.
    std::vector<uint8_t> change(n, was_set ? 0xff : 0x00);
    change[bit / 8] = was_set ? uint8_t(~m) : m;
    if (was_set)
        image_.program(row, change);
    else
        image_.raise(row, change);
}

void nand_chip::cut_power_at_program(uint64_t n) { cut_program_ = n; }
void nand_chip::cut_power_at_erase(uint64_t n) { cut_erase_ = n; }

bool nand_chip::cut_now(uint64_t& countdown)
{
    if (countdown == 0)
        return false;
    // Armed with 2, the first call leaves 1 and returns false, the second reaches 0 and returns
    // true; the countdown is then disarmed.
    return --countdown == 0;
}

void nand_chip::cut_power()
{
    // Cleared before the callback runs, so the callback already finds the chip without power.
    powered_ = false;
    if (on_power_cut_)
        on_power_cut_();
}

void nand_chip::random_bits(std::span<uint8_t> mask)
{
    // splitmix64: the same seed gives the same torn pages, run after run.
    uint64_t word = 0;
    for (size_t i = 0; i < mask.size(); ++i) {
        if (i % 8 == 0) {
            // One generator step serves eight bytes. The state carries over between calls, so
            // successive tears differ and depend on the order of events.
            uint64_t z = (rng_ += 0x9e3779b97f4a7c15ull);
            z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
            z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
            word = z ^ (z >> 31);
        }
        mask[i] = uint8_t(word >> (8 * (i % 8)));
    }
}

// Of the bits the program was to clear, about half made it.
void nand_chip::program_partly(uint32_t row, std::span<const uint8_t> page)
{
    std::vector<uint8_t> torn(page.size());
    random_bits(torn);
    for (size_t i = 0; i < torn.size(); ++i)
        torn[i] = uint8_t(page[i] | ~torn[i]);
    image_.program(row, torn);
}

// Of the block's bits, about half reached 1 before the erase stopped.
void nand_chip::erase_partly(uint32_t block)
{
    const nand_geometry& g = image_.geometry();
    std::vector<uint8_t> mask(g.raw_page());
    for (uint32_t p = 0; p < g.pages_per_block; ++p) {
        // A fresh mask for each page keeps the pages of a torn block from sharing one pattern;
        // bits already 1 stay 1.
        random_bits(mask);
        image_.raise(block * g.pages_per_block + p, mask);
    }
}

} // namespace sim
