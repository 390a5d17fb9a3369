// Partition programming and the partition table on NAND or sector media.
#include "src/prog/prog_part.h"

#include <cstring>

#include "src/fio/fwfmt/fw_format.h"
#include "src/prog/prog_mem.h"
#include "src/prog/prog_nand.h"
#include "src/prog/prog_plat.h"
#include "src/prog/prog_sd.h"
#include "src/prog/prog_writers.h"

using namespace fwfmt;

// Writes partition images to a card or to NAND and keeps the partition table in step with them. An
// image passes the header and CRC check, then the length limit, then the writer for its medium,
// and its table entry is replaced only after that writer returned 0. Programming and erasing both
// read the table, change at most one partition's entry in memory and store the whole table again.
// Table reads and writes share the DRAM area at PROG_PTB_BUF, so neither call may rely on what the
// other left there.
const uint32_t fwprog_part_limit[9] = {2048, 0, 0x40000, 0, 0x500000, 0, 0, 0xa00000, 0x200000};

namespace {

// The position in this list is the partition id, so a name inserted in the middle would shift the
// ids after it away from the constants below and from the limit table.
constexpr const char* names[] = {"bst", "ptb", "bld", "pba", "pri", "bak", "rmd", "rom", "dsp",
                                 "raw", "stg", "prf", "cal", "stg2", "all"};
// Apart from ID_ALL, these are storage areas behind the system partitions; block_range works out
// their blocks instead of reading them from the part array.
constexpr int ID_RAW = 9, ID_STG = 10, ID_PRF = 11, ID_CAL = 12, ID_ALL = 14;

// PROG_MEDIA_SM is a mask of four bits and any one of them counts; rct_boot_mode_prog sets just
// 0x10.
bool on_sm(uint32_t flags) { return (flags & PROG_MEDIA_SM) != 0; }

void put_entry_magics(ptb_t& t)
{
    // What every write does first; the shared module knows the rule.
    t.sanitise();
}

// A table read is taken when its device block carries its magic. That word lies behind every
// entry and pages are programmed in order, so a copy torn by a power cut, or an erased block, is
// passed over. An entry without its magic costs none of the others: the next write clears that
// one slot.
bool table_valid(const uint8_t* raw) { return get32(raw + ptb_t::DEV_MAGIC) == PTB_MAGIC; }

void block_range(int id, uint32_t& first, uint32_t& count, bool& ok);

} // namespace

// Ids out of range give nullptr, which is why the callers test the result before printing it.
const char* fwprog_part_name(int id) { return id >= 0 && id <= ID_ALL ? names[id] : nullptr; }

// The header checks run first and the CRC last, so a blank or foreign image is refused before a
// payload byte is read. The code tells which check failed, not how far the function got: a bad
// length gives -2 although it is tested after -4 and -5.
int fwprog_check_image_prog(const uint8_t* image, uint64_t avail)
{
    const image_header_t h = image_header_t::from(image);
    if (h.magic() != IMAGE_MAGIC) {
        uart_puts_prog("wrong magic!\r\n");
        return -1;
    }
    if (h.ver_num() == 0) {
        uart_puts_prog("invalid version!\r\n");
        return -4;
    }
    if (h.ver_date() == 0) {
        uart_puts_prog("invalid date!\r\n");
        return -5;
    }
    // The CRC runs over img_len bytes only once they are known to be there.
    if (avail < image_header_t::SIZE || h.img_len() > avail - image_header_t::SIZE) {
        // The header size is subtracted from avail only once avail is known to be no smaller, so
        // the unsigned difference cannot wrap. A header that claims 0x7fffffff bytes in an image
        // of a few kilobytes ends here.
        uart_puts_prog("image length is past the end of the image!\r\n");
        return -2;
    }
    uart_puts_prog("verifying image crc ... ");
    // The sum covers the payload alone, because the header carries the expected value.
    const uint32_t crc = crc32_prog(image + image_header_t::SIZE, h.img_len());
    if (crc == h.crc32()) {
        uart_puts_prog("done\r\n");
        return 0;
    }
    uart_puts_prog("0x");
    uart_put_hex_prog(crc);
    uart_puts_prog(" != 0x");
    uart_put_hex_prog(h.crc32());
    uart_puts_prog(" failed!\r\n");
    return -3;
}

