// A combined firmware file made from what is in flash: the partition table's entries give each
// image's header, the partitions give the payloads, and the file's header lays them out the way
// the programmer reads them back.
#include <cstring>

#include "src/comsvc/mempool.h"
#include "src/comsvc/printk.h"
#include "src/fio/fw_gen.h"
#include "src/fio/fw_layout.h"
#include "src/fio/nand/nand_access.h"
#include "src/fio/prf/sector_media.h"

using namespace fwfmt;

namespace {

constexpr uint32_t ALIGN = 2048;
constexpr uint32_t SM_CHUNK = 32; // sectors per read on sector media

class pool_buf {
public:
    explicit pool_buf(uint32_t n)
    {
        if (get_align_buf(&aligned_, &raw_, n ? n : 32, 32, 1) != 0)
            aligned_ = raw_ = nullptr;
    }
    ~pool_buf()
    {
        if (raw_)
            rel_align_buf(raw_, 1);
    }
    pool_buf(const pool_buf&) = delete;
    pool_buf& operator=(const pool_buf&) = delete;
    uint8_t* get() const { return static_cast<uint8_t*>(aligned_); }
    explicit operator bool() const { return aligned_ != nullptr; }

private:
    void* aligned_ = nullptr;
    void* raw_ = nullptr;
};

bool sm_boot(uint32_t mode) { return mode == 4 || mode == 0xf0; }

// The slot of the file header's extents a name stands for; -1 for a name gen does not take.
int gen_slot(const char* name)
{
    struct gen_name_t {
        const char* name;
        int slot;
    };
    static constexpr gen_name_t names[] = {
        {"bst", FW_IMG_BST}, {"bld", FW_IMG_BLD}, {"pri", FW_IMG_PRI},
        {"rmd", FW_IMG_RMD}, {"rom", FW_IMG_ROM}, {"dsp", FW_IMG_DSP},
    };
    for (const gen_name_t& n : names)
        if (std::strcmp(n.name, name) == 0)
            return n.slot;
    return -1;
}

int write_zeros(ff_file_t* f, uint32_t n)
{
    static const uint8_t zeros[256] = {};
    while (n) {
        const uint32_t k = n < sizeof zeros ? n : uint32_t(sizeof zeros);
        if (ff_fwrite(zeros, 1, k, f) != int(k))
            return -1;
        n -= k;
    }
    return 0;
}

// Moves the file's end to the next 2048-byte boundary; an aligned end moves on by a whole 2048
// (the images are never packed against each other).
int pad_to_next(ff_file_t* f, uint32_t* pos)
{
    const uint32_t next = (*pos / ALIGN + 1) * ALIGN;
    if (write_zeros(f, next - *pos) < 0)
        return -1;
    *pos = next;
    return 0;
}

struct dump_sink {
    ff_file_t* f;
    uint32_t crc = 0, done = 0, len;
    fw_progress_fn cb;
    void* arg;
    // Writes the part of a chunk that still belongs to the image; false on a short write.
    bool take(const uint8_t* data, uint32_t n)
    {
        if (n > len - done)
            n = len - done;
        if (ff_fwrite(data, 1, n, f) != int(n))
            return false;
        crc = crc32(crc, data, n);
        done += n;
        if (cb)
            cb(uint32_t(uint64_t(done) * 100 / len), arg);
        return true;
    }
};

int dump_nand(dump_sink& out, uint32_t start, uint32_t count)
{
    const fw_nand_layout_t& l = fw_nand_layout();
    if (!l.page_size || !l.pages_per_block)
        return -1;
    pool_buf buf(l.block_size);
    if (!buf)
        return -1;
    for (uint32_t b = start; b < start + count && out.done < out.len; ++b) {
        if (nand_is_bad_block(b) != 0)
            continue;
        if (nand_read_raw(b, 0, l.pages_per_block, buf.get(), NAND_MAIN_ECC) < 0 || !out.take(buf.get(), l.block_size))
            return -1;
    }
    return 0;
}

int dump_sm(dump_sink& out, int id)
{
    const sm_dev_t* sm = sm_get_dev();
    if (!sm || !sm->sector_size)
        return -1;
    const uint32_t sectors = sm_get_part_size(id);
    pool_buf buf(SM_CHUNK * sm->sector_size);
    if (!buf)
        return -1;
    for (uint32_t s = 0; s < sectors && out.done < out.len; s += SM_CHUNK) {
        const uint32_t n = sectors - s < SM_CHUNK ? sectors - s : SM_CHUNK;
        if (sm_read_part(id, buf.get(), s, n) < 0 || !out.take(buf.get(), n * sm->sector_size))
            return -1;
    }
    return 0;
}

} // namespace

void fwprog_print_ptb_entry(const char* name, const ptb_entry_t& e)
{
    if (e.empty())
        return;
    if (e.damaged()) {
        printk("%s: partition appears damaged...", name);
        return;
    }
    printk("--- %s ---", name);
    printk("crc32:\t\t0x%08x", e.crc32());
    printk("ver_num:\t%d.%d", int(e.ver_num() >> 16), int(e.ver_num() & 0xffff));
    printk("ver_date:\t%d/%d/%d", int(e.ver_date() >> 16), int((e.ver_date() >> 8) & 0xff), int(e.ver_date() & 0xff));
    printk("img_len:\t%d", int(e.img_len()));
    printk("mem_addr:\t0x%08x", e.mem_addr());
    printk("flag:\t\t0x%08x", e.flag());
}

