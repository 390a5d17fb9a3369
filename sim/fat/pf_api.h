// The platform's FAT12/16/32 file system with long names: the `pf_` calls the file-system server
// makes, the `pdm_` disk manager the block-device profiles open their disks and partitions in, and
// the records both sides exchange. Thirteen drives, letters A to M.
//
// Rules every call follows:
// - Calls run in one task (the file-system server); the layer keeps one error number for the
//   whole system (`pf_errnum`), set by every failing call and left alone by succeeding ones.
// - Results: a handle or nullptr for the opening calls; an item count for read and write; else 0
//   for success and -1 for failure.
// - Drive arguments are letters 'A' to 'M', either case. Paths may start with "X:"; '\' and '/'
//   both separate; a path without drive is taken on the current drive, a path without leading
//   separator from that drive's current directory.
// - The 8-bit calls take names in the code page installed with `pf_set_codepage` (Latin-1 when
//   none is); the `_w` calls take UTF-16 names (uint16_t code units, zero-terminated).
// - Sectors reach the medium only through the driver operations of the disk (`PDM_FUNCTBL`), so
//   the same code serves the card, the NAND drives and a RAM disk.
#pragma once

#include <cstddef>
#include <cstdint>

// ---------------------------------------------------------------------------------------------
// Error numbers (`pf_errnum`). The file system's own numbering; `pf_errnum_to_posix` gives the
// POSIX-style value for the error-code family of requests.
// ---------------------------------------------------------------------------------------------
enum : int32_t {
    PF_ERR_NONE = 0,
    PF_EPERM = 1,         // not permitted: read-only entry, directory where a file is needed, "."
    PF_ENOENT = 2,        // no such file or directory
    PF_EIO = 5,           // the driver failed a sector transfer
    PF_EBADF = 9,         // not an open file or directory handle, or handle of a lost medium
    PF_EINVAL = 10,       // bad argument: mode string, origin, offset, null pointer, pattern
    PF_EACCES = 13,       // the handle's open mode forbids the operation
    PF_EEXIST = 17,       // the name exists already
    PF_ENOTDIR = 20,      // a path element is not a directory
    PF_EISDIR = 21,       // a directory where a file is needed
    PF_EMFILE = 24,       // no free file or directory handle
    PF_ENOSPC = 28,       // no free cluster, or a full fixed root directory
    PF_EROFS = 30,        // the medium is write-protected
    PF_ENAMETOOLONG = 36, // a name longer than 255 UTF-16 units or a path longer than 260
    PF_ENOTEMPTY = 39,    // directory not empty
    PF_ENOMEDIUM = 40,    // no medium in the drive, or not mounted
    PF_EFORMAT = 41,      // the volume is not a FAT volume or its structures are corrupt
    PF_EBUSY = 42,        // files are open on the drive / the file is open
    PF_ENODRIVE = 43,     // no such drive letter, or the drive is not attached
    PF_EILSEQ = 44,       // illegal character in a name, or a name the code page cannot express
    PF_EXDEV = 45,        // the two paths are on different drives
    PF_ELOOP = 46,        // a FAT chain loops or leaves the volume
};

// ---------------------------------------------------------------------------------------------
// Attributes, open modes, seek origins.
// ---------------------------------------------------------------------------------------------
enum : uint8_t {
    PF_ATTR_RDONLY = 0x01,
    PF_ATTR_HIDDEN = 0x02,
    PF_ATTR_SYSTEM = 0x04,
    PF_ATTR_VOLUME = 0x08,
    PF_ATTR_DIR = 0x10,
    PF_ATTR_ARCHIVE = 0x20,
    PF_ATTR_ALL = 0x3f,
};

// Open-mode flags of a handle (the mode string's letters: 'w' 1, 'r' 2, 'a' 4, '+' adds 8;
// `pf_create` opens with 25 = "w+" plus PF_OPEN_MODE_CREATE).
enum : uint32_t {
    PF_OPEN_MODE_WRITE = 0x01,
    PF_OPEN_MODE_READ = 0x02,
    PF_OPEN_MODE_APPEND = 0x04,
    PF_OPEN_MODE_PLUS = 0x08,
    PF_OPEN_MODE_CREATE = 0x10,
};

enum : int32_t { PF_SEEK_SET = 0, PF_SEEK_CUR = 1, PF_SEEK_END = 2 };

