// Helpers of the print orders, the index stores and the play lists.
#include "src/mw/dmf/dmf_lists_util.h"

#include "src/comsvc/printk.h"
#include "src/fio/ff.h"
#include "src/fio/scardmgr.h"
#include "src/mw/mw_services.h"
#include "src/mw/mw_sys.h"

ER_ID dmf_create_mutex()
{
    // Waiting tasks get the mutex in order of arrival; the ceiling priority has no effect with
    // this attribute.
    const T_CMTX cmtx{.mtxatr = TA_TFIFO, .ceilpri = 0};
    return acre_mtx(&cmtx);
}

dmf_pool_block::dmf_pool_block(uint32_t size, bool quiet)
{
    void* p = nullptr;
    if (size == 0 || mw_mpl_get(1, &p, nullptr, size) != 0 || !p) {
        if (!quiet)
            printk("Fail to get mpl, size %x", unsigned(size));
        return;
    }
    data_ = static_cast<uint8_t*>(p);
    size_ = size;
}

dmf_pool_block::~dmf_pool_block() { release(); }

bool dmf_pool_block::release()
{
    if (!data_)
        return true;
    // The members are cleared even when the pool refuses the block, so the destructor does not try
    // a second release.
    const bool ok = mw_mpl_rel(1, data_) >= 0;
    data_ = nullptr;
    size_ = 0;
    return ok;
}

int dmf_active_slot()
{
    // Slots 0 to 25 match the letters A to Z, so callers can add the slot to u'A' once they have
    // ruled out -1.
    const int slot = VMP_system_cmd(MW_SYS_GET_ACTIVE, 0, 0);
    return slot < 0 || slot >= 26 ? -1 : slot;
}

int dmf_card_wp(int letter)
{
    // Either case works: 'D' and 'd' both give slot 3.
    const int slot = letter >= 'a' ? letter - 'a' : letter - 'A';
    scardmgr_status_t st{};
    if (slot < 0 || slot >= 26 || scardmgr_get_status(slot, &st) < 0)
        return -1;
    return st.write_protect ? 1 : 0;
}

int dmf_replace_file(const char16_t* work, const char16_t* list)
{
    ff_stat_t st{};
    // A list that does not exist yet skips the removal, so the first write takes the same path.
    if (ff_fstat(list, &st) >= 0 && ff_remove(list) < 0)
        return -1;
    // The rename refuses an existing name, hence the removal first.
    return ff_move(work, list) < 0 ? -1 : 0;
}

void dmf_repair_file(const char16_t* work, const char16_t* list)
{
    ff_stat_t st{};
    if (ff_fstat(work, &st) < 0)
        return;
    if (ff_fstat(list, &st) < 0)
        ff_move(work, list);
    else
        ff_remove(work);
}

int32_t dmf_store_size_get(const char* who, const void* ctx, ID mtx, uint32_t param, uint32_t* out,
                           uint32_t scale, dmf_store_size_t (*read)())
{
    if (!ctx) {
        printk("ctx_index_t is NULL");
        return -1;
    }
    dmf_mutex_guard lock(mtx);
    const dmf_store_size_t s = read();
    if (param == 1 && out) {
        *out = s.total * scale;
        return 0;
    }
    // The division comes before the scaling and drops the remainder: total 1000, count 3 and scale
    // 4 give 333 * 4 = 1332, not 1333.
    if (param == 2 && out) {
        *out = s.total / s.count * scale;
        return 0;
    }
    printk("%s parameter error", who);
    return -1;
}
