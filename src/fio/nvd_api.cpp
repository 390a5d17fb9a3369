// The locked front of the object stores: one mutex per store serialises the tasks that use it.
#include "src/comsvc/printk.h"
#include "src/fio/nvd.h"

namespace {

// Holds the store's mutex, when it was made, for one call; a refused lock is printed and the call
// goes on.
class store_call {
public:
    // An unknown store leaves s_ null and held_ false, so the destructor touches nothing and each
    // wrapper turns the null get() into NVD_ERR_STORE.
    explicit store_call(int store) : s_(nvd_get_store(store))
    {
        if (!s_) {
            printk("nvd can't get object");
            return;
        }
        // Without a created mutex the call runs unserialised instead of failing.
        if (s_->lock_created) {
            held_ = loc_mtx(s_->mtx) == E_OK;
            if (!held_)
                printk("nvd_lock failure");
        }
    }
    ~store_call()
    {
        // Tests held_, not lock_created: a call whose lock was refused must not release a mutex it
        // doesn't own.
        if (held_ && unl_mtx(s_->mtx) != E_OK)
            printk("nvd_unlock failure");
    }
    store_call(const store_call&) = delete;
    store_call& operator=(const store_call&) = delete;
    nvd_store_t* get() const { return s_; }

private:
    nvd_store_t* s_;
    bool held_ = false;
};

} // namespace

int nvd_init_lock(int store)
{
    nvd_store_t* s = nvd_get_store(store);
    if (!s) {
        printk("nvd can't get object");
        return NVD_ERR_STORE;
    }
    // Repeated calls succeed and keep the existing mutex, so no second kernel id is used up.
    if (s->lock_created)
        return 0;
    const T_CMTX c{.mtxatr = 0, .ceilpri = 0};
    const ER_ID id = acre_mtx(&c);
    // acre_mtx returns a positive id on success and a negative error code otherwise.
    if (id <= 0)
        return NVD_ERR_MPF;
    s->mtx = int16_t(id);
    // Set after mtx, because store_call reads this flag to decide whether mtx can be used.
    s->lock_created = 1;
    return 0;
}

int nvd_del_lock(int store)
{
    nvd_store_t* s = nvd_get_store(store);
    if (!s) {
        printk("nvd can't get object");
        return NVD_ERR_STORE;
    }
    // A failed delete keeps both id and flag, so the store stays locked as before; a store without
    // a lock just returns 0.
    if (s->lock_created && del_mtx(s->mtx) != E_OK)
        return -1;
    s->mtx = 0;
    s->lock_created = 0;
    return 0;
}

int nvd_api_init(int store)
{
    // c is destroyed after the return value is computed, so the inner function runs wholly under
    // the mutex; the wrappers below rely on this too.
    store_call c(store);
    return c.get() ? nvd_init(c.get()) : NVD_ERR_STORE;
}

int nvd_api_deinit(int store)
{
    store_call c(store);
    return c.get() ? nvd_deinit(c.get()) : NVD_ERR_STORE;
}

int nvd_api_load(int store, int id, void* buf, uint32_t size)
{
    store_call c(store);
    return c.get() ? nvd_load(c.get(), id, buf, size) : NVD_ERR_STORE;
}

int nvd_api_save(int store, int id, const void* buf, uint32_t size)
{
    store_call c(store);
    return c.get() ? nvd_save(c.get(), id, buf, size) : NVD_ERR_STORE;
}

int nvd_api_erase(int store, int id)
{
    store_call c(store);
    return c.get() ? nvd_erase(c.get(), id) : NVD_ERR_STORE;
}

int nvd_api_get_size(int store, int id)
{
    store_call c(store);
    return c.get() ? nvd_get_size(c.get(), id) : NVD_ERR_STORE;
}

int nvd_api_reinit(int store)
{
    store_call c(store);
    return c.get() ? nvd_reinit(c.get()) : NVD_ERR_STORE;
}

int nvd_api_get_info(int store, nvd_info_t* info)
{
    store_call c(store);
    return c.get() ? nvd_get_info(c.get(), info) : NVD_ERR_STORE;
}

int nvd_api_save_to_file(int store, int id, uint32_t size, ff_file_t* f)
{
    // The mutex stays held until the inner function returns, so other tasks using this store wait
    // for the whole export.
    store_call c(store);
    return c.get() ? nvd_save_to_file(c.get(), id, size, f) : NVD_ERR_STORE;
}
