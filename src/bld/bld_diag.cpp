// The bootloader's diagnostics: NAND stress tests on the storage area, the partitions' CRC-32
// check, and the ADC, GPIO, IR and DRAM tests.
#include <cstring>

#include "src/bld/bld.h"
#include "src/bld/bld_internal.h"
#include "src/fio/fwfmt/fw_format.h"
#include "src/prog/prog_nand.h"
#include "src/prog/prog_part.h"
#include "src/prog/prog_plat.h"
#include "src/prog/prog_writers.h"
#include "sim/soc/regs.h"

using namespace fwfmt;

namespace {

// Exercises the flash and some of the board's peripherals on request and reports on the console.
// Most NAND tests hand a per-block function to one common loop, which counts failures, shows
// progress and stops on a key; the reclaim and the partition check run loops of their own. Verify
// and reclaim share a random pattern and its read-back area, laid out from BLD_DIAG_BUF, and both
// erase the blocks they test. The partition check instead compares flash contents with the
// checksums in the partition table. The ADC, GPIO and IR tests drive registers directly, and the
// DRAM test goes region by region.
void puts_(const char* s) { uart_puts_prog(s); }

// Adds up the block counts of all partitions. With partitions lying one after another from block
// 0, the sum is the first block behind them: counts of 4, 2 and 10 give block 16.
uint32_t storage_first()
{
    const nand_param_t& p = nand_param_prog();
    uint32_t end = 0;
    for (int id = 0; id < PART_COUNT; ++id)
        end += p.part[id].count;
    return end;
}

// Reads the parameters without a presence check, so the tests call nand_present_prog() before they
// get here.
uint32_t device_blocks() { return nand_param_prog().blocks_per_chip * nand_param_prog().chips; }

void progress(uint32_t done, uint32_t total)
{
    puts_(" ");
    uart_put_dec_prog(done);
    puts_("/");
    uart_put_dec_prog(total);
    puts_(" (");
    // Formed in 64 bits so that large counts do not overflow: 16 of 64 gives 25. A zero total
    // shows 100 and avoids the division.
    uart_put_dec_prog(total ? uint32_t(uint64_t(done) * 100 / total) : 100);
    puts_("%)\t\t\r");
}

enum class block_result { pass, fail, skipped };

// The common frame: a dot per block, the progress line every 16th, stop on a key. A skipped block
// (already reported by the test) counts as a failure but gets neither a line nor a dot. With a
// total label, the failure count is printed before the end.
template <typename Fn> int stress(uint32_t first, uint32_t end, Fn per_block, const char* total_label = nullptr)
{
    puts_("running nand stress test ...\r\n");
    puts_("press any key to terminate!\r\n");
    // An end at or below the first block counts as an empty range. A plain subtraction would wrap
    // to a huge total.
    const uint32_t total = end > first ? end - first : 0;
    uint32_t done = 0;
    int failures = 0;
    for (uint32_t b = first; b < end; ++b) {
        // Looked at between blocks only, so a block under test is always completed first.
        if (uart_key_ready_prog())
            break;
        const block_result r = per_block(b);
        if (r != block_result::pass)
            ++failures;
        if (r == block_result::fail) {
            puts_("\r\nfailed at block ");
            uart_put_dec_prog(b);
            puts_("\r\n");
        }
        if (r != block_result::skipped)
            puts_(".");
        if (++done % 16 == 0)
            progress(done, total);
    }
    if (total_label) {
        puts_(total_label);
        uart_put_dec_prog(uint32_t(failures));
        puts_("\r\n");
    }
    puts_("\r\ndone!\r\n");
    return failures;
}

block_result pass_if(bool ok) { return ok ? block_result::pass : block_result::fail; }

// Main data of one block without its spare areas: 2048-byte pages, 64 to a block, give 131072
// bytes.
uint32_t block_bytes() { return nand_param_prog().page_size * nand_param_prog().pages_per_block; }

} // namespace

