// "t flash": eleven destructive tests of the NAND controller operations on blocks 1022 and 1023
// (and block 1022 of every further bank): main and spare areas with and without the controller's
// ECC, the check bytes the controller stores, partial and out-of-order page programs, copy-back,
// banks, the auto status register and failing erases. Everything is logged; the shell only sees
// the usage and refusal texts. The operations are called directly, without the NAND driver's
// lock: the suite is for a quiet system.
#include "src/comsvc/shell/tavsh_test_nand.h"

#include <cstdlib>
#include <iterator>
#include <cstring>

#include "sim/kernel/itron.h"
#include "src/comsvc/mempool.h"
#include "src/comsvc/printk.h"
#include "src/comsvc/shell/tavsh_util.h"
#include "src/fio/nand/ecc_hamming.h"
#include "src/fio/nand/nand_dev.h"

namespace {

constexpr uint32_t BLK_A = 1022, BLK_B = 1023;
// Each 512-byte sector owns 16 spare bytes, so a 2048-byte page has four sectors and four groups
// in its 64 spare bytes.
constexpr uint32_t SECTOR = 512, GROUP = 16;
// Selectors of a transfer: (area, ecc) as the device operations take them.
struct sel_t {
    uint32_t area, ecc;
};
constexpr sel_t MAIN_RAW{0, 0}, MAIN_ECC{2, 2}, SPARE_RAW{1, 0}, SPARE_ECC{3, 1};

struct nand_test_ctx_t {
    nand_host_t* host = nullptr;
    nand_dev_t* device = nullptr;
    // The page sizes cover the banks together. For one bank of 2048-byte pages, 64 to a block,
    // block_bytes is 64 x 2048 = 131072 and block_spare is 64 x 64 = 4096.
    uint32_t page_size = 0, spare_size = 0, blocks = 0, pages = 0, block_bytes = 0, block_spare = 0;
    // wbuf holds the random main-area data and sbuf the spare pattern, one block's worth each.
    // rbuf is scratch of block_bytes: it takes read-backs and sometimes also the data to program,
    // so its contents do not survive the next helper call.
    uint8_t *wbuf = nullptr, *rbuf = nullptr, *sbuf = nullptr;
    int large = 0;
    uint32_t banks = 0, interleave = 0;
};
// The state shared by the helpers and tests below. nand_lowlevel_test fills it before the first
// test runs, so none of them may be called outside it, and two runs must not overlap.
nand_test_ctx_t g_t;

// Byte offsets inside a sector's 16-byte spare group.
uint32_t free_off() { return g_t.large ? 2 : 0; }
// Five check bytes start here: three for the sector, then two for the three free bytes. On a large
// page the free bytes are 2 to 4 and the check bytes 8 to 12; on a small page they are 0 to 2 and
// 6 to 10.
uint32_t ecc_off() { return g_t.large ? 8 : 6; }
uint32_t sectors_per_page() { return g_t.page_size / SECTOR; }

// The block number is widened before the multiplication, so the byte address does not wrap at 4 GB
// on further banks. Block 1022, page 3 with 64 pages of 2048 bytes gives (65408 + 3) x 2048 =
// 133961728.
uint64_t addr(uint32_t block, uint32_t page) { return (uint64_t(block) * g_t.pages + page) * g_t.page_size; }
uint32_t hi(uint64_t a) { return uint32_t(a >> 32); }
uint32_t lo(uint64_t a) { return uint32_t(a); }

int op_erase(uint64_t a) { return g_t.device->ops.erase(g_t.host, g_t.device, hi(a), lo(a), 1); }
// The status word is zeroed first, so a caller never sees a stale value when the operation returns
// without filling it.
int op_status(uint64_t a, uint32_t* st)
{
    *st = 0;
    return g_t.device->ops.read_status(g_t.host, g_t.device, hi(a), lo(a), st);
}
// Unlike op_status this takes no address: it fetches the status the controller collected by
// itself, so it belongs directly after the operation in question.
int op_auto_status(uint32_t* st)
{
    *st = 0;
    return g_t.device->ops.get_status(g_t.host, g_t.device, st);
}
int op_prog(uint64_t a, const uint8_t* buf, uint32_t len, sel_t s)
{
    return g_t.device->ops.program(g_t.host, g_t.device, hi(a), lo(a), buf, len, s.area, s.ecc, 1);
}
int op_read(uint64_t a, uint8_t* buf, uint32_t len, sel_t s)
{
    return g_t.device->ops.read(g_t.host, g_t.device, hi(a), lo(a), buf, len, s.area, s.ecc, 1);
}
int op_copyback(uint64_t src, uint64_t dst)
{
    // Only the source's upper address word is passed, so source and destination must lie in the
    // same 4 GB range.
    return g_t.device->ops.copy_back(g_t.host, g_t.device, hi(src), lo(src), lo(dst), 1);
}

bool status_failed(uint64_t a)
{
    uint32_t st = 0;
    // A status that cannot be read counts as a failure, just like the FAIL bit.
    return op_status(a, &st) < 0 || (st & NAND_STATUS_FAIL);
}

// Erase and check: false, after "bad block", when the erase did not take.
bool erase_check(uint32_t block)
{
    const uint64_t a = addr(block, 0);
    // The status is asked for only when the erase call itself succeeded, and before any other
    // operation, because it describes the chip's latest one.
    if (op_erase(a) < 0 || status_failed(a)) {
        printk("bad block %d", int(block));
        return false;
    }
    return true;
}

// Program and check, likewise.
bool prog_check(uint32_t block, uint32_t page, const uint8_t* buf, uint32_t len, sel_t s)
{
    const uint64_t a = addr(block, page);
    // len may span many pages, up to a whole block in one call; the status is then read once, at
    // the first page's address.
    if (op_prog(a, buf, len, s) < 0 || status_failed(a)) {
        printk("bad block %d", int(block));
        return false;
    }
    return true;
}

// Clears len bytes of rbuf, reads them and compares them with want.
bool read_same(uint32_t block, uint32_t page, const uint8_t* want, uint32_t len, sel_t s)
{
    // Clearing first keeps data left by an earlier read from passing as a match. Any non-zero
    // return counts as a mismatch, and len must not exceed block_bytes, the size of rbuf.
    std::memset(g_t.rbuf, 0, len);
    return op_read(addr(block, page), g_t.rbuf, len, s) == 0 && std::memcmp(g_t.rbuf, want, len) == 0;
}

// The three check bytes stored for a sector: the complement of its Hamming code.
bool sector_ecc_matches(const uint8_t* stored, const uint8_t* sector)
{
    uint8_t code[3];
    ecc_hamming_512(sector, code);
    // The cast matters: ~ works on an int, so without it a code byte of 0x0f would become -16 and
    // never equal the stored 0xf0.
    for (int i = 0; i < 3; ++i)
        if (stored[i] != uint8_t(~code[i]))
            return false;
    return true;
}

// The unit test compares these log lines whole, so a change of wording here or in a caller has to
// be made there too.
int result(bool failed, const char* ok_line, const char* fail_line)
{
    printk("%s", failed ? fail_line : ok_line);
    return failed ? -1 : 0;
}

// Programs each test block in one raw transfer and compares it raw. No ECC takes part, so a single
// flipped bit is enough to fail it.
int main_only_test()
{
    printk("nand_main_only_test");
    bool failed = false;
    for (uint32_t b : {BLK_A, BLK_B}) {
        // A block that cannot be erased or programmed is skipped after its "bad block" line and
        // does not fail the test; only wrong data does. With block 1023 worn out, this test still
        // reports success.
        if (!erase_check(b) || !prog_check(b, 0, g_t.wbuf, g_t.block_bytes, MAIN_RAW))
            continue;
        if (!read_same(b, 0, g_t.wbuf, g_t.block_bytes, MAIN_RAW))
            failed = true;
    }
    return result(failed, "nand_main_only_test successful", "nand_main_only_test fail");
}

// Writes and verifies one page at a time in ascending order, so every page is a transfer of its
// own. The ECC corrects one flipped bit in a sector, which this test therefore tolerates; two in
// the same sector fail it.
int main_ecc_page_test()
{
    printk("nand_main_ecc_test1 with access page by page");
    uint32_t bad_pages = 0;
    for (uint32_t b : {BLK_A, BLK_B}) {
        if (!erase_check(b))
            continue;
        for (uint32_t pg = 0; pg < g_t.pages; ++pg) {
            const uint8_t* src = g_t.wbuf + pg * g_t.page_size;
            // A failed program gives up the rest of this block without counting a bad page; the
            // next block is still tried.
            if (!prog_check(b, pg, src, g_t.page_size, MAIN_ECC))
                break;
            if (!read_same(b, pg, src, g_t.page_size, MAIN_ECC))
                ++bad_pages;
        }
    }
    return result(bad_pages != 0, "nand_main_ecc_test1 page by page access successful",
                  "nand_main_ecc_test1 page by page access fail");
}

// The same data and selectors as the page test, but the whole block goes through one program and
// one read, so the device operations must step from page to page themselves.
int main_ecc_block_test()
{
    printk("nand_main_ecc_test2 with continuous access");
    bool failed = false;
    for (uint32_t b : {BLK_A, BLK_B}) {
        if (!erase_check(b) || !prog_check(b, 0, g_t.wbuf, g_t.block_bytes, MAIN_ECC))
            continue;
        if (!read_same(b, 0, g_t.wbuf, g_t.block_bytes, MAIN_ECC))
            failed = true;
    }
    return result(failed, "nand_main_ecc_test2 continuous access successful",
                  "nand_main_ecc_test2 continuous access fail");
}

// A clock failure is only logged. It can spoil the printed time and rate but not the verdict of
// the test being timed.
SYSTIM now_or_log()
{
    SYSTIM t{};
    const ER er = get_tim(&t);
    if (er != E_OK)
        printk("get_tim failed (%d)", int(er));
    return t;
}

// Fills block 1022 through the ECC, then rewrites each page's spare with the pattern from sbuf
// while keeping the controller's check bytes, and finally recomputes the codes from wbuf in
// software to compare them.
int spare_page_test()
{
    printk("nand_spare_test page by page");
    // Here a bad block fails the test, since the spares below are only meaningful over main data
    // written with ECC.
    bool failed = !erase_check(BLK_A) || !prog_check(BLK_A, 0, g_t.wbuf, g_t.block_bytes, MAIN_ECC);
    if (failed)
        return result(true, "nand_spare_test successful", "nand_spare_test fail");
    const SYSTIM t0 = now_or_log();
    const uint32_t spp = sectors_per_page();
    for (uint32_t pg = 0; pg < g_t.pages; ++pg) {
        // sp points into sbuf itself, so the check bytes merged in below stay there and become
        // part of the pattern for the later spare tests.
        uint8_t* sp = g_t.sbuf + pg * g_t.spare_size;
        std::memset(g_t.rbuf, 0, g_t.spare_size);
        // The check bytes have to be fetched before the spare is programmed: NAND programming can
        // only turn ones into zeros, so writing the plain pattern over them would destroy the
        // codes.
        if (op_read(addr(BLK_A, pg), g_t.rbuf, g_t.spare_size, SPARE_RAW) < 0) {
            failed = true;
            continue;
        }
        // Keep the check bytes the controller wrote; the rest of the spare is the pattern.
        for (uint32_t g = 0; g < spp; ++g)
            std::memcpy(sp + g * GROUP + ecc_off(), g_t.rbuf + g * GROUP + ecc_off(), 5);
        if (!prog_check(BLK_A, pg, sp, g_t.spare_size, SPARE_RAW)) {
            failed = true;
            continue;
        }
        if (!read_same(BLK_A, pg, sp, g_t.spare_size, SPARE_RAW))
            failed = true;
        // rbuf still holds this page's spare from read_same. For page 3, sector 2 of a large page
        // the code at spare offset 2 x 16 + 8 = 40 is checked against wbuf from 3 x 2048 + 2 x 512
        // = 7168.
        for (uint32_t s = 0; s < spp; ++s)
            if (!sector_ecc_matches(g_t.rbuf + s * GROUP + ecc_off(), g_t.wbuf + pg * g_t.page_size + s * SECTOR))
                failed = true;
    }
    const SYSTIM t1 = now_or_log();
    // The interval spans the whole loop, reads and comparisons included.
    const UD ms = systim_to_ms(t1) - systim_to_ms(t0);
    printk("spare buffer write time : %d msec", int(ms));
    // A run faster than the clock's tick still reports a finite rate.
    const double secs = double(ms ? ms : 1) / 1000.0;
    // With 64 pages of 64 spare bytes, 4 KB are written: 8 ms gives 500 KB/sec, and 0 ms, counted
    // as 1, gives 4000.
    printk("write throughput : %f KB/sec", (double(g_t.pages) * g_t.spare_size / 1024.0) / secs);
    return result(failed, "nand_spare_test successful", "nand_spare_test fail");
}

// Programs the spares of a whole block in one raw transfer while the main area stays erased. The
// check bytes merged into sbuf earlier are plain data here.
int continuous_spare_test()
{
    printk("nand_continuous_spare_test");
    bool failed = false;
    for (uint32_t b : {BLK_A, BLK_B}) {
        if (!erase_check(b) || !prog_check(b, 0, g_t.sbuf, g_t.block_spare, SPARE_RAW))
            continue;
        if (!read_same(b, 0, g_t.sbuf, g_t.block_spare, SPARE_RAW))
            failed = true;
    }
    return result(failed, "nand_continuous_spare_test successful", "nand_continuous_spare_test fail");
}

// Works in three steps on block 1022: main data with ECC, then numbered free bytes in the spares
// with their own ECC, then zeros over the main area to provoke a read error. Each step relies on
// what the one before left in the block, so their order is fixed.
int ecc_test()
{
    printk("nand_ecc_test");
    if (!erase_check(BLK_A) || !prog_check(BLK_A, 0, g_t.wbuf, g_t.block_bytes, MAIN_ECC))
        return result(true, "nand_ecc_test successful", "nand_ecc_test fail");
    bool failed = false;
    const uint32_t spp = sectors_per_page();
    // Numbers the sectors through the block, low byte first, so a misplaced group shows up. Page
    // 10, sector 3 with four sectors per page is 43, stored as 43, 0, 0.
    auto free_bytes = [&](uint32_t pg, uint32_t s, uint8_t* out) {
        const uint32_t n = pg * spp + s;
        out[0] = uint8_t(n);
        out[1] = uint8_t(n >> 8);
        out[2] = uint8_t(n >> 16);
    };
    // Bytes of 0xff leave the cells as they are, so the sector codes stored by the main-area
    // program survive this second program of the spare.
    std::memset(g_t.rbuf, 0xff, g_t.block_spare);
    for (uint32_t pg = 0; pg < g_t.pages; ++pg)
        for (uint32_t s = 0; s < spp; ++s)
            free_bytes(pg, s, g_t.rbuf + pg * g_t.spare_size + s * GROUP + free_off());
    if (!prog_check(BLK_A, 0, g_t.rbuf, g_t.block_spare, SPARE_ECC)) {
        failed = true;
    } else {
        std::memset(g_t.rbuf, 0, g_t.block_spare);
        if (op_read(addr(BLK_A, 0), g_t.rbuf, g_t.block_spare, SPARE_ECC) < 0)
            failed = true;
        // The first page with a mismatch ends the comparison, after its remaining sectors.
        for (uint32_t pg = 0; pg < g_t.pages && !failed; ++pg) {
            for (uint32_t s = 0; s < spp; ++s) {
                const uint8_t* grp = g_t.rbuf + pg * g_t.spare_size + s * GROUP;
                uint8_t want_free[3], code[2];
                free_bytes(pg, s, want_free);
                ecc_hamming_3(want_free, code);
                // The sector code is stored complemented, but the two-byte code of the free bytes
                // is compared as it is.
                if (!sector_ecc_matches(grp + ecc_off(), g_t.wbuf + pg * g_t.page_size + s * SECTOR) ||
                    std::memcmp(grp + free_off(), want_free, 3) != 0 || grp[ecc_off() + 3] != code[0] ||
                    grp[ecc_off() + 4] != code[1])
                    failed = true;
            }
        }
    }
    // Zeros over the main area no longer match the stored codes: the read must say so.
    std::memset(g_t.rbuf, 0, g_t.block_bytes);
    // No erase is needed, because programming zeros only clears bits. The raw selector leaves the
    // stored codes untouched, which creates the mismatch.
    if (!prog_check(BLK_A, 0, g_t.rbuf, g_t.block_bytes, MAIN_RAW)) {
        failed = true;
    } else {
        std::memset(g_t.rbuf, 0x5a, g_t.block_bytes);
        // Only this exact return value passes: a successful read or a different error fails the
        // test. The buffer is not compared.
        if (op_read(addr(BLK_A, 0), g_t.rbuf, g_t.block_bytes, MAIN_ECC) != NAND_OP_ERASE_ER)
            failed = true;
    }
    return result(failed, "nand_ecc_test successful", "nand_ecc_test fail");
}

// Programs the spares of count pages from first, one page at a time, and reads them back.
bool spare_pages(uint32_t first, uint32_t count)
{
    const uint8_t* src = g_t.sbuf + first * g_t.spare_size;
    // src moves on only past a page that was programmed, so after a failure the later pages
    // receive bytes shifted by one page.
    for (uint32_t i = 0; i < count; ++i)
        if (prog_check(BLK_A, first + i, src, g_t.spare_size, SPARE_RAW))
            src += g_t.spare_size;
    std::memset(g_t.rbuf, 0, count * g_t.spare_size);
    bool ok = true;
    // The read stands before "&& ok" so that every page is read even after an earlier one failed.
    for (uint32_t i = 0; i < count; ++i)
        ok = op_read(addr(BLK_A, first + i), g_t.rbuf + i * g_t.spare_size, g_t.spare_size, SPARE_RAW) == 0 && ok;
    return ok && std::memcmp(g_t.rbuf, g_t.sbuf + first * g_t.spare_size, count * g_t.spare_size) == 0;
}

// The pages go out in one transfer, unlike in spare_pages. A failed program returns false without
// reading.
bool main_pages(uint32_t first, uint32_t count)
{
    const uint8_t* src = g_t.wbuf + first * g_t.page_size;
    return prog_check(BLK_A, first, src, count * g_t.page_size, MAIN_ECC) &&
           read_same(BLK_A, first, src, count * g_t.page_size, MAIN_ECC);
}

int pages_in_block_test()
{
    printk("nand_write_pages_in_block_test");
    bool failed = !erase_check(BLK_A);
    // Pages 17 to 21, then 3 to 9; both ranges fit the 32 pages of a small block.
    if (!failed) {
        // The later pages first: programs out of page order within one block.
        failed = !main_pages(17, 5);
        // The call stands before "|| failed" so that the second range runs even when the first
        // failed.
        failed = !main_pages(3, 7) || failed;
        // The main-area programs left check bytes in the spares, and raw patterns cannot be laid
        // over them, so the block is erased again.
        if (!erase_check(BLK_A)) {
            failed = true;
        } else {
            failed = !spare_pages(17, 5) || failed;
            failed = !spare_pages(3, 7) || failed;
        }
    }
    return result(failed, "nand_write_pages_in_block_test successful", "nand_write_pages_in_block_test fail");
}

// A mask of 0 means the planes are not told apart. With a mask of 1, blocks 1022 and 1023 give 0
// and 1 and so lie in different planes.
bool same_plane(uint32_t a, uint32_t b)
{
    const nand_dev_t* d = g_t.device;
    return !d->plane_mask || (a & d->plane_mask) == (b & d->plane_mask);
}

// Writes one page with ECC, proves that it reads back, lets the chip copy it, and reads the copy
// with ECC. The check bytes travel with the page, so the ECC read holds at the destination too.
int copyback_test()
{
    printk("nand_copyback_test");
    bool failed = false;
    for (uint32_t b : {BLK_A, BLK_B})
        failed = !erase_check(b) || failed;
    if (!failed) {
        if (!prog_check(BLK_A, 0, g_t.wbuf, g_t.page_size, MAIN_ECC)) {
            failed = true;
        } else {
            failed = !read_same(BLK_A, 0, g_t.wbuf, g_t.page_size, MAIN_ECC);
            // Copy-back never leaves its plane; on a chip whose planes split the two test
            // blocks the copy goes to the next page of the same block.
            const bool across = !same_plane(BLK_A, BLK_B);
            // Both blocks were just erased and only page 0 of block 1022 is written, so either
            // destination is blank.
            const uint32_t dst_block = across ? BLK_A : BLK_B, dst_page = across ? 1 : 0;
            uint32_t st = 0;
            if (op_copyback(addr(BLK_A, 0), addr(dst_block, dst_page)) < 0)
                failed = true;
            op_status(addr(BLK_A, 0), &st);
            failed = !read_same(dst_block, dst_page, g_t.wbuf, g_t.page_size, MAIN_ECC) || failed;
        }
    }
    return result(failed, "nand_copyback_test successful", "nand_copyback_test fail");
}

// The banks' blocks are numbered one after another: with 1024 blocks per chip, bank 2 uses block
// 1022 + 2 x 1024 = 3070.
int bank_test()
{
    printk("nand_4bank_test");
    bool failed = false;
    for (uint32_t b = 0; b < g_t.banks; ++b) {
        const uint32_t blk = BLK_A + b * g_t.blocks;
        if (!erase_check(blk) || !prog_check(blk, 0, g_t.wbuf, g_t.page_size, MAIN_ECC))
            continue;
        std::memset(g_t.rbuf, 0, 4);
        if (op_read(addr(blk, 0), g_t.rbuf, g_t.page_size, MAIN_ECC) != 0 ||
            std::memcmp(g_t.rbuf, g_t.wbuf, g_t.page_size) != 0) {
            printk("access fail at (bank %d block %d page %d)", int(b), int(BLK_A), 0);
            failed = true;
        }
    }
    return result(failed, "nand_4bank_test successful", "nand_4bank_test fail");
}

// The controller's status register after a program: one error per fault found.
uint32_t auto_status_errors()
{
    // A failed call counts as one error and logs a status of 0; otherwise a set FAIL bit and a
    // missing READY bit count separately, so the result is 0 to 2.
    uint32_t st = 0, errors = 0;
    if (op_auto_status(&st) < 0) {
        printk("read_auto_status failed!");
        ++errors;
    } else {
        if (st & NAND_STATUS_FAIL) {
            printk("ERROR: NAND_OP_PROG_ER");
            ++errors;
        }
        if (!(st & NAND_STATUS_READY)) {
            printk("ERROR: NAND_OP_NOT_READY_ER");
            ++errors;
        }
    }
    printk("auto status: %x", st);
    return errors;
}

// One program of len bytes from page 7 of block 1022 into block 1023, its status and the
// read-back compared per page of unit bytes.
uint32_t across_blocks(const uint8_t* src, uint32_t len, uint32_t unit, sel_t s)
{
    uint32_t errors = 0;
    for (uint32_t b : {BLK_A, BLK_B})
        errors += op_erase(addr(b, 0)) < 0;
    // A block's worth of data from page 7 fills pages 7 to 63 of block 1022 and pages 0 to 6 of
    // block 1023 when a block has 64 pages. The comparisons add 1 for each call that failed.
    errors += op_prog(addr(BLK_A, 7), src, len, s) < 0;
    errors += auto_status_errors();
    std::memset(g_t.rbuf, 0, len);
    // Without data there is nothing to compare, so a failed read counts once and ends the run.
    if (op_read(addr(BLK_A, 7), g_t.rbuf, len, s) < 0)
        return errors + 1;
    for (uint32_t at = 0; at < len; at += unit)
        errors += std::memcmp(g_t.rbuf + at, src + at, unit) != 0;
    return errors;
}

// across_blocks erases both blocks at its start, so the spare run does not meet the check bytes of
// the main run.
int auto_status_test()
{
    printk("nand_auto_read_status_test with continuous access");
    uint32_t errors = across_blocks(g_t.wbuf, g_t.block_bytes, g_t.page_size, MAIN_ECC);
    errors += across_blocks(g_t.sbuf, g_t.block_spare, g_t.spare_size, SPARE_RAW);
    return result(errors != 0, "nand_auto_read_status_test successful", "nand_auto_read_status_test fail");
}

int erase_test()
{
    printk("nand_erase_test_blocks");
    bool failed = false;
    // The zeros come from the second spare-sized piece of rbuf; the first takes the read-backs.
    uint8_t* zeros = g_t.rbuf + g_t.spare_size;
    std::memset(zeros, 0, g_t.spare_size);
    for (uint32_t b : {BLK_A, BLK_B}) {
        const uint64_t a = addr(b, 0);
        uint32_t st = 0;
        op_erase(a);
        op_status(a, &st);
        // A good block is finished here and stays erased. Only a failed erase goes on to program
        // zeros into every page's spare and read them back; those results cannot change the
        // verdict.
        if (!(st & NAND_STATUS_FAIL))
            continue;
        printk("block %d erase fail", int(b));
        failed = true;
        for (uint32_t pg = 0; pg < g_t.pages; ++pg) {
            if (!prog_check(b, pg, zeros, g_t.spare_size, SPARE_RAW))
                continue;
            std::memset(g_t.rbuf, 0xff, g_t.spare_size);
            op_read(addr(b, pg), g_t.rbuf, g_t.spare_size, SPARE_RAW);
        }
    }
    return result(failed, "nand_erase_test_blocks successful", "nand_erase_test_blocks fail");
}

using test_fn = int (*)();
// Each test erases the blocks it uses, but spare_page_test changes sbuf for those after it, and
// nand_lowlevel_test returns the result of whichever entry stands last.
constexpr test_fn TESTS[] = {
    main_only_test, main_ecc_page_test, main_ecc_block_test, spare_page_test, continuous_spare_test, ecc_test,
    pages_in_block_test, copyback_test, bank_test, auto_status_test, erase_test,
};

struct buf_slot_t {
    // Points at the pointer inside g_t, so one loop can store each block and another give it back.
    uint8_t** p;
    uint32_t size;
    const char* get_msg;
    const char* rel_msg;
};

} // namespace

