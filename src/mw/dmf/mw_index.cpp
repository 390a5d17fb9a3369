// The index module's contexts and the implementation lookup its front shares.
#include "src/mw/dmf/mw_index.h"

#include "src/comsvc/printk.h"
#include "src/mw/mw_cmd.h"

namespace {

constexpr int CONTEXTS = 4;
// A slot is free while its flag here is 0. The flag and the context share one index, so both have
// to change together.
ctx_index_t g_ctx[CONTEXTS];
uint8_t g_ctx_used[CONTEXTS];

} // namespace

int32_t mw_index_look_for_unsaved()
{
    const int32_t found = mw_index_cmd(MW_INDEX_CHECK, 0, 0);
    if (found < 0 && found != IDX_CHECK_DRIVE_ABSENT)
        mw_index_cmd(MW_INDEX_RESET, 0, 0);
    return found;
}

int mw_index_create(mw_arg_t id, const mw_index_ops_t** out)
{
    const mw_registry_t& r = mw_registry();
    // Only the low 32 bits of the id count. 255 gets its own message ahead of the range check.
    const auto n = static_cast<int32_t>(static_cast<uint32_t>(id));
    if (n == 255) {
        printk("id is not register in mw_index_create");
        return -1;
    }
    if (n < 0 || n >= r.index_count) {
        printk("MW didn't have such index implementation -- %d", int(n));
        return -1;
    }
    // A null out turns the call into a plain test of whether the id names a registered store.
    if (out)
        *out = reinterpret_cast<const mw_index_ops_t*>(r.index[n]);
    return 0;
}

ctx_index_t* mw_index_alloc_context()
{
    for (int i = 0; i < CONTEXTS; ++i) {
        if (!g_ctx_used[i]) {
            g_ctx_used[i] = 1;
            g_ctx[i] = ctx_index_t{};
            return &g_ctx[i];
        }
    }
    printk("OUT OF INDEX_CONTEXT");
    return nullptr;
}

int mw_index_free_context(ctx_index_t* ctx)
{
    for (int i = 0; i < CONTEXTS; ++i) {
        // The match is by address, so null or a foreign pointer ends in the failure below, while
        // freeing the same slot twice still answers 0.
        if (ctx == &g_ctx[i]) {
            g_ctx_used[i] = 0;
            g_ctx[i] = ctx_index_t{};
            return 0;
        }
    }
    printk("index context release fail");
    return -1;
}

void mw_index_reset_contexts()
{
    for (int i = 0; i < CONTEXTS; ++i) {
        g_ctx_used[i] = 0;
        g_ctx[i] = ctx_index_t{};
    }
}
