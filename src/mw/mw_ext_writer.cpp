#include "src/mw/mw_ext_writer.h"

#include <array>

#include "sim/kernel/itron.h"

namespace {

// A handle is a tag above the slot number plus one: a stray word (a cut address, a count) does
// not name a writer by chance.
constexpr uint32_t TAG = 0x57520000u;
constexpr uint32_t TAG_MASK = 0xffff0000u;

std::array<mw_ext_producer_t, MW_EXT_WRITERS> g_writers{};

} // namespace

uint32_t mw_ext_writer_handle(mw_ext_producer_t writer)
{
    if (!writer)
        return 0;
    uint32_t handle = 0;
    loc_cpu();
    for (size_t i = 0; i < g_writers.size() && !handle; ++i)
        if (g_writers[i] == writer)
            handle = TAG | uint32_t(i + 1);
    for (size_t i = 0; i < g_writers.size() && !handle; ++i) {
        if (!g_writers[i]) {
            g_writers[i] = writer;
            handle = TAG | uint32_t(i + 1);
        }
    }
    unl_cpu();
    return handle;
}

mw_ext_producer_t mw_ext_writer_of(uint32_t handle)
{
    if ((handle & TAG_MASK) != TAG)
        return nullptr;
    const uint32_t slot = handle & ~TAG_MASK;
    if (slot == 0 || slot > g_writers.size())
        return nullptr;
    loc_cpu();
    const mw_ext_producer_t w = g_writers[slot - 1];
    unl_cpu();
    return w;
}

void mw_ext_writer_reset() { g_writers.fill(nullptr); }
