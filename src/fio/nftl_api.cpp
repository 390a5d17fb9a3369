// The NAND storage partition API: every call holds its partition's mutex around the
// translation layer, so tasks can share a partition.
#include "src/fio/nftl_api.h"

#include "sim/kernel/itron.h"
#include "src/comsvc/printk.h"
#include "src/fio/nftl/nftl.h"

#include <algorithm>

namespace {

// While initialised is 0, as it is at start-up, part_call skips locking and the call runs
// unprotected.
struct nftl_lock_record {
    uint32_t initialised = 0;
    ID mtx = 0;
};
nftl_lock_record g_locks[NAND_NUM_PARTS];

// Holds the partition's mutex for one call; a lock failure is printed and the call goes on.
class part_call {
public:
    // The id is range-checked before it indexes g_locks. Callers must test get() for null before
    // they use the partition.
    explicit part_call(int id) : p_(nftl_part(id)), lock_(id >= 0 && id < NAND_NUM_PARTS ? &g_locks[id] : nullptr)
    {
        if (p_)
            p_->id = uint32_t(id);
        if (lock_ && lock_->initialised) {
            // held_ records whether the lock was really obtained, so the destructor never releases
            // a mutex this call does not own.
            held_ = loc_mtx(lock_->mtx) == E_OK;
            if (!held_)
                printk("%s: lock failure\n", nftl_name(p_));
        }
    }
    // Runs after the caller's return value has been computed, so even a plain field read in a
    // return statement happens under the mutex.
    ~part_call()
    {
        if (held_ && unl_mtx(lock_->mtx) != E_OK)
            printk("%s: unlock failure\n", nftl_name(p_));
    }
    // A copy would unlock the same mutex a second time.
    part_call(const part_call&) = delete;
    part_call& operator=(const part_call&) = delete;
    nftl_part_t* get() const { return p_; }

private:
    nftl_part_t* p_;
    nftl_lock_record* lock_;
    bool held_ = false;
};

} // namespace

// Call this before tasks share the partition. A repeated call returns 0 and keeps the existing
// mutex.
int nftl_api_init_lock(int id)
{
    if (id < 0 || id >= NAND_NUM_PARTS)
        return -1;
    if (g_locks[id].initialised)
        return 0;
    const T_CMTX c{.mtxatr = TA_TFIFO, .ceilpri = 0};
    const ER_ID m = acre_mtx(&c);
    // acre_mtx returns a positive ID on success and a negative error code otherwise; on failure
    // the record stays unset.
    if (m <= 0)
        return -1;
    g_locks[id] = {1, m};
    return 0;
}

int nftl_api_is_init(int id)
{
    part_call c(id);
    return c.get() ? nftl_is_init(c.get()) : 0;
}

int nftl_api_init(int id, int mode)
{
    part_call c(id);
    return c.get() ? nftl_init(c.get(), uint32_t(mode)) : -1;
}

int nftl_api_deinit(int id)
{
    part_call c(id);
    return c.get() ? nftl_deinit(c.get()) : -1;
}

int nftl_api_read(int id, uint8_t* buf, uint32_t start, uint32_t count)
{
    part_call c(id);
    return c.get() ? nftl_lread(c.get(), buf, start, count) : -1;
}

int nftl_api_write(int id, const uint8_t* buf, uint32_t start, uint32_t count)
{
    part_call c(id);
    return c.get() ? nftl_lwrite(c.get(), buf, start, count) : -1;
}

int nftl_api_sync(int id)
{
    part_call c(id);
    return c.get() ? nftl_sync(c.get()) : -1;
}

uint32_t nftl_api_get_total_sectors(int id)
{
    part_call c(id);
    return c.get() ? c.get()->logical_sectors : 0;
}

int nftl_api_get_info(int id, nftl_info_t* info)
{
    part_call c(id);
    nand_dev_t* dev = nand_get_dev();
    if (!c.get() || !info || !dev)
        return -1;
    // Indexing by id has to wait until the check above has refused an unknown partition. The
    // geometry comes from the device table, the bad block count and logical size from the
    // partition's current state.
    const nand_part_t& part = dev->part[id];
    *info = {part.start_ichunk_block, part.ichunk_blocks, part.start_ftl_block, part.ftl_blocks,
             uint16_t(part.lblks_per_zone), uint16_t(part.pblks_per_zone), c.get()->bb_count,
             c.get()->logical_sectors, part.total_zones};
    return 0;
}

int nftl_api_get_bb_info(int id, nftl_bb_info_t* info)
{
    part_call c(id);
    if (!c.get() || !info)
        return -1;
    // The counters are copied under one lock, so they belong to the same moment.
    const nftl_part_t* p = c.get();
    *info = {p->bb_count, p->initial_bad, p->handler_calls, p->failed_writes, p->read_errors, p->erase_failures};
    return 0;
}

int nftl_api_reclaim(int id, int mode)
{
    part_call c(id);
    return c.get() ? nftl_reclaim_bad_block(c.get(), uint32_t(mode)) : -1;
}

int nftl_api_check_unused(int id, nftl_unmarked_t* out, uint32_t limit)
{
    part_call c(id);
    return c.get() ? nftl_check_unmarked(c.get(), out, limit) : -1;
}

// Mode 1 erases, 2 and 3 only verify, and any other mode goes straight to the table rebuild. On an
// unmounted partition the result is that of the blanking step alone.
int nftl_api_erase_partition(int id, int mode)
{
    part_call c(id);
    nftl_part_t* p = c.get();
    if (!p)
        return -1;
    int rc = 0;
    if (mode == 1) {
        rc = nftl_blank_erase(id, 1);
        // Reclaiming needs the mounted bad block list, and it comes before the rebuild so that the
        // new tables start from the shortened list.
        if (rc == 0 && p->initialised)
            rc = nftl_reclaim_bad_block(p, 2);
    } else if (mode == 2) {
        rc = nftl_blank_verify_light(id);
    } else if (mode == 3) {
        rc = nftl_blank_verify(id);
    }
    // Returning here leaves the tables of a mounted partition as they were.
    if (rc < 0) {
        printk("%s: erase_partition: blanking failed!\n", nftl_name(p));
        return rc;
    }
    if (p->initialised) {
        // The old tables must be released before new ones are built. The result of the rebuild
        // replaces rc and is what the caller gets, even when it is an error.
        if ((rc = nftl_free_tables(p)) < 0) {
            printk("%s: erase_partition: free tables failed!\n", nftl_name(p));
            return rc;
        }
        if ((rc = nftl_rebuild_tables(p)) < 0)
            printk("%s: erase_partition: init tables failed!\n", nftl_name(p));
        // Every block of the partition is erased now; nothing may be appended in place.
        std::fill(p->blk_state.begin(), p->blk_state.end(), uint8_t(0));
    }
    return rc;
}
