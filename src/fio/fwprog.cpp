/*
 * Writes firmware images into NAND partitions, verifies them and keeps the partition table (ptb)
 * that describes what each partition holds. Data comes from a file, memory or another partition
 * through one read callback, fw_src_t, so checking and programming share the same loops. A full
 * update checks the firmware header, applies the layout it carries, then takes each image through
 * check_image, program_blocks and a table update. The table entry is written after the data it
 * describes, so an interrupted write leaves an entry whose CRC does not match. The main firmware
 * is copied to a backup partition before it is overwritten, and fwprog_bootable_main chooses
 * between the two.
 */
#include "src/fio/fwprog.h"

#include <algorithm>
#include <cstring>

#include "src/comsvc/mempool.h"
#include "src/comsvc/printk.h"
#include "src/fio/fw_layout.h"
#include "src/fio/fw_part.h"
#include "src/fio/nand/nand_access.h"

using namespace fwfmt;

namespace {

// program_blocks turns a byte position into a page number by dividing, so the page size must
// divide this value. With 2048-byte pages one run is 8 pages.
constexpr uint32_t RUN = 0x4000; // bytes per program run

// An aligned buffer from pool 1 for the length of a scope.
class pool_buf {
public:
    // On failure both pointers become null, so the test for bool is false and the destructor
    // releases nothing. Callers must test the buffer before using get().
    explicit pool_buf(uint32_t n)
    {
        if (get_align_buf(&aligned_, &raw_, n, 32, 1) != 0)
            aligned_ = raw_ = nullptr;
    }
    ~pool_buf()
    {
        // The raw pointer goes back to the pool, not the aligned one that get() hands out.
        if (raw_)
            rel_align_buf(raw_, 1);
    }
    // A copy would release the same raw pointer a second time.
    pool_buf(const pool_buf&) = delete;
    pool_buf& operator=(const pool_buf&) = delete;
    uint8_t* get() const { return static_cast<uint8_t*>(aligned_); }
    explicit operator bool() const { return aligned_ != nullptr; }

private:
    void* aligned_ = nullptr;
    void* raw_ = nullptr;
};

int file_read(void* ctx, uint64_t off, uint8_t* buf, uint32_t len)
{
    auto* f = static_cast<ff_file_t*>(ctx);
    // The seek takes a signed 32-bit offset, so a position above 0x7fffffff is refused instead of
    // wrapping to a negative one.
    if (off > 0x7fffffff || ff_fseek(f, int32_t(off), 0) != 0)
        return -1;
    // A short count is passed on as it is; callers compare it with the length they asked for and
    // treat a difference as a failed read.
    const int n = ff_fread(buf, 1, len, f);
    return n < 0 ? -1 : n;
}

// Borrows the caller's bytes, which must stay valid for as long as the source is read.
struct mem_ctx {
    const uint8_t* data;
    uint64_t size;
};
int mem_read(void* ctx, uint64_t off, uint8_t* buf, uint32_t len)
{
    const auto* m = static_cast<mem_ctx*>(ctx);
    if (off > m->size)
        return -1;
    // Clamps the read at the end of the data: with size 100, offset 96 and len 16 it gives 4
    // bytes. An offset equal to the size gives 0, one beyond it gives -1.
    const uint32_t n = uint32_t(std::min<uint64_t>(len, m->size - off));
    // An empty source may have no buffer at all: nothing to copy, and no pointer to offset.
    if (n)
        std::memcpy(buf, m->data + off, n);
    return int(n);
}

// A partition's data read back through its good blocks.
int part_read(void* ctx, uint64_t off, uint8_t* buf, uint32_t len)
{
    // The partition number itself travels as the pointer value, so there is no context object to
    // keep alive.
    const int id = int(reinterpret_cast<intptr_t>(ctx));
    return fw_part_read(buf, uint32_t(fw_part_get_addr(id) + off), len) < 0 ? -1 : int(len);
}

bool nand_boot() { return (fw_boot_mode() & FW_BOOT_NAND) != 0; }

// These text tables, report_name and image_slot are all indexed by the extent's position in the
// firmware header and must keep the same order.
const char* const found_text[FW_IMG_COUNT] = {
    "BST code found in firmware!", "BLD code found in firmware!", "PBA code found in firmware!",
    "kernel image found in firmware!", "ramdisk found in firmware!", "romfs found in firmware!",
    "DSP microcode found in firmware!"};
const char* const wrong_text[FW_IMG_COUNT] = {
    "BST code is not correct!", "BLD code is not correct!", "PBA code is not correct!",
    "kernel code is not correct!", "ramdisk code is not correct!", "romfs code is not correct!",
    "DSP code is not correct!"};
const char* const report_name[FW_IMG_COUNT] = {"BST", "BLD", "PBA", "kernel", "ramdisk", "romfs", "DSP"};
// Slot of each extent in fwprog_images_t.
constexpr int image_slot[FW_IMG_COUNT] = {0, 1, 2, 3, 5, 6, 7};

// CRC-32 of len bytes of src from off, through buf of RUN bytes; -1 on a short read.
int64_t src_crc(const fw_src_t& src, uint64_t off, uint32_t len, uint8_t* buf)
{
    uint32_t crc = 0;
    // The CRC so far seeds the next run, so the result does not depend on the run size. For 40000
    // bytes the runs are 16384, 16384 and 7232.
    for (uint32_t done = 0; done < len;) {
        const uint32_t n = std::min(RUN, len - done);
        if (src.read(src.ctx, off + done, buf, n) != int(n))
            return -1;
        crc = fwfmt::crc32(crc, buf, n);
        done += n;
    }
    // The 64-bit return type keeps the CRC 0xffffffff apart from the error value -1. A length of 0
    // gives 0 without reading the source.
    return crc;
}

// The image of len bytes at offset of src: its header's fields and the CRC-32 of its data, read
// through buf of RUN bytes. 0 (the header in *out), or the result code of the first check that
// fails.
int check_image(const fw_src_t& src, uint64_t offset, uint32_t len, uint8_t* buf, image_header_t* out)
{
    // The lower bound on len must come first, because the subtraction of the header size further
    // down is unsigned and would wrap.
    if (len < image_header_t::SIZE || offset + len > src.size ||
        src.read(src.ctx, offset, buf, image_header_t::SIZE) != int(image_header_t::SIZE))
        return FW_ERR_FILE;
    // The header is held by value, since src_crc later overwrites buf with image data.
    const image_header_t h = image_header_t::from(buf);
    *out = h;
    fwprog_print_header(h, len);
    // The extent must be exactly header plus data. A longer extent fails just as a shorter one
    // does.
    if (h.img_len() != len - image_header_t::SIZE)
        return FW_ERR_LENGTH;
    // The field checks need no further reading, so a wrong header is refused before the whole
    // image is read for its CRC.
    if (const int r = image_header_check_fields(h, h.img_len()))
        return r;
    const int64_t crc = src_crc(src, offset + image_header_t::SIZE, h.img_len(), buf);
    if (crc < 0)
        return FW_ERR_FILE;
    if (uint32_t(crc) != h.crc32()) {
        printk("verifying image crc ... 0x%x != 0x%x failed!", unsigned(crc), h.crc32());
        return FW_ERR_CRC;
    }
    printk("verifying image crc ... done");
    return FW_OK;
}

// The block-by-block programming loop shared by files, memory and partition copies.
int program_blocks(bool bst, const fw_src_t& src, uint64_t off, uint32_t len, uint32_t start,
                   uint32_t count, fw_progress_fn cb, void* arg)
{
    const fw_nand_layout_t& l = fw_nand_layout();
    const uint32_t P = l.page_size, B = l.block_size;
    // A page size of 0 means there is no layout, and it must be caught before the divisions below.
    // The capacity is computed in 64 bits and counts bad blocks too, so passing here does not yet
    // mean that the data will fit.
    if (!P || uint64_t(count) * B < len)
        return FW_ERR_LENGTH;
    pool_buf wbuf(RUN), rbuf(RUN);
    if (!wbuf || !rbuf)
        return FW_ERR_MEMORY;
    // Advances only when a whole block has been verified. A block that fails leaves it unchanged,
    // so the next block gets the same bytes again. For 300 KiB in 128 KiB blocks with the second
    // block failing, block 0 holds the first 128 KiB, block 2 the next 128 and block 3 the last
    // 44. The source must therefore allow reading an offset twice.
    uint32_t committed = 0;
    const uint32_t end = start + count;
    for (uint32_t b = start; b < end && committed < len; ++b) {
        if (!bst) {
            const int kind = nand_is_bad_block(b);
            // Blocks of these two kinds are left untouched. A block of another kind still gets an
            // erase attempt, and one that will not erase is skipped.
            if (kind & (NAND_BB_INITIAL | NAND_BB_UNKNOWN)) {
                fwprog_report_bad_block(b, kind);
                continue;
            }
            if (nand_erase_block_chk(b) < 0) {
                printk("erase failed. <block %u>", b);
                printk("Try next block...");
                continue;
            }
        } else if (nand_erase_block(b) < 0) {
            // With bst set no block is skipped: a failed erase is only reported, and the read-back
            // after programming decides whether the data is there.
            printk("erase failed. <block %u>", b);
            printk("Try to program...");
        }
        // Page runs of this block.
        const uint32_t in_block = std::min(B, len - committed);
        bool ok = true;
        for (uint32_t done = 0; done < in_block && ok;) {
            const uint32_t n = std::min(RUN, in_block - done);
            // Pages are rounded up: 5000 bytes at 2048 per page take 3. Since a run starts on a
            // page boundary, done / P is exact; 16384 bytes in, it is page 8.
            const uint32_t pages = (n + P - 1) / P, page = done / P;
            // Bytes past the end of the data stay 0xff, the erased state of NAND, so the last page
            // is padded without programming those bits.
            std::memset(wbuf.get(), 0xff, RUN);
            if (src.read(src.ctx, off + committed + done, wbuf.get(), n) != int(n))
                return FW_ERR_FILE;
            // Program, read back and compare run in that order, and the first to fail gives its
            // name to the message. Only the n data bytes are compared, not the padding.
            const char* what = nullptr;
            if (nand_prog_pages(b, page, pages, wbuf.get(), NAND_MAIN_ECC) < 0)
                what = "program";
            else if (nand_read_pages(b, page, pages, rbuf.get(), NAND_MAIN_ECC) < 0)
                what = "read";
            else if (std::memcmp(wbuf.get(), rbuf.get(), n) != 0)
                what = "check";
            if (what) {
                printk("%s failed. <block %u, page %u, pages %u>", what, b, page, pages);
                // A failed bst block ends the whole write, because its data may not move on to a
                // later block.
                if (bst)
                    return FW_ERR_PROGRAM;
                ok = false;
                // The failed block already holds part of the data. Marked bad, it is left out when
                // the partition is read back through its good blocks; without the mark its
                // contents would shift everything after it, so a failed marking ends the write.
                if (nand_is_bad_block(b) == NAND_BB_GOOD && nand_mark_bad_blk(b) < 0) {
                    printk("Mark bad block failed while program firmware");
                    return FW_ERR_PROGRAM;
                }
            }
            done += n;
        }
        if (!ok)
            continue;
        committed += in_block;
        // The product is taken in 64 bits, as 50000000 * 100 would overflow 32. The 300 KiB image
        // above reports 42, 85 and 100.
        if (cb)
            cb(uint32_t(uint64_t(committed) * 100 / len), arg);
    }
    // Running out of blocks before all data is committed is a programming failure. A length of 0
    // succeeds without erasing a block.
    return committed == len ? FW_OK : FW_ERR_PROGRAM;
}

// Keeps the main firmware now in pri as the backup image in bak before pri is overwritten, so
// that a program cut short still leaves one main firmware that passes its checks.
void keep_main_firmware(ptb_t& t)
{
    const auto& bak = fw_nand_layout().part[PART_BAK];
    // A pri that fails its own check is not copied, so it cannot replace an older backup that
    // still works.
    const ptb_entry_t e = t.entry(ptb_entry_of(PART_PRI));
    if (!bak.count || e.damaged() || e.empty() || fwprog_check_partition(PART_PRI) != 0)
        return;
    // When bak already holds the same image and still passes its CRC, the erase and rewrite are
    // spared.
    const ptb_entry_t k = t.entry(ptb_entry_of(PART_BAK));
    if (!k.damaged() && k.crc32() == e.crc32() && k.img_len() == e.img_len() &&
        fwprog_check_partition(PART_BAK) == 0)
        return;
    printk("keeping the main firmware in %s", part_names[PART_BAK]);
    const fw_src_t src{part_read, reinterpret_cast<void*>(intptr_t(PART_PRI)), e.img_len()};
    // A failed copy, for example because bak is too small, is reported but does not stop the
    // update of pri.
    if (program_blocks(false, src, 0, e.img_len(), bak.start, bak.count, nullptr, nullptr) != FW_OK) {
        printk("no backup of the main firmware");
        return;
    }
    // Set only once the data is in place. Until then the stored entry describes the old contents
    // of bak, whose CRC a half-written copy does not match. The caller writes the same table again
    // after the update, so the change must also be in t.
    t.set_entry(ptb_entry_of(PART_BAK), e);
    fwprog_set_ptb(&t);
}

// After a main firmware cut short by its source (a card pulled, a read error) rather than the
// power: the copy kept in bak is written back into pri, so the flash holds the firmware it held
// before the update and the next power-on needs no fallback.
void restore_main_firmware(ptb_t& t)
{
    const auto& pri = fw_nand_layout().part[PART_PRI];
    const ptb_entry_t k = t.entry(ptb_entry_of(PART_BAK));
    // Nothing is written into pri unless the backup passes its full check first.
    if (!pri.count || k.damaged() || k.empty() || fwprog_check_partition(PART_BAK) != 0)
        return;
    printk("writing the main firmware back from %s", part_names[PART_BAK]);
    const fw_src_t src{part_read, reinterpret_cast<void*>(intptr_t(PART_BAK)), k.img_len()};
    if (program_blocks(false, src, 0, k.img_len(), pri.start, pri.count, nullptr, nullptr) != FW_OK) {
        printk("the main firmware stays in %s only", part_names[PART_BAK]);
        return;
    }
    // The entry must describe the bytes now in pri, and those came from bak, so its entry is
    // copied along with them.
    t.set_entry(ptb_entry_of(PART_PRI), k);
    fwprog_set_ptb(&t);
}

} // namespace

