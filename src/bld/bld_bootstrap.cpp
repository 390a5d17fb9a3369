// The bootstrap's second stage as host code: the same search and load the 2 KB of ARM code does,
// through the shared NAND driver and the writers' bad-block test.
#include "src/bld/bld_bootstrap.h"

#include "src/bld/bld.h"
#include "src/fio/fwfmt/fw_format.h"
#include "src/prog/prog_nand.h"
#include "src/prog/prog_plat.h"
#include "src/prog/prog_writers.h"

using namespace fwfmt;

int bst_load_bootloader(uint32_t* loaded)
{
    if (loaded)
        *loaded = 0;
    if (!(rct_boot_mode_prog() & PROG_MEDIA_NAND) || nand_init_prog() < 0)
        return -1;
    const nand_param_t& p = nand_param_prog();
    // The bootloader's range is fixed by the page size (blocks 3-4, or 17-32 on small pages).
    const bool large = p.page_size == 2048;
    const uint32_t first = large ? 3 : 17, count = large ? 2 : 16;
    // The table is searched in a bounded run of blocks; the marker tested is the writers' own.
    uint32_t ptb_block = 0;
    const uint32_t limit = 1 + BST_PTB_SEARCH_BLOCKS;
    for (uint32_t b = 1; b < limit && b < p.blocks_per_chip; ++b)
        if (nand_check_bad_block_prog(b) == 0) {
            ptb_block = b;
            break;
        }
    if (!ptb_block)
        return -2;
    uint8_t* dst = prog_dram(BLD_BASE);
    if (nand_read_pages_prog(ptb_block, 0, 1, dst) < 0)
        return -2;
    if (get32(dst + 24) != PTB_MAGIC || get32(dst + 52) != PTB_MAGIC)
        return -3;
    uint32_t img_len = get32(dst + 40);
    // The payload can never exceed its range nor the bootloader's own megabyte.
    const uint32_t room = count * p.pages_per_block * p.page_size;
    if (img_len > room || img_len > 0x100000)
        return -3;
    uint32_t done = 0;
    bool more = true;
    for (uint32_t b = first; b < first + count && more; ++b) {
        if (nand_check_bad_block_prog(b) != 0)
            continue;
        for (uint32_t pg = 0; pg < p.pages_per_block; ++pg) {
            nand_read_pages_prog(b, pg, 1, prog_dram(BLD_BASE + done));
            done += p.page_size;
            if (done > img_len) {
                more = false;
                break;
            }
        }
    }
    if (loaded)
        *loaded = done;
    return 0;
}