int nand_lowlevel_test(uint32_t interleave)
{
    printk("nand_lowlevel_test start");
    nand_dev_t* d = nand_get_dev();
    if (!d || !d->present) {
        printk("nand device is not present, no test");
        return -1;
    }
    // The bank count is the low byte; 0 is refused because it divides the page size next.
    const uint32_t banks = d->banks & 0xff;
    if (!banks)
        return -1;
    const uint32_t per_bank = d->page_size / banks;
    // Two geometries pass: 2048-byte pages with 64 to a block, and 512-byte pages with 32. Two
    // banks of the large kind show a page_size of 4096.
    const bool large = per_bank == 2048 && d->pages_per_block == 64;
    const bool small = per_bank == 512 && d->pages_per_block == 32;
    // The spare groups must be where the offsets above look for them.
    if ((!large && !small) || d->spare_size * 32 != d->page_size)
        return -1;
    // The fixed test blocks must exist on the device.
    if (d->blocks_per_chip <= BLK_B) {
        printk("nand device too small for the test blocks");
        return -1;
    }
    // Drops the sizes and pointers of an earlier run before the new ones are set.
    g_t = {};
    g_t.host = d->host;
    g_t.device = d;
    g_t.page_size = d->page_size;
    g_t.spare_size = d->spare_size;
    g_t.blocks = d->blocks_per_chip;
    g_t.pages = d->pages_per_block;
    g_t.block_bytes = g_t.pages * g_t.page_size;
    g_t.block_spare = g_t.pages * g_t.spare_size;
    g_t.large = large ? 1 : 0;
    g_t.banks = banks;
    g_t.interleave = interleave;

    // The sizes are read here, so this table has to come after block_bytes and block_spare are
    // computed.
    const buf_slot_t slots[] = {
        {&g_t.wbuf, g_t.block_bytes, "get_mpl() failed for nand test wbuf", "rel_mpl() failed for wbuf"},
        {&g_t.rbuf, g_t.block_bytes, "get_mpl() failed for nand test rbuf", "rel_mpl() failed for rbuf"},
        {&g_t.sbuf, g_t.block_spare, "get_mpl() failed for nand test sbuf", "rel_mpl() failed for sbuf"},
    };
    for (size_t i = 0; i < std::size(slots); ++i) {
        VP blk = nullptr;
        const ER er = get_mpl(MPL_CACHED, slots[i].size, &blk);
        if (er != E_OK) {
            printk("%s", slots[i].get_msg);
            // Gives back only the blocks taken before the one that failed.
            for (size_t j = 0; j < i; ++j)
                rel_mpl(MPL_CACHED, *slots[j].p);
            return er;
        }
        *slots[i].p = static_cast<uint8_t*>(blk);
    }
    for (uint32_t i = 0; i < g_t.block_bytes; ++i)
        g_t.wbuf[i] = uint8_t(std::rand() % 256);
    // A counting pattern: byte 0 is 48, and byte 208 wraps to 0.
    for (uint32_t i = 0; i < g_t.block_spare; ++i)
        g_t.sbuf[i] = uint8_t((i + 48) % 256);

    int rc = 0;
    // Every test runs whatever the earlier ones returned; rc keeps the last result.
    for (test_fn t : TESTS)
        rc = t();

    // All three blocks are given back even when one release fails. The first release error takes
    // precedence over the tests' result.
    ER first_err = E_OK;
    for (const buf_slot_t& s : slots) {
        const ER er = rel_mpl(MPL_CACHED, *s.p);
        if (er != E_OK) {
            printk("%s", s.rel_msg);
            if (first_err == E_OK)
                first_err = er;
        }
        *s.p = nullptr;
    }
    return first_err != E_OK ? first_err : rc;
}

int test_flash(tavsh_ctx_t* ctx, int argc, char** argv)
{
    uint32_t intlve = 0;
    if (argc != 2 || tavsh_parse_u32(argv[1], &intlve) != 0) {
        tavsh_printf(ctx, "Usage: %s [intlve]\n\twhere intlve is number of banks to interleave\n", argv[0]);
        return -1;
    }
    // 0 and 1 are accepted.
    if (intlve > 1) {
        tavsh_printf(ctx, "Unsupported\n");
        return -1;
    }
    // The suite's result is not passed on, so the command returns 0 even when the device was
    // refused; the log tells the outcome.
    nand_lowlevel_test(intlve);
    return 0;
}