fw_src_t fw_src_file(ff_file_t* f, uint64_t size) { return {file_read, f, size}; }

fw_src_t fw_src_memory(const uint8_t* data, uint64_t size)
{
    // The context lives as long as the thread's last call for this source; sources are used
    // within one call, so one slot per thread is enough.
    static thread_local mem_ctx ctx;
    // A second call on the same thread redirects a source returned earlier, so two memory sources
    // from here cannot be used side by side.
    ctx = {data, size};
    return {mem_read, &ctx, size};
}

int fwprog_layout_ready()
{
    const nand_dev_t* d = nand_get_dev();
    // The chip must be up: a layout kept from before says nothing about a driver that is gone.
    if (!d || !d->present)
        return -1;
    // Non-zero sizes mean that a layout has already been set, for instance from a firmware header,
    // and it is kept. Only otherwise is one derived from the chip.
    if (fw_nand_layout().block_size && fw_nand_layout().page_size)
        return 0;
    return fwprog_nand_layout_from_geometry();
}

void fwprog_report_bad_block(uint32_t block, int kind)
{
    // When both bits are set the block is reported as an initial bad block.
    if (kind & 1)
        printk("Initial bad block. <block %u>", block);
    else if (kind & 2)
        printk("Late developed bad block. <block %u>", block);
    else
        printk("Other bad block. <block %u>", block);
    printk("Try next block...");
}

