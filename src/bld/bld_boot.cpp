// The boot road: partition images from flash to their load addresses (gzip images through the
// staging area), the kernel tag list and the jump.
#include <cstring>
#include <zlib.h>

#include "src/bld/bld.h"
#include "src/bld/bld_internal.h"
#include "src/bld/bld_net.h"
#include "src/fio/fwfmt/fw_format.h"
#include "src/prog/prog_mem.h"
#include "src/prog/prog_nand.h"
#include "src/prog/prog_part.h"
#include "src/prog/prog_plat.h"
#include "src/prog/prog_sd.h"
#include "src/prog/prog_writers.h"

using namespace fwfmt;

namespace {

// The staging area holds the largest compressed main firmware its partition can carry (a larger
// compressed image of another partition is refused before it is read).
static_assert(BLD_STAGING_SIZE >= 0x500000);
static_assert(BLD_STAGING + BLD_STAGING_SIZE <= 0xc7e00000 && BLD_STAGING >= BLD_IMAGE_HIGH);

constexpr const char* kLoadNames[PART_COUNT] = {"BST", nullptr, "BLD", "PBA", "PRI", "BAK", "RMD", "ROM", "DSP"};

// The decompressor's fixed arena: no heap, one image at a time.
struct inflate_arena {
    alignas(16) uint8_t bytes[64 * 1024];
    uint32_t used = 0;
};
inflate_arena g_arena;

voidpf arena_alloc(voidpf, uInt items, uInt size)
{
    const uint64_t n = (uint64_t(items) * size + 15) & ~uint64_t(15);
    if (n > sizeof g_arena.bytes - g_arena.used)
        return Z_NULL;
    void* p = g_arena.bytes + g_arena.used;
    g_arena.used += uint32_t(n);
    return p;
}
void arena_free(voidpf, voidpf) {}

int gzip_fail(const char* text)
{
    uart_puts_prog("\n\n");
    uart_puts_prog(text);
    uart_puts_prog("\n\n -- System halted");
    bld_leave_halt();
    return -1;
}

alignas(8) uint8_t g_ptb[ptb_t::SIZE];

} // namespace

uint8_t* bld_ptb() { return g_ptb; }

bool bld_image_range_ok(uint32_t addr, uint64_t len)
{
    return addr >= BLD_IMAGE_LOW && addr < BLD_IMAGE_HIGH && len <= BLD_IMAGE_HIGH - addr;
}

int bld_nand_read_partition(int id, uint8_t* dst, uint32_t len)
{
    if (id < 0 || id >= PART_COUNT || !nand_present_prog())
        return -1;
    const nand_param_t& p = nand_param_prog();
    const auto& r = p.part[id];
    const uint32_t block_bytes = p.page_size * p.pages_per_block;
    uint8_t* bounce = prog_dram(PROG_PAGE_BUF);
    uint32_t done = 0;
    int rc = 0;
    for (uint32_t b = r.start; b < r.start + r.count && done < len; ++b) {
        if (nand_check_bad_block_prog(b) != 0)
            continue;
        const uint32_t want = len - done < block_bytes ? len - done : block_bytes;
        const uint32_t whole = want / p.page_size;
        if (whole) {
            rc = nand_read_pages_prog(b, 0, whole, dst + done);
            if (rc < 0) {
                uart_puts_prog("failed!\r\n");
                return rc;
            }
            done += whole * p.page_size;
        }
        if (const uint32_t rest = want - whole * p.page_size) {
            rc = nand_read_pages_prog(b, whole, 1, bounce);
            if (rc < 0) {
                uart_puts_prog("failed!\r\n");
                return rc;
            }
            std::memcpy(dst + done, bounce, rest);
            done += rest;
        }
    }
    if (done < len) {
        // Too many bad blocks for the length the table claims: the image is incomplete.
        uart_puts_prog("partition too short!\r\n");
        return -1;
    }
    return rc;
}

int bld_sm_read_partition(int id, uint8_t* dst, uint32_t len)
{
    if (id != 0 && (id < 2 || id > 8))
        return -1;
    const sm_entry_t* e = sm_get_entry_prog(id);
    if (!e || uint64_t(len) > uint64_t(e->count) * 512)
        return -1;
    const int rc = sm_read_bytes_prog(e->start, dst, len);
    if (rc < 0)
        uart_puts_prog("failed!\r\n");
    return rc;
}

