// Internal state and helpers of the FAT layer, shared by its files.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <list>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "sim/fat/pf_api.h"

struct PDM_PARTITION {
    PDM_DISK* disk;
    uint16_t part_id;
    int32_t in_use;
};

namespace fat {

using u16string = std::basic_string<uint16_t>;

constexpr uint32_t SECTOR = 512;
constexpr uint32_t DIRENT = 32;
constexpr uint32_t ENTRIES_PER_SECTOR = SECTOR / DIRENT;
constexpr uint32_t MAX_DIR_ENTRIES = 65536;   // a directory is at most 2 MB
constexpr uint32_t EOC = 0x0fffffff;          // end of chain as the layer passes it around
constexpr uint32_t CHAIN_MARK_STEP = 64;      // chain indices between the seek marks of an open file
constexpr uint32_t BAD = 0x0ffffff7;

inline uint16_t le16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
inline uint32_t le32(const uint8_t* p)
{
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
inline void put16(uint8_t* p, uint32_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}
inline void put32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = uint8_t(v >> (8 * i));
}

// Offsets in a 32-byte directory entry.
enum : uint32_t {
    DE_NAME = 0,
    DE_ATTR = 11,
    DE_NTRES = 12,
    DE_CTIME_MS = 13,
    DE_CTIME = 14,
    DE_CDATE = 16,
    DE_ADATE = 18,
    DE_CLUS_HI = 20,
    DE_MTIME = 22,
    DE_MDATE = 24,
    DE_CLUS_LO = 26,
    DE_SIZE = 28,
};
constexpr uint8_t ATTR_LFN = 0x0f;
constexpr uint8_t DE_FREE = 0xe5;

using Dirent = std::array<uint8_t, DIRENT>;
inline uint32_t de_cluster(const uint8_t* e, int type)
{
    return le16(e + DE_CLUS_LO) | (type == 32 ? uint32_t(le16(e + DE_CLUS_HI)) << 16 : 0);
}
inline void de_set_cluster(uint8_t* e, uint32_t c)
{
    put16(e + DE_CLUS_LO, c & 0xffff);
    put16(e + DE_CLUS_HI, c >> 16);
}

struct Geometry {
    int type = 0;                // 12, 16, 32
    uint32_t part_start = 0;     // first sector of the volume on the disk
    uint32_t total_sectors = 0;
    uint32_t spc = 0;            // sectors per cluster
    uint32_t cluster_bytes = 0;
    uint32_t reserved = 0;
    uint32_t nfats = 0;
    uint32_t fat_sectors = 0;
    uint32_t root_entries = 0;   // fixed root (FAT12/16)
    uint32_t root_start = 0;
    uint32_t root_sectors = 0;
    uint32_t data_start = 0;
    uint32_t clusters = 0;       // count of data clusters; valid numbers 2 .. clusters + 1
    uint32_t root_cluster = 0;   // FAT32
    uint32_t fsinfo_sector = 0;  // FAT32, 0 when none
    uint32_t serial = 0;
    uint8_t label[11] = {};
    uint8_t media = 0xf8;
    uint32_t max_cluster() const { return clusters + 1; }
    uint32_t cluster_sector(uint32_t c) const { return data_start + (c - 2) * spc; }
};

// Sector cache of one volume: write-back, LRU. Kinds order the write-back: data before FAT
// before directories, so that an entry never names clusters whose contents or links are not
// on the medium yet.
enum class Kind : uint8_t { Data = 0, Fat = 1, Dir = 2 };

struct CacheEntry {
    uint32_t sector;
    Kind kind;
    bool dirty;
    std::array<uint8_t, SECTOR> data;
};

struct Volume;

class SectorCache {
public:
    explicit SectorCache(Volume& v) : vol_(v) {}
    // Pointer to the cached sector, valid until the next cache call. nullptr on a read failure.
    uint8_t* get(uint32_t sector, Kind kind, bool for_write, bool no_read = false);
    void mark_dirty(uint32_t sector);
    int flush_kind(Kind kind);
    int flush_all();
    int flush_range(uint32_t first, uint32_t count);   // dirty sectors of the range written
    void drop_range(uint32_t first, uint32_t count);   // forget the range (after direct writes)
    void clear();
    size_t size() const { return lru_.size(); }
    bool cached(uint32_t sector) const { return map_.count(sector) != 0; }
    size_t capacity = 8192;
    // Longest run a miss reads (and never more than the profile lends buffers for): a directory's
    // sectors to the end of its cluster, or this many FAT sectors on from the one asked for.
    static constexpr uint32_t READ_AHEAD_MAX = 64;
    static constexpr uint32_t FAT_READ_AHEAD = 32;

private:
    uint32_t ahead_end(uint32_t sector, Kind kind);
    PF_SECTOR_BUF* lent(uint32_t* count) const;
    uint32_t run_room() const;
    int fill(uint32_t sector, Kind kind, uint32_t count);
    bool make_room();
    uint32_t room_ahead(uint32_t want);
    int write_back(CacheEntry& e);
    void set_dirty(CacheEntry& e)
    {
        if (!e.dirty) {
            e.dirty = true;
            dirty_[size_t(e.kind)].insert(e.sector);
        }
    }
    Volume& vol_;
    // The dirty sectors of each kind in sector order: a flush finds them without walking the
    // whole cache.
    std::array<std::set<uint32_t>, 3> dirty_;
    std::list<CacheEntry> lru_;   // front = most recent
    std::unordered_map<uint32_t, std::list<CacheEntry>::iterator> map_;
    std::vector<uint8_t> run_buf_;
};

struct FileState;

// A chain walked whole and found sound. Its walk read only the FAT entries of clusters low to
// high, all of them in use, so it stands while none of those in use changes (fat_set forgets it
// then; a free cluster taken there is none of its own) and the table is not read again from the
// medium (the cache's clear forgets it).
struct ChainMemo {
    uint32_t first = 0, length = 0, low = 0, high = 0;
};

struct Volume {
    int index = 0;
    PF_DRV_TBL* tbl = nullptr;
    PDM_PARTITION* part = nullptr;
    bool attached = false;
    bool mounted = false;
    uint32_t disk_generation = 0;    // of the medium the mount read
    uint32_t generation = 1;         // raised at every mount and unmount
    Geometry g;
    SectorCache cache{*this};
    int64_t free_count = -1;         // unknown while negative
    uint32_t next_free = 2;
    bool fsinfo_dirty = false;
    int32_t drive_err = 0;
    int32_t drive_mode = 0;
    PF_VOL_CFG cfg{0, 4, 8};
    bool write_protected = false;
    uint32_t cwd = 0;                // directory cluster, 0 for the root
    u16string cwd_path;              // for information only
    PF_LOCK_OBJ lock{};
    std::unordered_map<uint32_t, uint32_t> free_hint;   // per directory: no free slot before it
    // Per directory looked up: hash of each case-folded long and short name → first slot of the
    // entry. Kept by every change of names; dropped at mount, unmount and when a cluster becomes
    // a new directory.
    std::unordered_map<uint32_t, std::unordered_multimap<uint64_t, uint32_t>> name_index;
    uint32_t fsinfo_free_disk = 0xffffffff, fsinfo_next_disk = 0xffffffff;
    uint32_t relink_sector = 0;      // the relink record's sector, 0 when the volume has none
    // The last chains measured: a big file's chain is walked once, not at every open and edit.
    std::vector<ChainMemo> chains;
    static constexpr size_t CHAIN_MEMOS = 16;
};

// One open file.
struct FileState {
    bool in_use = false;
    int vol = 0;
    uint32_t generation = 0;
    uint32_t dir_cluster = 0;   // directory holding the entry
    uint32_t entry_index = 0;   // index of the short entry in it
    uint32_t first_cluster = 0;
    uint32_t size = 0;
    uint32_t pos = 0;
    uint32_t mode = 0;
    uint8_t attr = 0;
    bool entry_dirty = false;
    bool written = false;
    int32_t err = 0;
    // chain position cache: cluster number cur_cluster is the cur_index-th of the chain
    uint32_t cur_cluster = 0, cur_index = 0;
    // The clusters at chain indices k x CHAIN_MARK_STEP passed so far (0: not yet), so that a seek
    // back walks on from the nearest one instead of from the chain's start; cleared with the
    // position cache whenever the chain changes under it.
    std::vector<uint32_t> marks;
    // Links from the file's chain to clusters allocated since the last write-back. They reach
    // the FAT only at the write-back, right before the entry, so the entry and the chain agree
    // on the medium but for the one sector write between them.
    std::vector<std::pair<uint32_t, uint32_t>> pending;
};

// ----- global state (fat_state.cpp)
Volume& vol(int i);
FileState* files();
int32_t set_err(int32_t e);            // sets pf_errnum, returns -1
int fail(int32_t e);                   // set_err and -1
int32_t last_err();
const PF_PORT_OPS* port();
int current_drive();
void set_current_drive(int d);
pf_fast_ecn_hook_t fast_ecn_hook();
pf_clear_cluster_hook_t clear_cluster_hook();
const int32_t* mixedvol_flag();
void now(uint16_t* date, uint16_t* time, uint8_t* ms10);

// Locks the volume's object through the port for a call's duration.
class VolLock {
public:
    explicit VolLock(Volume* v);
    ~VolLock();
    VolLock(const VolLock&) = delete;
    VolLock& operator=(const VolLock&) = delete;

private:
    Volume* v_;
};

// ----- names and code page (fat_lfn.cpp)
uint16_t upcase(uint16_t c);
bool name_equal(const uint16_t* a, size_t na, const uint16_t* b, size_t nb);
bool wild_match(const u16string& pattern, const u16string& name);
// 8-bit → UTF-16 through the code page; false on an invalid byte or a name too long.
bool narrow_to_wide(const char* s, u16string& out, size_t max_units = 1024);
// UTF-16 → 8-bit; characters the code page lacks become '_' and set *lossy.
std::string wide_to_narrow(const u16string& s, bool* lossy = nullptr);
// Validates a long name element; 0 or an error number.
int32_t check_long_name(const u16string& name);
// Short-name form: the 11-byte name and NT case flags when `name` is a plain 8.3 name
// (upper case, or all-lower parts); false when a long name is needed.
bool fits_short(const u16string& name, uint8_t out[11], uint8_t* ntres);
// Basis of a generated short name (upper case, legal characters, '_' for others).
void short_basis(const u16string& name, uint8_t out[11]);
uint8_t lfn_checksum(const uint8_t name11[11]);
// Display form "NAME.EXT" of an 11-byte short name (case flags applied).
u16string short_display(const uint8_t* name11, uint8_t ntres);
void short_display_into(const uint8_t* name11, uint8_t ntres, u16string& out);
// Writes the LFN slots for `name` (in on-disk order) into `out`.
void make_lfn_entries(const u16string& name, uint8_t checksum, std::vector<Dirent>& out);

// ----- device I/O (fat_cache.cpp)
int dev_read(Volume& v, uint32_t sector, uint32_t count, uint8_t* buf);
int dev_write(Volume& v, uint32_t sector, uint32_t count, const uint8_t* buf);
int disk_read_abs(PDM_DISK* d, uint32_t sector, uint32_t count, uint8_t* buf);

// ----- mount (fat_bpb.cpp)
// Parses a boot sector; 0 or an error number.
int32_t parse_bpb(const uint8_t* bs, uint32_t part_start, uint32_t part_sectors, Geometry& g);
bool looks_like_boot_sector(const uint8_t* bs);
int mount_volume(Volume& v);
// Asks the driver for the medium's information and keeps its write protection in the volume;
// false when the driver gives none (the medium then counts as writable).
bool read_disk_info(Volume& v, PDM_DISK_INFO& info);
// Whether the medium's write protection is on now (the volume's flag brought up to date).
bool protected_now(Volume& v);
// 0 when the medium may be written now, else -1 with PF_EROFS.
int writable(Volume& v);
// Mounts on first use when a medium is present; 0, or -1 with pf_errnum set.
int ensure_mounted(Volume& v);
int unmount_volume(Volume& v, bool write_back);

// ----- FAT (fat_table.cpp)
int fat_get(Volume& v, uint32_t c, uint32_t* next);   // next: EOC, BAD, 0 free, or a cluster
int fat_set(Volume& v, uint32_t c, uint32_t value);
bool valid_cluster(const Volume& v, uint32_t c);
// Next cluster of a chain, checking it: 0 on success with *next (EOC at the end), -1 with
// pf_errnum PF_ELOOP / PF_EFORMAT for a free, bad or out-of-range link.
int chain_next(Volume& v, uint32_t c, uint32_t* next);
// Allocates `count` free clusters linked as one chain ending in EOC, after `prev` (linked from
// it when non-zero). *first the first new cluster. 0, or -1 (PF_ENOSPC, PF_EIO).
int alloc_chain(Volume& v, uint32_t prev, uint32_t count, uint32_t* first);
// Frees a chain from `c` (a bounded walk). 0 or -1.
int free_chain(Volume& v, uint32_t c);
// Chain length in clusters, bounded and checked. -1 on a broken chain.
int64_t chain_length(Volume& v, uint32_t first);
// Walks chains as chain_next does, asking the cache once for each FAT sector the walk enters
// rather than once a cluster: a recorded file's chain runs a sector's worth of entries in a row,
// so a walk of a 2 GB file costs thousands of look-ups instead of half a million. The sector it
// holds is valid only while nothing else calls the cache: use one for a loop that only walks.
class ChainReader {
public:
    explicit ChainReader(Volume& v) : v_(v) {}
    int next(uint32_t c, uint32_t* next);

private:
    Volume& v_;
    uint32_t sector_ = 0;
    const uint8_t* p_ = nullptr;
};
int64_t count_free(Volume& v);
int64_t free_clusters(Volume& v);   // hint, hook or count
int zero_cluster(Volume& v, uint32_t c);
int write_fsinfo(Volume& v);
// FSINFO brought up to date on the medium when allocations changed since it was last written:
// the free count (counted when unknown) and the first free cluster from the next-free hint on.
// Called whenever FAT sectors reach the medium, so the two never disagree for long.
int fsinfo_write_back(Volume& v);
// Writes data, then FAT, then the directory sectors back.
int flush_volume(Volume& v);

// ----- directories (fat_dir.cpp)
struct Found {
    uint32_t dir = 0;          // directory cluster (0 root)
    uint32_t index = 0;        // index of the short entry
    uint32_t first_slot = 0;   // index of the first LFN slot (== index without a long name)
    Dirent e{};
    u16string long_name;       // empty without one
    u16string short_name;      // display form
    bool is_root = false;      // the root itself (no entry)
};
// Directory cursor: gives the sector holding entry i of a directory, walking the chain once.
class DirCursor {
public:
    DirCursor(Volume& v, uint32_t dir_cluster);
    // Sector of entry i; 0 past the end of the directory (or -1 error via *err).
    int locate(uint32_t index, uint32_t* sector);
    uint32_t dir() const { return dir_; }

private:
    Volume& v_;
    uint32_t dir_;
    uint32_t first_ = 0;
    uint32_t cur_cluster_ = 0, cur_idx_ = 0;
};
// Reads entry i into e. 1 read, 0 past the end, -1 error.
int dir_read(Volume& v, DirCursor& cur, uint32_t index, Dirent& e);
int dir_write(Volume& v, DirCursor& cur, uint32_t index, const Dirent& e);
uint32_t dir_first_cluster(Volume& v, uint32_t dir);
// Iterates a directory: calls fn(found) for each live entry with its long name; fn returns
// false to stop. Returns 0, or -1 on an error. Volume labels and "."/".." are given too.
template <typename F> int dir_scan(Volume& v, uint32_t dir, uint32_t start, F&& fn);
int dir_lookup(Volume& v, uint32_t dir, const u16string& name, Found& f);   // 1 found, 0 not, -1
// Adds an entry named `name` with contents e (name bytes filled here). Fills f.
int dir_add(Volume& v, uint32_t dir, const u16string& name, Dirent e, Found& f);
int dir_remove(Volume& v, const Found& f);   // marks the LFN slots and the entry free
int dir_update(Volume& v, const Found& f);   // writes f.e back at f.index
Dirent make_entry(uint8_t attr, uint32_t cluster, uint32_t size);
int dir_is_empty(Volume& v, uint32_t cluster);   // 1 empty, 0 not, -1 error
int make_dir_cluster(Volume& v, uint32_t parent, uint32_t* cluster);

// ----- paths (fat_path.cpp)
struct Path {
    int drive = -1;
    bool absolute = false;
    std::vector<u16string> parts;
};
// Splits a path; 0 or -1 with pf_errnum.
int split_path(const u16string& p, Path& out);
// Resolves all but the last element: *vol, *dir cluster of the parent, last element. The last
// is empty for a drive root ("D:\"). 0 or -1.
int resolve_parent(const u16string& p, Volume** v, uint32_t* dir, u16string* last);
// Resolves the whole path to an entry (or the root). 0 or -1 (PF_ENOENT ...).
int resolve(const u16string& p, Volume** v, Found& f);
u16string widen_ascii(const char* s);

// ----- files (fat_file.cpp)
bool file_open_on(int vol, uint32_t dir, uint32_t index, bool for_write_only = false);
void invalidate_files(int vol);
int sync_file(FileState& f);
bool any_file_open(int vol);
// Another handle holds the file this one has open.
bool open_elsewhere(const FileState& self);
PF_FILE* file_open(const u16string& path, uint32_t flags);
int file_open_mode(const u16string& path, const u16string& mode, PF_FILE** out);

// ----- names and directories (fat_names.cpp), searches (fat_find.cpp), trees, cluster ops
int remove_core(const u16string& path);
int rename_core(const u16string& path, const u16string& new_name);
int move_core(const u16string& path, const u16string& new_path);
int mkdir_core(const u16string& path);
int rmdir_core(const u16string& path);
int chdir_core(const u16string& path);
int fstat_core(const u16string& path, PF_STAT* st);
int chmod_core(const u16string& path, int attr, bool dirs);
int get_times_core(const u16string& path, PF_TIMES* t);
int set_times_core(const u16string& path, const PF_TIMES* t);
int findfirst_core(const u16string& pattern, int attr, PF_DTA* dta);
int opendir_core(const u16string& path, PF_DIR** out);
int cleandir_core(const u16string& dir, const u16string& pattern, int flags, uint32_t* count);
int deltree_core(const u16string& path);
int chmoddir_core(const u16string& path, const u16string& pattern, int attr, int mask, uint32_t* count);
int combine_core(const u16string& a, const u16string& b);
int divide_core(const u16string& a, const u16string& b, uint32_t offset);
int cinsert_core(const u16string& a, uint32_t offset, uint32_t size);
int cdelete_core(const u16string& a, uint32_t offset, uint32_t size);

// ----- the relink record (fat_relink.cpp): the end state of a cluster operation, written before
// its first write and cleared after its last, set by the next mount when a power loss came between.
struct Relink {
    struct Link {
        uint32_t at = 0, to = 0; // FAT entry `at` holds `to` (at 0: none)
    } link[2];
    uint32_t dir = 0, index = 0;                 // the entry that ends owning the chain
    uint32_t first_before = 0, first_after = 0; // its first cluster before and after
    uint32_t size_after = 0;
    uint32_t drop_dir = 0, drop_first = 0;       // an entry of that first cluster goes (0: none)
};
// The record's sector for a volume of that geometry and boot sector; 0 when it has no spare one.
uint32_t relink_sector_of(const Geometry& g, const uint8_t* boot);
// At mount: takes the sector when it is free; a record found there is settled first.
void relink_mount(Volume& v, uint32_t sector);
// One operation's record: begin writes it (again for a further step), end clears it; a step
// that fails between them leaves the volume in the record's state when the scope closes.
class RelinkScope {
public:
    explicit RelinkScope(Volume& v) : v_(v) {}
    ~RelinkScope();
    RelinkScope(const RelinkScope&) = delete;
    RelinkScope& operator=(const RelinkScope&) = delete;
    int begin(const Relink& r);
    int end();

private:
    Volume& v_;
    Relink r_;
    bool open_ = false;
};
void reset_dirs();
// The directory cluster an entry names (0 root). 0 or -1.
int entry_dir_cluster(Volume& v, const Found& f, uint32_t* dir);

} // namespace fat

// The scan template's body.
#include "sim/fat/fat_dir_scan.h"
