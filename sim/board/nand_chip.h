// The board's NAND flash: a 512 MB, 8-bit part that identifies as HYNIX HY27UF084G2B (ID bytes
// ad dc 10 95): 4096 blocks of 64 pages, each page 2048 bytes of main area and 64 spare bytes,
// two planes (even and odd blocks). The array lives in a sparse image file (nand_image.h).
//
// As a NAND array does: a program only clears bits (a page may be programmed again, each time
// clearing more), an erase sets a whole block to 0xff, copy-back moves a page inside one plane.
// The status register says ready, failed and write-protected. Each operation takes its time
// (read, program, erase), which the controller waits out on the machine's clock.
//
// Faults on demand, as a worn or unlucky chip shows them: factory bad blocks (marked when the
// image is created; they never erase or program), blocks that wear out later, a failing program
// or erase of a chosen page or block, bits that read back flipped (once or for good), and a power
// cut at a chosen page program or block erase: the page is left partly programmed (the block
// partly erased) and the chip answers nothing more.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "sim/board/nand_image.h"
#include "sim/soc/nand_bus.h"

namespace sim {

inline constexpr nand_geometry NAND_BOARD_GEOMETRY{
    .page_size = 2048, .spare_size = 64, .pages_per_block = 64, .blocks = 4096};
inline constexpr uint32_t NAND_BOARD_ID = 0xaddc1095u;
inline constexpr uint32_t NAND_BOARD_PLANES = 2;
// The chip's image in a run folder.
inline constexpr const char* NAND_IMAGE_NAME = "nand.img";

// The factory bad blocks of the board's chip: a few, spread over the array, never block 0 (which
// a maker guarantees good).
inline constexpr uint32_t NAND_BOARD_FACTORY_BAD[] = {97, 1234, 2743, 3918};

struct nand_chip_timing {
    sim_time reset = 5 * US;
    sim_time read = 25 * US;     // array to page register
    sim_time program = 200 * US; // page register to array
    sim_time erase = 2 * MS;
};

struct nand_chip_config {
    std::string image;                      // the image file (created blank when missing)
    // Another part of the family, for tests that want a smaller array or a different ID (two
    // planes, even and odd blocks, either way).
    nand_geometry geometry = NAND_BOARD_GEOMETRY;
    uint32_t id = NAND_BOARD_ID;
    std::vector<uint32_t> factory_bad{std::begin(NAND_BOARD_FACTORY_BAD), std::end(NAND_BOARD_FACTORY_BAD)};
    nand_chip_timing timing;
    uint64_t seed = 0x5eed;                 // which bits an interrupted program or erase reaches
    std::function<void()> on_power_cut;     // the cut happened (the machine loses its supply)
};

class nand_chip final : public nand_device {
public:
    // The chip on its image; nullptr with a message in error when the image cannot be used.
    static std::unique_ptr<nand_chip> open(const nand_chip_config& config, std::string& error);
    // Use open(): the chip is not usable before its image is.
    explicit nand_chip(const nand_chip_config& config);

    // nand_device
    nand_geometry geometry() const override { return image_.geometry(); }
    uint32_t id_word() const override { return id_; }
    bool powered() const override { return powered_; }
    sim_time reset() override;
    uint8_t status() const override;
    sim_time read_page(uint32_t row, std::span<uint8_t> page) override;
    sim_time program_page(uint32_t row, std::span<const uint8_t> page, bool write_protect) override;
    sim_time erase_block(uint32_t block, bool write_protect) override;
    sim_time copy_back(uint32_t src_row, uint32_t dst_row, bool write_protect) override;
    bool copy_back_allowed(uint32_t src_row, uint32_t dst_row) const override;

    // Faults. A block or page number past the chip is ignored.
    // From now on every program and erase of the block fails (a block worn out in use).
    void wear_out(uint32_t block);
    // The next `times` programs of the page fail, leaving it partly programmed.
    void fail_program(uint32_t row, unsigned times = 1);
    // The next `times` erases of the block fail, leaving it partly erased.
    void fail_erase(uint32_t block, unsigned times = 1);
    // Bit `bit` of the raw page (byte bit / 8, main area first) reads back inverted in the next
    // `reads` reads of the page; the array keeps the right value.
    void flip_on_read(uint32_t row, uint32_t bit, unsigned reads = 1);
    // Bit `bit` of the raw page is inverted in the array itself (a cell that lost or gained
    // charge); it stays so until the block is erased.
    void flip_stored(uint32_t row, uint32_t bit);
    // The power goes at the n-th page program (copy-backs count) or block erase from now on
    // (1: the next one); 0 disarms.
    void cut_power_at_program(uint64_t n);
    void cut_power_at_erase(uint64_t n);
    // The supply goes now (the world's power cut): from here on nothing reaches the array.
    void lose_power() { powered_ = false; }

    // What the chip did since it was opened.
    uint64_t reads() const { return reads_; }
    uint64_t programs() const { return programs_; }
    // Programs that carried data in the main area: a spare-only program (tags, bitmaps, bad-block
    // marks) leaves it 0xff and is not one of them.
    uint64_t main_programs() const { return main_programs_; }
    uint64_t erases() const { return erases_; }
    bool factory_bad(uint32_t block) const { return factory_bad_.contains(block); }

    // The array as it is, without time passing or faults (tools, tests).
    nand_image& image() { return image_; }

private:

    bool row_ok(uint32_t row) const { return row < image_.geometry().pages(); }
    bool block_ok(uint32_t block) const { return block < image_.geometry().blocks; }
    uint32_t block_of(uint32_t row) const { return row / image_.geometry().pages_per_block; }
    // Whether this program or erase is the one the power goes at.
    bool cut_now(uint64_t& countdown);
    void cut_power();
    // A random mask of the page's bits, each set with probability one half.
    void random_bits(std::span<uint8_t> mask);
    void program_partly(uint32_t row, std::span<const uint8_t> page);
    void erase_partly(uint32_t block);
    sim_time program_checked(uint32_t row, std::span<const uint8_t> page, bool write_protect);

    nand_image image_;
    uint32_t id_;
    nand_chip_timing timing_;
    std::function<void()> on_power_cut_;
    uint64_t rng_;
    bool powered_ = true;
    uint8_t status_ = NAND_STATUS_READY | NAND_STATUS_WP_OFF;

    std::set<uint32_t> factory_bad_;
    std::set<uint32_t> worn_;
    std::map<uint32_t, unsigned> fail_program_; // row -> programs still to fail
    std::map<uint32_t, unsigned> fail_erase_;   // block -> erases still to fail
    struct flip {
        uint32_t bit;
        unsigned reads;
    };
    std::multimap<uint32_t, flip> flips_;       // row -> transient flips
    uint64_t cut_program_ = 0, cut_erase_ = 0;  // countdowns, 0 = not armed

    uint64_t reads_ = 0, programs_ = 0, main_programs_ = 0, erases_ = 0;
};

} // namespace sim