int fwprog_get_ptb(ptb_t* out)
{
    if (!nand_boot()) {
        printk("Unknow boot source.");
        return -1;
    }
    if (fwprog_layout_ready() < 0) {
        printk("Get ptb failed");
        std::memset(out->raw, 0xff, ptb_t::SIZE);
        return FW_ERR_GET_PTB;
    }
    const fw_nand_layout_t& l = fw_nand_layout();
    // Reads go by whole pages, so the table size is rounded up and the buffer covers the full
    // pages.
    const uint32_t n = (ptb_t::SIZE + l.page_size - 1) / l.page_size;
    pool_buf buf(n * l.page_size);
    if (!buf)
        return FW_ERR_MEMORY;
    // The table is kept in every good block of its partition, newest first: a copy that cut
    // power left torn or blank is passed over for the next.
    bool have_any = false;
    ptb_t first{};
    const auto& p = l.part[PART_PTB];
    for (uint32_t b = p.start; b < p.start + p.count; ++b) {
        // Here a block of any bad kind is skipped, as is one that cannot be read.
        if (nand_is_bad_block(b) || nand_read_raw(b, 0, n, buf.get(), NAND_MAIN_ECC) < 0)
            continue;
        if (get32(buf.get() + ptb_t::DEV_MAGIC) == PTB_MAGIC) {
            std::memcpy(out->raw, buf.get(), ptb_t::SIZE);
            return FW_OK;
        }
        // The first readable block without the magic is kept in reserve and returned if no block
        // carries the magic. FW_OK thus means that a table was read, not that its magic matched.
        if (!have_any) {
            std::memcpy(first.raw, buf.get(), ptb_t::SIZE);
            have_any = true;
        }
    }
    if (have_any) {
        *out = first;
        return FW_OK;
    }
    printk("Get ptb failed");
    std::memset(out->raw, 0xff, ptb_t::SIZE);
    return FW_ERR_GET_PTB;
}

