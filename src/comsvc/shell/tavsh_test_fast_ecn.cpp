// The fast empty-cluster test: a card formatted to a chosen FAT32 size, files written on it, and
// the file system's free-cluster count held against this system's own count from the FAT.
#include "src/comsvc/shell/tavsh_fast_ecn.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "sim/soc/regs.h"
#include "src/comsvc/mempool.h"
#include "src/comsvc/printk.h"
#include "src/comsvc/shell/tavsh_test_storage.h"
#include "src/fio/fs_init.h"
#include "src/fio/fsrpc_stubs.h"
#include "src/fio/le_bytes.h"
#include "src/fio/prf/sdprf_layout.h"
#include "src/fio/scardmgr.h"
#include "src/fio/storage_hooks.h"
#include "src/fio/storage_task.h"

namespace {

constexpr uint32_t MIN_SECTORS = 4194304;  // 2 GB: below it a card is no FAT32 medium
constexpr uint32_t SERIES_FIRST_MB = 4096;
constexpr uint32_t SERIES_LAST_MB = 32768;
constexpr uint32_t MIN_GB = 3, MAX_GB = 32;
constexpr uint32_t FORMAT_BUF = 16 * 1024;
constexpr uint32_t CLEAR_RUN = FORMAT_BUF / 512;
constexpr uint16_t SD_MEDIUM_ID = 3;
constexpr int FILES = 16;
constexpr int WRITES_PER_FILE = 16;
constexpr uint32_t WRITE_UNIT = 512 * 1024;
constexpr uint32_t WRITE_SHORT = 128 * 1024;
constexpr uint32_t WRITE_SOURCE = 0xc0000000u;

// The format's sector writer has no context argument: the card-manager slot being formatted.
int g_fast_ecn_slot = 0;

int fast_ecn_write(const uint8_t* buf, uint32_t sector, uint32_t count)
{
    return scardmgr_write_sector(g_fast_ecn_slot, buf, sector, count);
}

uint32_t now_ms()
{
    SYSTIM t{};
    get_tim(&t);
    return t.ltime;
}

int slot_index(const char* word)
{
    if (!word[0] || word[1])
        return -1;
    const int c = std::tolower(static_cast<unsigned char>(word[0]));
    return c >= 'a' && c <= 'm' ? c - 'a' : -1;
}

void remount(char letter)
{
    fsrpc_unmount(letter, 0);
    if (fsrpc_mount(letter) != 0)
        printk("pf_mount fail on %c\n", letter);
}

// Lays the volume down with the test's work buffer: the system area cleared (the old volume's
// directory must not show through), then the partition record, the boot sectors and the FATs.
int write_volume(const fatfmt_param_t* rec)
{
    void *raw = nullptr, *aligned = nullptr;
    if (get_align_buf(&aligned, &raw, FORMAT_BUF, 32, 1) < 0) {
        printk("test_fast_ecn_format get_align_buf() failed");
        return -1;
    }
    auto* buf = static_cast<uint8_t*>(aligned);
    fat_build_boot_sector(rec, buf);
    const uint64_t reserved = get_le16(buf + 14);
    const uint64_t nfats = buf[16];
    const uint64_t clear_end = uint64_t(rec->first_sector) + reserved + nfats * rec->fat_size + rec->spc;
    std::memset(buf, 0, FORMAT_BUF);
    int rval = 0;
    for (uint64_t sec = 0; rval >= 0 && sec < clear_end;) {
        const uint32_t n = uint32_t(std::min<uint64_t>(CLEAR_RUN, clear_end - sec));
        rval = fast_ecn_write(buf, uint32_t(sec), n);
        sec += n;
    }
    if (rval >= 0) {
        fat_build_mbr(rec, buf);
        rval = fast_ecn_write(buf, 0, 1);
    }
    if (rval >= 0)
        rval = fat_write_boot_sectors(rec, fast_ecn_write);
    if (rval >= 0) {
        fat_build_boot_sector(rec, buf);
        rval = create_fat(rec, buf, fast_ecn_write);
    }
    if (rel_align_buf(raw, 1) < 0) {
        printk("rel_align_buf() failed for sdprf_format buffer");
        return -1;
    }
    return rval < 0 ? -1 : 0;
}

// Formats the card in slot to a volume of mb and brings the drive up on it.
int format_to(int slot, uint32_t mb)
{
    const char letter = char('a' + slot);
    printk("format to %d mb\n", int(mb));
    fatfmt_param_t rec{};
    if (fast_ecn_layout(mb, &rec) < 0)
        return -1;
    // What the file system still holds of the old volume must reach it before the new one is
    // laid down, never after.
    fsrpc_unmount(letter, 0);
    g_fast_ecn_slot = slot;
    const int r = write_volume(&rec);
    stk_check_format(slot);
    if (fsrpc_mount(letter) != 0)
        printk("pf_mount fail on %c\n", letter);
    return r;
}

// The sixteen files of a pass.
int write_files(char letter)
{
    const auto* src = static_cast<const uint8_t*>(dram_virt(WRITE_SOURCE));
    printk("%d files to be tested\n\n", FILES);
    for (int n = 0; n < FILES; ++n) {
        char name[32];
        std::snprintf(name, sizeof name, "%c:\\test%d.bin", letter, n);
        printk("write to file---%s\n", name);
        PF_FILE* f = fsrpc_fopen(name, "w");
        if (!f) {
            printk("fopen fail");
            return -1;
        }
        uint32_t total = 0;
        for (int k = 0; k < WRITES_PER_FILE; ++k) {
            uint32_t size = uint32_t(std::rand() & 15) * WRITE_UNIT;
            if (size == 0)
                size = WRITE_SHORT;
            if (fsrpc_fwrite(src, 1, int32_t(size), f) != int32_t(size)) {
                printk("prf2 write fail\n");
                fsrpc_fclose(f);
                return -1;
            }
            total += size;
        }
        printk("write block size %d Byte\n", int(total));
        fsrpc_fclose(f);
    }
    return 0;
}

// The files, then both counts of empty clusters on a freshly mounted drive.
int run_pass(int slot)
{
    const char letter = char('a' + slot);
    if (write_files(letter) != 0)
        return -1;
    remount(letter);
    fs_set_fast_ecn(0);
    uint32_t t0 = now_ms();
    PF_DEV_INF d{};
    const int got = fsrpc_getdev(letter, &d);
    printk("PrFile2 %d ms\n", int(now_ms() - t0));
    remount(letter);
    t0 = now_ms();
    const int own = stk_fat32_free_clusters(slot, 0);
    printk("TAVO %d ms\n", int(now_ms() - t0));
    if (got == 0 && own >= 0 && uint32_t(own) == d.ecl) {
        printk("empty clusters: %d..........ok\n\n", own);
        return 0;
    }
    printk("Fail!!\n");
    printk("empty clusters :\nFrom PF2: %d\nFrom TAVO: \t%d\n", int(d.ecl), own);
    return -1;
}

int run_test(tavsh_ctx_t* ctx, int slot, uint32_t size_gb, bool format)
{
    scardmgr_status_t st{};
    if (scardmgr_get_status(slot, &st) != 0 || !st.present || st.sectors < MIN_SECTORS) {
        tavsh_printf(ctx, "Fast ecn only used on FAT32 storage over 2GB\n");
        return -1;
    }
    uint32_t sizes[FAST_ECN_MAX_PASSES];
    const int passes = fast_ecn_pass_sizes(size_gb, st.sectors / 2048, format, sizes);
    for (int i = 0; i < passes; ++i) {
        if (format && format_to(slot, sizes[i]) != 0)
            return -1;
        if (run_pass(slot) != 0)
            return -1;
    }
    return 0;
}

int usage(tavsh_ctx_t* ctx, const char* n, int r)
{
    tavsh_printf(ctx, "Usage: %s [slot]\nUsage: %s [slot] [size(GB)]\nUsage: %s [status]\nUsage: %s [on|off]\n", n, n, n,
                 n);
    return r;
}

} // namespace

