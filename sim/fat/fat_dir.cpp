// Directories: entry addressing over the fixed root or a cluster chain, lookup, adding and
// removing entries with their long-name slots, new directory clusters.
#include <algorithm>
#include <cstdio>
#include <set>

#include "sim/fat/fat_internal.h"

namespace fat {

DirCursor::DirCursor(Volume& v, uint32_t dir) : v_(v), dir_(dir)
{
    // A dir of 0 stands for the root. On type 32 the root is itself a cluster chain, so its first
    // cluster is taken; on the other types first_ stays 0, which tells locate to use the fixed
    // root area.
    first_ = dir ? dir : (v.g.type == 32 ? v.g.root_cluster : 0);
    cur_cluster_ = first_;
}

uint32_t dir_first_cluster(Volume& v, uint32_t dir) { return dir ? dir : (v.g.type == 32 ? v.g.root_cluster : 0); }

// Returns 1 with the sector set, 0 when index lies past the end of the directory, -1 on error.
// With 128 entries per cluster and 16 per sector, index 300 is in cluster 2 of the chain, as entry
// 44 there, so in that cluster's sector 2.
int DirCursor::locate(uint32_t index, uint32_t* sector)
{
    if (index >= MAX_DIR_ENTRIES)
        return 0;
    if (first_ == 0) {
        if (index >= v_.g.root_entries)
            return 0;
        *sector = v_.g.root_start + index / ENTRIES_PER_SECTOR;
        return 1;
    }
    const uint32_t epc = v_.g.cluster_bytes / DIRENT;
    const uint32_t ci = index / epc;
    // FAT links run forward, so an index behind the remembered cluster restarts from the first
    // one. Rising indexes continue from where the last call stopped and follow each link once.
    if (ci < cur_idx_) {
        cur_cluster_ = first_;
        cur_idx_ = 0;
    }
    while (cur_idx_ < ci) {
        uint32_t next = 0;
        if (chain_next(v_, cur_cluster_, &next) != 0)
            return -1;
        // The cursor stays on the last cluster it reached, with cur_idx_ still matching, so it can
        // be used again after a 0.
        if (next == EOC)
            return 0;
        cur_cluster_ = next;
        ++cur_idx_;
    }
    // Checked before the sector is computed, so that a bad link ends in PF_EFORMAT and not in a
    // sector outside the cluster area.
    if (!valid_cluster(v_, cur_cluster_))
        return fail(PF_EFORMAT);
    *sector = v_.g.cluster_sector(cur_cluster_) + (index % epc) / ENTRIES_PER_SECTOR;
    return 1;
}

// Passes on locate's 1, 0 or -1; e is filled on 1 alone, as a copy and not as a pointer into the
// cache.
int dir_read(Volume& v, DirCursor& cur, uint32_t index, Dirent& e)
{
    uint32_t s = 0;
    const int r = cur.locate(index, &s);
    if (r <= 0)
        return r;
    const uint8_t* p = v.cache.get(s, Kind::Dir, false);
    if (!p)
        return -1;
    std::memcpy(e.data(), p + (index % ENTRIES_PER_SECTOR) * DIRENT, DIRENT);
    return 1;
}

namespace {

// Writes entries sector by sector, each sector straight to the medium after the data and FAT
// it may name. `order` lists the sectors in the order they must reach the medium.
int write_entries(Volume& v, uint32_t dir, const std::vector<std::pair<uint32_t, Dirent>>& entries, bool short_first)
{
    if (v.cache.flush_kind(Kind::Data) != 0 || v.cache.flush_kind(Kind::Fat) != 0)
        return -1;
    DirCursor cur(v, dir);
    std::vector<uint32_t> order;
    std::vector<std::pair<uint32_t, uint32_t>> sect;   // entry index → sector
    // Every index is resolved before any sector is changed, so one past the end fails with no
    // entry written. sect stays parallel to entries, and order gets each sector once, by first
    // appearance.
    for (const auto& [idx, e] : entries) {
        uint32_t s = 0;
        const int r = cur.locate(idx, &s);
        if (r <= 0)
            return r < 0 ? -1 : fail(PF_EFORMAT);
        sect.emplace_back(idx, s);
        if (std::find(order.begin(), order.end(), s) == order.end())
            order.push_back(s);
    }
    // entries come LFN slots first, the short entry last
    if (short_first)
        std::reverse(order.begin(), order.end());
    // Each sector takes all its entries in one write and is flushed before the next is touched,
    // which is what keeps the order on the medium. With 16 entries per sector, slots 14 to 17 fill
    // two sectors; short_first writes the second, holding the short entry, before the first.
    for (uint32_t s : order) {
        uint8_t* p = v.cache.get(s, Kind::Dir, true);
        if (!p)
            return -1;
        for (size_t k = 0; k < entries.size(); ++k)
            if (sect[k].second == s)
                std::memcpy(p + (entries[k].first % ENTRIES_PER_SECTOR) * DIRENT, entries[k].second.data(), DIRENT);
        if (v.cache.flush_range(s, 1) != 0)
            return -1;
    }
    return 0;
}

} // namespace

// Neither name_index nor free_hint is touched here, so this suits changes of size, cluster,
// attributes or times. A new name written this way would be missed by an indexed dir_lookup.
int dir_write(Volume& v, DirCursor& cur, uint32_t index, const Dirent& e)
{
    return write_entries(v, cur.dir(), {{index, e}}, true);
}

Dirent make_entry(uint8_t attr, uint32_t cluster, uint32_t size)
{
    Dirent e{};
    // The name is left as padding; dir_add or make_dir_cluster puts the real bytes in.
    std::memset(e.data(), ' ', 11);
    e[DE_ATTR] = attr;
    uint16_t d, t;
    uint8_t ms;
    now(&d, &t, &ms);
    e[DE_CTIME_MS] = ms;
    put16(&e[DE_CTIME], t);
    put16(&e[DE_CDATE], d);
    put16(&e[DE_ADATE], d);
    put16(&e[DE_MTIME], t);
    put16(&e[DE_MDATE], d);
    de_set_cluster(e.data(), cluster);
    put32(&e[DE_SIZE], size);
    return e;
}

namespace {

// Hashes the upper-cased units, so names that differ in case alone share a key. Names that
// name_equal treats as the same must hash alike, or an indexed look-up would miss them; a chance
// collision does no harm, since users of the index check the entry itself.
uint64_t name_hash(const uint16_t* s, size_t n)
{
    uint64_t h = 1469598103934665603ull;
    for (size_t i = 0; i < n; ++i)
        h = (h ^ upcase(s[i])) * 1099511628211ull;
    return h;
}
uint64_t name_hash(const u16string& s) { return name_hash(s.data(), s.size()); }

// A directory with no index yet is left without one. Starting one here with a single name would
// make dir_lookup report all its other names as absent. The slot stored is the first of the run,
// where the long name begins.
void index_insert(Volume& v, uint32_t dir, const u16string& long_name, const u16string& short_name, uint32_t slot)
{
    auto it = v.name_index.find(dir);
    if (it == v.name_index.end())
        return;
    if (!long_name.empty())
        it->second.emplace(name_hash(long_name), slot);
    it->second.emplace(name_hash(short_name), slot);
}

void index_erase(Volume& v, uint32_t dir, const u16string& name, uint32_t slot)
{
    auto it = v.name_index.find(dir);
    if (it == v.name_index.end() || name.empty())
        return;
    auto range = it->second.equal_range(name_hash(name));
    // Other files may share the hash, so the slot picks the right pair. One pair goes per call,
    // and the loop must stop there because the erase invalidates e.
    for (auto e = range.first; e != range.second; ++e)
        if (e->second == slot) {
            it->second.erase(e);
            return;
        }
}

// The entry whose first slot is `slot`, when it is still there: 1, 0, -1.
template <typename F> int entry_at(Volume& v, uint32_t dir, uint32_t slot, F&& match)
{
    int hit = 0;
    // The walk starts at slot and stops after the first entry it meets. If slot has been freed,
    // that entry may be a later one, hence the first_slot test.
    const int r = dir_walk(v, dir, slot, [&](const EntryView& ev) {
        hit = ev.first_slot == slot && match(ev);
        return false;
    });
    return r < 0 ? -1 : hit;
}

} // namespace

// Returns 1 with out filled, 0 when absent, -1 on error. An existing index is taken as complete: a
// name without a key there is absent with no scan, so whatever adds or removes entries must keep
// the index in step.
int dir_lookup(Volume& v, uint32_t dir, const u16string& name, Found& out)
{
    // The name in short-entry form (upper case, padded), when it can be one.
    uint8_t q[11];
    std::memset(q, ' ', 11);
    bool q_ok = !name.empty() && name.size() <= 12;
    if (q_ok) {
        // In "." and ".." the dots are the name itself, so they are not split into base and
        // extension.
        const bool dots = name == u16string{'.'} || name == u16string{'.', '.'};
        const size_t dot = dots ? u16string::npos : name.rfind('.');
        const size_t blen = dot == u16string::npos ? name.size() : dot;
        const size_t elen = dot == u16string::npos ? 0 : name.size() - dot - 1;
        // The base needs 1 to 8 characters and a dot must be followed by 1 to 3: "a." and ".abc"
        // fail here and can match by long name alone.
        q_ok = blen >= 1 && blen <= 8 && elen <= 3 && (dot == u16string::npos || elen > 0);
        for (size_t i = 0; q_ok && i < name.size(); ++i) {
            if (i == dot)
                continue;
            // A character that does not narrow to exactly one byte rules out the short form, as do
            // a space and a second dot.
            const std::string b = wide_to_narrow(u16string(1, upcase(name[i])));
            if (b.size() != 1 || (b[0] == '.' && !dots) || b[0] == ' ') {
                q_ok = false;
                break;
            }
            // For "ab.txt" the dot is at 2, so the first t (i = 3) lands in q[8] and q becomes
            // "AB", six spaces, "TXT".
            q[i < dot ? i : 8 + (i - dot - 1)] = uint8_t(b[0]);
        }
        // A first byte of 0xe5 marks a deleted entry on FAT, so a name that really starts with it
        // is stored with 0x05.
        if (q_ok && q[0] == 0xe5)
            q[0] = 0x05;
    }
    auto up = [](uint8_t c) { return c >= 'a' && c <= 'z' ? uint8_t(c - 32) : c; };
    auto matches = [&](const EntryView& ev) {
        if (ev.e[DE_ATTR] & PF_ATTR_VOLUME)
            return false;
        bool hit = ev.lfn && name_equal(ev.lfn, ev.lfn_len, name.data(), name.size());
        // The short form is tried even when the entry has a long name, so a file can also be found
        // by its short alias.
        if (!hit && q_ok) {
            hit = true;
            for (int i = 0; i < 11 && hit; ++i)
                hit = up(ev.e[i]) == q[i];
        }
        return hit;
    };
    auto idx = v.name_index.find(dir);
    if (idx != v.name_index.end()) {
        auto range = idx->second.equal_range(name_hash(name));
        std::vector<uint32_t> slots;
        for (auto e = range.first; e != range.second; ++e)
            slots.push_back(e->second);
        // Sharing a hash proves nothing, so each slot is read back and matched in full before it
        // counts.
        for (uint32_t slot : slots) {
            int hit = 0;
            const int r = dir_walk(v, dir, slot, [&](const EntryView& ev) {
                if (ev.first_slot == slot && matches(ev)) {
                    fill_found(out, dir, ev);
                    hit = 1;
                }
                return false;
            });
            if (r < 0)
                return -1;
            if (hit)
                return 1;
        }
        return 0;
    }
    // One full scan finds the name and indexes the directory for the next look-ups.
    if (v.name_index.size() >= 32)
        v.name_index.clear();
    // Built apart and installed once the whole scan has succeeded; a half-filled index left by an
    // error would hide names that exist.
    std::unordered_multimap<uint64_t, uint32_t> built;
    u16string sn;
    int found = 0;
    const int r = dir_walk(v, dir, 0, [&](const EntryView& ev) {
        if (!(ev.e[DE_ATTR] & PF_ATTR_VOLUME)) {
            if (ev.lfn)
                built.emplace(name_hash(ev.lfn, ev.lfn_len), ev.first_slot);
            short_display_into(ev.e, ev.e[DE_NTRES], sn);
            built.emplace(name_hash(sn), ev.first_slot);
        }
        // The first match wins, yet the scan runs on, because the index needs the remaining
        // entries too.
        if (!found && matches(ev)) {
            fill_found(out, dir, ev);
            found = 1;
        }
        return true;
    });
    if (r < 0)
        return -1;
    v.name_index[dir] = std::move(built);
    return found;
}

namespace {

// A short name unique in the directory for a name that needs a long one: a batch of candidates
// (the basis with ~1 to ~4, then two letters of the basis, four hex digits of a hash and a
// tail, as the systems that read these cards do it), checked against the directory in one scan.
int unique_short(Volume& v, uint32_t dir, const u16string& name, uint8_t out[11])
{
    uint8_t basis[11];
    short_basis(name, basis);
    size_t blen = 8;
    while (blen > 0 && basis[blen - 1] == ' ')
        --blen;
    uint32_t hash = 0;
    for (uint16_t c : name)
        hash = hash * 31 + c;
    // For the basis LONGFILE, k = 1 gives a two-character tail and keeps six: LONGFI~1. From k = 5
    // the tail is four hex digits, a tilde and a digit, which leaves room for LO. The extension
    // bytes are kept as they are in the basis.
    auto candidate = [&](uint32_t k) {
        std::array<uint8_t, 11> cand;
        std::memcpy(cand.data(), basis, 11);
        char tail[16];
        int tl;
        size_t keep;
        if (k <= 4) {
            tl = std::snprintf(tail, sizeof tail, "~%u", k);
            keep = std::min(blen, size_t(8 - tl));
        } else {
            // The multiplier is odd, so 65536 successive values of k give 65536 different digit
            // groups; after that the number behind the tilde goes up, which keeps the candidates
            // distinct.
            const uint32_t h = (hash + k * 0x9e37u) & 0xffff;
            tl = std::snprintf(tail, sizeof tail, "%04X~%u", h, 1 + (k - 5) / 0x10000);
            keep = std::min<size_t>(std::min<size_t>(blen, 2), size_t(8 - tl));
        }
        std::memset(cand.data() + keep, ' ', 8 - keep);
        std::memcpy(cand.data() + keep, tail, size_t(tl));
        return cand;
    };
    auto idx = v.name_index.find(dir);
    if (idx != v.name_index.end()) {
        for (uint32_t k = 1; k < 200000; ++k) {
            const auto cand = candidate(k);
            // The case flags can be passed as 0 because name_hash ignores case.
            auto range = idx->second.equal_range(name_hash(short_display(cand.data(), 0)));
            std::vector<uint32_t> slots;
            for (auto e = range.first; e != range.second; ++e)
                slots.push_back(e->second);
            bool taken = false;
            for (uint32_t slot : slots) {
                // A candidate is taken when the 11 stored bytes are equal; a long name that merely
                // shares the hash does not block it.
                const int r = entry_at(v, dir, slot, [&](const EntryView& ev) { return std::memcmp(ev.e, cand.data(), 11) == 0; });
                if (r < 0)
                    return -1;
                taken |= r == 1;
            }
            if (!taken) {
                std::memcpy(out, cand.data(), 11);
                return 0;
            }
        }
        return fail(PF_EEXIST);
    }
    // Without an index each check would cost a directory scan, so 24 candidates share one.
    constexpr uint32_t BATCH = 24;
    for (uint32_t first = 1; first < 200000; first += BATCH) {
        std::vector<std::array<uint8_t, 11>> cands;
        for (uint32_t k = first; k < first + BATCH; ++k)
            cands.push_back(candidate(k));
        std::vector<bool> taken(cands.size(), false);
        // a 256-bit filter over the candidates' hashes keeps the scan to one hash per entry
        auto h11 = [](const uint8_t* p) {
            uint32_t h = 2166136261u;
            for (int i = 0; i < 11; ++i)
                h = (h ^ p[i]) * 16777619u;
            return uint8_t(h ^ (h >> 8) ^ (h >> 16) ^ (h >> 24));
        };
        std::array<uint64_t, 4> filter{};
        for (const auto& c : cands) {
            const uint8_t h = h11(c.data());
            // The top two bits of the hash pick the word and the low six the bit: 0x85 sets bit 5
            // of word 2. A set bit may be a coincidence, so the scan still compares bytes, but a
            // clear bit rules the entry out.
            filter[h >> 6] |= uint64_t(1) << (h & 63);
        }
        const int r = dir_scan_raw(v, dir, [&](const uint8_t* e) {
            const uint8_t h = h11(e);
            if (!(filter[h >> 6] & (uint64_t(1) << (h & 63))))
                return true;
            for (size_t i = 0; i < cands.size(); ++i)
                if (!taken[i] && std::memcmp(e, cands[i].data(), 11) == 0)
                    taken[i] = true;
            return true;
        });
        if (r < 0)
            return -1;
        for (size_t i = 0; i < cands.size(); ++i)
            if (!taken[i]) {
                std::memcpy(out, cands[i].data(), 11);
                return 0;
            }
    }
    return fail(PF_EEXIST);
}

} // namespace

// Does not check whether name already exists, so the caller has to look it up first, as
// divide_core does. On success f describes the new entry.
int dir_add(Volume& v, uint32_t dir, const u16string& name, Dirent e, Found& f)
{
    uint8_t sname[11];
    uint8_t ntres = 0;
    std::vector<Dirent> slots;
    if (fits_short(name, sname, &ntres)) {
        e[DE_NTRES] = ntres;
    } else {
        if (unique_short(v, dir, name, sname) != 0)
            return -1;
        // The long-name slots carry a checksum of the short name, so sname must be final before
        // they are made.
        make_lfn_entries(name, lfn_checksum(sname), slots);
        e[DE_NTRES] = 0;
    }
    std::memcpy(e.data(), sname, 11);
    const uint32_t need = uint32_t(slots.size()) + 1;
    // Find `need` free slots in a row.
    DirCursor cur(v, dir);
    // Slots below the hint are known to be taken, so the search can start there.
    uint32_t& hint = v.free_hint[dir];
    uint32_t run_start = 0, run = 0, i = hint, first_free = MAX_DIR_ENTRIES;
    bool end = false;
    for (; i < MAX_DIR_ENTRIES && run < need; ++i) {
        uint32_t s = 0;
        const int r = cur.locate(i, &s);
        if (r < 0)
            return -1;
        if (r == 0)
            break;
        // A first byte of 0 means that nothing after it is in use. Later slots are counted without
        // reading them, but locate must still confirm that they exist.
        if (end) {
            ++run;
            continue;
        }
        const uint8_t* p = v.cache.get(s, Kind::Dir, false);
        if (!p)
            return -1;
        const uint8_t b = p[(i % ENTRIES_PER_SECTOR) * DIRENT];
        if (b == 0 || b == DE_FREE) {
            first_free = std::min(first_free, i);
            if (run == 0)
                run_start = i;
            ++run;
            end = b == 0;
        } else {
            // The run is broken, but first_free keeps the earlier hole, which was too small for
            // this name, so that the hint can go back to it.
            run = 0;
        }
    }
    if (run < need) {
        const uint32_t first = dir_first_cluster(v, dir);
        // The fixed root has no chain to extend, so a full one is out of space.
        if (first == 0 || i >= MAX_DIR_ENTRIES)
            return fail(PF_ENOSPC);
        // Grow the directory: each cluster allocated, zeroed, then linked.
        int64_t len = chain_length(v, first);
        if (len <= 0)
            return fail(PF_EFORMAT);
        uint32_t last = first;
        for (int64_t k = 1; k < len; ++k)
            if (chain_next(v, last, &last) != 0)
                return -1;
        // With no free slots at the tail, the new run starts at i, the first index past the old
        // end. Otherwise it starts in the old tail and continues into the new clusters.
        if (run == 0)
            run_start = i;
        const uint32_t epc = v.g.cluster_bytes / DIRENT;
        if (run_start + need > MAX_DIR_ENTRIES)
            return fail(PF_ENOSPC);
        // As many clusters as the name needs (a long name may need more than one small one).
        for (uint32_t have = run; have < need; have += epc) {
            // With 16 entries per cluster, 21 slots needed and 2 free at the tail, have goes 2,
            // 18, 34, so two clusters are added.
            uint32_t nc = 0;
            if (alloc_chain(v, 0, 1, &nc) != 0)
                return -1;
            // The order matters: were the cluster linked before it was zeroed, a power cut could
            // leave its old contents showing up as directory entries. Cut before the link, it is
            // merely allocated and unused.
            if (zero_cluster(v, nc) != 0 || v.cache.flush_kind(Kind::Fat) != 0 || fat_set(v, last, nc) != 0 ||
                v.cache.flush_kind(Kind::Fat) != 0)
                return -1;
            last = nc;
        }
    }
    std::vector<std::pair<uint32_t, Dirent>> w;
    for (uint32_t k = 0; k < slots.size(); ++k)
        w.emplace_back(run_start + k, slots[k]);
    // The short entry comes last, as write_entries expects when it reverses the sector order.
    w.emplace_back(run_start + uint32_t(slots.size()), e);
    if (write_entries(v, dir, w, true) != 0)
        return -1;
    // Every slot before the first free one seen is taken; the run itself is taken now.
    hint = first_free == run_start || first_free == MAX_DIR_ENTRIES ? run_start + need : first_free;
    // Done after the write has succeeded, so a failed add leaves no key for a missing entry.
    index_insert(v, dir, slots.empty() ? u16string{} : name, short_display(e.data(), e[DE_NTRES]), run_start);
    f.dir = dir;
    f.first_slot = run_start;
    f.index = run_start + uint32_t(slots.size());
    f.e = e;
    f.long_name = slots.empty() ? u16string{} : name;
    f.short_name = short_display(e.data(), e[DE_NTRES]);
    f.is_root = false;
    return 0;
}

// Frees the directory slots alone. The cluster chain is untouched, and the caller must free it or
// link it elsewhere, as combine_core does.
int dir_remove(Volume& v, const Found& f)
{
    DirCursor cur(v, f.dir);
    std::vector<std::pair<uint32_t, Dirent>> w;
    for (uint32_t i = f.first_slot; i <= f.index; ++i) {
        Dirent e;
        const int r = dir_read(v, cur, i, e);
        if (r <= 0)
            return r < 0 ? -1 : fail(PF_EFORMAT);
        e[0] = DE_FREE;
        w.emplace_back(i, e);
    }
    // Long-name slots go first so that a cut leaves a plain short entry, never an orphan slot.
    if (write_entries(v, f.dir, w, false) != 0)
        return -1;
    index_erase(v, f.dir, f.long_name, f.first_slot);
    index_erase(v, f.dir, f.short_name, f.first_slot);
    // The hint moves down to the freed slots, or later adds would pass over them; it is not raised
    // here.
    auto it = v.free_hint.find(f.dir);
    if (it != v.free_hint.end() && it->second > f.first_slot)
        it->second = f.first_slot;
    return 0;
}

// Rewrites the short entry and not the long-name slots before it, so the 11 name bytes in f.e must
// stay as they were, or the checksum in those slots stops matching.
int dir_update(Volume& v, const Found& f)
{
    DirCursor cur(v, f.dir);
    return dir_write(v, cur, f.index, f.e);
}

int dir_is_empty(Volume& v, uint32_t cluster)
{
    int empty = 1;
    const int r = dir_scan(v, cluster, 0, [&](const Found& f) {
        // Skips "." and ".." by testing the padding after the dots as well, so a name that merely
        // begins with a dot still counts as content.
        if (f.e[0] == '.' && (f.e[1] == ' ' || (f.e[1] == '.' && f.e[2] == ' ')))
            return true;
        empty = 0;
        return false;
    });
    return r < 0 ? -1 : empty;
}

// Gives back an allocated cluster that no directory names yet; the caller has to add the entry for
// it. Pass 0 as parent for the root, the value FAT uses in ".." even when the root is a chain.
int make_dir_cluster(Volume& v, uint32_t parent, uint32_t* cluster)
{
    uint32_t c = 0;
    if (alloc_chain(v, 0, 1, &c) != 0)
        return -1;
    // The zeros after the two dot entries mark the end of the directory.
    std::vector<uint8_t> buf(v.g.cluster_bytes, 0);
    Dirent dot = make_entry(PF_ATTR_DIR, c, 0);
    dot[0] = '.';
    Dirent dotdot = make_entry(PF_ATTR_DIR, parent, 0);
    dotdot[0] = '.';
    dotdot[1] = '.';
    std::memcpy(buf.data(), dot.data(), DIRENT);
    std::memcpy(buf.data() + DIRENT, dotdot.data(), DIRENT);
    const uint32_t s = v.g.cluster_sector(c);
    // The write below goes past the cache, so copies of these sectors from an earlier use of the
    // cluster must go, or they could be read in place of the new contents.
    v.cache.drop_range(s, v.g.spc);
    if (dev_write(v, s, v.g.spc, buf.data()) != 0 || v.cache.flush_kind(Kind::Fat) != 0)
        return -1;
    // Both maps are keyed by first cluster. If this one belonged to a deleted directory, its old
    // hint and index would otherwise be applied to the new one.
    v.free_hint.erase(c);
    v.name_index.erase(c);
    *cluster = c;
    return 0;
}

} // namespace fat