int fwprog_set_ptb(ptb_t* t)
{
    pool_buf buf(ptb_t::SIZE);
    if (!buf)
        return FW_ERR_MEMORY;
    // Works on the caller's own table, which is changed by the call. It also puts in the magic
    // that fwprog_get_ptb looks for.
    t->sanitise();
    std::memcpy(buf.get(), t->raw, ptb_t::SIZE);
    // Each copy gets a range of exactly one block, so a failure cannot spill into the block of the
    // next copy. They are written one after another, so a power cut interrupts at most one. A
    // single good copy is enough for success.
    int copies = 0;
    if (nand_boot() && fwprog_layout_ready() == 0) {
        const auto& p = fw_nand_layout().part[PART_PTB];
        for (uint32_t b = p.start; b < p.start + p.count; ++b)
            if (fwprog_nand_program(buf.get(), ptb_t::SIZE, b, 1, nullptr, nullptr) == FW_OK)
                ++copies;
    }
    if (!copies) {
        printk("Set ptb failed");
        return FW_ERR_SET_PTB;
    }
    return FW_OK;
}

int fwprog_check_fw_header(const fw_header_t& h) { return fw_header_check(h); }

int fwprog_scan_images(const fw_header_t& h, fwprog_images_t* out, uint64_t file_size)
{
    std::memset(out, 0, sizeof *out);
    int result = 0;
    for (int i = 0; i < FW_IMG_COUNT; ++i) {
        const uint32_t b = h.begin(i), e = h.end(i);
        // An end at or below the begin marks an absent image, whose length stays 0 from the
        // memset.
        if (e <= b)
            continue;
        // Slot 4 is never filled: the ramdisk, extent 4, goes to slot 5, and the two after it move
        // up by one as well.
        out->len[image_slot[i]] = e - b;
        printk("%s", found_text[i]);
        if (e - b < image_header_t::SIZE || b > file_size || e > file_size) {
            printk("%s", wrong_text[i]);
            // The result counts wrong extents downwards, so two of them give -2.
            --result;
        }
    }
    return result;
}