// `pf_unmount` modes: 0 refuses while handles are open; 1 closes them (they become invalid).
enum : int32_t { PF_UNMOUNT_NORMAL = 0, PF_UNMOUNT_FORCE = 1 };

// `pf_setupfsi` modes are bit sets: 10 (COUNT|UPDATE) counts free clusters from the FAT and
// makes FSINFO agree (written by the next write-back); 6 (UPDATE|WRITE) then 5 (USE|WRITE) write
// FSINFO back now; 5 at mount takes the FSINFO figures when they are plausible. FSINFO is only a
// hint: a count found out of range is recounted from the FAT.
enum : int32_t {
    PF_FSI_USE = 0x01,
    PF_FSI_UPDATE = 0x02,
    PF_FSI_WRITE = 0x04,
    PF_FSI_COUNT = 0x08,
};

// `pf_set_drive_mode` modes: 0 default (data and directory entries written back at fclose,
// fsync, sync and unmount); PF_DRVMODE_WRITE_THROUGH writes the FAT and the entry after every
// write call.
enum : int32_t { PF_DRVMODE_DEFAULT = 0, PF_DRVMODE_WRITE_THROUGH = 1 };

// `pf_cleandir` flags: PF_CLEANDIR_RDONLY also deletes read-only files (otherwise skipped).
enum : int32_t { PF_CLEANDIR_RDONLY = 0x01 };

// `pf_set_volcfg` flags.
enum : uint32_t {
    PF_VOLCFG_CACHE = 0x01,      // apply the cache sizes of the record
    PF_VOLCFG_NO_CHKCHAR = 0x02, // do not refuse illegal characters in 8-bit names
    PF_VOLCFG_ACCDATE = 0x04,    // update the access date on reads
};

// Drive id of the drive-owner queries: high byte 6, low byte the drive index 0 to 12.
inline constexpr uint16_t PF_DRIVE_ID(int index) { return uint16_t(0x0600 | (index & 0xff)); }

inline constexpr int PF_MAX_DRIVES = 13;   // A to M
inline constexpr int PF_MAX_FILES = 32;    // open file handles, all drives together
inline constexpr int PF_MAX_DIRS = 8;      // open directory handles
inline constexpr int PF_MAX_NAME = 255;    // UTF-16 units of a long name
inline constexpr int PF_MAX_PATH = 260;    // UTF-16 units of a path

// ---------------------------------------------------------------------------------------------
// Records exchanged with the server (internal layouts: no byte layout is observable).
// ---------------------------------------------------------------------------------------------
struct PF_FILE;   // an open file (opaque)
struct PF_DIR;    // an open directory (opaque)

// Position record of `pf_fsetpos`: one word, the absolute position.
struct PF_FPOS_T {
    uint32_t pos;
};

// FAT date: bits 15-9 year-1980, 8-5 month, 4-0 day. FAT time: 15-11 hour, 10-5 min, 4-0 sec/2.
struct PF_STAT {
    uint32_t fstfz;      // size in bytes
    uint16_t fstact;     // last access date
    uint16_t fstad;      // last access time (0: FAT keeps none)
    uint16_t fstautc;    // modification date
    uint16_t fstut;      // modification time
    uint16_t fstctc;     // creation date
    uint16_t fstct;      // creation time
    uint8_t fstat;       // attributes
};

struct PF_DEV_INF {
    uint32_t cls;   // total clusters
    uint32_t ecl;   // free clusters
    uint32_t bps;   // bytes per sector
    uint32_t spc;   // sectors per cluster
};

struct PF_VOLTAB {
    char v_label[12];    // 11 characters, space padded, and a zero; all zero without a label
    uint32_t v_serial;   // volume serial number
    uint32_t v_fstype;   // 12, 16 or 32
    uint32_t v_flags;    // bit 0: the volume has a label
};

struct PF_VOL_CFG {
    uint32_t volume_config;   // PF_VOLCFG_ bits
    uint32_t fat_buff_size;   // FAT sectors read or written per transfer
    uint32_t data_buff_size;  // data sectors per transfer of the sector cache
};

// File time stamps of `pf_get_times` / `pf_set_times` (FAT date and time words; the creation
// time also in 10 ms units 0 to 199).
struct PF_TIMES {
    uint16_t cdate, ctime;
    uint8_t ctime_ms10;
    uint16_t mdate, mtime;
    uint16_t adate;
};

