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

namespace {

// Takes a free instance and the first free context of one kind (its in-use bytes `used`, `n` of
// them), cleared by `reset`, and binds the instance to the task's slot table; null with the
// caller's messages when the contexts (`full`) or the slots (`unmarked`) run out.
template <typename Ctx, typename Reset>
mw_mmgr_inst_t* take_context(mw_mmgr_pool_t* pool, uint8_t* used, uint32_t n, Ctx* ctxs, uint32_t type,
                             const char* full, const char* unmarked, Reset reset)
{
    if (!pool)
        return nullptr;
    mw_mmgr_inst_t* in = take_instance(pool);
    if (!in)
        return nullptr;
    uint32_t k = 0;
    while (k < n && used[k])
        ++k;
    if (k == n) {
        *in = mw_mmgr_inst_t{};
        printk(full);
        return nullptr;
    }
    used[k] = 1;
    Ctx& c = ctxs[k];
    reset(c);
    in->ctx_type = type;
    in->ctx_index = uint8_t(k);
    in->ctx = &c;
    if (!mark(in)) {
        used[k] = 0;
        *in = mw_mmgr_inst_t{};
        printk(unmarked);
        return nullptr;
    }
    return in;
}

// Gives back a context of one kind with its instance; -1 with the caller's message when the
// instance holds another kind.
int rel_context(mw_mmgr_inst_t* inst, uint32_t type, uint8_t* (*used)(mw_mmgr_pool_t*), const char* wrong)
{
    if (!inst || inst->ctx_type != type || !inst->pool) {
        printk(wrong);
        return -1;
    }
    used(inst->pool)[inst->ctx_index] = 0;
    release_instance(inst);
    return 0;
}

} // namespace

mw_mmgr_inst_t* mw_mmgr_get_movie_context(mw_mmgr_pool_t* pool)
{
    return take_context(pool, pool ? pool->movie_used : nullptr, pool ? pool->n_movie : 0,
                        pool ? pool->movie : nullptr, MMGR_CTX_MOVIE, "mw_mmgr_get_movie_context: too many instances",
                        "mw_mmgr_get_mmgrmgr_context: too many instances", [](mmgr_movie_ctx_t& m) {
                            // A new recording starts from a clean context; only its work buffer stays.
                            uint8_t* buf = m.work_buf;
                            void* buf_raw = m.work_raw;
                            m = mmgr_movie_ctx_t{};
                            m.work_buf = buf;
                            m.work_raw = buf_raw;
                            m.ctx_type = MMGR_CTX_MOVIE;
                            m.marker = MMGR_CTX_MARKER;
                        });
}

int rel_movie_context(mw_mmgr_inst_t* inst)
{
    return rel_context(inst, MMGR_CTX_MOVIE, [](mw_mmgr_pool_t* p) -> uint8_t* { return p->movie_used; },
                       "ctx_type error at rel_movie_context");
}

mw_mmgr_inst_t* mw_mmgr_get_image_context(mw_mmgr_pool_t* pool)
{
    return take_context(pool, pool ? pool->image_used : nullptr, pool ? pool->n_image : 0,
                        pool ? pool->image : nullptr, MMGR_CTX_IMAGE, "mw_mmgr_get_image_context: too many instances",
                        "mw_mmgr_get_image_context: too many instances", [](mmgr_image_ctx_t& c) {
                            c = mmgr_image_ctx_t{};
                            c.ctx_type = MMGR_CTX_IMAGE;
                        });
}

int rel_image_context(mw_mmgr_inst_t* inst)
{
    return rel_context(inst, MMGR_CTX_IMAGE, [](mw_mmgr_pool_t* p) -> uint8_t* { return p->image_used; },
                       "ctx_type error at rel_image_context");
}