// The bare carriage return lets the next report overwrite this one on a terminal. The second
// argument is ignored and is there to fit the callback the writers take.
void fwprog_progress_prog(int percent, int)
{
    uart_puts_prog("progress: ");
    uart_put_dec_prog(uint32_t(percent));
    uart_puts_prog("%\r");
}

int fwprog_program_partition_prog(int id, const uint8_t* image, uint64_t len)
{
    const uint32_t flags = rct_boot_mode_prog();
    uart_puts_prog("program ");
    if (const char* n = fwprog_part_name(id))
        uart_puts_prog(n);
    // ptb is refused because the table is never taken from an image: it is assembled here and
    // stored by fwprog_set_ptb_prog.
    if (id < 0 || id > PART_DSP || id == PART_PTB)
        return -1;
    uint32_t first = 0, count = 0;
    bool sm = false;
    if (id == PART_BST && (flags & PROG_MEDIA_PROM)) {
        uart_puts_prog(" to PROM ...\r\n");
    } else if (on_sm(flags)) {
        uart_puts_prog(" to SDMMC ...\r\n");
        const sm_entry_t* e = sm_get_entry_prog(id);
        // The entry is null until sm_init_prog has succeeded, so without an accepted card the call
        // ends here, before anything is written.
        if (!e)
            return -1;
        first = e->start;
        count = e->count;
        sm = true;
    } else if ((flags & PROG_MEDIA_NAND) && nand_present_prog()) {
        uart_puts_prog(" to NAND flash ...\r\n");
        first = nand_param_prog().part[id].start;
        count = nand_param_prog().part[id].count;
    } else {
        return -1;
    }
    // The image checks here come before the first write, so an image they refuse leaves both the
    // medium and its table as they were.
    int rc = fwprog_check_image_prog(image, len);
    if (rc < 0)
        return rc;
    const image_header_t h = image_header_t::from(image);
    if (id == PART_BST) {
        if (flags & PROG_MEDIA_PROM)
            return -1;
        // On a card bst owns 4 sectors, and 4 x 512 = 2048 bytes is this same limit.
        if (h.img_len() > 2048) {
            uart_puts_prog("bst length is bigger than 2048\r\n");
            uart_puts_prog("It may be caused by nand and nor drivers compiled into bst at the same time\r\n");
            return -2;
        }
    } else if (h.img_len() > fwprog_part_limit[id]) {
        // The limit itself still fits: a bld payload of 0x40000 bytes passes and one of 0x40001 is
        // refused. pba, bak and rmd have a limit of 0, so any payload byte for them ends here.
        uart_puts_prog(names[id]);
        uart_puts_prog(" length is bigger than ");
        uart_puts_prog(names[id]);
        uart_puts_prog(" partition\r\n");
        return -2;
    }
    // The header does not go into the partition. Its fields travel in the table entry set below,
    // and the medium receives the payload only.
    const uint8_t* payload = image + image_header_t::SIZE;
    if (sm)
        rc = sm_prog_verify_prog(payload, h.img_len(), first, count, fwprog_progress_prog);
    else if (id == PART_BST)
        rc = nand_prog_bst_prog(payload, h.img_len(), first, count, fwprog_progress_prog);
    else
        rc = nand_prog_with_bad_blocks_prog(payload, h.img_len(), first, count, fwprog_progress_prog);
    // Leaving before the table is touched keeps a failed write from gaining an entry that
    // describes the new image.
    if (rc != 0)
        return rc;
    ptb_t t;
    // A failed read does not stop the call: t then holds 0xff bytes, this partition's entry is
    // filled in, and fwprog_set_ptb_prog sanitises the table. That is how a blank medium gets its
    // first table.
    if (fwprog_get_ptb_prog(t.raw) < 0)
        uart_puts_prog("Can't get ptb, erase it\r\n");
    t.set_entry(ptb_entry_of(id), ptb_entry_t::of(h));
    // Each successful write also turns auto boot on and puts the default command line back,
    // replacing what the stored table said.
    t.set_auto_boot(1);
    t.set_cmdline(PTB_DEFAULT_CMDLINE);
    return fwprog_set_ptb_prog(t.raw);
}