// One found directory entry, as `pf_findfirst`/`pf_findnext` and `pf_readdir` give it.
struct PF_DIRENT {
    uint8_t attr;
    uint16_t time, date;          // modification
    uint32_t size;
    uint32_t first_cluster;
    char short_name[13];          // "NAME.EXT" in the code page
    char long_name[2 * PF_MAX_NAME + 1];  // in the code page; empty when the entry has none
    uint16_t short_name_w[13];
    uint16_t long_name_w[PF_MAX_NAME + 1];  // empty when the entry has none
};

// Search record of the find calls. The caller owns it and clears it before `pf_findfirst`;
// the fields after `found` are the search's own.
struct PF_DTA {
    PF_DIRENT found;
    // -- the search state --
    uint32_t magic;               // set by findfirst; findnext refuses a record without it
    int32_t drive;                // drive index of the search
    uint32_t generation;          // mount generation of the drive when the search started
    uint32_t dir_cluster;         // first cluster of the directory searched (0: fixed root)
    uint32_t next_index;          // entry index where findnext continues
    uint32_t entry_index;         // entry index of the short entry last returned
    uint8_t attr_mask;
    uint16_t pattern[PF_MAX_NAME + 1];  // the last path element, UTF-16
};

// Cluster-link buffer of `pf_fsetclstlink`: the caller's array the layer may keep the file's
// chain in (accepted as a hint; the layer's own chain cache is always used).
struct PF_CLUSTER_LINK {
    uint32_t* buffer;
    uint32_t max_count;
    uint32_t interval;
};

// Drive information of `pf_get_drive_info`.
struct PF_DRIVE_INFO {
    uint32_t fs_type;            // 12, 16, 32
    uint32_t bytes_per_sector;
    uint32_t sectors_per_cluster;
    uint32_t total_clusters;
    uint32_t free_clusters;
    uint32_t fat_start;          // first sector of the first FAT (partition relative)
    uint32_t fat_sectors;        // sectors of one FAT
    uint32_t num_fats;
    uint32_t root_start;         // first sector of the fixed root (FAT12/16)
    uint32_t root_cluster;       // root directory cluster (FAT32)
    uint32_t data_start;         // first sector of cluster 2
    uint32_t partition_start;    // first sector of the partition on the disk
};

// ---------------------------------------------------------------------------------------------
// Disk manager and driver operations (the block-device profile's side).
// ---------------------------------------------------------------------------------------------
struct PDM_DISK;
struct PDM_PARTITION;

struct PDM_DISK_INFO {
    uint32_t total_sectors;
    uint16_t cylinders;
    uint8_t heads;
    uint8_t sectors_per_track;
    uint16_t bytes_per_sector;   // 512
    uint32_t media_attr;         // PDM_MEDIA_ATTR_ bits
    uint32_t format_param;
};
enum : uint32_t { PDM_MEDIA_ATTR_WRITE_PROTECT = 0x01, PDM_MEDIA_ATTR_REMOVABLE = 0x08 };

// The driver-operation table, slots in this order; each returns 0 or -1.
struct PDM_FUNCTBL {
    int (*init)(PDM_DISK* disk);
    int (*finalize)(PDM_DISK* disk);
    int (*mount)(PDM_DISK* disk);
    int (*unmount)(PDM_DISK* disk);
    int (*format)(PDM_DISK* disk, const char* param);
    int (*physical_read)(PDM_DISK* disk, uint8_t* buf, uint32_t sector, uint32_t count, uint32_t* done);
    int (*physical_write)(PDM_DISK* disk, const uint8_t* buf, uint32_t sector, uint32_t count, uint32_t* done);
    int (*get_disk_info)(PDM_DISK* disk, PDM_DISK_INFO* info);
};

// The disk record. The disk-init callback fills the first two words; the rest is the disk
// manager's own.
struct PDM_DISK {
    const PDM_FUNCTBL* p_func;
    uintptr_t ui_ext;
    // -- the disk manager's own --
    int32_t in_use;
    int32_t inserted;        // pf_drv_media_inserted / _ejected
    uint32_t generation;     // raised at every insertion and ejection
    int32_t open_parts;
};

// What a profile hands `pdm_open_disk`: the callback that fills a disk record, and its parameter.
struct PDM_INIT_DISK {
    int (*p_function)(PDM_DISK* disk, uintptr_t param);
    uintptr_t ui_ext;
};

