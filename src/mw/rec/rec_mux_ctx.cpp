// The mux pool of a recorder instance and the taking and giving back of its movie and image
// contexts.
#include <cstring>
#include <memory>

#include "src/comsvc/printk.h"
#include "src/mw/mw_services.h"
#include "src/mw/rec/rec_mux.h"

namespace {

// Everything of one pool in one block of the middleware pool.
struct pool_block_t {
    mw_mmgr_pool_t pool;
    mw_mmgr_inst_t inst[MMGR_POOL_INSTANCES];
    mmgr_movie_ctx_t movie[MMGR_POOL_MOVIES];
    mmgr_image_ctx_t image[MMGR_POOL_IMAGES];
    mmgr_sound_ctx_t sound[MMGR_POOL_SOUNDS];
};

constexpr uint32_t POOL_MEM = 1;

// A free instance of the pool, marked active; null with the message when none is free.
mw_mmgr_inst_t* take_instance(mw_mmgr_pool_t* pool)
{
    for (uint32_t i = 0; i < pool->n_inst; ++i) {
        mw_mmgr_inst_t& in = pool->inst[i];
        if (in.active)
            continue;
        in = mw_mmgr_inst_t{};
        in.active = 1;
        in.own_index = uint8_t(i);
        in.pool = pool;
        return &in;
    }
    printk("mw_mmgr_get_context: too many instances");
    return nullptr;
}

// Binds the instance to the task's slot table; false when the table is full.
bool mark(mw_mmgr_inst_t* in)
{
    const int slot = mw_mmgr_mark(in->pool->rec.pipe, in->pool->rec_index, in);
    if (slot < 0)
        return false;
    in->slot = uint8_t(slot);
    in->rec_index = in->pool->rec_index;
    return true;
}

void release_instance(mw_mmgr_inst_t* in)
{
    if (in->active)
        mw_mmgr_unmark(in->slot);
    *in = mw_mmgr_inst_t{};
}

} // namespace

mw_mmgr_pool_t* mmgr_pool_create(uint8_t kind, uint8_t rec_index)
{
    void* block = nullptr;
    void* raw = nullptr;
    if (mw_mpl_get(POOL_MEM, &block, &raw, sizeof(pool_block_t)) != 0 || !block) {
        printk("mmgr_pool_create: allocate context fail");
        return nullptr;
    }
    auto* b = std::construct_at(static_cast<pool_block_t*>(block));
    mw_mmgr_pool_t& p = b->pool;
    p.n_inst = MMGR_POOL_INSTANCES;
    p.n_movie = MMGR_POOL_MOVIES;
    p.n_image = MMGR_POOL_IMAGES;
    p.n_sound = MMGR_POOL_SOUNDS;
    p.inst = b->inst;
    p.movie = b->movie;
    p.image = b->image;
    p.sound = b->sound;
    p.kind = kind;
    p.rec_index = rec_index;
    p.raw = raw;
    for (mmgr_movie_ctx_t& m : b->movie) {
        void* buf = nullptr;
        if (mw_mpl_get(POOL_MEM, &buf, &m.work_raw, MMGR_WORK_BUF_SIZE) != 0 || !buf) {
            printk("mmgr_pool_create: allocate work buffer fail");
            mmgr_pool_delete(&p);
            return nullptr;
        }
        m.work_buf = static_cast<uint8_t*>(buf);
    }
    return &p;
}

void mmgr_pool_delete(mw_mmgr_pool_t* pool)
{
    if (!pool)
        return;
    for (uint32_t i = 0; i < pool->n_movie; ++i)
        if (pool->movie[i].work_raw)
            mw_mpl_rel(POOL_MEM, pool->movie[i].work_raw);
    void* raw = pool->raw;
    std::destroy_at(reinterpret_cast<pool_block_t*>(pool));
    mw_mpl_rel(POOL_MEM, raw);
}

mw_mmgr_inst_t* mw_mmgr_get_movie_context(mw_mmgr_pool_t* pool)
{
    if (!pool)
        return nullptr;
    mw_mmgr_inst_t* in = take_instance(pool);
    if (!in)
        return nullptr;
    uint32_t k = 0;
    while (k < pool->n_movie && pool->movie_used[k])
        ++k;
    if (k == pool->n_movie) {
        *in = mw_mmgr_inst_t{};
        printk("mw_mmgr_get_movie_context: too many instances");
        return nullptr;
    }
    pool->movie_used[k] = 1;
    mmgr_movie_ctx_t& m = pool->movie[k];
    // A new recording starts from a clean context; only its work buffer stays.
    uint8_t* buf = m.work_buf;
    void* buf_raw = m.work_raw;
    m = mmgr_movie_ctx_t{};
    m.work_buf = buf;
    m.work_raw = buf_raw;
    m.ctx_type = MMGR_CTX_MOVIE;
    m.marker = MMGR_CTX_MARKER;
    in->ctx_type = MMGR_CTX_MOVIE;
    in->ctx_index = uint8_t(k);
    in->ctx = &m;
    if (!mark(in)) {
        pool->movie_used[k] = 0;
        *in = mw_mmgr_inst_t{};
        printk("mw_mmgr_get_mmgrmgr_context: too many instances");
        return nullptr;
    }
    return in;
}

int rel_movie_context(mw_mmgr_inst_t* inst)
{
    if (!inst || inst->ctx_type != MMGR_CTX_MOVIE || !inst->pool) {
        printk("ctx_type error at rel_movie_context");
        return -1;
    }
    inst->pool->movie_used[inst->ctx_index] = 0;
    release_instance(inst);
    return 0;
}

mw_mmgr_inst_t* mw_mmgr_get_image_context(mw_mmgr_pool_t* pool)
{
    if (!pool)
        return nullptr;
    mw_mmgr_inst_t* in = take_instance(pool);
    if (!in)
        return nullptr;
    uint32_t k = 0;
    while (k < pool->n_image && pool->image_used[k])
        ++k;
    if (k == pool->n_image) {
        *in = mw_mmgr_inst_t{};
        printk("mw_mmgr_get_image_context: too many instances");
        return nullptr;
    }
    pool->image_used[k] = 1;
    mmgr_image_ctx_t& c = pool->image[k];
    c = mmgr_image_ctx_t{};
    c.ctx_type = MMGR_CTX_IMAGE;
    in->ctx_type = MMGR_CTX_IMAGE;
    in->ctx_index = uint8_t(k);
    in->ctx = &c;
    if (!mark(in)) {
        pool->image_used[k] = 0;
        *in = mw_mmgr_inst_t{};
        printk("mw_mmgr_get_image_context: too many instances");
        return nullptr;
    }
    return in;
}

int rel_image_context(mw_mmgr_inst_t* inst)
{
    if (!inst || inst->ctx_type != MMGR_CTX_IMAGE || !inst->pool) {
        printk("ctx_type error at rel_image_context");
        return -1;
    }
    inst->pool->image_used[inst->ctx_index] = 0;
    release_instance(inst);
    return 0;
}
