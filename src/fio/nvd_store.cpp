// The object store itself: bringing a store up on its partition, objects saved, loaded and erased
// through chains of blocks, and the recovery after a failure.
//
// An object that is saved again is written to free blocks first and the old blocks are given back
// only in the meta-data that names the new ones, so that a power cut during a save leaves the old
// object or the new one. Only when the partition has too few free blocks for a second copy is an
// object rewritten over its own blocks.
#include <algorithm>
#include <cstring>

#include "src/comsvc/mempool.h"
#include "src/comsvc/printk.h"
#include "src/comsvc/shell/tavsh_util.h"
#include "src/fio/ff.h"
#include "src/fio/fio_ctrl.h"
#include "src/fio/nand/nand_dev.h"
#include "src/fio/nftl_api.h"
#include "src/fio/nvd_internal.h"
#include "src/fio/prf/sector_media.h"

namespace {

// NAND: the translation layer's partitions 0 "prf" and 1 "cal".
int nand_is_init(int part) { return nftl_api_is_init(part); }
int nand_init(int part) { return nftl_api_init(part, 0); }
uint32_t nand_blocks(int part) { return nftl_api_get_total_sectors(part); }
int nand_read(int part, uint8_t* buf, uint32_t first, uint32_t count) { return nftl_api_read(part, buf, first, count); }
int nand_write(int part, const uint8_t* buf, uint32_t first, uint32_t count) { return nftl_api_write(part, buf, first, count); }
int nand_erase(int part, int arg) { return nftl_api_erase_partition(part, arg); }

constexpr nvd_part_ops_t NVD_NAND_OPS = {
    .is_init = nand_is_init, .init = nand_init, .block_count = nand_blocks,
    .read = nand_read, .write = nand_write, .erase = nand_erase,
};

// Sector media (booting from a card): partitions 11 and 12.
int sm_is_ready(int) { return sm_get_dev()->total != 0; }
int sm_bring_up(int) { return sm_dev_init(fio_get_sm_slot()); }
uint32_t sm_blocks(int part) { return sm_get_part_size(part); }
int sm_erase(int part, int) { return sm_erase_part(part); }

constexpr nvd_part_ops_t NVD_SM_OPS = {
    .is_init = sm_is_ready, .init = sm_bring_up, .block_count = sm_blocks,
    .read = sm_read_part, .write = sm_write_part, .erase = sm_erase,
};

constexpr const char* NAMES[NVD_STORES] = {"nvd-pref", "nvd-calib"};

bool bad_id(const nvd_store_t* s, int id)
{
    if (id >= 0 && uint32_t(id) < NVD_OBJECTS)
        return false;
    printk("%s: %s 0~%d!", nvd_name(s), "the ID number shall be", int(NVD_OBJECTS - 1));
    return true;
}

// Releases the pool and the memory of an initialised store; 0, or -1 keeping the record.
int release(nvd_store_t* s)
{
    int r = 0;
    if (s->mpf > 0 && del_mpf(s->mpf) != E_OK) {
        printk("%s: del_mpf failed", nvd_name(s));
        return -1;
    }
    s->mpf = 0;
    auto give_back = [&](void* p) {
        if (p && rel_mpl(MPL_CACHED, p) != E_OK) {
            printk("%s: %s", nvd_name(s), "rel_mpl failed!");
            r = -1;
            return false;
        }
        return true;
    };
    if (give_back(s->node_mem))
        s->node_mem = nullptr;
    if (give_back(s->oat))
        s->oat = nullptr;
    if (give_back(s->oat_flash))
        s->oat_flash = nullptr;
    return r;
}

void clear_record(nvd_store_t* s)
{
    const uint32_t id = s->id;
    const int16_t mtx = s->mtx;
    const uint32_t lock = s->lock_created;
    *s = nvd_store_t{};
    s->id = id;
    s->mtx = mtx;
    s->lock_created = lock;
}

// Frees an object's blocks in the table (walking at most its count of blocks) and clears its record.
void free_object(nvd_store_t* s, nvd_obj_t& o)
{
    uint32_t b = o.first;
    for (uint32_t k = 0; k < o.count && b >= s->meta.meta_blocks && b < s->blocks; ++k) {
        const uint32_t next = s->oat[b];
        s->oat[b] = NVD_OAT_FREE;
        b = next;
    }
    s->meta.free_blocks += o.count;
    o = {};
}

// Writes size bytes of buf over the chain's blocks in runs (the last block zero-padded).
int write_object(nvd_store_t* s, const nvd_chain& chain, uint32_t n, const uint8_t* buf, uint32_t size)
{
    nvd_pool_buf whole(s, n * NVD_BLOCK_SIZE);
    if (!whole)
        return NVD_ERR_MPL;
    std::memset(whole.get() + size_t(n - 1) * NVD_BLOCK_SIZE, 0, NVD_BLOCK_SIZE);
    std::memcpy(whole.get(), buf, size);
    return nvd_for_runs(chain.head(), n, [&](uint32_t first, uint32_t len, uint32_t at) {
        return s->ops->write(int(s->part), whole.get() + size_t(at) * NVD_BLOCK_SIZE, first, len) != 0 ? NVD_ERR_WRITE : 0;
    });
}

// True when every block of the medium page that holds block b is free.
bool page_free(const nvd_store_t* s, uint32_t b)
{
    const uint32_t first = b - b % s->page_blocks;
    if (first + s->page_blocks > s->blocks)
        return false;
    for (uint32_t k = first; k < first + s->page_blocks; ++k)
        if (s->oat[k] != NVD_OAT_FREE)
            return false;
    return true;
}

// Takes n free blocks in ascending order and links them; the first block, or UINT32_MAX when
// there are fewer. The blocks come from pages of the medium that hold nothing else when there are
// enough of those: a power cut while a page is programmed can spoil the page's other blocks, which
// must then not be live data or meta-data. Otherwise the first n free blocks are taken.
uint32_t link_free_blocks(nvd_store_t* s, uint32_t n)
{
    for (int pass = s->page_blocks > 1 ? 0 : 1; pass < 2; ++pass) {
        uint32_t first = UINT32_MAX, prev = UINT32_MAX, got = 0;
        bool in_own_page = pass == 1;
        for (uint32_t b = s->meta.meta_blocks; b < s->blocks && got < n; ++b) {
            if (b % s->page_blocks == 0)
                in_own_page = pass == 1 || page_free(s, b);
            if (s->oat[b] != NVD_OAT_FREE || !in_own_page)
                continue;
            if (prev == UINT32_MAX)
                first = b;
            else
                s->oat[prev] = b;
            s->oat[b] = NVD_OAT_LAST;
            prev = b;
            ++got;
        }
        if (got == n)
            return first;
        for (uint32_t b = first, k = 0; k < got; ++k) {
            const uint32_t next = s->oat[b];
            s->oat[b] = NVD_OAT_FREE;
            b = next;
        }
    }
    printk("%s: nvd_link_oat: %s", nvd_name(s), "out of flash memory!");
    return UINT32_MAX;
}

// Writes the object into newly allocated blocks; on success *out describes it (the table links
// its blocks and the free count is down). On failure the allocation is undone.
int add_object(nvd_store_t* s, nvd_obj_t* out, const uint8_t* buf, uint32_t size)
{
    const uint32_t n = nvd_blocks_for(size);
    if (n > s->meta.free_blocks) {
        printk("%s: nvd_add_object: %s", nvd_name(s), "out of flash memory!");
        return NVD_ERR_NO_SPACE;
    }
    const uint32_t first = link_free_blocks(s, n);
    if (first == UINT32_MAX)
        return NVD_ERR_NO_SPACE;
    nvd_obj_t o{size, first, n, tavsh::crc32(buf, size)};
    s->meta.free_blocks -= n;
    int r;
    {
        nvd_chain chain(s, first, n);
        r = chain.ok() ? write_object(s, chain, n, buf, size) : NVD_ERR_MPL;
        if (const int rr = chain.release(); r == 0)
            r = rr;
    }
    if (r != 0) {
        free_object(s, o);
        return r;
    }
    *out = o;
    return 0;
}

// The fixed pool of chain nodes and the table memory.
int make_memory(nvd_store_t* s)
{
    const uint32_t b = s->blocks;
    const SIZE node_bytes = TSZ_MPF(b, sizeof(nvd_node_t));
    VP nodes = nullptr, oat = nullptr, oat_flash = nullptr;
    if (pget_mpl(MPL_CACHED, UINT(b * 4), &oat) != E_OK || pget_mpl(MPL_CACHED, UINT(b * 4), &oat_flash) != E_OK ||
        pget_mpl(MPL_CACHED, UINT(node_bytes), &nodes) != E_OK) {
        printk("%s: %s", nvd_name(s), "pget_mpl failed!");
        for (VP p : {oat, oat_flash, nodes})
            if (p)
                rel_mpl(MPL_CACHED, p);
        return NVD_ERR_MPL;
    }
    s->oat = static_cast<uint32_t*>(oat);
    s->oat_flash = static_cast<uint32_t*>(oat_flash);
    s->node_mem = nodes;
    const T_CMPF c{.mpfatr = TA_TFIFO, .blkcnt = UINT(b), .blksz = UINT(sizeof(nvd_node_t)), .mpf = nodes};
    const ER_ID id = acre_mpf(&c);
    if (id <= 0) {
        printk("%s: can't create mpf", nvd_name(s));
        return NVD_ERR_MPF;
    }
    s->mpf = int16_t(id);
    return 0;
}

nvd_store_t g_stores[NVD_STORES];

} // namespace