// Sector cache a profile lends the drive: page descriptors and 512-byte sector buffers for
// `num_fat_pages + num_data_pages` pages; transfer sizes in pages.
struct PF_CACHE_PAGE {
    uint8_t opaque[40];
};
struct PF_SECTOR_BUF {
    uint8_t bytes[512];
};
static_assert(sizeof(PF_CACHE_PAGE) == 40 && sizeof(PF_SECTOR_BUF) == 512);
struct PF_CACHE_SETTING {
    PF_CACHE_PAGE* pages;
    PF_SECTOR_BUF* buffers;
    uint16_t num_fat_pages;
    uint16_t num_data_pages;
    uint32_t fat_buff_size;
    uint32_t data_buff_size;
};

// The drive-table record a profile attaches. `drive` and `stat` are set by `pf_attach` (the
// letter given, or the first free one when `drive` is 0) and cleared by `pf_detach`.
struct PF_DRV_TBL {
    PDM_PARTITION* p_part;
    PF_CACHE_SETTING* cache;
    uint8_t drive;
    uint8_t stat;   // PF_ATTACHED while attached
};
enum : uint8_t { PF_ATTACHED = 0x01 };

// Initialises the disk manager's tables (all disks and partitions closed). 0.
int pdm_init_diskmanager();
// Opens a disk: takes a free disk record, lets the callback fill it. 0, or -1 (no free record,
// callback failed, null arguments).
int pdm_open_disk(const PDM_INIT_DISK* init, PDM_DISK** disk_out);
int pdm_close_disk(PDM_DISK* disk);
// Opens partition `part_id` of a disk. Partition 0 is the whole disk's FAT volume: when sector 0
// is a master boot record the first FAT partition entry, else sector 0 itself. The partition is
// found at mount time, when a medium is present. 0, or -1.
int pdm_open_partition(PDM_DISK* disk, uint16_t part_id, PDM_PARTITION** part_out);
int pdm_close_partition(PDM_PARTITION* part);
// The profile reports a medium's arrival and departure; handles of a departed medium fail with
// PF_EBADF from then on, and its volume is unmounted without writing.
int pf_drv_media_inserted(PDM_DISK* disk);
int pf_drv_media_ejected(PDM_DISK* disk);

// ---------------------------------------------------------------------------------------------
// Callbacks into the firmware (the file-system port and code page), installed at start.
// ---------------------------------------------------------------------------------------------

// A lockable object of the file system (one per drive): the port keeps its lock semaphore here.
struct PF_LOCK_OBJ {
    int32_t sem_id;     // 0 while none
    int32_t timeout;
    int32_t use_count;  // the layer's users of the object
    int32_t use_count2; // handles open on the object
};

struct PF_SYS_DATE {
    uint16_t year;    // the calendar year (a value below 1980 is taken as years since 1900)
    uint16_t month;   // 1 to 12
    uint16_t day;
};
struct PF_SYS_TIME {
    uint16_t hour, min, sec, one;
};

struct PF_PORT_OPS {
    int (*get_context)(int32_t* context_id);
    int (*get_datetime)(PF_SYS_DATE* date, PF_SYS_TIME* time);
    int (*lock)(PF_LOCK_OBJ* obj);     // fsport_fat_lock
    int (*unlock)(PF_LOCK_OBJ* obj);   // fsport_fat_lock_delete
    void (*lock_reset)();              // fsport_fat_lock_reset, called by pf_init_fs
};

// Code page of the 8-bit names. oem_to_unicode decodes one character at src (1 or 2 bytes) into
// *dst and returns the bytes used, 0 for an invalid byte; unicode_to_oem encodes one UTF-16 unit
// into dst (room for 2) and returns the bytes written, 0 when the code page lacks it.
struct PF_CP_OPS {
    int (*oem_to_unicode)(const char* src, uint16_t* dst);
    int (*unicode_to_oem)(uint16_t src, char* dst);
};

void pf_set_port(const PF_PORT_OPS* ops);
void pf_set_codepage(const PF_CP_OPS* ops);
// The word the server writes before each request: the task id of the client being served.
void pf_set_current_client(int32_t tid);
int32_t pf_current_client();
// The mixed-volume option: when *flag is 1, labels keep their case; else they are upper-cased.
void pf_set_mixedvol_ptr(const int32_t* flag);

