// The store's meta-data on flash: header and allocation table in M whole blocks from block 0.
//
// The table spans several blocks, and the medium only promises that each block write is whole
// or not done at all. A change is therefore written in three steps: first the table blocks after
// block 0 with the union of the old and the new allocations (every old chain and every new chain
// intact), then block 0 with the new header, its CRC and the first table words, then the table
// blocks as they finally are. Whatever step a power cut interrupts, the header in block 0 names
// objects whose chains are intact in the table that the flash holds; only the CRC tells the copy
// is not whole. A copy whose header is sound but whose CRC fails is rebuilt from the header's
// chains and kept when every object then passes its own CRC.
#include <algorithm>
#include <cstring>

#include "src/comsvc/mempool.h"
#include "src/comsvc/printk.h"
#include "src/comsvc/shell/tavsh_util.h"
#include "src/fio/le_bytes.h"
#include "src/fio/nvd_internal.h"

namespace {

constexpr uint32_t OFF_OBJ = 12, OFF_FIRST_META = 92, OFF_META_BLOCKS = 96, OFF_FREE = 100, OFF_CRC = 104;

void put_header(uint8_t* out, const nvd_meta_header_t& h)
{
    put_le32(out + 0, h.magic);
    put_le32(out + 4, h.zero);
    put_le32(out + 8, h.meta_size);
    for (uint32_t i = 0; i < NVD_OBJECTS; ++i) {
        uint8_t* o = out + OFF_OBJ + 16 * i;
        put_le32(o, h.obj[i].size);
        put_le32(o + 4, h.obj[i].first);
        put_le32(o + 8, h.obj[i].count);
        put_le32(o + 12, h.obj[i].crc);
    }
    put_le32(out + OFF_FIRST_META, h.first_meta);
    put_le32(out + OFF_META_BLOCKS, h.meta_blocks);
    put_le32(out + OFF_FREE, h.free_blocks);
    put_le32(out + OFF_CRC, h.crc);
}

nvd_meta_header_t get_header(const uint8_t* in)
{
    nvd_meta_header_t h{};
    h.magic = get_le32(in);
    h.zero = get_le32(in + 4);
    h.meta_size = get_le32(in + 8);
    for (uint32_t i = 0; i < NVD_OBJECTS; ++i) {
        const uint8_t* o = in + OFF_OBJ + 16 * i;
        h.obj[i] = {get_le32(o), get_le32(o + 4), get_le32(o + 8), get_le32(o + 12)};
    }
    h.first_meta = get_le32(in + OFF_FIRST_META);
    h.meta_blocks = get_le32(in + OFF_META_BLOCKS);
    h.free_blocks = get_le32(in + OFF_FREE);
    h.crc = get_le32(in + OFF_CRC);
    return h;
}

void put_table(uint8_t* out, const uint32_t* oat, uint32_t b)
{
    for (uint32_t i = 0; i < b; ++i)
        put_le32(out + NVD_HEADER_SIZE + 4 * i, oat[i]);
}

// The CRC over the meta-data size bytes of an image whose CRC field is zero.
uint32_t meta_crc(const uint8_t* image, uint32_t meta_size) { return tavsh::crc32(image, meta_size); }

// Writes the blocks of image whose bytes differ from before, in runs, among blocks [from, to).
int write_changed(nvd_store_t* s, const uint8_t* image, const uint8_t* before, uint32_t from, uint32_t to)
{
    uint32_t b = from;
    while (b < to) {
        auto differs = [&](uint32_t k) {
            return !before || std::memcmp(image + k * NVD_BLOCK_SIZE, before + k * NVD_BLOCK_SIZE, NVD_BLOCK_SIZE) != 0;
        };
        if (!differs(b)) {
            ++b;
            continue;
        }
        uint32_t e = b + 1;
        while (e < to && differs(e))
            ++e;
        if (s->ops->write(int(s->part), image + b * NVD_BLOCK_SIZE, b, e - b) != 0)
            return NVD_ERR_META_WRITE;
        b = e;
    }
    return 0;
}

// True when the object's bytes, read block by block along its chain, give its CRC.
bool object_intact(nvd_store_t* s, const nvd_obj_t& o, const uint32_t* oat, uint8_t* blk)
{
    uint32_t crc = crc32_init(), left = o.size, b = o.first;
    for (uint32_t k = 0; k < o.count; ++k) {
        if (s->ops->read(int(s->part), blk, b, 1) != 0)
            return false;
        const uint32_t n = std::min(left, NVD_BLOCK_SIZE);
        crc = crc_update2(blk, n, crc);
        left -= n;
        b = oat[b];
    }
    return crc32_final(crc) == o.crc;
}

// The table that the header's objects make, from the table read. A chain must stay within the
// data blocks, visit no block twice and end after its count; with verify, the object must also
// read back with its CRC. An object that fails is dropped from the header (and printed).
// Returns the number of objects dropped, or -1 when no buffer could be had.
int rebuild_table(nvd_store_t* s, nvd_meta_header_t& h, const uint32_t* read, uint32_t* out, bool verify)
{
    const uint32_t b = s->blocks, m = h.meta_blocks;
    nvd_pool_buf blk(s, NVD_BLOCK_SIZE);
    if (!blk)
        return -1;
    std::fill(out, out + b, NVD_OAT_FREE);
    std::fill(out, out + m, NVD_OAT_META);
    uint32_t used = 0;
    int dropped = 0;
    for (uint32_t id = 0; id < NVD_OBJECTS; ++id) {
        nvd_obj_t& o = h.obj[id];
        if (o.size == 0) {
            o = {};
            continue;
        }
        bool ok = o.count == nvd_blocks_for(o.size) && o.count <= b - m;
        uint32_t blk_no = o.first, marked = 0;
        for (uint32_t k = 0; ok && k < o.count; ++k) {
            if (blk_no < m || blk_no >= b || out[blk_no] != NVD_OAT_FREE) {
                ok = false;
                break;
            }
            const uint32_t next = read[blk_no];
            const bool last = k + 1 == o.count;
            ok = last ? next == NVD_OAT_LAST : next != NVD_OAT_LAST;
            out[blk_no] = last ? NVD_OAT_LAST : next;
            ++marked;
            blk_no = next;
        }
        if (ok && verify)
            ok = object_intact(s, o, out, blk.get());
        if (!ok) {
            // Give back what this object had claimed so far: marked blocks along its chain.
            uint32_t x = o.first;
            for (uint32_t k = 0; k < marked; ++k) {
                const uint32_t next = out[x];
                out[x] = NVD_OAT_FREE;
                x = next;
            }
            printk("%s: object %d dropped: %s!", nvd_name(s), int(id), "its blocks are not intact");
            o = {};
            ++dropped;
            continue;
        }
        used += o.count;
    }
    h.free_blocks = b - m - used;
    return dropped;
}

// The whole meta-data image of the store in memory, CRC filled in (also into memory).
void build_image(nvd_store_t* s, uint8_t* image)
{
    const uint32_t m = s->meta.meta_blocks;
    std::memset(image, 0, size_t(m) * NVD_BLOCK_SIZE);
    s->meta.crc = 0;
    put_header(image, s->meta);
    put_table(image, s->oat, s->blocks);
    s->meta.crc = meta_crc(image, s->meta.meta_size);
    put_le32(image + OFF_CRC, s->meta.crc);
}

// Writes the whole image: the table blocks first and block 0 last, so that a cut leaves the
// header of before (whose chains the caller keeps intact) or the complete new copy.
int write_whole(nvd_store_t* s, const uint8_t* image)
{
    const uint32_t m = s->meta.meta_blocks;
    int r = write_changed(s, image, nullptr, 1, m);
    if (r == 0 && s->ops->write(int(s->part), image, 0, 1) != 0)
        r = NVD_ERR_META_WRITE;
    if (r == 0) {
        std::copy(s->oat, s->oat + s->blocks, s->oat_flash);
        s->flash_known = 1;
    }
    return r;
}

int erase_partition(nvd_store_t* s)
{
    s->flash_known = 0;
    return s->ops->erase(int(s->part), int(s->erase_arg)) != 0 ? NVD_ERR_ERASE : 0;
}

} // namespace