// ---- chains ----

nvd_chain::nvd_chain(nvd_store_t* s, uint32_t first, uint32_t count) : s_(s)
{
    nvd_node_t* tail = nullptr;
    uint32_t b = first;
    for (uint32_t k = 0; k < count; ++k) {
        VP blk = nullptr;
        if (b < s->meta.meta_blocks || b >= s->blocks || pget_mpf(s->mpf, &blk) != E_OK) {
            if (b >= s->meta.meta_blocks && b < s->blocks)
                printk("%s: pget_mpf failed", nvd_name(s));
            release();
            return;
        }
        auto* node = static_cast<nvd_node_t*>(blk);
        *node = {nullptr, b};
        (tail ? tail->next : head_) = node;
        tail = node;
        b = s->oat[b];
    }
}

int nvd_chain::release()
{
    int r = 0;
    while (head_) {
        nvd_node_t* next = head_->next;
        if (rel_mpf(s_->mpf, head_) != E_OK) {
            printk("%s: rel_mpf failed", nvd_name(s_));
            r = NVD_ERR_NODE_REL;
        }
        head_ = next;
    }
    return r;
}

// ---- the store record ----

const char* nvd_store_name(int store) { return store >= 0 && store < NVD_STORES ? NAMES[store] : "nvd-?"; }
const char* nvd_name(const nvd_store_t* s) { return nvd_store_name(int(s->id)); }