// Fast free-cluster hook: called with (drive index, 0) when a FAT32 volume's free count is needed;
// a non-negative answer is the count, a negative one makes the layer count from the FAT.
using pf_fast_ecn_hook_t = int (*)(int drive_index, int sectors_per_read);
int pf_set_fast_ecn_hook(pf_fast_ecn_hook_t hook);
int pf_clear_fast_ecn_hook();
// Cluster-chain clearing callback: (drive index, first cluster, cluster count) → 0 or negative.
// Kept for the firmware's own use; the layer zeroes new directory clusters itself through the
// driver (the callback walks chains on the medium, which may not hold a fresh link yet).
using pf_clear_cluster_hook_t = int (*)(int drive_index, uint32_t first_cluster, uint32_t count);
void pf_set_clear_cluster_hook(pf_clear_cluster_hook_t hook);

// ---------------------------------------------------------------------------------------------
// The file system.
// ---------------------------------------------------------------------------------------------

// The file system's own initialisation (what pf_init_prfile2 calls before starting the server):
// clears every table, resets the port's locks. 0.
int pf_init_fs();
// Error number of the most recent failing call.
int32_t pf_errnum();
int32_t pf_errnum_to_posix(int32_t err);
// Map a drive letter 'A'..'M' (either case) to 0..12; -1 otherwise.
int pf_drive_index(int letter);

// Drives.
int pf_attach(PF_DRV_TBL** list);          // null-terminated list; 0 or -1 (first failure)
int pf_detach(int drive);
int pf_mount(int drive);
int pf_unmount(int drive, int mode);
int pf_format(int drive, const char* param); // driver format, then the volume is re-read
int pf_getdev(int drive, PF_DEV_INF* dev);
int pf_setvol(int drive, const char* label);
int pf_getvol(int drive, PF_VOLTAB* vol);
int pf_rmvvol(int drive);
int pf_setupfsi(int drive, int mode);
int pf_sync(int drive, int mode);           // mode 1 also flushes the FAT and FSINFO (always done)
int pf_set_drive_mode(int drive, int mode);
int pf_chdrive(int drive);                  // current drive for paths without drive
int pf_set_volcfg(int drive, const PF_VOL_CFG* cfg);
int pf_get_volcfg(int drive, PF_VOL_CFG* cfg);
int32_t pf_drive_errnum(int drive);         // the drive's own last error number

// Files.
PF_FILE* pf_create(const char* path);
PF_FILE* pf_create_w(const uint16_t* path);
PF_FILE* pf_fopen(const char* path, const char* mode);
PF_FILE* pf_fopen_w(const uint16_t* path, const uint16_t* mode);
int pf_fclose(PF_FILE* fp);
uint32_t pf_fread(void* buf, uint32_t size, uint32_t count, PF_FILE* fp);
uint32_t pf_fwrite(const void* buf, uint32_t size, uint32_t count, PF_FILE* fp);
int pf_fseek(PF_FILE* fp, int32_t offset, int origin);
int pf_fsetpos(PF_FILE* fp, const PF_FPOS_T* pos);
int pf_fgetpos(PF_FILE* fp, PF_FPOS_T* pos);
int pf_feof(PF_FILE* fp);                  // 1, 0, -1
int pf_fsync(PF_FILE* fp);
int pf_truncate(PF_FILE* fp, uint32_t length);
int32_t pf_ferror(PF_FILE* fp);             // the handle's last error number
int pf_fsetclstlink(PF_FILE* fp, int mode, PF_CLUSTER_LINK* link);
// Handle fields the file API reads: position, size, open-mode flags; -1 for a bad handle.
int64_t pf_ftell(PF_FILE* fp);
int64_t pf_fsize(PF_FILE* fp);
int32_t pf_fmode(PF_FILE* fp);

// Names and directories.
int pf_remove(const char* path);
int pf_remove_w(const uint16_t* path);
// Rename within the directory: the new name is a bare name (a path is accepted when it names the
// same directory).
int pf_rename(const char* path, const char* new_name);
int pf_rename_w(const uint16_t* path, const uint16_t* new_name);
// Move to another directory of the same drive (and name).
int pf_move(const char* path, const char* new_path);
int pf_move_w(const uint16_t* path, const uint16_t* new_path);
int pf_mkdir(const char* path);
int pf_mkdir_w(const uint16_t* path);
int pf_rmdir(const char* path);
int pf_rmdir_w(const uint16_t* path);
int pf_chdir(const char* path);
int pf_chdir_w(const uint16_t* path);
int pf_fstat(const char* path, PF_STAT* st);
int pf_fstat_w(const uint16_t* path, PF_STAT* st);
int pf_chmod(const char* path, int attr);        // files; directory bit and volume bit kept
int pf_chmod_w(const uint16_t* path, int attr);
int pf_chdmod(const char* path, int attr);       // directories
int pf_chdmod_w(const uint16_t* path, int attr);
int pf_get_times(const char* path, PF_TIMES* t);
int pf_get_times_w(const uint16_t* path, PF_TIMES* t);
int pf_set_times(const char* path, const PF_TIMES* t);
int pf_set_times_w(const uint16_t* path, const PF_TIMES* t);