// Reads every storage block into the same buffer, each over the one before. The contents are not
// compared; a block passes when the driver returns 0.
int bld_diag_nand_read()
{
    if (!nand_present_prog())
        return -1;
    uint8_t* buf = prog_dram(BLD_DIAG_BUF);
    return stress(storage_first(), device_blocks(), [&](uint32_t b) {
        return pass_if(nand_read_pages_prog(b, 0, nand_param_prog().pages_per_block, buf) == 0);
    });
}

// Writes a counting pattern to every storage block, replacing what was stored there. The driver's
// result alone decides; nothing is read back here.
int bld_diag_nand_prog()
{
    if (!nand_present_prog())
        return -1;
    uint8_t* buf = prog_dram(BLD_DIAG_BUF);
    for (uint32_t i = 0; i < block_bytes(); ++i)
        buf[i] = uint8_t(i);
    // The buffer is prepared once before the loop, since every block gets the same bytes.
    puts_("\r\nstart to program blocks\r\n");
    return stress(storage_first(), device_blocks(), [&](uint32_t b) {
        return pass_if(nand_prog_pages_prog(b, 0, nand_param_prog().pages_per_block, buf) == 0);
    });
}

// Erases the storage area, or its beginning when an end block is given; argv starts after the word
// "erase". With storage from block 200 on a device of 1024, the argument 300 erases 200 to 299,
// 5000 is cut to 1024, and 100 leaves nothing to do.
int bld_diag_nand_erase(int argc, char** argv)
{
    if (!nand_present_prog())
        return -1;
    uint32_t end = device_blocks();
    if (argc >= 1) {
        uint32_t e = 0;
        if (bld_parse_number(argv[0], &e) < 0)
            return -1;
        // The erase test never reaches into the system partitions nor past the device.
        end = e < end ? e : end;
    }
    return stress(storage_first(), end, [](uint32_t b) { return pass_if(nand_erase_block_prog(b) == 0); });
}