void fwprog_get_part_range(int id, uint32_t* start, uint32_t* count)
{
    *start = *count = 0;
    // The table's own partition yields an empty range, so fwprog_erase_partition cannot wipe it.
    // Callers see a count of 0 for an unknown id too.
    if (id < 0 || id >= PART_COUNT || id == PART_PTB)
        return;
    if (nand_boot() && fwprog_layout_ready() == 0) {
        *start = fw_nand_layout().part[id].start;
        *count = fw_nand_layout().part[id].count;
    } else if (fw_boot_mode() & FW_BOOT_NOR) {
        *start = fw_nor_layout().part[id].start;
        *count = fw_nor_layout().part[id].count;
    }
}

void fwprog_print_header(const image_header_t& h, uint32_t len)
{
    printk("\tlength:\t\t%u", len);
    printk("\tcrc32:\t\t0x%08x", h.crc32());
    // The upper 16 bits are the major number and the lower 16 the minor one, so 0x00010002 prints
    // as 1.2.
    printk("\tver_num:\t%u.%u", h.ver_num() >> 16, h.ver_num() & 0xffff);
    printk("\tver_date:\t%u/%u/%u", h.ver_date() >> 16, (h.ver_date() >> 8) & 0xff, h.ver_date() & 0xff);
    printk("\timg_len:\t%u", h.img_len());
    printk("\tmem_addr:\t0x%08x", h.mem_addr());
    printk("\tflag:\t\t0x%08x", h.flag());
    printk("\tmagic:\t\t0x%08x", h.magic());
}