// Searches: wildcards '*' and '?' in the last element (long or short name matches, case
// folded; "*.*" matches every name). An entry is found when each of its hidden, system,
// directory and volume bits is in the mask; "." and ".." are found in subdirectories.
int pf_findfirst(const char* pattern, int attr_mask, PF_DTA* dta);
int pf_findfirst_w(const uint16_t* pattern, int attr_mask, PF_DTA* dta);
int pf_findnext(PF_DTA* dta);
int pf_chmod_found(PF_DTA* dta, int attr, int drive);

// Directory handles (position = entry index; "." and ".." are skipped).
int pf_opendir(const char* path, PF_DIR** out);
int pf_opendir_w(const uint16_t* path, PF_DIR** out);
int pf_closedir(PF_DIR* dir);
int pf_readdir(PF_DIR* dir, PF_DIRENT* ent);     // 0, or -1 with PF_ENOENT at the end
int pf_telldir(PF_DIR* dir, int32_t* pos);
int pf_seekdir(PF_DIR* dir, int32_t pos);
int pf_rewinddir(PF_DIR* dir);

// Tree operations. `count` (may be null) receives the entries deleted or changed.
int pf_cleandir(const char* dir, const char* pattern, int flags, uint32_t* count);
int pf_cleandir_w(const uint16_t* dir, const uint16_t* pattern, int flags, uint32_t* count);
int pf_deltree(const char* path);
int pf_deltree_w(const uint16_t* path);
// new attributes = (old & ~mask) | (attr & mask), on every matching entry of the tree; the
// directory and volume bits never change.
int pf_chmoddir(const char* path, const char* pattern, int attr, int mask, uint32_t* count);
int pf_chmoddir_w(const uint16_t* path, const uint16_t* pattern, int attr, int mask, uint32_t* count);

// Cluster operations: they relink clusters and move no data. Files must not be open.
// combine: the second file's clusters follow the first's; the first's size becomes its size
//   rounded up to a cluster plus the second's size (the slack is zeroed); the second is removed.
// divide: `offset` a multiple of the cluster size, 0 < offset < size: the clusters from offset
//   on become the new file; the first keeps `offset` bytes.
// cinsert: `size` bytes (a multiple of the cluster size) of fresh clusters inserted at `offset`
//   (a multiple of the cluster size, at most the size rounded up); the size grows by `size`.
// cdelete: the clusters of [offset, offset + size) (both multiples of the cluster size) are
//   freed; the size shrinks by what was removed.
int pf_combine(const char* path, const char* path2);
int pf_combine_w(const uint16_t* path, const uint16_t* path2);
int pf_divide(const char* path, const char* new_path, uint32_t offset);
int pf_divide_w(const uint16_t* path, const uint16_t* new_path, uint32_t offset);
int pf_cinsert(const char* path, uint32_t offset, uint32_t size);
int pf_cinsert_w(const uint16_t* path, uint32_t offset, uint32_t size);
int pf_cdelete(const char* path, uint32_t offset, uint32_t size);
int pf_cdelete_w(const uint16_t* path, uint32_t offset, uint32_t size);

// Drive-owner queries (drive id = PF_DRIVE_ID(index)). The owner check answers 0 (the caller
// owns the drive: the one file-system context does), -1 for an invalid or unattached drive.
int pf_drive_owner_check(uint16_t drive_id);
int pf_get_drive_info(uint16_t drive_id, PF_DRIVE_INFO* info);
// Reads `count` FAT entries from cluster `start` into entries; *got the number read.
int pf_read_fat_entries(uint16_t drive_id, uint32_t start, uint32_t count, uint32_t* entries, uint32_t* got);
// The first run of free clusters at or after `start` of at least `wanted` clusters (or the
// longest found when none is that long): *first its first cluster, *run its length.
int pf_find_free_clusters(uint16_t drive_id, uint32_t start, uint32_t wanted, uint32_t* first, uint32_t* run);