namespace {

// The diagnostics' random bytes: each the generator's value shifted right by 8.
struct diag_random {
    // Current value of the generator. Equal seeds repeat the same bytes, so the callers seed it
    // from the timer.
    uint32_t state;
    uint8_t next()
    {
        state = state * 1103515245u + 12345u;
        // Takes 15 bits of the state and keeps their upper 7, so the bytes range from 0 to 127.
        // From state 1 the next state is 1103527590; shifted by 16 that is 16838, and the byte is
        // 65.
        return uint8_t(((state >> 16) & 0x7fff) >> 8);
    }
    void fill(uint8_t* p, uint32_t n)
    {
        for (uint32_t i = 0; i < n; ++i)
            p[i] = next();
    }
};

// The work buffers behind one another from the diagnostics' area: the data pattern, its read-back,
// the spare pattern for every page of a block and its read-back.
struct diag_buffers {
    // Plain pointers into DRAM at fixed places; nothing is allocated or released, and a second
    // fill reuses the same memory.
    uint8_t *data, *data_back, *spare, *spare_back;
    uint32_t block, spare_block;
};

// Lays out the four areas and fills the two patterns. With 131072 data bytes and 4096 spare bytes
// per block, the offsets are 0, 131072, 262144 and 266240. The read-back areas keep their old
// contents until a test reads into them.
diag_buffers diag_buffers_fill(diag_random& rng)
{
    const nand_param_t& p = nand_param_prog();
    diag_buffers b;
    b.block = block_bytes();
    b.spare_block = p.spare_size * p.pages_per_block;
    b.data = prog_dram(BLD_DIAG_BUF);
    b.data_back = b.data + b.block;
    b.spare = b.data + 2 * b.block;
    b.spare_back = b.spare + b.spare_block;
    rng.fill(b.data, b.block);
    rng.fill(b.spare, b.spare_block);
    return b;
}

uint32_t count_differences(const uint8_t* a, const uint8_t* b, uint32_t n)
{
    uint32_t d = 0;
    // Each comparison adds 0 or 1, so the result counts differing bytes, not bits.
    for (uint32_t i = 0; i < n; ++i)
        d += a[i] != b[i];
    return d;
}

// Marks a block that failed a step; the marking's own check failing gets the diagnostics' line.
void diag_mark_bad(uint32_t block)
{
    if (nand_mark_bad_block_prog(block) != 0) {
        puts_("\r\nmask bad block verify failed at block ");
        uart_put_dec_prog(block);
        puts_("\r\n");
    }
}

// One block of the verify test: erase, program and read back every page, erase, program and read
// back every spare area, erase, compare. The first failing step marks the block bad.
block_result verify_block(uint32_t b, const diag_buffers& buf)
{
    const uint32_t pages = nand_param_prog().pages_per_block, spare = nand_param_prog().spare_size;
    const int kind = nand_check_bad_block_prog(b);
    // Kind 1, listed as an initial bad block by the show command, is left alone before the first
    // erase could remove its marker. Blocks of the other bad kinds are tested like good ones.
    if (kind == 1) {
        nand_report_bad_block_prog(b, kind);
        return block_result::skipped;
    }
    // Common exit for a failing step: mark the block, print the step's text and return fail, after
    // which the common loop adds the block number.
    auto failed = [b](const char* step) {
        diag_mark_bad(b);
        puts_(step);
        return block_result::fail;
    };
    if (nand_erase_block_prog(b) < 0)
        return failed("\r\nnand_erase_block failed\r\n");
    if (nand_prog_pages_prog(b, 0, pages, buf.data) < 0)
        return failed("\r\nnand_prog_block failed\r\n");
    if (nand_read_pages_prog(b, 0, pages, buf.data_back) < 0)
        return failed("\r\nnand_read_block failed\r\n");
    // The spare areas need an erased block again, because the page programming above has already
    // used them for its check bytes.
    if (nand_erase_block_prog(b) < 0)
        return failed("\r\nnand_erase_block failed\r\n");
    // Pattern and read-back are both indexed by page, so each page is compared with its own part
    // of the random bytes.
    for (uint32_t pg = 0; pg < pages; ++pg) {
        if (nand_prog_spare_prog(b, pg, 1, buf.spare + pg * spare) < 0)
            return failed("\r\nnand_prog_block failed\r\n");
        if (nand_read_spare_prog(b, pg, 1, buf.spare_back + pg * spare) < 0)
            return failed("\r\nnand_read_block failed\r\n");
    }
    // Comes before the comparison, which only needs the buffers in memory. A mark set for
    // differing data is therefore written after the last erase and is not wiped by it.
    if (nand_erase_block_prog(b) < 0)
        return failed("\r\nnand_erase_block failed\r\n");
    const uint32_t diff = count_differences(buf.data, buf.data_back, buf.block) +
                          count_differences(buf.spare, buf.spare_back, buf.spare_block);
    if (diff) {
        diag_mark_bad(b);
        puts_("\r\nnand verify data error count ");
        uart_put_dec_prog(diff);
        return block_result::fail;
    }
    return block_result::pass;
}

// One block of the reclaim: 0 when it works, else the failing step's text (the count of differing
// bytes in *diff for a comparison). The spare round trip runs on its own erased pass: programming
// a page with the controller's ECC puts its check bytes in that page's spare area.
const char* reclaim_block(uint32_t b, const diag_buffers& buf, uint32_t* diff)
{
    const nand_param_t& p = nand_param_prog();
    const uint32_t pages = p.pages_per_block, ps = p.page_size, ss = p.spare_size;
    if (nand_erase_block_prog(b) < 0)
        return "nand_erase_block failed\r\n";
    // This first round only proves that the block accepts data and spare writes and can be erased
    // again; nothing is read back until the second round.
    if (nand_prog_pages_prog(b, 0, pages, buf.data) < 0)
        return "nand_prog_pages failed\r\n";
    if (nand_prog_spare_prog(b, 0, pages, buf.spare) < 0)
        return "nand_prog_spare failed\r\n";
    if (nand_erase_block_prog(b) < 0)
        return "nand_erase_block failed\r\n";
    *diff = 0;
    // Programs and reads back one page at a time. Differences are added up and do not end the
    // loop, so the count covers the whole block.
    for (uint32_t pg = 0; pg < pages; ++pg) {
        if (nand_prog_pages_prog(b, pg, 1, buf.data + pg * ps) < 0)
            return "nand_prog_pages failed\r\n";
        if (nand_read_pages_prog(b, pg, 1, buf.data_back + pg * ps) < 0)
            return "and_read_pages failed\r\n";
        *diff += count_differences(buf.data + pg * ps, buf.data_back + pg * ps, ps);
    }
    if (nand_erase_block_prog(b) < 0)
        return "nand_erase_block failed\r\n";
    for (uint32_t pg = 0; pg < pages; ++pg) {
        if (nand_prog_spare_prog(b, pg, 1, buf.spare + pg * ss) < 0)
            return "nand_prog_spare failed\r\n";
        if (nand_read_spare_prog(b, pg, 1, buf.spare_back + pg * ss) < 0)
            return "nand_read_spare failed\r\n";
        *diff += count_differences(buf.spare + pg * ss, buf.spare_back + pg * ss, ss);
    }
    // Judged after both round trips, so the number the caller prints covers data and spare bytes
    // together.
    if (*diff)
        return "nand verify data error count\r\n";
    // Left erased: the marker is gone with the rest.
    if (nand_erase_block_prog(b) < 0)
        return "nand_erase_block failed\r\n";
    return nullptr;
}

} // namespace