int fwprog_dump_partition(ff_file_t* f, const ptb_entry_t& e, uint32_t start, uint32_t count, fw_progress_fn cb,
                          void* arg)
{
    if (e.damaged()) {
        printk("partition appears damaged\r\n");
        return -1;
    }
    if (e.empty()) {
        printk("image absent\r\n");
        return -1;
    }
    const uint32_t mode = fw_boot_mode();
    // The image cannot be longer than the room its partition has: a table entry is not trusted
    // further than the flash behind it.
    const uint64_t room = mode == FW_BOOT_NAND ? uint64_t(count) * fw_nand_layout().block_size
                          : sm_boot(mode) && sm_get_dev() ? uint64_t(sm_get_part_size(int(start))) * sm_get_dev()->sector_size
                                                           : 0;
    if (e.img_len() > room) {
        printk("image absent\r\n");
        return -1;
    }
    const int64_t at = ff_ftell(f);
    if (at < 0)
        return -1;
    image_header_t h = image_header_t::make(0, e.ver_num(), e.ver_date(), e.img_len(), e.mem_addr(), e.flag());
    if (ff_fwrite(h.raw, 1, image_header_t::SIZE, f) != int(image_header_t::SIZE))
        return -1;
    dump_sink out{f, 0, 0, e.img_len(), cb, arg};
    const int r = mode == FW_BOOT_NAND ? dump_nand(out, start, count) : dump_sm(out, int(start));
    printk("\nloading done.");
    if (r < 0 || out.done != out.len || out.crc != e.crc32()) {
        printk("The crc of partition image check failed!");
        return -1;
    }
    h.set_crc32(out.crc);
    if (ff_fseek(f, int32_t(at), 0) != 0 || ff_fwrite(h.raw, 1, image_header_t::SIZE, f) != int(image_header_t::SIZE) ||
        ff_fseek(f, 0, 2) != 0)
        return -1;
    return 0;
}

void firmfl_gen_header(fw_header_t* h)
{
    std::memset(h->raw, 0, fw_header_t::SIZE);
    h->set_magic(FW_MAGIC);
    const uint32_t mode = fw_boot_mode();
    if (mode == FW_BOOT_NAND) {
        const fw_nand_layout_t& l = fw_nand_layout();
        for (int i = 0; i < PART_COUNT; ++i) {
            h->set_layout(fw_header_t::NAND, i, l.part[i].start, l.part[i].count);
            // The programmer lays the partitions out from their sizes: the sizes of the layout
            // in flash make a file that programs back into the same places.
            h->set_part_size(i, l.part[i].count * l.block_size);
        }
    } else if (mode == FW_BOOT_NOR) {
        const fw_nor_layout_t& l = fw_nor_layout();
        for (int i = 0; i < PART_COUNT; ++i)
            h->set_layout(fw_header_t::NOR, i, l.part[i].start, l.part[i].count);
    } else if (sm_boot(mode)) {
        for (int i = 0; i < PART_COUNT; ++i)
            h->set_layout(fw_header_t::SM, i, sm_get_part_start(i), sm_get_part_size(i));
    }
}

int firmfl_gen(const char* path, int count, char* const* names, fw_progress_fn cb, void* arg)
{
    ff_file_t* f = ff_fopen(path, "w");
    if (!f) {
        printk("%s: fopen failed", path);
        return -1;
    }
    auto fail = [&] {
        printk("%s: firmware program failed", path);
        if (ff_fclose(f) != 0)
            printk("%s: fclose failed", path);
        return -1;
    };
    ptb_t t;
    if (fwprog_get_ptb(&t) < 0)
        return fail();
    if (write_zeros(f, fw_header_t::SIZE) < 0)
        return fail();
    fw_header_t h;
    firmfl_gen_header(&h);
    uint32_t pos = fw_header_t::SIZE;
    const bool nand = fw_boot_mode() == FW_BOOT_NAND;
    for (int i = 0; i < count; ++i) {
        const int slot = gen_slot(names[i]);
        if (slot < 0)
            return fail();
        const int id = fw_img_part[slot];
        const ptb_entry_t e = t.entry(ptb_entry_of(id));
        if (pad_to_next(f, &pos) < 0)
            return fail();
        fwprog_print_ptb_entry(part_names[id], e);
        uint32_t start = uint32_t(id), blocks = 0;
        if (nand)
            fwprog_get_part_range(id, &start, &blocks);
        if (fwprog_dump_partition(f, e, start, blocks, cb, arg) < 0)
            return fail();
        const int64_t end = ff_ftell(f);
        if (end < 0)
            return fail();
        h.set_extent(slot, pos, uint32_t(end));
        pos = uint32_t(end);
    }
    // The file ends on a 2048-byte boundary. The file system does not seek past the end of a
    // file, so the gap is written rather than skipped; the bytes are the same zeros.
    const uint32_t last = (pos + ALIGN - 1) / ALIGN * ALIGN;
    if (write_zeros(f, last - pos) < 0)
        return fail();
    if (ff_fseek(f, 0, 0) != 0 || ff_fwrite(h.raw, 1, fw_header_t::SIZE, f) != int(fw_header_t::SIZE))
        return fail();
    if (ff_fclose(f) != 0) {
        printk("%s: fclose failed", path);
        return -1;
    }
    return 0;
}
