/*
 * Holds one control block per capmux_id and the steps the muxers share on them; capmux_init() has
 * to succeed before capmux_take() hands out instances from a block's array.
 */
#include <cstring>

#include "src/comsvc/printk.h"
#include "src/mw/fmt/capture/capture_mux.h"
#include "src/mw/fmt/fmt_media.h"
#include "src/mw/mw_services.h"

namespace {

capmux_module_t g_modules[] = {{0, CAPMUX_INSTANCES, 0, nullptr},
                               {0, CAPMUX_INSTANCES, 0, nullptr},
                               {0, CAPMUX_INSTANCES, 0, nullptr}};

} // namespace

capmux_module_t& capmux_module(capmux_id id) { return g_modules[id]; }

void fmt_capmux_forget()
{
    for (capmux_module_t& m : g_modules)
        m = capmux_module_t{0, CAPMUX_INSTANCES, 0, nullptr};
}

int capmux_init(capmux_module_t& m, uint32_t inst_size, const char* inited_msg, const char* mutex_msg,
                const char* alloc_msg)
{
    if (m.inited) {
        printk("%s", inited_msg);
        return -1;
    }
    const T_CMTX cmtx{.mtxatr = TA_TFIFO, .ceilpri = 0};
    const ER_ID mtx = acre_mtx(&cmtx);
    if (mtx <= 0) {
        printk("%s", mutex_msg);
        return -1;
    }
    void* block = nullptr;
    const uint32_t size = inst_size * m.max_inst;
    if (mw_mpl_get(1, &block, nullptr, size) != 0) {
        // The mutex already exists here, so it is deleted, or a failed init would leak it.
        del_mtx(mtx);
        printk("%s", alloc_msg);
        return -1;
    }
    std::memset(block, 0, size);
    m.inst = block;
    m.mtx = int16_t(mtx);
    // Set last: a failed call leaves inited 0, so init can be tried again.
    m.inited = 1;
    return 0;
}

void capmux_print(const char* msg) { printk("%s", msg); }

int capmux_param(capmux_module_t& m, ctx_format_t* ctx)
{
    // The lock is the whole body of the if, taken and released at once, so the call only waits for
    // a current holder.
    if (ctx && m.inited)
        capmux_lock lock(m);
    return -1;
}

int capmux_accepts(mw_arg_t name) { return fmt_get_extension(reinterpret_cast<const char16_t*>(name)) ? 0 : -1; }
