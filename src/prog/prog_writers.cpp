// NAND and sector-media image writers with read-back verification and bad-block handling.
#include "src/prog/prog_writers.h"

#include <cstring>

#include "src/prog/prog_mem.h"
#include "src/prog/prog_nand.h"
#include "src/prog/prog_plat.h"
#include "src/prog/prog_sd.h"

namespace {

// Writes an image to NAND blocks or to a sector medium and checks each piece by reading it back.
// The two public NAND writers differ only in the bst flag they hand to nand_write, which walks the
// blocks in order, skips or marks bad ones and gives write_page one page at a time. Read-back data
// and spare areas all pass through the one buffer returned here, so its contents do not outlive
// the next check, mark or page write. Padded pages and sector chunks are staged 0x20000 bytes
// further on.
uint8_t* page_buf() { return prog_dram(PROG_PAGE_BUF); }

// Offset of the marker byte of page i in a buffer of consecutive spare areas.
uint32_t marker_at(uint32_t i)
{
    // The marker is byte 5 of the spare area on 512-byte pages and byte 0 otherwise. With 512-byte
    // pages and a spare_size of 16, page 2 gives 2 * 16 + 5 = 37.
    const nand_param_t& p = nand_param_prog();
    return i * p.spare_size + (p.page_size == 512 ? 5 : 0);
}

void block_line(const char* what, uint32_t block)
{
    uart_puts_prog(what);
    uart_put_dec_prog(block);
    uart_puts_prog(">\r\n");
}

void page_line(const char* what, uint32_t block, uint32_t page)
{
    uart_puts_prog(what);
    uart_put_dec_prog(block);
    uart_puts_prog(", page ");
    uart_put_dec_prog(page);
    uart_puts_prog(">\r\n");
}

void progress_at(prog_progress_fn progress, uint64_t pos, uint32_t len)
{
    // The position can pass the length because the last page counts whole, hence the cap at 100;
    // the same test keeps a zero length away from the division.
    if (progress)
        progress(pos >= len ? 100 : int(pos * 100 / len), 0);
}

// One page from data at pos (the last page padded with 0xff): program, read back, compare.
// 0, or 1 program failed, 2 read failed, 3 mismatch.
int write_page(const uint8_t* data, uint32_t len, uint64_t pos, uint32_t block, uint32_t page)
{
    const uint32_t ps = nand_param_prog().page_size;
    const uint8_t* src = data + pos;
    uint8_t* staging = prog_dram(PROG_PAGE_BUF + 0x20000);
    // With 2048-byte pages and 5000 bytes of data the third page starts at 4096: 904 bytes are
    // copied and 1144 stay 0xff. The comparison below includes the padding.
    if (pos + ps > len) {
        std::memset(staging, 0xff, ps);
        std::memcpy(staging, data + pos, size_t(len - pos));
        src = staging;
    }
    if (nand_prog_pages_prog(block, page, 1, src) < 0)
        return 1;
    if (nand_read_pages_prog(block, page, 1, page_buf()) < 0)
        return 2;
    return std::memcmp(page_buf(), src, ps) ? 3 : 0;
}

// Indexed by the result of write_page, so the order must follow its codes 1 to 3.
const char* const page_fail_text[] = {"", "program failed. <block ", "read failed. <block ", "check failed. <block "};

// The shared loop of the two NAND writers.
int nand_write(const uint8_t* data, uint32_t len, uint32_t first, uint32_t count, prog_progress_fn progress,
               bool bst)
{
    if (count == 0)
        return -6;
    const nand_param_t& p = nand_param_prog();
    uint64_t pos = 0;
    int last = 0;
    bool done = false;
    for (uint32_t block = first; block < first + count && !done; ++block) {
        const int kind = nand_check_bad_block_prog(block);
        // Only kind 1 is passed over, for the bootstrap as well. A block with a late marker, kind
        // 2, is erased and tried again.
        if (kind == 1) {
            nand_report_bad_block_prog(block, 1);
            last = kind;
            continue;
        }
        if (nand_erase_block_prog(block) < 0) {
            if (bst) {
                block_line("erase failed. <block ", block);
                uart_puts_prog("Try to program...\r\n");
            } else {
                block_line("erase failed. <block ", block);
                uart_puts_prog("Try next block...\r\n");
                if (nand_mark_bad_block_prog(block) != 0)
                    return -6;
                continue;
            }
        }
        // Remembers where this block's data begins. If page 3 fails, pos goes back three pages and
        // the next usable block takes the same data from its page 0.
        const uint64_t start = pos;
        bool moved = false;
        for (uint32_t page = 0; page < p.pages_per_block && !done; ++page) {
            const int rc = write_page(data, len, pos, block, page);
            if (rc) {
                page_line(page_fail_text[rc], block, page);
                if (bst)
                    return -6;
                if (nand_mark_bad_block_prog(block) != 0)
                    return -6;
                pos = start;
                moved = true;
                break;
            }
            pos += p.page_size;
            if (pos >= len)
                done = true;
        }
        last = 0;
        if (!moved)
            progress_at(progress, pos, len);
    }
    return done && last >= 0 ? 0 : -6;
}

} // namespace