// The bytes a partition can hold on the medium: a length beyond it never reaches the reader.
static uint64_t partition_capacity(int medium, int id)
{
    if (medium == BLD_MEDIUM_NAND) {
        if (!nand_present_prog())
            return 0;
        const nand_param_t& p = nand_param_prog();
        return uint64_t(p.part[id].count) * p.page_size * p.pages_per_block;
    }
    if (medium == BLD_MEDIUM_SM) {
        const sm_entry_t* e = sm_get_entry_prog(id);
        return e ? uint64_t(e->count) * 512 : 0;
    }
    return 0;
}

int bld_load_partition(int medium, int id, const uint8_t* entry_raw, int verbose)
{
    const char* name = id >= 0 && id < PART_COUNT ? kLoadNames[id] : nullptr;
    if (!name) {
        uart_puts_prog("illegal partition ID.\r\n");
        return -1;
    }
    ptb_entry_t e;
    std::memcpy(e.raw, entry_raw, ptb_entry_t::SIZE);
    if (e.magic() != PTB_MAGIC)
        return -1;
    if (e.empty())
        return -2;
    if (e.flag() & 1)
        return -3;
    const bool gz = (e.flag() & IMAGE_FLAG_GZIP) != 0;
    const uint32_t len = e.img_len(), addr = e.mem_addr();
    const uint32_t target = gz ? BLD_STAGING : addr;
    if (verbose) {
        uart_puts_prog("loading ");
        uart_puts_prog(name);
        uart_puts_prog(" to 0x");
        uart_put_hex_prog(target);
        uart_puts_prog("\r\n");
    }
    if (medium == BLD_MEDIUM_NOR)
        return -1;
    if (medium != BLD_MEDIUM_NAND && medium != BLD_MEDIUM_SM)
        return 0;
    // Every number from the table is bounded before it moves a byte: the length by the
    // partition, the load address (and the staged copy) by the area images may occupy.
    if (len > partition_capacity(medium, id)) {
        uart_puts_prog(name);
        uart_puts_prog(": length past its partition!\r\n");
        return -4;
    }
    if (gz ? (len > BLD_STAGING_SIZE || !bld_image_range_ok(addr, 1))
           : !bld_image_range_ok(addr, len)) {
        uart_puts_prog(name);
        uart_puts_prog(": load address out of range!\r\n");
        return -4;
    }
    uint8_t* dst = prog_dram(target);
    const int rc = medium == BLD_MEDIUM_NAND ? bld_nand_read_partition(id, dst, len)
                                             : bld_sm_read_partition(id, dst, len);
    if (rc < 0)
        return rc;
    // The table's CRC-32 is the image's own: a damaged copy is never decompressed or entered.
    if (crc32_prog(dst, len) != e.crc32()) {
        uart_puts_prog(name);
        uart_puts_prog(": crc32 mismatch!\r\n");
        return -5;
    }
    if (!gz)
        return rc;
    return gunzip_image(name, BLD_STAGING, BLD_STAGING + len, addr, BLD_IMAGE_HIGH);
}

int gunzip_image(const char* name, uint32_t start, uint32_t end, uint32_t dst, uint32_t dst_end)
{
    uart_puts_prog("decompressing ");
    uart_puts_prog(name);
    uart_puts_prog(" to ");
    uart_put_hex_prog(dst);
    uart_puts_prog(" ...");
    if (end < start || dst_end <= dst || !prog_dram(start) || !prog_dram(dst))
        return gzip_fail("out of memory");
    const uint8_t* in = prog_dram(start);
    const uint32_t in_len = end - start;
    if (in_len < 10)
        return gzip_fail("ran out of input data");
    if (in[0] != 0x1f || (in[1] != 0x8b && in[1] != 0x9e))
        return gzip_fail("bad gzip magic numbers");
    if (in[2] != 8)
        return gzip_fail("internal error, invalid method");
    if (in[3] & 0x20)
        return gzip_fail("Input is encrypted");
    if (in[3] & 0x02)
        return gzip_fail("Multi part input");
    if (in[3] & 0xc0)
        return gzip_fail("Input has invalid flags");

    g_arena.used = 0;
    z_stream zs{};
    zs.zalloc = arena_alloc;
    zs.zfree = arena_free;
    if (inflateInit2(&zs, 16 + 15) != Z_OK)
        return gzip_fail("out of memory");
    zs.next_in = const_cast<Bytef*>(in);
    zs.avail_in = in_len;
    zs.next_out = prog_dram(dst);
    zs.avail_out = dst_end - dst; // the output never reaches past the image area
    const int rc = inflate(&zs, Z_FINISH);
    const uint32_t out = uint32_t(zs.total_out);
    const char* msg = zs.msg;
    inflateEnd(&zs);
    if (rc != Z_STREAM_END) {
        if (rc == Z_MEM_ERROR || (rc == Z_BUF_ERROR && zs.avail_out == 0))
            return gzip_fail("out of memory");
        if (rc == Z_BUF_ERROR)
            return gzip_fail("ran out of input data");
        if (msg && std::strcmp(msg, "incorrect data check") == 0)
            return gzip_fail("crc error");
        if (msg && std::strcmp(msg, "incorrect length check") == 0)
            return gzip_fail("length error");
        return gzip_fail("invalid compressed format (other)");
    }
    uart_puts_prog(" done\r\n");
    return int(out);
}

