// The "nftl" command: the translation layer's partitions through their locked calls, for the
// developer: sectors and pages, throughput, mount, geometry, health, bad blocks and addresses.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "src/comsvc/mempool.h"
#include "src/comsvc/shell/tavsh_builtins.h"
#include "src/comsvc/shell/tavsh_cmd_nand.h"
#include "src/comsvc/shell/tavsh_util.h"
#include "src/fio/ff.h"
#include "src/fio/fsrpc_stubs.h"
#include "src/fio/nand/nand_access.h"
#include "src/fio/nftl/nftl.h"
#include "src/fio/nftl_api.h"
#include "src/fio/scardmgr.h"

namespace {

// Parses shell words into calls on the flash translation layer and prints the results.
// tavsh_cmd_nftl looks the first word up in NFTL_CMDS and hands the handler the remaining words,
// so a handler's argv[0] is the subcommand's own name. Handlers turn the partition word into an id
// with part_of, and those that accept "all" walk the ids through each. Sector commands go through
// nftl_api calls, the page commands address the NAND below the translation table, and the address
// commands read the tables of an initialised partition directly. The health globals outlive a
// command, so a dump can show what an earlier check stored. cleandir and volcfg are separate
// built-ins that call the file system.
constexpr const char* PARTS = "prf|cal|raw|stg|stg2";
// One past the last partition id, so it can't collide with a real id. It selects a range in each
// and must not be used as an index.
constexpr int ALL = NAND_NUM_PARTS;
constexpr uint32_t SECTOR = 512;
// Capacity, in entries, of the health report. The same number sizes the vector, limits the check
// call and clamps the stored count, so the three have to change together.
constexpr uint32_t HEALTH_MAX = 96000;
// A throughput row is started only while at most this much of the 32768-byte text buffer is used,
// which leaves at least 100 bytes for the row and its terminator.
constexpr uint32_t CSV_LIMIT = 32668;
const char* const SEPARATOR = "-------------------------------------\n";

// There is no range check: id has to be 0 to 4. ALL would read past the table, so callers pass the
// single ids that each hands out.
const char* part_name(int id)
{
    static const char* const names[NAND_NUM_PARTS] = {"nftl_prf", "nftl_cal", "nftl_raw", "nftl_stg", "nftl_stg2"};
    return names[id];
}

// The partition a word names: 0-4, ALL for "all" when allowed, -1 otherwise.
int part_of(const char* w, bool allow_all)
{
    // The position of a word is the partition id, so this order has to match the names in
    // part_name and the ids the storage calls expect.
    static const char* const words[NAND_NUM_PARTS] = {"prf", "cal", "raw", "stg", "stg2"};
    for (int i = 0; i < NAND_NUM_PARTS; ++i)
        if (!std::strcmp(w, words[i]))
            return i;
    return allow_all && !std::strcmp(w, "all") ? ALL : -1;
}

// Turns the parser's zero-on-success result into true, so the argument checks can chain it with
// ||.
bool num(const char* w, uint32_t* v) { return tavsh_parse_u32(w, v) == 0; }

// Runs fn on the partition or on every partition; the last result.
template <typename F>
int each(int sel, F fn)
{
    // A selection of 3 runs id 3 alone, while ALL runs 0 up to NAND_NUM_PARTS - 1. Callers have to
    // reject -1 first. Since r is overwritten on each pass, a failure in an earlier partition
    // shows only in what fn printed.
    int r = 0;
    for (int id = sel == ALL ? 0 : sel; id < (sel == ALL ? NAND_NUM_PARTS : sel + 1); ++id)
        r = fn(id);
    return r;
}

int usage_rw(tavsh_ctx_t* ctx, char** argv, const char* pats)
{
    tavsh_printf(ctx, "Usage: %s [%s] [sector] [sectors] [%s]\n", argv[0], pats, PARTS);
    return -1;
}

// Reads the whole range with one call into one buffer, then lets the pattern check compare or dump
// it. Returns -1 for bad arguments or a mismatch, -2 when no buffer is available and -3 when the
// read fails.
int nftl_rs(tavsh_ctx_t* ctx, int argc, char** argv)
{
    uint32_t sector = 0, count = 0;
    // argv is looked at only when the word count is right; otherwise the bad pattern and the -1 id
    // lead to the usage text.
    const tavsh_pattern pat = argc == 5 ? tavsh_pattern_of(argv[1]) : tavsh_pattern::bad;
    const int id = argc == 5 ? part_of(argv[4], false) : -1;
    if (argc != 5 || pat == tavsh_pattern::bad || pat == tavsh_pattern::zero || id < 0 || !num(argv[2], &sector) ||
        !num(argv[3], &count))
        return usage_rw(ctx, argv, "rand|inc|dec|dump");
    // Keeps count * SECTOR within 32 bits: 8388607 sectors give 4294966784 bytes, which fits,
    // while 8388608 would wrap to 0 and allocate far too little for the transfer.
    if (count == 0 || count > 0xffffffffu / SECTOR) {
        tavsh_printf(ctx, "invalid argument!\n");
        return -1;
    }
    tavsh_pool_buf buf(count * SECTOR);
    if (!buf.p) {
        tavsh_printf(ctx, "out of memory!\n");
        return -2;
    }
    tavsh_printf(ctx, "read sector %d with %d sectors... \n", int(sector), int(count));
    if (nftl_api_read(id, buf.p, sector, count) < 0) {
        tavsh_printf(ctx, "read error!\n");
        return -3;
    }
    if (!tavsh_pattern_check(ctx, pat, buf.p, count * SECTOR, SECTOR, "sector")) {
        tavsh_printf(ctx, "failed!\n");
        return -1;
    }
    tavsh_printf(ctx, "success\n");
    return 0;
}

// The counterpart of nftl_rs, with the same limits and return codes. It overwrites the given
// sectors and doesn't read them back; nftl_verify does that.
int nftl_ws(tavsh_ctx_t* ctx, int argc, char** argv)
{
    uint32_t sector = 0, count = 0;
    const tavsh_pattern pat = argc == 5 ? tavsh_pattern_of(argv[1]) : tavsh_pattern::bad;
    const int id = argc == 5 ? part_of(argv[4], false) : -1;
    // zero is accepted here and dump is not, the reverse of nftl_rs, because dump describes an
    // output form and gives no data to write.
    if (argc != 5 || pat == tavsh_pattern::bad || pat == tavsh_pattern::dump || id < 0 || !num(argv[2], &sector) ||
        !num(argv[3], &count))
        return usage_rw(ctx, argv, "rand|inc|dec|zero");
    if (count == 0 || count > 0xffffffffu / SECTOR) {
        tavsh_printf(ctx, "invalid argument!\n");
        return -1;
    }
    tavsh_pool_buf buf(count * SECTOR);
    if (!buf.p) {
        tavsh_printf(ctx, "out of memory!\n");
        return -2;
    }
    tavsh_pattern_fill(pat, buf.p, count * SECTOR);
    tavsh_printf(ctx, "write sector %d with %d sectors... \n", int(sector), int(count));
    if (nftl_api_write(id, buf.p, sector, count) < 0) {
        tavsh_printf(ctx, "write error!\n");
        return -3;
    }
    tavsh_printf(ctx, "success\n");
    return 0;
}

// Writes, reads back and compares one sector at a time and stops at the first failure. Two
// one-sector buffers serve any count, so the size limit of the bulk commands isn't needed. A count
// of 0 skips the loop and reports success.
int nftl_verify(tavsh_ctx_t* ctx, int argc, char** argv)
{
    uint32_t sector = 0, count = 0;
    const tavsh_pattern pat = argc == 5 ? tavsh_pattern_of(argv[1]) : tavsh_pattern::bad;
    const int id = argc == 5 ? part_of(argv[4], false) : -1;
    if (argc != 5 || pat == tavsh_pattern::bad || pat == tavsh_pattern::dump || id < 0 || !num(argv[2], &sector) ||
        !num(argv[3], &count))
        return usage_rw(ctx, argv, "rand|inc|dec|zero");
    tavsh_pool_buf out(SECTOR), back(SECTOR);
    if (!out.p || !back.p) {
        tavsh_printf(ctx, "out of memory!\n");
        return -2;
    }
    tavsh_pattern_fill(pat, out.p, SECTOR);
    tavsh_printf(ctx, "verify sector %d with %d sectors... \n", int(sector), int(count));
    // Puts the terminal in replace mode, so that each progress line ending in a carriage return is
    // drawn over the last one. The loop leaves by break rather than return so that insert mode is
    // switched on again below, after errors too.
    tavsh_printf(ctx, "\033[4l");
    int r = 0;
    for (uint32_t i = 0; i < count; ++i) {
        // Fresh random data per sector means that a read answered from a neighbouring sector fails
        // the comparison. The other patterns put the same 512 bytes in each sector and can't
        // reveal such a mix-up.
        if (pat == tavsh_pattern::rand)
            tavsh_pattern_fill(pat, out.p, SECTOR);
        if (nftl_api_write(id, out.p, sector + i, 1) < 0) {
            tavsh_printf(ctx, "write sector %d error!\n", int(sector + i));
            r = -3;
            break;
        }
        if (nftl_api_read(id, back.p, sector + i, 1) < 0) {
            tavsh_printf(ctx, "read sector %d error!\n", int(sector + i));
            r = -3;
            break;
        }
        if (std::memcmp(out.p, back.p, SECTOR) != 0) {
            tavsh_printf(ctx, "verify sector %d error!\n", int(sector + i));
            r = -3;
            break;
        }
        // Progress appears after each 16th sector. The product is widened to 64 bits because (i +
        // 1) * 100 passes 32 bits above 42949672 sectors; 32 of 64 prints 50%.
        if ((i + 1) % 16 == 0) {
            tavsh_printf(ctx, "%d", int(i + 1));
            tavsh_printf(ctx, "/");
            tavsh_printf(ctx, "%d", int(count));
            tavsh_printf(ctx, " (");
            tavsh_printf(ctx, "%d", int(uint64_t(i + 1) * 100 / count));
            tavsh_printf(ctx, "%%)\t\t\r");
        }
    }
    tavsh_printf(ctx, "\033[4h\n");
    tavsh_printf(ctx, r ? "failed!\n" : "success\n");
    return r;
}

// The area words of the page commands: transfer type and unit.
bool area_of(const char* w, uint32_t* type, uint32_t* unit, const nand_dev_t* d)
{
    // "m" and "me" move the same number of bytes per page and differ only in the transfer type.
    // w[1] is the terminator for "m" and 'e' for "me".
    if (!std::strcmp(w, "m") || !std::strcmp(w, "me")) {
        *type = w[1] ? NAND_MAIN_ECC : NAND_MAIN;
        *unit = d->page_size;
        return true;
    }
    if (!std::strcmp(w, "s")) {
        *type = NAND_SPARE;
        *unit = d->spare_size;
        return true;
    }
    return false;
}

// Common body of pr and pw. Block and page count from the start of the partition and go straight
// to the nand_part calls, so the block is a physical one and the translation table isn't
// consulted; p2l shows which logical block it belongs to.
int nftl_pages(tavsh_ctx_t* ctx, int argc, char** argv, bool write)
{
    const nand_dev_t* d = nand_get_dev();
    uint32_t type = 0, unit = 0, block = 0, page = 0, pages = 0;
    const int id = argc == 7 ? part_of(argv[1], false) : -1;
    const tavsh_pattern pat = argc == 7 ? tavsh_pattern_of(argv[3]) : tavsh_pattern::bad;
    // Reading refuses zero and writing refuses dump, as in the sector commands.
    const bool pat_ok = pat != tavsh_pattern::bad && pat != (write ? tavsh_pattern::dump : tavsh_pattern::zero);
    // The order matters: d is tested before area_of, which reads the page and spare sizes through
    // it, and the word count is tested before argv is used.
    if (argc != 7 || id < 0 || !d || !area_of(argv[2], &type, &unit, d) || !pat_ok || !num(argv[4], &block) ||
        !num(argv[5], &page) || !num(argv[6], &pages)) {
        tavsh_printf(ctx, write ? "Usage: %s [%s] [m|me|s] [rand|inc|dec|zero] [block] [page] [pages]\n"
                                : "Usage: %s [%s] [m|me|s] [rand|inc|dec|dump] [block] [page] [pages]\n",
                     argv[0], PARTS);
        return -1;
    }
    nftl_info_t info{};
    // A transfer stays inside the partition.
    const uint64_t end = uint64_t(block) * d->pages_per_block + page + pages;
    // The end is counted in pages, so a start page beyond its block simply carries over. With 64
    // pages per block, block 2, page 60 and 8 pages end at 196, which needs a partition of at
    // least 4 blocks. The sum is 64-bit so that large arguments can't wrap below the limit. One
    // transfer is capped at 64 blocks' worth of pages. Only the success of nftl_api_get_info
    // counts here; its fields aren't used.
    if (pages == 0 || pages > d->pages_per_block * 64 || nftl_api_get_info(id, &info) < 0 ||
        end > uint64_t(d->part[id].total_blocks) * d->pages_per_block) {
        tavsh_printf(ctx, "invalid argument!\n");
        return -1;
    }
    tavsh_pool_buf buf(pages * unit);
    if (!buf.p) {
        tavsh_printf(ctx, "out of memory!\n");
        return -2;
    }
    // The nand_part calls take the partition's start separately, so block stays relative to the
    // partition.
    const uint32_t start = d->part[id].start;
    if (write) {
        tavsh_pattern_fill(pat, buf.p, pages * unit);
        tavsh_printf(ctx, "write block %d page %d with %d pages... \n", int(block), int(page), int(pages));
        if (nand_part_prog(start, block, page, pages, buf.p, type) < 0) {
            tavsh_printf(ctx, "write error!\n");
            return -3;
        }
    } else {
        tavsh_printf(ctx, "read block %d page %d with %d pages... \n", int(block), int(page), int(pages));
        if (nand_part_read(start, block, page, pages, buf.p, type) < 0) {
            tavsh_printf(ctx, "read error!\n");
            return -3;
        }
        // The unit is the page or the spare size, whichever area was read, so a reported position
        // is a page number and a byte within that page's area.
        if (!tavsh_pattern_check(ctx, pat, buf.p, pages * unit, unit, "page")) {
            tavsh_printf(ctx, "failed!\n");
            return -1;
        }
    }
    tavsh_printf(ctx, "success\n");
    return 0;
}

int nftl_pr(tavsh_ctx_t* ctx, int argc, char** argv) { return nftl_pages(ctx, argc, argv, false); }
int nftl_pw(tavsh_ctx_t* ctx, int argc, char** argv) { return nftl_pages(ctx, argc, argv, true); }

// Acts on a whole partition, and "all" is refused because part_of is called without it. The words
// map to modes 1, 2 and 3; 0 marks an unknown word and never reaches the erase call.
int nftl_erase(tavsh_ctx_t* ctx, int argc, char** argv)
{
    const int id = argc == 3 ? part_of(argv[2], false) : -1;
    int mode = 0;
    if (argc == 3)
        mode = !std::strcmp(argv[1], "e") ? 1 : !std::strcmp(argv[1], "rb") ? 2 : !std::strcmp(argv[1], "vrfy") ? 3 : 0;
    if (id < 0 || mode == 0) {
        tavsh_printf(ctx, "Usage: %s [e|rb|vrfy] [%s]\n", argv[0], PARTS);
        return -1;
    }
    const int r = nftl_api_erase_partition(id, mode);
    tavsh_printf(ctx, r == 0 ? "erase succeed\r\n" : "erase failed\r\n");
    return r;
}

// Takes the elapsed count as milliseconds and returns seconds. t0 has to be filled by
// get_time_start beforehand; the end time is dropped.
float seconds_of(const SYSTIM& t0)
{
    SYSTIM t1{};
    return float(get_time_end(&t0, &t1)) / 1000.0f;
}

// Times writing and then reading of equal areas and collects one CSV row per area. It overwrites
// the areas it measures. What is read back isn't compared, only timed.
int nftl_thruput(tavsh_ctx_t* ctx, int argc, char** argv)
{
    uint32_t bs = 0, areas = 0;
    const int id = argc == 4 ? part_of(argv[3], false) : -1;
    // bs has to hold at least one sector, otherwise per would be 0 and the transfer loops would
    // not advance. A bs that isn't a multiple of 512 is rounded down: 1000 bytes move one sector
    // per call.
    if (argc != 4 || id < 0 || !num(argv[1], &bs) || !num(argv[2], &areas) || bs < SECTOR || areas == 0) {
        tavsh_printf(ctx, "Usage: %s [bs] [areas] [%s]\n", argv[0], PARTS);
        return -1;
    }
    tavsh_pool_buf data(bs), text(32 * 1024);
    if (!data.p || !text.p) {
        tavsh_printf(ctx, "out of memory\n");
        return -1;
    }
    // The areas are sized from the storage partition, whichever partition is written, and
    // bounded by the partition's own size.
    const uint32_t per = bs / SECTOR;
    // Taking the smaller total keeps the last area inside a partition smaller than the storage
    // one.
    const uint32_t total = std::min(nftl_api_get_total_sectors(NAND_PART_STG), nftl_api_get_total_sectors(id));
    // Sectors left over by the division are not touched. With more areas than sectors this is 0,
    // and the loop below is skipped.
    const uint32_t area = total / areas;
    // 2048 sectors of 512 bytes make one MB; the start positions below use the same divisor.
    tavsh_printf(ctx, "area size: %d MB\n", int(area / 2048));
    std::memset(data.p, 0x5a, bs);
    size_t len = 0;
    char* csv = reinterpret_cast<char*>(text.p);
    for (uint32_t i = 0; i < areas && area; ++i) {
        const uint32_t first = i * area;
        SYSTIM t0{};
        get_time_start(&t0);
        // The last call is shortened to the sectors that remain, so a write can't run into the
        // next area: an area of 100 sectors with 8 per call takes 12 full calls and one of 4.
        for (uint32_t s = 0; s < area; s += per)
            nftl_api_write(id, data.p, first + s, std::min(per, area - s));
        const float wt = seconds_of(t0);
        // A sector is 4096 bits, so 256 sectors make one Mbit. 51200 sectors are 200 Mbit, and 2
        // seconds give 100 Mbit/sec. The test avoids dividing by zero when the clock saw no time
        // pass.
        const float wr = wt > 0 ? float(area) / 256.0f / wt : 0.0f;
        tavsh_printf(ctx, "area %d start from %d MB", int(i), int(first / 2048));
        tavsh_printf(ctx, "write time elapsed : %f sec\n", double(wt));
        tavsh_printf(ctx, "write time throughput : %f Mbit/sec\n", double(wr));
        get_time_start(&t0);
        for (uint32_t s = 0; s < area; s += per)
            nftl_api_read(id, data.p, first + s, std::min(per, area - s));
        const float rt = seconds_of(t0);
        const float rr = rt > 0 ? float(area) / 256.0f / rt : 0.0f;
        tavsh_printf(ctx, "area %d start from %d MB", int(i), int(first / 2048));
        tavsh_printf(ctx, "read time elapsed : %f sec\n", double(rt));
        tavsh_printf(ctx, "read time throughput : %f Mbit/sec\n", double(rr));
        // Once the buffer is nearly full, further areas are still measured and printed but get no
        // row. The columns are the start in MB, the read rate and the write rate, although the
        // write is measured first.
        if (len <= CSV_LIMIT) {
            const int n = std::snprintf(csv + len, 32 * 1024 - len, "%d,%f,%f\n", int(first / 2048), double(rr),
                                        double(wr));
            // snprintf returns the length it wanted, which can exceed the room left, so len is
            // held at the last byte of the buffer.
            if (n > 0)
                len = std::min<size_t>(len + size_t(n), 32 * 1024 - 1);
        }
    }
    scardmgr_status_t st{};
    // The log file is written only when this status call succeeds and reports a card. File errors
    // are printed but don't change the command's result.
    if (scardmgr_get_status(3, &st) == 0 && st.present) {
        ff_file_t* f = ff_fopen("d:\\nftl_log.csv", "w");
        if (!f)
            tavsh_printf(ctx, "fopen failed (%d)", fsrpc_errnum());
        else if (ff_fwrite(csv, 1, uint32_t(len), f) != int(len))
            tavsh_printf(ctx, "fwrite failed (%d)", fsrpc_errnum());
        if (f)
            ff_fclose(f);
    }
    return 0;
}

int nftl_init_cmd(tavsh_ctx_t* ctx, int argc, char** argv)
{
    uint32_t mode = 0;
    const int sel = argc == 3 ? part_of(argv[1], true) : -1;
    // A wrong word count leaves sel at -1, and the short circuit then keeps argv[2] from being
    // read.
    if (sel < 0 || !num(argv[2], &mode)) {
        tavsh_printf(ctx, "Usage: %s [%s|all] [mode]\n\tmode list:\n\t\t0 - without save transition table\n"
                          "\t\t1 - save transitio table\n", argv[0], PARTS);
        return -1;
    }
    // A partition that is already initialised counts as success and the given mode has no effect
    // on it; it has to be deinitialised first for another mode to apply.
    return each(sel, [&](int id) {
        if (nftl_api_is_init(id)) {
            tavsh_printf(ctx, "%s: already initialized\n", part_name(id));
            return 0;
        }
        const int r = nftl_api_init(id, int(mode));
        tavsh_printf(ctx, r < 0 ? "%s: nftl init failed\r\n" : "%s: nftl init succeed\r\n", part_name(id));
        return r;
    });
}

int usage_part_all(tavsh_ctx_t* ctx, char** argv)
{
    tavsh_printf(ctx, "Usage: %s [%s|all]\n", argv[0], PARTS);
    return -1;
}

int nftl_deinit_cmd(tavsh_ctx_t* ctx, int argc, char** argv)
{
    const int sel = argc == 2 ? part_of(argv[1], true) : -1;
    if (sel < 0)
        return usage_part_all(ctx, argv);
    return each(sel, [&](int id) {
        const int r = nftl_api_deinit(id);
        tavsh_printf(ctx, r < 0 ? "%s: nftl deinit failed\r\n" : "%s: nftl deinit succeed\r\n", part_name(id));
        return r;
    });
}

// Prints the geometry of each selected partition. An uninitialised one is reported and skipped,
// and the command still returns 0.
int nftl_status(tavsh_ctx_t* ctx, int argc, char** argv)
{
    const int sel = argc == 2 ? part_of(argv[1], true) : -1;
    if (sel < 0)
        return usage_part_all(ctx, argv);
    each(sel, [&](int id) {
        tavsh_printf(ctx, "%s", SEPARATOR);
        tavsh_printf(ctx, "name: \t\t\t%s\n", part_name(id));
        nftl_info_t in{};
        if (!nftl_api_is_init(id) || nftl_api_get_info(id, &in) < 0) {
            tavsh_printf(ctx, "not initialized\n");
            return 0;
        }
        tavsh_printf(ctx, "start_ichunk_block: \t%d\n", int(in.start_ichunk_block));
        tavsh_printf(ctx, "ichunk_blocks: \t\t%d\n", int(in.ichunk_blocks));
        tavsh_printf(ctx, "start_ftl_block: \t%d\n", int(in.start_ftl_block));
        tavsh_printf(ctx, "ftl_blocks: \t\t%d\n", int(in.ftl_blocks));
        tavsh_printf(ctx, "lblks_per_zone: \t%d\n", int(in.lblks_per_zone));
        tavsh_printf(ctx, "pblks_per_zone: \t%d\n", int(in.pblks_per_zone));
        // Physical blocks beyond the logical ones are the zone's reserve: 1024 physical and 1000
        // logical blocks leave 24.
        tavsh_printf(ctx, "rblks_per_zone: \t%d\n", int(in.pblks_per_zone) - int(in.lblks_per_zone));
        tavsh_printf(ctx, "total_zones: \t\t%d\n", int(in.total_zones));
        tavsh_printf(ctx, "nbb: \t\t\t%d\n", int(in.nbb));
        tavsh_printf(ctx, "total_logical_blocks: \t%d\n", int(in.lblks_per_zone * in.total_zones));
        tavsh_printf(ctx, "total_sectors: \t\t%d\n", int(in.total_sectors));
        // Two 512-byte sectors make one KB.
        tavsh_printf(ctx, "total_size: \t\t%d KB\n", int(in.total_sectors / 2));
        return 0;
    });
    return 0;
}

int nftl_rclm_bb(tavsh_ctx_t* ctx, int argc, char** argv)
{
    const int sel = argc == 3 ? part_of(argv[1], true) : -1;
    int mask = 0;
    // The type is a bit mask: 1, 2 and 4 for the single kinds, and 7, their union, for "all". 0
    // marks an unknown word.
    if (argc == 3)
        mask = !std::strcmp(argv[2], "init") ? 1 : !std::strcmp(argv[2], "late") ? 2
             : !std::strcmp(argv[2], "other") ? 4 : !std::strcmp(argv[2], "all") ? 7 : 0;
    if (sel < 0 || mask == 0) {
        tavsh_printf(ctx, "Usage: %s [%s|all] [init|late|other|all]\nWhere [init|late|other|all] means bad block type\n",
                     argv[0], PARTS);
        return -1;
    }
    each(sel, [&](int id) {
        tavsh_printf(ctx, "%s", SEPARATOR);
        tavsh_printf(ctx, "%s: \n", part_name(id));
        nftl_bb_info_t before{}, after{};
        // The first count has to be taken before the reclaim call, since the report is the
        // difference between the two.
        if (!nftl_api_is_init(id) || nftl_api_get_bb_info(id, &before) < 0) {
            tavsh_printf(ctx, "not initialized\n");
            return 0;
        }
        if (nftl_api_reclaim(id, mask) < 0)
            tavsh_printf(ctx, "%s: reclaim bad blocks failure\n", part_name(id));
        nftl_api_get_bb_info(id, &after);
        tavsh_printf(ctx, "Before reclaim, the bad blocks: %d\n", int(before.bad_blocks));
        tavsh_printf(ctx, "After reclaim, the bad blocks: %d\n", int(after.bad_blocks));
        // Subtracted as signed numbers, so a count that grew in the meantime prints as negative
        // instead of as a huge value.
        tavsh_printf(ctx, "False bad blocks: %d\n", int(before.bad_blocks) - int(after.bad_blocks));
        return 0;
    });
    return 0;
}

// The unused-sector report of the last check, per partition.
std::vector<nftl_unmarked_t> g_health;
// Counts are kept for each partition while the entries above are replaced by each check. After a
// successful check of all partitions, dumping the first one still prints its count but lists no
// sectors.
uint32_t g_health_count[NAND_NUM_PARTS] = {};
// The partition whose entries the store holds; -1 until a check has succeeded.
int g_health_part = -1;

// check scans, stores and lists; dump only lists what is stored. With "all", each partition is
// listed before the next one's check replaces the entries.
int nftl_health(tavsh_ctx_t* ctx, int argc, char** argv)
{
    const int sel = argc == 4 ? part_of(argv[1], true) : -1;
    const bool check = argc == 4 && !std::strcmp(argv[2], "check");
    // True for either valid word, not just for dump; check alone decides whether a scan runs.
    const bool dump_ok = argc == 4 && (check || !std::strcmp(argv[2], "dump"));
    // The level of detail: 1 lists blocks, 2 pages and 3 sectors. 0 marks an unknown word.
    const int how = argc == 4 ? (!std::strcmp(argv[3], "b") ? 1 : !std::strcmp(argv[3], "bp") ? 2
                                 : !std::strcmp(argv[3], "bps") ? 3 : 0) : 0;
    if (sel < 0 || !dump_ok || how == 0) {
        tavsh_printf(ctx, "Usage: %s [%s|all] [check|dump] [b|bp|bps]\n", argv[0], PARTS);
        return -1;
    }
    each(sel, [&](int id) {
        tavsh_printf(ctx, "%s", SEPARATOR);
        tavsh_printf(ctx, "%s: \n", part_name(id));
        nftl_info_t info{};
        if (!nftl_api_is_init(id) || nftl_api_get_info(id, &info) < 0) {
            tavsh_printf(ctx, "not initialized\n");
            return 0;
        }
        if (check) {
            // Sets the vector to its full size and clears the old entries, so data() has room for
            // the HEALTH_MAX results the call is allowed to return.
            g_health.assign(HEALTH_MAX, nftl_unmarked_t{});
            const int n = nftl_api_check_unused(id, g_health.data(), HEALTH_MAX);
            if (n < 0) {
                tavsh_printf(ctx, "%s: check unused sector pattern failure\n", part_name(id));
                return 0;
            }
            g_health_count[id] = std::min(uint32_t(n), HEALTH_MAX);
            g_health_part = id;
        }
        // The store keeps the entries of the last check only.
        const uint32_t n = g_health_part == id ? g_health_count[id] : 0;
        tavsh_printf(ctx, "abnormal sectors: %d\n", int(g_health_count[id]));
        tavsh_printf(ctx, "partition offset: %d\n", int(info.start_ftl_block));
        for (uint32_t i = 0; i < n && i < g_health.size(); ++i) {
            const nftl_unmarked_t& e = g_health[i];
            // Repeats are dropped by comparing with the previous entry only, so each block's
            // entries have to be adjacent to print once. For block 5 with page 1 sectors 0 and 3,
            // then page 2 sector 0, b prints one line, bp two and bps three. A new block also
            // counts as a new page, since two blocks can share a page number.
            const bool new_block = i == 0 || g_health[i - 1].block != e.block;
            const bool new_page = new_block || g_health[i - 1].page != e.page;
            if (how == 1 && new_block)
                tavsh_printf(ctx, "block: %4d\n", e.block);
            else if (how == 2 && new_page)
                tavsh_printf(ctx, "block: %4d  page: %2d\n", e.block, e.page);
            else if (how == 3)
                tavsh_printf(ctx, "block: %4d  page: %2d  sector: %2d\n", e.block, e.page, e.sector);
        }
        return 0;
    });
    return 0;
}

// Prints four numbers to a row. The closing newline is unconditional, so an empty list gives one
// blank line, and so does the end of a full row.
void print_four(tavsh_ctx_t* ctx, const std::vector<uint32_t>& list)
{
    for (size_t i = 0; i < list.size(); ++i) {
        tavsh_printf(ctx, "\t%d", int(list[i]));
        if (i % 4 == 3)
            tavsh_printf(ctx, "\n");
    }
    tavsh_printf(ctx, "\n");
}

// Prints the error counters, then the bad blocks zone by zone with the reserve left in each, and
// last the zone with the smallest reserve.
int nftl_bbm(tavsh_ctx_t* ctx, int argc, char** argv)
{
    const int sel = argc == 2 ? part_of(argv[1], true) : -1;
    if (sel < 0)
        return usage_part_all(ctx, argv);
    each(sel, [&](int id) {
        tavsh_printf(ctx, "%s", SEPARATOR);
        tavsh_printf(ctx, "%s: \n", part_name(id));
        nftl_bb_info_t bb{};
        nftl_info_t info{};
        if (!nftl_api_is_init(id) || nftl_api_get_bb_info(id, &bb) < 0 || nftl_api_get_info(id, &info) < 0) {
            tavsh_printf(ctx, "not initialized\n");
            return 0;
        }
        tavsh_printf(ctx, "number of bad_blk_handler called: %d\n", int(bb.handler_calls));
        tavsh_printf(ctx, "number of failed write: %d\n", int(bb.failed_writes));
        tavsh_printf(ctx, "number of failed read: %d\n", int(bb.failed_reads));
        tavsh_printf(ctx, "number of failed erase: %d\n\n", int(bb.failed_erases));
        const nftl_part_t* p = nftl_part(id);
        // Sorts a copy, so the partition's own list keeps its order. The count is limited to the
        // size of the array before it is used as an end position.
        std::vector<uint32_t> list(p->bb.begin(), p->bb.begin() + std::min<size_t>(p->bb_count, p->bb.size()));
        std::sort(list.begin(), list.end());
        const uint32_t pz = info.pblks_per_zone;
        // Starts above any real reserve, so the first zone replaces it.
        int min_spare = 1 << 30, min_zone = 0;
        // A zone size of 0 skips the loop. The printed range excludes its end: with 1024 blocks
        // per zone, zone 1 reads 1024 - 2048 and holds blocks 1024 to 2047.
        for (uint32_t z = 0; z < info.total_zones && pz; ++z) {
            tavsh_printf(ctx, "zone %d: %d - %d\n", int(z), int(z * pz), int((z + 1) * pz));
            std::vector<uint32_t> in_zone;
            for (uint32_t b : list)
                if (b >= z * pz && b < (z + 1) * pz)
                    in_zone.push_back(b);
            print_four(ctx, in_zone);
            // The full list is added only when some bad blocks lie outside this zone; otherwise it
            // would repeat the row just printed.
            if (in_zone.size() != list.size()) {
                tavsh_printf(ctx, "\n\n\toriginal bb_info:\n");
                print_four(ctx, list);
            }
            // Reserve blocks minus the zone's own bad ones: 1024 physical, 1000 logical and 5 bad
            // leave 19.
            const int spare = int(pz) - int(info.lblks_per_zone) - int(in_zone.size());
            tavsh_printf(ctx, "\tbad blocks: %d\n", int(list.size()));
            tavsh_printf(ctx, "\tavaiable spare blocks: %d\n", spare);
            // The strict comparison keeps the lowest-numbered zone on a tie.
            if (spare < min_spare) {
                min_spare = spare;
                min_zone = int(z);
            }
        }
        tavsh_printf(ctx, "\nminimun spare blocks are %d in zone %d\n", min_spare, min_zone);
        return 0;
    });
    return 0;
}

// The initialised context of a partition word, or nullptr after a message.
nftl_part_t* init_part(tavsh_ctx_t* ctx, const char* word)
{
    const int id = part_of(word, false);
    if (id < 0)
        return nullptr;
    if (!nftl_api_is_init(id)) {
        tavsh_printf(ctx, "not initialized\n");
        return nullptr;
    }
    return nftl_part(id);
}

// Common body of l2p and p2l. Page and sector are optional; they don't affect the lookup and only
// add the absolute numbers to the output.
int nftl_addr(tavsh_ctx_t* ctx, int argc, char** argv, bool to_physical)
{
    uint32_t block = 0, page = 0, sector = 0;
    const bool ok = argc >= 3 && argc <= 5 && part_of(argv[1], false) >= 0 && num(argv[2], &block) &&
                    (argc < 4 || num(argv[3], &page)) && (argc < 5 || num(argv[4], &sector));
    if (!ok) {
        tavsh_printf(ctx, "Usage: %s [%s] [block] [page] [sector]\n", argv[0], PARTS);
        return -1;
    }
    nftl_part_t* p = init_part(ctx, argv[1]);
    if (!p)
        return -1;
    const uint32_t limit = to_physical ? p->zones * p->lpz : uint32_t(p->ptable.size());
    // Each direction is bounded by the table it indexes. The zero tests have to stay ahead of the
    // divisions by lpz and ppz below.
    if (block >= limit || p->lpz == 0 || p->ppz == 0) {
        tavsh_printf(ctx, "the maximun block address is %d\n", int(limit) - 1);
        return -1;
    }
    const uint16_t e = to_physical ? nftl_get_lentry(p, block) : p->ptable[block];
    // The free marker is not an address and must not enter the arithmetic below. An unmapped block
    // is a valid answer, so the result is 0.
    if (e == NFTL_FREE) {
        tavsh_printf(ctx, to_physical ? "no physical address\n" : "no logical address\n");
        return 0;
    }
    // Table entries count within a zone, and a block maps inside its own zone number. With lpz
    // 1000 and ppz 1024, logical block 2500 is in zone 2, and an entry of 37 gives 37 + 2 * 1024 =
    // 2085. Back again, 2085 / 1024 is 2, and an entry of 500 gives 500 + 2 * 1000 = 2500.
    const uint32_t other = to_physical ? e + (block / p->lpz) * p->ppz : e + (block / p->ppz) * p->lpz;
    tavsh_printf(ctx, to_physical ? "physical address for block %d:\n" : "logical address for block %d\n", int(block));
    tavsh_printf(ctx, "block: %d\n", int(other));
    if (argc >= 4) {
        // Built on the translated block, not on the one typed in. With 64 pages per block and 4
        // sectors per page, block 2085 page 3 is absolute page 133443, and its sector 1 is
        // absolute sector 533773.
        const uint32_t abs_page = page + other * p->ppb;
        tavsh_printf(ctx, "page: %d\n", int(page));
        tavsh_printf(ctx, "absolute page: %d\n", int(abs_page));
        if (argc == 5) {
            tavsh_printf(ctx, "sector: %d\n", int(sector));
            tavsh_printf(ctx, "absolute sector: %d\n", int(sector + abs_page * p->spp));
        }
    }
    return 0;
}

int nftl_l2p(tavsh_ctx_t* ctx, int argc, char** argv) { return nftl_addr(ctx, argc, argv, true); }
int nftl_p2l(tavsh_ctx_t* ctx, int argc, char** argv) { return nftl_addr(ctx, argc, argv, false); }

// Lists the logical blocks that have a physical block behind them, eight to a row. The partition
// word is checked first, so a null from init_part can only mean an uninitialised partition, which
// has already been reported and returns 0.
int nftl_ulba(tavsh_ctx_t* ctx, int argc, char** argv)
{
    if (argc != 2 || part_of(argv[1], false) < 0) {
        tavsh_printf(ctx, "Usage: %s [%s]\n", argv[0], PARTS);
        return -1;
    }
    nftl_part_t* p = init_part(ctx, argv[1]);
    if (!p)
        return 0;
    tavsh_printf(ctx, "%s", SEPARATOR);
    tavsh_printf(ctx, "%s: used logical block address:\n\n", nftl_name(p));
    const uint32_t total = p->zones * p->lpz;
    uint32_t used = 0;
    for (uint32_t b = 0; b < total; ++b)
        if (nftl_get_lentry(p, b) != NFTL_FREE) {
            tavsh_printf(ctx, "%4d", int(b));
            if (++used % 8 == 0)
                tavsh_printf(ctx, "\n");
        }
    // Ends an unfinished row before the blank line; a full row has already printed its newline.
    tavsh_printf(ctx, used % 8 ? "\n\n" : "\n");
    tavsh_printf(ctx, "number of used logical blocks: %d\n", int(used));
    tavsh_printf(ctx, "total number of logical blocks: %d\n", int(total));
    return 0;
}

// Lists the physical blocks without a logical owner. Blocks on the bad list carry a star and are
// counted too, so the total is not the number of blocks still usable.
int nftl_uupba(tavsh_ctx_t* ctx, int argc, char** argv)
{
    if (argc != 2 || part_of(argv[1], false) < 0) {
        tavsh_printf(ctx, "Usage: %s [%s]\n", argv[0], PARTS);
        return -1;
    }
    nftl_part_t* p = init_part(ctx, argv[1]);
    if (!p)
        return 0;
    tavsh_printf(ctx, "%s", SEPARATOR);
    tavsh_printf(ctx, "%s: unused physical block address:\n\n", nftl_name(p));
    const uint32_t total = uint32_t(p->ptable.size());
    uint32_t unused = 0;
    for (uint32_t b = 0; b < total; ++b)
        if (p->ptable[b] == NFTL_FREE) {
            tavsh_printf(ctx, nftl_is_listed_bad(p, b) ? "%4d*" : "%4d ", int(b));
            if (++unused % 8 == 0)
                tavsh_printf(ctx, "\n");
        }
    tavsh_printf(ctx, unused % 8 ? "\n\n" : "\n");
    tavsh_printf(ctx, "number of unused physical blocks: %d\n", int(unused));
    tavsh_printf(ctx, "total number of physical blocks: %d\n", int(total));
    return 0;
}

// Handles each block on its own: one that is out of range, already bad or fails to be marked is
// reported and skipped, and the rest still run. The result is 0 once the partition is found to be
// initialised.
int nftl_mark_bb(tavsh_ctx_t* ctx, int argc, char** argv)
{
    if (argc < 3 || part_of(argv[1], false) < 0) {
        tavsh_printf(ctx, "Usage: %s [%s] [block...]\n", argv[0], PARTS);
        return -1;
    }
    nftl_part_t* p = init_part(ctx, argv[1]);
    if (!p)
        return -1;
    const uint32_t count = uint32_t(p->ptable.size());
    // Working space for nftl_block_kind, four spare areas long, allocated once and reused for each
    // block.
    std::vector<uint8_t> spares(4u * p->spare_size);
    for (int i = 2; i < argc; ++i) {
        uint32_t b = 0;
        if (!num(argv[i], &b) || b >= count) {
            tavsh_printf(ctx, "the maximun block address is %d\n", int(count) - 1);
            continue;
        }
        if (nftl_block_kind(p, b, spares.data(), 0) != NAND_BB_GOOD) {
            tavsh_printf(ctx, "already bad block: %d\n", int(b));
            continue;
        }
        if (nftl_mark_bad(p, b) < 0) {
            tavsh_printf(ctx, "mark bad block %d failure\n", int(b));
            continue;
        }
        // Only a block that was marked successfully loses its mapping. The mapping is dropped, not
        // moved to another block, so the logical block ends up free.
        const uint16_t e = p->ptable[b];
        if (e != NFTL_FREE && p->ppz) {
            // Both tables are cleared so that they keep agreeing. The logical address is rebuilt
            // from the zone-relative entry as in nftl_addr, using e, which was read before the
            // physical entry is freed.
            nftl_set_lentry(p, e + (b / p->ppz) * p->lpz, NFTL_FREE);
            nftl_set_pentry(p, b, NFTL_FREE);
        }
        tavsh_printf(ctx, "mark bad block %d success\n", int(b));
    }
    return 0;
}

// Both loops in tavsh_cmd_nftl stop at the null name, so that entry has to stay last. The order
// here is the order of the printed list.
constexpr tavsh_subcmd_t NFTL_CMDS[] = {
    {"rs", nftl_rs}, {"ws", nftl_ws}, {"verify", nftl_verify}, {"pr", nftl_pr}, {"pw", nftl_pw},
    {"erase", nftl_erase}, {"thruput", nftl_thruput}, {"init", nftl_init_cmd}, {"deinit", nftl_deinit_cmd},
    {"status", nftl_status}, {"rclm_bb", nftl_rclm_bb}, {"health", nftl_health}, {"bbm", nftl_bbm},
    {"l2p", nftl_l2p}, {"p2l", nftl_p2l}, {"ulba", nftl_ulba}, {"uupba", nftl_uupba},
    {"mark_bb", nftl_mark_bb}, {nullptr, nullptr},
};

} // namespace