// Tests the storage area unless a word selects "boot", the blocks before it, or "all", the whole
// device; another word returns -1. Tested blocks are left erased, so the last two choices remove
// the partitions' contents. Returns the number of blocks that failed or were skipped.
int bld_diag_nand_verify(int argc, char** argv)
{
    if (!nand_present_prog())
        return -1;
    uint32_t first = storage_first(), end = device_blocks();
    if (argc >= 1) {
        if (!bld_strcmp(argv[0], "boot"))
            first = 0, end = storage_first();
        else if (!bld_strcmp(argv[0], "all"))
            first = 0;
        else if (bld_strcmp(argv[0], "storage"))
            return -1;
    }
    diag_random rng{uint32_t(timer_ms_prog())};
    const diag_buffers buf = diag_buffers_fill(rng);
    return stress(first, end, [&](uint32_t b) { return verify_block(b, buf); }, "\r\ntotal bad blocks: ");
}

// Goes over the whole device, retests the blocks marked with the chosen kinds and returns how many
// now work. The marker disappears with the first erase, so a block that fails again has to be
// marked anew.
int bld_diag_nand_reclaim(int argc, char** argv)
{
    if (!nand_present_prog() || argc < 1)
        return -1;
    // The masks are bits to be tested against the driver's kind, and "all" is 1 + 2 + 4.
    static const struct {
        const char* word;
        int mask;
    } kinds[] = {{"init", 1}, {"late", 2}, {"other", 4}, {"all", 7}};
    int mask = 0;
    for (const auto& k : kinds)
        if (!bld_strcmp(argv[0], k.word))
            mask = k.mask;
    if (!mask)
        return -1;
    diag_random rng{uint32_t(timer_ms_prog())};
    const diag_buffers buf = diag_buffers_fill(rng);
    puts_("\r\n Start to reclaim bad blocks...\r\n");
    int reclaimed = 0;
    for (uint32_t b = 0; b < device_blocks() && !uart_key_ready_prog(); ++b) {
        const int kind = nand_check_bad_block_prog(b);
        // A good block has kind 0 and never matches. Kind 2 passes with "late" or "all", but 2 & 1
        // is 0, so "init" skips it.
        if (!(kind & mask))
            continue;
        // Starts at zero for each block, because a step failing early returns before
        // reclaim_block() sets it.
        uint32_t diff = 0;
        if (const char* step = reclaim_block(b, buf, &diff)) {
            diag_mark_bad(b);
            puts_(step);
            if (diff) {
                uart_put_dec_prog(diff);
                puts_("\r\n");
            }
            puts_("\r\nblock ");
            uart_put_dec_prog(b);
            puts_(" is a bad block\r\n");
            continue;
        }
        ++reclaimed;
        puts_("block ");
        uart_put_dec_prog(b);
        puts_(" is a good block\r\n");
    }
    puts_("done!\r\n");
    return reclaimed;
}