int nand_check_bad_block_prog(uint32_t block)
{
    uint8_t* buf = page_buf();
    // Markers in pages 0 and 1 mean factory-bad, those in pages 2 and 3 late, and the first one
    // found decides. A failed read counts as factory-bad, so nand_write leaves such a block alone.
    if (nand_read_spare_prog(block, 0, 4, buf) < 0) {
        uart_puts_prog("check bad block failed >> read spare data error.\r\n");
        return 1;
    }
    for (uint32_t i = 0; i < 4; ++i)
        if (buf[marker_at(i)] != 0xff)
            return i < 2 ? 1 : 2;
    return 0;
}

int nand_mark_bad_block_prog(uint32_t block)
{
    const nand_param_t& p = nand_param_prog();
    uint8_t* buf = page_buf();
    // Pages 2 and 3 are the ones nand_check_bad_block_prog reports as kind 2. The buffer is
    // refilled on each pass because the read-back has overwritten it.
    for (uint32_t page = 2; page < 4; ++page) {
        std::memset(buf, 0xff, p.spare_size);
        buf[marker_at(0)] = 0;
        int rc = nand_prog_spare_prog(block, page, 1, buf);
        if (rc < 0) {
            uart_puts_prog("mark bad block failed >> write spare data error.\r\n");
            return rc;
        }
        rc = nand_read_spare_prog(block, page, 1, buf);
        if (rc < 0) {
            uart_puts_prog("mark bad block failed >> read spare data error.\r\n");
            return rc;
        }
        if (buf[marker_at(0)] == 0xff) {
            uart_puts_prog("mark bad block failed >> verify failed at block ");
            uart_put_dec_prog(block);
            uart_puts_prog("\r\n");
            return -1;
        }
    }
    return 0;
}

void nand_report_bad_block_prog(uint32_t block, int kind)
{
    block_line(kind & 1 ? "initial bad block. <block " : kind & 2 ? "late developed bad block. <block "
                                                                  : "other bad block. <block ",
               block);
    uart_puts_prog("Try next block...\r\n");
}

int nand_prog_with_bad_blocks_prog(const uint8_t* data, uint32_t len, uint32_t first, uint32_t count,
                                   prog_progress_fn progress)
{
    return nand_write(data, len, first, count, progress, false);
}

int nand_prog_bst_prog(const uint8_t* data, uint32_t len, uint32_t first, uint32_t count,
                       prog_progress_fn progress)
{
    return nand_write(data, len, first, count, progress, true);
}

int sm_prog_verify_prog(const uint8_t* data, uint32_t len, uint32_t first, uint32_t count,
                        prog_progress_fn progress)
{
    constexpr uint32_t CHUNK = 0x20000;
    int status = 0;
    int failures = 0;
    uint64_t pos = 0;
    for (uint32_t sector = first; sector < first + count && pos < len; sector += 256) {
        uint32_t n = uint32_t(len - pos < CHUNK ? len - pos : CHUNK);
        // The last chunk goes out as whole sectors; the bytes past the image are zero.
        uint8_t* out = prog_dram(PROG_PAGE_BUF + 0x20000);
        // A last chunk of 700 bytes becomes 1024, two sectors; only the 700 image bytes are
        // compared afterwards.
        uint32_t bytes = (n + 511) / 512 * 512;
        std::memset(out, 0, bytes);
        std::memcpy(out, data + pos, n);
        status = 0;
        auto fail = [&](const char* why) {
            uart_puts_prog("writing sector ");
            uart_put_dec_prog(sector);
            uart_puts_prog(" len ");
            uart_put_dec_prog(n);
            uart_puts_prog(why);
        };
        // Keeps a chunk inside the range: with 44 sectors left, a full chunk of 256 is refused
        // unwritten.
        if (bytes / 512 > first + count - sector) {
            fail(" ... failed in program\r\n");
            status = -1;
        } else if (sm_write_bytes_prog(sector, out, bytes) < 0) {
            fail(" ... failed in program\r\n");
            status = -1;
        } else if (sm_read_bytes_prog(sector, page_buf(), bytes) < 0) {
            fail(" ... failed in read back\r\n");
            status = -1;
        } else if (std::memcmp(page_buf(), out, n)) {
            fail(" ... failed in verify\r\n");
            status = -1;
        }
        // A failed chunk does not stop the loop. The position still moves on, in step with the
        // sector number, and the count makes the final result -1.
        if (status)
            ++failures;
        pos += n;
        progress_at(progress, pos, len);
    }
    if (pos < len)
        status = -1;
    return failures ? -1 : status;
}
