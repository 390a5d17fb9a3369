#include "src/comsvc/mempool.h"

#include <vector>

#include "sim/kernel/kernel.h"
#include "sim/soc/regs.h"
#include "src/comsvc/memmap.h"
#include "src/comsvc/printk.h"

namespace {

ER create_pool(ID id, const mem_region_t& region)
{
    T_CMPL pk{.mplatr = TA_TFIFO, .mplsz = region.size, .mpl = dram_virt(region.start)};
    if (pk.mpl == nullptr || region.size == 0)
        return E_PAR;
    return cre_mpl(id, &pk);
}

} // namespace

int mempool_init()
{
    const mem_map_t* map = mem_map_get();
    ER er1 = create_pool(MPL_CACHED, map->cached_heap);
    ER er2 = create_pool(MPL_NONCACHED, map->noncached_heap);
    if (er1 != E_OK || er2 != E_OK) {
        printk("mempool_init: cre_mpl failed (%d, %d)", er1, er2);
        return -1;
    }
    return 0;
}

int get_align_buf(void** aligned, void** raw, uint32_t size, uint32_t align, int cached)
{
    // The block has room for the alignment step on both sides of the buffer.
    uint64_t total = uint64_t(size) + 2 * uint64_t(align);
    VP blk = nullptr;
    if (align == 0 || total > UINT32_MAX ||
        pget_mpl(cached ? MPL_CACHED : MPL_NONCACHED, UINT(total), &blk) != E_OK) {
        printk("pget_mpl() failed in get_align_buf");
        return -1;
    }
    // Alignment is a property of the address the devices see; the window keeps page offsets,
    // but the physical address is the one that matters for any alignment.
    uint32_t phys = dram_phys(blk);
    uint32_t step = align - (phys % align);
    *raw = blk;
    *aligned = static_cast<uint8_t*>(blk) + step;
    return 0;
}

int rel_align_buf(void* raw, int cached)
{
    if (rel_mpl(cached ? MPL_CACHED : MPL_NONCACHED, raw) != E_OK) {
        printk("rel_mpl() failed in rel_align_buf");
        return -1;
    }
    return 0;
}

// Each pool with its area, then its free holes in address order. A hole's address is printed 256
// bytes past its start: the offset that readers of this listing expect.
void mpl_status_print()
{
    constexpr uint32_t HOLE_ADDR_OFFSET = 256;
    printk(" ID      ADDR       SIZE");
    printk("==========================");
    std::vector<T_VMPLHOLE> holes;
    for (ID id = 1; id <= TMAX_MPLID; id++) {
        T_VOBJ obj{};
        if (vref_obj(TOBJ_MPL, id, &obj) != E_OK || obj.area == nullptr || obj.init == 0)
            continue;
        // The list can change between the count and the copy (a handler may release a block):
        // copy again until it fits.
        UINT count = 0;
        if (vref_mpl_holes(id, nullptr, 0, &count) != E_OK)
            continue;
        ER er = E_OK;
        do {
            holes.resize(count);
            er = vref_mpl_holes(id, holes.data(), UINT(holes.size()), &count);
        } while (er == E_OK && count > holes.size());
        if (er != E_OK)
            continue;
        holes.resize(count);
        printk("\n%08d 0x%08x 0x%08x", int(id - 1), dram_phys(obj.area), obj.init);
        uint32_t sum = 0;
        for (const T_VMPLHOLE& h : holes) {
            printk("         0x%08x 0x%08x", dram_phys(h.addr) + HOLE_ADDR_OFFSET, uint32_t(h.size));
            sum += uint32_t(h.size);
        }
        printk(" HOLES              %08d", int(holes.size()));
        printk(" SUM                0x%08x", sum);
    }
}

void get_time_start(SYSTIM* stamp)
{
    ER er = get_tim(stamp);
    if (er != E_OK)
        printk("get_time_start: get_tim failed (%d)", er);
}

uint32_t get_time_end(const SYSTIM* start, SYSTIM* end)
{
    ER er = get_tim(end);
    if (er != E_OK)
        printk("get_time_end: get_tim failed (%d)", er);
    return end->ltime - start->ltime;
}