nvd_pool_buf::nvd_pool_buf(const nvd_store_t* s, uint32_t size) : s_(s)
{
    VP p = nullptr;
    if (pget_mpl(MPL_CACHED, size ? size : 1, &p) == E_OK)
        p_ = static_cast<uint8_t*>(p);
    else
        printk("%s: %s", nvd_name(s_), "pget_mpl failed!");
}

nvd_pool_buf::~nvd_pool_buf()
{
    if (p_ && rel_mpl(MPL_CACHED, p_) != E_OK)
        printk("%s: %s", nvd_name(s_), "rel_mpl failed!");
}

void nvd_meta_empty(nvd_store_t* s)
{
    const uint32_t b = s->blocks, m = nvd_meta_blocks(b);
    s->meta = {};
    s->meta.magic = nvd_magic(s->id);
    s->meta.meta_size = nvd_meta_size(b);
    s->meta.first_meta = 0;
    s->meta.meta_blocks = m;
    s->meta.free_blocks = b - m;
    std::fill(s->oat, s->oat + b, NVD_OAT_FREE);
    std::fill(s->oat, s->oat + std::min(m, b), NVD_OAT_META);
}

int nvd_load_meta(nvd_store_t* s)
{
    const uint32_t m = nvd_meta_blocks(s->blocks);
    if (uint64_t(m) * NVD_BLOCK_SIZE > s->part_size || m >= s->blocks)
        return NVD_ERR_META_SIZE;
    nvd_pool_buf image(s, m * NVD_BLOCK_SIZE);
    nvd_pool_buf table(s, s->blocks * 4);
    if (!image || !table)
        return NVD_ERR_MPL;
    if (s->ops->read(int(s->part), image.get(), 0, m) != 0) {
        printk("%s: can't read meta-data: %s!", nvd_name(s), "erase nvd partition");
        nvd_meta_empty(s);
        return erase_partition(s);
    }
    nvd_meta_header_t h = get_header(image.get());
    const bool header_ok = h.magic == nvd_magic(s->id) && h.zero == 0 && h.meta_size == nvd_meta_size(s->blocks) &&
                           h.first_meta == 0 && h.meta_blocks == m;
    const uint32_t stored_crc = h.crc;
    put_le32(image.get() + OFF_CRC, 0);
    const bool crc_ok = header_ok && meta_crc(image.get(), h.meta_size) == stored_crc;
    auto* read = reinterpret_cast<uint32_t*>(table.get());
    for (uint32_t i = 0; i < s->blocks; ++i)
        read[i] = get_le32(image.get() + NVD_HEADER_SIZE + 4 * i);
    // The words the flash holds, whatever they are, are what a later commit compares against.
    std::copy(read, read + s->blocks, s->oat_flash);
    s->flash_known = 1;

    if (header_ok) {
        const uint32_t recorded_free = h.free_blocks;
        const int dropped = rebuild_table(s, h, read, s->oat, !crc_ok);
        if (dropped < 0) {
            nvd_meta_empty(s);
            return NVD_ERR_MPL;
        }
        const bool same = crc_ok && dropped == 0 && recorded_free == h.free_blocks &&
                          std::equal(read, read + s->blocks, s->oat);
        h.crc = stored_crc;
        s->meta = h;
        if (same)
            return 0;
        // An interrupted commit (or words that disagree with the header): write the copy whole
        // again from the chains that are intact.
        printk("%s: %s!", nvd_name(s), "meta-data rebuilt from its object chains");
        build_image(s, image.get());
        return write_whole(s, image.get());
    }
    printk("%s: nvd meta-data is invalid: %s!", nvd_name(s), "erase nvd partition");
    nvd_meta_empty(s);
    return erase_partition(s) == 0 ? NVD_ERR_META_INVALID : NVD_ERR_ERASE;
}

