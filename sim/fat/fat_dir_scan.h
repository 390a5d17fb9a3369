// Directory scan: entries with their long names, one sector read per sixteen entries.
#pragma once

namespace fat {

template <typename F> int dir_scan(Volume& v, uint32_t dir, uint32_t start, F&& fn)
{
    DirCursor cur(v, dir);
    Found f;
    f.dir = dir;
    uint16_t lfn[20 * 13 + 1];
    int expect = -1;   // next LFN ordinal expected, 0 when a complete name waits for its entry
    uint8_t sum = 0;
    uint32_t first_slot = 0, nslots = 0;
    std::array<uint8_t, SECTOR> sec{};
    uint32_t sec_no = 0xffffffff;
    for (uint32_t i = start; i < MAX_DIR_ENTRIES; ++i) {
        uint32_t s = 0;
        const int r = cur.locate(i, &s);
        if (r < 0)
            return -1;
        if (r == 0)
            return 0;
        if (s != sec_no) {
            const uint8_t* p = v.cache.get(s, Kind::Dir, false);
            if (!p)
                return -1;
            std::memcpy(sec.data(), p, SECTOR);
            sec_no = s;
        }
        const uint8_t* e = sec.data() + (i % ENTRIES_PER_SECTOR) * DIRENT;
        if (e[0] == 0)
            return 0;
        if (e[0] == DE_FREE) {
            expect = -1;
            continue;
        }
        if ((e[DE_ATTR] & 0x3f) == ATTR_LFN) {
            const int ord = e[0] & 0x3f;
            if ((e[0] & 0x40) && ord >= 1 && ord <= 20) {
                expect = ord;
                sum = e[13];
                first_slot = i;
                nslots = uint32_t(ord);
                lfn[ord * 13] = 0;
            } else if (expect <= 0 || ord != expect || e[13] != sum) {
                expect = -1;
                continue;
            }
            static constexpr uint8_t offs[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
            for (int k = 0; k < 13; ++k)
                lfn[(ord - 1) * 13 + k] = le16(e + offs[k]);
            --expect;
            continue;
        }
        std::memcpy(f.e.data(), e, DIRENT);
        f.index = i;
        f.long_name.clear();
        f.first_slot = i;
        if (expect == 0 && lfn_checksum(e) == sum && first_slot + nslots == i) {
            size_t n = 0;
            while (n < nslots * 13 && lfn[n] != 0)
                ++n;
            f.long_name.assign(lfn, n);
            f.first_slot = first_slot;
        }
        expect = -1;
        short_display_into(e, e[DE_NTRES], f.short_name);
        if (!fn(f))
            return 0;
    }
    return 0;
}

// Short entries only (no long names, no volume labels excluded): fn(const uint8_t* entry).
template <typename F> int dir_scan_raw(Volume& v, uint32_t dir, F&& fn)
{
    DirCursor cur(v, dir);
    for (uint32_t i = 0; i < MAX_DIR_ENTRIES; i += ENTRIES_PER_SECTOR) {
        uint32_t s = 0;
        const int r = cur.locate(i, &s);
        if (r <= 0)
            return r;
        const uint8_t* p = v.cache.get(s, Kind::Dir, false);
        if (!p)
            return -1;
        for (uint32_t k = 0; k < ENTRIES_PER_SECTOR; ++k) {
            const uint8_t* e = p + k * DIRENT;
            if (e[0] == 0)
                return 0;
            if (e[0] == DE_FREE || (e[DE_ATTR] & 0x3f) == ATTR_LFN)
                continue;
            if (!fn(e))
                return 0;
        }
    }
    return 0;
}

} // namespace fat
