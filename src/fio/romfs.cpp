/*
 * Serves the files of a read-only image kept in raw NAND, by name or by index. romfs_init measures
 * the partition, lists its bad blocks, loads and checks the header and directory, then builds a
 * tree of names; lookups afterwards use only that copy in memory. Reads turn a file offset into a
 * block and unit, where advance and read_units step over the same bad-block list and so have to
 * agree. All of it lives in one state object reached through g, which is null until romfs_init
 * runs and again after romfs_reset.
 */
#include "src/fio/romfs.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "sim/kernel/itron.h"
#include "src/comsvc/printk.h"
#include "src/fio/fw_layout.h"
#include "src/fio/fwprog.h"
#include "src/fio/nand/nand_access.h"
#include "src/fio/prf/sector_media.h"

using namespace fwfmt;

namespace {

constexpr uint32_t BB_MAX = 128;

// Position cache for one file: first_block and first_unit mean nothing until the first read sets
// pos_valid, and later reads are then spared the walk from the partition's start.
struct romfs_file_t {
    uint32_t entry; // index of its directory entry
    uint32_t pos_valid, first_block, first_unit, reads;
};

struct romfs_state_t {
    uint32_t start_block = 0, start_unit = 0, header_units = 0, dir_units = 0, part_blocks = 0;
    uint32_t bad_count = 0, bad[BB_MAX] = {};
    uint32_t block_size = 0, unit_size = 0, units_per_block = 0;
    uint64_t image_len = 0;
    std::vector<uint8_t> dir;
    std::vector<romfs_file_t> files;
    uint8_t bounce[2048] = {};
    ID mutex = 0;
    uint8_t initialised = 0;
    // Deques, because the tree holds raw pointers into both: push_back leaves existing elements
    // where they are, while a growing vector would move the nodes and the characters of short
    // names.
    std::deque<romfs_node_t> nodes;
    std::deque<std::string> names;
};

romfs_state_t* g = nullptr;

romfs_state_t& st()
{
    static romfs_state_t s;
    g = &s;
    return s;
}

bool listed_bad(uint32_t block)
{
    for (uint32_t i = 0; i < g->bad_count; ++i)
        if (g->bad[i] == block)
            return true;
    return false;
}

// Reads count units from (block, unit) of the image, stepping over listed bad blocks.
int read_units(uint32_t block, uint32_t unit, uint32_t count, uint8_t* buf)
{
    const uint32_t end = g->start_block + g->part_blocks;
    while (count) {
        while (listed_bad(block))
            ++block;
        if (block >= end)
            return -1; // never read past the partition
        // At most 8 units go in one call, and no call crosses a block, because the next good block
        // need not be the adjacent one.
        const uint32_t n = std::min({count, g->units_per_block - unit, 8u});
        if (nand_read_raw(block, unit, n, buf, NAND_MAIN_ECC) < 0)
            return -1;
        buf += size_t(n) * g->unit_size;
        count -= n;
        unit += n;
        if (unit == g->units_per_block) {
            unit = 0;
            ++block;
        }
    }
    return 0;
}

// Moves a position on by n units, counting good blocks only. The bound nb grows while the loop
// runs, so bad blocks met in the extension count too: from block 10, two blocks on, with 11 and 13
// bad, nb goes 12, 13, 14 and the position ends in block 14.
void advance(uint32_t& block, uint32_t& unit, uint32_t n)
{
    const uint32_t old = block;
    uint32_t nb = block + n / g->units_per_block;
    for (uint32_t b = old; b <= nb; ++b)
        if (listed_bad(b))
            ++nb;
    unit += n % g->units_per_block;
    // A carry out of the unit count enters one more block, which the loop above has not looked at,
    // hence the second skip.
    if (unit >= g->units_per_block) {
        unit -= g->units_per_block;
        ++nb;
        while (listed_bad(nb))
            ++nb;
    }
    block = nb;
}

romfs_entry_t entry(uint32_t i)
{
    romfs_entry_t e;
    std::memcpy(e.raw, g->dir.data() + romfs_hdr_t::SIZE + size_t(i) * romfs_entry_t::SIZE, romfs_entry_t::SIZE);
    return e;
}

// Links the new node in front of its siblings, so a directory lists its children in the reverse of
// their order in the image.
romfs_node_t* make_node(romfs_node_t* parent, std::string_view name, bool is_file, int32_t index)
{
    g->names.emplace_back(name);
    g->nodes.push_back({parent, nullptr, parent ? parent->child : nullptr, is_file ? 1u : 0u,
                        g->names.back().c_str(), index});
    romfs_node_t* n = &g->nodes.back();
    if (parent)
        parent->child = n;
    return n;
}

// Splits each path at its slashes and reuses a directory node that already has the wanted name:
// for strings/en.bin and strings/de.bin the second path finds the node made by the first. The root
// is its own parent, so a climb through parent never meets null.
void build_tree()
{
    g->nodes.push_back({nullptr, nullptr, nullptr, 0, nullptr, -1});
    romfs_node_t* root = &g->nodes.back();
    root->parent = root;
    for (uint32_t i = 0; i < g->files.size(); ++i) {
        const romfs_entry_t e = entry(i);
        std::string_view name = e.name();
        if (!name.empty() && name[0] == '/')
            name.remove_prefix(1);
        romfs_node_t* cur = root;
        size_t at;
        while ((at = name.find('/')) != std::string_view::npos) {
            const std::string_view part = name.substr(0, at);
            romfs_node_t* c = cur->child;
            while (c && (c->is_file || part != c->name))
                c = c->next;
            cur = c ? c : make_node(cur, part, false, -1);
            name.remove_prefix(at + 1);
        }
        make_node(cur, name, true, int32_t(i));
    }
}

int fail()
{
    g->initialised = 0;
    romfs_is_init = 0;
    g->dir.clear();
    g->files.clear();
    printk("ROMFS: failed to initialize!");
    return -1;
}

struct mutex_guard {
    explicit mutex_guard(ID id) : id_(id)
    {
        if (id_)
            loc_mtx(id_);
    }
    ~mutex_guard()
    {
        if (id_)
            unl_mtx(id_);
    }
    ID id_;
};

} // namespace