// Fills all ptb_t::SIZE bytes of the caller's table on either outcome, with the stored table or
// with 0xff. On NAND the first copy that reads completely and carries its magic wins.
int fwprog_get_ptb_prog(uint8_t* table)
{
    const uint32_t flags = rct_boot_mode_prog();
    uint8_t* buf = prog_dram(PROG_PTB_BUF);
    if (on_sm(flags)) {
        const sm_entry_t* e = sm_get_entry_prog(PART_PTB);
        const int rc = e ? sm_read_bytes_prog(e->start, buf, ptb_t::SIZE) : -1;
        if (rc >= 0) {
            std::memcpy(table, buf, ptb_t::SIZE);
            return rc;
        }
    } else if ((flags & PROG_MEDIA_NAND) && nand_present_prog()) {
        const nand_param_t& p = nand_param_prog();
        // Rounded up to whole pages: with 2048-byte pages, a table of 2049 bytes would take (2049
        // + 2047) / 2048 = 2. The pages may hold more than the caller's table, so they land in buf
        // and only ptb_t::SIZE bytes are copied on.
        const uint32_t pages = (ptb_t::SIZE + p.page_size - 1) / p.page_size;
        const auto& r = p.part[PART_PTB];
        for (uint32_t b = r.start; b < r.start + r.count; ++b) {
            // Any non-zero answer skips the block here, whereas the write and erase loops skip on
            // 1 alone.
            if (nand_check_bad_block_prog(b) != 0)
                continue;
            bool ok = true;
            for (uint32_t pg = 0; pg < pages && ok; ++pg)
                ok = nand_read_pages_prog(b, pg, 1, buf + pg * p.page_size) == 0;
            if (ok && table_valid(buf)) {
                std::memcpy(table, buf, ptb_t::SIZE);
                return 0;
            }
        }
    }
    uart_puts_prog("Get ptb failed\r\n");
    // Callers carry on with this table after the error, so it gets the contents of erased flash
    // rather than leftovers.
    std::memset(table, 0xff, ptb_t::SIZE);
    return -7;
}

// The table is input and output: it is sanitised on a copy and copied back, so the caller ends up
// with the bytes that were sent to the medium.
int fwprog_set_ptb_prog(uint8_t* table)
{
    ptb_t t;
    std::memcpy(t.raw, table, ptb_t::SIZE);
    put_entry_magics(t);
    std::memcpy(table, t.raw, ptb_t::SIZE);
    uint8_t* buf = prog_dram(PROG_PTB_BUF);
    // Clears 128 KB, so the bytes behind the table in this shared buffer are zero and not the
    // remains of an earlier read.
    std::memset(buf, 0, 0x20000);
    std::memcpy(buf, table, ptb_t::SIZE);
    const uint32_t flags = rct_boot_mode_prog();
    int rc = -1;
    if (on_sm(flags)) {
        const sm_entry_t* e = sm_get_entry_prog(PART_PTB);
        rc = e ? sm_prog_verify_prog(buf, ptb_t::SIZE, e->start, e->count, nullptr) : -1;
    } else if ((flags & PROG_MEDIA_NAND) && nand_present_prog()) {
        // One copy in every good block of the partition, in the order the readers search them:
        // a power cut tears at most the copy being written, and the reader passes it over.
        const auto& r = nand_param_prog().part[PART_PTB];
        int copies = 0;
        for (uint32_t b = r.start; b < r.start + r.count; ++b) {
            if (nand_check_bad_block_prog(b) == 1)
                continue;
            // The range handed over is this single block, which confines each copy to its own
            // block; the next block gets its own copy on the next turn.
            if (nand_prog_with_bad_blocks_prog(buf, ptb_t::SIZE, b, 1, nullptr) == 0)
                ++copies;
        }
        // One stored copy is enough, since the reader stops at the first valid one.
        rc = copies ? 0 : -1;
    }
    if (rc < 0) {
        uart_puts_prog("Set ptb failed\r\n");
        return -8;
    }
    return rc;
}