// Reads partitions back and checks them against the table's CRC-32, as often as asked or until a
// key is pressed. It only reads flash. The name must be "all" or one of the listed partitions; the
// partition table itself is not accepted.
int bld_diag_nand_part(const char* name, uint32_t times)
{
    static const int ids[] = {PART_BST, PART_BLD, PART_PBA, PART_PRI, PART_BAK, PART_RMD, PART_ROM, PART_DSP};
    uint8_t* t = bld_ptb();
    if (fwprog_get_ptb_prog(t) < 0 || !nand_present_prog())
        return -1;
    const bool all = !bld_strcmp(name, "all");
    const int one = part_id(name);
    if (!all && (one < 0 || one == PART_PTB || one > PART_DSP))
        return -1;
    // Counters are indexed by partition id, so they keep places for ids this test never checks;
    // the report walks the same id list as the test.
    uint32_t ok[PART_COUNT] = {}, bad[PART_COUNT] = {};
    for (uint32_t n = 0; n < times && !uart_key_ready_prog(); ++n) {
        for (int id : ids) {
            if (!all && id != one)
                continue;
            ptb_entry_t e;
            std::memcpy(e.raw, t + ptb_entry_of(id) * ptb_entry_t::SIZE, ptb_entry_t::SIZE);
            // Capacity in bytes, multiplied in 64 bits so that a large partition cannot overflow
            // it.
            const uint64_t cap = uint64_t(nand_param_prog().part[id].count) * block_bytes();
            // The table's length is bounded by the partition and by the scratch room.
            const bool fits = !e.empty() && e.img_len() <= cap && e.img_len() <= BLD_STAGING_SIZE;
            uint8_t* dst = prog_dram(BLD_STAGING);
            // The order matters: the length is proven to fit before anything is read, and the
            // checksum is taken only over data that was read successfully. An empty entry counts
            // as failed.
            if (fits && bld_nand_read_partition(id, dst, e.img_len()) == 0 && crc32_prog(dst, e.img_len()) == e.crc32())
                ++ok[id];
            else
                ++bad[id];
        }
    }
    puts_("\r\nTotal:\t");
    // Prints the number of rounds asked for. After a stop by key, the successes and failures of a
    // partition add up to less.
    uart_put_dec_prog(times);
    for (int id : ids) {
        if (!all && id != one)
            continue;
        puts_("\r\n");
        puts_(part_names[id]);
        puts_("\tSuccess: ");
        uart_put_dec_prog(ok[id]);
        puts_("\tFailed: ");
        uart_put_dec_prog(bad[id]);
    }
    puts_("\r\ndone\r\n");
    return 0;
}

// Samples four values about every 300 ms and prints them when one has changed, until a key is
// pressed or the console closes.
int bld_diag_adc()
{
    puts_("running ADC diagnostics...\r\n");
    puts_("press any key to quit!\r\n");
    writel(0x7000d014, 1);
    writel(0x7000d018, 1);
    for (uint32_t r = 0x7000d000; r <= 0x7000d010; r += 4)
        writel(r, 0);
    // Starts with all bits set, so the first sample is printed unless every value happens to read
    // as that.
    uint32_t last[4] = {~0u, ~0u, ~0u, ~0u};
    while (!uart_key_ready_prog() && !prog_console_closed()) {
        delay_ms_prog(300);
        writel(0x7000d000, 2);
        // The four values are read only once bit 0 reads back as one.
        while (!(readl(0x7000d000) & 1)) {
        }
        uint32_t v[4];
        bool changed = false;
        for (int i = 0; i < 4; ++i) {
            v[i] = readl(0x7000d004 + 4 * uint32_t(i));
            changed = changed || v[i] != last[i];
            last[i] = v[i];
        }
        if (changed) {
            puts_("[");
            for (int i = 0; i < 4; ++i) {
                if (i)
                    puts_("] [");
                uart_put_dec_prog(v[i]);
            }
            // The spaces cover the rest of a longer earlier line, since the carriage return makes
            // each sample overwrite the last.
            puts_("]          \r");
        }
    }
    // Takes the key that ended the loop, so that it is not left for the prompt.
    uart_getc_prog();
    writel(0x7000d014, 1);
    writel(0x7000d018, 0);
    puts_("\r\ndone!\r\n");
    return 0;
}