void fwprog_print_result(int code)
{
    if (code == 0)
        printk("\n\r%s\r\n", result_text(0));
    else
        printk("\r\nfailed: (%s)!\r\n", result_text(code));
}

int fwprog_nand_program_file(int id, const fw_src_t& src, uint64_t offset, uint32_t len,
                             uint32_t start, uint32_t count, fw_progress_fn cb, void* arg)
{
    // The id only selects the bst rules; the caller must supply the block range that belongs to
    // it.
    return program_blocks(id == PART_BST, src, offset, len, start, count, cb, arg);
}

int fwprog_nand_program(const uint8_t* data, uint32_t len, uint32_t start, uint32_t count,
                        fw_progress_fn cb, void* arg)
{
    // A context on the stack instead of fw_src_memory: fwprog_set_ptb comes through here during an
    // update that may itself read from a memory source, and the shared per-thread slot would be
    // overwritten under it.
    mem_ctx ctx{data, len};
    const fw_src_t src{mem_read, &ctx, len};
    const int r = program_blocks(false, src, 0, len, start, count, cb, arg);
    // The loop has already reported 100 for non-empty data, so callbacks must accept it twice. For
    // a length of 0 this is the only report.
    if (r == FW_OK && cb)
        cb(100, arg);
    return r;
}