void romfs_reset()
{
    romfs_state_t& s = st();
    s.~romfs_state_t();
    new (&s) romfs_state_t();
    g = nullptr;
    romfs_is_init = 0;
}

int romfs_init()
{
    romfs_state_t& s = st();
    // The mutex id is saved across the reset, which would otherwise zero it and make each start
    // create another mutex.
    const ID mtx = s.mutex;
    romfs_reset();
    st();
    if (mtx)
        g->mutex = mtx;
    else {
        T_CMTX c{};
        c.mtxatr = TA_TFIFO;
        const ER_ID id = acre_mtx(&c);
        g->mutex = id > 0 ? id : 0;
    }
    if (!(fw_boot_mode() & FW_BOOT_NAND) || !nand_is_init() || fwprog_layout_ready() < 0)
        return fail();
    const fw_nand_layout_t& l = fw_nand_layout();
    g->unit_size = l.page_size;
    g->units_per_block = l.pages_per_block;
    g->block_size = l.block_size;
    g->start_block = l.part[PART_ROM].start;
    g->part_blocks = l.part[PART_ROM].count;
    // A unit must fit the bounce buffer, because partial reads fetch a whole unit into it; a size
    // of zero would divide by zero just below.
    if (!g->unit_size || g->unit_size > sizeof g->bounce || !g->part_blocks)
        return fail();
    g->header_units = romfs_hdr_t::SIZE / g->unit_size;
    for (uint32_t b = g->start_block; b < g->start_block + g->part_blocks; ++b) {
        if (!nand_is_bad_block(b))
            continue;
        if (g->bad_count == BB_MAX) {
            printk("Warning -- romfs too many bad blocks...");
            continue;
        }
        g->bad[g->bad_count++] = b;
    }
    // The image's length: what the partition table recorded for it, never more than the
    // partition's good blocks hold.
    uint64_t room = uint64_t(g->part_blocks - std::min(g->bad_count, g->part_blocks)) * g->block_size;
    ptb_t t;
    if (fwprog_get_ptb(&t) == 0) {
        const ptb_entry_t e = t.entry(ptb_entry_of(PART_ROM));
        if (!e.damaged() && !e.empty() && e.img_len() < room)
            room = e.img_len();
    }
    g->image_len = room;
    std::vector<uint8_t> hdr(romfs_hdr_t::SIZE);
    if (read_units(g->start_block, 0, g->header_units, hdr.data()) < 0)
        return fail();
    const uint32_t count = get32(hdr.data());
    if (get32(hdr.data() + 4) != ROMFS_MAGIC)
        return fail();
    // A count from flash is bounded by the image before anything is taken for it.
    const uint64_t dir_bytes = romfs_hdr_t::SIZE + uint64_t(count) * romfs_entry_t::SIZE;
    if (dir_bytes > g->image_len) {
        printk("ROMFS: directory of %u files beyond the image", count);
        return fail();
    }
    // Rounded up to whole units: 20 entries of 128 bytes are 2560 bytes, which take 2 units of
    // 2048.
    g->dir_units = uint32_t((uint64_t(count) * romfs_entry_t::SIZE + g->unit_size - 1) / g->unit_size);
    g->dir.assign(size_t(g->header_units + g->dir_units) * g->unit_size, 0);
    std::memcpy(g->dir.data(), hdr.data(), romfs_hdr_t::SIZE);
    if (read_units(g->start_block + g->header_units / g->units_per_block,
                   g->header_units % g->units_per_block, g->dir_units, g->dir.data() + romfs_hdr_t::SIZE) < 0)
        return fail();
    int bad = -1;
    // Has to pass before the files are published, since later reads use each entry's offset and
    // size without comparing them with the image again.
    if (romfs_check_directory(g->dir, uint32_t(std::min<uint64_t>(g->image_len, 0xffffffffu)), &bad) < 0) {
        printk("ROMFS: entry %d lies outside the image", bad);
        return fail();
    }
    g->files.resize(count);
    for (uint32_t i = 0; i < count; ++i)
        g->files[i] = {i, 0, 0, 0, 0};
    g->initialised = 1;
    romfs_is_init = 1;
    printk("ROMFS: initialized");
    build_tree();
    return 0;
}