// Walks a single low line through both banks and back. That is 128 steps of 200 ms, about 26
// seconds, and a key does not cut it short.
int bld_diag_gpio()
{
    puts_("running gpio diagnostics ... ");
    static const uint32_t banks[2] = {0x70009000, 0x7000a000};
    static const uint32_t regs[5] = {0x18, 0x28, 0x04, 0x00, 0x2c};
    // The test overwrites these five registers in both banks; the saved values are written back at
    // the end so the pins return to their earlier setup.
    uint32_t saved[2][5];
    for (int b = 0; b < 2; ++b)
        for (int r = 0; r < 5; ++r)
            saved[b][r] = readl(banks[b] + regs[r]);
    for (uint32_t bank : banks) {
        writel(bank + 0x18, 0);
        writel(bank + 0x28, ~0u);
        writel(bank + 0x04, ~0u);
        writel(bank + 0x2c, ~0u);
        writel(bank + 0x00, ~0u);
    }
    auto step = [](uint32_t bank, int line) {
        writel(bank + 0x00, ~(1u << line));
        delay_ms_prog(200);
    };
    for (int l = 0; l < 32; ++l)
        step(banks[0], l);
    for (int l = 0; l < 32; ++l)
        step(banks[1], l);
    for (int l = 31; l >= 0; --l)
        step(banks[1], l);
    for (int l = 31; l >= 0; --l)
        step(banks[0], l);
    for (int b = 0; b < 2; ++b)
        for (int r = 0; r < 5; ++r)
            writel(banks[b] + regs[r], saved[b][r]);
    puts_("done!\r\n");
    return 0;
}

// Prints each value as it arrives, nine to a row, until a key is pressed or the console closes.
int bld_diag_ir()
{
    puts_("running IR diagnostics...\r\n");
    puts_("press any key to quit!\r\n");
    writel(0x70006000, 0x4000);
    writel(0x70006000, 0x2000);
    int n = 0;
    while (!uart_key_ready_prog() && !prog_console_closed()) {
        // Nothing has arrived yet; going back to the loop condition keeps the key check alive
        // while waiting.
        if (!readl(0x70006004))
            continue;
        uart_put_dec_prog(readl(0x70006008));
        puts_(" ");
        if (++n % 9 == 0)
            puts_("\r\n");
    }
    uart_getc_prog();
    writel(0x70006000, 0);
    puts_("\r\ndone!\r\n");
    return 0;
}

// Tests DRAM in regions of 1 MiB, starting above the first one, which is left out. The first
// failing region ends the test with -1.
int bld_diag_mem()
{
    puts_("running memory test ...\r\n");
    puts_("region 0xc0000000 - 0xc00fffff skipped\r\n");
    for (uint32_t a = 0xc0100000; a < BLD_DRAM_END; a += 0x100000) {
        puts_("testing 0x");
        uart_put_hex_prog(a);
        puts_(" - 0x");
        uart_put_hex_prog(a + 0xfffff);
        puts_(" ... ");
        if (bld_mem_test(a, 0x100000)) {
            puts_("\r\nmemory failure at 0x");
            // This is the start of the failing region, not the exact address that failed.
            uart_put_hex_prog(a);
            puts_("!\r\n");
            return -1;
        }
        puts_("done\r\n");
    }
    return 0;
}
