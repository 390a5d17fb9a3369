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

void puts_(const char* s) { uart_puts_prog(s); }

uint32_t storage_first()
{
    const nand_param_t& p = nand_param_prog();
    uint32_t end = 0;
    for (int id = 0; id < PART_COUNT; ++id)
        end += p.part[id].count;
    return end;
}

uint32_t device_blocks() { return nand_param_prog().blocks_per_chip * nand_param_prog().chips; }

void progress(uint32_t done, uint32_t total)
{
    puts_(" ");
    uart_put_dec_prog(done);
    puts_("/");
    uart_put_dec_prog(total);
    puts_(" (");
    uart_put_dec_prog(total ? uint32_t(uint64_t(done) * 100 / total) : 100);
    puts_("%)\t\t\r");
}

// The common frame: a dot per block, the progress line every 16th, stop on a key.
template <typename Fn> int stress(uint32_t first, uint32_t end, Fn per_block)
{
    puts_("running nand stress test ...\r\n");
    puts_("press any key to terminate!\r\n");
    const uint32_t total = end > first ? end - first : 0;
    uint32_t done = 0;
    int failures = 0;
    for (uint32_t b = first; b < end; ++b) {
        if (uart_key_ready_prog())
            break;
        if (!per_block(b)) {
            puts_("\r\nfailed at block ");
            uart_put_dec_prog(b);
            puts_("\r\n");
            ++failures;
        }
        puts_(".");
        if (++done % 16 == 0)
            progress(done, total);
    }
    puts_("\r\ndone!\r\n");
    return failures;
}

uint32_t block_bytes() { return nand_param_prog().page_size * nand_param_prog().pages_per_block; }

} // namespace

int bld_diag_nand_read()
{
    if (!nand_present_prog())
        return -1;
    uint8_t* buf = prog_dram(BLD_DIAG_BUF);
    return stress(storage_first(), device_blocks(), [&](uint32_t b) {
        return nand_read_pages_prog(b, 0, nand_param_prog().pages_per_block, buf) == 0;
    });
}

int bld_diag_nand_prog()
{
    if (!nand_present_prog())
        return -1;
    uint8_t* buf = prog_dram(BLD_DIAG_BUF);
    for (uint32_t i = 0; i < block_bytes(); ++i)
        buf[i] = uint8_t(i);
    puts_("\r\nstart to program blocks\r\n");
    return stress(storage_first(), device_blocks(), [&](uint32_t b) {
        return nand_prog_pages_prog(b, 0, nand_param_prog().pages_per_block, buf) == 0;
    });
}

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
    return stress(storage_first(), end, [](uint32_t b) { return nand_erase_block_prog(b) == 0; });
}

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
    uint32_t ok[PART_COUNT] = {}, bad[PART_COUNT] = {};
    for (uint32_t n = 0; n < times && !uart_key_ready_prog(); ++n) {
        for (int id : ids) {
            if (!all && id != one)
                continue;
            ptb_entry_t e;
            std::memcpy(e.raw, t + ptb_entry_of(id) * ptb_entry_t::SIZE, ptb_entry_t::SIZE);
            const uint64_t cap = uint64_t(nand_param_prog().part[id].count) * block_bytes();
            // The table's length is bounded by the partition and by the scratch room.
            const bool fits = !e.empty() && e.img_len() <= cap && e.img_len() <= BLD_STAGING_SIZE;
            uint8_t* dst = prog_dram(BLD_STAGING);
            if (fits && bld_nand_read_partition(id, dst, e.img_len()) == 0 && crc32_prog(dst, e.img_len()) == e.crc32())
                ++ok[id];
            else
                ++bad[id];
        }
    }
    puts_("\r\nTotal:\t");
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

int bld_diag_adc()
{
    puts_("running ADC diagnostics...\r\n");
    puts_("press any key to quit!\r\n");
    writel(0x7000d014, 1);
    writel(0x7000d018, 1);
    for (uint32_t r = 0x7000d000; r <= 0x7000d010; r += 4)
        writel(r, 0);
    uint32_t last[4] = {~0u, ~0u, ~0u, ~0u};
    while (!uart_key_ready_prog() && !prog_console_closed()) {
        delay_ms_prog(300);
        writel(0x7000d000, 2);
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
            puts_("]          \r");
        }
    }
    uart_getc_prog();
    writel(0x7000d014, 1);
    writel(0x7000d018, 0);
    puts_("\r\ndone!\r\n");
    return 0;
}

int bld_diag_gpio()
{
    puts_("running gpio diagnostics ... ");
    static const uint32_t banks[2] = {0x70009000, 0x7000a000};
    static const uint32_t regs[5] = {0x18, 0x28, 0x04, 0x00, 0x2c};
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

int bld_diag_ir()
{
    puts_("running IR diagnostics...\r\n");
    puts_("press any key to quit!\r\n");
    writel(0x70006000, 0x4000);
    writel(0x70006000, 0x2000);
    int n = 0;
    while (!uart_key_ready_prog() && !prog_console_closed()) {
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
            uart_put_hex_prog(a);
            puts_("!\r\n");
            return -1;
        }
        puts_("done\r\n");
    }
    return 0;
}