namespace {

// Blocks of the storage partitions raw, stg, prf and cal on NAND, computed on each erase.
void block_range(int id, uint32_t& first, uint32_t& count, bool& ok)
{
    const nand_param_t& p = nand_param_prog();
    ok = true;
    if (id <= PART_DSP) {
        first = p.part[id].start;
        count = p.part[id].count;
        return;
    }
    const uint32_t total = p.blocks_per_chip * (p.chips ? p.chips : 1);
    if (id == ID_ALL) {
        first = 0;
        count = total;
        return;
    }
    first = count = 0;
    const uint32_t bs = p.page_size * p.pages_per_block;
    uint32_t used = 0;
    for (int i = 0; i <= PART_DSP; ++i)
        used += p.part[i].count;
    auto blocks = [&](uint32_t bytes, uint32_t min_reserved) {
        // With 128 KB blocks, 0x40000 bytes need 2 data blocks. Reserve is 24 per 1000 data blocks
        // rounded up, here 1, which the minimum of 5 raises, so the area takes 7 blocks. The zones
        // test only avoids a division by zero when no bytes are asked for.
        const uint32_t data = (bytes + bs - 1) / bs;
        const uint32_t zones = (data + 999) / 1000;
        uint32_t reserved = ((data / (zones ? zones : 1)) * 24 + 999) / 1000;
        if (reserved < min_reserved)
            reserved = min_reserved;
        return data + reserved;
    };
    auto out_of_space = [] { uart_puts_prog("NAND is out of space for partitinos"); };
    if (used >= total) {
        out_of_space();
        return;
    }
    // Continuing with 128 KB blocks, cal takes 7 and prf 8 + 5 = 13, so on a chip of 2048 blocks
    // cal starts at 2041 and prf at 2028.
    const uint32_t cal_n = blocks(0x40000, 5), prf_n = blocks(0x100000, 5);
    const uint32_t cal_first = total - cal_n, prf_first = cal_first - prf_n;
    if (id == ID_CAL) {
        first = cal_first, count = cal_n;
        return;
    }
    if (id == ID_PRF) {
        first = prf_first, count = prf_n;
        return;
    }
    if (used >= prf_first) {
        out_of_space();
        return;
    }
    const uint32_t raw_n = blocks(0x780000, 24);
    if (used + raw_n >= prf_first) {
        out_of_space();
        return;
    }
    if (id == ID_RAW) {
        first = used, count = raw_n;
        return;
    }
    // stg2 is only stepped over: its blocks stay set aside between raw and stg, and the erase call
    // refuses its id, 13.
    const uint32_t stg2_first = used + raw_n, stg2_n = blocks(0xa00000, 24);
    if (stg2_first + stg2_n > prf_first) {
        out_of_space();
        return;
    }
    const uint32_t stg_first = stg2_first + stg2_n;
    uint32_t stg_n = prf_first - stg_first;
    const uint32_t zones = (stg_n + 999) / 1000;
    // Pulls the end of stg down to a multiple of its zone count. With stg_first 300 and prf_first
    // 2027 there are 2 zones, the end moves to 2026 and stg_n becomes 1726.
    if (zones && prf_first % zones)
        stg_n = prf_first / zones * zones - stg_first;
    const uint32_t reserved = zones ? ((stg_n / zones) * 24 + 999) / 1000 : 0;
    // On the 2048-block chip with 100 blocks used, stg starts at 288 and has 1740 blocks in 2
    // zones. 870 x 24 / 1000 rounds up to 21 reserved blocks a zone, raised to 24, so stg must
    // exceed 48 blocks or its range stays empty.
    if (id == ID_STG && stg_n > zones * (reserved < 24 ? 24 : reserved))
        first = stg_first, count = stg_n;
}

} // namespace