nvd_store_t* nvd_get_store(int store)
{
    if (store < 0 || store >= NVD_STORES)
        return nullptr;
    g_stores[store].id = uint32_t(store);
    return &g_stores[store];
}

void nvd_forget(int store)
{
    if (store >= 0 && store < NVD_STORES)
    {
        g_stores[store] = nvd_store_t{};
        g_stores[store].id = uint32_t(store);
    }
}

int nvd_init(nvd_store_t* s)
{
    if (s->initialised)
        return 0;
    clear_record(s);
    if (s->id >= uint32_t(NVD_STORES))
        return NVD_ERR_STORE;
    const bool on_card = fio_get_sm_slot() >= 0;
    s->ops = on_card ? &NVD_SM_OPS : &NVD_NAND_OPS;
    s->part = on_card ? 11 + s->id : s->id;
    s->erase_arg = on_card ? 0 : 1;
    // Blocks per page of the medium: NAND programs whole pages of several blocks.
    const nand_dev_t* dev = nand_get_dev();
    s->page_blocks = !on_card && dev && dev->page_size >= NVD_BLOCK_SIZE && dev->page_size <= 16 * NVD_BLOCK_SIZE
                         ? dev->page_size / NVD_BLOCK_SIZE
                         : 1;
    int r = 0;
    if (!s->ops->is_init(int(s->part)) && s->ops->init(int(s->part)) != 0)
        r = NVD_ERR_PART_INIT;
    if (r == 0) {
        s->block_size = NVD_BLOCK_SIZE;
        s->blocks = s->ops->block_count(int(s->part));
        s->objects = NVD_OBJECTS;
        s->part_size = s->blocks * NVD_BLOCK_SIZE;
        // A partition must hold its meta-data and one data block, and no more blocks than the
        // store sizes its memory for.
        if (s->blocks == 0 || s->blocks > NVD_MAX_BLOCKS)
            r = NVD_ERR_PART_INIT;
        else if (nvd_meta_blocks(s->blocks) >= s->blocks)
            r = NVD_ERR_META_SIZE;
    }
    if (r == 0)
        r = make_memory(s);
    if (r == 0) {
        nvd_meta_empty(s);
        r = nvd_load_meta(s);
        if (r == NVD_ERR_READ || r == NVD_ERR_META_INVALID) {
            printk("%s: %s!", nvd_name(s), "reset meta-data");
            r = nvd_save_meta(s);
        }
    }
    if (r != 0) {
        release(s);
        clear_record(s);
        printk("%s: nvd_init failed", nvd_name(s));
        return r;
    }
    s->initialised = 1;
    return 0;
}

