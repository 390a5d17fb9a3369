// The translation-layer layout a firmware header asks for: pref and calib at the very end of the
// chip, raw and stg2 from the first block after the firmware partitions, stg in the gap between.
#include <cstring>

#include "src/comsvc/printk.h"
#include "src/fio/fw_update.h"

using fwfmt::fw_header_t;

namespace {

// Above this a zone count or spare count is no longer a layout but a damaged field.
constexpr uint32_t MAX_PARAM = 1u << 20;

bool param_ok(const fwfmt::fw_nftl_param_t& p)
{
    return p.zone_limit != 0 && p.zone_limit < MAX_PARAM && p.spare_per_zone < MAX_PARAM &&
           p.min_spare < MAX_PARAM && p.extra <= 64;
}

// n blocks of payload and the spare blocks of their zones; false when it cannot fit in limit.
bool sized(uint64_t n, const fwfmt::fw_nftl_param_t& p, uint32_t limit, nand_layout_entry_t* e)
{
    *e = {};
    if (n == 0)
        return true;
    if (n > limit)
        return false;
    uint32_t zones = 0, spare = 0;
    nand_zone_params(uint32_t(n), p.zone_limit, p.spare_per_zone, p.min_spare, &zones, &spare);
    if (n + spare > limit)
        return false;
    *e = {0, uint32_t(n + spare), spare, zones, p.extra};
    return true;
}

int wrong(const char* why)
{
    printk("Wrong NAND partition configuration in firmfl");
    printk("(%s: the translation layer keeps its layout)", why);
    return -1;
}

} // namespace

int flprog_nftl_layout(const fw_header_t& h, const nand_dev_t* dev, uint32_t F, nand_layout_t* out)
{
    const uint32_t B = dev->page_size * dev->pages_per_block;
    const uint32_t T = nand_capacity(dev);
    if (h.nftl_size(0) == 0 && h.nftl_size(1) == 0 && h.nftl_size(2) == 0 && h.nftl_size(3) == 0) {
        *out = dev->layout;
        return 1;
    }
    if (!B || F == 0 || F >= T)
        return wrong("no room after the firmware partitions");
    for (int p = 0; p < fwfmt::FW_NFTL_COUNT; ++p)
        if (!param_ok(h.nftl_param(p)))
            return wrong("zone parameters out of range");
    auto blocks_of = [B](uint32_t size) { return (uint64_t(size) + B - 1) / B; };
    nand_layout_t l{};
    nand_layout_entry_t& pref = l.e[NAND_PART_PRF];
    nand_layout_entry_t& cal = l.e[NAND_PART_CAL];
    if (!sized(blocks_of(h.nftl_size(0)), h.nftl_param(fwfmt::FW_NFTL_PREF), T, &pref) ||
        !sized(blocks_of(h.nftl_size(1)), h.nftl_param(fwfmt::FW_NFTL_CALIB), T, &cal) ||
        uint64_t(pref.blocks) + cal.blocks >= T - F)
        return wrong("pref and calib do not fit");
    if (cal.blocks)
        cal.first = T - cal.blocks;
    const uint32_t H = T - cal.blocks - pref.blocks;
    if (pref.blocks)
        pref.first = H;
    // Every partition of the lower area must fit below pref: a header that asks for more is
    // refused whole rather than leaving a drive without room.
    nand_layout_entry_t& raw = l.e[NAND_PART_RAW];
    nand_layout_entry_t& stg2 = l.e[NAND_PART_STG2];
    if (!sized(blocks_of(h.nftl_size(2)), h.nftl_param(fwfmt::FW_NFTL_RAW), H - F, &raw))
        return wrong("raw does not fit");
    uint32_t end = F;
    if (raw.blocks) {
        raw.first = end;
        end += raw.blocks;
        if (end >= H)
            return wrong("raw reaches pref");
    }
    if (!sized(blocks_of(h.nftl_size(3)), h.nftl_param(fwfmt::FW_NFTL_STG2), H - end, &stg2))
        return wrong("stg2 does not fit");
    if (stg2.blocks) {
        stg2.first = end;
        end += stg2.blocks;
    }
    if (end < H) {
        const fwfmt::fw_nftl_param_t sp = h.nftl_param(fwfmt::FW_NFTL_STG);
        uint32_t m = H - end, zones = 0, spare = 0;
        nand_zone_params(m, sp.zone_limit, sp.spare_per_zone, sp.min_spare, &zones, &spare);
        if (H % zones) {
            const uint32_t cut = H % zones;
            m = m > cut ? m - cut : 0;
        }
        if (uint64_t(zones) * spare < m)
            l.e[NAND_PART_STG] = {end, m, spare, zones, sp.extra};
    }
    *out = l;
    return 0;
}

void flprog_changed_flags(const nand_layout_t& next, const nand_layout_t& now, uint8_t changed[NAND_NUM_PARTS])
{
    for (int i = 0; i < NAND_NUM_PARTS; ++i)
        changed[i] = std::memcmp(&next.e[i], &now.e[i], sizeof next.e[i]) != 0;
}