int fwprog_program_partition(int id, const fw_src_t& src, uint64_t offset, uint32_t len,
                             fw_progress_fn cb, void* arg)
{
    if (id < 0 || id >= PART_COUNT || ptb_entry_of(id) < 0)
        return -1;
    ptb_t t;
    if (fwprog_get_ptb(&t) < 0)
        printk("Can't get ptb, erase it");
    pool_buf buf(RUN);
    if (!buf)
        return FW_ERR_MEMORY;
    image_header_t h;
    // The whole image is read and checked before a block is erased, so a bad image leaves the
    // partition as it was. Programming then reads the data a second time.
    if (const int r = check_image(src, offset, len, buf.get(), &h))
        return r;
    const uint32_t mode = fw_boot_mode();
    if (id == PART_BST) {
        if (mode & FW_BOOT_PROM) {
            printk("program %s to PROM ...", part_names[id]);
            return -1;
        }
        // The limit applies to the data without its header: 2048 bytes pass, 2049 are refused.
        if (h.img_len() > 2048) {
            printk("%s length over 2048 bytes", part_names[id]);
            return FW_ERR_LENGTH;
        }
    }
    if (!(mode & FW_BOOT_NAND))
        return -1;
    uint32_t start = 0, count = 0;
    fwprog_get_part_range(id, &start, &count);
    // Must run before the first erase of pri, while its data can still be verified and copied.
    if (id == PART_PRI)
        keep_main_firmware(t);
    printk("program %s to NAND flash ...", part_names[id]);
    // Only the data goes into the partition. The header is not stored there; its fields live on in
    // the table entry.
    const int r = fwprog_nand_program_file(id, src, offset + image_header_t::SIZE, h.img_len(), start,
                                           count, cb, arg);
    if (r != FW_OK) {
        // FW_ERR_FILE means that the source failed, so writing the backup into the same blocks can
        // still work. After a programming failure it is not tried; the old entry of pri then no
        // longer matches its data, and fwprog_bootable_main falls back to bak.
        if (id == PART_PRI && r == FW_ERR_FILE)
            restore_main_firmware(t);
        return r;
    }
    t.set_entry(ptb_entry_of(id), ptb_entry_t::of(h));
    // Programming one of these three also resets auto boot and the command line to their defaults,
    // replacing what the table held.
    if (id == PART_BST || id == PART_BLD || id == PART_PBA) {
        t.set_auto_boot(1);
        t.set_cmdline(PTB_DEFAULT_CMDLINE);
    }
    if (const int s = fwprog_set_ptb(&t)) {
        printk("Unable to update ptb %s", part_names[id]);
        return s;
    }
    return FW_OK;
}

namespace {

// The firmware header of src, checked, with every extent it gives inside the file: 0, or the
// result code of the first check that fails.
int read_fw_header(const fw_src_t& src, fw_header_t* out)
{
    uint8_t raw[fw_header_t::SIZE];
    // A source shorter than the firmware header is refused here, before its fields are looked at.
    if (src.read(src.ctx, 0, raw, sizeof raw) != int(sizeof raw)) {
        printk("can't read firmware file");
        return FW_ERR_FILE;
    }
    const fw_header_t h = fw_header_t::from(raw);
    if (fwprog_check_fw_header(h)) {
        printk("firmware header is illegal!");
        return -15;
    }
    fwprog_images_t images;
    // A single wrong extent rejects the whole source, and *out is filled only on success.
    if (const int r = fwprog_scan_images(h, &images, src.size); r < 0)
        return r;
    *out = h;
    return FW_OK;
}

} // namespace

int fwprog_from_source(const fw_src_t& src, fw_progress_fn cb, void* arg)
{
    // Every extent is checked against the file before the layout it comes with is applied.
    fw_header_t h;
    if (const int r = read_fw_header(src, &h))
        return r;
    if (const int r = fwprog_layout_from_header(h); r < 0) {
        printk("no partition info in firmware!");
        return r;
    }
    fw_part_reset();
    int last = 0;
    bool present[FW_IMG_COUNT] = {}, failed[FW_IMG_COUNT] = {};
    for (int i = 0; i < FW_IMG_COUNT; ++i) {
        if (h.end(i) <= h.begin(i))
            continue;
        present[i] = true;
        // A failed image does not end the loop. The images after it are still programmed, and
        // failed[] keeps each outcome for the report.
        last = fwprog_program_partition(fw_img_part[i], src, h.begin(i), h.end(i) - h.begin(i), cb, arg);
        fwprog_print_result(last);
        failed[i] = last < 0;
    }
    printk("\n------ Report ------");
    for (int i = 0; i < FW_IMG_COUNT; ++i)
        if (present[i])
            printk("Program to %s %s", report_name[i], failed[i] ? "failure" : "success");
    return last;
}