int nvd_deinit(nvd_store_t* s)
{
    if (!s->initialised)
        return 0;
    if (release(s) != 0)
        return -1;
    clear_record(s);
    return 0;
}

int nvd_reinit(nvd_store_t* s)
{
    if (!s->ops) {
        const bool on_card = fio_get_sm_slot() >= 0;
        s->ops = on_card ? &NVD_SM_OPS : &NVD_NAND_OPS;
        s->part = on_card ? 11 + s->id : s->id;
        s->erase_arg = on_card ? 0 : 1;
    }
    const int e = s->ops->erase(int(s->part), int(s->erase_arg));
    if (s->initialised) {
        if (nvd_deinit(s) != 0)
            printk("%s: nvd_deinit failed", nvd_name(s));
        else if (nvd_init(s) != 0)
            printk("%s: nvd_init failed", nvd_name(s));
    }
    return e;
}

int nvd_error_handler(nvd_store_t* s, int err)
{
    int r;
    if (err == NVD_ERR_READ || err == NVD_ERR_WRITE || err == NVD_ERR_META_WRITE) {
        printk("%s error(%d): %s and %s!", nvd_name(s), err, "erase nvd partition", "reset meta-data");
        r = nvd_reset(s, false);
        if (r == 0 && (r = nvd_save_meta(s)) != 0)
            printk("%s: nvd_error_handler: save_meta failed", nvd_name(s));
    } else {
        r = nvd_load_meta(s);
    }
    if (r != 0)
        printk("%s: fatal error!", nvd_name(s));
    return err;
}

int nvd_get_size(nvd_store_t* s, int id)
{
    if (const int r = nvd_init(s); r != 0)
        return r;
    if (bad_id(s, id))
        return NVD_ERR_ID;
    return int(s->meta.obj[id].size);
}

int nvd_get_info(nvd_store_t* s, nvd_info_t* info)
{
    if (const int r = nvd_init(s); r != 0)
        return r;
    if (!info)
        return -1;
    *info = {s->meta.meta_blocks, s->objects, 0, s->meta.free_blocks, {}};
    for (uint32_t i = 0; i < NVD_OBJECTS; ++i) {
        info->obj[i] = s->meta.obj[i];
        info->present += s->meta.obj[i].size != 0;
    }
    return 0;
}

int nvd_save(nvd_store_t* s, int id, const void* buf, uint32_t size)
{
    if (const int r = nvd_init(s); r != 0)
        return r;
    if (bad_id(s, id))
        return NVD_ERR_ID;
    const auto* bytes = static_cast<const uint8_t*>(buf);
    nvd_obj_t& rec = s->meta.obj[id];
    int r = 0;
    if (size == 0 || !buf) {
        r = NVD_ERR_NO_OBJECT;
    } else if (nvd_blocks_for(size) > s->blocks - s->meta.meta_blocks) {
        // Larger than the whole data area: nothing is freed or allocated for it.
        printk("%s: nvd_add_object: %s", nvd_name(s), "out of flash memory!");
        r = NVD_ERR_NO_SPACE;
    } else if (rec.size == 0) {
        r = add_object(s, &rec, bytes, size);
    } else if (nvd_blocks_for(size) <= s->meta.free_blocks) {
        // A second copy fits: write it to free blocks, then let the meta-data switch over.
        nvd_obj_t fresh{};
        r = add_object(s, &fresh, bytes, size);
        if (r == 0) {
            free_object(s, rec);
            rec = fresh;
        }
    } else if (rec.size == size) {
        nvd_chain chain(s, rec.first, rec.count);
        r = chain.ok() ? write_object(s, chain, rec.count, bytes, size) : NVD_ERR_MPL;
        if (const int rr = chain.release(); r == 0)
            r = rr;
        if (r == 0)
            rec.crc = tavsh::crc32(bytes, size);
    } else {
        free_object(s, rec);
        r = add_object(s, &rec, bytes, size);
    }
    if (r == 0)
        r = nvd_save_meta(s);
    if (r < 0) {
        nvd_error_handler(s, r);
        printk("%s: nvd_save failed", nvd_name(s));
    }
    return r;
}

