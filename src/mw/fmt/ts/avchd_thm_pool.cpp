// What the AVCHD thumbnail muxer and demuxer share: their instance pools under a kernel mutex and
// the claim of the thumbnail data file's name.
#include <cstring>

#include "sim/kernel/itron.h"
#include "src/comsvc/printk.h"
#include "src/mw/fmt/ts/avchd_thm.h"
#include "src/mw/mw_services.h"
#include "src/mw/mw_sys.h"

namespace {

// Holds the pool's mutex for a scope, so each return path in take and give unlocks it; copying is
// deleted because a second destructor would unlock again.
class pool_lock {
  public:
    explicit pool_lock(const avchd_thm_pool_t& p) : id_(p.mtx) { loc_mtx(ID(id_)); }
    ~pool_lock() { unl_mtx(ID(id_)); }
    pool_lock(const pool_lock&) = delete;
    pool_lock& operator=(const pool_lock&) = delete;

  private:
    int16_t id_;
};

} // namespace

int avchd_thm_pool_init(avchd_thm_pool_t& p, const char* again, const char* no_mutex, const char* no_ctx)
{
    if (p.inited) {
        printk("%s", again);
        return -1;
    }
    const T_CMTX cmtx{.mtxatr = TA_INHERIT, .ceilpri = 0};
    const ER_ID mtx = acre_mtx(&cmtx);
    if (mtx <= 0) {
        printk("%s", no_mutex);
        return -1;
    }
    void* block = nullptr;
    const uint32_t size = uint32_t(sizeof(avchd_thm_pool_t::inst_t)) * p.max_instances;
    if (mw_mpl_get(1, &block, nullptr, size) != 0) {
        // The mutex id is not yet stored in the pool, so it must be deleted here or it would leak.
        del_mtx(mtx);
        printk("%s", no_ctx);
        return -1;
    }
    // Zeroed records have in_use 0, so every slot starts free.
    std::memset(block, 0, size);
    p.insts = static_cast<avchd_thm_pool_t::inst_t*>(block);
    p.mtx = int16_t(mtx);
    // Set last, since take and give test it before using the mutex or the array.
    p.inited = 1;
    return 0;
}

// First free slot wins: with max_instances 2, a third take returns null until one is given back.
avchd_thm_pool_t::inst_t* avchd_thm_pool_take(avchd_thm_pool_t& p)
{
    if (!p.inited)
        return nullptr;
    pool_lock lock(p);
    for (uint16_t i = 0; i < p.max_instances; ++i) {
        if (!p.insts[i].in_use) {
            p.insts[i] = {i, 1};
            return &p.insts[i];
        }
    }
    return nullptr;
}

void avchd_thm_pool_give(avchd_thm_pool_t& p, avchd_thm_pool_t::inst_t* inst)
{
    if (!p.inited || !inst)
        return;
    // Clearing the record under the lock zeroes in_use, which frees the slot.
    pool_lock lock(p);
    *inst = {};
}

int avchd_thm_accepts(mw_arg_t name)
{
    const char16_t* e = fmt_get_extension(reinterpret_cast<const char16_t*>(name));
    if (!e || !e[0])
        return -1;
    // A zero result means a match: "thumb.tdt" is accepted, "THUMB.TID" gives -1.
    return VMP_system_cmd(MW_SYS_WSTR_PREFIX, reinterpret_cast<mw_arg_t>(e), reinterpret_cast<mw_arg_t>(u"TDT")) == 0
               ? 0
               : -1;
}
