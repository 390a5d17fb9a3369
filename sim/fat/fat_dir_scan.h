// Directory scans: entries with their long names, one cache look-up per sector.
#pragma once

namespace fat {

// What a scan sees of one live short entry before anything is copied.
struct EntryView {
    const uint8_t* e;       // the 32-byte short entry
    const uint16_t* lfn;    // its long name (not terminated), or nullptr
    size_t lfn_len;
    uint32_t index;         // of the short entry
    uint32_t first_slot;    // of its first long-name slot (== index without one)
};

// Walks a directory from entry `start`: fn(const EntryView&) for each live short entry (volume
// labels and "."/".." included); fn returns false to stop. 0, or -1 on an error.
template <typename F> int dir_walk(Volume& v, uint32_t dir, uint32_t start, F&& fn)
{
    DirCursor cur(v, dir);
    uint16_t lfn[20 * 13 + 1];
    int expect = -1;   // next LFN ordinal expected, 0 when a complete name waits for its entry
    uint8_t sum = 0;
    uint32_t first_slot = 0, nslots = 0;
    std::array<uint8_t, SECTOR> sec{};
    for (uint32_t i = start; i < MAX_DIR_ENTRIES;) {
        uint32_t s = 0;
        const int r = cur.locate(i, &s);
        if (r < 0)
            return -1;
        if (r == 0)
            return 0;
        const uint8_t* p = v.cache.get(s, Kind::Dir, false);
        if (!p)
            return -1;
        std::memcpy(sec.data(), p, SECTOR);
        for (uint32_t k = i % ENTRIES_PER_SECTOR; k < ENTRIES_PER_SECTOR; ++k, ++i) {
            const uint8_t* e = sec.data() + k * DIRENT;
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
                } else if (expect <= 0 || ord != expect || e[13] != sum) {
                    expect = -1;
                    continue;
                }
                static constexpr uint8_t offs[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
                for (int j = 0; j < 13; ++j)
                    lfn[(ord - 1) * 13 + j] = le16(e + offs[j]);
                --expect;
                continue;
            }
            EntryView ev{e, nullptr, 0, i, i};
            if (expect == 0 && first_slot + nslots == i && lfn_checksum(e) == sum) {
                size_t n = 0;
                while (n < nslots * 13 && lfn[n] != 0)
                    ++n;
                ev.lfn = lfn;
                ev.lfn_len = n;
                ev.first_slot = first_slot;
            }
            expect = -1;
            if (!fn(ev)) {
                return 0;
            }
        }
    }
    return 0;
}

inline void fill_found(Found& f, uint32_t dir, const EntryView& ev)
{
    f.dir = dir;
    f.is_root = false;
    std::memcpy(f.e.data(), ev.e, DIRENT);
    f.index = ev.index;
    f.first_slot = ev.first_slot;
    if (ev.lfn)
        f.long_name.assign(ev.lfn, ev.lfn_len);
    else
        f.long_name.clear();
    short_display_into(ev.e, ev.e[DE_NTRES], f.short_name);
}

template <typename F> int dir_scan(Volume& v, uint32_t dir, uint32_t start, F&& fn)
{
    Found f;
    return dir_walk(v, dir, start, [&](const EntryView& ev) {
        fill_found(f, dir, ev);
        return fn(static_cast<const Found&>(f));
    });
}

// Short entries only: fn(const uint8_t* entry).
template <typename F> int dir_scan_raw(Volume& v, uint32_t dir, F&& fn)
{
    return dir_walk(v, dir, 0, [&](const EntryView& ev) { return fn(ev.e); });
}

} // namespace fat