// For "nftl rs inc 0 8 prf" the handler gets 5 words starting with "rs", which is why the handlers
// count their own name in argc. Without a subcommand the list is printed and the result is -1; for
// an unknown one it is -2.
int tavsh_cmd_nftl(tavsh_ctx_t* ctx, int argc, char** argv)
{
    if (argc >= 2)
        for (const tavsh_subcmd_t* c = NFTL_CMDS; c->name; ++c)
            if (!std::strcmp(c->name, argv[1]))
                return c->handler(ctx, argc - 1, argv + 1);
    tavsh_printf(ctx, "valid test targets for flash are:\n");
    for (const tavsh_subcmd_t* c = NFTL_CMDS; c->name; ++c)
        tavsh_printf(ctx, "\t%s\n", c->name);
    return argc < 2 ? -1 : -2;
}

int tavsh_cmd_cleandir(tavsh_ctx_t* ctx, int argc, char** argv)
{
    if (argc != 3) {
        tavsh_printf(ctx, "Usage: %s [path] [pattern]\n", argv[0]);
        return -1;
    }
    uint32_t result = 0;
    // The call's own return code becomes the command's result; the value it stores in result is
    // not printed.
    return ff_cleandir(argv[1], argv[2], 0x20020, &result);
}

// Both forms read the current configuration first. set then changes one size in that copy and
// writes the whole structure back, so the other settings keep their values.
int tavsh_cmd_volcfg(tavsh_ctx_t* ctx, int argc, char** argv)
{
    const bool set = argc == 5 && !std::strcmp(argv[1], "set") &&
                     (!std::strcmp(argv[3], "-fat") || !std::strcmp(argv[3], "-data"));
    const bool get = argc == 3 && !std::strcmp(argv[1], "get");
    if (!set && !get) {
        tavsh_printf(ctx, "Usage: %s set [drive] -fat value \n                      -data value \n\t\t get [drive]\n",
                     argv[0]);
        return -1;
    }
    // Only the first character of the drive word is used, so "d" and "d:" mean the same.
    const char drive = argv[2][0];
    PF_VOL_CFG cfg{};
    int r = fsrpc_get_volcfg(drive, &cfg);
    if (r != 0) {
        tavsh_printf(ctx, "get volume configuration failed!\n");
        return r;
    }
    if (set) {
        // The file system applies both sizes under its one cache bit.
        const int v = std::atoi(argv[4]);
        cfg.volume_config |= PF_VOLCFG_CACHE;
        if (!std::strcmp(argv[3], "-fat"))
            cfg.fat_buff_size = uint32_t(v);
        else
            cfg.data_buff_size = uint32_t(v);
        r = fsrpc_set_volcfg(drive, &cfg);
        if (r != 0)
            tavsh_printf(ctx, "set volume configuration failed!\n");
        return r;
    }
    // From here on only get is left. The first line depends on the cache bit, but both sizes are
    // printed whether or not it is set.
    const uint32_t f = cfg.volume_config;
    if (f & PF_VOLCFG_CACHE)
        tavsh_printf(ctx, "set FAT cache size\n");
    // This bit is inverted: when set it turns the character check off, while the access date bit
    // below turns its feature on.
    tavsh_printf(ctx, f & PF_VOLCFG_NO_CHKCHAR ? "disables illegal character checking\n"
                                                : "enables illegal character checking\n");
    tavsh_printf(ctx, f & PF_VOLCFG_ACCDATE ? "permits access date update\n" : "prohibits access date update\n");
    tavsh_printf(ctx, "FAT cache size : %d\n", int(cfg.fat_buff_size));
    tavsh_printf(ctx, "data cache size : %d\n", int(cfg.data_buff_size));
    return 0;
}