int nvd_load(nvd_store_t* s, int id, void* buf, uint32_t size)
{
    if (const int r = nvd_init(s); r != 0)
        return r;
    if (bad_id(s, id))
        return NVD_ERR_ID;
    const nvd_obj_t rec = s->meta.obj[id];
    if (rec.size == 0 || rec.size != size || !buf) {
        printk("%s: nvd_load: %s", nvd_name(s), "object is not exist!");
        return NVD_ERR_NO_OBJECT;
    }
    auto* out = static_cast<uint8_t*>(buf);
    int r;
    {
        nvd_chain chain(s, rec.first, rec.count);
        nvd_pool_buf last(s, NVD_BLOCK_SIZE);
        if (!chain.ok() || !last) {
            r = NVD_ERR_MPL;
        } else {
            const uint32_t whole = rec.count - 1;
            r = nvd_for_runs(chain.head(), whole, [&](uint32_t first, uint32_t len, uint32_t at) {
                return s->ops->read(int(s->part), out + size_t(at) * NVD_BLOCK_SIZE, first, len) != 0 ? NVD_ERR_READ : 0;
            });
            const nvd_node_t* n = chain.head();
            for (uint32_t k = 0; k < whole; ++k)
                n = n->next;
            if (r == 0 && s->ops->read(int(s->part), last.get(), n->block, 1) != 0)
                r = NVD_ERR_READ;
            if (r == 0)
                std::memcpy(out + size_t(whole) * NVD_BLOCK_SIZE, last.get(), size - whole * NVD_BLOCK_SIZE);
        }
        if (const int rr = chain.release(); r == 0)
            r = rr;
    }
    if (r == 0 && tavsh::crc32(out, size) != rec.crc) {
        printk("%s: object %d crc error!", nvd_name(s), id);
        printk("%s: nvd_load failed", nvd_name(s));
        return NVD_ERR_CRC;
    }
    if (r < 0) {
        nvd_error_handler(s, r);
        printk("%s: nvd_load failed", nvd_name(s));
    }
    return r;
}

int nvd_erase(nvd_store_t* s, int id)
{
    if (const int r = nvd_init(s); r != 0)
        return r;
    if (bad_id(s, id))
        return NVD_ERR_ID;
    if (s->meta.obj[id].size == 0)
        return 0;
    free_object(s, s->meta.obj[id]);
    const int r = nvd_save_meta(s);
    if (r < 0) {
        printk("%s: nvd_erase failed", nvd_name(s));
        nvd_error_handler(s, r);
    }
    return r;
}

int nvd_save_to_file(nvd_store_t* s, int id, uint32_t size, ff_file_t* f)
{
    if (const int r = nvd_init(s); r != 0)
        return r;
    if (bad_id(s, id))
        return NVD_ERR_ID;
    const nvd_obj_t rec = s->meta.obj[id];
    if (rec.size == 0 || rec.size != size) {
        printk("%s: nvd_load: %s", nvd_name(s), "object is not exist!");
        return NVD_ERR_NO_OBJECT;
    }
    int r = 0;
    uint32_t crc = crc32_init();
    {
        nvd_chain chain(s, rec.first, rec.count);
        nvd_pool_buf blk(s, NVD_BLOCK_SIZE);
        if (!chain.ok() || !blk)
            r = NVD_ERR_MPL;
        uint32_t left = size;
        for (const nvd_node_t* n = chain.head(); r == 0 && n; n = n->next) {
            if (s->ops->read(int(s->part), blk.get(), n->block, 1) != 0) {
                r = NVD_ERR_READ;
                break;
            }
            const uint32_t k = std::min(left, NVD_BLOCK_SIZE);
            if (ff_fwrite(blk.get(), 1, k, f) != int(k)) {
                r = NVD_ERR_META_WRITE;
                break;
            }
            crc = crc_update2(blk.get(), k, crc);
            left -= k;
        }
        if (const int rr = chain.release(); r == 0)
            r = rr;
    }
    if (r == 0 && crc32_final(crc) != rec.crc) {
        printk("%s: object %d crc error!", nvd_name(s), id);
        printk("%s: nvd_load failed", nvd_name(s));
        return NVD_ERR_CRC;
    }
    if (r < 0) {
        // A short write to the file says nothing about the store.
        if (r != NVD_ERR_META_WRITE)
            nvd_error_handler(s, r);
        printk("%s: nvd_load failed", nvd_name(s));
    }
    return r;
}