int fast_ecn_pass_sizes(uint32_t size_gb, uint32_t medium_mb, bool format, uint32_t (&sizes)[FAST_ECN_MAX_PASSES])
{
    const uint32_t first = size_gb ? size_gb * 1024 : SERIES_FIRST_MB;
    const uint32_t last = size_gb ? size_gb * 1024 : SERIES_LAST_MB;
    int n = 0;
    for (uint32_t mb = first; n < FAST_ECN_MAX_PASSES;) {
        const uint32_t pass = std::min(mb, medium_mb);
        sizes[n++] = pass;
        if (!format || pass == medium_mb)
            break;
        mb *= 2;
        if (mb > last)
            break;
    }
    return n;
}

int fast_ecn_layout(uint32_t mb, fatfmt_param_t* rec)
{
    const uint32_t total = mb * 2048;
    if (sdprf_layout(total, "", SD_MEDIUM_ID, rec) < 0 || rec->fat_bits != 32)
        return -1;
    // The card's geometry for FAT32: 128 heads up to 4096 MB, 255 above.
    rec->heads = mb <= 4096 ? 128 : 255;
    rec->spt = 63;
    rec->cylinders = uint16_t(total / rec->heads / rec->spt);
    return 0;
}

int test_fast_ecn(tavsh_ctx_t* ctx, int argc, char** argv)
{
    if (argc < 2 || argc > 3)
        return usage(ctx, argv[0], -1);
    if (argc == 2 && std::strcmp(argv[1], "status") == 0) {
        tavsh_printf(ctx, "fast_ecn mode = %d\n", fs_get_fast_ecn());
        return 0;
    }
    if (argc == 2 && (std::strcmp(argv[1], "on") == 0 || std::strcmp(argv[1], "off") == 0)) {
        const bool on = argv[1][1] == 'n';
        fs_set_fast_ecn(on ? 1 : 0);
        tavsh_printf(ctx, on ? "fast_ecn mode turns on\n" : "fast_ecn mode turns off\n");
        return 0;
    }
    const int slot = slot_index(argv[1]);
    if (slot < 0)
        return usage(ctx, argv[0], -2);
    uint32_t size_gb = 0;
    if (argc == 3 && std::strcmp(argv[2], "all") != 0) {
        char* end = nullptr;
        const unsigned long v = std::strtoul(argv[2], &end, 0);
        // Sizes outside the series are no FAT32 card this test is for: nothing to do.
        if (end == argv[2] || *end || v < MIN_GB || v > MAX_GB)
            return 0;
        size_gb = uint32_t(v);
    }
    const int result = run_test(ctx, slot, size_gb, argc == 3);
    tavsh_printf(ctx, "test_fast_ecn completed!\n");
    return result;
}