int romfs_initialised() { return g && g->initialised; }

uint32_t romfs_get_file_count() { return g && g->initialised ? uint32_t(g->files.size()) : 0; }

// Copies at most len characters and returns how many; no terminating zero is written, so the
// caller adds it.
int romfs_get_file_name(int index, char* buf, int len)
{
    if (index < 0 || uint32_t(index) >= romfs_get_file_count() || len < 0)
        return -1;
    const romfs_entry_t e = entry(uint32_t(index));
    const std::string_view n = e.name();
    const int c = std::min(int(n.size()), len);
    std::memcpy(buf, n.data(), size_t(c));
    return c;
}

// The match is exact, leading slash included: an entry stored as /strings/en.bin is not found as
// strings/en.bin, although the tree drops that slash.
int romfs_find(const char* name)
{
    if (!name)
        return -1;
    for (uint32_t i = 0; i < romfs_get_file_count(); ++i)
        if (entry(i).name() == name)
            return int(i);
    return -1;
}

int romfs_exists(const char* name) { return romfs_find(name) >= 0 ? 1 : 0; }

int romfs_get_size_by_index(int index)
{
    if (index < 0 || uint32_t(index) >= romfs_get_file_count())
        return -1;
    return int(entry(uint32_t(index)).size());
}

int romfs_get_size(const char* name) { return romfs_get_size_by_index(romfs_find(name)); }

// Returns the bytes delivered: fewer than asked at the end of the file or after a flash error, 0
// from the end onwards, -1 for a bad index. The mutex covers the shared bounce buffer and the
// cached position.
int romfs_read_by_index(int index, void* out, uint32_t len, uint32_t offset)
{
    if (index < 0 || uint32_t(index) >= romfs_get_file_count())
        return -1;
    mutex_guard lock(g->mutex);
    romfs_file_t& f = g->files[size_t(index)];
    const romfs_entry_t e = entry(uint32_t(index));
    ++f.reads;
    const uint32_t U = g->unit_size;
    if (!f.pos_valid) {
        f.first_block = g->start_block;
        f.first_unit = 0;
        advance(f.first_block, f.first_unit, e.offset() / U);
        f.pos_valid = 1;
    }
    if (offset >= e.size())
        return 0;
    len = std::min(len, e.size() - offset);
    uint32_t block = f.first_block, unit = f.first_unit;
    advance(block, unit, offset / U);
    auto* buf = static_cast<uint8_t*>(out);
    uint32_t done = 0, in = offset % U;
    while (done < len) {
        const uint32_t want = len - done;
        // Partial units go through the bounce buffer, whole ones straight to the caller. With
        // 2048-byte units, offset 2000 and length 5000 copy 48 bytes, then 2 units (4096 bytes),
        // then the last 856.
        if (in || want < U) {
            if (read_units(block, unit, 1, g->bounce) < 0)
                return int(done);
            const uint32_t n = std::min(U - in, want);
            std::memcpy(buf + done, g->bounce + in, n);
            done += n;
            in = 0;
            advance(block, unit, 1);
        } else {
            const uint32_t units = want / U;
            if (read_units(block, unit, units, buf + done) < 0)
                return int(done);
            done += units * U;
            advance(block, unit, units);
        }
    }
    return int(done);
}

int romfs_read(const char* name, void* buf, uint32_t len, uint32_t offset)
{
    return romfs_read_by_index(romfs_find(name), buf, len, offset);
}

int romfs_get_info(int, romfs_info_t* info)
{
    std::memset(info, 0, sizeof *info);
    if (romfs_initialised()) {
        std::snprintf(info->name, sizeof info->name, "tav_romfs\n");
        info->blocks = g->part_blocks;
    }
    info->block_size = g ? g->block_size : 0;
    info->one = 1;
    return 0;
}

const romfs_node_t* romfs_root() { return romfs_initialised() && !g->nodes.empty() ? &g->nodes.front() : nullptr; }