int fwprog_erase_partition_prog(int id)
{
    uart_puts_prog("erase ");
    if (const char* n = fwprog_part_name(id))
        uart_puts_prog(n);
    uart_puts_prog(" ... \r\n");
    if (id < 0 || id > ID_ALL || id == 13)
        return -1;
    const uint32_t flags = rct_boot_mode_prog();
    if (!(flags & PROG_MEDIA_NAND) || !nand_present_prog() || on_sm(flags))
        return -1;
    uint32_t first = 0, count = 0;
    bool ok = false;
    block_range(id, first, count, ok);
    if (!ok)
        return -1;
    int status = 0;
    for (uint32_t b = first; b < first + count; ++b) {
        if (nand_check_bad_block_prog(b) == 1) {
            nand_report_bad_block_prog(b, 1);
            status = 1;
            continue;
        }
        status = nand_erase_block_prog(b);
        if (status < 0) {
            uart_puts_prog(" failed! <block ");
            uart_put_dec_prog(b);
            uart_puts_prog(">\r\n");
        }
    }
    if (status >= 0) {
        ptb_t t;
        // The table is read after the erase on purpose: when ptb or the whole chip was erased,
        // this read finds none and a fresh sanitised table is stored.
        if (fwprog_get_ptb_prog(t.raw) < 0)
            uart_puts_prog("Can't get ptb, erase it\r\n");
        // Drops the entry so that the table no longer describes an image whose blocks are gone.
        if (id <= PART_DSP && id != PART_PTB)
            t.erase_entry(ptb_entry_of(id));
        if (fwprog_set_ptb_prog(t.raw) < 0)
            uart_puts_prog("unable to update PTB!\r\n");
        uart_puts_prog("done\r\n");
    }
    return status;
}

void fwprog_print_header_prog(const uint8_t* header)
{
    const image_header_t h = image_header_t::from(header);
    auto hex_line = [](const char* label, uint32_t v) {
        uart_puts_prog(label);
        uart_put_hex_prog(v);
        uart_puts_prog("\r\n");
    };
    hex_line("\tcrc32:\t\t0x", h.crc32());
    uart_puts_prog("\tver_num:\t");
    // The version is two 16-bit halves, so 0x00010003 prints as 1.3. The date below splits into
    // 16, 8 and 8 bits, printed without leading zeros.
    uart_put_dec_prog(h.ver_num() >> 16);
    uart_puts_prog(".");
    uart_put_dec_prog(h.ver_num() & 0xffff);
    uart_puts_prog("\r\n\tver_date:\t");
    uart_put_dec_prog(h.ver_date() >> 16);
    uart_puts_prog("/");
    uart_put_dec_prog((h.ver_date() >> 8) & 0xff);
    uart_puts_prog("/");
    uart_put_dec_prog(h.ver_date() & 0xff);
    uart_puts_prog("\r\n\timg_len:\t");
    uart_put_dec_prog(h.img_len());
    uart_puts_prog("\r\n");
    hex_line("\tmem_addr:\t0x", h.mem_addr());
    hex_line("\tflag:\t\t0x", h.flag());
    hex_line("\tmagic:\t\t0x", h.magic());
}

// Builds the record in memory and leaves writing it to the caller. An unknown kind returns before
// the record is touched. On a ready card, kind 2 gives start 516, count 512 and target 0xc0000000.
int fwprog_make_sm_boot_param_prog(int kind, uint8_t* record)
{
    uint32_t addr;
    switch (kind) {
    case 2: addr = 0xc0000000; break;
    case 3: addr = 0xc0100000; break;
    case 4: addr = 0xc0100000; break;
    default: return -1;
    }
    std::memset(record, 0, sm_boot_param_t::SIZE);
    const sm_entry_t* e = sm_get_entry_prog(kind);
    put32(record + sm_boot_param_t::MAGIC, SM_BOOT_MAGIC);
    put32(record + sm_boot_param_t::INIT_DELAY, 256);
    put32(record + sm_boot_param_t::START_BLOCK, e ? e->start : 0);
    put32(record + sm_boot_param_t::BLOCKS, e ? e->count : 0);
    put32(record + sm_boot_param_t::MEM_TARGET, addr);
    return 0;
}