// The tag list's fixed layout. The command-line tag's size word is the text length plus 3, as
// the firmware reads it, not the tag's length in words; the end tag sits where that size word
// says the next tag starts, and every byte from the text's end up to it is zero, so a walker that
// steps by size words and one that counts the text's own words both end at an end tag.
constexpr uint32_t ATAG_CORE_WORDS = 5, ATAG_MEM_WORDS = 4, ATAG_INITRD2_WORDS = 4;
constexpr uint32_t ATAG_CMDLINE_MAX = BLD_CMDLINE_MAX;
constexpr uint32_t ATAG_LIST_MAX = 4 * (ATAG_CORE_WORDS + ATAG_MEM_WORDS + ATAG_INITRD2_WORDS + ATAG_CMDLINE_MAX + 3 + 2);
static_assert(BLD_ATAGS + ATAG_LIST_MAX <= PROG_RESULT_AREA, "the longest tag list stays in its area");

void bld_setup_atags(const char* cmdline, uint32_t mem_size, uint32_t initrd_start, uint32_t initrd_size)
{
    uint8_t* p = prog_dram(BLD_ATAGS);
    auto word = [&](uint32_t v) {
        put32(p, v);
        p += 4;
    };
    word(ATAG_CORE_WORDS), word(0x54410001), word(1), word(4096), word(0); // CORE
    word(ATAG_MEM_WORDS), word(0x54410002), word(mem_size), word(BLD_BASE); // MEM
    if (initrd_start && initrd_size)
        word(ATAG_INITRD2_WORDS), word(0x54420005), word(initrd_start), word(initrd_size); // INITRD2
    const uint32_t n = bld_strlen(cmdline);
    if (n >= 1 && n <= ATAG_CMDLINE_MAX) {
        const uint32_t size = n + 3;
        word(size), word(0x54410009); // CMDLINE
        std::memset(p, 0, 4 * size - 8);
        std::memcpy(p, cmdline, n);
        p += 4 * size - 8;
    }
    word(0), word(0); // NONE
}

void bld_jump(uint32_t entry)
{
    // The board cleans the caches, masks interrupts and leaves the MMU off here; the machine's
    // hook takes over with the ARM Linux boot registers.
    bld_leave_jump(entry, 0, BLD_MACHINE_ID, BLD_ATAGS);
}

int bld_boot_select_hook(int) { return 0; }

static ptb_entry_t entry_at(const uint8_t* table, int id)
{
    ptb_entry_t e;
    std::memcpy(e.raw, table + ptb_entry_of(id) * ptb_entry_t::SIZE, ptb_entry_t::SIZE);
    return e;
}

// Whether the table's bak entry names an image (an intact entry of non-zero length).
static bool bld_backup_usable(const uint8_t* table)
{
    const ptb_entry_t e = entry_at(table, PART_BAK);
    return !e.damaged() && !e.empty();
}

static int boot_medium(uint32_t flags)
{
    if (flags & PROG_MEDIA_SM)
        return BLD_MEDIUM_SM;
    if (flags & PROG_MEDIA_NAND)
        return BLD_MEDIUM_NAND;
    return -1;
}

