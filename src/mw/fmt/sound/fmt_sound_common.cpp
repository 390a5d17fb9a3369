/*
 * Keeps a record with a mutex and an instance array for each sound format and hands out its
 * instances. fmt_snd_init creates both and has to come before fmt_snd_take, which walks the array.
 * fmt_snd_take locks the record itself, while fmt_snd_release does not and relies on its caller to
 * hold fmt_snd_lock.
 */
#include "src/mw/fmt/sound/fmt_sound_files.h"

#include <cstring>

#include "src/comsvc/printk.h"
#include "src/mw/mw_services.h"
#include "src/mw/mw_sys.h"

namespace {

// Maximum instances: one file each for the demuxers, two for the muxer.
fmt_snd_module_t g_modules[] = {{0, 1, nullptr, 0}, {0, 1, nullptr, 0}, {0, 1, nullptr, 0}, {0, 1, nullptr, 0},
                                {0, 2, nullptr, 0}};

} // namespace

fmt_snd_module_t& fmt_snd_module(fmt_snd_id id) { return g_modules[id]; }

void fmt_snd_reset()
{
    // Neither deletes the mutexes nor returns the blocks; only max_inst survives.
    for (fmt_snd_module_t& m : g_modules)
        m = fmt_snd_module_t{0, m.max_inst, nullptr, 0};
}

int fmt_snd_init(fmt_snd_module_t& m, const char* inited_msg, const char* mutex_msg, const char* alloc_msg)
{
    if (m.inited) {
        printk("%s", inited_msg);
        return -1;
    }
    const T_CMTX cmtx{.mtxatr = TA_INHERIT, .ceilpri = 0};
    const ER_ID mtx = acre_mtx(&cmtx);
    if (mtx <= 0) {
        printk("%s", mutex_msg);
        return -1;
    }
    void* block = nullptr;
    const uint32_t size = uint32_t(sizeof(fmt_snd_inst_t)) * m.max_inst;
    if (mw_mpl_get(1, &block, nullptr, size) != 0) {
        // The record is filled in only after both resources are had, so with the mutex deleted a
        // failed init can be repeated.
        del_mtx(mtx);
        printk("%s", alloc_msg);
        return -1;
    }
    std::memset(block, 0, size);
    m.inst = static_cast<fmt_snd_inst_t*>(block);
    m.mtx = ID(mtx);
    m.inited = 1;
    return 0;
}

int fmt_snd_take(fmt_snd_module_t& m, const char* full_msg)
{
    fmt_snd_lock lock(m);
    for (uint32_t i = 0; i < m.max_inst; ++i) {
        if (!m.inst[i].in_use) {
            m.inst[i] = fmt_snd_inst_t{};
            m.inst[i].in_use = 1;
            m.inst[i].slot = i;
            return int(i);
        }
    }
    printk("%s", full_msg);
    return -1;
}

void fmt_snd_release(fmt_snd_module_t& m, const fmt_snd_inst_t* inst)
{
    // A null pointer, or one outside this module's array, is ignored.
    if (inst && inst >= m.inst && inst < m.inst + m.max_inst)
        m.inst[inst - m.inst] = fmt_snd_inst_t{};
}

int fmt_snd_ext_is(const char16_t* name, const char16_t* ext)
{
    const char16_t* e = fmt_get_extension(name);
    if (!e)
        return -1;
    return VMP_system_cmd(MW_SYS_WSTR_PREFIX, reinterpret_cast<mw_arg_t>(e), reinterpret_cast<mw_arg_t>(ext)) == 0
               ? 0
               : -1;
}