int nvd_save_meta(nvd_store_t* s)
{
    const uint32_t m = s->meta.meta_blocks, b = s->blocks;
    if (uint64_t(m) * NVD_BLOCK_SIZE > s->part_size)
        return NVD_ERR_META_SIZE;
    nvd_pool_buf image(s, m * NVD_BLOCK_SIZE);
    if (!image)
        return NVD_ERR_MPL;
    build_image(s, image.get());
    if (m == 1 || !s->flash_known)
        return write_whole(s, image.get());

    nvd_pool_buf before(s, m * NVD_BLOCK_SIZE), both(s, m * NVD_BLOCK_SIZE);
    if (!before || !both)
        return NVD_ERR_MPL;
    // Only the table words of blocks 1 to M-1 are compared and written from these two images.
    std::memset(before.get(), 0, size_t(m) * NVD_BLOCK_SIZE);
    std::memset(both.get(), 0, size_t(m) * NVD_BLOCK_SIZE);
    put_table(before.get(), s->oat_flash, b);
    for (uint32_t i = 0; i < b; ++i)
        put_le32(both.get() + NVD_HEADER_SIZE + 4 * i, s->oat[i] != NVD_OAT_FREE ? s->oat[i] : s->oat_flash[i]);
    int r = write_changed(s, both.get(), before.get(), 1, m);
    if (r == 0 && s->ops->write(int(s->part), image.get(), 0, 1) != 0)
        r = NVD_ERR_META_WRITE;
    if (r == 0)
        r = write_changed(s, image.get(), both.get(), 1, m);
    if (r != 0) {
        s->flash_known = 0;
        return r;
    }
    std::copy(s->oat, s->oat + b, s->oat_flash);
    return 0;
}

int nvd_reset(nvd_store_t* s, bool write_meta)
{
    const int e = erase_partition(s);
    nvd_meta_empty(s);
    if (e != 0 || !write_meta)
        return e;
    return nvd_save_meta(s);
}