static void print_layout(int medium)
{
    static const char* const labels[PART_COUNT] = {"BST:", "PTB:", "BLD:", "PBA:", "PRI:", "BAK:", "RMD:", "ROM:", "DSP:"};
    for (int id = 0; id < PART_COUNT; ++id) {
        uint32_t start = 0, count = 0;
        if (medium == BLD_MEDIUM_NAND && nand_present_prog()) {
            start = nand_param_prog().part[id].start;
            count = nand_param_prog().part[id].count;
        } else if (const sm_entry_t* e = medium == BLD_MEDIUM_SM ? sm_get_entry_prog(id) : nullptr) {
            start = e->start;
            count = e->count;
        }
        uart_puts_prog(labels[id]);
        uart_put_dec_prog(start);
        uart_puts_prog("/");
        uart_put_dec_prog(count);
        uart_puts_prog("\r\n");
    }
    uart_puts_prog("\r\n");
}

int bld_boot_from_flash(const char* cmdline, int verbose)
{
    const int medium = boot_medium(rct_boot_mode_prog());
    if (medium < 0)
        return -1;
    uint8_t* t = bld_ptb();
    int rc = fwprog_get_ptb_prog(t);
    if (rc < 0)
        return rc;
    if (verbose) {
        bld_print_ptb_entries(t);
        print_layout(medium);
    }
    uint32_t rd_start = 0, rd_size = 0;
    rc = bld_load_partition(medium, PART_RMD, t + ptb_entry_of(PART_RMD) * ptb_entry_t::SIZE, verbose);
    if (bld_left())
        return rc;
    if (rc >= 0) {
        const ptb_entry_t e = entry_at(t, PART_RMD);
        rd_start = e.mem_addr();
        rd_size = rc > 0 ? uint32_t(rc) : e.img_len();
    }
    rc = bld_load_partition(medium, PART_ROM, t + ptb_entry_of(PART_ROM) * ptb_entry_t::SIZE, verbose);
    if (bld_left())
        return rc;
    int main_id = PART_PRI;
    rc = bld_load_partition(medium, main_id, t + ptb_entry_of(main_id) * ptb_entry_t::SIZE, verbose);
    if (bld_left())
        return rc;
    // A main firmware cut short while it was being replaced (or damaged since) still leaves the
    // copy an update keeps in bak before it writes pri: that one is booted instead, and the
    // firmware is told so on its command line.
    char line[BLD_CMDLINE_MAX + 1];
    if (rc < 0 && bld_backup_usable(t)) {
        uart_puts_prog("booting the backup copy BAK\r\n");
        main_id = PART_BAK;
        rc = bld_load_partition(medium, main_id, t + ptb_entry_of(main_id) * ptb_entry_t::SIZE, verbose);
        if (bld_left())
            return rc;
        const char* words[] = {cmdline, BLD_BACKUP_WORD};
        const bool none = !cmdline || !*cmdline;
        bld_join_words(line, sizeof line, none ? 1 : 2, const_cast<char**>(none ? words + 1 : words));
        cmdline = line;
    }
    const uint32_t addr = entry_at(t, main_id).mem_addr();
    if (rc >= 0 && addr != 0) {
        if (verbose) {
            uart_puts_prog("jumping to 0x");
            uart_put_hex_prog(addr);
            uart_puts_prog(" ...\r\n");
        }
        bld_net_shutdown();
        bld_setup_atags(cmdline, BLD_MEM_SIZE, rd_start, rd_size);
        bld_jump(addr);
        return 0;
    }
    return rc;
}

int bld_boot_bios(const char*, int verbose)
{
    const uint32_t flags = rct_boot_mode_prog();
    int medium;
    if (flags == PROG_MEDIA_NAND)
        medium = BLD_MEDIUM_NAND;
    else if (flags == PROG_MEDIA_PROM || flags == PROG_MEDIA_SM)
        medium = BLD_MEDIUM_SM;
    else
        return -1;
    uint8_t* t = bld_ptb();
    int rc = fwprog_get_ptb_prog(t);
    if (rc < 0)
        return rc;
    rc = bld_load_partition(medium, PART_PBA, t + ptb_entry_of(PART_PBA) * ptb_entry_t::SIZE, verbose);
    if (bld_left())
        return rc;
    const uint32_t addr = entry_at(t, PART_PBA).mem_addr();
    if (rc >= 0 && addr != 0) {
        if (verbose) {
            uart_puts_prog("jumping to 0x");
            uart_put_hex_prog(addr);
            uart_puts_prog(" ...\r\n");
        }
        bld_net_shutdown();
        bld_jump(addr);
        return 0;
    }
    return rc;
}
