// mkbst: the bootstrap's block, as the boot ROM loads it from NAND block 0.
//
//   mkbst OUT
//
// The bootstrap is 2 KB of ARM code that the host machine does not execute: its logic (PLL and
// DRAM set-up, the search for the partition table, the bootloader's load) runs as host code once
// the boot ROM has checked this block. The block therefore carries the bootstrap's layout exactly
// (exception vectors, the second stage's bounds and run address, the board hook word, the
// configured PLL value and the second stage's parameter words at its end); the instruction words
// between them are no-operations.
#include <array>
#include <cstdint>
#include <cstdio>

namespace {

constexpr uint32_t BST_SIZE = 0x72c;           // the image ends with the second stage
constexpr uint32_t STAGE2_START = 0x3c4, STAGE2_END = BST_SIZE, STAGE2_RUN = 0xc7f00000;
constexpr uint32_t STARTUP = 0x38, BOARD_HOOK = 0xd4, PLL_VALUE_AT = 0x3c0;
constexpr uint32_t PLL_VALUE = 0x0f100100;
constexpr uint32_t ARM_NOP = 0xe1a00000;        // mov r0, r0
constexpr uint32_t ARM_LOOP = 0xeafffffe;       // b .
// Second-stage parameter words (small-page values; the second stage adjusts them at run time):
// NAND control word, pages per block, the bootloader's first block and block count.
constexpr std::array<uint32_t, 4> STAGE2_PARAMS = {0x03e00160 | 1u << 24, 32, 17, 16};

constexpr uint32_t branch(uint32_t from, uint32_t to) { return 0xea000000u | (((to - from - 8) >> 2) & 0x00ffffffu); }

constexpr std::array<uint8_t, BST_SIZE> make_block()
{
    std::array<uint8_t, BST_SIZE> b{};
    auto put = [&b](uint32_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i)
            b[at + i] = uint8_t(v >> (8 * i));
    };
    for (uint32_t at = 0; at < BST_SIZE; at += 4)
        put(at, ARM_NOP);
    put(0, branch(0, STARTUP));
    for (uint32_t v = 1; v < 8; ++v)
        put(v * 4, ARM_LOOP);
    put(0x20, ARM_LOOP);
    put(0x24, ARM_LOOP);
    put(0x28, STAGE2_START);
    put(0x2c, STAGE2_END);
    put(0x30, STAGE2_RUN);
    put(0x34, 0);
    put(BOARD_HOOK, 0);
    put(PLL_VALUE_AT, PLL_VALUE);
    for (uint32_t i = 0; i < STAGE2_PARAMS.size(); ++i)
        put(STAGE2_END - 4 * uint32_t(STAGE2_PARAMS.size() - i), STAGE2_PARAMS[i]);
    return b;
}

constexpr auto BLOCK = make_block();
static_assert(BLOCK[0] == 0x0c && BLOCK[3] == 0xea, "the reset vector branches to the start-up code");
static_assert(BST_SIZE <= 2048, "the boot ROM loads 2 KB");

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fputs("usage: mkbst OUT\n", stderr);
        return 2;
    }
    std::FILE* f = std::fopen(argv[1], "wb");
    if (!f || std::fwrite(BLOCK.data(), 1, BLOCK.size(), f) != BLOCK.size() || std::fclose(f) != 0) {
        std::perror(argv[1]);
        return 1;
    }
    return 0;
}