// A dry run that leaves the flash alone: it uses the same read_fw_header and check_image as
// programming does, but stops at the first image that fails.
int fwprog_check_source(const fw_src_t& src)
{
    fw_header_t h;
    if (const int r = read_fw_header(src, &h))
        return r;
    if (h.magic() != FW_MAGIC) {
        printk("no partition info in firmware!");
        return -16;
    }
    pool_buf buf(RUN);
    if (!buf)
        return FW_ERR_MEMORY;
    int images_found = 0;
    for (int i = 0; i < FW_IMG_COUNT; ++i) {
        if (h.end(i) <= h.begin(i))
            continue;
        ++images_found;
        image_header_t ih;
        if (const int r = check_image(src, h.begin(i), h.end(i) - h.begin(i), buf.get(), &ih)) {
            printk("%s", wrong_text[i]);
            return r;
        }
    }
    // Absent extents are skipped above, so a header without a single image would otherwise pass.
    if (images_found == 0) {
        printk("no image in firmware!");
        return FW_ERR_FILE;
    }
    return FW_OK;
}

int fwprog_from_file(ff_file_t* f, uint64_t size, uint32_t, fw_progress_fn cb, void* arg)
{
    // The third parameter is unnamed and has no effect.
    return fwprog_from_source(fw_src_file(f, size), cb, arg);
}

int fwprog_erase_partition(int id)
{
    if (id < 0 || id >= PART_COUNT || !nand_boot())
        return -1;
    uint32_t start = 0, count = 0;
    // For the table's own partition the count is 0, so the loop below erases nothing.
    fwprog_get_part_range(id, &start, &count);
    int last = 0;
    for (uint32_t b = start; b < start + count; ++b) {
        const int kind = nand_is_bad_block(b);
        if (kind & (NAND_BB_INITIAL | NAND_BB_UNKNOWN)) {
            fwprog_report_bad_block(b, kind);
            continue;
        }
        if ((last = nand_erase_block(b)) < 0)
            printk("erase failed. <block %u>", b);
    }
    if (last == 0 && ptb_entry_of(id) >= 0) {
        ptb_t t;
        if (fwprog_get_ptb(&t) < 0)
            printk("Can't get ptb, erase it");
        // This blanks the entry to 0xff. sanitise, called from fwprog_set_ptb, then stores it as
        // an entry of length 0, which fwprog_check_partition refuses as empty.
        t.erase_entry(ptb_entry_of(id));
        if ((last = fwprog_set_ptb(&t)) < 0)
            printk("Unable to update ptb while erase %s", part_names[id]);
    }
    if (count)
        printk("erase %s done", part_names[id]);
    return last;
}

int fwprog_check_partition(int id)
{
    ptb_t t;
    if (ptb_entry_of(id) < 0)
        return -1;
    // The table is read from flash on each call, so the check sees what is stored and not a copy
    // that a caller is still changing.
    if (fwprog_get_ptb(&t) < 0)
        return FW_ERR_GET_PTB;
    const ptb_entry_t e = t.entry(ptb_entry_of(id));
    if (e.damaged())
        return FW_ERR_MAGIC;
    // The length is bounded by the partition's capacity before it controls the read loop; both
    // sides are 64-bit so that the product cannot wrap.
    if (e.empty() || uint64_t(e.img_len()) > uint64_t(fw_nand_layout().part[id].count) * fw_nand_layout().block_size)
        return FW_ERR_LENGTH;
    if (e.ver_num() == 0)
        return FW_ERR_VERSION;
    if (e.ver_date() == 0)
        return FW_ERR_DATE;
    pool_buf buf(RUN);
    if (!buf)
        return FW_ERR_MEMORY;
    const fw_src_t src{part_read, reinterpret_cast<void*>(intptr_t(id)), e.img_len()};
    const int64_t crc = src_crc(src, 0, e.img_len(), buf.get());
    // A failed read of the partition is reported as a CRC error too.
    return crc >= 0 && uint32_t(crc) == e.crc32() ? FW_OK : FW_ERR_CRC;
}

int fwprog_bootable_main()
{
    // Each check reads and sums the whole image, so bak is read only when pri fails. -1 means that
    // neither can be started.
    if (fwprog_check_partition(PART_PRI) == FW_OK)
        return PART_PRI;
    if (fwprog_check_partition(PART_BAK) == FW_OK)
        return PART_BAK;
    return -1;
}
